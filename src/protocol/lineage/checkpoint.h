// Ingest checkpoints: whether a Manifest can be replaced by a compact one
// that keeps what the read path needs and drops the accumulated lineage, and
// the candidate checkpoint Manifest. Both planners are pure functions over a
// decoded Manifest; they read and write nothing in the store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/errors.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"

namespace kelvora {

namespace product_key {
// Whether the two names are equal after their first "." (a name without "."
// counts whole), so `kelvora.schema`, `tessal.schema` and any other prefix
// match one another.
bool matches_unprefixed(std::string_view a, std::string_view b);
}  // namespace product_key

// How the indexed planner classifies a modality.
enum class CheckpointClass { Scalar, VideoItem, IvfEmbedding };
void fmt_debug(Formatter& f, CheckpointClass c);

// A planned checkpoint, not yet stored.
struct LineageCheckpoint {
  Manifest manifest;
  // The canonical CBOR encoding of `manifest`.
  std::vector<uint8_t> manifest_bytes;
  // Byte lengths of the encoded lineage containers.
  uint64_t source_container_bytes = 0;
  uint64_t checkpoint_container_bytes = 0;
  // Plain: the source's lineage bindings. Indexed: the source's minus the
  // checkpoint's, 0 when the checkpoint has as many or more.
  uint64_t released_lineage_bindings = 0;
  uint64_t source_edges = 0;
  Multihash source;
  // Multihash of `manifest_bytes`.
  Multihash checkpoint;

  void fmt_debug(Formatter& f) const;
};

namespace checkpoint {

// The writer text (operation word `ingest-checkpoint`) and timestamp the
// checkpoint Manifest carries. Consumed by the planners.
struct WriterStamp {
  std::string writer;
  uint64_t ts = 0;
};

// Plain checkpoint: a lineage-v1 source whose bindings are all base scalar
// or base VideoItem bindings becomes a new root Manifest holding its active
// bindings. `source` is the address the Manifest was read under. `registry`,
// when given, is the Manifest's registry already indexed (a handle keeps one
// for its head); else the planner indexes it. `resolved`, when given,
// holds per active binding (in list order) its entry as resolved against
// that registry, or null: an entry of the binding's modality stands in for
// parsing and resolving it again.
Result<LineageCheckpoint, CheckpointError> check_plain_eligibility(
    std::shared_ptr<const Manifest> manifest, const Multihash& source, WriterStamp stamp,
    const ResolvedRegistry* registry = nullptr, std::span<const ResolvedTrackEntry* const> resolved = {});

// Indexed checkpoint: a lineage-v1 or lineage-v5 source that may also hold
// cold IVF-cosine embedding layers derived from base VideoItem bindings
// becomes a lineage-v5 child of the source with one origin claim per layer.
// `registry` as for check_plain_eligibility.
Result<LineageCheckpoint, CheckpointError> plan_indexed(std::shared_ptr<const Manifest> manifest,
                                                        const Multihash& source, WriterStamp stamp,
                                                        const ResolvedRegistry* registry = nullptr);

}  // namespace checkpoint
}  // namespace kelvora
