/*
 * Turns a list of anchors into their exact vectors, returned in the order of the request. The
 * spatial entries of the field's Track are narrowed to buckets whose time span covers a requested
 * anchor, those buckets are read to find each anchor's record, and the record's ordinal gives a
 * byte range in the bucket's sidecar, from which the floats are read. Any anchor that is missing,
 * found twice or without a sidecar fails the whole call, so a result is never partial. Request
 * indexes are carried through every step to restore the order.
 */
#include "dataset/iter/exact_resolve.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "connector/verified_range.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora {

namespace exact_resolve {
namespace {

constexpr size_t kBucketReadsInFlight = 4;

// A requested anchor and its position in the request.
struct Requested {
  TimeAnchor anchor;
  size_t index;
};

// A bucket record holding a requested anchor.
struct Hit {
  // The anchor's index in the caller's list, not in the sorted copy, so results from different
  // buckets can be put together without another lookup.
  size_t request;
  uint32_t ordinal;
};

// One record of a selected bucket, by the bucket's position in the selection.
struct Found {
  size_t bucket;
  uint32_t ordinal;
};

// The ranges to read from one sidecar. `ranges` and `slots` run in parallel and must grow
// together: chunk k of the answer belongs to the request index in slots[k].
struct SidecarRequest {
  Multihash address;
  std::string key;
  std::vector<ByteRange> ranges;
  // The request index each range answers.
  std::vector<size_t> slots;
};

// The first requested anchor at or after `from` (by anchor).
std::vector<Requested>::const_iterator first_at_or_after(const std::vector<Requested>& sorted, TimeAnchor from) {
  // A binary search, so `sorted` must be ordered by anchor. It returns end() when every requested
  // anchor lies before `from`, which callers have to test before dereferencing.
  return std::ranges::lower_bound(sorted, from, {}, &Requested::anchor);
}

// The records of the bucket `entry` names whose anchors are requested, in
// record order.
Result<std::vector<Hit>, DatasetError> read_bucket(Connector& connector, const Multihash& timeline,
                                                   const ModalityTag& tag, const SpatialBucketEntry& entry,
                                                   const std::vector<Requested>& sorted) {
  const std::string key = ObjectKey::spatial_bucket(timeline, tag, entry.spatial_key, entry.bucket_address).to_path();
  const Bytes bytes = KV_TRY(fetch::read_bucket_object(connector, key, entry.bucket_address, "GET bucket"));
  auto bucket = SpatialBucket::decode(bytes);
  if (!bucket) return std::unexpected(DatasetError::protocol("decode bucket: ", bucket.error()));

  std::vector<Hit> hits;
  // record_count is a 32-bit field: every ordinal fits.
  for (size_t i = 0; i < bucket->records.size(); ++i) {
    const TimeAnchor anchor = bucket->records[i].time_anchor;
    const auto it = first_at_or_after(sorted, anchor);
    if (it != sorted.end() && it->anchor == anchor) hits.push_back(Hit{it->index, static_cast<uint32_t>(i)});
  }
  return hits;
}

// Lists where an ambiguous anchor was found, for the error message; `bucket` in each entry must
// index the same selection that is passed in.
std::string list_hits(const std::vector<Found>& found, const std::vector<const SpatialBucketEntry*>& selected) {
  std::string out;
  for (const Found& f : found) {
    if (!out.empty()) out.append(", ");
    out.append(text::cat("bucket ", selected[f.bucket]->bucket_address.to_base32(), " ordinal ", f.ordinal));
  }
  return out;
}

}  // namespace

Result<std::vector<ResolvedAnchor>, DatasetError> resolve_anchors(const Dataset& dataset, std::string_view field,
                                                                  std::span<const TimeAnchor> anchors) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (anchors.empty()) return std::unexpected(DatasetError::config("no anchors to resolve"));
  std::vector<Requested> sorted;
  sorted.reserve(anchors.size());
  for (size_t i = 0; i < anchors.size(); ++i) sorted.push_back(Requested{anchors[i], i});
  // Sorting puts equal anchors side by side, so comparing neighbours finds any repeat. The
  // original index travels with each anchor, and the lookups below depend on this order.
  std::ranges::sort(sorted, {}, &Requested::anchor);
  if (std::ranges::adjacent_find(sorted, {}, &Requested::anchor) != sorted.end()) {
    return std::unexpected(DatasetError::config(
        "the requested anchor list repeats an anchor; each must appear once so every per-anchor fact names one "
        "record"));
  }

  const SchemaField* declared = pinned->schema.field(field);
  if (declared == nullptr) return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " not declared")));
  const auto* embedding = declared->kind.get<FieldKind::Embedding>();
  if (embedding == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " is not an Embedding field")));
  }
  const uint64_t record_size = uint64_t{embedding->dim} * 4;

  if (!pinned->current_manifest) return std::unexpected(DatasetError::config("dataset has no current manifest"));
  const ResolvedField bound = KV_TRY(resolve_field(*pinned, field, UnboundField::Field));
  const ModalityTag& tag = bound.modality;
  // A FieldTrack always carries its bound Track's address, so the handle
  // has no field bound to no Track.
  const Multihash& track = bound.binding.track;

  const std::vector<SpatialBucketEntry> entries = KV_TRY(fetch::walk_spatial_track(dataset, track, tag));
  // Holds pointers into `entries`, which must not be changed or destroyed while the selection is
  // in use.
  std::vector<const SpatialBucketEntry*> selected;
  for (const SpatialBucketEntry& e : entries) {
    // The span is half-open, and only the first requested anchor from its start needs testing. For
    // anchors 10 and 50, a bucket over [20, 40) finds 50, which is past its end, and is skipped;
    // one over [40, 60) is selected.
    const auto it = first_at_or_after(sorted, e.t_start);
    if (it != sorted.end() && it->anchor < e.t_end) selected.push_back(&e);
  }

  Connector& connector = *pinned->connector;
  auto read = try_map_concurrent(selected, kBucketReadsInFlight, [&](const SpatialBucketEntry* e) {
    return read_bucket(connector, pinned->timeline, tag, *e, sorted);
  });
  if (!read) return std::unexpected(std::move(read.error()));

  // Hits by request index, in selection order and then record order.
  std::vector<std::vector<Found>> found(anchors.size());
  // Relies on result b belonging to selected[b]: the same number is stored as the bucket and later
  // used to look up its sidecar and address.
  for (size_t b = 0; b < read->size(); ++b) {
    for (const Hit& h : (*read)[b]) found[h.request].push_back(Found{b, h.ordinal});
  }
  // After this loop each anchor has exactly one record, which is what makes the plain front()
  // below valid.
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (found[i].empty()) {
      return std::unexpected(
          DatasetError::config(text::cat("anchor ", anchors[i], " is not present in field ", echo_quoted(field), "")));
    }
    if (found[i].size() > 1) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", anchors[i], " resolves to ", found[i].size(), " records (",
                    list_hits(found[i], selected), "); every per-anchor fact would name an unspecified one of them")));
    }
  }

  // One request per sidecar, in order of first use; each keeps its ranges in
  // request order.
  std::vector<SidecarRequest> requests;
  std::unordered_map<Multihash, size_t> by_sidecar;
  for (size_t i = 0; i < anchors.size(); ++i) {
    const Found hit = found[i].front();
    const std::optional<Multihash>& sidecar = selected[hit.bucket]->rerank_storage_hash;
    if (!sidecar) {
      return std::unexpected(DatasetError::config(text::cat(
          "anchor ", anchors[i], " is in a bucket with no rerank sidecar, so it has no exact vector to query with")));
    }
    auto range = VectorStorage::record_range(hit.ordinal, record_size);
    if (!range) return std::unexpected(DatasetError::protocol(range.error()));
    const auto [start, end] = *range;
    // An empty or reversed range is refused here, before anything is requested from a sidecar.
    if (end <= start) {
      return std::unexpected(DatasetError::config("bad sidecar range: ", ConnectorError::invalid_range(start, end)));
    }
    // The map stores the index the new request is about to get. If three anchors use sidecars A, B
    // and A, request 0 is A with slots 0 and 2, request 1 is B with slot 1, and each sidecar is
    // asked once for all its ranges.
    auto [at, created] = by_sidecar.try_emplace(*sidecar, requests.size());
    if (created) {
      requests.push_back(
          SidecarRequest{*sidecar, ObjectKey::vectors(pinned->timeline, tag, *sidecar).to_path(), {}, {}});
    }
    requests[at->second].ranges.push_back(ByteRange{start, end});
    requests[at->second].slots.push_back(i);
  }

  // Filled sidecar by sidecar, so not in request order; the optional shows which places are still
  // empty.
  std::vector<std::optional<ResolvedAnchor>> slots(anchors.size());
  for (const SidecarRequest& r : requests) {
    const std::string vs = r.address.to_base32();
    auto chunks = verified_range::get_verified_ranges(connector, r.key, r.address, r.ranges);
    if (!chunks) {
      return std::unexpected(
          dataset::connector_or_protocol_context(text::cat("verified multi-range GET sidecar ", vs), chunks.error()));
    }
    // Must hold before the loop, which uses the chunk's position as an index into `slots`.
    if (chunks->size() != r.ranges.size()) {
      return std::unexpected(DatasetError::protocol(
          text::cat("sidecar ", vs, " returned ", chunks->size(), " ranges for ", r.ranges.size(), " records")));
    }
    for (size_t k = 0; k < chunks->size(); ++k) {
      const Bytes& chunk = (*chunks)[k];
      // The decoded vector takes its length from the chunk, so a wrong size would otherwise yield
      // a vector that doesn't have the field's dim.
      if (chunk.size() != record_size) {
        return std::unexpected(DatasetError::protocol(
            text::cat("sidecar ", vs, " returned ", chunk.size(), " bytes for a ", record_size, "-byte record")));
      }
      const size_t slot = r.slots[k];
      slots[slot].emplace(ResolvedAnchor{anchors[slot], vector::f32_from_le_bytes(chunk.view())});
    }
  }

  std::vector<ResolvedAnchor> out;
  out.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // Keeps the dereference below valid and makes an unfilled place an error instead of a shorter
    // result whose entries no longer line up with the request.
    if (!slots[i]) {
      return std::unexpected(DatasetError::protocol(text::cat("verified sidecar result ", i, " was not populated")));
    }
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

}  // namespace exact_resolve
}  // namespace kelvora
