/*
 * Holds the rules for a dataset's field declarations and moves them between memory and CBOR.
 * Decoding gathers each field map's keys into a FieldKeys, builds the kind from them, inserts the
 * field, and attaches embedding specs only once the fields are in place. Encoding has two routes,
 * a CborValue tree and bytes written directly, which must agree key for key. Both take their key
 * count from field_map_size. Refusals travel as SchemaError values, which carry the offending data
 * and become text only in display().
 */
#include "dataset/schema.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/echo.h"
#include "core/panic.h"

namespace kelvora {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }

// Shared by two errors: the plain range error, and the one for a decoded field, which display()
// prefixes with "embedding field".
std::string range_message(uint64_t n) {
  return "bucket_max_bytes=" + std::to_string(n) + " is outside the permitted range [" +
         std::to_string(schema::kMinBucketMaxBytes) + ", " + std::to_string(schema::kMaxBucketMaxBytes) +
         "] (0007 \u00a76.4)";
}

using E = SchemaError;

// Two overloads: this one for errors that carry no data, the template for a payload struct such as
// E::MissingKey. A bare Kind matches both, and the non-template is preferred.
std::unexpected<SchemaError> refuse(SchemaError::Kind kind) { return std::unexpected(SchemaError(kind)); }
template <class F>
std::unexpected<SchemaError> refuse(F fields) {
  return std::unexpected(SchemaError(std::move(fields)));
}

// Whether `s` is the literal: a fixed-length comparison the compiler
// inlines, where the decoder tells keys and kind words apart.
template <size_t N>
bool is(std::string_view s, const char (&lit)[N]) {
  // N counts the literal's terminating zero, so the text length is N - 1. The size test comes
  // first, which keeps the comparison from reading past the end of `s`.
  return s.size() == N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

// The keys of a field map as the decoder reads them, whatever the kind.
struct FieldKeys {
  // The string pointers borrow from the CborValue being decoded, so a FieldKeys must not outlive
  // it. Null means that the key was absent or did not hold text; kind_of copies out what it keeps.
  const std::string* name = nullptr;
  const std::string* kind = nullptr;
  const std::string* mime = nullptr;
  const std::string* codec = nullptr;
  const std::string* modality = nullptr;
  const std::string* algorithm = nullptr;
  const std::string* value_type = nullptr;
  // Optional rather than plain bool, because absence has its own meaning: a missing `required`
  // becomes true in decode_field, a missing `rerank` false in kind_of.
  std::optional<bool> required;
  std::optional<bool> rerank;
  std::optional<uint32_t> dim;
  std::optional<uint32_t> lsh_bits;
  std::optional<uint32_t> pack_items;
  std::optional<uint64_t> chunk_size;
  std::optional<TypedArrayDeclaration> item_type;
  std::optional<TrackKind> track_kind;
  std::optional<ObjectKind> object_kind;
  std::optional<Multihash> spatial_index;
  std::optional<Multihash> compressor;
  std::optional<GeometryFamily> geometry_family;
  std::optional<uint64_t> bucket_max_bytes;
};

// A u32 key: an integer in [0, 2^32 - 1], else U32OutOfRange; other types
// are passed over.
Result<void, SchemaError> read_u32(const CborValue& v, std::optional<uint32_t>& out, const char* key) {
  const auto i = v.as_integer();
  if (!i) return {};
  // The range is tested on the wide integer before narrowing. Otherwise 4294967296 would be cut
  // down to 0 and accepted.
  if (*i < 0 || *i > static_cast<__int128>(kU32Max)) return refuse(E::U32OutOfRange{key});
  out = static_cast<uint32_t>(*i);
  return {};
}

// Bytes that do not form a multihash are refused under the key's name, while a value that is not a
// byte string is passed over and leaves the key unset.
Result<void, SchemaError> read_hash(const CborValue& v, std::optional<Multihash>& out, const char* key) {
  const auto* b = v.as_bytes();
  if (b == nullptr) return {};
  auto h = Multihash::from_bytes(ByteView(b->data(), b->size()));
  if (!h) return refuse(E::HashDecode{key, std::move(h.error())});
  out = *h;
  return {};
}

// Switches on the key's length, so a key is compared with only the few literals of that length. A
// new key must go under the case equal to its length or it is never matched. Unknown keys are
// passed over without an error. The field's kind is not known yet at this point, so a malformed
// value is refused even when the kind would not use that key.
Result<void, SchemaError> read_key(std::string_view key, const CborValue& v, FieldKeys& k) {
  const auto text_into = [&v](const std::string*& out) {
    if (const auto* s = v.as_text()) out = s;
  };
  const auto bool_into = [&v](std::optional<bool>& out) {
    if (const auto b = v.as_bool()) out = *b;
  };
  switch (key.size()) {
    case 3:
      if (is(key, "dim")) return read_u32(v, k.dim, "dim");
      break;
    case 4:
      if (is(key, "name"))
        text_into(k.name);
      else if (is(key, "kind"))
        text_into(k.kind);
      else if (is(key, "mime"))
        text_into(k.mime);
      break;
    case 5:
      if (is(key, "codec")) text_into(k.codec);
      break;
    case 6:
      if (is(key, "rerank")) bool_into(k.rerank);
      break;
    case 8:
      if (is(key, "required")) {
        bool_into(k.required);
      } else if (is(key, "modality")) {
        text_into(k.modality);
      } else if (is(key, "lsh_bits")) {
        return read_u32(v, k.lsh_bits, "lsh_bits");
      }
      break;
    case 9:
      if (is(key, "algorithm")) {
        text_into(k.algorithm);
      } else if (is(key, "item_type")) {
        // Unlike the plain text keys, every value under this key goes to the declaration's
        // decoder, and whatever that rejects fails the whole field.
        auto d = TypedArrayDeclaration::from_value(v);
        if (!d) return refuse(E::ItemType{std::move(d.error())});
        k.item_type = std::move(*d);
      }
      break;
    case 10:
      if (is(key, "value_type")) {
        text_into(k.value_type);
      } else if (is(key, "pack_items")) {
        return read_u32(v, k.pack_items, "pack_items");
      } else if (is(key, "chunk_size")) {
        // A negative size is refused before the cast, which would otherwise turn -1 into 2^64 - 1.
        // A value that is not an integer leaves the key unset.
        if (const auto i = v.as_integer()) {
          if (*i < 0) return refuse(E::Kind::NegativeChunkSize);
          k.chunk_size = static_cast<uint64_t>(*i);
        }
      } else if (is(key, "track_kind")) {
        if (const auto* s = v.as_text()) {
          const auto t = TrackKind::from_name(*s);
          if (!t) return refuse(E::UnknownTrackKind{*s});
          k.track_kind = *t;
        }
      } else if (is(key, "compressor")) {
        return read_hash(v, k.compressor, "compressor");
      }
      break;
    case 11:
      if (is(key, "object_kind")) {
        if (const auto* s = v.as_text()) {
          const auto o = ObjectKind::from_name(*s);
          if (!o) return refuse(E::UnknownObjectKind{*s});
          k.object_kind = *o;
        }
      }
      break;
    case 13:
      if (is(key, "spatial_index")) return read_hash(v, k.spatial_index, "spatial_index");
      break;
    case 15:
      if (is(key, "geometry_family")) {
        // Stricter than the other text keys: a value that is not text is an error here, not
        // treated as absent.
        const auto* s = v.as_text();
        if (s == nullptr) return refuse(E::Kind::GeometryFamilyNotText);
        const auto g = GeometryFamily::from_text(*s);
        if (!g) return refuse(E::Kind::InvalidGeometryFamily);
        k.geometry_family = *g;
      }
      break;
    case 16:
      if (is(key, "bucket_max_bytes")) {
        // Wrong type, negative and out of range each get their own error. The sign has to be
        // tested before the cast to uint64_t. The range check's own error is replaced by the
        // field-specific one, so the message says that an embedding field was at fault.
        const auto i = v.as_integer();
        if (!i) return refuse(E::Kind::FieldBucketMaxBytesNotInteger);
        if (*i < 0) return refuse(E::Kind::FieldBucketMaxBytesNegative);
        const auto n = static_cast<uint64_t>(*i);
        if (!schema::check_bucket_max_bytes(n)) return refuse(E::FieldBucketMaxBytes{n});
        k.bucket_max_bytes = n;
      }
      break;
    default: break;
  }
  return {};
}

// Shared by image, audio and video. Only the MIME subtype is mandatory; chunk_size and pack_items
// are passed on as they are, set or not.
template <FieldKindId K>
Result<FieldKind, SchemaError> media(const FieldKeys& k) {
  if (k.mime == nullptr) return refuse(E::MissingKey{K, "mime"});
  return FieldKind(FieldKind::Media<K>{*k.mime, k.chunk_size, k.pack_items});
}

// Needs `kind` to be non-null, which decode_field checks beforehand. Only the keys of the chosen
// kind are used: a `dim` on a text field, for instance, is range-checked by read_key, then dropped
// here, and is not written when the Schema is encoded again.
Result<FieldKind, SchemaError> kind_of(const FieldKeys& k) {
  const std::string& word = *k.kind;
  if (is(word, "scalar")) {
    if (k.value_type == nullptr) return refuse(E::MissingKey{FieldKindId::Scalar, "value_type"});
    auto t = schema::scalar_value_type_from_text(*k.value_type);
    // A value type word that scalar_value_type_from_text does not know is refused here, so a
    // Scalar kind holds a recognised type.
    return FieldKind(FieldKind::Scalar{KV_TRY(std::move(t))});
  }
  if (is(word, "image")) return media<FieldKindId::Image>(k);
  if (is(word, "audio")) return media<FieldKindId::Audio>(k);
  if (is(word, "video")) return media<FieldKindId::Video>(k);
  if (is(word, "video_item")) {
    if (k.codec == nullptr) return refuse(E::MissingKey{FieldKindId::VideoItem, "codec"});
    return FieldKind(FieldKind::VideoItem{*k.codec});
  }
  if (is(word, "text")) return FieldKind(FieldKind::Text{});
  if (is(word, "constant")) {
    if (k.modality == nullptr) return refuse(E::MissingKey{FieldKindId::Constant, "modality"});
    return FieldKind(FieldKind::Constant{*k.modality});
  }
  if (is(word, "embedding")) {
    // `dim` is the one embedding key without a fallback. A missing algorithm becomes the default
    // name, which the encoders then write out, so a map read without that key gains it when
    // written back.
    if (!k.dim) return refuse(E::MissingKey{FieldKindId::Embedding, "dim"});
    return FieldKind(FieldKind::Embedding{
        *k.dim,
        k.algorithm != nullptr ? *k.algorithm : std::string(Schema::kDefaultEmbeddingAlgorithm),
        k.lsh_bits,
        k.spatial_index,
        k.compressor,
        k.rerank.value_or(false),
        k.bucket_max_bytes,
    });
  }
  if (is(word, "array")) {
    if (!k.item_type) return refuse(E::MissingKey{FieldKindId::Array, "item_type"});
    if (!k.track_kind) return refuse(E::MissingKey{FieldKindId::Array, "track_kind"});
    if (!k.object_kind) return refuse(E::MissingKey{FieldKindId::Array, "object_kind"});
    // The three parts may each be valid and still not combine; create() refuses them when no
    // modality tag can be made from them.
    return FieldKind(FieldKind::Array{KV_TRY(ArrayFieldKind::create(*k.item_type, *k.track_kind, *k.object_kind))});
  }
  if (is(word, "geometry")) {
    if (!k.geometry_family) return refuse(E::MissingKey{FieldKindId::Geometry, "geometry_family"});
    return FieldKind(FieldKind::Geometry{*k.geometry_family});
  }
  return refuse(E::UnknownKind{word});
}

// Names that sample dicts, batch dicts and SQL results use for a row's own
// values (its anchor, the anchor list, the Timeline, the search score): a
// field under one of them could not be written or read back, so add_field
// refuses them. A stored Schema still reads as it was written.
constexpr std::array<std::string_view, 4> kReservedFieldNames = {"_anchor", "_score", "_time_anchors", "_timeline"};

// Inserts `field` unless its name is taken or its bucket_max_bytes is out
// of range.
Result<void, SchemaError> insert_field(std::set<SchemaField, FieldNameLess>& fields, SchemaField field) {
  // Fields usually arrive in name order (a decoded Schema always does): then
  // the new field goes last and one comparison finds its place.
  auto hint = fields.end();
  // When the last name is not smaller than the new one, a search finds the place. With fields "a"
  // and "c", adding "b" yields "c" as the hint, while adding "c" finds itself and is refused as a
  // duplicate.
  if (!fields.empty() && !(fields.rbegin()->name < field.name)) {
    hint = fields.lower_bound(field.name);
    if (hint != fields.end() && hint->name == field.name) {
      return refuse(E::DuplicateField{field.name});
    }
  }
  // Checked before the insertion, so a refused field leaves the set as it was. Decoded fields
  // already passed this range check in read_key; here it covers fields that come through
  // add_field.
  if (const auto* e = field.kind.get<FieldKind::Embedding>(); e != nullptr && e->bucket_max_bytes) {
    KV_TRY(schema::check_bucket_max_bytes(*e->bucket_max_bytes));
  }
  // The hint is the element that will follow the new one, or end(), so the set needs no second
  // search.
  fields.emplace_hint(hint, std::move(field));
  return {};
}

// Reads one field map.
Result<SchemaField, SchemaError> decode_field(const CborValue& value) {
  // All keys are collected before the kind is built, because the map's order does not put `kind`
  // first: in canonical order `dim` precedes it. When both `name` and `kind` are missing, the name
  // is the one reported.
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return refuse(E::Kind::FieldNotAMap);
  FieldKeys k;
  for (const auto& [key, v] : *map) {
    const std::string* name = key.as_text();
    if (name == nullptr) return refuse(E::Kind::FieldKeyNotText);
    KV_TRY(read_key(*name, v, k));
  }
  if (k.name == nullptr) return refuse(E::Kind::FieldMissingName);
  if (k.kind == nullptr) return refuse(E::Kind::FieldMissingKind);
  // A map without `required` declares a required field.
  return SchemaField{*k.name, k.required.value_or(true), KV_TRY(kind_of(k))};
}

// The keys of a field map, in canonical order.
enum FieldKey : uint8_t {
  // The enumerators index the `names` array in field_keys, so both lists must keep the same order,
  // and kFieldKeyCount must stay last to remain the count. A new key also needs its place in
  // read_key, field_map_size, encode_field and write_field.
  kDim,
  kKind,
  kMime,
  kName,
  kCodec,
  kRerank,
  kLshBits,
  kModality,
  kRequired,
  kAlgorithm,
  kItemType,
  kChunkSize,
  kCompressor,
  kPackItems,
  kTrackKind,
  kValueType,
  kObjectKind,
  kSpatialIndex,
  kGeometryFamily,
  kBucketMaxBytes,
  kFieldKeyCount,
};

// The keys as CBOR texts, built once: a field map copies each key once.
const std::array<CborValue, kFieldKeyCount>& field_keys() {
  // A function-local static: the first call builds the texts, and the language makes that
  // initialisation happen once even when threads race for it.
  static const std::array<CborValue, kFieldKeyCount> keys = [] {
    constexpr std::array<std::string_view, kFieldKeyCount> names = {
        "dim",        "kind",       "mime",        "name",          "codec",           "rerank",           "lsh_bits",
        "modality",   "required",   "algorithm",   "item_type",     "chunk_size",      "compressor",       "pack_items",
        "track_kind", "value_type", "object_kind", "spatial_index", "geometry_family", "bucket_max_bytes",
    };
    std::array<CborValue, kFieldKeyCount> out;
    for (size_t i = 0; i < kFieldKeyCount; ++i) out[i] = text(names[i]);
    return out;
  }();
  return keys;
}

// The number of keys in a field's map: kind, name, required, and the keys of
// the kind that are set.
size_t field_map_size(const FieldKind& kind) {
  // write_field puts this number in the map head before any key, so a count that differs from the
  // keys written makes the bytes unreadable. The base of four is mime, kind, name and required; an
  // image with a chunk_size but no pack_items counts 5.
  const auto media = [](const auto& x) -> size_t {
    return size_t{4} + x.chunk_size.has_value() + x.pack_items.has_value();
  };
  if (const auto* emb = kind.get<FieldKind::Embedding>()) {
    // The base of five is dim, kind, name, required and algorithm. `rerank` counts only when true,
    // matching the encoders, which leave out a false one.
    return size_t{5} + emb->rerank + emb->lsh_bits.has_value() + emb->compressor.has_value() +
           emb->spatial_index.has_value() + emb->bucket_max_bytes.has_value();
  }
  if (const auto* x = kind.get<FieldKind::Image>()) return media(*x);
  if (const auto* x = kind.get<FieldKind::Audio>()) return media(*x);
  if (const auto* x = kind.get<FieldKind::Video>()) return media(*x);
  // Kind, name and required, plus the item_type, track_kind and object_kind that every array field
  // carries.
  if (kind.get<FieldKind::Array>() != nullptr) return 6;
  // Text has no key of its own. The kinds left over each have exactly one: codec, modality,
  // value_type or geometry_family.
  return kind.id() != FieldKindId::Text ? 4 : 3;
}

// The field map with its keys in canonical order (length, then bytes).
CborValue encode_field(const SchemaField& field) {
  const auto& kind = field.kind;
  const auto* emb = kind.get<FieldKind::Embedding>();
  // Media is a separate type per kind, so the three are probed in turn. Null for any other kind,
  // which keeps the `mime` key out of the map.
  const auto media_mime = [&]() -> const std::string* {
    if (const auto* x = kind.get<FieldKind::Image>()) return &x->mime_subtype;
    if (const auto* x = kind.get<FieldKind::Audio>()) return &x->mime_subtype;
    if (const auto* x = kind.get<FieldKind::Video>()) return &x->mime_subtype;
    return nullptr;
  }();
  const auto media_fields = [&]() -> std::pair<std::optional<uint64_t>, std::optional<uint32_t>> {
    if (const auto* x = kind.get<FieldKind::Image>()) return {x->chunk_size, x->pack_items};
    if (const auto* x = kind.get<FieldKind::Audio>()) return {x->chunk_size, x->pack_items};
    if (const auto* x = kind.get<FieldKind::Video>()) return {x->chunk_size, x->pack_items};
    return {};
  }();
  const auto* array = kind.get<FieldKind::Array>();

  CborValue::Map m;
  m.reserve(field_map_size(kind));
  const auto& keys = field_keys();
  // Appends without sorting, so the sequence of put calls below is the key order of the map. A
  // call moved elsewhere breaks the canonical order and the match with write_field.
  const auto put = [&m, &keys](FieldKey key, CborValue&& v) { m.emplace_back(keys[key], std::move(v)); };

  if (emb) put(kDim, CborValue::integer(emb->dim));
  put(kKind, text(kind.word()));
  if (media_mime) put(kMime, text(*media_mime));
  put(kName, text(field.name));
  if (const auto* x = kind.get<FieldKind::VideoItem>()) put(kCodec, text(x->codec));
  // A false `rerank` is omitted, since the decoder reads a missing key as false.
  if (emb && emb->rerank) put(kRerank, CborValue::boolean(true));
  if (emb && emb->lsh_bits) put(kLshBits, CborValue::integer(*emb->lsh_bits));
  if (const auto* x = kind.get<FieldKind::Constant>()) put(kModality, text(x->modality));
  put(kRequired, CborValue::boolean(field.required));
  if (emb) put(kAlgorithm, text(emb->algorithm));
  if (array) {
    auto item = array->kind.item_type().to_value();
    // ArrayFieldKind::create accepted this declaration earlier, so a failure to encode it is
    // treated as a broken invariant and not returned to the caller.
    if (!item) panic("schema: an accepted typed-array declaration does not encode: " + item.error().display());
    put(kItemType, std::move(*item));
  }
  if (media_fields.first) put(kChunkSize, CborValue::integer(*media_fields.first));
  if (emb && emb->compressor) put(kCompressor, CborValue::bytes(emb->compressor->as_bytes()));
  if (media_fields.second) put(kPackItems, CborValue::integer(*media_fields.second));
  if (array) put(kTrackKind, text(array->kind.track_kind().as_wire_str()));
  if (const auto* x = kind.get<FieldKind::Scalar>()) put(kValueType, text(x->value_type.as_wire_str()));
  if (array) put(kObjectKind, text(array->kind.object_kind().as_wire_str()));
  if (emb && emb->spatial_index) put(kSpatialIndex, CborValue::bytes(emb->spatial_index->as_bytes()));
  if (const auto* x = kind.get<FieldKind::Geometry>()) put(kGeometryFamily, text(x->family.as_wire_str()));
  if (emb && emb->bucket_max_bytes) put(kBucketMaxBytes, CborValue::integer(*emb->bucket_max_bytes));
  return CborValue::map(std::move(m));
}

// The same field map as encode_field, written straight to `out`: the same
// keys in the same order with the same values, so the same bytes.
Result<void, CanonicalCborError> write_field(std::vector<uint8_t>& out, const SchemaField& field) {
  const auto& kind = field.kind;
  const auto* emb = kind.get<FieldKind::Embedding>();
  const std::string* media_mime = nullptr;
  std::optional<uint64_t> chunk_size;
  std::optional<uint32_t> pack_items;
  // A kind holds one alternative, so at most one of the three calls below gets a non-null pointer
  // and the others return without touching the variables.
  const auto media = [&](const auto* x) {
    if (x == nullptr) return;
    media_mime = &x->mime_subtype;
    chunk_size = x->chunk_size;
    pack_items = x->pack_items;
  };
  media(kind.get<FieldKind::Image>());
  media(kind.get<FieldKind::Audio>());
  media(kind.get<FieldKind::Video>());
  const auto* array = kind.get<FieldKind::Array>();

  // Major type 5 is a map. The length is fixed here, ahead of the entries, so each condition below
  // must agree with the one field_map_size counted.
  cbor::append_head(out, 5, field_map_size(kind));
  const auto key = [&out](std::string_view k) { cbor::append_text(out, k); };
  const auto uint = [&out](uint64_t v) { cbor::append_head(out, 0, v); };
  const auto boolean = [&out](bool b) { out.push_back(b ? 0xf5 : 0xf4); };

  // The comma operator keeps the key and its value under one `if`; a semicolon in its place would
  // write the value even when the key is skipped.
  if (emb) key("dim"), uint(emb->dim);
  key("kind"), cbor::append_text(out, kind.word());
  if (media_mime) key("mime"), cbor::append_text(out, *media_mime);
  key("name"), cbor::append_text(out, field.name);
  if (const auto* x = kind.get<FieldKind::VideoItem>()) key("codec"), cbor::append_text(out, x->codec);
  if (emb && emb->rerank) key("rerank"), boolean(true);
  if (emb && emb->lsh_bits) key("lsh_bits"), uint(*emb->lsh_bits);
  if (const auto* x = kind.get<FieldKind::Constant>()) key("modality"), cbor::append_text(out, x->modality);
  key("required"), boolean(field.required);
  if (emb) key("algorithm"), cbor::append_text(out, emb->algorithm);
  if (array) {
    auto item = array->kind.item_type().to_value();
    if (!item) panic("schema: an accepted typed-array declaration does not encode: " + item.error().display());
    // The declaration is a nested value with an order of its own, so it is encoded separately and
    // its finished bytes are copied in after the key. This is the only step of the function that
    // can return an error.
    auto bytes = cbor::to_canonical_vec(*item);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    key("item_type");
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  if (chunk_size) key("chunk_size"), uint(*chunk_size);
  if (emb && emb->compressor) key("compressor"), cbor::append_bytes(out, emb->compressor->as_bytes());
  if (pack_items) key("pack_items"), uint(*pack_items);
  if (array) key("track_kind"), cbor::append_text(out, array->kind.track_kind().as_wire_str());
  if (const auto* x = kind.get<FieldKind::Scalar>())
    key("value_type"), cbor::append_text(out, x->value_type.as_wire_str());
  if (array) key("object_kind"), cbor::append_text(out, array->kind.object_kind().as_wire_str());
  if (emb && emb->spatial_index) key("spatial_index"), cbor::append_bytes(out, emb->spatial_index->as_bytes());
  if (const auto* x = kind.get<FieldKind::Geometry>()) {
    key("geometry_family"), cbor::append_text(out, x->family.as_wire_str());
  }
  if (emb && emb->bucket_max_bytes) key("bucket_max_bytes"), uint(*emb->bucket_max_bytes);
  return {};
}

// Canonical key order: shorter first, then bytewise.
bool canonical_less(std::string_view a, std::string_view b) {
  // For example "dim" sorts before "kind" by length, and "kind" before "mime" by bytes; "b" comes
  // before "aa", unlike in plain string order.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

using SpecEntry = std::pair<const std::string, EmbeddingSpec>;

// The embedding specs in the canonical order of their names.
std::vector<const SpecEntry*> canonical_order(const std::map<std::string, EmbeddingSpec, std::less<>>& specs) {
  // The map iterates in plain string order, which would put "aa" before "b", so the entries are
  // sorted again by length first. Pointers are sorted to avoid copying the specs; they hold only
  // while the map's entries stay in place.
  std::vector<const SpecEntry*> order;
  order.reserve(specs.size());
  for (const auto& entry : specs) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return canonical_less(a->first, b->first); });
  return order;
}

}  // namespace

// ---------------------------------------------------------------------------
// SchemaError

std::string SchemaError::display() const {
  // Each case dereferences get<...>() without a null test, so the payload type named must be the
  // one belonging to that kind. There is no default label, which lets a compiler warn when a new
  // kind has no text here.
  switch (kind()) {
    case Kind::NotAMap: return "schema CBOR top-level not a map";
    case Kind::KeyNotText: return "non-string key in schema map";
    case Kind::NegativeVersion: return "schema version must be \u2265 0";
    case Kind::UnknownKey: return "unknown schema field: " + echo_bare(get<UnknownKey>()->key);
    case Kind::MissingVersion: return "schema missing version";
    case Kind::UnsupportedVersion:
      return "unsupported schema version: " + std::to_string(get<UnsupportedVersion>()->version);
    case Kind::V2MissingSpecs: return "schema v2 missing embedding_specs";
    case Kind::V2EmptySpecs: return "schema v2 embedding_specs must not be empty";
    case Kind::V1CarriesSpecs: return "schema v1 must not carry embedding_specs";
    case Kind::MissingFields: return "schema missing `fields` array";
    case Kind::SpecNameNotText: return "embedding_specs contains a non-text field name";
    case Kind::SpecRepeated: return "embedding_specs repeats field " + echo_quoted(get<SpecRepeated>()->field);
    case Kind::SpecDecode: {
      const auto* e = get<SpecDecode>();
      return "embedding_specs " + echo_quoted(e->field) + ": " + e->error.display();
    }
    case Kind::FieldNotAMap: return "schema field not a map";
    case Kind::FieldKeyNotText: return "non-string key in field map";
    case Kind::FieldMissingName: return "field missing name";
    case Kind::FieldMissingKind: return "field missing kind";
    case Kind::U32OutOfRange: return get<U32OutOfRange>()->key + " out of range";
    case Kind::HashDecode: {
      const auto* e = get<HashDecode>();
      return e->key + " multihash decode: " + e->error.display();
    }
    case Kind::ItemType: return "typed-array item_type: " + get<ItemType>()->error.display();
    case Kind::NegativeChunkSize: return "chunk_size must be \u2265 0";
    case Kind::UnknownTrackKind: return "unknown typed-array track_kind: " + echo_bare(get<UnknownTrackKind>()->name);
    case Kind::UnknownObjectKind:
      return "unknown typed-array object_kind: " + echo_bare(get<UnknownObjectKind>()->name);
    case Kind::GeometryFamilyNotText: return "geometry_family must be text";
    case Kind::InvalidGeometryFamily: return "invalid geometry: family";
    case Kind::FieldBucketMaxBytesNotInteger: return "embedding field bucket_max_bytes is not an integer";
    case Kind::FieldBucketMaxBytesNegative: return "embedding field bucket_max_bytes is not a non-negative integer";
    case Kind::FieldBucketMaxBytes: return "embedding field " + range_message(get<FieldBucketMaxBytes>()->n);
    case Kind::MissingKey: {
      const auto* e = get<MissingKey>();
      return std::string(field_kind_as_str(e->kind)) + " field missing " + e->key;
    }
    case Kind::UnknownValueType: return "unknown scalar value_type: " + echo_bare(get<UnknownValueType>()->text);
    case Kind::ArrayModality: return "typed-array field: " + get<ArrayModality>()->error.display();
    case Kind::UnknownKind: return "unknown field kind: " + echo_bare(get<UnknownKind>()->word);
    case Kind::DuplicateField: return "duplicate field name " + echo_quoted(get<DuplicateField>()->name);
    case Kind::ReservedName:
      return "field name `" + get<ReservedName>()->name +
             "` is reserved: sample dicts, batch dicts and SQL results use it";
    case Kind::NotDeclared: return "field " + echo_quoted(get<NotDeclared>()->name) + " is not declared";
    case Kind::NotAnEmbedding:
      return "field " + echo_quoted(get<NotAnEmbedding>()->name) + " is not an embedding field";
    case Kind::DimMismatch: {
      const auto* e = get<DimMismatch>();
      return "field " + echo_quoted(e->name) + " declares dim " + std::to_string(e->field_dim) +
             " but embed_spec declares dim " + std::to_string(e->spec_dim);
    }
    case Kind::BucketMaxBytesRange: return range_message(get<BucketMaxBytesRange>()->n);
    case Kind::BucketMaxBytesText:
      return "bucket_max_bytes=" + echo_bare(get<BucketMaxBytesText>()->text) +
             " is not a canonical decimal byte count";
  }
  // Reached only if kind() returns something other than the enumerators handled above.
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(SchemaError)

// ---------------------------------------------------------------------------
// ArrayFieldKind

Result<ArrayFieldKind, SchemaError> ArrayFieldKind::create(TypedArrayDeclaration item_type, TrackKind track_kind,
                                                           ObjectKind object_kind) {
  // The tag is built only to learn whether one exists and is then discarded. `item_type` is moved
  // after the test, because the test still reads it.
  if (auto tag = item_type.modality_tag(track_kind, object_kind); !tag) {
    return refuse(E::ArrayModality{std::move(tag.error())});
  }
  return ArrayFieldKind(std::move(item_type), track_kind, object_kind);
}

void ArrayFieldKind::fmt_debug(Formatter& f) const {
  f.debug_struct("ArrayFieldKind")
      .field("item_type", item_type_)
      .field("track_kind", track_kind_)
      .field("object_kind", object_kind_)
      .finish();
}

// ---------------------------------------------------------------------------
// FieldKind debug texts

void FieldKind::Geometry::fmt_debug(Formatter& f) const { f.debug_struct("Geometry").field("family", family).finish(); }
void FieldKind::Array::fmt_debug(Formatter& f) const { f.debug_tuple("Array").field(kind).finish(); }

template <FieldKindId K>
void FieldKind::Media<K>::fmt_debug(Formatter& f) const {
  // Chosen at compile time from the template argument. Anything other than Image or Audio prints
  // as "Video", so a further media kind would need its own branch.
  constexpr std::string_view name = K == FieldKindId::Image ? "Image" : K == FieldKindId::Audio ? "Audio" : "Video";
  f.debug_struct(name)
      .field("mime_subtype", mime_subtype)
      .field("chunk_size", chunk_size)
      .field("pack_items", pack_items)
      .finish();
}
// fmt_debug of the Media template is defined in this source file, so other translation units can
// link only against the instantiations listed here. Another media kind needs another line.
template struct FieldKind::Media<FieldKindId::Image>;
template struct FieldKind::Media<FieldKindId::Audio>;
template struct FieldKind::Media<FieldKindId::Video>;

void FieldKind::VideoItem::fmt_debug(Formatter& f) const { f.debug_struct("VideoItem").field("codec", codec).finish(); }
void FieldKind::Text::fmt_debug(Formatter& f) const { f.write("Text"); }
void FieldKind::Constant::fmt_debug(Formatter& f) const {
  f.debug_struct("Constant").field("modality", modality).finish();
}
void FieldKind::Embedding::fmt_debug(Formatter& f) const {
  f.debug_struct("Embedding")
      .field("dim", dim)
      .field("algorithm", algorithm)
      .field("lsh_bits", lsh_bits)
      .field("spatial_index", spatial_index)
      .field("compressor", compressor)
      .field("rerank", rerank)
      .field("bucket_max_bytes", bucket_max_bytes)
      .finish();
}
void FieldKind::Scalar::fmt_debug(Formatter& f) const {
  f.debug_struct("Scalar").field("value_type", value_type).finish();
}

void FieldKind::fmt_debug(Formatter& f) const {
  // The call must compile for every alternative of the variant, so each kind needs a fmt_debug of
  // its own.
  std::visit([&f](const auto& k) { k.fmt_debug(f); }, v_);
}

void SchemaField::fmt_debug(Formatter& f) const {
  f.debug_struct("SchemaField").field("name", name).field("required", required).field("kind", kind).finish();
}

// ---------------------------------------------------------------------------
// Schema

Result<void, SchemaError> Schema::add_field(SchemaField field) {
  // The reserved-name test lives here and not in insert_field, because decode calls insert_field
  // directly and so skips it.
  if (std::ranges::find(kReservedFieldNames, field.name) != kReservedFieldNames.end()) {
    return refuse(E::ReservedName{field.name});
  }
  return insert_field(fields_, std::move(field));
}

bool Schema::remove_field(std::string_view name) {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return false;
  fields_.erase(it);
  // The spec goes with its field. One left behind would still be encoded, and decode would then
  // refuse the result because the spec names an undeclared field.
  if (const auto spec = specs_.find(name); spec != specs_.end()) specs_.erase(spec);
  return true;
}

// Requires a declared embedding field of the same dimension, so the field must be added first. All
// checks precede the change, so a refused call keeps any earlier spec; a successful one replaces
// it.
Result<void, SchemaError> Schema::attach_embed_spec(std::string_view name, EmbeddingSpec spec) {
  const SchemaField* f = field(name);
  if (f == nullptr) return refuse(E::NotDeclared{std::string(name)});
  const auto* e = f->kind.get<FieldKind::Embedding>();
  if (e == nullptr) return refuse(E::NotAnEmbedding{std::string(name)});
  if (e->dim != spec.dim()) return refuse(E::DimMismatch{std::string(name), e->dim, spec.dim()});
  if (auto it = specs_.find(name); it != specs_.end()) {
    it->second = std::move(spec);
  } else {
    specs_.emplace(std::string(name), std::move(spec));
  }
  return {};
}

const SchemaField* Schema::field(std::string_view name) const {
  const auto it = fields_.find(name);
  // Points into a std::set, whose elements do not move: adding other fields keeps the pointer
  // valid, removing this field ends it. Null when the name is not declared.
  return it == fields_.end() ? nullptr : &*it;
}

const EmbeddingSpec* Schema::embed_spec(std::string_view name) const {
  const auto it = specs_.find(name);
  return it == specs_.end() ? nullptr : &it->second;
}

CborValue Schema::to_cbor() const {
  CborValue::Array fields;
  fields.reserve(fields_.size());
  for (const SchemaField& field : fields_) fields.push_back(encode_field(field));

  CborValue::Map top;
  // The keys "v", "fields" and "embedding_specs" have lengths 1, 6 and 15, so adding them in this
  // sequence already gives canonical order.
  top.emplace_back(text("v"), CborValue::integer(version()));
  top.emplace_back(text("fields"), CborValue::array(std::move(fields)));
  // An empty spec map is left out entirely, because decode refuses an empty map under version 2
  // and any spec map under version 1.
  if (!specs_.empty()) {
    const std::vector<const SpecEntry*> order = canonical_order(specs_);
    CborValue::Map specs;
    specs.reserve(order.size());
    for (const auto* entry : order) specs.emplace_back(text(entry->first), entry->second.value());
    top.emplace_back(text("embedding_specs"), CborValue::map(std::move(specs)));
  }
  return CborValue::map(std::move(top));
}

Result<std::vector<uint8_t>, CanonicalCborError> Schema::to_canonical_vec() const {
  std::vector<uint8_t> out;
  // Only a starting estimate to save reallocations; the vector grows as needed.
  out.reserve(16 + fields_.size() * 48);
  // Counts "v" and "fields", plus "embedding_specs" when there are specs. It has to follow the
  // same condition as the block that writes them below.
  cbor::append_head(out, 5, specs_.empty() ? 2 : 3);
  cbor::append_text(out, "v");
  cbor::append_head(out, 0, version());
  cbor::append_text(out, "fields");
  cbor::append_head(out, 4, fields_.size());
  // An array keeps its element order, so the fields are written as the set iterates them, not
  // sorted by the length-first rule that applies to map keys.
  for (const SchemaField& field : fields_) KV_TRY(write_field(out, field));
  if (!specs_.empty()) {
    const std::vector<const SpecEntry*> order = canonical_order(specs_);
    // The whole tree is checked before any map is sorted: a float in a later
    // spec is reported before a repeated key in an earlier one.
    for (const auto* entry : order) {
      if (auto r = cbor::check_value_tree(entry->second.value()); !r) return std::unexpected(std::move(r.error()));
    }
    cbor::append_text(out, "embedding_specs");
    cbor::append_head(out, 5, order.size());
    for (const auto* entry : order) {
      cbor::append_text(out, entry->first);
      // Each spec is put into canonical form on its own and its bytes are appended behind its
      // name, so no tree of the whole Schema has to be built.
      auto bytes = cbor::to_canonical_vec(entry->second.value());
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
  }
  return out;
}

Result<Schema, SchemaError> Schema::decode(const CborValue& value) {
  const CborValue::Map* top = value.as_map();
  if (top == nullptr) return refuse(E::Kind::NotAMap);

  std::optional<uint64_t> version;
  const CborValue::Array* fields = nullptr;
  const CborValue::Map* specs = nullptr;
  // This loop only records what is present, so the keys may come in any order. The top level is
  // stricter than a field map: an unknown key is refused, and so is a known key with the wrong
  // type, so a text under "v" is reported as the unknown field "v".
  for (const auto& [key, v] : *top) {
    const std::string* name = key.as_text();
    if (name == nullptr) return refuse(E::Kind::KeyNotText);
    if (is(*name, "v") && v.is_integer()) {
      const __int128 n = *v.as_integer();
      if (n < 0) return refuse(E::Kind::NegativeVersion);
      version = static_cast<uint64_t>(n);
    } else if (is(*name, "fields") && v.is_array()) {
      fields = v.as_array();
    } else if (is(*name, "embedding_specs") && v.is_map()) {
      specs = v.as_map();
    } else {
      return refuse(E::UnknownKey{*name});
    }
  }

  if (!version) return refuse(E::Kind::MissingVersion);
  // The version is settled before anything else is interpreted. The checks below tie it to the
  // specs: version 2 must carry a non-empty map, version 1 none. Testing for null first is what
  // allows the call to specs->empty().
  if (*version != 1 && *version != 2) return refuse(E::UnsupportedVersion{*version});
  if (*version == 2 && specs == nullptr) return refuse(E::Kind::V2MissingSpecs);
  if (*version == 2 && specs->empty()) return refuse(E::Kind::V2EmptySpecs);
  if (*version == 1 && specs != nullptr) return refuse(E::Kind::V1CarriesSpecs);
  if (fields == nullptr) return refuse(E::Kind::MissingFields);

  Schema schema;
  // The first bad or duplicate field ends the decoding. An empty array is accepted and gives a
  // Schema without fields.
  for (const CborValue& element : *fields) KV_TRY(insert_field(schema.fields_, KV_TRY(decode_field(element))));

  // Runs after all fields are inserted, because attach_embed_spec looks up the field and compares
  // its dimension. A spec for an undeclared or non-embedding field therefore fails the decoding.
  if (specs != nullptr) {
    for (const auto& [key, v] : *specs) {
      const std::string* name = key.as_text();
      if (name == nullptr) return refuse(E::Kind::SpecNameNotText);
      // A field has at most one spec, so a repeat is either of an attached
      // field or refused below before the next entry.
      if (schema.specs_.contains(*name)) return refuse(E::SpecRepeated{*name});
      auto spec = EmbeddingSpec::from_value(v);
      if (!spec) return refuse(E::SpecDecode{*name, std::move(spec.error())});
      KV_TRY(schema.attach_embed_spec(*name, std::move(*spec)));
    }
  }
  return schema;
}

void Schema::fmt_debug(Formatter& f) const {
  f.debug_struct("Schema")
      .field_with("fields",
                  [this](Formatter& g) {
                    auto list = g.debug_list();
                    for (const SchemaField& field : fields_) list.entry(field);
                    list.finish();
                  })
      .field_with("embedding_specs",
                  [this](Formatter& g) {
                    auto list = g.debug_list();
                    // The pair holds references, so entries are printed without copying the specs.
                    for (const auto& entry : specs_)
                      list.entry(std::pair<const std::string&, const EmbeddingSpec&>(entry.first, entry.second));
                    list.finish();
                  })
      .finish();
}

// ---------------------------------------------------------------------------
// Free helpers

namespace schema {

Result<void, SchemaError> check_bucket_max_bytes(uint64_t n) {
  // Both limits are themselves allowed.
  if (n < kMinBucketMaxBytes || n > kMaxBucketMaxBytes) return refuse(E::BucketMaxBytesRange{n});
  return {};
}

// Accepts one spelling per number: digits only, with no sign, space or leading zero. "007" is
// refused as text, while "0" passes this part and goes on to the range check.
Result<uint64_t, SchemaError> parse_bucket_max_bytes(std::string_view text) {
  const auto not_canonical = [text] { return refuse(E::BucketMaxBytesText{std::string(text)}); };
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return not_canonical();
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return not_canonical();
    // The builtins report wraparound instead of letting it pass. For "18446744073709551616" the
    // last step computes 18446744073709551610 + 6, which exceeds uint64_t, so the text is refused
    // instead of being read as 0.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      return not_canonical();
    }
  }
  KV_TRY(check_bucket_max_bytes(n));
  return n;
}

Result<ScalarValueType, SchemaError> scalar_value_type_from_text(std::string_view text) {
  const auto t = ScalarType::from_name(text);
  if (!t) return refuse(E::UnknownValueType{std::string(text)});
  return *t;
}

}  // namespace schema

}  // namespace kelvora
