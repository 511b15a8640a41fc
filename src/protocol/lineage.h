// The Manifest and its lineage container: the in-memory model, the canonical
// writer, address verification, Track-entry iteration, and the error
// vocabulary of lineage checks (LineageError, lineage::DecodeError,
// CheckpointError).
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

#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

namespace lineage {

// The check at which a lineage container was refused, in the order checks run.
enum class ValidationStage {
  WireOrType,
  OrderingOrDuplicate,
  BindingSetCollision,
  EdgeStructure,
  RoleAgreement,
  AcyclicityOrClosure,
};
std::string_view stage_name(ValidationStage stage);
void fmt_debug(Formatter& f, ValidationStage stage);

// Where a refusal arose: a structural stage, or the registry agreement check.
// Debug text: "Stage(WireOrType)" or "RegistryAgreement".
class ValidationSite {
 public:
  enum class Kind { Stage, RegistryAgreement };
  static ValidationSite stage(ValidationStage s) { return ValidationSite(Kind::Stage, s); }
  static ValidationSite registry_agreement() {
    return ValidationSite(Kind::RegistryAgreement, ValidationStage::WireOrType);
  }
  Kind kind() const { return kind_; }
  // Meaningful for Kind::Stage only.
  ValidationStage stage_kind() const { return stage_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ValidationSite&, const ValidationSite&) = default;

 private:
  ValidationSite(Kind kind, ValidationStage stage) : kind_(kind), stage_(stage) {}
  Kind kind_;
  ValidationStage stage_;
};

// An oversized lineage container.
struct ContainerTooLarge {
  uint64_t actual_bytes = 0;
  uint64_t limit_bytes = 0;
  // The form's text, e.g. "lineage-v1".
  std::string form;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ContainerTooLarge&, const ContainerTooLarge&) = default;
};

// The refusal of Manifest decoding, lineage container decoding or lineage
// validation. Displays as "[<site debug>] <detail>".
struct DecodeError {
  ValidationSite at = ValidationSite::stage(ValidationStage::WireOrType);
  std::string detail;
  std::optional<ContainerTooLarge> kind;

  static DecodeError at_stage(ValidationStage stage, std::string detail) {
    return DecodeError{ValidationSite::stage(stage), std::move(detail), std::nullopt};
  }
  static DecodeError registry_agreement(std::string detail) {
    return DecodeError{ValidationSite::registry_agreement(), std::move(detail), std::nullopt};
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The size limit of a canonical lineage container, in bytes (1 MiB).
inline constexpr uint64_t kContainerLimitBytes = 1048576;

}  // namespace lineage

// Encoding a Manifest or its lineage failed. One kind: Cbor, whose detail is
// the encoder's message.
class LineageEncodeError {
 public:
  enum class Kind { Cbor };
  static LineageEncodeError cbor(std::string detail) { return LineageEncodeError(std::move(detail)); }
  Kind kind() const { return Kind::Cbor; }
  const std::string& detail() const { return detail_; }
  // "canonical CBOR encoding failed: {}"
  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const LineageEncodeError&, const LineageEncodeError&) = default;

 private:
  explicit LineageEncodeError(std::string detail) : detail_(std::move(detail)) {}
  std::string detail_;
};

// The error of lineage container, registry patch, seed, merge fusion and
// structural checks.
class LineageError {
 public:
  enum class Kind {
    Modality,
    TrackKind,
    Coverage,
    DuplicateKey,
    KnownKeyAsExtension,
    NonTextKey,
    SpaceConfigNotMap,
    Registry,
    RegistryPatchDuplicateUpsert,
    RegistryPatchDuplicateRemoval,
    RegistryPatchUpsertAndRemove,
    RegistryPatchRemovalMissed,
    RegistryPatchAmbiguousKey,
    AmbiguousIndexBinding,
    SharedIndexedModality,
    ActiveBindingAbsent,
    ContainerTooLarge,
    Encode,
    ParentAbsent,
    SeedIndexOutOfRange,
    ActiveIndexDuplicate,
    SeedSelfEdge,
    SeedChildHasTwoParents,
    ActiveLogicalCollision,
    ConflictingEdge,
    ConflictingNode,
    SeedNodesDropped,
    EdgeCycle,
    TimelineMissing,
    ParentHashMismatch,
    FusedIdentityNotNew,
    FusedRoleDisagreement,
    DeleteModifyConflict,
    DivergenceUnresolved,
    RegistryAliasConflict,
    SpuriousRegistryResolution,
    SpuriousFusedDecision,
    DuplicateFusedDecision,
    IllegalFusion,
    RegistryConflict,
    RetainedStateConflict,
    Validation,
  };

  static LineageError modality(std::string tag, std::string detail) { return texts(Kind::Modality, {tag, detail}); }
  static LineageError track_kind(std::string kind) { return texts(Kind::TrackKind, {kind}); }
  static LineageError coverage(uint64_t t_min, uint64_t t_max) { return numbers(Kind::Coverage, {t_min, t_max}); }
  static LineageError duplicate_key(std::string key, std::string within) {
    return texts(Kind::DuplicateKey, {key, within});
  }
  static LineageError known_key_as_extension(std::string key) { return texts(Kind::KnownKeyAsExtension, {key}); }
  static LineageError non_text_key(std::string within) { return texts(Kind::NonTextKey, {within}); }
  static LineageError space_config_not_map() { return texts(Kind::SpaceConfigNotMap, {}); }
  static LineageError registry(std::string detail) { return texts(Kind::Registry, {detail}); }
  static LineageError registry_patch_duplicate_upsert(std::string key) {
    return texts(Kind::RegistryPatchDuplicateUpsert, {key});
  }
  static LineageError registry_patch_duplicate_removal(std::string key) {
    return texts(Kind::RegistryPatchDuplicateRemoval, {key});
  }
  static LineageError registry_patch_upsert_and_remove(std::string key) {
    return texts(Kind::RegistryPatchUpsertAndRemove, {key});
  }
  static LineageError registry_patch_removal_missed(std::string key) {
    return texts(Kind::RegistryPatchRemovalMissed, {key});
  }
  static LineageError registry_patch_ambiguous_key(std::string key, uint64_t occurrences) {
    LineageError e = texts(Kind::RegistryPatchAmbiguousKey, {key});
    e.numbers_ = {occurrences};
    return e;
  }
  static LineageError ambiguous_index_binding(std::string modalities) {
    return texts(Kind::AmbiguousIndexBinding, {modalities});
  }
  static LineageError shared_indexed_modality(std::string modality, std::string fields) {
    return texts(Kind::SharedIndexedModality, {modality, fields});
  }
  static LineageError active_binding_absent(std::string operation, std::string identity) {
    return texts(Kind::ActiveBindingAbsent, {operation, identity});
  }
  static LineageError container_too_large(uint64_t actual_bytes, uint64_t limit_bytes) {
    return numbers(Kind::ContainerTooLarge, {actual_bytes, limit_bytes});
  }
  // Keeps the encoder's error; displays its text alone.
  static LineageError encode(LineageEncodeError source) { return texts(Kind::Encode, {source.detail()}); }
  static LineageError parent_absent(std::string parent) { return texts(Kind::ParentAbsent, {parent}); }
  static LineageError seed_index_out_of_range(uint64_t index, uint64_t len) {
    return numbers(Kind::SeedIndexOutOfRange, {index, len});
  }
  static LineageError active_index_duplicate(uint64_t index) { return numbers(Kind::ActiveIndexDuplicate, {index}); }
  static LineageError seed_self_edge(uint64_t index) { return numbers(Kind::SeedSelfEdge, {index}); }
  static LineageError seed_child_has_two_parents(uint64_t index) {
    return numbers(Kind::SeedChildHasTwoParents, {index});
  }
  static LineageError active_logical_collision(std::string field) {
    return texts(Kind::ActiveLogicalCollision, {field});
  }
  static LineageError conflicting_edge(std::string child) { return texts(Kind::ConflictingEdge, {child}); }
  static LineageError conflicting_node(std::string identity) { return texts(Kind::ConflictingNode, {identity}); }
  static LineageError seed_nodes_dropped(std::vector<std::string> identities) {
    return LineageError(Kind::SeedNodesDropped, std::move(identities), {});
  }
  static LineageError edge_cycle() { return texts(Kind::EdgeCycle, {}); }
  static LineageError timeline_missing(std::string timeline) { return texts(Kind::TimelineMissing, {timeline}); }
  static LineageError parent_hash_mismatch(std::string declared, std::string actual) {
    return texts(Kind::ParentHashMismatch, {declared, actual});
  }
  static LineageError fused_identity_not_new(std::string field) { return texts(Kind::FusedIdentityNotNew, {field}); }
  static LineageError fused_role_disagreement(std::string field, std::string trunk, std::string branch) {
    return texts(Kind::FusedRoleDisagreement, {field, trunk, branch});
  }
  static LineageError delete_modify_conflict(std::string field) { return texts(Kind::DeleteModifyConflict, {field}); }
  static LineageError divergence_unresolved(std::string field) { return texts(Kind::DivergenceUnresolved, {field}); }
  static LineageError registry_alias_conflict(std::string keys) { return texts(Kind::RegistryAliasConflict, {keys}); }
  static LineageError spurious_registry_resolution(std::string key) {
    return texts(Kind::SpuriousRegistryResolution, {key});
  }
  static LineageError spurious_fused_decision(std::string field) {
    return texts(Kind::SpuriousFusedDecision, {field});
  }
  static LineageError duplicate_fused_decision(std::string field) {
    return texts(Kind::DuplicateFusedDecision, {field});
  }
  static LineageError illegal_fusion(std::string field, std::string detail) {
    return texts(Kind::IllegalFusion, {field, detail});
  }
  static LineageError registry_conflict() { return texts(Kind::RegistryConflict, {}); }
  static LineageError retained_state_conflict(std::string key) { return texts(Kind::RetainedStateConflict, {key}); }
  static LineageError validation(lineage::DecodeError source) {
    LineageError e(Kind::Validation, {}, {});
    e.validation_ = std::move(source);
    return e;
  }

  Kind kind() const { return kind_; }
  // Text fields in debug order (e.g. DuplicateKey: key, within); for
  // SeedNodesDropped the identities; for Encode the encoder's message.
  const std::vector<std::string>& text_fields() const { return texts_; }
  // Number fields in debug order.
  const std::vector<uint64_t>& number_fields() const { return numbers_; }
  // Encode only.
  std::optional<LineageEncodeError> encode_error() const;
  // Validation only.
  const std::optional<lineage::DecodeError>& validation_error() const { return validation_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const LineageError&, const LineageError&) = default;

 private:
  LineageError(Kind kind, std::vector<std::string> texts, std::vector<uint64_t> numbers)
      : kind_(kind), texts_(std::move(texts)), numbers_(std::move(numbers)) {}
  static LineageError texts(Kind kind, std::vector<std::string> t) { return LineageError(kind, std::move(t), {}); }
  static LineageError numbers(Kind kind, std::vector<uint64_t> n) { return LineageError(kind, {}, std::move(n)); }

  Kind kind_;
  std::vector<std::string> texts_;
  std::vector<uint64_t> numbers_;
  std::optional<lineage::DecodeError> validation_;
};

// The error of decided sets and backfill-claim succession.
class BackfillClaimError {
 public:
  enum class Kind {
    EmptyRange,
    NonCanonicalRanges,
    DuplicateBasisAnchor,
    RangeBeyondBasis,
    StateContradiction,
    ConflictingTargetRecords,
    UndecidedTargetRecord,
    DecidedSetShrinks,
    OrdinalFlipped,
    BasisChanged,
    TargetChanged,
    MergeConflict,
    MalformedDecidedSet,
  };

  static BackfillClaimError empty_range(uint64_t start, uint64_t end) {
    return BackfillClaimError(Kind::EmptyRange, {}, {start, end});
  }
  // `reason`: "ranges must be strictly increasing by start", "ranges must
  // not overlap" or "adjacent ranges must be coalesced".
  static BackfillClaimError non_canonical_ranges(uint64_t index, std::string reason) {
    return BackfillClaimError(Kind::NonCanonicalRanges, {std::move(reason)}, {index});
  }
  static BackfillClaimError duplicate_basis_anchor(uint64_t anchor) {
    return BackfillClaimError(Kind::DuplicateBasisAnchor, {}, {anchor});
  }
  static BackfillClaimError range_beyond_basis(uint64_t end, uint64_t count) {
    return BackfillClaimError(Kind::RangeBeyondBasis, {}, {end, count});
  }
  static BackfillClaimError state_contradiction(std::string state, uint64_t decided, uint64_t total,
                                                std::string detail) {
    return BackfillClaimError(Kind::StateContradiction, {std::move(state), std::move(detail)}, {decided, total});
  }
  static BackfillClaimError conflicting_target_records(uint64_t anchor) {
    return BackfillClaimError(Kind::ConflictingTargetRecords, {}, {anchor});
  }
  static BackfillClaimError undecided_target_record(uint64_t ordinal) {
    return BackfillClaimError(Kind::UndecidedTargetRecord, {}, {ordinal});
  }
  static BackfillClaimError decided_set_shrinks(uint64_t ordinal) {
    return BackfillClaimError(Kind::DecidedSetShrinks, {}, {ordinal});
  }
  // `from` and `to`: the ordinal's state words before and after.
  static BackfillClaimError ordinal_flipped(uint64_t ordinal, std::string from, std::string to) {
    return BackfillClaimError(Kind::OrdinalFlipped, {std::move(from), std::move(to)}, {ordinal});
  }
  static BackfillClaimError basis_changed() { return BackfillClaimError(Kind::BasisChanged, {}, {}); }
  static BackfillClaimError target_changed() { return BackfillClaimError(Kind::TargetChanged, {}, {}); }
  static BackfillClaimError merge_conflict(uint64_t ordinal, std::string detail) {
    return BackfillClaimError(Kind::MergeConflict, {std::move(detail)}, {ordinal});
  }
  static BackfillClaimError malformed_decided_set(std::string detail) {
    return BackfillClaimError(Kind::MalformedDecidedSet, {std::move(detail)}, {});
  }

  Kind kind() const { return kind_; }
  const std::vector<std::string>& text_fields() const { return texts_; }
  const std::vector<uint64_t>& number_fields() const { return numbers_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BackfillClaimError&, const BackfillClaimError&) = default;

 private:
  BackfillClaimError(Kind kind, std::vector<std::string> texts, std::vector<uint64_t> numbers)
      : kind_(kind), texts_(std::move(texts)), numbers_(std::move(numbers)) {}
  Kind kind_;
  std::vector<std::string> texts_;
  std::vector<uint64_t> numbers_;
};

// The error of the ingest checkpoint planners; LineageContainer::encode
// reports an encoder failure as Encoding.
class CheckpointError {
 public:
  enum class Kind { Unsupported, Lineage, Encoding };
  static CheckpointError unsupported(std::string detail) { return CheckpointError(Kind::Unsupported, std::move(detail)); }
  CheckpointError(LineageError source)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Lineage), lineage_(std::move(source)) {}
  static CheckpointError encoding(std::string detail) { return CheckpointError(Kind::Encoding, std::move(detail)); }

  Kind kind() const { return kind_; }
  // Unsupported, Encoding.
  const std::string& detail() const { return detail_; }
  // Lineage only.
  const std::optional<LineageError>& lineage_error() const { return lineage_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const CheckpointError&, const CheckpointError&) = default;

 private:
  CheckpointError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<LineageError> lineage_;
};

// ---------------------------------------------------------------------------
// The in-memory model

// The identity of a binding. Equal when all four members are equal.
struct BindingRef {
  std::string field;
  Multihash timeline;
  std::string modality;
  Multihash address;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BindingRef&, const BindingRef&) = default;
};

// One Track binding of a Manifest: which Track a field's data lives in, on
// which Timeline, under which modality, of which kind and coverage.
struct TrackEntry {
  std::string field;
  // Multihash of the Timeline's Genesis.
  Multihash timeline;
  // The modality tag text, as bound.
  std::string modality;
  // Multihash of the Track object.
  Multihash address;
  // TrackKind wire word: "continuous", "event" or "constant".
  std::string kind;
  // "base", or "layer-of:" followed by the base32 address of the parent Track.
  std::string role;
  // Half-open [t_min, t_max) in nanoseconds.
  std::pair<uint64_t, uint64_t> coverage;

  // A new binding's identity. The modality must parse as a modality tag
  // (LineageError::Modality otherwise) and is kept as given. Kind, role and
  // coverage are left empty for with_kind and the lineage builder.
  static Result<TrackEntry, LineageError> create(Multihash timeline, std::string field, std::string modality,
                                                 Multihash address);
  // Sets the kind word ("event", "constant" or "continuous", else
  // LineageError::TrackKind) and the coverage (t_min < t_max, else
  // LineageError::Coverage).
  Result<TrackEntry, LineageError> with_kind(std::string kind_word, uint64_t t_min, uint64_t t_max) &&;
  Result<TrackEntry, LineageError> with_kind(std::string kind_word, uint64_t t_min, uint64_t t_max) const&;

  BindingRef ref() const { return BindingRef{field, timeline, modality, address}; }
  bool same_binding(const BindingRef& r) const {
    return field == r.field && timeline == r.timeline && modality == r.modality && address == r.address;
  }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TrackEntry&, const TrackEntry&) = default;
};

// The byte string timeline ‖ 0 ‖ field ‖ 0 ‖ modality ‖ 0 ‖ address that
// orders bindings.
struct BindingOrderKey {
  static std::vector<uint8_t> of(const BindingRef& ref);
  static std::vector<uint8_t> of(const TrackEntry& entry);
};

// The container versions. The form names skip the number 3.
enum class LineageForm { V1, V2, V4, V5 };
std::string_view form_text(LineageForm form);
std::optional<LineageForm> form_from_text(std::string_view text);
void fmt_debug(Formatter& f, LineageForm form);
// lineage-v2 and lineage-v4.
inline bool form_has_backfill_claims(LineageForm f) { return f == LineageForm::V2 || f == LineageForm::V4; }
inline bool form_has_origins(LineageForm f) { return f == LineageForm::V5; }

struct LayerEdge {
  BindingRef child;
  BindingRef exact_parent;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const LayerEdge&, const LayerEdge&) = default;
};

enum class BackfillState { NotStarted, Partial, Complete };
// "not-started", "partial", "complete".
std::string_view backfill_state_text(BackfillState state);
std::optional<BackfillState> backfill_state_from_text(std::string_view text);
void fmt_debug(Formatter& f, BackfillState state);

struct BackfillClaim {
  BindingRef target;
  BindingRef basis;
  BackfillState state = BackfillState::NotStarted;
  Multihash decided_ref;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BackfillClaim&, const BackfillClaim&) = default;
};

struct OriginClaim {
  BindingRef child;
  BindingRef ancestor;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const OriginClaim&, const OriginClaim&) = default;
};

struct Manifest;

// The "tracks" value of a Lineage Manifest. Claims of a list the form does
// not carry are not written.
struct LineageContainer {
  LineageForm form = LineageForm::V1;
  std::vector<TrackEntry> active;
  std::vector<TrackEntry> lineage;
  std::vector<LayerEdge> edges;
  std::vector<BackfillClaim> backfill_claims;
  std::vector<OriginClaim> origins;

  // The container's CBOR map: "form", the bindings and edges, and the claim
  // list of the form. Lists keep their order in memory.
  static CborValue to_value(LineageForm form, const std::vector<TrackEntry>& active,
                            const std::vector<TrackEntry>& lineage, const std::vector<LayerEdge>& edges,
                            const std::vector<BackfillClaim>& backfill_claims,
                            const std::vector<OriginClaim>& origins);
  CborValue to_value() const { return to_value(form, active, lineage, edges, backfill_claims, origins); }
  // Length of the canonical encoding; an encoder failure is Encoding.
  Result<uint64_t, CheckpointError> encoded_len() const;
  // encoded_len() of a Lineage Manifest's container; Encoding for a Legacy or
  // Paged Manifest.
  static Result<uint64_t, CheckpointError> encode(const Manifest& manifest);
  // ContainerTooLarge when `encoded_bytes` is over the 1 MiB limit.
  static Result<void, LineageError> check_size(uint64_t encoded_bytes);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const LineageContainer&, const LineageContainer&) = default;
};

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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const LegacyTrackEntry&, const LegacyTrackEntry&) = default;
};

// The root of a paged Legacy track list (read only).
struct PagedTracksRoot {
  Multihash root;
  uint64_t page_count = 0;
  uint64_t total_items = 0;
  uint32_t tree_height = 0;
  uint32_t fanout = 0;
  std::vector<std::pair<std::string, CborValue>> other;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const PagedTracksRoot&, const PagedTracksRoot&) = default;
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

// A registry or open-field list: (text key, value) pairs in stored order; a
// key may repeat in a registry.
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
  // Joins decoded fields into a Manifest. A Legacy form needs a sidecar with
  // one list per entry (list i becomes entry i's unknown keys); any other
  // form takes none.
  // The paged form of `tracks`, given its entries in stored order
  // (lineage::decode_paged_root).
  static Result<PagedTracksRoot, lineage::DecodeError> decode_paged_root(ManifestFields entries);
  // The closed lineage container of `form`, given the entries of `tracks` in
  // stored order (lineage::decode_lineage).
  static Result<LineageContainer, lineage::DecodeError> decode_lineage(LineageForm form,
                                                                      std::span<std::pair<std::string, CborValue>> entries);
  static Result<Manifest, lineage::DecodeError> assemble(lineage::DecodedHead head, ManifestTracks tracks,
                                                         std::optional<LegacySidecar> sidecar);
  // Canonical CBOR bytes; the detail of an error is the encoder's text.
  Result<std::vector<uint8_t>, LineageEncodeError> encode() const;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A Manifest proven to be stored under `address`.
struct VerifiedParent {
  std::shared_ptr<const Manifest> manifest;
  Multihash address;
};

namespace lineage {
// The registry's type declarations as Manifest decoding checks them (half and
// malformed declarations refused, product-key aliases allowed); a refusal is
// "registry: {}" at RegistryAgreement. Registry::check_declarations.
Result<void, DecodeError> check_declarations(std::span<const std::pair<std::string, CborValue>> entries);
// The registry as every writer checks it before building a Manifest (both
// declaration and alias checks); a refusal is LineageError::Registry.
// Registry::validate.
Result<ManifestFields, LineageError> validate_registry(ManifestFields entries);

// Length of the canonical encoding of a Lineage Manifest's container;
// Encoding for another form or an encoder failure.
Result<uint64_t, CheckpointError> encode_container(const Manifest& manifest);

// Canonical bytes of a container from the direct writer Manifest::encode
// uses: those of cbor::to_canonical_vec(container.to_value()), without
// building the value tree. The container's records cannot fail to encode.
std::vector<uint8_t> container_bytes(const LineageContainer& container);
// container_bytes(container).size(), counted without writing.
uint64_t container_len(const LineageContainer& container);
}  // namespace lineage

}  // namespace kelvora
