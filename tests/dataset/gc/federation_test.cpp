// The closure of a root Manifest and the walk of federation refs over a
// memory store holding a dataset of three Manifests (create, then two
// appends), with FederationManifests and routers over them.
#include "dataset/gc/federation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/object_key.h"
#include "dataset/sample.h"
#include "protocol/track/federation.h"
#include "protocol/vector/graph_index.h"
#include "support/dataset_fixture.h"
#include "support/gc_fixture.h"

namespace kelvora {
namespace federation_test {

using test::hash_of;

// Checks which objects the collector marks from a root Manifest or a federation ref, and whether
// damage becomes a recorded gap or an error that ends the walk. The fixture builds the Manifest
// history, and the tests index it through `chain`. Federation tests work from the inside out,
// since each address is a hash of stored bytes: a router goes into a FederationManifest, and that
// one's address into a ref. A MarkRun collects marks, gaps and read paths across the calls made on
// it, so a test takes a new one for a clean start and keeps one to see what a second walk reuses.
class GcRoots : public test::DatasetFixture {
 protected:
  void SetUp() override {
    create(test::schema_of({test::scalar_field("n", ScalarType::Int, false)}),
           test::Nonce{8, 6, 7, 5, 3, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Each append publishes one Manifest on top of the one from the create, so two passes give a
    // history of three.
    for (int64_t v : {1, 2}) {
      Sample s;
      s.anchor = static_cast<uint64_t>(v);
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(v)});
      auto appended = ds->append({s});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
    // The history is read back from the store by following first parents until a Manifest has
    // none. That leaves the head at `chain[0]`, its parent at `chain[1]` and the create's Manifest
    // at `chain[2]`.
    const Multihash head_address = *test::ref_head(*store->inner());
    chain = {head_address};
    while (true) {
      const Manifest m = fetch::load_manifest(*store->inner(), chain.back()).value();
      if (m.parents.empty()) break;
      chain.push_back(m.parents.front());
    }
    // The tests index `chain[0]` to `chain[2]` without checking, so a history of another length
    // has to stop here.
    ASSERT_EQ(chain.size(), 3U);
  }

  // The prefix is matched at the start of the path, so reads under `federation-manifests/` are not
  // counted here.
  size_t manifest_gets(const test::MarkRun& run) const {
    size_t n = 0;
    for (const std::string& p : run.counting->paths()) n += p.starts_with("manifests/");
    return n;
  }
  size_t gets_under(const test::MarkRun& run, std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& p : run.counting->paths()) n += p.starts_with(prefix);
    return n;
  }

  // Shard ids come from position: the first Manifest becomes shard "a", the second "b". Parents
  // are sorted, so callers may pass them in any order. The schema hash names an object this
  // fixture does not store, and the tests still expect it to be marked without a gap.
  FederationManifest federation(std::vector<Multihash> shard_manifests, std::vector<Multihash> parents = {}) const {
    FederationManifest f{1, std::nullopt, hash_of("schema"), 1, {}, {}};
    for (size_t i = 0; i < shard_manifests.size(); ++i) {
      f.shards.push_back(FederationShard{std::string(1, static_cast<char>('a' + i)), shard_manifests[i], {"r1"},
                                         FederationScope::all()});
    }
    f.parents = std::move(parents);
    std::sort(f.parents.begin(), f.parents.end());
    return f;
  }
  // Stores the canonical encoding under its own hash, so a FederationManifest built here passes an
  // address check. Changing `f` afterwards has no effect on what was stored.
  Multihash put_federation(const FederationManifest& f) {
    const std::vector<uint8_t> bytes = f.to_canonical_cbor().value();
    return put_object(ObjectKey::federation_manifest(Multihash::hash_bytes(bytes)), bytes);
  }
  // A federation ref `name` holding `body`; its key.
  std::string put_ref(const std::string& name, ByteView body) {
    const std::string key = "federation-refs/" + name;
    test::put_raw(*store->inner(), key, body);
    return key;
  }
  // A router over the shards of `f` with `fanout`; with `swap` its first two
  // shards name each other's Manifests (both lists are ordered by id, so
  // this is how a reordered list reads).
  Multihash put_router(const FederationManifest& f, uint32_t fanout, bool swap = false) {
    // Reads shards 0 to 2 of `f`, so `f` must hold at least three. Ids, Manifests and schema are
    // copied from it, which leaves `fanout` and `swap` as the only ways a caller makes the router
    // disagree.
    VamanaParams p;
    p.version = 5;
    p.build_seed.fill(7);
    p.l_search = 50;
    GraphIndex g{"kelvora.vamana-cosine", 2,           "cosine", p, GraphLayout{2, 3, 0, 0, 3, VectorLayout{8, std::nullopt}},
                 std::nullopt,            std::nullopt};
    g.shard_routing = ShardRouting{"n", f.schema, fanout,
                                   {RoutingShard{f.shards[0].id, f.shards[0].manifest, {1.0f, 0.0f}, {1, 2}},
                                    RoutingShard{f.shards[1].id, f.shards[1].manifest, {0.0f, 1.0f}, {0}},
                                    RoutingShard{f.shards[2].id, f.shards[2].manifest, {0.6f, 0.8f}, {0, 1}}}};
    // The swap comes before encoding, so the router is still stored under the hash of its own
    // bytes. Only its content disagrees with the FederationManifest, not its address.
    if (swap) std::swap(g.shard_routing->shards[0].manifest, g.shard_routing->shards[1].manifest);
    const std::vector<uint8_t> bytes = g.to_cbor().value();
    return put_object(ObjectKey::graph_index(Multihash::hash_bytes(bytes)), bytes);
  }

  std::vector<Multihash> chain;  // head first
};

// `keep` counts ancestors beyond the root: with 1, the head and its parent are marked and
// `chain[2]` is not. Running out of parents before the count is used up is no gap.
TEST_F(GcRoots, ClosureFollowsFirstParentsWithinKeepManifests) {
  struct Case {
    std::string name;
    uint32_t keep;
    std::vector<bool> marked;
  };
  const Case cases[] = {
      {"keep 0 walks only the root", 0, {true, false, false}},
      {"keep 1", 1, {true, true, false}},
      {"a chain shorter than keep ends without a gap", 10, {true, true, true}},
  };
  for (const Case& c : cases) {
    // A new run for each case, since marks left by a larger `keep` would hide a walk that stops
    // too early.
    test::MarkRun run(store->inner());
    ASSERT_TRUE(gc::mark_manifest_closure(run.walk(), chain[0], c.keep).has_value()) << c.name;
    EXPECT_TRUE(run.state.closure_gaps.empty()) << c.name;
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(run.marked(chain[i]), c.marked[i]) << c.name << " " << i;
  }

  // The same root again reads its Manifests but walks none of them again.
  test::MarkRun run(store->inner());
  ASSERT_TRUE(gc::mark_manifest_closure(run.walk(), chain[0], 10).has_value());
  const size_t gets = run.gets();
  ASSERT_TRUE(gc::mark_manifest_closure(run.walk(), chain[0], 10).has_value());
  // The second walk costs three reads in total, one for each Manifest, so nothing below the
  // Manifests is fetched again. With the three from the first walk, that makes the six counted
  // next.
  EXPECT_EQ(run.gets() - gets, 3U);
  EXPECT_EQ(manifest_gets(run), 6U);

  // A missing ancestor is a gap; a substituted one ends the run.
  const std::string parent_path = ObjectKey::manifest(chain[1]).to_path();
  const Bytes parent = store->inner()->get(parent_path, std::nullopt)->bytes;
  ASSERT_TRUE(store->inner()->delete_(parent_path).has_value());
  test::MarkRun missing(store->inner());
  ASSERT_TRUE(gc::mark_manifest_closure(missing.walk(), chain[0], 10).has_value());
  EXPECT_EQ(missing.state.closure_gaps,
            std::vector<std::string>{"ancestor Manifest " + chain[1].to_base32() + " is unreadable (not found: " +
                                     parent_path + "); the Objects it references could not be marked"});
  // The address of `chain[2]` is reached only through the deleted `chain[1]`, so the walk cannot
  // get to it although it is still stored.
  EXPECT_FALSE(missing.marked(chain[2]));
  // Puts the oldest Manifest's bytes at the parent's path. They are a valid Manifest, so only
  // comparing their hash with the address reveals the swap.
  test::put_raw(*store->inner(), parent_path, store->inner()->get(ObjectKey::manifest(chain[2]).to_path(), std::nullopt)->bytes.view());
  test::MarkRun substituted(store->inner());
  auto walked = gc::mark_manifest_closure(substituted.walk(), chain[0], 10);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(),
            "Manifest " + chain[1].to_base32() + ": content hash mismatch; refusing incomplete closure");
  test::put_raw(*store->inner(), parent_path, parent.view());
}

TEST_F(GcRoots, FederationKeepsItsShardsSchemaAndAncestors) {
  // An older FederationManifest over the oldest Manifest, a newer one over
  // the head naming it as parent; two refs share that ancestor.
  const Multihash older = put_federation(federation({chain[2]}));
  const Multihash newer = put_federation(federation({chain[0]}, {older}));
  const std::string a = put_ref("a", newer.as_bytes());
  const std::string b = put_ref("b", older.as_bytes());
  test::MarkRun run(store->inner());
  // A `keep` of 0 limits the Manifest ancestry of each shard, not the parents of a
  // FederationManifest: `older` is still followed, which is how `chain[2]` gets marked while
  // `chain[1]` does not.
  ASSERT_TRUE(gc::mark_federation_ref(run.walk(), a, 0).has_value());
  // `front()` is evaluated only when the expectation fails, and then the list holds at least one
  // gap.
  EXPECT_TRUE(run.state.closure_gaps.empty()) << run.state.closure_gaps.front();
  for (const Multihash& m : {newer, older, hash_of("schema"), chain[0], chain[2]}) EXPECT_TRUE(run.marked(m));
  EXPECT_FALSE(run.marked(chain[1])) << "keep_manifests 0 keeps only the shard version named";
  EXPECT_EQ(gets_under(run, "federation-manifests/"), 2U);
  // Uses the same run on purpose: `older` was read while following ref `a`, so the count of two
  // must not grow.
  ASSERT_TRUE(gc::mark_federation_ref(run.walk(), b, 0).has_value());
  EXPECT_EQ(gets_under(run, "federation-manifests/"), 2U) << "a shared ancestor is read once";
}

TEST_F(GcRoots, FederationRefAndObjectDamage) {
  const Multihash good = put_federation(federation({chain[0]}));
  std::vector<uint8_t> long_body(34, 0x1e);
  std::vector<uint8_t> other_tag(good.as_bytes().begin(), good.as_bytes().end());
  // Changes only the first byte, so the body keeps its 33 bytes, passes the length check and fails
  // when parsed as a hash.
  other_tag[0] = 0x12;
  const Multihash missing = hash_of("missing federation");
  const Multihash substituted = hash_of("substituted federation");
  test::put_raw(*store->inner(), ObjectKey::federation_manifest(substituted).to_path(),
                federation({chain[1]}).to_canonical_cbor().value());
  // Stored under its true hash, so the address check passes and decoding is the step that fails.
  const std::vector<uint8_t> junk = {0x01};
  const Multihash undecodable = put_object(ObjectKey::federation_manifest(Multihash::hash_bytes(junk)), junk);
  // Exactly one of `gap` and `abort` is set in each row. A gap means the walk succeeds and records
  // that text; an abort means it returns that error.
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    std::string gap;
    std::string abort;
  };
  // Bytes that do not match their address are a gap for a FederationManifest, whereas the closure
  // test above expects an error for a Manifest in the same state.
  const Case cases[] = {
      {"a 34-byte ref", long_body, "federation ref `federation-refs/x` is malformed (34 bytes, expected 33)", ""},
      {"another algorithm", other_tag, "", Multihash::from_bytes(ByteView(other_tag)).error().display()},
      {"a missing FederationManifest", std::vector<uint8_t>(missing.as_bytes().begin(), missing.as_bytes().end()),
       "federation manifest " + missing.to_base32() + " could not be marked: not found: " +
           ObjectKey::federation_manifest(missing).to_path(),
       ""},
      {"a substituted one", std::vector<uint8_t>(substituted.as_bytes().begin(), substituted.as_bytes().end()),
       "federation manifest " + substituted.to_base32() + " returned bytes hashing to " +
           Multihash::hash_bytes(federation({chain[1]}).to_canonical_cbor().value()).to_base32(),
       ""},
      {"an undecodable one", std::vector<uint8_t>(undecodable.as_bytes().begin(), undecodable.as_bytes().end()),
       "federation manifest " + undecodable.to_base32() + " could not be decoded: " +
           FederationManifest::decode(junk).error().display(),
       ""},
  };
  for (const Case& c : cases) {
    const std::string key = put_ref("x", c.body);
    test::MarkRun run(store->inner());
    auto walked = gc::mark_federation_ref(run.walk(), key, 10);
    if (!c.abort.empty()) {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    // Compares the whole list, so a second gap from the same damage would fail too.
    EXPECT_EQ(run.state.closure_gaps, std::vector<std::string>{c.gap}) << c.name;
  }
  test::MarkRun run(store->inner());
  // A ref deleted since the listing is no root: counted, nothing marked.
  auto absent = gc::mark_federation_ref(run.walk(), "federation-refs/none", 10);
  ASSERT_TRUE(absent.has_value()) << absent.error().display();
  EXPECT_EQ(run.state.vanished_refs, 1U);
  EXPECT_TRUE(run.state.closure_gaps.empty());
  EXPECT_EQ(run.reachable.size(), 0U);
}

// A router that disagrees is reported as a gap, not an error, and is marked either way. Both kinds
// of disagreement, a fanout of 2 under a quorum of 3 and exchanged shard Manifests, give the same
// text.
TEST_F(GcRoots, RouterMustAgreeWithItsFederationManifest) {
  const FederationManifest shards = federation({chain[0], chain[1], chain[2]});
  struct Case {
    std::string name;
    uint32_t quorum;
    uint32_t fanout;
    bool swap;
    bool agrees;
  };
  const Case cases[] = {
      {"fanout equal to the quorum", 2, 2, false, true},
      {"fanout below the quorum", 3, 2, false, false},
      {"the shards' Manifests in another order", 2, 2, true, false},
  };
  for (const Case& c : cases) {
    FederationManifest f = shards;
    f.version = 2;
    f.quorum = c.quorum;
    // The router must be stored before `f` is encoded, because its address is part of the bytes
    // that `put_federation` hashes.
    f.router = put_router(f, c.fanout, c.swap);
    const Multihash address = put_federation(f);
    const std::string key = put_ref("routed", address.as_bytes());
    test::MarkRun run(store->inner());
    ASSERT_TRUE(gc::mark_federation_ref(run.walk(), key, 0).has_value()) << c.name;
    EXPECT_TRUE(run.marked(*f.router)) << c.name;
    EXPECT_EQ(run.state.closure_gaps,
              c.agrees ? std::vector<std::string>{}
                       : std::vector<std::string>{"federation router " + f.router->to_base32() +
                                                  ": GraphIndex field type error: shard_routing"})
        << c.name;
  }
}

}  // namespace federation_test
}  // namespace kelvora
