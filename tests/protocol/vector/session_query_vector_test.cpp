/*
 * Runs vector queries through a session against indexes, buckets and tracks written to a test
 * store, and checks which bucket entries come back, in what order and after which page reads. The
 * fixture holds the shared state: most tests add an index and buckets, publish them, then query.
 * Two tests build the track, manifest and session by hand instead, because they need an unbucketed
 * or a paged track. Those objects are written bottom up, since a parent records its children's
 * content hashes.
 */
#include "protocol/vector/session_query_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "protocol/track/index_page.h"
#include "support/vector_query_fixture.h"

namespace kelvora {
namespace session_query_vector_test {

using test::StoredRecord;

// Four components to match the dim=4 modalities; the dim refusal passes only the first three.
constexpr std::array<float, 4> kQuery = {0.5f, -0.25f, 1.0f, 0.125f};

class QueryVector : public test::VectorQueryStore {
 protected:
  // By default the query covers the whole track and names no table. The fixed 32 and 2 are also
  // passed to probe_keys in the probe order test, which recomputes the expected order, so the two
  // places must change together.
  Result<std::vector<SpatialBucketEntry>, VectorQueryError> run(const Multihash& index, std::span<const float> q,
                                                                uint64_t start = 0, uint64_t end = kTrackEnd,
                                                                std::optional<uint32_t> table = std::nullopt) {
    return query_vector::query_vector(*session, timeline, tag(), index, q, start, end, table, 32, 2);
  }
  // Keeps the order of the list, which the probe order test depends on.
  static std::vector<Multihash> addresses(const std::vector<SpatialBucketEntry>& list) {
    std::vector<Multihash> out;
    for (const auto& e : list) out.push_back(e.bucket_address);
    return out;
  }
};

// Time ranges are half-open: for a query over [100, 300), a bucket ending at 100 and one starting
// at 300 both miss. With no table named, a table 0 bucket matches and a table 1 bucket does not.
TEST_P(QueryVector, MatchesKeyTimeAndTableStrictly) {
  const Multihash index = add_index();
  const std::vector<StoredRecord> one = {{150, {1, 0, 0, 0}}};
  const auto inside = add_bucket(index, "00", one, 100, 200);
  const auto ends_at_start = add_bucket(index, "01", {{60, {0, 1, 0, 0}}}, 50, 100);
  const auto starts_at_end = add_bucket(index, "10", {{300, {0, 0, 1, 0}}}, 300, 400);
  const auto table_zero = add_bucket(index, "11", {{160, {0, 0, 0, 1}}}, 100, 200, 0);
  const auto table_one = add_bucket(index, "11", {{170, {1, 1, 0, 0}}}, 100, 200, 1);
  publish({index});

  auto single = run(index, kQuery, 100, 300);
  ASSERT_TRUE(single.has_value()) << single.error().display();
  auto got = addresses(*single);
  // Order is not under test here, so both sides are sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::vector<Multihash> want = {inside.bucket_address, table_zero.bucket_address};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& e : {ends_at_start, starts_at_end, table_one}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), e.bucket_address), 0);
  }

  // The range is the whole track this time, so the table alone keeps the other four buckets out.
  auto table1 = run(index, kQuery, 0, kTrackEnd, 1);
  ASSERT_TRUE(table1.has_value());
  EXPECT_EQ(addresses(*table1), std::vector<Multihash>{table_one.bucket_address});
}

TEST_P(QueryVector, ReturnsABucketOnceAndCachesTheAssigner) {
  const Multihash index = add_index();
  const auto first = add_bucket(index, "00", {{1, {1, 0, 0, 0}}}, 0, 10);
  // A second entry naming the same bucket from another cell.
  SpatialBucketEntry again = first;
  // Only the key differs from the first entry, so a query that probes both cells meets the same
  // bucket address twice and must return it once.
  again.spatial_key = SpatialKey::from_base2("11").value();
  entries.push_back(again);
  publish({index});

  auto list = run(index, kQuery);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(addresses(*list), std::vector<Multihash>{first.bucket_address});

  auto assigner = cache->get<SpatialKeyAssigner>(index);
  ASSERT_NE(assigner, nullptr);
  ASSERT_TRUE(run(index, kQuery).has_value());
  // Compares pointers, not contents: the second query must leave the cached assigner in place
  // instead of building another.
  EXPECT_EQ(cache->get<SpatialKeyAssigner>(index), assigner);
}

// Buckets come in probe order, then Track order within a cell, whether the
// cell lookup runs through the cached key order (built, then hit) or, with
// the cache disabled, over every entry.
TEST_P(QueryVector, ProbeOrderThenTrackOrderWithAndWithoutTheCache) {
  const Multihash index = add_index();
  // Track order mixes the cells; two cells hold two buckets each, and one
  // bucket of cell "10" lies outside the queried time range.
  const std::vector<std::pair<std::string, uint64_t>> layout = {
      {"11", 0}, {"00", 0}, {"10", 500}, {"01", 0}, {"11", 10}, {"10", 0}, {"00", 20}};
  // The first component runs from 1 to 7, so no two buckets hold the same vector. Each bucket
  // spans five time units, with its record one unit after the start.
  for (size_t i = 0; i < layout.size(); ++i) {
    const float x = static_cast<float>(i + 1);
    add_bucket(index, layout[i].first, {{layout[i].second + 1, {x, 1, 0, 0}}}, layout[i].second,
               layout[i].second + 5);
  }
  publish({index});

  // Capacity 0 keeps the cache out of this one query. The old capacity is put back before
  // returning, because the later runs need the cache to build the key order and then hit it.
  auto disabled = [&] {
    const uint64_t capacity = cache->capacity();
    cache->set_capacity(0);
    auto got = run(index, kQuery, 0, 100);
    cache->set_capacity(capacity);
    return got;
  };
  // Runs before the two cached queries, so that the next one is the first to fill the cache and
  // the one after it finds the entry there.
  const auto walked = disabled();
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  const auto built = run(index, kQuery, 0, 100);
  const auto hit = run(index, kQuery, 0, 100);
  ASSERT_TRUE(built.has_value() && hit.has_value());

  const auto assigner = cache->get<SpatialKeyAssigner>(index);
  ASSERT_NE(assigner, nullptr);
  // The expected order is worked out from the assigner's own probe list, so the test assumes
  // nothing about which cell lies nearest to the query.
  const std::vector<SpatialKey> probe = assigner->probe_keys(kQuery, 32, 2).value();
  std::vector<Multihash> want;
  for (size_t p = 0; p < probe.size(); ++p) {
    const auto here = probe.begin() + static_cast<ptrdiff_t>(p);
    // A key already seen earlier in the probe list is skipped, since its buckets were added at its
    // first position.
    if (std::find(probe.begin(), here, probe[p]) != here) continue;
    for (const SpatialBucketEntry& e : entries) {
      // Checking the start is enough for the range [0, 100): each bucket here ends after 0, so
      // only the one starting at 500 drops out.
      if (e.spatial_key == probe[p] && e.t_start < 100) want.push_back(e.bucket_address);
    }
  }
  // Seven buckets less the one at 500. A smaller number would mean that the probe list missed a
  // cell, and the comparisons below would then prove less.
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(addresses(*walked), want);
  EXPECT_EQ(addresses(*built), want);
  EXPECT_EQ(addresses(*hit), want);
}

// Each case differs from a working query in one respect and must give its exact message: no
// manifest, a modality whose metric disagrees with the index, a query one component short, or a
// timeline the manifest does not hold.
TEST_P(QueryVector, Refusals) {
  struct Case {
    std::string name;
    std::string modality;
    size_t query_len;
    bool with_manifest;
    std::string want;
  };
  const Multihash other_timeline = test::hash_of("other timeline");
  const std::vector<Case> cases = {
      {"no manifest", "embedding.f32.dim=4.bucketed", 4, false,
       "no current manifest on session \u2014 call open or resolve first"},
      {"metric", "embedding.f32.dim=4.bucketed.metric=l2", 4, true,
       "spatial-algorithm error: SpatialIndex/modality metric mismatch"},
      {"dim", "embedding.f32.dim=4.bucketed", 3, true,
       "dim mismatch: spatial index expects dim=4, query vector has len=3"},
      {"timeline", "embedding.f32.dim=4.bucketed", 4, true,
       "track not found in manifest: timeline=" + other_timeline.to_base32() +
           ", modality=embedding.f32.dim=4.bucketed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's state outlives a loop pass, so the entries are emptied and the modality is set
    // before this case's index and bucket are added.
    entries.clear();
    modality = c.modality;
    const Multihash index = add_index();
    add_bucket(index, "00", {{1, {1, 0, 0, 0}}}, 0, 10);
    publish({index});
    if (!c.with_manifest) session->set_current_manifest(std::nullopt);
    const std::vector<float> q(kQuery.begin(), kQuery.begin() + c.query_len);
    // The case name selects the foreign timeline, so renaming that case would send it through the
    // ordinary query and fail the test.
    auto got = c.name == "timeline"
                   ? query_vector::query_vector(*session, other_timeline, tag(), index, q, 0, 10, std::nullopt, 32, 2)
                   : run(index, q);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.want);
  }
}

// The registry still lists a stored index for the modality, so the query is refused for the kind
// of the track and not for an unknown index.
TEST_P(QueryVector, TrackOfAnotherKindIsRefused) {
  modality = "embedding.f32.dim=4";  // unbucketed
  const Multihash index = add_index();
  Track track{modality,    timeline, 0, 10, ObjectIndex(TrackEntries({UnbucketedEntry{test::hash_of("item"), 1}})),
              std::nullopt};
  const auto bytes = track.encode_with_init_segment(ObjectKind::Unbucketed).value();
  // The address is the hash of the encoded track; it forms the storage key here and is what the
  // manifest entry binds below.
  const Multihash address = Multihash::hash_bytes(bytes);
  put_raw(ObjectKey::track(timeline, tag(), address).to_path(), bytes);
  ManifestFields registry;
  registry.emplace_back(modality, RegistryEntry::embedding_value("kelvora.lsh-cosine", {{index}}, std::nullopt, {}));
  TrackEntry binding = TrackEntry::create(timeline, "emb", modality, address).value();
  binding = std::move(binding).with_kind("continuous", 0, 10).value();
  auto [mbytes, maddress] = test::manifest_bytes(test::root({binding}, std::move(registry)).finish().value());
  put_raw(test::manifest_key(maddress), mbytes);
  session = std::make_unique<Session>(store, cache);
  session->set_current_manifest(maddress);

  auto got = run(index, kQuery);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "vector query requires a SpatialBucket-kind track; found unbucketed");
}

TEST_P(QueryVector, PagedTrackIsWalkedOnlyWhereKeysAndTimesCanMatch) {
  std::array<uint8_t, 32> seed{};
  seed.fill(5);
  const SpatialIndex si = lsh_cosine::default_index(4, 3, seed);
  const Multihash index = store_index(si);
  // Assigning the query itself gives the cell it falls in, so a leaf with this key must match
  // whatever hyperplanes the seed yields.
  const SpatialKey home = SpatialKeyAssigner::from_index(si).value().assign(kQuery).value();
  std::vector<uint8_t> other_bits(home.bits().begin(), home.bits().end());
  // Flipping one bit is enough to name a different cell.
  other_bits[0] ^= 1;
  const SpatialKey other = SpatialKey::from_bits(other_bits);

  // Leaves: the home cell over [0, 100), the other cell over [0, 100), the
  // home cell over [500, 600). Only the first can hold a match for [0, 200).
  auto leaf = [&](const SpatialKey& key, uint64_t t0, std::string_view salt) {
    SpatialBucketEntry e{key, t0 + 10, t0 + 20, 1, test::hash_of(salt), std::nullopt, std::nullopt};
    IndexPage page{std::vector<SpatialBucketEntry>{e}, modality, t0, t0 + 100};
    const auto bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put_raw(ObjectKey::track_index_page(timeline, tag(), address).to_path(), bytes);
    return std::make_pair(page.child_summary(address).value(), e);
  };
  auto [near_child, near_entry] = leaf(home, 0, "near");
  auto [other_child, other_entry] = leaf(other, 0, "other cell");
  auto [late_child, late_entry] = leaf(home, 500, "late");
  IndexPage root_page{std::vector<IndexChild>{near_child, other_child, late_child}, modality, 0, 600};
  const auto root_bytes = root_page.encode().value();
  const Multihash root = Multihash::hash_bytes(root_bytes);
  put_raw(ObjectKey::track_index_page(timeline, tag(), root).to_path(), root_bytes);

  Track track{modality, timeline, 0, 600, ObjectIndex(PagedReference{root, 4, 3, 2, 3}), std::nullopt};
  const auto track_bytes = track.encode_with_init_segment(ObjectKind::SpatialBucket).value();
  const Multihash track_address = Multihash::hash_bytes(track_bytes);
  put_raw(ObjectKey::track(timeline, tag(), track_address).to_path(), track_bytes);
  ManifestFields registry;
  registry.emplace_back(modality, RegistryEntry::embedding_value("kelvora.lsh-cosine", {{index}}, std::nullopt, {}));
  TrackEntry binding = TrackEntry::create(timeline, "emb", modality, track_address).value();
  binding = std::move(binding).with_kind("continuous", 0, 600).value();
  auto [mbytes, maddress] = test::manifest_bytes(test::root({binding}, std::move(registry)).finish().value());
  put_raw(test::manifest_key(maddress), mbytes);
  session = std::make_unique<Session>(store, cache);
  session->set_current_manifest(maddress);

  // Passes 1 where the other tests pass 32, which confines the search to the home cell. With more
  // cells probed, the other leaf could match too, since its [0, 100) overlaps the queried [0,
  // 200).
  auto got = query_vector::query_vector(*session, timeline, tag(), index, kQuery, 0, 200, std::nullopt, 1, 2);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, std::vector<SpatialBucketEntry>{near_entry});
  // Counts reads of one leaf page, to show that pruning happens before the fetch: the other leaf
  // is ruled out by key and the late one by time, 500 being past the end at 200.
  auto page_gets = [&](const IndexChild& c) {
    return store->count("get", ObjectKey::track_index_page(timeline, tag(), c.child_address).to_path());
  };
  EXPECT_EQ(page_gets(near_child), 1u);
  EXPECT_EQ(page_gets(other_child), 0u);
  EXPECT_EQ(page_gets(late_child), 0u);

  // A fresh session reads the pages again: other bytes under the leaf's
  // address fail its decode, a missing leaf is NotFound.
  const std::string near_key = ObjectKey::track_index_page(timeline, tag(), near_child.child_address).to_path();
  const auto other_bytes = store->inner()->get(
      ObjectKey::track_index_page(timeline, tag(), other_child.child_address).to_path(), std::nullopt);
  ASSERT_TRUE(other_bytes.has_value());
  // The replacement is itself a well-formed page, so the failure expected below comes from its
  // hash not matching the address, not from bytes that cannot be parsed.
  put_raw(near_key, other_bytes->bytes.view());
  auto fresh_query = [&] {
    // The new ObjectCache matters as much as the new session: the shared cache may still hold what
    // the first query read, which would hide the change in the store.
    session = std::make_unique<Session>(store, std::make_shared<ObjectCache>());
    session->set_current_manifest(maddress);
    return query_vector::query_vector(*session, timeline, tag(), index, kQuery, 0, 200, std::nullopt, 1, 2);
  };
  got = fresh_query();
  ASSERT_FALSE(got.has_value());
  // The error names the address asked for first, then the one the bytes hash to.
  EXPECT_EQ(got.error(), VectorQueryError(SessionError::decode(
                             "index page", TrackResolutionError::address(near_child.child_address.to_base32(),
                                                                         other_child.child_address.to_base32())
                                               .display())));
  ASSERT_TRUE(store->inner()->delete_(near_key));
  got = fresh_query();
  ASSERT_FALSE(got.has_value());
  // A missing page is reported by its storage path, where the mismatch above was reported by
  // address.
  EXPECT_EQ(got.error(), VectorQueryError(SessionError::not_found("index page", near_key)));
}

// Runs each test above once per store backend, so results and messages must be the same on both.
INSTANTIATE_TEST_SUITE_P(Backends, QueryVector, ::testing::Values(test::Backend::Memory, test::Backend::Fs),
                         test::backend_name);

}  // namespace session_query_vector_test
}  // namespace kelvora
