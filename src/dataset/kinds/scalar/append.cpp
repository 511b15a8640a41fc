/*
 * Turns the values of one field in a batch into stored objects and a grown Track. The job's groups
 * are sorted and joined per value, their bitmaps are packed and written, and each value becomes
 * one bucket entry naming its slice of a pack. Those entries are then merged into the cold Track's
 * inline list or into its B-tree, and the field's binding is returned pointing at the new Track.
 * Objects go out in dependency order: packs, then B-tree pages, then the Track that names them, so
 * a failure midway leaves no Track with missing parts. The cold Track itself is only read.
 */
#include "dataset/kinds/scalar/append.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "connector/connector.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "dataset/id_list.h"
#include "dataset/text_cat.h"
#include "dataset/writer_util.h"

namespace kelvora::append {

namespace {

// The budget requested for one B-tree page. The page's real size is claimed from that lease
// afterwards, in write_btree_pages.
constexpr uint64_t kPageLeaseBytes = 65536;

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

// The Bao outboard of an object of `size` bytes (1024-byte chunks).
uint64_t outboard_size(uint64_t size) {
  // With no bytes the chunk count below would be 0, and subtracting 1 would wrap around.
  if (size == 0) return 8;
  // An 8-byte length plus 64 bytes for each parent node, one fewer than the chunks: 1024 bytes
  // give 8, 1025 bytes give two chunks and 72, 3000 bytes give three chunks and 136.
  return 8 + 64 * ((size + 1023) / 1024 - 1);
}

// One distinct value of the batch, ready to pack.
struct Group {
  std::vector<uint8_t> key;
  uint64_t t_start = 0;
  // One past the last anchor, except that an anchor at the u64 maximum is its own end.
  uint64_t t_end = 0;
  std::vector<uint8_t> bitmap;
};

// The job's groups in value-byte order (a proper prefix first), groups of
// one value joined, each with its extent and bitmap.
Result<std::vector<Group>, DatasetError> build_groups(const ScalarFieldJob& job) {
  // Pointers are sorted because the job is const; keys and anchors are not copied for the
  // ordering.
  std::vector<const ScalarValueGroup*> order;
  order.reserve(job.groups.size());
  for (const ScalarValueGroup& g : job.groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(),
                   [](const ScalarValueGroup* a, const ScalarValueGroup* b) { return a->key < b->key; });

  std::vector<Group> out;
  out.reserve(order.size());
  std::vector<uint64_t> anchors;
  for (size_t i = 0; i < order.size();) {
    anchors.clear();
    size_t j = i;
    // Equal keys are adjacent after the sort, so [i, j) is the full run of one value, and its
    // anchors are gathered across all its groups.
    for (; j < order.size() && order[j]->key == order[i]->key; ++j) {
      anchors.insert(anchors.end(), order[j]->anchors.begin(), order[j]->anchors.end());
    }
    // Must come before the extent is taken: front() and back() below need at least one anchor.
    if (anchors.empty()) {
      return protocol(text::cat("scalar field `", job.field, "` has a value carried by no sample"));
    }
    // Anchors may repeat within a group and across joined groups. Anchors 7, 3, 7 become 3, 7 with
    // the extent 3 to 8.
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    const uint64_t last = anchors.back();
    // Adding 1 to the u64 maximum would wrap to 0 and put the end before the start.
    const uint64_t t_end = last == std::numeric_limits<uint64_t>::max() ? last : last + 1;
    out.push_back(Group{order[i]->key, anchors.front(), t_end, util::roaring_serialize_ids(anchors)});
    i = j;
  }
  return out;
}

// Packs the groups' bitmaps in order into as few objects as `pack_limit`
// allows (one in every realistic append), writes each with its outboard and
// returns one entry per group.
Result<std::vector<ScalarBucketEntry>, DatasetError> write_packs(const ScalarFieldJob& job, DrainGuard& guard,
                                                                 std::vector<Group>& groups, uint64_t pack_limit) {
  // Offsets and sizes are u32 whatever limit a caller gives.
  pack_limit = std::min(pack_limit, detail::kMaxPackBytes);
  // Every bitmap is checked before the first write, so an oversized value leaves no pack behind.
  // It also guarantees that the packing loop takes at least one group per round; otherwise it
  // would never advance.
  for (const Group& g : groups) {
    if (g.bitmap.size() > pack_limit) {
      return protocol(text::cat("scalar field `", job.field, "`: the anchors of one value take ", g.bitmap.size(),
                                " bytes, more than a scalar pack can address (", pack_limit, ")"));
    }
  }
  std::vector<ScalarBucketEntry> entries;
  entries.reserve(groups.size());
  size_t begin = 0;
  while (begin < groups.size()) {
    // The run of groups whose bitmaps end within the limit.
    size_t end = begin;
    uint64_t used = 0;
    // Counts one byte per group more than the pack will hold: bitmaps of 10, 20 and 30 bytes give
    // used 60 and declared 63. Only the budget request uses it.
    uint64_t declared = 0;
    for (; end < groups.size(); ++end) {
      const uint64_t size = groups[end].bitmap.size();
      // With a limit of 100 and bitmaps of 60, 30 and 20 bytes, the first pack stops at 90 and the
      // third bitmap opens the next pack. A bitmap is never split.
      if (used + size > pack_limit) break;
      used += size;
      declared += size + 1;
    }

    const uint64_t sizes[] = {declared, outboard_size(declared)};
    std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
    std::vector<uint8_t> pack;
    pack.reserve(used);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ranges.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      std::vector<uint8_t>& bitmap = groups[i].bitmap;
      // The offset is the pack's length before this bitmap is added. Both casts are lossless
      // because the pack stays within a limit that fits u32.
      ranges.emplace_back(static_cast<uint32_t>(pack.size()), static_cast<uint32_t>(bitmap.size()));
      pack.insert(pack.end(), bitmap.begin(), bitmap.end());
      // Swapping with an empty vector releases the memory, which clear() would keep, so copied
      // bitmaps do not pile up beside the pack.
      std::vector<uint8_t>().swap(bitmap);
    }
    Bytes bytes(std::move(pack));
    // Hashed before the bytes are moved into the write; the entries below need the address too.
    const Multihash address = Multihash::hash_bytes(bytes);
    KV_TRY(WriteQueue::put_direct(guard, ObjectKey::bucket(job.timeline, job.modality, address), std::move(bytes),
                                  std::move(lease)));
    for (size_t i = begin; i < end; ++i) {
      Group& g = groups[i];
      const auto [offset, size] = ranges[i - begin];
      // Takes the key out of the group, so the caller's groups are spent once this function
      // returns.
      entries.push_back(ScalarBucketEntry{Bytes(std::move(g.key)), g.t_start, g.t_end, address, offset, size});
    }
    begin = end;
  }
  return entries;
}

// Keeps the B-tree pages just written in the handle's cache, when the job
// names it: the next append to the field starts from them.
void keep_written(const ScalarFieldJob& job, const std::vector<scalar_btree::BuiltPage>& pages) {
  // Callers come here only after write_btree_pages has succeeded, so a page whose write failed is
  // not cached by this step.
  if (!job.cache) return;
  for (const scalar_btree::BuiltPage& page : pages) {
    job.cache->insert<ScalarBTreePage>(page.address, page.page, page.bytes.size());
  }
}

// Grows the scalar B-tree `job.cold_track` holds by one merge of the new
// entries, or builds one over its empty inline list; returns the new
// reference after writing its new pages.
Result<ScalarBTreeReference, DatasetError> grow_btree(const ScalarFieldJob& job, DrainGuard& guard,
                                                      std::vector<ScalarBucketEntry> entries) {
  // Needs job.btree to be set; append_scalar_field calls this only in that case.
  const ScalarBTreeIndex& index = *job.btree;
  const ObjectIndex& current = job.cold_track->object_index;
  if (const auto* reference = current.get<ScalarBTreeReference>()) {
    std::vector<ScalarBTreeLeafEntry> leaves = KV_TRY(decode_btree_entries(index.algorithm, std::move(entries)));
    // Pages read in this call are cached with the handle's objects when the
    // job names its cache.
    const std::shared_ptr<ObjectCache> cache = job.cache ? job.cache : std::make_shared<ObjectCache>();
    const scalar_btree::TreeSource source{*cache, *guard.connector, job.timeline, job.modality};
    scalar_btree::InsertedTree grown = KV_TRY(
        scalar_btree::merge_entries(source, index.algorithm, BTreeParams{1, index.leaf_fanout, index.internal_fanout},
                                    *reference, std::move(leaves)));
    // Written before the reference is returned: if a page fails, the caller gets the error and
    // never writes a Track over the incomplete tree.
    KV_TRY(detail::write_btree_pages(guard, job.timeline, job.modality, grown.pages));
    keep_written(job, grown.pages);
    return grown.reference;
  }
  // check_form admitted an empty inline list.
  scalar_btree::BuiltTree built =
      KV_TRY(scalar_btree::build(index.algorithm, index.leaf_fanout, index.internal_fanout, std::move(entries)));
  KV_TRY(detail::write_btree_pages(guard, job.timeline, job.modality, built.pages));
  keep_written(job, built.pages);
  return built.reference;
}

// Refuses a Track form or index this path does not grow, before anything is
// written.
Result<void, DatasetError> check_form(const ScalarFieldJob& job) {
  const ObjectIndex& index = job.cold_track->object_index;
  const TrackEntries* inline_entries = index.get<TrackEntries>();
  const auto* list = inline_entries != nullptr ? inline_entries->get<std::vector<ScalarBucketEntry>>() : nullptr;
  const auto* reference = index.get<ScalarBTreeReference>();
  // Exactly one of the two pointers is set from here on, and the later steps dereference the
  // matching form without testing it again.
  if (list == nullptr && reference == nullptr) {
    if (inline_entries != nullptr) {
      return protocol("expected ScalarBucket track, got " + object_kind_name(inline_entries->object_kind()));
    }
    return protocol("scalar field points at a time-keyed pager or unresolved hot overlay");
  }
  // Without a declared B-tree only an inline list passes, empty or not.
  if (!job.btree) {
    if (reference != nullptr) return protocol("bitmap ScalarIndex points at a scalar B-tree Track");
    return {};
  }
  if (!is_btree_algorithm(job.btree->algorithm)) {
    return protocol(text::cat("unsupported scalar index algorithm `", job.btree->algorithm, "`"));
  }
  // grow_btree builds a fresh tree from the new entries alone, so anything already in an inline
  // list would be lost.
  if (list != nullptr && !list->empty()) return protocol("B-tree ScalarIndex has a non-empty inline Track");
  if (reference != nullptr &&
      (reference->tree_height == 0 || reference->page_count == 0 || reference->total_entries == 0)) {
    return protocol("scalar B-tree reference contains a zero count");
  }
  return {};
}

}  // namespace

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> decode_btree_entries(std::string_view algorithm,
                                                                             std::vector<ScalarBucketEntry> entries) {
  auto type = scalar_btree::parse_key_type(algorithm);
  if (!type) return protocol("scalar B-tree key: ", type.error());
  // The decoded key with the position of its entry, so sorting moves these small records and
  // leaves the entries in place.
  struct Keyed {
    std::vector<uint8_t> key;
    size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // One value that does not fit the key type fails the whole call, before any entry is moved.
    auto key = scalar_btree::key_of(*type, entries[i].value.view());
    if (!key) return protocol("scalar B-tree key: ", key.error());
    keyed.push_back(Keyed{key->to_vec(), i});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    const std::strong_ordering by_key = scalar_btree::compare_keys(a.key, b.key);
    if (by_key != 0) return by_key < 0;
    // Reads the entries during the sort, which is why they are moved out only afterwards.
    return scalar_btree::compare_keys(entries[a.index].value.view(), entries[b.index].value.view()) < 0;
  });
  std::vector<ScalarBTreeLeafEntry> out;
  out.reserve(entries.size());
  // Each position occurs once in `keyed`, so no entry is moved from twice.
  for (const Keyed& k : keyed) out.push_back(std::move(entries[k.index]));
  return out;
}

Result<ScalarFieldResult, DatasetError> append_scalar_field(const ScalarFieldJob& job, DrainGuard& guard) {
  return detail::append_scalar_field(job, guard, detail::kMaxPackBytes);
}

namespace detail {

Result<void, DatasetError> write_btree_pages(DrainGuard& guard, const Multihash& timeline, const ModalityTag& modality,
                                             const std::vector<scalar_btree::BuiltPage>& pages) {
  for (const scalar_btree::BuiltPage& page : pages) {
    const uint64_t sizes[] = {kPageLeaseBytes};
    std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
    // Stays empty when no lease was handed out; the page is then written without a claim.
    std::optional<LeaseClaim> claim;
    if (lease) {
      auto claimed = WriteLease::claim(lease, page.bytes.size());
      if (!claimed) return protocol("write budget: ", claimed.error());
      claim = std::move(*claimed);
    }
    // A copy, because the caller still needs the page list to fill the cache after the writes.
    Bytes bytes = Bytes::copy_from(ByteView(page.bytes));
    const Multihash written = Multihash::hash_bytes(bytes);
    // Stops before this page is put, since its parent or the tree reference would name a different
    // address. Pages earlier in the list are already written by then.
    if (written != page.address) {
      return protocol(
          text::cat("scalar B-tree page written as ", written.to_base32(), ", expected ", page.address.to_base32()));
    }
    KV_TRY(WriteQueue::put_direct_plain(guard, ObjectKey::track_index_page(timeline, modality, written),
                                        std::move(bytes), std::move(claim)));
  }
  return {};
}

Result<ScalarFieldResult, DatasetError> append_scalar_field(const ScalarFieldJob& job, DrainGuard& guard,
                                                            uint64_t pack_limit) {
  if (job.cold_track == nullptr) panic("append_scalar_field: job without a cold Track");
  // Comes first because the form checks protect the unchecked dereferences below and must refuse
  // before any pack is written.
  KV_TRY(check_form(job));
  std::vector<Group> groups = KV_TRY(build_groups(job));
  // An empty batch would leave the time range below at its inverted starting values.
  if (groups.empty()) return protocol(text::cat("scalar field `", job.field, "` has no values to append"));
  std::vector<ScalarBucketEntry> entries = KV_TRY(write_packs(job, guard, groups, pack_limit));
  groups.clear();

  // Starts inverted so that the first entry sets both bounds; at least one entry exists here.
  uint64_t t_min = std::numeric_limits<uint64_t>::max();
  uint64_t t_max = 0;
  for (const ScalarBucketEntry& e : entries) {
    t_min = std::min(t_min, e.t_start);
    t_max = std::max(t_max, e.t_end);
  }

  const Track& cold = *job.cold_track;
  std::optional<ObjectIndex> index;
  if (!job.btree) {
    const auto& list = *cold.object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
    // An empty list covers no anchors, so the cold Track's bounds must not widen the new range.
    // With entries, a cold range of 100 to 200 and a batch of 150 to 300 give 100 to 300.
    if (!list.empty()) {
      t_min = std::min(t_min, cold.t_min);
      t_max = std::max(t_max, cold.t_max);
    }
    std::vector<ScalarBucketEntry> merged;
    merged.reserve(list.size() + entries.size());
    // The old entries are copied because the cold Track is shared and const. A value already
    // listed gets a second entry beside its old one; the lists are not joined here.
    merged.insert(merged.end(), list.begin(), list.end());
    merged.insert(merged.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    // Orders by value, then by start. Being stable, it keeps old entries ahead of new ones when
    // both are equal.
    std::stable_sort(merged.begin(), merged.end(), [](const ScalarBucketEntry& a, const ScalarBucketEntry& b) {
      const std::strong_ordering by_value = scalar_btree::compare_keys(a.value.view(), b.value.view());
      if (by_value != 0) return by_value < 0;
      return a.t_start < b.t_start;
    });
    index.emplace(TrackEntries(std::move(merged)));
  } else {
    // Only an existing tree contributes its bounds; the other admitted form is an empty inline
    // list, which has nothing to cover.
    if (cold.object_index.form() == ObjectIndex::Form::ScalarBTree) {
      t_min = std::min(t_min, cold.t_min);
      t_max = std::max(t_max, cold.t_max);
    }
    index.emplace(KV_TRY(grow_btree(job, guard, std::move(entries))));
  }

  Track track{job.field_track.modality, job.timeline, t_min, t_max, std::move(*index), std::nullopt};
  // Checked against the binding's resolved entry before encoding, so a mismatch is refused without
  // writing the Track, though packs and pages are already stored.
  auto checked = Track::check_modality_and_index(job.entry, track);
  if (!checked) return protocol("encode track: ", checked.error());
  ClaimedBytes encoded = KV_TRY(WriteQueue::encode_with_claim(guard, checked->value, checked->len));
  const Multihash address = Multihash::hash_bytes(encoded.bytes);
  KV_TRY(WriteQueue::put_direct_plain(guard, ObjectKey::track(job.timeline, job.modality, address),
                                      std::move(encoded.bytes), std::move(encoded.claim)));

  auto created = TrackEntry::create(job.timeline, job.field, job.field_track.modality, address);
  if (!created) return std::unexpected(DatasetError::build(std::move(created.error())));
  // The entry carries the same merged bounds as the Track, not just those of the batch.
  auto entry = std::move(*created).with_kind(modality::default_track_kind(job.modality), t_min, t_max);
  if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
  entry->role = "base";
  // Starts from the old binding and replaces only the Track address, so the modality and index
  // binding carry over.
  FieldTrack grown = job.field_track;
  grown.track = address;
  return ScalarFieldResult{std::move(grown), std::move(*entry)};
}

}  // namespace detail
}  // namespace kelvora::append
