// The index page decoder that reads a page through a CborValue tree, kept as
// the reference the in-place decoder (IndexPage::decode) is compared with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/cbor_record.h"
#include "protocol/track/index_page.h"
#include "protocol/track/leaf_entry.h"
#include "protocol/track/video_item.h"

namespace kelvora::testing {

namespace index_page_tree {

using Kind = IndexPageError::Kind;

// For errors that carry only a kind; those naming a field, key or range are built with the
// IndexPageError factories where they arise.
inline std::unexpected<IndexPageError> fail(Kind kind) { return std::unexpected(IndexPageError::of(kind)); }

// The leaf_entry helpers are generic over the error type. These callbacks are how their failures
// come back as IndexPageError.
constexpr leaf_entry::EntryRules<IndexPageError> kEntry{
    .field_type = IndexPageError::field_type,
    .entry_too_short = IndexPageError::entry_too_short,
    .out_of_range = [] { return IndexPageError::of(Kind::IntegerOutOfRange); },
};

using leaf_entry::decode_list;
using leaf_entry::EntryExtent;

// An unsigned integer position: another type is FieldType "integer", a
// negative value (or one past 2^64 - 1) IntegerOutOfRange.
inline Result<uint64_t, IndexPageError> take_u64(const CborValue& v) { return leaf_entry::take_u64(kEntry, v); }

inline Result<Multihash, IndexPageError> take_hash(const CborValue& v) { return leaf_entry::take_hash(kEntry, v); }

// Callers index the returned array without a size test below `min`, so `min` must cover each
// position they read unconditionally.
inline Result<const CborValue::Array*, IndexPageError> take_entry(const CborValue& v, const char* type_name,
                                                           const char* entry_name, size_t min) {
  return leaf_entry::take_entry(kEntry, v, type_name, entry_name, min);
}

// A leaf's relative time pair: positive duration, and start and end within
// 64 bits once the page's t_min is added.
inline auto leaf_extent(uint64_t t_min) {
  // t_min is captured by value because the lambda outlives this call.
  return [t_min](uint64_t delta, uint64_t duration) -> Result<EntryExtent, IndexPageError> {
    if (duration == 0) return fail(Kind::NonPositiveExtent);
    EntryExtent e;
    // The order matters: the second addition reads the t_start that the first one wrote. With
    // t_min 1000, delta 20 and duration 5 the extent is 1020 to 1025.
    if (__builtin_add_overflow(t_min, delta, &e.t_start) || __builtin_add_overflow(e.t_start, duration, &e.t_end)) {
      return fail(Kind::IntegerOverflow);
    }
    return e;
  };
}

// A spatial key position of an internal entry.
inline Result<SpatialKey, IndexPageError> take_child_key(const CborValue& v) {
  const std::string* text = v.as_text();
  if (text == nullptr) return std::unexpected(IndexPageError::field_type("spatial-key text"));
  auto key = SpatialKey::from_base2(*text);
  if (!key) return std::unexpected(IndexPageError::field_type("spatial-key base2 string"));
  return std::move(*key);
}

// Elements are t_start, t_end, child address and item count, then optionally the min and max
// spatial keys. Unlike leaf entries, the times are absolute, so no page t_min is passed in.
inline Result<IndexChild, IndexPageError> decode_child(const CborValue& v) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "internal entry", "Internal", 4));
  const uint64_t t_start = KV_TRY(take_u64(a[0]));
  const uint64_t t_end = KV_TRY(take_u64(a[1]));
  const Multihash address = KV_TRY(take_hash(a[2]));
  const uint64_t count = KV_TRY(take_u64(a[3]));
  IndexChild c{std::nullopt, std::nullopt, t_start, t_end, count, address};
  // Tested before the keys, so an entry with both a bad extent and a lone key reports the extent.
  if (c.t_start >= c.t_end) return fail(Kind::NonPositiveExtent);
  // Five elements means a min key without its max key. Four leaves both keys unset, six or more
  // reads both, and elements past the sixth are not looked at.
  if (a.size() == 5) return fail(Kind::UnpairedSpatialKeys);
  if (a.size() >= 6) {
    c.min_key = KV_TRY(take_child_key(a[4]));
    c.max_key = KV_TRY(take_child_key(a[5]));
  }
  return c;
}

// The shared reader does the parsing; leaf_extent supplies the page's time base and the extent
// checks.
inline Result<FragmentEntry, IndexPageError> decode_fragment(const CborValue& v, uint64_t t_min) {
  return leaf_entry::fragment(kEntry, v, "fragment leaf entry", leaf_extent(t_min));
}

inline Result<SpatialBucketEntry, IndexPageError> decode_spatial_bucket(const CborValue& v, uint64_t t_min) {
  return leaf_entry::spatial_bucket(kEntry, v, "spatial-bucket leaf entry", leaf_extent(t_min));
}

inline Result<TimeBatchEntry, IndexPageError> decode_time_batch(const CborValue& v, uint64_t t_min) {
  return leaf_entry::time_batch(kEntry, v, "time-batch leaf entry", leaf_extent(t_min));
}

inline Result<UnbucketedEntry, IndexPageError> decode_unbucketed(const CborValue& v, uint64_t t_min) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "unbucketed leaf entry", "Unbucketed", 2));
  const uint64_t delta = KV_TRY(take_u64(a[1]));
  // The hash comes first in the array but is read second, so an entry bad in both positions
  // reports the time's error.
  const Multihash hash = KV_TRY(take_hash(a[0]));
  uint64_t anchor;
  // An unbucketed entry has one instant, not an extent, so there is no duration to check. With
  // t_min 1000 and delta 7 the anchor is 1007.
  if (__builtin_add_overflow(t_min, delta, &anchor)) return fail(Kind::IntegerOverflow);
  return UnbucketedEntry{hash, anchor};
}

// The entry is just an address in a one-element array, with no time to rebase, hence no t_min
// parameter.
inline Result<Multihash, IndexPageError> decode_graph_page(const CborValue& v) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "graph-page leaf entry", "GraphPage", 1));
  return KV_TRY(take_hash(a[0]));
}

// Record maps: text keys, none unknown; a repeated key's last value stands.
constexpr cbor::RecordRules<IndexPageError> kRecord{
    .non_string_key = [] { return IndexPageError::of(Kind::NonStringKey); },
    .unknown = [](const std::string& key) { return IndexPageError::unknown_field(key); },
    .missing = [](const std::string& key) { return IndexPageError::missing_field(key); },
};

// A known key whose value has another type reads as an unknown key.
inline Result<const std::string*, IndexPageError> text_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_text()) return std::unexpected(IndexPageError::unknown_field(key));
  return v.as_text();
}

// Only a non-integer reads as an unknown key. An integer that does not fit, such as -1, is
// IntegerOutOfRange.
inline Result<uint64_t, IndexPageError> u64_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_integer()) return std::unexpected(IndexPageError::unknown_field(key));
  const auto u = v.as_u64();
  if (!u) return fail(Kind::IntegerOutOfRange);
  return *u;
}

// Fails with TrackError, unlike the other entry decoders, so the caller has to convert the error.
// The modality is checked before any entry is decoded, and the page range last.
inline Result<std::vector<VideoItemEntry>, TrackError> decode_video_items(const std::string& modality, const CborValue& list,
                                                                   uint64_t t_min, uint64_t t_max) {
  KV_TRY(video_item::check_modality(modality));
  auto entries = KV_TRY(video_item::decode_time_entries(list, t_min));
  KV_TRY(video_item::check_time_entries(entries, t_min, t_max));
  return entries;
}

}  // namespace index_page_tree

inline Result<IndexPage, IndexPageError> decode_index_page_tree(ByteView bytes, ObjectKind resolved) {
  using namespace index_page_tree;
  // `map`, `modality` and `entries` below point into this tree, so it must live until the page is
  // built.
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return fail(Kind::NotAMap);

  std::optional<PageKind> kind;
  const std::string* modality = nullptr;
  std::optional<uint64_t> t_min, t_max;
  const CborValue* entries = nullptr;
  // A `type` that is not text is an unknown field; text other than the two names is an unknown
  // page type.
  const auto take_kind = [](const CborValue& v, const std::string& key) -> Result<PageKind, IndexPageError> {
    const std::string& type = *KV_TRY(text_or_unknown(v, key));
    if (type == "leaf") return PageKind::Leaf;
    if (type == "internal") return PageKind::Internal;
    return std::unexpected(IndexPageError::unknown_page_type(type));
  };
  // `entries` is kept as a raw value because its decoding depends on the page type and modality,
  // which may come later in the map.
  auto rec =
      cbor::record(kRecord, cbor::field("type", kind, take_kind).required(),
                   cbor::field("modality", modality, text_or_unknown).required(),
                   cbor::field("t_min", t_min, u64_or_unknown).required(),
                   cbor::field("t_max", t_max, u64_or_unknown).required(), cbor::field("entries", entries).required());
  KV_TRY(rec.read(*map));
  // Must succeed before the optionals and pointers above are dereferenced: it is what reports a
  // required key that never appeared.
  KV_TRY(rec.finish());
  // An empty range is refused too: t_min 10 with t_max 10 fails.
  if (*t_min >= *t_max) return std::unexpected(IndexPageError::invalid_range(*t_min, *t_max));
  const CborValue::Array* items = entries->as_array();
  if (items == nullptr) return std::unexpected(IndexPageError::field_type("entries"));

  IndexPage page;
  page.modality = *modality;
  page.t_min = *t_min;
  page.t_max = *t_max;
  const uint64_t base = *t_min;
  // Internal pages return here, before the modality is checked, so `resolved` has no effect on
  // them.
  if (*kind == PageKind::Internal) {
    page.entries = KV_TRY(decode_list<IndexChild>(*items, decode_child));
    return page;
  }

  const auto checked = check_object_kind(*modality, resolved);
  if (!checked) {
    const auto* e = checked.error().get<ObjectKindCheckError::Mismatch>();
    // Any failure other than a mismatch between the modality's kind and `resolved` is reported as
    // a malformed modality.
    if (e == nullptr) return fail(Kind::MalformedModality);
    return std::unexpected(IndexPageError::object_kind_mismatch(e->modality, e->derived, e->resolved));
  }
  // There is no default label, so an added ObjectKind needs its own case; without one its page
  // would be returned with its entries undecoded.
  switch (checked->value()) {
    case ObjectKind::Fragment:
      page.entries =
          KV_TRY(decode_list<FragmentEntry>(*items, [&](const CborValue& v) { return decode_fragment(v, base); }));
      break;
    case ObjectKind::VideoItem: {
      // Takes the whole CBOR value instead of `items`, and t_max as well, since these entries are
      // checked against the page's range.
      auto list = decode_video_items(*modality, *entries, *t_min, *t_max);
      // Only the TrackError's display text survives the conversion.
      if (!list) return std::unexpected(IndexPageError::video_item(list.error().display()));
      page.entries = std::move(*list);
      break;
    }
    case ObjectKind::SpatialBucket:
      page.entries = KV_TRY(
          decode_list<SpatialBucketEntry>(*items, [&](const CborValue& v) { return decode_spatial_bucket(v, base); }));
      break;
    case ObjectKind::TimeBucketedBatch:
      page.entries =
          KV_TRY(decode_list<TimeBatchEntry>(*items, [&](const CborValue& v) { return decode_time_batch(v, base); }));
      break;
    case ObjectKind::Unbucketed:
      page.entries =
          KV_TRY(decode_list<UnbucketedEntry>(*items, [&](const CborValue& v) { return decode_unbucketed(v, base); }));
      break;
    case ObjectKind::GraphPage: page.entries = KV_TRY(decode_list<Multihash>(*items, decode_graph_page)); break;
    case ObjectKind::GeometryItem: return fail(Kind::MalformedModality);
    // These two kinds have no leaf page form, so even an empty entry list is refused.
    case ObjectKind::Constant:
    case ObjectKind::ScalarBucket: return fail(Kind::ConstantPaged);
  }
  return page;
}


}  // namespace kelvora::testing
