// The query_vector verb: one query vector against one SpatialIndex (one
// table of an embedding modality) gives the SpatialBucket entries worth
// reading. It resolves the modality's Track in the session's current
// Manifest, asks the index's assigner which cells to probe and walks the
// Track (inline, or its index pages level by level) for the entries of those
// cells that overlap the query's time range. Buckets themselves are read by
// query_resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/session/session.h"
#include "protocol/track/track.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

struct VectorQueryErrorSpec {
  KELVORA_ERROR_KINDS(CannotResolveTrackType, SessionFailed, NoCurrentManifest, PagedManifestTracks, LeafKindMismatch,
                      DescentExceeded, TrackNotFound, NotSpatialBucketTrack, UnsupportedAlgorithm, DimMismatch,
                      SpatialAlgorithm);

  KELVORA_ERROR_KIND_STRUCT(CannotResolveTrackType, (std::string, modality), (std::string, detail));
  // The SessionError itself.
  KELVORA_ERROR_KIND_TUPLE(SessionFailed, (SessionError, error));
  // The leaf kind's name ("fragment", "time-batch", ...).
  KELVORA_ERROR_KIND_TUPLE(LeafKindMismatch, (std::string, found));
  KELVORA_ERROR_KIND_TUPLE(DescentExceeded, (uint64_t, limit, 0));
  // The Timeline as base32 text and the modality text.
  KELVORA_ERROR_KIND_STRUCT(TrackNotFound, (std::string, timeline), (std::string, modality));
  // The wire name of the Object kind or index form found.
  KELVORA_ERROR_KIND_TUPLE(NotSpatialBucketTrack, (std::string, found));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedAlgorithm, (std::string, algorithm));
  KELVORA_ERROR_KIND_STRUCT(DimMismatch, (uint32_t, dim, 0), (uint64_t, len, 0));
  KELVORA_ERROR_KIND_TUPLE(SpatialAlgorithm, (std::string, text));
  using Fields =
      std::variant<std::monostate, CannotResolveTrackType, SessionFailed, LeafKindMismatch, DescentExceeded,
                   TrackNotFound, NotSpatialBucketTrack, UnsupportedAlgorithm, DimMismatch, SpatialAlgorithm>;
};

// Converts from its kind's fields and from the SessionError it wraps.
class VectorQueryError : public ErrorFamily<VectorQueryError, VectorQueryErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  template <class F>
  requires requires { F::kKind; }
  VectorQueryError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  VectorQueryError(SessionError e);                               // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(VectorQueryError);
};

namespace query_vector {

// Most index pages one walk may schedule.
inline constexpr uint64_t kMaxPages = 100000;
// Most index page loads in flight during a paged walk.
inline constexpr size_t kPageLoadsInFlight = 32;

// The assigner of the SpatialIndex at `address`, built once per session and
// kept in its object cache under that address.
Result<std::shared_ptr<const SpatialKeyAssigner>, VectorQueryError> cached_assigner(const Session& session,
                                                                                    const Multihash& address,
                                                                                    const SpatialIndex& index);

// The entries of the probed cells whose time extent overlaps [start, end),
// each bucket once: for an inline Track in probe order then Track order, for
// a paged one in tree order (level by level, left to right), the matched
// Tracks taken in ascending order of their addresses. `table` selects the
// entries of one table of a multi-table modality; absent, entries without a
// table id or with table 0 match. Everything is read through the session's
// object cache, verified against its address.
Result<std::vector<SpatialBucketEntry>, VectorQueryError> query_vector(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, const Multihash& spatial_index,
    std::span<const float> query, uint64_t start, uint64_t end, std::optional<uint32_t> table, size_t probe_count,
    uint32_t max_hamming_distance);

}  // namespace query_vector
}  // namespace kelvora
