/*
 * Limits how much chunk payload a compaction holds while its outputs wait to be written. Puts are
 * queued with addresses taken from the plan, and their producers share one CompactChunk per
 * planned chunk. The first producer to run makes the chunk obtain its bytes, either those kept
 * with the plan or those of a scan admitted by the PayloadBudget, and each put then takes its own
 * slot once. Environment settings with defaults size the budget and the number of parallel cells.
 */
#include "dataset/compact/budget.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/utf8.h"

namespace kelvora {

namespace {

constexpr uint64_t kDefaultParallelCells = 4;
// Caps only the budget derived from the bucket size, not one set through the environment.
constexpr uint64_t kDefaultBudgetCap = 268435456;

}  // namespace

// Shares the mutex that validated() holds through a whole scan, so a call made meanwhile waits for
// that scan to end.
bool CompactChunk::is_validated() const {
  std::lock_guard lock(init_mutex_);
  return validated_ != nullptr;
}

// The lock is held throughout, so a second caller waits and then gets the first one's value
// instead of scanning again. A failure leaves `validated_` empty, and the next call tries afresh.
Result<std::reference_wrapper<ValidatedChunk>, DatasetError> CompactChunk::validated() {
  std::lock_guard lock(init_mutex_);
  if (validated_) return std::ref(*validated_);
  // Kept bytes bring their own permit, so this path neither asks the semaphore nor scans.
  if (kept_) {
    // Charged before anything is moved out, so a refused charge leaves `kept_` whole for a later
    // call.
    if (kept_->charge) KV_TRY(compact::charge_scan_reads(*spec_, kept_->charge));
    auto value = std::make_unique<ValidatedChunk>();
    value->permit = std::move(kept_->permit);
    value->bucket_slot.emplace(std::move(kept_->bucket));
    value->bucket_hashed = kept_->bucket_address;
    if (kept_->sidecar) {
      value->sidecar_slot.emplace(Bytes(std::move(*kept_->sidecar)));
      value->sidecar_hashed = kept_->sidecar_address;
    }
    kept_.reset();
    validated_ = std::move(value);
    return std::ref(*validated_);
  }
  // The permit is obtained before the scan, so payload is not read ahead of the budget that covers
  // it.
  auto permit = Semaphore::acquire_owned(budget_->semaphore, compact::chunk_permits(*budget_, cost_));
  if (!permit) {
    return std::unexpected(
        DatasetError::protocol("compaction's payload budget closed before a chunk could be admitted"));
  }
  // A failed scan drops the permit here, returning it at once.
  auto scan = compact::scan_chunk(*spec_);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto value = std::make_unique<ValidatedChunk>();
  value->permit = std::move(*permit);
  value->bucket_slot.emplace(std::move(scan->bucket));
  if (scan->sidecar) value->sidecar_slot.emplace(Bytes(std::move(*scan->sidecar)));
  validated_ = std::move(value);
  return std::ref(*validated_);
}

namespace {

// validated() does the shared work under the chunk's lock; each slot then has its own mutex, so
// bucket and sidecar are taken independently.
Result<DeferredBytes, DatasetError> take_slot(std::shared_ptr<CompactChunk> chunk, bool sidecar) {
  ValidatedChunk& value = KV_TRY(chunk->validated()).get();
  std::optional<Bytes> taken;
  {
    std::lock_guard lock(sidecar ? value.sidecar_mutex : value.bucket_mutex);
    // Leaves the slot empty, which is how a second take is noticed. A sidecar the scan did not
    // produce ends in the same error.
    taken = std::exchange(sidecar ? value.sidecar_slot : value.bucket_slot, std::nullopt);
  }
  if (!taken) {
    return std::unexpected(DatasetError::protocol(sidecar ? "validated compact chunk lost its rerank sidecar"
                                                          : "compact chunk's Bucket bytes were taken twice"));
  }
  // Written under the chunk's initialisation lock, before validated() returned.
  const std::optional<Multihash> hashed = sidecar ? value.sidecar_hashed : value.bucket_hashed;
  // The chunk reference goes along with the bytes, because the chunk owns the permit that accounts
  // for them.
  return DeferredBytes(std::move(*taken), std::move(chunk), hashed);
}

}  // namespace

Result<DeferredBytes, DatasetError> CompactChunk::take_bucket_bytes(std::shared_ptr<CompactChunk> chunk) {
  return take_slot(std::move(chunk), false);
}

Result<DeferredBytes, DatasetError> CompactChunk::take_sidecar_bytes(std::shared_ptr<CompactChunk> chunk) {
  return take_slot(std::move(chunk), true);
}

namespace compact {

Result<void, DatasetError> queue_chunk(WriteQueue& queue, const Multihash& timeline, const ModalityTag& modality,
                                       const SpatialKey& cell, const ChunkPlan& plan,
                                       std::shared_ptr<PayloadBudget> budget) {
  // One chunk serves both puts, so a bucket and its sidecar cost one scan and one permit. The
  // permit lasts as long as the chunk, which lives until the last reference to it is dropped.
  auto chunk = std::make_shared<CompactChunk>(plan.spec, std::move(budget), plan.payload_bytes, plan.kept);
  auto deferred_put = [&](const ObjectKey& object_key, const Multihash& address,
                          Result<DeferredBytes, DatasetError> (*take)(std::shared_ptr<CompactChunk>))
      -> Result<void, DatasetError> {
    std::string path = object_key.to_path();
    if (object_key.address() != address) {
      return std::unexpected(DatasetError::not_content_addressed_write(
          queue.label(), std::move(path), "the address names a different hash than the bytes queued"));
    }
    // The producer hands its reference on to the guard, or drops it.
    auto produce = [held = chunk, take]() mutable { return take(std::move(held)); };
    queue.push(PendingPut{std::move(path), PendingPut::Deferred{std::move(produce), address}, std::nullopt, false});
    return {};
  };
  KV_TRY(deferred_put(ObjectKey::spatial_bucket(timeline, modality, cell, plan.bucket_address), plan.bucket_address,
                      &CompactChunk::take_bucket_bytes));
  if (plan.sidecar_address) {
    KV_TRY(deferred_put(ObjectKey::vectors(timeline, modality, *plan.sidecar_address), *plan.sidecar_address,
                        &CompactChunk::take_sidecar_bytes));
  }
  return {};
}

// Accepts decimal digits after at most one plus sign: "+8" gives 8. An empty text, a lone "+",
// "-1", "8 " and 18446744073709551616, which is one above the largest u64, give nothing.
std::optional<uint64_t> parse_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

uint64_t parallel_cells() {
  std::optional<std::string> value = utf8::env_text("KELVORA_COMPACT_PARALLEL_CELLS");
  // Read only when the first variable yields no text. A first value that is malformed or 0 leads
  // to the default, not to this one.
  if (!value) value = utf8::env_text("TESSAL_COMPACT_PARALLEL_CELLS");
  if (!value) return kDefaultParallelCells;
  const std::optional<uint64_t> parsed = parse_setting(*value);
  if (!parsed || *parsed == 0) return kDefaultParallelCells;
  return *parsed;
}

// Without a usable setting the budget is four times the bucket limit, up to the cap. A limit of
// 104857600 gives 419430400 and is cut to 268435456; one of 10485760 gives 41943040.
std::shared_ptr<PayloadBudget> deferred_budget(uint64_t bucket_max_bytes) {
  uint64_t budget = 0;
  if (auto value = utf8::env_text("KELVORA_COMMIT_DEFERRED_BUDGET_BYTES")) {
    if (auto parsed = parse_setting(*value); parsed && *parsed > 0) budget = *parsed;
  }
  if (budget == 0) {
    uint64_t four = 0;
    // An overflowing product is taken as the largest u64, which the cap then cuts down.
    if (__builtin_mul_overflow(bucket_max_bytes, 4, &four)) four = std::numeric_limits<uint64_t>::max();
    budget = std::min(four, kDefaultBudgetCap);
  }
  // Keeps the capacity within uint32_t for the cast below and at 1 or more, even for a bucket
  // limit of 0.
  const uint64_t capacity = std::clamp<uint64_t>(budget, 1, std::numeric_limits<uint32_t>::max());
  auto out = std::make_shared<PayloadBudget>();
  out->semaphore = std::make_shared<Semaphore>(static_cast<size_t>(capacity));
  out->capacity = static_cast<uint32_t>(capacity);
  return out;
}

namespace paged {

// Gives one entry per chunk in plan order. Sizes and addresses come from the plan, so no payload
// has to be loaded.
std::vector<SpatialBucketEntry> chunk_entries(const SpatialKey& cell, std::optional<uint32_t> table_id,
                                              const CellPlan& plan) {
  std::vector<SpatialBucketEntry> out;
  out.reserve(plan.chunks.size());
  for (const ChunkPlan& chunk : plan.chunks) {
    out.push_back(SpatialBucketEntry{cell, chunk.t_start, chunk.t_end, chunk.bucket_bytes, chunk.bucket_address,
                                     table_id, chunk.sidecar_address});
  }
  return out;
}

// The chunks share one budget. If queueing fails partway, the puts already pushed stay in `queue`.
Result<std::vector<SpatialBucketEntry>, DatasetError> queue_chunk_outputs(
    WriteQueue& queue, const Multihash& timeline, const ModalityTag& modality, const SpatialKey& cell,
    std::optional<uint32_t> table_id, const CellPlan& plan, std::shared_ptr<PayloadBudget> budget) {
  for (const ChunkPlan& chunk : plan.chunks) KV_TRY(queue_chunk(queue, timeline, modality, cell, chunk, budget));
  return chunk_entries(cell, table_id, plan);
}

}  // namespace paged
}  // namespace compact
}  // namespace kelvora
