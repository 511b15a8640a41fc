/*
 * Keeps one sorted key index per Dataset and serves keyed writes and lookups from it. A write
 * checks its preconditions, loads the index bound in the current Manifest, edits a private copy,
 * queues the new objects and commits them on a working copy of the Dataset. The handle adopts that
 * copy only after the commit succeeds, so an earlier error leaves the handle as it was. Lookups
 * bisect the same index, then check the entry against the tombstones before they read the row. The
 * index must stay in canonical key order, since both paths depend on bisection.
 */
#include "dataset/entity/entity.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/handler.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/delete.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/index_update.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/cache.h"
#include "dataset/view_install.h"

namespace kelvora {
namespace entity {
namespace {

// Passed to the head read and used as the name of the write queues; Dataset::enable_entity_keys
// below uses it too.
constexpr std::string_view kLabel = "entity";

DatasetError config(std::string_view text) { return DatasetError::config(std::string(text)); }

// A key's canonical bytes; a key that cannot be encoded is the caller's
// fault (Config).
Result<std::vector<uint8_t>, DatasetError> key_bytes(const EntityKey& key) {
  auto bytes = key.canonical_bytes();
  if (!bytes) return std::unexpected(DatasetError::config(bytes.error()));
  return std::move(*bytes);
}

// The canonical bytes of the key and its kind against the index.
Result<void, DatasetError> check_key(const EntityKey& key, const EntityKeyIndex& index) {
  // The bytes are dropped here; only the fact that the key encodes matters. This runs before the
  // kind check, so a key that cannot be encoded is reported as such.
  KV_TRY(key_bytes(key));
  if (!key.matches(index.key_kind)) return std::unexpected(config("entity key kind mismatch"));
  return {};
}

// The first position whose key does not order before `bytes`. The entries
// are in key order (the decoder refuses any other), so it is found by
// bisection.
Result<size_t, DatasetError> key_lower_bound(const std::vector<EntityKeyEntry>& entries,
                                             const std::vector<uint8_t>& bytes) {
  // Every entry before lo orders before `bytes`, and no entry from hi on does. With five entries
  // the first probe is position 2, which leaves either 3 to 5 or 0 to 2.
  size_t lo = 0;
  size_t hi = entries.size();
  std::vector<uint8_t> probe;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    // append_canonical adds to the buffer, so the last probe's bytes must go first.
    probe.clear();
    auto appended = entries[mid].key.append_canonical(probe);
    // The key that failed to encode is one the index holds, so this is a Protocol error, while a
    // bad caller key is a Config error.
    if (!appended) return std::unexpected(entity_key_index_context(appended.error()));
    // Bytes compare as unsigned values and a proper prefix comes first: 01 02 orders before 01 02
    // 00. An equal key moves hi, so the result is the first match.
    if (std::ranges::lexicographical_compare(probe, bytes)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The position of `key` in the index, if it holds it.
Result<std::optional<size_t>, DatasetError> find_key(const EntityKeyIndex& index, const EntityKey& key) {
  const std::vector<uint8_t> bytes = KV_TRY(key_bytes(key));
  const size_t pos = KV_TRY(key_lower_bound(index.entries, bytes));
  // The bound may be one past the end or the place of a different, larger key, so the key itself
  // is compared before the position counts as a hit.
  if (pos < index.entries.size() && index.entries[pos].key == key) return std::optional<size_t>(pos);
  return std::optional<size_t>();
}

// Whether the stored state admits the request.
bool admitted(const std::optional<EntityKeyEntry>& found, const EntityWriteRequest& request) {
  // An unknown key admits only a request that expects no revision and does not ask for a live
  // entity.
  if (!found) return !request.expected && !request.require_live;
  // A stored key, even a deleted one, always needs its exact revision token. A create, which
  // carries no token, is therefore refused for any key written before.
  if (!request.expected || *request.expected != found->revision) return false;
  // With the right token, a deleted entity can still be written again unless the request requires
  // it to be live.
  return !(request.require_live && found->deleted);
}

// The largest coverage end among the Track entries that hold stored
// values: constant Tracks and derived text bindings do not count.
Result<uint64_t, DatasetError> covered_end(std::shared_ptr<const Manifest> manifest) {
  // Without an enumerable Track list no end can be computed, and a guess could hand out an anchor
  // already in use, so the write stops here.
  std::optional<TrackEntryIter> entries = Manifest::retained_entries(std::move(manifest));
  if (!entries) return std::unexpected(legacy_track_list_error());
  uint64_t end = 0;
  while (auto item = entries->next()) {
    const TrackEntryView& view = item->view;
    if (view.kind == "constant") continue;
    if (lineage::is_derived_text_modality(view.kind, view.modality, view.role)) continue;
    // Coverage ends of 10 and 40 next to a constant Track ending at 1000 give 40. With no counted
    // Track the result is 0.
    end = std::max(end, view.coverage.second);
  }
  return end;
}

// The anchor a new Sample takes: past every entry and every stored Track.
Result<uint64_t, DatasetError> allocate_anchor(const EntityKeyIndex& index, std::shared_ptr<const Manifest> manifest) {
  // An empty index contributes 0, so the first Sample of a Dataset without stored Tracks takes
  // anchor 0.
  const uint64_t past_entries = next_index_anchor(index).value_or(0);
  const uint64_t past_tracks = KV_TRY(covered_end(std::move(manifest)));
  // Both bounds are needed: Tracks may cover anchors no entry names. If the largest entry anchor
  // is 41 and the Tracks end at 60, the new anchor is 60; if they end at 40, it is 42.
  const uint64_t anchor = std::max(past_entries, past_tracks);
  if (anchor > EntityKeyIndex::kMaxAnchor) return std::unexpected(config("entity anchor space exhausted"));
  return anchor;
}

// A Sample must store something at its anchor: at least one field that the
// Schema declares with a kind other than constant.
Result<void, DatasetError> check_stored_field(const Schema& schema, const Sample& sample) {
  // One qualifying field is enough. Names the Schema does not know are passed over here and do not
  // count. get_entity relies on this rule, since it expects a live anchor to give exactly one row.
  for (const auto& [name, value] : sample.fields) {
    const SchemaField* field = schema.field(name);
    if (field != nullptr && kinds::handler_for(field->kind).stored_at_anchor(*field)) return {};
  }
  return std::unexpected(config("an entity Sample needs at least one non-constant stored field"));
}

// Queues the encoded index; the encoding's length comes back with its address.
Result<std::pair<Multihash, uint64_t>, DatasetError> queue_index(WriteQueue& queue, const EntityKeyIndex& index) {
  auto encoded = index.to_canonical_cbor();
  if (!encoded) return std::unexpected(entity_key_index_context(encoded.error()));
  // Read before the buffer is moved into the queue; write_entity later gives this length to the
  // cache.
  const uint64_t size = encoded->size();
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::entity_key_index()));
  return std::pair(address, size);
}

}  // namespace

Result<LineageHead, DatasetError> check_write_preconditions(const Dataset& dataset) {
  // Checked first because it needs no read of the Ref.
  if (!dataset.staged().tracks.empty()) return std::unexpected(config("commit staged writes before entity operations"));
  LineageHead head = KV_TRY(dataset.lineage_head(kLabel));
  for (const auto& [key, value] : head.manifest->registry) {
    const CborValue::Map* map = value.as_map();
    // Registry values that are not maps cannot hold the field, so they are passed over.
    if (map == nullptr) continue;
    for (const auto& [name, held] : *map) {
      const std::string* text = name.as_text();
      // A null value counts as nothing left to flush; any other value under this name, in any
      // registry entry, refuses the operation.
      if (text != nullptr && *text == "hot_shard" && !held.is_null()) {
        return std::unexpected(config("flush HotShards before enabling or writing entity keys"));
      }
    }
  }
  return head;
}

Result<std::shared_ptr<const EntityKeyIndex>, DatasetError> load_key_index(const Dataset& dataset) {
  // One view supplies the Manifest, cache, connector and Timeline, so all four describe the same
  // state even if the handle moves on.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!pinned->current_manifest) return std::unexpected(config("entity keys require a published Dataset"));
  const CurrentManifest current = KV_TRY(dataset.load_current_manifest(*pinned));
  auto bound = Registry::entity_key_index(RegistryView(current.manifest->registry));
  if (!bound) return std::unexpected(DatasetError::protocol(text::cat("invalid entity-key index: ", bound.error())));
  // No binding is a normal outcome, not an error: enable_entity_keys goes on to create an index,
  // while write_entity and get_entity refuse.
  if (!bound->has_value()) return std::shared_ptr<const EntityKeyIndex>();
  const Multihash& address = **bound;
  // Index objects are immutable: a decoded one is kept by its address.
  std::shared_ptr<const EntityKeyIndex> index = pinned->cache->get<EntityKeyIndex>(address);
  if (!index) {
    const Bytes bytes = KV_TRY(fetch::get_verified_object(
        *pinned->connector, ObjectKey::entity_key_index(address).to_path(), address, "entity key index"));
    auto decoded = EntityKeyIndex::decode(ByteView(bytes));
    if (!decoded) return std::unexpected(entity_key_index_context(decoded.error()));
    index = pinned->cache->insert(address, std::move(*decoded), bytes.size());
  }
  // Runs for cached and freshly decoded indexes alike, because a cache hit skips the decoding
  // branch but not this check.
  if (index->timeline != pinned->timeline) {
    return std::unexpected(DatasetError::protocol("entity index Timeline mismatch"));
  }
  return index;
}

// Scans every entry, since the order is by key and says nothing about anchors: anchors 3, 9 and 5
// give 10.
std::optional<uint64_t> next_index_anchor(const EntityKeyIndex& index) {
  std::optional<uint64_t> next;
  for (const EntityKeyEntry& e : index.entries) {
    // Stored anchors are at most 2^63 - 2, so one past them cannot wrap;
    // the check keeps a hand-made index from wrapping all the same.
    uint64_t past = 0;
    // On overflow the builtin leaves the wrapped value 0 in `past`, which would lose the maximum,
    // so the anchor itself takes its place.
    if (__builtin_add_overflow(e.anchor, uint64_t{1}, &past)) past = e.anchor;
    if (!next || past > *next) next = past;
  }
  return next;
}

// Returns by value because write_entity overwrites the slot and still needs the old anchor and
// live state afterwards. A position outside the index throws std::out_of_range.
EntityKeyEntry take_revision_entry(const EntityKeyIndex& index, size_t pos) { return index.entries.at(pos); }

Result<void, DatasetError> insert_in_key_order(std::vector<EntityKeyEntry>& entries, EntityKeyEntry entry) {
  // The bytes are made before the entry is moved. `entries` must already be in key order, and any
  // error returns before the vector changes.
  const std::vector<uint8_t> bytes = KV_TRY(key_bytes(entry.key));
  // The place bisection finds is the one a full sort by canonical key bytes
  // gives.
  const size_t pos = KV_TRY(key_lower_bound(entries, bytes));
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(entry));
  return {};
}

Result<void, DatasetError> sort_validated_keys(std::vector<EntityKeyEntry>& entries) {
  // Each key is encoded once and paired with its old position, so the sort compares ready bytes
  // and moves no entries.
  std::vector<std::pair<std::vector<uint8_t>, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto bytes = entries[i].key.canonical_bytes();
    // Returns before any entry has been moved, so a failure leaves the input as it was.
    if (!bytes) return std::unexpected(entity_key_index_context(bytes.error()));
    order.emplace_back(std::move(*bytes), i);
  }
  // Byte-wise, a proper prefix first; positions break ties so the order is
  // total.
  std::sort(order.begin(), order.end());
  std::vector<EntityKeyEntry> sorted;
  sorted.reserve(entries.size());
  // Each position occurs once in `order`, so no entry is moved from twice.
  for (auto& [bytes, i] : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  return {};
}

DatasetError entity_key_index_context(const EntityKeyError& error) { return DatasetError::protocol(error); }

DatasetError legacy_track_list_error() {
  return DatasetError::protocol("paged Legacy track lists are not enumerable through this accessor");
}

Result<EntityKeyEntry, DatasetError> write_entity(Dataset& dataset, EntityWriteRequest request) {
  // Held to the end: the cache insert after adopt still goes through this view.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const LineageHead head = KV_TRY(check_write_preconditions(dataset));
  const std::shared_ptr<const EntityKeyIndex> loaded = KV_TRY(load_key_index(dataset));
  if (!loaded) return std::unexpected(config("entity keys are not enabled"));
  // The copy has room for one more entry, so a new key does not copy the
  // entries a second time.
  EntityKeyIndex index{loaded->timeline, loaded->key_kind, {}};
  index.entries.reserve(loaded->entries.size() + 1);
  // The loaded index is shared through the cache and must not change, so all edits go to this
  // private copy.
  index.entries.assign(loaded->entries.begin(), loaded->entries.end());
  // Must come before the lookup: a key of the wrong kind would simply not be found and could then
  // be inserted as new.
  KV_TRY(check_key(request.key, index));

  const std::optional<size_t> pos = KV_TRY(find_key(index, request.key));
  std::optional<EntityKeyEntry> found;
  if (pos) found = take_revision_entry(index, *pos);
  if (!admitted(found, request)) return std::unexpected(config(kConflict));

  // The Ref has not moved since the handle's Manifest, so the head is it.
  const std::shared_ptr<const Manifest>& manifest = head.manifest;
  uint64_t anchor = 0;
  if (!request.sample) {
    // A delete stores no Sample, so its entry keeps the old anchor, the one get_entity later
    // checks for a tombstone.
    anchor = found->anchor;
  } else {
    if (request.sample->anchor) {
      return std::unexpected(config("entity operations allocate physical anchors; omit time_anchor"));
    }
    KV_TRY(check_stored_field(pinned->schema, *request.sample));
    anchor = KV_TRY(allocate_anchor(index, manifest));
    // Set on the Sample as well as the entry, so that the appended row and the index name the same
    // position.
    request.sample->anchor = anchor;
  }

  const EntityToken candidate = KV_TRY(entropy::random_16());
  const EntityToken revision = KV_TRY(entropy::random_16());
  // The entity id is kept across all revisions, including a write after a delete; the candidate is
  // used only for a new key. The revision token is fresh on every write, which makes older tokens
  // fail the check above.
  EntityKeyEntry entry{request.key, found ? found->entity_id : candidate, revision, anchor, !request.sample};
  if (pos) {
    // Same key, same place: the order holds.
    index.entries[*pos] = entry;
  } else {
    KV_TRY(insert_in_key_order(index.entries, entry));
  }

  WriteQueue queue(std::string{kLabel});
  // Queued before the commit, because commit_entity takes the address of the new index.
  const auto [index_address, index_size] = KV_TRY(queue_index(queue, index));

  RegistryEntries upserts;
  std::vector<std::string> removals;
  // Only a live predecessor needs a tombstone. A new key replaces nothing, and a deleted entry had
  // its anchor tombstoned when it was deleted.
  if (found && !found->deleted) {
    const RegistryView registry(manifest->registry);
    // Refuses a registry holding the entry under both keys before reading
    // either.
    const ProductKeyMatch found_key = KV_TRY(product_key::find_entry(registry, tombstone::kRegistryKey));
    const std::optional<Multihash> tomb_head = KV_TRY(tombstone::registry_head(manifest->registry));
    // Whole milliseconds, rounded down: 1999999 ns becomes 1 ms.
    const uint64_t now_ms = util::now_unix_nanos() / 1000000;
    // For a delete this is the anchor the new entry keeps; for a replacement it is the old anchor,
    // while the new one stays live.
    std::vector<TombstoneEntry> replaced{TombstoneEntry{found->anchor, now_ms, std::string(kRevisionReason)}};
    auto [objects, root] = KV_TRY(
        tombstone_index::update_paged(std::move(replaced), *pinned->connector, pinned->timeline, tomb_head, now_ms));
    for (auto& [address, bytes] : objects) {
      const Multihash queued = KV_TRY(queue.queue_put(std::move(bytes), QueuedKey::tombstone_list()));
      // The registry will refer to these objects by address, so a mismatch stops the write before
      // anything is committed.
      if (queued != address) {
        return std::unexpected(
            DatasetError::not_content_addressed_write("entity", ObjectKey::tombstones(address).to_path(),
                                                      "the address names a different hash than the bytes queued"));
      }
    }
    tombstone::record_head(found_key, root, upserts, removals);
  }
  std::optional<CborValue> tombstones_entry;
  // Copied now because the next statement moves the upserts away. It stays empty when no live
  // revision was replaced, and the view's tombstone entry is then left alone.
  if (!upserts.empty()) tombstones_entry = upserts.back().second;
  auto patch = RegistryPatch::create(std::move(upserts), std::move(removals));
  if (!patch) return std::unexpected(DatasetError::build(std::move(patch.error())));

  std::unique_ptr<Dataset> copy = dataset.working_copy();
  if (request.sample) {
    std::vector<Sample> batch;
    batch.push_back(std::move(*request.sample));
    const IdentityMap* specs = request.embedding_specs.empty() ? nullptr : &request.embedding_specs;
    // Only staged here with commit off, so the Sample, index, tombstones and registry patch go out
    // together in commit_entity. An empty spec map is passed as null.
    KV_TRY(copy->append(std::move(batch), {.commit = false, .embedding_specs = specs, .origin = AppendOrigin::Entity}));
  }
  KV_TRY(copy->commit_entity(std::move(*patch), queue, index_address));
  if (tombstones_entry) ViewInstaller::edit(*copy, [&](DatasetView& v) { v.tombstones_entry = std::move(tombstones_entry); });
  // Comes after every step that can return an error, so the caller's handle never shows a write
  // that failed.
  dataset.adopt(*copy);
  // The next write or lookup starts from the published index.
  pinned->cache->insert(index_address, std::move(index), index_size);
  return entry;
}

}  // namespace entity

// --- Dataset entry points ---------------------------------------------------

Result<void, DatasetError> Dataset::enable_entity_keys(EntityKeyKind kind) {
  // The head is not needed here; the call only refuses staged work and unflushed shards.
  KV_TRY(entity::check_write_preconditions(*this));
  const std::shared_ptr<const EntityKeyIndex> existing = KV_TRY(entity::load_key_index(*this));
  if (existing) {
    // Enabling the same kind again succeeds without writing anything.
    if (existing->key_kind == kind) return {};
    return std::unexpected(DatasetError::config("entity key kind is immutable"));
  }
  EntityKeyIndex index{view()->timeline, kind, {}};
  WriteQueue queue(std::string{entity::kLabel});
  const Multihash address = KV_TRY(entity::queue_index(queue, index)).first;
  std::unique_ptr<Dataset> copy = working_copy();
  // The patch is empty because the index address goes to commit_entity as its own argument.
  auto patch = RegistryPatch::create({}, {});
  if (!patch) return std::unexpected(DatasetError::build(std::move(patch.error())));
  KV_TRY(copy->commit_entity(std::move(*patch), queue, address));
  adopt(*copy);
  return {};
}

// A key never written gives no value, a deleted one gives its entry without a Sample, and a live
// one gives both. An entry that disagrees with the stored data is a Protocol error.
Result<std::optional<EntityLookup>, DatasetError> Dataset::get_entity(const EntityKey& key) const {
  const std::shared_ptr<const EntityKeyIndex> index = KV_TRY(entity::load_key_index(*this));
  if (!index) return std::unexpected(DatasetError::config("entity keys are not enabled"));
  KV_TRY(entity::check_key(key, *index));
  const std::optional<size_t> pos = KV_TRY(entity::find_key(*index, key));
  if (!pos) return std::optional<EntityLookup>();
  EntityLookup out{entity::take_revision_entry(*index, *pos), std::nullopt};
  const uint64_t anchor = out.entry.anchor;
  const bool tombstoned = KV_TRY(is_tombstoned(anchor));
  // Checked both ways: a live entry on a tombstoned anchor and a deleted entry on a live one are
  // both refused.
  if (tombstoned != out.entry.deleted) {
    return std::unexpected(DatasetError::protocol("entity key state contradicts anchor tombstone"));
  }
  if (out.entry.deleted) return std::optional<EntityLookup>(std::move(out));

  // Anchors are at most 2^63 - 2, so the range end fits a signed 64-bit.
  const auto start = static_cast<int64_t>(anchor);
  // The range covers one anchor: anchor 7 asks for 7 up to, but not including, 8.
  std::vector<Batch> batches =
      KV_TRY(Filter::collect_all(Filter::time_range(start, start + 1), *this, 1, std::nullopt));
  const Batch* row_batch = nullptr;
  size_t rows = 0;
  for (const Batch& b : batches) {
    rows += b.anchors.size();
    // Batches may be empty, so the one that holds the row is remembered. A count of exactly one
    // below guarantees that this pointer is set.
    if (!b.anchors.empty()) row_batch = &b;
  }
  if (rows != 1) return std::unexpected(DatasetError::protocol("live entity anchor does not resolve to one Sample"));
  EntitySample sample{anchor, {}};
  for (const auto& [name, column] : row_batch->columns) {
    // The batch has a single row, so the front cell is the whole column; a cell without a value is
    // left out of the result.
    if (!column.empty() && column.front()) sample.fields.emplace_back(name, *column.front());
  }
  std::sort(sample.fields.begin(), sample.fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.sample = std::move(sample);
  return std::optional<EntityLookup>(std::move(out));
}

Result<EntityKeyEntry, DatasetError> Dataset::create_entity(EntityKey key, Sample sample,
                                                            const IdentityMap& embedding_specs) {
  // With no expected revision, the write succeeds only for a key that has no entry, not even a
  // deleted one.
  return entity::write_entity(
      *this, EntityWriteRequest{std::move(key), std::move(sample), std::nullopt, false, embedding_specs});
}

Result<EntityKeyEntry, DatasetError> Dataset::upsert_entity(EntityKey key, Sample sample,
                                                            const std::optional<std::array<uint8_t, 16>>& expected,
                                                            const IdentityMap& embedding_specs) {
  // Without a token this behaves like create_entity; with the current token it replaces a live
  // entity or brings back a deleted one.
  return entity::write_entity(*this,
                              EntityWriteRequest{std::move(key), std::move(sample), expected, false, embedding_specs});
}

Result<EntityKeyEntry, DatasetError> Dataset::supersede_entity(EntityKey key, Sample sample,
                                                               const std::array<uint8_t, 16>& expected,
                                                               const IdentityMap& embedding_specs) {
  // The token is mandatory and the entity must be live, so unlike upsert_entity this cannot bring
  // back a deleted key.
  return entity::write_entity(*this,
                              EntityWriteRequest{std::move(key), std::move(sample), expected, true, embedding_specs});
}

}  // namespace kelvora
