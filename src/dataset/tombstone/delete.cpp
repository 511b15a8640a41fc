/*
 * Deletes anchors by publishing a new Manifest whose registry points at an extended tombstone
 * index. It checks the dataset and the existing registry entry first, builds the new index objects
 * and the child Manifest, stores the objects, and then publishes with a flush hook. The handle's
 * view changes only after the publish succeeds, so a failure at an earlier step leaves it on the
 * old Manifest. Objects stored before a failed publish are not removed here.
 */
#include "dataset/tombstone/delete.h"

#include <utility>

#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/index_update.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/registry_patch.h"
#include "dataset/view_install.h"

namespace kelvora::tombstone {

namespace {

constexpr std::string_view kOperation = "delete";
// Tombstone objects written at once.
constexpr size_t kPutsInFlight = 64;

// Stores one index object under its tombstone key, create-only and staged:
// the flush before the Manifest is published makes every one durable behind
// one barrier and then names them. An object already there holds the same
// bytes.
Result<void, DatasetError> put_object(Connector& connector, const Multihash& address, Bytes bytes) {
  auto put = connector.put(ObjectKey::tombstones(address).to_path(), std::move(bytes),
                           PutPrecondition::create_only_staged());
  if (!put) return std::unexpected(DatasetError::connector("PUT tombstone: ", std::move(put.error())));
  // A create-only put is not expected to report a failed precondition, so that outcome is an
  // error; any other outcome counts as stored.
  if (put->kind() == PutOutcome::Kind::CasFailed) {
    return std::unexpected(DatasetError::connector("unexpected CasFailed on tombstone If-None-Match: *"));
  }
  return {};
}

}  // namespace

void record_head(const ProductKeyMatch& found, const Multihash& head, RegistryEntries& upserts,
                 std::vector<std::string>& removals) {
  // The old key goes in the same patch as the new one. registry_head accepts any prefix and stops
  // at its first match, so two entries side by side could yield the old head.
  if (found.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(found.legacy_key());
  CborValue::Map entry;
  entry.emplace_back(CborValue::text("head"), CborValue::bytes(head.as_bytes()));
  upserts.emplace_back(kRegistryKey, CborValue::map(std::move(entry)));
}

Result<Multihash, DatasetError> delete_anchors(Dataset& dataset, std::span<const uint64_t> anchors,
                                               const std::optional<std::string>& reason) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (anchors.empty()) return std::unexpected(DatasetError::config("delete requires at least one anchor"));
  if (!pinned->current_manifest) {
    return std::unexpected(DatasetError::config("cannot delete from a Dataset that hasn't published a Manifest yet"));
  }
  const LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  const RegistryView registry(head.manifest->registry);
  auto keyed = Registry::entity_key_index(registry);
  if (!keyed) return std::unexpected(DatasetError::protocol(text::cat("invalid entity-key index: ", keyed.error())));
  if (keyed->has_value()) {
    return std::unexpected(DatasetError::config("keyed Dataset requires delete_entity, not anchor-only delete"));
  }
  // A present entry that does not read fails here: taken as "no head", the
  // new index would drop every earlier deletion.
  const std::optional<Multihash> previous = KV_TRY(registry_head(head.manifest->registry));
  const ProductKeyMatch found = KV_TRY(product_key::find_entry(registry, kRegistryKey));

  // Nanoseconds become milliseconds, 5000000000 to 5000. The clock is read once, so every anchor
  // of the call and the index update carry the same time.
  const uint64_t deleted_at = util::now_unix_nanos() / 1000000;
  std::vector<TombstoneEntry> entries;
  entries.reserve(anchors.size());
  for (const uint64_t anchor : anchors) entries.push_back(TombstoneEntry{anchor, deleted_at, reason});
  tombstone_index::PagedUpdate update = KV_TRY(
      tombstone_index::update_paged(std::move(entries), *pinned->connector, pinned->timeline, previous, deleted_at));

  RegistryEntries upserts;
  std::vector<std::string> removals;
  record_head(found, update.head, upserts, removals);
  // Copied before `upserts` is moved into the patch; it is the entry record_head just appended,
  // and the view needs it after the publish.
  const CborValue entry = upserts.back().second;
  RegistryPatch patch = KV_TRY(layer::built(RegistryPatch::create(std::move(upserts), std::move(removals))));
  // Built before the puts, so a patch or Manifest that cannot be made stops the delete with
  // nothing stored.
  Manifest child = KV_TRY(layer::registry_child(dataset, head, kOperation, std::move(patch)));

  KV_TRY(try_for_each_concurrent(update.objects, kPutsInFlight, [&](const std::pair<Multihash, Bytes>& object) {
    return put_object(*pinned->connector, object.first, object.second);
  }));
  // The objects and the Manifest share one flush.
  const auto flush = [&]() -> Result<void, DatasetError> {
    if (auto flushed = pinned->connector->flush(); !flushed) {
      return std::unexpected(DatasetError::connector("flush before publish: ", std::move(flushed.error())));
    }
    return {};
  };
  const Multihash published =
      KV_TRY(dataset.publish_manifest(*head.session, "publish delete manifest", std::move(child), flush));
  // Both fields change in one edit, so the view's Manifest and its tombstone entry stay in step.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.current_manifest = published;
    v.tombstones_entry = entry;
  });
  return published;
}

}  // namespace kelvora::tombstone
