// The image, audio and video field path of a cold append: each payload is
// stored as a content-addressed Fragment object (whole with its Bao
// outboard, cut into chunks listed by an ItemManifest, or packed with its
// neighbours into one FragmentPack), one FragmentEntry per payload grows the
// field's Fragment index (inline, or copy-on-write when paged), and the new
// index pages and Track are written at once. Nothing refers to the objects
// until a Manifest that binds the Track is published.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "dataset/write_queue.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"

namespace kelvora {

// One payload of the field and its extent (the sample's anchor and the
// anchor + 1).
struct FragmentItem {
  // Shared, never copied but into a pack.
  Bytes payload;
  uint64_t t_start = 0;
  uint64_t t_end = 0;
};

// Everything one field task needs; owned by the task.
struct FragmentFieldJob {
  // A pack never grows past this many bytes, so that every pack_offset fits
  // its 32 bits; a payload larger than this alone is a pack of its own.
  static constexpr uint64_t kMaxPackBytes = UINT32_MAX;

  std::string field;
  // The field Track's modality.
  BindingModality modality;
  std::optional<uint64_t> chunk_size;
  // At least 1; absent, 0 and 1 are handed on as 1.
  uint32_t pack_items = 1;
  Multihash timeline;
  // The field's payloads of the batch, in sample order.
  std::vector<FragmentItem> items;
  // The field's current binding, which the new Track is checked against.
  ResolvedTrackEntry resolved;
  // The current Track's index: an inline Fragment list or a paged tree.
  ObjectIndex object_index = TrackEntries(std::vector<FragmentEntry>{});
  ResolvedTrackEntry::Coverage coverage;
  ConnectorHandle connector;
  // The most bytes one pack holds (kMaxPackBytes; smaller only in tests).
  uint64_t pack_byte_limit = kMaxPackBytes;
};

// What the cold append binds for a grown field.
struct FragmentFieldOutcome {
  std::string field;
  // The new Track's address.
  Multihash track;
  Multihash timeline;
  BindingModality modality;
  // The modality's default TrackKind word.
  std::string kind;
  std::string role = "base";
  ResolvedTrackEntry::Coverage coverage;

  // The field's binding in the handle after the append (media fields have
  // no index).
  FieldTrack field_track() const { return FieldTrack{track, modality, FieldIndexEntry::None{}}; }
};

namespace append {

// Stores the job's payloads and grows the field's Track. Nothing (no write
// at all) when the job has no items. Units run at most 64 at once and all to
// their end; the first failure in completion order is the result. `guard`
// (label "append") is armed before every write.
Result<std::optional<FragmentFieldOutcome>, DatasetError> append_fragment_field(FragmentFieldJob job,
                                                                                DrainGuard& guard);

// Stores one payload whole (no chunk size) or as chunks and an
// ItemManifest, and returns its entry.
Result<FragmentEntry, DatasetError> write_fragment_item(const FragmentItem& item, std::optional<uint64_t> chunk_size,
                                                        const Multihash& timeline, const ModalityTag& modality,
                                                        Connector& connector, DrainGuard& guard);

// Writes the planned index pages of a Fragment Track, one after another,
// create-only under the Track's index key; a page whose bytes do not hash to
// the address the tree names is refused before it is written.
Result<void, DatasetError> write_index_pages(std::vector<pager::PageBody> pages, const Multihash& timeline,
                                             const ModalityTag& modality, DrainGuard& guard);

// The run lengths of the packed layout over payloads of `sizes`, in order:
// up to `pack_items` consecutive payloads per run, a run ending before its
// byte total would pass `byte_limit`. Every run holds at least one payload.
std::vector<size_t> plan_pack_runs(std::span<const uint64_t> sizes, uint32_t pack_items, uint64_t byte_limit);

}  // namespace append
}  // namespace kelvora
