// The cold append: its entry frame, the core's checks and anchor rule, the
// staging of grown Tracks, and the typed-array path end to end on a memory
// store.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/kinds/track_forms.h"
#include "dataset/kinds/typed_array/append.h"
#include "dataset/dataset.h"
#include "dataset/pager/pager.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/registry_patch.h"
#include "support/tombstone_publish.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/view_edits.h"

namespace kelvora {
namespace append_core_test {

// Goes into `create_dataset` for each Dataset the fixture's `create` makes, so Datasets made in
// one test or in two loop passes do not differ through their nonce.
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// An Item at anchor `a` covers the half-open extent [a, a + 1). At this value `a + 1` wraps to 0,
// so no non-empty extent exists, which is what the `u64::MAX` cases below check.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A memory store that records its calls and can fail chosen puts or every
// flush.
class FaultyStore final : public test::ForwardingConnector {
 public:
  // Starts from an empty in-memory store. Tests that need a clean state per case replace the whole
  // object instead of clearing this one.
  FaultyStore() : ForwardingConnector(MemoryConnector::create()) {}

  // Puts whose path contains this text fail; empty: none.
  std::string fail_path_part;
  // Tests write this switch and `fail_path_part` without taking the mutex, so set them before
  // starting the append they should affect.
  bool fail_flush = false;

  // The call is logged before the failure is decided, so a failed put still counts in
  // `count("put")`. A failed put returns here and does not reach the inner store, so its object
  // does not exist afterwards.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    {
      std::lock_guard lock(mutex_);
      ++puts_;
      calls_.push_back(text("put ", path));
      if (!fail_path_part.empty() && path.find(fail_path_part) != std::string_view::npos) {
        return std::unexpected(ConnectorError::backend("disk on fire"));
      }
    }
    // Forwarded after the lock is released: the mutex guards the log, and puts arriving from
    // several threads do not wait for each other's store work.
    return inner_->put(path, std::move(body), precondition);
  }
  // A flush is logged even when it is about to fail, so the drain test can expect exactly one
  // flush in both its outcomes. The failure replaces the inner flush and does not run after it.
  ConnectorResult flush() override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("flush");
    }
    if (fail_flush) return std::unexpected(ConnectorError::backend("flush lost"));
    return inner_->flush();
  }

  // Clears the log only. Stored objects and both failure switches stay as they are, so it can be
  // called between the setup and the append under test.
  void reset_counts() {
    std::lock_guard lock(mutex_);
    puts_ = 0;
    calls_.clear();
  }
  // Matches from the start of a log line, which is either "flush" or "put " followed by the path.
  // So "put manifests/" counts Manifest puts alone, and the empty prefix matches each logged call:
  // `count("")` equal to 0 means neither a put nor a flush was made. Reads add nothing to the log.
  size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Matches anywhere in a log line, for path parts that do not come first, such as the "/index/"
  // of pager pages.
  size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Asks the inner store directly, so the check leaves the log alone and shows what really landed
  // rather than what was attempted.
  bool exists(const std::string& path) { return inner_->head(path).has_value(); }

 private:
  static std::string text(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }
  mutable std::mutex mutex_;
  uint64_t puts_ = 0;
  std::vector<std::string> calls_;
};

// One Item of this shape is two f32 values, 8 bytes. `item` builds payloads of that size, and the
// drain test sends 3 bytes to provoke a schema error.
TypedArrayDeclaration pair_f32() {
  DenseArrayDescriptor d;
  d.shape = {2};
  return d;
}

// Derives the Track kind from the object kind so that the two agree: Constant gives Constant,
// TimeBucketedBatch gives Continuous, and the rest, including the default Unbucketed, gives Event.
// The "event" in the hand-built `StagedTrack` further down relies on that default. If `create`
// refuses a pair, `value()` throws and the test fails at once.
SchemaField array_field(std::string name, ObjectKind object = ObjectKind::Unbucketed, bool required = false) {
  const TrackKind track = object == ObjectKind::Constant            ? TrackKind::Constant
                          : object == ObjectKind::TimeBucketedBatch ? TrackKind::Continuous
                                                                    : TrackKind::Event;
  return SchemaField{std::move(name), required,
                     FieldKind::Array{ArrayFieldKind::create(pair_f32(), track, object).value()}};
}
SchemaField scalar_field(std::string name, bool required = false) {
  return test::scalar_field(std::move(name), ScalarType::Int, required);
}
SchemaField image_field(std::string name) { return test::image_field(std::move(name), "png", false); }
SchemaField embedding_field(std::string name) { return test::embedding_field(std::move(name), 2, "kelvora.lsh-cosine", false); }
SchemaField text_field(std::string name) { return test::text_field(std::move(name), false); }
using test::schema_of;

SampleValue int_value(int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; }

// Two little-endian f32 values: the payload of one `pair_f32` item.
SampleValue item(uint8_t seed) { return SampleValue::Array{{seed, 0, 0x80, 0x3f, 0, 0, 0, 0x40}}; }

// Without an anchor the append synthesizes one. With an anchor and no fields the Sample still
// counts in the batch and still has its anchor checked, which several cases below use.
Sample sample(std::optional<uint64_t> anchor, std::vector<std::pair<std::string, SampleValue>> fields) {
  Sample s;
  s.anchor = anchor;
  for (auto& [name, value] : fields) s.fields.emplace(name, std::move(value));
  return s;
}

// Samples carrying `field` at each anchor.
std::vector<Sample> items_at(const std::string& field, const std::vector<uint64_t>& anchors) {
  std::vector<Sample> out;
  // The payload seed is the anchor's low byte, so anchors 256 apart carry identical bytes and hash
  // to the same address. Anchor 0x1234, for example, gives seed 0x34. Tell Items apart by anchor,
  // not by payload.
  for (uint64_t a : anchors) out.push_back(sample(a, {{field, item(static_cast<uint8_t>(a))}}));
  return out;
}

// The anchors of a typed-array Track with an inline index, in stored order.
std::vector<uint64_t> inline_anchors(const Track& track) {
  std::vector<uint64_t> out;
  const auto* entries = track.object_index.get<TrackEntries>();
  // A paged index has no inline entries and comes back as an empty list, just like an empty Track.
  // Callers compare with the exact anchors they expect, so a Track that unexpectedly turned paged
  // fails there.
  if (entries == nullptr) return out;
  if (const auto* items = entries->get<std::vector<UnbucketedEntry>>()) {
    for (const auto& e : *items) out.push_back(e.time_anchor);
  }
  if (const auto* batched = entries->get<std::vector<TimeBatchEntry>>()) {
    // A batch entry made by these appends holds one Item and covers [a, a + 1), so its start is
    // the Item's anchor.
    for (const auto& e : *batched) out.push_back(e.t_start);
  }
  return out;
}

class AppendCoreTest : public ::testing::Test {
 protected:
  // `create` uses whatever store this holds at the time of the call. Tests that loop over cases
  // assign a new one first, so that objects, logged calls and failure switches from the previous
  // case do not carry over.
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>();

  // Creating a Dataset writes objects of its own. Resetting the log afterwards makes the counts in
  // a test cover only what follows.
  std::unique_ptr<Dataset> create(Schema schema, std::string name = "main") {
    auto ds = test::create_dataset(store, std::move(schema), kNonce, std::move(name));
    store->reset_counts();
    return ds;
  }

  // The field's current Track, through the handle's cache.
  static std::shared_ptr<const Track> track_of(const Dataset& ds, const std::string& field) {
    return test::field_track(ds, field);
  }

  // Publishes a registry patch (and an entity key index) as the next
  // Manifest of `ds`.
  static void publish_registry(Dataset& ds, std::string key, CborValue value,
                               std::optional<Multihash> entity_keys = std::nullopt) {
    RegistryEntries upserts;
    // With an empty key the patch has no entries, and the published Manifest differs only by the
    // entity key index. The keyed-dataset cases use it that way.
    if (!key.empty()) upserts.emplace_back(std::move(key), std::move(value));
    RegistryPatch patch = RegistryPatch::upserts(std::move(upserts)).value();
    WriteQueue queue("test");
    auto done = ds.commit_staged("test", &patch, queue, entity_keys);
    // A fatal assertion leaves only this helper. The calling test records the failure but carries
    // on.
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // Goes through the public `append`, so the frame with its drain is part of what is tested,
  // unlike the tests that call `append_many` or `append_typed_array_field` with a guard of their
  // own. It commits unless told otherwise, so a successful run that grew a Track also publishes a
  // Manifest.
  static Result<uint64_t, DatasetError> run(Dataset& ds, std::vector<Sample> batch,
                                            AppendOrigin origin = AppendOrigin::Plain, bool commit = true) {
    return ds.append(std::move(batch), {.commit = commit, .embedding_specs = nullptr, .origin = origin});
  }
};

// The core's refusals and passes, in step order. Every refusal here comes
// before any object is written.
TEST_F(AppendCoreTest, SpineEdgeCases) {
  // `setup` runs on the freshly created Dataset, before the "before" state is recorded; `batch` is
  // called last. An error may hold the placeholders {bound} and {empty}, or be {conflict} as a
  // whole. The loop below fills those in, since Track addresses are known only once the Dataset
  // exists.
  struct Case {
    const char* name;
    std::vector<SchemaField> fields;
    std::function<void(Dataset&)> setup;
    std::function<std::vector<Sample>()> batch;
    AppendOrigin origin;
    // Empty: the append succeeds.
    std::string error;
    // The refusal comes after the typed-array phase wrote its objects, so
    // the frame drains the store.
    bool after_writes = false;
  };
  const auto arr_only = [] { return std::vector<SchemaField>{array_field("arr"), array_field("arr2")}; };
  const auto none = [](Dataset&) {};
  const std::vector<Case> cases = {
      {"mixed anchors, 2 of 3", arr_only(), none,
       [] {
         // Samples 0 and 2 have anchors and sample 1 has none, hence "2 of 3". The count is of the
         // explicit anchors, not of the missing ones.
         return std::vector<Sample>{sample(1, {{"arr", item(1)}}), sample(std::nullopt, {{"arr", item(2)}}),
                                    sample(3, {{"arr", item(3)}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: append_many: 2 of 3 samples carry an explicit `time_anchor`; a batch must have "
       "all-or-nothing explicit anchors (no mixing)."},
      {"text value at sample 0",
       {array_field("arr"), text_field("caption")},
       none,
       [] {
         // The schema may declare a text field; it is a value sent for it that is refused. The
         // text names the sample index and the field.
         return std::vector<Sample>{sample(1, {{"caption", SampleValue::Text{"hi"}}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 0 field `caption` (text): not yet implemented (planned for Phase 1.6): Text Field "
       "kind in append_many \u2014 array+embedding+image+audio+video+scalar are supported today"},
      {"pending typed buffer", arr_only(),
       [](Dataset& ds) {
         // A registry entry holding `hot_shard` bytes is what makes a typed buffer count as
         // pending. The key names a field `x` that this schema does not declare, and the batch
         // carries only `arr`, so the refusal concerns the Dataset as a whole and not the fields
         // being sent.
         CborValue::Map entry;
         entry.emplace_back(CborValue::text("hot_shard"), CborValue::bytes({1, 2, 3}));
         publish_registry(ds, "scalar.int.field=x", CborValue::map(std::move(entry)));
       },
       [] { return items_at("arr", {1}); }, AppendOrigin::Plain,
       "config: flush_hot before cold append: typed scalar HotShard is pending"},
      {"pending typed buffer, entity origin", arr_only(),
       [](Dataset& ds) {
         // The same pending entry as in the case before, but the Entity origin is let through. The
         // pair pins down that this refusal depends on the origin.
         CborValue::Map entry;
         entry.emplace_back(CborValue::text("hot_shard"), CborValue::bytes({1, 2, 3}));
         publish_registry(ds, "scalar.int.field=x", CborValue::map(std::move(entry)));
       },
       [] { return items_at("arr", {1}); }, AppendOrigin::Entity, ""},
      {"keyed dataset, plain append", arr_only(),
       [](Dataset& ds) { publish_registry(ds, "", CborValue::null(), Multihash::hash_bytes(ByteView())); },
       [] { return items_at("arr", {1}); }, AppendOrigin::Plain,
       "config: keyed Dataset: use entity operations instead of append"},
      {"keyed dataset, entity origin", arr_only(),
       [](Dataset& ds) { publish_registry(ds, "", CborValue::null(), Multihash::hash_bytes(ByteView())); },
       [] { return items_at("arr", {1}); }, AppendOrigin::Entity, ""},
      {"stale cache", arr_only(),
       [](Dataset& ds) {
         // Changes the binding in this handle's cache and leaves the published Manifest alone, so
         // the two name different Tracks. Growing the cached one and publishing it would drop what
         // the bound one holds, hence a refusal before any write.
         test::rebind_track(ds, "arr", Multihash::hash_bytes(ByteView()));
       },
       [] { return items_at("arr", {1}); }, AppendOrigin::Plain,
       "protocol: append: field `arr` is bound to Track {bound} but this handle's cache names {empty}; "
       "appending would grow the cached version and then replace the bound one with it, discarding whatever the "
       "bound version holds (stale handle? reopen and retry)"},
      {"staged chain on another parent", arr_only(),
       [](Dataset& ds) {
         // The Track address in this staged work is the right one, but the Manifest it claims to
         // start from is not the current one. The append must answer with a publish conflict
         // instead of growing a chain that belongs to another parent.
         ds.staged().chain.insert_or_assign(
             "arr", append::StagedFieldWork{ds.view()->field_tracks.at("arr").track, Multihash::hash_bytes(ByteView())});
       },
       [] { return items_at("arr", {1}); }, AppendOrigin::Plain, "{conflict}"},
      {"missing FieldTrack of an unsent scalar field",
       {array_field("arr"), scalar_field("s")},
       [](Dataset& ds) { test::unbind_field(ds, "s"); },
       [] { return items_at("arr", {1}); },
       AppendOrigin::Plain,
       "config: scalar field `s` has no FieldTrack",
       true},
      {"missing FieldTrack of an unsent image field",
       {array_field("arr"), image_field("cam")},
       [](Dataset& ds) { test::unbind_field(ds, "cam"); },
       [] { return items_at("arr", {1}); },
       AppendOrigin::Plain,
       "config: blob field `cam` has no FieldTrack \u2014 was Dataset opened correctly?"},
      {"required scalar absent from a flush",
       {array_field("arr"), scalar_field("s", true)},
       none,
       [] {
         // `s` is required and no sample carries it. A flush is let through, while the same batch
         // sent as a plain append in the next case is refused.
         return items_at("arr", {1, 2});
       },
       AppendOrigin::HotShardFlush,
       ""},
      {"required scalar absent from a plain append",
       {array_field("arr"), scalar_field("s", true)},
       none,
       [] {
         return items_at("arr", {1, 2});
       },
       AppendOrigin::Plain,
       "Sample missing required field `s`"},
      {"u64::MAX on a typed-array sample", arr_only(), none,
       [] {
         // The index in the text is the position in the batch: anchor 5 at sample 0 is fine and
         // sample 1 is named. Typed arrays have their own wording here; the scalar, image and
         // embedding cases below share another.
         return items_at("arr", {5, kMax});
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 1 typed-array time_anchor is u64::MAX and cannot form a non-empty extent"},
      {"u64::MAX on a scalar sample",
       {array_field("arr"), scalar_field("s")},
       none,
       [] {
         // `u64::MAX` is also above the 2^63 - 2 limit of the last case, yet the expected text is
         // the one about the extent. A value at this anchor therefore has to meet the extent check
         // first.
         return std::vector<Sample>{sample(4, {{"arr", item(1)}}),
                                    sample(kMax, {{"s", SampleValue::Scalar{ScalarValue::integer(7)}}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 1 time_anchor is u64::MAX and cannot form a non-empty extent"},
      {"u64::MAX on an image sample",
       {array_field("arr"), image_field("cam")},
       none,
       [] {
         return std::vector<Sample>{sample(kMax, {{"cam", SampleValue::Image{{1, 2}}}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"},
      {"u64::MAX on an embedding sample",
       {array_field("arr"), embedding_field("emb")},
       none,
       [] {
         return std::vector<Sample>{sample(kMax, {{"emb", SampleValue::Embedding{"kelvora.lsh-cosine", {1, 0}}}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"},
      {"one anchor in two typed-array fields", arr_only(), none,
       [] {
         // Two different typed-array fields collide here because a row can address only one array
         // Item at an anchor within a batch. Scalar and image values may share the anchor with an
         // Item, as the next case shows.
         return std::vector<Sample>{sample(8, {{"arr", item(1)}}), sample(8, {{"arr2", item(2)}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: typed-array append repeats time_anchor 8; the Dataset row model cannot address two array "
       "Items at one anchor"},
      // Samples may share an anchor as long as no field is sent twice there.
      {"one anchor, disjoint fields",
       {array_field("arr"), scalar_field("s"), scalar_field("t"), image_field("cam")},
       none,
       [] {
         // Four samples share anchor 8, but they carry `arr`, `s`, nothing, and `t` with `cam`, so
         // no field repeats there. The second `s` sits at anchor 9. The append returns 5, since it
         // counts samples and not values, the empty one included.
         return std::vector<Sample>{sample(8, {{"arr", item(1)}}), sample(8, {{"s", int_value(1)}}), sample(8, {}),
                                    sample(9, {{"s", int_value(2)}}),
                                    sample(8, {{"t", int_value(3)}, {"cam", SampleValue::Image{{1, 2}}}})};
       },
       AppendOrigin::Plain,
       ""},
      {"one anchor, one field twice",
       {array_field("arr"), scalar_field("s"), scalar_field("t")},
       none,
       [] {
         // Walking the batch in order, the first repeat is met at sample 3, which sends `s` at 9
         // after sample 1 did. Sample 4 repeats both `s` and `t` at 8 but comes later. So the
         // repeat that completes first is reported, not the one at the lowest anchor or with the
         // earliest first carrier.
         return std::vector<Sample>{sample(8, {{"t", int_value(1)}}), sample(9, {{"s", int_value(2)}}),
                                    sample(8, {{"s", int_value(3)}}), sample(9, {{"s", int_value(4)}}),
                                    sample(8, {{"s", int_value(5)}, {"t", int_value(6)}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: append_many: samples 1 and 3 both carry field `s` at time_anchor 9; a field holds one "
       "value per anchor, so send it once"},
      {"one anchor, two fields twice in one sample",
       {array_field("arr"), scalar_field("s"), scalar_field("t")},
       none,
       [] {
         // Sample 2 repeats both of its fields. `s` is reported, with sample 1, although `t` was
         // first carried by the earlier sample 0: inside one sample the field order decides, not
         // the age of the first carrier.
         return std::vector<Sample>{sample(8, {{"t", int_value(1)}}), sample(8, {{"s", int_value(2)}}),
                                    sample(8, {{"s", int_value(3)}, {"t", int_value(4)}})};
       },
       AppendOrigin::Plain,
       "schema mismatch: append_many: samples 1 and 2 both carry field `s` at time_anchor 8; a field holds one "
       "value per anchor, so send it once"},
      {"one anchor in an entity write",
       {array_field("arr"), scalar_field("s")},
       none,
       [] {
         // Both samples send the same value, and the write is still refused: the check looks at
         // field and anchor, not at the value. The Entity origin, which skips the pending-buffer
         // and keyed checks, does not skip this one.
         return std::vector<Sample>{sample(8, {{"s", int_value(1)}}), sample(8, {{"s", int_value(1)}})};
       },
       AppendOrigin::Entity,
       "schema mismatch: append_many: samples 0 and 1 both carry field `s` at time_anchor 8; a field holds one "
       "value per anchor, so send it once"},
      // A flush passes on what the hot append checked when it buffered it.
      {"one anchor and 2^63 in a flush", arr_only(), none,
       [] {
         // 2^63 is above the limit that the next case applies to a plain append, but a flush lets
         // it by. No sample carries a field, so there is no Track to grow.
         return std::vector<Sample>{sample(8, {}), sample(8, {}), sample(uint64_t{1} << 63, {})};
       },
       AppendOrigin::HotShardFlush, ""},
      {"anchor 2^63 - 1", arr_only(), none,
       [] {
         // An Item at 2^63 - 2 ends at 2^63 - 1, where reads stop, so that is the largest anchor
         // allowed and this one is a single step too far. The sample carries no field and is
         // refused all the same.
         return std::vector<Sample>{sample(5, {}), sample((uint64_t{1} << 63) - 1, {})};
       },
       AppendOrigin::Plain,
       "schema mismatch: sample 1 time_anchor 9223372036854775807 is above 9223372036854775806, the largest anchor "
       "reads serve (they end at 2^63 - 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FaultyStore>();
    auto ds = create(schema_of(c.fields));
    c.setup(*ds);
    // Taken after `setup`, so that a cache the case has bent on purpose is the baseline. The later
    // comparison then shows changes made by the append alone.
    const FieldTrackMap bindings_before = ds->view()->field_tracks;
    const auto current_before = ds->view()->current_manifest;
    std::string expected = c.error;
    if (expected.find("{bound}") != std::string::npos) {
      // {bound} is what the published head names for `arr`, and {empty} is what this handle's
      // cache names. Reading them from the two sources the core compares also checks that the
      // message puts them in the right order. Both placeholders are 7 characters long, the length
      // passed to `replace`; change it if one is renamed.
      const auto head = ds->load_current_manifest().value();
      Multihash bound = Multihash::hash_bytes(ByteView());
      for (const TrackEntry& e : head.manifest->tracks.as_lineage()->active) {
        if (e.field == "arr") bound = e.address;
      }
      const Multihash other = ds->view()->field_tracks.at("arr").track;
      expected.replace(expected.find("{bound}"), 7, bound.to_base32());
      expected.replace(expected.find("{empty}"), 7, other.to_base32());
    }
    if (expected == "{conflict}") expected = DatasetError::publish_conflict("main").display();
    // Some setups publish a Manifest, and its puts must not count as writes of the refused append.
    store->reset_counts();
    std::vector<Sample> batch = c.batch();
    // The batch is moved into the call below, so its size has to be read first.
    const uint64_t size = batch.size();
    auto r = run(*ds, std::move(batch), c.origin);
    if (expected.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The result counts the samples handed in, including those without a field.
      EXPECT_EQ(*r, size);
      // Whatever grew was published by the commit.
      EXPECT_EQ(ds->view()->current_manifest != current_before, store->count("put") > 0);
      // A commit publishes what was staged and leaves nothing behind for the next one.
      EXPECT_TRUE(ds->staged().tracks.empty());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), expected);
    // Nothing was written, so nothing was drained; or the writes were
    // drained. The handle is as it was either way.
    EXPECT_EQ(store->count("put") > 0, c.after_writes);
    // One flush when the refusal came after puts, none otherwise. A failed append therefore costs
    // a drain only when there is something to drain.
    EXPECT_EQ(store->count("flush"), c.after_writes ? 1u : 0u);
    EXPECT_EQ(ds->view()->field_tracks, bindings_before);
    EXPECT_TRUE(ds->staged().tracks.empty());
  }
}

// The first append leaves one staged Track. An empty batch with commit on must not publish it as a
// side effect: the current Manifest stays, no call reaches the store through either pass of the
// loop, and the Track is still staged at the end.
TEST_F(AppendCoreTest, EmptyBatchTouchesNothingEvenWithCommitOn) {
  auto ds = create(schema_of({array_field("arr")}));
  ASSERT_TRUE(ds->append(items_at("arr", {1}), {.commit = false}).has_value());
  const auto before = ds->view()->current_manifest;
  store->reset_counts();
  for (bool commit : {true, false}) {
    auto r = ds->append({}, {.commit = commit});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, 0u);
  }
  EXPECT_EQ(store->count(""), 0u);
  EXPECT_EQ(ds->view()->current_manifest, before);
  EXPECT_EQ(ds->staged().tracks.size(), 1u);
}

TEST_F(AppendCoreTest, NoPublishedManifestRefusesBeforeAnyRead) {
  auto created = create(schema_of({array_field("arr")}));
  // This handle has the schema and timeline of a real Dataset but no current Manifest. The
  // bindings are copied in on the next line, so the refusal cannot be put down to a missing
  // FieldTrack.
  Dataset bare(store, RefName::parse("main").value(), created->view()->schema, created->view()->timeline, std::nullopt);
  test::set_field_bindings(bare, created->view()->field_tracks);
  auto r = run(bare, items_at("arr", {1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "config: append: this Dataset has published no Manifest, so there is no binding to append "
            "to. Create the Space first \u2014 an append grows a published Track and does not plant one");
  EXPECT_EQ(store->count(""), 0u);
}

// The batch takes one base from the clock and adds 1000 ns per sample, giving base, base + 1000
// and base + 2000. Only the first anchor can be held between the two clock readings; the later
// ones may lie past `after` when the append runs quickly.
TEST_F(AppendCoreTest, SynthesizedAnchorsAreOneMicrosecondApart) {
  auto ds = create(schema_of({array_field("arr")}));
  const uint64_t before = util::now_unix_nanos();
  std::vector<Sample> batch;
  for (uint8_t i = 0; i < 3; ++i) batch.push_back(sample(std::nullopt, {{"arr", item(i)}}));
  ASSERT_TRUE(run(*ds, std::move(batch)).has_value());
  const uint64_t after = util::now_unix_nanos();
  const std::vector<uint64_t> anchors = inline_anchors(*track_of(*ds, "arr"));
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_GE(anchors[0], before);
  EXPECT_LE(anchors[0], after);
  EXPECT_EQ(anchors[1], anchors[0] + 1000);
  EXPECT_EQ(anchors[2], anchors[0] + 2000);
}

// Commit off twice, then commit: the Ref stays until the commit, which
// publishes one Manifest naming the Track the second append grew.
TEST_F(AppendCoreTest, StagedChainPublishesTheLastTrack) {
  auto ds = create(schema_of({array_field("arr")}));
  const auto parent = ds->view()->current_manifest;
  ASSERT_TRUE(ds->append(items_at("arr", {10, 11}), {.commit = false}).has_value());
  // With commit off the handle's own binding already moves to the grown Track. The next append
  // relies on this: it extends that Track and not the published one.
  const Multihash first = ds->view()->field_tracks.at("arr").track;
  {
    auto again = ds->append(items_at("arr", {12}), {.commit = false});
    ASSERT_TRUE(again.has_value()) << again.error().display();
  }
  const Multihash second = ds->view()->field_tracks.at("arr").track;
  EXPECT_NE(first, second);
  EXPECT_EQ(ds->view()->current_manifest, parent);
  EXPECT_EQ(store->count("put manifests/"), 0u);
  EXPECT_EQ(ds->staged().tracks.at("arr").track, second);
  // Coverage is half-open, so anchors 10, 11 and 12 give [10, 13). It spans both staged appends,
  // not just the last.
  EXPECT_EQ(ds->staged().tracks.at("arr").coverage, (ResolvedTrackEntry::Coverage{10, 13}));

  ASSERT_TRUE(ds->commit().has_value());
  EXPECT_EQ(store->count("put manifests/"), 1u);
  const auto head = ds->load_current_manifest().value();
  const auto& active = head.manifest->tracks.as_lineage()->active;
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].address, second);
  EXPECT_EQ(active[0].coverage, (std::pair<uint64_t, uint64_t>{10, 13}));
  EXPECT_EQ(inline_anchors(*track_of(*ds, "arr")), (std::vector<uint64_t>{10, 11, 12}));

  // The chain starts again from the published binding.
  ASSERT_TRUE(ds->append(items_at("arr", {13})).has_value());
  EXPECT_EQ(inline_anchors(*track_of(*ds, "arr")), (std::vector<uint64_t>{10, 11, 12, 13}));
  // A fresh handle knows only what was published, so equal addresses here show that the commit
  // reached the Ref and not merely this handle's cache.
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ((*reopened)->view()->field_tracks.at("arr").track, ds->view()->field_tracks.at("arr").track);
}

// Image payloads go through the Fragment path: one entry per carried sample,
// bound with the typed arrays of the same batch in one Manifest, and grown
// again by a staged append.
TEST_F(AppendCoreTest, ImagePayloadsGrowTheirFragmentTrack) {
  auto ds = create(schema_of({array_field("arr"), image_field("cam")}));
  std::vector<Sample> batch;
  // The anchors come out of order and the entries are expected sorted. Each image has as many
  // bytes as its anchor, so a `byte_size` that does not match `t_start` would reveal entries and
  // payloads that were paired wrongly.
  for (uint64_t a : {30, 10, 20}) {
    batch.push_back(sample(a, {{"arr", item(static_cast<uint8_t>(a))},
                               {"cam", SampleValue::Image{std::vector<uint8_t>(a, static_cast<uint8_t>(a))}}}));
  }
  // This sample has no image. The append counts 4 samples while `cam` gets 3 entries, and its
  // coverage ends at 31 and not at 41: each Track's coverage comes from the samples that carry its
  // field.
  batch.push_back(sample(40, {{"arr", item(40)}}));
  auto done = ds->append(std::move(batch));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(*done, 4u);

  // The lambda returns a value, so it cannot use fatal assertions. It records a failure for a
  // missing index or list and returns an empty result, which the comparison at the call then
  // reports as well.
  const auto entries_of = [&] {
    const auto* index = track_of(*ds, "cam")->object_index.get<TrackEntries>();
    EXPECT_NE(index, nullptr);
    const auto* list = index != nullptr ? index->get<std::vector<FragmentEntry>>() : nullptr;
    EXPECT_NE(list, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (list != nullptr) {
      for (const FragmentEntry& e : *list) {
        EXPECT_EQ(e.t_end, e.t_start + 1);
        out.emplace_back(e.t_start, e.byte_size);
      }
    }
    return out;
  };
  EXPECT_EQ(entries_of(), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 10}, {20, 20}, {30, 30}}));
  const auto head = ds->load_current_manifest().value();
  // Without this flag the loop would pass silently if the Manifest did not bind `cam` at all.
  bool bound = false;
  for (const auto& b : head.manifest->tracks.as_lineage()->active) {
    if (b.field != "cam") continue;
    bound = true;
    EXPECT_EQ(b.address, ds->view()->field_tracks.at("cam").track);
    EXPECT_EQ(b.coverage, (std::pair<uint64_t, uint64_t>{10, 31}));
  }
  EXPECT_TRUE(bound);

  // Anchor 5 lies before the entries already held, so the new one has to be merged in at the
  // front, with its one-byte payload giving the pair {5, 1}.
  ASSERT_TRUE(ds->append({sample(5, {{"cam", SampleValue::Image{{7}}}})}, {.commit = false}).has_value());
  ASSERT_TRUE(ds->commit().has_value());
  EXPECT_EQ(entries_of(), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 1}, {10, 10}, {20, 20}, {30, 30}}));
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ((*reopened)->view()->field_tracks.at("cam").track, ds->view()->field_tracks.at("cam").track);
}

// Scalar values go through the scalar path: the grown Track is bound with
// the batch's coverage, and a staged append grows it again.
TEST_F(AppendCoreTest, ScalarValuesGrowTheirTrack) {
  auto ds = create(schema_of({array_field("arr"), scalar_field("n")}));
  const Multihash empty = ds->view()->field_tracks.at("n").track;
  std::vector<Sample> batch;
  for (uint64_t a : {10, 20, 30}) {
    // Value 5 occurs at anchors 10 and 30 and value 7 at 20, so the batch holds both a repeated
    // value and a distinct one.
    batch.push_back(sample(a, {{"arr", item(static_cast<uint8_t>(a))},
                               {"n", SampleValue::Scalar{ScalarValue::integer(a == 20 ? 7 : 5)}}}));
  }
  auto done = ds->append(std::move(batch));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // Reads the coverage from the published Manifest and checks on the way that the handle's cache
  // names the same Track. An unbound `n` is reported with `ADD_FAILURE`, because a lambda that
  // returns a value cannot use a fatal assertion.
  const auto coverage_of = [&](const Dataset& d) {
    const auto head = d.load_current_manifest().value();
    for (const auto& b : head.manifest->tracks.as_lineage()->active) {
      if (b.field == "n") {
        EXPECT_EQ(b.address, d.view()->field_tracks.at("n").track);
        return b.coverage;
      }
    }
    ADD_FAILURE() << "n is not bound";
    return std::pair<uint64_t, uint64_t>{};
  };
  EXPECT_NE(ds->view()->field_tracks.at("n").track, empty);
  EXPECT_EQ(coverage_of(*ds), (std::pair<uint64_t, uint64_t>{10, 31}));

  ASSERT_TRUE(
      ds->append({sample(40, {{"n", SampleValue::Scalar{ScalarValue::integer(9)}}})}, {.commit = false}).has_value());
  ASSERT_TRUE(ds->commit().has_value());
  // The staged append at 40 moves the end from 31 to 41 and the start stays at 10, so the new
  // coverage joins the old one and does not replace it.
  EXPECT_EQ(coverage_of(*ds), (std::pair<uint64_t, uint64_t>{10, 41}));
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ((*reopened)->view()->field_tracks.at("n").track, ds->view()->field_tracks.at("n").track);
}

// Every kind in one batch: embedding, image, typed-array and scalar fields
// all grow, and one Manifest binds the four Tracks with the batch's coverage.
TEST_F(AppendCoreTest, EveryKindGrowsInOneBatch) {
  auto ds = create(schema_of({array_field("arr"), embedding_field("emb"), image_field("cam"), scalar_field("n")}));
  const FieldTrackMap before = ds->view()->field_tracks;
  std::vector<Sample> batch;
  // Both samples carry all four fields, so the Tracks share one coverage: 100 up to 200 + 1.
  for (uint64_t a : {100, 200}) {
    batch.push_back(sample(a, {{"arr", item(static_cast<uint8_t>(a))},
                               {"emb", SampleValue::Embedding{"kelvora.lsh-cosine", {a == 100 ? 1.0F : -1.0F, 0.5F}}},
                               {"cam", SampleValue::Image{{1, 2, 3}}},
                               {"n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a))}}}));
  }
  auto done = ds->append(std::move(batch));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const auto head = ds->load_current_manifest().value();
  const auto& active = head.manifest->tracks.as_lineage()->active;
  // Fixes the number before the loop, which would otherwise not notice a field that is missing
  // from the Manifest.
  ASSERT_EQ(active.size(), 4u);
  for (const auto& b : active) {
    SCOPED_TRACE(b.field);
    EXPECT_NE(b.address, before.at(b.field).track);
    EXPECT_EQ(b.address, ds->view()->field_tracks.at(b.field).track);
    EXPECT_EQ(b.coverage, (std::pair<uint64_t, uint64_t>{100, 201}));
  }
  // Appending grows the embedding Track but leaves the index recorded in its binding as it was.
  EXPECT_EQ(ds->view()->field_tracks.at("emb").index, before.at("emb").index);
  EXPECT_TRUE(ds->staged().tracks.empty());
}

// The frame: identity refusals before any write, and the drain after a
// failure that followed a direct put.
TEST_F(AppendCoreTest, FrameDrainsOnlyAfterADirectPut) {
  {
    auto ds = create(schema_of({array_field("arr"), scalar_field("s")}));
    const IdentityMap undeclared = {{"nope", Multihash::hash_bytes(ByteView())}};
    const IdentityMap scalar = {{"s", Multihash::hash_bytes(ByteView())}};
    struct Refusal {
      const IdentityMap* specs;
      std::string error;
    };
    // Both refusals concern the identity map and not the batch, which is valid. The first map
    // names a field the schema lacks, the second a field that exists but is no embedding.
    for (const Refusal& c :
         {Refusal{&undeclared, "schema mismatch: append embedding identity names undeclared field `nope`"},
          Refusal{&scalar, "schema mismatch: append embedding identity names non-embedding field `s`"}}) {
      auto r = ds->append(items_at("arr", {1}), {.embedding_specs = &*c.specs});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
    // A Schema error in the core: the guard exists but was never armed.
    auto r = run(*ds, {sample(1, {{"arr", SampleValue::Array{{1, 2, 3}}}})});
    ASSERT_FALSE(r.has_value());
    // The log was last cleared when the Dataset was created, so this one check covers both
    // identity refusals and the 3-byte payload.
    EXPECT_EQ(store->count(""), 0u);
  }
  struct Case {
    const char* name;
    bool flush_fails;
  };
  for (const Case& c : {Case{"flush succeeds", false}, Case{"flush fails", true}}) {
    SCOPED_TRACE(c.name);
    // The Items land; the Track's put fails. The core's own error first, on
    // a store of its own.
    store = std::make_shared<FaultyStore>();
    // Calls the core directly with a guard owned by the test. This yields the bare error to
    // compare with, and shows the split of work: the core marks the guard once an Item is put and
    // does not flush; draining is the frame's part.
    auto bare = create(schema_of({array_field("arr")}));
    store->fail_path_part = "/track/";
    DrainGuard bare_guard(store, "append");
    auto core_error = bare->append_many(bare_guard, items_at("arr", {1, 2}), AppendOrigin::Plain, true);
    ASSERT_FALSE(core_error.has_value());
    EXPECT_TRUE(bare_guard.direct_write.load());
    EXPECT_EQ(store->count("flush"), 0u);

    store = std::make_shared<FaultyStore>();
    // The same schema, batch and failing path as above on a fresh store, so the core fails in the
    // same way and any difference in the result comes from the frame.
    auto ds = create(schema_of({array_field("arr")}));
    const FieldTrackMap before = ds->view()->field_tracks;
    store->fail_path_part = "/track/";
    store->fail_flush = c.flush_fails;
    auto r = run(*ds, items_at("arr", {1, 2}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(store->count("flush"), 1u);
    // After a successful drain the caller gets the core's error unchanged. If the drain fails too,
    // the error becomes a connector error whose text holds both, the original failure first, so
    // neither is lost.
    if (!c.flush_fails) {
      EXPECT_EQ(r.error(), core_error.error());
    } else {
      EXPECT_EQ(r.error().kind(), DatasetError::Kind::Connector);
      EXPECT_EQ(r.error().display(), "connector: append: " + core_error.error().display() +
                                         "; additionally, draining the connector after that failure failed: "
                                         "backend error: flush lost. Nothing was published and the ref did not move");
    }
    // The Items may have landed, but the handle still names the Track it had before and nothing is
    // staged, so a later append starts from the same state.
    EXPECT_EQ(ds->view()->field_tracks, before);
    EXPECT_TRUE(ds->staged().tracks.empty());
  }
}

// The Fragment and scalar form checks the core applies before their paths.
TEST(AppendCoreForms, FragmentAndScalarTrackForms) {
  const Multihash h = Multihash::hash_bytes(ByteView());
  const PagedReference paged{h, 1, 1, 1, 256};
  const ScalarBucketEntry bucket{Bytes(), 0, 1, h, std::nullopt, std::nullopt};
  // The three strings are the expected outcomes for one index read as a Fragment field, a bitmap
  // scalar field and a B-tree scalar field. An empty string means the form is accepted.
  struct Case {
    const char* name;
    ObjectIndex index;
    std::string fragment;
    std::string scalar_bitmap;
    std::string scalar_btree;
  };
  // Shared by the paged index and the hot overlay, which a scalar field refuses with the same
  // words for bitmap and B-tree alike. A Fragment field accepts the paged one.
  const std::string pager_text = "protocol: scalar field points at a time-keyed pager or unresolved hot overlay";
  const std::vector<Case> cases = {
      {"empty fragment list", TrackEntries(std::vector<FragmentEntry>{}), "",
       "protocol: expected ScalarBucket track, got fragment", "protocol: expected ScalarBucket track, got fragment"},
      {"paged", ObjectIndex(paged), "", pager_text, pager_text},
      {"unbucketed list", TrackEntries(std::vector<UnbucketedEntry>{}),
       "protocol: expected Fragment track, got unbucketed", "protocol: expected ScalarBucket track, got unbucketed",
       "protocol: expected ScalarBucket track, got unbucketed"},
      {"empty scalar buckets", TrackEntries(std::vector<ScalarBucketEntry>{}),
       "protocol: expected Fragment track, got scalar-bucket", "", ""},
      {"scalar buckets", TrackEntries(std::vector<ScalarBucketEntry>{bucket}),
       "protocol: expected Fragment track, got scalar-bucket", "",
       "protocol: B-tree ScalarIndex has a non-empty inline Track"},
      {"scalar B-tree", ObjectIndex(ScalarBTreeReference{h, 1, 1, 1}),
       "protocol: Fragment field resolved to a scalar-only Track",
       "protocol: bitmap ScalarIndex points at a scalar B-tree Track", ""},
      {"hot overlay", ObjectIndex(ObjectIndex::HotOverlay{h, h}),
       "protocol: Fragment field resolved to a scalar-only Track", pager_text, pager_text},
  };
  // Turns success into the empty string, so accepted and refused forms go through the same
  // comparison.
  const auto text = [](const Result<void, DatasetError>& r) { return r ? std::string() : r.error().display(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(append::check_fragment_track_form(c.index)), c.fragment);
    // The flag says whether the field's scalar index is a B-tree: false asks for the bitmap rules,
    // true for the B-tree rules.
    EXPECT_EQ(text(append::check_scalar_track_form(c.index, false)), c.scalar_bitmap);
    EXPECT_EQ(text(append::check_scalar_track_form(c.index, true)), c.scalar_btree);
  }
}

// --- The typed-array path -----------------------------------------------

TEST_F(AppendCoreTest, TypedArrayItemsIndexAndCoverage) {
  // The two object kinds differ in the entry they write to the index. Coverage, order and the path
  // of the stored Item are expected to be the same for both.
  for (ObjectKind kind : {ObjectKind::Unbucketed, ObjectKind::TimeBucketedBatch}) {
    SCOPED_TRACE(kind.as_wire_str());
    store = std::make_shared<FaultyStore>();
    auto ds = create(schema_of({array_field("arr", kind)}));
    // Written in hex because the Item path holds the anchor as 16 zero-padded hex digits, so
    // 0x1234 appears as 0000000000001234 further down.
    const uint64_t a = 0x1234;
    {
      auto first = run(*ds, items_at("arr", {a}));
      ASSERT_TRUE(first.has_value()) << first.error().display();
    }
    auto t = track_of(*ds, "arr");
    EXPECT_EQ(t->t_min, a);
    EXPECT_EQ(t->t_max, a + 1);
    EXPECT_EQ(inline_anchors(*t), std::vector<uint64_t>{a});
    // Rebuilds the payload the append was given. Its hash is both the address in the index entry
    // and part of the Item's path, so one value checks both places.
    const std::vector<uint8_t> payload = item(static_cast<uint8_t>(a)).get<SampleValue::Array>()->payload;
    const Multihash address = Multihash::hash_bytes(payload);
    const auto* entries = t->object_index.get<TrackEntries>();
    ASSERT_NE(entries, nullptr);
    if (kind == ObjectKind::TimeBucketedBatch) {
      const auto& batched = *entries->get<std::vector<TimeBatchEntry>>();
      EXPECT_EQ(batched.at(0), (TimeBatchEntry{a, a + 1, a, address}));
    } else {
      EXPECT_EQ(entries->get<std::vector<UnbucketedEntry>>()->at(0), (UnbucketedEntry{address, a}));
    }
    const std::string item_path =
        ObjectKey::time_batch(ds->view()->timeline, ModalityTag::parse(t->modality).value(), a, address).to_path();
    EXPECT_NE(item_path.find("/0000000000001234/"), std::string::npos);
    // Reads the object back to show that the stored bytes are the bare payload with nothing
    // wrapped around it.
    const auto stored = store->get(item_path, std::nullopt);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::vector<uint8_t>(stored->bytes.view().begin(), stored->bytes.view().end()), payload);

    // Later anchors below the first widen the coverage from both ends.
    {
      // The batch is out of order and straddles the held anchor. The start drops to a - 5, the end
      // rises to a + 10 + 1, and the index is merged into ascending order.
      auto second = run(*ds, items_at("arr", {a + 10, a - 5}));
      ASSERT_TRUE(second.has_value()) << second.error().display();
    }
    t = track_of(*ds, "arr");
    EXPECT_EQ(t->t_min, a - 5);
    EXPECT_EQ(t->t_max, a + 11);
    EXPECT_EQ(inline_anchors(*t), (std::vector<uint64_t>{a - 5, a, a + 10}));
  }
}

TEST_F(AppendCoreTest, TypedArrayRefusesAnchorAlreadyHeldBeforeWriting) {
  auto ds = create(schema_of({array_field("arr")}));
  ASSERT_TRUE(run(*ds, items_at("arr", {5, 6})).has_value());
  store->reset_counts();
  // Anchor 7 is free and comes first, but 6 is held, so the batch is refused as a whole. The check
  // has to finish before the first put, or the Item at 7 would be left in the store with no index
  // naming it.
  auto r = run(*ds, items_at("arr", {7, 6}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "schema mismatch: typed-array append repeats time_anchor 6, which field `arr` already holds; the Dataset "
            "row model cannot address two array Items at one anchor");
  EXPECT_EQ(store->count("put"), 0u);
  EXPECT_EQ(store->count("flush"), 0u);
}

// A plain append that sends a field at an anchor where that field already
// holds a value is refused before any put, for every kind; a typed-array
// field keeps its own text. Fields the anchor does not hold yet are added.
TEST_F(AppendCoreTest, HeldAnchorsAreRefusedBeforeAnyPut) {
  const auto n = [](int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; };
  const auto emb = [] { return SampleValue::Embedding{"kelvora.lsh-cosine", {1.0F, 0.5F}}; };
  // Builds the text shared by scalar, image and embedding fields. `i` is the position in the
  // batch, not in the Track.
  const auto held = [](size_t i, uint64_t a, std::string_view field) {
    return "schema mismatch: append_many: sample " + std::to_string(i) + " time_anchor " + std::to_string(a) +
           " already holds a value of field `" + std::string(field) +
           "`; a field holds one value per anchor, so append at a new anchor";
  };
  struct Case {
    std::string name;
    std::vector<Sample> batch;
    std::string error;  // empty: appended
  };
  std::vector<Case> cases;
  cases.push_back({"scalar", {}, held(1, 10, "n")});
  // Sample 0 at 40 is free and sample 1 at 10 is held, so the expected text names index 1. A check
  // that looked at the first sample alone would miss it.
  cases.back().batch.push_back(sample(40, {{"n", n(2)}}));
  cases.back().batch.push_back(sample(10, {{"n", n(3)}}));
  cases.push_back({"image", {}, held(0, 10, "cam")});
  cases.back().batch.push_back(sample(10, {{"cam", SampleValue::Image{{4}}}}));
  cases.push_back({"embedding", {}, held(0, 30, "emb")});
  cases.back().batch.push_back(sample(30, {{"emb", emb()}}));
  cases.push_back({"same typed-array field", items_at("arr", {20}),
                   "schema mismatch: typed-array append repeats time_anchor 20, which field `arr` already holds; the "
                   "Dataset row model cannot address two array Items at one anchor"});
  // `arr` holds anchor 20 and `arr2` may still be added there. Against stored data only the same
  // field collides, unlike within one batch, where two typed-array fields at one anchor are
  // refused.
  cases.push_back({"other typed-array field", items_at("arr2", {20}), ""});
  cases.push_back({"a field the anchor lacks", {}, ""});
  // Anchor 30 holds an embedding and no `n`, so the value fills a gap in an existing row.
  cases.back().batch.push_back(sample(30, {{"n", n(1)}}));
  cases.push_back({"between held anchors", {}, ""});
  // 25 lies between the held anchors 20 and 30 but no field has a value there, so both values are
  // accepted.
  cases.back().batch.push_back(sample(25, {{"n", n(1)}, {"emb", emb()}}));

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FaultyStore>();
    auto ds = create(schema_of(
        {array_field("arr"), array_field("arr2"), embedding_field("emb"), image_field("cam"), scalar_field("n")}));
    // One batch per kind: a batch sends an embedding field with every sample or none.
    std::vector<std::vector<Sample>> held_batches(3);
    // Builds the state the cases refer to: `n` and `cam` at 10, `arr` at 20, `emb` at 30, and
    // nothing in `arr2`.
    held_batches[0].push_back(sample(10, {{"n", n(1)}, {"cam", SampleValue::Image{{1, 2, 3}}}}));
    held_batches[1].push_back(sample(20, {{"arr", item(20)}}));
    held_batches[2].push_back(sample(30, {{"emb", emb()}}));
    for (auto& b : held_batches) {
      auto done = run(*ds, std::move(b));
      ASSERT_TRUE(done.has_value()) << done.error().display();
    }
    const FieldTrackMap before = ds->view()->field_tracks;
    store->reset_counts();
    // Moves the batch out of the case, which is why the loop takes its cases by non-const
    // reference.
    auto r = run(*ds, std::move(c.batch));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(store->count("put"), 0u);
    EXPECT_EQ(ds->view()->field_tracks, before);
  }
}

// A deleted anchor stays tombstoned, so a Sample appended there would be
// hidden from every read: refused before any put, whatever the batch holds.
TEST_F(AppendCoreTest, DeletedAnchorsAreRefusedBeforeAnyPut) {
  auto ds = create(schema_of({scalar_field("n")}));
  std::vector<Sample> first;
  for (uint64_t a : {10, 20}) first.push_back(sample(a, {{"n", SampleValue::Scalar{ScalarValue::integer(1)}}}));
  ASSERT_TRUE(run(*ds, std::move(first)).has_value());
  // The deletes cover 20, which holds a value, and 30, which never did; a tombstone blocks an
  // append in both cases. They are published apart from `ds`, so the test reopens the Dataset to
  // get a handle that starts from the Manifest with the deletes.
  test::publish_deletes_elsewhere(store, *store, "main", {20, 30});
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  for (uint64_t deleted : {20, 30}) {
    SCOPED_TRACE(deleted);
    store->reset_counts();
    // Neither sample carries a field, so the refusal rests on the anchor alone. The free anchor 40
    // comes first, which makes the reported index 1.
    auto r = run(**reopened, {sample(40, {}), sample(deleted, {})});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "schema mismatch: append_many: sample 1 time_anchor " + std::to_string(deleted) +
                                       " was deleted, and its tombstone would hide a sample appended there; append "
                                       "at a new anchor");
    EXPECT_EQ(store->count("put"), 0u);
  }
  // Anchor 40 on its own is accepted by the same handle, so it was the deleted anchor that sank
  // the batches above, and those refusals left the handle usable.
  ASSERT_TRUE(run(**reopened, {sample(40, {{"n", SampleValue::Scalar{ScalarValue::integer(2)}}})}).has_value());
}

// Only time-batch and unbucketed fields take Items; the refusal comes from
// the Item task, before its put.
TEST_F(AppendCoreTest, TypedArrayUnsupportedObjectKind) {
  auto ds = create(schema_of({array_field("arr")}));
  // The field in the schema is unbucketed. The constant kind is handed straight to the typed-array
  // path in the job, so this reaches the check inside that path without passing the core's own.
  const ArrayFieldKind constant = ArrayFieldKind::create(pair_f32(), TrackKind::Constant, ObjectKind::Constant).value();
  // Eight bytes, the size of one `pair_f32` Item, so the payload length gives no reason of its own
  // to refuse.
  const std::vector<append::TypedArrayPair> pairs = {{5, Bytes::copy_from(std::string_view("12345678"))}};
  DrainGuard guard(store, "append");
  auto r = append::append_typed_array_field(
      *ds, guard, append::TypedArrayFieldJob{"arr", constant, ds->view()->field_tracks.at("arr"), pairs});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "schema mismatch: unsupported typed-array object kind constant");
  EXPECT_EQ(store->count("put"), 0u);
  // The guard is not marked, since the refusal came before a put. A frame around this call would
  // have nothing to drain.
  EXPECT_FALSE(guard.direct_write.load());
}

// A Track whose inline index already repeats an anchor is not extended: the
// new Item is written first and stays unreferenced.
TEST_F(AppendCoreTest, TypedArrayTrackAlreadyRepeatingAnAnchor) {
  auto ds = create(schema_of({array_field("arr")}));
  const std::string field = "arr";
  const FieldTrack binding = ds->view()->field_tracks.at(field);
  const ModalityTag tag = ModalityTag::parse(binding.modality).value();
  const Multihash x = Multihash::hash_bytes(ByteView());
  // Two entries at anchor 3 form an index that an append would not produce, so it is built by
  // hand. Its coverage [3, 4) is right for that anchor; the repeat is the one thing wrong with it.
  Track broken{binding.modality,
               ds->view()->timeline,
               3,
               4,
               TrackEntries(std::vector<UnbucketedEntry>{UnbucketedEntry{x, 3}, UnbucketedEntry{x, 3}}),
               std::nullopt};
  const std::vector<uint8_t> bytes = ds->encode_track(broken).value();
  // The object is stored under the hash of its encoded bytes, and the staged records below name it
  // by that same address, so the append can load it like any other Track.
  const Multihash address = Multihash::hash_bytes(bytes);
  ASSERT_TRUE(store
                  ->put(ObjectKey::track(ds->view()->timeline, tag, address).to_path(),
                        Bytes::copy_from(ByteView(bytes)), PutPrecondition::create_only())
                  .has_value());
  // Stage the broken Track as the field's binding, as an earlier append would.
  ds->staged().published_bases.insert_or_assign(
      field, TrackBindingRecord{ds->view()->timeline, field, binding.modality, binding.track});
  ds->staged().tracks.insert_or_assign(
      field, StagedTrack{field, address, ds->view()->timeline, binding.modality, "event", {3, 4}});
  // The parent must be the current Manifest. With another one the append would stop at the publish
  // conflict shown in `SpineEdgeCases` and not get as far as the index.
  ds->staged().chain.insert_or_assign(field, append::StagedFieldWork{address, *ds->view()->current_manifest});
  // The handle's cache has to name the staged Track as well, since it is the cached binding that
  // an append grows.
  test::rebind_track(*ds, field, address);
  store->reset_counts();

  auto r = run(*ds, items_at(field, {9}), AppendOrigin::Plain, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "protocol: typed-array field `arr` already repeats time anchor 3; refusing to extend an index every "
            "read refuses");
  // The Item at 9 was put before the old index was examined, so it exists although the append
  // failed. Nothing refers to it: both the binding and the staged entry still name the broken
  // Track.
  const Multihash written = Multihash::hash_bytes(item(9).get<SampleValue::Array>()->payload);
  EXPECT_TRUE(store->exists(ObjectKey::time_batch(ds->view()->timeline, tag, 9, written).to_path()));
  EXPECT_EQ(ds->view()->field_tracks.at(field).track, address);
  EXPECT_EQ(ds->staged().tracks.at(field).track, address);

  // The neighbour scans on their own.
  const std::vector<TimeBatchEntry> batched = {{1, 2, 1, x}, {2, 3, 2, x}, {2, 3, 2, x}};
  // The scan compares neighbours, so it relies on entries sorted by anchor. Here the second and
  // third entry both start at 2, and that is the anchor reported.
  EXPECT_EQ(append::repeated_time_anchor_error("f", batched).error().display(),
            "protocol: typed-array field `f` already repeats time anchor 2; refusing to extend an index every "
            "read refuses");
  // The variant for unbucketed entries, with two different anchors. Both entries share one
  // address, which is no repeat: only the anchors count.
  const std::vector<UnbucketedEntry> distinct = {{x, 1}, {x, 2}};
  EXPECT_TRUE(append::repeated_time_anchor_error_2("f", distinct).has_value());
}

// Past 1 MiB the inline index turns into a paged tree; the next append
// extends it copy-on-write and refuses anchors a leaf already holds.
TEST_F(AppendCoreTest, TypedArrayInlineTurnsPagedThenGrowsCopyOnWrite) {
  auto ds = create(schema_of({array_field("arr")}));
  // Each unbucketed entry encodes to about 45 bytes with anchors past 2^32.
  constexpr uint64_t kItems = 26000;
  // At about 45 bytes per entry, 26000 entries come to some 1.17 million bytes, above the
  // 1,048,576 of 1 MiB. Small anchors would encode shorter and could leave the index inline.
  constexpr uint64_t kBase = uint64_t{1} << 40;
  std::vector<uint64_t> anchors(kItems);
  // A step of 2 leaves each odd offset free, so the later append can insert between held anchors.
  for (uint64_t i = 0; i < kItems; ++i) anchors[i] = kBase + 2 * i;
  ASSERT_TRUE(run(*ds, items_at("arr", anchors)).has_value());
  auto t = track_of(*ds, "arr");
  const auto* paged = t->object_index.get<PagedReference>();
  ASSERT_NE(paged, nullptr) << "the index stayed inline";
  EXPECT_EQ(paged->total_items, kItems);
  EXPECT_EQ(t->t_min, kBase);
  // The last anchor is kBase + 2 * 25999 = kBase + 51998, and the half-open end is one more.
  EXPECT_EQ(t->t_max, kBase + 2 * (kItems - 1) + 1);
  // Copied by value: `paged` points into the Track held by `t`, which is replaced further down,
  // and the old root and page count are still needed after that.
  const PagedReference before = *paged;

  store->reset_counts();
  // kBase + 1555 is odd and free, kBase + 1554 is held. The held anchor is found in a leaf of the
  // paged tree, and the batch is refused without a put, just as with an inline index.
  auto held = run(*ds, items_at("arr", {kBase + 2 * 777 + 1, kBase + 2 * 777}));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(), "schema mismatch: typed-array append repeats time_anchor " +
                                        std::to_string(kBase + 2 * 777) +
                                        ", which field `arr` already holds; the Dataset row model cannot address two "
                                        "array Items at one anchor");
  EXPECT_EQ(store->count("put"), 0u);

  // Between held anchors and past the end: a leaf in the middle and the right edge.
  ASSERT_TRUE(run(*ds, items_at("arr", {kBase + 1, kBase + 10000000})).has_value());
  t = track_of(*ds, "arr");
  // Fetched again because the old pointer belonged to the previous Track object.
  paged = t->object_index.get<PagedReference>();
  ASSERT_NE(paged, nullptr);
  EXPECT_EQ(paged->total_items, kItems + 2);
  // Pages are not changed in place. The new entries give new leaves and new pages above them up to
  // a new root, while the old root still describes the old version.
  EXPECT_NE(paged->root, before.root);
  EXPECT_EQ(t->t_min, kBase);
  EXPECT_EQ(t->t_max, kBase + 10000001);
  // Only the pages on the paths to the new entries were stored.
  const size_t pages_written = store->count_containing("/index/");
  // The lower bound shows that index pages really were written, so the upper bound cannot pass on
  // a count of zero. Rewriting the whole tree would store about as many pages as it had before,
  // far above a quarter of that number.
  EXPECT_GT(pages_written, 0u);
  EXPECT_LT(pages_written, before.page_count / 4);
}

}  // namespace append_core_test
}  // namespace kelvora
