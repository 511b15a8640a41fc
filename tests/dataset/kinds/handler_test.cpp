// The field kind handler table: a cold append and the anchor listing walk
// handlers(), so a kind whose handler is missing there would silently never
// grow, and one listed twice would grow twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "dataset/kinds/handler.h"
#include "protocol/object_graph.h"
#include "protocol/track/geometry.h"
#include "protocol/track/video_item.h"

namespace kelvora {
namespace handler_test {

constexpr FieldKindId kAllKinds[] = {FieldKindId::Geometry, FieldKindId::Array,     FieldKindId::Image,
                                     FieldKindId::Audio,    FieldKindId::Video,     FieldKindId::VideoItem,
                                     FieldKindId::Text,     FieldKindId::Constant,  FieldKindId::Embedding,
                                     FieldKindId::Scalar};

TEST(FieldKindHandlers, EveryKindsHandlerIsListedOnceInAppendOrder) {
  const auto listed = kinds::handlers();
  for (const kinds::FieldKindHandler* h : listed) {
    EXPECT_EQ(std::ranges::count(listed, h), 1);
  }
  for (FieldKindId kind : kAllKinds) {
    SCOPED_TRACE(std::string(field_kind_as_str(kind)));
    EXPECT_EQ(std::ranges::count(listed, &kinds::handler_for(kind)), 1);
  }
  // A batch grows embeddings, then media, typed arrays and scalars: the first
  // failure a caller sees follows this order.
  const FieldKindId growing[] = {FieldKindId::Embedding, FieldKindId::Image, FieldKindId::Array, FieldKindId::Scalar};
  ASSERT_GE(listed.size(), std::size(growing));
  for (size_t i = 0; i < std::size(growing); ++i) {
    EXPECT_EQ(listed[i], &kinds::handler_for(growing[i])) << i;
  }
}

// Merge, compaction and the collector route a stored Track by its Object
// kind to the one field kind maintaining it; a second claimant would be
// silently shadowed by the first, and a VideoItem or geometry Track routed
// to no kind would be walked as an object index the collector cannot read.
TEST(FieldKindHandlers, EachObjectKindHasOneMaintainerAtMost) {
  struct Case {
    ObjectKind object;
    const kinds::FieldKindHandler* maintainer;
  };
  const Case cases[] = {
      {ObjectKind::Fragment, &kinds::handler_for(FieldKindId::Image)},
      {ObjectKind::VideoItem, &kinds::handler_for(FieldKindId::VideoItem)},
      {ObjectKind::GeometryItem, &kinds::handler_for(FieldKindId::Geometry)},
      {ObjectKind::SpatialBucket, &kinds::handler_for(FieldKindId::Embedding)},
      {ObjectKind::TimeBucketedBatch, nullptr},
      {ObjectKind::Unbucketed, nullptr},
      {ObjectKind::GraphPage, nullptr},
      {ObjectKind::Constant, nullptr},
      {ObjectKind::ScalarBucket, &kinds::handler_for(FieldKindId::Scalar)},
  };
  static_assert(std::size(cases) == ObjectKind::kCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object.as_wire_str()));
    EXPECT_LE(std::ranges::count_if(kinds::handlers(), [&](const auto* h) { return h->maintains(c.object); }), 1);
    EXPECT_EQ(kinds::maintainer_of(c.object), c.maintainer);
  }

  // Compaction takes bucketed embeddings and scalars, each by one kind; a
  // modality no kind takes is held to the embedding kind's checks.
  const std::pair<std::string, FieldKindId> compacted[] = {
      {"embedding.f32.dim=4.bucketed.tables=1", FieldKindId::Embedding},
      {"scalar.int", FieldKindId::Scalar},
      {"embedding.f32.dim=4", FieldKindId::Embedding},
      {"image.jpeg", FieldKindId::Embedding},
  };
  for (const auto& [text, kind] : compacted) {
    SCOPED_TRACE(text);
    const ModalityTag modality = ModalityTag::parse(text).value();
    EXPECT_LE(std::ranges::count_if(kinds::handlers(), [&](const auto* h) { return h->compacts(modality); }), 1);
    EXPECT_EQ(&kinds::compacting_kind(modality), &kinds::handler_for(kind));
  }
}

ArrayFieldKind event_array() {
  DenseArrayDescriptor item;
  item.shape = {2};
  return ArrayFieldKind::create(TypedArrayDeclaration(item), TrackKind::Event, ObjectKind::Unbucketed).value();
}

// Verbs outside kinds/ ask these facts instead of naming kinds: an entity
// Sample needs a value stored at its anchor, a VideoItem publish refuses a
// required Item-internal field of either Item kind, a hot append reads
// each hot field's form, and binding recovery reads an index only where the
// kind names one, also takes a scalar Track under its older spelling, and
// leaves a text field without a Track unbound (a Constant, which shares the
// text handler, has neither an index nor leave to stay unbound).
TEST(FieldKindHandlers, FieldFactsHoldForTheirKindsOnly) {
  struct Case {
    FieldKind kind;
    bool item_internal;
    bool stored_at_anchor;
    bool indexed = false;
    bool unbound_without_track = false;
    std::optional<std::string> older_modality = std::nullopt;
  };
  const Case cases[] = {
      {FieldKind::Geometry{}, true, true},
      {FieldKind::Array{event_array()}, false, true},
      {FieldKind::Image{}, false, true},
      {FieldKind::Audio{}, false, true},
      {FieldKind::Video{}, false, true},
      {FieldKind::VideoItem{"h264"}, true, true},
      {FieldKind::Text{}, false, true, true, true},
      {FieldKind::Constant{"title.en"}, false, false},
      {FieldKind::Embedding{}, false, true, true},
      {FieldKind::Scalar{}, false, true, true, false, "scalar.int.field=f"},
  };
  static_assert(std::size(cases) == std::size(kAllKinds));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.word()));
    const SchemaField field{"f", false, c.kind};
    const kinds::FieldKindHandler& handler = kinds::handler_for(c.kind);
    EXPECT_EQ(handler.item_internal(), c.item_internal);
    EXPECT_EQ(handler.stored_at_anchor(field), c.stored_at_anchor);
    // Hot appends take the fields whose kind gives a hot form; a flush keeps
    // the buffers of the kinds that say they take hot appends.
    EXPECT_EQ(handler.hot_form(Schema{}, field).has_value(), handler.takes_hot_appends());
    EXPECT_EQ(handler.index_reader(field) != nullptr, c.indexed);
    EXPECT_EQ(handler.unbound_without_track(field), c.unbound_without_track);
    EXPECT_EQ(handler.older_modality(field), c.older_modality);
    if (!c.item_internal) continue;
    SchemaField required = field;
    required.required = true;
    const auto refused = handler.check_declaration(required);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "schema mismatch: Item-internal field `f` must be optional: publish through its dedicated Item API");
  }
}

// The collector follows the children a stored Track names as the kind
// maintaining its Object kind reads its form: a VideoItem Track names its
// items, a geometry Track its items' indexes, any other Track its init
// segment and object index.
TEST(FieldKindHandlers, StoredTracksNameTheirChildrenThroughTheirKind) {
  const auto h = [](std::string_view s) {
    return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  using object_graph::Edge;
  using object_graph::Named;
  const std::string video_item = "ai.morvane.media.video_item.h264.version=1";
  const KeyedTrack keyed{video_item, h("timeline"), 0, 10,
                         std::vector<VideoItemEntry>{{ItemKey{}, 0, 10, h("item")}},
                         PagedReference{h("key root"), 1, 1, 1, 256}};
  GeometryTrack geometry{h("timeline"), "ai.morvane.spatial.geometry.point", 0, 20, {}};
  geometry.items = {{0, h("index a"), 100}, {10, h("index b"), 200}};
  const Track paged{"video.h264", h("timeline"), 0, 10, ObjectIndex(PagedReference{h("root"), 1, 1, 1, 256}),
                    h("init")};
  struct Case {
    std::string name;
    kinds::StoredTrack track;
    object_graph::Edges children;
  };
  const Case cases[] = {
      {"VideoItem Track", keyed, {Edge{h("item"), Named::VideoItem, 0}, Edge{h("key root"), Named::VideoItemKeyPage, 0}}},
      {"geometry Track", geometry,
       {Edge{h("index a"), Named::GeometryIndex, 0}, Edge{h("index b"), Named::GeometryIndex, 1}}},
      {"Track with an object index", paged, {Edge{h("init"), Named::Object, 0}, Edge{h("root"), Named::IndexPage, 0}}},
  };
  const kinds::FieldKindHandler& items = kinds::handler_for(FieldKindId::VideoItem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items.track_children(c.track), c.children);
  }
  // A Track no kind maintains is named by its object index.
  const ResolvedTrackEntry entry =
      ResolvedTrackEntry::create(RegistryView{}, "video.h264", h("track"), h("timeline"), "continuous", {0, 10})
          .value();
  EXPECT_EQ(kinds::stored_track_children(entry, paged), cases[2].children);
}

}  // namespace handler_test
}  // namespace kelvora
