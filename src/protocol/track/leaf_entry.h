// The positional leaf entries that inline Track indexes and index pages share
// ([time, time, byte_size, address, ...] arrays). The two differ in their
// error family and in what the two time positions mean (absolute start and
// end, or a delta from the page's start and a duration): a reader passes its
// refusals as `EntryRules` and its time reading as a function
// (first, second) -> Result<EntryExtent, E> that runs after every other
// position is read; a writer passes the two time values it stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"

namespace kelvora {

// Leaf entry records, shared by inline Track indexes (absolute times) and
// index pages (times relative to the page's start); ScalarBucketEntry, shared
// with scalar B-tree pages, is in protocol/scalar/scalar_index.h. Times are TimeAnchor
// nanoseconds; ends are exclusive.

struct FragmentEntry {
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t byte_size = 0;
  Multihash fragment_address;
  // fragment_address names an ItemManifest holding the Fragment's chunks.
  bool is_manifest = false;
  // fragment_address names a FragmentPack; the Fragment is byte_size bytes
  // from this offset.
  std::optional<uint32_t> pack_offset;

  KELVORA_DEBUG_STRUCT(FragmentEntry, t_start, t_end, byte_size, fragment_address, is_manifest, pack_offset);
};

struct SpatialBucketEntry {
  SpatialKey spatial_key;
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t byte_size = 0;
  Multihash bucket_address;
  std::optional<uint32_t> table_id;
  std::optional<Multihash> rerank_storage_hash;

  KELVORA_DEBUG_STRUCT(SpatialBucketEntry, spatial_key, t_start, t_end, byte_size, bucket_address, table_id,
                       rerank_storage_hash);
};

struct TimeBatchEntry {
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t time_bucket = 0;
  Multihash batch_address;

  KELVORA_DEBUG_STRUCT(TimeBatchEntry, t_start, t_end, time_bucket, batch_address);
};

}  // namespace kelvora

namespace kelvora::leaf_entry {

// A family's refusals.
template <class E>
struct EntryRules {
  E (*field_type)(std::string field) = nullptr;
  E (*entry_too_short)(std::string entry, uint64_t expected_min, uint64_t actual) = nullptr;
  // A negative integer, or one past what its position holds.
  E (*out_of_range)() = nullptr;
};

struct EntryExtent {
  uint64_t t_start = 0;
  uint64_t t_end = 0;
};

// An unsigned integer position: another type is FieldType `what`.
template <class E>
Result<uint64_t, E> take_u64(const EntryRules<E>& rules, const CborValue& v, const char* what = "integer") {
  if (!v.is_integer()) return std::unexpected(rules.field_type(what));
  const auto u = v.as_u64();
  if (!u) return std::unexpected(rules.out_of_range());
  return *u;
}

template <class E>
Result<uint32_t, E> take_u32(const EntryRules<E>& rules, const CborValue& v) {
  const uint64_t u = KV_TRY(take_u64(rules, v));
  if (u > UINT32_MAX) return std::unexpected(rules.out_of_range());
  return static_cast<uint32_t>(u);
}

template <class E>
Result<Multihash, E> take_hash(const EntryRules<E>& rules, const CborValue& v) {
  const std::vector<uint8_t>* b = v.as_bytes();
  if (b == nullptr) return std::unexpected(rules.field_type("bytes (multihash)"));
  return KV_TRY(Multihash::from_bytes(*b));
}

// The entry's array, of at least `min` positions.
template <class E>
Result<const CborValue::Array*, E> take_entry(const EntryRules<E>& rules, const CborValue& v, const char* type_name,
                                              const char* entry_name, size_t min) {
  const CborValue::Array* a = v.as_array();
  if (a == nullptr) return std::unexpected(rules.field_type(type_name));
  if (a->size() < min) return std::unexpected(rules.entry_too_short(entry_name, min, a->size()));
  return a;
}

// Each item through `one`, which returns a Result of T.
template <class T, class Fn, class E = typename std::invoke_result_t<Fn&, const CborValue&>::error_type>
Result<std::vector<T>, E> decode_list(const CborValue::Array& items, Fn&& one) {
  std::vector<T> out;
  // The decoded tree already holds every element, so the count is bounded by
  // the bytes it came from.
  out.reserve(items.size());
  for (const CborValue& item : items) out.push_back(KV_TRY(one(item)));
  return out;
}

// The four positions from `at` on that every leaf entry has: two times, a
// count (byte size or time bucket) and the object's address.
struct TimedFields {
  uint64_t first;
  uint64_t second;
  uint64_t count;
  Multihash address;
};

template <class E>
Result<TimedFields, E> timed_fields(const EntryRules<E>& rules, const CborValue::Array& a, size_t at) {
  const uint64_t first = KV_TRY(take_u64(rules, a[at]));
  const uint64_t second = KV_TRY(take_u64(rules, a[at + 1]));
  const uint64_t count = KV_TRY(take_u64(rules, a[at + 2]));
  const Multihash address = KV_TRY(take_hash(rules, a[at + 3]));
  return TimedFields{first, second, count, address};
}

// [time, time, byte_size, address, is_manifest?, pack_offset?]
template <class E, class Times>
Result<FragmentEntry, E> fragment(const EntryRules<E>& rules, const CborValue& v, const char* type_name,
                                  Times&& times) {
  const CborValue::Array& a = *KV_TRY(take_entry(rules, v, type_name, "Fragment", 4));
  const TimedFields t = KV_TRY(timed_fields(rules, a, 0));
  const bool is_manifest = a.size() >= 5 && a[4].as_bool().value_or(false);
  std::optional<uint32_t> pack_offset;
  if (a.size() >= 6 && !is_manifest && a[5].is_integer()) pack_offset = KV_TRY(take_u32(rules, a[5]));
  const EntryExtent x = KV_TRY(times(t.first, t.second));
  return FragmentEntry{x.t_start, x.t_end, t.count, t.address, is_manifest, pack_offset};
}

// [spatial_key, time, time, byte_size, address, table_id?, rerank?]
template <class E, class Times>
Result<SpatialBucketEntry, E> spatial_bucket(const EntryRules<E>& rules, const CborValue& v, const char* type_name,
                                             Times&& times) {
  const CborValue::Array& a = *KV_TRY(take_entry(rules, v, type_name, "SpatialBucket", 5));
  const std::string* key = a[0].as_text();
  if (key == nullptr) return std::unexpected(rules.field_type("spatial_key"));
  SpatialKey spatial_key = KV_TRY(SpatialKey::from_base2(*key));
  const TimedFields t = KV_TRY(timed_fields(rules, a, 1));
  std::optional<uint32_t> table_id;
  std::optional<Multihash> rerank;
  if (a.size() >= 6) table_id = KV_TRY(take_u32(rules, a[5]));
  if (a.size() >= 7) rerank = KV_TRY(take_hash(rules, a[6]));
  const EntryExtent x = KV_TRY(times(t.first, t.second));
  return SpatialBucketEntry{std::move(spatial_key), x.t_start, x.t_end, t.count, t.address, table_id, rerank};
}

// [time, time, time_bucket, address]
template <class E, class Times>
Result<TimeBatchEntry, E> time_batch(const EntryRules<E>& rules, const CborValue& v, const char* type_name,
                                     Times&& times) {
  const CborValue::Array& a = *KV_TRY(take_entry(rules, v, type_name, "TimeBatch", 4));
  const TimedFields t = KV_TRY(timed_fields(rules, a, 0));
  const EntryExtent x = KV_TRY(times(t.first, t.second));
  return TimeBatchEntry{x.t_start, x.t_end, t.count, t.address};
}

inline CborValue u64_value(uint64_t v) { return CborValue::integer(v); }
inline CborValue hash_value(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

inline CborValue fragment_value(const FragmentEntry& e, uint64_t first, uint64_t second) {
  CborValue::Array a = {u64_value(first), u64_value(second), u64_value(e.byte_size), hash_value(e.fragment_address)};
  if (e.is_manifest) {
    a.push_back(CborValue::boolean(true));
  } else if (e.pack_offset) {
    a.push_back(CborValue::boolean(false));
    a.push_back(u64_value(*e.pack_offset));
  }
  return CborValue::array(std::move(a));
}

inline CborValue spatial_bucket_value(const SpatialBucketEntry& e, uint64_t first, uint64_t second) {
  CborValue::Array a = {CborValue::text(e.spatial_key.to_base2()), u64_value(first), u64_value(second),
                        u64_value(e.byte_size), hash_value(e.bucket_address)};
  if (e.table_id || e.rerank_storage_hash) a.push_back(u64_value(e.table_id.value_or(0)));
  if (e.rerank_storage_hash) a.push_back(hash_value(*e.rerank_storage_hash));
  return CborValue::array(std::move(a));
}

inline CborValue time_batch_value(const TimeBatchEntry& e, uint64_t first, uint64_t second) {
  return CborValue::array({u64_value(first), u64_value(second), u64_value(e.time_bucket), hash_value(e.batch_address)});
}

}  // namespace kelvora::leaf_entry
