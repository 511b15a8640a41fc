#include "protocol/lineage/errors.h"

#include <array>
#include <iterator>

namespace kelvora {

namespace lineage {

std::string_view stage_name(ValidationStage stage) {
  switch (stage) {
    case ValidationStage::WireOrType: return "WireOrType";
    case ValidationStage::OrderingOrDuplicate: return "OrderingOrDuplicate";
    case ValidationStage::BindingSetCollision: return "BindingSetCollision";
    case ValidationStage::EdgeStructure: return "EdgeStructure";
    case ValidationStage::RoleAgreement: return "RoleAgreement";
    case ValidationStage::AcyclicityOrClosure: return "AcyclicityOrClosure";
  }
  return {};
}

void fmt_debug(Formatter& f, ValidationStage stage) { f.write(stage_name(stage)); }

void ValidationSite::fmt_debug(Formatter& f) const {
  if (kind_ == Kind::RegistryAgreement) {
    f.write("RegistryAgreement");
  } else {
    f.debug_tuple("Stage").field(stage_).finish();
  }
}

void ContainerTooLarge::fmt_debug(Formatter& f) const {
  f.debug_struct("ContainerTooLarge")
      .field("actual_bytes", actual_bytes)
      .field("limit_bytes", limit_bytes)
      .field("form", form)
      .finish();
}

std::string DecodeError::display() const {
  std::string out = "[";
  out.append(at.debug()).append("] ").append(detail);
  return out;
}

void DecodeError::fmt_debug(Formatter& f) const {
  f.debug_struct("DecodeError").field("at", at).field("detail", detail).field("kind", kind).finish();
}

}  // namespace lineage

std::string LineageEncodeError::display() const { return "canonical CBOR encoding failed: " + detail_; }

void LineageEncodeError::fmt_debug(Formatter& f) const { f.debug_struct("Cbor").field("detail", detail_).finish(); }

namespace {

// Variant names and field names in debug order. Texts come first, then
// numbers, in each variant's field order (RegistryPatchAmbiguousKey: key,
// occurrences).
struct VariantInfo {
  std::string_view name;
  std::array<std::string_view, 3> fields;
};

constexpr VariantInfo kVariants[] = {
    {"Modality", {"tag", "detail"}},
    {"TrackKind", {"kind"}},
    {"Coverage", {"t_min", "t_max"}},
    {"DuplicateKey", {"key", "within"}},
    {"KnownKeyAsExtension", {"key"}},
    {"NonTextKey", {"within"}},
    {"SpaceConfigNotMap", {}},
    {"Registry", {"detail"}},
    {"RegistryPatchDuplicateUpsert", {"key"}},
    {"RegistryPatchDuplicateRemoval", {"key"}},
    {"RegistryPatchUpsertAndRemove", {"key"}},
    {"RegistryPatchRemovalMissed", {"key"}},
    {"RegistryPatchAmbiguousKey", {"key", "occurrences"}},
    {"AmbiguousIndexBinding", {"modalities"}},
    {"SharedIndexedModality", {"modality", "fields"}},
    {"ActiveBindingAbsent", {"operation", "identity"}},
    {"ContainerTooLarge", {"actual_bytes", "limit_bytes"}},
    {"Encode", {}},
    {"ParentAbsent", {"parent"}},
    {"SeedIndexOutOfRange", {"index", "len"}},
    {"ActiveIndexDuplicate", {"index"}},
    {"SeedSelfEdge", {"index"}},
    {"SeedChildHasTwoParents", {"index"}},
    {"ActiveLogicalCollision", {"field"}},
    {"ConflictingEdge", {"child"}},
    {"ConflictingNode", {"identity"}},
    {"SeedNodesDropped", {"identities"}},
    {"EdgeCycle", {}},
    {"TimelineMissing", {"timeline"}},
    {"ParentHashMismatch", {"declared", "actual"}},
    {"FusedIdentityNotNew", {"field"}},
    {"FusedRoleDisagreement", {"field", "trunk", "branch"}},
    {"DeleteModifyConflict", {"field"}},
    {"DivergenceUnresolved", {"field"}},
    {"RegistryAliasConflict", {"keys"}},
    {"SpuriousRegistryResolution", {"key"}},
    {"SpuriousFusedDecision", {"field"}},
    {"DuplicateFusedDecision", {"field"}},
    {"IllegalFusion", {"field", "detail"}},
    {"RegistryConflict", {}},
    {"RetainedStateConflict", {"key"}},
    {"Validation", {}},
};
static_assert(std::size(kVariants) == static_cast<size_t>(LineageError::Kind::Validation) + 1);

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<LineageEncodeError> LineageError::encode_error() const {
  if (kind_ != Kind::Encode) return std::nullopt;
  return LineageEncodeError::cbor(texts_[0]);
}

std::string LineageError::display() const {
  auto t = [this](size_t i) -> const std::string& { return texts_[i]; };
  auto n = [this](size_t i) { return std::to_string(numbers_[i]); };
  switch (kind_) {
    case Kind::Modality: return "modality `" + t(0) + "` is not well-formed: " + t(1);
    case Kind::TrackKind: return "`" + t(0) + "` is not a TrackKind wire string";
    case Kind::Coverage: return "coverage [" + n(0) + ", " + n(1) + ") is not half-open with t_min < t_max";
    case Kind::DuplicateKey: return t(1) + " carries the key `" + t(0) + "` twice";
    case Kind::KnownKeyAsExtension:
      return "`" + t(0) + "` is a known top-level Manifest key and cannot be carried as an open extension";
    case Kind::NonTextKey: return t(0) + " has a non-string key";
    case Kind::SpaceConfigNotMap: return "space_config must be a map";
    case Kind::Registry: return "registry is not publishable: " + t(0);
    case Kind::RegistryPatchDuplicateUpsert: return "registry patch upserts `" + t(0) + "` more than once";
    case Kind::RegistryPatchDuplicateRemoval: return "registry patch removes `" + t(0) + "` more than once";
    case Kind::RegistryPatchUpsertAndRemove: return "registry patch both upserts and removes `" + t(0) + "`";
    case Kind::RegistryPatchRemovalMissed:
      return "registry patch removes `" + t(0) +
             "`, which the registry does not carry. A removal that hits nothing is refused rather than ignored: "
             "the caller meant something the Manifest does not have";
    case Kind::RegistryPatchAmbiguousKey:
      return "the registry carries `" + t(0) + "` " + n(0) +
             " times, so a patch cannot say which occurrence it means";
    case Kind::AmbiguousIndexBinding:
      return "modalities " + t(0) +
             " carry more than one distinct index binding; which one a field resolves to is not recorded, so the "
             "Manifest cannot be published";
    case Kind::SharedIndexedModality:
      return "fields " + t(1) + " share modality `" + t(0) +
             "`, which binds an index. Two fields cannot share one index: whichever is queried, the answers come "
             "from the other's data as well";
    case Kind::ActiveBindingAbsent: return t(0) + ": no active binding `" + t(1) + "`";
    case Kind::ContainerTooLarge: return "lineage container is " + n(0) + " bytes, over the " + n(1) + " limit";
    case Kind::Encode: return LineageEncodeError::cbor(t(0)).display();
    case Kind::ParentAbsent: return "an edge names parent `" + t(0) + "`, absent from the graph";
    case Kind::SeedIndexOutOfRange: return "seed index " + n(0) + " addresses no node (len " + n(1) + ")";
    case Kind::ActiveIndexDuplicate: return "seed names node " + n(0) + " active twice";
    case Kind::SeedSelfEdge: return "seed edge " + n(0) + " is a self-edge";
    case Kind::SeedChildHasTwoParents: return "seed child " + n(0) + " has two parents";
    case Kind::ActiveLogicalCollision:
      return "two active bindings share the logical binding for field `" + t(0) + "`";
    case Kind::ConflictingEdge: return "two edges give child `" + t(0) + "` different exact parents";
    case Kind::ConflictingNode: return "two different declarations offered for binding `" + t(0) + "`";
    case Kind::SeedNodesDropped: return "closure dropped seeded nodes: " + join(texts_);
    case Kind::EdgeCycle: return "the edge relation contains a cycle";
    case Kind::TimelineMissing: return "the graph references timeline `" + t(0) + "`, absent from `timelines`";
    case Kind::ParentHashMismatch:
      return "parent declared as `" + t(0) + "` is actually `" + t(1) +
             "`; the result would claim descent from a Manifest that never held this content";
    case Kind::FusedIdentityNotNew:
      return "field `" + t(0) + "`: the offered fusion is one side's own binding, not a new Track";
    case Kind::FusedRoleDisagreement:
      return "field `" + t(0) + "`: the two sides declare different structural roles (`" + t(1) + "` and `" + t(2) +
             "`), so they do not agree on what the fused Track overlays; a fusion carries a role only when both "
             "sides name the same one";
    case Kind::DeleteModifyConflict: return "field `" + t(0) + "`: one side deleted what the other changed";
    case Kind::DivergenceUnresolved: return "field `" + t(0) + "` diverged and has no fused binding";
    case Kind::RegistryAliasConflict:
      return "trunk and branch disagree about one product key written under two spellings (" + t(0) +
             "). Upserting both would make them agree on a registry that carries the key twice, which every "
             "namespace-tolerant reader resolves by position. Retire one spelling before merging";
    case Kind::SpuriousRegistryResolution:
      return "the merge resolution changes registry key `" + t(0) +
             "`, which trunk and branch already agree about. A merge may reconcile only what its parents disagree "
             "about";
    case Kind::SpuriousFusedDecision: return "a fused binding names field `" + t(0) + "`, which did not diverge";
    case Kind::DuplicateFusedDecision: return "two fused bindings name field `" + t(0) + "`";
    case Kind::IllegalFusion: return "field `" + t(0) + "`: illegal fusion \xE2\x80\x94 " + t(1);
    case Kind::RegistryConflict: return "the two registries are not canonically equal";
    case Kind::RetainedStateConflict: return "retained state `" + t(0) + "` differs between the two sides";
    case Kind::Validation: return "structural validation: " + validation_->detail;
  }
  return {};
}

void LineageError::fmt_debug(Formatter& f) const {
  const VariantInfo& info = kVariants[static_cast<size_t>(kind_)];
  switch (kind_) {
    case Kind::Encode: f.debug_tuple("Encode").field(LineageEncodeError::cbor(texts_[0])).finish(); return;
    case Kind::Validation: f.debug_tuple("Validation").field(*validation_).finish(); return;
    case Kind::SeedNodesDropped: f.debug_struct(info.name).field(info.fields[0], texts_).finish(); return;
    default: break;
  }
  if (texts_.empty() && numbers_.empty()) {
    f.write(info.name);
    return;
  }
  auto s = f.debug_struct(info.name);
  size_t i = 0;
  for (const std::string& t : texts_) s.field(info.fields[i++], t);
  for (uint64_t n : numbers_) s.field(info.fields[i++], n);
  s.finish();
}

std::string BackfillClaimError::display() const {
  auto t = [this](size_t i) -> const std::string& { return texts_[i]; };
  auto n = [this](size_t i) { return std::to_string(numbers_[i]); };
  switch (kind_) {
    case Kind::EmptyRange:
      return "range [" + n(0) + ", " + n(1) + ") is empty or inverted; every range needs start < end";
    case Kind::NonCanonicalRanges: return "ranges are not canonical at index " + n(0) + ": " + t(0);
    case Kind::DuplicateBasisAnchor:
      return "basis anchor " + n(0) + " appears more than once; a claim's basis must be anchor-unique";
    case Kind::RangeBeyondBasis: return "decided range end " + n(0) + " exceeds basis item count " + n(1);
    case Kind::StateContradiction:
      return "state `" + t(0) + "` contradicts the decided set (" + n(0) + " of " + n(1) + " decided): " + t(1);
    case Kind::ConflictingTargetRecords: return "two target records at anchor " + n(0) + " carry different bytes";
    case Kind::UndecidedTargetRecord:
      return "a target record exists at ordinal " + n(0) + ", which the claim leaves undecided";
    case Kind::DecidedSetShrinks:
      return "succession shrinks the decided set: ordinal " + n(0) + " was decided and is not";
    case Kind::OrdinalFlipped: return "succession flips ordinal " + n(0) + ": " + t(0) + " became " + t(1);
    case Kind::BasisChanged: return "succession changes the claim basis";
    case Kind::TargetChanged: return "succession changes the target logical binding or modality";
    case Kind::MergeConflict: return "merge conflict at ordinal " + n(0) + ": " + t(0);
    case Kind::MalformedDecidedSet: return "decided-set object is malformed: " + t(0);
  }
  return {};
}

void BackfillClaimError::fmt_debug(Formatter& f) const {
  auto n = [this](size_t i) { return numbers_[i]; };
  auto t = [this](size_t i) -> const std::string& { return texts_[i]; };
  switch (kind_) {
    case Kind::EmptyRange: f.debug_struct("EmptyRange").field("start", n(0)).field("end", n(1)).finish(); break;
    case Kind::NonCanonicalRanges:
      f.debug_struct("NonCanonicalRanges").field("index", n(0)).field("reason", t(0)).finish();
      break;
    case Kind::DuplicateBasisAnchor: f.debug_struct("DuplicateBasisAnchor").field("anchor", n(0)).finish(); break;
    case Kind::RangeBeyondBasis:
      f.debug_struct("RangeBeyondBasis").field("end", n(0)).field("count", n(1)).finish();
      break;
    case Kind::StateContradiction:
      f.debug_struct("StateContradiction")
          .field("state", t(0))
          .field("decided", n(0))
          .field("total", n(1))
          .field("detail", t(1))
          .finish();
      break;
    case Kind::ConflictingTargetRecords:
      f.debug_struct("ConflictingTargetRecords").field("anchor", n(0)).finish();
      break;
    case Kind::UndecidedTargetRecord: f.debug_struct("UndecidedTargetRecord").field("ordinal", n(0)).finish(); break;
    case Kind::DecidedSetShrinks: f.debug_struct("DecidedSetShrinks").field("ordinal", n(0)).finish(); break;
    case Kind::OrdinalFlipped:
      f.debug_struct("OrdinalFlipped").field("ordinal", n(0)).field("from", t(0)).field("to", t(1)).finish();
      break;
    case Kind::BasisChanged: f.write("BasisChanged"); break;
    case Kind::TargetChanged: f.write("TargetChanged"); break;
    case Kind::MergeConflict:
      f.debug_struct("MergeConflict").field("ordinal", n(0)).field("detail", t(0)).finish();
      break;
    case Kind::MalformedDecidedSet: f.debug_struct("MalformedDecidedSet").field("detail", t(0)).finish(); break;
  }
}

std::string CheckpointError::display() const {
  switch (kind_) {
    case Kind::Unsupported: return "unsupported ingest checkpoint: " + detail_;
    case Kind::Lineage: return lineage_->display();
    case Kind::Encoding: return "checkpoint encoding: " + detail_;
  }
  return {};
}

void CheckpointError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Unsupported: f.debug_tuple("Unsupported").field(detail_).finish(); break;
    case Kind::Lineage: f.debug_tuple("Lineage").field(*lineage_).finish(); break;
    case Kind::Encoding: f.debug_tuple("Encoding").field(detail_).finish(); break;
  }
}

}  // namespace kelvora
