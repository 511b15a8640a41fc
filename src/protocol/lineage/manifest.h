// The Manifest, the root object of one dataset state: its in-memory model
// (Legacy, Paged and Lineage forms of its Tracks), the canonical writer,
// address verification and Track-entry iteration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
#include "protocol/lineage/container.h"
#include "protocol/lineage/errors.h"

namespace kelvora {

// An entry of a Legacy track list (read only). Unknown keys stay with it.
struct LegacyTrackEntry {
  Multihash address;
  Multihash timeline;
  std::string modality;  // as written; parse with ModalityTag::parse before use
  std::string kind;      // as written
  std::string role;
  std::pair<uint64_t, uint64_t> coverage;  // not checked for order
  std::optional<std::string> field;
  std::vector<std::pair<std::string, CborValue>> other;

  KELVORA_DEBUG_STRUCT(LegacyTrackEntry, address, timeline, modality, kind, role, coverage, field, other);
};

// The root of a paged Legacy track list (read only).
struct PagedTracksRoot {
  Multihash root;
  uint64_t page_count = 0;
  uint64_t total_items = 0;
  uint32_t tree_height = 0;
  uint32_t fanout = 0;
  std::vector<std::pair<std::string, CborValue>> other;

  KELVORA_DEBUG_STRUCT(PagedTracksRoot, root, page_count, total_items, tree_height, fanout, other);
};

// The Tracks of a Manifest in one of three forms; only Lineage is written.
class ManifestTracks {
 public:
  using Legacy = std::vector<LegacyTrackEntry>;
  enum class Kind { Legacy, Paged, Lineage };

  ManifestTracks() : v_(LineageContainer{}) {}
  ManifestTracks(LineageContainer c) : v_(std::move(c)) {}  // NOLINT(google-explicit-constructor)
  static ManifestTracks legacy(Legacy entries) { return ManifestTracks(Variant(std::move(entries))); }
  static ManifestTracks paged(PagedTracksRoot root) { return ManifestTracks(Variant(std::move(root))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Legacy* as_legacy() const { return std::get_if<Legacy>(&v_); }
  const PagedTracksRoot* as_paged() const { return std::get_if<PagedTracksRoot>(&v_); }
  const LineageContainer* as_lineage() const { return std::get_if<LineageContainer>(&v_); }
  LineageContainer* as_lineage() { return std::get_if<LineageContainer>(&v_); }
  Legacy* as_legacy_mut() { return std::get_if<Legacy>(&v_); }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ManifestTracks&, const ManifestTracks&) = default;

 private:
  using Variant = std::variant<Legacy, PagedTracksRoot, LineageContainer>;
  explicit ManifestTracks(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// A registry or open-field list: (text key, value) pairs; a key may repeat
// in a registry. Decoding puts them in the order encode() writes them.
using ManifestFields = std::vector<std::pair<std::string, CborValue>>;

// The unknown keys of each Legacy track entry, one list per entry in entry
// order. Decoding splits them off the entries and assembly re-attaches them
// by position.
using LegacySidecar = std::vector<ManifestFields>;

struct VerifiedParent;

namespace lineage {
// The Manifest fields other than `tracks`, as decoded from the top-level map.
struct DecodedHead {
  std::vector<Multihash> parents;
  uint64_t ts = 0;
  std::vector<Multihash> timelines;
  ManifestFields registry;
  std::optional<CborValue> space_config;
  std::string writer;
  ManifestFields extensions;
};
}  // namespace lineage

// A view of one Track entry of either form. It holds the Manifest it reads,
// so it stays valid on its own.
struct TrackEntryView {
  std::shared_ptr<const Manifest> owner;
  const Multihash* address = nullptr;
  std::string_view modality;
  const Multihash* timeline = nullptr;
  std::string_view kind;
  std::string_view role;
  std::optional<std::string_view> field;
  std::pair<uint64_t, uint64_t> coverage;
};

enum class BindingOrigin { Legacy, Active, Lineage };
// "Legacy", "active", "retained (lineage-only)".
std::string_view binding_origin_word(BindingOrigin origin);

// An iterator over the Track entries of a Manifest (see Manifest::
// visible_entries and Manifest::retained_entries). Holds the Manifest.
class TrackEntryIter {
 public:
  struct Item {
    TrackEntryView view;
    BindingOrigin origin;
  };
  struct SizeHint {
    size_t lower;
    std::optional<size_t> upper;
  };

  std::optional<Item> next();
  SizeHint size_hint() const;
  // Skips up to n items; returns how many could not be skipped.
  size_t advance_by(size_t n);
  // The item n places ahead (nth(0) is next()).
  std::optional<Item> nth(size_t n);

 private:
  friend struct Manifest;
  enum class Mode { LegacyVisible, LegacyAll, Lineage };
  TrackEntryIter(std::shared_ptr<const Manifest> owner, Mode mode, bool with_lineage);
  Item view_at(size_t pos) const;
  bool skipped(size_t pos) const;

  std::shared_ptr<const Manifest> owner_;
  Mode mode_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

namespace lineage {
// For a Legacy entry that is a derived text-index binding, the source field
// (a slice of `role`); none otherwise.
std::optional<std::string_view> is_derived_text_modality(std::string_view kind, std::string_view modality,
                                                         std::string_view role);
}  // namespace lineage

// The root object of one dataset state.
struct Manifest {
  std::vector<Multihash> parents;
  uint64_t ts = 0;
  std::vector<Multihash> timelines;
  ManifestFields registry;
  ManifestTracks tracks;
  std::optional<CborValue> space_config;
  std::string writer;
  ManifestFields extensions;

  // The Manifest's CBOR map. Legacy and Paged Manifests are read only: an
  // error, never a value.
  Result<CborValue, LineageEncodeError> to_value() const;
  // The CBOR map in canonical key order with the exact length of its
  // canonical encoding, for a publisher that writes it with cbor::
  // encode_value into a buffer of that size. The error is a display text.
  static Result<std::pair<CborValue, uint64_t>, std::string> to_canonical_bytes(const Manifest& manifest);
  // The paged form of `tracks`, given its entries in stored order
  // (Manifest::decode runs it for a paged `tracks`).
  static Result<PagedTracksRoot, lineage::DecodeError> decode_paged_root(ManifestFields entries);
  // The closed lineage container of `form`, given the entries of `tracks` in
  // stored order.
  static Result<LineageContainer, lineage::DecodeError> decode_lineage(
      LineageForm form, std::span<std::pair<std::string, CborValue>> entries);
  // Joins decoded fields into a Manifest. A Legacy form needs a sidecar with
  // one list per entry (list i becomes entry i's unknown keys); any other
  // form takes none. The registry, space_config and extensions are put in
  // the order encode() writes them (keys in canonical order, equal keys in
  // stored order, likewise in every map inside a value), so a Manifest read
  // from bytes with keys out of that order equals the one its rewrite reads
  // back as.
  static Result<Manifest, lineage::DecodeError> assemble(lineage::DecodedHead head, ManifestTracks tracks,
                                                         std::optional<LegacySidecar> sidecar);
  // Canonical CBOR bytes; the detail of an error is the encoder's text.
  Result<std::vector<uint8_t>, LineageEncodeError> encode() const;
  // The checks encode() runs on the open values before writing: registry
  // values (two levels down), space_config and extensions (one level down)
  // in that order, each refused for floats, non-text map keys and nesting the
  // reader would refuse where the value sits. A nesting failure names the
  // value: "registry value `k`: CBOR encode failed: CBOR nesting deeper than
  // 256 levels".
  Result<void, LineageEncodeError> check_open_values() const;
  // Reads stored bytes: the canonical parse, the wire and type checks of
  // every form, then for the lineage forms the form rules and the container
  // validation (lineage/validate.h).
  static Result<Manifest, lineage::DecodeError> decode(ByteView bytes);
  // The same on an already parsed value tree; consumes it.
  static Result<Manifest, lineage::DecodeError> from_value(CborValue value);
  // Re-encodes and hashes the Manifest; the address must equal `expected`.
  static Result<VerifiedParent, LineageError> verify_address(std::shared_ptr<const Manifest> manifest,
                                                             const Multihash& expected);
  // Checks open fields before a writer carries them: no Manifest key, no key
  // twice. Returns them unchanged.
  static Result<ManifestFields, LineageError> open_fields(ManifestFields fields);

  // The query-visible entries; none for a Paged Manifest.
  static std::optional<TrackEntryIter> visible_entries(std::shared_ptr<const Manifest> manifest);
  // Every retained entry with its origin; none for a Paged Manifest.
  static std::optional<TrackEntryIter> retained_entries(std::shared_ptr<const Manifest> manifest);

  KELVORA_DEBUG_STRUCT(Manifest, parents, ts, timelines, registry, tracks, space_config, writer, extensions);
};

// A Manifest proven to be stored under `address`.
struct VerifiedParent {
  std::shared_ptr<const Manifest> manifest;
  Multihash address;
};

}  // namespace kelvora
