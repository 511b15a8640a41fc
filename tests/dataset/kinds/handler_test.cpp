// The field kind handler table: a cold append and the anchor listing walk
// handlers(), so a kind whose handler is missing there would silently never
// grow, and one listed twice would grow twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/modality.h"
#include "dataset/kinds/handler.h"

namespace kelvora {
namespace handler_test {

constexpr FieldKindId kAllKinds[] = {FieldKindId::Geometry, FieldKindId::Array,     FieldKindId::Image,
                                     FieldKindId::Audio,    FieldKindId::Video,     FieldKindId::VideoItem,
                                     FieldKindId::Text,     FieldKindId::Constant,  FieldKindId::Embedding,
                                     FieldKindId::Scalar};

TEST(FieldKindHandlers, EveryKindsHandlerIsListedOnceInAppendOrder) {
  const auto listed = kinds::handlers();
  for (const kinds::FieldKindHandler* h : listed) {
    EXPECT_EQ(std::ranges::count(listed, h), 1);
  }
  for (FieldKindId kind : kAllKinds) {
    SCOPED_TRACE(std::string(field_kind_as_str(kind)));
    EXPECT_EQ(std::ranges::count(listed, &kinds::handler_for(kind)), 1);
  }
  // A batch grows embeddings, then media, typed arrays and scalars: the first
  // failure a caller sees follows this order.
  const FieldKindId growing[] = {FieldKindId::Embedding, FieldKindId::Image, FieldKindId::Array, FieldKindId::Scalar};
  ASSERT_GE(listed.size(), std::size(growing));
  for (size_t i = 0; i < std::size(growing); ++i) {
    EXPECT_EQ(listed[i], &kinds::handler_for(growing[i])) << i;
  }
}

// Merge, compaction and the collector route a stored Track by its Object
// kind to the one field kind maintaining it; a second claimant would be
// silently shadowed by the first, and a VideoItem or geometry Track routed
// to no kind would be walked as an object index the collector cannot read.
TEST(FieldKindHandlers, EachObjectKindHasOneMaintainerAtMost) {
  struct Case {
    ObjectKind object;
    const kinds::FieldKindHandler* maintainer;
  };
  const Case cases[] = {
      {ObjectKind::Fragment, &kinds::handler_for(FieldKindId::Image)},
      {ObjectKind::VideoItem, &kinds::handler_for(FieldKindId::VideoItem)},
      {ObjectKind::GeometryItem, &kinds::handler_for(FieldKindId::Geometry)},
      {ObjectKind::SpatialBucket, &kinds::handler_for(FieldKindId::Embedding)},
      {ObjectKind::TimeBucketedBatch, nullptr},
      {ObjectKind::Unbucketed, nullptr},
      {ObjectKind::GraphPage, nullptr},
      {ObjectKind::Constant, nullptr},
      {ObjectKind::ScalarBucket, &kinds::handler_for(FieldKindId::Scalar)},
  };
  static_assert(std::size(cases) == ObjectKind::kCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object.as_wire_str()));
    EXPECT_LE(std::ranges::count_if(kinds::handlers(), [&](const auto* h) { return h->maintains(c.object); }), 1);
    EXPECT_EQ(kinds::maintainer_of(c.object), c.maintainer);
  }

  // Compaction takes bucketed embeddings and scalars, each by one kind; a
  // modality no kind takes is held to the embedding kind's checks.
  const std::pair<std::string, FieldKindId> compacted[] = {
      {"embedding.f32.dim=4.bucketed.tables=1", FieldKindId::Embedding},
      {"scalar.int", FieldKindId::Scalar},
      {"embedding.f32.dim=4", FieldKindId::Embedding},
      {"image.jpeg", FieldKindId::Embedding},
  };
  for (const auto& [text, kind] : compacted) {
    SCOPED_TRACE(text);
    const ModalityTag modality = ModalityTag::parse(text).value();
    EXPECT_LE(std::ranges::count_if(kinds::handlers(), [&](const auto* h) { return h->compacts(modality); }), 1);
    EXPECT_EQ(&kinds::compacting_kind(modality), &kinds::handler_for(kind));
  }
}

}  // namespace handler_test
}  // namespace kelvora
