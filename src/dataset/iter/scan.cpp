#include "dataset/iter/scan.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include "connector/connector.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/fragment_stream.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/scalar_query.h"
#include "dataset/fetch/verified.h"
#include "dataset/fetch/verified_object.h"
#include "dataset/hot_shard/typed.h"
#include "dataset/iter/array_items.h"
#include "dataset/iter/media_fetch.h"
#include "dataset/iter/scalar_packs.h"
#include "dataset/iter/stream.h"
#include "dataset/text.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::iter {
namespace {

using FieldNames = std::optional<std::set<std::string, std::less<>>>;
using Anchors = std::vector<uint64_t>;

constexpr size_t kBucketReadsInFlight = 16;
constexpr size_t kItemReadsInFlight = 16;
constexpr size_t kBatchesInFlight = 4;
constexpr std::string_view kBucketLabel = "SpatialBucket";

bool admitted(const FieldNames& fields, const std::string& name) { return !fields || fields->contains(name); }

std::optional<ColumnSpec> spec_of(const SchemaField& field, const BindingModality& modality) {
  if (modality.tag() == nullptr) return std::nullopt;
  return ColumnSpec{field.name, *modality.tag(), CellValue::Kind::Image, ScalarType::Int, 0, {}};
}

// The window [start, end).
struct Window {
  uint64_t start = 0;
  uint64_t end = 0;
  bool holds(uint64_t anchor) const { return anchor >= start && anchor < end; }
};

// `into` ∪ `more`, both ascending without repeats.
void unite(Anchors& into, const Anchors& more) {
  if (more.empty()) return;
  Anchors out;
  out.reserve(into.size() + more.size());
  std::ranges::set_union(into, more, std::back_inserter(out));
  into = std::move(out);
}

void sort_unique(Anchors& anchors) {
  std::ranges::sort(anchors);
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
}

// ---------------------------------------------------------------- embeddings

// The in-window vectors of one bucket, in stored order.
struct BucketVectors {
  // The entry's position in the Track.
  size_t ordinal = 0;
  Anchors anchors;
  std::vector<std::vector<float>> vectors;
};

struct EmbeddingReader {
  const Dataset& dataset;
  const ModalityTag& modality;
  const VectorCompressor* compressor;
  uint32_t dim;
  Window window;

  Result<BucketVectors, DatasetError> read(const SpatialBucketEntry& entry, size_t ordinal) const {
    const std::string key =
        ObjectKey::spatial_bucket(dataset.view().timeline, modality, entry.spatial_key, entry.bucket_address).to_path();
    const Bytes bytes = KV_TRY(fetch::read_object(*dataset.view().connector, key, entry.bucket_address, kBucketLabel,
                                                  text::cat("fetch bucket ", key)));
    auto bucket = SpatialBucket::decode(bytes);
    if (!bucket) return std::unexpected(DatasetError::protocol(text::cat("decode bucket: ", bucket.error().display())));
    BucketVectors out;
    out.ordinal = ordinal;
    out.anchors.reserve(bucket->records.size());
    out.vectors.reserve(bucket->records.size());
    for (const BucketRecord& record : bucket->records) {
      if (!window.holds(record.time_anchor)) continue;
      std::vector<float> values;
      values.reserve(dim);
      KV_TRY(decode_bucket_record(record.time_anchor, record.payload.view(), compressor, dim, values));
      out.anchors.push_back(record.time_anchor);
      out.vectors.push_back(std::move(values));
    }
    return out;
  }
};

// One embedding field's vectors: the winning record of every anchor,
// ascending by anchor.
struct EmbeddingColumn {
  std::vector<BucketVectors> buckets;
  struct Pick {
    uint64_t anchor;
    uint32_t bucket;
    uint32_t row;
  };
  std::vector<Pick> picks;

  Anchors anchors() const {
    Anchors out;
    out.reserve(picks.size());
    for (const Pick& p : picks) out.push_back(p.anchor);
    return out;
  }
  // The first pick at or after `anchor`.
  size_t seek(uint64_t anchor) const {
    return static_cast<size_t>(std::ranges::lower_bound(picks, anchor, {}, &Pick::anchor) - picks.begin());
  }
  // The anchor's vector, moved out, with `at` moved past the picks before
  // it: anchors asked for ascending from a seek walk the picks once. Each
  // anchor is taken at most once, so batches built at once never touch the
  // same vector.
  std::optional<std::vector<float>> take(uint64_t anchor, size_t& at) {
    while (at < picks.size() && picks[at].anchor < anchor) ++at;
    if (at == picks.size() || picks[at].anchor != anchor) return std::nullopt;
    const Pick& p = picks[at];
    return std::move(buckets[p.bucket].vectors[p.row]);
  }
};

// Of the records of one anchor, the one of the entry latest in Track order
// wins (the last record of that bucket, should it hold several), whatever
// order the reads finished in.
void pick_winners(EmbeddingColumn& column) {
  std::ranges::sort(column.buckets, {}, &BucketVectors::ordinal);
  struct Key {
    uint64_t anchor;
    size_t ordinal;
    uint32_t bucket;
    uint32_t row;
  };
  std::vector<Key> keys;
  size_t total = 0;
  for (const BucketVectors& b : column.buckets) total += b.anchors.size();
  keys.reserve(total);
  for (size_t i = 0; i < column.buckets.size(); ++i) {
    const BucketVectors& b = column.buckets[i];
    for (size_t r = 0; r < b.anchors.size(); ++r) {
      keys.push_back(Key{b.anchors[r], b.ordinal, static_cast<uint32_t>(i), static_cast<uint32_t>(r)});
    }
  }
  const auto before = [](const Key& a, const Key& b) {
    return std::tie(a.anchor, a.ordinal, a.row) < std::tie(b.anchor, b.ordinal, b.row);
  };
  // Buckets in Track order usually follow each other in time already.
  if (!std::ranges::is_sorted(keys, before)) std::ranges::sort(keys, before);
  column.picks.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && keys[i + 1].anchor == keys[i].anchor) continue;
    column.picks.push_back(EmbeddingColumn::Pick{keys[i].anchor, keys[i].bucket, keys[i].row});
  }
}

// ---------------------------------------------------------------- scalars

// One scalar field's values, ascending by anchor: each anchor names its
// CBOR bytes in `pool`, which anchors sharing one stored value share.
struct ScalarColumn {
  std::vector<std::pair<uint64_t, size_t>> values;
  std::vector<Bytes> pool;

  Anchors anchors() const {
    Anchors out;
    out.reserve(values.size());
    for (const auto& [anchor, _] : values) out.push_back(anchor);
    return out;
  }
  // The first value at or after `anchor`.
  size_t seek(uint64_t anchor) const {
    return static_cast<size_t>(std::ranges::lower_bound(values, anchor, {}, &std::pair<uint64_t, size_t>::first) -
                               values.begin());
  }
  // The pool index of the anchor's value, with `at` moved past the values
  // before it (anchors asked for ascending from a seek).
  std::optional<size_t> find(uint64_t anchor, size_t& at) const {
    while (at < values.size() && values[at].first < anchor) ++at;
    if (at == values.size() || values[at].first != anchor) return std::nullopt;
    return values[at].second;
  }
};

// Decoded scalar values: runs of anchors share one pool entry, so the last
// decode is kept.
struct ScalarDecoder {
  std::optional<size_t> last_index;
  std::optional<ScalarValue> last_value;

  const std::optional<ScalarValue>& decode(const ScalarColumn& column, size_t index, ScalarValueType type) {
    if (last_index != index) {
      last_value = ScalarValue::from_cbor_bytes(column.pool[index].view(), type);
      last_index = index;
    }
    return last_value;
  }
};

// ---------------------------------------------------------------- column reads

// One field's values in the window, as its kind keeps them until batches are
// cut. Every kind's column read has the signature of read_embedding_column.
using WindowColumn = std::variant<MediaFieldRefs, EmbeddingColumn, ScalarColumn>;

Result<WindowColumn, DatasetError> read_embedding_column(const Dataset& dataset, const ColumnSpec& spec,
                                                         const FieldTrack& binding, Window window) {
  const SchemaField* field = dataset.view().schema.field(spec.name);
  const FieldKind::Embedding* declared = field != nullptr ? field->kind.get<FieldKind::Embedding>() : nullptr;
  std::shared_ptr<const VectorCompressor> compressor;
  if (declared != nullptr && declared->compressor) {
    compressor = KV_TRY(fetch::load_vector_compressor(dataset, *declared->compressor));
  }
  const std::vector<SpatialBucketEntry> all = KV_TRY(fetch::walk_spatial_track(dataset, binding.track, spec.modality));
  // Bucket extents are read as inclusive: a bucket that merely touches the
  // window costs a read, never a lost record.
  std::vector<std::pair<const SpatialBucketEntry*, size_t>> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].t_end >= window.start && all[i].t_start < window.end) kept.emplace_back(&all[i], i);
  }
  const EmbeddingReader reader{dataset, spec.modality, compressor.get(), spec.dim, window};
  auto done = map_concurrent_unordered(
      kept, kBucketReadsInFlight,
      [&](const std::pair<const SpatialBucketEntry*, size_t>& item) { return reader.read(*item.first, item.second); });
  EmbeddingColumn column;
  column.buckets.reserve(done.size());
  for (auto& bucket : done) {
    if (!bucket) return std::unexpected(std::move(bucket).error());
    column.buckets.push_back(std::move(*bucket));
  }
  pick_winners(column);
  return WindowColumn(std::move(column));
}

Result<WindowColumn, DatasetError> read_scalar_column(const Dataset& dataset, const ColumnSpec& spec,
                                                      const FieldTrack& binding, Window window) {
  const std::shared_ptr<const std::vector<ScalarBucketEntry>> shared =
      KV_TRY(fetch::resolve_scalar_track_shared(dataset, binding.track, spec.modality));
  const std::vector<ScalarBucketEntry>& entries = *shared;
  const std::vector<scalar_packs::AnchorPick> picks = KV_TRY(scalar_packs::read_proof_backed_picks(
      *dataset.view().connector, dataset.view().timeline, spec.modality, entries, window.start, window.end));
  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, spec.name));
  ScalarColumn column;
  column.values.reserve(picks.size());
  // The pool holds the picked entries' values only, each once: a window
  // over a long Track does not copy every entry's value. Picks of one entry
  // mostly come in runs, so the map is asked once per run.
  std::unordered_map<uint64_t, size_t> pooled;
  std::optional<std::pair<uint64_t, size_t>> last;
  const auto pool_index = [&](uint64_t entry) {
    if (last && last->first == entry) return last->second;
    const auto [it, added] = pooled.try_emplace(entry, column.pool.size());
    if (added) column.pool.push_back(entries[entry].value);
    last = std::pair(entry, it->second);
    return it->second;
  };
  auto pick = picks.begin();
  const auto take_picks_before = [&](uint64_t anchor) {
    for (; pick != picks.end() && pick->anchor < anchor; ++pick) {
      column.values.emplace_back(pick->anchor, pool_index(pick->entry));
    }
  };
  // Hot-shard values override the packs' for the same anchor.
  if (hot) {
    for (auto it = hot->lower_bound(window.start); it != hot->end() && it->first < window.end; ++it) {
      take_picks_before(it->first);
      if (pick != picks.end() && pick->anchor == it->first) ++pick;
      column.values.emplace_back(it->first, column.pool.size());
      column.pool.push_back(Bytes::copy_from(it->second.to_cbor_bytes()));
    }
  }
  for (; pick != picks.end(); ++pick) column.values.emplace_back(pick->anchor, pool_index(pick->entry));
  return WindowColumn(std::move(column));
}

// The window's fragment references of one media field, each under the
// anchor it starts at.
Result<WindowColumn, DatasetError> read_media_column(const Dataset& dataset, const ColumnSpec& spec,
                                                     const FieldTrack& binding, Window window) {
  MediaFieldRefs refs{spec.name, spec.modality, {}};
  if (window.start >= window.end) return WindowColumn(std::move(refs));
  const fetch::FragmentStream stream =
      KV_TRY(fetch::stream_fragment_track(dataset, window.start, window.end, binding.track, spec.modality));
  for (const FragmentEntry& e : stream.entries) {
    if (!window.holds(e.t_start)) continue;
    refs.refs.insert_or_assign(e.t_start, FragmentRef{e.pack_offset.has_value(), e.pack_offset.value_or(0), e.byte_size,
                                                      e.fragment_address, e.is_manifest});
  }
  return WindowColumn(std::move(refs));
}

// ---------------------------------------------------------------- rows

CellValue media_cell(CellValue::Kind kind, Bytes bytes) {
  switch (kind) {
    case CellValue::Kind::Audio: return CellValue::Audio{std::move(bytes)};
    case CellValue::Kind::Video: return CellValue::Video{std::move(bytes)};
    default: return CellValue::Image{std::move(bytes)};
  }
}

Column& new_column(Batch& batch, const std::string& name, size_t rows) {
  Column& column = batch.columns[name];
  column.reserve(rows);
  return column;
}

}  // namespace

std::vector<ColumnSpec> media_column_specs(const Dataset& dataset, const FieldNames& fields) {
  std::vector<ColumnSpec> out;
  for (const SchemaField& f : dataset.view().schema.fields()) {
    if (!admitted(fields, f.name)) continue;
    std::optional<ColumnSpec> spec;
    if (const auto* m = f.kind.get<FieldKind::Image>()) {
      spec = spec_of(f, text::cat("image.", m->mime_subtype));
      if (spec) spec->media_kind = CellValue::Kind::Image;
    } else if (const auto* a = f.kind.get<FieldKind::Audio>()) {
      spec = spec_of(f, text::cat("audio.", a->mime_subtype));
      if (spec) spec->media_kind = CellValue::Kind::Audio;
    } else if (const auto* v = f.kind.get<FieldKind::Video>()) {
      spec = spec_of(f, text::cat("video.", v->mime_subtype));
      if (spec) spec->media_kind = CellValue::Kind::Video;
    }
    if (spec) out.push_back(std::move(*spec));
  }
  return out;
}

std::vector<ColumnSpec> scalar_column_specs(const Dataset& dataset, const FieldNames& fields) {
  std::vector<ColumnSpec> out;
  for (const SchemaField& f : dataset.view().schema.fields()) {
    const auto* s = f.kind.get<FieldKind::Scalar>();
    if (s == nullptr || !admitted(fields, f.name)) continue;
    std::optional<ColumnSpec> spec = spec_of(f, scalar::field_modality(s->value_type, f.name));
    if (!spec) continue;
    spec->value_type = s->value_type;
    out.push_back(std::move(*spec));
  }
  return out;
}

std::vector<ColumnSpec> embedding_column_specs(const Dataset& dataset, const FieldNames& fields) {
  std::vector<ColumnSpec> out;
  for (const SchemaField& f : dataset.view().schema.fields()) {
    const auto* e = f.kind.get<FieldKind::Embedding>();
    if (e == nullptr || !admitted(fields, f.name)) continue;
    const auto binding = dataset.view().field_tracks.find(f.name);
    std::optional<ColumnSpec> spec =
        spec_of(f, binding != dataset.view().field_tracks.end()
                       ? binding->second.modality
                       : BindingModality(text::cat("embedding.f32.dim=", e->dim, ".bucketed")));
    if (!spec) continue;
    spec->dim = e->dim;
    spec->algorithm = e->algorithm;
    out.push_back(std::move(*spec));
  }
  return out;
}

namespace {

// The window a time range asks for: all of time when none is given.
Result<Window, DatasetError> scan_window(const std::optional<TimeWindow>& time_range) {
  Window window{0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
  if (!time_range) return window;
  if (time_range->start_ns < 0) {
    return std::unexpected(
        DatasetError::config("TimeRange start_ns must be ≥ 0 (anchors are u64-ns since Genesis origin)"));
  }
  window.start = static_cast<uint64_t>(time_range->start_ns);
  window.end = static_cast<uint64_t>(std::max(time_range->end_ns, time_range->start_ns));
  return window;
}

// Every served field's values in the window, by kind, and the anchors that
// carry at least one of them, ascending.
struct ScanColumns {
  std::vector<ColumnSpec> media_specs;
  std::vector<ColumnSpec> embedding_specs;
  std::vector<ColumnSpec> scalar_specs;
  std::vector<MediaFieldRefs> media;
  std::vector<ArrayFieldItems> arrays;
  std::vector<EmbeddingColumn> embeddings;
  std::vector<ScalarColumn> scalars;
  Anchors anchors;
};

const FieldTrack* binding_of(const Dataset& dataset, const std::string& name) {
  const auto it = dataset.view().field_tracks.find(name);
  return it == dataset.view().field_tracks.end() ? nullptr : &it->second;
}

template <class C>
Anchors anchors_of(const C& column) {
  return column.anchors();
}

Anchors anchors_of(const MediaFieldRefs& column) {
  Anchors out;
  out.reserve(column.refs.size());
  for (const auto& [anchor, _] : column.refs) out.push_back(anchor);
  sort_unique(out);
  return out;
}

Anchors anchors_of(const ArrayFieldItems& column, Window window) {
  Anchors out;
  for (const auto& [anchor, _] : column.items) {
    if (window.holds(anchor)) out.push_back(anchor);
  }
  sort_unique(out);
  return out;
}

// Media fields one after another (an unbound field reads as empty), then
// typed arrays, then embeddings and scalars at once; the first failure in
// that order (field order within a kind) wins.
Result<ScanColumns, DatasetError> read_columns(const Dataset& dataset, const std::optional<TimeWindow>& time_range,
                                               Window window, const FieldNames& fields) {
  ScanColumns out;
  out.media_specs = media_column_specs(dataset, fields);
  out.media.reserve(out.media_specs.size());
  for (const ColumnSpec& spec : out.media_specs) {
    const FieldTrack* binding = binding_of(dataset, spec.name);
    if (binding == nullptr) {
      out.media.push_back(MediaFieldRefs{spec.name, spec.modality, {}});
      continue;
    }
    out.media.push_back(std::get<MediaFieldRefs>(KV_TRY(read_media_column(dataset, spec, *binding, window))));
    unite(out.anchors, anchors_of(out.media.back()));
  }

  std::optional<AnchorRange> item_range;
  if (time_range) item_range = AnchorRange{time_range->start_ns, time_range->end_ns};
  out.arrays = KV_TRY(array_item_maps(item_range, dataset, fields));
  for (const ArrayFieldItems& a : out.arrays) unite(out.anchors, anchors_of(a, window));

  out.embedding_specs = embedding_column_specs(dataset, fields);
  out.scalar_specs = scalar_column_specs(dataset, fields);
  out.embeddings.resize(out.embedding_specs.size());
  out.scalars.resize(out.scalar_specs.size());
  // Jobs number the embedding fields first, then the scalar ones.
  const size_t embedding_count = out.embedding_specs.size();
  const auto spec_of_job = [&](size_t job) -> const ColumnSpec& {
    return job < embedding_count ? out.embedding_specs[job] : out.scalar_specs[job - embedding_count];
  };
  std::vector<size_t> jobs;
  for (size_t job = 0; job < embedding_count + out.scalar_specs.size(); ++job) {
    if (binding_of(dataset, spec_of_job(job).name) != nullptr) jobs.push_back(job);
  }
  std::vector<WindowColumn> reads = KV_TRY(try_map_concurrent(jobs, jobs.size(), [&](size_t job) {
    const ColumnSpec& spec = spec_of_job(job);
    const FieldTrack& binding = *binding_of(dataset, spec.name);
    return job < embedding_count ? read_embedding_column(dataset, spec, binding, window)
                                 : read_scalar_column(dataset, spec, binding, window);
  }));
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i] < embedding_count) {
      EmbeddingColumn& column = out.embeddings[jobs[i]];
      column = std::get<EmbeddingColumn>(std::move(reads[i]));
      unite(out.anchors, anchors_of(column));
    } else {
      ScalarColumn& column = out.scalars[jobs[i] - embedding_count];
      column = std::get<ScalarColumn>(std::move(reads[i]));
      unite(out.anchors, anchors_of(column));
    }
  }
  return out;
}

// `anchors` less those a predicate misses; predicates never add one.
Result<void, DatasetError> narrow_by_predicates(const Dataset& dataset,
                                                const std::vector<const Filter::Where*>& predicates, Anchors& anchors) {
  if (predicates.empty()) return {};
  std::optional<Anchors> matched;
  for (const Filter::Where* clause : predicates) {
    Anchors hits = KV_TRY(fetch::query_scalar_index(dataset, clause->field, clause->op, clause->value));
    if (!std::ranges::is_sorted(hits)) sort_unique(hits);
    if (!matched) {
      matched = std::move(hits);
      continue;
    }
    Anchors both;
    std::ranges::set_intersection(*matched, hits, std::back_inserter(both));
    matched = std::move(both);
  }
  Anchors kept;
  std::ranges::set_intersection(anchors, *matched, std::back_inserter(kept));
  anchors = std::move(kept);
  return {};
}

// ---------------------------------------------------------------- cells

// Each fill appends one cell per anchor of the run to its field's column,
// empty where the field has no value there.

void fill_embedding_cells(Column& out, EmbeddingColumn& column, const ColumnSpec& spec, std::span<const uint64_t> run) {
  size_t at = column.seek(run.front());
  for (const uint64_t anchor : run) {
    std::optional<std::vector<float>> values = column.take(anchor, at);
    if (values) {
      out.emplace_back(CellValue::Vector{spec.algorithm, std::move(*values)});
    } else {
      out.emplace_back();
    }
  }
}

void fill_scalar_cells(Column& out, const ScalarColumn& column, const ColumnSpec& spec, std::span<const uint64_t> run) {
  ScalarDecoder decoder;
  size_t at = column.seek(run.front());
  for (const uint64_t anchor : run) {
    const std::optional<size_t> index = column.find(anchor, at);
    const std::optional<ScalarValue>* value = index ? &decoder.decode(column, *index, spec.value_type) : nullptr;
    if (value != nullptr && value->has_value()) {
      out.emplace_back(CellValue::Scalar{**value});
    } else {
      out.emplace_back();
    }
  }
}

void fill_media_cells(Column& out, const std::unordered_map<uint64_t, Bytes>& payloads, const ColumnSpec& spec,
                      std::span<const uint64_t> run) {
  for (const uint64_t anchor : run) {
    const auto it = payloads.find(anchor);
    if (it != payloads.end()) {
      out.emplace_back(media_cell(spec.media_kind, Bytes::copy_from(it->second.view())));
    } else {
      out.emplace_back();
    }
  }
}

// `items` holds the run's typed-array cells anchor-major: field `field` of
// `fields` at row r is items[r * fields + field].
void fill_array_cells(Column& out, std::vector<std::optional<Bytes>>& items, size_t field, size_t fields) {
  for (size_t at = field; at < items.size(); at += fields) {
    std::optional<Bytes>& item = items[at];
    if (item) {
      out.emplace_back(CellValue::TypedArrayItem{std::move(*item)});
    } else {
      out.emplace_back();
    }
  }
}

// The run's typed-array cells, anchor-major; the first failure in that
// order wins.
Result<std::vector<std::optional<Bytes>>, DatasetError> read_array_cells(const Dataset& dataset,
                                                                         const std::vector<ArrayFieldItems>& arrays,
                                                                         std::span<const uint64_t> run) {
  if (arrays.empty()) return std::vector<std::optional<Bytes>>();
  std::vector<std::pair<uint64_t, const ArrayFieldItems*>> pairs;
  pairs.reserve(run.size() * arrays.size());
  for (const uint64_t anchor : run) {
    for (const ArrayFieldItems& a : arrays) pairs.emplace_back(anchor, &a);
  }
  return try_map_concurrent(pairs, kItemReadsInFlight, [&](const auto& pair) {
    return read_array_item(dataset, pair.second->field, pair.second->items, pair.first);
  });
}

// The batch of one run of anchors. Runs built at once are disjoint, so each
// takes its own embedding vectors out of `columns`.
Result<Batch, DatasetError> build_batch(const Dataset& dataset, ScanColumns& columns, std::span<const uint64_t> run) {
  MediaPayloads payloads =
      KV_TRY(fetch_media_payloads(*dataset.view().connector, dataset.view().timeline, run, columns.media));
  std::vector<std::optional<Bytes>> items = KV_TRY(read_array_cells(dataset, columns.arrays, run));

  Batch batch;
  batch.anchors.assign(run.begin(), run.end());
  const size_t rows = run.size();
  for (size_t i = 0; i < columns.media_specs.size(); ++i) {
    const ColumnSpec& spec = columns.media_specs[i];
    fill_media_cells(new_column(batch, spec.name, rows), payloads[i], spec, run);
  }
  for (size_t i = 0; i < columns.scalar_specs.size(); ++i) {
    const ColumnSpec& spec = columns.scalar_specs[i];
    fill_scalar_cells(new_column(batch, spec.name, rows), columns.scalars[i], spec, run);
  }
  for (size_t i = 0; i < columns.embedding_specs.size(); ++i) {
    const ColumnSpec& spec = columns.embedding_specs[i];
    fill_embedding_cells(new_column(batch, spec.name, rows), columns.embeddings[i], spec, run);
  }
  for (size_t i = 0; i < columns.arrays.size(); ++i) {
    fill_array_cells(new_column(batch, columns.arrays[i].field.name, rows), items, i, columns.arrays.size());
  }
  return batch;
}

}  // namespace

Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>& time_range,
                                                      const std::vector<const Filter::Where*>& predicates,
                                                      const Dataset& dataset, uint64_t batch_size,
                                                      const FieldNames& fields) {
  if (batch_size == 0) return std::unexpected(DatasetError::config("batch_size must be ≥ 1"));
  const Window window = KV_TRY(scan_window(time_range));
  ScanColumns columns = KV_TRY(read_columns(dataset, time_range, window, fields));
  Anchors& anchors = columns.anchors;
  KV_TRY(narrow_by_predicates(dataset, predicates, anchors));

  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones_in_range(window.start, window.end));
  if (tombstones && !tombstones->empty()) {
    std::erase_if(anchors, [&](uint64_t anchor) { return tombstones->contains(anchor); });
  }

  // Batches are built a few at a time, each from its own run of anchors;
  // the list keeps their order, and the first failure in that order wins.
  std::vector<size_t> runs(static_cast<size_t>(anchors.size() / batch_size + (anchors.size() % batch_size != 0)));
  std::iota(runs.begin(), runs.end(), size_t{0});
  return try_map_concurrent(runs, kBatchesInFlight, [&](size_t index) {
    const size_t first = static_cast<size_t>(index * batch_size);
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(batch_size, anchors.size() - first));
    return build_batch(dataset, columns, std::span<const uint64_t>(anchors.data() + first, rows));
  });
}

}  // namespace kelvora::iter
