// The blocks the Python Dataset methods run: the window the anchor listing
// takes from Python, the budget names of paged compaction and the refusals
// of the merge and compaction blocks.
#include "python/method_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "support/python_store_fixture.h"

namespace kelvora {
namespace method_blocks_test {

TEST(MethodBlocks, BudgetNamesInDeclarationOrder) {
  const std::array<std::pair<BudgetKind, std::string_view>, 3> names = {{
      {BudgetKind::IndexPageBudget, "index_page_budget"},
      {BudgetKind::PayloadReadBudget, "payload_read_budget"},
      {BudgetKind::OutputBudget, "output_budget"},
  }};
  for (size_t i = 0; i < names.size(); ++i) {
    // Pins the numeric values as well as the names: the three kinds must be 0, 1 and 2 in this
    // order, so reordering the enum fails here even if as_str still returns the right texts.
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(as_str(names[i].first), names[i].second);
  }
}

// Each call must come back as an error value, and the Manifest address taken before the first call
// must still be current after the last.
TEST(MethodBlocks, MergeOfAMissingRefAndCompactLeaveTheStoreAlone) {
  auto store = MemoryConnector::create();
  constexpr std::array<uint8_t, 16> kNonce = {7};
  auto made = Dataset::create("main", Schema(), store, kNonce, Publisher::core_package());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  Dataset& ds = **made;
  // Copied out of the view, so the later comparison does not depend on the view that was current
  // here.
  const auto head = ds.view()->current_manifest;

  // Only `main` was created, so both strategies stop at reading the ref of `other`.
  for (MergeStrategy strategy : {MergeStrategy::FastForward, MergeStrategy::UnionTracks}) {
    auto merged = py_blocks::merge_py(ds, "other", strategy);
    ASSERT_FALSE(merged.has_value());
    // rfind with position 0 matches only at the start of the text; what the connector adds after
    // the prefix is left open.
    EXPECT_EQ(merged.error().display().rfind("connector: GET other ref: ", 0), 0u) << merged.error().display();
  }
  auto many = py_blocks::merge_many_py(ds, {});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().display(), "config: merge_many requires at least one branch");
  // An empty Schema has no field to compact, which is what triggers this refusal.
  auto compacted = py_blocks::compact_py(ds, std::nullopt, 1, 0);
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().display(), "config: compact: no compactable (embedding/scalar) modality found in Schema");
  EXPECT_EQ(ds.view()->current_manifest, head);
}

class AnchorListingBlock : public test::PythonStoreTest {};

// The window as Python passes it: a negative end lists nothing.
TEST_F(AnchorListingBlock, Windows) {
  ASSERT_EQ(run("s = Schema()\ns.add_image('cam', required=False)\nd = Dataset.create('main', s, backend)\n"
                "d.append_many([{'_anchor': a, 'cam': b'x'} for a in (100, 200, 300)])\n"),
            "");
  const Dataset& ds = *object_value<PyDatasetValue>(object("d")).handle;
  // Bounds are signed, as Python passes them, while the listed anchors are unsigned.
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    std::optional<py_blocks::BlockFieldSet> fields;
    std::vector<uint64_t> want;
  };
  // The start is inclusive and the end exclusive: 100 to 200 lists 100 but not 200. Converted to
  // unsigned, an end of -1 would exceed every anchor and list all three, so negative ends need
  // their own cases.
  const std::vector<Case> cases = {
      {"list_anchors and count", 0, std::numeric_limits<int64_t>::max(), std::nullopt, {100, 200, 300}},
      {"negative end", 0, -1, std::nullopt, {}},
      {"most negative end", 0, std::numeric_limits<int64_t>::min(), py_blocks::BlockFieldSet{"cam"}, {}},
      {"end equal to an anchor", 100, 200, py_blocks::BlockFieldSet{"cam"}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = py_blocks::anchor_listing_py(ds, c.start, c.end, c.fields);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace method_blocks_test
}  // namespace kelvora
