/*
 * Encodes and decodes index pages, CBOR maps holding a type, a modality, a time range and a list
 * of entries whose layout depends on the page. Decoding first tries one pass over bytes in the
 * form the writers produce, then falls back to a checked read that settles the exact error. Leaf
 * times are stored relative to the page's t_min and become absolute while reading; internal
 * entries store absolute times. Around this core, the verified entry points add an address check,
 * a size limit and a comparison of modalities. The functions named hash_checked do not hash, so
 * their callers must have verified the address first.
 */
#include "protocol/track/index_page.h"

#include <algorithm>
#include <string_view>

#include "core/cbor_cursor.h"

#include "core/error_fields.h"
#include "protocol/track/leaf_entry.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(IndexPageError)
IndexPageError::IndexPageError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
// Within this class, Multihash and SpatialKey name the payload structs that wrap an error, not the
// hash and key types used further down. These converting constructors let KV_TRY pass the errors
// of Multihash::from_bytes and SpatialKey::from_base2 straight on.
IndexPageError::IndexPageError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
IndexPageError::IndexPageError(SpatialKeyParseError e) : ErrorFamily(SpatialKey{std::move(e)}) {}
// Meant for kinds without a payload. display() dereferences the payload of the other kinds
// unchecked, so those need their own factory.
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
      // Printed as a half-open range: a page with both bounds at 10 reads "(got [10, 10))".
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
      // The text names the actual modality first, while the factory takes the expected one first.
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
  // Indexed by the variant's index, so the order must follow the alternatives of PageEntries.
  // write_entries relies on the same numbers, with VideoItem at 1 and Internal at 6.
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

// Counts the entries of whichever list is held. PageWriter stores this number as the head of the
// entries array, so it has to equal the number of entries written after it.
size_t IndexPage::size() const {
  return std::visit([](const auto& list) { return list.size(); }, entries);
}

namespace {

using Kind = IndexPageError::Kind;

std::unexpected<IndexPageError> fail(Kind kind) { return std::unexpected(IndexPageError::of(kind)); }

using cbor::Cursor;
using cbor::CursorItem;
using ItemKind = CursorItem::Kind;
using leaf_entry::EntryExtent;

// Positions of a leaf or internal entry, read in place. Each refuses what the
// tree readers of leaf_entry.h refuse, with the same error.

// An unsigned integer position: another type is FieldType `what`, a negative
// value (or one past 2^64 - 1) IntegerOutOfRange.
[[gnu::always_inline]] inline Result<uint64_t, IndexPageError> u64_at(const CursorItem& v,
                                                                     const char* what = "integer") {
  // The parameter what lets a caller name the position in the error; the readers below leave it at
  // "integer".
  if (v.kind != ItemKind::Integer) return std::unexpected(IndexPageError::field_type(what));
  const auto u = v.as_u64();
  if (!u) return fail(Kind::IntegerOutOfRange);
  return *u;
}

// 4294967295 is the largest value that passes. A wrong type or a negative value is refused by
// u64_at before the 32-bit limit is looked at.
Result<uint32_t, IndexPageError> u32_at(const CursorItem& v) {
  const uint64_t u = KV_TRY(u64_at(v));
  if (u > UINT32_MAX) return fail(Kind::IntegerOutOfRange);
  return static_cast<uint32_t>(u);
}

[[gnu::always_inline]] inline Result<Multihash, IndexPageError> hash_at(const CursorItem& v) {
  if (v.kind != ItemKind::Bytes) return std::unexpected(IndexPageError::field_type("bytes (multihash)"));
  // A byte string that is no valid multihash keeps its own MultihashError, which becomes the
  // Multihash kind, while a position of another type is FieldType.
  return KV_TRY(Multihash::from_bytes(v.content));
}

// The head of an entry's array of at least `min` positions; returns its
// length.
template <class C>
[[gnu::always_inline]] inline Result<uint64_t, IndexPageError> open_entry(C& c, const char* type_name, const char* entry_name, uint64_t min) {
  // next() takes just the array's head and leaves the cursor at the first position. The caller
  // then has to consume exactly the returned count of positions, or the following entry would be
  // read from the wrong place.
  const CursorItem v = c.next();
  if (v.kind != ItemKind::Array) return std::unexpected(IndexPageError::field_type(type_name));
  if (v.count < min) return std::unexpected(IndexPageError::entry_too_short(entry_name, min, v.count));
  return v.count;
}

// A leaf's relative time pair: positive duration, and start and end within
// 64 bits once the page's t_min is added.
[[gnu::always_inline]] inline Result<EntryExtent, IndexPageError> leaf_extent(uint64_t t_min, uint64_t delta,
                                                                              uint64_t duration) {
  if (duration == 0) return fail(Kind::NonPositiveExtent);
  EntryExtent e;
  // Both sums are tested as they are made. With t_min 1000, delta 20 and duration 5 the extent is
  // [1020, 1025); a sum past 2^64 - 1 is IntegerOverflow instead of a wrapped time.
  if (__builtin_add_overflow(t_min, delta, &e.t_start) || __builtin_add_overflow(e.t_start, duration, &e.t_end)) {
    return fail(Kind::IntegerOverflow);
  }
  return e;
}

// Two times, a count and an address.
struct Timed {
  // In the leaf readers these two are the delta and the duration, still relative to the page's
  // t_min until leaf_extent converts them.
  uint64_t first;
  uint64_t second;
  // The byte size for Fragment and SpatialBucket entries, the time bucket for TimeBatch entries.
  uint64_t count;
  Multihash address;
};

template <class C>
[[gnu::always_inline]] inline Result<Timed, IndexPageError> timed_at(C& c) {
  // Every read moves the cursor, so these statements must stay in the stored order of the
  // positions.
  const uint64_t first = KV_TRY(u64_at(c.value()));
  const uint64_t second = KV_TRY(u64_at(c.value()));
  const uint64_t count = KV_TRY(u64_at(c.value()));
  const Multihash address = KV_TRY(hash_at(c.value()));
  return Timed{first, second, count, address};
}

// [delta, duration, byte_size, address, is_manifest?, pack_offset?, ...]
template <class C>
[[gnu::always_inline]] inline Result<FragmentEntry, IndexPageError> read_fragment(C& c, uint64_t t_min) {
  const uint64_t n = KV_TRY(open_entry(c, "fragment leaf entry", "Fragment", 4));
  const Timed t = KV_TRY(timed_at(c));
  bool is_manifest = false;
  std::optional<uint32_t> pack_offset;
  if (n >= 5) {
    const CursorItem m = c.value();
    // An item that is no bool counts as false here; it does not fail the entry.
    is_manifest = m.kind == ItemKind::Bool && m.boolean;
  }
  if (n >= 6) {
    const CursorItem offset = c.value();
    // The offset is consumed in every case but kept only for an entry that is not a manifest. An
    // item that is no integer is passed over, while an integer beyond 32 bits is an error.
    if (!is_manifest && offset.is_integer()) pack_offset = KV_TRY(u32_at(offset));
    // Positions after the sixth are stepped over so that the cursor ends at the next entry: with n
    // = 8, two are skipped.
    c.skip(n - 6);
  }
  // Worked out after all positions are read, so a wrong type in the address is reported ahead of a
  // zero duration.
  const EntryExtent x = KV_TRY(leaf_extent(t_min, t.first, t.second));
  return FragmentEntry{x.t_start, x.t_end, t.count, t.address, is_manifest, pack_offset};
}

// A Fragment leaf entry as writers write it, read in place.
struct FragmentFields {
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t byte_size = 0;
  // Set by every accepted read.
  std::optional<Multihash> address;
  bool is_manifest = false;
  std::optional<uint32_t> pack_offset;

  // Dereferences address, so it may be called only after read_fragment_fields has returned true
  // for this object.
  FragmentEntry entry() const { return FragmentEntry{t_start, t_end, byte_size, *address, is_manifest, pack_offset}; }
};

// read_fragment without the general item reads: false for every entry
// read_fragment refuses. It also gives up on entries read_fragment accepts
// but writers do not write (a manifest flag that is no bool, an offset that
// is no unsigned integer), which the caller then reads the checked way.
[[gnu::always_inline]] inline bool read_fragment_fields(cbor::PlainCursor& c, uint64_t t_min, FragmentFields& out) {
  // On false, out may be partly overwritten and the cursor may stand inside the entry, so the
  // caller has to give up the whole pass and not just this entry.
  uint64_t n = 0;
  uint64_t delta = 0;
  uint64_t duration = 0;
  ByteView address;
  // Refusals are marked unlikely: otherwise the compiler takes the accepted
  // path, met once per entry, for a cold one and copies the address with a
  // slow string move.
  if (!c.next_array(n) || n < 4 || !c.next_uint(delta) || !c.next_uint(duration) || !c.next_uint(out.byte_size) ||
      !c.next_bytes(address) || address.size() != Multihash::kLength || address[0] != Multihash::kBlake3Tag)
      [[unlikely]] {
    return false;
  }
  // The caller reuses out for the entries of a page, so the fields an entry may leave out are
  // reset first. Otherwise a four-position entry would inherit the manifest flag of the one before
  // it.
  out.is_manifest = false;
  if (n >= 5 && !c.next_bool(out.is_manifest)) [[unlikely]] {
    return false;
  }
  out.pack_offset.reset();
  if (n >= 6) {
    uint64_t offset = 0;
    // The 32-bit limit applies only where the offset would be kept. After a true manifest flag a
    // larger one is read and dropped, as read_fragment does.
    if (!c.next_uint(offset) || (!out.is_manifest && offset > UINT32_MAX)) return false;
    if (!out.is_manifest) out.pack_offset = static_cast<uint32_t>(offset);
    c.skip(n - 6);
  }
  // The same rules as leaf_extent, zero duration and both overflows, with the sums stored directly
  // in out.
  if (duration == 0 || __builtin_add_overflow(t_min, delta, &out.t_start) ||
      __builtin_add_overflow(out.t_start, duration, &out.t_end)) [[unlikely]] {
    return false;
  }
  auto hash = Multihash::from_bytes(address);
  if (!hash) [[unlikely]] {
    return false;
  }
  out.address = *hash;
  return true;
}

// [spatial_key, delta, duration, byte_size, address, table_id?, rerank?, ...]
template <class C>
Result<SpatialBucketEntry, IndexPageError> read_spatial_bucket(C& c, uint64_t t_min) {
  const uint64_t n = KV_TRY(open_entry(c, "spatial-bucket leaf entry", "SpatialBucket", 5));
  const CursorItem key = c.value();
  if (key.kind != ItemKind::Text) return std::unexpected(IndexPageError::field_type("spatial_key"));
  // A malformed key keeps the parser's own error here and becomes the SpatialKey kind;
  // child_key_at replaces it with a FieldType.
  SpatialKey spatial_key = KV_TRY(SpatialKey::from_base2(key.text()));
  const Timed t = KV_TRY(timed_at(c));
  std::optional<uint32_t> table_id;
  std::optional<Multihash> rerank;
  // The optional positions depend on each other: six positions give a table_id alone, seven or
  // more give a rerank hash as well, and a rerank hash cannot come without a table_id before it.
  if (n >= 6) table_id = KV_TRY(u32_at(c.value()));
  if (n >= 7) {
    rerank = KV_TRY(hash_at(c.value()));
    c.skip(n - 7);
  }
  const EntryExtent x = KV_TRY(leaf_extent(t_min, t.first, t.second));
  return SpatialBucketEntry{std::move(spatial_key), x.t_start, x.t_end, t.count, t.address, table_id, rerank};
}

// [delta, duration, time_bucket, address, ...]
template <class C>
Result<TimeBatchEntry, IndexPageError> read_time_batch(C& c, uint64_t t_min) {
  const uint64_t n = KV_TRY(open_entry(c, "time-batch leaf entry", "TimeBatch", 4));
  const Timed t = KV_TRY(timed_at(c));
  // Later positions are ignored but must still be consumed, or the next entry would start in the
  // middle of this one.
  c.skip(n - 4);
  const EntryExtent x = KV_TRY(leaf_extent(t_min, t.first, t.second));
  return TimeBatchEntry{x.t_start, x.t_end, t.count, t.address};
}

// [item_hash, delta, ...]; the delta is checked before the hash.
template <class C>
Result<UnbucketedEntry, IndexPageError> read_unbucketed(C& c, uint64_t t_min) {
  const uint64_t n = KV_TRY(open_entry(c, "unbucketed leaf entry", "Unbucketed", 2));
  // Held while the delta is checked. With both positions wrong, the error reported is therefore
  // the delta's.
  const CursorItem hash = c.value();
  const uint64_t delta = KV_TRY(u64_at(c.value()));
  const Multihash item = KV_TRY(hash_at(hash));
  c.skip(n - 2);
  // The entry is a point in time without a duration, so just the one sum is tested: t_min 1000 and
  // delta 0 give the anchor 1000.
  uint64_t anchor;
  if (__builtin_add_overflow(t_min, delta, &anchor)) return fail(Kind::IntegerOverflow);
  return UnbucketedEntry{item, anchor};
}

// [page_address, ...]
template <class C>
Result<Multihash, IndexPageError> read_graph_page(C& c) {
  const uint64_t n = KV_TRY(open_entry(c, "graph-page leaf entry", "GraphPage", 1));
  // These entries carry no times, which is why this reader takes no t_min.
  Multihash address = KV_TRY(hash_at(c.value()));
  c.skip(n - 1);
  return address;
}

// A spatial key position of an internal entry.
Result<SpatialKey, IndexPageError> child_key_at(const CursorItem& v) {
  if (v.kind != ItemKind::Text) return std::unexpected(IndexPageError::field_type("spatial-key text"));
  // The parser's error is dropped and a fixed FieldType stands in for it.
  auto key = SpatialKey::from_base2(v.text());
  if (!key) return std::unexpected(IndexPageError::field_type("spatial-key base2 string"));
  return std::move(*key);
}

// [t_start, t_end, child_address, item_count, min_key?, max_key?, ...]
template <class C>
Result<IndexChild, IndexPageError> read_child(C& c) {
  const uint64_t n = KV_TRY(open_entry(c, "internal entry", "Internal", 4));
  // Unlike a leaf's, these times are absolute and stored as start and end, so no t_min is added
  // and no sum can overflow.
  const uint64_t t_start = KV_TRY(u64_at(c.value()));
  const uint64_t t_end = KV_TRY(u64_at(c.value()));
  const Multihash address = KV_TRY(hash_at(c.value()));
  const uint64_t count = KV_TRY(u64_at(c.value()));
  IndexChild child{std::nullopt, std::nullopt, t_start, t_end, count, address};
  if (t_start >= t_end) return fail(Kind::NonPositiveExtent);
  // Five positions would be a min_key without its max_key. The test must come before the branch
  // below, which reads both keys from six positions on.
  if (n == 5) return fail(Kind::UnpairedSpatialKeys);
  if (n >= 6) {
    child.min_key = KV_TRY(child_key_at(c.value()));
    child.max_key = KV_TRY(child_key_at(c.value()));
    c.skip(n - 6);
  }
  return child;
}

// The `count` entries of the array the cursor has just opened.
template <class T, class C, class Read>
Result<std::vector<T>, IndexPageError> read_list(C& c, uint64_t count, Read&& read) {
  std::vector<T> out;
  // Every entry takes at least a byte of the checked item.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, c.remaining())));
  // The first failing entry ends the list, and the entries read before it are dropped with out.
  for (uint64_t i = 0; i < count; ++i) out.push_back(KV_TRY(read(c)));
  return out;
}

// The VideoItem rules, in the order both directions run them.
Result<void, TrackError> check_video_item_leaf(const IndexPage& page, const std::vector<VideoItemEntry>& entries) {
  // Used when encoding. decode_video_items makes the same two checks with the list's decoding
  // between them, so a wrong modality is reported before a fault in the entries in both
  // directions.
  KV_TRY(video_item::check_modality(page.modality));
  return video_item::check_time_entries(entries, page.t_min, page.t_max);
}

Result<std::vector<VideoItemEntry>, TrackError> decode_video_items(const std::string& modality, const CborValue& list,
                                                                   uint64_t t_min, uint64_t t_max) {
  KV_TRY(video_item::check_modality(modality));
  // Takes t_min to turn the stored list into entries; the check that follows then sees the page's
  // full range.
  auto entries = KV_TRY(video_item::decode_time_entries(list, t_min));
  KV_TRY(video_item::check_time_entries(entries, t_min, t_max));
  return entries;
}

using leaf_entry::u64_value;

// The inverse of leaf_extent for the start: 1020 on a page with t_min 1000 gives 20. Comparing
// before subtracting keeps a start below t_min from wrapping to a huge delta.
Result<uint64_t, IndexPageError> leaf_delta(uint64_t t_start, uint64_t t_end, uint64_t t_min) {
  if (t_start >= t_end) return fail(Kind::NonPositiveExtent);
  if (t_start < t_min) return std::unexpected(IndexPageError::entry_below_page_start(t_start, t_min));
  return t_start - t_min;
}

// Keys compare as their base-2 texts, '0' before '1', a proper prefix first.
void widen(std::optional<SpatialKey>& lo, std::optional<SpatialKey>& hi, const SpatialKey& min, const SpatialKey& max) {
  // The two tests are independent, so the first child sets both bounds. After "01", a child whose
  // keys are both "0" lowers lo to "0", because a prefix sorts first, and leaves hi at "01".
  if (!lo || min < *lo) lo = min;
  if (!hi || *hi < max) hi = max;
}

}  // namespace

namespace {

// The `n` entries of a page of `kind` whose leaves have the layout `layout`,
// from the array the cursor has just opened; nullopt for VideoItem leaves,
// which are read through the list's own tree.
template <class C>
Result<std::optional<PageEntries>, IndexPageError> read_entries(C& c, uint64_t n, PageKind kind, ObjectKind layout,
                                                                uint64_t base) {
  using Entries = std::optional<PageEntries>;
  // Internal entries have one layout, so layout and base are not used for them.
  if (kind == PageKind::Internal) return Entries(KV_TRY(read_list<IndexChild>(c, n, read_child<C>)));
  switch (layout.value()) {
    case ObjectKind::Value::Fragment:
      return Entries(KV_TRY(read_list<FragmentEntry>(c, n, [&](C& cur) { return read_fragment(cur, base); })));
    // A success that holds nothing, not an error. decode_checked takes it as the sign to read the
    // list as a tree, and read_entries_once takes it as a refusal. The cursor has not moved.
    case ObjectKind::Value::VideoItem: return std::nullopt;
    case ObjectKind::Value::SpatialBucket:
      return Entries(
          KV_TRY(read_list<SpatialBucketEntry>(c, n, [&](C& cur) { return read_spatial_bucket(cur, base); })));
    case ObjectKind::Value::TimeBucketedBatch:
      return Entries(KV_TRY(read_list<TimeBatchEntry>(c, n, [&](C& cur) { return read_time_batch(cur, base); })));
    case ObjectKind::Value::Unbucketed:
      return Entries(KV_TRY(read_list<UnbucketedEntry>(c, n, [&](C& cur) { return read_unbucketed(cur, base); })));
    case ObjectKind::Value::GraphPage: return Entries(KV_TRY(read_list<Multihash>(c, n, read_graph_page<C>)));
    case ObjectKind::Value::GeometryItem: return fail(Kind::MalformedModality);
    // These kinds have no paged form, so a leaf resolved to either is refused whatever its entries
    // hold, even when the list is empty.
    case ObjectKind::Value::Constant:
    case ObjectKind::Value::ScalarBucket: return fail(Kind::ConstantPaged);
  }
  return fail(Kind::MalformedModality);
}

// The fields of a page's map, as the one-pass read takes them.
struct OnePassFields {
  // An unset optional means the key has not been met yet, which is how the one-pass read notices
  // repeated and missing keys.
  std::optional<PageKind> kind;
  std::optional<uint64_t> t_min;
  std::optional<uint64_t> t_max;
  // A view into the page's bytes; decode_once copies it before returning the page.
  std::optional<std::string_view> modality;
  std::optional<PageEntries> entries;
};

// Reads the entries the cursor stands at, with the page's kind and t_min
// already read and a leaf's layout taken from `resolved` (the modality, read
// later, must confirm it). Entries are two levels below the map's values;
// the nesting bound is far from either level.
// With `payloads`, a Fragment leaf's entries go there as payloads and the
// page keeps an empty Fragment list.
bool read_entries_once(cbor::PlainCursor& c, ObjectKind resolved, OnePassFields& fields,
                       std::vector<FragmentPayload>* payloads) {
  // Entries cannot be read without the kind, which picks their form, or t_min, which their times
  // are relative to. A second "entries" key also ends the pass here.
  if (fields.entries || !fields.kind || !fields.t_min) return false;
  const CursorItem items = c.next();
  if (items.kind != ItemKind::Array) return false;
  // The depth is set by hand: 3 for the positions inside an entry, then back to 1 for the map's
  // remaining keys. The early return in the loop below leaves it at 3, which does no harm because
  // decode_once then drops the cursor.
  c.at_depth(3);
  if (*fields.kind == PageKind::Leaf && resolved == ObjectKind::Fragment) {
    // Every entry takes at least a byte of the checked item.
    const auto bound = static_cast<size_t>(std::min<uint64_t>(items.count, c.remaining()));
    std::vector<FragmentEntry> entries;
    if (payloads != nullptr) {
      // The vector may already hold payloads of other pages, so room is added on top of its
      // present size.
      payloads->reserve(payloads->size() + bound);
    } else {
      entries.reserve(bound);
    }
    // One object serves the whole loop; read_fragment_fields resets the optional parts between
    // entries.
    FragmentFields entry;
    for (uint64_t i = 0; i < items.count; ++i) {
      if (!read_fragment_fields(c, *fields.t_min, entry)) [[unlikely]] {
        return false;
      }
      if (payloads != nullptr) {
        // Times and size were still checked by the read, but just the address and the manifest
        // flag are kept.
        payloads->emplace_back(*entry.address, entry.is_manifest);
      } else {
        entries.push_back(entry.entry());
      }
    }
    c.at_depth(1);
    // Set even when the list stays empty, because decode_once takes a set value as proof that the
    // key was read.
    fields.entries = std::move(entries);
    return true;
  }
  auto entries = read_entries(c, items.count, *fields.kind, resolved, *fields.t_min);
  c.at_depth(1);
  // The outer test catches a refused entry, the inner one the empty result for VideoItem leaves.
  // Both hand the page to the checked read.
  if (!entries || !*entries) return false;
  fields.entries = std::move(**entries);
  return true;
}

// One field other than the entries; false for any the one-pass read leaves to
// the checked read (repeated, unknown or of the wrong type).
bool read_field_once(std::string_view name, const CursorItem& v, OnePassFields& fields) {
  if (name == "type") {
    // A set kind means the key is repeated. The checked read lets the last value stand, so the
    // page is left to it and not settled here.
    if (fields.kind || v.kind != ItemKind::Text) return false;
    if (v.text() == "leaf") {
      fields.kind = PageKind::Leaf;
    } else if (v.text() == "internal") {
      fields.kind = PageKind::Internal;
    } else {
      return false;
    }
    return true;
  }
  if (name == "modality") {
    if (fields.modality || v.kind != ItemKind::Text) return false;
    fields.modality = v.text();
    return true;
  }
  if (name != "t_min" && name != "t_max") return false;
  // Bound by reference so that one piece of code can test for a repeat and store the value for
  // either key.
  std::optional<uint64_t>& field = name == "t_min" ? fields.t_min : fields.t_max;
  const auto u = v.as_u64();
  if (field || !u) return false;
  field = *u;
  return true;
}

// A page stored as writers store it, read and checked in one pass over its
// bytes: each field once, `type` and `t_min` before `entries`, and nothing
// the checked read would refuse. nullopt for any other bytes, which the
// checked read then reads again and reports.
std::optional<IndexPage> decode_once(ByteView bytes, ObjectKind resolved, std::vector<FragmentPayload>* payloads) {
  cbor::PlainCursor c(bytes);
  const CursorItem root = c.next();
  if (root.kind != ItemKind::Map) return std::nullopt;
  c.at_depth(1);
  OnePassFields fields;
  for (uint64_t i = 0; i < root.count; ++i) {
    const CursorItem key = c.next();
    if (key.kind != ItemKind::Text) return std::nullopt;
    // For "entries" the cursor is passed on while it stands before the value, since the list is
    // read in place. For other keys value() consumes the whole value first.
    const bool read = key.text() == "entries" ? read_entries_once(c, resolved, fields, payloads)
                                              : read_field_once(key.text(), c.value(), fields);
    if (!read) return std::nullopt;
  }
  // kind is not tested and t_min is dereferenced freely because read_entries_once sets entries
  // only when both are present. The test of entries must therefore stay before the comparison of
  // times.
  if (!c.ok() || !fields.modality || !fields.t_max || !fields.entries || *fields.t_min >= *fields.t_max) {
    return std::nullopt;
  }
  // The entries were read with the layout of resolved before the modality was known, and this
  // confirms that choice. Internal pages are not tested, as their layout does not depend on it.
  if (*fields.kind == PageKind::Leaf && !check_object_kind(*fields.modality, resolved)) return std::nullopt;
  IndexPage page;
  page.entries = std::move(*fields.entries);
  page.modality = std::string(*fields.modality);
  page.t_min = *fields.t_min;
  page.t_max = *fields.t_max;
  return page;
}

// The checked read, in two steps: the item is checked whole (a CBOR error
// stands before any other), then the map's fields are read in stored order
// and the entries, stored before the modality that picks their layout, are
// read from where they begin.
Result<IndexPage, IndexPageError> decode_checked(ByteView bytes, ObjectKind resolved) {
  // Run over the whole item before a field is looked at, so the cursors below walk bytes already
  // known to be well formed.
  KV_TRY(cbor::validate_item(bytes));
  Cursor c(bytes);
  const CursorItem root = c.next();
  if (root.kind != ItemKind::Map) return fail(Kind::NotAMap);

  std::optional<PageKind> kind;
  std::optional<std::string_view> modality;
  std::optional<uint64_t> t_min, t_max;
  // Where the value of "entries" begins. Its layout depends on the modality, which may come later
  // in the map, so the value is stepped over now and read from this offset afterwards.
  std::optional<size_t> entries_at;
  // Fields in stored order; a repeated key's last value stands, every value
  // is checked.
  for (uint64_t i = 0; i < root.count; ++i) {
    const CursorItem key = c.next();
    if (key.kind != ItemKind::Text) return fail(Kind::NonStringKey);
    const std::string_view name = key.text();
    if (name == "entries") {
      // A repeated key moves the mark, so the last list is the one that gets read.
      entries_at = c.position();
      c.skip(1);
      continue;
    }
    const CursorItem v = c.value();
    if (name == "type") {
      if (v.kind != ItemKind::Text) return std::unexpected(IndexPageError::unknown_field(std::string(name)));
      if (v.text() == "leaf") {
        kind = PageKind::Leaf;
      } else if (v.text() == "internal") {
        kind = PageKind::Internal;
      } else {
        return std::unexpected(IndexPageError::unknown_page_type(std::string(v.text())));
      }
    } else if (name == "modality") {
      if (v.kind != ItemKind::Text) return std::unexpected(IndexPageError::unknown_field(std::string(name)));
      modality = v.text();
    } else if (name == "t_min" || name == "t_max") {
      if (v.kind != ItemKind::Integer) return std::unexpected(IndexPageError::unknown_field(std::string(name)));
      const auto u = v.as_u64();
      if (!u) return fail(Kind::IntegerOutOfRange);
      (name == "t_min" ? t_min : t_max) = *u;
    } else {
      return std::unexpected(IndexPageError::unknown_field(std::string(name)));
    }
  }
  // Missing fields are reported in this fixed order, whatever order the map had. All five tests
  // come before the range test, which dereferences t_min and t_max.
  if (!kind) return std::unexpected(IndexPageError::missing_field("type"));
  if (!modality) return std::unexpected(IndexPageError::missing_field("modality"));
  if (!t_min) return std::unexpected(IndexPageError::missing_field("t_min"));
  if (!t_max) return std::unexpected(IndexPageError::missing_field("t_max"));
  if (!entries_at) return std::unexpected(IndexPageError::missing_field("entries"));
  // Equal bounds are refused as well: the range is half-open and may not be empty.
  if (*t_min >= *t_max) return std::unexpected(IndexPageError::invalid_range(*t_min, *t_max));
  // A second cursor over the same bytes, started at the remembered offset; the first one has
  // already run to the end of the map.
  Cursor e(bytes, *entries_at);
  const CursorItem items = e.next();
  if (items.kind != ItemKind::Array) return std::unexpected(IndexPageError::field_type("entries"));

  IndexPage page;
  page.modality = std::string(*modality);
  page.t_min = *t_min;
  page.t_max = *t_max;
  // Internal pages keep this value, which read_entries does not use for them. Their modality is
  // not compared with resolved at this level.
  ObjectKind layout = resolved;
  if (*kind == PageKind::Leaf) {
    const auto checked = check_object_kind(page.modality, resolved);
    if (!checked) {
      const auto* err = checked.error().get<ObjectKindCheckError::Mismatch>();
      // Any failure other than a mismatch of kinds is reported as a malformed modality.
      if (err == nullptr) return fail(Kind::MalformedModality);
      return std::unexpected(IndexPageError::object_kind_mismatch(err->modality, err->derived, err->resolved));
    }
    layout = *checked;
  }
  // KV_TRY has already returned any error, so the condition tests just the inner optional, which
  // is empty for VideoItem leaves.
  if (auto entries = KV_TRY(read_entries(e, items.count, *kind, layout, *t_min))) {
    page.entries = std::move(*entries);
    return page;
  }
  // VideoItem leaves: rare and checked as a whole list, so read through the
  // list's own tree.
  Cursor end(bytes, *entries_at);
  // Skipping one item finds where the list ends. If it begins at byte 40 and the cursor stops at
  // 100, the 60 bytes between are parsed by themselves.
  end.skip(1);
  const CborValue list_value =
      KV_TRY(cbor::from_canonical_slice(bytes.subspan(*entries_at, end.position() - *entries_at)));
  auto list = decode_video_items(page.modality, list_value, *t_min, *t_max);
  // The list's own error type is flattened to its text and carried inside the VideoItem kind.
  if (!list) return std::unexpected(IndexPageError::video_item(list.error().display()));
  page.entries = std::move(*list);
  return page;
}

}  // namespace

Result<IndexPage, IndexPageError> IndexPage::decode(ByteView bytes, ObjectKind resolved) {
  // The two readers have to agree: a page accepted here must be one decode_checked would accept
  // with the same content. A rule added to one reader therefore belongs in the other too.
  if (auto page = decode_once(bytes, resolved, nullptr)) return std::move(*page);
  return decode_checked(bytes, resolved);
}

Result<IndexPage, IndexPageError> IndexPage::decode(ByteView bytes, ObjectKind resolved,
                                                    std::vector<FragmentPayload>& payloads) {
  // The vector may hold payloads from earlier pages, so this marks where the present page's begin
  // and a failed pass can remove its own and leave the rest.
  const size_t before = payloads.size();
  if (auto page = decode_once(bytes, resolved, &payloads)) return std::move(*page);
  // The one-pass read gave up, possibly after some entries: the checked
  // read decides and reports, as decode() does.
  payloads.erase(payloads.begin() + static_cast<std::ptrdiff_t>(before), payloads.end());
  // This reader does not know about payloads. A Fragment leaf accepted on this path keeps its
  // entries in the returned page and adds nothing to the vector, so a caller has to look in both
  // places.
  return decode_checked(bytes, resolved);
}

namespace {

// The canonical bytes of a page, written item by item. The map's keys in
// canonical order: "type", "t_max", "t_min", "entries", "modality".
class PageWriter {
 public:
  // Writes the map up to and including the head of the entries array. The caller must then append
  // exactly page.size() entries and call finish(), which adds the last key; in any other order the
  // bytes would not form the promised map.
  PageWriter(const IndexPage& page, size_t entries_hint) : page_(page) {
    out_.reserve(64 + page.modality.size() + entries_hint);
    cbor::append_head(out_, 5, 5);
    // Shorter keys sort first, with lengths 4, 5, 5, 7 and 8, and "t_max" precedes "t_min" because
    // 'a' sorts before 'i'. The entries therefore fall before the modality, which is why finish()
    // writes the latter.
    cbor::append_text(out_, "type");
    cbor::append_text(out_, page.kind() == PageKind::Internal ? "internal" : "leaf");
    cbor::append_text(out_, "t_max");
    cbor::append_head(out_, 0, page.t_max);
    cbor::append_text(out_, "t_min");
    cbor::append_head(out_, 0, page.t_min);
    cbor::append_text(out_, "entries");
    cbor::append_head(out_, 4, page.size());
  }

  void array(uint64_t n) { cbor::append_head(out_, 4, n); }
  void u64(uint64_t v) { cbor::append_head(out_, 0, v); }
  // The one-byte CBOR codes for true and false.
  void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
  void hash(const Multihash& h) { cbor::append_bytes(out_, h.as_bytes()); }
  void key(const SpatialKey& k) {
    cbor::append_head(out_, 3, k.size());
    // The offset is taken before the resize and the pointer after it, since growing the vector may
    // move its storage. The key's text is written directly into the buffer, so k.size() must equal
    // the number of characters write_base2 puts out.
    const size_t at = out_.size();
    out_.resize(at + k.size());
    k.write_base2(reinterpret_cast<char*>(out_.data() + at));
  }

  // Callable on an rvalue only, because it moves the buffer out and leaves the writer spent.
  std::vector<uint8_t> finish() && {
    cbor::append_text(out_, "modality");
    cbor::append_text(out_, page_.modality);
    return std::move(out_);
  }

 private:
  // Held by reference and read again in finish(), so the page must outlive the writer.
  const IndexPage& page_;
  std::vector<uint8_t> out_;
};

// [delta, duration, ...] of a leaf entry, after leaf_delta's checks.
Result<void, IndexPageError> leaf_times(PageWriter& w, uint64_t t_start, uint64_t t_end, uint64_t t_min) {
  // Run before either number is written. It also guarantees t_start < t_end, so the subtraction
  // below cannot wrap: [1020, 1025) on a page with t_min 1000 is stored as 20 and 5.
  const uint64_t delta = KV_TRY(leaf_delta(t_start, t_end, t_min));
  w.u64(delta);
  w.u64(t_end - t_start);
  return {};
}

Result<void, IndexPageError> write_entries(PageWriter& w, const IndexPage& page) {
  const uint64_t t_min = page.t_min;
  // The case numbers follow the variant's order. Index 1, VideoItem, has no case: encode() sends
  // it elsewhere, and here it would write nothing after a head that promises entries. On an error
  // the buffer holds a partial list, which encode() discards.
  switch (page.entries.index()) {
    case 0:
      for (const FragmentEntry& e : std::get<0>(page.entries)) {
        // Four positions for a plain entry, five for a manifest, six when there is a pack offset.
        // A manifest's pack_offset is not written, matching the reader, which drops it.
        w.array(4 + (e.is_manifest ? 1 : e.pack_offset ? 2 : 0));
        KV_TRY(leaf_times(w, e.t_start, e.t_end, t_min));
        w.u64(e.byte_size);
        w.hash(e.fragment_address);
        if (e.is_manifest) {
          w.boolean(true);
        } else if (e.pack_offset) {
          // Fills the fifth position, since the offset is recognised by being the sixth.
          w.boolean(false);
          w.u64(*e.pack_offset);
        }
      }
      return {};
    case 2:
      for (const SpatialBucketEntry& e : std::get<2>(page.entries)) {
        // A rerank hash forces the table position to exist as well, giving lengths of 5, 6 or 7.
        const bool table = e.table_id || e.rerank_storage_hash;
        w.array(5 + (table ? 1 : 0) + (e.rerank_storage_hash ? 1 : 0));
        w.key(e.spatial_key);
        KV_TRY(leaf_times(w, e.t_start, e.t_end, t_min));
        w.u64(e.byte_size);
        w.hash(e.bucket_address);
        // Without a table_id, a 0 holds the place in front of the rerank hash. Such an entry reads
        // back with table_id 0, not with an unset one.
        if (table) w.u64(e.table_id.value_or(0));
        if (e.rerank_storage_hash) w.hash(*e.rerank_storage_hash);
      }
      return {};
    case 3:
      for (const TimeBatchEntry& e : std::get<3>(page.entries)) {
        w.array(4);
        KV_TRY(leaf_times(w, e.t_start, e.t_end, t_min));
        w.u64(e.time_bucket);
        w.hash(e.batch_address);
      }
      return {};
    case 4:
      for (const UnbucketedEntry& e : std::get<4>(page.entries)) {
        // A point has no end to compare, so this repeats just the lower-bound test of leaf_delta,
        // again before the subtraction. An anchor equal to t_min is stored as 0.
        if (e.time_anchor < t_min) return std::unexpected(IndexPageError::entry_below_page_start(e.time_anchor, t_min));
        w.array(2);
        w.hash(e.item_hash);
        w.u64(e.time_anchor - t_min);
      }
      return {};
    case 5:
      for (const Multihash& h : std::get<5>(page.entries)) {
        w.array(1);
        w.hash(h);
      }
      return {};
    case 6:
      for (const IndexChild& c : std::get<6>(page.entries)) {
        // The write side of read_child's rules, a positive extent and keys in pairs, so that a
        // page with a child it would refuse is not produced.
        if (c.t_start >= c.t_end) return fail(Kind::NonPositiveExtent);
        if (c.min_key.has_value() != c.max_key.has_value()) return fail(Kind::UnpairedSpatialKeys);
        // Depends on the pairing test above: min_key alone decides the length, and max_key is then
        // dereferenced without a test.
        w.array(c.min_key ? 6 : 4);
        w.u64(c.t_start);
        w.u64(c.t_end);
        w.hash(c.child_address);
        w.u64(c.item_count);
        if (c.min_key) {
          w.key(*c.min_key);
          w.key(*c.max_key);
        }
      }
      return {};
  }
  return {};
}

// VideoItem leaves go through their list's own encoder.
Result<std::vector<uint8_t>, IndexPageError> encode_video_item_page(const IndexPage& page) {
  // Precondition: the page holds the VideoItem alternative. std::get would throw for another one.
  const auto& list = std::get<1>(page.entries);
  const auto checked = check_video_item_leaf(page, list);
  if (!checked) return std::unexpected(IndexPageError::video_item(checked.error().display()));
  auto r = IndexPage::encode_entries(list, page.t_min);
  if (!r) return std::unexpected(IndexPageError::video_item(r.error().display()));
  // The pairs stand in a different order from PageWriter's; producing canonical bytes is left to
  // to_canonical_vec.
  const CborValue map = CborValue::map({
      {CborValue::text("type"), CborValue::text("leaf")},
      {CborValue::text("modality"), CborValue::text(page.modality)},
      {CborValue::text("t_min"), u64_value(page.t_min)},
      {CborValue::text("t_max"), u64_value(page.t_max)},
      {CborValue::text("entries"), std::move(*r)},
  });
  return KV_TRY(cbor::to_canonical_vec(map));
}

}  // namespace

Result<std::vector<uint8_t>, IndexPageError> IndexPage::encode() const {
  // Tested before the two paths part, so VideoItem pages get the same InvalidRange error as the
  // others.
  if (t_min >= t_max) return std::unexpected(IndexPageError::invalid_range(t_min, t_max));
  if (entries.index() == 1) return encode_video_item_page(*this);
  // About the size of a spatial leaf entry; the writer grows past it.
  PageWriter writer(*this, size() * 64);
  KV_TRY(write_entries(writer, *this));
  return std::move(writer).finish();
}

std::optional<IndexChild> IndexPage::child_summary(const Multihash& address) const {
  // The summary takes the page's own time range, not the extent of its entries, and the address
  // the caller gives, which is not checked here.
  IndexChild c{std::nullopt, std::nullopt, t_min, t_max, 0, address};
  if (const auto* children = std::get_if<std::vector<IndexChild>>(&entries)) {
    for (const IndexChild& child : *children) {
      // An internal page adds up its children's counts, so children of 10, 20 and 5 items give 35.
      // A sum beyond 64 bits is the one case that returns nullopt.
      if (__builtin_add_overflow(c.item_count, child.item_count, &c.item_count)) return std::nullopt;
      // Children without keys are passed over, so the bounds span the keyed ones and stay unset if
      // there are none.
      if (child.min_key && child.max_key) widen(c.min_key, c.max_key, *child.min_key, *child.max_key);
    }
    return c;
  }
  // For a leaf the count is simply its number of entries.
  c.item_count = size();
  // Spatial buckets are the one leaf form here with keys to summarise. The test for an empty list
  // protects front() and leaves the bounds unset.
  if (const auto* buckets = std::get_if<std::vector<SpatialBucketEntry>>(&entries); buckets && !buckets->empty()) {
    // The bounds are found in place and copied once.
    const SpatialKey* lo = &buckets->front().spatial_key;
    const SpatialKey* hi = lo;
    for (const SpatialBucketEntry& e : *buckets) {
      if (e.spatial_key < *lo) lo = &e.spatial_key;
      if (*hi < e.spatial_key) hi = &e.spatial_key;
    }
    c.min_key = *lo;
    c.max_key = *hi;
  }
  return c;
}

namespace {

Result<void, TrackResolutionError> check_page_size(ByteView bytes) {
  // A page of exactly kIndexPageMaxBytes passes.
  if (bytes.size() > kIndexPageMaxBytes) {
    return std::unexpected(TrackResolutionError::page("Index Page encodes to " + std::to_string(bytes.size()) +
                                                      " bytes, over the " + std::to_string(kIndexPageMaxBytes) +
                                                      " byte compatibility limit"));
  }
  return {};
}

}  // namespace

Result<void, TrackResolutionError> IndexPage::verify_bytes(const Multihash& address, ByteView bytes) {
  // The address is checked first, so bytes that do not match it are reported as such even when
  // they are also too long.
  KV_TRY(track::verify_address(address, bytes));
  return check_page_size(bytes);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_verified(const ResolvedTrackEntry& entry,
                                                                   const Multihash& address, ByteView bytes) {
  KV_TRY(track::verify_address(address, bytes));
  return decode_hash_checked(entry, bytes);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_hash_checked(ObjectKind object_kind,
                                                                       std::string_view modality, ByteView bytes,
                                                                       std::vector<FragmentPayload>* payloads) {
  // Comes before decoding, so an oversized page is refused without being parsed.
  KV_TRY(check_page_size(bytes));
  const size_t before = payloads != nullptr ? payloads->size() : 0;
  auto page = payloads != nullptr ? decode(bytes, object_kind, *payloads) : decode(bytes, object_kind);
  if (!page) return std::unexpected(TrackResolutionError::page(page.error().display()));
  // decode() compares object kinds, and just for leaves. This compares the exact modality text,
  // and for internal pages as well.
  if (page->modality != modality) {
    // decode() succeeded and may have added payloads, so they are taken out again. With decode()
    // cleaning up after its own failures, the caller's vector keeps its earlier contents on every
    // error return.
    if (payloads != nullptr) payloads->erase(payloads->begin() + static_cast<std::ptrdiff_t>(before), payloads->end());
    return std::unexpected(TrackTypeError::modality(std::string(modality), page->modality));
  }
  return std::move(*page);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_video_item(const ResolvedTrackEntry& entry,
                                                                     const Multihash& address, ByteView bytes) {
  // The entry is tested before the bytes are hashed. The function called at the end repeats this
  // test because it can also be entered directly.
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  KV_TRY(track::verify_address(address, bytes));
  return decode_video_item_hash_checked(entry, bytes);
}

Result<IndexPage, TrackResolutionError> IndexPage::decode_video_item_hash_checked(const ResolvedTrackEntry& entry,
                                                                                  ByteView bytes) {
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  KV_TRY(check_page_size(bytes));
  // The lambda gathers the IndexPageError failures so that they are turned into a
  // TrackResolutionError in one place below.
  auto page = [&]() -> Result<IndexPage, IndexPageError> {
    const auto modality = video_item::check_modality(entry.modality);
    if (!modality) return std::unexpected(IndexPageError::video_item(modality.error().display()));
    // Decoded as Fragment although the entry resolves to a VideoItem, because these leaves hold
    // the item's Fragments.
    IndexPage decoded = KV_TRY(decode(bytes, ObjectKind::Fragment));
    if (decoded.modality != entry.modality) {
      return std::unexpected(IndexPageError::modality_mismatch(entry.modality, decoded.modality));
    }
    // A leaf holds a run of the item's Fragments, under the rules of inline
    // Fragments: ordered and disjoint. (The item's duration bounds them where
    // the tree is walked.)
    if (const auto* fragments = std::get_if<std::vector<FragmentEntry>>(&decoded.entries)) {
      // UINT64_MAX stands for the absent duration bound, so it sets no practical limit here.
      // Internal pages hold no Fragment list and skip this check.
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
  // A refused modality is reported through video_item here, whereas decode_video_item_hash_checked
  // wraps it as a page error.
  const auto modality = video_item::check_modality(entry.modality);
  if (!modality) return std::unexpected(TrackResolutionError::video_item(modality.error().display()));
  KV_TRY(track::verify_address(address, bytes));
  return decode_hash_checked(entry, bytes);
}

Result<VideoItemKeyPage, TrackResolutionError> VideoItemKeyPage::decode_hash_checked(const ResolvedTrackEntry& entry,
                                                                                     ByteView bytes) {
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  const auto modality = video_item::check_modality(entry.modality);
  if (!modality) return std::unexpected(TrackResolutionError::video_item(modality.error().display()));
  // As for index pages, the size limit is applied before the content is parsed; errors from the
  // parse then become page errors.
  KV_TRY(check_page_size(bytes));
  auto page = decode_content(bytes);
  if (!page) return std::unexpected(TrackResolutionError::page(page.error().display()));
  return std::move(*page);
}

}  // namespace kelvora
