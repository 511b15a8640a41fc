// Scalar indexes: the ScalarIndex object (stored under scalar-index/<hash>)
// that declares how one scalar field is indexed, and the pages of the scalar
// B-tree with their order-preserving typed keys.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

inline constexpr std::string_view kBTreeInt64Algorithm = "kelvora.btree-int64";
inline constexpr std::string_view kBTreeFloat64Algorithm = "kelvora.btree-float64";
inline constexpr std::string_view kBTreeStringAlgorithm = "kelvora.btree-string";
inline constexpr std::string_view kBitmapCategoricalAlgorithm = "kelvora.bitmap-categorical";
inline constexpr std::string_view kOrdinalMetric = "ordinal";
inline constexpr std::string_view kCategoricalMetric = "categorical";

// ---------------------------------------------------------------------------
// ScalarIndex object

struct ScalarIndexErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, UnknownField, FieldType, UnsupportedBitmapVersion,
                      UnsupportedBTreeVersion, UnsupportedAlgorithm, FanoutTooSmall, Mismatch, DuplicateField, Hash,
                      IntegerOutOfRange);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // The key, or "bitmap-categorical params: `key`", "btree params: `key`".
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedBitmapVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedBTreeVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedAlgorithm, (std::string, algorithm));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(Hash, (MultihashError, error));
  using Fields = std::variant<std::monostate, Cbor, MissingField, UnknownField, FieldType, UnsupportedBitmapVersion,
                              UnsupportedBTreeVersion, UnsupportedAlgorithm, DuplicateField, Hash>;
};

class ScalarIndexError : public ErrorFamily<ScalarIndexError, ScalarIndexErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static ScalarIndexError cbor(CanonicalCborError error);
  static ScalarIndexError missing_field(std::string name);
  static ScalarIndexError unknown_field(std::string text);
  static ScalarIndexError field_type(std::string name);
  static ScalarIndexError unsupported_bitmap_version(uint32_t v);
  static ScalarIndexError unsupported_btree_version(uint32_t v);
  static ScalarIndexError unsupported_algorithm(std::string algorithm);
  static ScalarIndexError duplicate_field(std::string name);
  static ScalarIndexError hash(MultihashError error);

  std::string display() const;
  KELVORA_ERROR_FAMILY(ScalarIndexError);
};

struct BitmapCategoricalParams {
  uint32_t version = 1;
  uint32_t cardinality_limit = 65536;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BitmapCategoricalParams&, const BitmapCategoricalParams&) = default;
};

struct BTreeParams {
  uint32_t version = 1;
  uint32_t leaf_fanout = 4096;
  uint32_t internal_fanout = 256;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BTreeParams&, const BTreeParams&) = default;
};

// The params of a ScalarIndex. Algorithms that are neither bitmap nor B-tree
// algorithms keep their params value as read (Raw) and write it back as is;
// decode sorts its map keys as the writer does, so a decoded object equals
// the one read back from its own bytes.
class ScalarIndexParams {
 public:
  enum class Form { Raw, BitmapCategorical, BTree };

  // Raw null.
  ScalarIndexParams() = default;
  ScalarIndexParams(BitmapCategoricalParams p) : v_(p) {}  // NOLINT(google-explicit-constructor)
  ScalarIndexParams(BTreeParams p) : v_(p) {}              // NOLINT(google-explicit-constructor)
  static ScalarIndexParams raw(CborValue value) {
    ScalarIndexParams p;
    p.v_.emplace<0>(std::move(value));
    return p;
  }

  Form form() const { return static_cast<Form>(v_.index()); }
  const CborValue* raw() const { return std::get_if<0>(&v_); }
  const BitmapCategoricalParams* bitmap_categorical() const { return std::get_if<1>(&v_); }
  const BTreeParams* btree() const { return std::get_if<2>(&v_); }

  // Raw(Null), BitmapCategorical { version: 1, … }, BTree { version: 1, … }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ScalarIndexParams&, const ScalarIndexParams&) = default;

 private:
  std::variant<CborValue, BitmapCategoricalParams, BTreeParams> v_;
};

// Whether `algorithm`, after its namespace, is "bitmap-categorical" (so the
// kelvora., tessal. and bare spellings all are).
bool is_bitmap_algorithm(std::string_view algorithm);
// Whether `algorithm` is exactly one of the three kelvora.btree-* tags.
bool is_btree_algorithm(std::string_view algorithm);

struct ScalarIndex {
  ScalarIndexParams params;
  // Kept as written.
  std::string algorithm;
  std::string field_name;
  // "ordinal" for B-tree indexes, "categorical" for bitmap indexes.
  std::string metric;

  // A B-tree index over `algorithm` (one of the kelvora.btree-* tags) with
  // the default fanouts: leaf 4096, internal 256, metric "ordinal".
  static ScalarIndex default_btree(std::string_view algorithm, std::string field_name);
  // The categorical bitmap index: cardinality limit 65536, metric "categorical".
  static ScalarIndex default_bitmap(std::string field_name);

  // The canonical bytes the object is stored (and addressed) as. Refuses
  // params that disagree with the algorithm and metric, and B-tree or bitmap
  // params that the decoder would refuse.
  Result<std::vector<uint8_t>, ScalarIndexError> to_canonical_cbor() const;
  static Result<ScalarIndex, ScalarIndexError> decode(ByteView bytes);

  KELVORA_DEBUG_STRUCT(ScalarIndex, params, algorithm, field_name, metric);
};

// ---------------------------------------------------------------------------
// Scalar B-tree pages and typed keys

struct ScalarBTreePageErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, Hash, NotAMap, NonStringKey, MissingField, UnknownField, DuplicateField, FieldType,
                      UnknownPageType, UnsupportedAlgorithm, ScalarTypeMismatch, ScalarDecode, NonCanonicalScalar,
                      EmptyPage, LevelTypeMismatch, EntryOrder, InvalidEntryExtent, IncompletePackRange,
                      InvalidChildBounds, KeyWidth, KeyTooLarge, LeafEntryLength, ChildEntryLength, IntegerOutOfRange,
                      PageTooLarge);

  // The fields of the kinds that carry any, one struct per kind; each
  // renders its debug form (UnknownField("key"), KeyTooLarge(9000)).
  // std::monostate for the others.
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(Hash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownPageType, (std::string, page_type));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedAlgorithm, (std::string, algorithm));
  // The CBOR reader's or encoder's text.
  KELVORA_ERROR_KIND_TUPLE(ScalarDecode, (std::string, message));
  // KeyTooLarge, PageTooLarge: the length in bytes.
  KELVORA_ERROR_KIND_TUPLE(KeyTooLarge, (uint64_t, length, 0));
  KELVORA_ERROR_KIND_TUPLE(PageTooLarge, (uint64_t, length, 0));
  using Fields = std::variant<std::monostate, Cbor, Hash, MissingField, UnknownField, DuplicateField, FieldType,
                              UnknownPageType, UnsupportedAlgorithm, ScalarDecode, KeyTooLarge, PageTooLarge>;
};

class ScalarBTreePageError : public ErrorFamily<ScalarBTreePageError, ScalarBTreePageErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static ScalarBTreePageError cbor(CanonicalCborError error);
  static ScalarBTreePageError hash(MultihashError error);
  static ScalarBTreePageError missing_field(std::string name);
  static ScalarBTreePageError unknown_field(std::string key);
  static ScalarBTreePageError duplicate_field(std::string name);
  static ScalarBTreePageError field_type(std::string name);
  static ScalarBTreePageError unknown_page_type(std::string text);
  static ScalarBTreePageError unsupported_algorithm(std::string algorithm);
  static ScalarBTreePageError scalar_decode(std::string text);
  static ScalarBTreePageError key_too_large(uint64_t len);
  static ScalarBTreePageError page_too_large(uint64_t len);

  std::string display() const;
  KELVORA_ERROR_FAMILY(ScalarBTreePageError);
};

// The key type a B-tree algorithm fixes.
enum class ScalarKeyType : uint8_t { Int64, Float64, String };

// A typed key that borrows from the value it was formed from: numeric keys
// are held inline, a string key points at the text inside the value's bytes
// (valid while those bytes are). Copies of a numeric key are independent.
class ScalarKeyRef {
 public:
  static ScalarKeyRef numeric(const std::array<uint8_t, 8>& bytes) { return ScalarKeyRef(bytes, {}, true); }
  static ScalarKeyRef text(ByteView bytes) { return ScalarKeyRef({}, bytes, false); }

  ByteView bytes() const { return numeric_ ? ByteView(inline_.data(), inline_.size()) : view_; }
  std::vector<uint8_t> to_vec() const {
    ByteView b = bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }

 private:
  ScalarKeyRef(const std::array<uint8_t, 8>& in, ByteView view, bool numeric)
      : inline_(in), view_(view), numeric_(numeric) {}
  std::array<uint8_t, 8> inline_;
  ByteView view_;
  bool numeric_;
};

// One leaf entry of a scalar B-tree page (and of an inline ScalarBucket
// Track): a value, its time extent and where its records live.
struct ScalarBucketEntry {
  // The canonical CBOR encoding of the scalar value.
  Bytes value;
  uint64_t t_start = 0;
  // t_start < t_end.
  uint64_t t_end = 0;
  // The ScalarBucket object, or the scalar pack holding the byte range below.
  Multihash bucket_address;
  // Both or neither.
  std::optional<uint32_t> pack_offset;
  std::optional<uint32_t> byte_size;

  // The length of the entry's canonical encoding (its 4- or 6-item array);
  // IncompletePackRange when only one pack field is set.
  static Result<uint64_t, ScalarBTreePageError> encoded(const ScalarBucketEntry& entry);

  KELVORA_DEBUG_STRUCT(ScalarBucketEntry, value, t_start, t_end, bucket_address, pack_offset, byte_size);
};

using ScalarBTreeLeafEntry = ScalarBucketEntry;

// One child of an internal page: the key range under it and its address.
struct ScalarBTreeInternalEntry {
  // Typed keys, not value encodings; key_min <= key_max.
  Bytes key_min;
  Bytes key_max;
  Multihash child_address;

  // The length of the entry's canonical encoding (its 3-item array).
  static uint64_t encoded(const ScalarBTreeInternalEntry& entry);

  KELVORA_DEBUG_STRUCT(ScalarBTreeInternalEntry, key_min, key_max, child_address);
};

enum class ScalarBTreePageType : uint8_t { Leaf, Internal };

// "leaf" or "internal"; the debug text is the variant name.
std::string_view scalar_btree_page_type_name(ScalarBTreePageType type);
void fmt_debug(Formatter& f, ScalarBTreePageType type);

// The entries of a page; their kind is the page's type.
class ScalarBTreeEntries {
 public:
  ScalarBTreeEntries() = default;
  ScalarBTreeEntries(std::vector<ScalarBucketEntry> leaf) : v_(std::move(leaf)) {}  // NOLINT
  ScalarBTreeEntries(std::vector<ScalarBTreeInternalEntry> internal)  // NOLINT(google-explicit-constructor)
      : v_(std::move(internal)) {}

  ScalarBTreePageType type() const { return static_cast<ScalarBTreePageType>(v_.index()); }
  size_t size() const { return v_.index() == 0 ? std::get<0>(v_).size() : std::get<1>(v_).size(); }
  bool empty() const { return size() == 0; }
  const std::vector<ScalarBucketEntry>* leaf() const { return std::get_if<0>(&v_); }
  std::vector<ScalarBucketEntry>* leaf() { return std::get_if<0>(&v_); }
  const std::vector<ScalarBTreeInternalEntry>* internal() const { return std::get_if<1>(&v_); }
  std::vector<ScalarBTreeInternalEntry>* internal() { return std::get_if<1>(&v_); }

  // Leaf([…]) or Internal([…]).
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ScalarBTreeEntries&, const ScalarBTreeEntries&) = default;

 private:
  std::variant<std::vector<ScalarBucketEntry>, std::vector<ScalarBTreeInternalEntry>> v_;
};

// One page of a scalar B-tree: a leaf (level 0) of value entries or an
// internal page (level >= 1) of child summaries.
struct ScalarBTreePage {
  static constexpr size_t kMaxEncodedLen = 65536;

  ScalarBTreeEntries entries;
  // One of the three kelvora.btree-* tags.
  std::string algorithm;
  uint32_t level = 0;

  ScalarBTreePageType type() const { return entries.type(); }

  // Checks the page: algorithm, level against type, at least one entry,
  // each entry's shape and key, and the canonical entry order.
  static Result<void, ScalarBTreePageError> validate(const ScalarBTreePage& page);
  // Validates, then writes the canonical bytes; PageTooLarge above 65536.
  static Result<std::vector<uint8_t>, ScalarBTreePageError> to_canonical_cbor(const ScalarBTreePage& page);
  // Refuses input above 65536 bytes before reading it, then decodes and
  // validates. Values and keys of the returned page share `bytes`' storage.
  static Result<ScalarBTreePage, ScalarBTreePageError> decode(const Bytes& bytes);
  // As above, over a copy of `bytes`.
  static Result<ScalarBTreePage, ScalarBTreePageError> decode(ByteView bytes);
  // (smallest key, largest key): the first key_min and last key_max of an
  // internal page, the keys of the first and last value of a leaf.
  static Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, ScalarBTreePageError> key_bounds(
      const ScalarBTreePage& page);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ScalarBTreePage&, const ScalarBTreePage&) = default;
};

namespace scalar_btree {

// The longest string key, in bytes.
inline constexpr size_t kMaxStringKey = 8192;

// The key type of one of the three B-tree tags (compared exactly);
// UnsupportedAlgorithm otherwise.
Result<ScalarKeyType, ScalarBTreePageError> parse_key_type(std::string_view algorithm);

// The typed key of a value's canonical CBOR bytes: the value must be one
// canonical item (shortest heads, shortest exact float width, nothing after
// it) of the key type; integers within int64, finite floats (both zeros give
// the key of +0.0), texts of at most 8192 bytes. A valid value is keyed
// without allocating; only refusals are worded through the general reader.
Result<ScalarKeyRef, ScalarBTreePageError> key_of(ScalarKeyType type, ByteView value);
// The same, owned, for the key type of `algorithm`.
Result<std::vector<uint8_t>, ScalarBTreePageError> decode_key(std::string_view algorithm, ByteView value);

// Keys compare bytewise; a proper prefix sorts first.
std::strong_ordering compare_keys(ByteView a, ByteView b);

namespace detail {

// The field-by-field reading of a page through the canonical reader's tree.
// ScalarBTreePage::decode reads pages in the writer's exact shape on a faster
// path and agrees with this one on every input.
Result<ScalarBTreePage, ScalarBTreePageError> decode_page_tree(ByteView bytes);

}  // namespace detail
}  // namespace scalar_btree
}  // namespace kelvora
