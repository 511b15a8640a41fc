// The lineage container of a Manifest: binding identities and Track
// entries, layer edges, backfill and origin claims, the container forms, and
// the container's canonical writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/errors.h"

namespace kelvora {

// The in-memory model

// The identity of a binding. Equal when all four members are equal.
struct BindingRef {
  std::string field;
  Multihash timeline;
  std::string modality;
  Multihash address;

  KELVORA_DEBUG_STRUCT(BindingRef, field, timeline, modality, address);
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

  KELVORA_DEBUG_STRUCT(TrackEntry, field, timeline, modality, address, kind, role, coverage);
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
  KELVORA_DEBUG_STRUCT(LayerEdge, child, exact_parent);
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
  KELVORA_DEBUG_STRUCT(BackfillClaim, target, basis, state, decided_ref);
};

struct OriginClaim {
  BindingRef child;
  BindingRef ancestor;
  KELVORA_DEBUG_STRUCT(OriginClaim, child, ancestor);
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
  // Paged Manifest. Defined with the Manifest.
  static Result<uint64_t, CheckpointError> encode(const Manifest& manifest);
  // ContainerTooLarge when `encoded_bytes` is over the 1 MiB limit.
  static Result<void, LineageError> check_size(uint64_t encoded_bytes);

  KELVORA_DEBUG_STRUCT(LineageContainer, form, active, lineage, edges, backfill_claims, origins);
};

namespace lineage {
// The container's canonical bytes, those of cbor::to_canonical_vec(
// container.to_value()), written without building the value tree. The
// container's records cannot fail to encode.
std::vector<uint8_t> container_bytes(const LineageContainer& container);
// The same bytes appended to `out` (Manifest::encode writes the container
// in place).
void append_container(std::vector<uint8_t>& out, const LineageContainer& container);
// container_bytes(container).size(), counted without writing.
uint64_t container_len(const LineageContainer& container);
}  // namespace lineage

}  // namespace kelvora
