/*
 * Appends a batch of embedding samples to one field and returns the address and coverage of its
 * new Track. Samples are assigned to spatial cells, grouped by cell, and written concurrently as
 * buckets of bounded size, with the raw vectors beside them when rerank is on. The pager then
 * turns the bucket entries and the current Track's index into new pages and a new index, and the
 * Track is put last. All puts share one drain guard, and the large buffers are counted against
 * write budget leases, so the sizes requested must cover the claims made later.
 */
#include "dataset/kinds/embedding/append.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "connector/bao.h"
#include "connector/write_budget.h"
#include "core/checked.h"
#include "core/echo.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "core/parallel.h"
#include "core/runtime.h"
#include "dataset/kinds/index_pages.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora::append {

namespace {

// Items per piece of a data-parallel pass; smaller passes run on the calling
// thread without entering the pool.
constexpr size_t kParallelGrain = 64;

// The embedding value of `field` in Sample `i`; the assignment pass has
// admitted only such Samples, so anything else is reported, not assumed.
Result<const SampleValue::Embedding*, DatasetError> embedding_of(std::span<const Sample> samples, uint64_t i,
                                                                 std::string_view field, uint32_t dim) {
  // Bounds are tested before the subscript below; the index may come from a cell member recorded
  // in an earlier pass and not from a loop over this batch.
  if (i >= samples.size()) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field ", echo_quoted(field), ": cell member ", i, " is outside a batch of ", samples.size())));
  }
  const auto it = samples[i].fields.find(field);
  if (it == samples[i].fields.end()) return std::unexpected(DatasetError::missing_field(std::string(field)));
  const auto* value = it->second.get<SampleValue::Embedding>();
  if (value == nullptr) {
    return std::unexpected(
        DatasetError::field_kind_mismatch(std::string(field), "embedding", std::string(it->second.kind_word())));
  }
  // This equality keeps write_le_floats inside its slot: it writes as many floats as the vector
  // holds, while callers size the slots from dim.
  if (value->vector.size() != dim) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(field), " sample ", i, ": vector dim ", value->vector.size(), " != schema dim ", dim)));
  }
  return value;
}

// Stores each float's bit pattern in little-endian order, so the bytes do not depend on the host.
// The caller provides 4 bytes at `out` for each value.
void write_le_floats(uint8_t* out, std::span<const float> values) {
  for (size_t j = 0; j < values.size(); ++j) store_le(out + 4 * j, std::bit_cast<uint32_t>(values[j]));
}

DatasetError budget_error(const ConnectorError& e) { return DatasetError::protocol("write budget: ", e); }

// A claim against `lease` (none without a budget).
Result<std::optional<LeaseClaim>, DatasetError> claim(const std::shared_ptr<WriteLease>& lease, uint64_t size) {
  // An empty claim lets callers run the same code with or without a budget.
  if (!lease) return std::optional<LeaseClaim>();
  auto claimed = WriteLease::claim(lease, size);
  if (!claimed) return std::unexpected(budget_error(claimed.error()));
  return std::optional<LeaseClaim>(std::move(*claimed));
}

// The verified compressor; a failed read keeps the text that names the
// compressor by its address.
Result<std::shared_ptr<const VectorCompressor>, DatasetError> load_compressor(const Dataset& dataset,
                                                                              const Multihash& address) {
  auto loaded = fetch::load_vector_compressor(*dataset.view(), address);
  if (loaded) return loaded;
  const DatasetError& error = loaded.error();
  // Only a Connector error that carries a ConnectorError source is rewrapped with the address;
  // other failures go back unchanged.
  if (error.kind() == DatasetError::Kind::Connector) {
    if (const auto* failed = error.source<ConnectorError>()) {
      return std::unexpected(
          DatasetError::connector(text::cat("GET VectorCompressor `", address.to_base32(), "`: "), *failed));
    }
  }
  return loaded;
}

// Writes one chunk of a cell: its bucket and, for rerank, its sidecar.
Result<SpatialBucketEntry, DatasetError> write_chunk(const SpatialKey& cell, std::span<const CellMember> chunk,
                                                     const CellWriteContext& context) {
  const uint64_t n = chunk.size();
  // Starts at the maximum so that the first anchor replaces it. The chunk must not be empty;
  // write_spatial_cell passes at least one member.
  uint64_t t_start = std::numeric_limits<uint64_t>::max();
  uint64_t largest = 0;
  for (const CellMember& m : chunk) {
    t_start = std::min(t_start, m.anchor);
    largest = std::max(largest, m.anchor);
  }
  // The range is half-open, so anchors 5, 9 and 7 give [5, 10). An anchor at the 64-bit maximum
  // would wrap to 0 when incremented, so the end stays at that maximum.
  const uint64_t t_end = largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;

  const bool with_compressor = context.compressor.has_value();
  const uint64_t raw_record = uint64_t{4} * context.dim;
  // record_size counts 8 bytes beyond the payload, added in size_buckets, and they are taken off
  // here. With dim 128 and no compressor a record is 520 bytes, so three members need 1536 payload
  // bytes.
  const uint64_t payload_bytes = saturating_mul(n, context.record_size - uint64_t{8});
  const uint64_t raw_bytes = context.rerank ? saturating_mul(n, raw_record) : 0;
  auto bucket_len = SpatialBucket::encoded_len(context.record_size, n, with_compressor);
  if (!bucket_len) return std::unexpected(DatasetError::protocol("bucket encode: ", bucket_len.error()));
  // The chunk's whole need goes into a single acquisition: the payload buffer, the encoded bucket
  // and its outboard, and for rerank the same three for the raw vectors. A buffer added below
  // needs its size added here as well.
  std::vector<uint64_t> sizes = {payload_bytes, *bucket_len, bao::outboard_size(*bucket_len)};
  if (context.rerank) {
    auto vs_error = [](const VectorStorageError& e) { return DatasetError::protocol("rerank VS to_bytes: ", e); };
    if (raw_record == 0) return std::unexpected(vs_error(VectorStorageError::zero_record_size()));
    // The width is narrowed to 32 bits for encoded_len and encode, so a wider record must be
    // refused first: dim 1073741824 gives exactly 2^32 bytes.
    if (raw_record > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(
          vs_error(VectorStorageError::EncodedLengthOverflow{n, std::numeric_limits<uint32_t>::max()}));
    }
    auto vs_len = VectorStorage::encoded_len(static_cast<uint32_t>(raw_record), n);
    if (!vs_len) return std::unexpected(vs_error(vs_len.error()));
    sizes.insert(sizes.end(), {raw_bytes, *vs_len, bao::outboard_size(*vs_len)});
  }
  std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(context.guard, sizes));

  std::optional<LeaseClaim> payload_claim;
  // Claimed before the payloads are allocated, and kept in an outer optional so that it can be
  // given back before the function ends.
  payload_claim = KV_TRY(claim(lease, payload_bytes));
  const VectorCompressor* compressor = with_compressor ? context.compressor->object.get() : nullptr;
  EncodedChunk encoded =
      KV_TRY(encode_keyed_embeddings_parallel(context.samples, context.field, chunk, compressor, context.dim));

  std::optional<LeaseClaim> raw_claim;
  std::vector<uint8_t> raw;
  // The sidecar holds the full float vectors even when the bucket holds compressed codes, so they
  // are read again from the samples and not from `encoded`.
  if (context.rerank) {
    raw_claim = KV_TRY(claim(lease, raw_bytes));
    raw.resize(raw_bytes);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const SampleValue::Embedding* value =
          KV_TRY(embedding_of(context.samples, chunk[i].sample_index, context.field, context.dim));
      write_le_floats(raw.data() + i * raw_record, value->vector);
    }
  }

  // The bucket's claim is taken by the put, which holds it until written.
  std::vector<BucketRecordInput> records;
  records.reserve(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) records.emplace_back(encoded.payload(i), encoded.anchors[i]);
  const std::optional<Multihash> compressor_address =
      with_compressor ? std::optional(context.compressor->address) : std::nullopt;
  auto bucket = SpatialBucket::encode(context.tag.text(), context.record_size, context.spatial_index,
                                      compressor_address, records);
  if (!bucket) return std::unexpected(DatasetError::protocol("bucket encode: ", bucket.error()));
  // Order matters: the records go before the buffer their payloads came from, and the claim goes
  // last, so the budget is not returned while the memory is still in use.
  records.clear();
  encoded = EncodedChunk{};
  payload_claim.reset();

  // Read now, because the next statement moves the bytes out of bucket.
  const uint64_t byte_size = bucket->size();
  Bytes bucket_bytes(std::move(*bucket));
  const Multihash bucket_address = KV_TRY(WriteQueue::put_direct(
      context.guard,
      ObjectKey::spatial_bucket(context.timeline, context.tag, cell, Multihash::hash_bytes(bucket_bytes)),
      std::move(bucket_bytes), lease));

  // Stays empty without rerank, and the bucket entry then names no sidecar.
  std::optional<Multihash> store_address;
  if (context.rerank) {
    std::vector<ByteView> vectors;
    vectors.reserve(chunk.size());
    // These views point into raw, in chunk order, so vector i of the sidecar belongs to record i
    // of the bucket. raw must stay untouched until encode returns.
    for (size_t i = 0; i < chunk.size(); ++i) vectors.push_back(ByteView(raw).subspan(i * raw_record, raw_record));
    auto store = VectorStorage::encode(context.tag.text(), static_cast<uint32_t>(raw_record), vectors);
    if (!store) return std::unexpected(DatasetError::protocol("rerank VS to_bytes: ", store.error()));
    vectors.clear();
    raw = {};
    raw_claim.reset();
    Bytes store_bytes(std::move(*store));
    store_address = KV_TRY(WriteQueue::put_direct(
        context.guard, ObjectKey::vectors(context.timeline, context.tag, Multihash::hash_bytes(store_bytes)),
        std::move(store_bytes), lease));
  }
  return SpatialBucketEntry{cell, t_start, t_end, byte_size, bucket_address, 0, store_address};
}

}  // namespace

// --- Assignment --------------------------------------------------------------

Result<std::vector<EmbeddingAssignment>, DatasetError> hash_vectors_parallel(std::span<const Sample> samples,
                                                                             std::string_view field, uint32_t dim,
                                                                             std::string_view algorithm,
                                                                             const SpatialKeyAssigner& assigner,
                                                                             std::span<const uint64_t> anchors) {
  // The loop body reads anchors[i] for each sample, so the lengths must agree. A mismatch is an
  // error in the calling code and not in the data, hence a panic and not a returned error.
  if (anchors.size() != samples.size()) {
    panic(text::cat("embedding assignment: ", anchors.size(), " anchors for ", samples.size(), " samples"));
  }
  // Sized up front so that each task writes only its own element and the result keeps batch order
  // however the work is scheduled.
  std::vector<EmbeddingAssignment> out(samples.size());
  KV_TRY(try_parallel_for(samples.size(), kParallelGrain, [&](size_t i) -> Result<void, DatasetError> {
    const SampleValue::Embedding* value = KV_TRY(embedding_of(samples, i, field, dim));
    if (value->algorithm != algorithm) {
      // A sample may name the algorithm by its other registered spelling; it is refused only if
      // neither spelling equals the declared one.
      const std::optional<std::string> other = registry::other_spelling(value->algorithm);
      if (!other || *other != algorithm) {
        return std::unexpected(
            DatasetError::schema(text::cat("field ", echo_quoted(field), " sample ", i, ": algorithm `", value->algorithm,
                                           "` != schema algorithm `", algorithm, "`")));
      }
    }
    // NaN or infinite components would pick a cell by meaningless comparisons.
    KV_TRY(sample_checks::check_finite_vector(field, i, value->vector));
    auto key = assigner.assign(value->vector);
    if (!key) return std::unexpected(DatasetError::protocol("hash_vector: " + key.error()));
    out[i] = EmbeddingAssignment{std::move(*key), i, anchors[i]};
    return {};
  }));
  return out;
}

// Sorts indexes, leaving the assignments in place, and then cuts the sorted run wherever the key
// changes. Samples 0, 1 and 2 with keys B, A and B give a group A holding sample 1 and a group B
// holding samples 0 and 2. Empty input gives no groups.
std::vector<SpatialCellGroup> group_cells(std::span<const EmbeddingAssignment> assignments) {
  std::vector<size_t> order(assignments.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable: members of one cell keep their batch order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return assignments[a].spatial_key < assignments[b].spatial_key; });
  std::vector<SpatialCellGroup> groups;
  for (size_t i : order) {
    const EmbeddingAssignment& a = assignments[i];
    // Equal keys are adjacent after the sort, so comparing with the last group alone is enough to
    // get one group per cell.
    if (groups.empty() || groups.back().spatial_key != a.spatial_key) {
      groups.push_back(SpatialCellGroup{a.spatial_key, {}});
    }
    groups.back().members.push_back(CellMember{a.sample_index, a.anchor});
  }
  return groups;
}

// --- Sizing ------------------------------------------------------------------

Result<BucketSizing, DatasetError> size_buckets(uint32_t dim, std::optional<uint32_t> code_bytes,
                                                const ModalityTag& tag) {
  // 64-bit arithmetic: 4 × dim + 8 and code_bytes + 8 can pass 2^32.
  const uint64_t record_size = code_bytes ? uint64_t{*code_bytes} + 8 : uint64_t{4} * dim + 8;
  // The default applies only when the tag has no limit of its own; a limit that does not parse is
  // an error and does not fall back to the default.
  uint64_t bucket_max_bytes = kDefaultBucketMaxBytes;
  if (const auto param = tag.param("bucket_max_bytes")) {
    auto parsed = schema::parse_bucket_max_bytes(*param);
    if (!parsed) return std::unexpected(DatasetError::config(std::move(parsed.error())));
    bucket_max_bytes = *parsed;
  }
  // Guarantees a capacity of at least 1 in the division below. A 520-byte record with a limit of
  // 1040 gives two records per bucket, and a limit under 520 cannot hold even one.
  if (bucket_max_bytes < record_size) {
    return std::unexpected(
        DatasetError::config(text::cat("one ", record_size, "-byte record exceeds bucket_max_bytes=", bucket_max_bytes,
                                       "; no compliant Bucket exists for this modality")));
  }
  // bucket_max_bytes is at most 500 MiB, so a record that fits is 32-bit.
  return BucketSizing{static_cast<uint32_t>(record_size), bucket_max_bytes, bucket_max_bytes / record_size};
}

// --- Cells -------------------------------------------------------------------

Result<EncodedChunk, DatasetError> encode_keyed_embeddings_parallel(std::span<const Sample> samples,
                                                                    std::string_view field,
                                                                    std::span<const CellMember> members,
                                                                    const VectorCompressor* compressor, uint32_t dim) {
  EncodedChunk out;
  // A compressed payload has the compressor's fixed code size and a raw one takes 4 bytes per
  // component, so dim 128 gives 512 bytes.
  const uint64_t payload_size = compressor != nullptr ? uint64_t{compressor->code_bytes} : uint64_t{4} * dim;
  if (payload_size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), ": a payload of ", payload_size, " bytes per record")));
  }
  out.payload_size = static_cast<uint32_t>(payload_size);
  // If the product saturates, the request is too large to satisfy; a wrapped product would give a
  // small buffer that the slots below overrun.
  out.payloads.resize(saturating_mul(members.size(), payload_size));
  out.anchors.resize(members.size());
  KV_TRY(try_parallel_for(members.size(), kParallelGrain, [&](size_t i) -> Result<void, DatasetError> {
    const SampleValue::Embedding* value = KV_TRY(embedding_of(samples, members[i].sample_index, field, dim));
    // Slots are disjoint and follow member order, so tasks can fill them without a lock, and
    // payload i always pairs with anchors[i].
    uint8_t* slot = out.payloads.data() + i * payload_size;
    if (compressor == nullptr) {
      write_le_floats(slot, value->vector);
    } else {
      auto code = compressor->encode_vector(value->vector);
      if (!code) return std::unexpected(DatasetError::protocol("compressor.encode: ", code.error()));
      // Compared before the copy, because a longer code would run into the next member's slot and
      // a shorter one would leave part of its own unwritten.
      if (code->size() != payload_size) {
        return std::unexpected(DatasetError::protocol(
            "compressor.encode: ",
            VectorCompressorError::code_bytes_mismatch(compressor->algorithm, compressor->code_bytes,
                                                       static_cast<uint32_t>(code->size()))));
      }
      std::memcpy(slot, code->data(), code->size());
    }
    out.anchors[i] = members[i].anchor;
    return {};
  }));
  return out;
}

// Cuts the members into consecutive runs of at most `capacity` and writes them one after another,
// so 10 members with a capacity of 4 give chunks of 4, 4 and 2. A failing chunk returns at once,
// although earlier chunks of the cell have already been put.
Result<std::vector<SpatialBucketEntry>, DatasetError> write_spatial_cell(const SpatialCellGroup& group,
                                                                         const CellWriteContext& context) {
  std::vector<SpatialBucketEntry> entries;
  const std::span<const CellMember> members = group.members;
  // A capacity of 0 would leave start where it is and loop forever; size_buckets gives at least 1,
  // and this holds for a context built in another way.
  const uint64_t capacity = std::max<uint64_t>(context.capacity, 1);
  for (uint64_t start = 0; start < members.size(); start += capacity) {
    const uint64_t len = std::min<uint64_t>(capacity, members.size() - start);
    entries.push_back(KV_TRY(write_chunk(group.spatial_key, members.subspan(start, len), context)));
  }
  return entries;
}

// --- The field ---------------------------------------------------------------

Result<EmbeddingFieldResult, DatasetError> append_embedding_field(const Dataset& dataset, DrainGuard& guard,
                                                                  const EmbeddingFieldJob& job) {
  // One pinned view supplies the connector, specs, timeline and Track lookups, so they all
  // describe the same state of the dataset. The compressor is the exception: it is loaded by
  // address through a view taken in load_compressor.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const FieldKind::Embedding& decl = job.declaration;
  const std::string field(job.field);

  const Multihash index_address = KV_TRY(schema::field_index_entry(job.field_track.index, field));
  const SpatialIndex index = KV_TRY(fetch::load_spatial_index(*pinned, index_address));
  // Runs before any sample is assigned, so an index whose embedding spec id conflicts with the
  // field's spec stops the append before it writes anything.
  KV_TRY(embedding_identity::check(pinned->schema.embed_specs(), field, index.embedding_spec_id, "append"));
  auto assigner = spatial_index::build_assigner(index);
  if (!assigner) return std::unexpected(DatasetError::protocol("spatial dispatcher from SI: " + assigner.error()));

  std::optional<CellCompressor> compressor;
  if (decl.compressor) {
    std::shared_ptr<const VectorCompressor> object = KV_TRY(load_compressor(dataset, *decl.compressor));
    // Compared once here, so a mismatch is reported against the schema before any sample is
    // encoded.
    if (object->dim != decl.dim) {
      return std::unexpected(DatasetError::schema(
          text::cat("field ", echo_quoted(field), ": VectorCompressor dim ", object->dim, " != schema dim ", decl.dim)));
    }
    // The address travels with the object because the bucket records the former while encoding
    // uses the latter.
    compressor = CellCompressor{*decl.compressor, std::move(object)};
  }

  // The whole batch is validated and assigned before the first put, so one bad sample fails the
  // append with no bucket written.
  const std::vector<EmbeddingAssignment> assignments =
      KV_TRY(hash_vectors_parallel(job.samples, field, decl.dim, decl.algorithm, *assigner, job.anchors));
  const std::vector<SpatialCellGroup> groups = group_cells(assignments);

  const std::string& modality = job.field_track.modality.text();
  const ModalityTag tag = KV_TRY(dataset::modality_context(job.field_track.modality.parsed(), modality));
  const std::optional<uint32_t> code_bytes = compressor ? std::optional(compressor->object->code_bytes) : std::nullopt;
  // The limit is read from the modality of the field's existing Track, so new buckets follow the
  // limit that Track carries.
  const BucketSizing sizing = KV_TRY(size_buckets(decl.dim, code_bytes, tag));

  const std::shared_ptr<const Track> current = KV_TRY(dataset.cached_track(*pinned, job.field_track.track, tag));
  const ResolvedTrackEntry resolved = KV_TRY(dataset.resolved_track_entry(*pinned, job.field_track.track));

  // The values are matched by position, and capacity and record_size sit side by side as plain
  // integers, so a change to the order in CellWriteContext must be repeated here.
  const CellWriteContext context{guard,           pinned->timeline,   tag,         index_address, compressor,
                                 sizing.capacity, sizing.record_size, decl.rerank, decl.dim,      job.samples,
                                 job.field};
  // Every cell runs to completion; the first failure in completion order wins.
  auto written = map_concurrent_unordered(
      groups, kMaxCellTasks, [&](const SpatialCellGroup& group) { return write_spatial_cell(group, context); });
  // Entries are collected in completion order, which can differ between runs; only those of one
  // cell keep their chunk order. append_spatial therefore gets the cells in no fixed order.
  std::vector<SpatialBucketEntry> entries;
  // Every result is examined before the first entry is moved, so the loop below can dereference
  // each one without a test.
  for (auto& cell : written) {
    if (!cell) return std::unexpected(std::move(cell.error()));
  }
  for (auto& cell : written) {
    entries.insert(entries.end(), std::make_move_iterator(cell->begin()), std::make_move_iterator(cell->end()));
  }
  written.clear();

  // Takes the current Track's index and time range with the new entries, and returns the pages to
  // write, the new index and the new coverage. The current Track is const and stays as it was.
  pager::SpatialAppend grown = KV_TRY(pager::append_spatial(*pinned->connector, resolved, current->object_index,
                                                            {current->t_min, current->t_max}, std::move(entries)));
  // The pages go out ahead of the Track whose index came with them, and an error here returns
  // before the new Track is encoded.
  KV_TRY(put_index_pages(IndexPageTree::Spatial, std::move(grown.pages), pinned->timeline, tag, guard));

  const Track track{modality,    pinned->timeline, grown.coverage.first, grown.coverage.second, std::move(grown.index),
                    std::nullopt};
  // The length is needed first so that the budget is acquired before the encoded bytes are
  // allocated.
  const uint64_t track_len = KV_TRY(dataset.encoded_track_length(track));
  const uint64_t track_sizes[] = {track_len};
  std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, track_sizes));
  Bytes track_bytes(KV_TRY(dataset.encode_track(track)));
  // Hashed before the put takes the bytes; the same address serves as the object key and goes into
  // the result.
  const Multihash track_address = Multihash::hash_bytes(track_bytes);
  KV_TRY(WriteQueue::put_direct_plain(guard, ObjectKey::track(pinned->timeline, tag, track_address),
                                      std::move(track_bytes), std::move(lease)));

  // The spatial index object is not changed by an append, so the field keeps the index address it
  // was loaded from. Only the Track address and the coverage are new, and the caller has to
  // install them.
  return EmbeddingFieldResult{track_address, grown.coverage,
                              FieldTrack{track_address, job.field_track.modality, FieldIndexEntry::One{index_address}}};
}

}  // namespace kelvora::append
