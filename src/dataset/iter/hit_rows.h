// The rows of a partition-road vector query: for each ranked hit, the
// queried field's vector and the values the row holds in the projected
// media, scalar and typed-array fields, cut into batches in rank order.
// Values are fetched only for the hit anchors and every stored byte is
// checked against the address that names it. A media object missing from
// the store leaves its cell absent; every other failed or refused read ends
// the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/batch.h"
#include "dataset/iter/rerank.h"

namespace kelvora {

class Dataset;
struct DatasetView;
class ModalityTag;
struct FragmentEntry;
struct VectorCompressor;

namespace iter {

// The tag text of the queried field's vector cells.
inline constexpr std::string_view kHitVectorTag = "kelvora.lsh-cosine";

// The hits of `field` (best first) as batches of at most `batch_size` rows,
// in rank order. A cold candidate's payload is decoded with `compressor`
// when one is given; hot candidates and uncompressed fields carry raw
// little-endian f32. `fields`, when present, names the projected fields
// (names the Schema does not declare are ignored); the queried field's
// vector column is always there. No hits: no batches, nothing read.
// Rows are read through `view`, a view of `dataset` pinned for the whole
// read; the form without one pins the installed view.
Result<std::vector<Batch>, DatasetError> materialise_hits(
    const Dataset& dataset, std::span<const ScoredCandidate> hits, std::string_view field,
    const VectorCompressor* compressor, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields);
Result<std::vector<Batch>, DatasetError> materialise_hits(
    const Dataset& dataset, const DatasetView& view, std::span<const ScoredCandidate> hits, std::string_view field,
    const VectorCompressor* compressor, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields);

// The bytes of one media record of a field stored under `modality`: its
// ItemManifest reassembled, its verified range of a FragmentPack (length 0:
// empty, nothing read), or its whole object checked against its address.
// None when the object (or ItemManifest) is not in the store.
Result<std::optional<Bytes>, DatasetError> read_media_record(const Dataset& dataset, const ModalityTag& modality,
                                                             const FragmentEntry& entry);
Result<std::optional<Bytes>, DatasetError> read_media_record(const DatasetView& view, const ModalityTag& modality,
                                                             const FragmentEntry& entry);

}  // namespace iter
}  // namespace kelvora
