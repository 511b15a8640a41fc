#include "dataset/iter/stream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/echo.h"
#include "core/endian.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/iter/exact_resolve.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/kinds/embedding/reads.h"
#include "dataset/kinds/handler.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {
namespace iter {
namespace {

// A row list is reserved for a whole batch, but never for more rows than
// this up front: the batch size is the caller's and may be far beyond what
// the window holds.
constexpr uint64_t kMaxRowReserve = 65536;

// What the reads of one stream share; fixed before the first read starts.
struct ReadContext {
  ConnectorHandle connector;
  Multihash timeline;
  ModalityTag modality;
  // The window [start, end).
  uint64_t start = 0;
  uint64_t end = 0;
  std::shared_ptr<const TombstoneSet> tombstones;
  std::shared_ptr<const VectorCompressor> compressor;
  uint32_t dim = 0;
  std::string algorithm;
};

// The rows one bucket contributes, in stored order, and the error that cut
// them short, if any.
struct BucketRows {
  std::vector<uint64_t> anchors;
  Column cells;
  std::optional<DatasetError> error;
};

struct ReadJob;

// Finished reads in the order they finished.
struct Completions {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ReadJob>> done;
  // Set, under the mutex, when the stream is dropped or finished: reads not
  // yet begun skip their work and none is queued any more.
  std::atomic<bool> abandoned{false};
};

// One bucket read. Whoever claims it first (a runtime task, or the consumer
// while it waits) runs it; `rows` belongs to that thread until the job is
// queued in `completions`.
struct ReadJob {
  ReadJob(std::shared_ptr<const ReadContext> cx, std::shared_ptr<Completions> done, SpatialBucketEntry e)
      : context(std::move(cx)), completions(std::move(done)), entry(std::move(e)) {}

  std::shared_ptr<const ReadContext> context;
  std::shared_ptr<Completions> completions;
  SpatialBucketEntry entry;
  std::atomic<bool> claimed{false};
  BucketRows rows;

  bool try_claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

// The rows of a fetched bucket: checked against its address, decoded, cut
// to the window and the live anchors.
BucketRows read_bucket(const ReadContext& cx, const SpatialBucketEntry& entry) {
  BucketRows out;
  const std::string key =
      ObjectKey::spatial_bucket(cx.timeline, cx.modality, entry.spatial_key, entry.bucket_address).to_path();
  auto got = fetch::read_bucket_object(*cx.connector, key, entry.bucket_address, text::cat("fetch bucket ", key));
  if (!got) {
    out.error = std::move(got.error());
    return out;
  }
  auto bucket = SpatialBucket::decode(*got);
  if (!bucket) {
    out.error = DatasetError::protocol("decode bucket: ", bucket.error());
    return out;
  }
  out.anchors.reserve(bucket->records.size());
  out.cells.reserve(bucket->records.size());
  for (const BucketRecord& record : bucket->records) {
    const uint64_t anchor = record.time_anchor;
    if (anchor < cx.start || anchor >= cx.end) continue;
    if (cx.tombstones->contains(anchor)) continue;
    std::vector<float> values;
    if (auto decoded = kinds::decode_bucket_record(anchor, record.payload.view(), cx.compressor.get(), cx.dim, values);
        !decoded) {
      out.error = std::move(decoded).error();
      break;
    }
    out.anchors.push_back(anchor);
    out.cells.emplace_back(CellValue::Vector{cx.algorithm, std::move(values)});
  }
  return out;
}

// Runs a claimed job and queues it as finished. A job claimed after the
// stream let go of it does no work, and one finishing after that is not
// queued (the queue would keep it, and itself, alive).
void run_job(const std::shared_ptr<ReadJob>& job) {
  Completions& c = *job->completions;
  if (!c.abandoned.load(std::memory_order_acquire)) job->rows = read_bucket(*job->context, job->entry);
  {
    std::lock_guard lock(c.mutex);
    if (c.abandoned.load(std::memory_order_relaxed)) return;
    c.done.push_back(job);
  }
  c.cv.notify_all();
}

// Stops queueing finished reads and drops those already queued.
void abandon(Completions& c) {
  std::deque<std::shared_ptr<ReadJob>> dropped;
  {
    std::lock_guard lock(c.mutex);
    c.abandoned.store(true, std::memory_order_release);
    dropped.swap(c.done);
  }
}

}  // namespace

struct BatchStream::State {
  // Arguments.
  std::shared_ptr<const Dataset> dataset;
  Filter filter;
  uint64_t batch_size = 0;
  std::optional<std::set<std::string, std::less<>>> fields;

  enum class Phase : uint8_t { NotStarted, Reading, Finished };
  Phase phase = Phase::NotStarted;

  std::string field_name;
  std::shared_ptr<const ReadContext> context;
  std::shared_ptr<Completions> completions = std::make_shared<Completions>();
  // The window's bucket entries; those before next_entry have been started.
  std::vector<SpatialBucketEntry> entries;
  size_t next_entry = 0;
  // Started and not yet taken.
  std::vector<std::shared_ptr<ReadJob>> in_flight;
  // The finished read being emptied into batches, and its next row.
  std::shared_ptr<ReadJob> current;
  size_t current_row = 0;
  // The batch being filled.
  std::vector<uint64_t> anchors;
  Column cells;

  ~State() {
    if (completions) abandon(*completions);
  }

  Result<void, DatasetError> start();
  void reserve_rows() {
    const uint64_t n = std::min(batch_size, kMaxRowReserve);
    anchors.reserve(n);
    cells.reserve(n);
  }
  void refill();
  std::shared_ptr<ReadJob> wait_next();
  Batch take_batch();
  // Lets go of everything; the stream has ended.
  void finish();
};

Result<void, DatasetError> BatchStream::State::start() {
  if (batch_size == 0) return std::unexpected(DatasetError::config("batch_size must be ≥ 1"));
  if (!filter.is_sampling_free()) {
    return std::unexpected(DatasetError::unsupported_filter("filter requires Phase 4 (random/stratified sampling)"));
  }
  const FilterPlan plan = KV_TRY(check_filter_plan(filter));
  if (plan.vector != nullptr) {
    return std::unexpected(
        DatasetError::not_yet_implemented("B1+", "streaming iter with Vector filter — use top-K query path instead"));
  }
  if (!plan.time_range) {
    return std::unexpected(DatasetError::not_yet_implemented("B1+", "streaming iter without TimeRange filter"));
  }
  if (plan.time_range->start_ns < 0) return std::unexpected(DatasetError::config("TimeRange start_ns must be ≥ 0"));
  // The plan guarantees start < end, so both ends are now non-negative.
  const auto start = static_cast<uint64_t>(plan.time_range->start_ns);
  const auto end = static_cast<uint64_t>(plan.time_range->end_ns);
  const bool has_where = !plan.where_clauses.empty();

  const Dataset& ds = *dataset;
  const std::shared_ptr<const DatasetView> pinned = ds.view();
  // Buffered scalar values cannot be emitted here; refuse rather than leave
  // them out silently.
  for (const SchemaField& f : pinned->schema.fields()) {
    if (fields && !fields->contains(f.name) && !has_where) continue;
    if (KV_TRY(kinds::handler_for(f.kind).has_typed_buffer(ds, *pinned, f))) {
      return std::unexpected(
          DatasetError::unsupported_filter("iter_stream cannot materialize typed hot scalars; use iter"));
    }
  }

  const SchemaField* chosen = nullptr;
  for (const SchemaField& f : pinned->schema.fields()) {
    if (f.kind.get<FieldKind::Embedding>() == nullptr) continue;
    if (fields && !fields->contains(f.name)) continue;
    chosen = &f;
    break;
  }
  if (chosen == nullptr) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "B1+", "streaming iter with no embedding fields — use iter() for scalar-only"));
  }
  const FieldKind::Embedding& emb = *chosen->kind.get<FieldKind::Embedding>();
  field_name = chosen->name;

  const auto binding = pinned->field_tracks.find(field_name);
  if (binding == pinned->field_tracks.end()) {
    return std::unexpected(DatasetError::protocol(text::cat("no FieldTrack for ", echo_quoted(field_name), "")));
  }
  const FieldTrack& track = binding->second;
  auto modality = track.modality.parsed();
  if (!modality) {
    return std::unexpected(DatasetError::protocol(
        text::cat("parse stored modality `", track.modality, "` for ", echo_quoted(field_name), ": "), modality.error()));
  }

  std::shared_ptr<const VectorCompressor> compressor;
  if (emb.compressor) compressor = KV_TRY(fetch::load_vector_compressor(*pinned, *emb.compressor));

  {
    std::vector<SpatialBucketEntry> all = KV_TRY(fetch::walk_spatial_track(ds, *pinned, track.track, *modality));
    for (SpatialBucketEntry& e : all) {
      if (e.t_end >= start && e.t_start < end) entries.push_back(std::move(e));
    }
  }

  std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(ds.tombstones_in_range(*pinned, start, end));
  context = std::make_shared<const ReadContext>(ReadContext{pinned->connector, pinned->timeline, std::move(*modality),
                                                            start, end, std::move(tombstones), std::move(compressor),
                                                            emb.dim, emb.algorithm});
  reserve_rows();
  return {};
}

void BatchStream::State::refill() {
  while (in_flight.size() < kStreamReadsInFlight && next_entry < entries.size()) {
    auto job = std::make_shared<ReadJob>(context, completions, std::move(entries[next_entry++]));
    in_flight.push_back(job);
    // Without a runtime the job stays unclaimed and wait_next runs it.
    if (Runtime::current() != nullptr) {
      spawn([job] {
        if (job->try_claim()) run_job(job);
      }).detach();
    }
  }
}

std::shared_ptr<ReadJob> BatchStream::State::wait_next() {
  Completions& c = *completions;
  for (;;) {
    {
      std::unique_lock lock(c.mutex);
      if (!c.done.empty()) {
        std::shared_ptr<ReadJob> job = std::move(c.done.front());
        c.done.pop_front();
        lock.unlock();
        std::erase(in_flight, job);
        return job;
      }
    }
    // Never wait for a read that is only queued: run one here instead.
    bool ran = false;
    for (const auto& job : in_flight) {
      if (job->try_claim()) {
        run_job(job);
        ran = true;
        break;
      }
    }
    if (ran) continue;
    std::unique_lock lock(c.mutex);
    c.cv.wait(lock, [&] { return !c.done.empty(); });
  }
}

Batch BatchStream::State::take_batch() {
  Batch batch;
  batch.anchors = std::move(anchors);
  batch.columns.emplace(field_name, std::move(cells));
  anchors = {};
  cells = {};
  return batch;
}

void BatchStream::State::finish() {
  phase = Phase::Finished;
  if (completions) abandon(*completions);
  dataset.reset();
  filter = Filter();
  fields.reset();
  context.reset();
  entries = {};
  in_flight = {};
  current.reset();
  anchors = {};
  cells = {};
  completions.reset();
}

BatchStream::BatchStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BatchStream::BatchStream(BatchStream&&) noexcept = default;
BatchStream& BatchStream::operator=(BatchStream&&) noexcept = default;
BatchStream::~BatchStream() = default;

std::optional<Result<Batch, DatasetError>> BatchStream::next() {
  if (!state_ || state_->phase == State::Phase::Finished) return std::nullopt;
  State& s = *state_;
  auto fail = [&s](DatasetError error) -> std::optional<Result<Batch, DatasetError>> {
    s.finish();
    return Result<Batch, DatasetError>(std::unexpect, std::move(error));
  };
  if (s.phase == State::Phase::NotStarted) {
    if (auto started = s.start(); !started) return fail(std::move(started).error());
    s.phase = State::Phase::Reading;
  }
  for (;;) {
    if (s.current) {
      BucketRows& rows = s.current->rows;
      const size_t available = rows.anchors.size() - s.current_row;
      if (available > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(available, s.batch_size - s.anchors.size()));
        const auto first = static_cast<ptrdiff_t>(s.current_row);
        const auto last = first + static_cast<ptrdiff_t>(take);
        s.anchors.insert(s.anchors.end(), rows.anchors.begin() + first, rows.anchors.begin() + last);
        s.cells.insert(s.cells.end(), std::make_move_iterator(rows.cells.begin() + first),
                       std::make_move_iterator(rows.cells.begin() + last));
        s.current_row += take;
        if (s.anchors.size() == s.batch_size) {
          Batch full = s.take_batch();
          s.reserve_rows();
          return Result<Batch, DatasetError>(std::move(full));
        }
        continue;
      }
      if (rows.error) return fail(std::move(*rows.error));
      s.current.reset();
    }
    s.refill();
    if (s.in_flight.empty()) {
      std::optional<Result<Batch, DatasetError>> last;
      if (!s.anchors.empty()) last.emplace(s.take_batch());
      s.finish();
      return last;
    }
    s.current = s.wait_next();
    s.current_row = 0;
  }
}

Result<std::vector<Batch>, DatasetError> collect(BatchStream stream) {
  std::vector<Batch> out;
  while (std::optional<Result<Batch, DatasetError>> item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace iter

iter::BatchStream Dataset::iter_stream(std::shared_ptr<const Dataset> dataset, Filter filter, uint64_t batch_size,
                                       std::optional<std::set<std::string, std::less<>>> fields) {
  if (!dataset) panic("iter_stream without a Dataset");
  auto state = std::make_unique<iter::BatchStream::State>();
  state->dataset = std::move(dataset);
  state->filter = std::move(filter);
  state->batch_size = batch_size;
  state->fields = std::move(fields);
  return iter::BatchStream(std::move(state));
}

}  // namespace kelvora
