// The anchor listing: every time anchor a dataset's Tracks hold in a window,
// read from Track descriptors, index pages and bucket anchor lists only, with
// tombstoned anchors removed. Count, list and distinct-anchor queries are all
// this one walk. Also the pairing of one field's byte payloads in an append
// batch with the anchors the append stores them under.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"

namespace kelvora {

class Dataset;
struct Sample;

namespace iter {

// Spacing of the anchors an append gives samples without explicit ones.
inline constexpr uint64_t kSynthesizedAnchorStep = 1000;

// The anchors a with start_ns <= a < end_ns (unsigned) over the Tracks of
// the Schema's fields, or of those named in `fields` (an empty set selects
// none; unknown names are ignored), plus the hot-overlay anchors of every
// scalar field, minus tombstones; ascending and distinct. A negative
// start_ns is Config before anything is read; end_ns <= start_ns lists
// nothing. Any failure ends the walk and returns only the error.
Result<std::vector<uint64_t>, DatasetError> list_anchors(const Dataset& dataset, int64_t start_ns, uint64_t end_ns,
                                                         const std::optional<FieldNameSet>& fields);

// The anchors a with start <= a < end that the Tracks of the named fields
// hold, tombstoned ones included and hot-overlay values excluded, each with
// the field holding it; ascending. Fields without time anchors hold none.
Result<std::vector<std::pair<uint64_t, std::string>>, DatasetError> held_anchors(const Dataset& dataset,
                                                                                 uint64_t start, uint64_t end,
                                                                                 const FieldNameSet& fields);

}  // namespace iter

namespace append {

// The (anchor, payload) pairs of `field` in `samples`, in sample order. Each
// sample counts in the position p, but only array, image, audio and video
// values yield a pair; their payload moves into the pair without a copy.
// The anchor is the sample's explicit one when `use_explicit_anchors` is
// set, else base + 1000 * p. Every anchor is checked before any payload
// moves: one past 2^64 - 1, or a missing explicit anchor, is Config naming
// the sample and leaves `samples` untouched.
Result<std::vector<std::pair<uint64_t, Bytes>>, DatasetError> collect_explicit_anchors(
    std::span<Sample> samples, std::string_view field, bool use_explicit_anchors,
    std::span<const std::optional<uint64_t>> explicit_anchors, uint64_t base);

}  // namespace append
}  // namespace kelvora
