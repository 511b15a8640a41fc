/*
 * Tests the read side of a dataset: walking and searching paged track indexes, loading index
 * objects by address, resolving text index bindings from a Manifest, and the page-summary helpers
 * these reads rest on. The fixture writes objects straight into an in-memory store under the hash
 * of their bytes, then opens a handle that reads through a recording wrapper. That split lets a
 * test check both the result and how many fetches it took. Trees are built bottom up, because a
 * parent page holds its children's addresses. The later plain tests need no store and check pure
 * functions over entries, pages and identifiers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/pager/builds.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/registry/index_binding.h"
#include "protocol/text/text_index.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace paged_reads_test {

using test::hash_of;
using test::RecordingConnector;

// This modality goes into the pages, Tracks and Manifest entries of the spatial field and is also
// a path segment in `prefix`, so the read counters depend on the same string as the stored keys.
constexpr std::string_view kSpatial = "embedding.f32.dim=4.bucketed";

// The bucket address is derived from `t_start` alone, so two buckets with the same start share an
// address even if their keys or ends differ. `key` is a string of binary digits, and one that does
// not parse fails at `value()`.
SpatialBucketEntry bucket(uint64_t t_start, uint64_t t_end, std::string_view key = "01") {
  return SpatialBucketEntry{SpatialKey::from_base2(key).value(),         t_start,      t_end,       10,
                            hash_of("bucket" + std::to_string(t_start)), std::nullopt, std::nullopt};
}

IndexPage leaf(std::vector<SpatialBucketEntry> entries) {
  return pager::spatial_leaf_page(std::string(kSpatial), entries, entries.size());
}

// A stored page: its address and content.
struct Stored {
  // Hash of the encoded page, which is also what its parent descriptor and its object key refer
  // to.
  Multihash address;
  IndexPage page;
};

// Fixture shared by the store-backed tests. Objects are written with `put*`, a handle is opened
// with `handle` or `spatial_track`, and reads are then counted on `store`.
class PagedReadsTest : public ::testing::Test {
 public:
  // Handles read through this recorder, while the fixture writes to `inner()` directly, so setup
  // writes do not pass through the recorder.
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  Multihash timeline = hash_of("timeline");

  ModalityTag tag() const { return ModalityTag::parse(kSpatial).value(); }
  // No precondition is set, so a second put to the same key replaces the object; the substitution
  // tests rely on that. The assertion returns from this helper alone, and the calling test carries
  // on after a failure.
  void put(const std::string& key, ByteView bytes) {
    ASSERT_TRUE(store->inner()->put(key, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Encodes first and moves the page into the result afterwards, since the address must be the
  // hash of exactly the bytes stored. Putting an equal page twice lands on the same key, so cases
  // may rebuild the same leaf freely.
  Stored put_page(IndexPage page) {
    const std::vector<uint8_t> bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::track_index_page(timeline, tag(), address).to_path(), bytes);
    return {address, std::move(page)};
  }
  // An internal page over `children`, each summarised as its parent would.
  Stored put_internal(const std::vector<Stored>& children) {
    // The same child may be passed more than once, which yields repeated descriptors; the
    // malformed-tree cases use this.
    std::vector<IndexChild> descriptors;
    // Start values for a min/max fold over the children: leaves [0, 10) and [10, 20) give lo = 0
    // and hi = 20. An empty `children` would leave the range inverted, so callers pass at least
    // one.
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    for (const Stored& c : children) {
      // `child_summary` gives an optional that is empty when the item counts overflow, so this
      // dereference needs children whose counts add up within 64 bits.
      descriptors.push_back(*c.page.child_summary(c.address));
      lo = std::min(lo, c.page.t_min);
      hi = std::max(hi, c.page.t_max);
    }
    return put_page(IndexPage{std::move(descriptors), std::string(kSpatial), lo, hi});
  }
  Multihash put_track(const Track& track) { return test::put_track(*store->inner(), track); }
  Multihash put_manifest(std::vector<TrackEntry> entries, ManifestFields registry = {}) {
    // A fatal assertion cannot be used in a function that returns a value, so a build error is
    // logged with its text before `value()` is reached.
    auto built = test::root(std::move(entries), std::move(registry)).finish();
    if (!built) ADD_FAILURE() << built.error().display();
    return test::put_manifest(*store->inner(), std::move(built).value());
  }
  // The kind covers [0, 1000), the same span `spatial_track` gives its Track. Creation takes only
  // the Track's address, so an entry can name a Track that was not stored.
  TrackEntry entry(std::string field, const Multihash& track, std::string modality = std::string(kSpatial)) {
    auto created = TrackEntry::create(timeline, std::move(field), std::move(modality), track);
    if (!created) ADD_FAILURE() << created.error().display();
    auto kinded = std::move(created).value().with_kind("continuous", 0, 1000);
    if (!kinded) ADD_FAILURE() << kinded.error().display();
    return std::move(kinded).value();
  }
  // With no Manifest address the handle has no current Manifest. Tests use that form when they
  // pass a Track or an address to the function directly, or to check the answer for a lineage
  // without a Manifest.
  std::unique_ptr<Dataset> handle(std::optional<Multihash> manifest) {
    return test::handle_on(store, Schema{}, timeline, manifest);
  }
  // A handle whose current Manifest binds field "emb" to a Track over
  // [0, 1000) with this object index.
  std::pair<std::unique_ptr<Dataset>, Multihash> spatial_track(ObjectIndex index) {
    // The Track has to be stored first, because the Manifest entry binds the field to the address
    // that `put_track` returns.
    const Multihash track = put_track(Track{std::string(kSpatial), timeline, 0, 1000, std::move(index), std::nullopt});
    return {handle(put_manifest({entry("emb", track)})), track};
  }
  // Index-page and Track reads of the spatial field.
  size_t page_reads() const { return store->count("get", prefix("index")); }
  std::string track_prefix() const { return prefix("track"); }
  // Must keep the segment order of the stored object keys: timeline, modality, then kind. If it
  // drifted, the counters would match nothing, and an expectation of zero reads would pass without
  // proving anything.
  std::string prefix(std::string_view kind) const {
    return timeline.to_base32() + "/" + std::string(kSpatial) + "/" + std::string(kind) + "/";
  }
};

// --- Full walk -------------------------------------------------------------------

TEST_F(PagedReadsTest, FullWalkReturnsEveryEntryInLeafOrder) {
  // The tree has three leaves holding 2, 1 and 2 entries, two internal pages above them and a
  // root.
  const Stored a = put_page(leaf({bucket(0, 10), bucket(5, 20, "10")}));
  const Stored b = put_page(leaf({bucket(20, 30)}));
  const Stored c = put_page(leaf({bucket(30, 40), bucket(40, 50)}));
  const Stored left = put_internal({a, b});
  const Stored right = put_internal({c});
  const Stored root = put_internal({left, right});
  // The reference lists page count, total items, tree height and fanout. Here that is 3 leaves + 2
  // internal pages + 1 root = 6 pages, 2 + 1 + 2 = 5 entries, 3 levels, and at most 2 children per
  // page.
  auto [ds, track] = spatial_track(PagedReference{root.address, 6, 5, 3, 2});
  auto walked = fetch::walk_spatial_track(*ds, track, tag());
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  std::vector<uint64_t> starts;
  // The start times are all distinct, so comparing them checks completeness and order together.
  for (const SpatialBucketEntry& e : *walked) starts.push_back(e.t_start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 5, 20, 30, 40}));
  // Six fetches for six pages: the walk reads each page once.
  EXPECT_EQ(page_reads(), 6U);
}

TEST_F(PagedReadsTest, FullWalkRefusesTreesTheReferenceDoesNotDescribe) {
  // Built at run time rather than written as a constant, because several messages contain page
  // addresses that exist only after the pages are stored.
  struct Built {
    ObjectIndex index;
    // Compared as a prefix, so a case may give just the stable beginning of a message, as the
    // missing-page case does.
    std::string expected;
    // Index-page reads before the refusal.
    size_t reads;
  };
  struct Case {
    std::string name;
    std::function<Built(PagedReadsTest&)> build;
  };
  const auto mh = [](const Stored& s) { return s.address.to_base32(); };
  const std::vector<Case> cases = {
      {"page_count 1 with an internal root",
       [&](PagedReadsTest& t) {
         // Root and leaf are two pages but one is declared. The root uses up the budget, so the
         // walk stops before fetching the leaf and the count stays at 1.
         const Stored l = t.put_page(leaf({bucket(0, 10)}));
         const Stored r = t.put_internal({l});
         return Built{PagedReference{r.address, 1, 1, 2, 4},
                      "protocol: paged track walk exceeded its declared page_count=1", 1};
       }},
      {"a tree revisiting one subtree stops after page_count reads",
       [&](PagedReadsTest& t) {
         // Three distinct pages, yet following each link gives 1 + 2 + 4 = 7 visits. The declared
         // total of 4 matches the 4 leaf visits, so the page budget is what ends the walk: three
         // reads happen and the fourth is refused.
         const Stored l = t.put_page(leaf({bucket(0, 10)}));
         const Stored m = t.put_internal({l, l});
         const Stored r = t.put_internal({m, m});
         return Built{PagedReference{r.address, 3, 4, 3, 2},
                      "protocol: paged track walk exceeded its declared page_count=3", 3};
       }},
      {"a page wider than fanout",
       [&](PagedReadsTest& t) {
         // Page count 4, total 3 and height 2 all fit this tree when repeats are counted, which
         // leaves the fanout of 2 as the one mismatch. It shows on the root itself, so no child is
         // fetched.
         const Stored l = t.put_page(leaf({bucket(0, 10)}));
         const Stored r = t.put_internal({l, l, l});
         return Built{PagedReference{r.address, 4, 3, 2, 2},
                      "protocol: index page " + mh(r) +
                          " has 3 children but the track declares fanout=2; a page wider than the declared fanout "
                          "is not the tree the writer described",
                      1};
       }},
      {"a leaf above the declared leaf level",
       [&](PagedReadsTest& t) {
         // Levels count from 1 at the root, so this leaf sits at level 2 while the reference puts
         // leaves at level 3. The leaf must be fetched before its type is known, hence two reads.
         const Stored l = t.put_page(leaf({bucket(0, 10)}));
         const Stored r = t.put_internal({l});
         return Built{
             PagedReference{r.address, 2, 1, 3, 4},
             "protocol: index page " + mh(l) + " is a leaf at level 2, before the track's declared tree_height=3", 2};
       }},
      {"an internal page at the declared leaf level",
       [&](PagedReadsTest& t) {
         // A declared height of 1 makes the root the leaf level, so finding an internal page there
         // fails after one read.
         const Stored l = t.put_page(leaf({bucket(0, 10)}));
         const Stored r = t.put_internal({l});
         return Built{PagedReference{r.address, 2, 1, 1, 4},
                      "protocol: index page " + mh(r) + " is internal at the track's declared leaf level 1", 1};
       }},
      {"a leaf one entry short of total_items",
       [&](PagedReadsTest& t) {
         // The pages hold 2 + 1 = 3 entries against a declared 4. The total can be judged only
         // once the walk has ended, so the three pages are all read first.
         const Stored a = t.put_page(leaf({bucket(0, 10), bucket(10, 20)}));
         const Stored b = t.put_page(leaf({bucket(20, 30)}));
         const Stored r = t.put_internal({a, b});
         return Built{PagedReference{r.address, 3, 4, 2, 2},
                      "protocol: paged track walk collected 3 entries but the index declares total_items=4; the "
                      "B-tree is incomplete or malformed",
                      3};
       }},
      {"a forged total_items of 2^60 reserves nothing large and fails the totals check",
       [&](PagedReadsTest& t) {
         // The declared total is untrusted input: sizing a buffer from it up front would ask for
         // 2^60 entries. The walk collects the one real entry and then fails the comparison.
         const Stored a = t.put_page(leaf({bucket(0, 10)}));
         return Built{PagedReference{a.address, 1, uint64_t{1} << 60, 1, 2},
                      "protocol: paged track walk collected 1 entries but the index declares "
                      "total_items=1152921504606846976; the B-tree is incomplete or malformed",
                      1};
       }},
      {"fewer pages than page_count",
       [&](PagedReadsTest& t) {
         // The entry total of 1 is correct here, so the page count comparison after the walk is
         // what rejects the tree.
         const Stored a = t.put_page(leaf({bucket(0, 10)}));
         return Built{PagedReference{a.address, 2, 1, 1, 2},
                      "protocol: paged track walk read 1 index pages but the track declares page_count=2; the "
                      "B-tree is incomplete or malformed",
                      1};
       }},
      {"a page missing from the store",
       [&](PagedReadsTest&) {
         // Nothing is stored under this address. The failed fetch still counts as a read.
         return Built{PagedReference{hash_of("nowhere"), 1, 1, 1, 2}, "connector: GET index page ", 1};
       }},
  };
  // Pages from earlier cases remain in the store. That does no harm, because each case reaches its
  // pages by address from its own root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    Built built = c.build(*this);
    auto [ds, track] = spatial_track(std::move(built.index));
    // Drops the recorded calls but keeps the stored objects, so the count below covers the walk
    // alone and not the reads made while opening the handle.
    store->clear();
    auto walked = fetch::walk_spatial_track(*ds, track, tag());
    ASSERT_FALSE(walked.has_value());
    EXPECT_TRUE(walked.error().display().starts_with(built.expected)) << walked.error().display();
    EXPECT_EQ(page_reads(), built.reads);
  }
}

// An inline index carries its entries inside the Track object, so one Track fetch answers the walk
// and no index page is touched.
TEST_F(PagedReadsTest, InlineTracksAreReadWithoutPages) {
  const std::vector<SpatialBucketEntry> buckets = {bucket(0, 10), bucket(10, 20)};
  {
    auto [ds, track] = spatial_track(TrackEntries(buckets));
    store->clear();
    auto walked = fetch::walk_spatial_track(*ds, track, tag());
    ASSERT_TRUE(walked.has_value()) << walked.error().display();
    EXPECT_EQ(*walked, buckets);
    EXPECT_EQ(store->count("get", track_prefix()), 1U);
    EXPECT_EQ(page_reads(), 0U);
  }
  // A Track whose inline entries are of another kind is quoted by its
  // entries' debug text.
  const std::string fragments_modality = "video.h264";
  // The entry list is empty but still typed as fragments, so the walk has to refuse on the kind
  // rather than return an empty result.
  const Track fragments{fragments_modality, timeline, 0, 1000, TrackEntries(std::vector<FragmentEntry>{}),
                        std::nullopt};
  const std::vector<uint8_t> bytes = dataset::encode_track_with_init_segment(fragments).value();
  const Multihash address = Multihash::hash_bytes(bytes);
  const ModalityTag video = ModalityTag::parse(fragments_modality).value();
  put(ObjectKey::track(timeline, video, address).to_path(), bytes);
  auto ds = handle(put_manifest({entry("clip", address, fragments_modality)}));
  auto walked = fetch::walk_spatial_track(*ds, address, video);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(), "protocol: expected SpatialBucket track, got Fragment(0 entries)");
}

TEST_F(PagedReadsTest, SubstitutedTrackBytesFailTheVerifiedRead) {
  auto [ds, track] = spatial_track(TrackEntries(std::vector<SpatialBucketEntry>{bucket(0, 10)}));
  // Overwrites the stored Track after the Manifest has bound its address. The address still stands
  // for the original bytes, so the read must fail the check instead of trying to decode the new
  // ones.
  put(ObjectKey::track(timeline, tag(), track).to_path(), as_bytes("other bytes"));
  auto walked = fetch::walk_spatial_track(*ds, track, tag());
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().display().starts_with("protocol: spatial track at ")) << walked.error().display();
}

// --- Lookup ----------------------------------------------------------------------

TEST_F(PagedReadsTest, LookupReadsOnlyThePathsTowardTheAnchors) {
  const Stored l0 = put_page(leaf({bucket(0, 10)}));
  const Stored l1 = put_page(leaf({bucket(10, 20)}));
  const Stored l2 = put_page(leaf({bucket(20, 30)}));
  const Stored root = put_internal({l0, l1, l2});
  // The Track is not stored or bound to a field: the lookup takes it, and the reference to follow,
  // as arguments. The cases can therefore vary the reference over one and the same tree.
  const Track track{std::string(kSpatial), timeline, 0, 30, PagedReference{root.address, 4, 3, 2, 3}, std::nullopt};
  auto ds = handle(std::nullopt);

  struct Case {
    std::string name;
    std::set<uint64_t> anchors;
    PagedReference reference;
    std::vector<Multihash> leaves;
    // Index pages fetched, with the root included.
    size_t reads;
  };
  const PagedReference ref{root.address, 4, 3, 2, 3};
  // Same tree with a budget of one page, which is enough only when no child has to be opened.
  const PagedReference one_page{root.address, 1, 3, 2, 3};
  // Child ranges are half-open: [0, 10), [10, 20) and [20, 30). Anchor 10 therefore falls outside
  // the first leaf and inside the second, giving root + one leaf = 2 reads. Anchors 5 and 25
  // select the first and third leaves, returned right to left, for 3 reads. Anchor 30 equals the
  // last end and selects nothing, so the root is the sole read.
  const std::vector<Case> cases = {
      {"an anchor inside one child", {15}, ref, {l1.address}, 2},
      {"an anchor at a child's end selects only the next child", {10}, ref, {l1.address}, 2},
      {"an anchor at a child's start selects it", {20}, ref, {l2.address}, 2},
      {"the rightmost qualifying subtree is read first", {5, 25}, ref, {l2.address, l0.address}, 3},
      {"an empty anchor set reads the internal root alone", {}, ref, {}, 1},
      {"anchors beyond every child", {30, 99}, ref, {}, 1},
      {"page_count 1 with no qualifying child", {99}, one_page, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    auto found = fetch::paged_track_lookup(*ds, track, tag(), c.reference, c.anchors);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    std::vector<Multihash> got;
    // The lookup returns pages without addresses. Encoding and hashing them again gives the
    // address back, so the comparison covers both content and order.
    for (const IndexPage& p : *found) got.push_back(Multihash::hash_bytes(p.encode().value()));
    EXPECT_EQ(got, c.leaves);
    EXPECT_EQ(page_reads(), c.reads);
  }

  store->clear();
  // Anchor 5 needs the first leaf, which would be the second page against a budget of one. The
  // lookup fails before that fetch, so the count stays at 1; the same budget passed above with
  // anchor 99.
  auto over = fetch::paged_track_lookup(*ds, track, tag(), one_page, {5});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "protocol: paged track lookup exceeded its declared page_count=1");
  EXPECT_EQ(page_reads(), 1U);

  // The root has 3 children and the reference allows 2, so the width is checked in a lookup as
  // well as in a full walk.
  auto narrow = fetch::paged_track_lookup(*ds, track, tag(), PagedReference{root.address, 4, 3, 2, 2}, {5});
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().display(),
            "protocol: index page " + root.address.to_base32() + " has 3 children but the track declares fanout=2");

  // Declaring height 3 over a two-level tree is noticed at the leaf the anchor leads to, which is
  // why the message names the first leaf and not the root.
  auto deep = fetch::paged_track_lookup(*ds, track, tag(), PagedReference{root.address, 4, 3, 3, 3}, {5});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "protocol: index page " + l0.address.to_base32() +
                                        " is a leaf at level 2, before the track's declared tree_height=3");

  // A root that is a leaf is returned whatever the anchors.
  auto lone = fetch::paged_track_lookup(*ds, track, tag(), PagedReference{l1.address, 1, 1, 1, 3}, {});
  ASSERT_TRUE(lone.has_value()) << lone.error().display();
  // With height 1 the root is itself the leaf level, so there is no child to choose and the empty
  // anchor set has nothing to filter.
  ASSERT_EQ(lone->size(), 1U);
  EXPECT_EQ(lone->front(), l1.page);
}

// --- Index object loads ------------------------------------------------------------

TEST_F(PagedReadsTest, VectorCompressorIsReadOnceThroughTheCache) {
  // The fields agree with one another: 4 dimensions of 4-byte floats make 16 code bytes.
  const VectorCompressor raw{.algorithm = std::string(kRawF32Algorithm),
                             .metric = "cosine",
                             .dim = 4,
                             .code_bytes = 16,
                             .supports_decode = true,
                             .params = RawF32Params{}};
  const std::vector<uint8_t> bytes = raw.to_canonical_cbor().value();
  const Multihash address = Multihash::hash_bytes(bytes);
  put(ObjectKey::vector_compressor(address).to_path(), bytes);
  auto ds = handle(std::nullopt);
  auto first = fetch::load_vector_compressor(*ds->view(), address);
  auto second = fetch::load_vector_compressor(*ds->view(), address);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(**first, raw);
  // Comparing the pointers shows that both calls share one decoded object, which equal contents
  // alone would not prove.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(store->count("get", "vector-compressor/"), 1U);

  // The junk is stored under its own hash, so its bytes do match the address and the failure comes
  // from decoding.
  const Multihash junk = Multihash::hash_bytes(as_bytes("not cbor"));
  put(ObjectKey::vector_compressor(junk).to_path(), as_bytes("not cbor"));
  auto bad = fetch::load_vector_compressor(*ds->view(), junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("protocol: VectorCompressor decode: ")) << bad.error().display();
}

TEST_F(PagedReadsTest, SpatialIndexIsVerifiedAndNeverCached) {
  std::array<uint8_t, 32> seed{};
  // A fixed seed keeps the generated index, and with it the address, the same on each run.
  seed.fill(7);
  const std::vector<uint8_t> bytes = lsh_cosine::default_index(4, 2, seed).to_canonical_cbor().value();
  const Multihash address = Multihash::hash_bytes(bytes);
  const std::string key = ObjectKey::spatial_index(address).to_path();
  put(key, bytes);
  auto ds = handle(std::nullopt);
  ASSERT_TRUE(fetch::load_spatial_index(*ds->view(), address).has_value());
  ASSERT_TRUE(fetch::load_spatial_index(*ds->view(), address).has_value());
  // Two loads cause two fetches, in contrast to the vector compressor, whose second load is served
  // from the cache.
  EXPECT_EQ(store->count("get", "spatial-index/"), 2U);

  // Replaces the object after two good loads. A cached copy would hide the change; a fresh read
  // sees bytes that do not hash to the address and reports the mismatch.
  put(key, as_bytes("substituted"));
  auto substituted = fetch::load_spatial_index(*ds->view(), address);
  ASSERT_FALSE(substituted.has_value());
  EXPECT_TRUE(substituted.error().display().starts_with("protocol: SpatialIndex at " + key + " does not match"))
      << substituted.error().display();

  // Here address and bytes agree, so the load gets past verification and fails at the decode step
  // with a different message.
  const Multihash junk = Multihash::hash_bytes(as_bytes("junk"));
  put(ObjectKey::spatial_index(junk).to_path(), as_bytes("junk"));
  auto undecodable = fetch::load_spatial_index(*ds->view(), junk);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().display().starts_with("protocol: decode SI: ")) << undecodable.error().display();
}

TEST_F(PagedReadsTest, TextIndexBindingIsCheckedAgainstTheFieldsActiveTracks) {
  // These are bare hashes with no Track stored behind them, so the binding check works by
  // comparing addresses from the Manifest.
  const Multihash body_track = hash_of("body track");
  const Multihash old_track = hash_of("old body track");
  const Multihash text_index = hash_of("text index");
  // Builds a registry with one BM25 binding for `body`. `source` is the Track the index claims to
  // be built from, and varying it is what makes a binding current or stale.
  const auto bm25 = [&](const Multihash& source) {
    auto [key, value] = IndexBinding::to_value(IndexBindingAlgorithm::Bm25, "body", text_index, source).value();
    return ManifestFields{{key, value}};
  };
  const std::string key = index_binding::binding_key(IndexBindingAlgorithm::Bm25, "body").value();
  const TrackEntry body = entry("body", body_track, "image.jpeg");

  {
    // Without a Manifest the call succeeds with an empty result, so callers must tell "no binding"
    // apart from an error.
    auto never = handle(std::nullopt);
    auto none = fetch::resolve_text_index_binding(*never, "body", TextIndexFamily::Lexical);
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_FALSE(none->has_value());
  }
  {
    auto ds = handle(put_manifest({body}, bm25(body_track)));
    auto found = fetch::resolve_text_index_binding(*ds, "body", TextIndexFamily::Lexical);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->binding.text_index, text_index);
    EXPECT_EQ((*found)->key.text(), key);

    // The BM25 binding does not answer for another family. Once a Manifest exists, a missing
    // binding is an error, unlike the case above.
    auto splade = fetch::resolve_text_index_binding(*ds, "body", TextIndexFamily::Splade);
    ASSERT_FALSE(splade.has_value());
    EXPECT_EQ(splade.error().display(), "config: field `body` has no SPLADE index binding in this Lineage-v1 Manifest");
  }
  {
    // The binding names the old Track while the field has moved on to a new one. The error has its
    // own kind, so a caller can recognise a stale index without parsing the text.
    auto ds = handle(put_manifest({body}, bm25(old_track)));
    auto stale = fetch::resolve_text_index_binding(*ds, "body", TextIndexFamily::Lexical);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), DatasetError::Kind::IndexBinding);
    EXPECT_EQ(stale.error().display(), "index binding for field `body`: the index bound at `" + key +
                                           "` was built from Track " + old_track.to_base32() +
                                           ", but field `body` is now at " + body_track.to_base32() +
                                           ". The index is stale; rebuild it rather than querying it");
  }
  {
    // The source Track is active, but under `title`. The check goes by field name, so the matching
    // address does not rescue a binding made for `body`.
    auto ds = handle(put_manifest({entry("title", body_track, "image.jpeg")}, bm25(body_track)));
    auto missing = fetch::resolve_text_index_binding(*ds, "body", TextIndexFamily::Lexical);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().display().find("names source Track " + body_track.to_base32() +
                                               ", but field `body` has no active Track in this Manifest") !=
                std::string::npos)
        << missing.error().display();
  }
}

TEST_F(PagedReadsTest, RegistryTextIndexAlgorithmAnswersOnlyForTheResolvedIndex) {
  const Multihash resolved = hash_of("resolved index");
  const Multihash other = hash_of("other index");
  const std::string key = "kelvora.body-text-index";
  // Registry value with an algorithm and an optional index address. Passing no index leaves the
  // `text_index` key out of the map altogether instead of storing an empty value.
  const auto with_index = [&](std::optional<Multihash> index) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("algorithm"), CborValue::text("kelvora.bm25"));
    if (index) m.emplace_back(CborValue::text("text_index"), CborValue::bytes(index->as_bytes()));
    return ManifestFields{{key, CborValue::map(std::move(m))}};
  };
  const TrackEntry body = entry("body", hash_of("t"), "image.jpeg");

  // The lookup gives no algorithm when there is no Manifest, no registry entry, or an entry that
  // does not say which index it describes. None of these is an error.
  EXPECT_EQ(fetch::registry_text_index_algorithm(*handle(std::nullopt), "body", key, resolved).value(), std::nullopt);
  EXPECT_EQ(fetch::registry_text_index_algorithm(*handle(put_manifest({body})), "body", key, resolved).value(),
            std::nullopt);
  EXPECT_EQ(fetch::registry_text_index_algorithm(*handle(put_manifest({body}, with_index(std::nullopt))), "body", key,
                                                 resolved)
                .value(),
            std::nullopt);
  // The algorithm is returned once the entry names the same index that the caller resolved.
  EXPECT_EQ(
      fetch::registry_text_index_algorithm(*handle(put_manifest({body}, with_index(resolved))), "body", key, resolved)
          .value(),
      "kelvora.bm25");
  // A registry value of the wrong shape is treated like an absent one.
  ManifestFields malformed = {{key, CborValue::text("not a map")}};
  EXPECT_EQ(
      fetch::registry_text_index_algorithm(*handle(put_manifest({body}, malformed)), "body", key, resolved).value(),
      std::nullopt);

  // An entry that names a different index is a contradiction, so this fails instead of returning
  // nothing.
  auto mismatch =
      fetch::registry_text_index_algorithm(*handle(put_manifest({body}, with_index(other))), "body", key, resolved);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "protocol: field `body`: registry `" + key + "` binds text index " +
                                            other.to_base32() + ", but the field resolved " + resolved.to_base32() +
                                            " (spec/0015 §3.7)");
}

// --- Read-path checks ------------------------------------------------------------

TEST(ReadChecksTest, TextIndexIdentityComparesIdentifiersWithoutTheirNamespace) {
  struct Case {
    std::string algorithm;
    std::string tokenizer;
    std::optional<std::string> registry;
    std::string expected;  // empty: passes
  };
  // The part before the dot is ignored: `tessal.bm25` and `kelvora.bm25` both compare as `bm25`,
  // while `bm25-plus` differs. Without a registry algorithm that comparison is skipped. The last
  // row pairs algorithms that agree once the prefix is dropped, so the check goes on and fails on
  // the tokenizer.
  const std::vector<Case> cases = {
      {"kelvora.bm25", "kelvora.utf8-words", "kelvora.bm25", ""},
      {"tessal.bm25", "tessal.utf8-words", "kelvora.bm25", ""},
      {"kelvora.bm25", "utf8-words", std::nullopt, ""},
      {"kelvora.bm25", "kelvora.utf8-words", "kelvora.bm25-plus",
       "protocol: field `body`: TextIndex algorithm `kelvora.bm25` != registry `kelvora.bm25-plus` (spec/0015 §3.7)"},
      {"kelvora.bm25", "", std::nullopt, "protocol: field `body`: TextIndex has no tokenizer id (spec/0015 §3.7)"},
      {"kelvora.bm25", "utf8-words-x", "tessal.bm25",
       "protocol: field `body`: TextIndex has unsupported tokenizer id `utf8-words-x` (spec/0015 §3.7)"},
  };
  for (const Case& c : cases) {
    TextIndex index;
    index.algorithm = c.algorithm;
    index.tokenizer_id = c.tokenizer;
    auto checked = text::check_text_index_identity("body", index, c.registry);
    // Success is mapped to an empty string so that one comparison handles passing and failing
    // rows.
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.expected) << c.algorithm << " " << c.tokenizer;
  }
}

TEST(ReadChecksTest, InlineArrayItemScansEveryEntry) {
  const Multihash a = hash_of("a");
  const Multihash b = hash_of("b");
  const Track items{
      "array.f32.x", hash_of("timeline"), 0, 100, TrackEntries(std::vector<UnbucketedEntry>{{a, 7}, {b, 9}}),
      std::nullopt};
  // Anchor 9 occurs twice with different addresses, so there is no single right item for it.
  const Track repeats{
      "array.f32.x", hash_of("timeline"), 0, 100, TrackEntries(std::vector<UnbucketedEntry>{{a, 7}, {b, 9}, {a, 9}}),
      std::nullopt};
  // The two batches meet at 60, which is the end of the first and the start of the second.
  const Track batches{"array.f32.x",
                      hash_of("timeline"),
                      0,
                      100,
                      TrackEntries(std::vector<TimeBatchEntry>{{0, 60, 0, a}, {60, 120, 1, b}}),
                      std::nullopt};
  using F = iter::InlineArrayItem::Found;

  EXPECT_EQ(iter::find_inline_array_item("x", ObjectKind::Unbucketed, items, 9).value(),
            (iter::InlineArrayItem{F::Unbucketed, b, 9, std::nullopt}));
  // A miss is a successful result that carries the requested anchor and no address.
  EXPECT_EQ(iter::find_inline_array_item("x", ObjectKind::Unbucketed, items, 8).value(),
            (iter::InlineArrayItem{F::None, std::nullopt, 8, std::nullopt}));
  // Time 60 resolves to the second batch, since ends are exclusive, and the result carries that
  // batch's start and its number 1.
  EXPECT_EQ(iter::find_inline_array_item("x", ObjectKind::TimeBucketedBatch, batches, 60).value(),
            (iter::InlineArrayItem{F::TimeBatch, b, 60, 1}));

  // The requested anchor 7 matches the very first entry, yet the error is about anchor 9. The scan
  // must therefore run to the end even after a hit; stopping early would miss the duplicate.
  auto repeated = iter::find_inline_array_item("x", ObjectKind::Unbucketed, repeats, 7);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().display(), "protocol: typed-array field `x` repeats time anchor 9");

  // The requested object kind has to match the kind of the inline entries, and a mismatch is an
  // error rather than a miss.
  auto mismatched = iter::find_inline_array_item("x", ObjectKind::Unbucketed, batches, 0);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().display(),
            "protocol: typed-array field `x` has incompatible Track index Inline(TimeBatch(2 entries))");
  // The kind would suit time batches, but the index is paged, and this function handles inline
  // entries alone.
  auto paged = iter::find_inline_array_item(
      "x", ObjectKind::TimeBucketedBatch,
      Track{"array.f32.x", hash_of("timeline"), 0, 100, PagedReference{a, 1, 1, 1, 1}, std::nullopt}, 0);
  ASSERT_FALSE(paged.has_value());
  EXPECT_TRUE(paged.error().display().find("has incompatible Track index Paged(") != std::string::npos);
}

// --- Extents, child summaries and entry texts ------------------------------------------

TEST(PageSummaryTest, ExtentsByEntryKind) {
  // The page's own bounds are fixed at 0 and 1 and agree with none of the expected extents, so a
  // result taken from them instead of from the entries would fail.
  const auto page = [](PageEntries entries) { return IndexPage{std::move(entries), "m", 0, 1}; };
  const Multihash h = hash_of("h");
  using Extent = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string name;
    IndexPage page;
    Extent expected;
  };
  // Extents are half-open, so an anchor counts as one unit wide: 7 and 3 give [3, 8). For an
  // anchor at 2^64 - 1 adding one would wrap to 0, so the end stays at the maximum. Rows are
  // listed out of time order to force a real minimum and maximum; fragments [10, 20) and [5, 12)
  // give [5, 20). Graph pages carry no times and an empty page has nothing to measure, so both
  // have no extent.
  const std::vector<Case> cases = {
      {"unbucketed anchors 7 and 3", page(std::vector<UnbucketedEntry>{{h, 7}, {h, 3}}), std::pair{3ULL, 8ULL}},
      {"unbucketed at the last anchor saturates", page(std::vector<UnbucketedEntry>{{h, 5}, {h, UINT64_MAX}}),
       std::pair{5ULL, UINT64_MAX}},
      {"fragments", page(std::vector<FragmentEntry>{{10, 20, 1, h, false, std::nullopt}, {5, 12, 1, h, false, 0}}),
       std::pair{5ULL, 20ULL}},
      {"time batches", page(std::vector<TimeBatchEntry>{{60, 120, 1, h}, {0, 60, 0, h}}), std::pair{0ULL, 120ULL}},
      {"spatial buckets", page(std::vector<SpatialBucketEntry>{bucket(4, 9), bucket(2, 5)}), std::pair{2ULL, 9ULL}},
      {"children",
       page(std::vector<IndexChild>{{std::nullopt, std::nullopt, 30, 40, 1, h},
                                    {std::nullopt, std::nullopt, 10, 20, 1, h}}),
       std::pair{10ULL, 40ULL}},
      {"graph pages", page(std::vector<Multihash>{h}), std::nullopt},
      {"no entries", page(std::vector<FragmentEntry>{}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pager::entries_extent(c.page), c.expected) << c.name;
}

TEST(PageSummaryTest, ChildSummaryMatchesOnlyAnExactDescriptor) {
  const Multihash address = hash_of("child");
  const IndexPage child = leaf({bucket(0, 10, "01"), bucket(5, 12, "11")});
  const IndexChild exact = *child.child_summary(address);
  // The test that clears `min_key` further down would change nothing if the key were absent from
  // the start.
  ASSERT_TRUE(exact.min_key.has_value());
  EXPECT_TRUE(pager::check_child_summary(exact, address, child));

  // Works on a fresh copy for each edit, so a rejection can be put down to the single field that
  // was changed.
  const auto changed = [&](std::function<void(IndexChild&)> edit) {
    IndexChild d = exact;
    edit(d);
    return pager::check_child_summary(d, address, child);
  };
  EXPECT_FALSE(changed([](IndexChild& d) { d.t_end += 1; }));
  EXPECT_FALSE(changed([](IndexChild& d) { d.item_count = 3; }));
  EXPECT_FALSE(changed([&](IndexChild& d) { d.child_address = hash_of("other"); }));
  EXPECT_FALSE(changed([](IndexChild& d) { d.min_key.reset(); }));
  EXPECT_FALSE(changed([](IndexChild& d) { d.max_key = SpatialKey::from_base2("111").value(); }));
  // The descriptor is left intact and the address passed beside it differs, so the check has to
  // compare the two.
  EXPECT_FALSE(pager::check_child_summary(exact, hash_of("elsewhere"), child));

  // Children whose counts add up past 2^64 - 1 have no summary at all.
  const IndexPage overflowing{std::vector<IndexChild>{{std::nullopt, std::nullopt, 0, 5, UINT64_MAX, address},
                                                      {std::nullopt, std::nullopt, 5, 9, 1, address}},
                              "m", 0, 9};
  // The count of 0 is what 2^64 - 1 plus 1 wraps to, and the range and address match as well.
  // Unchecked addition would accept this descriptor, so the rejection shows that overflow is
  // detected.
  IndexChild any{std::nullopt, std::nullopt, 0, 9, 0, address};
  EXPECT_FALSE(pager::check_child_summary(any, address, overflowing));
}

TEST(PageSummaryTest, TrackEntriesDebugInBothForms) {
  const Multihash h = hash_of("page");
  const std::string mh = "Multihash(" + h.to_base32() + ")";
  // `bucket` hashes "bucket" plus the start time, so a start of 1 is why the expected text
  // contains the hash of "bucket1".
  const TrackEntries spatial(std::vector<SpatialBucketEntry>{bucket(1, 2, "101")});
  EXPECT_EQ(debug_string(spatial),
            "SpatialBucket([SpatialBucketEntry { spatial_key: SpatialKey(101), t_start: 1, "
            "t_end: 2, byte_size: 10, bucket_address: " +
                debug_string(hash_of("bucket1")) + ", table_id: None, rerank_storage_hash: None }])");
  // The compact form stays on one line. The alternate form indents by four spaces per level and
  // puts a comma after each item, but an empty list remains `[]`, and a constant shows its hash
  // without list brackets.
  EXPECT_EQ(debug_string(TrackEntries::graph_pages({h})), "GraphPage([" + mh + "])");
  EXPECT_EQ(debug_string_alt(TrackEntries::graph_pages({h})), "GraphPage(\n    [\n        " + mh + ",\n    ],\n)");
  EXPECT_EQ(debug_string_alt(TrackEntries::constant(h)), "Constant(\n    " + mh + ",\n)");
  EXPECT_EQ(debug_string_alt(TrackEntries(std::vector<FragmentEntry>{})), "Fragment(\n    [],\n)");
}

}  // namespace paged_reads_test
}  // namespace kelvora
