// A stored Manifest that binds field "clips" to a VideoItem Track, for the
// readers of VideoItem time and key indexes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/track.h"
#include "support/lineage_fixture.h"

namespace kelvora::test {

// The key-index entries of `entries`, in the same order.
inline std::vector<VideoItemKeyEntry> keyed(const std::vector<VideoItemEntry>& entries) {
  std::vector<VideoItemKeyEntry> out;
  for (const auto& e : entries) out.push_back(VideoItemKeyEntry{e.item_key, e.t_start, e.duration, e.item_address});
  return out;
}

// Stores `track` (given the modality and timeline) and a root Manifest that
// binds "clips" to it; returns the Manifest's and the Track's addresses.
inline std::pair<Multihash, Multihash> put_video_item_manifest(Connector& store, const Multihash& timeline,
                                                               const std::string& modality, KeyedTrack track) {
  const ModalityTag tag = ModalityTag::parse(modality).value();
  const auto put = [&](const std::string& path, const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(store.put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  };
  track.modality = modality;
  track.timeline = timeline;
  const auto bytes = Track::encode_keyed(track, TrackKind::Continuous, ObjectKind::VideoItem).value();
  const Multihash address = Multihash::hash_bytes(bytes);
  put(ObjectKey::track(timeline, tag, address).to_path(), bytes);
  auto entry = TrackEntry::create(timeline, "clips", modality, address)
                   .value()
                   .with_kind("continuous", track.t_min, track.t_max);
  EXPECT_TRUE(entry.has_value());
  ManifestFields registry{
      {modality, RegistryEntry::type_declaration(nullptr, TrackKind::Continuous, ObjectKind::VideoItem)}};
  auto built = root({std::move(entry).value()}, std::move(registry)).finish();
  EXPECT_TRUE(built.has_value()) << built.error().display();
  const auto manifest_bytes = built->encode().value();
  const Multihash manifest = Multihash::hash_bytes(manifest_bytes);
  put(ObjectKey::manifest(manifest).to_path(), manifest_bytes);
  return {manifest, address};
}

}  // namespace kelvora::test
