#include "protocol/track/index_page.h"

#include <string_view>

#include "core/error_fields.h"
#include "protocol/cbor_record.h"
#include "protocol/track/leaf_entry.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(IndexPageError)
IndexPageError::IndexPageError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
IndexPageError::IndexPageError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
IndexPageError::IndexPageError(SpatialKeyParseError e) : ErrorFamily(SpatialKey{std::move(e)}) {}
IndexPageError IndexPageError::of(Kind kind) { return IndexPageError(kind); }
IndexPageError IndexPageError::missing_field(std::string field) {
  return IndexPageError(MissingField{std::move(field)});
}
IndexPageError IndexPageError::unknown_field(std::string field) {
  return IndexPageError(UnknownField{std::move(field)});
}
IndexPageError IndexPageError::field_type(std::string field) { return IndexPageError(FieldType{std::move(field)}); }
IndexPageError IndexPageError::unknown_page_type(std::string type) {
  return IndexPageError(UnknownPageType{std::move(type)});
}
IndexPageError IndexPageError::invalid_range(uint64_t t_min, uint64_t t_max) {
  return IndexPageError(InvalidRange{t_min, t_max});
}
IndexPageError IndexPageError::entry_below_page_start(uint64_t t_start, uint64_t t_min) {
  return IndexPageError(EntryBelowPageStart{t_start, t_min});
}
IndexPageError IndexPageError::entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
  return IndexPageError(EntryTooShort{std::move(entry), expected_min, actual});
}
IndexPageError IndexPageError::object_kind_mismatch(std::string modality, ObjectKind derived, ObjectKind resolved) {
  return IndexPageError(ObjectKindMismatch{std::move(modality), derived, resolved});
}
IndexPageError IndexPageError::modality_mismatch(std::string expected, std::string actual) {
  return IndexPageError(ModalityMismatch{std::move(expected), std::move(actual)});
}
IndexPageError IndexPageError::video_item(std::string text) { return IndexPageError(VideoItem{std::move(text)}); }
IndexPageError IndexPageError::cbor_encode(CanonicalCborError e) { return IndexPageError(CborEncode{std::move(e)}); }

std::string IndexPageError::display() const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "Index Page CBOR must be a map";
    case Kind::NonStringKey: return "Index Page map contains a non-string key";
    case Kind::MissingField: return "Index Page missing required field: " + get<MissingField>()->field;
    case Kind::UnknownField: return "Index Page has unknown field: " + get<UnknownField>()->field;
    case Kind::FieldType: return "Index Page field `" + get<FieldType>()->field + "` had wrong CBOR type";
    case Kind::UnknownPageType: return "unknown page type: " + get<UnknownPageType>()->type;
    case Kind::InvalidRange: {
      const auto& e = *get<InvalidRange>();
      return "Index Page t_max must be > t_min (got [" + n(e.t_min) + ", " + n(e.t_max) + "))";
    }
    case Kind::NonPositiveExtent: return "entry extent must be positive (t_end > t_start, or duration > 0)";
    case Kind::EntryBelowPageStart: {
      const auto& e = *get<EntryBelowPageStart>();
      return "entry t_start (" + n(e.t_start) + ") is below page t_min (" + n(e.t_min) +
             "); deltas must be non-negative";
    }
    case Kind::EntryTooShort: {
      const auto& e = *get<EntryTooShort>();
      return e.entry + " entry has too few fields: expected \u2265 " + n(e.expected_min) + ", got " + n(e.actual);
    }
    case Kind::MalformedModality: return "Index Page modality tag is malformed";
    case Kind::ObjectKindMismatch: {
      const auto& e = *get<ObjectKindMismatch>();
      return "index page modality `" + e.modality + "` implies Object kind " + object_kind_name(e.derived) +
             ", but the Track it was reached through resolves to " + object_kind_name(e.resolved);
    }
    case Kind::ModalityMismatch: {
      const auto& e = *get<ModalityMismatch>();
      return "index page modality `" + e.actual + "` does not match parent modality `" + e.expected + "`";
    }
    case Kind::UserDefinedModality:
      return "modality is user-defined; Object kind not derivable from tag (registry needed)";
    case Kind::ConstantPaged: return "Constant Tracks have a single Constant Object and do not use the paged form";
    case Kind::VideoItem: return "invalid VideoItem Index Page: " + get<VideoItem>()->text;
    case Kind::Multihash: return "invalid multihash in Index Page entry: " + get<Multihash>()->error.display();
    case Kind::SpatialKey: return "invalid spatial key: " + get<SpatialKey>()->error.display();
    case Kind::IntegerOverflow: return "integer field overflowed during encoding";
    case Kind::IntegerOutOfRange: return "integer field out of range";
    case Kind::UnpairedSpatialKeys:
      return "internal entry has inconsistent spatial-key bounds (min and max must be paired)";
    case Kind::NoChildren: return "cannot build an internal page with zero children";
    case Kind::CborEncode: return "CBOR error: " + get<CborEncode>()->error.display();
  }
  return {};
}

void fmt_debug(Formatter& f, PageKind kind) { f.write(kind == PageKind::Leaf ? "Leaf" : "Internal"); }

void fmt_debug_page_entries(Formatter& f, const PageEntries& entries) {
  static constexpr const char* kNames[] = {"Fragment",   "VideoItem", "SpatialBucket", "TimeBatch",
                                           "Unbucketed", "GraphPage", "Internal"};
  std::visit([&](const auto& list) { f.debug_tuple(kNames[entries.index()]).field(list).finish(); }, entries);
}

void IndexPage::fmt_debug(Formatter& f) const {
  f.debug_struct("IndexPage")
      .field_with("entries", [&](Formatter& g) { fmt_debug_page_entries(g, entries); })
      .field("modality", modality)
      .field("t_min", t_min)
      .field("t_max", t_max)
      .finish();
}

size_t IndexPage::size() const {
  return std::visit([](const auto& list) { return list.size(); }, entries);
}

namespace {

using Kind = IndexPageError::Kind;

std::unexpected<IndexPageError> fail(Kind kind) { return std::unexpected(IndexPageError::of(kind)); }

constexpr leaf_entry::EntryRules<IndexPageError> kEntry{
    .field_type = IndexPageError::field_type,
    .entry_too_short = IndexPageError::entry_too_short,
    .out_of_range = [] { return IndexPageError::of(Kind::IntegerOutOfRange); },
};

using leaf_entry::decode_list;
using leaf_entry::EntryExtent;

// An unsigned integer position: another type is FieldType "integer", a
// negative value (or one past 2^64 - 1) IntegerOutOfRange.
Result<uint64_t, IndexPageError> take_u64(const CborValue& v) { return leaf_entry::take_u64(kEntry, v); }

Result<Multihash, IndexPageError> take_hash(const CborValue& v) { return leaf_entry::take_hash(kEntry, v); }

Result<const CborValue::Array*, IndexPageError> take_entry(const CborValue& v, const char* type_name,
                                                           const char* entry_name, size_t min) {
  return leaf_entry::take_entry(kEntry, v, type_name, entry_name, min);
}

// A leaf's relative time pair: positive duration, and start and end within
// 64 bits once the page's t_min is added.
auto leaf_extent(uint64_t t_min) {
  return [t_min](uint64_t delta, uint64_t duration) -> Result<EntryExtent, IndexPageError> {
    if (duration == 0) return fail(Kind::NonPositiveExtent);
    EntryExtent e;
    if (__builtin_add_overflow(t_min, delta, &e.t_start) || __builtin_add_overflow(e.t_start, duration, &e.t_end)) {
      return fail(Kind::IntegerOverflow);
    }
    return e;
  };
}

// A spatial key position of an internal entry.
Result<SpatialKey, IndexPageError> take_child_key(const CborValue& v) {
  const std::string* text = v.as_text();
  if (text == nullptr) return std::unexpected(IndexPageError::field_type("spatial-key text"));
  auto key = SpatialKey::from_base2(*text);
  if (!key) return std::unexpected(IndexPageError::field_type("spatial-key base2 string"));
  return std::move(*key);
}

Result<IndexChild, IndexPageError> decode_child(const CborValue& v) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "internal entry", "Internal", 4));
  const uint64_t t_start = KV_TRY(take_u64(a[0]));
  const uint64_t t_end = KV_TRY(take_u64(a[1]));
  const Multihash address = KV_TRY(take_hash(a[2]));
  const uint64_t count = KV_TRY(take_u64(a[3]));
  IndexChild c{std::nullopt, std::nullopt, t_start, t_end, count, address};
  if (c.t_start >= c.t_end) return fail(Kind::NonPositiveExtent);
  if (a.size() == 5) return fail(Kind::UnpairedSpatialKeys);
  if (a.size() >= 6) {
    c.min_key = KV_TRY(take_child_key(a[4]));
    c.max_key = KV_TRY(take_child_key(a[5]));
  }
  return c;
}

Result<FragmentEntry, IndexPageError> decode_fragment(const CborValue& v, uint64_t t_min) {
  return leaf_entry::fragment(kEntry, v, "fragment leaf entry", leaf_extent(t_min));
}

Result<SpatialBucketEntry, IndexPageError> decode_spatial_bucket(const CborValue& v, uint64_t t_min) {
  return leaf_entry::spatial_bucket(kEntry, v, "spatial-bucket leaf entry", leaf_extent(t_min));
}

Result<TimeBatchEntry, IndexPageError> decode_time_batch(const CborValue& v, uint64_t t_min) {
  return leaf_entry::time_batch(kEntry, v, "time-batch leaf entry", leaf_extent(t_min));
}

Result<UnbucketedEntry, IndexPageError> decode_unbucketed(const CborValue& v, uint64_t t_min) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "unbucketed leaf entry", "Unbucketed", 2));
  const uint64_t delta = KV_TRY(take_u64(a[1]));
  const Multihash hash = KV_TRY(take_hash(a[0]));
  uint64_t anchor;
  if (__builtin_add_overflow(t_min, delta, &anchor)) return fail(Kind::IntegerOverflow);
  return UnbucketedEntry{hash, anchor};
}

Result<Multihash, IndexPageError> decode_graph_page(const CborValue& v) {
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
Result<const std::string*, IndexPageError> text_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_text()) return std::unexpected(IndexPageError::unknown_field(key));
  return v.as_text();
}

Result<uint64_t, IndexPageError> u64_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_integer()) return std::unexpected(IndexPageError::unknown_field(key));
  const auto u = v.as_u64();
  if (!u) return fail(Kind::IntegerOutOfRange);
  return *u;
}

// The VideoItem rules, in the order both directions run them.
Result<void, TrackError> check_video_item_leaf(const IndexPage& page, const std::vector<VideoItemEntry>& entries) {
  KV_TRY(video_item::check_modality(page.modality));
  return video_item::check_time_entries(entries, page.t_min, page.t_max);
}

Result<std::vector<VideoItemEntry>, TrackError> decode_video_items(const std::string& modality, const CborValue& list,
                                                                   uint64_t t_min, uint64_t t_max) {
  KV_TRY(video_item::check_modality(modality));
  auto entries = KV_TRY(video_item::decode_time_entries(list, t_min));
  KV_TRY(video_item::check_time_entries(entries, t_min, t_max));
  return entries;
}

using leaf_entry::hash_value;
using leaf_entry::u64_value;

Result<uint64_t, IndexPageError> leaf_delta(uint64_t t_start, uint64_t t_end, uint64_t t_min) {
  if (t_start >= t_end) return fail(Kind::NonPositiveExtent);
  if (t_start < t_min) return std::unexpected(IndexPageError::entry_below_page_start(t_start, t_min));
  return t_start - t_min;
}

// Keys compare as their base-2 texts, '0' before '1', a proper prefix first.
void widen(std::optional<SpatialKey>& lo, std::optional<SpatialKey>& hi, const SpatialKey& min, const SpatialKey& max) {
  if (!lo || min < *lo) lo = min;
  if (!hi || *hi < max) hi = max;
}

}  // namespace

Result<IndexPage, IndexPageError> IndexPage::decode(ByteView bytes, ObjectKind resolved) {
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return fail(Kind::NotAMap);

  std::optional<PageKind> kind;
  const std::string* modality = nullptr;
  std::optional<uint64_t> t_min, t_max;
  const CborValue* entries = nullptr;
  const auto take_kind = [](const CborValue& v, const std::string& key) -> Result<PageKind, IndexPageError> {
    const std::string& type = *KV_TRY(text_or_unknown(v, key));
    if (type == "leaf") return PageKind::Leaf;
    if (type == "internal") return PageKind::Internal;
    return std::unexpected(IndexPageError::unknown_page_type(type));
  };
  auto rec =
      cbor::record(kRecord, cbor::field("type", kind, take_kind).required(),
                   cbor::field("modality", modality, text_or_unknown).required(),
                   cbor::field("t_min", t_min, u64_or_unknown).required(),
                   cbor::field("t_max", t_max, u64_or_unknown).required(), cbor::field("entries", entries).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*t_min >= *t_max) return std::unexpected(IndexPageError::invalid_range(*t_min, *t_max));
  const CborValue::Array* items = entries->as_array();
  if (items == nullptr) return std::unexpected(IndexPageError::field_type("entries"));

  IndexPage page;
  page.modality = *modality;
  page.t_min = *t_min;
  page.t_max = *t_max;
  const uint64_t base = *t_min;
  if (*kind == PageKind::Internal) {
    page.entries = KV_TRY(decode_list<IndexChild>(*items, decode_child));
    return page;
  }

  const auto checked = check_object_kind(*modality, resolved);
  if (!checked) {
    const auto* e = checked.error().get<ObjectKindCheckError::Mismatch>();
    if (e == nullptr) return fail(Kind::MalformedModality);
    return std::unexpected(IndexPageError::object_kind_mismatch(e->modality, e->derived, e->resolved));
  }
  switch (checked->value()) {
    case ObjectKind::Fragment:
      page.entries =
          KV_TRY(decode_list<FragmentEntry>(*items, [&](const CborValue& v) { return decode_fragment(v, base); }));
      break;
    case ObjectKind::VideoItem: {
      auto list = decode_video_items(*modality, *entries, *t_min, *t_max);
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
    case ObjectKind::Constant:
    case ObjectKind::ScalarBucket: return fail(Kind::ConstantPaged);
  }
  return page;
}

Result<std::vector<uint8_t>, IndexPageError> IndexPage::encode() const {
  if (t_min >= t_max) return std::unexpected(IndexPageError::invalid_range(t_min, t_max));
  CborValue::Array out;
  out.reserve(size());
  switch (entries.index()) {
    case 0:
      for (const FragmentEntry& e : std::get<0>(entries)) {
        const uint64_t delta = KV_TRY(leaf_delta(e.t_start, e.t_end, t_min));
        out.push_back(leaf_entry::fragment_value(e, delta, e.t_end - e.t_start));
      }
      break;
    case 1: {
      const auto& list = std::get<1>(entries);
      const auto checked = check_video_item_leaf(*this, list);
      if (!checked) return std::unexpected(IndexPageError::video_item(checked.error().display()));
      auto r = encode_entries(list, t_min);
      if (!r) return std::unexpected(IndexPageError::video_item(r.error().display()));
      out = std::move(*r->as_array());
      break;
    }
    case 2:
      for (const SpatialBucketEntry& e : std::get<2>(entries)) {
        const uint64_t delta = KV_TRY(leaf_delta(e.t_start, e.t_end, t_min));
        out.push_back(leaf_entry::spatial_bucket_value(e, delta, e.t_end - e.t_start));
      }
      break;
    case 3:
      for (const TimeBatchEntry& e : std::get<3>(entries)) {
        const uint64_t delta = KV_TRY(leaf_delta(e.t_start, e.t_end, t_min));
        out.push_back(leaf_entry::time_batch_value(e, delta, e.t_end - e.t_start));
      }
      break;
    case 4:
      for (const UnbucketedEntry& e : std::get<4>(entries)) {
        if (e.time_anchor < t_min) return std::unexpected(IndexPageError::entry_below_page_start(e.time_anchor, t_min));
        out.push_back(CborValue::array({hash_value(e.item_hash), u64_value(e.time_anchor - t_min)}));
      }
      break;
    case 5:
      for (const Multihash& h : std::get<5>(entries)) out.push_back(CborValue::array({hash_value(h)}));
      break;
    case 6:
      for (const IndexChild& c : std::get<6>(entries)) {
        if (c.t_start >= c.t_end) return fail(Kind::NonPositiveExtent);
        if (c.min_key.has_value() != c.max_key.has_value()) return fail(Kind::UnpairedSpatialKeys);
        CborValue::Array a = {u64_value(c.t_start), u64_value(c.t_end), hash_value(c.child_address),
                              u64_value(c.item_count)};
        if (c.min_key) {
          a.push_back(CborValue::text(c.min_key->to_base2()));
          a.push_back(CborValue::text(c.max_key->to_base2()));
        }
        out.push_back(CborValue::array(std::move(a)));
      }
      break;
  }
  const CborValue map = CborValue::map({
      {CborValue::text("type"), CborValue::text(kind() == PageKind::Internal ? "internal" : "leaf")},
      {CborValue::text("modality"), CborValue::text(modality)},
      {CborValue::text("t_min"), u64_value(t_min)},
      {CborValue::text("t_max"), u64_value(t_max)},
      {CborValue::text("entries"), CborValue::array(std::move(out))},
  });
  return KV_TRY(cbor::to_canonical_vec(map));
}

std::optional<IndexChild> IndexPage::child_summary(const Multihash& address) const {
  IndexChild c{std::nullopt, std::nullopt, t_min, t_max, 0, address};
  if (const auto* children = std::get_if<std::vector<IndexChild>>(&entries)) {
    for (const IndexChild& child : *children) {
      if (__builtin_add_overflow(c.item_count, child.item_count, &c.item_count)) return std::nullopt;
      if (child.min_key && child.max_key) widen(c.min_key, c.max_key, *child.min_key, *child.max_key);
    }
    return c;
  }
  c.item_count = size();
  if (const auto* buckets = std::get_if<std::vector<SpatialBucketEntry>>(&entries)) {
    for (const SpatialBucketEntry& e : *buckets) widen(c.min_key, c.max_key, e.spatial_key, e.spatial_key);
  }
  return c;
}

namespace {

Result<void, TrackResolutionError> check_page_size(ByteView bytes) {
  if (bytes.size() > kIndexPageMaxBytes) {
    return std::unexpected(TrackResolutionError::page("Index Page encodes to " + std::to_string(bytes.size()) +
                                                      " bytes, over the " + std::to_string(kIndexPageMaxBytes) +
                                                      " byte compatibility limit"));
  }
  return {};
}

}  // namespace

Result<void, TrackResolutionError> IndexPage::verify_bytes(const Multihash& address, ByteView bytes) {
  KV_TRY(track::verify_address(address, bytes));
  return check_page_size(bytes);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_verified(const ResolvedTrackEntry& entry,
                                                                   const Multihash& address, ByteView bytes) {
  KV_TRY(track::verify_address(address, bytes));
  return decode_hash_checked(entry, bytes);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_hash_checked(ObjectKind object_kind,
                                                                       std::string_view modality, ByteView bytes) {
  KV_TRY(check_page_size(bytes));
  auto page = decode(bytes, object_kind);
  if (!page) return std::unexpected(TrackResolutionError::page(page.error().display()));
  if (page->modality != modality) {
    return std::unexpected(TrackTypeError::modality(std::string(modality), page->modality));
  }
  return std::move(*page);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_video_item(const ResolvedTrackEntry& entry,
                                                                     const Multihash& address, ByteView bytes) {
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  KV_TRY(verify_bytes(address, bytes));
  auto page = [&]() -> Result<IndexPage, IndexPageError> {
    const auto modality = video_item::check_modality(entry.modality);
    if (!modality) return std::unexpected(IndexPageError::video_item(modality.error().display()));
    IndexPage decoded = KV_TRY(decode(bytes, ObjectKind::Fragment));
    if (decoded.modality != entry.modality) {
      return std::unexpected(IndexPageError::modality_mismatch(entry.modality, decoded.modality));
    }
    // A leaf holds a run of the item's Fragments, under the rules of inline
    // Fragments: ordered and disjoint. (The item's duration bounds them where
    // the tree is walked.)
    if (const auto* fragments = std::get_if<std::vector<FragmentEntry>>(&decoded.entries)) {
      const auto checked = VideoItem::check_fragments(*fragments, UINT64_MAX);
      if (!checked) return std::unexpected(IndexPageError::video_item(checked.error().display()));
    }
    return decoded;
  }();
  if (!page) return std::unexpected(TrackResolutionError::page(page.error().display()));
  return std::move(*page);
}

Result<VideoItemKeyPage, TrackResolutionError> VideoItemKeyPage::decode(const ResolvedTrackEntry& entry,
                                                                        const Multihash& address, ByteView bytes) {
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  const auto modality = video_item::check_modality(entry.modality);
  if (!modality) return std::unexpected(TrackResolutionError::video_item(modality.error().display()));
  KV_TRY(IndexPage::verify_bytes(address, bytes));
  auto page = decode_content(bytes);
  if (!page) return std::unexpected(TrackResolutionError::page(page.error().display()));
  return std::move(*page);
}

}  // namespace kelvora
