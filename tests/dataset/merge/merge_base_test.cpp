// The merge base over hand-built Manifest DAGs on a memory store and a
// directory store: ancestors, forks, criss-cross histories, separate
// Genesis objects, repeated parents, the walk bound and Legacy Manifests.
#include "dataset/merge/merge_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/ref_store_fixture.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace {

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
  // The base in base32, or the error's text.
  std::string resolve(const Multihash& trunk, const Multihash& branch, size_t bound = MergeBaseWalk::kBound) {
    Session session(store, cache);
    MergeBaseWalk walk(session, bound);
    auto r = merge_base::resolve(walk, trunk, branch);
    return r ? r->to_base32() : r.error().display();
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
  }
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
  EXPECT_EQ(store->count("get", "manifests/"), 5u);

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
  EXPECT_EQ(resolve(trunk, branch, 3), g.to_base32());
  EXPECT_EQ(resolve(trunk, branch, 2), MergeBaseError::walk_incomplete(2, 2).display());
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

}  // namespace
}  // namespace kelvora
