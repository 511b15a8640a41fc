// Tombstone objects (stored under tombstones/<hash>): the legacy
// TombstoneList, the paged TombstoneIndex root and its TombstonePages, the
// kind probe that tells them apart and the dispatch of a tombstone head to
// its decoder.
#pragma once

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

inline constexpr std::string_view kTombstoneListV1Kind = "kelvora.tombstone-list.v1";
inline constexpr std::string_view kTombstoneListV2Kind = "kelvora.tombstone-list.v2";
inline constexpr std::string_view kTombstoneIndexKind = "kelvora.tombstone-index.v1";
inline constexpr std::string_view kTombstonePageKind = "kelvora.tombstone-page.v1";

class TombstoneListError;
class TombstoneIndexError;

// ---------------------------------------------------------------------------
// Records

// One deletion.
struct TombstoneEntry {
  uint64_t anchor = 0;
  // 0 when the object carries none.
  uint64_t deleted_at = 0;
  // Any length in a list; at most 256 bytes in a page.
  std::optional<std::string> reason;

  KELVORA_DEBUG_STRUCT(TombstoneEntry, anchor, deleted_at, reason);
};

// A node of the legacy tombstone DAG. Read only; nothing writes lists.
struct TombstoneList {
  // Strictly increasing by anchor.
  std::vector<TombstoneEntry> anchors;
  // Earlier tombstone objects (lists or index roots), as stored: they may
  // repeat and come in any order.
  std::vector<Multihash> parents;
  // 0 when the object carries none.
  uint64_t issued_at = 0;
  // The Timeline of a version-2 list; none for version 1.
  std::optional<Multihash> timeline;

  uint32_t version() const { return timeline ? 2 : 1; }

  static Result<TombstoneList, TombstoneListError> decode(ByteView bytes);

  KELVORA_DEBUG_STRUCT(TombstoneList, anchors, parents, issued_at, timeline);
};

// The summary of one page as its parent (or the root object) records it.
struct TombstoneSummary {
  // Smallest and largest anchor of the subtree; min <= max.
  uint64_t min = 0;
  uint64_t max = 0;
  // Entries in the subtree; at least 1.
  uint64_t count = 0;
  // 0 for a leaf page.
  uint8_t level = 0;
  // The page's address.
  Multihash hash;

  KELVORA_DEBUG_STRUCT(TombstoneSummary, min, max, count, level, hash);
};

// The content of a page: leaf entries or internal children.
class TombstonePageBody {
 public:
  TombstonePageBody(std::vector<TombstoneEntry> entries) : v_(std::move(entries)) {}  // NOLINT
  TombstonePageBody(std::vector<TombstoneSummary> children)  // NOLINT(google-explicit-constructor)
      : v_(std::move(children)) {}

  bool is_leaf() const { return v_.index() == 0; }
  const std::vector<TombstoneEntry>* entries() const { return std::get_if<0>(&v_); }
  const std::vector<TombstoneSummary>* children() const { return std::get_if<1>(&v_); }

  // Leaf([…]) or Internal([…]).
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TombstonePageBody&, const TombstonePageBody&) = default;

 private:
  std::variant<std::vector<TombstoneEntry>, std::vector<TombstoneSummary>> v_;
};

// One page of a paged tombstone index. Built only through validate() or
// decode(), so a page in hand obeys the page rules.
class TombstonePage {
 public:
  static constexpr size_t kMaxEncodedLen = 65536;
  static constexpr size_t kMaxFanout = 128;
  static constexpr size_t kMaxReasonLen = 256;

  // Leaf body: 1 to 128 entries, reasons of at most 256 bytes, anchors
  // strictly increasing; the level must be 0. Internal body: level 1 to 255,
  // 2 to 128 children one level down, each non-empty and not inverted, in
  // strictly increasing, disjoint order.
  static Result<TombstonePage, TombstoneIndexError> validate(uint8_t level, TombstonePageBody body);
  // Refuses input above 65536 bytes before reading it.
  static Result<TombstonePage, TombstoneIndexError> decode(ByteView bytes);
  // The canonical bytes; PageTooLarge above 65536.
  Result<std::vector<uint8_t>, TombstoneIndexError> to_canonical_cbor() const;

  uint8_t level() const { return level_; }
  const TombstonePageBody& body() const { return body_; }
  bool is_leaf() const { return body_.is_leaf(); }

  // The summary a parent records for this page stored at `hash`: first and
  // last anchor and entry count of a leaf; the first child's min, the last
  // child's max and the children's summed counts of an internal page. None
  // when those counts overflow 64 bits.
  std::optional<TombstoneSummary> summary(const Multihash& hash) const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TombstonePage&, const TombstonePage&) = default;

 private:
  TombstonePage(uint8_t level, TombstonePageBody body) : level_(level), body_(std::move(body)) {}
  uint8_t level_;
  TombstonePageBody body_;
};

// The root object of a paged tombstone index.
class TombstoneIndex {
 public:
  // Sorts the parents; refuses two equal parents (DuplicateParent) and a root
  // summary with count 0 or max < min (BadChildSummary).
  static Result<TombstoneIndex, TombstoneIndexError> create(Multihash timeline, std::optional<TombstoneSummary> root,
                                                            std::vector<Multihash> parents, uint64_t issued_at);
  static Result<TombstoneIndex, TombstoneIndexError> decode(ByteView bytes);
  Result<std::vector<uint8_t>, TombstoneIndexError> to_canonical_cbor() const;

  // The root page's summary; none for an index without entries.
  const std::optional<TombstoneSummary>& root() const { return root_; }
  // Earlier tombstone heads, strictly increasing by their bytes.
  const std::vector<Multihash>& parents() const { return parents_; }
  uint64_t issued_at() const { return issued_at_; }
  const Multihash& timeline() const { return timeline_; }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TombstoneIndex&, const TombstoneIndex&) = default;

 private:
  TombstoneIndex(std::optional<TombstoneSummary> root, std::vector<Multihash> parents, uint64_t issued_at,
                 Multihash timeline)
      : root_(std::move(root)), parents_(std::move(parents)), issued_at_(issued_at), timeline_(timeline) {}
  std::optional<TombstoneSummary> root_;
  std::vector<Multihash> parents_;
  uint64_t issued_at_;
  Multihash timeline_;
};

// ---------------------------------------------------------------------------
// Errors

struct TombstoneListErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, Multihash, UnknownKind, WrongShape, UnsortedAnchors, DuplicateAnchor);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(UnknownKind, (std::string, kind));
  // One of the fixed shape texts ("missing kind", "anchor not int", …).
  KELVORA_ERROR_KIND_TUPLE(WrongShape, (std::string, shape));
  using Fields = std::variant<std::monostate, Cbor, Multihash, UnknownKind, WrongShape>;
};

class TombstoneListError : public ErrorFamily<TombstoneListError, TombstoneListErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TombstoneListError cbor(CanonicalCborError error);
  static TombstoneListError multihash(MultihashError error);
  static TombstoneListError unknown_kind(std::string kind);
  static TombstoneListError wrong_shape(std::string_view text);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TombstoneListError);
};

struct TombstoneIndexErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, Multihash, UnknownKind, UnknownField, DuplicateField, MissingField, WrongShape,
                      UnsortedEntries, UnsortedParents, DuplicateParent, OverlappingChildren, BadChildSummary,
                      BadChildLevel, ReasonTooLong, PageTooLarge);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(UnknownKind, (std::string, kind));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // One of the fixed shape texts ("expected map", "page level exceeds u8", …).
  KELVORA_ERROR_KIND_TUPLE(WrongShape, (std::string, shape));
  // The input length.
  KELVORA_ERROR_KIND_TUPLE(PageTooLarge, (uint64_t, length, 0));
  using Fields = std::variant<std::monostate, Cbor, Multihash, UnknownKind, UnknownField, DuplicateField, MissingField,
                              WrongShape, PageTooLarge>;
};

class TombstoneIndexError : public ErrorFamily<TombstoneIndexError, TombstoneIndexErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TombstoneIndexError cbor(CanonicalCborError error);
  static TombstoneIndexError multihash(MultihashError error);
  static TombstoneIndexError unknown_kind(std::string kind);
  static TombstoneIndexError unknown_field(std::string key);
  static TombstoneIndexError duplicate_field(std::string key);
  static TombstoneIndexError missing_field(std::string name);
  static TombstoneIndexError wrong_shape(std::string_view text);
  static TombstoneIndexError page_too_large(uint64_t len);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TombstoneIndexError);
};

// ---------------------------------------------------------------------------
// Kind probe and head dispatch

// What a tombstone object's kind text names.
enum class TombstoneObjectKind : uint8_t {
  // "kelvora.tombstone-list.v2", or a kind equal to
  // "kelvora.tombstone-list.v1" after its namespace (legacy tessal. and bare
  // spellings included): read with TombstoneList::decode.
  List,
  // "kelvora.tombstone-index.v1": read with TombstoneIndex::decode.
  Index,
  // "kelvora.tombstone-page.v1": reached only through summaries, never a
  // head or a parent.
  Page,
  Unknown,
};

// A tombstone head, decoded: a list or an index root.
using TombstoneHead = std::variant<TombstoneList, TombstoneIndex>;

// Why a tombstone head could not be decoded, by stage: its kind could not be
// read, its kind names no head, or its decoder refused it.
struct TombstoneHeadErrorSpec {
  KELVORA_ERROR_KINDS(ReadKind, UnknownKind, List, Index);

  KELVORA_ERROR_KIND_TUPLE(ReadKind, (TombstoneIndexError, error));
  // An UnknownKind error carrying the kind text.
  KELVORA_ERROR_KIND_TUPLE(UnknownKind, (TombstoneIndexError, error));
  KELVORA_ERROR_KIND_TUPLE(List, (TombstoneListError, error));
  KELVORA_ERROR_KIND_TUPLE(Index, (TombstoneIndexError, error));
  using Fields = std::variant<std::monostate, ReadKind, UnknownKind, List, Index>;
};

class TombstoneHeadError : public ErrorFamily<TombstoneHeadError, TombstoneHeadErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TombstoneHeadError read_kind(TombstoneIndexError e);
  static TombstoneHeadError unknown_kind(std::string kind);
  static TombstoneHeadError list(TombstoneListError e);
  static TombstoneHeadError index(TombstoneIndexError e);

  // The wrapped error's display text.
  std::string display() const;
  KELVORA_ERROR_FAMILY(TombstoneHeadError);
};

// Tags equal after their namespace: the text behind the first "." of each
// (the whole text when there is none). Defined with the spatial index.
bool algorithm_name_eq(std::string_view a, std::string_view b);

namespace tombstone {

// The kind text of a tombstone object: canonical checks, then the map's one
// text `kind`; every other key is ignored.
Result<std::string, TombstoneIndexError> read_kind(ByteView bytes);

// The one dispatch rule for tombstone kinds; every reader of a tombstone
// head or parent chooses its decoder with it.
TombstoneObjectKind object_kind(std::string_view kind);

// read_kind, then the decoder object_kind names. A page or an unknown kind
// is refused (UnknownKind), as neither can be a head or a parent.
Result<TombstoneHead, TombstoneHeadError> decode_head(ByteView bytes);

}  // namespace tombstone

namespace tombstone_index {

// The summary map {min, max, count, level, hash} of one summary.
CborValue encode_entries(const TombstoneSummary& summary);

namespace detail {

// The reference readings: the plain reader's tree, walked field by field.
// TombstonePage::decode and tombstone::read_kind take faster paths for the
// writer's exact shape and agree with these on every input.
Result<TombstonePage, TombstoneIndexError> decode_page_tree(ByteView bytes);
Result<std::string, TombstoneIndexError> read_kind_tree(ByteView bytes);
// The reference writing through the value tree; TombstonePage's
// to_canonical_cbor writes the same bytes directly.
Result<std::vector<uint8_t>, TombstoneIndexError> encode_page_tree(const TombstonePage& page);

}  // namespace detail
}  // namespace tombstone_index
}  // namespace kelvora
