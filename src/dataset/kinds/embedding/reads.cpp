/*
 * Reads an embedding field's records over an anchor window, either as bare anchors or as a column
 * of decoded vectors. Both reads list the field's bucket entries, drop those outside the window,
 * fetch the rest concurrently and filter the records by anchor; graph fields take their nodes
 * instead. Reads finish in any order, so each set of vectors carries its ordinal in the Track, and
 * a final pass uses it to pick one vector per anchor. The column spec built here supplies the
 * modality and dimension that the column read decodes with.
 */
#include "dataset/kinds/embedding/reads.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "connector/connector.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/graph/nodes.h"
#include "dataset/graph/query.h"
#include "dataset/kinds/common.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::kinds {
namespace {

using column::BucketVectors;
using column::ColumnSpec;
using column::EmbeddingColumn;
using column::WindowColumn;
using Window = AnchorWindow;

// At most this many bucket reads of one field are in flight.
constexpr size_t kBucketReadsInFlight = 16;
constexpr std::string_view kBucketLabel = "SpatialBucket";

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

DatasetError record_error(uint64_t anchor, std::string_view what) {
  return DatasetError::protocol(text::cat("decode bucket: record at anchor ", anchor, ": ", what));
}
DatasetError record_error(uint64_t anchor, ErrorValue cause) {
  return DatasetError::protocol(text::cat("decode bucket: record at anchor ", anchor, ": "), std::move(cause));
}

// The anchors of one SpatialBucket, read whole and checked against its
// address.
Result<std::vector<uint64_t>, DatasetError> bucket_anchors(Connector& connector, const std::string& key,
                                                           const Multihash& address) {
  // The bytes are matched to the address before decoding, so a decode error below concerns the
  // content that the Track entry names.
  const Bytes bytes = KV_TRY(fetch::read_object(connector, key, address, "bucket", text::cat("fetch bucket ", key)));
  auto bucket = SpatialBucket::decode(bytes);
  if (!bucket) return std::unexpected(protocol("decode bucket: ", bucket.error()));
  std::vector<uint64_t> anchors;
  anchors.reserve(bucket->records.size());
  for (const BucketRecord& r : bucket->records) anchors.push_back(r.time_anchor);
  return anchors;
}

// What the concurrent bucket reads share. It holds references and a raw pointer, so the view, the
// tag and the compressor must outlive the reads. A null compressor means that payloads are raw
// floats.
struct EmbeddingReader {
  const DatasetView& view;
  const ModalityTag& modality;
  const VectorCompressor* compressor;
  uint32_t dim;
  Window window;

  // Turns one entry into the anchors and vectors that fall in the window, as parallel arrays. A
  // bucket with no matching record gives empty arrays, not an error.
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
      // Filtering comes before decoding, so records outside the window cost no decode and cannot
      // fail the read.
      if (!window.holds(record.time_anchor)) continue;
      std::vector<float> values;
      values.reserve(dim);
      // Passes an empty vector because the decoder appends; the anchor is stored only after
      // success, which keeps the two arrays the same length.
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
  // Must come before the keys are built: picks refer to buckets by position, and reordering the
  // buckets later would point them at the wrong vectors.
  std::ranges::sort(column.buckets, {}, &BucketVectors::ordinal);
  struct Key {
    uint64_t anchor;
    size_t ordinal;
    uint32_t bucket;
    uint32_t row;
  };
  // One key per record, sized up front. The key holds positions instead of the vector, so sorting
  // moves no float data.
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
  // Within one anchor the winner must sort last: higher ordinal first decides, then higher row
  // within the same bucket.
  const auto before = [](const Key& a, const Key& b) {
    return std::tie(a.anchor, a.ordinal, a.row) < std::tie(b.anchor, b.ordinal, b.row);
  };
  // Buckets in Track order usually follow each other in time already.
  if (!std::ranges::is_sorted(keys, before)) std::ranges::sort(keys, before);
  column.picks.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Skips a key while the next has the same anchor, keeping the last of each run. Keys (10,
    // ordinal 0), (10, ordinal 3), (20, ordinal 1) give two picks: anchor 10 from ordinal 3 and
    // anchor 20 from ordinal 1. Picks therefore have strictly rising anchors.
    if (i + 1 < keys.size() && keys[i + 1].anchor == keys[i].anchor) continue;
    column.picks.push_back(EmbeddingColumn::Pick{keys[i].anchor, keys[i].bucket, keys[i].row});
  }
}

// A graph field's vectors are its nodes': each page stands for a bucket in
// page order.
Result<WindowColumn, DatasetError> read_graph_column(const Dataset& dataset, std::string_view field, Window window) {
  std::vector<graph::PageNodes> pages =
      KV_TRY(graph::window_nodes(dataset, field, window.start, window.end, graph::NodeValues::Vectors));
  EmbeddingColumn column;
  column.buckets.reserve(pages.size());
  for (graph::PageNodes& page : pages) {
    // The page number serves as the ordinal, so if two pages hold the same anchor, the higher page
    // wins.
    column.buckets.push_back(BucketVectors{page.page, std::move(page.anchors), std::move(page.vectors)});
  }
  pick_winners(column);
  return WindowColumn(std::move(column));
}

}  // namespace

// Appends to out without clearing, sorting or removing duplicates, so an anchor stored in two
// buckets appears twice. On an error nothing has been appended.
Result<void, DatasetError> embedding_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                   const FieldTrack& binding, AnchorWindow window,
                                                   std::vector<uint64_t>& out) {
  // Held to the end of the call, since the connector reference and the timeline used below belong
  // to this view.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  // A graph field's Track lists GraphPages: its anchors are its nodes'.
  if (graph::is_graph_algorithm(field.kind.get<FieldKind::Embedding>()->algorithm)) {
    const std::vector<graph::PageNodes> pages =
        KV_TRY(graph::window_nodes(dataset, field.name, window.start, window.end, graph::NodeValues::AnchorsOnly));
    for (const graph::PageNodes& page : pages) out.insert(out.end(), page.anchors.begin(), page.anchors.end());
    return {};
  }
  const ModalityTag tag = KV_TRY(checked_tag(binding.modality.parsed(), [&] {
    return text::cat("parse stored modality `", binding.modality, "` for `", field.name, "`: ");
  }));
  std::vector<SpatialBucketEntry> entries = KV_TRY(fetch::walk_spatial_track(dataset, binding.track, tag));
  // A leaf entry's t_end counts as inclusive here.
  std::erase_if(entries,
                [&](const SpatialBucketEntry& e) { return !(e.t_end >= window.start && e.t_start < window.end); });
  // No entry meets the window, so the partition parameter need not be parsed and nothing is read.
  if (entries.empty()) return {};
  // Buckets of a time-partitioned modality live under their partition.
  std::optional<uint64_t> partition;
  if (auto bucket = tag.param("bucket")) {
    auto duration = query_resolved::parse_bucket_duration(*bucket);
    if (!duration) {
      return std::unexpected(protocol(text::cat("field `", field.name, "` bucket parameter: ", duration.error())));
    }
    // The partition number in a key is t_start divided by this duration, rounded down: with a
    // duration of 1000, an entry starting at 2500 lies under partition 2.
    partition = *duration;
  }
  // Built before the reads start and in entry order, so a concurrent task needs just its index to
  // find both the key and the address.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const SpatialBucketEntry& e : entries) {
    keys.push_back(partition
                       ? ObjectKey::timed_spatial_bucket(pinned->timeline, tag, e.spatial_key, e.t_start / *partition,
                                                         e.bucket_address)
                             .to_path()
                       : ObjectKey::spatial_bucket(pinned->timeline, tag, e.spatial_key, e.bucket_address).to_path());
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  Connector& connector = *pinned->connector;
  // Completion order: the first failure to finish is the one returned.
  auto results = map_concurrent_unordered(order, kBucketReadsInFlight, [&](size_t i) {
    return bucket_anchors(connector, keys[i], entries[i].bucket_address);
  });
  // A separate pass over the errors, before any anchor is copied, is what leaves out untouched
  // when one bucket fails.
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& r : results) {
    for (uint64_t a : *r) {
      // Entries were kept by their extent, so a bucket may also hold anchors outside the window.
      if (window.holds(a)) out.push_back(a);
    }
  }
  return {};
}

// Gives no spec for a field of another kind, or when column_under gives none. A field without a
// bound Track still gets a column, under a plain tag made from its dimension.
std::optional<ColumnSpec> embedding_column_spec(const DatasetView& view, const SchemaField& field) {
  const auto* e = field.kind.get<FieldKind::Embedding>();
  if (e == nullptr) return std::nullopt;
  const auto binding = view.field_tracks.find(field.name);
  std::optional<ColumnSpec> spec =
      column_under(field, binding != view.field_tracks.end()
                              ? binding->second.modality
                              : BindingModality(text::cat("embedding.f32.dim=", e->dim, ".bucketed")));
  if (!spec) return std::nullopt;
  spec->cell_kind = CellValue::Kind::Vector;
  spec->dim = e->dim;
  spec->algorithm = e->algorithm;
  return spec;
}

// Graph fields leave early because their vectors sit in graph pages and not in SpatialBuckets. For
// the rest, the schema decides whether a compressor is loaded; without one, payloads are read as
// raw floats.
Result<WindowColumn, DatasetError> read_embedding_column(const Dataset& dataset, const DatasetView& view,
                                                         const ColumnSpec& spec, const FieldTrack& binding,
                                                         AnchorWindow window) {
  const SchemaField* field = view.schema.field(spec.name);
  const FieldKind::Embedding* declared = field != nullptr ? field->kind.get<FieldKind::Embedding>() : nullptr;
  if (declared != nullptr && graph::is_graph_algorithm(declared->algorithm)) {
    return read_graph_column(dataset, spec.name, window);
  }
  // Owns the compressor for the whole call, as the reader below keeps just the raw pointer.
  std::shared_ptr<const VectorCompressor> compressor;
  if (declared != nullptr && declared->compressor) {
    compressor = KV_TRY(fetch::load_vector_compressor(view, *declared->compressor));
  }
  const std::vector<SpatialBucketEntry> all =
      KV_TRY(fetch::walk_spatial_track(dataset, view, binding.track, spec.modality));
  // Bucket extents are read as inclusive: a bucket that merely touches the
  // window costs a read, never a lost record.
  std::vector<std::pair<const SpatialBucketEntry*, size_t>> kept;
  // Keeps the index in the full list, not among the kept entries, so ordinals still follow Track
  // order after filtering. The pointers refer into the list above, which must stay unchanged until
  // the reads are done.
  for (size_t i = 0; i < all.size(); ++i) {
    // A bucket spanning 100 to 200 is kept for a window starting at 200, but not for one ending at
    // 100, because the window's end is exclusive.
    if (all[i].t_end >= window.start && all[i].t_start < window.end) kept.emplace_back(&all[i], i);
  }
  const EmbeddingReader reader{view, spec.modality, compressor.get(), spec.dim, window};
  auto done = map_concurrent_unordered(
      kept, kBucketReadsInFlight,
      [&](const std::pair<const SpatialBucketEntry*, size_t>& item) { return reader.read(*item.first, item.second); });
  EmbeddingColumn column;
  column.buckets.reserve(done.size());
  for (auto& bucket : done) {
    // Any failed bucket fails the whole column, since a missing bucket could let an older vector
    // win its anchor.
    if (!bucket) return std::unexpected(std::move(bucket).error());
    column.buckets.push_back(std::move(*bucket));
  }
  // Needed after the unordered reads: it restores Track order before choosing the winners.
  pick_winners(column);
  return WindowColumn(std::move(column));
}

// Appends one decoded vector to out and leaves its earlier contents in place. Errors name the
// anchor, so a bad record can be found within its bucket.
Result<void, DatasetError> decode_bucket_record(uint64_t anchor, ByteView payload, const VectorCompressor* compressor,
                                                uint32_t dim, std::vector<float>& out) {
  if (compressor != nullptr) {
    auto decoded = compressor->decode_code(payload);
    if (!decoded) return std::unexpected(record_error(anchor, decoded.error()));
    out.insert(out.end(), decoded->begin(), decoded->end());
    return {};
  }
  // Widened to 64 bits before multiplying, so a large dim cannot wrap and match a short payload.
  // With dim 128 the payload must be exactly 512 bytes.
  const uint64_t raw_size = uint64_t{dim} * 4;
  if (payload.size() != raw_size) {
    return std::unexpected(record_error(anchor, text::cat("payload of ", payload.size(), " bytes, expected ", raw_size,
                                                          " (", dim, " float32 components)")));
  }
  // Growing comes after the size check, so a payload of the wrong length leaves out as it was.
  const size_t first = out.size();
  out.resize(first + dim);
  // Components are stored as little-endian float32, so a little-endian host copies the block whole
  // and others convert each component.
  if constexpr (std::endian::native == std::endian::little) {
    // With dim 0 both pointers may be null, which memcpy does not allow even for zero bytes.
    if (raw_size != 0) std::memcpy(out.data() + first, payload.data(), raw_size);
  } else {
    for (uint32_t i = 0; i < dim; ++i) out[first + i] = std::bit_cast<float>(load_le<uint32_t>(payload.data() + 4 * i));
  }
  return {};
}

}  // namespace kelvora::kinds
