/*
 * Carries the Manifest model from typed records to canonical CBOR, to a checked address and to
 * iterators over its track entries, and words the errors met on the way. There are two routes to
 * the encoding: to_value builds a generic tree, while encode writes bytes straight from the model,
 * and both must describe the same map because an address is the hash of those bytes. The container
 * writer is a template over its sink, so one body yields either bytes or a length. Only Lineage
 * tracks can be encoded; Legacy and Paged ones are refused but still have debug output. The
 * iterators hold a shared pointer to the Manifest and hand out views into it.
 */
#include "protocol/lineage.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/modality.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "protocol/cbor_util.h"
#include "protocol/registry/registry.h"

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
  // A registry site has no stage, so stage_ is read only in the other branch.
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
  // The site's debug text becomes the bracketed prefix, so an error at the registry site reads
  // "[RegistryAgreement] " and then the detail. The kind appears only in the debug form.
  std::string out = "[";
  out.append(at.debug()).append("] ").append(detail);
  return out;
}

void DecodeError::fmt_debug(Formatter& f) const {
  f.debug_struct("DecodeError").field("at", at).field("detail", detail).field("kind", kind).finish();
}

}  // namespace lineage

// The prefix is added here and is not part of detail_. Callers that put their own prefix in front
// take detail() instead, or the phrase would appear twice.
std::string LineageEncodeError::display() const { return "canonical CBOR encoding failed: " + detail_; }

void LineageEncodeError::fmt_debug(Formatter& f) const { f.debug_struct("Cbor").field("detail", detail_).finish(); }

namespace {

// Variant names and field names in debug order. Texts come first, then
// numbers, in each variant's field order (RegistryPatchAmbiguousKey: key,
// occurrences).
struct VariantInfo {
  std::string_view name;
  // Unused slots stay empty views. Three names is the widest case (FusedRoleDisagreement); a
  // variant with a fourth would not compile until the array grows.
  std::array<std::string_view, 3> fields;
};

// Rows are looked up by the numeric value of LineageError::Kind, so they must stand in the order
// in which the enum declares its kinds. Swapping two rows still compiles and would print one
// variant under another's name.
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
// Compares the row count with the last kind, which works only while Validation stays last in the
// enum. It catches a missing row, not a misplaced one.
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

// Rebuilds the wrapped encoding error from its stored detail text; the other kinds give no value.
std::optional<LineageEncodeError> LineageError::encode_error() const {
  if (kind_ != Kind::Encode) return std::nullopt;
  return LineageEncodeError::cbor(texts_[0]);
}

// The helpers index texts_ and numbers_ without a bounds check, so each case relies on its error
// having been built with the values in kVariants order. DuplicateKey holds the key and then the
// container: the key "a" refused by open_fields reads "manifest open fields carries the key `a`
// twice".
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
    // This variant stores a varying number of texts, one for each dropped identity, so the whole
    // list is joined instead of picked by index.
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
    // validation_ is dereferenced without a test and must therefore be set whenever the kind is
    // Validation.
    case Kind::Validation: return "structural validation: " + validation_->detail;
  }
  return {};
}

void LineageError::fmt_debug(Formatter& f) const {
  const VariantInfo& info = kVariants[static_cast<size_t>(kind_)];
  // These three do not fit the generic printing below: two wrap another error as a tuple, and
  // SeedNodesDropped prints its whole list as one field, where the loop would need a field name
  // for each identity.
  switch (kind_) {
    case Kind::Encode: f.debug_tuple("Encode").field(LineageEncodeError::cbor(texts_[0])).finish(); return;
    case Kind::Validation: f.debug_tuple("Validation").field(*validation_).finish(); return;
    case Kind::SeedNodesDropped: f.debug_struct(info.name).field(info.fields[0], texts_).finish(); return;
    default: break;
  }
  // A variant without stored values prints as its bare name, without an empty field list.
  if (texts_.empty() && numbers_.empty()) {
    f.write(info.name);
    return;
  }
  auto s = f.debug_struct(info.name);
  // One index runs through the texts and on into the numbers. For SeedIndexOutOfRange, with no
  // texts, the numbers take names 0 and 1; for RegistryPatchAmbiguousKey the single text takes
  // name 0 and the number name 1.
  size_t i = 0;
  for (const std::string& t : texts_) s.field(info.fields[i++], t);
  for (uint64_t n : numbers_) s.field(info.fields[i++], n);
  s.finish();
}

// As in LineageError, values are fetched by position without a bounds check, with texts and
// numbers counted separately. A StateContradiction with texts "complete" and a reason and numbers
// 3 and 5 reads "state `complete` contradicts the decided set (3 of 5 decided): " followed by the
// reason.
std::string BackfillClaimError::display() const {
  auto t = [this](size_t i) -> const std::string& { return texts_[i]; };
  auto n = [this](size_t i) { return std::to_string(numbers_[i]); };
  switch (kind_) {
    case Kind::EmptyRange:
      // Ranges are half-open, so [4, 4) already covers nothing and is reported here along with an
      // inverted [5, 4).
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

// Field names are written out in each case instead of coming from a table, which lets a variant
// mix texts and numbers freely: StateContradiction prints a text, two numbers and then the second
// text.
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
    // The wrapped error's text is passed through with no prefix, unlike the other two kinds.
    // lineage_ must be set whenever the kind is Lineage.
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

// ---------------------------------------------------------------------------
// Model

void BindingRef::fmt_debug(Formatter& f) const {
  f.debug_struct("BindingRef")
      .field("field", field)
      .field("timeline", timeline)
      .field("modality", modality)
      .field("address", address)
      .finish();
}

Result<TrackEntry, LineageError> TrackEntry::create(Multihash timeline, std::string field, std::string modality,
                                                    Multihash address) {
  if (auto tag = ModalityTag::parse(modality); !tag) {
    // The detail quotes the modality, so it has to be built before the next line moves the string
    // away.
    std::string detail = "modality `" + modality + "`: " + tag.error().display();
    return std::unexpected(LineageError::modality(std::move(modality), std::move(detail)));
  }
  // Kind and role start empty and coverage starts as [0, 0), a range that with_kind itself would
  // refuse. The entry gets a kind word and a non-empty coverage only once with_kind has succeeded.
  return TrackEntry{std::move(field), timeline, std::move(modality), address, {}, {}, {0, 0}};
}

// Both checks come before the first assignment, so a refused call leaves the entry's kind and
// coverage as they were. On success the entry is moved out into the result, and the object it was
// called on should not be read afterwards.
Result<TrackEntry, LineageError> TrackEntry::with_kind(std::string kind_word, uint64_t t_min, uint64_t t_max) && {
  // Only these three words are accepted, spelled exactly. "discrete", which
  // is_derived_text_modality looks for, is not among them.
  if (kind_word != "event" && kind_word != "constant" && kind_word != "continuous") {
    return std::unexpected(LineageError::track_kind(std::move(kind_word)));
  }
  // Coverage excludes t_max, so (5, 5) is empty and refused, while (5, 6) is the shortest coverage
  // accepted from 5.
  if (t_min >= t_max) return std::unexpected(LineageError::coverage(t_min, t_max));
  kind = std::move(kind_word);
  coverage = {t_min, t_max};
  return std::move(*this);
}

Result<TrackEntry, LineageError> TrackEntry::with_kind(std::string kind_word, uint64_t t_min,
                                                       uint64_t t_max) const& {
  // The temporary copy is an rvalue, so this call picks the overload above and does not recurse.
  // The original entry stays unchanged whether or not the checks pass.
  return TrackEntry(*this).with_kind(std::move(kind_word), t_min, t_max);
}

void TrackEntry::fmt_debug(Formatter& f) const {
  f.debug_struct("TrackEntry")
      .field("field", field)
      .field("timeline", timeline)
      .field("modality", modality)
      .field("address", address)
      .field("kind", kind)
      .field("role", role)
      .field("coverage", coverage)
      .finish();
}

namespace {

// Joins the four parts into one byte string that orders first by timeline, then field, modality
// and address. The zero bytes mark where a text ends: field "a" with modality "bc" and field "ab"
// with modality "c" get different keys, and "a" sorts ahead of "ab". Changing the order of the
// parts changes the order of everything sorted by this key.
std::vector<uint8_t> order_key(const Multihash& timeline, std::string_view field, std::string_view modality,
                               const Multihash& address) {
  std::vector<uint8_t> out;
  // Two hashes, two texts and the three separators.
  out.reserve(field.size() + modality.size() + 2 * Multihash::kLength + 3);
  out.insert(out.end(), timeline.raw().begin(), timeline.raw().end());
  out.push_back(0);
  out.insert(out.end(), field.begin(), field.end());
  out.push_back(0);
  out.insert(out.end(), modality.begin(), modality.end());
  out.push_back(0);
  out.insert(out.end(), address.raw().begin(), address.raw().end());
  return out;
}

}  // namespace

// Both overloads go through order_key, so a reference and an entry with the same timeline, field,
// modality and address get equal keys. An entry's kind, role and coverage play no part.
std::vector<uint8_t> BindingOrderKey::of(const BindingRef& r) {
  return order_key(r.timeline, r.field, r.modality, r.address);
}

std::vector<uint8_t> BindingOrderKey::of(const TrackEntry& e) {
  return order_key(e.timeline, e.field, e.modality, e.address);
}

std::string_view form_text(LineageForm form) {
  switch (form) {
    case LineageForm::V1: return "lineage-v1";
    case LineageForm::V2: return "lineage-v2";
    case LineageForm::V4: return "lineage-v4";
    case LineageForm::V5: return "lineage-v5";
  }
  return {};
}

std::optional<LineageForm> form_from_text(std::string_view text) {
  // The inverse of form_text, found by trying each listed form. A new form must be added to this
  // list as well as to the switch, or its text will not be recognised. Matching is exact, so
  // "lineage-v3" gives no value.
  for (LineageForm f : {LineageForm::V1, LineageForm::V2, LineageForm::V4, LineageForm::V5}) {
    if (form_text(f) == text) return f;
  }
  return std::nullopt;
}

void fmt_debug(Formatter& f, LineageForm form) {
  switch (form) {
    case LineageForm::V1: f.write("V1"); break;
    case LineageForm::V2: f.write("V2"); break;
    case LineageForm::V4: f.write("V4"); break;
    case LineageForm::V5: f.write("V5"); break;
  }
}

void LayerEdge::fmt_debug(Formatter& f) const {
  f.debug_struct("LayerEdge").field("child", child).field("exact_parent", exact_parent).finish();
}

std::string_view backfill_state_text(BackfillState state) {
  switch (state) {
    case BackfillState::NotStarted: return "not-started";
    case BackfillState::Partial: return "partial";
    case BackfillState::Complete: return "complete";
  }
  return {};
}

std::optional<BackfillState> backfill_state_from_text(std::string_view text) {
  // Works like form_from_text: a state left out of this list could be written but not read back.
  for (BackfillState s : {BackfillState::NotStarted, BackfillState::Partial, BackfillState::Complete}) {
    if (backfill_state_text(s) == text) return s;
  }
  return std::nullopt;
}

void fmt_debug(Formatter& f, BackfillState state) {
  switch (state) {
    case BackfillState::NotStarted: f.write("NotStarted"); break;
    case BackfillState::Partial: f.write("Partial"); break;
    case BackfillState::Complete: f.write("Complete"); break;
  }
}

void BackfillClaim::fmt_debug(Formatter& f) const {
  f.debug_struct("BackfillClaim")
      .field("target", target)
      .field("basis", basis)
      .field("state", state)
      .field("decided_ref", decided_ref)
      .finish();
}

void OriginClaim::fmt_debug(Formatter& f) const {
  f.debug_struct("OriginClaim").field("child", child).field("ancestor", ancestor).finish();
}

namespace {

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }
CborValue hash(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// The keys here are not in canonical order, which is left to the generic encoder. put_ref writes
// the same four keys by hand, so a change to this map needs the same change there, including its
// pair count.
CborValue ref_value(const BindingRef& r) {
  return CborValue::map({{text("timeline"), hash(r.timeline)},
                         {text("field"), text(r.field)},
                         {text("modality"), text(r.modality)},
                         {text("address"), hash(r.address)}});
}

// Mirrors put_entry: both must hold the same seven keys with the same kinds of value.
CborValue entry_value(const TrackEntry& e) {
  return CborValue::map(
      {{text("timeline"), hash(e.timeline)},
       {text("field"), text(e.field)},
       {text("modality"), text(e.modality)},
       {text("address"), hash(e.address)},
       {text("kind"), text(e.kind)},
       {text("coverage"), CborValue::array({CborValue::integer(e.coverage.first), CborValue::integer(e.coverage.second)})},
       {text("role"), text(e.role)}});
}

// Keeps the order of the items. Arrays are not sorted by canonical encoding, so the order of the
// lists in the model is part of the encoded bytes.
template <class T, class F>
CborValue array_of(const std::vector<T>& items, F&& one) {
  CborValue::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(one(item));
  return CborValue::array(std::move(out));
}

}  // namespace

CborValue LineageContainer::to_value(LineageForm form, const std::vector<TrackEntry>& active,
                                     const std::vector<TrackEntry>& lineage, const std::vector<LayerEdge>& edges,
                                     const std::vector<BackfillClaim>& backfill_claims,
                                     const std::vector<OriginClaim>& origins) {
  CborValue::Map map;
  map.reserve(5);
  map.emplace_back(text("form"), text(form_text(form)));
  map.emplace_back(text("active"), array_of(active, entry_value));
  map.emplace_back(text("lineage"), array_of(lineage, entry_value));
  map.emplace_back(text("edges"), array_of(edges, [](const LayerEdge& e) {
                     return CborValue::map({{text("child"), ref_value(e.child)},
                                            {text("exact_parent"), ref_value(e.exact_parent)}});
                   }));
  // Whether this key appears depends on the form alone. A form that has the list writes an empty
  // array when there are no claims, and a form without it drops whatever was passed in.
  // put_container follows the same rule.
  if (form_has_backfill_claims(form)) {
    map.emplace_back(text("backfill_claims"), array_of(backfill_claims, [](const BackfillClaim& c) {
                       return CborValue::map({{text("target"), ref_value(c.target)},
                                              {text("basis"), ref_value(c.basis)},
                                              {text("state"), text(backfill_state_text(c.state))},
                                              {text("decided_ref"), hash(c.decided_ref)}});
                     }));
  }
  if (form_has_origins(form)) {
    map.emplace_back(text("origins"), array_of(origins, [](const OriginClaim& c) {
                       return CborValue::map(
                           {{text("child"), ref_value(c.child)}, {text("ancestor"), ref_value(c.ancestor)}});
                     }));
  }
  return CborValue::map(std::move(map));
}

Result<uint64_t, CheckpointError> LineageContainer::encoded_len() const {
  // The direct writer's count equals the canonical encoding of to_value();
  // the container's typed records always encode.
  return lineage::container_len(*this);
}

// The result is the encoded byte count of the Manifest's container, not the bytes; container_bytes
// gives those.
Result<uint64_t, CheckpointError> LineageContainer::encode(const Manifest& manifest) {
  return lineage::encode_container(manifest);
}

Result<void, LineageError> LineageContainer::check_size(uint64_t encoded_bytes) {
  // The limit itself is allowed; the first size refused is one byte more.
  if (encoded_bytes > lineage::kContainerLimitBytes) {
    return std::unexpected(LineageError::container_too_large(encoded_bytes, lineage::kContainerLimitBytes));
  }
  return {};
}

void LineageContainer::fmt_debug(Formatter& f) const {
  f.debug_struct("LineageContainer")
      .field("form", form)
      .field("active", active)
      .field("lineage", lineage)
      .field("edges", edges)
      .field("backfill_claims", backfill_claims)
      .field("origins", origins)
      .finish();
}

void LegacyTrackEntry::fmt_debug(Formatter& f) const {
  f.debug_struct("LegacyTrackEntry")
      .field("address", address)
      .field("timeline", timeline)
      .field("modality", modality)
      .field("kind", kind)
      .field("role", role)
      .field("coverage", coverage)
      .field("field", field)
      .field("other", other)
      .finish();
}

void PagedTracksRoot::fmt_debug(Formatter& f) const {
  f.debug_struct("PagedTracksRoot")
      .field("root", root)
      .field("page_count", page_count)
      .field("total_items", total_items)
      .field("tree_height", tree_height)
      .field("fanout", fanout)
      .field("other", other)
      .finish();
}

void ManifestTracks::fmt_debug(Formatter& f) const {
  if (auto* l = as_legacy()) {
    f.debug_tuple("Legacy").field(*l).finish();
  } else if (auto* p = as_paged()) {
    f.debug_tuple("Paged").field(*p).finish();
  } else {
    // Reached when the tracks are neither Legacy nor Paged, and dereferenced on that ground.
    // Another alternative would need its own branch ahead of this one.
    f.debug_tuple("Lineage").field(*as_lineage()).finish();
  }
}

// ---------------------------------------------------------------------------
// Manifest writer

namespace {

// These are the top-level keys that to_value and encode write themselves. open_fields refuses them
// as extensions, so a new top-level field must be listed here too, or an extension of the same
// name could put the key into the map twice.
constexpr std::string_view kManifestKeys[] = {"parents",  "ts",     "timelines",   "registry",
                                              "tracks",   "writer", "space_config"};

bool is_manifest_key(std::string_view key) {
  return std::find(std::begin(kManifestKeys), std::end(kManifestKeys), key) != std::end(kManifestKeys);
}

// Meant for tracks already known not to be Lineage: whatever is not Legacy is worded as Paged.
LineageEncodeError read_only(const ManifestTracks& tracks) {
  return LineageEncodeError::cbor(std::string(tracks.kind() == ManifestTracks::Kind::Legacy ? "a Legacy" : "a Paged") +
                                  " Manifest is read only and cannot be encoded");
}

}  // namespace

Result<CborValue, LineageEncodeError> Manifest::to_value() const {
  const LineageContainer* container = tracks.as_lineage();
  if (container == nullptr) return std::unexpected(read_only(tracks));
  CborValue::Map map;
  // Six keys are always present, space_config may add a seventh, and extensions sit beside them at
  // the top level instead of in a map of their own.
  map.reserve(7 + extensions.size());
  auto hashes = [](const std::vector<Multihash>& list) { return array_of(list, hash); };
  map.emplace_back(text("parents"), hashes(parents));
  map.emplace_back(text("timelines"), hashes(timelines));
  map.emplace_back(text("tracks"), container->to_value());
  map.emplace_back(text("ts"), CborValue::integer(ts));
  map.emplace_back(text("writer"), text(writer));
  CborValue::Map reg;
  reg.reserve(registry.size());
  // Registry entries are copied in stored order; encode does its own sorting of them.
  for (const auto& [k, v] : registry) reg.emplace_back(text(k), v);
  map.emplace_back(text("registry"), CborValue::map(std::move(reg)));
  // An absent space_config leaves the key out altogether instead of writing null.
  if (space_config) map.emplace_back(text("space_config"), *space_config);
  for (const auto& [k, v] : extensions) map.emplace_back(text(k), v);
  return CborValue::map(std::move(map));
}

namespace {

// The canonical writer, written straight from the model. Its bytes are those
// of cbor::to_canonical_vec(to_value()): the keys of every record map are
// written in their canonical order, and only the open CBOR values (registry,
// space_config, extensions) go through the generic encoder.

using cbor::append_bytes;
using cbor::append_head;
using cbor::append_text;

// CBOR major types, which append_head combines with a count or a value.
constexpr uint8_t kUint = 0;
constexpr uint8_t kArray = 4;
constexpr uint8_t kMap = 5;

// Counts the bytes the writer below would append, for size checks that need
// no bytes.
struct LengthSink {
  uint64_t n = 0;
};
// These overloads share their names with the imported cbor functions, and the type of the sink
// selects between them. The major type is ignored because a head's length depends only on its
// argument: 23 fits in one byte, 24 needs two and 256 needs three.
void append_head(LengthSink& s, uint8_t, uint64_t arg) { s.n += cbor::head_len(arg); }
// A text of 30 bytes counts as 32: two for the head and 30 for the content.
void append_text(LengthSink& s, std::string_view t) { s.n += cbor::head_len(t.size()) + t.size(); }
void append_bytes(LengthSink& s, const uint8_t*, size_t size) { s.n += cbor::head_len(size) + size; }

// The templates from here on call append_* unqualified. For a byte vector, argument-dependent
// lookup searches only std, so the using declarations above must stay ahead of these definitions.
template <class Out>
void put_hash(Out& out, const Multihash& h) { append_bytes(out, h.raw().data(), h.raw().size()); }

template <class Out>
void put_ref(Out& out, const std::string& field, const Multihash& timeline,
             const std::string& modality, const Multihash& address) {
  // The head announces the number of pairs, and nothing checks it against what follows, so it must
  // change together with the keys. They are ordered by length and then by bytes: field (5),
  // address (7), then modality and timeline (8 each).
  append_head(out, kMap, 4);
  append_text(out, "field");
  append_text(out, field);
  append_text(out, "address");
  put_hash(out, address);
  append_text(out, "modality");
  append_text(out, modality);
  append_text(out, "timeline");
  put_hash(out, timeline);
}

template <class Out>
void put_ref(Out& out, const BindingRef& r) { put_ref(out, r.field, r.timeline, r.modality, r.address); }

template <class Out>
void put_entry(Out& out, const TrackEntry& e) {
  // Seven pairs; the two coverage bounds form one array value and do not count separately. Among
  // keys of equal length the bytes decide, which puts kind before role and coverage before
  // modality before timeline.
  append_head(out, kMap, 7);
  append_text(out, "kind");
  append_text(out, e.kind);
  append_text(out, "role");
  append_text(out, e.role);
  append_text(out, "field");
  append_text(out, e.field);
  append_text(out, "address");
  put_hash(out, e.address);
  append_text(out, "coverage");
  // Coverage [0, 100) takes four bytes: one for the array head, one for 0 and two for 100.
  append_head(out, kArray, 2);
  append_head(out, kUint, e.coverage.first);
  append_head(out, kUint, e.coverage.second);
  append_text(out, "modality");
  append_text(out, e.modality);
  append_text(out, "timeline");
  put_hash(out, e.timeline);
}

template <class Out>
void put_entries(Out& out, const std::vector<TrackEntry>& entries) {
  append_head(out, kArray, entries.size());
  for (const TrackEntry& e : entries) put_entry(out, e);
}

template <class Out>
void put_container(Out& out, const LineageContainer& c) {
  const bool claims = form_has_backfill_claims(c.form);
  const bool origins = form_has_origins(c.form);
  // Four keys are fixed and one more is added if the form carries either optional list. The count
  // is therefore right only as long as no form carries both; a form with both would need a count
  // of 6 and origins written ahead of the longer backfill_claims.
  append_head(out, kMap, 4 + (claims || origins ? 1 : 0));
  append_text(out, "form");
  append_text(out, form_text(c.form));
  append_text(out, "edges");
  append_head(out, kArray, c.edges.size());
  for (const LayerEdge& e : c.edges) {
    append_head(out, kMap, 2);
    append_text(out, "child");
    put_ref(out, e.child);
    append_text(out, "exact_parent");
    put_ref(out, e.exact_parent);
  }
  append_text(out, "active");
  put_entries(out, c.active);
  append_text(out, "lineage");
  put_entries(out, c.lineage);
  // backfill_claims is longer than the four fixed keys and so comes last. Inside a claim, basis
  // and state (5 letters) precede target (6) and decided_ref (11).
  if (claims) {
    append_text(out, "backfill_claims");
    append_head(out, kArray, c.backfill_claims.size());
    for (const BackfillClaim& b : c.backfill_claims) {
      append_head(out, kMap, 4);
      append_text(out, "basis");
      put_ref(out, b.basis);
      append_text(out, "state");
      append_text(out, backfill_state_text(b.state));
      append_text(out, "target");
      put_ref(out, b.target);
      append_text(out, "decided_ref");
      put_hash(out, b.decided_ref);
    }
  }
  // origins has the same length as lineage and follows it because "o" sorts after "l".
  if (origins) {
    append_text(out, "origins");
    append_head(out, kArray, c.origins.size());
    for (const OriginClaim& o : c.origins) {
      append_head(out, kMap, 2);
      append_text(out, "child");
      put_ref(out, o.child);
      append_text(out, "ancestor");
      put_ref(out, o.ancestor);
    }
  }
}

// Encodes the value into a buffer of its own first, so a failure adds nothing to `out`, although
// whatever was written before the call remains there.
Result<void, LineageEncodeError> put_value(std::vector<uint8_t>& out, const CborValue& value) {
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return std::unexpected(LineageEncodeError::cbor(bytes.error().display()));
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

// Canonical order of text keys: shorter first, then bytewise.
bool key_less(std::string_view a, std::string_view b) {
  // Length decides first, so "z" sorts before "aa". For equal lengths string_view compares
  // characters as unsigned, which places bytes from 0x80 up after ASCII.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

// The result pairs the value tree with its canonical length; the encoded bytes are not part of it.
// Both failures, read-only tracks and an unencodable value, come back as plain text.
Result<std::pair<CborValue, uint64_t>, std::string> Manifest::to_canonical_bytes(const Manifest& manifest) {
  auto value = manifest.to_value();
  // The publisher wraps the text in its own "canonical CBOR encoding failed".
  if (!value) return std::unexpected(value.error().detail());
  auto sized = cbor::canonical_len(*value);
  if (!sized) return std::unexpected(sized.error().display());
  return std::pair<CborValue, uint64_t>(std::move(sized->value), sized->len);
}

// Writes the top-level map in one pass after fixing the key order. Read-only tracks and bad open
// values are refused before the first byte is written. When a value still fails during writing,
// the partly filled buffer is dropped with the error.
Result<std::vector<uint8_t>, LineageEncodeError> Manifest::encode() const {
  const LineageContainer* container = tracks.as_lineage();
  if (container == nullptr) return std::unexpected(read_only(tracks));
  // The open values are refused in the order to_value holds them.
  auto check = [](const CborValue& v) -> Result<void, LineageEncodeError> {
    auto ok = cbor::check_value_tree(v);
    if (!ok) return std::unexpected(LineageEncodeError::cbor(ok.error().display()));
    return {};
  };
  // Checking ahead of the writing keeps the reported error independent of the sorted key order:
  // with a bad registry value and a bad extension "a", the registry is reported, although "a" is
  // written earlier.
  for (const auto& [k, v] : registry) KV_TRY(check(v));
  if (space_config) KV_TRY(check(*space_config));
  for (const auto& [k, v] : extensions) KV_TRY(check(v));

  // Tells the writing loop where the value for each key comes from. Only SpaceConfig and Extension
  // use the value pointer, which is null for the rest.
  enum class Slot { Parents, Timelines, Tracks, Ts, Writer, Registry, SpaceConfig, Extension };
  struct Item {
    std::string_view key;
    Slot slot;
    const CborValue* value;
  };
  // The order of this list does not matter, as the sort below decides it.
  std::vector<Item> items = {{"parents", Slot::Parents, nullptr},   {"timelines", Slot::Timelines, nullptr},
                             {"tracks", Slot::Tracks, nullptr},     {"ts", Slot::Ts, nullptr},
                             {"writer", Slot::Writer, nullptr},     {"registry", Slot::Registry, nullptr}};
  if (space_config) items.push_back({"space_config", Slot::SpaceConfig, &*space_config});
  // The items borrow key and value from extensions, so that container must not change until the
  // loop below has finished.
  for (const auto& [k, v] : extensions) items.push_back({k, Slot::Extension, &v});
  // Extensions get mixed in among the known keys. With an extension "abc" the order is ts, abc,
  // tracks, writer, parents, registry, timelines, space_config.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return key_less(a.key, b.key); });

  // Sorts positions instead of entries, which leaves the registry untouched and avoids copying its
  // CBOR values. The sort is stable, so entries with equal keys keep their stored order.
  std::vector<size_t> reg(registry.size());
  for (size_t i = 0; i < reg.size(); ++i) reg[i] = i;
  std::stable_sort(reg.begin(), reg.end(),
                   [&](size_t a, size_t b) { return key_less(registry[a].first, registry[b].first); });

  std::vector<uint8_t> out;
  // Only an estimate to save reallocations: ten entries reserve 2496 bytes, and the vector still
  // grows when more is needed.
  out.reserve(256 + 224 * (container->active.size() + container->lineage.size()));
  // Taking the count from the list that the loop walks keeps the head right with or without
  // space_config and extensions.
  append_head(out, kMap, items.size());
  for (const Item& item : items) {
    append_text(out, item.key);
    switch (item.slot) {
      case Slot::Parents:
      case Slot::Timelines: {
        const auto& list = item.slot == Slot::Parents ? parents : timelines;
        append_head(out, kArray, list.size());
        for (const Multihash& h : list) put_hash(out, h);
        break;
      }
      case Slot::Tracks: put_container(out, *container); break;
      case Slot::Ts: append_head(out, kUint, ts); break;
      case Slot::Writer: append_text(out, writer); break;
      case Slot::Registry:
        append_head(out, kMap, registry.size());
        for (size_t i : reg) {
          append_text(out, registry[i].first);
          KV_TRY(put_value(out, registry[i].second));
        }
        break;
      case Slot::SpaceConfig:
      case Slot::Extension: KV_TRY(put_value(out, *item.value)); break;
    }
  }
  return out;
}

// Proves that a Manifest has the expected address by encoding it again and hashing the bytes. Any
// change to the bytes encode produces, key order included, therefore makes existing addresses fail
// here. Legacy and Paged Manifests cannot pass, because encode refuses them. A null pointer panics
// instead of returning an error.
Result<VerifiedParent, LineageError> Manifest::verify_address(std::shared_ptr<const Manifest> manifest,
                                                              const Multihash& expected) {
  if (!manifest) panic("verify_address: no Manifest");
  auto bytes = manifest->encode();
  if (!bytes) return std::unexpected(LineageError::encode(std::move(bytes).error()));
  Multihash actual = Multihash::hash_bytes(*bytes);
  if (actual != expected) {
    // The expected address is reported as the declared one, the recomputed hash as the actual one.
    return std::unexpected(LineageError::parent_hash_mismatch(expected.to_base32(), actual.to_base32()));
  }
  return VerifiedParent{std::move(manifest), expected};
}

Result<ManifestFields, LineageError> Manifest::open_fields(ManifestFields fields) {
  // Holds views into `fields`, so the list must not be altered while the loop runs.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : fields) {
    // Known keys are tested first, so a list that holds "ts" twice is reported as a known key and
    // not as a duplicate. Accepted fields are returned unchanged and in their given order.
    if (is_manifest_key(key)) return std::unexpected(LineageError::known_key_as_extension(key));
    if (!seen.insert(key).second) return std::unexpected(LineageError::duplicate_key(key, "manifest open fields"));
  }
  return fields;
}

void Manifest::fmt_debug(Formatter& f) const {
  f.debug_struct("Manifest")
      .field("parents", parents)
      .field("ts", ts)
      .field("timelines", timelines)
      .field("registry", registry)
      .field("tracks", tracks)
      .field("space_config", space_config)
      .field("writer", writer)
      .field("extensions", extensions)
      .finish();
}

// ---------------------------------------------------------------------------
// Track-entry iteration

std::string_view binding_origin_word(BindingOrigin origin) {
  switch (origin) {
    case BindingOrigin::Legacy: return "Legacy";
    case BindingOrigin::Active: return "active";
    case BindingOrigin::Lineage: return "retained (lineage-only)";
  }
  return {};
}

namespace lineage {

// Recognises an entry as text derived from another one and gives the name of that source. Kind,
// role prefix and modality must all fit: "discrete", "text-of: audio" and "text.utf8.bm25" give
// "audio", with the surrounding blanks trimmed. The returned view points into `role` and lives no
// longer than it does.
std::optional<std::string_view> is_derived_text_modality(std::string_view kind, std::string_view modality,
                                                          std::string_view role) {
  if (kind != "discrete") return std::nullopt;
  constexpr std::string_view kTextOf = "text-of:";
  constexpr std::string_view kSpladeOf = "splade-of:";
  if (role.starts_with(kTextOf)) {
    std::string_view source = utf8::trim(role.substr(kTextOf.size()));
    // A prefix with only blanks after it names no source. Control then falls through to the second
    // prefix, which such a role cannot match, and the result is no value.
    if (!source.empty()) {
      if (modality == "text.utf8.bm25" || modality == "text.utf8.bm25_plus") return source;
      return std::nullopt;
    }
  }
  if (role.starts_with(kSpladeOf)) {
    std::string_view source = utf8::trim(role.substr(kSpladeOf.size()));
    if (!source.empty() && modality == "text.utf8.splade") return source;
  }
  return std::nullopt;
}

}  // namespace lineage

// Sets the range of positions to walk and moves to the first entry that may be shown. From then on
// pos_ rests either on such an entry or at end_, which next and advance_by rely on. The Manifest
// is read through owner_ because the parameter has already been moved from.
TrackEntryIter::TrackEntryIter(std::shared_ptr<const Manifest> owner, Mode mode, bool with_lineage)
    : owner_(std::move(owner)), mode_(mode) {
  if (const auto* legacy = owner_->tracks.as_legacy()) {
    end_ = legacy->size();
  } else if (const auto* c = owner_->tracks.as_lineage()) {
    // Retained entries are numbered straight after the active ones: with 3 active and 2 retained,
    // positions 0 to 2 are active and position 3 is lineage[0].
    end_ = c->active.size() + (with_lineage ? c->lineage.size() : 0);
  }
  while (pos_ < end_ && skipped(pos_)) ++pos_;
}

bool TrackEntryIter::skipped(size_t pos) const {
  // This test must stay first: the next line dereferences the Legacy list, which LegacyVisible
  // iterators are sure to have because visible_entries creates them for Legacy tracks only.
  if (mode_ != Mode::LegacyVisible) return false;
  const LegacyTrackEntry& e = (*owner_->tracks.as_legacy())[pos];
  return lineage::is_derived_text_modality(e.kind, e.modality, e.role).has_value();
}

TrackEntryIter::Item TrackEntryIter::view_at(size_t pos) const {
  if (const auto* legacy = owner_->tracks.as_legacy()) {
    const LegacyTrackEntry& e = (*legacy)[pos];
    // A Legacy entry may lack a field name, and that absence is passed on; a Lineage entry
    // supplies one in every case.
    std::optional<std::string_view> field;
    if (e.field) field = *e.field;
    // The view gets owner_ next to its pointers and string views because these point into the
    // Manifest and are valid only while it lives.
    return Item{TrackEntryView{owner_, &e.address, e.modality, &e.timeline, e.kind, e.role, field, e.coverage},
                BindingOrigin::Legacy};
  }
  const LineageContainer& c = *owner_->tracks.as_lineage();
  bool active = pos < c.active.size();
  // Subtracting the active count turns the running position back into an index of the second list.
  const TrackEntry& e = active ? c.active[pos] : c.lineage[pos - c.active.size()];
  return Item{TrackEntryView{owner_, &e.address, e.modality, &e.timeline, e.kind, e.role,
                             std::string_view(e.field), e.coverage},
              active ? BindingOrigin::Active : BindingOrigin::Lineage};
}

std::optional<TrackEntryIter::Item> TrackEntryIter::next() {
  if (pos_ >= end_) return std::nullopt;
  // The item is taken before pos_ moves. The loop after the increment then passes over hidden
  // entries, so the next call can again read pos_ directly.
  Item item = view_at(pos_);
  ++pos_;
  while (pos_ < end_ && skipped(pos_)) ++pos_;
  return item;
}

TrackEntryIter::SizeHint TrackEntryIter::size_hint() const {
  size_t left = end_ - pos_;
  // How many of the remaining entries are hidden is not known without scanning them, so the lower
  // bound is 0 and the upper bound counts them all. In the other modes the remainder is exact.
  if (mode_ == Mode::LegacyVisible) return {0, left};
  return {left, left};
}

// Returns the number of steps that could not be taken, so 0 means full success: with 5 entries
// left, advancing by 7 moves to the end and returns 2.
size_t TrackEntryIter::advance_by(size_t n) {
  if (mode_ != Mode::LegacyVisible) {
    size_t step = std::min(n, end_ - pos_);
    pos_ += step;
    return n - step;
  }
  // Hidden entries do not count as steps, so this mode has to walk one shown entry at a time
  // instead of jumping.
  while (n > 0 && pos_ < end_) {
    ++pos_;
    while (pos_ < end_ && skipped(pos_)) ++pos_;
    --n;
  }
  return n;
}

std::optional<TrackEntryIter::Item> TrackEntryIter::nth(size_t n) {
  // Counts from zero, so nth(0) equals next(). If exactly n entries remain, the skip succeeds and
  // next() then finds nothing; if fewer remain, they are all used up.
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

std::optional<TrackEntryIter> Manifest::visible_entries(std::shared_ptr<const Manifest> manifest) {
  if (!manifest) panic("visible_entries: no Manifest");
  // Paged tracks give no iterator at all, which lets a caller tell entries that cannot be listed
  // here from an empty list. The kind is read before the cases move the pointer away.
  switch (manifest->tracks.kind()) {
    case ManifestTracks::Kind::Paged: return std::nullopt;
    case ManifestTracks::Kind::Legacy:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::LegacyVisible, false);
    case ManifestTracks::Kind::Lineage:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::Lineage, false);
  }
  return std::nullopt;
}

// The wider counterpart of visible_entries: it also yields derived text entries of Legacy tracks
// and, for Lineage tracks, the retained entries after the active ones.
std::optional<TrackEntryIter> Manifest::retained_entries(std::shared_ptr<const Manifest> manifest) {
  if (!manifest) panic("retained_entries: no Manifest");
  switch (manifest->tracks.kind()) {
    case ManifestTracks::Kind::Paged: return std::nullopt;
    case ManifestTracks::Kind::Legacy:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::LegacyAll, false);
    case ManifestTracks::Kind::Lineage:
      return TrackEntryIter(std::move(manifest), TrackEntryIter::Mode::Lineage, true);
  }
  return std::nullopt;
}

namespace lineage {

// Builds a registry only to see whether it can be built, and discards it. The alias check is off,
// so entries that fail on that check alone pass here but not in validate_registry.
Result<void, DecodeError> check_declarations(std::span<const std::pair<std::string, CborValue>> entries) {
  auto built = TrackTypeRegistry::build(entries, /*declaration_checks=*/true, /*alias_check=*/false);
  if (!built) return std::unexpected(DecodeError::registry_agreement("registry: " + built.error().display()));
  return {};
}

Result<ManifestFields, LineageError> validate_registry(ManifestFields entries) {
  // Turns on both checks. The built registry is dropped, and the caller gets its own entries back
  // in their original form.
  auto built = TrackTypeRegistry::build(entries, /*declaration_checks=*/true, /*alias_check=*/true);
  if (!built) return std::unexpected(LineageError::registry(built.error().display()));
  return entries;
}

// Runs the same writer as container_bytes with a sink that only counts, so a change to
// put_container affects length and bytes alike.
uint64_t container_len(const LineageContainer& container) {
  LengthSink sink;
  put_container(sink, container);
  return sink.n;
}

std::vector<uint8_t> container_bytes(const LineageContainer& container) {
  std::vector<uint8_t> out;
  // A starting capacity, not a limit: two entries reserve 512 bytes.
  out.reserve(64 + 224 * (container.active.size() + container.lineage.size()));
  put_container(out, container);
  return out;
}

Result<uint64_t, CheckpointError> encode_container(const Manifest& manifest) {
  const LineageContainer* container = manifest.tracks.as_lineage();
  if (container == nullptr) {
    // detail() lacks the usual prefix, so it is added by hand. With the wording of CheckpointError
    // the message starts "checkpoint encoding: canonical CBOR encoding failed: a Legacy Manifest
    // is read only".
    return std::unexpected(CheckpointError::encoding("canonical CBOR encoding failed: " +
                                                     read_only(manifest.tracks).detail()));
  }
  return container->encoded_len();
}

}  // namespace lineage

}  // namespace kelvora
