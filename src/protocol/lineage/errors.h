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

}  // namespace kelvora
