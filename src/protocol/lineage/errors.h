// The error vocabulary of Manifests and lineage: where a container was
// refused (ValidationStage, ValidationSite, lineage::DecodeError), encoding
// failures (LineageEncodeError), the checks of builders, patches and merges
// (LineageError, which wraps the registry's refusals), decided sets
// (BackfillClaimError) and the checkpoint planners (CheckpointError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "protocol/registry/registry_error.h"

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
  KELVORA_DEBUG_STRUCT(ContainerTooLarge, actual_bytes, limit_bytes, form);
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

  // The reader's registry check refused the registry: "registry: {}" at
  // RegistryAgreement.
  static DecodeError registry(const RegistryError& refusal);

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  KELVORA_DEBUG_STRUCT(DecodeError, at, detail, kind);
};

// The size limit of a canonical lineage container, in bytes (1 MiB).
inline constexpr uint64_t kContainerLimitBytes = 1048576;

}  // namespace lineage

struct LineageEncodeErrorSpec {
  KELVORA_ERROR_KINDS(Cbor);

  // The encoder's message.
  struct Cbor {
    std::string detail;
    KELVORA_ERROR_STRUCT(Cbor, detail);
  };
  using Fields = std::variant<std::monostate, Cbor>;
};

// Encoding a Manifest or its lineage failed. One kind: Cbor, whose detail is
// the encoder's message.
class LineageEncodeError : public ErrorFamily<LineageEncodeError, LineageEncodeErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static LineageEncodeError cbor(std::string detail);
  const std::string& detail() const { return get<Cbor>()->detail; }
  // "canonical CBOR encoding failed: {}"
  std::string display() const;
  KELVORA_ERROR_FAMILY(LineageEncodeError);
};

// Each kind's fields live in a struct of the kind's name, in debug order.
struct LineageErrorSpec {
  KELVORA_ERROR_KINDS(Modality, TrackKind, Coverage, DuplicateKey, KnownKeyAsExtension, NonTextKey, SpaceConfigNotMap,
                      Registry, RegistryPatchDuplicateUpsert, RegistryPatchDuplicateRemoval,
                      RegistryPatchUpsertAndRemove, RegistryPatchRemovalMissed, RegistryPatchAmbiguousKey,
                      AmbiguousIndexBinding, SharedIndexedModality, ActiveBindingAbsent, ContainerTooLarge, Encode,
                      ParentAbsent, SeedIndexOutOfRange, ActiveIndexDuplicate, SeedSelfEdge, SeedChildHasTwoParents,
                      ActiveLogicalCollision, ConflictingEdge, ConflictingNode, SeedNodesDropped, EdgeCycle,
                      TimelineMissing, ParentHashMismatch, FusedIdentityNotNew, FusedRoleDisagreement,
                      DeleteModifyConflict, DivergenceUnresolved, RegistryAliasConflict, SpuriousRegistryResolution,
                      SpuriousFusedDecision, DuplicateFusedDecision, IllegalFusion, RegistryConflict,
                      RetainedStateConflict, Validation);

  struct Modality {
    std::string tag;
    std::string detail;
    KELVORA_ERROR_STRUCT(Modality, tag, detail);
  };
  struct TrackKind {
    std::string kind;
    KELVORA_ERROR_STRUCT(TrackKind, kind);
  };
  struct Coverage {
    uint64_t t_min = 0;
    uint64_t t_max = 0;
    KELVORA_ERROR_STRUCT(Coverage, t_min, t_max);
  };
  struct DuplicateKey {
    std::string key;
    std::string within;
    KELVORA_ERROR_STRUCT(DuplicateKey, key, within);
  };
  struct KnownKeyAsExtension {
    std::string key;
    KELVORA_ERROR_STRUCT(KnownKeyAsExtension, key);
  };
  struct NonTextKey {
    std::string within;
    KELVORA_ERROR_STRUCT(NonTextKey, within);
  };
  // The registry's refusal; debug shows its text as `detail`.
  struct Registry {
    RegistryError source;
    static constexpr Kind kKind = Kind::Registry;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Registry&, const Registry&) = default;
  };
  struct RegistryPatchDuplicateUpsert {
    std::string key;
    KELVORA_ERROR_STRUCT(RegistryPatchDuplicateUpsert, key);
  };
  struct RegistryPatchDuplicateRemoval {
    std::string key;
    KELVORA_ERROR_STRUCT(RegistryPatchDuplicateRemoval, key);
  };
  struct RegistryPatchUpsertAndRemove {
    std::string key;
    KELVORA_ERROR_STRUCT(RegistryPatchUpsertAndRemove, key);
  };
  struct RegistryPatchRemovalMissed {
    std::string key;
    KELVORA_ERROR_STRUCT(RegistryPatchRemovalMissed, key);
  };
  struct RegistryPatchAmbiguousKey {
    std::string key;
    uint64_t occurrences = 0;
    KELVORA_ERROR_STRUCT(RegistryPatchAmbiguousKey, key, occurrences);
  };
  struct AmbiguousIndexBinding {
    std::string modalities;
    KELVORA_ERROR_STRUCT(AmbiguousIndexBinding, modalities);
  };
  struct SharedIndexedModality {
    std::string modality;
    std::string fields;
    KELVORA_ERROR_STRUCT(SharedIndexedModality, modality, fields);
  };
  struct ActiveBindingAbsent {
    std::string operation;
    std::string identity;
    KELVORA_ERROR_STRUCT(ActiveBindingAbsent, operation, identity);
  };
  struct ContainerTooLarge {
    uint64_t actual_bytes = 0;
    uint64_t limit_bytes = 0;
    KELVORA_ERROR_STRUCT(ContainerTooLarge, actual_bytes, limit_bytes);
  };
  // Displays the encoder's text alone.
  struct Encode {
    LineageEncodeError source;
    KELVORA_ERROR_TUPLE(Encode, source);
  };
  struct ParentAbsent {
    std::string parent;
    KELVORA_ERROR_STRUCT(ParentAbsent, parent);
  };
  struct SeedIndexOutOfRange {
    uint64_t index = 0;
    uint64_t len = 0;
    KELVORA_ERROR_STRUCT(SeedIndexOutOfRange, index, len);
  };
  struct ActiveIndexDuplicate {
    uint64_t index = 0;
    KELVORA_ERROR_STRUCT(ActiveIndexDuplicate, index);
  };
  struct SeedSelfEdge {
    uint64_t index = 0;
    KELVORA_ERROR_STRUCT(SeedSelfEdge, index);
  };
  struct SeedChildHasTwoParents {
    uint64_t index = 0;
    KELVORA_ERROR_STRUCT(SeedChildHasTwoParents, index);
  };
  struct ActiveLogicalCollision {
    std::string field;
    KELVORA_ERROR_STRUCT(ActiveLogicalCollision, field);
  };
  struct ConflictingEdge {
    std::string child;
    KELVORA_ERROR_STRUCT(ConflictingEdge, child);
  };
  struct ConflictingNode {
    std::string identity;
    KELVORA_ERROR_STRUCT(ConflictingNode, identity);
  };
  struct SeedNodesDropped {
    std::vector<std::string> identities;
    KELVORA_ERROR_STRUCT(SeedNodesDropped, identities);
  };
  struct TimelineMissing {
    std::string timeline;
    KELVORA_ERROR_STRUCT(TimelineMissing, timeline);
  };
  struct ParentHashMismatch {
    std::string declared;
    std::string actual;
    KELVORA_ERROR_STRUCT(ParentHashMismatch, declared, actual);
  };
  struct FusedIdentityNotNew {
    std::string field;
    KELVORA_ERROR_STRUCT(FusedIdentityNotNew, field);
  };
  struct FusedRoleDisagreement {
    std::string field;
    std::string trunk;
    std::string branch;
    KELVORA_ERROR_STRUCT(FusedRoleDisagreement, field, trunk, branch);
  };
  struct DeleteModifyConflict {
    std::string field;
    KELVORA_ERROR_STRUCT(DeleteModifyConflict, field);
  };
  struct DivergenceUnresolved {
    std::string field;
    KELVORA_ERROR_STRUCT(DivergenceUnresolved, field);
  };
  struct RegistryAliasConflict {
    std::string keys;
    KELVORA_ERROR_STRUCT(RegistryAliasConflict, keys);
  };
  struct SpuriousRegistryResolution {
    std::string key;
    KELVORA_ERROR_STRUCT(SpuriousRegistryResolution, key);
  };
  struct SpuriousFusedDecision {
    std::string field;
    KELVORA_ERROR_STRUCT(SpuriousFusedDecision, field);
  };
  struct DuplicateFusedDecision {
    std::string field;
    KELVORA_ERROR_STRUCT(DuplicateFusedDecision, field);
  };
  struct IllegalFusion {
    std::string field;
    std::string detail;
    KELVORA_ERROR_STRUCT(IllegalFusion, field, detail);
  };
  struct RetainedStateConflict {
    std::string key;
    KELVORA_ERROR_STRUCT(RetainedStateConflict, key);
  };
  // Displays "structural validation: " and the refusal's detail.
  struct Validation {
    lineage::DecodeError source;
    KELVORA_ERROR_TUPLE(Validation, source);
  };
  using Fields =
      std::variant<std::monostate, Modality, TrackKind, Coverage, DuplicateKey, KnownKeyAsExtension, NonTextKey,
                   Registry, RegistryPatchDuplicateUpsert, RegistryPatchDuplicateRemoval, RegistryPatchUpsertAndRemove,
                   RegistryPatchRemovalMissed, RegistryPatchAmbiguousKey, AmbiguousIndexBinding, SharedIndexedModality,
                   ActiveBindingAbsent, ContainerTooLarge, Encode, ParentAbsent, SeedIndexOutOfRange,
                   ActiveIndexDuplicate, SeedSelfEdge, SeedChildHasTwoParents, ActiveLogicalCollision, ConflictingEdge,
                   ConflictingNode, SeedNodesDropped, TimelineMissing, ParentHashMismatch, FusedIdentityNotNew,
                   FusedRoleDisagreement, DeleteModifyConflict, DivergenceUnresolved, RegistryAliasConflict,
                   SpuriousRegistryResolution, SpuriousFusedDecision, DuplicateFusedDecision, IllegalFusion,
                   RetainedStateConflict, Validation>;
};

// The error of lineage container, registry patch, seed, merge fusion and
// structural checks.
class LineageError : public ErrorFamily<LineageError, LineageErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // The registry's refusal, as Registry.
  explicit LineageError(RegistryError source);

  static LineageError modality(std::string tag, std::string detail);
  static LineageError track_kind(std::string kind);
  static LineageError coverage(uint64_t t_min, uint64_t t_max);
  static LineageError duplicate_key(std::string key, std::string within);
  static LineageError known_key_as_extension(std::string key);
  static LineageError non_text_key(std::string within);
  static LineageError space_config_not_map();
  static LineageError registry(RegistryError source);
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

  std::string display() const;
  KELVORA_ERROR_FAMILY(LineageError);
};

struct BackfillClaimErrorSpec {
  KELVORA_ERROR_KINDS(EmptyRange, NonCanonicalRanges, DuplicateBasisAnchor, RangeBeyondBasis, StateContradiction,
                      ConflictingTargetRecords, UndecidedTargetRecord, DecidedSetShrinks, OrdinalFlipped, BasisChanged,
                      TargetChanged, MergeConflict, MalformedDecidedSet);

  struct EmptyRange {
    uint64_t start = 0;
    uint64_t end = 0;
    KELVORA_ERROR_STRUCT(EmptyRange, start, end);
  };
  struct NonCanonicalRanges {
    uint64_t index = 0;
    // "ranges must be strictly increasing by start", "ranges must not overlap"
    // or "adjacent ranges must be coalesced".
    std::string reason;
    KELVORA_ERROR_STRUCT(NonCanonicalRanges, index, reason);
  };
  struct DuplicateBasisAnchor {
    uint64_t anchor = 0;
    KELVORA_ERROR_STRUCT(DuplicateBasisAnchor, anchor);
  };
  struct RangeBeyondBasis {
    uint64_t end = 0;
    uint64_t count = 0;
    KELVORA_ERROR_STRUCT(RangeBeyondBasis, end, count);
  };
  struct StateContradiction {
    std::string state;
    uint64_t decided = 0;
    uint64_t total = 0;
    std::string detail;
    KELVORA_ERROR_STRUCT(StateContradiction, state, decided, total, detail);
  };
  struct ConflictingTargetRecords {
    uint64_t anchor = 0;
    KELVORA_ERROR_STRUCT(ConflictingTargetRecords, anchor);
  };
  struct UndecidedTargetRecord {
    uint64_t ordinal = 0;
    KELVORA_ERROR_STRUCT(UndecidedTargetRecord, ordinal);
  };
  struct DecidedSetShrinks {
    uint64_t ordinal = 0;
    KELVORA_ERROR_STRUCT(DecidedSetShrinks, ordinal);
  };
  struct OrdinalFlipped {
    uint64_t ordinal = 0;
    // The ordinal's state words before and after.
    std::string from;
    std::string to;
    KELVORA_ERROR_STRUCT(OrdinalFlipped, ordinal, from, to);
  };
  struct MergeConflict {
    uint64_t ordinal = 0;
    std::string detail;
    KELVORA_ERROR_STRUCT(MergeConflict, ordinal, detail);
  };
  struct MalformedDecidedSet {
    std::string detail;
    KELVORA_ERROR_STRUCT(MalformedDecidedSet, detail);
  };
  using Fields = std::variant<std::monostate, EmptyRange, NonCanonicalRanges, DuplicateBasisAnchor, RangeBeyondBasis,
                              StateContradiction, ConflictingTargetRecords, UndecidedTargetRecord, DecidedSetShrinks,
                              OrdinalFlipped, MergeConflict, MalformedDecidedSet>;
};

// The error of decided sets and backfill-claim succession.
class BackfillClaimError : public ErrorFamily<BackfillClaimError, BackfillClaimErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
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

  std::string display() const;
  KELVORA_ERROR_FAMILY(BackfillClaimError);
};

struct CheckpointErrorSpec {
  KELVORA_ERROR_KINDS(Unsupported, Lineage, Encoding);

  struct Unsupported {
    std::string detail;
    KELVORA_ERROR_TUPLE(Unsupported, detail);
  };
  // Displays the lineage error's text alone.
  struct Lineage {
    LineageError error;
    KELVORA_ERROR_TUPLE(Lineage, error);
  };
  struct Encoding {
    std::string detail;
    KELVORA_ERROR_TUPLE(Encoding, detail);
  };
  using Fields = std::variant<std::monostate, Unsupported, Lineage, Encoding>;
};

// The error of the ingest checkpoint planners; LineageContainer::encode
// reports an encoder failure as Encoding.
class CheckpointError : public ErrorFamily<CheckpointError, CheckpointErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static CheckpointError unsupported(std::string detail);
  CheckpointError(LineageError source);  // NOLINT(google-explicit-constructor)
  // The registry's refusal, as Lineage(Registry(..)).
  explicit CheckpointError(RegistryError source);
  static CheckpointError encoding(std::string detail);

  // Unsupported, Encoding.
  const std::string& detail() const;

  std::string display() const;
  KELVORA_ERROR_FAMILY(CheckpointError);
};

}  // namespace kelvora
