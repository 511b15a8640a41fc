/*
 * Pins down how tokenize cuts text into lowercase words. A table feeds it one string per row and
 * compares the returned words in order, covering Unicode case mapping, characters that separate
 * words and malformed UTF-8. A second test derives its expected words from tokenize's own ASCII
 * results, so it checks that two inputs agree rather than that either matches a fixed list.
 */
#include "protocol/text/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace tokenizer_test {

using text_index::tokenize;
using Tokens = std::vector<std::string>;

TEST(Tokenizer, Cases) {
  struct Case {
    const char* name;
    std::string text;
    Tokens tokens;
  };
  // A literal split in two, as in "a\x01" "b", ends the hex escape; joined up, the b would be read
  // as another hex digit of it.
  const Case cases[] = {
      {"words and punctuation", "Hello, World! hello", {"hello", "world", "hello"}},
      {"apostrophe, hyphen, underscore", "don't stop-me_now", {"don", "t", "stop", "me", "now"}},
      {"typographic apostrophe", "l\u2019homme", {"l", "homme"}},
      {"final sigma", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
      {"lone capital sigma", "\u03a3", {"\u03c3"}},
      {"sigma inside a word", "\u03a3\u039f\u03a3\u039f", {"\u03c3\u03bf\u03c3\u03bf"}},
      // Final_Sigma looks only inside the word: the next word does not count.
      {"sigma before a separator", "\u0391\u03a3 \u0391", {"\u03b1\u03c2", "\u03b1"}},
      {"decomposed accent splits", "e\u0301x", {"e", "x"}},
      {"precomposed accent stays", "Caf\u00c9", {"caf\u00e9"}},
      {"dotted capital I", "\u0130", {"i\u0307"}},
      {"dotted capital I in a word", "\u0130STANBUL", {"i\u0307stanbul"}},
      {"numeric symbols", "x\u00b2 \u216b", {"x\u00b2", "\u217b"}},
      {"digits of other scripts", "\u0661\u0662\u0663 \u096a\u096b", {"\u0661\u0662\u0663", "\u096a\u096b"}},
      {"ideographs and kana", "\u6771\u4eac\u30bf\u30ef\u30fc", {"\u6771\u4eac\u30bf\u30ef\u30fc"}},
      {"emoji and symbols separate", "a\U0001F600b $5", {"a", "b", "5"}},
      {"letters and digits mix", "ABC123def", {"abc123def"}},
      {"german sharp s lowercases to itself", "STRA\u00dfE", {"stra\u00dfe"}},
      {"empty", "", {}},
      {"separators only", " \t\n,.;-_'", {}},
      {"control characters", "a\x01" "b", {"a", "b"}},
      {"invalid UTF-8 separates", std::string("ab\xff\xfe" "cd\xc3"), {"ab", "cd"}},
      {"overlong encoding separates", std::string("a\xc1\x81z"), {"a", "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.name;
}

TEST(Tokenizer, AsciiFastPathAgreesWithTheUnicodePath) {
  // The same ASCII words next to a non-ASCII word character (which sends the
  // word through the Unicode case map) lowercase the same way.
  const std::string ascii = "The QUICK brown Fox42 JUMPS";
  Tokens expected;
  for (const auto& t : tokenize(ascii)) expected.push_back(t + "\u00e9");
  std::string text;
  for (const char* w : {"The", "QUICK", "brown", "Fox42", "JUMPS"}) text += std::string(w) + "\u00c9 ";
  EXPECT_EQ(tokenize(text), expected);
}

}  // namespace tokenizer_test
}  // namespace kelvora
