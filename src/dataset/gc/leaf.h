// The collector's walks of objects below one index entry: text and SPLADE
// indexes, ItemManifests, Fragment payloads, VideoItems with their Fragment
// indexes, and SpatialBuckets. Each marks what it reaches; what cannot be
// read but can be stepped over becomes a closure gap, anything else ends the
// run with the returned error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "dataset/error.h"
#include "dataset/gc/state.h"
#include "protocol/object_graph.h"
#include "protocol/track/video_item.h"
#include "protocol/registry/registry.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::gc {

// The Track an entry was reached through: its resolved entry (Timeline,
// modality text, kinds) and its parsed modality.
struct TrackContext {
  const ResolvedTrackEntry& entry;
  const ModalityTag& tag;
  const Multihash& timeline() const { return entry.timeline; }
};

// VideoItem address -> the duration it was first referenced with; the
// caller chooses its scope.
using WalkedVideoItems = std::unordered_map<Multihash, uint64_t, AddressHash>;

// A derived text entry whose Track could not be read: its index object is
// walked directly, as a SPLADE index when the modality names one.
void mark_text_index_entry(const Walk& walk, const Multihash& timeline, std::string_view modality,
                           const Multihash& address);
// Marks the PostingPages of the text index at `address`; the index itself
// is the caller's to mark. Unreadable, substituted or undecodable bytes are
// gaps.
void mark_text_index(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address);
// Checks that the SPLADE index at `address` is readable, its own and
// decodable (it names no other object), with the text index gaps.
void mark_splade_index(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address);

// Marks the chunks of the ItemManifest at `address` (not the manifest).
GcResult mark_item_manifest(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                            const Multihash& address);
// Marks one payload a Fragment list names (object_graph::Named::Object or
// ItemManifest), walking a chunked one; `chunked` is set when it was.
GcResult mark_payload(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                      const object_graph::Edge& edge, bool* chunked);
// Marks each Fragment payload, walking chunked ones; `chunked` is set when
// one was.
GcResult mark_fragment_payloads(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                                std::span<const FragmentEntry> entries, bool* chunked = nullptr);
// The same for payloads a Fragment leaf was read into in place.
GcResult mark_fragment_payloads(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                                std::span<const FragmentPayload> payloads, bool* chunked);

// Marks a VideoItem referenced with `duration`, its init segment, its
// Fragment index pages and payloads.
GcResult mark_video_item(const Walk& walk, const TrackContext& track, const Multihash& address, uint64_t duration,
                         WalkedVideoItems& walked);
GcResult mark_video_item_entry(const Walk& walk, const TrackContext& track, const VideoItemKeyEntry& entry,
                               WalkedVideoItems& walked);

// The page of a VideoItem key index at an address, fetched and checked
// against it.
using ReadKeyPage = std::function<Result<VideoItemKeyPage, GcError>(const Multihash&)>;
// Marks what one key leaf names.
using MarkKeyLeaf = std::function<GcResult(const VideoItemKeyPage& leaf)>;
// The breadth-first walk of a paged VideoItem key index (named by `label`):
// bounded by the declared height + 2, marking and reading each page with
// `read`, marking each leaf's VideoItems with `leaf`, ending with exactly the
// declared page and item counts.
GcResult walk_video_item_index(const Walk& walk, std::string_view label, const PagedReference& reference,
                               const ReadKeyPage& read, const MarkKeyLeaf& leaf);

// The page of an IndexPage tree at an address, fetched and decoded.
using ReadTreePage = std::function<Result<IndexPage, GcError>(const Multihash&)>;
// Marks what one leaf names; returns its entry count.
using MarkTreeLeaf = std::function<Result<uint64_t, GcError>(const IndexPage& leaf)>;
// The same walk over a tree of IndexPages (a VideoItem time index or a
// VideoItem's Fragment index), read through the page cursor.
GcResult walk_video_item_pages(const Walk& walk, std::string_view label, const PagedReference& reference,
                               const ReadTreePage& read, const MarkTreeLeaf& leaf);

// A walk's error carried through the page cursor, whose errors are
// DatasetErrors: carry() stores it, take() gives it back once the cursor
// stops (or wraps an error of the cursor's own).
class CarriedError {
 public:
  DatasetError carry(GcError error);
  GcError take(const DatasetError& error);

 private:
  std::optional<GcError> error_;
};

// Marks a SpatialBucket, its rerank sidecar, spatial index, vector
// compressor and, for a reference bucket, the VS objects it names.
GcResult mark_spatial_bucket(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                             const SpatialBucketEntry& entry);

}  // namespace kelvora::gc
