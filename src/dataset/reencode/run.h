// Re-encoding of an embedding field: the source field's vectors in an anchor
// range go through a caller's transform into an existing target field, one
// published Manifest per chunk carrying the target rows so far, a resumable
// checkpoint and the target's registry entry (which records that it
// supersedes the source). Also the coverage flip that completes a
// re-encoding and the checkpoint reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/reencode/state.h"

namespace kelvora {

class Dataset;

struct ReencodeBudgets {
  std::optional<uint64_t> max_items_per_hour = std::nullopt;
  // Wall-clock nanoseconds since the UNIX epoch.
  std::optional<uint64_t> deadline_at = std::nullopt;
};

struct ReencodeOutcome {
  uint64_t items_done = 0;
  uint64_t items_total = 0;
  // 0 when no checkpoint exists.
  uint64_t last_anchor = 0;
  uint64_t batches_published = 0;
  Multihash final_manifest;
  friend bool operator==(const ReencodeOutcome&, const ReencodeOutcome&) = default;
};

// Maps a chunk of (anchor, source vector), ascending by anchor, to the
// target rows. Called on the operation's own thread.
using ReencodeTransform =
    std::function<Result<std::vector<EmbeddingSample>, DatasetError>(std::span<const EmbeddingSample>)>;

// The clocks a run reads and how it waits; injectable for tests.
struct ReencodeClock {
  // Wall-clock nanoseconds since the UNIX epoch, 0 before it.
  std::function<uint64_t()> wall_ns;
  // A monotonic reading in nanoseconds.
  std::function<uint64_t()> monotonic_ns;
  std::function<void(uint64_t)> sleep_ns;

  static ReencodeClock system();
};

struct ReencodeRequest {
  std::string_view source_field;
  std::string_view target_field;
  ReencodeTransform transform;
  Multihash transform_ref;
  uint64_t batch_size = 1024;
  // [start, end); absent: every anchor below 2^63 - 1.
  std::optional<std::pair<uint64_t, uint64_t>> anchor_range = std::nullopt;
  // A Manifest on this Dataset's first-parent history carrying a checkpoint.
  std::optional<Multihash> resume_from = std::nullopt;
  ReencodeBudgets budgets = {};
  std::optional<Multihash> target_spec_id = std::nullopt;
};

namespace reencode {

inline constexpr std::string_view kStateKey = "kelvora.reencode_state";
// How far back a resume point is looked for on the first-parent history.
inline constexpr uint64_t kResumeWalkBound = 1000000;

// Runs a re-encoding (see the file comment). Every error ends the call;
// chunks published before it stay published.
Result<ReencodeOutcome, DatasetError> run(Dataset& dataset, const ReencodeRequest& request,
                                          const ReencodeClock& clock = ReencodeClock::system());

// Sets the coverage of every relation recorded for `target_field` to
// "complete" and publishes the target's new registry entry.
Result<void, DatasetError> set_coverage_complete(Dataset& dataset, std::string_view target_field);

// The checkpoint the Manifest at `manifest` carries, if any; any Manifest in
// the store may be named.
Result<std::optional<ReencodeState>, DatasetError> read_state(const Dataset& dataset, const Multihash& manifest);

// The checkpoint map a chunk publishes.
CborValue checkpoint_value(const ReencodeState& state);

}  // namespace reencode
}  // namespace kelvora
