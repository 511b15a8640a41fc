/*
 * Fetches scalar bucket objects by address and decodes the anchor lists packed inside them.
 * Single-bucket reads share one cache entry type, so a bucket loaded by one path is found by the
 * others. The batch read groups its entries by bucket, goes through the cached fetch once for each
 * group, and slices every entry's pack out of those bytes.
 */
#include "dataset/fetch/scalar_packs.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/object_reader.h"

namespace kelvora::fetch {

namespace {

// The bytes of a checked scalar bucket object, cached by address: a pack
// holds the postings of many values and is read again by later queries.
struct ScalarBucketBytes {
  // The cache is looked up by this type together with the address, so every function here must use
  // it to see the others' buckets.
  Bytes bytes;
};

}  // namespace

Result<Bytes, DatasetError> get_scalar_bucket(const DatasetView& view, const ModalityTag& modality,
                                              const Multihash& address) {
  const ObjectReader reader(*view.connector, *view.cache);
  auto loaded = reader.load<ScalarBucketBytes, DatasetError>(
      address, [&] { return ObjectKey::bucket(view.timeline, modality, address).to_path(); }, address,
      "scalar bucket", [](const ObjectReadError& e) { return read_error(e, "GET scalar bucket"); },
      [](const Bytes& bytes) { return Result<ScalarBucketBytes, DatasetError>(ScalarBucketBytes{bytes}); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return (*loaded)->bytes;
}

std::optional<Bytes> cached_scalar_bucket(const DatasetView& view, const Multihash& address) {
  if (auto hit = view.cache->get<ScalarBucketBytes>(address)) return hit->bytes;
  return std::nullopt;
}

void cache_scalar_bucket(const DatasetView& view, const Multihash& address, Bytes bytes) {
  // Taken first, because the bytes are moved from in the insert.
  const uint64_t size = bytes.size();
  view.cache->insert(address, ScalarBucketBytes{std::move(bytes)}, size);
}

std::optional<Bytes> scalar_bucket_within(const DatasetView& view, const ModalityTag& modality,
                                          const Multihash& address, uint64_t limit) {
  if (std::optional<Bytes> hit = cached_scalar_bucket(view, address)) return hit;
  const ObjectReader reader(*view.connector, *view.cache);
  auto bytes = reader.get(ObjectKey::bucket(view.timeline, modality, address).to_path(), address,
                          "scalar bucket", limit);
  if (!bytes) return std::nullopt;
  // The cache gets a copy and the caller the original. Failed reads return above, so only checked
  // bytes are cached.
  cache_scalar_bucket(view, address, *bytes);
  return std::move(*bytes);
}

Result<std::vector<uint64_t>, DatasetError> read_scalar_packs(const DatasetView& view, const ModalityTag& modality,
                                                              std::vector<ScalarBucketEntry> entries) {
  std::unordered_map<Multihash, size_t> groups;
  std::vector<std::pair<size_t, size_t>> order;  // (group, entry index)
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // A new address takes the current map size as its group number, so groups are numbered by
    // first appearance; a known address keeps its number.
    auto [it, inserted] = groups.try_emplace(entries[i].bucket_address, groups.size());
    order.emplace_back(it->second, i);
  }
  // Addresses A, B, A give (0,0), (1,1), (0,2), sorted to (0,0), (0,2), (1,1): A's two entries
  // become neighbours and A is fetched once. The stable sort keeps input order within a group.
  std::ranges::stable_sort(order, {}, &std::pair<size_t, size_t>::first);

  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < order.size()) {
    const ScalarBucketEntry& first = entries[order[at].second];
    // Held for the whole inner loop, since each pack is a view into these bytes.
    const Bytes bucket = KV_TRY(get_scalar_bucket(view, modality, first.bucket_address));
    const ByteView whole = bucket.view();
    const size_t group = order[at].first;
    for (; at < order.size() && order[at].first == group; ++at) {
      const ScalarBucketEntry& entry = entries[order[at].second];
      ByteView pack = whole;
      if (entry.pack_offset && entry.byte_size && *entry.byte_size != 0) {
        const uint64_t begin = *entry.pack_offset;
        const uint64_t end = begin + *entry.byte_size;
        if (end > whole.size()) {
          return std::unexpected(DatasetError::protocol(
              text::cat("scalar pack slice [", begin, "..", end, "] out of bounds (len ", whole.size(), ")")));
        }
        pack = whole.subspan(begin, end - begin);
      }
      // Only an empty bucket gets here with no bytes, as a slice is taken only for a nonzero size.
      if (pack.empty()) continue;
      // A pack that fails to decode ends the whole read; anchors already gathered are discarded.
      const std::vector<uint64_t> anchors = KV_TRY(scalar_bitmap::decode(pack));
      out.insert(out.end(), anchors.begin(), anchors.end());
    }
  }
  return out;
}

}  // namespace kelvora::fetch
