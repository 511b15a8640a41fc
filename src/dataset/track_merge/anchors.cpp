/*
 * Refuses a union-merge in which the two sides' separate additions hold a sample at the same
 * anchor. Fragment additions give their anchors straight from the entries, while bucket additions
 * are first narrowed by time span so that fewer objects are read. Both routes end in
 * refuse_shared, which intersects the two anchor lists, drops what the tombstones of either side
 * delete and turns the rest into a Protocol error. Failed reads and decodes are returned as errors
 * too, so success means the comparison ran to its end.
 */
#include "dataset/track_merge/anchors.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/echo.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/object_reads.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/view.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora::track_merge {
namespace {

// At most this many SpatialBucket reads are in flight.
constexpr size_t kBucketReadsInFlight = 16;
// A refusal names at most this many anchors.
constexpr size_t kNamedAnchors = 5;

// The anchors an entry may hold, [lo, hi] inclusive. Writers store t_end
// one past the last anchor; an empty or inverted span still holds t_start.
struct Span {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

template <class Entry>
Span span_of(const Entry& e) {
  // A t_start of 10 with t_end 20 gives [10, 19], and with t_end 10 or less gives [10, 10].
  // Subtracting only when t_end is larger also keeps a t_end of 0 from wrapping round.
  return Span{e.t_start, e.t_end > e.t_start ? e.t_end - 1 : e.t_start};
}

// The spans of `entries`, sorted and joined where they meet.
template <class Entry>
std::vector<Span> joined_spans(const std::vector<const Entry*>& entries) {
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const Entry* e : entries) spans.push_back(span_of(*e));
  // With lo ascending, a span can only meet the last joined one, so one pass is enough.
  std::ranges::sort(spans, {}, &Span::lo);
  std::vector<Span> out;
  for (const Span& s : spans) {
    // Joining takes a shared anchor, not mere adjacency: [1, 5] and [5, 9] become [1, 9], while
    // [1, 5] and [6, 9] stay apart. The result is disjoint and ascends in both lo and hi, which
    // the search in meets relies on.
    if (!out.empty() && s.lo <= out.back().hi) {
      // A span may lie inside the one before it: after [1, 9], the span [2, 3] must not pull hi
      // back to 3.
      out.back().hi = std::max(out.back().hi, s.hi);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Expects the output of joined_spans. The search finds the first span that ends at or after s.lo;
// those before it end too early, and if this one starts after s.hi, so do those behind it. With
// [1, 5] and [8, 9] joined, [6, 7] lands on [8, 9] and fails because 8 > 7.
bool meets(const std::vector<Span>& joined, const Span& s) {
  const auto at = std::ranges::lower_bound(joined, s.lo, {}, &Span::hi);
  return at != joined.end() && at->lo <= s.hi;
}

// The entries of `side` whose spans meet one of `other`'s: no other entry
// can share an anchor with the other side.
template <class Entry>
std::vector<const Entry*> meeting(const std::vector<const Entry*>& side, const std::vector<const Entry*>& other) {
  const std::vector<Span> joined = joined_spans(other);
  std::vector<const Entry*> out;
  for (const Entry* e : side) {
    if (meets(joined, span_of(*e))) out.push_back(e);
  }
  return out;
}

std::vector<uint64_t> sorted_distinct(std::vector<uint64_t> anchors) {
  std::ranges::sort(anchors);
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  return anchors;
}

// Repeats must go first, because set_intersection keeps a value as often as both inputs repeat it:
// 7, 7 against 7, 7 would yield two sevens and the refusal would count two anchors instead of one.
std::vector<uint64_t> common(std::vector<uint64_t> a, std::vector<uint64_t> b) {
  a = sorted_distinct(std::move(a));
  b = sorted_distinct(std::move(b));
  std::vector<uint64_t> out;
  std::ranges::set_intersection(a, b, std::back_inserter(out));
  return out;
}

// `anchors` (ascending) without those either side's tombstones delete.
Result<std::vector<uint64_t>, DatasetError> undeleted(const UnionMergeContext& context, std::vector<uint64_t> anchors) {
  const DatasetView& view = *context.view;
  // The second side is asked only about anchors that survived the first, and not at all once none
  // are left.
  for (const Manifest* side : {&context.trunk, &context.branch}) {
    if (anchors.empty()) break;
    const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(side->registry));
    // Without a tombstone head this side has nothing to subtract, but the other side still has to
    // be looked at.
    if (!head) continue;
    const TombstoneSet deleted = KV_TRY(tombstone_index::read_all(*view.connector, view.cache.get(), *head,
                                                                  view.timeline, AnchorFilter::anchors(anchors)));
    // erase_if keeps the order of what remains, so the list stays ascending for the next side and
    // for the message.
    std::erase_if(anchors, [&](uint64_t a) { return deleted.contains(a); });
  }
  return anchors;
}

// The refusal for `shared`, ascending and not empty.
DatasetError two_samples(std::string_view field, const std::vector<uint64_t>& shared) {
  std::string named;
  // The count in the message covers the whole list even when the names are cut: anchors 1 to 7 are
  // reported as 7 anchors and named "1, 2, 3, 4, 5, ...".
  for (size_t i = 0; i < shared.size() && i < kNamedAnchors; ++i) named += text::cat(i == 0 ? "" : ", ", shared[i]);
  if (shared.size() > kNamedAnchors) named += ", ...";
  const bool one = shared.size() == 1;
  return DatasetError::protocol(text::cat(
      "union-merge of field ", echo_quoted(field), ": trunk and branch each wrote a sample at ", shared.size(),
      one ? " anchor" : " anchors", " since the merge base (", named,
      "). A field holds one sample per anchor, and keeping both would let reads and indexes answer with different "
      "ones; delete ",
      one ? "it" : "them", " on either side before merging"));
}

// Takes each side's anchors in any order, with repeats. The intersection comes first because it
// needs no reads; tombstones are consulted only when some anchor is really shared.
Result<void, DatasetError> refuse_shared(const UnionMergeContext& context, const MergeBinding& binding,
                                         std::vector<uint64_t> trunk, std::vector<uint64_t> branch) {
  std::vector<uint64_t> shared = common(std::move(trunk), std::move(branch));
  if (shared.empty()) return {};
  shared = KV_TRY(undeleted(context, std::move(shared)));
  if (shared.empty()) return {};
  return std::unexpected(two_samples(binding.trunk.field, shared));
}

// The anchors the records of one SpatialBucket hold.
Result<std::vector<uint64_t>, DatasetError> bucket_anchors(Connector& connector, const std::string& key,
                                                           const Multihash& address) {
  const Bytes bytes = KV_TRY(fetch::read_object(connector, key, address, "bucket", text::cat("fetch bucket ", key)));
  auto bucket = SpatialBucket::decode(bytes);
  if (!bucket) return std::unexpected(DatasetError::protocol("decode bucket: ", bucket.error()));
  std::vector<uint64_t> anchors;
  anchors.reserve(bucket->records.size());
  // Anchors are passed on in record order, repeats included; common sorts them later.
  for (const BucketRecord& r : bucket->records) anchors.push_back(r.time_anchor);
  return anchors;
}

Result<std::vector<uint64_t>, DatasetError> spatial_anchors(const DatasetView& view, const ModalityTag& tag,
                                                            std::string_view field,
                                                            const std::vector<const SpatialBucketEntry*>& entries) {
  // Buckets of a time-partitioned modality live under their partition.
  std::optional<uint64_t> partition;
  // Without a "bucket" parameter partition stays empty, and the keys below are built without a
  // partition number.
  if (auto bucket = tag.param("bucket")) {
    auto duration = query_resolved::parse_bucket_duration(*bucket);
    if (!duration) {
      return std::unexpected(
          DatasetError::protocol(text::cat("field ", echo_quoted(field), " bucket parameter: ", duration.error())));
    }
    partition = *duration;
  }
  Connector& connector = *view.connector;
  std::vector<std::vector<uint64_t>> read =
      KV_TRY(try_map_concurrent(entries, kBucketReadsInFlight, [&](const SpatialBucketEntry* e) {
        // The partition number is t_start divided by the duration, rounded down: with a duration
        // of 100, an entry starting at 250 is looked up under partition 2. It has to agree with
        // the key the bucket was stored under, or the read misses it.
        const std::string key =
            partition ? ObjectKey::timed_spatial_bucket(view.timeline, tag, e->spatial_key, e->t_start / *partition,
                                                        e->bucket_address)
                            .to_path()
                      : ObjectKey::spatial_bucket(view.timeline, tag, e->spatial_key, e->bucket_address).to_path();
        return bucket_anchors(connector, key, e->bucket_address);
      }));
  // Joined bucket by bucket, so the list as a whole need not ascend.
  std::vector<uint64_t> out;
  for (const std::vector<uint64_t>& anchors : read) out.insert(out.end(), anchors.begin(), anchors.end());
  return out;
}

// Additions hold pointers, while read_scalar_packs is handed a vector of the entries themselves.
std::vector<ScalarBucketEntry> copies(const std::vector<const ScalarBucketEntry*>& entries) {
  std::vector<ScalarBucketEntry> out;
  out.reserve(entries.size());
  for (const ScalarBucketEntry* e : entries) out.push_back(*e);
  return out;
}

}  // namespace

// The result points into the trunk and branch vectors passed in, so both must outlive it and must
// not be resized meanwhile. With base {A}, trunk {A, B, C} and branch {A, C, D}, the trunk's
// addition is B and the branch's is D; C, added alike by both, is in neither list.
Additions<SpatialBucketEntry> spatial_additions(const std::vector<SpatialBucketEntry>& base,
                                                const std::vector<SpatialBucketEntry>& trunk,
                                                const std::vector<SpatialBucketEntry>& branch) {
  using Set = std::unordered_set<SpatialBucketEntry, SpatialBucketEntryHash>;
  const Set in_base(base.begin(), base.end());
  const Set in_trunk(trunk.begin(), trunk.end());
  const Set in_branch(branch.begin(), branch.end());
  Additions<SpatialBucketEntry> out;
  for (const SpatialBucketEntry& e : trunk) {
    // The address is that of the caller's element, not of the copy in a set, which is gone on
    // return.
    if (!in_base.contains(e) && !in_branch.contains(e)) out.trunk.push_back(&e);
  }
  for (const SpatialBucketEntry& e : branch) {
    if (!in_base.contains(e) && !in_trunk.contains(e)) out.branch.push_back(&e);
  }
  return out;
}

Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const Additions<FragmentEntry>& additions) {
  // A clash needs an addition from each side.
  if (additions.trunk.empty() || additions.branch.empty()) return {};
  // A Fragment holds the sample at its t_start.
  const auto starts = [](const std::vector<const FragmentEntry*>& entries) {
    std::vector<uint64_t> out;
    out.reserve(entries.size());
    for (const FragmentEntry* e : entries) out.push_back(e->t_start);
    return out;
  };
  return refuse_shared(context, binding, starts(additions.trunk), starts(additions.branch));
}

namespace {

// Reads the anchors of only the added buckets whose spans meet one another.
template <class Entry, class ReadAnchors>
Result<void, DatasetError> refuse_meeting(const UnionMergeContext& context, const MergeBinding& binding,
                                          const ModalityTag& tag, const Additions<Entry>& additions,
                                          ReadAnchors read_anchors) {
  // Trunk spans [0, 9] and [50, 59] against branch spans [5, 14] and [80, 89] leave [0, 9] in ours
  // and [5, 14] in theirs, so two buckets are read instead of four.
  const std::vector<const Entry*> ours = meeting(additions.trunk, additions.branch);
  if (ours.empty()) return {};
  // Comparing with ours instead of all trunk additions loses nothing: a trunk entry that meets a
  // branch entry is already in ours.
  const std::vector<const Entry*> theirs = meeting(additions.branch, ours);
  std::vector<uint64_t> trunk = KV_TRY(read_anchors(tag, ours));
  // The branch's entries are read under the same tag as the trunk's. Overlapping spans only make a
  // clash possible; the anchors read here decide it.
  std::vector<uint64_t> branch = KV_TRY(read_anchors(tag, theirs));
  return refuse_shared(context, binding, std::move(trunk), std::move(branch));
}

}  // namespace

Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const ModalityTag& trunk_tag,
                                                       const Additions<ScalarBucketEntry>& additions) {
  return refuse_meeting(context, binding, trunk_tag, additions,
                        [&](const ModalityTag& tag, const std::vector<const ScalarBucketEntry*>& entries) {
                          return fetch::read_scalar_packs(*context.view, tag, copies(entries));
                        });
}

Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const ModalityTag& trunk_tag,
                                                       const Additions<SpatialBucketEntry>& additions) {
  return refuse_meeting(context, binding, trunk_tag, additions,
                        [&](const ModalityTag& tag, const std::vector<const SpatialBucketEntry*>& entries) {
                          // The field name serves only the message for a bucket parameter that
                          // does not parse.
                          return spatial_anchors(*context.view, tag, binding.trunk.field, entries);
                        });
}

}  // namespace kelvora::track_merge
