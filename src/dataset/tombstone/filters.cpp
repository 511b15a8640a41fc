/*
 * Answers which anchors are deleted in the Manifest a view points at, as a full set, a range, a
 * list of candidates or a single anchor. The queries load the Manifest, find the tombstone index
 * head in its registry, and prefer cached answers before reading the index. The caches belong to
 * the shared dataset state, which can be at a different Manifest than the view, so they are used
 * only when the addresses match. An absent head means nothing is deleted, while an entry that
 * cannot be read is an error.
 */
#include "dataset/tombstone/filters.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/read.h"
#include "dataset/view.h"

namespace kelvora {

namespace tombstone {

namespace {

// Compares from the first dot on, so the prefix is free: `kelvora.tombstones` matches,
// `a.b.tombstones` gives `.b.tombstones` and does not, nor does `tombstones` without a dot.
bool is_tombstones_key(std::string_view key) {
  const size_t dot = key.find('.');
  return (dot == std::string_view::npos ? key : key.substr(dot)) == ".tombstones";
}

DatasetError malformed(std::string_view key, std::string_view what) {
  return DatasetError::protocol(text::cat("tombstone registry entry `", key, "` is malformed: ", what));
}
DatasetError malformed(std::string_view key, std::string_view what, ErrorValue cause) {
  return DatasetError::protocol(text::cat("tombstone registry entry `", key, "` is malformed: ", what),
                                std::move(cause));
}

}  // namespace

Result<std::optional<Multihash>, DatasetError> registry_head(const ManifestFields& registry) {
  const auto entry =
      std::find_if(registry.begin(), registry.end(), [](const auto& e) { return is_tombstones_key(e.first); });
  if (entry == registry.end()) return std::optional<Multihash>();
  const CborValue::Map* map = entry->second.as_map();
  if (map == nullptr) return std::unexpected(malformed(entry->first, "its value is not a CBOR map"));
  for (const auto& [key, value] : *map) {
    const std::string* name = key.as_text();
    if (name == nullptr || *name != "head") continue;
    const std::vector<uint8_t>* bytes = value.as_bytes();
    if (bytes == nullptr) return std::unexpected(malformed(entry->first, "`head` is not a byte string"));
    auto head = Multihash::from_bytes(*bytes);
    if (!head) return std::unexpected(malformed(entry->first, "`head`: ", head.error()));
    return std::optional<Multihash>(*head);
  }
  // A map without `head` reads as no index, the same as a missing entry.
  return std::optional<Multihash>();
}

}  // namespace tombstone

// --- Point cache ------------------------------------------------------------

PoisonMutex<TombstonePointCache::Entries>::Guard TombstonePointCache::lock() {
  auto guard = entries_.lock();
  if (!guard) panic("tombstone point cache");
  return std::move(*guard);
}

// Empty means not recorded, which differs from a recorded false (known to be live).
std::optional<bool> TombstonePointCache::lookup(uint64_t anchor) {
  auto guard = lock();
  const auto it = guard->answers.find(anchor);
  if (it == guard->answers.end()) return std::nullopt;
  return it->second;
}

// `order` lists each key of `answers` once, so both have the same size. Recording a known anchor
// therefore changes only its answer and keeps its age; recording a 4097th anchor pushes the size
// past 4096 and evicts the front.
void TombstonePointCache::record(uint64_t anchor, bool tombstoned) {
  auto guard = lock();
  auto [it, inserted] = guard->answers.try_emplace(anchor, tombstoned);
  if (!inserted) {
    it->second = tombstoned;
    return;
  }
  guard->order.push_back(anchor);
  if (guard->order.size() > kCapacity) {
    guard->answers.erase(guard->order.front());
    guard->order.pop_front();
  }
}

size_t TombstonePointCache::size() { return lock()->answers.size(); }

// --- Filters ----------------------------------------------------------------

namespace {

using SharedSet = std::shared_ptr<const TombstoneSet>;

SharedSet shared(TombstoneSet set) { return std::make_shared<const TombstoneSet>(std::move(set)); }

}  // namespace

Dataset::TombstoneCaches Dataset::tombstone_caches() const { return tombstone_caches(*view()); }

// Taken from one snapshot, so the address names the Manifest these caches belong to. Callers must
// compare it with the one they loaded before using either cache.
Dataset::TombstoneCaches Dataset::tombstone_caches(const DatasetView& view) {
  const DatasetState state = view.state->snapshot(view.current_manifest);
  return TombstoneCaches{state.manifest_address, state.tombstones, state.tombstone_point_cache};
}

Result<SharedSet, DatasetError> Dataset::tombstones() const { return tombstones(*view()); }

Result<SharedSet, DatasetError> Dataset::tombstones(const DatasetView& view) {
  const CurrentManifest current = KV_TRY(load_current_manifest(view));
  const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(current.manifest->registry));
  const auto read = [&]() -> Result<SharedSet, DatasetError> {
    // The empty set is a real answer and is cached like one that was read.
    if (!head) return shared(TombstoneSet());
    return shared(KV_TRY(tombstone_index::read_all_future(*view.connector, *head, view.timeline, AnchorFilter::all())));
  };
  const TombstoneCaches caches = tombstone_caches(view);
  // The state may have moved on to another view's Manifest since the load:
  // its cell is then not this Manifest's to fill.
  if (caches.manifest_address != current.address) return read();
  if (SharedSet set = caches.cell->get()) return set;
  return caches.cell->get_or_init(read);
}

Result<SharedSet, DatasetError> Dataset::tombstones_in_range(uint64_t start, uint64_t end) const {
  return tombstones_in_range(*view(), start, end);
}

Result<SharedSet, DatasetError> Dataset::tombstones_in_range(const DatasetView& view, uint64_t start, uint64_t end) {
  if (start >= end) return shared(TombstoneSet());
  const CurrentManifest current = KV_TRY(load_current_manifest(view));
  const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(current.manifest->registry));
  // A full set already in the cell is cut to the range. The partial set read below is not put in
  // the cell, since later callers would take it for the full one.
  if (const TombstoneCaches caches = tombstone_caches(view); caches.manifest_address == current.address) {
    if (SharedSet set = caches.cell->get()) return shared(set->in_range(start, end));
  }
  if (!head) return shared(TombstoneSet());
  return shared(
      KV_TRY(tombstone_index::read_all_future(*view.connector, *head, view.timeline, AnchorFilter::range(start, end))));
}

Result<TombstoneSet, DatasetError> Dataset::tombstoned_among(std::span<const uint64_t> candidates) const {
  return tombstoned_among(*view(), candidates);
}

Result<TombstoneSet, DatasetError> Dataset::tombstoned_among(const DatasetView& view,
                                                             std::span<const uint64_t> candidates) {
  if (candidates.empty()) {
    // The set itself is not needed; loading it makes a malformed entry or failed read show up for
    // an empty list too.
    KV_TRY(tombstones(view));
    return TombstoneSet();
  }
  std::vector<uint64_t> sorted;
  // Only unsorted input is copied. `candidates` then points into `sorted`, which is therefore
  // declared outside the block. Both paths below get anchors in ascending order, repeats kept.
  if (!std::is_sorted(candidates.begin(), candidates.end())) {
    sorted.assign(candidates.begin(), candidates.end());
    std::sort(sorted.begin(), sorted.end());
    candidates = sorted;
  }
  const CurrentManifest current = KV_TRY(load_current_manifest(view));
  const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(current.manifest->registry));
  const TombstoneCaches caches = tombstone_caches(view);
  if (caches.manifest_address == current.address) {
    if (SharedSet set = caches.cell->get()) {
      TombstoneSetBuilder hits;
      for (const uint64_t anchor : candidates) {
        if (set->contains(anchor)) hits.add(anchor);
      }
      return std::move(hits).finish();
    }
  }
  if (!head) return TombstoneSet();
  return tombstone_index::read_all(*view.connector, view.cache.get(), *head, view.timeline,
                                   AnchorFilter::anchors(candidates));
}

Result<bool, DatasetError> Dataset::is_tombstoned(uint64_t anchor) const { return is_tombstoned(*view(), anchor); }

Result<bool, DatasetError> Dataset::is_tombstoned(const DatasetView& view, uint64_t anchor) {
  // No half-open range holds the largest anchor: ask the full set.
  if (anchor == UINT64_MAX) return KV_TRY(tombstones(view))->contains(anchor);
  const CurrentManifest current = KV_TRY(load_current_manifest(view));
  const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(current.manifest->registry));
  TombstoneCaches caches = tombstone_caches(view);
  // Clearing both pointers makes the cache steps below do nothing when the state is at another
  // Manifest.
  if (caches.manifest_address != current.address) caches = TombstoneCaches{};
  if (caches.cell) {
    if (SharedSet set = caches.cell->get()) return set->contains(anchor);
  }
  if (caches.points) {
    if (const std::optional<bool> known = caches.points->lookup(anchor)) return *known;
  }
  bool answer = false;
  if (head) {
    const TombstoneSet found = KV_TRY(tombstone_index::read_all_future(*view.connector, *head, view.timeline,
                                                                       AnchorFilter::range(anchor, anchor + 1)));
    answer = found.contains(anchor);
  }
  // Live answers are recorded too, including those given without a read because there is no head.
  if (caches.points) caches.points->record(anchor, answer);
  return answer;
}

}  // namespace kelvora
