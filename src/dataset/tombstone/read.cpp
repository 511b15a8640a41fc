/*
 * Collects the anchors tombstoned on one Timeline by walking from a head object through its
 * parents. read_all takes hashes from a DagQueue, picks anchors straight out of lists, and hands
 * the root of a matching index to walk_page, which descends its page tree. Both feed the same
 * TombstoneSetBuilder, and one AnchorFilter serves twice: may_meet prunes subtrees and passes
 * selects single anchors. Page reads go from read_page_cached through read_page to load_object,
 * each step adding its own check or storage.
 */
#include "dataset/tombstone/read.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/text_cat.h"
#include "protocol/session/cache.h"

namespace kelvora {

bool AnchorFilter::may_meet(uint64_t min, uint64_t max) const {
  switch (kind_) {
    case Kind::All: return true;
    // The subtree bounds are inclusive but the range excludes its end: for 10..20, a subtree 5..10
    // meets it and 20..30 does not. The first test is needed for an empty range, since 10..10
    // would otherwise match a subtree 5..15.
    case Kind::Range: return start_ < end_ && max >= start_ && min < end_;
    case Kind::Anchors: {
      // Finds the smallest candidate not below min; if that one is above max, none lies between.
      // Candidates 5 and 40 against 10..30 give 40, so the subtree is skipped. This depends on the
      // candidates being ascending.
      const auto it = std::lower_bound(candidates_.begin(), candidates_.end(), min);
      return it != candidates_.end() && *it <= max;
    }
  }
  return false;
}

bool AnchorFilter::passes(uint64_t anchor) const {
  switch (kind_) {
    case Kind::All: return true;
    case Kind::Range: return start_ <= anchor && anchor < end_;
    case Kind::Anchors: return std::binary_search(candidates_.begin(), candidates_.end(), anchor);
  }
  return false;
}

namespace tombstone_index {

namespace {

// A cache with zero capacity is treated like no cache, so neither lookups nor inserts are
// attempted.
bool usable(const ObjectCache* cache) { return cache != nullptr && cache->capacity() != 0; }

// Whether the page stored at summary.hash is the one its parent describes.
bool matches_summary(const TombstonePage& page, const TombstoneSummary& summary) {
  // The content hash covers the page's bytes, not what a parent recorded about them, so range,
  // count and level are compared here. A page that yields no summary counts as a mismatch.
  const std::optional<TombstoneSummary> own = page.summary(summary.hash);
  return own && own->min == summary.min && own->max == summary.max && own->count == summary.count &&
         own->level == summary.level;
}

DatasetError summary_mismatch(const Multihash& hash) {
  return DatasetError::protocol(text::cat("tombstone page ", hash.to_base32(), " does not match its parent summary"));
}

// Visits in first-enqueued order, each hash once. A hash first enqueued
// after kMaxDagNodes + 1 others could only be visited past the limit, which
// the walk refuses first, so the queue keeps no more than that: parents
// lists read from the store cannot grow it without bound.
class DagQueue {
 public:
  explicit DagQueue(const Multihash& head) { push(head); }
  void push(const Multihash& hash) {
    // Up to 1001 distinct hashes are accepted, one more than may be read, so that read_all can
    // still pop the extra one and report the limit instead of ending early with a partial set.
    if (seen_.size() > kMaxDagNodes) return;
    // A hash seen before is not queued again, so a parent shared by two objects is read once.
    if (seen_.insert(hash).second) queue_.push_back(hash);
  }
  bool empty() const { return queue_.empty(); }
  Multihash pop() {
    // The queue must not be empty. The hash is copied because pop_front destroys the element.
    const Multihash front = queue_.front();
    queue_.pop_front();
    ++visited_;
    return front;
  }
  uint64_t visited() const { return visited_; }

 private:
  std::deque<Multihash> queue_;
  std::unordered_set<Multihash> seen_;
  uint64_t visited_ = 0;
};

}  // namespace

Result<Bytes, DatasetError> load_object(Connector& connector, const Multihash& hash) {
  auto got = object_read::get(connector, ObjectKey::tombstones(hash).to_path(), hash, ReadPolicy{"tombstone"});
  if (got) return std::move(*got);
  // A failure that carries a ConnectorError stays a connector error, with the address added; the
  // remaining case is reported as a content mismatch.
  if (const ConnectorError* e = got.error().connector()) {
    return std::unexpected(DatasetError::connector(text::cat("GET tombstone ", hash.to_base32(), ": "), *e));
  }
  return std::unexpected(DatasetError::protocol(text::cat("tombstone ", hash.to_base32(), ": content hash mismatch")));
}

Result<LoadedPage, DatasetError> read_page(Connector& connector, const TombstoneSummary& summary) {
  const Bytes bytes = KV_TRY(load_object(connector, summary.hash));
  auto page = fetch::TombstonePageForm::decode(bytes.view());
  if (!page) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode tombstone page ", summary.hash.to_base32(), ": "), page.error()));
  }
  if (!matches_summary(*page, summary)) return std::unexpected(summary_mismatch(summary.hash));
  // Shared ownership lets a cache and a running walk hold the same page. The stored length goes
  // along because the cache insert needs it and the decoded page replaces the bytes.
  return LoadedPage{std::make_shared<const TombstonePage>(std::move(*page)), bytes.size()};
}

Result<std::shared_ptr<const TombstonePage>, DatasetError> read_page_cached(Connector& connector, ObjectCache* cache,
                                                                            const TombstoneSummary& summary) {
  if (usable(cache)) {
    if (auto page = cache->get<TombstonePage>(summary.hash)) {
      // The cache is keyed by hash alone, so a hit says nothing about this parent's summary, and
      // the comparison is repeated on each hit.
      if (!matches_summary(*page, summary)) return std::unexpected(summary_mismatch(summary.hash));
      return page;
    }
  }
  LoadedPage loaded = KV_TRY(read_page(connector, summary));
  // Reached only after read_page succeeded, so a page that fails to decode or match is not cached.
  if (usable(cache)) cache->insert<TombstonePage>(summary.hash, loaded.page, loaded.encoded_len);
  return std::move(loaded.page);
}

Result<void, DatasetError> walk_page(const AnchorFilter& filter, const TombstoneSummary& summary, Connector& connector,
                                     ObjectCache* cache, TombstoneSetBuilder& out) {
  // The descend callback judges children only, so the root has to be tested here to avoid reading
  // it for nothing.
  if (!filter.may_meet(summary.min, summary.max)) return {};
  using Cursor = fetch::TreeCursor<fetch::TombstonePageForm, DatasetError>;
  // Each child is exactly one level below its page and every page matches
  // the summary its parent recorded, levels included, so the descent is at
  // most 256 deep.
  Cursor cursor(summary.hash, summary,
                Cursor::Descent{.order = fetch::TreeOrder::DepthFirst,
                                .descend = [&](const Cursor::Visit&, const TombstoneSummary& child)
                                    -> Result<bool, DatasetError> { return filter.may_meet(child.min, child.max); }},
                [&](const Multihash&, uint32_t, const std::optional<TombstoneSummary>& described) {
                  // The summary is dereferenced unchecked: the root's is passed to the cursor
                  // above, and children are described by their parent page.
                  return read_page_cached(connector, cache, *described);
                });
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    // Internal pages have no entries and add nothing themselves; their children arrive as later
    // visits.
    if (const auto* entries = visit->page->body().entries()) {
      for (const TombstoneEntry& entry : *entries) {
        // A leaf that meets the filter can still hold anchors outside it: leaf 10..30 is read for
        // range 20..25, but its anchor 10 must be dropped.
        if (filter.passes(entry.anchor)) out.add(entry.anchor);
      }
    }
  }
  return {};
}

Result<TombstoneSet, DatasetError> read_all(Connector& connector, ObjectCache* cache, const Multihash& head,
                                            const Multihash& timeline, const AnchorFilter& filter) {
  DagQueue queue(head);
  TombstoneSetBuilder out;
  while (!queue.empty()) {
    const Multihash hash = queue.pop();
    // Checked after the pop and before any load, so 1000 objects can be processed and the 1001st
    // ends the read with an error. Cached indexes count as well.
    if (queue.visited() > kMaxDagNodes) {
      return std::unexpected(DatasetError::protocol(
          text::cat("tombstone head DAG exceeds ", kMaxDagNodes, " nodes from ", head.to_base32())));
    }
    std::shared_ptr<const TombstoneIndex> index;
    if (usable(cache)) index = cache->get<TombstoneIndex>(hash);
    if (!index) {
      const Bytes bytes = KV_TRY(load_object(connector, hash));
      auto kind = tombstone::read_kind(bytes.view());
      if (!kind) {
        return std::unexpected(
            DatasetError::protocol(text::cat("decode tombstone ", hash.to_base32(), ": "), kind.error()));
      }
      switch (tombstone::object_kind(*kind)) {
        case TombstoneObjectKind::List: {
          auto list = TombstoneList::decode(bytes.view());
          if (!list) {
            return std::unexpected(
                DatasetError::protocol(text::cat("decode tombstone list ", hash.to_base32(), ": "), list.error()));
          }
          // A list that names no Timeline applies to whichever one is being read.
          if (!list->timeline || *list->timeline == timeline) {
            for (const TombstoneEntry& entry : list->anchors) {
              if (filter.passes(entry.anchor)) out.add(entry.anchor);
            }
          }
          // Parents are followed even when the list belongs to another Timeline, because
          // update_paged links heads across Timelines and older tombstones may lie behind it.
          for (const Multihash& parent : list->parents) queue.push(parent);
          // Goes on with the next queued hash; the code after the switch needs an index, which a
          // list does not set.
          continue;
        }
        case TombstoneObjectKind::Index: {
          auto decoded = TombstoneIndex::decode(bytes.view());
          if (!decoded) {
            return std::unexpected(
                DatasetError::protocol(text::cat("decode tombstone index ", hash.to_base32(), ": "), decoded.error()));
          }
          index = std::make_shared<const TombstoneIndex>(std::move(*decoded));
          if (usable(cache)) cache->insert<TombstoneIndex>(hash, index, bytes.size());
          break;
        }
        case TombstoneObjectKind::Page:
        case TombstoneObjectKind::Unknown:
          // A page is valid only below an index root, where a summary describes it. As a node of
          // the DAG it is refused, as is an unknown kind, so its tombstones are not silently left
          // out.
          return std::unexpected(
              DatasetError::protocol(text::cat("unknown tombstone object kind `", *kind, "` at ", hash.to_base32())));
      }
    }
    // An index may have no root, in which case it contributes only its parents.
    if (index->timeline() == timeline && index->root()) {
      KV_TRY(walk_page(filter, *index->root(), connector, cache, out));
    }
    for (const Multihash& parent : index->parents()) queue.push(parent);
  }
  return std::move(out).finish();
}

Result<TombstoneSet, DatasetError> read_all_future(Connector& connector, const Multihash& head,
                                                   const Multihash& timeline, const AnchorFilter& filter) {
  // The null cache makes each index and page come from the connector.
  return read_all(connector, nullptr, head, timeline, filter);
}

}  // namespace tombstone_index
}  // namespace kelvora
