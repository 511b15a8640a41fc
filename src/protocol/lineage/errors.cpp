/*
 * Builds and renders the errors of lineage encoding, lineage rules, backfill claims and ingest
 * checkpoints. The named factories move their arguments into the struct of one kind, or pass a
 * bare Kind where there is nothing to carry. Later, display() answers the kinds without fields
 * with fixed text and sends the others through std::visit to the matching text() overload. Errors
 * nest: a RegistryError can sit in a LineageError and that in a CheckpointError, and the outer
 * display() then includes or returns the inner text.
 */
#include "protocol/lineage/errors.h"

#include <variant>

namespace kelvora {

namespace lineage {

// The views point at string literals, so a caller may keep them for the life of the program.
std::string_view stage_name(ValidationStage stage) {
  switch (stage) {
    case ValidationStage::WireOrType: return "WireOrType";
    case ValidationStage::OrderingOrDuplicate: return "OrderingOrDuplicate";
    case ValidationStage::BindingSetCollision: return "BindingSetCollision";
    case ValidationStage::EdgeStructure: return "EdgeStructure";
    case ValidationStage::RoleAgreement: return "RoleAgreement";
    case ValidationStage::AcyclicityOrClosure: return "AcyclicityOrClosure";
  }
  // Reached only by a stage value that matches no case; the empty view keeps control from running
  // off the end of the function.
  return {};
}

// Writes the bare name from stage_name, so a changed name there changes the debug output too.
void fmt_debug(Formatter& f, ValidationStage stage) { f.write(stage_name(stage)); }

// An unset stage_ is a meaning of its own, not missing data: it says the failure concerns
// agreement with the registry, which is none of the ValidationStage values.
void ValidationSite::fmt_debug(Formatter& f) const {
  if (stage_) {
    f.debug_tuple("Stage").field(*stage_).finish();
  } else {
    f.write("RegistryAgreement");
  }
}

// Puts the debug form of the place in brackets before the detail, so the same detail reported from
// two places can still be told apart.
std::string DecodeError::display() const {
  std::string out = "[";
  out.append(at.debug()).append("] ").append(detail);
  return out;
}

// Only the rendered text of the refusal is passed on, so the RegistryError itself cannot be
// recovered from the result. LineageError::registry, in contrast, keeps the source whole.
DecodeError DecodeError::registry(const RegistryError& refusal) {
  return registry_agreement("registry: " + refusal.display());
}

}  // namespace lineage

// This text also appears unchanged as the message of a LineageError that wraps the encode error.
std::string LineageEncodeError::display() const { return "canonical CBOR encoding failed: " + detail(); }

namespace {

using E = LineageError;
using B = BackfillClaimError;

std::string num(uint64_t n) { return std::to_string(n); }

// Writes the separator before each item except the first, so an empty list gives an empty string,
// one item stands alone, and {"a", "b"} gives "a, b". Items are not escaped: one that contains a
// comma looks like two.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Display texts, one overload per kind with fields (the others' are in
// display()).

std::string text(std::monostate) { return {}; }

// Caller strings go between backticks without escaping, here and in the overloads below, so the
// messages are meant for reading and cannot be parsed back reliably. Code that needs the values
// should read the fields.
std::string text(const E::Modality& e) { return "modality `" + e.tag + "` is not well-formed: " + e.detail; }
std::string text(const E::TrackKind& e) { return "`" + e.kind + "` is not a TrackKind wire string"; }
// The bounds print as given, and the stated rule is strict: 5 and 5 yield "coverage [5, 5)", an
// interval that holds nothing and so is described as wrong just like an inverted one.
std::string text(const E::Coverage& e) {
  return "coverage [" + num(e.t_min) + ", " + num(e.t_max) + ") is not half-open with t_min < t_max";
}
// `within` is the subject of the sentence, so callers must pass a noun phrase naming the
// container. The same holds for NonTextKey.
std::string text(const E::DuplicateKey& e) { return e.within + " carries the key `" + e.key + "` twice"; }
std::string text(const E::KnownKeyAsExtension& e) {
  return "`" + e.key + "` is a known top-level Manifest key and cannot be carried as an open extension";
}
std::string text(const E::NonTextKey& e) { return e.within + " has a non-string key"; }
std::string text(const E::Registry& e) { return "registry is not publishable: " + e.source.display(); }
std::string text(const E::RegistryPatchDuplicateUpsert& e) {
  return "registry patch upserts `" + e.key + "` more than once";
}
std::string text(const E::RegistryPatchDuplicateRemoval& e) {
  return "registry patch removes `" + e.key + "` more than once";
}
std::string text(const E::RegistryPatchUpsertAndRemove& e) {
  return "registry patch both upserts and removes `" + e.key + "`";
}
std::string text(const E::RegistryPatchRemovalMissed& e) {
  return "registry patch removes `" + e.key +
         "`, which the registry does not carry. A removal that hits nothing is refused rather than ignored: the "
         "caller meant something the Manifest does not have";
}
// Here the registry itself holds the key several times; the duplicate messages above are about a
// patch that repeats itself.
std::string text(const E::RegistryPatchAmbiguousKey& e) {
  return "the registry carries `" + e.key + "` " + num(e.occurrences) +
         " times, so a patch cannot say which occurrence it means";
}
// `modalities` is one string the caller has already put together, so it is printed without
// backticks.
std::string text(const E::AmbiguousIndexBinding& e) {
  return "modalities " + e.modalities +
         " carry more than one distinct index binding; which one a field resolves to is not recorded, so the "
         "Manifest cannot be published";
}
std::string text(const E::SharedIndexedModality& e) {
  return "fields " + e.fields + " share modality `" + e.modality +
         "`, which binds an index. Two fields cannot share one index: whichever is queried, the answers come from "
         "the other's data as well";
}
// The operation leads the message, which lets one kind serve several callers and still show which
// of them found no active binding.
std::string text(const E::ActiveBindingAbsent& e) { return e.operation + ": no active binding `" + e.identity + "`"; }
std::string text(const E::ContainerTooLarge& e) {
  return "lineage container is " + num(e.actual_bytes) + " bytes, over the " + num(e.limit_bytes) + " limit";
}
std::string text(const E::Encode& e) { return e.source.display(); }
std::string text(const E::ParentAbsent& e) { return "an edge names parent `" + e.parent + "`, absent from the graph"; }
// Prints the length beside the index so that an off-by-one shows at once: index 3 with length 3
// reads "seed index 3 addresses no node (len 3)".
std::string text(const E::SeedIndexOutOfRange& e) {
  return "seed index " + num(e.index) + " addresses no node (len " + num(e.len) + ")";
}
std::string text(const E::ActiveIndexDuplicate& e) { return "seed names node " + num(e.index) + " active twice"; }
// The index here is that of an edge in the seed, while the messages before and after it give the
// index of a node or a child.
std::string text(const E::SeedSelfEdge& e) { return "seed edge " + num(e.index) + " is a self-edge"; }
std::string text(const E::SeedChildHasTwoParents& e) { return "seed child " + num(e.index) + " has two parents"; }
std::string text(const E::ActiveLogicalCollision& e) {
  return "two active bindings share the logical binding for field `" + e.field + "`";
}
std::string text(const E::ConflictingEdge& e) {
  return "two edges give child `" + e.child + "` different exact parents";
}
std::string text(const E::ConflictingNode& e) {
  return "two different declarations offered for binding `" + e.identity + "`";
}
// The one lineage kind that holds a list. It is joined only for display, so code can still read
// the identities one by one.
std::string text(const E::SeedNodesDropped& e) { return "closure dropped seeded nodes: " + join(e.identities); }
std::string text(const E::TimelineMissing& e) {
  return "the graph references timeline `" + e.timeline + "`, absent from `timelines`";
}
std::string text(const E::ParentHashMismatch& e) {
  return "parent declared as `" + e.declared + "` is actually `" + e.actual +
         "`; the result would claim descent from a Manifest that never held this content";
}
std::string text(const E::FusedIdentityNotNew& e) {
  return "field `" + e.field + "`: the offered fusion is one side's own binding, not a new Track";
}
std::string text(const E::FusedRoleDisagreement& e) {
  return "field `" + e.field + "`: the two sides declare different structural roles (`" + e.trunk + "` and `" +
         e.branch +
         "`), so they do not agree on what the fused Track overlays; a fusion carries a role only when both sides "
         "name the same one";
}
std::string text(const E::DeleteModifyConflict& e) {
  return "field `" + e.field + "`: one side deleted what the other changed";
}
// Together with the two fused-decision messages below, this describes a one-to-one match: a
// diverged field needs a fused binding, a field that did not diverge may have none, and no field
// may have two.
std::string text(const E::DivergenceUnresolved& e) {
  return "field `" + e.field + "` diverged and has no fused binding";
}
// `keys` arrives as a single prepared string and is set in parentheses as it stands, so the caller
// decides how the two spellings are separated and quoted.
std::string text(const E::RegistryAliasConflict& e) {
  return "trunk and branch disagree about one product key written under two spellings (" + e.keys +
         "). Upserting both would make them agree on a registry that carries the key twice, which every "
         "namespace-tolerant reader resolves by position. Retire one spelling before merging";
}
std::string text(const E::SpuriousRegistryResolution& e) {
  return "the merge resolution changes registry key `" + e.key +
         "`, which trunk and branch already agree about. A merge may reconcile only what its parents disagree "
         "about";
}
std::string text(const E::SpuriousFusedDecision& e) {
  return "a fused binding names field `" + e.field + "`, which did not diverge";
}
std::string text(const E::DuplicateFusedDecision& e) { return "two fused bindings name field `" + e.field + "`"; }
// The escapes are the UTF-8 bytes of an em dash, which keeps the output independent of the
// encoding the source is read in. The space after them matters too: a hex escape takes in all hex
// digits that follow, so a letter such as "a" directly behind it would become part of the escape.
std::string text(const E::IllegalFusion& e) {
  return "field `" + e.field + "`: illegal fusion \xE2\x80\x94 " + e.detail;
}
std::string text(const E::RetainedStateConflict& e) {
  return "retained state `" + e.key + "` differs between the two sides";
}
// Prints only the detail of the wrapped DecodeError, not its display(), so the place of the
// failure is absent from this message. To learn it, read `at` on the source.
std::string text(const E::Validation& e) { return "structural validation: " + e.source.detail; }

// Both ways of breaking start < end share this message: [7, 7) is empty and [9, 4) is inverted.
std::string text(const B::EmptyRange& e) {
  return "range [" + num(e.start) + ", " + num(e.end) + ") is empty or inverted; every range needs start < end";
}
std::string text(const B::NonCanonicalRanges& e) {
  return "ranges are not canonical at index " + num(e.index) + ": " + e.reason;
}
std::string text(const B::DuplicateBasisAnchor& e) {
  return "basis anchor " + num(e.anchor) + " appears more than once; a claim's basis must be anchor-unique";
}
// Range ends are exclusive, so an end equal to the count still fits. With 10 basis items, [8, 10)
// covers ordinals 8 and 9, while an end of 11 exceeds the count.
std::string text(const B::RangeBeyondBasis& e) {
  return "decided range end " + num(e.end) + " exceeds basis item count " + num(e.count);
}
// The counts are printed next to the state so the contradiction can be checked from the message
// alone, for example "(3 of 5 decided)"; the detail then says what is wrong.
std::string text(const B::StateContradiction& e) {
  return "state `" + e.state + "` contradicts the decided set (" + num(e.decided) + " of " + num(e.total) +
         " decided): " + e.detail;
}
std::string text(const B::ConflictingTargetRecords& e) {
  return "two target records at anchor " + num(e.anchor) + " carry different bytes";
}
std::string text(const B::UndecidedTargetRecord& e) {
  return "a target record exists at ordinal " + num(e.ordinal) + ", which the claim leaves undecided";
}
std::string text(const B::DecidedSetShrinks& e) {
  return "succession shrinks the decided set: ordinal " + num(e.ordinal) + " was decided and is not";
}
// `from` is the earlier outcome and `to` the later one; the two strings are printed as given.
std::string text(const B::OrdinalFlipped& e) {
  return "succession flips ordinal " + num(e.ordinal) + ": " + e.from + " became " + e.to;
}
std::string text(const B::MergeConflict& e) { return "merge conflict at ordinal " + num(e.ordinal) + ": " + e.detail; }
std::string text(const B::MalformedDecidedSet& e) { return "decided-set object is malformed: " + e.detail; }

}  // namespace

// The three cases are kinds without fields, so there is no struct type by which an overload could
// be chosen. std::visit needs a text() overload for each alternative, so a new kind with fields
// does not compile until it has one. A new kind without fields gets no such check: it needs its
// own case here, or the monostate overload gives it an empty message.
std::string LineageError::display() const {
  switch (kind()) {
    case Kind::SpaceConfigNotMap: return "space_config must be a map";
    case Kind::EdgeCycle: return "the edge relation contains a cycle";
    case Kind::RegistryConflict: return "the two registries are not canonically equal";
    default: return std::visit([](const auto& e) { return text(e); }, fields());
  }
}

// Shows the wrapped error as its display text under the name `detail`, not as a nested debug
// structure of the source.
void LineageError::Registry::fmt_debug(Formatter& f) const {
  f.debug_struct("Registry").field("detail", source.display()).finish();
}

// Works like LineageError::display, sharing its overload set: the two kinds without fields are
// answered here, and a new one of that sort needs a case of its own.
std::string BackfillClaimError::display() const {
  switch (kind()) {
    case Kind::BasisChanged: return "succession changes the claim basis";
    case Kind::TargetChanged: return "succession changes the target logical binding or modality";
    default: return std::visit([](const auto& e) { return text(e); }, fields());
  }
}

// A wrapped LineageError is shown without a prefix, so it reads the same as it would outside a
// checkpoint. The pointer from get is dereferenced unchecked because the kind has just been
// matched.
std::string CheckpointError::display() const {
  switch (kind()) {
    case Kind::Unsupported: return "unsupported ingest checkpoint: " + detail();
    case Kind::Lineage: return get<Lineage>()->error.display();
    case Kind::Encoding: return "checkpoint encoding: " + detail();
  }
  return {};
}

// Call this only for the Unsupported and Encoding kinds, as display() does. A Lineage error
// carries no detail string of its own, and whatever is not Unsupported is read as Encoding. The
// reference points into this error and must not outlive it.
const std::string& CheckpointError::detail() const {
  if (const auto* e = get<Unsupported>()) return e->detail;
  return kind_fields<Encoding>(fields()).detail;
}

KELVORA_ERROR_FAMILY_DEFAULTS(LineageEncodeError)
LineageEncodeError LineageEncodeError::cbor(std::string detail) { return LineageEncodeError(Cbor{std::move(detail)}); }

KELVORA_ERROR_FAMILY_DEFAULTS(LineageError)
LineageError::LineageError(RegistryError source) : ErrorFamily(Registry{std::move(source)}) {}
// The factories take strings by value and move them in, so a temporary is not copied and a caller
// that passes a named string keeps its own.
LineageError LineageError::modality(std::string tag, std::string detail) {
  return LineageError(Modality{std::move(tag), std::move(detail)});
}
LineageError LineageError::track_kind(std::string kind) { return LineageError(TrackKind{std::move(kind)}); }
LineageError LineageError::coverage(uint64_t t_min, uint64_t t_max) { return LineageError(Coverage{t_min, t_max}); }
LineageError LineageError::duplicate_key(std::string key, std::string within) {
  return LineageError(DuplicateKey{std::move(key), std::move(within)});
}
LineageError LineageError::known_key_as_extension(std::string key) {
  return LineageError(KnownKeyAsExtension{std::move(key)});
}
LineageError LineageError::non_text_key(std::string within) { return LineageError(NonTextKey{std::move(within)}); }
// Passes the Kind alone because there is nothing to store; edge_cycle and registry_conflict do the
// same. Each of the three relies on its fixed text in display().
LineageError LineageError::space_config_not_map() { return LineageError(Kind::SpaceConfigNotMap); }
// Goes through the constructor above, so an error made here and one converted directly from a
// RegistryError are the same Registry kind.
LineageError LineageError::registry(RegistryError source) { return LineageError(std::move(source)); }
LineageError LineageError::registry_patch_duplicate_upsert(std::string key) {
  return LineageError(RegistryPatchDuplicateUpsert{std::move(key)});
}
LineageError LineageError::registry_patch_duplicate_removal(std::string key) {
  return LineageError(RegistryPatchDuplicateRemoval{std::move(key)});
}
LineageError LineageError::registry_patch_upsert_and_remove(std::string key) {
  return LineageError(RegistryPatchUpsertAndRemove{std::move(key)});
}
LineageError LineageError::registry_patch_removal_missed(std::string key) {
  return LineageError(RegistryPatchRemovalMissed{std::move(key)});
}
LineageError LineageError::registry_patch_ambiguous_key(std::string key, uint64_t occurrences) {
  return LineageError(RegistryPatchAmbiguousKey{std::move(key), occurrences});
}
LineageError LineageError::ambiguous_index_binding(std::string modalities) {
  return LineageError(AmbiguousIndexBinding{std::move(modalities)});
}
// Takes the modality first although the message names the fields first. Both are strings, so
// swapped arguments would compile and merely produce a misleading text.
LineageError LineageError::shared_indexed_modality(std::string modality, std::string fields) {
  return LineageError(SharedIndexedModality{std::move(modality), std::move(fields)});
}
LineageError LineageError::active_binding_absent(std::string operation, std::string identity) {
  return LineageError(ActiveBindingAbsent{std::move(operation), std::move(identity)});
}
// The actual size comes before the limit, and nothing but the order tells the two integers apart:
// (120, 100) reads "lineage container is 120 bytes, over the 100 limit".
LineageError LineageError::container_too_large(uint64_t actual_bytes, uint64_t limit_bytes) {
  return LineageError(ContainerTooLarge{actual_bytes, limit_bytes});
}
// Keeps the encode error as an object, so its display text is reused and not copied into a second
// string.
LineageError LineageError::encode(LineageEncodeError source) { return LineageError(Encode{std::move(source)}); }
LineageError LineageError::parent_absent(std::string parent) { return LineageError(ParentAbsent{std::move(parent)}); }
LineageError LineageError::seed_index_out_of_range(uint64_t index, uint64_t len) {
  return LineageError(SeedIndexOutOfRange{index, len});
}
LineageError LineageError::active_index_duplicate(uint64_t index) { return LineageError(ActiveIndexDuplicate{index}); }
LineageError LineageError::seed_self_edge(uint64_t index) { return LineageError(SeedSelfEdge{index}); }
LineageError LineageError::seed_child_has_two_parents(uint64_t index) {
  return LineageError(SeedChildHasTwoParents{index});
}
LineageError LineageError::active_logical_collision(std::string field) {
  return LineageError(ActiveLogicalCollision{std::move(field)});
}
LineageError LineageError::conflicting_edge(std::string child) {
  return LineageError(ConflictingEdge{std::move(child)});
}
LineageError LineageError::conflicting_node(std::string identity) {
  return LineageError(ConflictingNode{std::move(identity)});
}
LineageError LineageError::seed_nodes_dropped(std::vector<std::string> identities) {
  return LineageError(SeedNodesDropped{std::move(identities)});
}
LineageError LineageError::edge_cycle() { return LineageError(Kind::EdgeCycle); }
LineageError LineageError::timeline_missing(std::string timeline) {
  return LineageError(TimelineMissing{std::move(timeline)});
}
// Order matters between the two strings: first the hash the parent was declared with, then the one
// it turned out to have.
LineageError LineageError::parent_hash_mismatch(std::string declared, std::string actual) {
  return LineageError(ParentHashMismatch{std::move(declared), std::move(actual)});
}
LineageError LineageError::fused_identity_not_new(std::string field) {
  return LineageError(FusedIdentityNotNew{std::move(field)});
}
// The roles follow the field in the order trunk, branch, and the message prints them in that
// order.
LineageError LineageError::fused_role_disagreement(std::string field, std::string trunk, std::string branch) {
  return LineageError(FusedRoleDisagreement{std::move(field), std::move(trunk), std::move(branch)});
}
LineageError LineageError::delete_modify_conflict(std::string field) {
  return LineageError(DeleteModifyConflict{std::move(field)});
}
LineageError LineageError::divergence_unresolved(std::string field) {
  return LineageError(DivergenceUnresolved{std::move(field)});
}
LineageError LineageError::registry_alias_conflict(std::string keys) {
  return LineageError(RegistryAliasConflict{std::move(keys)});
}
LineageError LineageError::spurious_registry_resolution(std::string key) {
  return LineageError(SpuriousRegistryResolution{std::move(key)});
}
LineageError LineageError::spurious_fused_decision(std::string field) {
  return LineageError(SpuriousFusedDecision{std::move(field)});
}
LineageError LineageError::duplicate_fused_decision(std::string field) {
  return LineageError(DuplicateFusedDecision{std::move(field)});
}
LineageError LineageError::illegal_fusion(std::string field, std::string detail) {
  return LineageError(IllegalFusion{std::move(field), std::move(detail)});
}
LineageError LineageError::registry_conflict() { return LineageError(Kind::RegistryConflict); }
LineageError LineageError::retained_state_conflict(std::string key) {
  return LineageError(RetainedStateConflict{std::move(key)});
}
// Stores the whole DecodeError, so the place of the failure stays available to code even though
// the message shows only the detail.
LineageError LineageError::validation(lineage::DecodeError source) {
  return LineageError(Validation{std::move(source)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(BackfillClaimError)
BackfillClaimError BackfillClaimError::empty_range(uint64_t start, uint64_t end) {
  return BackfillClaimError(EmptyRange{start, end});
}
// `index` is the position at which the ranges stop being canonical, and `reason` ends the message
// after a colon, so it should read as a phrase.
BackfillClaimError BackfillClaimError::non_canonical_ranges(uint64_t index, std::string reason) {
  return BackfillClaimError(NonCanonicalRanges{index, std::move(reason)});
}
BackfillClaimError BackfillClaimError::duplicate_basis_anchor(uint64_t anchor) {
  return BackfillClaimError(DuplicateBasisAnchor{anchor});
}
BackfillClaimError BackfillClaimError::range_beyond_basis(uint64_t end, uint64_t count) {
  return BackfillClaimError(RangeBeyondBasis{end, count});
}
// The decided count comes before the total, matching the "x of y decided" wording; the compiler
// would not notice a swap.
BackfillClaimError BackfillClaimError::state_contradiction(std::string state, uint64_t decided, uint64_t total,
                                                           std::string detail) {
  return BackfillClaimError(StateContradiction{std::move(state), decided, total, std::move(detail)});
}
BackfillClaimError BackfillClaimError::conflicting_target_records(uint64_t anchor) {
  return BackfillClaimError(ConflictingTargetRecords{anchor});
}
BackfillClaimError BackfillClaimError::undecided_target_record(uint64_t ordinal) {
  return BackfillClaimError(UndecidedTargetRecord{ordinal});
}
BackfillClaimError BackfillClaimError::decided_set_shrinks(uint64_t ordinal) {
  return BackfillClaimError(DecidedSetShrinks{ordinal});
}
BackfillClaimError BackfillClaimError::ordinal_flipped(uint64_t ordinal, std::string from, std::string to) {
  return BackfillClaimError(OrdinalFlipped{ordinal, std::move(from), std::move(to)});
}
BackfillClaimError BackfillClaimError::basis_changed() { return BackfillClaimError(Kind::BasisChanged); }
BackfillClaimError BackfillClaimError::target_changed() { return BackfillClaimError(Kind::TargetChanged); }
BackfillClaimError BackfillClaimError::merge_conflict(uint64_t ordinal, std::string detail) {
  return BackfillClaimError(MergeConflict{ordinal, std::move(detail)});
}
BackfillClaimError BackfillClaimError::malformed_decided_set(std::string detail) {
  return BackfillClaimError(MalformedDecidedSet{std::move(detail)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(CheckpointError)
CheckpointError CheckpointError::unsupported(std::string detail) {
  return CheckpointError(Unsupported{std::move(detail)});
}
// Shares the detail() accessor with the unsupported kind; only the prefix chosen in display()
// differs.
CheckpointError CheckpointError::encoding(std::string detail) { return CheckpointError(Encoding{std::move(detail)}); }

CheckpointError::CheckpointError(LineageError source) : ErrorFamily(Lineage{std::move(source)}) {}
// Wraps twice, first into a LineageError and then into a CheckpointError. A registry refusal
// therefore has the Lineage kind here, and its message carries the LineageError wording "registry
// is not publishable".
CheckpointError::CheckpointError(RegistryError source) : CheckpointError(LineageError(std::move(source))) {}

}  // namespace kelvora
