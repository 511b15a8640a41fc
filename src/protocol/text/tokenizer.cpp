#include "protocol/text/tokenizer.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "core/panic.h"
#include "core/utf8.h"

namespace kelvora::text_index {

namespace {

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

// Full lowercase mapping of a run of a word into `out` (appended).
void lower_run(std::string_view run, std::string& out) {
  const size_t at = out.size();
  size_t room = run.size() * 3 + 16;
  while (true) {
    out.resize(at + room);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + at, static_cast<int32_t>(room), run.data(),
                                           static_cast<int32_t>(run.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      room = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(err)) panic(std::string("ICU lowercase: ") + u_errorName(err));
    out.resize(at + static_cast<size_t>(n));
    return;
  }
}

// Longest run handed to the case map at once: its lengths are 32-bit, and
// a run may grow threefold.
constexpr size_t kMaxRun = size_t{1} << 28;

// Where a word longer than kMaxRun may be cut near `target` without
// changing its lowercase form: between two characters that are neither
// case-ignorable nor a capital sigma, so the final-sigma context of every
// sigma stays inside its run. Any character boundary when none is near.
size_t cut_point(std::string_view word, size_t target) {
  const auto start_of = [&](size_t i) {
    while (i > 0 && (static_cast<uint8_t>(word[i]) & 0xc0) == 0x80) --i;
    return i;
  };
  const auto plain = [](char32_t c) {
    return c != 0x03a3 && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
  };
  const size_t fallback = start_of(target);
  size_t i = fallback;
  for (int tries = 0; tries < 4096 && i > 0; ++tries) {
    const size_t prev = start_of(i - 1);
    char32_t a = 0;
    char32_t b = 0;
    if (utf8::decode(word, prev, a) != 0 && utf8::decode(word, i, b) != 0 && plain(a) && plain(b)) return i;
    i = prev;
  }
  return fallback > 0 ? fallback : target;
}

// Full lowercase mapping of a word, Final_Sigma evaluated within the word.
void lower_unicode(std::string_view word, std::string& out) {
  out.clear();
  while (word.size() > kMaxRun) {
    const size_t cut = cut_point(word, kMaxRun);
    lower_run(word.substr(0, cut), out);
    word.remove_prefix(cut);
  }
  lower_run(word, out);
}

}  // namespace

namespace detail {

size_t finish_word(std::string_view text, size_t start, size_t i, std::string& lowered, std::string_view& token) {
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool unicode = false;
  while (i < n) {
    const uint8_t c = kWordClass[p[i]];
    if (c == 0) break;
    if (c != 4) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = utf8::decode(text, i, cp);
    if (len == 0 || !is_word_char(cp)) {
      if (start == i) {
        // A separator: no word here.
        token = {};
        return i + (len == 0 ? 1 : len);
      }
      break;
    }
    unicode = true;
    i += len;
  }
  const std::string_view word = text.substr(start, i - start);
  if (unicode) {
    lower_unicode(word, lowered);
  } else {
    lowered.assign(word);
    for (char& ch : lowered) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
  }
  token = lowered;
  return i;
}

}  // namespace detail

namespace {

// The number of word starts in `text`: a byte that may begin a word (ASCII
// letter or digit, or any non-ASCII byte) after one that may not. Exact for
// ASCII text; with other characters it may be off either way, which only
// costs a reallocation or some unused room. Branch-free, so it vectorizes.
size_t estimate_tokens(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto may_start = [](uint8_t c) -> unsigned {
    const unsigned digit = static_cast<uint8_t>(c - '0') < 10;
    const unsigned letter = static_cast<uint8_t>((c | 0x20) - 'a') < 26;
    const unsigned high = c >> 7;
    return digit | letter | high;
  };
  const size_t n = text.size();
  if (n == 0) return 0;
  size_t count = may_start(p[0]);
  for (size_t i = 1; i < n; ++i) count += may_start(p[i]) & (may_start(p[i - 1]) ^ 1u);
  return count;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(estimate_tokens(text));
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace kelvora::text_index
