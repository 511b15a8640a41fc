// The image/audio/video path of the cold append, called directly on a
// created dataset: payload layouts read back byte for byte, the pack
// splitter, refused and failed writes, index growth and coverage.
#include "dataset/kinds/media/append.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "connector/bao.h"
#include "connector/verified_range.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "protocol/track/item_manifest.h"
#include "support/fragment_fixture.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace append_fragment_test {

using test::FaultConnector;
using test::fragment_job;
using test::image_dataset;
using test::items_of;
using test::pattern_bytes;

// Start of the first payload. The tests rely on items_of placing payload i at this value + 1000 *
// i, one unit long, so three payloads cover 5,000,000 up to 5,002,001.
constexpr uint64_t kBase = 5'000'000;

// The Track an outcome names, read back verified.
Track read_track(const Dataset& ds, const FragmentFieldJob& job, const FragmentFieldOutcome& outcome) {
  // The job still carries the entry resolved before the append. Address and coverage must come
  // from the outcome, or the new Track would be decoded against the old one's values.
  ResolvedTrackEntry entry = job.resolved;
  entry.address = outcome.track;
  entry.coverage = outcome.coverage;
  const ModalityTag tag = ModalityTag::parse(outcome.modality).value();
  const Bytes bytes =
      ds.view()->connector->get(ObjectKey::track(ds.view()->timeline, tag, outcome.track).to_path(), std::nullopt)->bytes;
  auto track = Track::decode_verified(entry, bytes.view());
  EXPECT_TRUE(track.has_value()) << (track ? "" : track.error().display());
  return *track;
}

// Works for an inline index only, because get() yields a null pointer for the alternative not
// held. The reference points into the Track, so the caller keeps the Track alive or copies the
// vector within the same expression.
const std::vector<FragmentEntry>& inline_entries(const Track& track) {
  return *track.object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>();
}

// The payload an entry names, read back from the store.
std::vector<uint8_t> read_payload(const Dataset& ds, const FragmentEntry& e) {
  // Picks the read path from the entry itself: a manifest is reassembled from its chunks, an entry
  // without a pack offset is a whole object, and the rest are slices of a pack. This way a wrong
  // flag in the entry shows up as a failed or different read.
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  if (e.is_manifest) {
    auto joined =
        item_manifest::fetch_and_reassemble(*ds.view()->connector, ds.view()->timeline, tag, e.fragment_address);
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error().display());
    return joined->to_vec();
  }
  const std::string path = ObjectKey::fragment(ds.view()->timeline, tag, 0, e.fragment_address).to_path();
  if (!e.pack_offset) {
    auto whole = fetch::get_verified_object(*ds.view()->connector, path, e.fragment_address, "fragment");
    EXPECT_TRUE(whole.has_value()) << (whole ? "" : whole.error().display());
    return whole->to_vec();
  }
  // An empty payload in a pack has no bytes to ask for, and its offset may be the very end of the
  // pack.
  if (e.byte_size == 0) return {};
  // The address belongs to the whole pack, not to this payload, so the slice is verified against
  // the pack's hash. The range excludes its end: offset 6 with 4 bytes reads bytes 6 to 9.
  auto range = verified_range::get_verified_range(*ds.view()->connector, path, e.fragment_address,
                                                  ByteRange{*e.pack_offset, *e.pack_offset + e.byte_size});
  EXPECT_TRUE(range.has_value()) << (range ? "" : range.error().display());
  return range->to_vec();
}

enum class Layout { Whole, Chunked, Packed };

// One row of the layout table. The chunks list is read for chunked rows and the packs list for
// packed ones, so other rows leave them empty.
struct LayoutCase {
  const char* name;
  // An empty optional turns chunking off, while 0 still chunks, as the single-byte row shows.
  std::optional<uint64_t> chunk_size;
  uint32_t pack_items;
  std::vector<size_t> sizes;
  Layout layout;
  // Chunked: the chunk sizes of each payload's ItemManifest.
  std::vector<std::vector<uint64_t>> chunks = {};
  // Packed: the number of payloads of each pack, in order.
  std::vector<size_t> packs = {};
  // Every payload the same bytes.
  bool identical = false;
};

class FragmentLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Appends the payloads, then checks three things: the outcome, the entries in the stored Track,
// and the bytes read back through those entries.
TEST_P(FragmentLayoutTest, StoresEachPayloadInItsLayoutAndReadsItBack) {
  const LayoutCase& c = GetParam();
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  std::vector<std::vector<uint8_t>> payloads;
  // Different seeds keep the payloads distinct, so a shared address further down can come only
  // from a pack or from the rows that ask for identical bytes.
  for (size_t i = 0; i < c.sizes.size(); ++i) payloads.push_back(pattern_bytes(c.sizes[i], c.identical ? 7 : 100 + i));
  FragmentFieldJob job = fragment_job(*ds, items_of(payloads, kBase), c.chunk_size, c.pack_items);
  DrainGuard guard = test::append_guard(*ds);
  auto outcome = append::append_fragment_field(job, guard);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The result wraps an optional: success without a value means that nothing was appended.
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->field, "cam");
  EXPECT_EQ((*outcome)->kind, "continuous");
  EXPECT_EQ((*outcome)->role, "base");
  // The end is the last start plus 1. For two payloads that gives 5,000,000 up to 5,001,001.
  EXPECT_EQ((*outcome)->coverage, (ResolvedTrackEntry::Coverage{kBase, kBase + 1000 * (c.sizes.size() - 1) + 1}));
  EXPECT_TRUE(guard.direct_write.load());

  const Track track = read_track(*ds, job, **outcome);
  const std::vector<FragmentEntry>& entries = inline_entries(track);
  // Must stop the test on a mismatch, since the loop below indexes payloads by entry position.
  ASSERT_EQ(entries.size(), payloads.size());
  std::map<Multihash, std::vector<size_t>> by_address;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FragmentEntry& e = entries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.t_start, kBase + 1000 * i);
    EXPECT_EQ(e.t_end, e.t_start + 1);
    EXPECT_EQ(e.byte_size, payloads[i].size());
    EXPECT_EQ(e.is_manifest, c.layout == Layout::Chunked);
    EXPECT_EQ(e.pack_offset.has_value(), c.layout == Layout::Packed);
    EXPECT_EQ(read_payload(*ds, e), payloads[i]);
    by_address[e.fragment_address].push_back(i);
    if (c.layout == Layout::Chunked) {
      const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
      // Reassembled bytes would look the same for other cuts, so the manifest is fetched on its
      // own to check where the payload was divided.
      auto got = ds->view()->connector->get(ObjectKey::items(ds->view()->timeline, tag, e.fragment_address).to_path(),
                                           std::nullopt);
      ASSERT_TRUE(got.has_value());
      const ItemManifest manifest = ItemManifest::decode(got->bytes.view()).value();
      EXPECT_EQ(manifest.total_size, payloads[i].size());
      std::vector<uint64_t> sizes;
      for (const ItemChunk& chunk : manifest.chunks) sizes.push_back(chunk.size);
      EXPECT_EQ(sizes, c.chunks[i]);
      // An empty payload still gets one chunk of size 0, so its manifest is not an empty list and
      // chunks[0] exists.
      if (payloads[i].empty()) {
        EXPECT_EQ(manifest.chunks[0].hash, Multihash::hash_bytes({}));
      }
    }
  }
  if (c.layout == Layout::Packed) {
    // Consecutive runs, offsets counting up from 0 within each pack.
    std::vector<size_t> runs;
    // Measures each pack by counting neighbours with the same address. Sizes 3, 0, 5 give offsets
    // 0, 3, 3 and a single run of 3. The inner loop matches at least the entry it starts on, so i
    // moves forward on every pass.
    for (size_t i = 0; i < entries.size();) {
      size_t n = 0;
      uint64_t offset = 0;
      while (i + n < entries.size() && entries[i + n].fragment_address == entries[i].fragment_address) {
        EXPECT_EQ(entries[i + n].pack_offset, offset);
        offset += entries[i + n].byte_size;
        ++n;
      }
      runs.push_back(n);
      i += n;
    }
    EXPECT_EQ(runs, c.packs);
  }
  // Addresses come from content, so identical payloads collapse to one address and different ones
  // stay apart. Packed rows are left out because their payloads share a pack's address whatever
  // they contain.
  if (c.identical) {
    EXPECT_EQ(by_address.size(), 1u);
  } else if (c.layout != Layout::Packed) {
    EXPECT_EQ(by_address.size(), payloads.size());
  }
}

// A chunk size takes precedence over packing: with size 4, a payload of 10 bytes is cut into 4, 4,
// 2 although pack_items is 3. Size 0 acts like 1. The row names become test names, so they must be
// unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FragmentLayoutTest,
    ::testing::Values(
        LayoutCase{"ChunkingWinsOverPacking", 4, 3, {10, 4, 9}, Layout::Chunked, {{4, 4, 2}, {4}, {4, 4, 1}}},
        LayoutCase{"PackItemsZeroIsWhole", std::nullopt, 0, {3, 5}, Layout::Whole},
        LayoutCase{"PackItemsOneIsWhole", std::nullopt, 1, {3, 5, 2000}, Layout::Whole},
        LayoutCase{"ChunkSizeZeroCutsSingleBytes", 0, 1, {5, 1}, Layout::Chunked, {{1, 1, 1, 1, 1}, {1}}},
        LayoutCase{"PayloadOfExactlyChunkSizeStillGetsAManifest", 8, 1, {8}, Layout::Chunked, {{8}}},
        LayoutCase{"EmptyPayloadWhole", std::nullopt, 1, {0, 3}, Layout::Whole},
        LayoutCase{"EmptyPayloadChunked", 4, 1, {0, 6}, Layout::Chunked, {{0}, {4, 2}}},
        LayoutCase{"EmptyPayloadPackedTakesTheNextOffset", std::nullopt, 4, {3, 0, 5}, Layout::Packed, {}, {3}},
        LayoutCase{"TenItemsInPacksOfFour",
                   std::nullopt,
                   4,
                   {5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                   Layout::Packed,
                   {},
                   {4, 4, 2}},
        LayoutCase{"IdenticalPayloadsShareAnAddress", std::nullopt, 1, {300, 300, 300}, Layout::Whole, {}, {}, true},
        LayoutCase{"IdenticalChunkedPayloadsShareAnAddress",
                   100,
                   1,
                   {300, 300},
                   Layout::Chunked,
                   {{100, 100, 100}, {100, 100, 100}},
                   {},
                   true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(FragmentAppend, NoItemsWritesNothing) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  int puts = 0;
  // Set after image_dataset has done its own writes, so just the append is counted. Returning
  // nullopt lets the store carry out the put as usual.
  store->on_put = [&](std::string_view) -> std::optional<Result<PutOutcome, ConnectorError>> {
    ++puts;
    return std::nullopt;
  };
  FragmentFieldJob job = fragment_job(*ds, {}, std::nullopt, 1);
  DrainGuard guard = test::append_guard(*ds);
  auto outcome = append::append_fragment_field(job, guard);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(puts, 0);
  // With no write made, the guard stays unarmed.
  EXPECT_FALSE(guard.direct_write.load());
}

TEST(FragmentAppend, MalformedModalityIsRefusedBeforeAnyWrite) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  FragmentFieldJob job = fragment_job(*ds, items_of({{1, 2}}, kBase), std::nullopt, 1);
  DrainGuard guard = test::append_guard(*ds);
  // Replaced after the job is built, so everything else in it is valid and the refusal can come
  // only from the modality.
  job.modality = "image";
  auto outcome = append::append_fragment_field(job, guard);
  ASSERT_FALSE(outcome.has_value());
  // The expected text takes its ending from parse itself, so rewording that message does not break
  // this test.
  EXPECT_EQ(outcome.error().display(), "protocol: modality `image`: " + ModalityTag::parse("image").error().display());
  EXPECT_FALSE(guard.direct_write.load());
}

// The runs count payloads per pack, in order, and add up to the number of sizes.
struct PackPlanCase {
  std::vector<uint64_t> sizes;
  uint32_t pack_items;
  uint64_t limit;
  std::vector<size_t> runs;
};

// Calls the planner with bare sizes, which allows payloads of gigabytes without allocating them.
TEST(FragmentPackPlan, RunsEndAtTheItemCountOrBeforeTheByteLimit) {
  // In the row 5, 6, 4 with limit 10, 5 + 6 = 11 is too much, so the first run holds one payload,
  // while 6 + 4 = 10 just fits. In 10, 0, 0, 1 the empty ones join the full pack and the last byte
  // opens a new one.
  const std::vector<PackPlanCase> cases = {
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, 100, {4, 4, 2}},
      {{4, 4, 4}, 8, 10, {2, 1}},
      // A run may reach the limit exactly.
      {{5, 5, 5}, 8, 10, {2, 1}},
      // One byte over ends the run before it.
      {{5, 6, 4}, 8, 10, {1, 2}},
      // A payload larger than the limit is a pack of its own.
      {{3, 20, 3}, 8, 10, {1, 1, 1}},
      // Empty payloads never pass the limit.
      {{10, 0, 0, 1}, 8, 10, {3, 1}},
      {{}, 4, 10, {}},
      // pack_items below 2 still gives one payload per run.
      {{1, 1}, 0, 10, {1, 1}},
      // The real limit: two payloads of 2 GiB do not share a pack, so the
      // second one's offset never needs a 33rd bit.
      {{uint64_t{1} << 31, uint64_t{1} << 31, 1}, 64, FragmentFieldJob::kMaxPackBytes, {1, 2}},
      {{UINT32_MAX, 1}, 64, FragmentFieldJob::kMaxPackBytes, {1, 1}},
  };
  for (const PackPlanCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    EXPECT_EQ(append::plan_pack_runs(c.sizes, c.pack_items, c.limit), c.runs);
  }
}

TEST(FragmentPackPlan, AppendSplitsPacksAtTheInjectedLimit) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  // With a limit of 10, 6 + 4 fills the first pack. The next 6 stands alone because adding 11
  // would pass the limit, 11 is over it by itself, and the final 1 starts a fourth pack.
  const std::vector<std::vector<uint8_t>> payloads = {pattern_bytes(6, 1), pattern_bytes(4, 2), pattern_bytes(6, 3),
                                                      pattern_bytes(11, 4), pattern_bytes(1, 5)};
  FragmentFieldJob job = fragment_job(*ds, items_of(payloads, kBase), std::nullopt, 64);
  DrainGuard guard = test::append_guard(*ds);
  job.pack_byte_limit = 10;
  auto outcome = append::append_fragment_field(job, guard);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // Copied into a vector because the Track is a temporary that is gone after this statement.
  const std::vector<FragmentEntry> entries = inline_entries(read_track(*ds, job, **outcome));
  ASSERT_EQ(entries.size(), payloads.size());
  // Only the second payload shares a pack, behind the 6 bytes of the first. The others begin their
  // own packs at 0.
  const std::vector<uint32_t> offsets = {0, 6, 0, 0, 0};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].pack_offset, offsets[i]) << i;
    EXPECT_EQ(read_payload(*ds, entries[i]), payloads[i]) << i;
  }
  EXPECT_EQ(entries[0].fragment_address, entries[1].fragment_address);
  // Entry 0 is left out because it shares its address with entry 1, so four distinct addresses
  // mean four packs.
  EXPECT_EQ(std::set<Multihash>({entries[1].fragment_address, entries[2].fragment_address, entries[3].fragment_address,
                                 entries[4].fragment_address})
                .size(),
            4u);
}

// Chunk and manifest writes: a refused or failed write fails the item with
// its own text, and the guard is armed from the first chunk on, so the frame
// drains the connector.
struct ChunkFaultCase {
  // One row per write that goes wrong, and how. An empty path part means that the test works out
  // the chunk's path itself, since it depends on the content hash.
  const char* name;
  // Which write the store answers itself: a chunk, the empty chunk or the
  // manifest.
  std::string path_part;
  bool empty_payload;
  // True makes the store answer with a failed precondition, false with a backend error. The append
  // has to fail for both, but with different texts.
  bool cas_failed;
  // Without the path: "PUT chunk: ...", or the established-object text.
  std::string expected_prefix;
};

TEST(FragmentChunkWrites, RefusedOrFailedWritesFailTheAppendArmed) {
  const std::string items_part = "/items/";
  const std::vector<ChunkFaultCase> cases = {
      {"chunk CasFailed", "", false, true, "connector: append: conditional PUT of "},
      {"chunk error", "", false, false, "connector: PUT chunk: backend error: refused"},
      {"empty chunk error", "", true, false, "connector: PUT empty chunk: backend error: refused"},
      {"empty chunk CasFailed", "", true, true, "connector: append: conditional PUT of "},
      {"manifest CasFailed", items_part, false, true, "connector: append: conditional PUT of "},
      {"manifest error", items_part, false, false, "connector: PUT item manifest: backend error: refused"},
  };
  for (const ChunkFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FaultConnector>();
    auto ds = image_dataset(store);
    // Ten bytes cut at 4 give chunks of 4, 4 and 2. An empty payload has the empty chunk as its
    // one chunk.
    const std::vector<uint8_t> payload = c.empty_payload ? std::vector<uint8_t>{} : pattern_bytes(10, 3);
    const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
    // The chunk hit is the second of the three; the manifest is the only
    // write under the items key.
    const std::string target =
        c.path_part.empty()
            ? ObjectKey::fragment(ds->view()->timeline, tag, 0,
                                  Multihash::hash_bytes(c.empty_payload ? ByteView() : ByteView(payload).subspan(4, 4)))
                  .to_path()
            : c.path_part;
    std::atomic<int> writes{0};
    // Answers the targeted write itself, so that object never reaches the inner store, and lets
    // the others through.
    store->on_put = [&](std::string_view path) -> std::optional<Result<PutOutcome, ConnectorError>> {
      ++writes;
      if (path.find(target) == std::string_view::npos) return std::nullopt;
      // A failed precondition arrives as a successful Result holding an outcome, not as an error.
      // An append that checked just for errors would go on and reference an object that was not
      // stored.
      if (c.cas_failed) return Result<PutOutcome, ConnectorError>(PutOutcome::cas_failed());
      return Result<PutOutcome, ConnectorError>(std::unexpected(ConnectorError::backend("refused")));
    };
    FragmentFieldJob job = fragment_job(*ds, items_of({payload}, kBase), 4, 1);
    DrainGuard guard = test::append_guard(*ds);
    auto outcome = append::append_fragment_field(job, guard);
    ASSERT_FALSE(outcome.has_value());
    const std::string text = outcome.error().display();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    if (c.cas_failed) {
      EXPECT_TRUE(text.ends_with(" did not establish the object; nothing may reference it")) << text;
      // The message must name the object that was not established: the exact chunk path, or the
      // items key for a manifest.
      EXPECT_NE(text.find(c.path_part.empty() ? target : "/items/"), std::string::npos) << text;
    }
    EXPECT_TRUE(guard.direct_write.load());
    // No manifest naming a missing chunk, and no Track.
    EXPECT_TRUE(store->inner->list(ds->view()->timeline.to_base32() + "/image.jpeg/track/")->size() == 1);
    // The manifest names its chunks, so it may be written only once they are in place. A failed
    // chunk must leave the items prefix empty.
    if (c.path_part.empty()) {
      EXPECT_TRUE(store->inner->list(ds->view()->timeline.to_base32() + "/image.jpeg/items/")->empty());
    }
  }
}

TEST(FragmentChunkWrites, ChunksAlreadyPresentAreAccepted) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  const std::vector<uint8_t> payload = pattern_bytes(9, 5);
  FragmentFieldJob first = fragment_job(*ds, items_of({payload}, kBase), 3, 1);
  DrainGuard guard = test::append_guard(*ds);
  ASSERT_TRUE(append::append_fragment_field(first, guard).has_value());
  // Same bytes at a later anchor: chunks and manifest get the addresses that the first append
  // already stored. Meeting them again has to count as success, or repeated content could not be
  // appended.
  FragmentFieldJob again = fragment_job(*ds, items_of({payload}, kBase + 7), 3, 1);
  auto outcome = append::append_fragment_field(again, guard);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
}

// Whole payloads and packs declare their Bao outboard with the body.
TEST(FragmentWriteBudget, WholePayloadsAndPacksDeclareTheirOutboard) {
  struct Case {
    uint32_t pack_items;
    std::vector<size_t> sizes;
    std::vector<uint64_t> bodies;
  };
  // With pack_items 1 the payloads are written separately, the empty one included. With 4 they
  // become one body of 1500 + 700 + 3000 = 5200 bytes.
  for (const Case& c : {Case{1, {5000, 0}, {5000, 0}}, Case{4, {1500, 700, 3000}, {5200}}}) {
    auto store = std::make_shared<FaultConnector>();
    auto ds = image_dataset(store);
    // One permit: one lease at a time, so a write sees only its own.
    store->budget = WriteBudget::create(1);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < c.sizes.size(); ++i) payloads.push_back(pattern_bytes(c.sizes[i], 40 + i));
    FragmentFieldJob job = fragment_job(*ds, items_of(payloads, kBase), std::nullopt, c.pack_items);
    DrainGuard guard = test::append_guard(*ds);
    ASSERT_TRUE(append::append_fragment_field(job, guard).has_value());
    // A multiset keeps equal sizes apart and ignores the order in which the writes finished.
    std::multiset<uint64_t> bodies;
    for (const auto& put : store->leased()) {
      // Skips leased writes outside the fragment path, such as the Track, so the body sizes can be
      // compared exactly.
      if (put.path.find("/image.jpeg/0000000000000000/") == std::string::npos) continue;
      bodies.insert(put.size);
      EXPECT_EQ(put.declared, put.size + bao::outboard_size(put.size)) << put.path;
    }
    EXPECT_EQ(bodies, std::multiset<uint64_t>(c.bodies.begin(), c.bodies.end()));
    // The single permit must be back, which shows that the leases were released when the append
    // returned.
    EXPECT_EQ(store->budget->available_permits(), 1u);
  }
}

TEST(FragmentIndexPages, PageWhoseBytesDoNotMatchItsAddressIsNotWritten) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);
  DrainGuard guard(store, "append");
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  const std::vector<uint8_t> good = {0xa0};
  const std::vector<uint8_t> bad = {0xa1};
  const Multihash named = Multihash::hash_bytes(good);
  // Both pages claim the same address, but only the first one's bytes hash to it. The second must
  // be refused rather than stored where the tree would not find it.
  std::vector<pager::PageBody> pages = {{named, good}, {named, bad}};
  auto written = append::write_index_pages(std::move(pages), ds->view()->timeline, tag, guard);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "protocol: Fragment Index Page written at " +
                                           Multihash::hash_bytes(bad).to_base32() + " but the tree names it " +
                                           named.to_base32());
  const auto listed = store->inner->list(ds->view()->timeline.to_base32() + "/image.jpeg/index/");
  // The matching page is kept and the refused one left nothing behind, not even under the hash of
  // its real bytes. The assertion also protects front() below.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().path.ends_with(named.to_base32()));
}

// Appending earlier anchors to an inline index sorts them in and widens the
// coverage; past the inline bound the index becomes paged, and appends to
// the paged index keep every entry in order.
TEST(FragmentIndexGrowth, InlineSortsEarlierEntriesInAndGrowsPaged) {
  auto store = std::make_shared<FaultConnector>();
  auto ds = image_dataset(store);

  // Starts late, at 10,000,000, so that the next append lies wholly before it.
  FragmentFieldJob later = fragment_job(*ds, items_of({{1}, {2}}, 10'000'000), std::nullopt, 1);
  DrainGuard guard = test::append_guard(*ds);
  auto first = append::append_fragment_field(later, guard);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Makes the new Track the one the dataset resolves. Without this step the next fragment_job
  // would start from the old index and these entries would be lost from the chain.
  test::stage_track(*ds, **first);
  FragmentFieldJob earlier = fragment_job(*ds, items_of({{3}, {4}}, 1'000'000), std::nullopt, 1);
  auto second = append::append_fragment_field(earlier, guard);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The coverage joins both appends: the start comes from the new entries, and the end, 10,001,000
  // + 1, from those already present.
  EXPECT_EQ((*second)->coverage, (ResolvedTrackEntry::Coverage{1'000'000, 10'001'001}));
  std::vector<uint64_t> starts;
  // Kept in a named variable because the loop walks a reference into it.
  const Track grown = read_track(*ds, earlier, **second);
  for (const FragmentEntry& e : inline_entries(grown)) starts.push_back(e.t_start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{1'000'000, 1'001'000, 10'000'000, 10'001'000}));
  test::stage_track(*ds, **second);

  // 25,000 entries pass the 1 MiB inline bound.
  constexpr size_t kMany = 25'000;
  std::vector<FragmentItem> many;
  const Bytes tiny = Bytes::copy_from(std::string_view("x"));
  // Starts lie 10 apart and each item lasts 1, so the last one, number 24,999, starts at
  // 20,249,990.
  for (size_t i = 0; i < kMany; ++i) many.push_back(FragmentItem{tiny, 20'000'000 + 10 * i, 20'000'000 + 10 * i + 1});
  // Packs of 64 keep the number of objects small: 25,000 payloads make 390 full packs and one of
  // 40. Equal bytes share an address, so these packs come to two distinct objects.
  FragmentFieldJob bulk = fragment_job(*ds, std::move(many), std::nullopt, 64);
  auto third = append::append_fragment_field(bulk, guard);
  ASSERT_TRUE(third.has_value()) << third.error().display();
  const Track paged = read_track(*ds, bulk, **third);
  // Guards the rest of the test: if the index were still inline, the append below would not touch
  // the paged path.
  ASSERT_NE(paged.object_index.get<PagedReference>(), nullptr);
  test::stage_track(*ds, **third);

  // Copy-on-write append of entries that start before all of them.
  FragmentFieldJob before = fragment_job(*ds, items_of({{5}, {6}}, 500), std::nullopt, 1);
  // Confirms that the job picked up the staged paged index, not an earlier inline one.
  ASSERT_NE(before.object_index.get<PagedReference>(), nullptr);
  auto fourth = append::append_fragment_field(before, guard);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().display();
  // Only the start moves, to 500. The end stays at 20,249,991, taken from the bulk append.
  EXPECT_EQ((*fourth)->coverage, (ResolvedTrackEntry::Coverage{500, 20'000'000 + 10 * (kMany - 1) + 1}));
  test::stage_track(*ds, **fourth);

  // Reads the whole time range through the paged tree, so an entry lost or misplaced during growth
  // would show.
  auto all =
      fetch::stream_fragment_track(*ds, 0, UINT64_MAX, (*fourth)->track, ModalityTag::parse("image.jpeg").value());
  ASSERT_TRUE(all.has_value()) << all.error().display();
  // Three appends of two items each, plus the bulk one.
  ASSERT_EQ(all->entries.size(), kMany + 6);
  // Order is checked over the full list, since an entry placed in the wrong page would not change
  // the count.
  EXPECT_TRUE(std::is_sorted(all->entries.begin(), all->entries.end(),
                             [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; }));
  EXPECT_EQ(all->entries[0].t_start, 500u);
  EXPECT_EQ(all->entries[2].t_start, 1'000'000u);
  // The second entry, at 1500, holds the byte 6 from the last append, so each payload stayed with
  // its own anchor.
  EXPECT_EQ(read_payload(*ds, all->entries[1]), std::vector<uint8_t>{6});
  // The last entry sits at offset 39 in the final pack of 40, so this reads a single byte through
  // the range path.
  EXPECT_EQ(read_payload(*ds, all->entries.back()), std::vector<uint8_t>{'x'});
}

}  // namespace append_fragment_test
}  // namespace kelvora
