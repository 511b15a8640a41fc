// Ingest checkpoints: a frozen plan that replaces a Ref's head (the source
// Manifest) by a compact candidate derived from it, and the derivation that
// planning and application share. Planning reads only; the plan travels as
// bytes and application re-derives the candidate before it moves the Ref
// (Dataset::apply_ingest_checkpoint, defined with these).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {

class Connector;
class Dataset;
class ModalityTag;
struct TrackEntry;
struct DecodedIngestCheckpointPlan;

// The two plan forms; the wire carries their format texts.
enum class IngestCheckpointFormat { Base, Indexed };

struct IngestCheckpointPlan {
  static constexpr std::string_view kBaseFormat = "ingest-checkpoint/1";
  static constexpr std::string_view kIndexedFormat = "ingest-checkpoint/2";
  // The largest encoding the reader accepts: 4 MiB.
  static constexpr uint64_t kMaxEncodedBytes = 4194304;

  IngestCheckpointFormat format = IngestCheckpointFormat::Base;
  std::string storage_scope;
  // The Ref the planning handle is bound to.
  std::string target_ref;
  // The bare snapshot label the source is archived under.
  std::string archive_tag;
  Multihash source_manifest;
  // The candidate Manifest's canonical bytes, as the encoder wrote them.
  std::vector<uint8_t> candidate_manifest;

  bool indexed() const { return format == IngestCheckpointFormat::Indexed; }
  std::string_view format_text() const { return indexed() ? kIndexedFormat : kBaseFormat; }

  // The canonical six-item array [format, scope, ref, tag, source,
  // candidate]. Config with the encoder's text on failure.
  Result<std::vector<uint8_t>, DatasetError> to_canonical_bytes() const;
  // Reads plan bytes (at most 4 MiB, one CBOR array, nothing after it) and
  // the candidate Manifest they carry. Every refusal is Config.
  static Result<DecodedIngestCheckpointPlan, DatasetError> decode(ByteView bytes);

  friend bool operator==(const IngestCheckpointPlan&, const IngestCheckpointPlan&) = default;
};

// A plan read from bytes together with its decoded candidate. Only
// IngestCheckpointPlan::decode makes one, so `candidate` is always the
// decoding of plan.candidate_manifest.
struct DecodedIngestCheckpointPlan {
  IngestCheckpointPlan plan;
  std::shared_ptr<const Manifest> candidate;

 private:
  friend struct IngestCheckpointPlan;
  DecodedIngestCheckpointPlan(IngestCheckpointPlan p, std::shared_ptr<const Manifest> c)
      : plan(std::move(p)), candidate(std::move(c)) {}
};

// The lineage usage report: the canonical length of the current lineage
// container and the limit the lineage builder holds it to.
struct LineageUsage {
  uint64_t container_bytes = 0;
  uint64_t limit = 0;
  friend bool operator==(const LineageUsage&, const LineageUsage&) = default;
};

namespace ingest_checkpoint {

// The operation text planning gives the lineage head (both forms).
inline constexpr std::string_view kPlanOperation = "plan_ingest_checkpoint";
// The operation word of the candidate's writer text.
inline constexpr std::string_view kWriterOperation = "ingest-checkpoint";
// Bounds of the indexed root walk: one root, and all roots together.
inline constexpr uint64_t kMaxRootBytes = 4194304;
inline constexpr uint64_t kMaxRootTotalBytes = 33554432;

// The source Manifest's address and the candidate's canonical bytes.
struct Derivation {
  Multihash source;
  std::vector<uint8_t> candidate_bytes;
  Multihash candidate;
};

// Derives the candidate from the handle's current Manifest, stamped with
// `writer` and `ts`: the eligibility of the form, the Schema's agreement with
// the bindings and, for the indexed form, the bounded walk over every Track
// root of the candidate. Reads only.
Result<Derivation, DatasetError> derive_candidate(const Dataset& dataset, std::string_view writer, uint64_t ts,
                                                  bool indexed);

// The indexed form's walk over the Track roots of the candidate (canonical
// bytes), active bindings first: each root sized by a head request, admitted
// only within the per-root and total budgets, read whole, held against its
// binding's address and decoded to a storage the indexed form knows. One
// root is read at a time.
Result<void, DatasetError> walk_roots(Connector& connector, ByteView candidate_bytes);

// Plans a checkpoint of the handle's Ref in the base or indexed form.
// Writes nothing.
Result<IngestCheckpointPlan, DatasetError> plan(const Dataset& dataset, std::string_view storage_scope,
                                                std::string_view archive_tag, bool indexed);

}  // namespace ingest_checkpoint
}  // namespace kelvora
