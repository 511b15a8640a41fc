#include "protocol/text/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <array>
#include <memory>

#include "core/panic.h"
#include "core/utf8.h"

namespace kelvora::text_index {

namespace {

// ASCII classes: 1 for a letter or digit, 2 for an upper-case letter, 0 for
// a separator; non-ASCII bytes are 4 and decoded.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

bool is_word_char(char32_t cp) {
  constexpr uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & kNumeric) != 0;
}

struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root-locale case map of this thread.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err) || m == nullptr) panic(std::string("ICU case map: ") + u_errorName(err));
    return std::unique_ptr<UCaseMap, CaseMapClose>(m);
  }();
  return map.get();
}

// Full lowercase mapping of a word, Final_Sigma evaluated within the word.
void lower_unicode(std::string_view word, std::string& out) {
  out.resize(word.size() * 3 + 16);
  while (true) {
    UErrorCode err = U_ZERO_ERROR;
    if (word.size() > INT32_MAX / 4) panic("word too long for the case map");
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), word.data(),
                                           static_cast<int32_t>(word.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) panic(std::string("ICU lowercase: ") + u_errorName(err));
    out.resize(static_cast<size_t>(n));
    return;
  }
}

}  // namespace

void tokenize_into(std::string_view text, TokenSink& sink) {
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::string lowered;
  size_t i = 0;
  while (i < n) {
    // Skip separators up to the first word character.
    size_t start = n;
    while (i < n) {
      const uint8_t c = kClass[p[i]];
      if (c == 0) {
        ++i;
        continue;
      }
      if (c != 4) {
        start = i;
        break;
      }
      char32_t cp = 0;
      const size_t len = utf8::decode(text, i, cp);
      if (len != 0 && is_word_char(cp)) {
        start = i;
        break;
      }
      i += len == 0 ? 1 : len;
    }
    if (start == n) return;
    // The run of word characters.
    uint8_t seen = 0;
    while (i < n) {
      const uint8_t c = kClass[p[i]];
      if (c == 0) break;
      if (c != 4) {
        seen |= c;
        ++i;
        continue;
      }
      char32_t cp = 0;
      const size_t len = utf8::decode(text, i, cp);
      if (len == 0 || !is_word_char(cp)) break;
      seen |= 4;
      i += len;
    }
    const std::string_view word = text.substr(start, i - start);
    if ((seen & 4) != 0) {
      lower_unicode(word, lowered);
      sink.token(lowered);
    } else if ((seen & 2) != 0) {
      lowered.assign(word);
      for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
      }
      sink.token(lowered);
    } else {
      sink.token(word);
    }
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 8);
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace kelvora::text_index
