// The budget names of paged compaction and the blocks this build refuses.
#include "dataset/method_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "connector/memory.h"
#include "dataset/dataset.h"

namespace kelvora {
namespace {

TEST(MethodBlocks, BudgetNamesInDeclarationOrder) {
  const std::array<std::pair<BudgetKind, std::string_view>, 3> names = {{
      {BudgetKind::IndexPageBudget, "index_page_budget"},
      {BudgetKind::PayloadReadBudget, "payload_read_budget"},
      {BudgetKind::OutputBudget, "output_budget"},
  }};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(as_str(names[i].first), names[i].second);
  }
}

TEST(MethodBlocks, MergeAndCompactAreRefusedWithoutTouchingTheStore) {
  auto store = MemoryConnector::create();
  constexpr std::array<uint8_t, 16> kNonce = {7};
  auto made = Dataset::create("main", Schema(), store, kNonce, Publisher::core_package());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  Dataset& ds = **made;
  const auto head = ds.current_manifest;

  auto merged = blocks::merge_py(ds, "other", MergeStrategy::FastForward);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), DatasetError::Kind::NotYetImplemented);
  auto compacted = blocks::compact_py(ds, std::nullopt, 1, 0);
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().kind(), DatasetError::Kind::NotYetImplemented);
  EXPECT_EQ(ds.current_manifest, head);
}

}  // namespace
}  // namespace kelvora
