// The merge base over hand-built Manifest DAGs on a memory store and a
// directory store: ancestors, forks, criss-cross histories, separate
// Genesis objects, repeated parents, the walk bound and Legacy Manifests.
#include "dataset/merge/merge_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/ref_store_fixture.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace merge_base_test {

using test::Backend;

class MergeBaseTest : public test::SessionStoreTest {
 public:
  // Stores a small Manifest with `parents`; the salt makes it distinct.
  Multihash put(std::vector<Multihash> parents = {}) {
    auto [bytes, address] = test::manifest_bytes(test::small_manifest(++salt_, std::move(parents)));
    put_raw(test::manifest_key(address), bytes);
    return address;
  }
  Multihash put_legacy(std::vector<Multihash> parents = {}) {
    return test::put_manifest_bytes(*store->inner(), test::read_only_manifest(test::legacy_tracks(), parents, ++salt_));
  }
  // A Manifest with `parents` stamped `ts` (walks take the newest first).
  Multihash put_at(uint64_t ts, std::vector<Multihash> parents) {
    Manifest m = test::small_manifest(++salt_, std::move(parents));
    m.ts = ts;
    auto [bytes, address] = test::manifest_bytes(m);
    put_raw(test::manifest_key(address), bytes);
    return address;
  }
  // What gc does to a Manifest it does not keep.
  void collect(const Multihash& address) {
    ASSERT_TRUE(store->inner()->delete_(test::manifest_key(address)).has_value());
  }
  // The base in base32, or the error's text.
  std::string resolve(const Multihash& trunk, const Multihash& branch, size_t bound = MergeBaseWalk::kBound) {
    Session session(store, cache);
    MergeBaseWalk walk(session, bound);
    auto r = merge_base::resolve(walk, trunk, branch);
    return r ? r->to_base32() : r.error().display();
  }
  // The same answer read off both whole ancestries: the common ancestors
  // that are no parent of a common ancestor.
  std::string resolve_whole(const Multihash& trunk, const Multihash& branch) {
    Session session(store, cache);
    MergeBaseWalk walk(session);
    auto a = merge_base::find(walk, trunk);
    if (!a) return a.error().display();
    auto b = merge_base::find(walk, branch);
    if (!b) return b.error().display();
    std::vector<Multihash> common;
    std::ranges::set_intersection(*a, *b, std::back_inserter(common));
    if (common.empty()) return MergeBaseError::no_common_ancestor(trunk, branch).display();
    std::set<Multihash> parents;
    for (const Multihash& c : common) parents.insert(walk.memo.at(c).begin(), walk.memo.at(c).end());
    std::vector<Multihash> maximal;
    std::ranges::copy_if(common, std::back_inserter(maximal), [&](const Multihash& c) { return !parents.contains(c); });
    if (maximal.size() != 1) return MergeBaseError::ambiguous_merge_base(trunk, branch, maximal).display();
    auto base = Session::load_manifest(session, maximal.front());
    if (!base) return MergeBaseError(base.error()).display();
    if ((*base)->tracks.kind() != ManifestTracks::Kind::Lineage) {
      return MergeBaseError::legacy_manifest(maximal.front()).display();
    }
    return maximal.front().to_base32();
  }

 private:
  uint64_t salt_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Stores, MergeBaseTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

TEST_P(MergeBaseTest, AnswersOneBaseOrRefuses) {
  struct Case {
    const char* name;
    // Builds the DAG; returns the trunk tip, the branch tip and the answer.
    std::function<std::tuple<Multihash, Multihash, std::string>(MergeBaseTest&)> build;
  };
  const std::vector<Case> cases = {
      {"trunk is an ancestor of the branch",
       [](MergeBaseTest& t) {
         const Multihash a = t.put({t.put()});
         return std::tuple(a, t.put({a}), a.to_base32());
       }},
      {"branch is an ancestor of the trunk",
       [](MergeBaseTest& t) {
         const Multihash a = t.put({t.put()});
         return std::tuple(t.put({t.put({a})}), a, a.to_base32());
       }},
      {"fork",
       [](MergeBaseTest& t) {
         const Multihash m = t.put({t.put()});
         return std::tuple(t.put({t.put({m})}), t.put({m}), m.to_base32());
       }},
      {"criss-cross",
       [](MergeBaseTest& t) {
         const Multihash g = t.put();
         const Multihash x = t.put({g});
         const Multihash y = t.put({g});
         const Multihash trunk = t.put({x, y});
         const Multihash branch = t.put({y, x});
         return std::tuple(
             trunk, branch,
             MergeBaseError::ambiguous_merge_base(trunk, branch, {std::min(x, y), std::max(x, y)}).display());
       }},
      {"two Genesis objects",
       [](MergeBaseTest& t) {
         const Multihash trunk = t.put({t.put()});
         const Multihash branch = t.put({t.put()});
         return std::tuple(trunk, branch, MergeBaseError::no_common_ancestor(trunk, branch).display());
       }},
      {"Legacy base",
       [](MergeBaseTest& t) {
         const Multihash legacy = t.put_legacy();
         return std::tuple(t.put({legacy}), t.put({legacy}), MergeBaseError::legacy_manifest(legacy).display());
       }},
      {"Legacy ancestor of the base",
       [](MergeBaseTest& t) {
         const Multihash m = t.put({t.put_legacy()});
         return std::tuple(t.put({m}), t.put({m}), m.to_base32());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [trunk, branch, expected] = c.build(*this);
    EXPECT_EQ(resolve(trunk, branch), expected);
    EXPECT_EQ(resolve_whole(trunk, branch), expected);
  }
}

// Random histories with merges, stamped in order or at random: the walk
// that stops at the fork answers as the whole ancestries do, for every
// pair of Manifests.
TEST_P(MergeBaseTest, AnswersAsWholeAncestriesOnRandomHistories) {
  std::mt19937_64 random(7);
  for (const bool ordered : {true, false}) {
    for (int history = 0; history < 4; ++history) {
      std::vector<Multihash> all;
      for (uint64_t i = 0; i < 40; ++i) {
        std::vector<Multihash> parents;
        // A few roots; otherwise one parent, or two (a merge).
        if (!all.empty() && random() % 10 != 0) {
          const size_t count = random() % 3 == 0 ? 2 : 1;
          for (size_t k = 0; k < count; ++k) {
            // Mostly a recent Manifest, so that branches stay apart a while.
            const size_t back = random() % std::min<size_t>(all.size(), random() % 2 == 0 ? 4 : all.size());
            parents.push_back(all[all.size() - 1 - back]);
          }
        }
        all.push_back(put_at(ordered ? 1000 + i : random() % 50, std::move(parents)));
      }
      for (int pair = 0; pair < 60; ++pair) {
        const Multihash& trunk = all[random() % all.size()];
        const Multihash& branch = all[random() % all.size()];
        SCOPED_TRACE(testing::Message() << "ordered " << ordered << " history " << history << " pair " << pair);
        EXPECT_EQ(resolve(trunk, branch), resolve_whole(trunk, branch));
      }
    }
  }
}

// Two tips one commit past their fork on a long history: the walk loads the
// tips and the fork, not the history below it, so a history gc has cut
// below the fork still merges. A Manifest between a tip and the fork that
// is gone refuses and names gc.
TEST_P(MergeBaseTest, StopsAtTheForkSoCollectedHistoryMerges) {
  std::vector<Multihash> chain{put()};
  for (int i = 0; i < 200; ++i) chain.push_back(put({chain.back()}));
  const Multihash fork = chain.back();
  const Multihash trunk = put({fork});
  const Multihash side = put({fork});
  const Multihash branch = put({side});
  store->clear();
  EXPECT_EQ(resolve(trunk, branch), fork.to_base32());
  EXPECT_LE(store->count("get", "manifests/"), 4u);

  for (size_t i = 0; i + 2 < chain.size(); ++i) collect(chain[i]);
  cache = std::make_shared<ObjectCache>();
  EXPECT_EQ(resolve(trunk, branch), fork.to_base32());

  collect(side);
  cache = std::make_shared<ObjectCache>();
  EXPECT_EQ(resolve(trunk, branch), MergeBaseError::history_collected(side).display());
  collect(fork);
  cache = std::make_shared<ObjectCache>();
  EXPECT_EQ(resolve(trunk, trunk), trunk.to_base32());
  EXPECT_EQ(resolve(trunk, put({fork})), MergeBaseError::history_collected(fork).display());
}

// Common ancestors told apart only by history gc collected refuse as
// collected, never as a choice between them.
TEST_P(MergeBaseTest, CandidatesOverCollectedHistoryRefuse) {
  const Multihash g = put({put()});
  const Multihash x = put({g});
  const Multihash y = put({g});
  const Multihash trunk = put({x, y});
  const Multihash branch = put({y, x});
  collect(g);
  EXPECT_EQ(resolve(trunk, branch), MergeBaseError::history_collected(g).display());
}

// A parent listed twice, or reached along two paths, is loaded once; the
// ancestry holds every Manifest once, the tip included.
TEST_P(MergeBaseTest, WalksEachManifestOnce) {
  const Multihash g = put();
  const Multihash a = put({g, g});
  const Multihash b = put({g});
  const Multihash trunk = put({a, b});
  const Multihash branch = put({b});
  store->clear();
  EXPECT_EQ(resolve(trunk, branch), b.to_base32());
  // The tips, then a and b; g lies below the base and is not loaded.
  EXPECT_EQ(store->count("get", "manifests/"), 4u);

  Session session(store, cache);
  MergeBaseWalk walk(session);
  auto ancestry = merge_base::find(walk, trunk);
  ASSERT_TRUE(ancestry.has_value()) << ancestry.error().display();
  EXPECT_EQ(*ancestry, (std::set<Multihash>{g, a, b, trunk}));
  EXPECT_EQ(walk.memo.at(a), (std::vector<Multihash>{g, g}));
}

// The bound counts distinct Manifests over both walks; reaching it is
// WalkIncomplete, never "no common ancestor". A load failure is the
// session's error.
TEST_P(MergeBaseTest, UnfinishedWalksAndLoadFailuresRefuse) {
  const Multihash g = put();
  const Multihash trunk = put({g});
  const Multihash branch = put({g});
  // The walk loads the tips; g, reached from both, is the base unloaded.
  EXPECT_EQ(resolve(trunk, branch, 2), g.to_base32());
  EXPECT_EQ(resolve(trunk, branch, 1), MergeBaseError::walk_incomplete(1, 1).display());
  // Two unrelated histories cut short are not reported as unrelated.
  const Multihash other = put({put()});
  EXPECT_EQ(resolve(trunk, other, 3), MergeBaseError::walk_incomplete(3, 3).display());

  Session session(store, cache);
  MergeBaseWalk walk(session);
  const Multihash missing = test::hash_of("never stored");
  auto r = merge_base::resolve(walk, trunk, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MergeBaseError::Kind::Session);
  EXPECT_TRUE(r.error().display().starts_with("merge base: ")) << r.error().display();
}

}  // namespace merge_base_test
}  // namespace kelvora
