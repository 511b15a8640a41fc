/*
 * Turns scalar index descriptions and the pages of their B-trees into canonical CBOR and back. An
 * index object is decoded in two stages, the outer map first and then its params, by a reader
 * chosen from the algorithm name. Leaf pages hold values as CBOR, and key_of maps such a value to
 * bytes whose plain comparison gives the sort order; validation and key bounds rest on that
 * mapping. Reading a page tries a token-by-token path that may validate as it goes, then falls
 * back to a full tree decode. Writing validates first and computes the exact length before it
 * emits a byte.
 */
#include "protocol/scalar/scalar_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/cbor_reader.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/cbor_record.h"
#include "protocol/variant_debug.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The integer value of `v` when it lies within [0, max].
std::optional<uint64_t> unsigned_within(const CborValue& v, uint64_t max) {
  // The comparison is made in signed 128 bits, where both a negative integer and the largest
  // uint64_t keep their value; casting first would turn -1 into a huge number within range.
  auto n = v.as_integer();
  if (!n || *n < 0 || *n > static_cast<__int128>(max)) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

}  // namespace

// ---------------------------------------------------------------------------
// ScalarIndexError

std::string ScalarIndexError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "ScalarIndex Object CBOR must be a map";
    case Kind::NonStringKey: return "ScalarIndex Object map contains a non-string key";
    // The stored text may already carry its context: a missing fanout arrives as "btree:
    // leaf_fanout", because the record rules below add the prefix.
    case Kind::MissingField: return "ScalarIndex Object missing required field: " + get<MissingField>()->field;
    case Kind::UnknownField: return "ScalarIndex Object has unknown field: " + get<UnknownField>()->field;
    case Kind::FieldType: return "ScalarIndex Object field `" + get<FieldType>()->field + "` had wrong CBOR type";
    case Kind::UnsupportedBitmapVersion:
      return "unsupported `kelvora.bitmap-categorical` params version: " +
             std::to_string(get<UnsupportedBitmapVersion>()->version);
    case Kind::UnsupportedBTreeVersion:
      return "unsupported scalar B-tree params version: " + std::to_string(get<UnsupportedBTreeVersion>()->version);
    case Kind::UnsupportedAlgorithm:
      return "unsupported scalar B-tree algorithm: " + get<UnsupportedAlgorithm>()->algorithm;
    case Kind::FanoutTooSmall: return "scalar B-tree fanouts must be at least 2";
    case Kind::Mismatch: return "scalar index algorithm, metric and params disagree";
    case Kind::DuplicateField: return "scalar index repeats field `" + get<DuplicateField>()->field + "`";
    case Kind::Hash: return "invalid multihash: " + get<Hash>()->error.display();
    case Kind::IntegerOutOfRange: return "integer field out of u32 range";
  }
  return {};
}

// ---------------------------------------------------------------------------
// ScalarIndex

void BitmapCategoricalParams::fmt_debug(Formatter& f) const {
  f.debug_struct("BitmapCategorical").field("version", version).field("cardinality_limit", cardinality_limit).finish();
}

void BTreeParams::fmt_debug(Formatter& f) const {
  f.debug_struct("BTree")
      .field("version", version)
      .field("leaf_fanout", leaf_fanout)
      .field("internal_fanout", internal_fanout)
      .finish();
}

void ScalarIndexParams::fmt_debug(Formatter& f) const {
  switch (form()) {
    // Raw params are wrapped as Raw(...), while the typed forms print under their own struct name
    // without a wrapper.
    case Form::Raw: f.debug_tuple("Raw").field(*raw()).finish(); return;
    case Form::BitmapCategorical: bitmap_categorical()->fmt_debug(f); return;
    case Form::BTree: btree()->fmt_debug(f); return;
  }
}

bool is_bitmap_algorithm(std::string_view algorithm) {
  // Goes through algorithm_name_eq, whereas the B-tree names below must match exactly.
  return algorithm_name_eq(algorithm, kBitmapCategoricalAlgorithm);
}

bool is_btree_algorithm(std::string_view algorithm) {
  return algorithm == kBTreeInt64Algorithm || algorithm == kBTreeFloat64Algorithm || algorithm == kBTreeStringAlgorithm;
}

ScalarIndex ScalarIndex::default_btree(std::string_view algorithm, std::string field_name) {
  // The algorithm is not checked here. A name that is_btree_algorithm does not know is refused
  // later, when to_canonical_cbor finds the params and the algorithm in disagreement.
  return ScalarIndex{BTreeParams{}, std::string(algorithm), std::move(field_name), std::string(kOrdinalMetric)};
}

ScalarIndex ScalarIndex::default_bitmap(std::string field_name) {
  return ScalarIndex{BitmapCategoricalParams{}, std::string(kBitmapCategoricalAlgorithm), std::move(field_name),
                     std::string(kCategoricalMetric)};
}

namespace {

using IErr = ScalarIndexError;

// The result converts to a Result of whatever value type the caller returns, so readers with
// different results can share it.
std::unexpected<IErr> index_fail(IErr e) { return std::unexpected(std::move(e)); }

CborValue::Map::value_type entry(std::string_view key, CborValue value) {
  return {CborValue::text(std::string(key)), std::move(value)};
}

// A u32 params field; `wrong_type` words another CBOR type.
template <IErr (*wrong_type)(const std::string&)>
Result<uint32_t, IErr> take_param(const CborValue& v, const std::string& key) {
  // Type comes before range: a text value gets the error worded by `wrong_type`, while -1 or
  // 4294967296 is an integer and gives IntegerOutOfRange.
  if (!v.is_integer()) return index_fail(wrong_type(key));
  auto n = unsigned_within(v, kU32Max);
  if (!n) return index_fail(IErr(IErr::Kind::IntegerOutOfRange));
  return static_cast<uint32_t>(*n);
}

// Serves twice: as the rule for unknown keys and as the `wrong_type` of take_param, which is how a
// bitmap field of another type comes to read as unknown.
IErr bitmap_unknown(const std::string& key) { return IErr::unknown_field("bitmap-categorical params: `" + key + "`"); }
IErr btree_type(const std::string& key) { return IErr::field_type("btree: " + key); }

// Bitmap params: a field of another type reads as unknown; a repeated key's
// last value stands.
constexpr cbor::RecordRules<IErr> kBitmapRecord{
    .non_string_key = [] { return IErr(IErr::Kind::NonStringKey); },
    .unknown = bitmap_unknown,
    .missing = [](const std::string& key) { return IErr::missing_field("bitmap-categorical: " + key); },
};

// Names a duplicate rule, unlike the bitmap and index records, so a repeated key is an error here
// instead of replacing the earlier value.
constexpr cbor::RecordRules<IErr> kBTreeRecord{
    .non_string_key = [] { return IErr(IErr::Kind::NonStringKey); },
    .unknown = [](const std::string& key) { return IErr::unknown_field("btree params: `" + key + "`"); },
    .duplicate = [](const std::string& key) { return IErr::duplicate_field("btree: " + key); },
    .missing = [](const std::string& key) { return IErr::missing_field("btree: " + key); },
};

// The index map: text fields of another type read as unknown; a repeated
// key's last value stands.
constexpr cbor::RecordRules<IErr> kIndexRecord{
    .non_string_key = [] { return IErr(IErr::Kind::NonStringKey); },
    .unknown = [](const std::string& key) { return IErr::unknown_field(key); },
    .missing = [](const std::string& key) { return IErr::missing_field(key); },
};

Result<const std::string*, IErr> index_text(const CborValue& v, const std::string& key) {
  if (!v.is_text()) return index_fail(IErr::unknown_field(key));
  // The pointer leads into the decoded tree and is good for as long as that tree lives.
  return v.as_text();
}

Result<BitmapCategoricalParams, IErr> read_bitmap_params(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (!map) return index_fail(IErr::field_type("params (bitmap-categorical)"));
  std::optional<uint32_t> version;
  std::optional<uint32_t> limit;
  auto rec = cbor::record(kBitmapRecord, cbor::field("version", version, take_param<bitmap_unknown>).required(),
                          cbor::field("cardinality_limit", limit, take_param<bitmap_unknown>).required());
  KV_TRY(rec.read(*map));
  // The optionals may be dereferenced after this call, since both fields are required and an
  // absent one ends the read here.
  KV_TRY(rec.finish());
  // The version is judged once the map has been read, so an unknown or missing field is reported
  // ahead of an unsupported version.
  if (*version != 1) return index_fail(IErr::unsupported_bitmap_version(*version));
  return BitmapCategoricalParams{*version, *limit};
}

Result<BTreeParams, IErr> read_btree_params(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (!map) return index_fail(IErr::field_type("params (btree)"));
  std::optional<uint32_t> version;
  std::optional<uint32_t> leaf;
  std::optional<uint32_t> internal;
  // The type is refused before a repeat.
  const auto integer = [](const CborValue& v, const std::string& key) -> Result<void, IErr> {
    if (!v.is_integer()) return index_fail(btree_type(key));
    return {};
  };
  // With the precheck in place the type test inside take_param repeats one already passed; what it
  // adds is the u32 range.
  const auto take = take_param<btree_type>;
  auto rec = cbor::record(kBTreeRecord, cbor::field("version", version, take).precheck(integer).required(),
                          cbor::field("leaf_fanout", leaf, take).precheck(integer).required(),
                          cbor::field("internal_fanout", internal, take).precheck(integer).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1) return index_fail(IErr::unsupported_btree_version(*version));
  // The same limits are applied by to_canonical_cbor. The two have to change together, or the
  // writer could store params that this reader refuses.
  if (*leaf < 2 || *internal < 2) return index_fail(IErr(IErr::Kind::FanoutTooSmall));
  return BTreeParams{*version, *leaf, *internal};
}

}  // namespace

Result<std::vector<uint8_t>, ScalarIndexError> ScalarIndex::to_canonical_cbor() const {
  CborValue params_value;
  switch (params.form()) {
    case ScalarIndexParams::Form::BitmapCategorical: {
      const auto& p = *params.bitmap_categorical();
      // The params form, the algorithm and the metric are three separate members that can be set
      // independently, so their agreement is checked before anything is built.
      if (!is_bitmap_algorithm(algorithm) || metric != kCategoricalMetric)
        return index_fail(IErr(IErr::Kind::Mismatch));
      // The reader knows version 1 only; writing another would store an
      // object that no reader accepts.
      if (p.version != 1) return index_fail(IErr::unsupported_bitmap_version(p.version));
      params_value = CborValue::map({entry("version", CborValue::integer(p.version)),
                                     entry("cardinality_limit", CborValue::integer(p.cardinality_limit))});
      break;
    }
    case ScalarIndexParams::Form::BTree: {
      const auto& p = *params.btree();
      // As for bitmaps, agreement is tested first, then the version, then the fanouts; params with
      // several faults report the earliest of these.
      if (!is_btree_algorithm(algorithm) || metric != kOrdinalMetric) return index_fail(IErr(IErr::Kind::Mismatch));
      if (p.version != 1) return index_fail(IErr::unsupported_btree_version(p.version));
      if (p.leaf_fanout < 2 || p.internal_fanout < 2) return index_fail(IErr(IErr::Kind::FanoutTooSmall));
      params_value = CborValue::map({entry("version", CborValue::integer(p.version)),
                                     entry("leaf_fanout", CborValue::integer(p.leaf_fanout)),
                                     entry("internal_fanout", CborValue::integer(p.internal_fanout))});
      break;
    }
    case ScalarIndexParams::Form::Raw:
      // A bitmap or B-tree algorithm is read back with its typed params
      // reader; raw params under one would not survive the round trip.
      if (is_bitmap_algorithm(algorithm) || is_btree_algorithm(algorithm)) {
        return index_fail(IErr(IErr::Kind::Mismatch));
      }
      // Raw params go out under an algorithm that has no typed reader, and their metric is not
      // checked. They are copied, since this method is const.
      params_value = *params.raw();
      break;
  }
  CborValue map =
      CborValue::map({entry("algorithm", CborValue::text(algorithm)), entry("field_name", CborValue::text(field_name)),
                      entry("metric", CborValue::text(metric)), entry("params", std::move(params_value))});
  // The entries need not be listed in canonical order above; putting the map into its canonical
  // form is left to this call.
  auto bytes = cbor::to_canonical_vec(map);
  if (!bytes) return index_fail(IErr::cbor(std::move(bytes.error())));
  return std::move(*bytes);
}

Result<ScalarIndex, ScalarIndexError> ScalarIndex::decode(ByteView bytes) {
  auto tree = cbor::from_canonical_slice(bytes);
  if (!tree) return index_fail(IErr::cbor(std::move(tree.error())));
  const CborValue::Map* map = tree->as_map();
  if (!map) return index_fail(IErr(IErr::Kind::NotAMap));

  // These pointers lead into `tree`. The strings are copied into `out` at the end, so the result
  // does not depend on the tree.
  const std::string* algorithm = nullptr;
  const std::string* field_name = nullptr;
  const std::string* metric = nullptr;
  const CborValue* params = nullptr;
  auto rec =
      cbor::record(kIndexRecord, cbor::field("algorithm", algorithm, index_text).required(),
                   cbor::field("field_name", field_name, index_text).required(),
                   cbor::field("metric", metric, index_text).required(), cbor::field("params", params).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());

  ScalarIndex out;
  // The algorithm name picks the params reader, and the metric is tested after it. An object with
  // both a bad params version and a wrong metric therefore reports the version, whereas
  // to_canonical_cbor would report the mismatch.
  if (is_bitmap_algorithm(*algorithm)) {
    out.params = KV_TRY(read_bitmap_params(*params));
    if (*metric != kCategoricalMetric) return index_fail(IErr(IErr::Kind::Mismatch));
  } else if (is_btree_algorithm(*algorithm)) {
    out.params = KV_TRY(read_btree_params(*params));
    if (*metric != kOrdinalMetric) return index_fail(IErr(IErr::Kind::Mismatch));
  } else {
    // Kept with every map's keys in the order the writer emits them, so the
    // value read back from what encode writes is this one.
    auto sorted = cbor::canonicalize(*params);
    if (!sorted) return index_fail(IErr::cbor(std::move(sorted.error())));
    out.params = ScalarIndexParams::raw(std::move(*sorted));
  }
  out.algorithm = *algorithm;
  out.field_name = *field_name;
  out.metric = *metric;
  return out;
}

// ---------------------------------------------------------------------------
// ScalarBTreePageError

namespace {}  // namespace

std::string ScalarBTreePageError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::Hash: return "invalid multihash: " + get<Hash>()->error.display();
    case Kind::NotAMap: return "scalar B-tree page must be a map";
    case Kind::NonStringKey: return "scalar B-tree page contains a non-string key";
    case Kind::MissingField: return "scalar B-tree page missing `" + get<MissingField>()->field + "`";
    case Kind::UnknownField: return "scalar B-tree page has unknown field `" + get<UnknownField>()->key + "`";
    case Kind::DuplicateField: return "scalar B-tree page repeats field `" + get<DuplicateField>()->field + "`";
    case Kind::FieldType: return "scalar B-tree field `" + get<FieldType>()->field + "` has the wrong type";
    case Kind::UnknownPageType: return "unknown scalar B-tree page type `" + get<UnknownPageType>()->page_type + "`";
    case Kind::UnsupportedAlgorithm:
      return "unsupported scalar B-tree algorithm `" + get<UnsupportedAlgorithm>()->algorithm + "`";
    case Kind::ScalarTypeMismatch: return "scalar value does not match the page algorithm";
    case Kind::ScalarDecode: return "scalar value CBOR is malformed: " + get<ScalarDecode>()->message;
    case Kind::NonCanonicalScalar: return "scalar value CBOR is not canonical";
    case Kind::EmptyPage: return "scalar B-tree pages must be non-empty";
    case Kind::LevelTypeMismatch: return "scalar B-tree page type contradicts its level";
    case Kind::EntryOrder: return "scalar B-tree entries are not in canonical order";
    case Kind::InvalidEntryExtent: return "scalar B-tree leaf has an invalid time extent";
    case Kind::IncompletePackRange: return "scalar B-tree leaf must carry both pack_offset and byte_size";
    case Kind::InvalidChildBounds: return "scalar B-tree child bounds are invalid";
    case Kind::KeyWidth: return "scalar B-tree numeric key must be eight bytes";
    case Kind::KeyTooLarge:
      // The limit is written out in the text instead of being taken from kMaxStringKey, so a
      // change to the constant needs one here too.
      return "scalar B-tree string key is " + std::to_string(get<KeyTooLarge>()->length) +
             " bytes, above the 8192-byte limit";
    case Kind::LeafEntryLength: return "scalar B-tree leaf entry must have 4 or 6 fields";
    case Kind::ChildEntryLength: return "scalar B-tree internal entry must have 3 fields";
    case Kind::IntegerOutOfRange: return "scalar B-tree integer is out of range";
    case Kind::PageTooLarge:
      // As with the string key limit, the number in the text is separate from kMaxEncodedLen and
      // has to be kept equal to it by hand.
      return "scalar B-tree page is " + std::to_string(get<PageTooLarge>()->length) +
             " bytes, above the 65536-byte limit";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Typed keys

namespace scalar_btree {

namespace {

using PErr = ScalarBTreePageError;

std::unexpected<PErr> page_fail(PErr e) { return std::unexpected(std::move(e)); }
std::unexpected<PErr> page_fail(PErr::Kind kind) { return std::unexpected(PErr(kind)); }

ScalarKeyRef numeric_key(uint64_t bits) {
  std::array<uint8_t, 8> b;
  // Big-endian puts the most significant byte first, so a bytewise comparison of two such keys
  // orders them as the unsigned numbers they hold.
  store_be<uint64_t>(b.data(), bits);
  return ScalarKeyRef::numeric(b);
}

// Flipping the sign bit moves the signed range onto the unsigned one in order: -1 becomes
// 7fffffffffffffff, 0 becomes 8000000000000000 and 1 becomes 8000000000000001. Without it negative
// numbers would sort after positive ones.
ScalarKeyRef int_key(int64_t v) { return numeric_key(static_cast<uint64_t>(v) ^ (uint64_t{1} << 63)); }

// Finite floats only. Both zeros map to the key of +0.0; non-negative values
// get the sign bit set, negative values are complemented, so the keys sort
// as the numbers do.
ScalarKeyRef float_key(double v) {
  if (v == 0) v = 0.0;
  const uint64_t b = std::bit_cast<uint64_t>(v);
  // 1.0 has the bits 3ff0000000000000 and gives bff0000000000000; -1.0 has bff0000000000000 and
  // gives 400fffffffffffff, which sorts below the 8000000000000000 of zero. The complement also
  // reverses the order among negatives, where larger bits mean a smaller number.
  return numeric_key((b >> 63) == 0 ? b ^ (uint64_t{1} << 63) : ~b);
}

Result<ScalarKeyRef, PErr> text_key(ByteView text) {
  // The limit counts the bytes of the text itself, without its CBOR head.
  if (text.size() > kMaxStringKey) return page_fail(PErr::key_too_large(text.size()));
  return ScalarKeyRef::text(text);
}

// The general path: any item the plain reader takes, re-encoded and compared
// with the input, then typed from its tree. Reached for everything but a
// single definite scalar head, so it runs only for values that end in an
// error or in rare encodings.
Result<ScalarKeyRef, PErr> key_of_tree(ScalarKeyType type, ByteView value) {
  auto item = cbor::decode_item(value);
  if (!item) return page_fail(PErr::scalar_decode(std::move(item.error().text)));
  std::vector<uint8_t> again;
  if (auto r = cbor::encode_value(again, item->value); !r) return page_fail(PErr::scalar_decode(r.error().text()));
  // Canonical means that encoding the decoded item gives back the input byte for byte, so a longer
  // head, an indefinite length or spare bytes cannot pass this point.
  if (again.size() != value.size() || !std::equal(again.begin(), again.end(), value.begin())) {
    return page_fail(PErr::Kind::NonCanonicalScalar);
  }
  const CborValue& v = item->value;
  switch (type) {
    case ScalarKeyType::Int64:
      if (auto n = v.as_i64()) return int_key(*n);
      break;
    case ScalarKeyType::Float64:
      // Infinities and NaN have no key and end in ScalarTypeMismatch below.
      if (auto d = v.as_float(); d && std::isfinite(*d)) return float_key(*d);
      break;
    case ScalarKeyType::String:
      // The comparison above showed a single definite string, so its text is the tail of the
      // input. The key is cut from `value` and not from the decoded string, which is gone once
      // this function returns.
      if (const std::string* s = v.as_text()) return text_key(value.subspan(value.size() - s->size()));
      break;
  }
  return page_fail(PErr::Kind::ScalarTypeMismatch);
}

}  // namespace

Result<ScalarKeyType, ScalarBTreePageError> parse_key_type(std::string_view algorithm) {
  if (algorithm == kBTreeInt64Algorithm) return ScalarKeyType::Int64;
  if (algorithm == kBTreeFloat64Algorithm) return ScalarKeyType::Float64;
  if (algorithm == kBTreeStringAlgorithm) return ScalarKeyType::String;
  return page_fail(PErr::unsupported_algorithm(std::string(algorithm)));
}

namespace {

// The key of a value in its common form: one definite scalar head, in
// shortest form, of the key type. None for anything else, which key_of
// reads in full to word the refusal or to accept a rarer form.
std::optional<ScalarKeyRef> plain_key(ScalarKeyType type, ByteView value) {
  cbor::Tokenizer tok(value);
  auto next = tok.next();
  // An empty or malformed value is not refused here; none sends it to key_of, which words the
  // error.
  if (!next || next->indefinite) return std::nullopt;
  const cbor::Token& t = *next;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  switch (type) {
    case ScalarKeyType::Int64:
      // The head length is compared with the shortest one for the argument: 5 written as 18 05
      // takes two bytes where one is enough, so it is left to key_of. Arguments beyond the int64
      // range are declined as well.
      if ((t.kind != cbor::TokenKind::Unsigned && t.kind != cbor::TokenKind::Negative) || t.arg > kI64Max ||
          tok.position() - t.offset != cbor::head_len(t.arg) || !tok.at_end()) {
        return std::nullopt;
      }
      // CBOR stores a negative number as -1 minus its argument, so argument 9 is -10. The largest
      // argument let through gives the smallest int64_t without overflowing.
      return int_key(t.kind == cbor::TokenKind::Unsigned ? static_cast<int64_t>(t.arg)
                                                         : -1 - static_cast<int64_t>(t.arg));
    case ScalarKeyType::Float64:
      if (t.kind != cbor::TokenKind::Float || !std::isfinite(t.number) || !tok.at_end()) return std::nullopt;
      // A float is in shortest form when no narrower width holds it exactly. 1.5 fits a half, so
      // its single form is declined; 0.1 needs a double and is taken as one.
      if (t.info() == 26 && cbor::double_to_half(t.number)) return std::nullopt;
      if (t.info() == 27 && (cbor::double_to_half(t.number) || cbor::double_to_single(t.number))) return std::nullopt;
      return float_key(t.number);
    case ScalarKeyType::String:
      // Where the content starts equals the length of the head, which must be the shortest for
      // this text. A string over the limit is declined here and gets its KeyTooLarge from key_of.
      if (t.kind != cbor::TokenKind::Text || t.arg > kMaxStringKey || !tok.at_end() ||
          static_cast<size_t>(t.content.data() - value.data()) != cbor::head_len(t.arg) ||
          cbor::check_utf8(t.content)) {
        return std::nullopt;
      }
      return ScalarKeyRef::text(t.content);
  }
  return std::nullopt;
}

}  // namespace

Result<ScalarKeyRef, ScalarBTreePageError> key_of(ScalarKeyType type, ByteView value) {
  // The common form ends here. The rest of the function classifies what was declined, so its
  // errors must keep the precedence form first, then type.
  if (auto key = plain_key(type, value)) return *key;
  cbor::Tokenizer tok(value);
  auto next = tok.next();
  if (!next || next->indefinite) return key_of_tree(type, value);
  const cbor::Token& t = *next;
  // Bytes the token's head took; for strings the content follows it.
  const size_t head = t.kind == cbor::TokenKind::Bytes || t.kind == cbor::TokenKind::Text
                          ? static_cast<size_t>(t.content.data() - value.data()) - t.offset
                          : tok.position() - t.offset;
  bool shortest;
  switch (t.kind) {
    // The bytes the head really took are held against the fewest that can express its argument.
    // For 18 05 that is 2 against 1, hence not shortest.
    case cbor::TokenKind::Unsigned:
    case cbor::TokenKind::Negative:
    case cbor::TokenKind::Bytes: shortest = head == cbor::head_len(t.arg); break;
    case cbor::TokenKind::Text:
      // Text that is not valid UTF-8 goes to the tree path, whose decoder supplies the message for
      // ScalarDecode.
      if (cbor::check_utf8(t.content)) return key_of_tree(type, value);
      shortest = head == cbor::head_len(t.arg);
      break;
    case cbor::TokenKind::Float:
      // The shortest of half, single and double that holds the value exactly.
      shortest = t.info() == 25 || (t.info() == 26 && !cbor::double_to_half(t.number)) ||
                 (t.info() == 27 && !cbor::double_to_half(t.number) && !cbor::double_to_single(t.number));
      break;
    // Arrays, maps, tags and simple values are not judged from a single token, so they are decoded
    // in full.
    default: return key_of_tree(type, value);
  }
  // Form is judged before type: under the string algorithm, 18 05 gives NonCanonicalScalar and 05
  // gives ScalarTypeMismatch. Bytes left over after the item count as a fault of form too.
  if (!shortest || !tok.at_end()) return page_fail(PErr::Kind::NonCanonicalScalar);

  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  switch (type) {
    case ScalarKeyType::Int64:
      // An unsigned argument above the int64 maximum is well-formed CBOR but has no key, so it
      // falls through to ScalarTypeMismatch.
      if (t.kind == cbor::TokenKind::Unsigned && t.arg <= kI64Max) return int_key(static_cast<int64_t>(t.arg));
      if (t.kind == cbor::TokenKind::Negative && t.arg <= kI64Max) return int_key(-1 - static_cast<int64_t>(t.arg));
      break;
    case ScalarKeyType::Float64:
      if (t.kind == cbor::TokenKind::Float && std::isfinite(t.number)) return float_key(t.number);
      break;
    case ScalarKeyType::String:
      if (t.kind == cbor::TokenKind::Text) return text_key(t.content);
      break;
  }
  return page_fail(PErr::Kind::ScalarTypeMismatch);
}

Result<std::vector<uint8_t>, ScalarBTreePageError> decode_key(std::string_view algorithm, ByteView value) {
  const ScalarKeyType type = KV_TRY(parse_key_type(algorithm));
  const ScalarKeyRef key = KV_TRY(key_of(type, value));
  // Copies the key out, so the returned bytes do not depend on `value`.
  return key.to_vec();
}

std::strong_ordering compare_keys(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  // Avoids handing memcmp the pointer of an empty view, which may be null.
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With a common prefix the shorter key sorts first: "ab" comes before "abc". Numeric keys have
  // equal widths, so for them the bytes decide alone.
  return a.size() <=> b.size();
}

}  // namespace scalar_btree

// ---------------------------------------------------------------------------
// Page records

namespace {

using PErr = ScalarBTreePageError;

// Defined again because the pair above sits in the unnamed namespace of scalar_btree, which code
// directly in kelvora does not search.
std::unexpected<PErr> page_fail(PErr e) { return std::unexpected(std::move(e)); }
std::unexpected<PErr> page_fail(PErr::Kind kind) { return std::unexpected(PErr(kind)); }

// Page maps: text keys, each once, none unknown.
constexpr cbor::RecordRules<PErr> kPageRecord{
    .non_string_key = [] { return PErr(PErr::Kind::NonStringKey); },
    .unknown = [](const std::string& key) { return PErr::unknown_field(key); },
    .duplicate = [](const std::string& key) { return PErr::duplicate_field(key); },
    .missing = [](const std::string& key) { return PErr::missing_field(key); },
};

// The stored page type words. The writer and both decode paths use these constants, so a change
// here changes the format.
constexpr std::string_view kLeafWord = "leaf";
constexpr std::string_view kInternalWord = "internal";

// The canonical order of leaf entries; `ka` and `kb` are their typed keys.
std::strong_ordering leaf_order(const ScalarBucketEntry& a, ByteView ka, const ScalarBucketEntry& b, ByteView kb) {
  if (auto c = scalar_btree::compare_keys(ka, kb); c != 0) return c;
  // Equal keys can come from different values: both float zeros share a key, but their CBOR bytes
  // differ. The bytes then decide, which keeps the order the same however the entries were
  // produced.
  if (auto c = scalar_btree::compare_keys(a.value.view(), b.value.view()); c != 0) return c;
  if (auto c = a.t_start <=> b.t_start; c != 0) return c;
  if (auto c = a.t_end <=> b.t_end; c != 0) return c;
  if (auto c = a.bucket_address <=> b.bucket_address; c != 0) return c;
  // An absent optional compares below a present one, so among otherwise equal entries the one
  // without a pack range comes first.
  if (auto c = a.pack_offset <=> b.pack_offset; c != 0) return c;
  return a.byte_size <=> b.byte_size;
}

std::strong_ordering internal_order(const ScalarBTreeInternalEntry& a, const ScalarBTreeInternalEntry& b) {
  if (auto c = scalar_btree::compare_keys(a.key_min.view(), b.key_min.view()); c != 0) return c;
  if (auto c = scalar_btree::compare_keys(a.key_max.view(), b.key_max.view()); c != 0) return c;
  // The child address is the last tie-break, so two entries compare equal when they are the same
  // in all three fields.
  return a.child_address <=> b.child_address;
}

}  // namespace

std::string_view scalar_btree_page_type_name(ScalarBTreePageType type) {
  return type == ScalarBTreePageType::Leaf ? kLeafWord : kInternalWord;
}

void fmt_debug(Formatter& f, ScalarBTreePageType type) {
  // The debug names are capitalised and separate from the words stored in pages.
  f.write(type == ScalarBTreePageType::Leaf ? "Leaf" : "Internal");
}

Result<uint64_t, ScalarBTreePageError> ScalarBucketEntry::encoded(const ScalarBucketEntry& entry) {
  // The two fields are written together or not at all. One without the other could not be told
  // from the array length, which is what tells the reader whether a range is there.
  if (entry.pack_offset.has_value() != entry.byte_size.has_value()) return page_fail(PErr::Kind::IncompletePackRange);
  // The leading 1 is the array head and the 2 is the head of the address byte string, which holds
  // for lengths from 24 to 255. A 3-byte value with the times 10 and 1000 takes 1 + (1 + 3) + 1 +
  // 3 + 2 = 11 bytes plus the address.
  uint64_t n = 1 + cbor::head_len(entry.value.size()) + entry.value.size() + cbor::head_len(entry.t_start) +
               cbor::head_len(entry.t_end) + 2 + Multihash::kLength;
  if (entry.pack_offset) n += cbor::head_len(*entry.pack_offset) + cbor::head_len(*entry.byte_size);
  return n;
}

uint64_t ScalarBTreeInternalEntry::encoded(const ScalarBTreeInternalEntry& entry) {
  // The same sum for three byte strings. With 8-byte numeric keys it is 1 + 9 + 9 + 2 = 21 bytes
  // plus the address.
  return 1 + cbor::head_len(entry.key_min.size()) + entry.key_min.size() + cbor::head_len(entry.key_max.size()) +
         entry.key_max.size() + 2 + Multihash::kLength;
}

void ScalarBTreeEntries::fmt_debug(Formatter& f) const { fmt_alternative(f, {"Leaf", "Internal"}, v_); }

void ScalarBTreePage::fmt_debug(Formatter& f) const {
  f.debug_struct("ScalarBTreePage")
      .field("type", type())
      .field_with("entries",
                  [&](Formatter& g) {
                    // Prints the list itself instead of going through
                    // ScalarBTreeEntries::fmt_debug, since the type field before it already tells
                    // which alternative is held.
                    if (const auto* l = entries.leaf()) {
                      write_debug(g, *l);
                    } else {
                      write_debug(g, *entries.internal());
                    }
                  })
      .field("algorithm", algorithm)
      .field("level", level)
      .finish();
}

// ---------------------------------------------------------------------------
// Page validation and codecs

Result<void, ScalarBTreePageError> ScalarBTreePage::validate(const ScalarBTreePage& page) {
  const ScalarKeyType key_type = KV_TRY(scalar_btree::parse_key_type(page.algorithm));
  const bool internal = page.type() == ScalarBTreePageType::Internal;
  // Level 0 means leaf and a higher level means internal, in both directions. The level is stored
  // apart from the type, so the two can disagree.
  if ((internal && page.level == 0) || (!internal && page.level != 0)) return page_fail(PErr::Kind::LevelTypeMismatch);
  if (page.entries.empty()) return page_fail(PErr::Kind::EmptyPage);

  if (internal) {
    const auto& list = *page.entries.internal();
    for (size_t i = 0; i < list.size(); ++i) {
      const ScalarBTreeInternalEntry& e = list[i];
      if (key_type == ScalarKeyType::String) {
        // The longer of the two keys is reported, so the length in the error is one that really
        // breaks the limit.
        const size_t longest = std::max(e.key_min.size(), e.key_max.size());
        if (longest > scalar_btree::kMaxStringKey) return page_fail(PErr::key_too_large(longest));
      } else if (e.key_min.size() != 8 || e.key_max.size() != 8) {
        return page_fail(PErr::Kind::KeyWidth);
      }
      // Equal bounds pass, as for a child that holds a single key. Bounds are already in key form,
      // so they compare as bytes without key_of.
      if (scalar_btree::compare_keys(e.key_min.view(), e.key_max.view()) > 0) {
        return page_fail(PErr::Kind::InvalidChildBounds);
      }
      // Order is checked between neighbours, which is enough for the whole list. Equal neighbours
      // pass, since the test refuses a descent alone.
      if (i > 0 && internal_order(list[i - 1], e) > 0) return page_fail(PErr::Kind::EntryOrder);
    }
    return {};
  }

  const auto& list = *page.entries.leaf();
  // The key of the entry before, kept so that each value is turned into a key once and not again
  // as the left side of the next comparison.
  std::optional<ScalarKeyRef> previous;
  for (size_t i = 0; i < list.size(); ++i) {
    const ScalarBucketEntry& e = list[i];
    // An entry has to span some time: a start equal to its end is refused as well as a reversed
    // pair.
    if (e.t_start >= e.t_end) return page_fail(PErr::Kind::InvalidEntryExtent);
    if (e.pack_offset.has_value() != e.byte_size.has_value()) return page_fail(PErr::Kind::IncompletePackRange);
    // Doubles as the check of the value itself: malformed, non-canonical, wrongly typed and
    // oversized values get their error here.
    const ScalarKeyRef key = KV_TRY(scalar_btree::key_of(key_type, e.value.view()));
    if (previous && leaf_order(list[i - 1], previous->bytes(), e, key.bytes()) > 0) {
      return page_fail(PErr::Kind::EntryOrder);
    }
    previous = key;
  }
  return {};
}

Result<std::vector<uint8_t>, ScalarBTreePageError> ScalarBTreePage::to_canonical_cbor(const ScalarBTreePage& page) {
  // Done first because the code below relies on it: the algorithm is a known name, and an entry
  // with a pack offset also has a size.
  KV_TRY(validate(page));
  const bool internal = page.type() == ScalarBTreePageType::Internal;
  const std::string_view word = internal ? kInternalWord : kLeafWord;

  // The exact length first, so an oversized page is refused before writing.
  uint64_t len = 1 + 5 + 1 + word.size() + 6 + cbor::head_len(page.level) + 8 + cbor::head_len(page.entries.size()) +
                 10 + cbor::head_len(page.algorithm.size()) + page.algorithm.size();
  // In the sum above, 1 is the map head and 5, 6, 8 and 10 are the four keys with their one-byte
  // heads; the other 1 is the head of the type word. A leaf page with 1 to 23 entries and a tag of
  // n bytes, n at most 23, comes to 38 + n before its entries.
  if (internal) {
    for (const auto& e : *page.entries.internal()) len += ScalarBTreeInternalEntry::encoded(e);
  } else {
    for (const auto& e : *page.entries.leaf()) len += KV_TRY(ScalarBucketEntry::encoded(e));
  }
  if (len > kMaxEncodedLen) return page_fail(PErr::page_too_large(len));

  // Keys in canonical order: type, level, entries, algorithm.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(len));
  // The second argument is the CBOR major type: 5 opens a map, 4 an array and 0 is an unsigned
  // integer. The map head promises four pairs, so adding a key means changing this count and
  // `len`.
  cbor::append_head(out, 5, 4);
  cbor::append_text(out, "type");
  cbor::append_text(out, word);
  cbor::append_text(out, "level");
  cbor::append_head(out, 0, page.level);
  cbor::append_text(out, "entries");
  cbor::append_head(out, 4, page.entries.size());
  if (internal) {
    for (const auto& e : *page.entries.internal()) {
      cbor::append_head(out, 4, 3);
      cbor::append_bytes(out, e.key_min.view());
      cbor::append_bytes(out, e.key_max.view());
      cbor::append_bytes(out, e.child_address.as_bytes());
    }
  } else {
    for (const auto& e : *page.entries.leaf()) {
      // The array length is the sole sign of a pack range, so it has to agree with the fields
      // written below.
      cbor::append_head(out, 4, e.pack_offset ? 6 : 4);
      cbor::append_bytes(out, e.value.view());
      cbor::append_head(out, 0, e.t_start);
      cbor::append_head(out, 0, e.t_end);
      cbor::append_bytes(out, e.bucket_address.as_bytes());
      if (e.pack_offset) {
        cbor::append_head(out, 0, *e.pack_offset);
        cbor::append_head(out, 0, *e.byte_size);
      }
    }
  }
  // Its place at the end is relied on when reading: trailing_key_type looks for this pair in a
  // page's last bytes.
  cbor::append_text(out, "algorithm");
  cbor::append_text(out, page.algorithm);
  // Guards the agreement between the length arithmetic and the writes. Someone who changes one of
  // them without the other ends here and not with a page whose size was checked wrongly.
  if (out.size() != len) panic("scalar B-tree page length mismatch");
  return out;
}

namespace {

// The algorithm pair the writer puts last ("algorithm": tag) for each key
// type, as bytes. A page that ends with one of them has that key type, which
// lets the fast path check each entry while reading it.
std::string_view tag_of(ScalarKeyType type) {
  return type == ScalarKeyType::Int64     ? kBTreeInt64Algorithm
         : type == ScalarKeyType::Float64 ? kBTreeFloat64Algorithm
                                          : kBTreeStringAlgorithm;
}

std::optional<ScalarKeyType> trailing_key_type(ByteView in) {
  for (ScalarKeyType type : {ScalarKeyType::Int64, ScalarKeyType::Float64, ScalarKeyType::String}) {
    const std::string_view tag = tag_of(type);
    const size_t n = 10 + 1 + tag.size();  // key item, then a text head of one byte
    // A page shorter than the pair cannot end with it, and the subtraction below must not reach
    // before the start of the buffer.
    if (in.size() < n) continue;
    const uint8_t* p = in.data() + in.size() - n;
    // The literal is split because a hex escape takes as many hex digits as follow: joined, the
    // "a" of "algorithm" would become part of it. 0x69 is the head of a nine-byte text.
    if (std::memcmp(p,
                    "\x69"
                    "algorithm",
                    10) == 0 &&
        p[10] == 0x60 + tag.size() && std::memcmp(p + 11, tag.data(), tag.size()) == 0) {
      return type;
    }
  }
  return std::nullopt;
}

// The sizes are compared first, so memcmp stays within both texts. A match also needs no UTF-8
// check, as the content then equals a known word.
bool is_word(const cbor::Token& t, std::string_view word) {
  return t.content.size() == word.size() && std::memcmp(t.content.data(), word.data(), word.size()) == 0;
}

// Reads a page written in the writer's exact shape: keys in canonical order,
// definite lengths, the expected item kinds throughout. Anything else gives
// none and the page is read by decode_page_tree, which also words the
// refusal. Every item this path accepts is one the canonical reader accepts
// too, so the two agree wherever this one succeeds. When the page's bytes end
// with the algorithm, leaf entries are checked as they are read and
// `validated` is set; the page is otherwise left for validate(). Hot and out
// of line: inlined into decode() its loop was compiled for size, with
// microcoded copies per entry.
[[gnu::hot, gnu::noinline]] std::optional<ScalarBTreePage> decode_fast(const Bytes& bytes, std::optional<PErr>& invalid,
                                                                       bool& validated) {
  const ByteView in = bytes.view();
  cbor::Tokenizer tok(in);
  auto slice = [&](ByteView part) {
    // Turns a view of the token's content back into offsets into `bytes`, so it must be given a
    // view that lies inside that buffer.
    const size_t at = static_cast<size_t>(part.data() - in.data());
    return bytes.slice(at, at + part.size());
  };

  KV_CBOR_TAKE(map, tok, cbor::TokenKind::Map);
  // A wrong count, key or word is no error here. Returning none hands the bytes to
  // decode_page_tree, which reads them again and finds the proper refusal.
  if (map->arg != 4) return std::nullopt;
  KV_CBOR_TAKE(type_key, tok, cbor::TokenKind::Text);
  if (!is_word(*type_key, "type")) return std::nullopt;
  KV_CBOR_TAKE(type_word, tok, cbor::TokenKind::Text);
  const bool internal = is_word(*type_word, kInternalWord);
  if (!internal && !is_word(*type_word, kLeafWord)) return std::nullopt;
  KV_CBOR_TAKE(level_key, tok, cbor::TokenKind::Text);
  if (!is_word(*level_key, "level")) return std::nullopt;
  KV_CBOR_TAKE(level, tok, cbor::TokenKind::Unsigned);
  // A level beyond u32 leaves for the tree path too, which reports it as IntegerOutOfRange.
  if (level->arg > kU32Max) return std::nullopt;
  ScalarBTreePage page;
  page.level = static_cast<uint32_t>(level->arg);
  KV_CBOR_TAKE(entries_key, tok, cbor::TokenKind::Text);
  if (!is_word(*entries_key, "entries")) return std::nullopt;
  KV_CBOR_TAKE(array, tok, cbor::TokenKind::Array);
  const uint64_t count = array->arg;
  // Every entry takes more than 4 bytes; a larger count cannot be read.
  if (count > tok.remaining() / 4) return std::nullopt;
  std::optional<ScalarKeyType> guessed;

  if (internal) {
    std::vector<ScalarBTreeInternalEntry> list;
    list.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      KV_CBOR_TAKE(head, tok, cbor::TokenKind::Array);
      if (head->arg != 3) return std::nullopt;
      KV_CBOR_TAKE(key_min, tok, cbor::TokenKind::Bytes);
      KV_CBOR_TAKE(key_max, tok, cbor::TokenKind::Bytes);
      KV_CBOR_TAKE(child, tok, cbor::TokenKind::Bytes);
      auto address = Multihash::from_bytes(child->content);
      // An address that does not parse is reported by the tree path, with the reason from
      // Multihash.
      if (!address) return std::nullopt;
      list.push_back(ScalarBTreeInternalEntry{slice(key_min->content), slice(key_max->content), *address});
    }
    // Internal entries are not checked on this path: `validated` stays false, and decode() runs
    // validate() on the page.
    page.entries = std::move(list);
  } else {
    // With the key type known, entries are checked here as validate() would:
    // the first failure is kept and reported once the page has been read.
    const std::optional<ScalarKeyType> key_type = trailing_key_type(in);
    // The level is tested before emptiness, as in validate(), so a page with both faults gets the
    // same error either way.
    if (key_type && page.level != 0) invalid = PErr(PErr::Kind::LevelTypeMismatch);
    if (key_type && count == 0 && !invalid) invalid = PErr(PErr::Kind::EmptyPage);
    std::optional<ScalarKeyRef> previous;
    std::vector<ScalarBucketEntry> list;
    list.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      KV_CBOR_TAKE(head, tok, cbor::TokenKind::Array);
      if (head->arg != 4 && head->arg != 6) return std::nullopt;
      KV_CBOR_TAKE(value, tok, cbor::TokenKind::Bytes);
      KV_CBOR_TAKE(t_start, tok, cbor::TokenKind::Unsigned);
      KV_CBOR_TAKE(t_end, tok, cbor::TokenKind::Unsigned);
      KV_CBOR_TAKE(bucket, tok, cbor::TokenKind::Bytes);
      auto address = Multihash::from_bytes(bucket->content);
      if (!address) return std::nullopt;
      // The reference stays good because the list reserved room for `count` entries and does not
      // grow beyond that.
      ScalarBucketEntry& e =
          list.emplace_back(slice(value->content), t_start->arg, t_end->arg, *address, std::nullopt, std::nullopt);
      if (head->arg == 6) {
        KV_CBOR_TAKE(offset, tok, cbor::TokenKind::Unsigned);
        KV_CBOR_TAKE(size, tok, cbor::TokenKind::Unsigned);
        if (offset->arg > kU32Max || size->arg > kU32Max) return std::nullopt;
        e.pack_offset = static_cast<uint32_t>(offset->arg);
        e.byte_size = static_cast<uint32_t>(size->arg);
      }
      // After a failure the remaining entries are still read, because a fault of shape takes
      // precedence. If entry 0 has equal times and entry 1 has five fields, the tree path reports
      // LeafEntryLength; stopping at entry 0 would report InvalidEntryExtent for the same bytes.
      // The pack range needs no test here, since the array length already fixes both fields or
      // neither.
      if (!key_type || invalid) continue;
      if (e.t_start >= e.t_end) {
        invalid = PErr(PErr::Kind::InvalidEntryExtent);
        continue;
      }
      auto key = scalar_btree::plain_key(*key_type, value->content);
      // A value outside the common form may still be valid, so the full reader decides, and its
      // error is the one kept.
      if (!key) {
        auto full = scalar_btree::key_of(*key_type, value->content);
        if (!full) {
          invalid = std::move(full.error());
          continue;
        }
        key = *full;
      }
      // `previous` belongs to entry i - 1: a failed entry sets `invalid`, and no later one gets
      // this far.
      if (previous && leaf_order(list[i - 1], previous->bytes(), e, key->bytes()) > 0) {
        invalid = PErr(PErr::Kind::EntryOrder);
        continue;
      }
      previous = *key;
    }
    page.entries = std::move(list);
    // Means that the checks were made, not that they passed; the outcome is in `invalid`.
    validated = key_type.has_value();
    guessed = key_type;
  }

  KV_CBOR_TAKE(algorithm_key, tok, cbor::TokenKind::Text);
  if (!is_word(*algorithm_key, "algorithm")) return std::nullopt;
  KV_CBOR_TAKE(algorithm, tok, cbor::TokenKind::Text);
  // The keys and the type word were compared with known text, but the algorithm may be anything,
  // so its UTF-8 is checked before it becomes a string.
  if (cbor::check_utf8(algorithm->content)) return std::nullopt;
  page.algorithm.assign(reinterpret_cast<const char*>(algorithm->content.data()), algorithm->content.size());
  // The guess from the last bytes holds only if the item ends there with
  // that very text.
  if (validated && (!tok.at_end() || page.algorithm != tag_of(*guessed))) {
    // The findings were made for a guessed key type and are dropped together, which leaves the
    // page to validate() under the algorithm it really names.
    validated = false;
    invalid.reset();
  }
  return page;
}

Result<uint64_t, PErr> entry_integer(const CborValue& v, uint64_t max) {
  // The error names the expected type and not the field, so the caller's position in the entry is
  // not part of it.
  if (!v.is_integer()) return page_fail(PErr::field_type("integer"));
  auto n = unsigned_within(v, max);
  if (!n) return page_fail(PErr::Kind::IntegerOutOfRange);
  return *n;
}

Result<Multihash, PErr> entry_address(const CborValue& v, std::string_view name) {
  const auto* b = v.as_bytes();
  if (!b) return page_fail(PErr::field_type(std::string(name)));
  auto m = Multihash::from_bytes(*b);
  // Two different refusals: a value that is not a byte string is a FieldType error under the
  // field's name, one whose bytes are no multihash carries the multihash error.
  if (!m) return page_fail(PErr::hash(m.error()));
  return *m;
}

Result<ScalarBucketEntry, PErr> read_leaf_entry(const CborValue& v) {
  const CborValue::Array* items = v.as_array();
  if (!items) return page_fail(PErr::field_type("leaf entry"));
  // The length is fixed before an item is touched, so the indexing below stays within the array.
  if (items->size() != 4 && items->size() != 6) return page_fail(PErr::Kind::LeafEntryLength);
  const auto& a = *items;
  const auto* value = a[0].as_bytes();
  if (!value) return page_fail(PErr::field_type("value"));
  const uint64_t t_start = KV_TRY(entry_integer(a[1], kU64Max));
  const uint64_t t_end = KV_TRY(entry_integer(a[2], kU64Max));
  const Multihash bucket = KV_TRY(entry_address(a[3], "bucket_address"));
  // The value is copied out of the tree, which does not live as long as the page being built.
  ScalarBucketEntry e{Bytes::copy_from(*value), t_start, t_end, bucket, std::nullopt, std::nullopt};
  if (a.size() == 6) {
    // Pack offset and size are limited to u32, unlike the times, which may use the full 64 bits.
    e.pack_offset = static_cast<uint32_t>(KV_TRY(entry_integer(a[4], kU32Max)));
    e.byte_size = static_cast<uint32_t>(KV_TRY(entry_integer(a[5], kU32Max)));
  }
  return e;
}

Result<ScalarBTreeInternalEntry, PErr> read_internal_entry(const CborValue& v) {
  const CborValue::Array* items = v.as_array();
  if (!items) return page_fail(PErr::field_type("internal entry"));
  if (items->size() != 3) return page_fail(PErr::Kind::ChildEntryLength);
  const auto& a = *items;
  const auto* key_min = a[0].as_bytes();
  if (!key_min) return page_fail(PErr::field_type("key_min"));
  const auto* key_max = a[1].as_bytes();
  if (!key_max) return page_fail(PErr::field_type("key_max"));
  const Multihash child = KV_TRY(entry_address(a[2], "child_address"));
  // Key widths and the order of the bounds are not looked at here; validate() does that once the
  // whole page is read.
  return ScalarBTreeInternalEntry{Bytes::copy_from(*key_min), Bytes::copy_from(*key_max), child};
}

}  // namespace

Result<ScalarBTreePage, ScalarBTreePageError> scalar_btree::detail::decode_page_tree(ByteView bytes) {
  // Repeats the limit that decode() applies, so that a direct call is bounded too, before a tree
  // is built.
  if (bytes.size() > ScalarBTreePage::kMaxEncodedLen) return page_fail(PErr::page_too_large(bytes.size()));
  auto tree = cbor::from_canonical_slice(bytes);
  if (!tree) return page_fail(PErr::cbor(std::move(tree.error())));
  const CborValue::Map* map = tree->as_map();
  if (!map) return page_fail(PErr::Kind::NotAMap);

  // These pointers lead into `tree`, so the page has to be filled while the tree is alive.
  const std::string* type = nullptr;
  const std::string* algorithm = nullptr;
  const CborValue::Array* entries = nullptr;
  std::optional<uint32_t> level;
  // Each field's type is refused before a repeat.
  const auto of_type = [](bool (CborValue::*is)() const) {
    // The returned function holds the member pointer by value, so it stays usable after of_type
    // has returned.
    return [is](const CborValue& v, const std::string& key) -> Result<void, PErr> {
      if (!(v.*is)()) return page_fail(PErr::field_type(key));
      return {};
    };
  };
  const auto take_level = [](const CborValue& v) -> Result<uint32_t, PErr> {
    // The precheck has let integers through and nothing else, so a failure here can mean the range
    // alone.
    auto n = unsigned_within(v, kU32Max);
    if (!n) return page_fail(PErr::Kind::IntegerOutOfRange);
    return static_cast<uint32_t>(*n);
  };
  const auto text = [](const CborValue& v) { return v.as_text(); };
  auto rec =
      cbor::record(kPageRecord, cbor::field("type", type, text).precheck(of_type(&CborValue::is_text)).required(),
                   cbor::field("algorithm", algorithm, text).precheck(of_type(&CborValue::is_text)).required(),
                   cbor::field("level", level, take_level).precheck(of_type(&CborValue::is_integer)).required(),
                   cbor::field("entries", entries, [](const CborValue& v) { return v.as_array(); })
                       .precheck(of_type(&CborValue::is_array))
                       .required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  // Tested after the record is complete, so an unknown type word is reported later than a missing
  // or unknown field and earlier than a bad entry.
  if (*type != kLeafWord && *type != kInternalWord) return page_fail(PErr::unknown_page_type(*type));

  ScalarBTreePage page;
  if (*type == kInternalWord) {
    std::vector<ScalarBTreeInternalEntry> list;
    list.reserve(entries->size());
    // Stops at the first entry that cannot be read. Faults of shape anywhere in the list thus come
    // before the ordering faults that validate() looks for.
    for (const auto& e : *entries) list.push_back(KV_TRY(read_internal_entry(e)));
    page.entries = std::move(list);
  } else {
    std::vector<ScalarBucketEntry> list;
    list.reserve(entries->size());
    for (const auto& e : *entries) list.push_back(KV_TRY(read_leaf_entry(e)));
    page.entries = std::move(list);
  }
  page.algorithm = *algorithm;
  page.level = *level;
  KV_TRY(ScalarBTreePage::validate(page));
  return page;
}

Result<ScalarBTreePage, ScalarBTreePageError> ScalarBTreePage::decode(const Bytes& bytes) {
  if (bytes.size() > kMaxEncodedLen) return page_fail(PErr::page_too_large(bytes.size()));
  std::optional<PErr> invalid;
  bool validated = false;
  if (auto page = decode_fast(bytes, invalid, validated)) {
    // A refusal found on the fast path stands in for validate()'s. `invalid` is looked at when a
    // page came back and at no other time, so what an abandoned fast read left there has no
    // effect.
    if (invalid) return page_fail(std::move(*invalid));
    if (!validated) KV_TRY(validate(*page));
    return std::move(*page);
  }
  return scalar_btree::detail::decode_page_tree(bytes.view());
}

Result<ScalarBTreePage, ScalarBTreePageError> ScalarBTreePage::decode(ByteView bytes) {
  // Tested before the copy, so an oversized input is refused without being duplicated. The copy
  // gives the Bytes overload a buffer of its own to slice.
  if (bytes.size() > kMaxEncodedLen) return page_fail(PErr::page_too_large(bytes.size()));
  return decode(Bytes::copy_from(bytes));
}

Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, ScalarBTreePageError> ScalarBTreePage::key_bounds(
    const ScalarBTreePage& page) {
  // front() and back() below need at least one entry, and `page` may not have been through
  // validate().
  if (page.entries.empty()) return page_fail(PErr::Kind::EmptyPage);
  if (const auto* list = page.entries.internal()) {
    return std::pair{list->front().key_min.to_vec(), list->back().key_max.to_vec()};
  }
  // Leaf entries hold CBOR values, so the first and last are converted here. The result has the
  // form that an internal entry uses for its bounds: 8 bytes for numbers, plain text for strings.
  // It spans the leaf provided that the entries are in the order validate() demands.
  const auto& list = *page.entries.leaf();
  const ScalarKeyType type = KV_TRY(scalar_btree::parse_key_type(page.algorithm));
  const ScalarKeyRef first = KV_TRY(scalar_btree::key_of(type, list.front().value.view()));
  const ScalarKeyRef last = KV_TRY(scalar_btree::key_of(type, list.back().value.view()));
  return std::pair{first.to_vec(), last.to_vec()};
}

KELVORA_ERROR_FAMILY_DEFAULTS(ScalarIndexError)
ScalarIndexError ScalarIndexError::cbor(CanonicalCborError error) { return ScalarIndexError(Cbor{std::move(error)}); }
ScalarIndexError ScalarIndexError::missing_field(std::string name) {
  return ScalarIndexError(MissingField{std::move(name)});
}
// Takes the finished wording and not always a bare key: the params readers pass text such as
// "btree params: `x`", while the index map passes the key alone.
ScalarIndexError ScalarIndexError::unknown_field(std::string text) {
  return ScalarIndexError(UnknownField{std::move(text)});
}
ScalarIndexError ScalarIndexError::field_type(std::string name) { return ScalarIndexError(FieldType{std::move(name)}); }
ScalarIndexError ScalarIndexError::unsupported_bitmap_version(uint32_t v) {
  return ScalarIndexError(UnsupportedBitmapVersion{v});
}
ScalarIndexError ScalarIndexError::unsupported_btree_version(uint32_t v) {
  return ScalarIndexError(UnsupportedBTreeVersion{v});
}
ScalarIndexError ScalarIndexError::unsupported_algorithm(std::string algorithm) {
  return ScalarIndexError(UnsupportedAlgorithm{std::move(algorithm)});
}
ScalarIndexError ScalarIndexError::duplicate_field(std::string name) {
  return ScalarIndexError(DuplicateField{std::move(name)});
}
ScalarIndexError ScalarIndexError::hash(MultihashError error) { return ScalarIndexError(Hash{std::move(error)}); }

KELVORA_ERROR_FAMILY_DEFAULTS(ScalarBTreePageError)
ScalarBTreePageError ScalarBTreePageError::cbor(CanonicalCborError error) {
  return ScalarBTreePageError(Cbor{std::move(error)});
}
// Raised for a child or bucket address that is a byte string but not a multihash.
ScalarBTreePageError ScalarBTreePageError::hash(MultihashError error) {
  return ScalarBTreePageError(Hash{std::move(error)});
}
ScalarBTreePageError ScalarBTreePageError::missing_field(std::string name) {
  return ScalarBTreePageError(MissingField{std::move(name)});
}
ScalarBTreePageError ScalarBTreePageError::unknown_field(std::string key) {
  return ScalarBTreePageError(UnknownField{std::move(key)});
}
ScalarBTreePageError ScalarBTreePageError::duplicate_field(std::string name) {
  return ScalarBTreePageError(DuplicateField{std::move(name)});
}
ScalarBTreePageError ScalarBTreePageError::field_type(std::string name) {
  return ScalarBTreePageError(FieldType{std::move(name)});
}
ScalarBTreePageError ScalarBTreePageError::unknown_page_type(std::string text) {
  return ScalarBTreePageError(UnknownPageType{std::move(text)});
}
ScalarBTreePageError ScalarBTreePageError::unsupported_algorithm(std::string algorithm) {
  return ScalarBTreePageError(UnsupportedAlgorithm{std::move(algorithm)});
}
// Carries the message of the CBOR decoder or encoder that failed in key_of_tree.
ScalarBTreePageError ScalarBTreePageError::scalar_decode(std::string text) {
  return ScalarBTreePageError(ScalarDecode{std::move(text)});
}
// `len` is the length that broke the limit, not the limit, which display() adds.
ScalarBTreePageError ScalarBTreePageError::key_too_large(uint64_t len) {
  return ScalarBTreePageError(KeyTooLarge{len});
}
// From the writer `len` is the computed size of a page not yet written; from the decoders it is
// the size of the input.
ScalarBTreePageError ScalarBTreePageError::page_too_large(uint64_t len) {
  return ScalarBTreePageError(PageTooLarge{len});
}

}  // namespace kelvora
