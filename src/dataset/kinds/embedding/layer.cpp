/*
 * Adds a compressed embedding layer to a dataset, or appends vectors to one, by turning samples
 * into spatial buckets and publishing a manifest that leads to them. Both paths meet in
 * build_embedding_buckets, which checks the samples, gives each a cell and a code, and puts the
 * encoded buckets on a WriteQueue. The caller then queues index pages and a Track over the
 * returned entries. An add builds its own schema and registry value and installs the new view
 * after publishing, while an append hands the grown track to rebind_track.
 */
#include "dataset/kinds/embedding/layer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/track_read.h"
#include "dataset/fetch/verified.h"
#include "dataset/layer/publish.h"
#include "dataset/modality_version.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/pager/spatial_pages.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/pq.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "protocol/vector/vector_storage.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

using layer::built;
// Besides appearing in errors, these words label the write queue and are passed along with the
// request for the lineage head.
constexpr std::string_view kAddOperation = "add_embedding_layer";
constexpr std::string_view kAppendOperation = "append_embedding_layer";
// The builder names its identity checks with these words whoever calls it.
constexpr std::string_view kIndexOperation = "add_embedding_layer index";
constexpr std::string_view kL2Algorithm = "kelvora.lsh-l2";
// 100 * 1024 * 1024 bytes, or 100 MiB, used when the modality tag has no bucket_max_bytes
// parameter.
constexpr uint64_t kDefaultBucketMaxBytes = 104857600;
// Samples per task of the parallel cell assignment and encoding.
constexpr size_t kEncodeGrain = 1024;

Result<ModalityTag, DatasetError> parse_modality(std::string_view modality) {
  return dataset::modality_context(ModalityTag::parse(modality), modality);
}

Result<ModalityTag, DatasetError> binding_tag(const BindingModality& modality) {
  return dataset::modality_context(modality.parsed(), modality.text());
}

// The modality's bucket_max_bytes parameter, when it has one.
Result<std::optional<uint64_t>, DatasetError> bucket_max_param(const ModalityTag& tag) {
  const std::optional<std::string_view> text = tag.param("bucket_max_bytes");
  if (!text) return std::nullopt;
  auto parsed = schema::parse_bucket_max_bytes(*text);
  if (!parsed) return std::unexpected(DatasetError::config(std::move(parsed.error())));
  return *parsed;
}

// The layer's compressor, verified against its address. A failed get and a
// failed decode keep the layer's own texts; other bytes than the address
// names are refused with the verified read's text.
Result<std::shared_ptr<const VectorCompressor>, DatasetError> load_compressor(const Dataset& dataset,
                                                                              const Multihash& address) {
  auto loaded = fetch::load_vector_compressor(*dataset.view(), address);
  if (loaded) return loaded;
  DatasetError error = std::move(loaded.error());
  // Only the two matched pairs of kind and source type are reworded. Anything else drops through
  // to the last return unchanged.
  if (error.kind() == DatasetError::Kind::Connector) {
    if (const auto* failed = error.source<ConnectorError>()) {
      return std::unexpected(DatasetError::connector("GET layer VC: ", *failed));
    }
  } else if (error.kind() == DatasetError::Kind::Protocol) {
    if (const auto* decode = error.source<VectorCompressorError>()) {
      return std::unexpected(DatasetError::protocol("layer VC decode: ", *decode));
    }
  }
  return std::unexpected(std::move(error));
}

// The caller's identity against the one the SpatialIndex was built for.
Result<void, DatasetError> check_index_identity(std::string_view modality, const std::optional<Multihash>& caller,
                                                const std::optional<Multihash>& index) {
  // Two absent identities compare equal, so an index built without a spec serves a caller without
  // one. What remains is two different identities, one that only the caller has, or one that only
  // the index has; that last case may dereference `index` because both being empty is settled
  // here.
  if (caller == index) return {};
  if (caller && index) {
    return std::unexpected(
        DatasetError::embedding_identity_mismatch(std::string(kAddOperation), std::string(modality), *caller, *index));
  }
  if (caller) {
    return std::unexpected(
        DatasetError::embedding_identity_required(std::string(kIndexOperation), std::string(modality), *caller));
  }
  return std::unexpected(
      DatasetError::unexpected_embedding_identity(std::string(kIndexOperation), std::string(modality), *index));
}

// Every sample before anything is read: all lengths first, then, in sample
// order, the anchor (one reads serve) and the components.
Result<void, DatasetError> check_samples(std::string_view field, std::span<const EmbeddingSample> samples,
                                         uint32_t dim) {
  // A separate loop makes a wrong length win over any later check: if sample 0 holds a NaN and
  // sample 3 is too short, the error is about sample 3.
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].vector.size() != dim) {
      return std::unexpected(DatasetError::schema(
          text::cat("sample[", i, "] vector len ", samples[i].vector.size(), " != declared dim ", dim)));
    }
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    KV_TRY(sample_checks::check_readable_anchor(i, samples[i].anchor));
    KV_TRY(sample_checks::check_finite_vector(field, i, samples[i].vector));
  }
  return {};
}

// Every sample's cell and code.
struct EncodedSamples {
  // keys[i] belongs to sample i, and so do the bytes of codes from i * code_bytes up to (i + 1) *
  // code_bytes. Readers slice codes by that stride, so no sample may be left out of either vector.
  std::vector<SpatialKey> keys;
  // code_bytes per sample, in sample order.
  std::vector<uint8_t> codes;
};

// One sample after another, cell before code: the first failure in sample
// order is the error.
Result<EncodedSamples, DatasetError> encode_in_order(std::span<const EmbeddingSample> samples,
                                                     const SpatialKeyAssigner& assigner,
                                                     const VectorCompressor& compressor) {
  EncodedSamples out;
  out.keys.reserve(samples.size());
  out.codes.reserve(samples.size() * compressor.code_bytes);
  for (const EmbeddingSample& s : samples) {
    auto key = assigner.assign(s.vector);
    if (!key) return std::unexpected(DatasetError::protocol(text::cat("layer hash_vector: ", key.error())));
    auto code = compressor.encode_vector(s.vector);
    if (!code) return std::unexpected(DatasetError::protocol("layer vc.encode: ", code.error()));
    // A code of another length would shift the codes of all later samples, because they are found
    // by position alone.
    if (code->size() != compressor.code_bytes) {
      return std::unexpected(DatasetError::protocol(
          text::cat("layer vc.encode: code of ", code->size(), " bytes, expected ", compressor.code_bytes)));
    }
    out.keys.push_back(std::move(*key));
    out.codes.insert(out.codes.end(), code->begin(), code->end());
  }
  return out;
}

// The same cells and codes computed in batches on the data-parallel pool;
// none when any sample fails, so that encode_in_order names the first.
std::optional<EncodedSamples> encode_in_parallel(std::span<const EmbeddingSample> samples,
                                                 const SpatialKeyAssigner& assigner,
                                                 const VectorCompressor& compressor) {
  const size_t n = samples.size();
  const size_t code_bytes = compressor.code_bytes;
  // The spans borrow the samples' own floats, so no vector is copied and the samples must stay
  // unchanged until the tasks end.
  std::vector<std::span<const float>> rows;
  rows.reserve(n);
  for (const EmbeddingSample& s : samples) rows.emplace_back(s.vector);
  // One PQ encoder is built up front and shared by the tasks. Other compressor forms leave it
  // empty and are encoded vector by vector.
  std::optional<pq::Encoder> pq_encoder;
  if (compressor.params.form() == VectorCompressorParams::Form::Pq) {
    auto created = pq::Encoder::create(compressor);
    // The encoder's m must equal code_bytes, since each task computes where to write from
    // code_bytes. A failure here is not reported; the caller falls back to encoding in order.
    if (!created || code_bytes != created->m()) return std::nullopt;
    pq_encoder = std::move(*created);
  }

  EncodedSamples out;
  // Both vectors get their full size before the tasks start. Each task then writes only its own
  // range and nothing reallocates, so no lock is needed.
  out.keys.resize(n);
  out.codes.resize(n * code_bytes);
  std::atomic<bool> failed{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kEncodeGrain), [&](const tbb::blocked_range<size_t>& range) {
    // This load only saves work once another task has failed, so relaxed order is enough. The
    // result is decided by the read after parallel_for has joined the tasks.
    if (failed.load(std::memory_order_relaxed)) return;
    const std::span<const std::span<const float>> chunk(rows.data() + range.begin(), range.size());
    auto keys = assigner.assign_many(chunk);
    if (!keys || keys->size() != chunk.size()) {
      failed = true;
      return;
    }
    std::move(keys->begin(), keys->end(), out.keys.begin() + static_cast<ptrdiff_t>(range.begin()));
    // A range that begins at sample 2048 with 16-byte codes writes from byte 32768.
    uint8_t* codes = out.codes.data() + range.begin() * code_bytes;
    if (pq_encoder) {
      auto encoded = pq_encoder->encode_many(chunk);
      if (!encoded || encoded->size() != chunk.size() * code_bytes) {
        failed = true;
        return;
      }
      std::copy(encoded->begin(), encoded->end(), codes);
      return;
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      auto code = compressor.encode_vector(chunk[i]);
      if (!code || code->size() != code_bytes) {
        failed = true;
        return;
      }
      std::copy(code->begin(), code->end(), codes + i * code_bytes);
    }
  });
  if (failed) return std::nullopt;
  return out;
}

Result<EncodedSamples, DatasetError> encode_samples(std::span<const EmbeddingSample> samples,
                                                    const SpatialKeyAssigner& assigner,
                                                    const VectorCompressor& compressor) {
  // A failed parallel pass is thrown away whole and the samples are encoded again one by one. That
  // costs a second pass only on failure, and makes the reported error independent of how tasks
  // were scheduled. Should the second pass succeed, its result is used.
  if (auto encoded = encode_in_parallel(samples, assigner, compressor)) return std::move(*encoded);
  return encode_in_order(samples, assigner, compressor);
}

// Queues `bytes` as the SpatialBucket of `cell` and returns its address.
Result<Multihash, DatasetError> queue_bucket(WriteQueue& queue, const Multihash& timeline, const ModalityTag& tag,
                                             const SpatialKey& cell, std::vector<uint8_t> bytes) {
  // The hash has to be taken before the bytes are moved into the queue further down.
  const Multihash address = Multihash::hash_bytes(bytes);
  const ObjectKey key = ObjectKey::spatial_bucket(timeline, tag, cell, address);
  std::string path = key.to_path();
  // The path comes from the key, so this compares the address the object will be stored under with
  // the hash just computed, before anything is queued.
  if (key.address() != address) {
    return std::unexpected(DatasetError::not_content_addressed_write(
        queue.label(), std::move(path), "the address names a different hash than the bytes queued"));
  }
  queue.push(PendingPut{std::move(path), Bytes(std::move(bytes)), std::nullopt, false});
  return address;
}

// Encodes and queues `track`; returns its address.
Result<Multihash, DatasetError> queue_track(const Dataset& dataset, const Track& track, const ModalityTag& tag,
                                            WriteQueue& queue) {
  std::vector<uint8_t> bytes = KV_TRY(dataset.encode_track(track));
  return queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(track.timeline, tag));
}

// [smallest t_start, largest t_end) of the entries; [0, 1) for none.
std::pair<uint64_t, uint64_t> coverage_of(const std::vector<SpatialBucketEntry>& entries) {
  // Without this return the starting values would come back as they are, an inverted range from
  // the largest uint64 to 0. With entries [10, 21) and [5, 9) the result is [5, 21).
  if (entries.empty()) return {0, 1};
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (const SpatialBucketEntry& e : entries) {
    lo = std::min(lo, e.t_start);
    hi = std::max(hi, e.t_end);
  }
  return {lo, hi};
}

std::optional<Multihash> bound_identity(const Dataset& dataset, std::string_view name) {
  // Holding the view keeps `spec` valid, as it points into that view's schema. A field without a
  // spec gives an empty identity, not an error.
  const std::shared_ptr<const DatasetView> spec_pin = dataset.view();
  const EmbeddingSpec* spec = spec_pin->schema.embed_spec(name);
  if (spec == nullptr) return std::nullopt;
  return spec->spec_id();
}

// The modality the layer is stored under: the requested tag, or, when
// another field already holds it and it names no version, the requested
// tag with the next free version of its shape.
Result<std::string, DatasetError> resolve_modality(const Dataset& dataset, const std::string& requested,
                                                   bool explicitly_versioned) {
  const std::string* claimant = nullptr;
  const std::shared_ptr<const DatasetView> field_tracks_pin = dataset.view();
  for (const auto& [field, bound] : field_tracks_pin->field_tracks) {
    // When several fields hold the tag, the smallest name is kept, so the error names the same
    // field whatever order the map is walked in.
    if (bound.modality == requested && (claimant == nullptr || field < *claimant)) claimant = &field;
  }
  if (claimant == nullptr) return requested;
  // A version the caller wrote out is never changed quietly; a clash on it is an error.
  if (explicitly_versioned) {
    return std::unexpected(DatasetError::schema(text::cat(
        "modality `", requested, "` (explicitly versioned) is already claimed by field `", *claimant,
        "`; layer objects are addressed by modality alone (issue #9), so the two fields would silently share "
        "storage. Pass a different `version=N`, or omit the version to auto-assign the next free one (spec/0017 "
        "\u00a72.1).")));
  }
  // Fields are compared with the version segment removed, so all versions of one shape are counted
  // together. Gaps are not filled: with versions 2 and 5 in use the new field gets 6. Starting
  // from 1 means the assigned version is at least 2.
  const std::string shape = index_binding::strip_version_segment(requested);
  uint32_t largest = 1;
  for (const auto& [field, bound] : field_tracks_pin->field_tracks) {
    if (index_binding::strip_version_segment(bound.modality) == shape) {
      largest = std::max(largest, modality::version_param(bound.modality));
    }
  }
  // Adding 1 to the largest uint32 would wrap to 0, so the search ends with an error instead.
  if (largest == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        DatasetError::schema(text::cat("modality `", requested, "`: version ", largest,
                                       " is the maximum, so no free version remains for a new field of this shape")));
  }
  return text::cat(requested, ".version=", largest + 1);
}

}  // namespace

// --- Row builder ---------------------------------------------------------------------

namespace layer {

// Used by both adds and appends. It only queues objects and returns their entries; flushing,
// indexing and publishing are left to the caller. If it fails part way, buckets already encoded
// stay on the queue, so the caller must drop that queue, not flush it. No samples give no entries.
Result<std::vector<SpatialBucketEntry>, DatasetError> build_embedding_buckets(const Dataset& dataset,
                                                                              const BucketBuild& build,
                                                                              WriteQueue& queue) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  KV_TRY(check_samples(build.field, build.samples, build.dim));
  const ModalityTag tag = KV_TRY(binding_tag(build.modality));

  const SpatialIndex index = KV_TRY(fetch::load_spatial_index(*pinned, build.spatial_index));
  KV_TRY(check_index_identity(build.modality, build.spec_id, index.embedding_spec_id));
  // The index, the compressor and the samples must all share one dimension, because the same
  // vectors go to the cell assigner and to the encoder.
  if (index.dim != build.dim) {
    return std::unexpected(
        DatasetError::schema(text::cat("SpatialIndex dim ", index.dim, " != requested dim ", build.dim)));
  }
  auto assigner = spatial_index::build_assigner(index);
  if (!assigner) return std::unexpected(DatasetError::protocol(text::cat("layer SI dispatcher: ", assigner.error())));

  const std::shared_ptr<const VectorCompressor> compressor = KV_TRY(load_compressor(dataset, build.compressor));
  if (compressor->dim != build.dim) {
    return std::unexpected(
        DatasetError::schema(text::cat("VectorCompressor dim ", compressor->dim, " != requested dim ", build.dim)));
  }
  // Written as a subtraction because the sum below is 32-bit and could itself wrap.
  if (compressor->code_bytes > std::numeric_limits<uint32_t>::max() - kBucketAnchorSize) {
    return std::unexpected(DatasetError::protocol(text::cat("layer VC code_bytes ", compressor->code_bytes,
                                                            " leaves no room for the 8-byte anchor of a record")));
  }
  const uint32_t record_size = compressor->code_bytes + kBucketAnchorSize;
  const uint64_t bucket_max_bytes = KV_TRY(bucket_max_param(tag)).value_or(kDefaultBucketMaxBytes);
  // This also keeps the capacity at 1 or more. With a capacity of 0 the chunk loop below would
  // never advance.
  if (bucket_max_bytes < record_size) {
    return std::unexpected(
        DatasetError::config(text::cat("one ", record_size, "-byte record exceeds bucket_max_bytes=", bucket_max_bytes,
                                       "; no compliant Bucket exists for this modality")));
  }
  // Records per bucket, rounded down. With 16-byte codes a record takes 24 bytes, so the default
  // limit allows 104857600 / 24 = 4369066 records.
  const uint64_t capacity = bucket_max_bytes / record_size;
  // The raw record size is dim * 4 in 32 bits. The largest dim that fits is 1073741823; one more
  // would wrap to 0.
  if (build.rerank && build.dim > std::numeric_limits<uint32_t>::max() / 4) {
    return std::unexpected(
        DatasetError::protocol(text::cat("layer rerank VS: dim ", build.dim, " exceeds a 32-bit record size")));
  }

  // The records built below are views into these codes, so `encoded` has to outlive the loop over
  // the cells.
  const EncodedSamples encoded = KV_TRY(encode_samples(build.samples, *assigner, *compressor));

  // Sample positions per cell, cells in key byte order, positions in sample
  // order.
  std::map<SpatialKey, std::vector<size_t>> cells;
  for (size_t i = 0; i < build.samples.size(); ++i) cells[encoded.keys[i]].push_back(i);

  const size_t code_bytes = compressor->code_bytes;
  std::vector<SpatialBucketEntry> entries;
  std::vector<BucketRecordInput> records;
  std::vector<ByteView> raw;
  for (const auto& [key, positions] : cells) {
    // A cell with more samples than the capacity is split into several buckets: 7 positions with a
    // capacity of 3 give buckets of 3, 3 and 1.
    for (size_t start = 0; start < positions.size(); start += capacity) {
      const size_t end = start + std::min<uint64_t>(capacity, positions.size() - start);
      // The two vectors are reused across buckets, so they must be emptied here or a bucket would
      // repeat the records of the one before.
      records.clear();
      raw.clear();
      // The range covers this chunk alone. Samples need not come in time order, so both ends are
      // searched for instead of being read from the first and last position.
      uint64_t lo = std::numeric_limits<uint64_t>::max();
      uint64_t hi = 0;
      for (size_t p = start; p < end; ++p) {
        const size_t i = positions[p];
        const uint64_t anchor = build.samples[i].anchor;
        lo = std::min(lo, anchor);
        hi = std::max(hi, anchor);
        records.emplace_back(ByteView(encoded.codes.data() + i * code_bytes, code_bytes), anchor);
        // Filled in the same loop as the records, so record n of the rerank storage is the full
        // vector behind code n of the bucket.
        if (build.rerank) {
          const std::vector<float>& v = build.samples[i].vector;
          raw.emplace_back(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float));
        }
      }
      auto bytes = SpatialBucket::encode(build.modality, record_size, build.spatial_index, build.compressor, records);
      if (!bytes) {
        return std::unexpected(DatasetError::protocol("layer bucket encode: ", bytes.error()));
      }
      // The size is read before the bytes are moved into queue_bucket.
      const uint64_t byte_size = bytes->size();
      const Multihash address = KV_TRY(queue_bucket(queue, pinned->timeline, tag, key, std::move(*bytes)));
      std::optional<Multihash> rerank_storage;
      if (build.rerank) {
        static_assert(std::endian::native == std::endian::little, "raw vectors are stored little-endian");
        auto storage = VectorStorage::encode(build.modality, build.dim * 4, raw);
        if (!storage) {
          return std::unexpected(DatasetError::protocol("layer rerank VS: ", storage.error()));
        }
        rerank_storage =
            KV_TRY(queue.queue_put(Bytes(std::move(*storage)), QueuedKey::vector_storage(pinned->timeline, tag)));
      }
      // Anchors of u64::MAX were refused above, so hi + 1 does not wrap.
      entries.push_back(SpatialBucketEntry{key, lo, hi + 1, byte_size, address, std::nullopt, rerank_storage});
    }
  }
  // Cells are already in key order, but the buckets of one cell follow sample order. With a
  // capacity of 1 and anchors 50 then 10, the bucket starting at 50 is made first and has to move
  // behind the one starting at 10. Equal starts keep their sample order.
  std::stable_sort(entries.begin(), entries.end(), [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) {
    if (a.spatial_key != b.spatial_key) return a.spatial_key < b.spatial_key;
    if (a.table_id != b.table_id) return a.table_id < b.table_id;
    return a.t_start < b.t_start;
  });
  return entries;
}

// --- Appends -------------------------------------------------------------------------

Result<GrownRows, DatasetError> append_embedding_rows(std::span<const EmbeddingSample> samples, Dataset& dataset,
                                                      std::string_view name, WriteQueue& queue) {
  // Builds the rows and the grown track on the queue but publishes nothing. All bindings are read
  // from this one pinned view, so the buckets, the base track and the timeline belong to the same
  // state.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const SchemaField* field = pinned->schema.field(name);
  if (field == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("embedding field ", echo_quoted(name), " does not exist; create it with add_embedding_layer first")));
  }
  const auto* kind = field->kind.get<FieldKind::Embedding>();
  if (kind == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(name), " is ", field->kind.word(), " not Embedding; cannot append embeddings")));
  }
  // An embedding field may be declared without these two bindings. Both are dereferenced below, so
  // their absence has to be refused first.
  if (!kind->spatial_index) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(name), " has no spatial_index binding")));
  }
  if (!kind->compressor) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(name), " has no compressor binding")));
  }
  const FieldTrack* bound = KV_TRY(find_field_track(pinned->field_tracks, name, UnboundField::Field));
  const BindingModality modality = bound->modality;

  // Index, compressor, dimension and rerank come from the schema and not from the caller, so new
  // rows are encoded the same way as the rows already in the track.
  const BucketBuild build{name,    modality,  *kind->spatial_index, *kind->compressor, bound_identity(dataset, name),
                          samples, kind->dim, kind->rerank};
  std::vector<SpatialBucketEntry> entries = KV_TRY(build_embedding_buckets(dataset, build, queue));

  // Lists each touched cell once. Comparing with the last cell is enough because the entries are
  // sorted by key and then table, which puts the buckets of one cell side by side. This has to
  // happen before the entries are moved into append_spatial.
  std::vector<CellId> cells;
  for (const SpatialBucketEntry& e : entries) {
    CellId cell{e.spatial_key, e.table_id};
    if (cells.empty() || !(cells.back() == cell)) cells.push_back(std::move(cell));
  }

  bound = KV_TRY(find_field_track(pinned->field_tracks, name, UnboundField::Field));
  const Multihash base = bound->track;
  const ModalityTag tag = KV_TRY(binding_tag(modality));
  const fetch::TrackReadTexts texts{"GET layer track", "layer track decode: "};
  const Bytes bytes = KV_TRY(fetch::read_track_bytes(
      *pinned->connector, ObjectKey::track(pinned->timeline, tag, base).to_path(), base, texts));
  const ResolvedTrackEntry resolved = KV_TRY(dataset.resolved_track_entry(*pinned, base));
  const Track current = KV_TRY(fetch::decode_read_track(resolved, bytes.view(), texts));

  // The new track takes the place of the base in the field's binding, so the new entries are
  // joined to the base's index and time range instead of getting an index of their own.
  pager::SpatialAppend grown = KV_TRY(pager::append_spatial(*pinned->connector, resolved, current.object_index,
                                                            {current.t_min, current.t_max}, std::move(entries)));
  // The changed index pages go on the same queue as the buckets, and the index returned here is
  // the one stored in the Track.
  ObjectIndex index = KV_TRY(pager::queue_spatial_pages(
      *pinned, pager::BuiltIndex{std::move(grown.index), std::move(grown.pages)}, tag, queue));
  const Track track{modality,         pinned->timeline, grown.coverage.first, grown.coverage.second,
                    std::move(index), std::nullopt};
  const Multihash address = KV_TRY(queue_track(dataset, track, tag, queue));
  // The base address travels with the new one, so the caller knows which track the rows were grown
  // from.
  return GrownRows{GrownTrack{modality, pinned->timeline, base, address, grown.coverage}, std::move(cells)};
}

Result<std::optional<EmbeddingAppendReport>, DatasetError> append_embedding_layer(
    Dataset& dataset, std::string_view name, std::span<const EmbeddingSample> samples) {
  // An empty append stops before the head is requested, so it publishes no manifest. The empty
  // optional tells the caller so.
  if (samples.empty()) return std::nullopt;
  const LineageHead head = KV_TRY(dataset.lineage_head(kAppendOperation));
  WriteQueue queue{std::string(kAppendOperation)};
  GrownRows rows = KV_TRY(append_embedding_rows(samples, dataset, name, queue));
  // An append leaves the schema and the registry values as they are, so the patch has no upserts
  // and no removals.
  RegistryPatch patch = KV_TRY(built(RegistryPatch::create({}, {})));
  Rebound rebound = KV_TRY(rebind_track(dataset, head, name, rows.track, queue, std::move(patch), kAppendOperation));
  // The modality and the cells are moved out only now, after rebind_track has used the track.
  return EmbeddingAppendReport{std::move(rows.track.modality), rebound.manifest_address, std::move(rows.cells)};
}

}  // namespace layer

// --- Dataset entries -----------------------------------------------------------------

Result<void, DatasetError> Dataset::append_embedding_layer(std::string_view name,
                                                           std::span<const EmbeddingSample> samples) {
  // This entry point takes no identity from its caller, so the field's bound spec is checked
  // against none, before any sample is looked at.
  KV_TRY(registry::match_bound_hash(view()->schema.embed_specs(), name, std::nullopt, kAppendOperation));
  KV_TRY(layer::append_embedding_layer(*this, name, samples));
  return {};
}

Result<EmbeddingAppendReport, DatasetError> Dataset::append_embedding_layer_with_report(
    std::string_view name, std::span<const EmbeddingSample> samples) {
  // Pinned before the append, because the empty case below reads the field's binding from it.
  const std::shared_ptr<const DatasetView> pinned = view();
  KV_TRY(registry::match_bound_hash(pinned->schema.embed_specs(), name, std::nullopt, kAppendOperation));
  std::optional<EmbeddingAppendReport> report = KV_TRY(layer::append_embedding_layer(*this, name, samples));
  if (report) return std::move(*report);
  // Reached only for an empty batch. The report then has the current modality, no manifest address
  // and no cells, and the field must still be bound to a track.
  const FieldTrack* bound = KV_TRY(find_field_track(pinned->field_tracks, name, UnboundField::Field));
  return EmbeddingAppendReport{bound->modality, std::nullopt, {}};
}

// Turns the plain arguments into a NewEmbeddingLayer: it decodes the optional spec, checks it
// against the declared dimension and derives the modality tag. The other overload does the real
// work.
Result<Multihash, DatasetError> Dataset::add_embedding_layer(const EmbeddingLayerArgs& args) {
  std::optional<EmbeddingSpec> spec;
  if (args.embed_spec) {
    auto decoded = EmbeddingSpec::decode(ByteView(*args.embed_spec));
    if (!decoded) return std::unexpected(DatasetError::config("embed_spec: ", decoded.error()));
    spec = std::move(*decoded);
  }
  if (args.algorithm == kL2Algorithm) {
    return std::unexpected(
        DatasetError::config("compressed embedding layers do not support L2; declare a raw L2 Schema field"));
  }
  if (spec && spec->dim() != args.dim) {
    return std::unexpected(DatasetError::schema(text::cat("embedding layer `", args.name, "` declares dim ", args.dim,
                                                          " but embed_spec declares dim ", spec->dim())));
  }
  // Computed while `spec` still holds its value, since it is moved into the layer below.
  const std::optional<Multihash> spec_id = spec ? std::optional<Multihash>(spec->spec_id()) : std::nullopt;
  std::string modality = modality::embedding_tag(args.dim, args.version, args.bucket_max_bytes,
                                                 Schema::kDefaultEmbeddingAlgorithm, spec_id);
  return add_embedding_layer(NewEmbeddingLayer{args.name, args.parent_field, args.algorithm, std::move(modality),
                                               args.dim, args.spatial_index, args.compressor, args.rerank, args.samples,
                                               std::move(spec)});
}

// Validates first, then queues the objects, publishes the manifest and last of all installs the
// new view. An error at any step before the install leaves this dataset's view as it was.
Result<Multihash, DatasetError> Dataset::add_embedding_layer(const NewEmbeddingLayer& layer) {
  const std::shared_ptr<const DatasetView> pinned = view();
  const std::string& name = layer.name;
  if (name.empty()) return std::unexpected(DatasetError::config("layer field name must not be empty"));
  if (pinned->schema.field(name) != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(name), " already exists in schema")));
  }
  if (pinned->schema.field(layer.parent_field) == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("parent field `", layer.parent_field, "` not in schema; can't layer onto it")));
  }
  const ModalityTag requested = KV_TRY(parse_modality(layer.modality));
  const std::optional<std::string_view> version = requested.param("version");
  // Only the presence of a version matters later, so the parsed number is dropped once it has
  // proved valid. Comparing ptr with the end refuses trailing text such as 2x, and ec catches an
  // empty number, a sign or a value above 4294967295.
  if (version) {
    uint32_t parsed = 0;
    const char* const end = version->data() + version->size();
    const auto [ptr, ec] = std::from_chars(version->data(), end, parsed, 10);
    if (version->empty() || ec != std::errc() || ptr != end) {
      return std::unexpected(DatasetError::schema(text::cat("modality `", layer.modality, "`: `version=", *version,
                                                            "` is not an unsigned integer (spec/0017 \u00a72.1)")));
    }
  }
  const std::string modality = KV_TRY(resolve_modality(*this, layer.modality, version.has_value()));
  auto resolved_tag = ModalityTag::parse(modality);
  if (!resolved_tag) {
    return std::unexpected(
        DatasetError::protocol(text::cat("resolved modality `", modality, "`: "), resolved_tag.error()));
  }
  // Read from the resolved tag and stored in the schema field, where an absent parameter stays
  // absent. The default limit is applied only while building buckets.
  const std::optional<uint64_t> bucket_max_bytes = KV_TRY(bucket_max_param(*resolved_tag));

  const LineageHead head = KV_TRY(lineage_head(kAddOperation));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // Without a lineage container the span is empty, so the lookup below finds no parent binding and
  // its error ends the add.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* parent_binding = KV_TRY(schema::find_active_binding(active, layer.parent_field, kAddOperation));
  const TrackEntry parent = KV_TRY(built(lineage::new_track_entry(*parent_binding)));
  const RegistryView registry = head.manifest->registry;
  // The registry is keyed by modality, so adding a value under a key already present would replace
  // another field's entry.
  KV_TRY(registry::ensure_key_absent(registry, modality, kAddOperation));
  // Looked up now to learn whether the schema sits under its legacy key, which decides the
  // removals further down.
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(registry, registry::kSchemaKey));

  // A copy, so a refused field or spec leaves the installed schema untouched. The copy is
  // installed only after publishing.
  Schema next = pinned->schema;
  SchemaField field{name, false,
                    FieldKind::Embedding{layer.dim, layer.algorithm, std::nullopt, layer.spatial_index,
                                         layer.compressor, layer.rerank, bucket_max_bytes}};
  if (auto added = next.add_field(std::move(field)); !added) {
    return std::unexpected(DatasetError::schema(std::move(added.error())));
  }
  if (layer.spec) {
    if (auto attached = next.attach_embed_spec(name, *layer.spec); !attached) {
      return std::unexpected(DatasetError::schema(std::move(attached.error())));
    }
  }

  WriteQueue queue{std::string(kAddOperation)};
  const std::optional<Multihash> spec_id = layer.spec ? std::optional<Multihash>(layer.spec->spec_id()) : std::nullopt;
  const BindingModality resolved(*resolved_tag);
  const layer::BucketBuild build{name,    resolved,       layer.spatial_index, layer.compressor,
                                 spec_id, layer.samples,  layer.dim,           layer.rerank};
  const std::vector<SpatialBucketEntry> entries = KV_TRY(layer::build_embedding_buckets(*this, build, queue));
  // A layer may be added with no samples. There are then no buckets, and the track and its entry
  // get the range [0, 1).
  const std::pair<uint64_t, uint64_t> coverage = coverage_of(entries);
  pager::BuiltIndex plan = KV_TRY(pager::build_spatial_bucket_index(modality, entries));
  ObjectIndex index = KV_TRY(pager::queue_spatial_pages(*pinned, std::move(plan), *resolved_tag, queue));
  const Track track{modality, pinned->timeline, coverage.first, coverage.second, std::move(index), std::nullopt};
  const Multihash track_address = KV_TRY(queue_track(*this, track, *resolved_tag, queue));

  TrackEntry entry = KV_TRY(built(TrackEntry::create(pinned->timeline, name, modality, track_address)));
  // The entry repeats the track's own range, so the manifest and the track object agree on it.
  entry = KV_TRY(
      built(std::move(entry).with_kind(modality::default_track_kind(*resolved_tag), coverage.first, coverage.second)));

  std::vector<CompatibleWithEntry> compatible;
  // A name missing from the map leaves the list empty, and the registry value is written with that
  // empty list.
  if (const auto listed = pinned->compatible_with.find(name); listed != pinned->compatible_with.end())
    compatible = listed->second;
  const Multihash spatial[] = {layer.spatial_index};
  CborValue value = layer.spec ? RegistryEntry::embedding_value_with_spec(layer.algorithm, spatial, layer.compressor,
                                                                          compatible, layer.spec->value())
                               : RegistryEntry::embedding_value(layer.algorithm, spatial, layer.compressor, compatible);
  RegistryEntries upserts;
  upserts.emplace_back(modality, std::move(value));
  // The schema is serialized here, with the new field and spec already in it, and before `next` is
  // moved into the view at the end.
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());
  std::vector<std::string> removals;
  // The schema is written under the current key, so a legacy entry is removed in the same
  // manifest; otherwise two schema entries would remain.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  Manifest child = KV_TRY(layer::layer_child(*this, head, kAddOperation, std::move(entry), parent, std::move(upserts),
                                             std::move(removals)));

  // The queued objects are flushed through this callback as part of publishing. It borrows the
  // queue and the pinned view, so both must live until the call returns.
  const Multihash published =
      KV_TRY(publish_manifest(*head.session, "publish embedding-layer manifest", std::move(child),
                              [&] { return queue.flush(*pinned->connector); }));

  // Runs only after a successful publish. Binding, schema and manifest address change in one edit
  // because they describe one state; a view with the new schema but no track for the field would
  // make later lookups fail.
  ViewInstaller::edit(*this, [&](DatasetView& v) {
    v.field_tracks.insert_or_assign(
        name, FieldTrack{track_address, BindingModality(*resolved_tag), FieldIndexEntry::One{layer.spatial_index}});
    v.schema = std::move(next);
    v.current_manifest = published;
  });
  return published;
}

}  // namespace kelvora
