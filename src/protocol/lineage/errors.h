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
  // lineage::fuse_bindings also reports this stage when it meets a container in V5 form, so it can
  // arise from a container that was already decoded, not just while bytes are being read.
  WireOrType,
  OrderingOrDuplicate,
  BindingSetCollision,
  EdgeStructure,
  RoleAgreement,
  AcyclicityOrClosure,
};
std::string_view stage_name(ValidationStage stage);
// An enum cannot carry a member function, so its debug text comes from this free overload, where
// ValidationSite has a member.
void fmt_debug(Formatter& f, ValidationStage stage);

// Where a refusal arose: a structural stage, or the registry agreement check.
// Debug text: "Stage(WireOrType)" or "RegistryAgreement".
class ValidationSite {
 public:
  // The kind is not stored. It is worked out from whether a stage is held, so the two cannot
  // disagree.
  enum class Kind { Stage, RegistryAgreement };
  static ValidationSite stage(ValidationStage s) { return ValidationSite(s); }
  // The empty optional is what marks a registry site: a site built by stage() holds a stage, and
  // one built here holds none.
  static ValidationSite registry_agreement() { return ValidationSite(std::nullopt); }
  Kind kind() const { return stage_ ? Kind::Stage : Kind::RegistryAgreement; }
  // The stage of a Stage site; none at RegistryAgreement.
  std::optional<ValidationStage> stage_kind() const { return stage_; }
  std::string debug() const { return debug_string(*this); }
  // DecodeError::display puts this text in its brackets, so a change to the debug form also
  // changes the displayed message.
  void fmt_debug(Formatter& f) const;
  // Two sites are equal when both hold the same stage or both hold none.
  friend bool operator==(const ValidationSite&, const ValidationSite&) = default;

 private:
  // Private, so that callers choose stage() or registry_agreement() by name instead of passing a
  // bare nullopt. Declaring it also leaves the class without a default constructor, so a holder
  // has to start from a chosen site.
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
  // ValidationSite has no default constructor, so this initializer is what lets a DecodeError be
  // default-built. Such an error claims the WireOrType stage until `at` is set.
  ValidationSite at = ValidationSite::stage(ValidationStage::WireOrType);
  std::string detail;
  // at_stage and registry_agreement leave this empty, so code that reports an oversized container
  // has to fill it separately, and a reader has to test it before use.
  std::optional<ContainerTooLarge> kind;

  static DecodeError at_stage(ValidationStage stage, std::string detail) {
    // The braces fill the members by position, so this relies on the declaration order at, detail,
    // kind.
    return DecodeError{ValidationSite::stage(stage), std::move(detail), std::nullopt};
  }
  // Takes the detail as it stands. registry() below is the factory that puts "registry: " in front
  // of a refusal's text.
  static DecodeError registry_agreement(std::string detail) {
    return DecodeError{ValidationSite::registry_agreement(), std::move(detail), std::nullopt};
  }

  // The reader's registry check refused the registry: "registry: {}" at
  // RegistryAgreement.
  static DecodeError registry(const RegistryError& refusal);

  // For example, the V5 refusal raised in fuse_bindings reads "[Stage(WireOrType)] merge with
  // indexed epochs is not supported; reopen the current Ref".
  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  KELVORA_DEBUG_STRUCT(DecodeError, at, detail, kind);
};

// The size limit of a canonical lineage container, in bytes (1 MiB).
inline constexpr uint64_t kContainerLimitBytes = 1048576;

}  // namespace lineage

// Like the other Spec structs here, it gives ErrorFamily two things: the list of kinds, and a
// Fields variant with one struct for each kind that carries data. The monostate alternative leaves
// room for kinds without data.
struct LineageEncodeErrorSpec {
  KELVORA_ERROR_KINDS(Cbor);

  // The encoder's message.
  KELVORA_ERROR_KIND_STRUCT(Cbor, (std::string, detail));
  using Fields = std::variant<std::monostate, Cbor>;
};

// Encoding a Manifest or its lineage failed. One kind: Cbor, whose detail is
// the encoder's message.
class LineageEncodeError : public ErrorFamily<LineageEncodeError, LineageEncodeErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // Takes text, not the encoder's error object, so callers render that error first, as
  // encode_values does with display().
  static LineageEncodeError cbor(std::string detail);
  // Dereferences the result of get without a test, which holds only because Cbor is the sole kind.
  // A second kind in the spec would need a check here.
  const std::string& detail() const { return get<Cbor>()->detail; }
  // "canonical CBOR encoding failed: {}"
  std::string display() const;
  KELVORA_ERROR_FAMILY(LineageEncodeError);
};

// Each kind's fields live in a struct of the kind's name, in debug order.
struct LineageErrorSpec {
  // SpaceConfigNotMap, EdgeCycle and RegistryConflict have no struct and no alternative in Fields,
  // since the kind alone says everything. A new kind that carries data needs an entry in this
  // list, a struct, an alternative in Fields, a factory and a text in display().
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

  KELVORA_ERROR_KIND_STRUCT(Modality, (std::string, tag), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(TrackKind, (std::string, kind));
  KELVORA_ERROR_KIND_STRUCT(Coverage, (uint64_t, t_min, 0), (uint64_t, t_max, 0));
  KELVORA_ERROR_KIND_STRUCT(DuplicateKey, (std::string, key), (std::string, within));
  KELVORA_ERROR_KIND_STRUCT(KnownKeyAsExtension, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(NonTextKey, (std::string, within));
  // The registry's refusal; debug shows its text as `detail`.
  struct Registry {
    // Holds the whole RegistryError, so a caller can still inspect the original refusal although
    // the debug text shows it as a string.
    RegistryError source;
    // Errors are built from a fields struct alone, so the struct itself has to say which kind it
    // stands for.
    static constexpr Kind kKind = Kind::Registry;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const Registry&, const Registry&) = default;
  };
  KELVORA_ERROR_KIND_STRUCT(RegistryPatchDuplicateUpsert, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(RegistryPatchDuplicateRemoval, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(RegistryPatchUpsertAndRemove, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(RegistryPatchRemovalMissed, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(RegistryPatchAmbiguousKey, (std::string, key), (uint64_t, occurrences, 0));
  KELVORA_ERROR_KIND_STRUCT(AmbiguousIndexBinding, (std::string, modalities));
  KELVORA_ERROR_KIND_STRUCT(SharedIndexedModality, (std::string, modality), (std::string, fields));
  KELVORA_ERROR_KIND_STRUCT(ActiveBindingAbsent, (std::string, operation), (std::string, identity));
  // A different type from lineage::ContainerTooLarge: it has no form text. Inside this spec the
  // plain name means this struct.
  KELVORA_ERROR_KIND_STRUCT(ContainerTooLarge, (uint64_t, actual_bytes, 0), (uint64_t, limit_bytes, 0));
  // Displays the encoder's text alone.
  KELVORA_ERROR_KIND_TUPLE(Encode, (LineageEncodeError, source));
  KELVORA_ERROR_KIND_STRUCT(ParentAbsent, (std::string, parent));
  KELVORA_ERROR_KIND_STRUCT(SeedIndexOutOfRange, (uint64_t, index, 0), (uint64_t, len, 0));
  KELVORA_ERROR_KIND_STRUCT(ActiveIndexDuplicate, (uint64_t, index, 0));
  KELVORA_ERROR_KIND_STRUCT(SeedSelfEdge, (uint64_t, index, 0));
  KELVORA_ERROR_KIND_STRUCT(SeedChildHasTwoParents, (uint64_t, index, 0));
  // Raised by lineage::side_index when two active entries share timeline and field. It carries the
  // field but not the timeline, so the text alone may not identify the binding.
  KELVORA_ERROR_KIND_STRUCT(ActiveLogicalCollision, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(ConflictingEdge, (std::string, child));
  KELVORA_ERROR_KIND_STRUCT(ConflictingNode, (std::string, identity));
  KELVORA_ERROR_KIND_STRUCT(SeedNodesDropped, (std::vector<std::string>, identities));
  KELVORA_ERROR_KIND_STRUCT(TimelineMissing, (std::string, timeline));
  KELVORA_ERROR_KIND_STRUCT(ParentHashMismatch, (std::string, declared), (std::string, actual));
  KELVORA_ERROR_KIND_STRUCT(FusedIdentityNotNew, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(FusedRoleDisagreement, (std::string, field), (std::string, trunk), (std::string, branch));
  // Raised by fuse_bindings when the base has a binding, one side no longer has it active and the
  // other side has changed it. If the remaining side is unchanged, the removal stands and there is
  // no error.
  KELVORA_ERROR_KIND_STRUCT(DeleteModifyConflict, (std::string, field));
  // fuse_bindings does not raise this for a diverged binding. It records the binding in
  // MergePlan::diverged and goes on.
  KELVORA_ERROR_KIND_STRUCT(DivergenceUnresolved, (std::string, field));
  // check_aliases fills `keys` with the two spellings of one product key, joined by ", ". It
  // reports the first such pair and leaves out any others.
  KELVORA_ERROR_KIND_STRUCT(RegistryAliasConflict, (std::string, keys));
  KELVORA_ERROR_KIND_STRUCT(SpuriousRegistryResolution, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(SpuriousFusedDecision, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(DuplicateFusedDecision, (std::string, field));
  // In fusion the detail is one of two fixed sentences: a base met a Layer, or two Layers name
  // different exact parents.
  KELVORA_ERROR_KIND_STRUCT(IllegalFusion, (std::string, field), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(RetainedStateConflict, (std::string, key));
  // Displays "structural validation: " and the refusal's detail.
  KELVORA_ERROR_KIND_TUPLE(Validation, (lineage::DecodeError, source));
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

  // The factories stand in the same order as the kind list in the spec, one for each kind, so a
  // gap shows when the two are read side by side.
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
  // Both arguments are plain integers, so a swapped call still compiles: the size found goes
  // first, the limit second.
  static LineageError container_too_large(uint64_t actual_bytes, uint64_t limit_bytes);
  // Wraps an already built LineageEncodeError, so an encoder message passes through two layers:
  // LineageEncodeError::cbor first, then this. The outer display adds no text of its own.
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
  // The declared hash goes first and the actual one second. Both are strings, so the compiler does
  // not catch a swap.
  static LineageError parent_hash_mismatch(std::string declared, std::string actual);
  static LineageError fused_identity_not_new(std::string field);
  // Three strings in a row: the field, then the trunk's role, then the branch's. A swap of the
  // last two would blame the wrong side.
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
  // The site stays in the stored source but is left out of the display. The V5 refusal therefore
  // reads "structural validation: merge with indexed epochs is not supported; reopen the current
  // Ref", without the bracketed stage.
  static LineageError validation(lineage::DecodeError source);

  std::string display() const;
  KELVORA_ERROR_FAMILY(LineageError);
};

struct BackfillClaimErrorSpec {
  // BasisChanged and TargetChanged carry no data, so they have no struct below and their factories
  // take no arguments.
  KELVORA_ERROR_KINDS(EmptyRange, NonCanonicalRanges, DuplicateBasisAnchor, RangeBeyondBasis, StateContradiction,
                      ConflictingTargetRecords, UndecidedTargetRecord, DecidedSetShrinks, OrdinalFlipped, BasisChanged,
                      TargetChanged, MergeConflict, MalformedDecidedSet);

  KELVORA_ERROR_KIND_STRUCT(EmptyRange, (uint64_t, start, 0), (uint64_t, end, 0));
  // Taken together, the three reasons define the canonical form: ranges ascend by start, do not
  // overlap and do not touch. With empty ranges refused as well, one set of ordinals has exactly
  // one canonical list.
  struct NonCanonicalRanges {
    uint64_t index = 0;
    // "ranges must be strictly increasing by start", "ranges must not overlap"
    // or "adjacent ranges must be coalesced".
    std::string reason;
    KELVORA_ERROR_STRUCT(NonCanonicalRanges, index, reason);
  };
  KELVORA_ERROR_KIND_STRUCT(DuplicateBasisAnchor, (uint64_t, anchor, 0));
  KELVORA_ERROR_KIND_STRUCT(RangeBeyondBasis, (uint64_t, end, 0), (uint64_t, count, 0));
  KELVORA_ERROR_KIND_STRUCT(StateContradiction, (std::string, state), (uint64_t, decided, 0), (uint64_t, total, 0), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(ConflictingTargetRecords, (uint64_t, anchor, 0));
  KELVORA_ERROR_KIND_STRUCT(UndecidedTargetRecord, (uint64_t, ordinal, 0));
  KELVORA_ERROR_KIND_STRUCT(DecidedSetShrinks, (uint64_t, ordinal, 0));
  struct OrdinalFlipped {
    uint64_t ordinal = 0;
    // The ordinal's state words before and after.
    std::string from;
    std::string to;
    KELVORA_ERROR_STRUCT(OrdinalFlipped, ordinal, from, to);
  };
  KELVORA_ERROR_KIND_STRUCT(MergeConflict, (uint64_t, ordinal, 0), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(MalformedDecidedSet, (std::string, detail));
  using Fields = std::variant<std::monostate, EmptyRange, NonCanonicalRanges, DuplicateBasisAnchor, RangeBeyondBasis,
                              StateContradiction, ConflictingTargetRecords, UndecidedTargetRecord, DecidedSetShrinks,
                              OrdinalFlipped, MergeConflict, MalformedDecidedSet>;
};

// The error of decided sets and backfill-claim succession.
class BackfillClaimError : public ErrorFamily<BackfillClaimError, BackfillClaimErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static BackfillClaimError empty_range(uint64_t start, uint64_t end);
  // The reason is free text to the compiler, so a caller has to pass one of the three sentences
  // listed at NonCanonicalRanges.
  static BackfillClaimError non_canonical_ranges(uint64_t index, std::string reason);
  static BackfillClaimError duplicate_basis_anchor(uint64_t anchor);
  // The end of the range goes first: range_beyond_basis(12, 10) reports a range ending at 12
  // against a count of 10.
  static BackfillClaimError range_beyond_basis(uint64_t end, uint64_t count);
  static BackfillClaimError state_contradiction(std::string state, uint64_t decided, uint64_t total,
                                                std::string detail);
  static BackfillClaimError conflicting_target_records(uint64_t anchor);
  static BackfillClaimError undecided_target_record(uint64_t ordinal);
  static BackfillClaimError decided_set_shrinks(uint64_t ordinal);
  // `from` is the state word before the change and `to` the one after it; swapping them compiles
  // and reverses the message.
  static BackfillClaimError ordinal_flipped(uint64_t ordinal, std::string from, std::string to);
  static BackfillClaimError basis_changed();
  static BackfillClaimError target_changed();
  static BackfillClaimError merge_conflict(uint64_t ordinal, std::string detail);
  static BackfillClaimError malformed_decided_set(std::string detail);

  std::string display() const;
  KELVORA_ERROR_FAMILY(BackfillClaimError);
};

struct CheckpointErrorSpec {
  // Lineage keeps the complete LineageError inside, so a caller can still tell its kind after the
  // error has crossed into the planners.
  KELVORA_ERROR_KINDS(Unsupported, Lineage, Encoding);

  KELVORA_ERROR_KIND_TUPLE(Unsupported, (std::string, detail));
  // Displays the lineage error's text alone.
  KELVORA_ERROR_KIND_TUPLE(Lineage, (LineageError, error));
  KELVORA_ERROR_KIND_TUPLE(Encoding, (std::string, detail));
  using Fields = std::variant<std::monostate, Unsupported, Lineage, Encoding>;
};

// The error of the ingest checkpoint planners; LineageContainer::encode
// reports an encoder failure as Encoding.
class CheckpointError : public ErrorFamily<CheckpointError, CheckpointErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static CheckpointError unsupported(std::string detail);
  // Implicit, so a LineageError can be returned where a CheckpointError is expected without naming
  // the conversion. The conversion from RegistryError stays explicit and ends up one level deeper.
  CheckpointError(LineageError source);  // NOLINT(google-explicit-constructor)
  // The registry's refusal, as Lineage(Registry(..)).
  explicit CheckpointError(RegistryError source);
  // Not the sole route for encoder failures: registry::disputed_keys reports its own as
  // LineageError::Encode, which would arrive here inside Lineage. Code that looks for encoding
  // trouble has to consider both.
  static CheckpointError encoding(std::string detail);

  // Unsupported, Encoding.
  const std::string& detail() const;

  std::string display() const;
  KELVORA_ERROR_FAMILY(CheckpointError);
};

}  // namespace kelvora
