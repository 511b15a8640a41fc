/*
 * Answers two questions about a scalar field: which live anchors meet a set of conditions, and
 * which distinct values it holds with the number of live anchors under each. The first takes
 * candidates from the scalar index, then sorts them, removes repeats and drops tombstoned anchors.
 * The second groups the field's bucket entries by object, reads the groups concurrently, and
 * gathers their anchors in a map keyed by encoded value. Hot values are encoded and added to the
 * same map, so both sources meet under one key, and repeats are removed only when the counts are
 * taken.
 */
#include "dataset/iter/point_reads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/record_checks.h"
#include "dataset/resolve_field.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"

namespace kelvora::iter {
namespace {

// Bytewise order, a proper prefix first; stored keys are found by a view.
struct KeyLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return std::ranges::lexicographical_compare(a, b); }
};
// The live anchors met under each value, repeats included until counted.
using ValueAnchors = std::map<std::vector<uint8_t>, std::vector<uint64_t>, KeyLess>;

// The key bytes are copied only when the value is new, so callers may pass a view of a temporary.
// The returned reference survives later insertions because std::map does not move its nodes.
std::vector<uint64_t>& anchors_of(ValueAnchors& values, ByteView key) {
  auto it = values.find(key);
  if (it == values.end())
    it = values.emplace(std::vector<uint8_t>(key.begin(), key.end()), std::vector<uint64_t>()).first;
  return it->second;
}

// The bucket object at `address`, checked against it.
Result<Bytes, DatasetError> fetch_bucket(const Dataset& dataset, const ModalityTag& modality,
                                         const Multihash& address) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string key = ObjectKey::bucket(pinned->timeline, modality, address).to_path();
  return fetch::read_object(*pinned->connector, key, address, "scalar bucket", text::cat("fetch scalar bucket ", key));
}

// At most this many bucket objects are read at once.
constexpr size_t kBucketFetchesInFlight = 32;

using EntryAnchors = std::vector<std::pair<const ScalarBucketEntry*, std::vector<uint64_t>>>;

// The anchors of each entry of one group sharing a bucket object, read once.
// An empty pack holds no anchors.
Result<EntryAnchors, DatasetError> read_group(const Dataset& dataset, const ModalityTag& modality,
                                              const std::vector<const ScalarBucketEntry*>& group) {
  // A group is created together with its first entry, so front() exists, and all its entries share
  // one address, so any of them could name the object.
  const Bytes bucket = KV_TRY(fetch_bucket(dataset, modality, group.front()->bucket_address));
  const ByteView whole = bucket.view();
  EntryAnchors out;
  out.reserve(group.size());
  for (const ScalarBucketEntry* entry : group) {
    ByteView pack = whole;
    if (entry->pack_offset && entry->byte_size && *entry->byte_size != 0) {
      const uint64_t begin = *entry->pack_offset;
      const uint64_t end = begin + *entry->byte_size;
      if (end > whole.size()) {
        return std::unexpected(DatasetError::protocol(
            text::cat("scalar pack slice [", begin, "..", end, "] out of bounds (len ", whole.size(), ")")));
      }
      pack = whole.subspan(begin, end - begin);
    }
    std::vector<uint64_t> anchors;
    if (!pack.empty()) anchors = KV_TRY(scalar_bitmap::decode(pack));
    // The entry is kept even with an empty list, since the caller creates the value's slot from
    // it. The pointer refers to the caller's entry vector, which must outlive the result.
    out.emplace_back(entry, std::move(anchors));
  }
  return out;
}

// Adds the live anchors of every entry to its value's list; every entry's
// value gets a list, even when none of its anchors is live.
Result<void, DatasetError> collect_buckets(const Dataset& dataset, const ModalityTag& modality,
                                           const std::vector<ScalarBucketEntry>& entries,
                                           const TombstoneSet& tombstones, ValueAnchors& out) {
  // Maps each address to its index in groups, in order of first appearance. Entries with addresses
  // A, B, A give group 0 with the first and third entry and group 1 with the second, so A is
  // fetched once.
  std::unordered_map<Multihash, size_t> group_of;
  std::vector<std::vector<const ScalarBucketEntry*>> groups;
  for (const ScalarBucketEntry& entry : entries) {
    auto [it, inserted] = group_of.try_emplace(entry.bucket_address, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&entry);
  }
  // Workers only read shared data and return their own lists; the map is filled afterwards on the
  // calling thread, so it needs no lock. The order in which groups come back does not matter,
  // because the lists are sorted before counting.
  auto results = map_concurrent_unordered(
      groups, kBucketFetchesInFlight,
      [&](const std::vector<const ScalarBucketEntry*>& group) { return read_group(dataset, modality, group); });
  // All results are checked before any is merged, so a failed read leaves out untouched.
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& r : results) {
    for (const auto& [entry, anchors] : *r) {
      std::vector<uint64_t>& live = anchors_of(out, entry->value.view());
      for (uint64_t anchor : anchors) {
        if (!tombstones.contains(anchor)) live.push_back(anchor);
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<uint64_t>, DatasetError> query_scalar(const Dataset& dataset, std::string_view field, ScalarOp op,
                                                         const ScalarValue& value) {
  // The span borrows this local condition, which lives until the forwarded call has returned.
  const ScalarCondition condition{op, value};
  return query_scalar(dataset, field, std::span(&condition, 1));
}

Result<std::vector<uint64_t>, DatasetError> query_scalar(const Dataset& dataset, std::string_view field,
                                                         std::span<const ScalarCondition> conditions) {
  std::vector<uint64_t> anchors = KV_TRY(fetch::query_scalar_index(dataset, field, conditions));
  // Sorting comes first because unique removes only neighbouring repeats: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7. It also means the anchors are returned in ascending order.
  std::ranges::sort(anchors);
  anchors.erase(std::ranges::unique(anchors).begin(), anchors.end());
  // Only the anchors found are looked up among the tombstones, and each just once since repeats
  // are already gone.
  const TombstoneSet dead = KV_TRY(dataset.tombstoned_among(anchors));
  if (!anchors.empty()) std::erase_if(anchors, [&](uint64_t a) { return dead.contains(a); });
  return anchors;
}

// Counts live anchors per distinct value, over stored buckets and hot values together. A stored
// value whose anchors are all tombstoned is still listed, with a count of 0.
Result<std::vector<std::pair<ScalarValue, uint64_t>>, DatasetError> distinct_values(const Dataset& dataset,
                                                                                    std::string_view field) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const SchemaField* declared = pinned->schema.field(field);
  if (declared == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("distinct_values: field ", echo_quoted(field), " not declared")));
  }
  const auto* scalar = declared->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("distinct_values: field ", echo_quoted(field), " is ", declared->kind.word(), " (not Scalar)")));
  }
  const ResolvedField bound = KV_TRY(resolve_field(*pinned, field, UnboundField::ScalarOpenFirst));
  const ModalityTag& modality = bound.modality;
  const std::shared_ptr<const std::vector<ScalarBucketEntry>> entries =
      KV_TRY(fetch::resolve_scalar_track_shared(dataset, bound.binding.track, modality));
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones(*pinned));

  ValueAnchors values;
  KV_TRY(collect_buckets(dataset, modality, *entries, *tombstones, values));
  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, field));
  if (hot) {
    for (const auto& [anchor, value] : *hot) {
      // Hot values are keyed by their CBOR bytes, the form in which stored keys are decoded below,
      // so equal encodings share one list. The tombstone test comes first, so a value seen only on
      // dead hot anchors gets no key, unlike a stored entry.
      if (!tombstones->contains(anchor)) anchors_of(values, ByteView(value.to_cbor_bytes())).push_back(anchor);
    }
  }

  std::vector<std::pair<ScalarValue, uint64_t>> out;
  out.reserve(values.size());
  // Results follow the byte order of the encoded keys, which need not be numeric order: as plain
  // CBOR integers, 10 (0x0a) comes before -1 (0x20).
  for (auto& [key, anchors] : values) {
    // A key that does not decode as the field's declared value type is left out of the result and
    // does not fail the call.
    auto value = ScalarValue::from_cbor_bytes(ByteView(key.data(), key.size()), scalar->value_type);
    if (!value) continue;
    // An anchor held by two entries of one value counts once.
    std::ranges::sort(anchors);
    // The returned range covers the leftover tail, so its start marks the end of the distinct
    // anchors. For 4, 4, 9 it starts at index 2, which is the count; the list itself is not
    // shortened.
    const auto repeats = std::ranges::unique(anchors);
    out.emplace_back(std::move(*value), static_cast<uint64_t>(repeats.begin() - anchors.begin()));
  }
  return out;
}

}  // namespace kelvora::iter
