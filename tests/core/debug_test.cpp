/*
 * Pins the exact text of debug rendering, in a compact one-line layout and an indented alternate
 * one. Small fixture types describe themselves to a Formatter through fmt_debug, and the tests
 * render them next to numbers, strings, containers and optionals. Further tests cover escaping,
 * float notation and hex integers. The last one renders into a sink that starts refusing writes
 * and checks that the failure reaches the caller.
 */
#include "core/debug.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {
namespace debug_test {

// The rendered name is the string handed to debug_struct, not the C++ type name, so the expected
// texts say PublishConflict.
struct Conflict {
  std::string ref_name;
  void fmt_debug(Formatter& f) const { f.debug_struct("PublishConflict").field("ref_name", ref_name).finish(); }
};

struct Repeated {
  std::string phase;
  std::string key;
  uint64_t occurrences;
  void fmt_debug(Formatter& f) const {
    // Fields are printed in the order of these calls, so reordering them changes the expected
    // strings.
    f.debug_struct("RepeatedRegistryKey")
        .field("phase", phase)
        .field("key", key)
        .field("occurrences", occurrences)
        .finish();
  }
};

// Writes its text directly without a builder, so both layouts give the same output.
struct Unit {
  void fmt_debug(Formatter& f) const { f.write("FloatForbidden"); }
};

// Holds a value with its own fmt_debug, which shows that nested output is rendered recursively
// and, in the alternate layout, indented one level deeper.
struct Wrapped {
  std::string text;
  Repeated inner;
  void fmt_debug(Formatter& f) const { f.debug_tuple("Wrap").field(text).field(inner).finish(); }
};

struct Entry {
  uint64_t t_start;
  std::optional<uint32_t> pack_offset;
  void fmt_debug(Formatter& f) const {
    // The optional goes in as it is and is printed as None or Some(4096), so absence stays
    // distinct from zero.
    f.debug_struct("Entry").field("t_start", t_start).field("pack_offset", pack_offset).finish();
  }
};

TEST(DebugText, CompactForms) {
  EXPECT_EQ(debug_string(Conflict{"main"}), R"(PublishConflict { ref_name: "main" })");
  EXPECT_EQ(debug_string(Unit{}), "FloatForbidden");
  EXPECT_EQ(debug_string(Wrapped{"ctx", {"merge", "k", 2}}),
            R"(Wrap("ctx", RepeatedRegistryKey { phase: "merge", key: "k", occurrences: 2 }))");
  EXPECT_EQ(debug_string(std::vector<Entry>{{1, std::nullopt}, {2, 4096}}),
            "[Entry { t_start: 1, pack_offset: None }, Entry { t_start: 2, pack_offset: Some(4096) }]");
  EXPECT_EQ(debug_string(std::vector<uint64_t>{}), "[]");
  // Bytes print as numbers, not as characters.
  EXPECT_EQ(debug_string(std::vector<uint8_t>{0, 7, 255}), "[0, 7, 255]");
  EXPECT_EQ(debug_string(std::pair<int, std::string>{-3, "x"}), R"((-3, "x"))");
  // A Box leaves no trace in the output; only the value it holds is shown.
  EXPECT_EQ(debug_string(Box<Conflict>(Conflict{"b"})), R"(PublishConflict { ref_name: "b" })");
  EXPECT_EQ(debug_string(true), "true");
  // The magnitude of this minimum does not fit in int64_t, so code that negates before printing
  // would overflow here.
  EXPECT_EQ(debug_string(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(DebugText, AlternateForms) {
  // The alternate layout puts each field on its own line, indented by four spaces, with a comma
  // even after the last one.
  EXPECT_EQ(debug_string_alt(Repeated{"merge", "k", 2}),
            "RepeatedRegistryKey {\n"
            "    phase: \"merge\",\n"
            "    key: \"k\",\n"
            "    occurrences: 2,\n"
            "}");
  EXPECT_EQ(debug_string_alt(Wrapped{"ctx", {"m", "k", 1}}),
            "Wrap(\n"
            "    \"ctx\",\n"
            "    RepeatedRegistryKey {\n"
            "        phase: \"m\",\n"
            "        key: \"k\",\n"
            "        occurrences: 1,\n"
            "    },\n"
            ")");
  // Some is laid out like a one-field tuple and so takes three lines, while None has no content to
  // expand.
  EXPECT_EQ(debug_string_alt(std::vector<std::optional<int>>{1, std::nullopt}),
            "[\n"
            "    Some(\n"
            "        1,\n"
            "    ),\n"
            "    None,\n"
            "]");
  // An empty list stays on one line in the alternate layout too.
  EXPECT_EQ(debug_string_alt(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string_alt(std::pair<int, int>{1, 2}), "(\n    1,\n    2,\n)");
  EXPECT_EQ(debug_string_alt(Unit{}), "FloatForbidden");
}

TEST(DebugText, TextEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes an explicit length of 5, since construction from a plain literal would
  // stop at the NUL. Valid UTF-8 passes through unchanged, whereas the lone byte 0xff, which is
  // not valid UTF-8, is shown as a hex escape.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b", R"("\u{1b}")"},
      {"it's", R"("it's")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.in;
  // Escaped newlines never break the alternate layout.
  EXPECT_EQ(debug_string_alt(Conflict{"a\nb"}), "PublishConflict {\n    ref_name: \"a\\nb\",\n}");
}

TEST(DebugText, CharacterEscaping) {
  struct Case {
    char32_t in;
    std::string out;
  };
  // Quotes behave the opposite way to strings: the single quote is escaped and the double quote is
  // not. The cases at 0x9f and 0xa0 mark the edge between escaped control characters and code
  // points emitted as UTF-8.
  const Case cases[] = {
      {'a', "a"},
      {'"', "\""},
      {'\'', R"(\')"},
      {'\\', R"(\\)"},
      {'\n', R"(\n)"},
      {'\r', R"(\r)"},
      {'\t', R"(\t)"},
      {0, R"(\0)"},
      {0x01, R"(\u{1})"},
      {0x1f, R"(\u{1f})"},
      {0x7f, R"(\u{7f})"},
      {0x80, R"(\u{80})"},
      {0x9f, R"(\u{9f})"},
      {0xa0, "\xc2\xa0"},
      {0xff, "\xc3\xbf"},
      {0x20ac, "\xe2\x82\xac"},
      {0x1f600, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    // Starting with a character already in the buffer shows that escape_debug_char appends and
    // does not overwrite.
    std::string out = "<";
    escape_debug_char(c.in, out);
    EXPECT_EQ(out, "<" + c.out) << static_cast<uint32_t>(c.in);
  }
}

TEST(DebugText, Floats) {
  struct Case {
    double in;
    const char* out;
  };
  // Whole values keep a ".0" so they still read as floats, and negative zero keeps its sign. The
  // pairs 1e15 and 1e16, and 0.0001 and 1.5e-7, lie on either side of the switches to exponent
  // notation.
  const Case cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},       {1.2, "1.2"},        {-2.0, "-2.0"},
      {0.0, "0.0"},       {-0.0, "-0.0"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e16"},     {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {1e300, "1e300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out);
}

TEST(DebugText, HexIntegers) {
  std::string out;
  StringSink sink(out);
  // The hex option reaches the elements inside the vector, and digits are printed without a 0x
  // prefix.
  ASSERT_TRUE(debug_to(sink, std::vector<uint32_t>{255, 16}, {.hex = DebugHex::Lower}).has_value());
  EXPECT_EQ(out, "[ff, 10]");
  // The sink still writes into this string, so it is emptied before the second rendering.
  out.clear();
  ASSERT_TRUE(debug_to(sink, uint8_t{171}, {.hex = DebugHex::Upper}).has_value());
  EXPECT_EQ(out, "AB");
}

// A sink that accepts a fixed number of writes and then refuses.
class LimitedSink final : public TextSink {
 public:
  explicit LimitedSink(int budget) : budget_(budget) {}
  bool write(std::string_view text) override {
    // The budget is tested before it is decremented, so a budget of 2 accepts two writes and
    // refuses the third. A refused text is dropped whole, leaving out with accepted writes only.
    if (budget_-- <= 0) return false;
    out += text;
    return true;
  }
  std::string out;

 private:
  int budget_;
};

TEST(DebugText, RefusingSinkStopsRendering) {
  // The expected text depends on how rendering is split into writes: the first two together
  // produce the name and the opening brace. Splitting or merging writes in the formatter would
  // change the result.
  LimitedSink sink(2);
  auto r = debug_to(sink, Repeated{"merge", "k", 2});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(sink.out, "RepeatedRegistryKey { ");
}

}  // namespace debug_test
}  // namespace kelvora
