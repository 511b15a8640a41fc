// Commit: the staged Tracks of a handle swapped into a child of the Ref's
// head, queued objects flushed, the child published by compare-and-swap.
#include <map>
#include <string>

#include "dataset/dataset.h"
#include "dataset/text.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"

namespace kelvora {

Result<void, DatasetError> Dataset::commit() {
  WriteQueue queue("commit");
  return commit_staged("commit", nullptr, queue, std::nullopt);
}

Result<void, DatasetError> Dataset::commit_entity(RegistryPatch patch, WriteQueue& queue,
                                                  const Multihash& entity_key_index) {
  return commit_staged("entity", &patch, queue, entity_key_index);
}

Result<void, DatasetError> Dataset::commit_staged(std::string_view operation, const RegistryPatch* patch,
                                                  WriteQueue& queue, const std::optional<Multihash>& entity_key_index) {
  if (staged_tracks.empty() && patch == nullptr) return {};

  const LineageHead head = KV_TRY(lineage_head(operation));
  // Fields in byte order of their names.
  std::map<std::string_view, const StagedTrack*> staged;
  for (const auto& [key, record] : staged_tracks) staged.emplace(record.field ? *record.field : key, &record);

  auto parent = Manifest::verify_address(head.manifest, head.head);
  if (!parent) return std::unexpected(DatasetError::build(std::move(parent.error())));
  auto builder = LineageBuilder::from_parent(*parent, publisher.writer_string(operation), util::now_unix_nanos());
  if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  const LineageContainer* container = head.manifest->tracks.as_lineage();

  for (const auto& [field, record] : staged) {
    const auto base = published_bases.find(field);
    if (base == published_bases.end()) {
      return std::unexpected(DatasetError::protocol(
          text::cat("commit: field `", field,
                    "` has a staged Track but no recorded published base; the stage that produced it did not run "
                    "under a bound session")));
    }
    const TrackBindingRecord& b = base->second;
    const std::span<const TrackEntry> active =
        container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
    const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, "commit"));
    if (bound->timeline != b.timeline || bound->field != b.field || bound->modality != b.modality ||
        bound->address != b.track) {
      return std::unexpected(DatasetError::protocol(
          text::cat("commit: field `", field, "`'s staged work grows the version at ", b.track.to_base32(),
                    " but the Manifest now binds ", bound->address.to_base32(),
                    "; publishing it would discard the bound version (stale handle? reopen and retry)")));
    }
    if (record->track == b.track) continue;
    auto entry = TrackEntry::create(b.timeline, b.field, b.modality, record->track);
    if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
    auto kinded = std::move(*entry).with_kind(bound->kind, record->coverage.first, record->coverage.second);
    if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));
    builder = std::move(*builder).replace_active_binding(BindingRef{b.field, b.timeline, b.modality, b.track},
                                                         std::move(*kinded));
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  if (patch != nullptr) {
    builder = std::move(*builder).apply_registry_patch(*patch);
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  if (entity_key_index) {
    builder = lineage::entity_key_mode(std::move(*builder), *entity_key_index);
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  auto child = std::move(*builder).finish();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  KV_TRY(queue.flush(*connector));
  const Multihash published =
      KV_TRY(publish_manifest(*head.session, text::cat(operation, ": publish"), std::move(*child)));
  current_manifest = published;
  staged_tracks.clear();
  published_bases.clear();
  return {};
}

}  // namespace kelvora
