/*
 * Pins how a Publisher accepts its text components, percent-encodes them and joins them into the
 * semicolon-separated writer string. A bad component makes create fail with one fixed message,
 * while a refused set_application must leave the object unchanged. The writer-text tests split the
 * string on semicolons again, which works only because encoding removes separators from the
 * values. Built-in names and versions are compared as literals, so a version bump has to be
 * repeated here.
 */
#include "dataset/publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace publisher_test {

constexpr std::string_view kRefusal = "publisher components must be 1..128 UTF-8 bytes without control characters";

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Empty pieces are kept, so n separators give n + 1 parts. On the last piece find returns npos;
// substr clamps the oversized count to the end of the text, and the return comes before at + 1
// could wrap to 0 and restart the scan.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

TEST(PublisherComponent, LengthIsCountedInBytesAndControlsAreRefused) {
  const std::string e_acute = "\xC3\xA9";
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC
  struct Case {
    std::string component;
    bool accepted;
  };
  // The letter after a hex escape must not be a hex digit, or the compiler would read it as part
  // of the escape; "here" works because h is not one.
  const std::vector<Case> cases = {
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat(three_byte, 42), true},   // 126 bytes
      {repeat(three_byte, 43), false},  // 129 bytes, 43 characters
      {"", false},
      {"tab\there", false},
      {"c1\xC2\x85here", false},  // U+0085
      {"del\x7f", false},
      {"c1\xC2\x9f", false},   // U+009F
      {"nbsp\xC2\xA0", true},  // U+00A0, the first after the C1 block
      {"caf" + e_acute, true},
      {"with blank", true},
      {"bad\xC3", false},  // truncated UTF-8
  };
  for (const auto& c : cases) {
    const auto r = Publisher::validate_component(c.component);
    EXPECT_EQ(r.has_value(), c.accepted) << c.component.size() << " bytes: " << c.component;
    if (!r) {
      EXPECT_EQ(r.error(), DatasetError::config(std::string(kRefusal)));
    }
  }
}

TEST(PublisherComponent, CreateChecksBothComponents) {
  ASSERT_TRUE(Publisher::create("python/kelvora", "0.0.16"));
  // Each pair breaks one component and keeps the other valid, so a refusal can come only from the
  // broken one.
  for (const auto& [sdk, version] : std::vector<std::pair<std::string, std::string>>{
           {"", "1"}, {"sdk", ""}, {repeat("x", 129), "1"}, {"sdk", "1\n"}}) {
    const auto p = Publisher::create(sdk, version);
    ASSERT_FALSE(p.has_value()) << sdk << "/" << version;
    EXPECT_EQ(p.error().display(), "config: " + std::string(kRefusal));
  }
}

TEST(PublisherComponent, FailedApplicationLeavesThePublisherAsItWas) {
  Publisher p = Publisher::core_package();
  ASSERT_TRUE(p.set_application("labeler", "r1"));
  // The copy is taken after a successful call, so a refused call that had already stored its name
  // or revision would show up as a difference.
  const Publisher before = p;
  EXPECT_FALSE(p.set_application("labeler\t2", "r2"));
  EXPECT_FALSE(p.set_application("labeler", ""));
  EXPECT_EQ(p, before);
}

// Encoding works byte by byte with uppercase hex and does not validate: a two-byte character
// becomes two escapes, and the lone byte FF is still encoded. The percent sign is escaped too,
// which keeps the result unambiguous.
TEST(PublisherEncoding, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python/kelvora", "python%2Fkelvora"},
      {"0.0.16", "0.0.16"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a b", "a%20b"},
      {"k;v=x", "k%3Bv%3Dx"},
      {"%", "%25"},
      {"\xFF", "%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Publisher::percent_encode(in), out) << in;
}

TEST(PublisherWriterText, SevenPartsWithoutApplicationNineWithIt) {
  Publisher p = Publisher::python_package();
  const std::string text = p.writer_string("commit");
  const auto parts = split(text, ';');
  ASSERT_EQ(parts.size(), 7u) << text;
  EXPECT_EQ(parts[0], "kelvora-writer/1");
  EXPECT_EQ(parts[1], "sdk=python%2Fkelvora");
  EXPECT_EQ(parts[2], "version=0.0.16");
  EXPECT_EQ(parts[3], "core=0.0.1");
  // rfind with position 0 can match only at the start, so this is a prefix test; the 9 below is
  // the length of "revision=".
  ASSERT_EQ(parts[4].rfind("revision=", 0), 0u);
  const std::string revision = parts[4].substr(9);
  // Only the form of the revision is fixed, 40 lowercase hex digits; its value is read back from
  // the text and reused in the full comparison below.
  ASSERT_EQ(revision.size(), 40u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
  EXPECT_EQ(parts[5], "build=release");
  EXPECT_EQ(parts[6], "operation=commit");
  EXPECT_EQ(text, "kelvora-writer/1;sdk=python%2Fkelvora;version=0.0.16;core=0.0.1;revision=" + revision +
                      ";build=release;operation=commit");

  // The application adds two parts after the operation, so the positions of the first seven do not
  // move.
  ASSERT_TRUE(p.set_application("my app", "caf\xC3\xA9"));
  const auto with_app = split(p.writer_string("create"), ';');
  ASSERT_EQ(with_app.size(), 9u);
  EXPECT_EQ(with_app[6], "operation=create");
  EXPECT_EQ(with_app[7], "application=my%20app");
  EXPECT_EQ(with_app[8], "application-revision=caf%C3%A9");
}

TEST(PublisherWriterText, SeparatorsInsideTheOperationWordStayEscaped) {
  const Publisher p = Publisher::core_package();
  // Left unescaped, the semicolon in this word would give eight parts and a second sdk key.
  const std::string text = p.writer_string("evil;sdk=x=y");
  const auto parts = split(text, ';');
  ASSERT_EQ(parts.size(), 7u) << text;
  std::vector<std::string> keys;
  // The first part has no equals sign; find then returns npos and substr yields the whole part,
  // which is why the key list starts with "kelvora-writer/1".
  for (const auto& part : parts) keys.push_back(part.substr(0, part.find('=')));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kelvora-writer/1", "sdk", "version", "core", "revision", "build", "operation"}));
  EXPECT_EQ(parts[6], "operation=evil%3Bsdk%3Dx%3Dy");
  EXPECT_EQ(parts[1], "sdk=c%2B%2B%2Fkelvora-dataset");
}

TEST(PublisherIdentity, BuiltInIdentities) {
  const Publisher core = Publisher::core_package();
  EXPECT_EQ(core.sdk(), "c++/kelvora-dataset");
  EXPECT_EQ(core.version(), "0.0.1");
  EXPECT_FALSE(core.application().has_value());
  const Publisher py = Publisher::python_package();
  EXPECT_EQ(py.sdk(), "python/kelvora");
  EXPECT_EQ(py.version(), "0.0.16");
  EXPECT_EQ(py.debug(), "Publisher { sdk: \"python/kelvora\", version: \"0.0.16\", application: None }");
}

}  // namespace publisher_test
}  // namespace kelvora
