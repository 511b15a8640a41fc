// A test base holding one Dataset handle over a recording memory store, and
// the ways tests plant a store state no writer makes: objects put past the
// recorder, a Manifest installed under the handle's current address with a
// field rebound, tombstones, a hot overlay.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "protocol/lineage/container.h"
#include "protocol/track/hot_shard/typed.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"

namespace kelvora::test {

// Replaces the handle's current Manifest by `edit` of it, under the same
// address (the handle keeps it, as a reader that loaded it would).
inline void install_manifest(Dataset& ds, const std::function<void(Manifest&)>& edit) {
  auto current = ds.load_current_manifest();
  ASSERT_TRUE(current.has_value()) << current.error().display();
  Manifest m = *current->manifest;
  edit(m);
  auto refreshed =
      ds.refresh_current_manifest(*ds.view().current_manifest, std::make_shared<const Manifest>(std::move(m)));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
}

// Tombstones `anchors` in the handle's current Manifest, the list put
// through `raw`.
inline void tombstone_manifest(Dataset& ds, Connector& raw, const std::vector<uint64_t>& anchors) {
  const Multihash head = put_tombstone_list(raw, anchors);
  install_manifest(ds, [&](Manifest& m) {
    m.registry.emplace_back("kelvora.tombstones", map_of({{"head", CborValue::bytes(head.as_bytes())}}));
  });
}

// The active lineage entry binding `field` in the handle's current Manifest.
inline TrackEntry active_entry(Dataset& ds, std::string_view field) {
  const CurrentManifest current = ds.load_current_manifest().value();
  for (const TrackEntry& e : current.manifest->tracks.as_lineage()->active) {
    if (e.field == field) return e;
  }
  ADD_FAILURE() << "no binding of " << field;
  return current.manifest->tracks.as_lineage()->active.front();
}

// install_manifest with `field` bound to `active`, `lineage` retained and
// `edit` applied to the registry; the handle's binding of `field` follows.
inline void install_binding(Dataset& ds, std::string_view field, const TrackEntry& active,
                            std::vector<TrackEntry> lineage, const std::function<void(ManifestFields&)>& edit) {
  install_manifest(ds, [&](Manifest& m) {
    for (TrackEntry& e : m.tracks.as_lineage()->active) {
      if (e.field == field) e = active;
    }
    for (TrackEntry& e : lineage) m.tracks.as_lineage()->lineage.push_back(std::move(e));
    edit(m.registry);
  });
  ds.update_view([&](DatasetView& v) { v.field_tracks.at(std::string(field)).track = active.address; });
}

class DatasetFixture : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  std::shared_ptr<Dataset> ds;

  // The parsed modality `field` is bound with.
  ModalityTag tag(std::string_view field) const {
    return ModalityTag::parse(ds->view().field_tracks.at(std::string(field)).modality).value();
  }
  // Puts `bytes` under `key` past the recorder; returns the key's address.
  Multihash put_object(const ObjectKey& key, ByteView bytes) {
    EXPECT_TRUE(store->inner()->put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
    return *key.address();
  }
  // Puts `bytes` as a bucket of `field`, named by their address.
  Multihash put_bucket(std::string_view field, const std::vector<uint8_t>& bytes) {
    return put_object(ObjectKey::bucket(ds->view().timeline, tag(field), Multihash::hash_bytes(ByteView(bytes))),
                      ByteView(bytes));
  }
  TrackEntry active_entry(std::string_view field) { return test::active_entry(*ds, field); }
  void install(const std::function<void(Manifest&)>& edit) { install_manifest(*ds, edit); }
  void install(std::string_view field, const TrackEntry& active, std::vector<TrackEntry> lineage,
               const std::function<void(ManifestFields&)>& edit) {
    install_binding(*ds, field, active, std::move(lineage), edit);
  }
  void tombstone(const std::vector<uint64_t>& anchors) { tombstone_manifest(*ds, *store->inner(), anchors); }
  // A hot overlay over categorical field `field`'s cold Track (coverage
  // [10, 200)) holding `values` by anchor, bound as its active Track.
  void overlay(std::string_view field, const std::vector<std::pair<uint64_t, std::string>>& values) {
    const TrackEntry base = active_entry(field);
    TypedHotShard shard{{}, 11, 5, 6, ScalarType::Categorical, base.address};
    for (const auto& [anchor, v] : values) shard.items.push_back(TypedHotShardItem{{v.begin(), v.end()}, anchor});
    const std::vector<uint8_t> shard_bytes = shard.to_canonical_cbor().value();
    const Multihash hot = put_object(
        ObjectKey::hot_shard(ds->view().timeline, tag(field), Multihash::hash_bytes(shard_bytes)), shard_bytes);
    const Track t{
        std::string(tag(field).text()), ds->view().timeline, 10, 200, ObjectIndex::HotOverlay{base.address, hot}, {}};
    const std::vector<uint8_t> track_bytes = t.encode_with_init_segment(ObjectKind::ScalarBucket).value();
    const Multihash overlay =
        put_object(ObjectKey::track(ds->view().timeline, tag(field), Multihash::hash_bytes(track_bytes)), track_bytes);
    TrackEntry active = base;
    active.address = overlay;
    active.coverage = {10, 200};
    install(field, active, {base}, [&](ManifestFields& registry) {
      for (auto& [key, value] : registry) {
        if (key != tag(field).text()) continue;
        CborValue::Map map = *value.as_map();
        map.emplace_back(CborValue::text("hot_shard"), CborValue::bytes(hot.as_bytes()));
        value = CborValue::map(std::move(map));
      }
    });
  }
};

}  // namespace kelvora::test
