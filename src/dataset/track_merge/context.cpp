/*
 * Loads the Tracks a union-merge starts from and stages the Tracks and pages it produces.
 * load_track turns a Manifest entry into a decoded Track with its kinds and parsed tag, and
 * resolved_entry later combines those with the entry again without another lookup. The queue
 * functions hand encoded bytes to the WriteQueue and work with the content address it returns.
 * Each step that can fail returns a DatasetError, and the first failure ends that step.
 */
#include "dataset/track_merge/context.h"

#include <string>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora {

// The dataset, the three Manifests and the queue are kept as references and must outlive the
// context; the view and the ledger are held by shared ownership. The registries are resolved once
// here, so later loads can reuse them.
UnionMergeContext::UnionMergeContext(const Dataset& dataset_, const Manifest& trunk_, const Manifest& branch_,
                                     const Manifest& base_, std::shared_ptr<PageLedger> ledger_, WriteQueue& queue_)
    : dataset(dataset_),
      view(dataset_.view()),
      trunk(trunk_),
      branch(branch_),
      base(base_),
      trunk_registry(ResolvedRegistry::build(trunk_.registry)),
      branch_registry(ResolvedRegistry::build(branch_.registry)),
      base_registry(ResolvedRegistry::build(base_.registry)),
      ledger(std::move(ledger_)),
      queue(queue_) {}

namespace track_merge {

namespace {

// The modality text as a tag; Protocol "modality `{}`: {}" when malformed.
Result<ModalityTag, DatasetError> parse_modality(std::string_view modality) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), tag.error()));
  return std::move(*tag);
}

}  // namespace

Result<LoadedTrack, DatasetError> load_track(const DatasetView& view, const ResolvedRegistry& registry,
                                             const TrackEntry& entry) {
  // Parsed before anything is fetched, so a malformed modality costs no read.
  const ModalityTag tag = KV_TRY(parse_modality(entry.modality));
  const std::string address = entry.address.to_base32();
  // The key uses the entry's own Timeline, not the view's.
  const std::string key = ObjectKey::track(entry.timeline, tag, entry.address).to_path();
  auto got = object_read::get(*view.connector, key, entry.address, ReadPolicy{"track"});
  if (!got) {
    // A failed read is either a connector error or a hash mismatch. The connector case must return
    // first, since the code after it dereferences mismatch().
    if (const ConnectorError* e = got.error().connector()) {
      return std::unexpected(DatasetError::connector(text::cat("GET track ", address, ": "), *e));
    }
    return std::unexpected(DatasetError::protocol(text::cat(
        "Track ", address, " fetched from its own address hashed to ", got.error().mismatch()->actual.to_base32(),
        "; the backend returned bytes that are not the Object the Manifest names")));
  }
  // The registry has to be that of the Manifest holding the entry, because the kinds found here
  // steer the decoding and are kept in the LoadedTrack.
  auto resolved = ResolvedTrackEntry::from_entry(registry, entry, tag);
  if (!resolved) {
    return std::unexpected(DatasetError::protocol(
        text::cat("cannot resolve a type for Track ", address, " (modality `", entry.modality, "`): "),
        resolved.error()));
  }
  // object_read::get has just checked these bytes against the address.
  auto track = Track::decode_hash_checked(*resolved, got->view());
  if (!track) return std::unexpected(DatasetError::protocol(text::cat("decode track ", address, ": "), track.error()));
  return LoadedTrack{std::move(*track), resolved->track_kind, resolved->object_kind, tag};
}

ResolvedTrackEntry resolved_entry(const TrackEntry& entry, const LoadedTrack& loaded, const Multihash& timeline) {
  // The values are positional and must follow the field order of ResolvedTrackEntry. The timeline
  // argument takes the place of entry.timeline, which is not consulted.
  return ResolvedTrackEntry{entry.modality, loaded.tag,        entry.kind,        entry.coverage,
                            entry.address,  timeline,          loaded.track_kind, loaded.object_kind};
}

Result<MergedTrack, DatasetError> queue_track(const Dataset& dataset, const Track& track, const ModalityTag& modality,
                                              WriteQueue& queue) {
  std::vector<uint8_t> bytes = KV_TRY(dataset.encode_track(track));
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(track.timeline, modality)));
  // The coverage is copied from the Track unchecked, so the caller must already have made t_max
  // greater than t_min, as valid_coverage does.
  return MergedTrack{address, track.t_min, track.t_max};
}

Result<void, DatasetError> queue_merged_pages(WriteQueue& queue, std::span<const pager::PageBody> pages,
                                              const Multihash& timeline, const ModalityTag& modality) {
  const QueuedKey key = QueuedKey::index_page(timeline, modality);
  for (const pager::PageBody& page : pages) {
    // The pages belong to the caller and are only viewed here, so the queue gets its own copy of
    // the bytes.
    const Multihash queued = KV_TRY(queue.queue_put(Bytes::copy_from(page.bytes), key));
    // The tree refers to its pages by address; a page staged under another hash would leave that
    // reference pointing at nothing this call queued.
    if (queued != page.address) {
      return std::unexpected(DatasetError::protocol(text::cat("Fragment Index Page queued at ", queued.to_base32(),
                                                              " but the tree names it ", page.address.to_base32())));
    }
  }
  return {};
}

}  // namespace track_merge
}  // namespace kelvora
