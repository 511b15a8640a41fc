/*
 * Checks that decoding accepts well-formed sequences of one to four bytes and refuses ill-formed
 * ones, that append() reverses a successful decode, and that trimming stops at the first thing
 * that is not white space.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace utf8_test {

TEST(Utf8, DecodeRefusesIllFormedSequences) {
  struct Case {
    std::string text;
    // Bytes the sequence takes up; 0 means it must be refused, and cp is then expected to be 0.
    size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\xa8", 3, U'\u2028'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\x80", 0, 0},              // stray continuation
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x80", 0, 0},          // truncated
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8::decode(c.text, 0, cp), c.len) << c.text;
    EXPECT_EQ(cp, c.cp) << c.text;
    // Refused input has no code point to encode, so the round trip covers accepted cases.
    if (c.len != 0) {
      std::string back;
      utf8::append(cp, back);
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(utf8::trim(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(utf8::trim_start("\xe2\x80\x8b x"), "\xe2\x80\x8b x");  // U+200B is not white space
  EXPECT_EQ(utf8::trim_end("x \xa0"), "x \xa0");                    // a stray byte stops trimming
  EXPECT_EQ(utf8::trim("\xe2\x80\x80"), "");
}

}  // namespace utf8_test
}  // namespace kelvora
