// One garbage collection of a backend: the option checks, the roots (Refs,
// snapshot tags, federation refs and explicit Manifest roots), marking, the
// completeness gate, the sweep and the summary.
#pragma once

#include <cstdint>
#include <vector>

#include "connector/connector.h"
#include "core/multihash.h"
#include "dataset/gc/state.h"
#include "dataset/gc/sweep.h"

namespace kelvora::gc {

struct GcOptions {
  // First-parent generations marked behind each root Manifest.
  uint32_t keep_manifests = 10;
  // Objects modified less than this many seconds before the run are kept.
  uint64_t keep_since_secs = 0;
  bool dry_run = true;
  // The caller's assertion that every writer and root change is fenced.
  bool writers_paused = false;
  // Explicit Manifest roots, marked before any Ref.
  std::vector<Multihash> roots;
  uint32_t shard = 0;
  uint32_t of = 1;
};

// Where the run's lines go: diagnostics and the summary.
struct GcSinks {
  LineSink err;
  LineSink out;
  // Standard error and standard output, each line written whole.
  static GcSinks standard();
};

// The cut-off in milliseconds since the UNIX epoch for a run starting at
// `now_ms`: `keep_since_secs` before it, 0 when that is before the epoch or
// does not fit.
uint64_t cutoff_ms(uint64_t now_ms, uint64_t keep_since_secs);

// One collection. Temporary files of interrupted writes are no roots; the
// sweep removes them like objects. A listed ref that is gone when read was
// deleted meanwhile: it is counted ("refs_vanished") and marks nothing, and
// when every listed ref vanished without explicit roots the run refuses as
// for an empty root set.
GcResult run(const ConnectorHandle& connector, const GcOptions& options, const GcSinks& sinks = GcSinks::standard());

}  // namespace kelvora::gc
