/*
 * Works out which column a field serves and fills it for one time window, with separate paths for
 * media references, embedding vectors and scalar values. The column spec comes first, because its
 * cell kind later selects both the reader and the shape of an empty column. Each reader lists what
 * the field's Track or graph holds, narrows it to the window, and settles competing values for one
 * anchor before wrapping the result in a WindowColumn. Embedding buckets are read concurrently and
 * graph pages are recast as buckets, so both end in the same winner selection. Scalar reading
 * merges pack picks with hot-shard values into one pool addressed by index.
 */
#include "dataset/iter/field_columns.h"

#include <algorithm>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "connector/connector.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/graph/nodes.h"
#include "dataset/graph/query.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/iter/scalar_packs.h"
#include "dataset/iter/stream.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::iter {
namespace {

constexpr size_t kBucketReadsInFlight = 16;
constexpr std::string_view kBucketLabel = "SpatialBucket";

using Window = kinds::AnchorWindow;

// The Image, Int and 0 written here are placeholders: each caller sets the cell kind, and the
// scalar and embedding callers also replace the value type or the dimension and algorithm. A null
// tag yields no spec, so callers must test the result before touching it.
std::optional<ColumnSpec> spec_of(const SchemaField& field, const BindingModality& modality) {
  if (modality.tag() == nullptr) return std::nullopt;
  return ColumnSpec{field.name, *modality.tag(), CellValue::Kind::Image, ScalarType::Int, 0, {}};
}

// Borrows the view, the modality and the compressor, so all three must outlive every read. One
// instance serves all concurrent reads, which works without locking here because read is const and
// builds its result locally.
struct EmbeddingReader {
  const DatasetView& view;
  const ModalityTag& modality;
  const VectorCompressor* compressor;
  uint32_t dim;
  Window window;

  // Fetches and decodes one bucket, then keeps its in-window records. The ordinal passes through
  // untouched, since it is what lets pick_winners restore Track order after unordered reads.
  Result<BucketVectors, DatasetError> read(const SpatialBucketEntry& entry, size_t ordinal) const {
    const std::string key =
        ObjectKey::spatial_bucket(view.timeline, modality, entry.spatial_key, entry.bucket_address).to_path();
    const Bytes bytes = KV_TRY(
        fetch::read_object(*view.connector, key, entry.bucket_address, kBucketLabel, text::cat("fetch bucket ", key)));
    auto bucket = SpatialBucket::decode(bytes);
    if (!bucket) return std::unexpected(DatasetError::protocol("decode bucket: ", bucket.error()));
    BucketVectors out;
    out.ordinal = ordinal;
    out.anchors.reserve(bucket->records.size());
    out.vectors.reserve(bucket->records.size());
    for (const BucketRecord& record : bucket->records) {
      // The bucket was chosen by its extent, so single records can still fall outside the window.
      // Testing the anchor first saves decoding vectors that would be dropped.
      if (!window.holds(record.time_anchor)) continue;
      std::vector<float> values;
      values.reserve(dim);
      // One record that fails to decode fails the whole bucket. The anchor is appended only after
      // success, which keeps anchors and vectors parallel.
      KV_TRY(decode_bucket_record(record.time_anchor, record.payload.view(), compressor, dim, values));
      out.anchors.push_back(record.time_anchor);
      out.vectors.push_back(std::move(values));
    }
    return out;
  }
};

// Of the records of one anchor, the one of the entry latest in Track order
// wins (the last record of that bucket, should it hold several), whatever
// order the reads finished in.
void pick_winners(EmbeddingColumn& column) {
  // This sort must come before the keys are built, because each key stores a position in
  // column.buckets that a later reorder would make wrong.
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
  // Row breaks ties within a bucket. If anchor 50 sits in ordinal 3 at row 0 and in ordinal 7 at
  // rows 1 and 4, the keys sort as (50,3,0), (50,7,1), (50,7,4), and the last one wins.
  const auto before = [](const Key& a, const Key& b) {
    return std::tie(a.anchor, a.ordinal, a.row) < std::tie(b.anchor, b.ordinal, b.row);
  };
  // Buckets in Track order usually follow each other in time already.
  if (!std::ranges::is_sorted(keys, before)) std::ranges::sort(keys, before);
  column.picks.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key followed by another of the same anchor is skipped, so the last of each run survives.
    // The picks therefore ascend by anchor, one per anchor.
    if (i + 1 < keys.size() && keys[i + 1].anchor == keys[i].anchor) continue;
    column.picks.push_back(EmbeddingColumn::Pick{keys[i].anchor, keys[i].bucket, keys[i].row});
  }
}

// A graph field's vectors are its nodes': each page stands for a bucket in
// page order.
Result<WindowColumn, DatasetError> read_graph_column(const Dataset& dataset, std::string_view field, Window window) {
  // The window bounds go into the graph query itself; the anchors it returns are not filtered
  // again here.
  std::vector<graph::PageNodes> pages =
      KV_TRY(graph::window_nodes(dataset, field, window.start, window.end, graph::NodeValues::Vectors));
  EmbeddingColumn column;
  column.buckets.reserve(pages.size());
  for (graph::PageNodes& page : pages) {
    column.buckets.push_back(BucketVectors{page.page, std::move(page.anchors), std::move(page.vectors)});
  }
  pick_winners(column);
  return WindowColumn(std::move(column));
}

}  // namespace

std::optional<ColumnSpec> media_column_spec(const SchemaField& field) {
  std::optional<ColumnSpec> spec;
  if (const auto* m = field.kind.get<FieldKind::Image>()) {
    spec = spec_of(field, text::cat("image.", m->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Image;
  } else if (const auto* a = field.kind.get<FieldKind::Audio>()) {
    spec = spec_of(field, text::cat("audio.", a->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Audio;
  } else if (const auto* v = field.kind.get<FieldKind::Video>()) {
    spec = spec_of(field, text::cat("video.", v->mime_subtype));
    if (spec) spec->cell_kind = CellValue::Kind::Video;
  }
  return spec;
}

std::optional<ColumnSpec> scalar_column_spec(const SchemaField& field) {
  const auto* s = field.kind.get<FieldKind::Scalar>();
  if (s == nullptr) return std::nullopt;
  std::optional<ColumnSpec> spec = spec_of(field, scalar::field_modality(s->value_type, field.name));
  if (!spec) return std::nullopt;
  spec->cell_kind = CellValue::Kind::Scalar;
  spec->value_type = s->value_type;
  return spec;
}

std::optional<ColumnSpec> embedding_column_spec(const DatasetView& view, const SchemaField& field) {
  const auto* e = field.kind.get<FieldKind::Embedding>();
  if (e == nullptr) return std::nullopt;
  const auto binding = view.field_tracks.find(field.name);
  // The dimension and algorithm come from the schema even when the modality comes from a binding.
  // An unbound field of dimension 768 gets "embedding.f32.dim=768.bucketed".
  std::optional<ColumnSpec> spec =
      spec_of(field, binding != view.field_tracks.end()
                         ? binding->second.modality
                         : BindingModality(text::cat("embedding.f32.dim=", e->dim, ".bucketed")));
  if (!spec) return std::nullopt;
  spec->cell_kind = CellValue::Kind::Vector;
  spec->dim = e->dim;
  spec->algorithm = e->algorithm;
  return spec;
}

Result<WindowColumn, DatasetError> read_embedding_column(const Dataset& dataset, const DatasetView& view,
                                                         const ColumnSpec& spec, const FieldTrack& binding,
                                                         kinds::AnchorWindow window) {
  const SchemaField* field = view.schema.field(spec.name);
  const FieldKind::Embedding* declared = field != nullptr ? field->kind.get<FieldKind::Embedding>() : nullptr;
  // Graph fields branch off before the compressor load and the Track walk, neither of which they
  // use. A field missing from the schema is read as plain buckets without a compressor.
  if (declared != nullptr && graph::is_graph_algorithm(declared->algorithm)) {
    return read_graph_column(dataset, spec.name, window);
  }
  // Holds ownership while the reader uses the raw pointer; it stays null when no compressor is
  // declared.
  std::shared_ptr<const VectorCompressor> compressor;
  if (declared != nullptr && declared->compressor) {
    compressor = KV_TRY(fetch::load_vector_compressor(view, *declared->compressor));
  }
  // Must stay alive and unmodified until the reads finish, because the kept list points into it.
  const std::vector<SpatialBucketEntry> all =
      KV_TRY(fetch::walk_spatial_track(dataset, view, binding.track, spec.modality));
  // Bucket extents are read as inclusive: a bucket that merely touches the
  // window costs a read, never a lost record.
  std::vector<std::pair<const SpatialBucketEntry*, size_t>> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    // For a window of 100 to 200, a bucket spanning 50 to 100 is kept and one starting at 200 is
    // not. The stored index is the position in the full Track, not among the kept buckets.
    if (all[i].t_end >= window.start && all[i].t_start < window.end) kept.emplace_back(&all[i], i);
  }
  const EmbeddingReader reader{view, spec.modality, compressor.get(), spec.dim, window};
  auto done = map_concurrent_unordered(
      kept, kBucketReadsInFlight,
      [&](const std::pair<const SpatialBucketEntry*, size_t>& item) { return reader.read(*item.first, item.second); });
  EmbeddingColumn column;
  column.buckets.reserve(done.size());
  for (auto& bucket : done) {
    // Any failed bucket fails the column, since leaving it out could let an older vector win or an
    // anchor vanish.
    if (!bucket) return std::unexpected(std::move(bucket).error());
    column.buckets.push_back(std::move(*bucket));
  }
  pick_winners(column);
  return WindowColumn(std::move(column));
}

Result<WindowColumn, DatasetError> read_scalar_column(const Dataset& dataset, const DatasetView& view,
                                                      const ColumnSpec& spec, const FieldTrack& binding,
                                                      kinds::AnchorWindow window) {
  // The shared pointer keeps the entry list alive for the reference below and for the pool
  // lookups, which index into it.
  const std::shared_ptr<const std::vector<ScalarBucketEntry>> shared =
      KV_TRY(fetch::resolve_scalar_track_keyed(dataset, view, binding.track, spec.modality)).entries;
  const std::vector<ScalarBucketEntry>& entries = *shared;
  const std::vector<scalar_packs::AnchorPick> picks = KV_TRY(scalar_packs::read_proof_backed_picks(
      *view.connector, view.timeline, spec.modality, entries, window.start, window.end));
  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, view, spec.name));
  ScalarColumn column;
  column.values.reserve(picks.size());
  // The pool holds the picked entries' values only, each once: a window
  // over a long Track does not copy every entry's value. Picks of one entry
  // mostly come in runs, so the map is asked once per run.
  std::unordered_map<uint64_t, size_t> pooled;
  std::optional<std::pair<uint64_t, size_t>> last;
  const auto pool_index = [&](uint64_t entry) {
    // Returns the cached index when the entry repeats. For picks of entries 7, 7, 9 and an empty
    // pool, the indexes are 0, 0, 1.
    if (last && last->first == entry) return last->second;
    // The pool size is taken before the value is appended, so it is the slot that value will
    // occupy. The pool only grows, so indexes already handed out stay valid.
    const auto [it, added] = pooled.try_emplace(entry, column.pool.size());
    if (added) column.pool.push_back(entries[entry].value);
    last = std::pair(entry, it->second);
    return it->second;
  };
  auto pick = picks.begin();
  // Advances the shared pick iterator up to the given anchor. The merge relies on picks ascending
  // by anchor.
  const auto take_picks_before = [&](uint64_t anchor) {
    for (; pick != picks.end() && pick->anchor < anchor; ++pick) {
      column.values.emplace_back(pick->anchor, pool_index(pick->entry));
    }
  };
  // Hot-shard values override the packs' for the same anchor.
  if (hot) {
    for (auto it = hot->lower_bound(window.start); it != hot->end() && it->first < window.end; ++it) {
      take_picks_before(it->first);
      // Drops the pack value that the hot one replaces; otherwise it would be emitted later under
      // the same anchor. With picks at 10, 20, 30 and a hot value at 20, the output is pack, hot,
      // pack.
      if (pick != picks.end() && pick->anchor == it->first) ++pick;
      // The index must be recorded before the push below. Hot values each take their own slot and
      // are not deduplicated.
      column.values.emplace_back(it->first, column.pool.size());
      column.pool.push_back(Bytes::copy_from(it->second.to_cbor_bytes()));
    }
  }
  // Emits the picks after the last hot anchor, or all of them when there is no hot overlay.
  for (; pick != picks.end(); ++pick) column.values.emplace_back(pick->anchor, pool_index(pick->entry));
  return WindowColumn(std::move(column));
}

Result<WindowColumn, DatasetError> read_media_column(const Dataset& dataset, const DatasetView&, const ColumnSpec& spec,
                                                     const FieldTrack& binding, kinds::AnchorWindow window) {
  MediaFieldRefs refs{spec.name, spec.modality, {}, false};
  // An empty or inverted window returns an empty column without opening the stream.
  if (window.start >= window.end) return WindowColumn(std::move(refs));
  const fetch::FragmentStream stream =
      KV_TRY(fetch::stream_fragment_track(dataset, window.start, window.end, binding.track, spec.modality));
  for (const FragmentEntry& e : stream.entries) {
    // Only entries that start inside the window count; one that began earlier and merely reaches
    // into it is left out.
    if (!window.holds(e.t_start)) continue;
    // A later entry with the same start replaces the earlier one. The flag tells a missing pack
    // offset from a real offset of 0, as both store 0.
    refs.refs.insert_or_assign(e.t_start, FragmentRef{e.pack_offset.has_value(), e.pack_offset.value_or(0), e.byte_size,
                                                      e.fragment_address, e.is_manifest});
  }
  refs.time_bucketed = stream.has_init_segment;
  return WindowColumn(std::move(refs));
}

std::optional<ColumnSpec> column_spec(const DatasetView& view, const SchemaField& field) {
  switch (field.kind.id()) {
    case FieldKindId::Image:
    case FieldKindId::Audio:
    case FieldKindId::Video: return media_column_spec(field);
    case FieldKindId::Embedding: return embedding_column_spec(view, field);
    case FieldKindId::Scalar: return scalar_column_spec(field);
    default: return std::nullopt;
  }
}

WindowColumn empty_column(const ColumnSpec& spec) {
  switch (spec.cell_kind) {
    case CellValue::Kind::Image:
    case CellValue::Kind::Audio:
    case CellValue::Kind::Video: return MediaFieldRefs{spec.name, spec.modality, {}, false};
    case CellValue::Kind::Vector: return EmbeddingColumn{};
    case CellValue::Kind::Scalar: return ScalarColumn{};
    // Reached only with a spec not made by column_spec, which yields just the kinds handled above.
    default: panic("field `" + spec.name + "` of a kind that serves no column");
  }
}

Result<WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView& view, const ColumnSpec& spec,
                                               const FieldTrack& binding, kinds::AnchorWindow window) {
  // Takes the same cell kinds as empty_column, so a newly served kind has to be added to both and
  // to column_spec.
  switch (spec.cell_kind) {
    case CellValue::Kind::Image:
    case CellValue::Kind::Audio:
    case CellValue::Kind::Video: return read_media_column(dataset, view, spec, binding, window);
    case CellValue::Kind::Vector: return read_embedding_column(dataset, view, spec, binding, window);
    case CellValue::Kind::Scalar: return read_scalar_column(dataset, view, spec, binding, window);
    default: panic("field `" + spec.name + "` of a kind that serves no column");
  }
}

}  // namespace kelvora::iter
