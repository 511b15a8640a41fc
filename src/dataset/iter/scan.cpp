/*
 * Reads the fields of a dataset over a time window and cuts the result into batches with one row
 * per anchor. scan_batches has read_columns load the columns and unite their anchors, narrows that
 * list by the predicates and the tombstones, then splits it into runs that build_batch turns into
 * batches concurrently. Media payloads and typed-array items are fetched per batch. Narrowing
 * touches the anchor list alone, and cells are then looked up by anchor. The list must stay
 * ascending and free of repeats throughout, since the set operations rely on that order.
 */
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
#include "dataset/column/window_column.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/iter/stream.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/kinds/media/media_fetch.h"
#include "dataset/kinds/media/reads.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::iter {
namespace {

using column::Anchors;
using column::ColumnSpec;
using column::EmbeddingColumn;
using column::MediaFieldRefs;
using column::ScalarColumn;
using column::WindowColumn;

using FieldNames = std::optional<std::set<std::string, std::less<>>>;

// This limit applies within one batch, so four batches built at once may have up to 64 item reads
// running.
constexpr size_t kItemReadsInFlight = 16;
constexpr size_t kBatchesInFlight = 4;

// No set admits every field; an empty set admits none.
bool admitted(const FieldNames& fields, const std::string& name) { return !fields || fields->contains(name); }

using Window = kinds::AnchorWindow;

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

// Decoded scalar values: runs of anchors share one pool entry, so the last
// decode is kept.
struct ScalarDecoder {
  std::optional<size_t> last_index;
  std::optional<ScalarValue> last_value;

  // The cache is keyed by index alone, so one decoder serves one column and type. A failed decode
  // is cached as an empty value too, and the referenced value changes on a call with another
  // index.
  const std::optional<ScalarValue>& decode(const ScalarColumn& column, size_t index, ScalarValueType type) {
    if (last_index != index) {
      last_value = ScalarValue::from_cbor_bytes(column.pool[index].view(), type);
      last_index = index;
    }
    return last_value;
  }
};

// ---------------------------------------------------------------- rows

Column& new_column(Batch& batch, const std::string& name, size_t rows) {
  Column& column = batch.columns[name];
  column.reserve(rows);
  return column;
}

// The window a time range asks for: all of time when none is given.
Result<Window, DatasetError> scan_window(const std::optional<TimeWindow>& time_range) {
  Window window{0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
  if (!time_range) return window;
  // A negative start would become a huge unsigned number in the cast below.
  if (time_range->start_ns < 0) {
    return std::unexpected(
        DatasetError::config("TimeRange start_ns must be ≥ 0 (anchors are u64-ns since Genesis origin)"));
  }
  window.start = static_cast<uint64_t>(time_range->start_ns);
  // An end before the start is raised to it, so 100 to 40 becomes {100, 100}; since the start is
  // not negative, neither is the value cast here.
  window.end = static_cast<uint64_t>(std::max(time_range->end_ns, time_range->start_ns));
  return window;
}

// Every served field's values in the window, by kind, and the anchors that
// carry at least one of them, ascending.
struct ScanColumns {
  // The spec lists run parallel to the column lists: media_specs[i] describes media[i], and
  // likewise for embeddings and scalars. Typed arrays carry their own field description.
  std::vector<ColumnSpec> media_specs;
  std::vector<ColumnSpec> embedding_specs;
  std::vector<ColumnSpec> scalar_specs;
  std::vector<MediaFieldRefs> media;
  std::vector<ArrayFieldItems> arrays;
  std::vector<EmbeddingColumn> embeddings;
  std::vector<ScalarColumn> scalars;
  Anchors anchors;
};

// Null for a field without a track; otherwise the pointer is good only as long as `view` is.
const FieldTrack* binding_of(const DatasetView& view, const std::string& name) {
  const auto it = view.field_tracks.find(name);
  return it == view.field_tracks.end() ? nullptr : &it->second;
}

template <class C>
Anchors anchors_of(const C& column) {
  return column.anchors();
}

Anchors anchors_of(const MediaFieldRefs& column) {
  Anchors out;
  out.reserve(column.refs.size());
  for (const auto& [anchor, _] : column.refs) out.push_back(anchor);
  // `unite` needs ascending anchors without repeats, and this function does not count on the refs
  // having either property.
  sort_unique(out);
  return out;
}

// The item maps are loaded for the caller's signed range, so their anchors are tested against the
// window here.
Anchors anchors_of(const ArrayFieldItems& column, Window window) {
  Anchors out;
  for (const auto& [anchor, _] : column.items) {
    if (window.holds(anchor)) out.push_back(anchor);
  }
  sort_unique(out);
  return out;
}

Anchors anchors_of(const WindowColumn& column) {
  return std::visit([](const auto& c) { return anchors_of(c); }, column);
}

// A field the scan serves, and the handler of its kind.
struct ServedField {
  ColumnSpec spec;
  const kinds::FieldKindHandler* handler = nullptr;
};

// The served fields of the kinds read in `pass`, kind by kind in handler
// order, each kind's in field order.
std::vector<ServedField> served_fields(const DatasetView& view, const FieldNames& fields, kinds::ScanPass pass) {
  std::vector<ServedField> out;
  for (const kinds::FieldKindHandler* handler : kinds::handlers()) {
    if (handler->scan_pass() != pass) continue;
    for (const SchemaField& f : view.schema.fields()) {
      // Handlers are compared by address, so handler_for and handlers() have to name the same
      // objects.
      if (&kinds::handler_for(f.kind) != handler || !admitted(fields, f.name)) continue;
      // A handler that returns no spec leaves the field out of the scan.
      if (std::optional<ColumnSpec> spec = handler->column_spec(view, f)) {
        out.push_back(ServedField{std::move(*spec), handler});
      }
    }
  }
  return out;
}

// Files each column under its form, keeping the order of `served`.
void file_columns(std::vector<ServedField>& served, std::vector<WindowColumn>& columns, ScanColumns& out) {
  // served[i] and columns[i] belong together, and both are left moved from. A column that is
  // neither media nor embedding has to be a ScalarColumn, or std::get throws.
  for (size_t i = 0; i < served.size(); ++i) {
    ColumnSpec& spec = served[i].spec;
    if (auto* media = std::get_if<MediaFieldRefs>(&columns[i])) {
      out.media_specs.push_back(std::move(spec));
      out.media.push_back(std::move(*media));
    } else if (auto* embedding = std::get_if<EmbeddingColumn>(&columns[i])) {
      out.embedding_specs.push_back(std::move(spec));
      out.embeddings.push_back(std::move(*embedding));
    } else {
      out.scalar_specs.push_back(std::move(spec));
      out.scalars.push_back(std::get<ScalarColumn>(std::move(columns[i])));
    }
  }
}

// The serial kinds' fields one after another (media; an unbound field reads
// as empty), then typed arrays, then the concurrent kinds' fields at once
// (embeddings, then scalars); the first failure in that order (field order
// within a kind) wins.
Result<ScanColumns, DatasetError> read_columns(const Dataset& dataset, const DatasetView& view,
                                               const std::optional<TimeWindow>& time_range, Window window,
                                               const FieldNames& fields) {
  ScanColumns out;
  std::vector<ServedField> serial = served_fields(view, fields, kinds::ScanPass::Serial);
  std::vector<WindowColumn> serial_columns;
  serial_columns.reserve(serial.size());
  for (const ServedField& served : serial) {
    const FieldTrack* binding = binding_of(view, served.spec.name);
    // An unbound field still gets a column, so batches show it with empty cells instead of
    // dropping it.
    if (binding == nullptr) {
      serial_columns.push_back(served.handler->empty_column(served.spec));
      continue;
    }
    serial_columns.push_back(KV_TRY(served.handler->read_column(dataset, view, served.spec, *binding, window)));
    // Anchors are collected before file_columns moves the columns away.
    unite(out.anchors, anchors_of(serial_columns.back()));
  }
  file_columns(serial, serial_columns, out);

  std::optional<AnchorRange> item_range;
  if (time_range) item_range = AnchorRange{time_range->start_ns, time_range->end_ns};
  out.arrays = KV_TRY(array_item_maps(item_range, dataset, view, fields));
  for (const ArrayFieldItems& a : out.arrays) unite(out.anchors, anchors_of(a, window));

  std::vector<ServedField> concurrent = served_fields(view, fields, kinds::ScanPass::Concurrent);
  std::vector<WindowColumn> columns;
  columns.reserve(concurrent.size());
  std::vector<size_t> jobs;
  for (size_t job = 0; job < concurrent.size(); ++job) {
    // Placeholders keep columns[job] aligned with concurrent[job]; bound fields get theirs
    // replaced after the reads.
    columns.push_back(concurrent[job].handler->empty_column(concurrent[job].spec));
    if (binding_of(view, concurrent[job].spec.name) != nullptr) jobs.push_back(job);
  }
  // The limit equals the number of jobs, so all reads may run at once. The binding is dereferenced
  // unchecked because `jobs` lists bound fields only.
  std::vector<WindowColumn> reads = KV_TRY(try_map_concurrent(jobs, jobs.size(), [&](size_t job) {
    const ServedField& served = concurrent[job];
    return served.handler->read_column(dataset, view, served.spec, *binding_of(view, served.spec.name), window);
  }));
  for (size_t i = 0; i < jobs.size(); ++i) {
    // With field 1 of three unbound, jobs is {0, 2} and reads[1] belongs to columns[2].
    columns[jobs[i]] = std::move(reads[i]);
    unite(out.anchors, anchors_of(columns[jobs[i]]));
  }
  file_columns(concurrent, columns, out);
  return out;
}

// `anchors` less those a predicate misses; predicates never add one.
Result<void, DatasetError> narrow_by_predicates(const Dataset& dataset, const DatasetView& view,
                                                const std::vector<const Filter::Where*>& predicates, Anchors& anchors) {
  // Having no predicates leaves the anchors alone, whereas predicates that match nothing empty the
  // list.
  if (predicates.empty()) return {};
  std::optional<Anchors> matched;
  for (const Filter::Where* clause : predicates) {
    Anchors hits = KV_TRY(fetch::query_scalar_index(dataset, view, clause->field, clause->op, clause->value));
    // The intersections need ascending input; the sort is skipped when the hits already are.
    if (!std::ranges::is_sorted(hits)) sort_unique(hits);
    if (!matched) {
      // The first clause seeds the set and each later one intersects with it, so clauses combine
      // as AND.
      matched = std::move(hits);
      continue;
    }
    Anchors both;
    std::ranges::set_intersection(*matched, hits, std::back_inserter(both));
    matched = std::move(both);
  }
  Anchors kept;
  // A repeat left in `matched` cannot double a row: set_intersection emits an element as often as
  // the side holding fewer of it, and `anchors` holds each once.
  std::ranges::set_intersection(anchors, *matched, std::back_inserter(kept));
  anchors = std::move(kept);
  return {};
}

// ---------------------------------------------------------------- cells

// Each fill appends one cell per anchor of the run to its field's column,
// empty where the field has no value there.

void fill_embedding_cells(Column& out, EmbeddingColumn& column, const ColumnSpec& spec, std::span<const uint64_t> run) {
  // Needs a non-empty ascending run. The search for the first anchor sets the position that the
  // following calls are given.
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
    // Points into the decoder's cache, so the value is copied into the cell before the next
    // decode.
    const std::optional<ScalarValue>* value = index ? &decoder.decode(column, *index, spec.value_type) : nullptr;
    // A stored value that does not decode gives an empty cell, the same as an absent one.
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
      out.emplace_back(kinds::media_cell(spec.cell_kind, Bytes::copy_from(it->second.view())));
    } else {
      out.emplace_back();
    }
  }
}

// `items` holds the run's typed-array cells anchor-major: field `field` of
// `fields` at row r is items[r * fields + field].
void fill_array_cells(Column& out, std::vector<std::optional<Bytes>>& items, size_t field, size_t fields) {
  // With 3 fields, field 1 takes items 1, 4 and 7 for rows 0, 1 and 2. No two fields share an
  // index, so each item can be moved out.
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
Result<std::vector<std::optional<Bytes>>, DatasetError> read_array_cells(const DatasetView& view,
                                                                         const std::vector<ArrayFieldItems>& arrays,
                                                                         std::span<const uint64_t> run) {
  if (arrays.empty()) return std::vector<std::optional<Bytes>>();
  std::vector<std::pair<uint64_t, const ArrayFieldItems*>> pairs;
  pairs.reserve(run.size() * arrays.size());
  // Anchors in the outer loop give the anchor-major order that fill_array_cells steps through.
  for (const uint64_t anchor : run) {
    for (const ArrayFieldItems& a : arrays) pairs.emplace_back(anchor, &a);
  }
  return try_map_concurrent(pairs, kItemReadsInFlight, [&](const auto& pair) {
    return read_array_item(view, pair.second->field, pair.second->items, pair.first);
  });
}

// The batch of one run of anchors. Runs built at once are disjoint, so each
// takes its own embedding vectors out of `columns`.
Result<Batch, DatasetError> build_batch(const DatasetView& view, ScanColumns& columns, std::span<const uint64_t> run) {
  // Both reads finish before the batch is begun, so a failure returns no partial batch and the
  // filling below works from memory.
  MediaPayloads payloads = KV_TRY(fetch_media_payloads(*view.connector, view.timeline, run, columns.media));
  std::vector<std::optional<Bytes>> items = KV_TRY(read_array_cells(view, columns.arrays, run));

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
  // `i` is the field's place in each row's group of items, so this loop has to follow the order
  // read_array_cells used.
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
  // The temporary pointer from view() lives until the call returns, so the view it holds serves
  // the whole scan.
  return scan_batches(time_range, predicates, dataset, *dataset.view(), batch_size, fields);
}

Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>& time_range,
                                                      const std::vector<const Filter::Where*>& predicates,
                                                      const Dataset& dataset, const DatasetView& view,
                                                      uint64_t batch_size, const FieldNames& fields) {
  // The batch size is a divisor below.
  if (batch_size == 0) return std::unexpected(DatasetError::config("batch_size must be ≥ 1"));
  const Window window = KV_TRY(scan_window(time_range));
  ScanColumns columns = KV_TRY(read_columns(dataset, view, time_range, window, fields));
  Anchors& anchors = columns.anchors;
  // Predicates and tombstones only remove anchors, which keeps the list ascending.
  KV_TRY(narrow_by_predicates(dataset, view, predicates, anchors));

  const std::shared_ptr<const TombstoneSet> tombstones =
      KV_TRY(Dataset::tombstones_in_range(view, window.start, window.end));
  if (tombstones && !tombstones->empty()) {
    std::erase_if(anchors, [&](uint64_t anchor) { return tombstones->contains(anchor); });
  }

  // Batches are built a few at a time, each from its own run of anchors;
  // the list keeps their order, and the first failure in that order wins.
  std::vector<size_t> runs(static_cast<size_t>(anchors.size() / batch_size + (anchors.size() % batch_size != 0)));
  // Numbers the runs 0, 1, 2 and so on; with no anchors the list is empty and so is the result.
  std::iota(runs.begin(), runs.end(), size_t{0});
  return try_map_concurrent(runs, kBatchesInFlight, [&](size_t index) {
    // Ten anchors at batch_size 4 make runs starting at 0, 4 and 8 with 4, 4 and 2 rows. The spans
    // point into `anchors`, which must not change while batches are being built.
    const size_t first = static_cast<size_t>(index * batch_size);
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(batch_size, anchors.size() - first));
    return build_batch(view, columns, std::span<const uint64_t>(anchors.data() + first, rows));
  });
}

}  // namespace kelvora::iter
