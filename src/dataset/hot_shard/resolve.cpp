/*
 * Turns the buffered items that a Manifest's registry entry refers to into candidates for vector
 * scoring. The path runs from registry entry to content address, to a verified read, to a decoded
 * shard; load_for_query starts with that path and reshapes its result. A missing reference is a
 * normal outcome that ends as an empty optional and then an empty candidate list, while failures
 * travel as DatasetError. The only lasting state is one constant address, built on first use.
 */
#include "dataset/hot_shard/resolve.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/object_key.h"
#include "core/spatial_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry_entry.h"

namespace kelvora::hot_shard {

namespace {

constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max();

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

}  // namespace

const Multihash& hot_candidate_address() {
  // A function-local static is hashed on the first call only, and its initialization is
  // thread-safe, so the returned reference stays valid for later callers.
  static const Multihash address = Multihash::hash_bytes(ByteView());
  return address;
}

Result<std::optional<HotShard>, DatasetError> resolve_registry_entry(const DatasetView& view, const Manifest& manifest,
                                                                     const ModalityTag& tag) {
  const std::string_view modality = tag.text();
  if (manifest.tracks.as_paged() != nullptr) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "Phase 1.2",
        "merging the HotShard buffer against a paged-form Manifest \u2014 the cold Tracks it would be merged with are "
        "behind Index Pages no reader walks yet, so the buffer alone would be returned as the whole result"));
  }
  auto entry = RegistryEntry::decode(RegistryView(manifest.registry), modality);
  if (!entry) {
    return protocol(text::cat("resolve HotShard registry entry for `", modality, "`: "), entry.error());
  }
  if (!entry->hot_shard) return std::optional<HotShard>();
  const Multihash& address = *entry->hot_shard;

  const std::string key = ObjectKey::hot_shard(view.timeline, tag, address).to_path();
  // The buffer feeds query results and, through a flush, the cold Tracks:
  // bytes that do not hash to the registry's address are refused here.
  const Bytes bytes = KV_TRY(fetch::read_object(*view.connector, key, address, "hot-shard", "GET hot-shard"));

  auto shard = HotShard::decode(bytes.view());
  if (!shard) return protocol("decode hot-shard: ", shard.error());
  return std::optional<HotShard>(std::move(*shard));
}

Result<std::vector<ResolvedRecord>, DatasetError> load_for_query(const DatasetView& view, const Manifest& manifest,
                                                                 const ModalityTag& modality, uint32_t dim) {
  std::optional<HotShard> shard = KV_TRY(resolve_registry_entry(view, manifest, modality));
  if (!shard) return std::vector<ResolvedRecord>();
  // Widened before multiplying, since a large 32-bit dim times 4 would wrap. A dim of 768 expects
  // 3072 bytes.
  const uint64_t expected = uint64_t{4} * dim;
  // Every length is checked before the second loop moves any payload, so a bad last item cannot
  // leave a partial candidate list.
  for (const HotShardItem& item : shard->items) {
    if (item.payload.size() == expected) continue;
    return protocol(text::cat("hot shard record at anchor ", item.anchor, " holds ", item.payload.size(),
                              " bytes, but the field declares dim ", dim, " (", expected,
                              " bytes); refusing to score a record whose length disagrees with the Schema"));
  }
  const Multihash& address = hot_candidate_address();
  std::vector<ResolvedRecord> out;
  out.reserve(shard->items.size());
  for (HotShardItem& item : shard->items) {
    auto entry = std::make_shared<const SpatialBucketEntry>(
        SpatialBucketEntry{.spatial_key = SpatialKey(),
                           .t_start = item.anchor,
                           .t_end = item.anchor == kMaxAnchor ? kMaxAnchor : item.anchor + 1,
                           .byte_size = 0,
                           .bucket_address = address,
                           .table_id = std::nullopt,
                           .rerank_storage_hash = std::nullopt});
    ResolvedRecord record;
    record.anchor = item.anchor;
    // The payload is taken out of the local shard, whose items must not be read for their bytes
    // after this.
    record.payload = Bytes(std::move(item.payload));
    record.entry = std::move(entry);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace kelvora::hot_shard
