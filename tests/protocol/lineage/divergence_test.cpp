#include "protocol/lineage/divergence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/panic.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace divergence_test {

using lineage::DivergenceContext;
using lineage::DivergenceSet;
using lineage::resolve_divergence;
using test::fresh;

LogicalBinding logical(const TrackEntry& e) { return LogicalBinding{e.timeline, e.field}; }

SideIndex index_of(const std::vector<TrackEntry>& entries) {
  SideIndex out;
  for (const TrackEntry& e : entries) out.emplace(logical(e), &e);
  return out;
}

std::string panic_text(const DivergenceContext& context) {
  try {
    (void)resolve_divergence(context);
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

struct Fields {
  // Field `a` on two Timelines and field `b`; the trunk, the branch and the
  // base each hold their own version.
  std::vector<TrackEntry> trunk = {fresh("a", "ta"), fresh("a", "ta2", "video.h264", "other"), fresh("b", "tb")};
  std::vector<TrackEntry> branch = {fresh("a", "ba"), fresh("a", "ba2", "video.h264", "other"), fresh("b", "bb")};
  std::vector<TrackEntry> base = {fresh("a", "ma"), fresh("a", "ma2", "video.h264", "other")};
  SideIndex t = index_of(trunk), b = index_of(branch), m = index_of(base);
};

TEST(ResolveDivergence, PairsEachDivergenceWithItsSides) {
  const Fields f;
  const BindingRef fused = fresh("a", "fused").ref();
  DivergenceSet set;
  // Inserted out of order: rows come in logical order.
  set.emplace(logical(f.trunk[2]), std::nullopt);
  set.emplace(logical(f.trunk[1]), std::nullopt);
  set.emplace(logical(f.trunk[0]), fused);

  const auto rows = resolve_divergence(DivergenceContext{f.t, f.b, &f.m, set});
  ASSERT_EQ(rows.size(), 3u);
  std::vector<LogicalBinding> order;
  for (const auto& row : rows) order.push_back(logical(*row.trunk));
  std::vector<LogicalBinding> expected;
  for (const auto& [key, decision] : set) expected.push_back(key);
  EXPECT_EQ(order, expected);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trunk->field);
    EXPECT_EQ(logical(*row.branch), logical(*row.trunk));
    const bool is_fused = row.trunk == &f.trunk[0];
    EXPECT_EQ(row.fused, is_fused ? std::optional<BindingRef>(fused) : std::nullopt);
    // The base lacks `b`: only that row has no base binding.
    if (row.trunk->field == "b") {
      EXPECT_EQ(row.base, nullptr);
    } else {
      ASSERT_NE(row.base, nullptr);
      EXPECT_EQ(logical(*row.base), logical(*row.trunk));
    }
  }

  // Without a base, or with an empty one, no row has a base binding.
  const SideIndex empty;
  for (const SideIndex* base : {static_cast<const SideIndex*>(nullptr), &empty}) {
    for (const auto& row : resolve_divergence(DivergenceContext{f.t, f.b, base, set})) EXPECT_EQ(row.base, nullptr);
  }
  // No divergence, no rows.
  EXPECT_TRUE(resolve_divergence(DivergenceContext{f.t, f.b, &f.m, DivergenceSet{}}).empty());
}

TEST(ResolveDivergence, ADivergenceMissingFromASideIsAnInternalError) {
  const Fields f;
  const SideIndex empty;
  DivergenceSet set{{logical(f.trunk[2]), std::nullopt}};
  EXPECT_EQ(panic_text(DivergenceContext{empty, f.b, &f.m, set}), "divergence implies trunk");
  EXPECT_EQ(panic_text(DivergenceContext{f.t, empty, &f.m, set}), "divergence implies branch");
  EXPECT_EQ(panic_text(DivergenceContext{f.t, f.m, &f.m, set}), "divergence implies branch");
}

}  // namespace divergence_test
}  // namespace kelvora
