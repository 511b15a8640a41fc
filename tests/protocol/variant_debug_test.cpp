// Debug texts of the records held as one of several named alternatives:
// each alternative renders under its own name.
#include "protocol/variant_debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {
namespace variant_debug_test {

// Compares the complete rendered text, so a change in field order, spacing or the wrapping name
// makes a row fail, as would a lost empty list.
TEST(VariantDebug, EachAlternativeRendersUnderItsName) {
  struct Case {
    std::string debug;
    std::string expected;
  };
  // The element type alone picks the alternative when a list is empty: no elements of
  // TombstoneSummary or ScalarBTreeInternalEntry give Internal([]), while no elements of
  // ScalarBucketEntry give Leaf([]). A default-constructed SpatialIndexParams prints Opaque(Null),
  // the same text GraphIndexParams gives for an explicit null value, so the default state is the
  // opaque alternative.
  const Case cases[] = {
      {debug_string(SpatialIndexParams(IvfCosineParams{1, 2, {}})),
       "IvfCosine(IvfCosineParams { version: 1, k: 2, centroids: [] })"},
      {debug_string(SpatialIndexParams(ImiCosineParams{1, 2, {}, {}})),
       "ImiCosine(ImiCosineParams { version: 1, k_sub: 2, centroids_high: [], centroids_low: [] })"},
      {debug_string(SpatialIndexParams()), "Opaque(Null)"},
      {debug_string(VectorCompressorParams(RawF32Params{})), "RawF32(RawF32Params { version: 1 })"},
      {debug_string(VectorCompressorParams::opaque(CborValue::integer(3))), "Opaque(Integer(3))"},
      {debug_string(GraphIndexParams::opaque(CborValue())), "Opaque(Null)"},
      {debug_string(TombstonePageBody(std::vector<TombstoneEntry>{{7, 0, std::nullopt}})),
       "Leaf([TombstoneEntry { anchor: 7, deleted_at: 0, reason: None }])"},
      {debug_string(TombstonePageBody(std::vector<TombstoneSummary>{})), "Internal([])"},
      {debug_string(ScalarBTreeEntries(std::vector<ScalarBTreeInternalEntry>{})), "Internal([])"},
      {debug_string(ScalarBTreeEntries(std::vector<ScalarBucketEntry>{})), "Leaf([])"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.debug, c.expected);
}

}  // namespace variant_debug_test
}  // namespace kelvora
