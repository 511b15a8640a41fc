// Image layers against a memory store: refusals that write nothing (some
// before any read), the published layer and its blobs, the replace path,
// appends that keep earlier entries, and the forms an append refuses.
#include "dataset/kinds/media/layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/view.h"
#include "support/fragment_fixture.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace image_layer_test {

using test::FaultConnector;

// A sample at anchor t is stored as the extent [t, t + 1). For this anchor the end would wrap
// around to 0, so no valid extent exists.
constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max();

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }

// The helpers read the Ref, the Manifest and the Tracks from store->inner, while the tests look at
// ds->view() separately. Comparing the two shows that what was published and what the handle
// believes agree.
class ImageLayerTest : public ::testing::Test {
 protected:
  // Besides the parent img, the Schema holds cam2, an image field that is not a layer, and depth,
  // a scalar. The refusal cases need both as names that are already taken.
  void SetUp() override {
    ds = test::create_dataset(store,
                              test::schema_of({{"img", true, FieldKind::Image{"jpeg", {}, {}}},
                                               {"cam2", false, FieldKind::Image{"jpeg", {}, {}}},
                                               {"depth", false, FieldKind::Scalar{ScalarType::Int}}}),
                              test::kFragmentNonce);
    ASSERT_NE(ds, nullptr);
  }

  Multihash ref() { return test::ref_head(*store->inner).value(); }
  Manifest head() { return test::head_manifest(*store->inner); }
  // Returns copies, because the Manifest read here is local to the call.
  std::vector<TrackEntry> bindings(std::string_view field) {
    std::vector<TrackEntry> out;
    const Manifest m = head();
    for (const TrackEntry& e : m.tracks.as_lineage()->active) {
      if (e.field == field) out.push_back(e);
    }
    return out;
  }
  // A layer is expected to have exactly one active binding, even after it was replaced or appended
  // to. Otherwise the test is marked failed and another binding is returned, so that the caller
  // can go on with a valid object.
  TrackEntry binding(std::string_view field) {
    std::vector<TrackEntry> found = bindings(field);
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " active bindings of " << field;
      const Manifest m = head();
      return m.tracks.as_lineage()->active.front();
    }
    return found.front();
  }
  Track track_of(const TrackEntry& e) { return test::stored_track(*store->inner, e, ObjectKind::Fragment); }
  // Works for inline indexes only; a paged one is reported as a failure. Entries come back in
  // stored order, which the ordering tests depend on.
  std::vector<FragmentEntry> entries_of(const TrackEntry& e) {
    const Track t = track_of(e);
    const auto* entries = t.object_index.get<TrackEntries>();
    EXPECT_NE(entries, nullptr);
    if (entries == nullptr || entries->get<std::vector<FragmentEntry>>() == nullptr) return {};
    return *entries->get<std::vector<FragmentEntry>>();
  }
  // Builds the path from the binding's own timeline and modality, so a blob written under another
  // mime is not found. A missing object becomes a text, which shows up in the failed comparison
  // instead of ending the test.
  std::string blob(const TrackEntry& e, const Multihash& address) {
    auto tag = ModalityTag::parse(e.modality).value();
    auto got = store->inner->get(ObjectKey::fragment(e.timeline, tag, 0, address).to_path(), std::nullopt);
    return got ? std::string(got->bytes.as_string_view()) : "<missing>";
  }
  size_t object_count() { return store->inner->list("").value().size(); }
  // Paths written from now on, each as often as it was put.
  std::shared_ptr<std::vector<std::string>> record_puts() {
    auto puts = std::make_shared<std::vector<std::string>>();
    // Returning nullopt lets the put go ahead, so recording does not change what is stored. The
    // lambda holds its own shared_ptr, which keeps the list alive as long as the hook is
    // installed.
    store->on_put = [puts](std::string_view path) -> std::optional<Result<PutOutcome, ConnectorError>> {
      puts->emplace_back(path);
      return std::nullopt;
    };
    return puts;
  }

  std::shared_ptr<FaultConnector> store = std::make_shared<FaultConnector>();
  std::unique_ptr<Dataset> ds;
};

std::vector<uint64_t> starts(const std::vector<FragmentEntry>& entries) {
  std::vector<uint64_t> out;
  for (const FragmentEntry& e : entries) out.push_back(e.t_start);
  return out;
}

// Every refusal leaves the Ref, the store and the handle as they were; the
// ones the handle's Schema decides are made before anything is read.
TEST_F(ImageLayerTest, RefusalsWriteNothing) {
  const std::vector<ImageLayerSample> one = {{4, bytes_of("t")}};
  // Gives the cases an existing png layer: one tries to add it again as jpeg, another appends a
  // bad sample to it.
  ASSERT_TRUE(ds->add_image_layer("thumb", "img", one, "png"));
  // The first sample is valid and the second is not. If samples were written one by one as they
  // were checked, the blob of the first would be left behind and change the object count.
  const std::vector<ImageLayerSample> max_second = {{1, bytes_of("a")}, {kMaxAnchor, bytes_of("b")}};

  enum class Op { Add, Append };
  // The text is searched for within the error's display, so it may be just a part of it. Append
  // cases leave parent and mime empty, since that call takes neither.
  struct Case {
    const char* what;
    Op op;
    std::string name;
    std::string parent;
    std::string mime;
    // Does not own the samples; the vectors above must outlive the table.
    std::span<const ImageLayerSample> samples;
    DatasetError::Kind kind;
    std::string text;
    // When set, the refusal must come without a single store read. When false nothing is claimed
    // about reads, and they are not checked.
    bool before_reads;
  };
  using K = DatasetError::Kind;
  // The order of the checks matters where a case breaks several rules. With `nope` as both name
  // and parent, the Config error must win over the Schema error for an unknown parent.
  const Case cases[] = {
      {"empty name", Op::Add, "", "img", "jpeg", one, K::Config, "layer field name must not be empty", true},
      // The parent is not a field either: the name is checked first.
      {"name equals parent", Op::Add, "nope", "nope", "jpeg", one, K::Config,
       "image layer name must differ from its parent field", true},
      {"unknown parent", Op::Add, "t2", "nope", "jpeg", one, K::Schema,
       "parent field `nope` not in schema; can't layer onto it", true},
      {"scalar field", Op::Add, "depth", "img", "jpeg", one, K::Schema,
       "field `depth` already exists and is not an Image field", true},
      {"layer of another mime", Op::Add, "thumb", "img", "jpeg", one, K::Schema,
       "field `thumb` already exists and is not an image layer with mime `jpeg`", true},
      {"base image field", Op::Add, "cam2", "img", "jpeg", one, K::Schema,
       "field `cam2` already exists and is not an image layer with mime `jpeg`", false},
      {"upper-case mime", Op::Add, "t2", "img", "JPEG", one, K::Protocol, "modality `image.JPEG`: ", false},
      {"anchor 2^64 - 1 (add)", Op::Add, "t2", "img", "png", max_second, K::Schema,
       "sample 1 time_anchor is u64::MAX and cannot form a non-empty extent", false},
      {"anchor 2^64 - 1 (append)", Op::Append, "thumb", "", "", max_second, K::Schema,
       "sample 1 time_anchor is u64::MAX and cannot form a non-empty extent", false},
      {"append to an unknown field", Op::Append, "nope", "", "", one, K::Schema,
       "image field `nope` does not exist; create it with add_image_layer first", false},
      {"append to a scalar field", Op::Append, "depth", "", "", one, K::Schema,
       "field `depth` is scalar not Image; cannot append image blobs", false},
  };
  const Multihash before = ref();
  const size_t objects = object_count();
  // Copies, not references into the view, so that the comparison after the loop is against the
  // state before the first case.
  const Schema schema = ds->view()->schema;
  const FieldTrackMap tracks = ds->view()->field_tracks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store->clear_gets();
    // The two calls return different Result types, so the error is moved into one optional that
    // the checks below can share.
    std::optional<DatasetError> error;
    if (c.op == Op::Add) {
      auto r = ds->add_image_layer(c.name, c.parent, c.samples, c.mime);
      if (!r) error = std::move(r.error());
    } else {
      auto r = ds->append_image_layer(c.name, c.samples);
      if (!r) error = std::move(r.error());
    }
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->kind(), c.kind) << error->display();
    EXPECT_TRUE(error->display().find(c.text) != std::string::npos) << error->display();
    if (c.before_reads) {
      EXPECT_EQ(store->gets(), 0u);
    }
  }
  // Checked once after all cases: a write made by one of them would still show here as a moved Ref
  // or a changed object count.
  EXPECT_EQ(ref(), before);
  EXPECT_EQ(object_count(), objects);
  EXPECT_EQ(ds->view()->schema, schema);
  EXPECT_EQ(ds->view()->field_tracks, tracks);
}

TEST_F(ImageLayerTest, AddPublishesTheSamplesAsBlobsOfALayer) {
  // Two samples at anchor 7 keep their order; equal bytes are one blob.
  const std::vector<ImageLayerSample> samples = {
      {7, bytes_of("aa")}, {3, bytes_of("b")}, {7, bytes_of("ccc")}, {9, bytes_of("aa")}};
  // Read before the add, because the layer's role must name the Track the parent was bound to at
  // that point.
  const Multihash parent_track = ds->view()->field_tracks.at("img").track;
  const auto puts = record_puts();
  const Multihash published = ds->add_image_layer("thumb", "img", samples, "png").value();
  EXPECT_EQ(published, ref());
  EXPECT_EQ(ds->view()->current_manifest, published);

  const TrackEntry e = binding("thumb");
  EXPECT_EQ(e.modality, "image.png");
  EXPECT_EQ(e.kind, "continuous");
  EXPECT_EQ(e.role, "layer-of:" + parent_track.to_base32());
  // From the lowest anchor, 3, to one past the highest, 9 + 1 = 10.
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{3, 10}));
  EXPECT_EQ(ds->view()->field_tracks.at("thumb").track, e.address);
  EXPECT_EQ(ds->view()->field_tracks.at("thumb").modality, "image.png");
  // Keeps the view alive while field points into its Schema. Calling field() on a temporary view
  // could leave the pointer dangling.
  const std::shared_ptr<const DatasetView> field_pin = ds->view();
  const SchemaField* field = field_pin->schema.field("thumb");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->required);
  EXPECT_EQ(field->kind, FieldKind(FieldKind::Image{"png", std::nullopt, std::nullopt}));

  const Track track = track_of(e);
  EXPECT_EQ(track.modality, "image.png");
  EXPECT_EQ(std::make_pair(track.t_min, track.t_max), (std::pair<uint64_t, uint64_t>{3, 10}));
  const std::vector<FragmentEntry> entries = entries_of(e);
  // The anchors 7, 3, 7, 9 are sorted to 3, 7, 7, 9. The sort is stable, so at 7 the payload aa,
  // given first, comes before ccc.
  const std::vector<std::string> payloads = {"b", "aa", "ccc", "aa"};
  ASSERT_EQ(starts(entries), (std::vector<uint64_t>{3, 7, 7, 9}));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].t_end, entries[i].t_start + 1);
    EXPECT_EQ(entries[i].byte_size, payloads[i].size());
    // The address is the hash of the payload alone, so the first and last samples, both aa, share
    // one blob. With no pack_offset, each entry refers to a whole object and not to a slice of a
    // pack.
    EXPECT_EQ(entries[i].fragment_address, Multihash::hash_bytes(bytes_of(payloads[i]).view()));
    EXPECT_FALSE(entries[i].is_manifest);
    EXPECT_EQ(entries[i].pack_offset, std::nullopt);
    EXPECT_EQ(blob(e, entries[i].fragment_address), payloads[i]);
  }
  const auto tag = ModalityTag::parse("image.png").value();
  for (const char* payload : {"aa", "b", "ccc"}) {
    const std::string path =
        ObjectKey::fragment(e.timeline, tag, 0, Multihash::hash_bytes(bytes_of(payload).view())).to_path();
    // Four samples but three distinct payloads: aa must be put once, not once per sample.
    EXPECT_EQ(std::ranges::count(*puts, path), 1) << payload;
  }
}

// Re-adding replaces the layer's Track whole: the same samples give the same
// Track, others exactly theirs; the Schema entry and the role stay.
TEST_F(ImageLayerTest, ReAddReplacesTheLayerTrack) {
  const std::vector<ImageLayerSample> samples = {{5, bytes_of("x")}, {2, bytes_of("y")}};
  const Multihash first = ds->add_image_layer("thumb", "img", samples, "png").value();
  const TrackEntry original = binding("thumb");
  const Schema schema = ds->view()->schema;

  const Multihash second = ds->add_image_layer("thumb", "img", samples, "png").value();
  // The Track is the same, but the second add still publishes a Manifest of its own and moves the
  // Ref to it.
  EXPECT_NE(second, first);
  EXPECT_EQ(ref(), second);
  // Compares the whole binding, so address, coverage and role must all be the same after the
  // repeat.
  EXPECT_EQ(binding("thumb"), original);
  EXPECT_EQ(ds->view()->field_tracks.at("thumb").track, original.address);

  const std::vector<ImageLayerSample> other = {{8, bytes_of("z")}};
  ASSERT_TRUE(ds->add_image_layer("thumb", "img", other, "png"));
  const TrackEntry replaced = binding("thumb");
  EXPECT_EQ(replaced.role, original.role);
  // Only the new sample counts, giving [8, 9). Had the old anchors 2 and 5 been merged in, the
  // coverage would start at 2.
  EXPECT_EQ(replaced.coverage, (std::pair<uint64_t, uint64_t>{8, 9}));
  EXPECT_EQ(starts(entries_of(replaced)), (std::vector<uint64_t>{8}));
  EXPECT_EQ(ds->view()->field_tracks.at("thumb").track, replaced.address);
  EXPECT_EQ(ds->view()->schema, schema);
}

TEST_F(ImageLayerTest, EmptyAddPublishesAnEmptyTrack) {
  const Multihash before = ref();
  auto added = ds->add_image_layer("thumb", "img", {}, "png");
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_NE(ref(), before);
  const TrackEntry e = binding("thumb");
  EXPECT_EQ(e.modality, "image.png");
  // An extent may not be empty, so a Track without entries still covers one unit, [0, 1).
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{0, 1}));
  const Track track = track_of(e);
  EXPECT_EQ(std::make_pair(track.t_min, track.t_max), (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_TRUE(entries_of(e).empty());

  // Under the parent's own mime the empty Track is the parent's Track, and a
  // layer may not overlay itself: refused, nothing published.
  const Multihash published = ref();
  auto same = ds->add_image_layer("thumb2", "img", {}, "jpeg");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().kind(), DatasetError::Kind::Build);
  EXPECT_NE(same.error().display().find("naming itself"), std::string::npos) << same.error().display();
  EXPECT_EQ(ref(), published);
  // The handle must not keep the refused field either, or its Schema would differ from the
  // published one.
  EXPECT_EQ(ds->view()->schema.field("thumb2"), nullptr);
}

TEST_F(ImageLayerTest, AppendsKeepEarlierEntries) {
  // Starts from an empty layer so that the first append has to merge into a Track with no entries.
  ASSERT_TRUE(ds->add_image_layer("thumb", "img", {}, "png"));
  const std::vector<ImageLayerSample> b1 = {{5, bytes_of("b1")}};
  const std::vector<ImageLayerSample> b2 = {{3, bytes_of("b2")}};
  const std::vector<ImageLayerSample> b3 = {{5, bytes_of("b3")}};
  // The outer value is the Result and the inner one the optional, which holds the new Manifest
  // address when something was published.
  const Multihash after_b1 = ds->append_image_layer("thumb", b1).value().value();
  EXPECT_EQ(ref(), after_b1);
  ASSERT_TRUE(ds->append_image_layer("thumb", b2).value());
  TrackEntry e = binding("thumb");
  // Anchors 5 and 3 give [3, 6). The [0, 1) of the empty Track is dropped and not joined in, which
  // would have given [0, 6).
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{3, 6}));
  const Track track = track_of(e);
  EXPECT_EQ(std::make_pair(track.t_min, track.t_max), (std::pair<uint64_t, uint64_t>{3, 6}));
  // The sample at 3 was appended after the one at 5, so entries are ordered by anchor and not by
  // time of arrival.
  EXPECT_EQ(starts(entries_of(e)), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(ds->view()->field_tracks.at("thumb").track, e.address);

  // An anchor already present is not replaced: the older entry stays first.
  ASSERT_TRUE(ds->append_image_layer("thumb", b3).value());
  // Each append binds a new Track, so the binding has to be read again; the earlier copy still
  // names the previous one.
  e = binding("thumb");
  const std::vector<FragmentEntry> entries = entries_of(e);
  ASSERT_EQ(starts(entries), (std::vector<uint64_t>{3, 5, 5}));
  EXPECT_EQ(blob(e, entries[1].fragment_address), "b1");
  EXPECT_EQ(blob(e, entries[2].fragment_address), "b3");
  EXPECT_EQ(blob(e, entries[0].fragment_address), "b2");
  EXPECT_EQ(e.role, "layer-of:" + ds->view()->field_tracks.at("img").track.to_base32());
}

// An empty append succeeds with nullopt before the field is looked up. The same unknown name with
// a sample is a Schema error in the refusal test above.
TEST_F(ImageLayerTest, EmptyAppendTouchesNothing) {
  const Multihash before = ref();
  store->clear_gets();
  for (const char* name : {"nope", "img"}) {
    SCOPED_TRACE(name);
    auto r = ds->append_image_layer(name, {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, std::nullopt);
  }
  EXPECT_EQ(store->gets(), 0u);
  EXPECT_EQ(ref(), before);
}

// An append to a field whose Track index is paged is refused before the
// Ref moves.
TEST(ImageLayerPagedTest, AppendOverAPagedTrackIsNotYetImplemented) {
  auto store = std::make_shared<FaultConnector>();
  std::unique_ptr<Dataset> ds = test::image_dataset(store);
  std::vector<FragmentItem> items;
  const Bytes payload = bytes_of("p");
  // 25,000 entries take the index past the inline form. They are written with the Fragment append
  // because the layer append under test refuses such a Track.
  for (uint64_t i = 0; i < 25'000; ++i) items.push_back(FragmentItem{payload, 1000 + 10 * i, 1001 + 10 * i});
  DrainGuard guard = test::append_guard(*ds);
  auto outcome = append::append_fragment_field(test::fragment_job(*ds, std::move(items), std::nullopt, 64), guard);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << (outcome ? "no change" : outcome.error().display());
  // Binds the paged Track in the handle, so that the append below finds a paged index under cam.
  test::stage_track(*ds, **outcome);
  const std::string ref_path = ObjectKey::ref(RefName::parse("main").value()).to_path();
  const Bytes before = store->inner->get(ref_path, std::nullopt)->bytes;

  const std::vector<ImageLayerSample> one = {{1, bytes_of("q")}};
  auto r = ds->append_image_layer("cam", one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DatasetError::Kind::NotYetImplemented);
  EXPECT_EQ(r.error().display(), "not yet implemented (planned for B2+): append_image_layer over paged tracks");
  EXPECT_EQ(store->inner->get(ref_path, std::nullopt)->bytes.view().size(), before.size());
  // Compares the raw bytes of the Ref object, so a rewrite with different contents shows even if
  // the size is the same.
  EXPECT_TRUE(std::ranges::equal(store->inner->get(ref_path, std::nullopt)->bytes.view(), before.view()));
}

}  // namespace image_layer_test
}  // namespace kelvora
