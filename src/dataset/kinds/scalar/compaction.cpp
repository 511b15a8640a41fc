#include "dataset/kinds/scalar/compaction.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/id_list.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/record_checks.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora::compact {

namespace {

// Orders values byte-wise; a value that is a prefix of another sorts first.
struct ValueLess {
  bool operator()(ByteView a, ByteView b) const { return std::ranges::lexicographical_compare(a, b); }
};

// One distinct value: the indexes of its entries in Track order and the
// anchors of its lists.
struct ValueGroup {
  std::vector<size_t> entries;
  std::vector<uint64_t> anchors;
  // Rewritten by this run.
  bool kept = false;
};

using ValueGroups = std::map<ByteView, ValueGroup, ValueLess>;

// The name is copied: the view it comes from may be replaced once unpinned.
Result<std::string, DatasetError> bound_field(const CompactTarget& target, const Dataset& dataset) {
  const std::shared_ptr<const DatasetView> field_tracks_pin = dataset.view();
  for (const auto& [name, binding] : field_tracks_pin->field_tracks) {
    if (binding.track == target.track && binding.modality == target.modality) return name;
  }
  return std::unexpected(
      DatasetError::protocol(text::cat("scalar Track ", target.track.to_base32(), " is not bound to a field")));
}

// Nothing to compact: no entry, or every entry packed into one object.
bool already_packed(const std::vector<ScalarBucketEntry>& entries) {
  if (entries.empty()) return true;
  return std::ranges::all_of(entries, [&](const ScalarBucketEntry& e) {
    return e.pack_offset.has_value() && e.bucket_address == entries.front().bucket_address;
  });
}

// Reads every object the kept groups name once, in order of first
// appearance, and adds each entry's anchors to its group.
Result<void, DatasetError> read_lists(const Dataset& dataset, const ModalityTag& tag,
                                      const std::vector<ScalarBucketEntry>& entries,
                                      std::vector<ValueGroup*>& kept) {
  std::vector<Multihash> order;
  std::unordered_map<Multihash, std::vector<std::pair<ValueGroup*, size_t>>> readers;
  for (ValueGroup* group : kept) {
    for (size_t index : group->entries) {
      auto [it, inserted] = readers.try_emplace(entries[index].bucket_address);
      if (inserted) order.push_back(entries[index].bucket_address);
      it->second.emplace_back(group, index);
    }
  }
  // One buffer for every list's anchors, reused.
  std::vector<uint64_t> anchors;
  for (const Multihash& address : order) {
    const Bytes object = KV_TRY(fetch::get_scalar_bucket(*dataset.view(), tag, address));
    for (auto [group, index] : readers[address]) {
      const ScalarBucketEntry& e = entries[index];
      ByteView list = object.view();
      if (e.pack_offset && e.byte_size && *e.byte_size != 0) {
        // Two 32-bit fields: the sum fits.
        const uint64_t end = uint64_t{*e.pack_offset} + *e.byte_size;
        if (end > object.size()) {
          return std::unexpected(
              DatasetError::protocol(text::cat("scalar pack slice out of bounds (len ", object.size(), ")")));
        }
        list = list.subspan(*e.pack_offset, *e.byte_size);
      }
      KV_TRY(scalar_bitmap::decode_into(list, anchors));
      group->anchors.insert(group->anchors.end(), anchors.begin(), anchors.end());
    }
  }
  return {};
}

// A field all of whose values are packed already: its B-tree is rebuilt
// when its pages hold on average less than half the entries a bulk build's
// hold (a tree grown by single inserts); anything else is left as it is.
Result<ModalityOutcome, DatasetError> repack_sparse_tree(const CompactTarget& target, const Dataset& dataset,
                                                         WriteQueue& queue, const ScalarIndex& index,
                                                         const std::vector<ScalarBucketEntry>& entries,
                                                         ModalityOutcome outcome) {
  const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(index));
  if (btree == nullptr || entries.empty()) return outcome;
  const std::shared_ptr<const Track> cold = KV_TRY(hot_shard::active_scalar_overlay(dataset, target.track, target.tag));
  const auto* reference = cold->object_index.get<ScalarBTreeReference>();
  if (reference == nullptr) return outcome;
  std::vector<const ScalarBucketEntry*> borrowed;
  borrowed.reserve(entries.size());
  for (const ScalarBucketEntry& e : entries) borrowed.push_back(&e);
  scalar_btree::BuiltTree tree =
      KV_TRY(scalar_btree::build(index.algorithm, btree->leaf_fanout, btree->internal_fanout, borrowed));
  const uint64_t bulk = tree.reference.page_count;
  if (reference->page_count <= bulk || reference->page_count - bulk <= bulk) return outcome;
  const Multihash timeline = dataset.view()->timeline;
  KV_TRY(scalar_btree::queue_pages(queue, tree.pages, timeline, target.tag));
  const Track track{target.modality, timeline, cold->t_min, cold->t_max, ObjectIndex(tree.reference), std::nullopt};
  const auto [address, length] = KV_TRY(queue_track(dataset, queue, target.tag, track));
  (void)length;
  outcome.new_track = ModalityOutcome::NewTrack{address, cold->t_min, cold->t_max};
  return outcome;
}

}  // namespace

Result<ModalityOutcome, DatasetError> compact_scalar_modality(const CompactTarget& target, const Dataset& dataset,
                                                              WriteQueue& queue, uint32_t remaining,
                                                              uint64_t max_pack_bytes) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string field = KV_TRY(bound_field(target, dataset));
  const ScalarIndex index = KV_TRY(scalar_btree::resolve_index(scalar_btree::IndexContext::of(*pinned), field));
  // Shared with the loaded Track or the cached tree walk, not copied.
  const std::shared_ptr<const std::vector<ScalarBucketEntry>> listed =
      KV_TRY(fetch::resolve_scalar_track_shared(dataset, target.track, target.tag));
  const std::vector<ScalarBucketEntry>& entries = *listed;

  ValueGroups groups;
  for (size_t i = 0; i < entries.size(); ++i) groups[entries[i].value.view()].entries.push_back(i);
  ModalityOutcome outcome;
  outcome.cells_examined = groups.size();
  if (already_packed(entries)) return repack_sparse_tree(target, dataset, queue, index, entries, outcome);

  std::vector<ValueGroup*> kept;
  for (auto& [value, group] : groups) {
    if (remaining != 0 && kept.size() == remaining) break;
    group.kept = true;
    kept.push_back(&group);
  }
  KV_TRY(read_lists(dataset, target.tag, entries, kept));

  // The pack, group by group in value order; its length is checked against
  // what the 32-bit entry fields can address before anything is queued.
  std::vector<uint8_t> pack;
  pack.reserve(8192);
  std::vector<ScalarBucketEntry> packed;
  uint64_t needed = 0;
  const uint64_t limit = std::min(max_pack_bytes, kMaxScalarPackBytes);
  for (auto& [value, group] : groups) {
    if (packed.size() == kept.size()) break;
    std::vector<uint64_t>& anchors = group.anchors;
    std::ranges::sort(anchors);
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    uint64_t t_start = 0;
    uint64_t t_end = 1;
    if (!anchors.empty()) {
      t_start = anchors.front();
      t_end = anchors.back() == std::numeric_limits<uint64_t>::max() ? anchors.back() : anchors.back() + 1;
    }
    const std::vector<uint8_t> list = util::roaring_serialize_ids(anchors);
    if (__builtin_add_overflow(needed, list.size(), &needed)) needed = std::numeric_limits<uint64_t>::max();
    if (__builtin_add_overflow(outcome.fragments_collapsed, group.entries.size(), &outcome.fragments_collapsed)) {
      return std::unexpected(DatasetError::protocol("compact: fragments_collapsed overflows u64"));
    }
    const uint64_t offset = pack.size();
    if (needed <= limit) pack.insert(pack.end(), list.begin(), list.end());
    // Offsets and sizes fit 32 bits unless the run is refused below; the
    // address is the pack's, set once it is hashed.
    packed.push_back(ScalarBucketEntry{Bytes::copy_from(value), t_start, t_end, target.track,
                                       static_cast<uint32_t>(offset), static_cast<uint32_t>(list.size())});
    anchors = {};
  }
  if (needed > limit) {
    return std::unexpected(DatasetError::config(
        text::cat("compact: the merged lists of `", target.modality, "` need ", needed,
                  " bytes, more than one pack can address; compact fewer values per run with max_cells")));
  }
  outcome.cells_compacted = packed.size();

  const Multihash timeline = pinned->timeline;
  const Multihash pack_address =
      KV_TRY(queue.queue_put(Bytes(std::move(pack)), QueuedKey::bucket(timeline, target.tag)));

  std::vector<ScalarBucketEntry> next;
  next.reserve(entries.size());
  for (const ScalarBucketEntry& e : entries) {
    if (!groups.find(e.value.view())->second.kept) next.push_back(e);
  }
  for (ScalarBucketEntry& e : packed) {
    e.bucket_address = pack_address;
    next.push_back(std::move(e));
  }
  const auto [t_min, t_max] = coverage_fold(std::span<const ScalarBucketEntry>(next));

  const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(index));
  std::optional<ObjectIndex> object_index;
  if (btree == nullptr) {
    std::ranges::sort(next, [](const ScalarBucketEntry& a, const ScalarBucketEntry& b) {
      const ByteView x = a.value.view();
      const ByteView y = b.value.view();
      const auto by_value = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
      if (by_value != 0) return by_value < 0;
      return a.t_start < b.t_start;
    });
    object_index.emplace(TrackEntries(std::move(next)));
  } else {
    object_index.emplace(
        KV_TRY(scalar_btree::queue_build(queue, timeline, target.tag, index.algorithm, *btree, std::move(next))));
  }

  const Track track{target.modality, timeline, t_min, t_max, std::move(*object_index), std::nullopt};
  const auto [address, length] = KV_TRY(queue_track(dataset, queue, target.tag, track));
  (void)length;
  outcome.new_track = ModalityOutcome::NewTrack{address, t_min, t_max};
  return outcome;
}

}  // namespace kelvora::compact
