// Ingest of a CMAF clip cut into an init segment file and fragment files:
// the bytes are stored as content-addressed objects, the fragments merged
// into the video field's Fragment Track and a new Manifest published.
// Fragment files are read and written a few at a time, each under a write
// lease for its own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/write_budget.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/iter/fs_read.h"
#include "dataset/write_queue.h"

namespace kelvora {

class Dataset;

// One fragment file and its absolute extent on the field's Timeline.
struct CmafFragmentFile {
  std::string fragment_path;
  uint64_t t_start_ns = 0;
  uint64_t t_end_ns = 0;
};

// What an ingest published; the counts and coverage are the whole Track's.
struct CmafIngestReport {
  std::string field;
  std::string modality;
  Multihash init_hash;
  uint64_t fragment_count = 0;
  uint64_t coverage_start_ns = 0;
  uint64_t coverage_end_ns = 0;
  Multihash track;
  Multihash manifest;
};

namespace cmaf {

inline constexpr std::string_view kIngestLabel = "CMAF ingest";
inline constexpr std::string_view kIngestOperation = "cmaf-ingest";
// Fragment files read and written at once.
inline constexpr size_t kFragmentsInFlight = 4;
// No init segment file longer than this is read.
inline constexpr uint64_t kMaxInitSegmentBytes = uint64_t{16} << 20;

// The ingest of `init` (claimed against the lease it was read under, if
// any) and the fragment files, its writes guarded by `guard`.
Result<CmafIngestReport, DatasetError> ingest_cmaf(Dataset& dataset, WriteContext& guard, std::string_view field,
                                                   ClaimedBytes init, std::vector<CmafFragmentFile> fragments);

// Claims the file's reported length against `lease` (none: no budget) and
// only then reads it, so the buffer is paid for before it exists. A claim
// beyond what the lease holds is Connector "{context}{}" and nothing is read.
Result<ClaimedBytes, DatasetError> read_claimed(fs_read::OpenFile file, const std::shared_ptr<WriteLease>& lease,
                                                std::string_view context);

// Reads the init segment file at `init_path` (refused over
// kMaxInitSegmentBytes before it is read) and runs the ingest; a failure
// after anything was written drains the connector first.
Result<CmafIngestReport, DatasetError> ingest_cmaf_files(Dataset& dataset, std::string_view field,
                                                         const std::string& init_path,
                                                         std::vector<CmafFragmentFile> fragments);

}  // namespace cmaf
}  // namespace kelvora
