// Logical concept queries over two versions of an embedding layer.
#include "dataset/concept/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/error_text.h"
#include "support/layer_fixture.h"

namespace kelvora {
namespace concept_query_test {

using Ranked = std::vector<std::pair<TimeAnchor, float>>;

const std::vector<float> kQuery = {1.0f, 0.0f, 0.0f, 0.0f};

// Anchors 1..5 turning away from kQuery in anchor order (`reversed`: in
// reverse order).
std::vector<EmbeddingSample> fan(bool reversed) {
  // The second component sets the angle to kQuery. With `reversed` false, anchor 1 gets turn 0.2
  // and anchor 5 gets 1.0; with it true, anchor 5 gets 0.2 and ranks first. The first component
  // stays 1, so a plain dot product would tie all the rows.
  std::vector<EmbeddingSample> rows;
  for (uint64_t a = 1; a <= 5; ++a) {
    const float turn = 0.2f * static_cast<float>(reversed ? 6 - a : a);
    rows.push_back({a, {1.0f, turn, 0.0f, 0.0f}});
  }
  return rows;
}

// `rank` counts from zero, so a version's first anchor scores weight / 61 and its second weight /
// 62. The reciprocal is taken before the weight is applied because FusedScores compares floats
// exactly, and a single division could round differently.
float rrf(float weight, uint64_t rank) { return weight * (1.0f / ((60.0f + static_cast<float>(rank)) + 1.0f)); }

class ConceptQueryTest : public test::LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    // `old` and `same` hold equal rows and rank alike, while `new` ranks the anchors the other way
    // round. The tests build agreement or conflict between versions from these three.
    add_layer("old", 4, fan(false));
    add_layer("new", 4, fan(true), 2);
    add_layer("same", 4, fan(false), 3);
  }
  Ranked query(std::vector<VersionQuery> versions, uint64_t top_k, float penalty = 0.9f) {
    auto got = logical_concept::query_logical_concept(*ds, versions, top_k, 60.0f, penalty);
    // A failure is recorded without stopping here; the empty list returned then fails the size
    // check in the caller.
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(Ranked{});
  }
};

TEST_F(ConceptQueryTest, RefusalsComeBeforeAnyQuery) {
  const std::vector<VersionQuery> one = {{"old", kQuery, std::nullopt}};
  // Both arguments are bad here, no versions and a top_k of 0, and the error names the versions,
  // so that check comes first.
  EXPECT_EQ(logical_concept::query_logical_concept(*ds, {}, 0, 60.0f, 0.9f).error(),
            DatasetError::config("query_logical_concept needs at least one version query"));
  EXPECT_EQ(logical_concept::query_logical_concept(*ds, one, 0, 60.0f, 0.9f).error(),
            DatasetError::config("top_k must be ≥ 1"));
  // A failing version ends the call with the vector query's own error.
  const std::vector<VersionQuery> unknown = {{"old", kQuery, std::nullopt}, {"nope", kQuery, std::nullopt}};
  // The same vector query is made directly to obtain the expected error, so the test does not
  // depend on its wording.
  auto direct = Filter::collect_all(Filter::vector("nope", kQuery, 3), *ds, 3, std::nullopt);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(test::error_text(logical_concept::query_logical_concept(*ds, unknown, 3, 60.0f, 0.9f).error()),
            test::error_text(direct.error()));
}

TEST_F(ConceptQueryTest, RankedAnchorsAreTheVectorQueryOrder) {
  EXPECT_EQ(logical_concept::ranked_anchors(*ds, "old", kQuery, 3, std::nullopt).value(),
            (std::vector<TimeAnchor>{1, 2, 3}));
  EXPECT_EQ(logical_concept::ranked_anchors(*ds, "new", kQuery, 5, std::nullopt).value(),
            (std::vector<TimeAnchor>{5, 4, 3, 2, 1}));
}

TEST_F(ConceptQueryTest, FusedScores) {
  struct Case {
    const char* what;
    std::vector<VersionQuery> versions;
    uint64_t top_k;
    float penalty;
    Ranked expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Versions are listed oldest first: the last weighs 1 and each step back multiplies by the
  // penalty. In the `at most top_k` case, 5 and 4 score 1/61 and 1/62, about 0.0164 and 0.0161,
  // ahead of 1 with 0.9/61, about 0.0148.
  const std::vector<Case> cases = {
      {"one version scores 1/61, 1/62, ...",
       {{"old", kQuery, std::nullopt}},
       3,
       0.9f,
       {{1, 1.0f / 61.0f}, {2, 1.0f / 62.0f}, {3, 1.0f / 63.0f}}},
      {"first in both versions", {{"same", kQuery, std::nullopt}, {"old", kQuery, std::nullopt}}, 1, 0.9f,
       {{1, rrf(0.9f, 0) + rrf(1.0f, 0)}}},
      // Only the older version finds 1, only the newer finds 5, both first;
      // both are scored, one is returned.
      {"the newer version outranks the older", {{"old", kQuery, std::nullopt}, {"new", kQuery, std::nullopt}}, 1, 0.9f,
       {{5, rrf(1.0f, 0)}}},
      {"equal scores by anchor", {{"new", kQuery, std::nullopt}, {"old", kQuery, std::nullopt}}, 1, 1.0f,
       {{1, rrf(1.0f, 0)}}},
      // Four anchors are scored; only top_k come back.
      {"at most top_k", {{"old", kQuery, std::nullopt}, {"new", kQuery, std::nullopt}}, 2, 0.9f,
       {{5, rrf(1.0f, 0)}, {4, rrf(1.0f, 1)}}},
      {"three versions weigh 0.81, 0.9, 1",
       {{"old", kQuery, std::nullopt}, {"new", kQuery, std::nullopt}, {"same", kQuery, std::nullopt}},
       2,
       0.9f,
       {{1, rrf(0.9f * 0.9f, 0) + rrf(1.0f, 0)}, {2, rrf(0.9f * 0.9f, 1) + rrf(1.0f, 1)}}},
  };
  for (const Case& c : cases) {
    const Ranked got = query(c.versions, c.top_k, c.penalty);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first) << c.what << " #" << i;
      EXPECT_EQ(got[i].second, c.expected[i].second) << c.what << " #" << i;
    }
  }

  // A NaN penalty makes every score of the older version incomparable:
  // those anchors (1 to 4) come after the comparable one, by anchor.
  const Ranked with_nan = query({{"old", kQuery, std::nullopt}, {"new", kQuery, std::nullopt}}, 4, nan);
  ASSERT_EQ(with_nan.size(), 4u);
  EXPECT_EQ(with_nan[0], (std::pair<TimeAnchor, float>{5, rrf(1.0f, 0)}));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(with_nan[i].first, i);
    EXPECT_TRUE(std::isnan(with_nan[i].second));
  }
}

}  // namespace concept_query_test
}  // namespace kelvora
