// A dataset with an optional VideoItem field "clips" (h264), an optional
// text field "caption" and an optional image field "frames", created over a
// recording memory store; publishes through the VideoItem writer, and
// plants VideoItem Tracks whose indexes are paged (rebound and published
// as a writer would) for the paths that need a tree no few publishes grow.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/object_key.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/video_item.h"
#include "dataset/video_item/write.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "support/dataset_fixture.h"
#include "support/init_segment_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora::test {

class VideoItemPublishFixture : public DatasetFixture {
 protected:
  void SetUp() override {
    create(schema_of({{"clips", false, FieldKind::VideoItem{"h264"}},
                      text_field("caption", false),
                      image_field("frames", "jpeg", false)}),
           Nonce{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  }

  static ItemKey key(std::string_view s) { return ItemKey(s.begin(), s.end()); }
  static std::vector<uint8_t> init_bytes() { return init_segment::good_h264(); }

  // Two Fragments covering [0, duration) of an item, their bytes seeded by
  // `seed`.
  static std::vector<PreparedFragment> two_fragments(uint64_t duration, uint8_t seed) {
    const uint64_t half = duration / 2;
    return {PreparedFragment{Bytes(std::vector<uint8_t>(300, seed)), 0, half == 0 ? duration : half},
            PreparedFragment{Bytes(std::vector<uint8_t>(500, static_cast<uint8_t>(seed + 1))),
                             half == 0 ? duration : half, duration}};
  }

  static VideoItemPublishRequest request(ItemKey item_key, uint64_t t_start, uint64_t duration, uint8_t seed = 1) {
    VideoItemPublishRequest r;
    r.field = "clips";
    r.item_key = std::move(item_key);
    r.t_start = t_start;
    r.duration = duration;
    r.init = Bytes(init_bytes());
    r.fragments = duration >= 2 ? two_fragments(duration, seed) : std::vector<PreparedFragment>{};
    return r;
  }

  Result<PublishedVideoItem, DatasetError> publish(VideoItemPublishRequest r) {
    return video_item_write::publish_prepared_video_item(*ds, std::move(r));
  }
  PublishedVideoItem published(VideoItemPublishRequest r) {
    auto out = publish(std::move(r));
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value();
  }

  // The VideoItem Track "clips" is bound to, resolved through `on`.
  static KeyedTrack clips_track(const Dataset& on) {
    auto resolved = video_item_read::resolve_video_item_track(on, "clips");
    EXPECT_TRUE(resolved.has_value()) << resolved.error().display();
    return *resolved->track.track;
  }

  Multihash timeline() const { return ds->view()->timeline; }
  ModalityTag clips_tag() const { return tag("clips"); }

  // Stores one VideoItem object of duration `duration` past the recorder;
  // returns its address.
  Multihash put_item_object(uint64_t duration) {
    const VideoItem object{std::string(clips_tag().text()), duration, Multihash::hash_bytes(init_bytes()),
                           std::vector<FragmentEntry>{}};
    const std::vector<uint8_t> bytes = object.encode().value();
    return put_object(ObjectKey::video_item(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
  }
  Multihash put_key_page(const VideoItemKeyPage& page) {
    const std::vector<uint8_t> bytes = page.encode().value();
    return put_object(ObjectKey::video_item_key_index(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
  }
  Multihash put_time_page(const IndexPage& page) {
    const std::vector<uint8_t> bytes = page.encode().value();
    return put_object(ObjectKey::track_index_page(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
  }

  // Binds "clips" to `track` (modality and Timeline filled in) in a
  // published child Manifest, as a writer that grew the Track would.
  void plant(KeyedTrack track) {
    track.modality = std::string(clips_tag().text());
    track.timeline = timeline();
    const std::vector<uint8_t> bytes = Track::encode_keyed(track, TrackKind::Continuous, ObjectKind::VideoItem).value();
    const Multihash address =
        put_object(ObjectKey::track(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
    const LineageHead head = ds->lineage_head("plant").value();
    WriteQueue queue("plant");
    const layer::GrownTrack grown{
        track.modality, track.timeline, ds->view()->field_tracks.at("clips").track, address, {track.t_min, track.t_max}};
    auto rebound =
        layer::rebind_track(*ds, head, "clips", grown, queue, RegistryPatch::create({}, {}).value(), "plant");
    ASSERT_TRUE(rebound.has_value()) << rebound.error().display();
    store->clear();
  }
};

}  // namespace kelvora::test
