// A test base holding one Dataset handle over a recording memory store, and
// the ways tests plant a store state no writer makes: objects put past the
// recorder, a Manifest installed under the handle's current address with a
// field rebound, tombstones, a hot overlay. The free functions serve tests
// whose store is of another kind.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/container.h"
#include "protocol/track/hot_shard/typed.h"
#include "support/lineage_fixture.h"
#include "support/schema_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/view_edits.h"

namespace kelvora::test {

using Nonce = std::array<uint8_t, 16>;

// Dataset `name` created over `store`; null, and a failure, when refused.
inline std::unique_ptr<Dataset> create_dataset(ConnectorHandle store, Schema schema, const Nonce& nonce,
                                               std::string name = "main") {
  auto made = Dataset::create(std::move(name), std::move(schema), std::move(store), nonce, Publisher::core_package());
  if (!made) {
    ADD_FAILURE() << made.error().display();
    return nullptr;
  }
  return std::move(*made);
}

// Ref `name` opened under its persisted Schema; null, and a failure, when
// refused.
inline std::unique_ptr<Dataset> open_dataset(ConnectorHandle store, std::string name = "main") {
  auto opened = Dataset::open(std::move(name), std::nullopt, std::move(store));
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  return std::move(*opened);
}

// A handle named "main" on the Manifest at `manifest` (none: no Manifest)
// with `bindings` as its field bindings, as a reader that resolved them.
inline std::unique_ptr<Dataset> handle_on(ConnectorHandle store, Schema schema, const Multihash& timeline,
                                          std::optional<Multihash> manifest,
                                          std::map<std::string, FieldTrack> bindings = {}) {
  auto ds = std::make_unique<Dataset>(std::move(store), RefName::parse("main").value(), std::move(schema), timeline,
                                      std::move(manifest));
  test::install_edited_view(*ds, [&](DatasetView& v) {
    for (auto& [field, binding] : bindings) v.field_tracks.insert_or_assign(field, std::move(binding));
  });
  return ds;
}

// Puts `bytes` under `path` in `raw`.
inline void put_raw(Connector& raw, const std::string& path, ByteView bytes) {
  auto put = raw.put(path, Bytes::copy_from(bytes), PutPrecondition::none());
  ASSERT_TRUE(put.has_value()) << path << ": " << put.error().display();
}

// Stores `m` under its address, with no Ref; returns the address.
inline Multihash put_manifest(Connector& raw, const Manifest& m) {
  const std::vector<uint8_t> bytes = m.encode().value();
  const Multihash address = Multihash::hash_bytes(bytes);
  put_raw(raw, ObjectKey::manifest(address).to_path(), bytes);
  return address;
}

// Stores `track`'s canonical bytes under its Track key; returns its address.
inline Multihash put_track(Connector& raw, const Track& track) {
  const std::vector<uint8_t> bytes = dataset::encode_track_with_init_segment(track).value();
  const Multihash address = Multihash::hash_bytes(bytes);
  put_raw(raw, ObjectKey::track(track.timeline, ModalityTag::parse(track.modality).value(), address).to_path(), bytes);
  return address;
}

// Stores `track` and a root Manifest binding it, as a continuous Track over
// its own coverage, to field `field`; returns the Track's address and the
// Manifest's.
inline std::pair<Multihash, Multihash> put_bound_track(Connector& raw, const Track& track, std::string field) {
  const Multihash address = put_track(raw, track);
  TrackEntry binding = TrackEntry::create(track.timeline, std::move(field), track.modality, address)
                           .value()
                           .with_kind("continuous", track.t_min, track.t_max)
                           .value();
  return {address, put_manifest(raw, root({std::move(binding)}).finish().value())};
}

// The Manifest address Ref `name` holds, if the Ref exists.
inline std::optional<Multihash> ref_head(Connector& store, std::string_view name = "main") {
  auto got = store.get(ObjectKey::ref(RefName::parse(name).value()).to_path(), std::nullopt);
  if (!got) return std::nullopt;
  return Multihash::from_bytes(got->bytes).value();
}

// The Manifest at the head of Ref `name`.
inline Manifest head_manifest(Connector& store, std::string_view name = "main") {
  return fetch::load_manifest(store, ref_head(store, name).value()).value();
}

// The active lineage entry binding `field` in `m`.
inline TrackEntry active_binding(const Manifest& m, std::string_view field) {
  for (const TrackEntry& e : m.tracks.as_lineage()->active) {
    if (e.field == field) return e;
  }
  ADD_FAILURE() << "no binding of " << field;
  return m.tracks.as_lineage()->active.front();
}

// The Track `e` binds, read from `store` and decoded as holding `kind`.
inline Track stored_track(Connector& store, const TrackEntry& e, ObjectKind kind) {
  const ModalityTag tag = ModalityTag::parse(e.modality).value();
  const auto got = store.get(ObjectKey::track(e.timeline, tag, e.address).to_path(), std::nullopt).value();
  return Track::decode(got.bytes.view(), kind).value();
}

// The parsed modality `field` is bound with in `ds`.
inline ModalityTag field_tag(const Dataset& ds, std::string_view field) {
  return ModalityTag::parse(ds.view()->field_tracks.at(std::string(field)).modality).value();
}

// The Track `field` is bound to, through the handle's cache.
inline std::shared_ptr<const Track> field_track(const Dataset& ds, std::string_view field) {
  auto t = ds.cached_track(ds.view()->field_tracks.at(std::string(field)).track, field_tag(ds, field));
  EXPECT_TRUE(t.has_value()) << t.error().display();
  return t.value();
}

// Installs `m` as the handle's current Manifest, under the same address
// (the handle keeps it, as a reader that loaded it would).
inline void install_manifest(Dataset& ds, Manifest m) {
  auto refreshed =
      ds.refresh_current_manifest(*ds.view()->current_manifest, std::make_shared<const Manifest>(std::move(m)));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
}

// Replaces the handle's current Manifest by `edit` of it, under the same
// address (the handle keeps it, as a reader that loaded it would).
inline void install_manifest(Dataset& ds, const std::function<void(Manifest&)>& edit) {
  auto current = ds.load_current_manifest();
  ASSERT_TRUE(current.has_value()) << current.error().display();
  Manifest m = *current->manifest;
  edit(m);
  install_manifest(ds, std::move(m));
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
  return active_binding(*ds.load_current_manifest().value().manifest, field);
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
  test::rebind_track(ds, std::string(field), active.address);
}

// Puts `bytes` under `key` in `raw`; returns the key's address.
inline Multihash put_object(Connector& raw, const ObjectKey& key, ByteView bytes) {
  put_raw(raw, key.to_path(), bytes);
  return *key.address();
}

// The inline entries of the scalar Track `field` is bound to.
inline std::vector<ScalarBucketEntry> inline_scalar_entries(const Dataset& ds, std::string_view field) {
  return *field_track(ds, field)->object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
}

// Puts through `raw` a Track like the scalar Track `field` is bound to, with
// `index` as its object index; returns its address.
inline Multihash put_scalar_track(const Dataset& ds, Connector& raw, std::string_view field, ObjectIndex index) {
  Track t = *field_track(ds, field);
  t.object_index = std::move(index);
  const std::vector<uint8_t> bytes = t.encode_with_init_segment(ObjectKind::ScalarBucket).value();
  return put_object(raw, ObjectKey::track(ds.view()->timeline, field_tag(ds, field), Multihash::hash_bytes(bytes)),
                    bytes);
}

// Binds scalar field `field` to a Track like its own holding `entries`.
inline void bind_scalar_entries(Dataset& ds, Connector& raw, std::string_view field,
                                std::vector<ScalarBucketEntry> entries) {
  TrackEntry active = active_entry(ds, field);
  active.address = put_scalar_track(ds, raw, field, ObjectIndex(TrackEntries(std::move(entries))));
  install_binding(ds, field, active, {}, [](ManifestFields&) {});
}

// A hot overlay of `type` over scalar field `field`'s cold Track (coverage
// [10, 200)) holding the typed payloads `items` by anchor, put through `raw`
// and bound as its active Track. `edit`, when given, changes the shard's
// encoded bytes before they are stored (what no writer would store).
inline void install_typed_overlay(Dataset& ds, Connector& raw, std::string_view field, ScalarType type,
                                  std::vector<TypedHotShardItem> items,
                                  const std::function<void(std::vector<uint8_t>&)>& edit = nullptr) {
  const ModalityTag tag = field_tag(ds, field);
  const Multihash timeline = ds.view()->timeline;
  const TrackEntry base = active_entry(ds, field);
  TypedHotShard shard{std::move(items), 11, 5, 6, type, base.address};
  std::vector<uint8_t> shard_bytes = shard.to_canonical_cbor().value();
  if (edit) edit(shard_bytes);
  const Multihash hot =
      put_object(raw, ObjectKey::hot_shard(timeline, tag, Multihash::hash_bytes(shard_bytes)), shard_bytes);
  const Track t{std::string(tag.text()), timeline, 10, 200, ObjectIndex::HotOverlay{base.address, hot}, {}};
  const std::vector<uint8_t> track_bytes = t.encode_with_init_segment(ObjectKind::ScalarBucket).value();
  TrackEntry active = base;
  active.address = put_object(raw, ObjectKey::track(timeline, tag, Multihash::hash_bytes(track_bytes)), track_bytes);
  active.coverage = {10, 200};
  install_binding(ds, field, active, {base}, [&](ManifestFields& registry) {
    for (auto& [key, value] : registry) {
      if (key != tag.text()) continue;
      CborValue::Map map = *value.as_map();
      map.emplace_back(CborValue::text("hot_shard"), CborValue::bytes(hot.as_bytes()));
      value = CborValue::map(std::move(map));
    }
  });
}

// install_typed_overlay of categorical `values`.
inline void install_overlay(Dataset& ds, Connector& raw, std::string_view field,
                            const std::vector<std::pair<uint64_t, std::string>>& values) {
  std::vector<TypedHotShardItem> items;
  for (const auto& [anchor, v] : values) items.push_back(TypedHotShardItem{{v.begin(), v.end()}, anchor});
  install_typed_overlay(ds, raw, field, ScalarType::Categorical, std::move(items));
}

class DatasetFixture : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  std::shared_ptr<Dataset> ds;

  // Creates `ds` as Ref `name` over `store` with `schema`.
  void create(Schema schema, const Nonce& nonce, std::string name = "main") {
    ds = create_dataset(store, std::move(schema), nonce, std::move(name));
    ASSERT_NE(ds, nullptr);
  }
  // Moves `ds` onto the head of Ref `name`, opened afresh.
  void reopen(std::string name = "main") {
    ds = open_dataset(store, std::move(name));
    ASSERT_NE(ds, nullptr);
  }
  // The Manifest at the handle's current address.
  Manifest current() { return fetch::load_manifest(*store, *ds->view()->current_manifest).value(); }
  // The Manifest at the head of Ref `name`, read past the recorder.
  Manifest head(std::string_view name = "main") { return head_manifest(*store->inner(), name); }
  // The parsed modality `field` is bound with.
  ModalityTag tag(std::string_view field) const { return field_tag(*ds, field); }
  // Recorded gets of paths containing `part`.
  size_t gets_of(std::string_view part) const {
    size_t n = 0;
    for (const std::string& call : store->calls()) n += call.starts_with("get ") && call.find(part) != std::string::npos;
    return n;
  }
  // Puts `bytes` under `key` past the recorder; returns the key's address.
  Multihash put_object(const ObjectKey& key, ByteView bytes) { return test::put_object(*store->inner(), key, bytes); }
  // Puts `bytes` as a bucket of `field`, named by their address.
  Multihash put_bucket(std::string_view field, const std::vector<uint8_t>& bytes) {
    return put_object(ObjectKey::bucket(ds->view()->timeline, tag(field), Multihash::hash_bytes(ByteView(bytes))),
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
    install_overlay(*ds, *store->inner(), field, values);
  }
};

}  // namespace kelvora::test
