// Cell planning: the rewrite of one cell's fragment Buckets into as few
// Buckets as bucket_max_bytes allows. Planning reads headers, checks that
// the fragments merge, and runs one chunk scan per output Bucket, keeping
// each chunk's interval, sizes and addresses, and its bytes too while the
// run's PayloadBudget has room for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "core/sync.h"
#include "dataset/compact/scan.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora {

// A byte-counting semaphore shared by the chunks of one compaction run: one
// permit is one byte of regenerated payload; requests are served in arrival
// order.
struct PayloadBudget {
  std::shared_ptr<Semaphore> semaphore;
  // Permits the semaphore started with, 1 to 4294967295.
  uint32_t capacity = 1;
};

// One cell to plan.
struct CellPlanInput {
  // Every read goes through it.
  ConnectorHandle connector;
  // The field's Timeline and modality, from which the store keys derive.
  Multihash timeline;
  ModalityTag modality;
  SpatialKey cell;
  std::optional<uint32_t> table;
  // The cell's entries, in the caller's order.
  std::vector<SpatialBucketEntry> fragments;
  // The modality's limit on the record bytes of one Bucket.
  uint64_t bucket_max_bytes = 0;
  // When set, a chunk keeps the bytes its scan produced while this budget
  // has the chunk's permits free at once; the flush then writes them
  // without scanning again.
  std::shared_ptr<PayloadBudget> hold;
  // Charged at flush, for a kept chunk, with the reads its scan would have
  // made there; unset, nothing is charged.
  compact::ReadCharge charge_kept;
  // When set with `hold`, a fragment Bucket or sidecar of at most a head and
  // one scan batch is read whole through this, once, checked against its
  // address and held under `hold`'s permits while the cell's scans run;
  // `charge_kept` admits each read its bytes stand for. An object the budget
  // has no permits for now is read range by range.
  compact::WholeRead read_whole;
};

// The bytes of a planned chunk, kept for the flush, and the permits of the
// run's PayloadBudget they occupy until written.
struct KeptChunk {
  SemaphorePermit permit;
  Bytes bucket;
  std::optional<std::vector<uint8_t>> sidecar;
  compact::ReadCharge charge;
  // What planning hashed `bucket` and `sidecar` to.
  Multihash bucket_address;
  std::optional<Multihash> sidecar_address;
};

// One planned output Bucket; running `spec` again reproduces its bytes.
struct ChunkPlan {
  uint64_t t_start = 0;
  // Last anchor + 1.
  uint64_t t_end = 0;
  uint64_t bucket_bytes = 0;
  uint64_t record_count = 0;
  // bucket_bytes plus the sidecar's length: the chunk's cost at flush.
  uint64_t payload_bytes = 0;
  std::shared_ptr<const ChunkScanSpec> spec;
  Multihash bucket_address;
  std::optional<Multihash> sidecar_address;
  // Present when planning kept the chunk's bytes.
  std::shared_ptr<KeptChunk> kept;
};

struct CellPlan {
  SpatialKey cell;
  std::optional<uint32_t> table;
  // In ascending anchor order; empty when the cell holds no record.
  std::vector<ChunkPlan> chunks;
  // Some fragment's record bytes exceed bucket_max_bytes.
  bool oversize = false;
  uint64_t input_records = 0;
};

namespace compact {

// The permits one chunk of `cost` payload bytes occupies: at least 1, at
// most the budget's capacity.
size_t chunk_permits(const PayloadBudget& budget, uint64_t cost);

// Plans the cell; only reads (ranged GETs and HEADs), one at a time.
Result<CellPlan, DatasetError> plan_cell(const CellPlanInput& input);

}  // namespace compact
}  // namespace kelvora
