/*
 * Checks the conversion of a CBOR map into a list of text-keyed entries. One test pins the stored
 * order, the other pins each refusal by kind, display text and debug text.
 */
#include "protocol/cbor_util.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace cbor_util_test {

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue I(int v) { return CborValue::integer(v); }

TEST(TextMap, EntriesInStoredOrder) {
  // The keys are deliberately out of alphabetical order, so a conversion that sorted them would
  // fail.
  const CborValue value = CborValue::map({{T("b"), I(1)}, {T("a"), I(2)}});
  const auto entries = cbor::into_text_map(value);
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].key, "b");
  EXPECT_EQ(*(*entries)[0].value, I(1));
  EXPECT_EQ((*entries)[1].key, "a");
}

TEST(TextMap, RefusalsAndTheirTexts) {
  using K = TextMapError::Kind;
  struct Case {
    const char* name;
    CborValue value;
    K kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {"array", CborValue::array({}), K::NotAMap, "not a CBOR map", "NotAMap"},
      {"integer key", CborValue::map({{T("a"), I(1)}, {I(2), I(3)}}), K::NonTextKey, "map key is not text",
       "NonTextKey"},
      {"repeated key", CborValue::map({{T("k"), I(1)}, {T("j"), I(2)}, {T("k"), I(3)}}), K::DuplicateKey,
       "map key `k` occurs twice", "DuplicateKey(\"k\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = cbor::into_text_map(c.value);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), c.kind);
    EXPECT_EQ(entries.error().display(), c.display);
    EXPECT_EQ(entries.error().debug(), c.debug);
    // The payload is reachable only when the error is of that kind, so the pointer must be null
    // for the other two refusals.
    const auto* repeated = entries.error().get<TextMapError::DuplicateKey>();
    EXPECT_EQ(repeated != nullptr, c.kind == K::DuplicateKey);
  }
  // Equality takes in the repeated key as well as the kind: two errors for k are equal, while k
  // and j differ.
  EXPECT_EQ(TextMapError::duplicate_key("k"), TextMapError::duplicate_key("k"));
  EXPECT_NE(TextMapError::duplicate_key("k"), TextMapError::duplicate_key("j"));
  EXPECT_NE(TextMapError::not_a_map(), TextMapError::non_text_key());
}

}  // namespace cbor_util_test
}  // namespace kelvora
