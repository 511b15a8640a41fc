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
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/session/session.h"
#include "protocol/track/track.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

class VectorQueryError {
 public:
  enum class Kind {
    CannotResolveTrackType,
    SessionFailed,
    NoCurrentManifest,
    PagedManifestTracks,
    LeafKindMismatch,
    DescentExceeded,
    TrackNotFound,
    NotSpatialBucketTrack,
    UnsupportedAlgorithm,
    DimMismatch,
    SpatialAlgorithm,
  };

  // One struct per kind, in Kind order (SessionFailed holds the SessionError
  // itself).
  struct CannotResolveTrackType {
    std::string modality;
    std::string detail;
    friend bool operator==(const CannotResolveTrackType&, const CannotResolveTrackType&) = default;
  };
  struct NoCurrentManifest {
    friend bool operator==(const NoCurrentManifest&, const NoCurrentManifest&) = default;
  };
  struct PagedManifestTracks {
    friend bool operator==(const PagedManifestTracks&, const PagedManifestTracks&) = default;
  };
  // The leaf kind's name ("fragment", "time-batch", ...).
  struct LeafKindMismatch {
    std::string found;
    friend bool operator==(const LeafKindMismatch&, const LeafKindMismatch&) = default;
  };
  struct DescentExceeded {
    uint64_t limit = 0;
    friend bool operator==(const DescentExceeded&, const DescentExceeded&) = default;
  };
  // The Timeline as base32 text and the modality text.
  struct TrackNotFound {
    std::string timeline;
    std::string modality;
    friend bool operator==(const TrackNotFound&, const TrackNotFound&) = default;
  };
  // The wire name of the Object kind or index form found.
  struct NotSpatialBucketTrack {
    std::string found;
    friend bool operator==(const NotSpatialBucketTrack&, const NotSpatialBucketTrack&) = default;
  };
  struct UnsupportedAlgorithm {
    std::string algorithm;
    friend bool operator==(const UnsupportedAlgorithm&, const UnsupportedAlgorithm&) = default;
  };
  struct DimMismatch {
    uint32_t dim = 0;
    uint64_t len = 0;
    friend bool operator==(const DimMismatch&, const DimMismatch&) = default;
  };
  struct SpatialAlgorithm {
    std::string text;
    friend bool operator==(const SpatialAlgorithm&, const SpatialAlgorithm&) = default;
  };
  using Fields = std::variant<CannotResolveTrackType, SessionError, NoCurrentManifest, PagedManifestTracks,
                              LeafKindMismatch, DescentExceeded, TrackNotFound, NotSpatialBucketTrack,
                              UnsupportedAlgorithm, DimMismatch, SpatialAlgorithm>;

  VectorQueryError(SessionError e) : fields_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <class F>
  requires(std::is_constructible_v<Fields, F&&> && !std::is_same_v<std::remove_cvref_t<F>, VectorQueryError> &&
           !std::is_same_v<std::remove_cvref_t<F>, SessionError>)
      VectorQueryError(F&& fields)  // NOLINT(google-explicit-constructor)
      : fields_(std::forward<F>(fields)) {}

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  // The fields of kind F (SessionError for SessionFailed); null for an error
  // of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VectorQueryError&, const VectorQueryError&) = default;

 private:
  Fields fields_;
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
