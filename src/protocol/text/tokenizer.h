// The word tokenizer of text indexes, `kelvora.utf8-words`: maximal runs of
// word characters (ASCII letters and digits, Unicode Alphabetic, numeric
// categories Nd, Nl and No), each lowercased on its own with the full
// root-locale lowercase mapping (Final_Sigma evaluated inside the word). No
// normalization, stemming or stop words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::text_index {

// The lowercased words of `text`, in text order, repeats included. Bytes
// that are not UTF-8 separate words.
std::vector<std::string> tokenize(std::string_view text);

namespace detail {

// Byte classes: 1 an ASCII lowercase letter or digit, 2 an ASCII upper-case
// letter, 0 another ASCII byte (a separator), 4 a byte of a non-ASCII
// character.
constexpr std::array<uint8_t, 256> make_word_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
inline constexpr std::array<uint8_t, 256> kWordClass = make_word_classes();

// Continues at text[i], a non-ASCII byte, after the ASCII word characters
// text[start, i) (none when start == i): finishes the word with the Unicode
// rules, or, when text[i] is not a word character, ends the word before it.
// Sets `token` to the lowercased word (in `lowered` or `text`), empty when
// there is none, and returns where scanning goes on.
size_t finish_word(std::string_view text, size_t start, size_t i, std::string& lowered, std::string_view& token);

}  // namespace detail

// Calls fn(token) for each token of `text` in order; the view is valid for
// the call only. The allocation-free form of tokenize: ASCII words are
// handled inline, others through the Unicode tables.
template <class Fn>
void for_each_token(std::string_view text, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  std::string lowered;
  size_t i = 0;
  while (i < n) {
    uint8_t c = detail::kWordClass[p[i]];
    if (c == 0) {
      ++i;
      continue;
    }
    const size_t start = i;
    uint8_t seen = 0;
    while (c != 0 && c != 4) {
      seen |= c;
      if (++i == n) break;
      c = detail::kWordClass[p[i]];
    }
    if (i < n && c == 4) {
      std::string_view token;
      i = detail::finish_word(text, start, i, lowered, token);
      if (!token.empty()) fn(token);
      continue;
    }
    if ((seen & 2) == 0) {
      fn(text.substr(start, i - start));
      continue;
    }
    lowered.assign(text.substr(start, i - start));
    for (char& ch : lowered) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    fn(std::string_view(lowered));
  }
}

}  // namespace kelvora::text_index
