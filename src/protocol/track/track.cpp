/*
 * Converts Tracks between canonical CBOR and their in-memory form, and checks them against the
 * entry and object kind they were resolved under. Decoding parses the bytes into a CBOR tree,
 * reads the top-level map, then uses the modality and the resolved kind to decode object_index,
 * which is either an inline entry list or a reference to an index stored elsewhere. Encoding
 * rebuilds that tree through to_value() and repeats several of the decoder's range checks before
 * measuring or serialising it. Failures travel as typed error families: lower-level errors are
 * wrapped by converting constructors at the end, and display() turns each family into text. A
 * caller of decode_hash_checked must have verified the address first, whereas decode_verified does
 * both steps in order.
 */
#include "protocol/track/track.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "connector/object_read.h"
#include "protocol/cbor_record.h"
#include "protocol/track/leaf_entry.h"

namespace kelvora {

// The resolved kind wins unless the tag itself implies a different one. A well-formed tag with no
// derivable kind therefore passes with whatever kind the caller supplies, so callers must have
// resolved it properly beforehand.
Result<ObjectKind, ObjectKindCheckError> check_object_kind(std::string_view modality, ObjectKind resolved) {
  const auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(ObjectKindCheckError::malformed(std::string(modality)));
  const auto derived = tag->object_kind();
  if (derived && *derived != resolved) {
    return std::unexpected(ObjectKindCheckError::mismatch(std::string(modality), *derived, resolved));
  }
  return resolved;
}

std::string TrackResolutionError::display() const {
  switch (kind()) {
    case Kind::Address: {
      // Dereferencing get<>() is valid because kind() has already selected the matching
      // alternative. The other display() switches rely on the same pairing, so a case label and
      // its get<> type must change together.
      const auto& e = *get<Address>();
      return "Track bytes hash to " + e.actual + " but the Manifest entry addressed " + e.entry;
    }
    case Kind::Track: return "Track decode failed: " + get<Track>()->text;
    case Kind::Page: return "Index Page decode failed: " + get<Page>()->text;
    case Kind::VideoItem: return "VideoItem decode failed: " + get<VideoItem>()->text;
    case Kind::Mismatch: return get<Mismatch>()->error.display();
  }
  return {};
}

std::string TrackHandleError::display() const {
  if (const auto* e = get<Handle>()) {
    return "this handle does not describe the Track being encoded: " + e->error.display();
  }
  // Handle and Object are the two alternatives built by the constructors, so once Handle is ruled
  // out this pointer is taken to be non-null. A third alternative would need its own branch before
  // this line.
  return get<Object>()->error.display();
}

namespace track {

// Success carries no value. On failure the hash computed from the bytes comes back inside the
// check's error, so it is reported next to the expected address without hashing a second time.
Result<void, TrackResolutionError> verify_address(const Multihash& address, ByteView bytes) {
  if (auto checked = check_address(bytes, address); !checked) {
    return std::unexpected(TrackResolutionError::address(address.to_base32(), checked.error().actual.to_base32()));
  }
  return {};
}

}  // namespace track

std::string object_kind_name(ObjectKind kind) { return kind.debug(); }
std::string track_kind_name(TrackKind kind) { return kind.debug(); }

std::string TrackObjectError::display() const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::KindMismatch: {
      const auto& e = *get<KindMismatch>();
      return "object index for " + e.modality + " is " + object_kind_name(e.index_kind) +
             " but the registry declares " + object_kind_name(e.registry_kind);
    }
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "Track Object CBOR must be a map";
    case Kind::NonStringKey: return "Track Object map contains a non-string key";
    case Kind::MissingField: return "Track Object missing required field: " + get<MissingField>()->field;
    case Kind::UnknownField: return "Track Object has unknown field: " + get<UnknownField>()->field;
    case Kind::FieldType: return "Track Object field `" + get<FieldType>()->field + "` had wrong CBOR type";
    case Kind::InvalidCoverage: {
      const auto& e = *get<InvalidCoverage>();
      // The bounds are printed as a half-open interval, so the first closing parenthesis belongs
      // to the interval and the second closes the remark: t_min 5 and t_max 5 give "(got [5, 5))".
      return "Track Object coverage must satisfy t_min < t_max (got [" + n(e.t_min) + ", " + n(e.t_max) + "))";
    }
    case Kind::InvalidEntryExtent: return "entry time extent must satisfy t_start < t_end";
    case Kind::MalformedObjectIndex: return "Track Object `object_index` is malformed";
    case Kind::ObjectIndexBeforeModality: return "Track Object decode requires modality field before object_index";
    case Kind::MalformedModality: return "Track Object's modality tag is malformed";
    case Kind::KindNotDerivable:
      return "modality is user-defined; Object kind not derivable from tag alone (registry needed)";
    case Kind::VideoItemTrack: return "VideoItem Tracks require the dedicated VideoItem decoder";
    case Kind::EntryTooShort: {
      const auto& e = *get<EntryTooShort>();
      return e.entry + " entry has too few fields: expected \u2265 " + n(e.expected_min) + ", got " + n(e.actual);
    }
    case Kind::BadHash: return "invalid multihash in track entry: " + get<BadHash>()->error.display();
    case Kind::BadSpatialKey: return "invalid spatial key: " + get<BadSpatialKey>()->error.display();
    case Kind::IntegerOverflow: return "integer field overflowed during encoding";
    case Kind::IntegerOutOfRange: return "integer field out of range";
  }
  return {};
}

// The table is indexed by the variant's active alternative, so its order must match the order in
// which entries_ declares its alternatives. Reordering one without the other would silently report
// the wrong kind, and inline_value would then dereference the wrong get<>. VideoItem and
// GeometryItem have no row because TrackEntries does not hold them.
ObjectKind TrackEntries::object_kind() const {
  static constexpr ObjectKind kKinds[] = {ObjectKind::Fragment,  ObjectKind::SpatialBucket, ObjectKind::TimeBucketedBatch,
                                          ObjectKind::Unbucketed, ObjectKind::GraphPage,    ObjectKind::Constant,
                                          ObjectKind::ScalarBucket};
  return kKinds[entries_.index()];
}

// Follows the same variant order as object_kind(), so both tables must be edited together. The
// names are display labels and need not equal the enumerators: TimeBucketedBatch appears here as
// "TimeBatch".
std::string_view TrackEntries::kind_name() const {
  static constexpr std::string_view kNames[] = {"Fragment",  "SpatialBucket", "TimeBatch",   "Unbucketed",
                                                "GraphPage", "Constant",      "ScalarBucket"};
  return kNames[entries_.index()];
}

// A constant is a single hash and is printed in full, while list forms are reduced to a count to
// keep the text short. One fragment gives "Fragment(1 entry)" and none gives "Fragment(0
// entries)".
std::string TrackEntries::summary() const {
  if (std::holds_alternative<Multihash>(entries_)) return debug_string(*this);
  const size_t n = std::visit(
      [](const auto& list) -> size_t {
        // The early return above means this branch is not reached at run time, but std::visit must
        // still compile the lambda for the Multihash alternative, which is not a list to be
        // counted.
        if constexpr (std::is_same_v<std::decay_t<decltype(list)>, Multihash>) {
          return 1;
        } else {
          return list.size();
        }
      },
      entries_);
  return std::string(kind_name()) + "(" + std::to_string(n) + (n == 1 ? " entry)" : " entries)");
}

void TrackEntries::fmt_debug(Formatter& f) const {
  std::visit([&](const auto& list) { f.debug_tuple(kind_name()).field(list).finish(); }, entries_);
}

// The kind an index can prove by itself. A paged reference records no leaf kind, so it yields
// nullopt and the encoders skip their mismatch check for it, while both reference forms for scalar
// data are fixed to ScalarBucket.
std::optional<ObjectKind> ObjectIndex::object_kind() const {
  switch (form()) {
    case Form::Inline: return std::get<TrackEntries>(value_).object_kind();
    case Form::Paged: return std::nullopt;
    case Form::ScalarBTree:
    case Form::HotOverlay: return ObjectKind::ScalarBucket;
  }
  return std::nullopt;
}

std::string ObjectIndex::summary() const {
  // Only the inline form can grow with the number of entries, so only it is shortened. The
  // reference forms have a fixed set of fields and go through fmt_debug in full.
  if (const auto* entries = std::get_if<TrackEntries>(&value_)) return "Inline(" + entries->summary() + ")";
  return debug_string(*this);
}

void ObjectIndex::fmt_debug(Formatter& f) const {
  switch (form()) {
    case Form::Inline: f.debug_tuple("Inline").field(std::get<TrackEntries>(value_)).finish(); return;
    case Form::Paged: f.debug_tuple("Paged").field(std::get<PagedReference>(value_)).finish(); return;
    case Form::ScalarBTree: f.debug_tuple("ScalarBTree").field(std::get<ScalarBTreeReference>(value_)).finish(); return;
    case Form::HotOverlay: {
      const auto& h = std::get<HotOverlay>(value_);
      f.debug_struct("HotOverlay").field("base_track", h.base_track).field("hot_shard", h.hot_shard).finish();
      return;
    }
  }
}

namespace {

using E = TrackObjectError;
using Array = CborValue::Array;

// Shorthand for failing with an alternative that E::of can wrap directly. Errors that carry
// arguments mostly go through the named factories on E instead.
template <class F>
std::unexpected<E> fail(F fields) {
  return std::unexpected(E::of(std::move(fields)));
}

// Hands the leaf_entry decoders this error family's constructors, so that a failure inside them
// comes out as a TrackObjectError. The wrappers below bind this table once, which keeps the
// individual entry decoders free of it.
constexpr leaf_entry::EntryRules<E> kEntry{
    .field_type = E::field_type,
    .entry_too_short = E::entry_too_short,
    .out_of_range = [] { return E::of(E::IntegerOutOfRange{}); },
};

using leaf_entry::decode_list;
using leaf_entry::EntryExtent;

// An unsigned integer position: another type is FieldType `what`, a negative
// value (or one past 2^64 - 1) IntegerOutOfRange.
Result<uint64_t, E> take_u64(const CborValue& v, const char* what = "integer") {
  return leaf_entry::take_u64(kEntry, v, what);
}

Result<uint32_t, E> take_u32(const CborValue& v) { return leaf_entry::take_u32(kEntry, v); }

// KV_TRY returns early on failure, and the MultihashError converts through the TrackObjectError
// constructor into BadHash. That conversion is why no explicit mapping appears here.
Result<Multihash, E> hash_of(const std::vector<uint8_t>& bytes) { return KV_TRY(Multihash::from_bytes(bytes)); }

Result<Multihash, E> take_hash(const CborValue& v) { return leaf_entry::take_hash(kEntry, v); }

// Yields a pointer into v rather than a copy, so v must stay alive while the fields are read. The
// minimum passed here is what entitles callers to index the array without a further size test.
Result<const Array*, E> take_entry(const CborValue& v, const char* type_name, const char* entry_name, size_t min) {
  return leaf_entry::take_entry(kEntry, v, type_name, entry_name, min);
}

// Extents are half-open and may not be empty: 10 to 11 passes, 10 to 10 fails. Decoding and
// inline_value share this test, so an extent refused on reading is refused on writing as well.
Result<void, E> check_extent(uint64_t t_start, uint64_t t_end) {
  if (t_start >= t_end) return fail(E::InvalidEntryExtent{});
  return {};
}

// An entry's absolute time pair.
Result<EntryExtent, E> absolute_extent(uint64_t t_start, uint64_t t_end) {
  KV_TRY(check_extent(t_start, t_end));
  return EntryExtent{t_start, t_end};
}

// The leaf kind of an index: the resolved kind, when the modality parses and
// its built-in kind (if any) agrees.
Result<ObjectKind, E> leaf_kind(const std::string& modality, ObjectKind resolved) {
  const auto checked = check_object_kind(modality, resolved);
  if (checked) return *checked;
  // A tag that does not parse keeps its own error, so a caller can tell bad syntax from a kind
  // that could not be settled.
  if (checked.error().kind() == ObjectKindCheckError::Kind::Malformed) return fail(E::MalformedModality{});
  return fail(E::KindNotDerivable{});
}

Result<FragmentEntry, E> decode_fragment(const CborValue& v) {
  // Passing absolute_extent supplies the rule for the entry's time pair: the two numbers are taken
  // as they stand and must satisfy start before end.
  const FragmentEntry e = KV_TRY(leaf_entry::fragment(kEntry, v, "fragment entry", absolute_extent));
  // A pack slice must end within 64 bits, or readers would wrap its range.
  uint64_t slice_end;
  // Only the overflow flag matters and the sum itself is discarded. An entry with no pack_offset
  // is not a slice of a pack, so the test is skipped for it.
  if (e.pack_offset && __builtin_add_overflow(uint64_t{*e.pack_offset}, e.byte_size, &slice_end)) {
    return fail(E::IntegerOverflow{});
  }
  return e;
}

Result<SpatialBucketEntry, E> decode_spatial_bucket(const CborValue& v) {
  return leaf_entry::spatial_bucket(kEntry, v, "spatial-bucket entry", absolute_extent);
}

Result<TimeBatchEntry, E> decode_time_batch(const CborValue& v) {
  return leaf_entry::time_batch(kEntry, v, "time-batch entry", absolute_extent);
}

// An unbucketed item has one time anchor instead of a range, so there is no extent to check. The
// minimum of two fields is what makes a[0] and a[1] valid.
Result<UnbucketedEntry, E> decode_unbucketed(const CborValue& v) {
  const Array& a = *KV_TRY(take_entry(v, "unbucketed entry", "Unbucketed", 2));
  const Multihash hash = KV_TRY(take_hash(a[0]));
  const uint64_t anchor = KV_TRY(take_u64(a[1]));
  return UnbucketedEntry{hash, anchor};
}

// Each page hash sits inside its own array, unlike a Constant, whose hash is the list item itself.
// inline_value writes the same two shapes, so they must stay in step.
Result<Multihash, E> decode_graph_page(const CborValue& v) {
  const Array& a = *KV_TRY(take_entry(v, "graph-page entry", "GraphPage", 1));
  return take_hash(a[0]);
}

Result<ScalarBucketEntry, E> decode_scalar_bucket(const CborValue& v) {
  const Array* a = v.as_array();
  if (a == nullptr) return std::unexpected(E::field_type("scalar-bucket entry"));
  // The size must be exactly 4 or 6 because pack_offset and byte_size come as a pair. Five fields
  // would be an offset with no size, so that count is rejected along with anything shorter than 4
  // or longer than 6.
  if (a->size() != 4 && a->size() != 6) return std::unexpected(E::entry_too_short("ScalarBucket", 4, a->size()));
  const std::vector<uint8_t>* value = (*a)[0].as_bytes();
  if (value == nullptr) return std::unexpected(E::field_type("scalar value-bytes"));
  const uint64_t t_start = KV_TRY(take_u64((*a)[1]));
  const uint64_t t_end = KV_TRY(take_u64((*a)[2]));
  const Multihash address = KV_TRY(take_hash((*a)[3]));
  // Runs after the individual fields are decoded, so an entry with both a bad hash and an empty
  // extent reports the hash.
  KV_TRY(check_extent(t_start, t_end));
  ScalarBucketEntry e{Bytes::copy_from(*value), t_start, t_end, address, std::nullopt, std::nullopt};
  if (a->size() == 6) {
    // Both numbers are limited to 32 bits, so their sum fits easily in 64 bits and the overflow
    // test used for fragments is not needed here.
    e.pack_offset = KV_TRY(take_u32((*a)[4]));
    e.byte_size = KV_TRY(take_u32((*a)[5]));
  }
  return e;
}

// Settles the leaf kind before touching any item, since the items carry no kind of their own and
// the same array would be read differently under another kind. VideoItem and GeometryItem are
// refused here because they have dedicated decoders.
Result<TrackEntries, E> decode_inline(const Array& items, const std::string& modality, ObjectKind resolved) {
  switch (KV_TRY(leaf_kind(modality, resolved)).value()) {
    case ObjectKind::Fragment: return KV_TRY(decode_list<FragmentEntry>(items, decode_fragment));
    case ObjectKind::VideoItem: return fail(E::VideoItemTrack{});
    case ObjectKind::GeometryItem: return std::unexpected(E::field_type("geometry requires dedicated Track decoder"));
    case ObjectKind::SpatialBucket: return KV_TRY(decode_list<SpatialBucketEntry>(items, decode_spatial_bucket));
    case ObjectKind::TimeBucketedBatch: return KV_TRY(decode_list<TimeBatchEntry>(items, decode_time_batch));
    case ObjectKind::Unbucketed: return KV_TRY(decode_list<UnbucketedEntry>(items, decode_unbucketed));
    case ObjectKind::GraphPage:
      return TrackEntries::graph_pages(KV_TRY(decode_list<Multihash>(items, decode_graph_page)));
    case ObjectKind::Constant: {
      // A constant is one hash for the whole Track, so the list must hold exactly one item. Both
      // an empty list and a list of two are errors.
      if (items.size() != 1) return std::unexpected(E::entry_too_short("Constant", 1, items.size()));
      return TrackEntries::constant(KV_TRY(take_hash(items[0])));
    }
    case ObjectKind::ScalarBucket: return KV_TRY(decode_list<ScalarBucketEntry>(items, decode_scalar_bucket));
  }
  return fail(E::MalformedObjectIndex{});
}

// Accepts exactly the three keys form, base_track and hot_shard. The caller has already found the
// form entry, so three distinct keys that include the other two leave no room for an unknown one,
// and no separate unknown-key check is needed.
Result<ObjectIndex, E> decode_hot_overlay(const CborValue::Map& map, const std::string& modality,
                                          ObjectKind resolved) {
  if (map.size() != 3) return fail(E::MalformedObjectIndex{});
  const CborValue* base = nullptr;
  const CborValue* hot = nullptr;
  for (size_t i = 0; i < map.size(); ++i) {
    const std::string* key = map[i].first.as_text();
    if (key == nullptr) return fail(E::MalformedObjectIndex{});
    for (size_t j = 0; j < i; ++j) {
      // Dereferencing the earlier key is valid because every key before i has already passed the
      // text test in its own turn of the outer loop. Unlike the paged form, a repeated key is an
      // error here.
      if (*map[j].first.as_text() == *key) return fail(E::MalformedObjectIndex{});
    }
    if (*key == "base_track") base = &map[i].second;
    if (*key == "hot_shard") hot = &map[i].second;
  }
  if (base == nullptr || hot == nullptr) return fail(E::MalformedObjectIndex{});
  // An overlay only makes sense over scalar buckets, so any other leaf kind is rejected even when
  // both hashes are well formed.
  if (KV_TRY(leaf_kind(modality, resolved)) != ObjectKind::ScalarBucket) return fail(E::MalformedObjectIndex{});
  if (!base->is_bytes() || !hot->is_bytes()) return fail(E::MalformedObjectIndex{});
  const Multihash base_track = KV_TRY(hash_of(*base->as_bytes()));
  const Multihash hot_shard = KV_TRY(hash_of(*hot->as_bytes()));
  return ObjectIndex::HotOverlay{base_track, hot_shard};
}

// Also used for a known key whose value has the wrong type, so such a value is reported in the
// same way as a key that does not belong.
std::unexpected<E> unknown_map_key(const std::string& key) {
  return std::unexpected(E::unknown_field("map object_index: `" + key + "`"));
}

// A map object_index: text keys, a repeated key's last value stands (the
// scalar B-tree form counts its keys itself).
constexpr cbor::RecordRules<E> kMapIndexRecord{
    .non_string_key = [] { return E::of(E::NonStringKey{}); },
    .unknown = [](const std::string& key) { return unknown_map_key(key).error(); },
    .missing = [](const std::string& key) { return E::missing_field("paged: " + key); },
};

// Reads the reference forms of an index. The hot overlay is split off first, then one shared
// record reads the keys of the paged and scalar B-tree forms together, and only afterwards does
// the value of form decide which of them had to be present.
Result<ObjectIndex, E> decode_map_index(const CborValue::Map& map, const std::string& modality,
                                        ObjectKind resolved) {
  // This scan has to come before the record is read, because base_track and hot_shard are not
  // among its fields and would be refused as unknown. It looks at every entry, so the position of
  // form in the map does not matter.
  for (const auto& [k, v] : map) {
    const std::string* key = k.as_text();
    const std::string* value = v.as_text();
    if (key != nullptr && *key == "form" && value != nullptr && *value == "hot-overlay-v1") {
      return decode_hot_overlay(map, modality, resolved);
    }
  }
  const std::string* form = nullptr;
  std::optional<Multihash> root;
  std::optional<uint64_t> page_count, total_entries, total_items;
  std::optional<uint32_t> tree_height, fanout;
  // Occurrences of the keys the scalar B-tree form takes exactly once.
  int form_n = 0, root_n = 0, page_count_n = 0, total_entries_n = 0, tree_height_n = 0;
  // Wraps a field reader so that each successful read bumps its counter. The returned lambda holds
  // a reference to the counter, so it must not outlive these locals.
  const auto counted = [](int& n, auto take) {
    return [&n, take](const CborValue& v, const std::string& key) {
      auto out = take(v, key);
      if (out) ++n;
      return out;
    };
  };
  const auto take_form = [](const CborValue& v) -> Result<const std::string*, E> {
    if (!v.is_text()) return std::unexpected(E::field_type("form"));
    return v.as_text();
  };
  const auto take_root = [](const CborValue& v, const std::string& key) -> Result<Multihash, E> {
    if (!v.is_bytes()) return unknown_map_key(key);
    return hash_of(*v.as_bytes());
  };
  const auto take_count = [](const CborValue& v, const std::string& key) -> Result<uint64_t, E> {
    // A non-integer is reported as an unknown key, but a negative integer gets past this test and
    // is then refused by take_u64 as out of range.
    if (!v.is_integer()) return unknown_map_key(key);
    return take_u64(v);
  };
  const auto take_small = [](const CborValue& v, const std::string& key) -> Result<uint32_t, E> {
    if (!v.is_integer()) return unknown_map_key(key);
    return take_u32(v);
  };
  // The required marks describe the paged form and take effect only in finish(). form and
  // total_entries are left unmarked because form has its own check below and total_entries belongs
  // to the scalar B-tree form.
  auto rec = cbor::record(
      kMapIndexRecord,
      cbor::field("form", form, counted(form_n, [&](const CborValue& v, const std::string&) { return take_form(v); })),
      cbor::field("root", root, counted(root_n, take_root)).required(),
      cbor::field("page_count", page_count, counted(page_count_n, take_count)).required(),
      cbor::field("total_entries", total_entries, counted(total_entries_n, take_count)),
      cbor::field("total_items", total_items, take_count).required(),
      cbor::field("tree_height", tree_height, counted(tree_height_n, take_small)).required(),
      cbor::field("fanout", fanout, take_small).required());
  // Reads every key before the form is examined, so an unknown key or a badly typed value is
  // reported ahead of a missing or unrecognised form.
  KV_TRY(rec.read(map));
  if (form == nullptr) return fail(E::MalformedObjectIndex{});
  if (*form == "scalar-btree-v1") {
    // A count of 0 means the key is missing and 2 means it was repeated, and both are refused.
    // With two page_count keys, page_count_n is 2 and the index is malformed, whereas the paged
    // form would keep the second value. Passing this test is also what makes the dereferences
    // below valid.
    if (form_n != 1 || root_n != 1 || page_count_n != 1 || total_entries_n != 1 || tree_height_n != 1) {
      return fail(E::MalformedObjectIndex{});
    }
    const ObjectKind kind = KV_TRY(leaf_kind(modality, resolved));
    if (kind != ObjectKind::ScalarBucket) {
      return std::unexpected(E::kind_mismatch(modality, ObjectKind::ScalarBucket, kind));
    }
    // The shared record accepts these two keys, so they have to be ruled out by hand for this
    // form. That is also why finish() is not called on this path: it would demand the very fields
    // that are forbidden here.
    if (total_items || fanout) {
      return std::unexpected(E::unknown_field("scalar-btree-v1 object_index contains a paged-only field"));
    }
    // A B-tree reference must point at something, so zero pages, entries or height is refused.
    // ObjectIndex::to_value() applies the same rule when writing.
    if (*page_count == 0 || *total_entries == 0 || *tree_height == 0) return fail(E::MalformedObjectIndex{});
    return ScalarBTreeReference{*root, *page_count, *total_entries, *tree_height};
  }
  if (*form == "paged") {
    if (total_entries) return std::unexpected(E::unknown_field("paged object_index: `total_entries`"));
    // finish() reports the required keys that never appeared, so it must run before the optionals
    // are dereferenced on the next line.
    KV_TRY(rec.finish());
    return PagedReference{*root, *page_count, *total_items, *tree_height, *fanout};
  }
  return fail(E::MalformedObjectIndex{});
}

// The CBOR type alone separates the two families: an array is an inline entry list and a map is a
// reference form. Any other type is malformed.
Result<ObjectIndex, E> decode_object_index(const CborValue& v, const std::string& modality, ObjectKind resolved) {
  if (const Array* items = v.as_array()) return ObjectIndex(KV_TRY(decode_inline(*items, modality, resolved)));
  if (const CborValue::Map* map = v.as_map()) return decode_map_index(*map, modality, resolved);
  return fail(E::MalformedObjectIndex{});
}

// A coverage bound: FieldType "coverage" for another type.
Result<uint64_t, E> take_coverage(const CborValue& v) { return take_u64(v, "coverage"); }

// Track maps: text keys, none unknown; a repeated key's last value stands.
constexpr cbor::RecordRules<E> kRecord{
    .non_string_key = [] { return E::of(E::NonStringKey{}); },
    .unknown = [](const std::string& key) { return E::unknown_field(key); },
    .missing = [](const std::string& key) { return E::missing_field(key); },
};

std::unexpected<E> unknown(const std::string& key) { return std::unexpected(E::unknown_field(key)); }

// A known key whose value has another type reads as an unknown key.
Result<Multihash, E> hash_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_bytes()) return unknown(key);
  return hash_of(*v.as_bytes());
}

Result<const std::string*, E> text_or_unknown(const CborValue& v, const std::string& key) {
  if (!v.is_text()) return unknown(key);
  return v.as_text();
}

using leaf_entry::hash_value;
using leaf_entry::u64_value;
CborValue text_value(std::string_view s) { return CborValue::text(std::string(s)); }

// Writes the shapes that decode_inline reads, and repeats the extent check for each entry that has
// one. The unchecked get<> dereferences hold because object_kind() is derived from the alternative
// actually stored.
Result<CborValue, E> inline_value(const TrackEntries& entries) {
  Array out;
  switch (entries.object_kind().value()) {
    case ObjectKind::Fragment:
      for (const FragmentEntry& e : *entries.get<std::vector<FragmentEntry>>()) {
        KV_TRY(check_extent(e.t_start, e.t_end));
        out.push_back(leaf_entry::fragment_value(e, e.t_start, e.t_end));
      }
      break;
    case ObjectKind::SpatialBucket:
      for (const SpatialBucketEntry& e : *entries.get<std::vector<SpatialBucketEntry>>()) {
        KV_TRY(check_extent(e.t_start, e.t_end));
        out.push_back(leaf_entry::spatial_bucket_value(e, e.t_start, e.t_end));
      }
      break;
    case ObjectKind::TimeBucketedBatch:
      for (const TimeBatchEntry& e : *entries.get<std::vector<TimeBatchEntry>>()) {
        KV_TRY(check_extent(e.t_start, e.t_end));
        out.push_back(leaf_entry::time_batch_value(e, e.t_start, e.t_end));
      }
      break;
    case ObjectKind::Unbucketed:
      for (const UnbucketedEntry& e : *entries.get<std::vector<UnbucketedEntry>>()) {
        out.push_back(CborValue::array({hash_value(e.item_hash), u64_value(e.time_anchor)}));
      }
      break;
    case ObjectKind::GraphPage:
      for (const Multihash& h : *entries.get<std::vector<Multihash>>()) out.push_back(CborValue::array({hash_value(h)}));
      break;
    case ObjectKind::Constant: out.push_back(hash_value(*entries.get<Multihash>())); break;
    case ObjectKind::ScalarBucket:
      for (const ScalarBucketEntry& e : *entries.get<std::vector<ScalarBucketEntry>>()) {
        KV_TRY(check_extent(e.t_start, e.t_end));
        Array a = {CborValue::bytes(e.value.view()), u64_value(e.t_start), u64_value(e.t_end), hash_value(e.bucket_address)};
        // The pair is written only when both values are present, which keeps the array at 4 or 6
        // fields as decode_scalar_bucket demands. An entry with only one of them set is written
        // with four.
        if (e.pack_offset && e.byte_size) {
          a.push_back(u64_value(*e.pack_offset));
          a.push_back(u64_value(*e.byte_size));
        }
        out.push_back(CborValue::array(std::move(a)));
      }
      break;
    // TrackEntries::object_kind() has no table row for these kinds, so the cases are listed only
    // to complete the switch.
    case ObjectKind::VideoItem:
    case ObjectKind::GeometryItem: break;
  }
  return CborValue::array(std::move(out));
}

}  // namespace

// The key names and form strings here are the ones decode_map_index and decode_hot_overlay look
// for, so a change on either side must be mirrored on the other. Only an inline index or a scalar
// B-tree with a zero count can fail.
Result<CborValue, TrackObjectError> ObjectIndex::to_value() const {
  switch (form()) {
    case Form::Inline: return inline_value(std::get<TrackEntries>(value_));
    case Form::Paged: {
      const auto& p = std::get<PagedReference>(value_);
      return CborValue::map({
          {text_value("form"), text_value("paged")},
          {text_value("root"), hash_value(p.root)},
          {text_value("page_count"), u64_value(p.page_count)},
          {text_value("total_items"), u64_value(p.total_items)},
          {text_value("tree_height"), u64_value(p.tree_height)},
          {text_value("fanout"), u64_value(p.fanout)},
      });
    }
    case Form::ScalarBTree: {
      const auto& b = std::get<ScalarBTreeReference>(value_);
      if (b.page_count == 0 || b.total_entries == 0 || b.tree_height == 0) return fail(E::MalformedObjectIndex{});
      return CborValue::map({
          {text_value("form"), text_value("scalar-btree-v1")},
          {text_value("root"), hash_value(b.root)},
          {text_value("page_count"), u64_value(b.page_count)},
          {text_value("total_entries"), u64_value(b.total_entries)},
          {text_value("tree_height"), u64_value(b.tree_height)},
      });
    }
    case Form::HotOverlay: {
      const auto& h = std::get<HotOverlay>(value_);
      return CborValue::map({
          {text_value("form"), text_value("hot-overlay-v1")},
          {text_value("base_track"), hash_value(h.base_track)},
          {text_value("hot_shard"), hash_value(h.hot_shard)},
      });
    }
  }
  return fail(E::MalformedObjectIndex{});
}

// Builds the complete CBOR value just to measure it, so the cost grows with the number of inline
// entries. A failure to measure is reported as a malformed index rather than as the underlying
// CBOR error.
Result<uint64_t, TrackObjectError> ObjectIndex::encoded_len() const {
  const CborValue value = KV_TRY(to_value());
  const auto len = cbor::canonical_len(value);
  if (!len) return fail(E::MalformedObjectIndex{});
  return len->len;
}

Result<Track, TrackObjectError> Track::decode(ByteView bytes, ObjectKind resolved) {
  // This tree must outlive the rest of the function: modality, index_value and index_modality all
  // point into it. The strings and hashes that the Track keeps are taken out before it is
  // destroyed.
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return fail(E::NotAMap{});

  std::optional<Multihash> timeline, init_segment;
  const std::string* modality = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> coverage;
  std::optional<ObjectIndex> index;
  // The last object_index value and the modality it was decoded under.
  const CborValue* index_value = nullptr;
  const std::string* index_modality = nullptr;
  const auto take_coverage_pair = [](const CborValue& v,
                                     const std::string& key) -> Result<std::pair<uint64_t, uint64_t>, E> {
    // A value that is not a two-element array is treated as an unknown key, while a wrong type
    // inside the pair is reported as a FieldType error for "coverage".
    if (!v.is_array() || v.as_array()->size() != 2) return unknown(key);
    const Array& a = *v.as_array();
    const uint64_t t_min = KV_TRY(take_coverage(a[0]));
    const uint64_t t_max = KV_TRY(take_coverage(a[1]));
    if (t_min >= t_max) return std::unexpected(E::invalid_coverage(t_min, t_max));
    return std::pair{t_min, t_max};
  };
  const auto take_index = [&](const CborValue& v) -> Result<ObjectIndex, E> {
    // Entries cannot be interpreted without the modality, so it has to be read first. Standard
    // canonical CBOR key order already ensures this, since the 8-character "modality" sorts ahead
    // of the 12-character "object_index".
    if (modality == nullptr) return fail(E::ObjectIndexBeforeModality{});
    ObjectIndex decoded = KV_TRY(decode_object_index(v, *modality, resolved));
    // Recorded only after a successful decode, so the saved value and modality always describe the
    // index now held. If object_index is repeated, each occurrence must decode and the last pair
    // stands.
    index_value = &v;
    index_modality = modality;
    return decoded;
  };
  auto rec = cbor::record(kRecord, cbor::field("timeline", timeline, hash_or_unknown).required(),
                          cbor::field("modality", modality, text_or_unknown).required(),
                          cbor::field("coverage", coverage, take_coverage_pair).required(),
                          cbor::field("init_segment", init_segment, hash_or_unknown),
                          cbor::field("object_index", index, take_index).required());
  KV_TRY(rec.read(*map));
  // From here on the required fields are known to be set, including the pointers that take_index
  // saves, so the dereferences below need no checks. Only init_segment may still be empty.
  KV_TRY(rec.finish());
  // A later "modality" replaces the one the index was read under: the index
  // is held against the modality the Track keeps.
  if (*index_modality != *modality) index = KV_TRY(decode_object_index(*index_value, *modality, resolved));
  return Track{*modality, *timeline, coverage->first, coverage->second, std::move(*index), init_segment};
}

// Applies the same coverage rule as decode, so a Track assembled in memory with an empty or
// reversed range cannot be encoded.
Result<CborValue, TrackObjectError> Track::to_value() const {
  if (t_min >= t_max) return std::unexpected(E::invalid_coverage(t_min, t_max));
  // Built before the map: an early return out of a braced list would leave
  // the elements already built undestroyed.
  CborValue index = KV_TRY(object_index.to_value());
  CborValue::Map map = {
      {text_value("timeline"), hash_value(timeline)},
      {text_value("modality"), text_value(modality)},
      {text_value("coverage"), CborValue::array({u64_value(t_min), u64_value(t_max)})},
      {text_value("object_index"), std::move(index)},
  };
  // The key is left out altogether when there is no init segment, matching the decoder, which
  // treats it as optional and would refuse a null in its place.
  if (init_segment) map.emplace_back(text_value("init_segment"), hash_value(*init_segment));
  return CborValue::map(std::move(map));
}

// Refuses to write a Track whose index contradicts the declared kind. A paged index implies no
// kind, so for it the declared kind is accepted unchecked. An init segment is included if the
// Track has one but is not required.
Result<std::vector<uint8_t>, TrackObjectError> Track::encode_with_init_segment(ObjectKind declared) const {
  const std::optional<ObjectKind> implied = object_index.object_kind();
  if (implied && *implied != declared) return std::unexpected(E::kind_mismatch(modality, *implied, declared));
  const CborValue value = KV_TRY(to_value());
  return KV_TRY(cbor::to_canonical_vec(value));
}

// Hashes the bytes before parsing them, so content that does not match the entry's address never
// reaches the CBOR decoder.
Result<Track, TrackResolutionError> Track::decode_verified(const ResolvedTrackEntry& entry, ByteView bytes) {
  KV_TRY(track::verify_address(entry.address, bytes));
  return decode_hash_checked(entry, bytes);
}

// Does not hash anything: the caller must already have checked these bytes against entry.address.
// The Track is decoded under the entry's kind, and its timeline, modality and coverage are then
// held against the entry.
Result<Track, TrackResolutionError> Track::decode_hash_checked(const ResolvedTrackEntry& entry, ByteView bytes) {
  auto decoded = decode(bytes, entry.object_kind);
  // The decode error is flattened to text here, so callers of this function can show the cause but
  // can no longer branch on it.
  if (!decoded) return std::unexpected(TrackResolutionError::track(decoded.error().display()));
  KV_TRY(track::check_entry(entry, decoded->timeline, decoded->modality, {decoded->t_min, decoded->t_max}));
  return std::move(*decoded);
}

// Applies the same kind check as encode_with_init_segment but returns the measured canonical
// length instead of the bytes. Unlike ObjectIndex::encoded_len, it passes a CBOR failure on as it
// is.
Result<cbor::CanonicalLen, TrackObjectError> Track::encode_for_kind(ObjectKind wanted) const {
  const std::optional<ObjectKind> held = object_index.object_kind();
  if (held && *held != wanted) return std::unexpected(E::kind_mismatch(modality, *held, wanted));
  const CborValue value = KV_TRY(to_value());
  return KV_TRY(cbor::canonical_len(value));
}

// Checks that an entry describes this Track before it is encoded. The cheap field comparisons come
// first, and the final step builds the whole value, so success also shows that the Track can be
// encoded. The two error types returned here convert to the Handle and Object alternatives of
// TrackHandleError.
Result<cbor::CanonicalLen, TrackHandleError> Track::check_modality_and_index(const ResolvedTrackEntry& entry,
                                                                             const Track& track) {
  if (track.modality != entry.modality) return std::unexpected(TrackTypeError::modality(entry.modality, track.modality));
  // A bare entry is exempt from the timeline comparison, but its modality and object kind are
  // still checked.
  if (!entry.is_bare() && track.timeline != entry.timeline) {
    return std::unexpected(TrackTypeError::timeline(entry.timeline.to_base32(), track.timeline.to_base32()));
  }
  return KV_TRY(track.encode_for_kind(entry.object_kind));
}

ObjectKindCheckError ObjectKindCheckError::malformed(std::string modality) {
  return ObjectKindCheckError(Malformed{std::move(modality)});
}
// The two kinds have the same type, so swapping them compiles and only makes the message wrong.
// The derived kind goes first and the resolved one second.
ObjectKindCheckError ObjectKindCheckError::mismatch(std::string modality, ObjectKind derived, ObjectKind resolved) {
  return ObjectKindCheckError(Mismatch{std::move(modality), derived, resolved});
}
KELVORA_ERROR_FAMILY_DEFAULTS(ObjectKindCheckError)

KELVORA_ERROR_FAMILY_DEFAULTS(TrackResolutionError)
TrackResolutionError::TrackResolutionError(TrackTypeError e) : ErrorFamily(Mismatch{std::move(e)}) {}
TrackResolutionError TrackResolutionError::address(std::string entry, std::string actual) {
  return TrackResolutionError(Address{std::move(entry), std::move(actual)});
}
// Inside this class Track names the nested error alternative, which holds only text, and not the
// Track type decoded above.
TrackResolutionError TrackResolutionError::track(std::string text) {
  return TrackResolutionError(Track{std::move(text)});
}
TrackResolutionError TrackResolutionError::page(std::string text) {
  return TrackResolutionError(Page{std::move(text)});
}
TrackResolutionError TrackResolutionError::video_item(std::string text) {
  return TrackResolutionError(VideoItem{std::move(text)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(TrackObjectError)
TrackObjectError::TrackObjectError(SpatialKeyParseError e) : ErrorFamily(BadSpatialKey{std::move(e)}) {}
// These converting constructors are deliberately usable without a cast: they let a lower-level
// failure be returned through KV_TRY from any function whose error type is TrackObjectError.
TrackObjectError::TrackObjectError(MultihashError e) : ErrorFamily(BadHash{std::move(e)}) {}
TrackObjectError::TrackObjectError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
// index_kind is what the index itself implies and registry_kind is what the caller declared or
// resolved. Call sites must keep that order, because display() words the two differently.
TrackObjectError TrackObjectError::kind_mismatch(std::string modality, ObjectKind index_kind,
                                                 ObjectKind registry_kind) {
  return TrackObjectError(KindMismatch{std::move(modality), index_kind, registry_kind});
}
TrackObjectError TrackObjectError::missing_field(std::string field) {
  return TrackObjectError(MissingField{std::move(field)});
}
TrackObjectError TrackObjectError::unknown_field(std::string field) {
  return TrackObjectError(UnknownField{std::move(field)});
}
TrackObjectError TrackObjectError::field_type(std::string field) {
  return TrackObjectError(FieldType{std::move(field)});
}
TrackObjectError TrackObjectError::invalid_coverage(uint64_t t_min, uint64_t t_max) {
  return TrackObjectError(InvalidCoverage{t_min, t_max});
}
TrackObjectError TrackObjectError::entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
  return TrackObjectError(EntryTooShort{std::move(entry), expected_min, actual});
}

KELVORA_ERROR_FAMILY_DEFAULTS(TrackHandleError)
TrackHandleError::TrackHandleError(TrackTypeError e) : ErrorFamily(Handle{std::move(e)}) {}
// Lets check_modality_and_index pass on a failure from encode_for_kind directly, and display()
// then shows the inner message without a prefix.
TrackHandleError::TrackHandleError(TrackObjectError e) : ErrorFamily(Object{std::move(e)}) {}
}  // namespace kelvora
