// The word tokenizer of text indexes, `kelvora.utf8-words`: maximal runs of
// word characters (ASCII letters and digits, Unicode Alphabetic, numeric
// categories Nd, Nl and No), each lowercased on its own with the full
// root-locale lowercase mapping (Final_Sigma evaluated inside the word). No
// normalization, stemming or stop words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::text_index {

// The lowercased words of `text`, in text order, repeats included. Bytes
// that are not UTF-8 separate words.
std::vector<std::string> tokenize(std::string_view text);

// Calls fn(token) for each token of `text` in order; the view is valid for
// the call only. The allocation-free form of tokenize.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void token(std::string_view token) = 0;
};
void tokenize_into(std::string_view text, TokenSink& sink);

template <class Fn>
void for_each_token(std::string_view text, Fn&& fn) {
  struct Sink final : TokenSink {
    Fn* fn;
    explicit Sink(Fn* f) : fn(f) {}
    void token(std::string_view t) override { (*fn)(t); }
  } sink(&fn);
  tokenize_into(text, sink);
}

}  // namespace kelvora::text_index
