// The error vocabulary of Manifests and lineage: where a container was
// refused (ValidationStage, ValidationSite, lineage::DecodeError), encoding
// failures (LineageEncodeError), the checks of builders, patches and merges
// (LineageError), decided sets (BackfillClaimError) and the checkpoint
// planners (CheckpointError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/debug.h"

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
  static ValidationSite stage(ValidationStage s) { return ValidationSite(s); }
  static ValidationSite registry_agreement() { return ValidationSite(std::nullopt); }
  Kind kind() const { return stage_ ? Kind::Stage : Kind::RegistryAgreement; }
  // The stage of a Stage site; none at RegistryAgreement.
  std::optional<ValidationStage> stage_kind() const { return stage_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ValidationSite&, const ValidationSite&) = default;

 private:
  explicit ValidationSite(std::optional<ValidationStage> stage) : stage_(stage) {}
  std::optional<ValidationStage> stage_;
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
  static LineageEncodeError cbor(std::string detail);
  Kind kind() const { return Kind::Cbor; }
  const std::string& detail() const { return detail_; }
  // "canonical CBOR encoding failed: {}"
  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  LineageEncodeError(const LineageEncodeError&);
  LineageEncodeError(LineageEncodeError&&) noexcept;
  LineageEncodeError& operator=(const LineageEncodeError&);
  LineageEncodeError& operator=(LineageEncodeError&&) noexcept;
  ~LineageEncodeError();
  friend bool operator==(const LineageEncodeError&, const LineageEncodeError&);

 private:
  explicit LineageEncodeError(std::string detail);
  std::string detail_;
};

// The error of lineage container, registry patch, seed, merge fusion and
// structural checks. Each kind's fields live in a struct of the kind's name,
// in debug order; get<V>() reads them and is null for any other kind.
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

  struct Modality {
    std::string tag;
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Modality&, const Modality&) = default;
  };
  struct TrackKind {
    std::string kind;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const TrackKind&, const TrackKind&) = default;
  };
  struct Coverage {
    uint64_t t_min = 0;
    uint64_t t_max = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Coverage&, const Coverage&) = default;
  };
  struct DuplicateKey {
    std::string key;
    std::string within;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
  };
  struct KnownKeyAsExtension {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const KnownKeyAsExtension&, const KnownKeyAsExtension&) = default;
  };
  struct NonTextKey {
    std::string within;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const NonTextKey&, const NonTextKey&) = default;
  };
  struct SpaceConfigNotMap {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SpaceConfigNotMap&, const SpaceConfigNotMap&) = default;
  };
  struct Registry {
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Registry&, const Registry&) = default;
  };
  struct RegistryPatchDuplicateUpsert {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryPatchDuplicateUpsert&, const RegistryPatchDuplicateUpsert&) = default;
  };
  struct RegistryPatchDuplicateRemoval {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryPatchDuplicateRemoval&, const RegistryPatchDuplicateRemoval&) = default;
  };
  struct RegistryPatchUpsertAndRemove {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryPatchUpsertAndRemove&, const RegistryPatchUpsertAndRemove&) = default;
  };
  struct RegistryPatchRemovalMissed {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryPatchRemovalMissed&, const RegistryPatchRemovalMissed&) = default;
  };
  struct RegistryPatchAmbiguousKey {
    std::string key;
    uint64_t occurrences = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryPatchAmbiguousKey&, const RegistryPatchAmbiguousKey&) = default;
  };
  struct AmbiguousIndexBinding {
    std::string modalities;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const AmbiguousIndexBinding&, const AmbiguousIndexBinding&) = default;
  };
  struct SharedIndexedModality {
    std::string modality;
    std::string fields;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SharedIndexedModality&, const SharedIndexedModality&) = default;
  };
  struct ActiveBindingAbsent {
    std::string operation;
    std::string identity;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ActiveBindingAbsent&, const ActiveBindingAbsent&) = default;
  };
  struct ContainerTooLarge {
    uint64_t actual_bytes = 0;
    uint64_t limit_bytes = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ContainerTooLarge&, const ContainerTooLarge&) = default;
  };
  // Displays the encoder's text alone.
  struct Encode {
    LineageEncodeError source;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Encode&, const Encode&) = default;
  };
  struct ParentAbsent {
    std::string parent;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ParentAbsent&, const ParentAbsent&) = default;
  };
  struct SeedIndexOutOfRange {
    uint64_t index = 0;
    uint64_t len = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SeedIndexOutOfRange&, const SeedIndexOutOfRange&) = default;
  };
  struct ActiveIndexDuplicate {
    uint64_t index = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ActiveIndexDuplicate&, const ActiveIndexDuplicate&) = default;
  };
  struct SeedSelfEdge {
    uint64_t index = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SeedSelfEdge&, const SeedSelfEdge&) = default;
  };
  struct SeedChildHasTwoParents {
    uint64_t index = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SeedChildHasTwoParents&, const SeedChildHasTwoParents&) = default;
  };
  struct ActiveLogicalCollision {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ActiveLogicalCollision&, const ActiveLogicalCollision&) = default;
  };
  struct ConflictingEdge {
    std::string child;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ConflictingEdge&, const ConflictingEdge&) = default;
  };
  struct ConflictingNode {
    std::string identity;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ConflictingNode&, const ConflictingNode&) = default;
  };
  struct SeedNodesDropped {
    std::vector<std::string> identities;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SeedNodesDropped&, const SeedNodesDropped&) = default;
  };
  struct EdgeCycle {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const EdgeCycle&, const EdgeCycle&) = default;
  };
  struct TimelineMissing {
    std::string timeline;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const TimelineMissing&, const TimelineMissing&) = default;
  };
  struct ParentHashMismatch {
    std::string declared;
    std::string actual;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ParentHashMismatch&, const ParentHashMismatch&) = default;
  };
  struct FusedIdentityNotNew {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const FusedIdentityNotNew&, const FusedIdentityNotNew&) = default;
  };
  struct FusedRoleDisagreement {
    std::string field;
    std::string trunk;
    std::string branch;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const FusedRoleDisagreement&, const FusedRoleDisagreement&) = default;
  };
  struct DeleteModifyConflict {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DeleteModifyConflict&, const DeleteModifyConflict&) = default;
  };
  struct DivergenceUnresolved {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DivergenceUnresolved&, const DivergenceUnresolved&) = default;
  };
  struct RegistryAliasConflict {
    std::string keys;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryAliasConflict&, const RegistryAliasConflict&) = default;
  };
  struct SpuriousRegistryResolution {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SpuriousRegistryResolution&, const SpuriousRegistryResolution&) = default;
  };
  struct SpuriousFusedDecision {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const SpuriousFusedDecision&, const SpuriousFusedDecision&) = default;
  };
  struct DuplicateFusedDecision {
    std::string field;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DuplicateFusedDecision&, const DuplicateFusedDecision&) = default;
  };
  struct IllegalFusion {
    std::string field;
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const IllegalFusion&, const IllegalFusion&) = default;
  };
  struct RegistryConflict {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RegistryConflict&, const RegistryConflict&) = default;
  };
  struct RetainedStateConflict {
    std::string key;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RetainedStateConflict&, const RetainedStateConflict&) = default;
  };
  // Displays "structural validation: " and the refusal's detail.
  struct Validation {
    lineage::DecodeError source;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Validation&, const Validation&) = default;
  };

  // The kinds' structs in Kind order.
  using Variant =
      std::variant<Modality, TrackKind, Coverage, DuplicateKey, KnownKeyAsExtension, NonTextKey, SpaceConfigNotMap,
                   Registry, RegistryPatchDuplicateUpsert, RegistryPatchDuplicateRemoval, RegistryPatchUpsertAndRemove,
                   RegistryPatchRemovalMissed, RegistryPatchAmbiguousKey, AmbiguousIndexBinding, SharedIndexedModality,
                   ActiveBindingAbsent, ContainerTooLarge, Encode, ParentAbsent, SeedIndexOutOfRange,
                   ActiveIndexDuplicate, SeedSelfEdge, SeedChildHasTwoParents, ActiveLogicalCollision, ConflictingEdge,
                   ConflictingNode, SeedNodesDropped, EdgeCycle, TimelineMissing, ParentHashMismatch,
                   FusedIdentityNotNew, FusedRoleDisagreement, DeleteModifyConflict, DivergenceUnresolved,
                   RegistryAliasConflict, SpuriousRegistryResolution, SpuriousFusedDecision, DuplicateFusedDecision,
                   IllegalFusion, RegistryConflict, RetainedStateConflict, Validation>;

  static LineageError modality(std::string tag, std::string detail);
  static LineageError track_kind(std::string kind);
  static LineageError coverage(uint64_t t_min, uint64_t t_max);
  static LineageError duplicate_key(std::string key, std::string within);
  static LineageError known_key_as_extension(std::string key);
  static LineageError non_text_key(std::string within);
  static LineageError space_config_not_map();
  static LineageError registry(std::string detail);
  static LineageError registry_patch_duplicate_upsert(std::string key);
  static LineageError registry_patch_duplicate_removal(std::string key);
  static LineageError registry_patch_upsert_and_remove(std::string key);
  static LineageError registry_patch_removal_missed(std::string key);
  static LineageError registry_patch_ambiguous_key(std::string key, uint64_t occurrences);
  static LineageError ambiguous_index_binding(std::string modalities);
  static LineageError shared_indexed_modality(std::string modality, std::string fields);
  static LineageError active_binding_absent(std::string operation, std::string identity);
  static LineageError container_too_large(uint64_t actual_bytes, uint64_t limit_bytes);
  static LineageError encode(LineageEncodeError source);
  static LineageError parent_absent(std::string parent);
  static LineageError seed_index_out_of_range(uint64_t index, uint64_t len);
  static LineageError active_index_duplicate(uint64_t index);
  static LineageError seed_self_edge(uint64_t index);
  static LineageError seed_child_has_two_parents(uint64_t index);
  static LineageError active_logical_collision(std::string field);
  static LineageError conflicting_edge(std::string child);
  static LineageError conflicting_node(std::string identity);
  static LineageError seed_nodes_dropped(std::vector<std::string> identities);
  static LineageError edge_cycle();
  static LineageError timeline_missing(std::string timeline);
  static LineageError parent_hash_mismatch(std::string declared, std::string actual);
  static LineageError fused_identity_not_new(std::string field);
  static LineageError fused_role_disagreement(std::string field, std::string trunk, std::string branch);
  static LineageError delete_modify_conflict(std::string field);
  static LineageError divergence_unresolved(std::string field);
  static LineageError registry_alias_conflict(std::string keys);
  static LineageError spurious_registry_resolution(std::string key);
  static LineageError spurious_fused_decision(std::string field);
  static LineageError duplicate_fused_decision(std::string field);
  static LineageError illegal_fusion(std::string field, std::string detail);
  static LineageError registry_conflict();
  static LineageError retained_state_conflict(std::string key);
  static LineageError validation(lineage::DecodeError source);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The fields of kind V, or null when this error is of another kind.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  LineageError(const LineageError&);
  LineageError(LineageError&&) noexcept;
  LineageError& operator=(const LineageError&);
  LineageError& operator=(LineageError&&) noexcept;
  ~LineageError();
  friend bool operator==(const LineageError&, const LineageError&);

 private:
  explicit LineageError(Variant v);
  Variant v_;
};

// The error of decided sets and backfill-claim succession. Fields as in
// LineageError: one struct per kind, read through get<V>().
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

  struct EmptyRange {
    uint64_t start = 0;
    uint64_t end = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const EmptyRange&, const EmptyRange&) = default;
  };
  struct NonCanonicalRanges {
    uint64_t index = 0;
    // "ranges must be strictly increasing by start", "ranges must not overlap"
    // or "adjacent ranges must be coalesced".
    std::string reason;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const NonCanonicalRanges&, const NonCanonicalRanges&) = default;
  };
  struct DuplicateBasisAnchor {
    uint64_t anchor = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DuplicateBasisAnchor&, const DuplicateBasisAnchor&) = default;
  };
  struct RangeBeyondBasis {
    uint64_t end = 0;
    uint64_t count = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const RangeBeyondBasis&, const RangeBeyondBasis&) = default;
  };
  struct StateContradiction {
    std::string state;
    uint64_t decided = 0;
    uint64_t total = 0;
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const StateContradiction&, const StateContradiction&) = default;
  };
  struct ConflictingTargetRecords {
    uint64_t anchor = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const ConflictingTargetRecords&, const ConflictingTargetRecords&) = default;
  };
  struct UndecidedTargetRecord {
    uint64_t ordinal = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const UndecidedTargetRecord&, const UndecidedTargetRecord&) = default;
  };
  struct DecidedSetShrinks {
    uint64_t ordinal = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DecidedSetShrinks&, const DecidedSetShrinks&) = default;
  };
  struct OrdinalFlipped {
    uint64_t ordinal = 0;
    // The ordinal's state words before and after.
    std::string from;
    std::string to;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const OrdinalFlipped&, const OrdinalFlipped&) = default;
  };
  struct BasisChanged {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const BasisChanged&, const BasisChanged&) = default;
  };
  struct TargetChanged {
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const TargetChanged&, const TargetChanged&) = default;
  };
  struct MergeConflict {
    uint64_t ordinal = 0;
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
  };
  struct MalformedDecidedSet {
    std::string detail;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const MalformedDecidedSet&, const MalformedDecidedSet&) = default;
  };

  // The kinds' structs in Kind order.
  using Variant = std::variant<EmptyRange, NonCanonicalRanges, DuplicateBasisAnchor, RangeBeyondBasis,
                               StateContradiction, ConflictingTargetRecords, UndecidedTargetRecord, DecidedSetShrinks,
                               OrdinalFlipped, BasisChanged, TargetChanged, MergeConflict, MalformedDecidedSet>;

  static BackfillClaimError empty_range(uint64_t start, uint64_t end);
  static BackfillClaimError non_canonical_ranges(uint64_t index, std::string reason);
  static BackfillClaimError duplicate_basis_anchor(uint64_t anchor);
  static BackfillClaimError range_beyond_basis(uint64_t end, uint64_t count);
  static BackfillClaimError state_contradiction(std::string state, uint64_t decided, uint64_t total,
                                                std::string detail);
  static BackfillClaimError conflicting_target_records(uint64_t anchor);
  static BackfillClaimError undecided_target_record(uint64_t ordinal);
  static BackfillClaimError decided_set_shrinks(uint64_t ordinal);
  static BackfillClaimError ordinal_flipped(uint64_t ordinal, std::string from, std::string to);
  static BackfillClaimError basis_changed();
  static BackfillClaimError target_changed();
  static BackfillClaimError merge_conflict(uint64_t ordinal, std::string detail);
  static BackfillClaimError malformed_decided_set(std::string detail);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The fields of kind V, or null when this error is of another kind.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  BackfillClaimError(const BackfillClaimError&);
  BackfillClaimError(BackfillClaimError&&) noexcept;
  BackfillClaimError& operator=(const BackfillClaimError&);
  BackfillClaimError& operator=(BackfillClaimError&&) noexcept;
  ~BackfillClaimError();
  friend bool operator==(const BackfillClaimError&, const BackfillClaimError&);

 private:
  explicit BackfillClaimError(Variant v);
  Variant v_;
};

// The error of the ingest checkpoint planners; LineageContainer::encode
// reports an encoder failure as Encoding.
class CheckpointError {
 public:
  enum class Kind { Unsupported, Lineage, Encoding };
  static CheckpointError unsupported(std::string detail);
  CheckpointError(LineageError source);  // NOLINT(google-explicit-constructor)
  static CheckpointError encoding(std::string detail);

  Kind kind() const { return kind_; }
  // Unsupported, Encoding.
  const std::string& detail() const { return detail_; }
  // Lineage only.
  const std::optional<LineageError>& lineage_error() const { return lineage_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  CheckpointError(const CheckpointError&);
  CheckpointError(CheckpointError&&) noexcept;
  CheckpointError& operator=(const CheckpointError&);
  CheckpointError& operator=(CheckpointError&&) noexcept;
  ~CheckpointError();
  friend bool operator==(const CheckpointError&, const CheckpointError&);

 private:
  CheckpointError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
  std::optional<LineageError> lineage_;
};

}  // namespace kelvora
