/*
 * Extends one typed-array field's Track with a batch of new values. The current Track is read and
 * searched for the batch's anchors, the payloads are written concurrently, and their entries are
 * merged into the index, either by rebuilding an inline list or by a copy-on-write append to a
 * paged one. Storage is filled from the bottom up: Items, then index pages, then the Track,
 * because each is addressed by a hash that the next one up carries.
 */
#include "dataset/kinds/typed_array/append.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/kinds/index_pages.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/track_read.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora::append {

// Schema, because the clash comes from the caller's batch; a repeat found within the stored index
// itself is reported as Protocol by first_neighbour_repeat.
DatasetError repeat_held(uint64_t anchor, std::string_view field) {
  return DatasetError::schema(text::cat("typed-array append repeats time_anchor ", anchor, ", which field ", echo_quoted(field),
                                        " already holds; the Dataset row model cannot address two array Items at one "
                                        "anchor"));
}

namespace {

// An Item covers [anchor, anchor + 1), so the largest uint64 value has no representable end:
// adding one would wrap to 0.
constexpr uint64_t kNoExtent = std::numeric_limits<uint64_t>::max();

uint64_t anchor_of(const TimeBatchEntry& e) { return e.t_start; }
uint64_t anchor_of(const UnbucketedEntry& e) { return e.time_anchor; }
uint64_t anchor_of(const pager::TypedArrayEntry& e) {
  return std::visit([](const auto& x) { return anchor_of(x); }, e);
}

// Compares direct neighbours only, so the list must already be sorted by anchor. For 5, 7, 7 it
// stops at the second 7; a list of none or one passes, as the loop starts at index 1.
template <class E>
Result<void, DatasetError> first_neighbour_repeat(std::string_view field, std::span<const E> sorted) {
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (anchor_of(sorted[i - 1]) != anchor_of(sorted[i])) continue;
    return std::unexpected(
        DatasetError::protocol(text::cat("typed-array field ", echo_quoted(field), " already repeats time anchor ",
                                         anchor_of(sorted[i]), "; refusing to extend an index every read refuses")));
  }
  return {};
}

// The first entry of `entries` whose anchor is in `anchors`.
template <class E>
std::optional<uint64_t> first_held(const std::vector<E>& entries, const std::set<uint64_t>& anchors) {
  // Walks in index order, so when several anchors of the batch are held, the one stored earliest
  // is reported, not the first of the batch.
  for (const E& e : entries) {
    if (anchors.contains(anchor_of(e))) return anchor_of(e);
  }
  return std::nullopt;
}

// Anchors of the batch the field's current index already holds (the first
// one found), reading only the leaves that can hold them.
Result<std::optional<uint64_t>, DatasetError> find_held(const Dataset& dataset, const Track& track,
                                                        const ModalityTag& tag, const std::set<uint64_t>& anchors) {
  const ObjectIndex& index = track.object_index;
  if (const auto* paged = index.get<PagedReference>()) {
    // Takes the whole anchor set in one lookup, so a large batch does not cost one descent per
    // value.
    const std::vector<IndexPage> leaves = KV_TRY(fetch::paged_track_lookup(dataset, track, tag, *paged, anchors));
    for (const IndexPage& leaf : leaves) {
      std::optional<uint64_t> held;
      if (const auto* batched = std::get_if<std::vector<TimeBatchEntry>>(&leaf.entries)) {
        held = first_held(*batched, anchors);
      } else if (const auto* items = std::get_if<std::vector<UnbucketedEntry>>(&leaf.entries)) {
        held = first_held(*items, anchors);
      }
      if (held) return held;
    }
    return std::optional<uint64_t>();
  }
  if (const auto* inline_entries = index.get<TrackEntries>()) {
    if (const auto* batched = inline_entries->get<std::vector<TimeBatchEntry>>()) return first_held(*batched, anchors);
    if (const auto* items = inline_entries->get<std::vector<UnbucketedEntry>>()) return first_held(*items, anchors);
  }
  // Entries of another form yield no anchor here and no error either; update_index is where an
  // inline form that does not suit the field is refused.
  return std::optional<uint64_t>();
}

// Writes one Item and returns its index entry.
Result<pager::TypedArrayEntry, DatasetError> write_item(const Dataset& dataset, DrainGuard& guard,
                                                        const ModalityTag& tag, ObjectKind object_kind,
                                                        const TypedArrayPair& pair) {
  // Has to come before the entry is built, since anchor + 1 below would wrap. Like the kind check
  // after it, it returns before the put, so a refused value leaves no object behind.
  if (pair.anchor == kNoExtent) {
    return std::unexpected(DatasetError::schema("typed-array time_anchor cannot form an extent"));
  }
  if (object_kind != ObjectKind::TimeBucketedBatch && object_kind != ObjectKind::Unbucketed) {
    return std::unexpected(
        DatasetError::schema(text::cat("unsupported typed-array object kind ", object_kind.as_wire_str())));
  }
  const Multihash address = Multihash::hash_bytes(pair.payload);
  // The key is built from the anchor and the payload's hash. iter::fetch_array_item forms the same
  // key again from the index entry, so a change here must be made there too.
  const ObjectKey key = ObjectKey::time_batch(dataset.view()->timeline, tag, pair.anchor, address);
  KV_TRY(WriteQueue::put_direct(guard, key, pair.payload, nullptr));
  // For anchor 7 the batch entry carries 7, 8, 7 and the address, its time bucket being the anchor
  // itself; an Unbucketed entry keeps only the address and 7.
  if (object_kind == ObjectKind::TimeBucketedBatch) {
    return pager::TypedArrayEntry(TimeBatchEntry{pair.anchor, pair.anchor + 1, pair.anchor, address});
  }
  return pager::TypedArrayEntry(UnbucketedEntry{address, pair.anchor});
}

// The new index with the extent it covers. `pages` are bodies not yet stored;
// append_typed_array_field has to put them before the Track whose index refers to them.
struct IndexUpdate {
  ObjectIndex index;
  ResolvedTrackEntry::Coverage coverage;
  std::vector<pager::PageBody> pages;
};

// Merges stored and new entries of one form E and builds the index anew. With 2 and 9 stored and 5
// added, the list becomes 2, 5, 9 and the coverage [2, 10).
template <class E>
Result<IndexUpdate, DatasetError> rebuild_inline(std::string_view field, const std::string& modality,
                                                 const std::vector<E>& existing,
                                                 const std::vector<pager::TypedArrayEntry>& fresh) {
  std::vector<E> merged = existing;
  merged.reserve(existing.size() + fresh.size());
  // std::get throws when an entry holds another form. It matches here because update_index picks E
  // by the same object kind that write_item used to make the entries.
  for (const pager::TypedArrayEntry& e : fresh) merged.push_back(std::get<E>(e));
  std::stable_sort(merged.begin(), merged.end(), [](const E& a, const E& b) { return anchor_of(a) < anchor_of(b); });
  // The new anchors were already searched for in the index and are distinct within the batch, so
  // what this catches is a repeat the stored list had before.
  KV_TRY(first_neighbour_repeat<E>(field, merged));
  // Sorted and distinct, so the extent runs from the first anchor to one past
  // the last; the new anchors are below u64::MAX.
  const uint64_t last = anchor_of(merged.back());
  if (last == kNoExtent) {
    return std::unexpected(
        DatasetError::protocol(text::cat("typed-array field ", echo_quoted(field), " contains time_anchor u64::MAX")));
  }
  const ResolvedTrackEntry::Coverage coverage{anchor_of(merged.front()), last + 1};
  std::vector<pager::TypedArrayEntry> tagged(merged.begin(), merged.end());
  pager::BuiltIndex built = KV_TRY(pager::build_typed_array_index(modality, tagged));
  return IndexUpdate{std::move(built.index), coverage, std::move(built.pages)};
}

// An inline index is extended only when its entry form agrees with the field's object kind. A
// paged one is not rebuilt: its reference and the new entries go to the copy-on-write append.
Result<IndexUpdate, DatasetError> update_index(const Dataset& dataset, const ResolvedTrackEntry& resolved,
                                               const Track& track, std::string_view field, ObjectKind object_kind,
                                               std::vector<pager::TypedArrayEntry> fresh) {
  const ObjectIndex& index = track.object_index;
  if (const auto* inline_entries = index.get<TrackEntries>()) {
    const auto* batched = inline_entries->get<std::vector<TimeBatchEntry>>();
    const auto* items = inline_entries->get<std::vector<UnbucketedEntry>>();
    if (batched != nullptr && object_kind == ObjectKind::TimeBucketedBatch) {
      return rebuild_inline(field, track.modality, *batched, fresh);
    }
    if (items != nullptr && object_kind == ObjectKind::Unbucketed) {
      return rebuild_inline(field, track.modality, *items, fresh);
    }
    return std::unexpected(DatasetError::protocol(
        text::cat("typed-array field ", echo_quoted(field), " has incompatible Track index ", index.summary())));
  }
  if (const auto* paged = index.get<PagedReference>()) {
    // The entries arrive in the order their writes finished, not by anchor, so they are sorted
    // before they are handed on.
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const auto& a, const auto& b) { return anchor_of(a) < anchor_of(b); });
    // The old bounds are only ever widened: [10, 20) with a new anchor 25 becomes [10, 26), and
    // with a new anchor 4 it becomes [4, 20).
    uint64_t lo = track.t_min;
    uint64_t hi = track.t_max;
    for (const pager::TypedArrayEntry& e : fresh) {
      const uint64_t a = anchor_of(e);
      if (a == kNoExtent) {
        return std::unexpected(
            DatasetError::protocol(text::cat("typed-array field ", echo_quoted(field), " contains time_anchor u64::MAX")));
      }
      lo = std::min(lo, a);
      hi = std::max(hi, a + 1);
    }
    // `fresh` is moved away here, which is why the bounds are worked out first.
    pager::CopyOnWriteAppend grown = KV_TRY(pager::append_copy_on_write(
        *dataset.view()->connector, resolved, std::move(fresh), *paged, kTypedArrayAppendFanout));
    return IndexUpdate{ObjectIndex(std::move(grown.reference)), {lo, hi}, std::move(grown.pages)};
  }
  return std::unexpected(
      DatasetError::protocol(text::cat("typed-array field ", echo_quoted(field), " resolved to a scalar-only Track")));
}

}  // namespace

Result<void, DatasetError> repeated_time_anchor_error(std::string_view field, std::span<const TimeBatchEntry> sorted) {
  return first_neighbour_repeat(field, sorted);
}

Result<void, DatasetError> repeated_time_anchor_error_2(std::string_view field,
                                                        std::span<const UnbucketedEntry> sorted) {
  return first_neighbour_repeat(field, sorted);
}

Result<TypedArrayFieldResult, DatasetError> append_typed_array_field(const Dataset& dataset, DrainGuard& guard,
                                                                     const TypedArrayFieldJob& job) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string& modality = job.binding.modality.text();
  const auto& parsed = job.binding.modality.parsed();
  if (!parsed) {
    return std::unexpected(
        DatasetError::protocol(text::cat("typed-array modality `", modality, "`: "), parsed.error()));
  }
  const ModalityTag& tag = *parsed;
  const ResolvedTrackEntry resolved = KV_TRY(dataset.resolved_track_entry(*pinned, job.binding.track));

  const std::string path = ObjectKey::track(pinned->timeline, tag, job.binding.track).to_path();
  const std::string failed_get = text::cat("GET typed-array track ", path);
  const fetch::TrackReadTexts texts{failed_get, "decode typed-array track: "};
  const Bytes bytes = KV_TRY(fetch::read_track_bytes(*pinned->connector, path, job.binding.track, texts));
  // The decoded Track is held against `resolved`, and the grown one is checked against the same
  // entry further down.
  const Track current = KV_TRY(fetch::decode_read_track(resolved, bytes.view(), texts));

  std::set<uint64_t> anchors;
  for (const TypedArrayPair& p : job.pairs) anchors.insert(p.anchor);
  // Comes before the first put, so a batch that repeats a held anchor costs reads only.
  if (const std::optional<uint64_t> held = KV_TRY(find_held(dataset, current, tag, anchors))) {
    return std::unexpected(repeat_held(*held, job.field));
  }

  // Every Item task runs to completion before any result is looked at.
  const ObjectKind object_kind = job.kind.object_kind();
  // Results come back in completion order, so `written` does not line up with job.pairs. That does
  // no harm, as each entry carries its own anchor and both index paths sort.
  auto written = map_concurrent_unordered(job.pairs, kTypedArrayItemsInFlight, [&](const TypedArrayPair& pair) {
    return write_item(dataset, guard, tag, object_kind, pair);
  });
  std::vector<pager::TypedArrayEntry> fresh;
  fresh.reserve(written.size());
  for (auto& w : written) {
    // One failed write ends the append before any index is built. Items stored by then are not
    // named by any Track this call writes.
    if (!w) return std::unexpected(std::move(w.error()));
    fresh.push_back(std::move(*w));
  }

  IndexUpdate update = KV_TRY(update_index(dataset, resolved, current, job.field, object_kind, std::move(fresh)));

  // The pages go in before the Track, so that a stored Track does not name pages whose put has
  // failed.
  KV_TRY(put_index_pages(IndexPageTree::TypedArray, std::move(update.pages), pinned->timeline, tag, guard));

  Track grown{modality,    pinned->timeline, update.coverage.first, update.coverage.second, std::move(update.index),
              std::nullopt};
  // Only a Track that passes this check is encoded, and it is the canonical value it returns that
  // gets stored, not `grown`.
  auto canonical = Track::check_modality_and_index(resolved, grown);
  if (!canonical) {
    return std::unexpected(DatasetError::protocol("encode typed-array track: ", canonical.error()));
  }
  ClaimedBytes encoded = KV_TRY(WriteQueue::encode_with_claim(guard, canonical->value, canonical->len));
  // The Track's address is the hash of its encoded bytes and must be taken before they are moved
  // into the put.
  const Multihash address = Multihash::hash_bytes(encoded.bytes);
  KV_TRY(WriteQueue::put_direct_plain(guard, ObjectKey::track(pinned->timeline, tag, address), std::move(encoded.bytes),
                                      std::move(encoded.claim)));
  return TypedArrayFieldResult{address, update.coverage,
                               FieldTrack{address, job.binding.modality, FieldIndexEntry::None{}}};
}

}  // namespace kelvora::append
