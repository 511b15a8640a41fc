/*
 * Decodes, checks and encodes Tracks whose items are indexed both by time and by key, the key
 * pages of paged indexes, and VideoItem objects. Decoding goes from canonical CBOR through field
 * readers into plain records, and the check functions then enforce order, extent and agreement
 * between the indexes. The encoders run those checks before they write. Inline entry starts are
 * stored as offsets from the Track's t_min and become absolute on decoding. Failures inside are
 * TrackErrors; the read methods of Track and VideoItem pass them on as the text of a
 * TrackResolutionError.
 */
#include "protocol/track/video_item.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/cbor_record.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(TrackError)
TrackError::TrackError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
// These converting constructors let KV_TRY pass a CBOR or multihash failure straight out of a
// function that returns TrackError, so callers below need no mapping of their own.
TrackError::TrackError(MultihashError e) : ErrorFamily(BadHash{std::move(e)}) {}
// Meant for kinds without fields. display() dereferences the fields of kinds such as MissingField
// or EntryArity, so those have to be built by their own factory, which fills the fields in.
TrackError TrackError::of(Kind kind) { return TrackError(kind); }
TrackError TrackError::non_string_key() { return TrackError(Kind::NonStringKey); }
TrackError TrackError::missing_field(std::string field) { return TrackError(MissingField{std::move(field)}); }
TrackError TrackError::duplicate_field(std::string field) { return TrackError(DuplicateField{std::move(field)}); }
TrackError TrackError::unknown_field(std::string field) { return TrackError(UnknownField{std::move(field)}); }
TrackError TrackError::field_type(std::string field) { return TrackError(FieldType{std::move(field)}); }
TrackError TrackError::unsupported_version(uint64_t version) { return TrackError(UnsupportedVersion{version}); }
TrackError TrackError::invalid_modality(std::string text) { return TrackError(InvalidModality{std::move(text)}); }
TrackError TrackError::wrong_resolved_type(TrackKind track, ObjectKind object) {
  return TrackError(WrongResolvedType{track, object});
}
TrackError TrackError::invalid_coverage(uint64_t t_min, uint64_t t_max) {
  return TrackError(InvalidCoverage{t_min, t_max});
}
TrackError TrackError::empty_track_coverage(Pair coverage) { return TrackError(EmptyTrackCoverage{coverage}); }
TrackError TrackError::invalid_item_key_length(uint64_t len) { return TrackError(InvalidItemKeyLength{len}); }
TrackError TrackError::index_count_mismatch(uint64_t time_len, uint64_t key_len) {
  return TrackError(IndexCountMismatch{time_len, key_len});
}
TrackError TrackError::modality_mismatch(std::string expected, std::string actual) {
  return TrackError(ModalityMismatch{std::move(expected), std::move(actual)});
}
TrackError TrackError::entry_arity(std::string entry, uint64_t expected, uint64_t actual) {
  return TrackError(EntryArity{std::move(entry), expected, actual});
}
TrackError TrackError::entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
  return TrackError(EntryTooShort{std::move(entry), expected_min, actual});
}
TrackError TrackError::unknown_page_type(std::string type) { return TrackError(UnknownPageType{std::move(type)}); }

std::string TrackError::display() const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::Cbor: return "VideoItem CBOR error: " + get<Cbor>()->error.display();
    case Kind::NonStringKey: return "VideoItem map contains a non-string key";
    case Kind::MissingField: return "VideoItem object is missing required field `" + get<MissingField>()->field + "`";
    case Kind::DuplicateField: return "VideoItem object repeats field `" + get<DuplicateField>()->field + "`";
    case Kind::UnknownField: return "VideoItem object has unknown field `" + get<UnknownField>()->field + "`";
    case Kind::FieldType: return "VideoItem field `" + get<FieldType>()->field + "` has the wrong CBOR type";
    case Kind::UnsupportedVersion: return "unsupported VideoItem version " + n(get<UnsupportedVersion>()->version);
    case Kind::InvalidModality: return "invalid v1 VideoItem modality `" + get<InvalidModality>()->text + "`";
    case Kind::WrongResolvedType: {
      const auto& e = *get<WrongResolvedType>();
      return "VideoItem codec requires Continuous/VideoItem, got " + track_kind_name(e.track) + "/" +
             object_kind_name(e.object);
    }
    case Kind::InvalidCoverage: {
      const auto& e = *get<InvalidCoverage>();
      return "VideoItem Track coverage must satisfy t_min < t_max (got [" + n(e.t_min) + ", " + n(e.t_max) + "))";
    }
    case Kind::EmptyTrackCoverage: {
      const Pair& c = get<EmptyTrackCoverage>()->coverage;
      return "empty VideoItem Track must use coverage (0, 1), got (" + n(c.first) + ", " + n(c.second) + ")";
    }
    case Kind::InvalidDuration: return "VideoItem durations must be positive";
    case Kind::TimeOverflow: return "VideoItem time arithmetic overflowed";
    case Kind::ByteRangeOverflow: return "VideoItem Fragment byte range overflowed";
    case Kind::InvalidItemKeyLength:
      return "VideoItem item_key length must be 1..=255 bytes, got " + n(get<InvalidItemKeyLength>()->length);
    case Kind::EntryOutsideCoverage: return "VideoItem entry falls outside Track coverage";
    case Kind::CoverageMismatch: return "VideoItem Track coverage does not equal its inline entry envelope";
    case Kind::TimeIndexNotStrictlyOrdered: return "VideoItem time index is not strictly ordered";
    case Kind::OverlappingItems: return "VideoItem outer intervals overlap";
    case Kind::KeyIndexNotStrictlyOrdered: return "VideoItem key index is not strictly ordered";
    case Kind::IndexCountMismatch: {
      const auto& e = *get<IndexCountMismatch>();
      return "VideoItem indexes declare different counts: time=" + n(e.time_len) + ", key=" + n(e.key_len);
    }
    case Kind::IndexBijectionMismatch: return "VideoItem time and key indexes are not a bijection";
    case Kind::InvalidFragmentExtent: return "VideoItem Fragment has an invalid relative interval";
    case Kind::InvalidFragmentStorage: return "VideoItem Fragment cannot be both a manifest and a pack slice";
    case Kind::FragmentIndexNotStrictlyOrdered: return "VideoItem Fragment index is not strictly ordered";
    case Kind::OverlappingFragments: return "VideoItem Fragment intervals overlap";
    case Kind::ModalityMismatch: {
      const auto& e = *get<ModalityMismatch>();
      return "VideoItem modality `" + e.actual + "` does not equal parent modality `" + e.expected + "`";
    }
    case Kind::IndexShape: return "VideoItem index must be an inline array or a paged map";
    case Kind::EntryArity: {
      const auto& e = *get<EntryArity>();
      return e.entry + " must have " + n(e.expected) + " fields, got " + n(e.actual);
    }
    case Kind::EntryTooShort: {
      const auto& e = *get<EntryTooShort>();
      return e.entry + " must have at least " + n(e.expected_min) + " fields, got " + n(e.actual);
    }
    case Kind::IntegerOutOfRange: return "VideoItem integer is out of range";
    case Kind::BadHash: return "VideoItem contains an invalid multihash: " + get<BadHash>()->error.display();
    case Kind::UnknownPageType: return "unknown VideoItem key page type `" + get<UnknownPageType>()->type + "`";
    case Kind::KeyPageShape: return "VideoItem key page shape contradicts its type";
    case Kind::InvalidKeyChild: return "VideoItem key page has an invalid child range";
    case Kind::OverlappingKeyChildren: return "VideoItem key page child ranges overlap or are unordered";
  }
  // The switch has no default, so a compiler can warn of a kind without a case; such a kind would
  // come out here as empty text.
  return {};
}

void VideoItemKeyPage::fmt_debug(Formatter& f) const {
  if (const Leaf* l = as_leaf()) {
    f.debug_struct("Leaf").field("entries", l->entries).finish();
  } else {
    f.debug_struct("Internal").field("children", as_internal()->children).finish();
  }
}

namespace {

using Kind = TrackError::Kind;

// Returns the bare unexpected rather than a Result, so one helper serves functions of different
// value types.
std::unexpected<TrackError> fail(Kind kind) { return std::unexpected(TrackError::of(kind)); }

// An unsigned integer: another CBOR type is FieldType(name); a negative one,
// or one past 2^64 - 1, is IntegerOutOfRange.
Result<uint64_t, TrackError> take_u64(const CborValue& v, std::string_view name) {
  if (!v.is_integer()) return std::unexpected(TrackError::field_type(std::string(name)));
  const auto u = v.as_u64();
  if (!u) return fail(Kind::IntegerOutOfRange);
  return *u;
}

Result<Multihash, TrackError> take_hash(const CborValue& v, std::string_view name) {
  const std::vector<uint8_t>* b = v.as_bytes();
  if (b == nullptr) return std::unexpected(TrackError::field_type(std::string(name)));
  // A byte string that is no valid multihash becomes BadHash through the converting constructor;
  // FieldType is kept for values that are not byte strings.
  return KV_TRY(Multihash::from_bytes(*b));
}

Result<const std::string*, TrackError> take_text(const CborValue& v, std::string_view name) {
  const std::string* s = v.as_text();
  if (s == nullptr) return std::unexpected(TrackError::field_type(std::string(name)));
  // The pointer leads into the decoded CBOR tree. Callers copy the text before the tree goes out
  // of scope.
  return s;
}

// Record maps: text keys, each once, none unknown.
constexpr cbor::RecordRules<TrackError> kRecord{
    .non_string_key = [] { return TrackError::of(Kind::NonStringKey); },
    .unknown = [](const std::string& key) { return TrackError::unknown_field(key); },
    .duplicate = [](const std::string& key) { return TrackError::duplicate_field(key); },
    .missing = [](const std::string& key) { return TrackError::missing_field(key); },
};

Result<const std::vector<uint8_t>*, TrackError> take_bytes(const CborValue& v, std::string_view name) {
  const std::vector<uint8_t>* b = v.as_bytes();
  if (b == nullptr) return std::unexpected(TrackError::field_type(std::string(name)));
  return b;
}

// The elements of one entry array with at least `min` of them.
Result<const CborValue::Array*, TrackError> take_entry(const CborValue& v, std::string_view name, size_t min) {
  const CborValue::Array* a = v.as_array();
  if (a == nullptr) return std::unexpected(TrackError::field_type(std::string(name)));
  // Only a minimum is enforced: elements after those the caller reads are accepted and ignored.
  // Callers may index up to min - 1 without another bounds check.
  if (a->size() < min) return std::unexpected(TrackError::entry_too_short(std::string(name), min, a->size()));
  return a;
}

Result<uint64_t, TrackError> add_time(uint64_t a, uint64_t b) {
  uint64_t sum;
  // Starts and durations come from the decoded bytes, so a sum may pass 2^64 - 1. Wrapping would
  // turn a far end into a small one that passes the coverage checks; TimeOverflow stops it here.
  if (__builtin_add_overflow(a, b, &sum)) return fail(Kind::TimeOverflow);
  return sum;
}

Result<void, TrackError> check_key_length(const ItemKey& key) {
  // Empty keys are refused as well as long ones, so the smallest key that passes has one byte. The
  // error carries the actual length.
  if (key.empty() || key.size() > video_item::kMaxItemKeyLength) {
    return std::unexpected(TrackError::invalid_item_key_length(key.size()));
  }
  return {};
}

// Key entry rules shared by the checker and the leaf page encoder.
Result<void, TrackError> check_key_entry(const VideoItemKeyEntry& e, const VideoItemKeyEntry* previous) {
  KV_TRY(check_key_length(e.item_key));
  if (e.duration == 0) return fail(Kind::InvalidDuration);
  // The sum is dropped; the call only proves that the end fits in 64 bits. KeyedTrack::validate
  // relies on this when it adds start and duration again without a check.
  KV_TRY(add_time(e.t_start, e.duration));
  // The comparison is strict, so a repeated key is refused along with a descending one. The caller
  // passes null for the first entry, which has nothing to follow.
  if (previous != nullptr && !(previous->item_key < e.item_key)) return fail(Kind::KeyIndexNotStrictlyOrdered);
  return {};
}

// The elements of an array index list, each read by `one`; another type is
// FieldType `what`.
template <class T, class Fn>
Result<std::vector<T>, TrackError> decode_array(const CborValue& value, const char* what, Fn&& one) {
  const CborValue::Array* items = value.as_array();
  if (items == nullptr) return std::unexpected(TrackError::field_type(what));
  std::vector<T> out;
  // The tree already holds every element, so its length is bounded by the
  // bytes it was decoded from.
  out.reserve(items->size());
  // The first element that fails ends the loop and its error is returned; the list built so far is
  // dropped.
  for (const CborValue& item : *items) out.push_back(KV_TRY(one(item)));
  return out;
}

CborValue bytes_value(const ItemKey& key) { return CborValue::bytes(ByteView(key)); }
CborValue hash_value(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

}  // namespace

// ---------------------------------------------------------------------------
// Modality

namespace video_item {

std::string modality_for_codec(std::string_view codec) {
  // For a codec text "x" the result is the prefix, the class and "x" joined by dots, then
  // ".version=1". The codec is not checked here; a text that breaks the tag grammar shows up only
  // when the tag is parsed.
  std::string out(kModalityPrefix);
  out += '.';
  out += kModalityClass;
  out += '.';
  out += codec;
  out += ".version=1";
  return out;
}

// Parses the tag and compares its namespace, class and parameters one by one. The codec is not
// compared, so Tracks of different codecs pass alike. InvalidModality carries the parser's message
// when parsing fails, and the tag itself when it parses but does not fit.
Result<void, TrackError> check_modality(std::string_view modality) {
  const auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(TrackError::invalid_modality(tag.error().display()));
  const auto ns = tag->namespace_segments();
  const auto params = tag->parameters();
  // Tags from modality_for_codec pass only as long as kModalityPrefix spells these same three
  // segments, so the two have to change together.
  const bool prefix_ok = ns.size() == 3 && ns[0] == "ai" && ns[1] == "morvane" && ns[2] == "media";
  // Exactly one parameter is allowed: a tag with version=1 and a second parameter is refused, as
  // is one with no version.
  const bool param_ok = params.size() == 1 && params[0].key() == std::string_view("version") && params[0].value() == "1";
  if (!prefix_ok || tag->class_name() != kModalityClass || !param_ok) {
    return std::unexpected(TrackError::invalid_modality(std::string(modality)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Time entries

Result<std::vector<VideoItemEntry>, TrackError> decode_time_entries(const CborValue& value, uint64_t base) {
  const auto entry = [&](const CborValue& item) -> Result<VideoItemEntry, TrackError> {
    const CborValue::Array& a = *KV_TRY(take_entry(item, "VideoItemEntry", 4));
    const uint64_t delta = KV_TRY(take_u64(a[0], "t_start_delta"));
    // Starts are stored relative to `base`, the Track's t_min: with base 1000 and delta 20 the
    // entry starts at 1020. Encoding subtracts the same base.
    const uint64_t t_start = KV_TRY(add_time(base, delta));
    const uint64_t duration = KV_TRY(take_u64(a[1], "duration"));
    const std::vector<uint8_t>* key = KV_TRY(take_bytes(a[2], "item_key"));
    const Multihash address = KV_TRY(take_hash(a[3], "item_address"));
    // The key is copied out of the CBOR tree, so the entry stays valid once the tree is gone.
    return VideoItemEntry{*key, t_start, duration, address};
  };
  return decode_array<VideoItemEntry>(value, "time index", entry);
}

// Walks the entries once, comparing each with the one before. The list must be ordered by start,
// must not overlap, must lie inside [start, end) and must touch both ends. Gaps between entries
// are allowed: for coverage [100, 200) the items [100, 130) and [150, 200) pass. An empty list
// passes here; KeyedTrack::validate sets the rule for it.
Result<void, TrackError> check_time_entries(const std::vector<VideoItemEntry>& entries, uint64_t start, uint64_t end) {
  const VideoItemEntry* previous = nullptr;
  uint64_t previous_end = 0;
  for (const VideoItemEntry& e : entries) {
    KV_TRY(check_key_length(e.item_key));
    const uint64_t e_end = KV_TRY(add_time(e.t_start, e.duration));
    if (e.duration == 0) return fail(Kind::InvalidDuration);
    // Intervals are half-open, so an end equal to the coverage end still fits.
    if (e.t_start < start || e_end > end) return fail(Kind::EntryOutsideCoverage);
    if (previous != nullptr) {
      // Two equal starts fail whatever the keys, and the tie rule only picks the error. Items at
      // 10 with duration 5 and keys a, b are in order but overlap, as 10 < 15; keys b, a are
      // TimeIndexNotStrictlyOrdered.
      if (e.t_start == previous->t_start) {
        const bool increases = previous->item_key < e.item_key ||
                               (previous->item_key == e.item_key && previous->item_address < e.item_address);
        if (!increases) return fail(Kind::TimeIndexNotStrictlyOrdered);
      }
      if (e.t_start < previous->t_start) return fail(Kind::TimeIndexNotStrictlyOrdered);
      if (e.t_start < previous_end) return fail(Kind::OverlappingItems);
    }
    previous = &e;
    previous_end = e_end;
  }
  // As the items are ordered and do not overlap, the first start and the last end are the envelope
  // of the whole list. With coverage [100, 200), a last item that ends at 190 is a
  // CoverageMismatch.
  if (!entries.empty() && (entries.front().t_start != start || previous_end != end)) {
    return fail(Kind::CoverageMismatch);
  }
  return {};
}

Result<CborValue, TrackError> encode_time_entries(const std::vector<VideoItemEntry>& entries, uint64_t base) {
  CborValue::Array out;
  out.reserve(entries.size());
  for (const VideoItemEntry& e : entries) {
    // Refused before the subtraction below, which is unsigned and would wrap to a huge delta. The
    // other entry rules are not checked here.
    if (e.t_start < base) return fail(Kind::EntryOutsideCoverage);
    out.push_back(CborValue::array({CborValue::integer(e.t_start - base), CborValue::integer(e.duration),
                                    bytes_value(e.item_key), hash_value(e.item_address)}));
  }
  return CborValue::array(std::move(out));
}

// Outer entries written straight to canonical bytes: a time entry is
// [t_start - base, duration, item_key, item_address], a key entry puts the
// key first. Arrays are not sorted, so these are the bytes the canonical
// encoder writes for encode_time_entries and VideoItemKeyPage::encode_entries.
template <bool KeyFirst, class Entry>
Result<uint64_t, TrackError> outer_entries_len(const std::vector<Entry>& entries, uint64_t base) {
  // Each term is bounded by an entry's size in memory, so the sum fits.
  uint64_t len = cbor::head_len(entries.size());
  for (const Entry& e : entries) {
    if (e.t_start < base) return fail(Kind::EntryOutsideCoverage);
    const uint64_t address = e.item_address.as_bytes().size();
    // The leading 1 is the head of the four-element entry array. With base 100, start 110,
    // duration 5, a 3-byte key and a 34-byte address, the entry takes 1 + 1 + 1 + 1 + 3 + 2 + 34 =
    // 43 bytes: heads cost one byte for values up to 23 and two up to 255.
    len += 1 + cbor::head_len(e.t_start - base) + cbor::head_len(e.duration) + cbor::head_len(e.item_key.size()) +
           e.item_key.size() + cbor::head_len(address) + address;
  }
  return len;
}

// Writes entries that outer_entries_len measured at `len` bytes (it also
// refused any start below `base`) at the end of `out`, in place.
template <bool KeyFirst, class Entry>
void append_outer_entries(std::vector<uint8_t>& out, const std::vector<Entry>& entries, uint64_t base, uint64_t len) {
  // The buffer grows once, by the measured length, and a cursor then fills it. `len` must
  // therefore come from outer_entries_len for the same entries and base. Bytes already in `out`
  // are kept.
  const size_t start = out.size();
  out.resize(start + len);
  uint8_t* at = out.data() + start;
  // The major numbers are CBOR's: 0 is an unsigned integer, 2 a byte string and 4 an array.
  const auto head = [&at](uint8_t major, uint64_t arg) { at += cbor::encode_head(at, major, arg); };
  const auto bytes = [&](ByteView data) {
    head(2, data.size());
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    at += data.size();
  };
  head(4, entries.size());
  for (const Entry& e : entries) {
    head(4, 4);
    // The two layouts differ only in where the key stands. Both must match the order that
    // decode_time_entries and decode_key_entries read.
    if constexpr (KeyFirst) bytes(e.item_key);
    head(0, e.t_start - base);
    head(0, e.duration);
    if constexpr (!KeyFirst) bytes(e.item_key);
    bytes(e.item_address.as_bytes());
  }
  // Catches a change to the entry layout that was made in the writer but not in outer_entries_len,
  // or the other way round.
  if (at != out.data() + out.size()) panic("VideoItem index entries wrote other than their measured length");
}

Result<uint64_t, TrackError> time_entries_len(const std::vector<VideoItemEntry>& entries, uint64_t base) {
  return outer_entries_len<false>(entries, base);
}

Result<uint64_t, TrackError> key_entries_len(const std::vector<VideoItemKeyEntry>& entries, uint64_t base) {
  return outer_entries_len<true>(entries, base);
}

// ---------------------------------------------------------------------------
// Key entries and children

Result<std::vector<VideoItemKeyEntry>, TrackError> decode_key_entries(const CborValue& value, uint64_t base) {
  const auto entry = [&](const CborValue& item) -> Result<VideoItemKeyEntry, TrackError> {
    const CborValue::Array& a = *KV_TRY(take_entry(item, "VideoItemKeyEntry", 4));
    // The delta is read before the key although it stands second, so an entry with both of the
    // wrong type is reported as t_start_delta.
    const uint64_t delta = KV_TRY(take_u64(a[1], "t_start_delta"));
    const std::vector<uint8_t>* key = KV_TRY(take_bytes(a[0], "item_key"));
    // For a Track's inline index `base` is t_min. A leaf page passes 0, which makes its stored
    // starts absolute.
    const uint64_t t_start = KV_TRY(add_time(base, delta));
    const uint64_t duration = KV_TRY(take_u64(a[2], "duration"));
    const Multihash address = KV_TRY(take_hash(a[3], "item_address"));
    return VideoItemKeyEntry{*key, t_start, duration, address};
  };
  return decode_array<VideoItemKeyEntry>(value, "key index", entry);
}

// Checks the entries by themselves, without the Track's coverage, so that key pages can use it
// too. KeyedTrack::validate adds the coverage test for an inline index.
Result<void, TrackError> check_key_entries(const std::vector<VideoItemKeyEntry>& entries) {
  const VideoItemKeyEntry* previous = nullptr;
  for (const VideoItemKeyEntry& e : entries) {
    KV_TRY(check_key_entry(e, previous));
    previous = &e;
  }
  return {};
}

Result<std::vector<KeyChild>, TrackError> decode_key_children(const CborValue& value) {
  // Each child is [first_key, last_key, child_address, item_count]. Range and order are left to
  // check_key_children, which decode_content runs on the result.
  return decode_array<KeyChild>(value, "children", [&](const CborValue& item) -> Result<KeyChild, TrackError> {
    const CborValue::Array& a = *KV_TRY(take_entry(item, "KeyChild", 4));
    const std::vector<uint8_t>* first = KV_TRY(take_bytes(a[0], "first_key"));
    const std::vector<uint8_t>* last = KV_TRY(take_bytes(a[1], "last_key"));
    const Multihash address = KV_TRY(take_hash(a[2], "child_address"));
    const uint64_t count = KV_TRY(take_u64(a[3], "item_count"));
    // The array has the address before the count, the record the count before the address; the
    // swap is intended.
    return KeyChild{*first, *last, count, address};
  });
}

// Child ranges include both ends and must rise without sharing a key. After a child a..c, one
// starting at c is OverlappingKeyChildren and one starting at d passes. Gaps are allowed, and an
// empty list passes.
Result<void, TrackError> check_key_children(const std::vector<KeyChild>& children) {
  const KeyChild* previous = nullptr;
  for (const KeyChild& c : children) {
    KV_TRY(check_key_length(c.first_key));
    KV_TRY(check_key_length(c.last_key));
    // A child with a single key has equal first and last keys and passes. A child that declares no
    // items is refused, as its range would name keys it does not hold.
    if (c.last_key < c.first_key || c.item_count == 0) return fail(Kind::InvalidKeyChild);
    if (previous != nullptr && !(previous->last_key < c.first_key)) return fail(Kind::OverlappingKeyChildren);
    previous = &c;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Paged form

Result<PagedReference, TrackError> decode_paged_index(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(TrackError::field_type("paged index"));
  const std::string* form = nullptr;
  std::optional<Multihash> root;
  std::optional<uint64_t> page_count, total_items, tree_height, fanout;
  // Returns 64 bits although the value is held to 32, so the fields share one type; the bound
  // makes the narrowing casts at the end lossless.
  const auto take_u32 = [](const CborValue& v, const std::string& key) -> Result<uint64_t, TrackError> {
    const uint64_t u = KV_TRY(take_u64(v, key));
    if (u > UINT32_MAX) return fail(Kind::IntegerOutOfRange);
    return u;
  };
  auto rec = cbor::record(
      kRecord, cbor::field("form", form, take_text), cbor::field("root", root, take_hash).required(),
      cbor::field("page_count", page_count, take_u64).required(),
      cbor::field("total_items", total_items, take_u64).required(),
      cbor::field("tree_height", tree_height, take_u32).required(), cbor::field("fanout", fanout, take_u32).required());
  KV_TRY(rec.read(*map));
  // The form is not a required field, so a map without it, or with another form, is IndexShape
  // rather than MissingField. It is tested before the required fields are asked for.
  if (form == nullptr || *form != "paged") return fail(Kind::IndexShape);
  KV_TRY(rec.finish());
  return PagedReference{*root, *page_count, *total_items, static_cast<uint32_t>(*tree_height),
                        static_cast<uint32_t>(*fanout)};
}

// The names must stay those decode_paged_index reads. The pairs need no particular order here,
// because the canonical encoder sorts map keys.
CborValue encode_paged_index(const PagedReference& r) {
  return CborValue::map({
      {CborValue::text("form"), CborValue::text("paged")},
      {CborValue::text("root"), hash_value(r.root)},
      {CborValue::text("page_count"), CborValue::integer(r.page_count)},
      {CborValue::text("total_items"), CborValue::integer(r.total_items)},
      {CborValue::text("tree_height"), CborValue::integer(r.tree_height)},
      {CborValue::text("fanout"), CborValue::integer(r.fanout)},
  });
}

// The CBOR type alone chooses the form: an array is an inline list, a map a paged reference.
// `base` matters only to the inline list, since a paged reference holds no times.
Result<VideoItemTimeIndex, TrackError> decode_time_index(const CborValue& value, uint64_t base) {
  if (value.is_array()) return VideoItemTimeIndex(KV_TRY(decode_time_entries(value, base)));
  if (value.is_map()) return VideoItemTimeIndex(KV_TRY(decode_paged_index(value)));
  return fail(Kind::IndexShape);
}

Result<VideoItemKeyIndex, TrackError> decode_key_index(const CborValue& value, uint64_t base) {
  if (value.is_array()) return VideoItemKeyIndex(KV_TRY(decode_key_entries(value, base)));
  if (value.is_map()) return VideoItemKeyIndex(KV_TRY(decode_paged_index(value)));
  return fail(Kind::IndexShape);
}

}  // namespace video_item

// ---------------------------------------------------------------------------
// Key pages

Result<CborValue, TrackError> VideoItemKeyPage::encode_entries(const std::vector<VideoItemKeyEntry>& entries,
                                                               uint64_t base) {
  // Keeps the given order and refuses only a start below `base`, which would wrap the unsigned
  // delta. Key length, duration and order have to be checked by the caller, as encode() does.
  CborValue::Array out;
  out.reserve(entries.size());
  for (const VideoItemKeyEntry& e : entries) {
    if (e.t_start < base) return fail(Kind::EntryOutsideCoverage);
    out.push_back(CborValue::array({bytes_value(e.item_key), CborValue::integer(e.t_start - base),
                                    CborValue::integer(e.duration), hash_value(e.item_address)}));
  }
  return CborValue::array(std::move(out));
}

// Applies the same entry or child checks as decode_content before writing, so a page that breaks a
// rule of order or length fails here and not at its first reader.
Result<std::vector<uint8_t>, TrackError> VideoItemKeyPage::encode() const {
  CborValue::Map map;
  map.reserve(3);
  map.emplace_back(CborValue::text("v"), CborValue::integer(1));
  if (const Leaf* l = as_leaf()) {
    const VideoItemKeyEntry* previous = nullptr;
    for (const VideoItemKeyEntry& e : l->entries) {
      KV_TRY(check_key_entry(e, previous));
      previous = &e;
    }
    map.emplace_back(CborValue::text("type"), CborValue::text("leaf"));
    // Base 0 stores absolute starts: a page does not state the t_min of the Track that refers to
    // it, so a delta could not be resolved from the page alone.
    map.emplace_back(CborValue::text("entries"), KV_TRY(encode_entries(l->entries, 0)));
  } else {
    const auto& children = as_internal()->children;
    KV_TRY(video_item::check_key_children(children));
    CborValue::Array out;
    out.reserve(children.size());
    for (const KeyChild& c : children) {
      out.push_back(CborValue::array({bytes_value(c.first_key), bytes_value(c.last_key), hash_value(c.child_address),
                                      CborValue::integer(c.item_count)}));
    }
    map.emplace_back(CborValue::text("type"), CborValue::text("internal"));
    map.emplace_back(CborValue::text("children"), CborValue::array(std::move(out)));
  }
  return KV_TRY(cbor::to_canonical_vec(CborValue::map(std::move(map))));
}

// Parses and checks one page from its bytes without hashing them, so matching the bytes to an
// address is left to the caller. The range a parent page states for this one is not compared here
// either.
Result<VideoItemKeyPage, TrackError> VideoItemKeyPage::decode_content(ByteView bytes) {
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return std::unexpected(TrackError::field_type("VideoItem key page"));
  std::optional<uint64_t> version;
  const std::string* type = nullptr;
  // Kept as raw values, because the type decides which of the two is parsed and with which reader.
  // They point into `root`, which lives until the lists have been copied out.
  const CborValue* entries = nullptr;
  const CborValue* children = nullptr;
  auto rec = cbor::record(kRecord, cbor::field("v", version, take_u64), cbor::field("type", type, take_text),
                          cbor::field("entries", entries), cbor::field("children", children));
  KV_TRY(rec.read(*map));
  // The version is tested before the type, so a page of another version is reported as
  // UnsupportedVersion and not as an unknown type.
  KV_TRY(rec.require("v"));
  if (*version != 1) return std::unexpected(TrackError::unsupported_version(*version));
  KV_TRY(rec.require("type"));
  if (*type == "leaf") {
    // A leaf with children is a contradiction rather than a missing field, so it is refused before
    // `entries` is asked for. The internal branch mirrors this.
    if (children != nullptr) return fail(Kind::KeyPageShape);
    KV_TRY(rec.require("entries"));
    auto list = KV_TRY(video_item::decode_key_entries(*entries, 0));
    KV_TRY(video_item::check_key_entries(list));
    return leaf(std::move(list));
  }
  if (*type == "internal") {
    if (entries != nullptr) return fail(Kind::KeyPageShape);
    KV_TRY(rec.require("children"));
    auto list = KV_TRY(video_item::decode_key_children(*children));
    KV_TRY(video_item::check_key_children(list));
    return internal(std::move(list));
  }
  return std::unexpected(TrackError::unknown_page_type(*type));
}


// ---------------------------------------------------------------------------
// VideoItem Tracks

namespace {

template <class Entry>
void fmt_index(Formatter& f, const VideoItemIndex<Entry>& index) {
  if (const auto* list = std::get_if<std::vector<Entry>>(&index)) {
    f.debug_tuple("Inline").field(*list).finish();
  } else {
    f.debug_tuple("Paged").field(std::get<PagedReference>(index)).finish();
  }
}

// Items an index holds: its entries, or the count a paged one declares.
template <class Entry>
uint64_t item_count(const VideoItemIndex<Entry>& index) {
  // For a paged index the count is only what the reference declares; no page is read to confirm
  // it.
  if (const auto* list = std::get_if<std::vector<Entry>>(&index)) return list->size();
  return std::get<PagedReference>(index).total_items;
}

// Every key entry has a time entry with the same key, start, duration and
// item. With equal counts and strictly ordered keys this makes the two lists
// one bijection.
Result<void, TrackError> check_same_items(const std::vector<VideoItemEntry>& times,
                                          const std::vector<VideoItemKeyEntry>& keys) {
  // Works on pointers, so no key is copied for the sort. `times` must stay unchanged until the
  // function returns.
  std::vector<const VideoItemEntry*> by_key;
  by_key.reserve(times.size());
  for (const VideoItemEntry& e : times) by_key.push_back(&e);
  // Bytewise, a proper prefix first.
  const auto less = [](const ItemKey& a, const ItemKey& b) {
    const size_t n = std::min(a.size(), b.size());
    // memcmp compares bytes as unsigned. It is skipped when one key is empty, as an empty vector
    // may have a null data pointer.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  };
  // The time list is ordered by start, so it is sorted again by key to allow a binary search for
  // each key entry.
  std::sort(by_key.begin(), by_key.end(),
            [&](const VideoItemEntry* a, const VideoItemEntry* b) { return less(a->item_key, b->item_key); });
  // equal_range compares element with key and key with element, so both argument orders are
  // needed.
  struct ByKey {
    decltype(less) key_less;
    bool operator()(const VideoItemEntry* a, const ItemKey& b) const { return key_less(a->item_key, b); }
    bool operator()(const ItemKey& a, const VideoItemEntry* b) const { return key_less(a, b->item_key); }
  };
  for (const VideoItemKeyEntry& k : keys) {
    // A range and not a single match, as the time index may hold one key at several starts. Such a
    // Track still fails: with times a@0 and a@10 and two distinct keys a and b, the entry for b
    // finds nothing.
    auto [lo, hi] = std::equal_range(by_key.begin(), by_key.end(), k.item_key, ByKey{less});
    const bool found = std::any_of(lo, hi, [&](const VideoItemEntry* t) {
      return t->t_start == k.t_start && t->duration == k.duration && t->item_address == k.item_address;
    });
    if (!found) return fail(Kind::IndexBijectionMismatch);
  }
  return {};
}

// Steps of Track::decode_keyed after the address check, up to
// KeyedTrack::validate.
Result<KeyedTrack, TrackError> decode_keyed_content(const ResolvedTrackEntry& entry, ByteView bytes) {
  // The kinds come from the registry by way of the entry, so a Track of another type is refused
  // before its bytes are parsed.
  if (entry.track_kind != TrackKind::Continuous || entry.object_kind != ObjectKind::VideoItem) {
    return std::unexpected(TrackError::wrong_resolved_type(entry.track_kind, entry.object_kind));
  }
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return std::unexpected(TrackError::field_type("Track"));

  std::optional<Multihash> timeline;
  // This pointer and the two raw index values lead into `root`; the KeyedTrack gets its own copy
  // of the text before the tree is destroyed.
  const std::string* modality = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> coverage;
  const CborValue* time_value = nullptr;
  const CborValue* key_value = nullptr;
  const auto take_coverage = [](const CborValue& v) -> Result<std::pair<uint64_t, uint64_t>, TrackError> {
    const CborValue::Array* a = v.as_array();
    if (a == nullptr) return std::unexpected(TrackError::field_type("coverage"));
    // Coverage must have exactly two elements, unlike index entries, where extra elements are
    // ignored.
    if (a->size() != 2) return std::unexpected(TrackError::entry_arity("coverage", 2, a->size()));
    const uint64_t t_min = KV_TRY(take_u64((*a)[0], "coverage.t_min"));
    const uint64_t t_max = KV_TRY(take_u64((*a)[1], "coverage.t_max"));
    return std::pair{t_min, t_max};
  };
  auto rec = cbor::record(kRecord, cbor::field("coverage", coverage, take_coverage).required(),
                          cbor::field("timeline", timeline, take_hash).required(),
                          cbor::field("modality", modality, take_text).required(),
                          cbor::field("object_index", time_value).required(), cbor::field("item_key_index", key_value));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  // The indexes are decoded only after the whole map is read, because their deltas need t_min from
  // the coverage.
  VideoItemTimeIndex time_index = KV_TRY(video_item::decode_time_index(*time_value, coverage->first));
  // Not marked as required in the record, so a missing key index is reported only once the time
  // index has been decoded, and an error in the time index comes first.
  KV_TRY(rec.require("item_key_index"));
  VideoItemKeyIndex key_index = KV_TRY(video_item::decode_key_index(*key_value, coverage->first));
  KeyedTrack keyed{*modality, *timeline, coverage->first, coverage->second, std::move(time_index),
                   std::move(key_index)};
  KV_TRY(keyed.validate());
  return keyed;
}

}  // namespace

// The rules of a KeyedTrack, shared by decoding and encoding. They run from cheap to costly:
// modality, coverage and counts first, then each inline list, then the match between the lists.
// For a paged index only the declared item count is used here.
Result<void, TrackError> KeyedTrack::validate() const {
  KV_TRY(video_item::check_modality(modality));
  if (t_min >= t_max) return std::unexpected(TrackError::invalid_coverage(t_min, t_max));
  const uint64_t time_len = item_count(time_index);
  const uint64_t key_len = item_count(key_index);
  // Compared before the lists are matched, because check_same_items proves a bijection only when
  // the counts are equal.
  if (time_len != key_len) return std::unexpected(TrackError::index_count_mismatch(time_len, key_len));
  const auto* times = std::get_if<std::vector<VideoItemEntry>>(&time_index);
  const auto* keys = std::get_if<std::vector<VideoItemKeyEntry>>(&key_index);
  if (times != nullptr) KV_TRY(video_item::check_time_entries(*times, t_min, t_max));
  if (keys != nullptr) {
    KV_TRY(video_item::check_key_entries(*keys));
    // Key entries are ordered by key and not by time, so the first and last say nothing about the
    // envelope. Each one is therefore held against the coverage by itself.
    for (const VideoItemKeyEntry& e : *keys) {
      // check_key_entries made sure the end fits in 64 bits.
      if (e.t_start < t_min || e.t_start + e.duration > t_max) return fail(Kind::EntryOutsideCoverage);
    }
  }
  // Possible only when both lists are in memory. If either index is paged, the agreement of their
  // items is not checked here.
  if (times != nullptr && keys != nullptr) KV_TRY(check_same_items(*times, *keys));
  // With t_min < t_max already established, t_max == 1 leaves only t_min == 0, so this one test
  // requires coverage (0, 1) of an empty Track. An empty Track at [0, 5) is refused.
  if (time_len == 0 && t_max != 1) return std::unexpected(TrackError::empty_track_coverage({t_min, t_max}));
  return {};
}

void KeyedTrack::fmt_debug(Formatter& f) const {
  f.debug_struct("KeyedTrack")
      .field("modality", modality)
      .field("timeline", timeline)
      .field("t_min", t_min)
      .field("t_max", t_max)
      .field_with("time_index", [&](Formatter& g) { fmt_index(g, time_index); })
      .field_with("key_index", [&](Formatter& g) { fmt_index(g, key_index); })
      .finish();
}

Result<KeyedTrack, TrackResolutionError> Track::decode_keyed(const ResolvedTrackEntry& entry, ByteView bytes) {
  KV_TRY(track::verify_address(entry.address, bytes));
  return decode_keyed_hash_checked(entry, bytes);
}

Result<KeyedTrack, TrackResolutionError> Track::decode_keyed_hash_checked(const ResolvedTrackEntry& entry,
                                                                          ByteView bytes) {
  auto keyed = decode_keyed_content(entry, bytes);
  // The error type of verified reads carries the decoder's refusal as text, so the TrackError's
  // kind and fields are not available to the caller.
  if (!keyed) return std::unexpected(TrackResolutionError::track(keyed.error().display()));
  // Sound content is not enough: the Track must also state the timeline, modality and coverage its
  // entry is held to. The check comes last because it needs the decoded values.
  KV_TRY(track::check_entry(entry, keyed->timeline, keyed->modality, {keyed->t_min, keyed->t_max}));
  return std::move(*keyed);
}

Result<std::vector<uint8_t>, TrackError> Track::encode_keyed(const KeyedTrack& keyed, TrackKind track,
                                                             ObjectKind object) {
  // The caller's registry kinds are tested first, with the rule that decode_keyed_content applies,
  // so no bytes are made for a type that reading would refuse.
  if (track != TrackKind::Continuous || object != ObjectKind::VideoItem) {
    return std::unexpected(TrackError::wrong_resolved_type(track, object));
  }
  KV_TRY(keyed.validate());
  const auto* times = std::get_if<std::vector<VideoItemEntry>>(&keyed.time_index);
  const auto* keys = std::get_if<std::vector<VideoItemKeyEntry>>(&keyed.key_index);
  // A paged index is a small map; the canonical encoder sorts its keys.
  std::vector<uint8_t> time_paged;
  std::vector<uint8_t> key_paged;
  // An estimate for the fixed names, heads and hash. It only spares regrowth of the buffer, as the
  // appends work whatever was reserved.
  uint64_t reserve = 128 + keyed.modality.size();
  uint64_t times_len = 0;
  uint64_t keys_len = 0;
  if (times != nullptr) {
    // Measured before anything is written, since append_outer_entries needs the exact length.
    // validate() has already refused inline entries that start before t_min, so the deltas do not
    // wrap.
    times_len = KV_TRY(video_item::time_entries_len(*times, keyed.t_min));
    reserve += times_len;
  } else {
    time_paged =
        KV_TRY(cbor::to_canonical_vec(video_item::encode_paged_index(std::get<PagedReference>(keyed.time_index))));
  }
  if (keys != nullptr) {
    keys_len = KV_TRY(video_item::key_entries_len(*keys, keyed.t_min));
    reserve += keys_len;
  } else {
    key_paged =
        KV_TRY(cbor::to_canonical_vec(video_item::encode_paged_index(std::get<PagedReference>(keyed.key_index))));
  }
  // The map written in canonical key order: the encoded keys compare as
  // bytes, so the three 8-byte names come first, alphabetically.
  std::vector<uint8_t> out;
  out.reserve(reserve + time_paged.size() + key_paged.size());
  // A map of five pairs. The count is fixed in the head, so a new field needs it raised, and the
  // field put at its canonical place.
  cbor::append_head(out, 5, 5);
  cbor::append_text(out, "coverage");
  cbor::append_head(out, 4, 2);
  cbor::append_head(out, 0, keyed.t_min);
  cbor::append_head(out, 0, keyed.t_max);
  cbor::append_text(out, "modality");
  cbor::append_text(out, keyed.modality);
  cbor::append_text(out, "timeline");
  cbor::append_bytes(out, keyed.timeline.as_bytes());
  // Longer names sort later, because their length is in the head byte: 0x6c for the 12 bytes of
  // object_index comes before 0x6e for the 14 of item_key_index.
  cbor::append_text(out, "object_index");
  if (times != nullptr) {
    video_item::append_outer_entries<false>(out, *times, keyed.t_min, times_len);
  } else {
    out.insert(out.end(), time_paged.begin(), time_paged.end());
  }
  // The key index has to follow the time index. The decoder accepts only canonical CBOR, and these
  // bytes bypass the encoder that would otherwise sort the keys.
  cbor::append_text(out, "item_key_index");
  if (keys != nullptr) {
    video_item::append_outer_entries<true>(out, *keys, keyed.t_min, keys_len);
  } else {
    out.insert(out.end(), key_paged.begin(), key_paged.end());
  }
  return out;
}


// ---------------------------------------------------------------------------
// VideoItem objects

namespace {

// A Fragment array: [t_start, t_end - t_start, byte_size, fragment_address]
// and the tail of a manifest (true) or a pack slice (false, pack_offset).
Result<FragmentEntry, TrackError> decode_fragment(const CborValue& v) {
  const CborValue::Array& a = *KV_TRY(take_entry(v, "FragmentEntry", 4));
  const uint64_t t_start = KV_TRY(take_u64(a[0], "fragment.t_start"));
  const uint64_t duration = KV_TRY(take_u64(a[1], "fragment.duration"));
  // The tail is optional: with four elements the Fragment is neither a manifest nor a slice. A
  // fifth element that is not a boolean counts as false.
  const bool is_manifest = a.size() >= 5 && a[4].as_bool().value_or(false);
  std::optional<uint32_t> pack_offset;
  // An offset is read whether or not the manifest flag is set; check_fragments refuses the two
  // together. [10, 5, 4096, address, false, 512] becomes the interval [10, 15) at pack offset 512.
  if (a.size() >= 6 && a[5].is_integer()) {
    const auto offset = a[5].as_u64();
    if (!offset || *offset > UINT32_MAX) return fail(Kind::IntegerOutOfRange);
    pack_offset = static_cast<uint32_t>(*offset);
  }
  // The array stores a duration and the record an end. A zero duration passes here and is refused
  // by check_fragments as an empty interval.
  const uint64_t t_end = KV_TRY(add_time(t_start, duration));
  const uint64_t byte_size = KV_TRY(take_u64(a[2], "fragment.byte_size"));
  const Multihash address = KV_TRY(take_hash(a[3], "fragment.fragment_address"));
  return FragmentEntry{t_start, t_end, byte_size, address, is_manifest, pack_offset};
}

// (t_start, fragment_address, pack_offset), an absent offset first.
bool fragment_before(const FragmentEntry& a, const FragmentEntry& b) {
  if (a.t_start != b.t_start) return a.t_start < b.t_start;
  if (a.fragment_address != b.fragment_address) return a.fragment_address < b.fragment_address;
  return a.pack_offset < b.pack_offset;
}

// Steps of VideoItem::decode_verified after the address check, up to the
// Fragment check.
Result<VideoItem, TrackError> decode_video_item(const ResolvedTrackEntry& entry, ByteView bytes) {
  // The entry's modality is validated and the object's own text is only compared with it further
  // down; equality then makes the object's modality valid too.
  KV_TRY(video_item::check_modality(entry.modality));
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return std::unexpected(TrackError::field_type("VideoItem"));
  std::optional<uint64_t> version, duration;
  const std::string* modality = nullptr;
  std::optional<Multihash> init;
  const CborValue* fragments = nullptr;
  // "v" and "duration" are unsigned integers: another type, negative ones
  // included, is FieldType.
  const auto take_unsigned = [](const CborValue& v, const std::string& key) -> Result<uint64_t, TrackError> {
    const auto u = v.as_u64();
    if (!u) return std::unexpected(TrackError::field_type(key));
    return *u;
  };
  auto rec =
      cbor::record(kRecord, cbor::field("v", version, take_unsigned), cbor::field("duration", duration, take_unsigned),
                   cbor::field("modality", modality, take_text), cbor::field("init", init, take_hash),
                   cbor::field("fragments", fragments));
  KV_TRY(rec.read(*map));
  // Fields are asked for one at a time instead of all at once, which fixes the order of errors:
  // version, modality, duration, init, fragments.
  KV_TRY(rec.require("v"));
  if (*version != 1) return std::unexpected(TrackError::unsupported_version(*version));
  KV_TRY(rec.require("modality"));
  if (*modality != entry.modality) return std::unexpected(TrackError::modality_mismatch(entry.modality, *modality));
  KV_TRY(rec.require("duration"));
  // No inline Fragment could fit in a duration of 0, as each must have t_start < t_end <=
  // duration.
  if (*duration == 0) return fail(Kind::InvalidDuration);
  KV_TRY(rec.require("init"));
  KV_TRY(rec.require("fragments"));
  // Decoded before the record is built: an early return out of its braced
  // initializer would leave the members already built undestroyed.
  VideoItemFragments list = KV_TRY(VideoItem::decode_fragments(*fragments));
  VideoItem item{*modality, *duration, *init, std::move(list)};
  // Only an inline list can be checked. A paged reference is returned as read, without looking at
  // the Fragments in its pages.
  if (const auto* list = std::get_if<std::vector<FragmentEntry>>(&item.fragments)) {
    KV_TRY(VideoItem::check_fragments(*list, item.duration));
  }
  return item;
}

}  // namespace

namespace video_item {

Result<void, TrackResolutionError> check_resolves_to_video_item(const ResolvedTrackEntry& entry) {
  if (entry.object_kind != ObjectKind::VideoItem) {
    return std::unexpected(
        TrackResolutionError::video_item("Track resolves to " + object_kind_name(entry.object_kind) + ", not VideoItem"));
  }
  return {};
}

}  // namespace video_item

// Fragment times are relative to the item, from 0 to its duration. The list must be strictly
// ordered and must not overlap, but it need not fill the item: for duration 100, [0, 40) and [50,
// 100) pass, while [0, 40) and [30, 100) are OverlappingFragments.
Result<void, TrackError> VideoItem::check_fragments(const std::vector<FragmentEntry>& fragments, uint64_t duration) {
  const FragmentEntry* previous = nullptr;
  for (const FragmentEntry& f : fragments) {
    if (!(f.t_start < f.t_end && f.t_end <= duration)) return fail(Kind::InvalidFragmentExtent);
    if (f.is_manifest && f.pack_offset) return fail(Kind::InvalidFragmentStorage);
    uint64_t slice_end;
    // The end itself is not kept; the addition only proves that offset plus size fits in 64 bits,
    // so later range arithmetic on the slice cannot wrap.
    if (f.pack_offset && __builtin_add_overflow(uint64_t{*f.pack_offset}, f.byte_size, &slice_end)) {
      return fail(Kind::ByteRangeOverflow);
    }
    if (previous != nullptr) {
      // Fragments with equal starts pass this test when their addresses ascend, but then fail the
      // next one, because the earlier one ends after its start.
      if (!fragment_before(*previous, f)) return fail(Kind::FragmentIndexNotStrictlyOrdered);
      if (f.t_start < previous->t_end) return fail(Kind::OverlappingFragments);
    }
    previous = &f;
  }
  return {};
}

Result<VideoItemFragments, TrackError> VideoItem::decode_fragments(const CborValue& value) {
  if (const CborValue::Array* items = value.as_array()) {
    std::vector<FragmentEntry> out;
    // The tree already holds every element, so its length is bounded by the
    // bytes it was decoded from.
    out.reserve(items->size());
    // Elements are parsed one by one without comparing neighbours. Order and overlap depend on the
    // item's duration and are checked apart, by check_fragments.
    for (const CborValue& item : *items) out.push_back(KV_TRY(decode_fragment(item)));
    return VideoItemFragments(std::move(out));
  }
  if (value.is_map()) return VideoItemFragments(KV_TRY(video_item::decode_paged_index(value)));
  return fail(Kind::IndexShape);
}

Result<CborValue, TrackError> VideoItem::encode_fragment_entries(const VideoItemFragments& fragments) {
  const auto* list = std::get_if<std::vector<FragmentEntry>>(&fragments);
  if (list == nullptr) return video_item::encode_paged_index(std::get<PagedReference>(fragments));
  CborValue::Array out;
  out.reserve(list->size());
  for (const FragmentEntry& f : *list) {
    // Guards the subtraction below: an end before the start would wrap to a huge duration. The
    // remaining Fragment rules are not tested here; encode() runs check_fragments first.
    if (f.t_start >= f.t_end) return fail(Kind::InvalidFragmentExtent);
    CborValue::Array a = {CborValue::integer(f.t_start), CborValue::integer(f.t_end - f.t_start),
                          CborValue::integer(f.byte_size), hash_value(f.fragment_address)};
    // The tail is written only where it says something, so a plain Fragment has four elements, a
    // manifest five and a pack slice six. The false before an offset keeps the offset in sixth
    // place, where decode_fragment looks for it.
    if (f.is_manifest) {
      a.push_back(CborValue::boolean(true));
    } else if (f.pack_offset) {
      a.push_back(CborValue::boolean(false));
      a.push_back(CborValue::integer(*f.pack_offset));
    }
    out.push_back(CborValue::array(std::move(a)));
  }
  return CborValue::array(std::move(out));
}

// Applies the checks of the decoder before building the map, so an item that breaks them is not
// written. A paged fragment index goes out as its reference, with its Fragments unchecked.
Result<std::vector<uint8_t>, TrackError> VideoItem::encode() const {
  KV_TRY(video_item::check_modality(modality));
  if (duration == 0) return fail(Kind::InvalidDuration);
  if (const auto* list = std::get_if<std::vector<FragmentEntry>>(&fragments)) KV_TRY(check_fragments(*list, duration));
  CborValue fragments_value = KV_TRY(encode_fragment_entries(fragments));
  const CborValue map = CborValue::map({
      {CborValue::text("v"), CborValue::integer(1)},
      {CborValue::text("modality"), CborValue::text(modality)},
      {CborValue::text("duration"), CborValue::integer(duration)},
      {CborValue::text("init"), hash_value(init)},
      {CborValue::text("fragments"), std::move(fragments_value)},
  });
  return KV_TRY(cbor::to_canonical_vec(map));
}

Result<VideoItem, TrackResolutionError> VideoItem::decode_verified(const ResolvedTrackEntry& entry,
                                                                   const Multihash& address,
                                                                   uint64_t declared_duration, ByteView bytes) {
  // Repeated in decode_hash_checked, which callers may also enter directly. Testing it here as
  // well spares the hash and puts a wrong kind ahead of a wrong address.
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  KV_TRY(track::verify_address(address, bytes));
  return decode_hash_checked(entry, declared_duration, bytes);
}

Result<VideoItem, TrackResolutionError> VideoItem::decode_hash_checked(const ResolvedTrackEntry& entry,
                                                                       uint64_t declared_duration, ByteView bytes) {
  KV_TRY(video_item::check_resolves_to_video_item(entry));
  // Parsed against the entry first, so format errors and a foreign modality are reported before a
  // difference in duration.
  auto item = decode_video_item(entry, bytes);
  if (!item) return std::unexpected(TrackResolutionError::video_item(item.error().display()));
  // The outer index states the duration as well, and the no-overlap and coverage checks were made
  // with that value. An item of another length would not fit the interval it was listed under, so
  // the two must be equal.
  if (item->duration != declared_duration) {
    return std::unexpected(TrackResolutionError::video_item("outer entry declares duration " +
                                                            std::to_string(declared_duration) +
                                                            ", but VideoItem says " + std::to_string(item->duration)));
  }
  return std::move(*item);
}

void VideoItem::fmt_debug(Formatter& f) const {
  f.debug_struct("VideoItem")
      .field("modality", modality)
      .field("duration", duration)
      .field("init", init)
      .field_with("fragments", [&](Formatter& g) { fmt_index(g, fragments); })
      .finish();
}

}  // namespace kelvora
