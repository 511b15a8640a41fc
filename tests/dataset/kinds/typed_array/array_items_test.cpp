// Typed-array item maps, bounded paged walks, item reads and the audit, over
// datasets the core builds on a memory store with hand-built Tracks and page
// trees staged as a field's binding.
#include "dataset/kinds/typed_array/array_items.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/iter/array_audit.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/track/index_page.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace array_items_test {

using test::RecordingConnector;

// Fixed input to both dataset creations, the fixture's and the paged test's own, so neither
// depends on a random nonce.
constexpr std::array<uint8_t, 16> kNonce = {6, 1, 6, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Takes the field list by value so that names and values can be moved into the sample instead of
// copied.
Sample sample(uint64_t anchor, std::vector<std::pair<std::string, SampleValue>> values) {
  Sample s;
  s.anchor = anchor;
  for (auto& [name, value] : values) s.fields.emplace(std::move(name), std::move(value));
  return s;
}
// A dense f32 pair: 8 bytes, the first one `tag`.
std::vector<uint8_t> pair_bytes(uint8_t tag) {
  // Eight bytes fill the shape {2} that array_kind declares, two floats of four bytes. Distinct
  // tags give distinct content, and so distinct addresses, which lets a read be traced back to the
  // sample it came from.
  std::vector<uint8_t> b(8, 0);
  b[0] = tag;
  return b;
}
SampleValue pair_f32(uint8_t tag) { return SampleValue::Array{pair_bytes(tag)}; }
SampleValue integer(int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; }

// Builds the one declaration shared by the array fields here, shape {2}, so pair_bytes fits each
// of them. Track and object kind vary by caller. value() expects success, so a refused combination
// stops the test at once.
ArrayFieldKind array_kind(TrackKind track, ObjectKind object) {
  DenseArrayDescriptor d;
  d.shape = {2};
  return ArrayFieldKind::create(TypedArrayDeclaration(d), track, object).value();
}

using Anchors = std::vector<uint64_t>;

// Sorted because the order in which the map yields its items is not part of what the tests check.
// The expected lists must therefore be written in ascending order.
Anchors anchors_of(const iter::ArrayItemMap& map) {
  Anchors out;
  for (const auto& [anchor, item] : map) out.push_back(anchor);
  std::ranges::sort(out);
  return out;
}

// Fields: arr (Unbucketed), bat (time-batch), grid (constant array), n
// (scalar). arr holds 100, 200, 300; bat 100, 300.
class ArrayItemsTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside create would return from create alone. The macro makes SetUp stop
    // too, before it touches a dataset that was not made.
    ASSERT_NO_FATAL_FAILURE(create(
        test::schema_of({
            SchemaField{"arr", false, FieldKind::Array{array_kind(TrackKind::Event, ObjectKind::Unbucketed)}},
            SchemaField{"bat", false, FieldKind::Array{array_kind(TrackKind::Continuous, ObjectKind::TimeBucketedBatch)}},
            SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}},
        }),
        kNonce));
    std::vector<Sample> samples;
    // The tags tell field and anchor apart: arr carries 1, 2, 3 and bat carries 11 and 13. Anchor
    // 200 has no bat value, so the two item maps differ in size as well as in content.
    samples.push_back(sample(100, {{"arr", pair_f32(1)}, {"bat", pair_f32(11)}, {"n", integer(1)}}));
    samples.push_back(sample(200, {{"arr", pair_f32(2)}}));
    samples.push_back(sample(300, {{"arr", pair_f32(3)}, {"bat", pair_f32(13)}}));
    auto appended = ds->append(std::move(samples));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    // The constant is bound after the append and is not in the schema above. Its eight zero bytes
    // match the declared shape, so the audit can count it as one item.
    const std::vector<uint8_t> grid(8, 0);
    auto constant =
        constant::add_array_constant(*ds, "grid", array_kind(TrackKind::Constant, ObjectKind::Constant), grid);
    ASSERT_TRUE(constant.has_value()) << constant.error().display();
  }

  ModalityTag tag_of(const std::string& field) const { return tag(field); }
  std::string modality(const std::string& field) const { return ds->view()->field_tracks.at(field).modality; }

  // Writes through the wrapped store with no precondition, so an existing key is overwritten. The
  // damage tests need this to replace an object under its old address. A failed assertion returns
  // from this helper alone, and put_page would still hand back an address.
  void put(const std::string& key, ByteView bytes) {
    ASSERT_TRUE(store->inner()->put(key, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Stores a page of `field` and returns its address.
  Multihash put_page(const std::string& field, const IndexPage& page) {
    // The address is the hash of the encoded page, and a parent page holds its children's
    // addresses, so trees must be built from the leaves up. Nothing here compares a page with its
    // children, which lets tests store trees that contradict themselves.
    const std::vector<uint8_t> bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::track_index_page(ds->view()->timeline, tag_of(field), address).to_path(), bytes);
    return address;
  }
  // Bounds are half open: a leaf with entries 10 and 20 is given 10 and 21. They are stored as
  // passed, so a test can give bounds that its entries break.
  IndexPage leaf(const std::string& field, std::vector<UnbucketedEntry> entries, uint64_t lo, uint64_t hi) {
    return IndexPage{std::move(entries), modality(field), lo, hi};
  }
  IndexPage internal(const std::string& field, std::vector<IndexChild> children, uint64_t lo, uint64_t hi) {
    return IndexPage{std::move(children), modality(field), lo, hi};
  }
  // The count is the number of items below the child, not of pages: a leaf with entries 10 and 20
  // is summed up as 2.
  IndexChild child(const Multihash& address, uint64_t lo, uint64_t hi, uint64_t count) {
    return IndexChild{std::nullopt, std::nullopt, lo, hi, count, address};
  }
  // Stores `index` as the Track of `field` and stages it as its binding.
  void stage(const std::string& field, ObjectIndex index) {
    // The modality comes from the present binding, as it does for pages made by leaf and internal,
    // so a staged Track and its pages agree unless a test makes them differ. The field must
    // already be bound, since at() throws for an unknown name.
    const FieldTrack binding = ds->view()->field_tracks.at(field);
    Track track{binding.modality, ds->view()->timeline, 0, kU64Max, std::move(index), std::nullopt};
    // The Track must pass its own codec here, because value() expects success. An index form that
    // the codec refuses cannot be staged and has to be handed to the walk directly.
    const std::vector<uint8_t> bytes = ds->encode_track(track).value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::track(ds->view()->timeline, tag_of(field), address).to_path(), bytes);
    // Assigning rather than inserting matters: the table tests stage the same field once per case,
    // and a plain insert would keep the first case's Track.
    ds->staged().tracks.insert_or_assign(field, StagedTrack{field,
                                                            address,
                                                            ds->view()->timeline,
                                                            binding.modality,
                                                            field == "bat" ? "continuous" : "event",
                                                            {0, kU64Max}});
    // Comes after the object is stored and staged, so the view does not point at an address that
    // has nothing behind it.
    test::rebind_track(*ds, field, address);
  }
  // Counts reads of index pages by a part of their key. A test that wants the cost of one walk has
  // to clear the recorded calls just before it.
  size_t page_gets() const { return gets_of("/index/"); }
  // Success gives an empty string, so a comparison with an expected message fails plainly when the
  // call unexpectedly succeeds, and error() is not asked of a result that holds a value.
  static std::string text_of(const auto& r) { return r ? std::string() : r.error().display(); }
};

// Entries differ only in their anchor and share one item hash. That is enough where a test looks
// at the index and not at the item's own bytes.
UnbucketedEntry entry(uint64_t anchor) { return UnbucketedEntry{Multihash::hash_bytes(pair_bytes(0)), anchor}; }

TEST_F(ArrayItemsTest, InlineMapsInFieldOrderWithProjection) {
  auto all = iter::array_item_maps(std::nullopt, *ds, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 2u);  // grid is constant, n is scalar
  EXPECT_EQ((*all)[0].field.name, "arr");
  EXPECT_EQ(anchors_of((*all)[0].items), (Anchors{100, 200, 300}));
  EXPECT_EQ((*all)[1].field.name, "bat");
  // The batch field yields items marked as batches, keyed in the map by the batch's start.
  EXPECT_EQ((*all)[1].items.at(300).form, iter::ArrayItemRef::Form::Batch);
  // Inline entries are all taken, whatever the range.
  auto ranged = iter::array_item_maps(iter::AnchorRange{150, 160}, *ds, FieldNameSet{"arr"});
  ASSERT_TRUE(ranged.has_value());
  // None of the three anchors lies in 150 to 160, yet all come back. A caller that wants just the
  // range must filter the map itself.
  EXPECT_EQ(anchors_of(ranged->at(0).items), (Anchors{100, 200, 300}));

  // Forgets the earlier reads, so the check after the loop proves that selecting no array field
  // costs no store call. Names that are scalar, constant or unknown are passed over without error,
  // and an empty set selects nothing, whereas nullopt selects every nonconstant array field.
  store->clear();
  for (const FieldNameSet& names : {FieldNameSet{"n", "grid", "nope"}, FieldNameSet{}}) {
    auto none = iter::array_item_maps(std::nullopt, *ds, names);
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(store->calls().empty());
}

// Whole walks of hand-built trees: each must end with exactly the declared
// page count, item count and height, and never read past page_count.
TEST_F(ArrayItemsTest, WholeWalkHoldsTheTreeToItsReference) {
  // The sound tree: left holds 10 and 20, right holds 30, and root sums them up. That makes 2 + 1
  // = 3 items in 1 + 2 = 3 pages at height 2. The pages that follow each break one rule.
  const Multihash left = put_page("arr", leaf("arr", {entry(10), entry(20)}, 10, 21));
  const Multihash right = put_page("arr", leaf("arr", {entry(30)}, 30, 31));
  const Multihash root = put_page("arr", internal("arr", {child(left, 10, 21, 2), child(right, 30, 31, 1)}, 10, 31));
  // Both children are the same page, so the parent's own sum of 2 + 2 = 4 items adds up while the
  // anchors repeat.
  const Multihash twice = put_page("arr", internal("arr", {child(left, 10, 21, 2), child(left, 10, 21, 2)}, 10, 21));
  // An internal page without children: the walk ends at height 1 having met no leaf.
  const Multihash bare = put_page("arr", internal("arr", {}, 0, 1));
  // Anchor 21 equals the exclusive end of [10, 21), the nearest value that is still outside.
  const Multihash outside = put_page("arr", leaf("arr", {entry(10), entry(21)}, 10, 21));
  // The parent claims that left reaches to 99 while left's own page says 21. The walk accepts this
  // and still collects the items, but reports summaries_match as false.
  const Multihash lying = put_page("arr", internal("arr", {child(left, 10, 99, 2), child(right, 30, 31, 1)}, 10, 99));
  const Multihash batches =
      put_page("arr", IndexPage{std::vector<TimeBatchEntry>{{10, 11, 10, left}}, modality("arr"), 10, 11});
  const Multihash foreign = put_page("arr", IndexPage{std::vector<UnbucketedEntry>{entry(10)}, "array.other", 10, 11});
  // The address is the true hash of these bytes, so the page passes a check of content against
  // address and fails at decoding.
  const Multihash garbage = Multihash::hash_bytes(pair_bytes(7));
  put(ObjectKey::track_index_page(ds->view()->timeline, tag_of("arr"), garbage).to_path(), pair_bytes(7));
  const std::string p = "protocol: ";
  // A total far beyond what one leaf can hold. The walk is expected to read that leaf and report
  // the plain mismatch, so the declared total must not be used to size memory up front.
  const uint64_t huge = uint64_t{1} << 40;

  struct Case {
    std::string name;
    // The initialisers give the root address, then page_count, total_items, tree_height and
    // fanout. {root, 3, 3, 2, 2} thus declares three pages, three items, height 2 and at most two
    // children to a page.
    PagedReference reference;
    Anchors want;
    size_t pages;  // index pages read
    std::string error;
    bool summaries_match = true;
  };
  // The two cases with a repeated child show which check fires first. Root, left and left again
  // make 3 reads: with page_count=3 they fit, and the walk stops on the repeated anchor 10. With
  // page_count=2 the third read is refused before it is made. A page wider than the fanout is
  // refused after one read, before its children are fetched.
  const std::vector<Case> cases = {
      {"root leaf", {left, 1, 2, 1, 4}, {10, 20}, 1, ""},
      {"two levels", {root, 3, 3, 2, 2}, {10, 20, 30}, 3, ""},
      {"parent bounds differ from the child's", {lying, 3, 3, 2, 2}, {10, 20, 30}, 3, "", false},
      {"root leaf under a taller tree",
       {left, 1, 2, 2, 4},
       {},
       1,
       p + "index page " + left.to_base32() + " is a leaf at level 1, before the track's declared tree_height=2"},
      {"child named twice, counted pages",
       {twice, 3, 4, 2, 4},
       {},
       3,
       p + "typed-array field `arr` repeats time anchor 10"},
      {"child named twice, page bound",
       {twice, 2, 4, 2, 4},
       {},
       2,
       p + "paged track walk exceeded its declared page_count=2"},
      {"one item too many declared",
       {root, 3, 4, 2, 2},
       {},
       3,
       p + "paged track walk collected 3 entries but the index declares total_items=4; the B-tree is incomplete or "
           "malformed"},
      {"2^40 items declared",
       {left, 1, huge, 1, 4},
       {},
       1,
       p + "paged track walk collected 2 entries but the index declares total_items=1099511627776; the B-tree is "
           "incomplete or malformed"},
      {"one page too many declared",
       {root, 4, 3, 2, 2},
       {},
       3,
       p + "paged track walk read 3 index pages but the track declares page_count=4; the B-tree is incomplete or "
           "malformed"},
      {"no leaf below the root",
       {bare, 1, 0, 2, 2},
       {},
       1,
       p + "paged track walk observed height 1 but the track declares tree_height=2"},
      {"wider than fanout",
       {root, 3, 3, 2, 1},
       {},
       1,
       p + "index page " + root.to_base32() +
           " has 2 children but the track declares fanout=1; a page wider than the declared fanout is not the tree "
           "the writer described"},
      {"entry outside its page",
       {outside, 1, 2, 1, 4},
       {},
       1,
       p + "typed-array field `arr` has an index entry at 21 outside its page's declared bounds [10, 21)"},
      {"leaf of another form", {batches, 1, 1, 1, 4}, {}, 1, ""},
      {"page of another modality", {foreign, 1, 1, 1, 4}, {}, 1, ""},
      {"page that does not decode", {garbage, 1, 1, 1, 4}, {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage("arr", ObjectIndex(c.reference));
    // Cleared after staging, so that the count below covers the walk alone.
    store->clear();
    auto got = iter::array_item_maps(std::nullopt, *ds, FieldNameSet{"arr"});
    // Checked before the outcome, so the bound on reads holds for refused trees as well as for
    // accepted ones.
    EXPECT_EQ(page_gets(), c.pages);
    // A leaf of another form does not decode under the field's object kind.
    if (c.name == "leaf of another form" || c.name == "page of another modality" ||
        c.name == "page that does not decode") {
      ASSERT_FALSE(got.has_value());
      const Multihash& at = c.reference.root;
      // Just the prefix and the page address are fixed here, since the rest of the message comes
      // from the page decoder.
      EXPECT_TRUE(got.error().display().starts_with(p + "decode index page " + at.to_base32() + ": "))
          << got.error().display();
      continue;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(text_of(got), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(anchors_of(got->at(0).items), c.want);
    EXPECT_EQ(got->at(0).summaries_match, c.summaries_match);
  }
}

// Range walks read only the subtrees that meet the range and keep every
// entry of the leaves they read; they do not check totals.
TEST_F(ArrayItemsTest, RangeWalkReadsOnlyMeetingSubtrees) {
  // Two leaves with a gap between them: [10, 21) and [30, 41). A range can fall into one leaf,
  // both or neither.
  const Multihash left = put_page("arr", leaf("arr", {entry(10), entry(20)}, 10, 21));
  const Multihash right = put_page("arr", leaf("arr", {entry(30), entry(40)}, 30, 41));
  const Multihash root = put_page("arr", internal("arr", {child(left, 10, 21, 2), child(right, 30, 41, 2)}, 10, 41));
  const std::string p = "protocol: ";
  struct Case {
    std::string name;
    PagedReference reference;
    iter::AnchorRange range;
    Anchors want;
    size_t pages;
    std::string error;
  };
  // For {25, 35} the walk reads root, skips left because it ends at 21, and reads right: 2 pages.
  // It keeps 40 although that lies past the range. Bounds are signed, so an end of -1 lies before
  // every anchor and root is the only page read; cast to uint64_t it would be the largest value. A
  // reference declaring 99 pages and 7 items passes, but page_count=2 still stops the third read.
  const std::vector<Case> cases = {
      {"no child meets", {root, 3, 4, 2, 2}, {50, 60}, {}, 1, ""},
      {"leaf straddling end_ns", {root, 3, 4, 2, 2}, {25, 35}, {30, 40}, 2, ""},
      {"totals are not checked", {root, 99, 7, 2, 2}, {0, 100}, {10, 20, 30, 40}, 3, ""},
      {"negative end", {root, 3, 4, 2, 2}, {-5, -1}, {}, 1, ""},
      {"page bound", {root, 2, 4, 2, 2}, {0, 100}, {}, 2, p + "paged track lookup exceeded its declared page_count=2"},
      {"wider than fanout",
       {root, 3, 4, 2, 1},
       {0, 100},
       {},
       1,
       p + "index page " + root.to_base32() + " has 2 children but the track declares fanout=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage("arr", ObjectIndex(c.reference));
    store->clear();
    auto got = iter::array_item_maps(c.range, *ds, FieldNameSet{"arr"});
    EXPECT_EQ(page_gets(), c.pages);
    if (!c.error.empty()) {
      EXPECT_EQ(text_of(got), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(anchors_of(got->at(0).items), c.want);
  }
}

TEST_F(ArrayItemsTest, IncompatibleAndRepeatingInlineIndexes) {
  const std::string p = "protocol: ";
  // The Track codec refuses such an index, so the field is built by hand.
  const auto field_with = [&](ObjectIndex index) {
    const FieldTrack binding = ds->view()->field_tracks.at("arr");
    return iter::ArrayFieldTrack{"arr", array_kind(TrackKind::Event, ObjectKind::Unbucketed), binding, tag_of("arr"),
                                 std::make_shared<const Track>(Track{binding.modality, ds->view()->timeline, 0, 1,
                                                                     std::move(index), std::nullopt})};
  };
  // The form alone decides: the fragment list is refused though it is empty, and the scalar
  // reference names a root that was not stored as a page, so the error must come before any page
  // read.
  for (const ObjectIndex& index :
       {ObjectIndex(TrackEntries(std::vector<TimeBatchEntry>{{10, 11, 10, entry(0).item_hash}})),
        ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})),
        ObjectIndex(ScalarBTreeReference{entry(0).item_hash, 1, 1, 1})}) {
    // With and without a range, because the two take different walks over paged indexes and must
    // refuse a wrong form alike.
    for (const auto& range : {std::optional<iter::AnchorRange>(), std::optional(iter::AnchorRange{0, 100})}) {
      EXPECT_EQ(text_of(iter::array_track_items(*ds, field_with(index), range)),
                p + "typed-array field `arr` has incompatible Track index " + index.summary());
    }
  }

  // The repeated anchors are not adjacent, so comparing neighbours in stored order would miss
  // them.
  stage("arr", ObjectIndex(TrackEntries(std::vector<UnbucketedEntry>{entry(5), entry(9), entry(5)})));
  const std::string repeats = p + "typed-array field `arr` repeats time anchor 5";
  EXPECT_EQ(text_of(iter::array_item_maps(std::nullopt, *ds, std::nullopt)), repeats);
  // The read refuses whichever anchor is asked: the repeated 5, the unique 9 and the absent 77.
  // The whole inline index is checked before an answer is given, even when that answer would be
  // that there is no item.
  for (uint64_t asked : {5, 9, 77}) EXPECT_EQ(text_of(iter::get_array_item_bytes(*ds, "arr", asked)), repeats);
}

TEST_F(ArrayItemsTest, ItemReadsByAnchor) {
  tombstone({200});
  // An absent item and an error both come back as nullopt, but an error also fails the
  // expectation, so a nullopt compared as equal below means a successful read that found nothing.
  const auto bytes_at = [&](const std::string& field, uint64_t anchor) -> std::optional<std::vector<uint8_t>> {
    auto got = iter::get_array_item_bytes(*ds, field, anchor);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    if (!got || !*got) return std::nullopt;
    return std::vector<uint8_t>((*got)->view().begin(), (*got)->view().end());
  };
  EXPECT_EQ(bytes_at("arr", 100), pair_bytes(1));
  EXPECT_EQ(bytes_at("arr", 300), pair_bytes(3));
  EXPECT_EQ(bytes_at("arr", 150), std::nullopt);
  EXPECT_EQ(bytes_at("arr", 200), std::nullopt);  // tombstoned, though stored
  EXPECT_EQ(bytes_at("bat", 300), pair_bytes(13));

  // Single reads refuse constants too, unlike the audit further down, which accepts grid and
  // therefore words its refusal differently.
  for (const std::string name : {"n", "grid", "nope"}) {
    EXPECT_EQ(text_of(iter::get_array_item_bytes(*ds, name, 100)),
              "config: `" + name + "` is not a nonconstant array field");
  }
  for (const std::string name : {"n", "nope"}) {
    EXPECT_EQ(text_of(iter::audit_array_field(*ds, name)), "config: `" + name + "` is not an array field");
  }
  auto grid = iter::audit_array_field(*ds, "grid");
  ASSERT_TRUE(grid.has_value()) << grid.error().display();
  // A constant array has no anchors, and its single value counts as one item.
  EXPECT_EQ(*grid, 1u);
  // Tombstoned items are audited and counted.
  auto audited = iter::audit_array_field(*ds, "arr");
  ASSERT_TRUE(audited.has_value()) << audited.error().display();
  EXPECT_EQ(*audited, 3u);
}

// The audit of a paged field whose tree lost a page or holds another page's
// bytes under a page's address refuses, naming that page.
TEST_F(ArrayItemsTest, AuditRefusesADamagedPageByName) {
  const Multihash left = put_page("arr", leaf("arr", {entry(10), entry(20)}, 10, 21));
  // The same leaf as left, encoded again to have its bytes at hand. It is a valid page, so under
  // right's key the wrong content cannot show up as a decoding failure.
  const std::vector<uint8_t> left_bytes = leaf("arr", {entry(10), entry(20)}, 10, 21).encode().value();
  const Multihash right = put_page("arr", leaf("arr", {entry(30)}, 30, 31));
  const Multihash root = put_page("arr", internal("arr", {child(left, 10, 21, 2), child(right, 30, 31, 1)}, 10, 31));
  const std::string right_key = ObjectKey::track_index_page(ds->view()->timeline, tag_of("arr"), right).to_path();
  stage("arr", ObjectIndex(PagedReference{root, 3, 3, 2, 2}));
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  // The cases run in order on one store and are not undone: the first deletes right, the second
  // fills the same key with left's bytes.
  const std::vector<Case> cases = {
      {"a missing page", [&] { ASSERT_TRUE(store->inner()->delete_(right_key).has_value()); }},
      {"a page with another page's bytes", [&] { put(right_key, left_bytes); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto audited = iter::audit_array_field(*ds, "arr");
    ASSERT_FALSE(audited.has_value());
    // Only the page's address is required in the message, as the two kinds of damage need not
    // share a wording.
    EXPECT_NE(audited.error().display().find(right.to_base32()), std::string::npos) << audited.error().display();
  }
}

// A batch is found by its t_start only, and read whole.
TEST_F(ArrayItemsTest, TimeBatchReadWhole) {
  const std::vector<uint8_t> batch = pair_bytes(42);
  const Multihash address = Multihash::hash_bytes(batch);
  // The key carries the batch's start, 1000, and must agree with the entry staged below for the
  // read to find the object.
  put(ObjectKey::time_batch(ds->view()->timeline, tag_of("bat"), 1000, address).to_path(), batch);
  stage("bat", ObjectIndex(TrackEntries(std::vector<TimeBatchEntry>{{1000, 1500, 1000, address}})));
  auto at_start = iter::get_array_item_bytes(*ds, "bat", 1000);
  ASSERT_TRUE(at_start.has_value()) << at_start.error().display();
  ASSERT_TRUE(at_start->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*at_start)->view().begin(), (*at_start)->view().end()), batch);
  // 1200 lies within the batch's span of 1000 to 1500 but is not its start. The result is a
  // success without a value, not an error.
  auto inside = iter::get_array_item_bytes(*ds, "bat", 1200);
  ASSERT_TRUE(inside.has_value()) << inside.error().display();
  EXPECT_FALSE(inside->has_value());
}

// Stored bytes are checked against the address and the declaration, by the
// single read and by the audit alike.
TEST_F(ArrayItemsTest, StoredBytesAreChecked) {
  const ModalityTag tag = tag_of("arr");
  // Four bytes where the declaration needs eight. The address is computed from these very bytes,
  // so the hash agrees and the payload check is what refuses them.
  const std::vector<uint8_t> short_item(4, 1);
  const Multihash short_address = Multihash::hash_bytes(short_item);
  put(ObjectKey::time_batch(ds->view()->timeline, tag, 500, short_address).to_path(), short_item);
  DenseArrayDescriptor d;
  d.shape = {2};
  // The expected detail is taken from the payload check itself, so this test fixes the text around
  // it and does not break when the detail is reworded.
  const std::string header =
      typed_array::check_payload(TypedArrayDeclaration(d), ByteView(short_item)).error().display();

  // 100's object replaced by other bytes under the same key.
  const Multihash real = Multihash::hash_bytes(pair_bytes(1));
  const std::string real_key = ObjectKey::time_batch(ds->view()->timeline, tag, 100, real).to_path();
  // As long as the real item, so it fits the declaration; the hash alone gives it away.
  const std::vector<uint8_t> forged = pair_bytes(9);
  put(real_key, forged);
  const std::string mismatch =
      fetch::content_mismatch("typed-array Item", real_key, forged.size(), Multihash::hash_bytes(forged), real)
          .display();
  EXPECT_EQ(text_of(iter::get_array_item_bytes(*ds, "arr", 100)), mismatch);
  EXPECT_EQ(text_of(iter::audit_array_field(*ds, "arr")), mismatch);

  // Replaces arr's whole index, so the damaged item at 100 is no longer reached and the audit
  // meets the short item instead.
  stage("arr", ObjectIndex(TrackEntries(std::vector<UnbucketedEntry>{{short_address, 500}})));
  const std::string bad = "protocol: typed-array field `arr` anchor 500: " + header;
  EXPECT_EQ(text_of(iter::get_array_item_bytes(*ds, "arr", 500)), bad);
  EXPECT_EQ(text_of(iter::audit_array_field(*ds, "arr")), bad);
}

TEST_F(ArrayItemsTest, FieldResolutionFailures) {
  // Kept because the steps below first spoil the binding's modality and then remove the binding.
  const FieldTrack saved = ds->view()->field_tracks.at("arr");
  test::set_bound_modality(*ds, "arr", "not a modality");
  const std::string malformed = text_of(iter::get_array_item_bytes(*ds, "arr", 100));
  EXPECT_TRUE(malformed.starts_with("protocol: typed-array field `arr` has malformed modality: ")) << malformed;
  test::unbind_field(*ds, "arr");
  EXPECT_EQ(text_of(iter::audit_array_field(*ds, "arr")), "protocol: typed-array field `arr` has no active Track");
  // A missing binding fails the whole listing, even though no projection asked for arr by name and
  // bat is still sound.
  EXPECT_EQ(text_of(iter::array_item_maps(std::nullopt, *ds, std::nullopt)),
            "protocol: typed-array field `arr` has no active Track");
  // Puts back the binding saved at the start, so the test ends with arr bound as SetUp left it.
  test::bind_field(*ds, "arr", saved);
}

// Single reads through a paged index check the leaves on the path.
TEST_F(ArrayItemsTest, PagedItemReadChecksItsLeaves) {
  // The item that SetUp stored for arr at anchor 100, so a lookup through the hand-built leaf ends
  // at a real object.
  const Multihash item = Multihash::hash_bytes(pair_bytes(1));
  const Multihash good = put_page("arr", leaf("arr", {{item, 100}, entry(120)}, 100, 121));
  // The wrong entry is 121, while the read below asks for 100. The leaf is held to its bounds as a
  // whole, not just at the entry that matches.
  const Multihash outside = put_page("arr", leaf("arr", {{item, 100}, entry(121)}, 100, 121));
  const Multihash batches =
      put_page("arr", IndexPage{std::vector<TimeBatchEntry>{{100, 101, 100, item}}, modality("arr"), 100, 101});
  stage("arr", ObjectIndex(PagedReference{good, 1, 2, 1, 4}));
  auto found = iter::get_array_item_bytes(*ds, "arr", 100);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*found)->view().begin(), (*found)->view().end()), pair_bytes(1));
  // 110 is inside the leaf's bounds but has no entry, which counts as absent and not as damage.
  auto absent = iter::get_array_item_bytes(*ds, "arr", 110);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  stage("arr", ObjectIndex(PagedReference{outside, 1, 2, 1, 4}));
  EXPECT_EQ(
      text_of(iter::get_array_item_bytes(*ds, "arr", 100)),
      "protocol: typed-array field `arr` has an index entry at 121 outside its page's declared bounds [100, 121)");
  // This page does hold an entry at 100, but as a time batch. arr is Unbucketed, so the page is
  // refused at decoding instead of being searched.
  stage("arr", ObjectIndex(PagedReference{batches, 1, 1, 1, 4}));
  const std::string other_form = text_of(iter::get_array_item_bytes(*ds, "arr", 100));
  EXPECT_TRUE(other_form.starts_with("protocol: decode index page " + batches.to_base32() + ": ")) << other_form;
}

// Past 1 MiB of entries the index is paged: the listing, the audit and the
// single read all walk it.
TEST(ArrayItemsPagedTest, CountAuditAndReadOverAPagedTrack) {
  // This test does not use the fixture, so it makes its own recording store, schema and dataset.
  auto store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  Schema schema;
  ASSERT_TRUE(
      schema
          .add_field(SchemaField{"arr", false, FieldKind::Array{array_kind(TrackKind::Event, ObjectKind::Unbucketed)}})
          .has_value());
  auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package()).value();
  // 1 MiB divided by 26000 is a little over 40 bytes, so the index passes the limit once entries
  // take more than that on average. Lowering the count may leave it inline, which the check on the
  // Track below would report.
  constexpr uint64_t kItems = 26000;
  constexpr uint64_t kBase = uint64_t{1} << 40;
  std::vector<Sample> samples;
  for (uint64_t i = 0; i < kItems; ++i) {
    // Anchors go up in steps of two, leaving a gap after each one for the absent read at the end.
    // The tag wraps at 256, so items 256 apart have the same bytes and differ in their anchor.
    samples.push_back(sample(kBase + 2 * i, {{"arr", pair_f32(static_cast<uint8_t>(i))}}));
  }
  auto appended = ds->append(std::move(samples));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  const ModalityTag tag = ModalityTag::parse(ds->view()->field_tracks.at("arr").modality).value();
  const auto track = ds->cached_track(ds->view()->field_tracks.at("arr").track, tag).value();
  // Guards the rest of the test: with an inline index the checks below could pass without walking
  // a tree.
  ASSERT_NE(track->object_index.get<PagedReference>(), nullptr) << "the index stayed inline";

  auto counted = iter::list_anchors(*ds, 0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), std::nullopt);
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  EXPECT_EQ(counted->size(), kItems);
  // The window is half open: kBase + 20 is a stored anchor but is left out, which gives five
  // anchors from 10 to 18 in steps of two.
  auto window = iter::list_anchors(*ds, static_cast<int64_t>(kBase + 10), kBase + 20, FieldNameSet{"arr"});
  ASSERT_TRUE(window.has_value()) << window.error().display();
  EXPECT_EQ(*window, (Anchors{kBase + 10, kBase + 12, kBase + 14, kBase + 16, kBase + 18}));

  auto audited = iter::audit_array_field(*ds, "arr");
  ASSERT_TRUE(audited.has_value()) << audited.error().display();
  EXPECT_EQ(*audited, kItems);

  auto maps = iter::array_item_maps(std::nullopt, *ds, std::nullopt);
  ASSERT_TRUE(maps.has_value()) << maps.error().display();
  // Trees written by append must have parent summaries that agree with their children, unlike the
  // hand-built page that misstates a bound.
  EXPECT_TRUE(maps->at(0).summaries_match);

  // Item 777 carries tag 9, since 777 - 3 * 256 = 9, and the cast in the expectation wraps in the
  // same way.
  auto item = iter::get_array_item_bytes(*ds, "arr", kBase + 2 * 777);
  ASSERT_TRUE(item.has_value()) << item.error().display();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*item)->view().begin(), (*item)->view().end()),
            pair_bytes(static_cast<uint8_t>(777)));
  // An odd offset falls between two stored anchors, so the lookup goes through the tree and finds
  // no entry.
  auto between = iter::get_array_item_bytes(*ds, "arr", kBase + 1);
  ASSERT_TRUE(between.has_value());
  EXPECT_FALSE(between->has_value());
}

}  // namespace array_items_test
}  // namespace kelvora
