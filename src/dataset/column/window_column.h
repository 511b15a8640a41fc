// What a window read of one field yields: the column a field serves (its
// stored modality and cell parameters) and its values in the window, as the
// field's kind keeps them until batches are cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "dataset/batch.h"
#include "dataset/schema.h"

namespace kelvora::column {

// A field a window read serves, as the Schema declares it.
struct ColumnSpec {
  std::string name;
  // The modality its objects are stored under.
  ModalityTag modality;
  // The cells the column holds: Image, Audio or Video for media fields,
  // Vector for embeddings, Scalar for scalars.
  CellValue::Kind cell_kind = CellValue::Kind::Image;
  // Scalar fields.
  ScalarValueType value_type = ScalarType::Int;
  // Embedding fields.
  uint32_t dim = 0;
  std::string algorithm;
};

using Anchors = std::vector<uint64_t>;

// The in-window vectors of one bucket, in stored order.
struct BucketVectors {
  // The entry's position in the Track.
  size_t ordinal = 0;
  Anchors anchors;
  std::vector<std::vector<float>> vectors;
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

// Where one anchor's payload of a media field lies.
struct FragmentRef {
  // The payload is [pack_offset, pack_offset + byte_size) of a FragmentPack.
  bool packed = false;
  uint32_t pack_offset = 0;
  uint64_t byte_size = 0;
  // The pack when packed, else the payload's own object or its ItemManifest.
  Multihash address;
  // `address` names an ItemManifest of chunks (whatever `packed` says).
  bool chunked = false;
};

// One media field of a scan: its stored modality and the reference of every
// anchor that has a payload.
struct MediaFieldRefs {
  std::string name;
  ModalityTag modality;
  std::unordered_map<uint64_t, FragmentRef> refs;
  // The Track's objects are keyed by the minute their anchor falls in (a
  // CMAF-ingested Track, which names an initialization segment), else by 0.
  bool time_bucketed = false;
};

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

// One field's values in a window: media fragment references, embedding
// vectors or scalar values.
using WindowColumn = std::variant<MediaFieldRefs, EmbeddingColumn, ScalarColumn>;

}  // namespace kelvora::column
