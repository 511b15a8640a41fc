/*
 * Decodes, checks and encodes CBOR tombstone records: flat lists of deleted anchors, index records
 * that point at a root, and leaf or internal pages of a tree of anchors. Input goes through
 * canonical checks and a CBOR tree, then field readers that refuse wrong shapes, and for indexes
 * and pages through create or validate, which hold the rules on order, ranges and levels. Pages
 * have a token-level reader that falls back to the tree reader when it declines, and a direct
 * writer beside a tree-built one. decode_head ties lists and indexes together: it reads the kind
 * text, picks the decoder and wraps whichever error comes back.
 */
#include "protocol/scalar/tombstone_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "core/cbor_reader.h"
#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/cbor_record.h"
#include "protocol/variant_debug.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Record debug texts

void TombstonePageBody::fmt_debug(Formatter& f) const { fmt_alternative(f, {"Leaf", "Internal"}, v_); }

void TombstonePage::fmt_debug(Formatter& f) const {
  f.debug_struct("TombstonePage").field("level", level_).field("body", body_).finish();
}

void TombstoneIndex::fmt_debug(Formatter& f) const {
  f.debug_struct("TombstoneIndex")
      .field("root", root_)
      .field("parents", parents_)
      .field("issued_at", issued_at_)
      .field("timeline", timeline_)
      .finish();
}

// ---------------------------------------------------------------------------
// Errors

KELVORA_ERROR_FAMILY_DEFAULTS(TombstoneListError)
TombstoneListError TombstoneListError::cbor(CanonicalCborError error) {
  return TombstoneListError(Cbor{std::move(error)});
}
TombstoneListError TombstoneListError::multihash(MultihashError error) {
  return TombstoneListError(Multihash{std::move(error)});
}
TombstoneListError TombstoneListError::unknown_kind(std::string kind) {
  return TombstoneListError(UnknownKind{std::move(kind)});
}
TombstoneListError TombstoneListError::wrong_shape(std::string_view text) {
  return TombstoneListError(WrongShape{std::string(text)});
}

// Kinds that carry data read it back through get, so an error of such a kind has to come from its
// factory above and not from a bare Kind. The switch has no default label, which lets a compiler
// that warns about unhandled enumerators point out a newly added kind.
std::string TombstoneListError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::Multihash: return "multihash error: " + get<Multihash>()->error.display();
    case Kind::UnknownKind: return "unknown tombstone-list kind: " + get<UnknownKind>()->kind;
    case Kind::WrongShape: return "tombstone CBOR has wrong shape: " + get<WrongShape>()->shape;
    case Kind::UnsortedAnchors: return "tombstone anchors must be sorted ascending by raw bytes";
    case Kind::DuplicateAnchor: return "tombstone contains duplicate anchor";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(TombstoneIndexError)
TombstoneIndexError TombstoneIndexError::cbor(CanonicalCborError error) {
  return TombstoneIndexError(Cbor{std::move(error)});
}
TombstoneIndexError TombstoneIndexError::multihash(MultihashError error) {
  return TombstoneIndexError(Multihash{std::move(error)});
}
TombstoneIndexError TombstoneIndexError::unknown_kind(std::string kind) {
  return TombstoneIndexError(UnknownKind{std::move(kind)});
}
TombstoneIndexError TombstoneIndexError::unknown_field(std::string key) {
  return TombstoneIndexError(UnknownField{std::move(key)});
}
TombstoneIndexError TombstoneIndexError::duplicate_field(std::string key) {
  return TombstoneIndexError(DuplicateField{std::move(key)});
}
TombstoneIndexError TombstoneIndexError::missing_field(std::string name) {
  return TombstoneIndexError(MissingField{std::move(name)});
}
TombstoneIndexError TombstoneIndexError::wrong_shape(std::string_view text) {
  return TombstoneIndexError(WrongShape{std::string(text)});
}
TombstoneIndexError TombstoneIndexError::page_too_large(uint64_t len) { return TombstoneIndexError(PageTooLarge{len}); }

// The limits quoted in these texts (256, 65536) are written out as literals, so a change to the
// page's reason or size limit has to be repeated here.
std::string TombstoneIndexError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::Multihash: return "multihash error: " + get<Multihash>()->error.display();
    case Kind::UnknownKind: return "unknown tombstone object kind: " + get<UnknownKind>()->kind;
    case Kind::UnknownField: return "tombstone index has unknown field `" + get<UnknownField>()->key + "`";
    case Kind::DuplicateField: return "tombstone index repeats field `" + get<DuplicateField>()->key + "`";
    case Kind::MissingField: return "tombstone index is missing `" + get<MissingField>()->field + "`";
    case Kind::WrongShape: return "tombstone index has wrong shape: " + get<WrongShape>()->shape;
    case Kind::UnsortedEntries: return "tombstone leaf entries must be strictly anchor-sorted";
    case Kind::UnsortedParents: return "tombstone index parents must be strictly hash-sorted";
    case Kind::DuplicateParent: return "tombstone index contains a duplicate parent";
    case Kind::OverlappingChildren: return "tombstone page child summaries overlap or are out of order";
    case Kind::BadChildSummary: return "tombstone page child summary is empty or inverted";
    case Kind::BadChildLevel: return "tombstone page child level does not match its parent";
    case Kind::ReasonTooLong: return "tombstone reason exceeds 256 UTF-8 bytes";
    case Kind::PageTooLarge:
      return "tombstone page is " + std::to_string(get<PageTooLarge>()->length) + " bytes, exceeding 65536";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(TombstoneHeadError)
TombstoneHeadError TombstoneHeadError::read_kind(TombstoneIndexError e) {
  return TombstoneHeadError(ReadKind{std::move(e)});
}
// Stores the refusal as a TombstoneIndexError, so a head of unknown kind prints the same sentence
// as an index or page decoder that meets the wrong kind.
TombstoneHeadError TombstoneHeadError::unknown_kind(std::string kind) {
  return TombstoneHeadError(UnknownKind{TombstoneIndexError::unknown_kind(std::move(kind))});
}
TombstoneHeadError TombstoneHeadError::list(TombstoneListError e) { return TombstoneHeadError(List{std::move(e)}); }
TombstoneHeadError TombstoneHeadError::index(TombstoneIndexError e) { return TombstoneHeadError(Index{std::move(e)}); }

// The factories above store either a list error or an index error. When no list error is found the
// payload is therefore an index error, and the second lookup is dereferenced without a test; a new
// kind holding some other error type would need its own branch here.
std::string TombstoneHeadError::display() const {
  if (const auto* e = source<TombstoneListError>()) return e->display();
  return source<TombstoneIndexError>()->display();
}

// ---------------------------------------------------------------------------
// Shared reading helpers

namespace {

using LErr = TombstoneListError;
using IErr = TombstoneIndexError;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::unexpected<LErr> list_fail(LErr e) { return std::unexpected(std::move(e)); }
std::unexpected<IErr> index_fail(IErr e) { return std::unexpected(std::move(e)); }
// For kinds that carry no data. A kind whose text is built from a stored field needs the factory
// overload above, or display would find nothing to read.
std::unexpected<IErr> index_fail(IErr::Kind kind) { return std::unexpected(IErr(kind)); }
std::unexpected<IErr> shape(std::string_view text) { return std::unexpected(IErr::wrong_shape(text)); }

// The comparison is made in 128 bits because a CBOR negative integer can reach -2^64 and an
// unsigned one 2^64 - 1, a span that no 64-bit type covers. Gives none for a value that is not an
// integer as well as for one out of range, so callers that word the two cases differently test
// is_integer first.
std::optional<uint64_t> as_u64(const CborValue& v) {
  auto n = v.as_integer();
  if (!n || *n < 0 || *n > static_cast<__int128>(kU64Max)) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

CborValue::Map::value_type pair(std::string_view key, CborValue value) {
  return {CborValue::text(std::string(key)), std::move(value)};
}

// Canonical checks, then the plain reader; both refusals are Cbor.
Result<CborValue, IErr> read_checked(ByteView bytes) {
  // The canonical checks run first, so input that fails both steps is reported with the canonical
  // refusal. TombstoneList::decode uses the opposite order.
  if (auto r = cbor::check_canonical(bytes); !r) return index_fail(IErr::cbor(std::move(r.error())));
  auto item = cbor::decode_item(bytes);
  if (!item) return index_fail(IErr::cbor(CanonicalCborError::decode_error(std::move(item.error().text))));
  return std::move(item->value);
}

// Closed-map reading: a map whose keys are all text, all within `keys`, none
// twice. Typed fields are then looked up with the readers below.
Result<void, IErr> closed_map(const CborValue& v, std::span<const std::string_view> keys) {
  const CborValue::Map* map = v.as_map();
  if (!map) return shape("expected map");
  // One bit per position in `keys`, which limits a key set to 32 names. With kEntryKeys, "reason"
  // is at position 2 and sets bit 4; meeting it again finds that bit set and refuses the map. The
  // order of names in a key set therefore has no effect on what is accepted.
  uint32_t seen = 0;
  for (const auto& [k, _] : *map) {
    const std::string* key = k.as_text();
    if (!key) return shape("map key is not text");
    const auto it = std::find(keys.begin(), keys.end(), *key);
    if (it == keys.end()) return index_fail(IErr::unknown_field(*key));
    const uint32_t bit = uint32_t{1} << (it - keys.begin());
    if (seen & bit) return index_fail(IErr::duplicate_field(*key));
    seen |= bit;
  }
  return {};
}

// The returned pointer refers into `map`, so the map has to outlive it. Presence is all that is
// checked here; a null value counts as present.
Result<const CborValue*, IErr> required(const CborValue& map, std::string_view name) {
  const CborValue* v = map.find(name);
  if (!v) return index_fail(IErr::missing_field(std::string(name)));
  return v;
}

Result<uint64_t, IErr> read_u64(const CborValue& v) {
  // Type and range are refused with different texts: a text value has the wrong type, while -1 is
  // an integer outside u64.
  if (!v.is_integer()) return shape("integer field has wrong type");
  auto n = as_u64(v);
  if (!n) return shape("integer is outside u64");
  return *n;
}

Result<uint64_t, IErr> required_u64(const CborValue& map, std::string_view name) {
  const CborValue* v = KV_TRY(required(map, name));
  return read_u64(*v);
}

Result<uint8_t, IErr> required_level(const CborValue& map) {
  const uint64_t level = KV_TRY(required_u64(map, "level"));
  // The range test comes before the narrowing cast; without it level 256 would wrap to 0 and an
  // internal page would be read as a leaf.
  if (level > 255) return shape("page level exceeds u8");
  return static_cast<uint8_t>(level);
}

Result<Multihash, IErr> read_address(ByteView bytes) {
  auto m = Multihash::from_bytes(bytes);
  if (!m) return index_fail(IErr::multihash(m.error()));
  return *m;
}

Result<Multihash, IErr> required_address(const CborValue& map, std::string_view name) {
  const CborValue* v = KV_TRY(required(map, name));
  const auto* b = v->as_bytes();
  if (!b) return shape("bytes field has wrong type");
  return read_address(*b);
}

Result<const CborValue::Array*, IErr> required_array(const CborValue& map, std::string_view name) {
  const CborValue* v = KV_TRY(required(map, name));
  const auto* a = v->as_array();
  if (!a) return shape("array field has wrong type");
  return a;
}

// Compares the whole text, so an index or page kind in another namespace is refused, unlike
// version 1 lists, which is_list_v1_kind accepts under several spellings. The error carries the
// kind that was found, not the expected one.
Result<void, IErr> check_kind(const CborValue& map, std::string_view expected) {
  const CborValue* v = KV_TRY(required(map, "kind"));
  const std::string* kind = v->as_text();
  if (!kind) return shape("kind is not text");
  if (*kind != expected) return index_fail(IErr::unknown_kind(*kind));
  return {};
}

// A summary stands for at least one anchor, so a zero count is refused. The range is inclusive at
// both ends, and min == max describes a single anchor.
bool summary_ok(const TombstoneSummary& s) { return s.count != 0 && s.min <= s.max; }

constexpr std::array<std::string_view, 5> kSummaryKeys = {"min", "max", "count", "level", "hash"};

// Fields are looked up in a fixed order, so a map lacking both "min" and "hash" is reported as
// missing "min" wherever its keys stand. The level is not compared with a parent here; that is
// left to TombstonePage::validate.
Result<TombstoneSummary, IErr> read_summary(const CborValue& v) {
  KV_TRY(closed_map(v, kSummaryKeys));
  const uint64_t min = KV_TRY(required_u64(v, "min"));
  const uint64_t max = KV_TRY(required_u64(v, "max"));
  const uint64_t count = KV_TRY(required_u64(v, "count"));
  const uint8_t level = KV_TRY(required_level(v));
  const Multihash hash = KV_TRY(required_address(v, "hash"));
  TombstoneSummary s{min, max, count, level, hash};
  if (!summary_ok(s)) return index_fail(IErr::Kind::BadChildSummary);
  return s;
}

// Skips one item of input that passed check_canonical, with `open`
// containers already open around it. False when the item holds what the
// plain reader refuses beyond the canonical checks: a simple value other than
// false, true and null, or nesting deeper than the reader's limit.
bool skip_item(cbor::Tokenizer& tok, size_t open) {
  // A stack of the items still owed to each open container, used in place of recursion. For [1,
  // [2, 3]] it starts as {2}; the 1 leaves {1}, the inner array makes it {1, 2}, then 2 and 3
  // bring the inner count to 0. Closing the inner array completes the outer one's last item, the
  // stack empties and the walk ends.
  std::array<uint64_t, cbor::kMaxNesting> remaining;
  size_t depth = 0;
  for (;;) {
    auto t = tok.next();
    if (!t || t->indefinite) return false;
    uint64_t children = 0;
    bool container = true;
    switch (t->kind) {
      case cbor::TokenKind::Array: children = t->arg; break;
      case cbor::TokenKind::Map:
        // A map of n pairs holds 2n items. The division guards the doubling, which would otherwise
        // wrap for a declared count above half of the u64 range and make the walk stop too early.
        if (t->arg > kU64Max / 2) return false;
        children = 2 * t->arg;
        break;
      // A tag wraps exactly one item, so it counts as a container with one child and uses up one
      // nesting level.
      case cbor::TokenKind::Tag: children = 1; break;
      case cbor::TokenKind::Simple:
        if (t->arg != cbor::kSimpleFalse && t->arg != cbor::kSimpleTrue && t->arg != cbor::kSimpleNull) return false;
        container = false;
        break;
      default: container = false; break;
    }
    if (container) {
      // Tested before the push, so the index into `remaining` stays below kMaxNesting, and tested
      // for empty containers too, which take up a level although nothing is pushed for them. With
      // `open` at 1, a skipped value may nest kMaxNesting - 1 containers deep.
      if (open + depth >= cbor::kMaxNesting) return false;
      if (children > 0) {
        remaining[depth++] = children;
        continue;
      }
    }
    // One item is complete; close every container it completes.
    for (;;) {
      // Finishing an item can finish its parent, the parent's parent and so on, hence the loop. It
      // stops at the first container that still expects items, or returns once the outermost item
      // is done.
      if (depth == 0) return true;
      if (--remaining[depth - 1] > 0) break;
      --depth;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TombstoneList

namespace {

LErr list_shape(std::string_view text) { return LErr::wrong_shape(text); }

// List maps are open: keys that are not text and unknown keys are passed
// over, and a repeated key's last value stands.
constexpr cbor::RecordRules<LErr> kListRecord{
    .missing = [](const std::string& key) { return list_shape("missing " + key); },
};

// Stricter than the list's own map: a key that is not text refuses the entry, while kListRecord
// sets no rule for that case and passes it over.
constexpr cbor::RecordRules<LErr> kEntryRecord{
    .non_string_key = [] { return list_shape("anchor entry non-text key"); },
    .missing = [](const std::string& key) { return list_shape("anchor entry missing " + key); },
};

// An unsigned list field: "<key> not int" for another type.
Result<uint64_t, LErr> list_u64(const CborValue& v, const std::string& key) {
  if (!v.is_integer()) return list_fail(list_shape(key + " not int"));
  auto n = as_u64(v);
  if (!n) return list_fail(list_shape(key + " out of u64 range"));
  return *n;
}

// Version 1 in any namespace: "kelvora.", "tessal." or none at all. The
// namespace rule alone reads a bare "tombstone-list.v1" as the name "v1", so
// the bare form is named too.
bool is_list_v1_kind(std::string_view kind) {
  return algorithm_name_eq(kind, kTombstoneListV1Kind) || kind == kTombstoneListV1Kind.substr(8);
}

// The anchor is the one required field. A missing "deleted_at" leaves the entry's initial value in
// place, where a page entry without it is refused by read_page_entry.
Result<TombstoneEntry, LErr> read_list_entry(const CborValue& v) {
  const CborValue::Map* map = v.as_map();
  if (!map) return list_fail(list_shape("anchor entry not map"));
  TombstoneEntry e;
  const auto take_reason = [](const CborValue& value) -> Result<std::optional<std::string>, LErr> {
    if (const std::string* s = value.as_text()) return *s;
    // An explicit null means the same as leaving the reason out. Page entries differ: there a null
    // reason is refused as not text.
    if (value.is_null()) return std::nullopt;
    return list_fail(list_shape("reason not text"));
  };
  auto rec =
      cbor::record(kEntryRecord, cbor::field("anchor", e.anchor, list_u64).required(),
                   cbor::field("deleted_at", e.deleted_at, list_u64), cbor::field("reason", e.reason, take_reason));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  return e;
}

}  // namespace

Result<TombstoneList, TombstoneListError> TombstoneList::decode(ByteView bytes) {
  // The plain reader runs before the canonical checks, so bytes that fail both are reported with
  // the reader's text. This decoder sets no size limit, unlike the page decoder.
  auto item = cbor::decode_item(bytes);
  if (!item) return list_fail(LErr::cbor(CanonicalCborError::decode_error(std::move(item.error().text))));
  if (auto r = cbor::check_canonical(bytes); !r) return list_fail(LErr::cbor(std::move(r.error())));
  const CborValue::Map* map = item->value.as_map();
  if (!map) return list_fail(list_shape("top-level not a map"));

  // `kind` and `timeline` point into `item`, which has to stay alive until both have been used
  // below. `timeline` is held as an unconverted value because its type matters for version 2 and
  // is not looked at for version 1.
  const std::string* kind = nullptr;
  const CborValue* timeline = nullptr;
  std::optional<std::vector<TombstoneEntry>> anchors;
  TombstoneList out;
  const auto take_kind = [](const CborValue& v) -> Result<const std::string*, LErr> {
    if (!v.is_text()) return list_fail(list_shape("kind not text"));
    return v.as_text();
  };
  // The optional around the result keeps a missing "anchors" key apart from an empty array: an
  // empty array is accepted and gives a list without anchors.
  const auto take_anchors = [](const CborValue& v) -> Result<std::vector<TombstoneEntry>, LErr> {
    const CborValue::Array* items = v.as_array();
    if (!items) return list_fail(list_shape("anchors not array"));
    std::vector<TombstoneEntry> entries;
    entries.reserve(items->size());
    for (const auto& e : *items) entries.push_back(KV_TRY(read_list_entry(e)));
    return entries;
  };
  const auto take_parents = [](const CborValue& v) -> Result<std::vector<Multihash>, LErr> {
    const CborValue::Array* items = v.as_array();
    if (!items) return list_fail(list_shape("parents not array"));
    std::vector<Multihash> parents;
    parents.reserve(items->size());
    for (const auto& p : *items) {
      const auto* b = p.as_bytes();
      if (!b) return list_fail(list_shape("parent not bytes"));
      auto m = Multihash::from_bytes(*b);
      // The bytes are checked as a multihash, but the order of the parents is kept as read and
      // repeats are not refused, in contrast to TombstoneIndex::decode.
      if (!m) return list_fail(LErr::multihash(m.error()));
      parents.push_back(*m);
    }
    return parents;
  };
  auto rec =
      cbor::record(kListRecord, cbor::field("kind", kind, take_kind), cbor::field("anchors", anchors, take_anchors),
                   cbor::field("parents", out.parents, take_parents), cbor::field("issued_at", out.issued_at, list_u64),
                   cbor::field("timeline", timeline));
  // The converters run here, before the kind is looked at, so a malformed anchor entry is refused
  // with its own text even when the kind is unknown too.
  KV_TRY(rec.read(*map));

  // Fields are required one at a time to fix which refusal wins: a missing kind first, then an
  // unknown kind or a bad version 2 timeline, and a missing "anchors" last.
  KV_TRY(rec.require("kind"));
  if (*kind == kTombstoneListV2Kind) {
    // A missing timeline and one of another type give the same refusal. For version 1 lists the
    // field is ignored whatever it holds, and out.timeline keeps its initial value.
    const auto* b = timeline ? timeline->as_bytes() : nullptr;
    if (!b) return list_fail(list_shape("v2 requires a Timeline multihash"));
    auto m = Multihash::from_bytes(*b);
    if (!m) return list_fail(LErr::multihash(m.error()));
    out.timeline = *m;
  } else if (!is_list_v1_kind(*kind)) {
    return list_fail(LErr::unknown_kind(*kind));
  }
  KV_TRY(rec.require("anchors"));
  // Comparing neighbours is enough to prove strict ascent, and the first bad pair decides the
  // error. Anchors 5, 5, 3 give DuplicateAnchor, while 5, 3, 5 give UnsortedAnchors, as the
  // repeated 5 is never reached. Lists of zero or one anchor skip the loop.
  for (size_t i = 1; i < anchors->size(); ++i) {
    const uint64_t prev = (*anchors)[i - 1].anchor;
    const uint64_t cur = (*anchors)[i].anchor;
    if (cur == prev) return list_fail(LErr(LErr::Kind::DuplicateAnchor));
    if (cur < prev) return list_fail(LErr(LErr::Kind::UnsortedAnchors));
  }
  out.anchors = std::move(*anchors);
  return out;
}

// ---------------------------------------------------------------------------
// TombstoneIndex

namespace tombstone_index {

// Builds the five-key map that read_summary takes back. It serves both the root of an index and,
// through encode_page_tree, the children of an internal page, so a new field has to be added to
// kSummaryKeys and to write_page as well.
CborValue encode_entries(const TombstoneSummary& s) {
  return CborValue::map({pair("min", CborValue::integer(s.min)), pair("max", CborValue::integer(s.max)),
                         pair("count", CborValue::integer(s.count)), pair("level", CborValue::integer(s.level)),
                         pair("hash", CborValue::bytes(s.hash.as_bytes()))});
}

}  // namespace tombstone_index

namespace {

// Equal neighbours fail as well as descending ones, so this also proves there are no duplicates.
// Lists of zero or one parent pass.
bool strictly_increasing(const std::vector<Multihash>& parents) {
  for (size_t i = 1; i < parents.size(); ++i) {
    if (!(parents[i - 1] < parents[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kRootKeys = {"kind", "timeline", "root", "parents", "issued_at"};

}  // namespace

Result<TombstoneIndex, TombstoneIndexError> TombstoneIndex::create(Multihash timeline,
                                                                   std::optional<TombstoneSummary> root,
                                                                   std::vector<Multihash> parents, uint64_t issued_at) {
  // Callers may pass parents in any order. Sorting puts equal hashes side by side, which is what
  // lets adjacent_find see every duplicate, and it gives the strict order that to_canonical_cbor
  // insists on.
  std::sort(parents.begin(), parents.end());
  if (std::adjacent_find(parents.begin(), parents.end()) != parents.end()) {
    return index_fail(IErr::Kind::DuplicateParent);
  }
  if (root && !summary_ok(*root)) return index_fail(IErr::Kind::BadChildSummary);
  return TombstoneIndex(std::move(root), std::move(parents), issued_at, timeline);
}

Result<TombstoneIndex, TombstoneIndexError> TombstoneIndex::decode(ByteView bytes) {
  const CborValue v = KV_TRY(read_checked(bytes));
  KV_TRY(closed_map(v, kRootKeys));
  KV_TRY(check_kind(v, kTombstoneIndexKind));
  const Multihash timeline = KV_TRY(required_address(v, "timeline"));
  // The "root" key has to be present even when there is no root; null is how to_canonical_cbor
  // writes that case. Leaving the key out is refused as a missing field.
  const CborValue* root_value = KV_TRY(required(v, "root"));
  std::optional<TombstoneSummary> root;
  if (!root_value->is_null()) root = KV_TRY(read_summary(*root_value));
  const CborValue::Array* items = KV_TRY(required_array(v, "parents"));
  std::vector<Multihash> parents;
  parents.reserve(items->size());
  for (const auto& p : *items) {
    const auto* b = p.as_bytes();
    if (!b) return shape("parent is not bytes");
    parents.push_back(KV_TRY(read_address(*b)));
  }
  // Has to come before create, which sorts its argument and would quietly accept parents stored
  // out of order. A repeated parent in stored bytes therefore shows up as UnsortedParents, and
  // DuplicateParent comes from direct calls to create.
  if (!strictly_increasing(parents)) return index_fail(IErr::Kind::UnsortedParents);
  const uint64_t issued_at = KV_TRY(required_u64(v, "issued_at"));
  return create(timeline, std::move(root), std::move(parents), issued_at);
}

Result<std::vector<uint8_t>, TombstoneIndexError> TombstoneIndex::to_canonical_cbor() const {
  // create already sorts the parents. Testing again here keeps bytes that decode would refuse from
  // being written, should the member ever be filled another way.
  if (!strictly_increasing(parents_)) return index_fail(IErr::Kind::UnsortedParents);
  CborValue::Array parents;
  parents.reserve(parents_.size());
  for (const auto& p : parents_) parents.push_back(CborValue::bytes(p.as_bytes()));
  CborValue map = CborValue::map({pair("kind", CborValue::text(std::string(kTombstoneIndexKind))),
                                  pair("timeline", CborValue::bytes(timeline_.as_bytes())),
                                  pair("root", root_ ? tombstone_index::encode_entries(*root_) : CborValue::null()),
                                  pair("parents", CborValue::array(std::move(parents))),
                                  pair("issued_at", CborValue::integer(issued_at_))});
  auto bytes = cbor::to_canonical_vec(map);
  if (!bytes) return index_fail(IErr::cbor(std::move(bytes.error())));
  return std::move(*bytes);
}

// ---------------------------------------------------------------------------
// TombstonePage

Result<TombstonePage, TombstoneIndexError> TombstonePage::validate(uint8_t level, TombstonePageBody body) {
  // A body holds either entries or children, so one null test selects the branch and the other
  // accessor can be dereferenced. The limits differ: a leaf may hold a single entry, while an
  // internal page needs at least two children.
  if (const auto* entries = body.entries()) {
    // A leaf body at another level would be written as an internal page
    // carrying entries, which no reader accepts.
    if (level != 0) return shape("internal page carries entries");
    if (entries->empty() || entries->size() > kMaxFanout) return shape("leaf entry count outside 1..=128");
    // Runs as a separate pass before the order test, so a page that has both a long reason and
    // unsorted anchors is reported as ReasonTooLong. The length is counted in bytes, not
    // characters.
    for (const auto& e : *entries) {
      if (e.reason && e.reason->size() > kMaxReasonLen) return index_fail(IErr::Kind::ReasonTooLong);
    }
    for (size_t i = 1; i < entries->size(); ++i) {
      if ((*entries)[i - 1].anchor >= (*entries)[i].anchor) return index_fail(IErr::Kind::UnsortedEntries);
    }
  } else {
    const auto& children = *body.children();
    if (level == 0) return shape("internal page has level zero");
    if (children.size() < 2 || children.size() > kMaxFanout) return shape("internal child count outside 2..=128");
    for (const auto& c : children) {
      if (!summary_ok(c)) return index_fail(IErr::Kind::BadChildSummary);
      // Children sit exactly one level down: a page at level 2 takes children of level 1 and
      // nothing else. The subtraction cannot go below zero because level 0 was refused above.
      if (c.level != level - 1) return index_fail(IErr::Kind::BadChildLevel);
    }
    for (size_t i = 1; i < children.size(); ++i) {
      // Ranges are inclusive, so touching ends overlap: 1..5 followed by 5..9 is refused, 1..5
      // followed by 6..9 passes. Gaps between neighbours are allowed. Since summary_ok has already
      // established min <= max for the children, comparing neighbours orders the whole list.
      if (children[i - 1].max >= children[i].min) return index_fail(IErr::Kind::OverlappingChildren);
    }
  }
  return TombstonePage(level, std::move(body));
}

// Relies on validate having run: the body is not empty, so front and back exist, and it is sorted,
// so they hold the lowest and highest anchor. `hash` is copied in as given; nothing here compares
// it with the page's bytes.
std::optional<TombstoneSummary> TombstonePage::summary(const Multihash& hash) const {
  if (const auto* entries = body_.entries()) {
    return TombstoneSummary{entries->front().anchor, entries->back().anchor, entries->size(), 0, hash};
  }
  const auto& children = *body_.children();
  uint64_t count = 0;
  for (const auto& c : children) {
    // Child counts come from stored summaries and can be as large as u64 allows. Two children of
    // 2^63 each would wrap to 0, a count that summary_ok refuses, so the method gives none
    // instead.
    if (__builtin_add_overflow(count, c.count, &count)) return std::nullopt;
  }
  return TombstoneSummary{children.front().min, children.back().max, count, level_, hash};
}

namespace {

// Appends CBOR items to a buffer sized in advance for the whole page.
class PageWriter {
 public:
  // The buffer gets its full size at once and len_ marks how much of it is used. The write methods
  // do not test for room, so `capacity` has to be an upper bound on everything written; finish
  // then cuts the buffer down to len_.
  explicit PageWriter(size_t capacity) : out_(capacity) {}

  // Writes a CBOR head in the shortest form that holds `arg`, as canonical encoding demands. The
  // major type goes in the top three bits. Major 0 with 23 is the single byte 0x17, with 500 it is
  // 0x19 0x01 0xF4, and a text of 25 bytes starts 0x78 0x19.
  void head(uint8_t major, uint64_t arg) {
    uint8_t* p = out_.data() + len_;
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (arg < 24) {
      p[0] = static_cast<uint8_t>(m | arg);
      len_ += 1;
    } else if (arg <= 0xff) {
      p[0] = m | 24;
      p[1] = static_cast<uint8_t>(arg);
      len_ += 2;
    } else if (arg <= 0xffff) {
      p[0] = m | 25;
      big_endian(p + 1, arg, 2);
      len_ += 3;
    } else if (arg <= 0xffffffff) {
      p[0] = m | 26;
      big_endian(p + 1, arg, 4);
      len_ += 5;
    } else {
      p[0] = m | 27;
      big_endian(p + 1, arg, 8);
      len_ += 9;
    }
  }
  void raw(ByteView bytes) {
    std::memcpy(out_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  // The length is in bytes and the content is not checked for UTF-8, which is why
  // to_canonical_cbor calls check_reasons before any page is written.
  void text(std::string_view t) {
    head(3, t.size());
    raw(as_bytes(t));
  }
  std::vector<uint8_t> finish() && {
    out_.resize(len_);
    return std::move(out_);
  }

 private:
  // Most significant byte first, as CBOR requires: 500 in two bytes shifts by 8 for 0x01, then by
  // 0 for 0xF4.
  static void big_endian(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
  std::vector<uint8_t> out_;
  size_t len_ = 0;
};

// Bytes of the page's fixed keys and heads, and of one entry or child at
// most, the reason's text aside.
constexpr size_t kPageHeadMax = 64;
// In writing order: the map head, "anchor" with its one-byte head (7), a number of up to 9 bytes,
// "reason" (7), the reason's own head (up to 9), "deleted_at" (11) and another number, 53 in all.
// A new or longer field has to be added here, or PageWriter runs past its buffer.
constexpr size_t kEntryMax = 1 + 7 + 9 + 7 + 9 + 11 + 9;
// Same scheme for a child: map head, "max", "min" and "hash" with their values, then "count" and
// "level". The hash takes a 2-byte head plus its length, and the level at most 2 bytes since it
// fits in a u8.
constexpr size_t kChildMax = 1 + 4 + 9 + 4 + 9 + 5 + 2 + Multihash::kLength + 6 + 9 + 6 + 2;

// A reason that is not UTF-8 would be written as a text no reader accepts;
// it is refused with the error the reader would give.
Result<void, IErr> check_reasons(const TombstonePageBody& body) {
  if (const auto* entries = body.entries()) {
    for (const TombstoneEntry& e : *entries) {
      if (!e.reason) continue;
      if (auto bad = cbor::check_utf8(as_bytes(*e.reason))) {
        return index_fail(IErr::cbor(CanonicalCborError::decode_error(bad->text())));
      }
    }
  }
  return {};
}

// Writes the page's canonical bytes directly, keys already in canonical
// order.
std::vector<uint8_t> write_page(uint8_t level, const TombstonePageBody& body) {
  // An upper bound, not the exact size. A leaf of 128 entries with 256-byte reasons reserves 64 +
  // 128 * (53 + 256) = 39616 bytes, and finish gives back what was not used.
  size_t capacity = kPageHeadMax;
  if (const auto* entries = body.entries()) {
    for (const TombstoneEntry& e : *entries) capacity += kEntryMax + (e.reason ? e.reason->size() : 0);
  } else {
    capacity += body.children()->size() * kChildMax;
  }
  PageWriter w(capacity);
  w.head(5, 3);
  w.text("kind");
  w.text(kTombstonePageKind);
  w.text("level");
  w.head(0, level);
  if (const auto* entries = body.entries()) {
    w.text("entries");
    w.head(4, entries->size());
    for (const TombstoneEntry& e : *entries) {
      // The head has to state the number of pairs that follow, so it depends on the reason being
      // there; an absent reason is left out, not written as null. The shorter keys "anchor" and
      // "reason" come before "deleted_at" because canonical order puts shorter text keys first.
      w.head(5, e.reason ? 3 : 2);
      w.text("anchor");
      w.head(0, e.anchor);
      if (e.reason) {
        w.text("reason");
        w.text(*e.reason);
      }
      w.text("deleted_at");
      w.head(0, e.deleted_at);
    }
    return std::move(w).finish();
  }
  const auto& children = *body.children();
  w.text("children");
  w.head(4, children.size());
  for (const TombstoneSummary& c : children) {
    w.head(5, 5);
    w.text("max");
    w.head(0, c.max);
    w.text("min");
    w.head(0, c.min);
    w.text("hash");
    // The head promises Multihash::kLength bytes and the raw write must supply exactly that many,
    // or the rest of the page would be read out of step.
    w.head(2, Multihash::kLength);
    w.raw(c.hash.as_bytes());
    w.text("count");
    w.head(0, c.count);
    w.text("level");
    w.head(0, c.level);
  }
  return std::move(w).finish();
}

}  // namespace

// Builds the page as a CBOR tree and leaves the encoding to the general encoder, as a counterpart
// to write_page. Its maps list the keys in another order than write_page emits them, so the final
// order rests on to_canonical_vec. A change to the page format has to be made in both.
Result<std::vector<uint8_t>, TombstoneIndexError> tombstone_index::detail::encode_page_tree(const TombstonePage& page) {
  KV_TRY(check_reasons(page.body()));
  CborValue::Map map;
  map.push_back(pair("kind", CborValue::text(std::string(kTombstonePageKind))));
  map.push_back(pair("level", CborValue::integer(page.level())));
  if (const auto* entries = page.body().entries()) {
    CborValue::Array list;
    list.reserve(entries->size());
    for (const auto& e : *entries) {
      CborValue::Map m;
      m.push_back(pair("anchor", CborValue::integer(e.anchor)));
      m.push_back(pair("deleted_at", CborValue::integer(e.deleted_at)));
      if (e.reason) m.push_back(pair("reason", CborValue::text(*e.reason)));
      list.push_back(CborValue::map(std::move(m)));
    }
    map.push_back(pair("entries", CborValue::array(std::move(list))));
  } else {
    CborValue::Array list;
    list.reserve(page.body().children()->size());
    for (const auto& c : *page.body().children()) list.push_back(tombstone_index::encode_entries(c));
    map.push_back(pair("children", CborValue::array(std::move(list))));
  }
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(map)));
  if (!bytes) return index_fail(IErr::cbor(std::move(bytes.error())));
  if (bytes->size() > TombstonePage::kMaxEncodedLen) return index_fail(IErr::page_too_large(bytes->size()));
  return std::move(*bytes);
}

Result<std::vector<uint8_t>, TombstoneIndexError> TombstonePage::to_canonical_cbor() const {
  // Needed because validate limits a reason's length but does not look at its encoding.
  KV_TRY(check_reasons(body_));
  std::vector<uint8_t> out = write_page(level_, body_);
  // The size is known once the page has been written. The limit is the one both page readers apply
  // before they look at any byte, so a larger page could never be read back.
  if (out.size() > kMaxEncodedLen) return index_fail(IErr::page_too_large(out.size()));
  return out;
}

namespace {

constexpr std::array<std::string_view, 4> kPageKeys = {"kind", "level", "entries", "children"};
constexpr std::array<std::string_view, 3> kEntryKeys = {"anchor", "deleted_at", "reason"};

Result<TombstoneEntry, IErr> read_page_entry(const CborValue& v) {
  KV_TRY(closed_map(v, kEntryKeys));
  TombstoneEntry e;
  // The reason is read before the numbers, so an entry with an overlong reason and no anchor is
  // reported as ReasonTooLong. An absent key leaves the reason unset.
  if (const CborValue* reason = v.find("reason")) {
    const std::string* s = reason->as_text();
    if (!s) return shape("reason is not text");
    if (s->size() > TombstonePage::kMaxReasonLen) return index_fail(IErr::Kind::ReasonTooLong);
    e.reason = *s;
  }
  e.anchor = KV_TRY(required_u64(v, "anchor"));
  e.deleted_at = KV_TRY(required_u64(v, "deleted_at"));
  return e;
}

}  // namespace

Result<TombstonePage, TombstoneIndexError> tombstone_index::detail::decode_page_tree(ByteView bytes) {
  // Refusing by length first bounds the work and memory that the checks and the tree can cost.
  if (bytes.size() > TombstonePage::kMaxEncodedLen) return index_fail(IErr::page_too_large(bytes.size()));
  const CborValue v = KV_TRY(read_checked(bytes));
  KV_TRY(closed_map(v, kPageKeys));
  KV_TRY(check_kind(v, kTombstonePageKind));
  const uint8_t level = KV_TRY(required_level(v));
  if (level == 0) {
    // closed_map allows both body keys since it does not know the level. This test and the one for
    // "entries" below turn the wrong one into a specific refusal, ahead of any complaint that the
    // right one is missing.
    if (v.find("children")) return shape("leaf page carries children");
    const CborValue::Array* items = KV_TRY(required_array(v, "entries"));
    std::vector<TombstoneEntry> entries;
    entries.reserve(items->size());
    for (const auto& e : *items) entries.push_back(KV_TRY(read_page_entry(e)));
    return TombstonePage::validate(level, std::move(entries));
  }
  if (v.find("entries")) return shape("internal page carries entries");
  const CborValue::Array* items = KV_TRY(required_array(v, "children"));
  std::vector<TombstoneSummary> children;
  children.reserve(items->size());
  for (const auto& c : *items) children.push_back(KV_TRY(read_summary(c)));
  return TombstonePage::validate(level, std::move(children));
}

namespace {

// Reads a page in the writer's exact shape (keys in canonical order,
// definite lengths, the expected kinds, nothing the reference reading would
// refuse before the page rules). Anything else gives none, and the page is
// read by detail::decode_page_tree. What this path accepts passes the canonical checks
// and the plain reader, and yields the level and body the reference reading
// yields.
struct FastPage {
  // The body is optional because the level is known before the entries or children have been read.
  // Both successful returns of decode_page_fast fill it, which is what lets TombstonePage::decode
  // dereference it.
  uint8_t level;
  std::optional<TombstonePageBody> body;
};

// Takes a text token equal to `word` (a literal).
#define KV_TAKE_WORD(name, word)                                                                                  \
  KV_CBOR_TAKE(name, tok, cbor::TokenKind::Text);                                                                 \
  if (name->content.size() != sizeof(word) - 1 || std::memcmp(name->content.data(), word, sizeof(word) - 1) != 0) \
  return std::nullopt

// Hot and out of line, so the per-entry loop is compiled for speed.
[[gnu::hot, gnu::noinline]] std::optional<FastPage> decode_page_fast(ByteView in) {
  cbor::Tokenizer tok(in);
  KV_CBOR_TAKE(map, tok, cbor::TokenKind::Map);
  // The three pairs are the kind, the level and one body key. A page with any other number of keys
  // is left to the tree reader, which can name the unknown or missing field.
  if (map->arg != 3) return std::nullopt;
  KV_TAKE_WORD(kind_key, "kind");
  KV_TAKE_WORD(kind, "kelvora.tombstone-page.v1");
  KV_TAKE_WORD(level_key, "level");
  KV_CBOR_TAKE(level, tok, cbor::TokenKind::Unsigned);
  if (level->arg > 255) return std::nullopt;
  FastPage page{static_cast<uint8_t>(level->arg), std::nullopt};
  if (page.level == 0) {
    KV_TAKE_WORD(entries_key, "entries");
    KV_CBOR_TAKE(array, tok, cbor::TokenKind::Array);
    // The count is a claim by the input and must not size an allocation unchecked. An entry takes
    // more than 4 bytes, as its "anchor" key alone needs 7, so a larger count cannot be true. For
    // 400 remaining bytes at most 100 entries are reserved for.
    if (array->arg > tok.remaining() / 4) return std::nullopt;
    std::vector<TombstoneEntry> entries;
    entries.reserve(static_cast<size_t>(array->arg));
    for (uint64_t i = 0; i < array->arg; ++i) {
      KV_CBOR_TAKE(entry, tok, cbor::TokenKind::Map);
      if (entry->arg != 2 && entry->arg != 3) return std::nullopt;
      KV_TAKE_WORD(anchor_key, "anchor");
      KV_CBOR_TAKE(anchor, tok, cbor::TokenKind::Unsigned);
      // The zero stands in until "deleted_at" is read at the end of the entry, because the reason
      // comes between the two on the wire.
      TombstoneEntry& e = entries.emplace_back(anchor->arg, 0, std::nullopt);
      if (entry->arg == 3) {
        KV_TAKE_WORD(reason_key, "reason");
        KV_CBOR_TAKE(reason, tok, cbor::TokenKind::Text);
        // Not refused here: giving none sends the page to the tree reader, which words the
        // refusal. validate would report an overlong reason only after the entry count, so the
        // winning error could change.
        if (reason->content.size() > TombstonePage::kMaxReasonLen || cbor::check_utf8(reason->content)) {
          return std::nullopt;
        }
        e.reason.emplace(reinterpret_cast<const char*>(reason->content.data()), reason->content.size());
      }
      KV_TAKE_WORD(deleted_key, "deleted_at");
      KV_CBOR_TAKE(deleted_at, tok, cbor::TokenKind::Unsigned);
      e.deleted_at = deleted_at->arg;
    }
    page.body.emplace(std::move(entries));
    return page;
  }
  KV_TAKE_WORD(children_key, "children");
  KV_CBOR_TAKE(array, tok, cbor::TokenKind::Array);
  if (array->arg > tok.remaining() / 4) return std::nullopt;
  std::vector<TombstoneSummary> children;
  children.reserve(static_cast<size_t>(array->arg));
  for (uint64_t i = 0; i < array->arg; ++i) {
    KV_CBOR_TAKE(child, tok, cbor::TokenKind::Map);
    if (child->arg != 5) return std::nullopt;
    KV_TAKE_WORD(max_key, "max");
    KV_CBOR_TAKE(max, tok, cbor::TokenKind::Unsigned);
    KV_TAKE_WORD(min_key, "min");
    KV_CBOR_TAKE(min, tok, cbor::TokenKind::Unsigned);
    KV_TAKE_WORD(hash_key, "hash");
    KV_CBOR_TAKE(hash, tok, cbor::TokenKind::Bytes);
    auto address = Multihash::from_bytes(hash->content);
    // An address that does not parse also goes to the tree reader, which returns the multihash
    // error that this path has no way to carry.
    if (!address) return std::nullopt;
    KV_TAKE_WORD(count_key, "count");
    KV_CBOR_TAKE(count, tok, cbor::TokenKind::Unsigned);
    KV_TAKE_WORD(level_key, "level");
    KV_CBOR_TAKE(child_level, tok, cbor::TokenKind::Unsigned);
    if (child_level->arg > 255) return std::nullopt;
    // The wire has max before min, while the summary takes min first, so the arguments are swapped
    // relative to reading order.
    const TombstoneSummary& s =
        children.emplace_back(min->arg, max->arg, count->arg, static_cast<uint8_t>(child_level->arg), *address);
    // The tree reader refuses a bad summary while reading it, before the number of children is
    // judged. Falling back keeps that order: a page with one child of count 0 is reported as
    // BadChildSummary, where validate would complain about the child count.
    if (!summary_ok(s)) return std::nullopt;
  }
  page.body.emplace(std::move(children));
  return page;
}

#undef KV_TAKE_WORD

}  // namespace

Result<TombstonePage, TombstoneIndexError> TombstonePage::decode(ByteView bytes) {
  if (bytes.size() > kMaxEncodedLen) return index_fail(IErr::page_too_large(bytes.size()));
  // The fast reader covers form, and validate then applies the page rules such as fanout, order
  // and child levels. A refusal by validate is final; just the absence of a fast result leads to
  // the tree reader, which starts again from the first byte.
  if (auto fast = decode_page_fast(bytes)) return validate(fast->level, std::move(*fast->body));
  return tombstone_index::detail::decode_page_tree(bytes);
}

// ---------------------------------------------------------------------------
// Kind probe and dispatch

Result<std::string, TombstoneIndexError> tombstone_index::detail::read_kind_tree(ByteView bytes) {
  const CborValue item = KV_TRY(read_checked(bytes));
  const CborValue::Map* map = item.as_map();
  if (!map) return shape("expected map");
  const std::string* kind = nullptr;
  // Only the kind is read: every other entry is passed over.
  static constexpr cbor::RecordRules<IErr> kKindProbe{
      .duplicate = [](const std::string& key) { return IErr::duplicate_field(key); },
      .missing = [](const std::string& key) { return IErr::missing_field(key); },
  };
  // The probe refuses a repeated "kind", whereas the list record lets the last one stand. Objects
  // that reach the list decoder through decode_head therefore have a single kind.
  auto rec =
      cbor::record(kKindProbe, cbor::field("kind", kind, [](const CborValue& v) -> Result<const std::string*, IErr> {
                     if (!v.is_text()) return shape("kind is not text");
                     return v.as_text();
                   }));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.require("kind"));
  return *kind;
}

namespace tombstone {

Result<std::string, TombstoneIndexError> read_kind(ByteView bytes) {
  // skip_item is written for input that has passed these checks, so they have to come before the
  // walk.
  if (auto r = cbor::check_canonical(bytes); !r) return index_fail(IErr::cbor(std::move(r.error())));
  // Walks the top-level map and skips every value but the kind, so a large
  // list is not built into a tree to read one text. Whatever the skip cannot
  // vouch for goes through the reference probe, for its exact refusal.
  cbor::Tokenizer tok(bytes);
  auto head = tok.next();
  if (!head || head->kind != cbor::TokenKind::Map) return tombstone_index::detail::read_kind_tree(bytes);
  std::optional<std::string> kind;
  std::optional<IErr> failure;
  // The whole map is walked even after the kind has been found, since a second "kind" or a value
  // the plain reader refuses may still follow.
  for (uint64_t i = 0; i < head->arg; ++i) {
    auto k = tok.next();
    if (!k || k->kind != cbor::TokenKind::Text) return tombstone_index::detail::read_kind_tree(bytes);
    const bool is_kind = k->content.size() == 4 && std::memcmp(k->content.data(), "kind", 4) == 0;
    // Once a failure is noted, later "kind" keys are skipped like any other, so the first failure
    // stands.
    if (is_kind && !failure) {
      // Peeks so that the value stays unread when it is refused: skip_item below can then step
      // over it whole, even if it is a container. The top three bits of the first byte are the
      // CBOR major type, and 3 is text, so 0x64 passes and 0xA1, a map, does not.
      const auto initial = tok.peek();
      if (kind) {
        failure = IErr::duplicate_field("kind");
      } else if (!initial || (*initial >> 5) != 3) {
        failure = IErr::wrong_shape("kind is not text");
      } else {
        auto v = tok.next();
        if (!v) return tombstone_index::detail::read_kind_tree(bytes);
        kind.emplace(reinterpret_cast<const char*>(v->content.data()), v->content.size());
        continue;
      }
    }
    // Items after a failure are still skipped: a refusal of the plain reader
    // anywhere in the object comes first.
    if (!skip_item(tok, 1)) return tombstone_index::detail::read_kind_tree(bytes);
  }
  // Tested before the missing-kind case because a "kind" that was not text leaves `kind` empty,
  // and it would otherwise be reported as absent.
  if (failure) return index_fail(std::move(*failure));
  if (!kind) return index_fail(IErr::missing_field("kind"));
  return std::move(*kind);
}

// Version 2 lists, indexes and pages match by their full text; the looser namespace rule applies
// to version 1 lists alone. A text that fits none of these gives Unknown, not an error.
TombstoneObjectKind object_kind(std::string_view kind) {
  if (kind == kTombstoneListV2Kind) return TombstoneObjectKind::List;
  if (kind == kTombstoneIndexKind) return TombstoneObjectKind::Index;
  if (kind == kTombstonePageKind) return TombstoneObjectKind::Page;
  // Version 1 in any namespace, as the list reader accepts it.
  if (is_list_v1_kind(kind)) return TombstoneObjectKind::List;
  return TombstoneObjectKind::Unknown;
}

Result<TombstoneHead, TombstoneHeadError> decode_head(ByteView bytes) {
  // The kind is probed first and the chosen decoder then reads the same bytes from the start, with
  // its own checks. Failures of the probe are wrapped as ReadKind, which keeps them apart from
  // failures of the list or index decoder.
  auto kind = read_kind(bytes);
  if (!kind) return std::unexpected(TombstoneHeadError::read_kind(std::move(kind.error())));
  switch (object_kind(*kind)) {
    case TombstoneObjectKind::List: {
      auto list = TombstoneList::decode(bytes);
      if (!list) return std::unexpected(TombstoneHeadError::list(std::move(list.error())));
      return TombstoneHead(std::move(*list));
    }
    case TombstoneObjectKind::Index: {
      auto index = TombstoneIndex::decode(bytes);
      if (!index) return std::unexpected(TombstoneHeadError::index(std::move(index.error())));
      return TombstoneHead(std::move(*index));
    }
    // A page is a known kind but cannot stand as a head, so it is refused in the same way as an
    // unknown kind, with its kind text in the error.
    case TombstoneObjectKind::Page:
    case TombstoneObjectKind::Unknown: break;
  }
  return std::unexpected(TombstoneHeadError::unknown_kind(std::move(*kind)));
}

}  // namespace tombstone
}  // namespace kelvora
