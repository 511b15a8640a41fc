// Compaction of scalar modalities through its queued writes: the pack, the
// index form and the refusals that leave the old objects in place.
#include "dataset/kinds/scalar/compaction.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/id_list.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/record_checks.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "support/compact_fixture.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace scalar_compact_test {

using test::Backend;
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The largest anchor there is. A half-open end one past it would wrap to 0, so the tests expect an
// interval holding it to end at kMax itself.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// value text -> anchors, as the field's index lists them.
using Lists = std::map<std::string, std::vector<uint64_t>>;

// Fixture for a dataset with two scalar fields in different index forms, run once per store
// backend. A test reads a field's lists, compacts through run(), which flushes and rebinds, and
// reads the lists again through the new index. Comparing the two readings shows that compaction
// moved bytes without changing which anchors a value has.
class ScalarCompactTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store = test::fresh_store(GetParam(), dir_);
    ds = test::create_dataset(store, test::schema_of({{"img", true, FieldKind::Image{"jpeg", {}, {}}}}), kNonce);
    ASSERT_NE(ds, nullptr);
    // "c" is categorical (inline index), "n" an integer (B-tree).
    const std::vector<ScalarLayerSample> c = {{1, ScalarValue::categorical("a")}, {2, ScalarValue::categorical("b")},
                                              {3, ScalarValue::categorical("a")}, {4, ScalarValue::categorical("c")},
                                              {6, ScalarValue::categorical("b")}};
    // Five samples give three values: a at {1, 3}, b at {2, 6} and c at {4}. The expected counts
    // of 3 further down rest on this layer.
    ASSERT_TRUE(ds->add_scalar_layer("c", "img", ScalarType::Categorical, c).has_value());
    std::vector<ScalarLayerSample> n;
    // Anchors 10 to 39 taken modulo 7 give the seven values 0 to 6. Values 3 and 4 get five
    // anchors, the others four.
    for (uint64_t a = 10; a < 40; ++a) n.push_back({a, ScalarValue::integer(static_cast<int64_t>(a % 7))});
    ASSERT_TRUE(ds->add_scalar_layer("n", "img", ScalarType::Int, n).has_value());
  }
  void TearDown() override {
    // dir_ stays empty when the store made no directory, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The reference points into the current view's map, so callers read from it or copy before they
  // bind the field again.
  const FieldTrack& binding(const std::string& field) { return ds->view()->field_tracks.at(field); }
  ModalityTag tag(const std::string& field) { return test::field_tag(*ds, field); }
  // Describes the field as it is bound at this moment. Each rebinding changes the Track address,
  // so a target has to be built anew for every run, as run() does.
  CompactTarget target(const std::string& field) {
    const FieldTrack& ft = binding(field);
    return CompactTarget{field, test::active_entry(*ds, field), ft.modality.text(), tag(field), ft.track};
  }
  std::string bucket_key(const std::string& field, const Multihash& address) {
    return ObjectKey::bucket(ds->view()->timeline, tag(field), address).to_path();
  }
  // Stores the bytes under their own hash, which is what lets a later verified read accept them.
  // The returned address goes into a ScalarBucketEntry.
  Multihash put_object(const std::string& field, const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store, bucket_key(field, address), bytes);
    return address;
  }
  // Binds `field` to a Track like its own holding `entries` inline.
  void rebind(const std::string& field, std::vector<ScalarBucketEntry> entries) {
    test::bind_scalar_entries(*ds, *store, field, std::move(entries));
  }
  // Binds `field` to the Track a run queued.
  void point_at(const std::string& field, const ModalityOutcome::NewTrack& track) {
    TrackEntry active = test::active_entry(*ds, field);
    active.address = track.address;
    // The coverage has to move together with the address, since the new Track's bounds may differ
    // from those of the one it replaces.
    active.coverage = {track.t_min, track.t_max};
    test::install_binding(*ds, field, active, {}, [](ManifestFields&) {});
  }
  // Index entries hold a value as its CBOR bytes and not as plain text, so expected values are
  // encoded the same way before they are compared.
  static Bytes value_of(const std::string& v) { return Bytes(ScalarValue::categorical(v).to_cbor_bytes()); }

  // Runs the compaction, flushes what it queued and binds the field to the
  // new Track, if any.
  Result<ModalityOutcome, DatasetError> run(const std::string& field, uint32_t remaining,
                                            uint64_t limit = compact::kMaxScalarPackBytes) {
    // A new queue for each run, so that the count below covers this run's writes alone.
    WriteQueue queue("compact");
    auto outcome = compact::compact_scalar_modality(target(field), *ds, queue, remaining, limit);
    // Counted before the early return, so that a refused run can be checked for having queued
    // nothing, and before the flush works through the queue.
    queued = queue.pending().size();
    if (!outcome) return outcome;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and this function
    // returns a value. The flush comes before the rebinding, so the field is pointed at a Track
    // that has already been written.
    EXPECT_TRUE(queue.flush(*store).has_value());
    if (outcome->new_track) point_at(field, *outcome->new_track);
    return outcome;
  }
  // The field's entries and their anchors, read back through the index.
  std::vector<ScalarBucketEntry> entries(const std::string& field) {
    return fetch::resolve_scalar_track(*ds, binding(field).track, tag(field)).value();
  }
  // Reads each entry separately and joins those of equal value. A value spread over several
  // entries before compaction thus compares equal to the single entry it has afterwards.
  Lists lists(const std::string& field) {
    Lists out;
    for (const ScalarBucketEntry& e : entries(field)) {
      auto anchors = fetch::read_scalar_packs(*ds->view(), tag(field), {e}).value();
      // The key is the encoded value, which works for categorical and integer fields alike.
      auto& list = out[std::string(e.value.as_string_view())];
      list.insert(list.end(), anchors.begin(), anchors.end());
      std::ranges::sort(list);
    }
    return out;
  }

  std::shared_ptr<Connector> store;
  std::unique_ptr<Dataset> ds;
  size_t queued = 0;

 private:
  std::string dir_;
};

TEST_P(ScalarCompactTest, PacksEveryValueOnceInBothIndexForms) {
  for (const std::string field : {"c", "n"}) {
    SCOPED_TRACE(field);
    const Lists before = lists(field);
    const size_t values = before.size();
    auto first = run(field, 0);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->cells_examined, values);
    EXPECT_EQ(first->cells_compacted, values);
    // The layers start with one entry per value, so here the number of collapsed fragments equals
    // the number of values. It is higher once a value has several entries.
    EXPECT_EQ(first->fragments_collapsed, values);
    ASSERT_TRUE(first->new_track.has_value());
    EXPECT_EQ(lists(field), before);
    const auto packed = entries(field);
    for (const ScalarBucketEntry& e : packed) {
      // One address for all entries means one pack object; offset and size tell the values' slices
      // apart.
      EXPECT_EQ(e.bucket_address, packed.front().bucket_address);
      ASSERT_TRUE(e.pack_offset.has_value() && e.byte_size.has_value());
      const auto anchors = fetch::read_scalar_packs(*ds->view(), tag(field), {e}).value();
      EXPECT_EQ(e.t_start, *std::ranges::min_element(anchors));
      // Intervals are half-open: for value a with anchors 1 and 3 the entry must say [1, 4).
      EXPECT_EQ(e.t_end, *std::ranges::max_element(anchors) + 1);
    }
    // Everything sits in one pack now: nothing to do, nothing queued.
    auto second = run(field, 0);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->cells_examined, values);
    EXPECT_EQ(second->cells_compacted, 0u);
    EXPECT_FALSE(second->new_track.has_value());
    EXPECT_EQ(queued, 0u);
  }
  // The B-tree form queued index pages besides the pack and the Track.
  auto n_track = binding("n").track;
  EXPECT_TRUE(store->head(ObjectKey::track(ds->view()->timeline, tag("n"), n_track).to_path()).has_value());
}

// A field whose values sit in one pack has nothing to merge, but a B-tree
// whose pages hold on average less than half of what the bulk build's hold
// is rebuilt; the bulk-built tree is then left alone.
TEST_P(ScalarCompactTest, RebuildsASparseTreeOfOnePack) {
  // Packing first leaves no lists to merge, so the shape of the tree is the only possible reason
  // for a new Track later on.
  ASSERT_TRUE(run("n", 0).has_value());
  const Lists before = lists("n");
  const std::vector<ScalarBucketEntry> packed = entries("n");
  // The same entries in leaves of two.
  const scalar_btree::BuiltTree sparse = scalar_btree::build(kBTreeInt64Algorithm, 2, 2, packed).value();
  // The Track holds only a reference to the tree, so its pages must be in the store before the
  // field is bound and read.
  for (const scalar_btree::BuiltPage& page : sparse.pages) {
    test::put_raw(*store, ObjectKey::track_index_page(ds->view()->timeline, tag("n"), page.address).to_path(),
                  page.bytes);
  }
  TrackEntry active = test::active_entry(*ds, "n");
  active.address = test::put_scalar_track(*ds, *store, "n", ObjectIndex(sparse.reference));
  test::install_binding(*ds, "n", active, {}, [](ManifestFields&) {});
  // Confirms that the sparse tree is a valid index of the same lists, so that what follows tests a
  // change of shape alone.
  ASSERT_EQ(lists("n"), before);

  auto rebuilt = run("n", 0);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  // A rebuilt index is not counted as compacted values: the count stays 0 although a new Track
  // comes out.
  EXPECT_EQ(rebuilt->cells_compacted, 0u);
  ASSERT_TRUE(rebuilt->new_track.has_value());
  const auto* reference = test::field_track(*ds, "n")->object_index.get<ScalarBTreeReference>();
  ASSERT_NE(reference, nullptr);
  // The seven entries need four leaves at two per leaf, but fit in one leaf at the sizes given
  // here. Equal references mean the rebuild kept the packed entries unchanged and laid them out as
  // a direct build does.
  EXPECT_EQ(*reference, scalar_btree::build(kBTreeInt64Algorithm, 4096, 256, packed).value().reference);
  EXPECT_EQ(lists("n"), before);

  auto again = run("n", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->new_track.has_value());
  EXPECT_EQ(queued, 0u);
}

TEST_P(ScalarCompactTest, RemainingCutsTheRunInValueOrder) {
  const Lists before = lists("c");
  auto first = run("c", 1);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The limit of 1 bounds the values compacted, not those examined, so all three are still
  // counted. A limit of 0, as other tests pass, means no bound.
  EXPECT_EQ(first->cells_examined, 3u);
  EXPECT_EQ(first->cells_compacted, 1u);
  const auto after = entries("c");
  ASSERT_EQ(after.size(), 3u);
  size_t packed = 0;
  for (const ScalarBucketEntry& e : after) {
    // An entry without an offset still names a whole object, which marks b and c as not yet
    // packed.
    if (e.pack_offset) {
      ++packed;
      // Categorical values encode their text after one length byte: "a" sorts first.
      EXPECT_EQ(e.value, value_of("a"));
    }
  }
  EXPECT_EQ(packed, 1u);
  EXPECT_EQ(lists("c"), before);

  // Again with one value: the same value, the same pack and Track.
  auto second = run("c", 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->cells_compacted, 1u);
  // Addresses are content hashes, so equal ones show that repeating the run produced the same
  // Track bytes.
  EXPECT_EQ(second->new_track->address, first->new_track->address);
}

// Builds entries by hand to cover overlapping lists, the largest anchor, and slices of an existing
// pack, then checks the merged anchors and the interval of each value.
TEST_P(ScalarCompactTest, MergedListsAndTheirIntervals) {
  auto list = [](std::vector<uint64_t> ids) { return util::roaring_serialize_ids(ids); };
  const Multihash a1 = put_object("c", list({1, 5, 9}));
  const Multihash a2 = put_object("c", list({5, 7}));
  const Multihash top = put_object("c", list({3, kMax}));
  // One pack of two lists: "q" whole at [0, n), "r" ending at the object's end.
  std::vector<uint8_t> pack = list({kMax - 1});
  // Taken before the tail is appended, as it serves both as the size of q's slice and as the
  // offset of r's.
  const uint32_t first_len = static_cast<uint32_t>(pack.size());
  const std::vector<uint8_t> tail = list({20, 21});
  pack.insert(pack.end(), tail.begin(), tail.end());
  const Multihash old_pack = put_object("c", pack);
  rebind("c", {
                  {value_of("a"), 1, 10, a1, std::nullopt, std::nullopt},
                  {value_of("a"), 5, 8, a2, std::nullopt, std::nullopt},
                  {value_of("p"), 3, kMax, top, std::nullopt, std::nullopt},
                  {value_of("q"), kMax - 1, kMax, old_pack, 0, first_len},
                  {value_of("r"), 20, 22, old_pack, first_len, static_cast<uint32_t>(tail.size())},
              });
  auto outcome = run("c", 0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // Five entries but four values, because a has two. Its lists {1, 5, 9} and {5, 7} merge to {1,
  // 5, 7, 9}, with 5 kept once, and [1, 10) and [5, 8) join to [1, 10).
  EXPECT_EQ(outcome->cells_examined, 4u);
  EXPECT_EQ(outcome->fragments_collapsed, 5u);
  struct Expected {
    std::string value;
    uint64_t t_start, t_end;
    std::vector<uint64_t> anchors;
  };
  const Expected expected[] = {
      {"a", 1, 10, {1, 5, 7, 9}},
      {"p", 3, kMax, {3, kMax}},
      {"q", kMax - 1, kMax, {kMax - 1}},
      {"r", 20, 22, {20, 21}},
  };
  const auto after = entries("c");
  ASSERT_EQ(after.size(), std::size(expected));
  // Comparing by position also checks that entries come back in value order.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].value, value_of(expected[i].value));
    EXPECT_EQ(after[i].t_start, expected[i].t_start) << expected[i].value;
    EXPECT_EQ(after[i].t_end, expected[i].t_end) << expected[i].value;
    auto anchors = fetch::read_scalar_packs(*ds->view(), tag("c"), {after[i]}).value();
    EXPECT_EQ(anchors, expected[i].anchors);
  }
  // The Track spans from the smallest entry start, 1 from a, to the largest end, kMax from p and
  // q.
  EXPECT_EQ(outcome->new_track->t_min, 1u);
  EXPECT_EQ(outcome->new_track->t_max, kMax);
}

TEST_P(ScalarCompactTest, RefusedRunsQueueNothing) {
  const std::vector<uint8_t> good = util::roaring_serialize_ids(std::vector<uint64_t>{1, 2});
  const Multihash good_address = put_object("c", good);
  const std::vector<uint8_t> garbage = {7, 7, 7};
  const Multihash garbage_address = put_object("c", garbage);
  // Another object's bytes under good_address's twin key.
  const Multihash substituted = Multihash::hash_bytes(as_bytes(std::string_view("elsewhere")));
  test::put_raw(*store, bucket_key("c", substituted), good);

  struct Case {
    std::string name;
    std::vector<ScalarBucketEntry> entries;
    uint64_t limit;
    std::string text;
  };
  // Each entry claims value a over [1, 3), which fits the list {1, 2}, so a refusal comes from the
  // object, the slice or the limit and not from the interval.
  const auto entry = [&](const Multihash& address, std::optional<uint32_t> offset = std::nullopt,
                         std::optional<uint32_t> size = std::nullopt) {
    return ScalarBucketEntry{value_of("a"), 1, 3, address, offset, size};
  };
  const uint32_t len = static_cast<uint32_t>(good.size());
  // The first slice starts at 1 and is len long, so it ends one byte past the object. The last
  // case allows len - 1 bytes for a list that needs len.
  const Case cases[] = {
      // With one unpacked entry beside it, so that there is work to do.
      {"out of bounds", {entry(good_address, 1, len), entry(good_address)}, compact::kMaxScalarPackBytes,
       "scalar pack slice out of bounds (len " + std::to_string(len) + ")"},
      {"undecodable", {entry(good_address), entry(garbage_address)}, compact::kMaxScalarPackBytes,
       test::error_text(scalar_bitmap::decode(garbage).error())},
      {"pack limit", {entry(good_address)}, len - 1,
       "compact: the merged lists of `" + binding("c").modality.text() + "` need " + std::to_string(len) +
           " bytes, more than one pack can address; compact fewer values per run with max_cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebind("c", c.entries);
    auto outcome = run("c", 0, c.limit);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(test::error_text(outcome.error()), c.text);
    EXPECT_EQ(queued, 0u);
  }
  // A substituted object fails the verified read.
  rebind("c", {entry(substituted)});
  auto outcome = run("c", 0);
  ASSERT_FALSE(outcome.has_value());
  // Only the address is looked for, because the rest of the message is not fixed by this test.
  EXPECT_NE(outcome.error().display().find(substituted.to_base32()), std::string::npos) << outcome.error().display();
  EXPECT_EQ(queued, 0u);

  // The pack at exactly the limit is accepted; a packed range ending at the
  // object's end is read.
  rebind("c", {entry(good_address, 0, len), entry(good_address)});
  // Both entries hold {1, 2}, so the merged list takes len bytes again and just fits.
  ASSERT_TRUE(run("c", 0, len).has_value());

  // A Track no field is bound to.
  CompactTarget stray = target("c");
  stray.track = substituted;
  WriteQueue queue("compact");
  // Called directly, since run() would build a target from the field's real binding.
  auto unbound = compact::compact_scalar_modality(stray, *ds, queue, 0);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(test::error_text(unbound.error()),
            "scalar Track " + substituted.to_base32() + " is not bound to a field");
}

INSTANTIATE_TEST_SUITE_P(Stores, ScalarCompactTest, ::testing::Values(Backend::Memory, Backend::Fs),
                         test::backend_name);

}  // namespace scalar_compact_test
}  // namespace kelvora
