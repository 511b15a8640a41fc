// The field kind handler table: a cold append and the anchor listing walk
// handlers(), so a kind whose handler is missing there would silently never
// grow, and one listed twice would grow twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/modality.h"
#include "dataset/kinds/handler.h"

namespace kelvora {
namespace {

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

}  // namespace
}  // namespace kelvora
