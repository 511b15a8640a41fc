// A small embedding store for the vector query tests: one or more cosine
// LSH tables over 4-dimensional vectors, SpatialBuckets (inline and
// reference), VS Objects, an inline spatial-bucket Track and the Manifest
// binding it, all written to a session store of either backend.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/endian.h"
#include "core/object_key.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/session.h"
#include "protocol/vector/reference_bucket.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_storage.h"
#include "support/session_fixture.h"

namespace kelvora::test {

inline constexpr uint32_t kQueryDim = 4;

inline std::vector<uint8_t> f32_bytes(std::span<const float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v[i], 4);
    store_le<uint32_t>(out.data() + 4 * i, bits);
  }
  return out;
}

// One stored record: its anchor and vector.
struct StoredRecord {
  uint64_t anchor;
  std::array<float, kQueryDim> vector;
};

class VectorQueryStore : public SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    timeline = hash_of("timeline");
  }

  // A cosine LSH table of `bits` bits; stored, its address returned.
  Multihash add_index(uint32_t bits = 2, uint8_t seed = 7, uint32_t dim = kQueryDim) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    return store_index(lsh_cosine::default_index(dim, bits, s));
  }
  Multihash store_index(const SpatialIndex& index) {
    const std::vector<uint8_t> bytes = index.to_canonical_cbor().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    put_raw(ObjectKey::spatial_index(address).to_path(), bytes);
    return address;
  }

  ModalityTag tag() const { return ModalityTag::parse(modality).value(); }

  // The store path of a bucket entry (untimed form).
  std::string bucket_path(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(timeline, tag(), e.spatial_key, e.bucket_address).to_path();
  }

  // An inline bucket of raw vectors at cell `key`, written under `path`
  // (the untimed key when empty).
  SpatialBucketEntry add_bucket(const Multihash& index, std::string_view key, const std::vector<StoredRecord>& records,
                                uint64_t t_start, uint64_t t_end, std::optional<uint32_t> table_id = std::nullopt,
                                std::optional<Multihash> compressor = std::nullopt, std::string path = {}) {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<BucketRecordInput> inputs;
    for (const auto& r : records) payloads.push_back(f32_bytes(r.vector));
    for (size_t i = 0; i < records.size(); ++i) inputs.emplace_back(payloads[i], records[i].anchor);
    const std::vector<uint8_t> bytes =
        SpatialBucket::encode(modality, 8 + 4 * kQueryDim, index, compressor, inputs).value();
    return place(key, bytes, t_start, t_end, table_id, std::move(path));
  }

  // Stores bucket bytes for a new entry at cell `key`.
  SpatialBucketEntry place(std::string_view key, ByteView bytes, uint64_t t_start, uint64_t t_end,
                           std::optional<uint32_t> table_id = std::nullopt, std::string path = {}) {
    SpatialBucketEntry e{SpatialKey::from_base2(key).value(), t_start,  t_end,       bytes.size(),
                         Multihash::hash_bytes(bytes),        table_id, std::nullopt};
    put_raw(path.empty() ? bucket_path(e) : path, bytes);
    entries.push_back(e);
    return e;
  }

  // A VS Object of records of `record_size` bytes (record i filled with i + 1).
  Multihash add_vs(uint32_t record_size, uint32_t count) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<ByteView> views;
    for (uint32_t i = 0; i < count; ++i) records.emplace_back(record_size, static_cast<uint8_t>(i + 1));
    for (const auto& r : records) views.emplace_back(r);
    return add_vs_bytes(VectorStorage::encode(modality, record_size, views).value());
  }
  Multihash add_vs_bytes(ByteView bytes) {
    const Multihash address = Multihash::hash_bytes(bytes);
    put_raw(ObjectKey::vectors(timeline, tag(), address).to_path(), bytes);
    return address;
  }

  // Publishes a Manifest binding one inline Track of every entry added so
  // far, with `indexes` registered for the modality (and a compressor), and
  // makes it the session's current one.
  void publish(const std::vector<Multihash>& indexes, std::optional<Multihash> compressor = std::nullopt) {
    Track track{modality, timeline, 0, kTrackEnd, ObjectIndex(TrackEntries(entries)), std::nullopt};
    const std::vector<uint8_t> track_bytes = track.encode_with_init_segment(ObjectKind::SpatialBucket).value();
    const Multihash track_address = Multihash::hash_bytes(track_bytes);
    put_raw(ObjectKey::track(timeline, tag(), track_address).to_path(), track_bytes);

    ManifestFields registry;
    registry.emplace_back(modality, RegistryEntry::embedding_value("kelvora.lsh-cosine", indexes, compressor, {}));
    TrackEntry binding = TrackEntry::create(timeline, "emb", modality, track_address).value();
    binding = std::move(binding).with_kind("continuous", 0, kTrackEnd).value();
    Manifest m = root({binding}, std::move(registry)).finish().value();
    auto [bytes, address] = manifest_bytes(m);
    put_raw(manifest_key(address), bytes);
    session = std::make_unique<Session>(store, cache);
    session->set_current_manifest(address);
  }

  static constexpr uint64_t kTrackEnd = uint64_t{1} << 62;

  std::string modality = "embedding.f32.dim=4.bucketed";
  Multihash timeline = Multihash::hash_bytes({});
  std::vector<SpatialBucketEntry> entries;
  std::unique_ptr<Session> session;
};

}  // namespace kelvora::test
