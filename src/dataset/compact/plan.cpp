#include "dataset/compact/plan.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora::compact {

namespace {

// Planning reads at most this many bytes of a fragment's head: enough for
// either header size.
constexpr uint64_t kFragmentHeadRead = kSpatialBucketCompressedHeaderSize;
// Objects held whole are at most a head and one scan batch long: what the
// header read and a scan read in two GETs anyway.
constexpr uint64_t kHeldObjectMax = kFragmentHeadRead + 1048576;

// Copies of the heads of a cell's objects, side by side in buffers of at
// most 16 KiB the chunks' specs share, instead of one allocation each.
class HeadCopies {
 public:
  // `room`: the bytes of every head the cell may copy.
  explicit HeadCopies(size_t room) : room_(room) {}

  Bytes copy(ByteView head) {
    if (head.size() > capacity_ - used_) {
      const size_t capacity = std::min<size_t>(room_, kBufferBytes);
      if (head.size() > capacity) return Bytes::copy_from(head);
      buffer_ = std::shared_ptr<uint8_t[]>(new uint8_t[capacity]);
      capacity_ = capacity;
      used_ = 0;
      room_ -= capacity;
    }
    uint8_t* at = buffer_.get() + used_;
    std::memcpy(at, head.data(), head.size());
    used_ += head.size();
    return Bytes(buffer_, at, head.size());
  }

 private:
  static constexpr size_t kBufferBytes = 16384;

  std::shared_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  // Not yet allocated.
  size_t room_;
};

// What planning holds of one cell's objects, and the permits of the run's
// PayloadBudget they occupy until the cell's last scan is done.
struct CellHold {
  HeldObjects objects;
  std::vector<SemaphorePermit> permits;
  HeadCopies heads;
};

// The object at `path`, `length` bytes long, read whole and checked against
// `address`, its permits added to `hold`; empty when nothing is held, the
// budget has no permits for it now, or the read or the check fails: the
// ordinary reads then run and report whatever went wrong.
Bytes read_held(const CellPlanInput& input, CellHold* hold, std::string_view path, uint64_t length,
                const Multihash& address) {
  if (hold == nullptr || length == 0 || length > kHeldObjectMax || length > input.hold->capacity) return {};
  auto permit = Semaphore::try_acquire_owned(input.hold->semaphore, static_cast<size_t>(length));
  if (!permit) return {};
  std::optional<Bytes> bytes = input.read_whole(path, length);
  if (!bytes || bytes->size() != length || !check_address(bytes->view(), address)) return {};
  hold->permits.push_back(std::move(*permit));
  return std::move(*bytes);
}

// The first `length` bytes of an object: a copy from its held bytes, admitted
// by charge_kept as the ranged GET they stand for, else that GET.
Result<Bytes, DatasetError> read_head(const CellPlanInput& input, CellHold* hold, const Bytes& held,
                                      std::string_view path, std::string_view label, uint64_t length,
                                      uint64_t object_len) {
  if (held.empty() || length == 0 || length > held.size()) {
    return read_range_exact(*input.connector, path, label, 0, length, object_len);
  }
  if (input.charge_kept) {
    if (auto admitted = input.charge_kept(length); !admitted) {
      return std::unexpected(DatasetError::connector(text::cat(label, ": "), std::move(admitted.error())));
    }
  }
  // A copy: the header outlives the held object in the chunks' specs.
  return hold != nullptr ? hold->heads.copy(held.view().first(length)) : Bytes::copy_from(held.view().first(length));
}

Result<SidecarInput, DatasetError> read_sidecar(const CellPlanInput& input, CellHold* hold,
                                                const FragmentInput& fragment, const Multihash& address) {
  Connector& connector = *input.connector;
  std::string path = ObjectKey::vectors(input.timeline, input.modality, address).to_path();
  auto head = connector.head(path);
  if (!head) return std::unexpected(DatasetError::connector("HEAD rerank VS: ", std::move(head.error())));
  if (!head->size) {
    return std::unexpected(DatasetError::connector(text::cat(
        "HEAD ", path, " returned no content length; compact cannot validate or range-scan the rerank VS")));
  }
  const uint64_t object_len = *head->size;
  const uint64_t read_len = std::min<uint64_t>(object_len, kVectorStorageHeaderSize);
  Bytes held = read_held(input, hold, path, object_len, address);
  Bytes bytes = KV_TRY(read_head(input, hold, held, path, "read rerank VS header", read_len, object_len));
  if (hold != nullptr) hold->objects.sidecars.back() = std::move(held);
  auto header = VectorStorage::parse_header(bytes, object_len);
  if (!header) return std::unexpected(DatasetError::protocol("decode rerank VS header: ", std::move(header.error())));
  if (header->record_count == 0) {
    if (auto checked = check_address(bytes.view(), address); !checked) {
      return std::unexpected(DatasetError::protocol(text::cat("rerank VS hash mismatch: path names ",
                                                              address.to_base32(), ", bytes hash to ",
                                                              checked.error().actual.to_base32())));
    }
  }
  if (header->record_count != fragment.record_count) {
    return std::unexpected(DatasetError::protocol(
        text::cat("rerank VS record count ", header->record_count, " != bucket record count ", fragment.record_count,
                  " at cell ", input.cell.debug(), " \u2014 parallel-array alignment broken")));
  }
  return SidecarInput{.path = std::move(path),
                      .header = bytes.slice(0, kVectorStorageHeaderSize),
                      .record_size = header->record_size,
                      .record_count = header->record_count,
                      .object_len = object_len,
                      .address = address};
}

// With `hold`, adds the fragment's held Bucket and sidecar (empty when not
// held) to it.
Result<FragmentInput, DatasetError> read_fragment(const CellPlanInput& input, CellHold* hold,
                                                  const SpatialBucketEntry& entry) {
  if (entry.byte_size == 0) {
    return std::unexpected(
        DatasetError::protocol(text::cat("fragment ", entry.bucket_address.to_base32(), " declares zero bytes")));
  }
  std::string path = ObjectKey::spatial_bucket(input.timeline, input.modality, input.cell, entry.bucket_address).to_path();
  const uint64_t read_len = std::min(entry.byte_size, kFragmentHeadRead);
  Bytes held = read_held(input, hold, path, entry.byte_size, entry.bucket_address);
  Bytes bytes = KV_TRY(read_head(input, hold, held, path, "read compact fragment header", read_len, entry.byte_size));
  if (hold != nullptr) {
    hold->objects.buckets.push_back(std::move(held));
    hold->objects.sidecars.emplace_back();
  }
  auto header = SpatialBucket::parse_header(bytes, entry.byte_size);
  if (!header) return std::unexpected(DatasetError::protocol("decode fragment header: ", std::move(header.error())));
  FragmentInput out{.path = std::move(path),
                    .header = bytes.slice(0, header->header_size),
                    .header_size = header->header_size,
                    .record_size = header->record_size,
                    .record_count = header->record_count,
                    .modality = std::move(header->modality),
                    .index_hash = header->spatial_index_hash,
                    .compressor_hash = header->vector_compressor_hash,
                    .byte_size = entry.byte_size,
                    .address = entry.bucket_address,
                    .sidecar = std::nullopt};
  if (entry.rerank_storage_hash) out.sidecar = KV_TRY(read_sidecar(input, hold, out, *entry.rerank_storage_hash));
  return out;
}

// The scan's bytes, moved out with their permits when the budget has them
// free now; else null. Out of line: GCC 12 misreads the moves once inlined.
[[gnu::noinline]] std::shared_ptr<KeptChunk> keep_chunk(const CellPlanInput& input, ChunkScan& scan,
                                                        uint64_t payload_bytes, const Multihash& bucket_address,
                                                        const std::optional<Multihash>& sidecar_address) {
  auto permit = Semaphore::try_acquire_owned(input.hold->semaphore, chunk_permits(*input.hold, payload_bytes));
  if (!permit) return nullptr;
  std::optional<std::vector<uint8_t>> sidecar;
  if (scan.sidecar) sidecar.emplace(std::move(*scan.sidecar));
  auto kept = std::make_shared<KeptChunk>(KeptChunk{std::move(*permit), std::move(scan.bucket), std::move(sidecar),
                                                    input.charge_kept, bucket_address, sidecar_address});
  return kept;
}

}  // namespace

size_t chunk_permits(const PayloadBudget& budget, uint64_t cost) {
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(cost, budget.capacity)));
}

Result<CellPlan, DatasetError> plan_cell(const CellPlanInput& input) {
  // Held objects are dropped, and their permits returned, before the cell's
  // last chunk is kept.
  std::optional<CellHold> hold;
  if (input.hold && input.read_whole) {
    // Room for every fragment's head and a sidecar's.
    const size_t heads = input.fragments.size() * (kFragmentHeadRead + kVectorStorageHeaderSize);
    hold.emplace(CellHold{HeldObjects{{}, {}, input.charge_kept}, {}, HeadCopies(heads)});
  }
  auto fragments = std::make_shared<std::vector<FragmentInput>>();
  fragments->reserve(input.fragments.size());
  for (const SpatialBucketEntry& entry : input.fragments) {
    fragments->push_back(KV_TRY(read_fragment(input, hold ? &*hold : nullptr, entry)));
  }

  const std::string cell = input.cell.debug();
  if (fragments->empty()) return std::unexpected(DatasetError::protocol(text::cat("cell ", cell, " has no fragments")));
  const FragmentInput& first = fragments->front();
  for (const FragmentInput& f : *fragments) {
    if (f.modality != first.modality || f.record_size != first.record_size || f.index_hash != first.index_hash ||
        f.compressor_hash != first.compressor_hash) {
      return std::unexpected(DatasetError::schema(
          text::cat("fragments at cell ", cell,
                    " have incompatible headers \u2014 SI lineage or compressor changed; reindex needed (use feature "
                    "branch)")));
    }
  }
  auto capacity = bucket::check_record_fits(input.bucket_max_bytes, first.record_size);
  if (!capacity) return std::unexpected(DatasetError::config(std::move(capacity.error())));

  CellPlan plan;
  plan.cell = input.cell;
  plan.table = input.table;
  std::optional<uint32_t> sidecar_record_size;
  for (const FragmentInput& f : *fragments) {
    // Both factors are 32 bits wide: the product fits.
    if (uint64_t{f.record_count} * f.record_size > input.bucket_max_bytes) plan.oversize = true;
    plan.input_records += f.record_count;
    if (!f.sidecar) continue;
    if (!sidecar_record_size) {
      sidecar_record_size = f.sidecar->record_size;
    } else if (f.sidecar->record_size != *sidecar_record_size) {
      return std::unexpected(DatasetError::protocol(text::cat("rerank VS record sizes differ at cell ", cell,
                                                              ": expected ", *sidecar_record_size, ", got ",
                                                              f.sidecar->record_size)));
    }
  }

  std::shared_ptr<const std::vector<FragmentInput>> shared = std::move(fragments);
  std::optional<uint64_t> cursor;
  const std::shared_ptr<ScanBuffers> buffers = ScanBuffers::shared();
  while (true) {
    auto spec = std::make_shared<const ChunkScanSpec>(ChunkScanSpec{.cursor = cursor,
                                                                    .modality = first.modality,
                                                                    .cell = input.cell,
                                                                    .sidecar_record_size = sidecar_record_size,
                                                                    .connector = input.connector,
                                                                    .fragments = shared,
                                                                    .capacity = *capacity,
                                                                    .record_size = first.record_size,
                                                                    .compressor_hash = first.compressor_hash,
                                                                    .index_hash = first.index_hash,
                                                                    .buffers = buffers});
    ChunkScan scan = KV_TRY(scan_chunk(*spec, hold ? &hold->objects : nullptr));
    if (scan.is_last) hold.reset();
    if (!scan.last_anchor) break;
    if (*scan.last_anchor == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(DatasetError::protocol(
          text::cat("cell ", cell,
                    " contains time_anchor=u64::MAX, which cannot be represented by a half-open Track interval")));
    }
    // Lengths of buffers in memory: the sum cannot overflow.
    const uint64_t sidecar_len = scan.sidecar ? scan.sidecar->size() : 0;
    std::optional<Multihash> sidecar_address;
    if (scan.sidecar) sidecar_address = Multihash::hash_bytes(*scan.sidecar);
    const uint64_t bucket_len = scan.bucket.size();
    const uint64_t payload_bytes = bucket_len + sidecar_len;
    const Multihash bucket_address = Multihash::hash_bytes(scan.bucket);
    std::shared_ptr<KeptChunk> kept =
        input.hold ? keep_chunk(input, scan, payload_bytes, bucket_address, sidecar_address) : nullptr;
    plan.chunks.push_back(ChunkPlan{.t_start = *scan.first_anchor,
                                    .t_end = *scan.last_anchor + 1,
                                    .bucket_bytes = bucket_len,
                                    .record_count = scan.record_count,
                                    .payload_bytes = payload_bytes,
                                    .spec = std::move(spec),
                                    .bucket_address = bucket_address,
                                    .sidecar_address = sidecar_address,
                                    .kept = std::move(kept)});
    if (scan.is_last) break;
    cursor = scan.last_anchor;
  }
  return plan;
}

}  // namespace kelvora::compact
