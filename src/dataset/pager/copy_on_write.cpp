/*
 * Adds entries to a paged index tree by reading the pages on the way to the leaves that take them
 * and rebuilding those pages bottom up. LeafKind supplies what differs by entry type, Descent
 * walks and rewrites, and append puts levels on top until one page remains and then derives the
 * new reference. Control passes between the cursor, which hands each page read to visit, and the
 * loop in run, which closes finished frames; both work on one stack. Encoded pages gather in out_
 * with children ahead of their parents. append_spatial also handles the inline form, which it
 * rebuilds whole.
 */
#include "dataset/pager/copy_on_write.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/checked.h"
#include "core/panic.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text_cat.h"

namespace kelvora::pager {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// The last child whose lower time bound is at or below `key`, or the first.
size_t route_by_time(const std::vector<IndexChild>& children, uint64_t key) {
  // A binary search, so the children must already be ordered by t_start; open_internal runs
  // check_children before routing for that reason. With starts 0, 10 and 20, key 15 gives a count
  // of 2 and so child 1.
  const auto at_or_below =
      std::partition_point(children.begin(), children.end(), [&](const IndexChild& c) { return c.t_start <= key; });
  const size_t count = static_cast<size_t>(at_or_below - children.begin());
  // A key before the first start, such as 5 against starts 10 and 20, gives count 0 and goes to
  // child 0; count - 1 would wrap around.
  return count == 0 ? 0 : count - 1;
}

// The time a typed-array entry is routed by: the start of a time batch, or the anchor of an
// unbucketed entry.
uint64_t typed_start(const TypedArrayEntry& e) {
  if (const auto* b = std::get_if<TimeBatchEntry>(&e)) return b->t_start;
  return std::get<UnbucketedEntry>(e).time_anchor;
}

// What the descent needs of each leaf kind.
template <class Entry>
struct LeafKind;

// Fragments are routed by start time. They have a single form, so check_forms has nothing to
// refuse.
template <>
struct LeafKind<FragmentEntry> {
  static constexpr std::string_view kLeafError = "expected Fragment leaf at declared leaf level";
  static std::optional<std::vector<FragmentEntry>> leaf_entries(const IndexPage& page) {
    // Copies the entries, because the page is const and the merged list has to change. No value
    // means another kind of page, which visit reports with kLeafError.
    if (const auto* v = std::get_if<std::vector<FragmentEntry>>(&page.entries)) return *v;
    return std::nullopt;
  }
  static void sort(std::vector<FragmentEntry>& v) { sort_fragment_leaf_order(v); }
  static IndexPage leaf(const std::string& m, std::span<const FragmentEntry> s, size_t n) {
    return fragment_leaf_page(m, s, n);
  }
  static Result<void, DatasetError> check_children(const std::vector<IndexChild>& c) {
    return check_fragment_children_order(c);
  }
  static size_t route(const std::vector<IndexChild>& c, const FragmentEntry& e) { return route_by_time(c, e.t_start); }
  static Result<void, DatasetError> check_forms(const std::vector<FragmentEntry>&) { return {}; }
};

// Spatial leaves are divided by key and not by time, so the check on the children and the routing
// both differ from the other two kinds.
template <>
struct LeafKind<SpatialBucketEntry> {
  static constexpr std::string_view kLeafError = "expected SpatialBucket leaf at declared leaf level";
  static std::optional<std::vector<SpatialBucketEntry>> leaf_entries(const IndexPage& page) {
    if (const auto* v = std::get_if<std::vector<SpatialBucketEntry>>(&page.entries)) return *v;
    return std::nullopt;
  }
  static void sort(std::vector<SpatialBucketEntry>& v) { sort_spatial_leaf_order(v); }
  static IndexPage leaf(const std::string& m, std::span<const SpatialBucketEntry> s, size_t n) {
    return spatial_leaf_page(m, s, n);
  }
  static Result<void, DatasetError> check_children(const std::vector<IndexChild>& c) { return check_cell_partition(c); }
  static size_t route(const std::vector<IndexChild>& c, const SpatialBucketEntry& e) {
    return route_by_spatial_key(c, e.spatial_key);
  }
  static Result<void, DatasetError> check_forms(const std::vector<SpatialBucketEntry>&) { return {}; }
};

template <>
struct LeafKind<TypedArrayEntry> {
  static constexpr std::string_view kLeafError = "expected typed-array leaf at declared leaf level";
  static std::optional<std::vector<TypedArrayEntry>> leaf_entries(const IndexPage& page) {
    // A stored page holds a vector of one concrete type while the descent works on the variant, so
    // either form is widened into TypedArrayEntry here.
    std::vector<TypedArrayEntry> out;
    if (const auto* b = std::get_if<std::vector<TimeBatchEntry>>(&page.entries)) {
      out.assign(b->begin(), b->end());
    } else if (const auto* u = std::get_if<std::vector<UnbucketedEntry>>(&page.entries)) {
      out.assign(u->begin(), u->end());
    } else {
      return std::nullopt;
    }
    return out;
  }
  static void sort(std::vector<TypedArrayEntry>& v) { sort_typed_array_leaf_order(v); }
  static IndexPage leaf(const std::string& m, std::span<const TypedArrayEntry> s, size_t n) {
    return pack_leaf_run(m, s, n);
  }
  static Result<void, DatasetError> check_children(const std::vector<IndexChild>& c) {
    return check_typed_array_children_order(c);
  }
  static size_t route(const std::vector<IndexChild>& c, const TypedArrayEntry& e) {
    return route_by_time(c, typed_start(e));
  }
  // A leaf holds one storage form; old and new entries must agree on it.
  static Result<void, DatasetError> check_forms(const std::vector<TypedArrayEntry>& v) {
    for (const TypedArrayEntry& e : v) {
      // Comparing with the front entry is enough, since one differing index already means two
      // forms. The old entries stand first in the merged list, so a non-empty leaf sets the form
      // the new ones must have.
      if (e.index() != v.front().index()) {
        return std::unexpected(protocol("a typed-array index mixes storage forms, which its Track's modality forbids"));
      }
    }
    return {};
  }
};

// One page being rewritten. An internal page waits on the stack in this form until its routed
// children are done; a leaf uses it only while it is merged.
template <class Entry>
struct Frame {
  Frame(Multihash address, uint32_t height, std::vector<Entry> entries)
      : address(std::move(address)), height(height), entries(std::move(entries)) {}

  Multihash address;
  // Levels left, counting this page: 1 at a leaf, the full height at the top of the descent.
  uint32_t height = 0;
  // Entries to be placed at or below this page; for an internal page open_internal moves them into
  // routed.
  std::vector<Entry> entries;

  std::vector<IndexChild> children;
  // routed[i] holds the entries bound for children[i]. An empty slot means that the child is
  // neither read nor rewritten.
  std::vector<std::vector<Entry>> routed;
  // The first child not yet dealt with. Those before it are in kept already, or are being
  // rewritten at this moment.
  size_t next = 0;
  // Summaries for the page to be written, in child order: the old one for an untouched child, one
  // or more new ones for a rewritten child.
  std::vector<IndexChild> kept;
};

// Keeps references to its arguments, so they must outlive it. It serves a single run, because run
// moves out_ away at the end.
template <class Entry>
class Descent {
 public:
  Descent(Connector& connector, const ResolvedTrackEntry& track, const ModalityTag& modality,
          const PagedReference& reference, uint32_t write_fanout)
      : connector_(connector), track_(track), modality_(modality), reference_(reference), fanout_(write_fanout) {}

  // The tree cursor hands the routed path's pages over depth first, each
  // read once through the index page source and counted against the
  // declared page_count. The rewrite is post-order (a page is rebuilt from
  // its rewritten children), so the pages on the path stay on a stack of
  // their own; a page is closed once the next page the cursor would read
  // sits no deeper than it, before that read, so refusals come in the
  // order of a plain descent.
  Result<DescentResult, DatasetError> run(const Multihash& address, uint32_t height, std::vector<Entry> entries) {
    using K = LeafKind<Entry>;
    // The open internal pages from the top down. The frame at position i belongs to cursor level
    // i, so the stack's size is the level of the pages just below its last frame.
    std::vector<Frame<Entry>> stack;
    std::vector<Entry> root_entries = std::move(entries);
    // Unset until the top page itself has been rewritten. More than one summary in it means that
    // the top page was split.
    std::optional<std::vector<IndexChild>> finished;
    // Hands a rewritten child's summaries to its parent, or keeps them as
    // the result when it is the top of the descent.
    const auto finish = [&](std::vector<IndexChild> rewritten) {
      if (stack.empty()) {
        finished = std::move(rewritten);
      } else {
        // Children are visited from left to right, so appending puts the parts of a split child
        // exactly where the old child stood.
        std::vector<IndexChild>& kept = stack.back().kept;
        kept.insert(kept.end(), std::make_move_iterator(rewritten.begin()), std::make_move_iterator(rewritten.end()));
      }
    };
    const auto close = [&]() -> Result<void, DatasetError> {
      Frame<Entry>& frame = stack.back();
      // Children after the last one visited received no entries. Their old summaries are carried
      // over here; without this step they would drop out of the tree.
      for (; frame.next < frame.children.size(); ++frame.next) frame.kept.push_back(frame.children[frame.next]);
      std::vector<IndexChild> rewritten = KV_TRY(close_internal(frame.kept));
      // The pop has to come before finish, which hands the summaries to stack.back(): by then that
      // must be the parent. The frame reference is dead from here on.
      stack.pop_back();
      finish(std::move(rewritten));
      return {};
    };
    // A page read: a leaf takes the entries routed to it, an internal page
    // routes them on to its children.
    const auto visit = [&](const fetch::PageVisit& page) -> Result<void, DatasetError> {
      std::vector<Entry> routed;
      if (stack.empty()) {
        routed = std::move(root_entries);
      } else {
        // The children passed over before this one stay as they are.
        Frame<Entry>& parent = stack.back();
        while (parent.next < parent.children.size() && parent.routed[parent.next].empty()) {
          parent.kept.push_back(parent.children[parent.next++]);
        }
        // The descend callback admits a child only when its routed slot is filled, so running out
        // of children means that the cursor and this frame disagree.
        if (parent.next == parent.children.size()) panic("the tree cursor read a child no entry was routed to");
        routed = std::move(parent.routed[parent.next++]);
      }
      // page.level counts from 0 at the top of the descent. With height 3, a page at level 2 gets
      // height 1 and has to be a leaf.
      Frame<Entry> frame(page.address, height - page.level, std::move(routed));
      if (frame.height <= 1) {
        std::optional<std::vector<Entry>> old = K::leaf_entries(*page.page);
        if (!old) return std::unexpected(protocol(std::string(K::kLeafError)));
        // Old and new entries are joined before check_forms, which has to see both to notice a
        // difference between them, and the joined list is then sorted as a whole.
        old->insert(old->end(), std::make_move_iterator(frame.entries.begin()),
                    std::make_move_iterator(frame.entries.end()));
        KV_TRY(K::check_forms(*old));
        K::sort(*old);
        // A leaf is finished at once and never pushed, so the stack holds internal pages only.
        finish(KV_TRY(pack_leaves(*old)));
        return {};
      }
      // The children are checked and the entries routed before the push, since the descend
      // callback looks up routed in stack.back().
      KV_TRY(open_internal(frame, *page.page));
      stack.push_back(std::move(frame));
      return {};
    };
    const fetch::PageSource source = fetch::page_source::bounded_track(connector_, track_.timeline, modality_, track_);
    fetch::IndexTreeCursor cursor(
        address, std::nullopt,
        fetch::IndexTreeCursor::Descent{
            .order = fetch::TreeOrder::DepthFirst,
            // Each page is read once in a tree: more reads than declared
            // pages is a cycle or a repeated page, stopped before it costs
            // another GET.
            .budget = reference_.page_count,
            .over_budget =
                [&] {
                  return protocol(text::cat("copy-on-write page accounting cannot replace ",
                                            saturating_add(reference_.page_count, 1), " pages in a tree of ",
                                            reference_.page_count));
                },
            .check = visit,
            // Only the children entries were routed to are read again.
            .descend = [&](const fetch::PageVisit& parent, const IndexChild& child) -> Result<bool, DatasetError> {
              // The child's position in the page's own list gives the index, so child must refer
              // into that list and not to a copy. The index serves for routed as well, because
              // open_internal copied the children in the same order.
              const size_t i = static_cast<size_t>(&child - parent.children()->data());
              return !stack.back().routed[i].empty();
            }},
        [&source](const Multihash& page, uint32_t, const std::optional<IndexChild>&) { return source(page); });
    while (true) {
      // The level of the next page equals the number of its ancestors, so frames beyond that
      // number are finished. After a leaf at level 2, with the next page at level 1, the stack
      // goes from 2 frames to 1. At the end of the walk there is no next page, keep is 0 and all
      // frames are closed.
      const auto* upcoming = cursor.peek();
      const size_t keep = upcoming != nullptr ? upcoming->level : 0;
      while (stack.size() > keep) KV_TRY(close());
      if (KV_TRY(cursor.next()) == nullptr) break;
    }
    if (!finished) panic("a copy-on-write descent ended without rewriting its top page");
    // The pages read are exactly those rewritten, so the number of reads is the number of old
    // pages that leave the tree.
    out_.replaced = cursor.pages_read();
    out_.entries = std::move(*finished);
    return std::move(out_);
  }

 private:
  Result<void, DatasetError> open_internal(Frame<Entry>& frame, const IndexPage& page) {
    const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries);
    // A frame higher than 1 needs child references to go on; a leaf here contradicts the declared
    // tree_height.
    if (children == nullptr) {
      return std::unexpected(
          protocol(text::cat("index page ", frame.address.to_base32(), " is Leaf before the declared leaf level")));
    }
    // Routing by time answers 0 even for an empty list, which would index past the end of routed.
    if (children->empty()) {
      return std::unexpected(
          protocol(text::cat("internal index page ", frame.address.to_base32(), " has no children")));
    }
    // An old page is held to the fanout its reference declares; fanout_ limits only the pages
    // written here.
    if (children->size() > reference_.fanout) {
      return std::unexpected(
          protocol(text::cat("internal index page ", frame.address.to_base32(), " has ", children->size(),
                             " children over declared fanout=", reference_.fanout)));
    }
    KV_TRY(LeafKind<Entry>::check_children(*children));
    frame.children = *children;
    frame.routed.resize(frame.children.size());
    for (Entry& e : frame.entries) {
      // Entries are moved over one by one, so those bound for the same child keep their relative
      // order.
      frame.routed[LeafKind<Entry>::route(frame.children, e)].push_back(std::move(e));
    }
    frame.entries.clear();
    return {};
  }

  // Leaves evened out: with n entries left, the next leaf takes
  // ceil(n / ceil(n / k)), k the longest run that fits a page.
  Result<std::vector<IndexChild>, DatasetError> pack_leaves(const std::vector<Entry>& sorted) {
    std::vector<IndexChild> out;
    const std::span<const Entry> all(sorted);
    size_t pos = 0;
    while (pos < all.size()) {
      const size_t left = all.size() - pos;
      const auto rest = all.subspan(pos);
      // k is measured again for each leaf because entry sizes vary. A single entry too large for a
      // page comes back as an error, so k is at least 1 and the divisions below are defined.
      const size_t k = KV_TRY(longest_leaf_run(left, [&](size_t count) -> Result<IndexPage, DatasetError> {
        return LeafKind<Entry>::leaf(track_.modality, rest, count);
      }));
      // With 10 entries left and k = 4, leaves is 3 and take is 4; with 6 left and the same k,
      // leaves is 2 and take is 3. The leaves hold 4, 3 and 3, where filling each to the limit
      // would give 4, 4 and 2. take never exceeds k.
      const size_t leaves = (left + k - 1) / k;
      const size_t take = (left + leaves - 1) / leaves;
      const IndexPage page = LeafKind<Entry>::leaf(track_.modality, rest, take);
      KV_TRY(record(page, out));
      pos += take;
    }
    return out;
  }

  // Writes what replaces one internal page. If kept has outgrown the write fanout or the page
  // bound, several pages result and the parent receives a summary of each; adding a level on top
  // is left to append.
  Result<std::vector<IndexChild>, DatasetError> close_internal(const std::vector<IndexChild>& kept) {
    // PAGE_BOUND steers how many children share a page, while COPY_ON_WRITE_PAGE_CAP is the size
    // past which a page is refused.
    InternalLevel level =
        KV_TRY(build_internal_levels(track_.modality, kept, fanout_, PAGE_BOUND, COPY_ON_WRITE_PAGE_CAP));
    out_.widest = std::max(out_.widest, level.widest);
    // The pages written for the children were recorded earlier, which keeps children ahead of
    // parents in the list.
    for (PageBody& body : level.pages) out_.pages.push_back(std::move(body));
    std::vector<IndexChild> out;
    for (const LevelNode& node : level.level) {
      auto summary = node.page.child_summary(node.address);
      if (!summary) return std::unexpected(child_count_overflow_error());
      out.push_back(std::move(*summary));
    }
    return out;
  }

  // Encodes one leaf and takes its address from the very bytes that are recorded, so the summary
  // passed upwards names exactly that page.
  Result<void, DatasetError> record(const IndexPage& page, std::vector<IndexChild>& out) {
    std::vector<uint8_t> bytes = KV_TRY(encode_page(page));
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    auto summary = page.child_summary(address);
    if (!summary) return std::unexpected(child_count_overflow_error());
    out.push_back(std::move(*summary));
    out_.pages.push_back(PageBody{address, std::move(bytes)});
    return {};
  }

  Connector& connector_;
  const ResolvedTrackEntry& track_;
  const ModalityTag& modality_;
  const PagedReference& reference_;
  uint32_t fanout_;
  // Filled over the whole walk: pages and widest grow with each page rewritten, while replaced and
  // entries are set at the end of run.
  DescentResult out_;
};

template <class Entry>
Result<DescentResult, DatasetError> descend(Connector& connector, const ResolvedTrackEntry& track,
                                            const Multihash& address, uint32_t height, std::vector<Entry> entries,
                                            const PagedReference& reference, uint32_t write_fanout) {
  // track.tag goes to the page reads; the pages written take their modality text from
  // track.modality instead.
  return Descent<Entry>(connector, track, track.tag, reference, write_fanout).run(address, height, std::move(entries));
}

template <class Entry>
Result<CopyOnWriteAppend, DatasetError> append(Connector& connector, const ResolvedTrackEntry& track,
                                               std::vector<Entry> entries, const PagedReference& reference,
                                               uint32_t write_fanout) {
  if (entries.empty()) {
    return std::unexpected(DatasetError::config("copy-on-write index append requires at least one new entry"));
  }
  // With a fanout of 1 each parent would hold one child, and the levels above a split root would
  // never narrow to a single page.
  if (write_fanout < 2) {
    return std::unexpected(DatasetError::config(text::cat("index fanout must be at least 2, got ", write_fanout)));
  }
  // Height 0 or zero pages names no root to descend from, and page_count is also the read budget
  // of the descent.
  if (reference.tree_height < 1 || reference.page_count < 1) {
    return std::unexpected(protocol(
        text::cat("a paged index declares tree_height=", reference.tree_height, " page_count=", reference.page_count)));
  }
  // Counted before entries is moved into the descent.
  const uint64_t added = entries.size();
  LeafKind<Entry>::sort(entries);
  DescentResult d = KV_TRY(
      descend(connector, track, reference.root, reference.tree_height, std::move(entries), reference, write_fanout));

  uint32_t height = reference.tree_height;
  std::vector<IndexChild> top = std::move(d.entries);
  // Two or more summaries mean that the old root was split, and each pass puts one level above
  // them. Three parts under a write fanout of 256 get one new root if it fits the page bound, and
  // height 3 becomes 4. With a single summary the height stays.
  while (top.size() >= 2) {
    InternalLevel level =
        KV_TRY(build_internal_levels(track.modality, top, write_fanout, PAGE_BOUND, COPY_ON_WRITE_PAGE_CAP));
    // Each pass must leave fewer pages than it started with, or this loop would not end.
    KV_TRY(check_level_converges(top.size(), level.level.size()));
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("paged index tree height overflowed u32"));
    }
    ++height;
    for (PageBody& body : level.pages) d.pages.push_back(std::move(body));
    d.widest = std::max(d.widest, level.widest);
    top.clear();
    for (const LevelNode& node : level.level) {
      auto summary = node.page.child_summary(node.address);
      if (!summary) return std::unexpected(child_count_overflow_error());
      top.push_back(std::move(*summary));
    }
  }
  if (top.empty()) panic("a copy-on-write descent with entries left no page at the top");
  // An append removes no items, hence the 0. A tree of 10 pages with 3 replaced and 4 written ends
  // up with a page_count of 11.
  const PagedReference next = KV_TRY(copy_on_write_reference(reference, top.front().child_address, d.replaced,
                                                             d.pages.size(), 0, added, height, d.widest));
  return CopyOnWriteAppend{next, std::move(d.pages)};
}

}  // namespace

// The overloads fix the entry type for callers, since the template behind them is local to this
// source.
Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<FragmentEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout) {
  return descend(connector, track, address, height, std::move(entries), reference, write_fanout);
}

Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<SpatialBucketEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout) {
  return descend(connector, track, address, height, std::move(entries), reference, write_fanout);
}

// A list that mixes storage forms is refused only when some leaf would come to hold both of them.
Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<TypedArrayEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout) {
  return descend(connector, track, address, height, std::move(entries), reference, write_fanout);
}

Result<CopyOnWriteAppend, DatasetError> append_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                             std::vector<FragmentEntry> entries,
                                                             const PagedReference& reference, uint32_t write_fanout) {
  return append(connector, track, std::move(entries), reference, write_fanout);
}

Result<CopyOnWriteAppend, DatasetError> append_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                             std::vector<TypedArrayEntry> entries,
                                                             const PagedReference& reference, uint32_t write_fanout) {
  return append(connector, track, std::move(entries), reference, write_fanout);
}

// coverage is the extent of the index before the append. The new extent is derived from it and the
// new entries, without looking through the old leaves.
Result<SpatialAppend, DatasetError> append_spatial(Connector& connector, const ResolvedTrackEntry& track,
                                                   const ObjectIndex& index, ResolvedTrackEntry::Coverage coverage,
                                                   std::vector<SpatialBucketEntry> entries) {
  if (entries.empty()) return std::unexpected(DatasetError::config("spatial append requires entries"));
  // Starts from the first entry, which the check above guarantees, and is complete before entries
  // is moved from below.
  ResolvedTrackEntry::Coverage added{entries.front().t_start, entries.front().t_end};
  for (const SpatialBucketEntry& e : entries) {
    added.first = std::min(added.first, e.t_start);
    added.second = std::max(added.second, e.t_end);
  }
  const auto unite = [&](const ResolvedTrackEntry::Coverage& old) {
    // Old coverage of 100 to 200 with new entries from 50 to 120 gives 50 to 200.
    return ResolvedTrackEntry::Coverage{std::min(old.first, added.first), std::max(old.second, added.second)};
  };

  if (const auto* inline_form = index.get<TrackEntries>()) {
    const auto* old = inline_form->get<std::vector<SpatialBucketEntry>>();
    if (old == nullptr) return std::unexpected(protocol("spatial append requires a SpatialBucket index"));
    // An empty index covers no time, so the coverage passed in is ignored and the new entries
    // alone set the extent.
    const ResolvedTrackEntry::Coverage next = old->empty() ? added : unite(coverage);
    std::vector<SpatialBucketEntry> all = *old;
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    sort_spatial_leaf_order(all);
    // The build may yield a paged index from what was an inline one, so its pages have to travel
    // back with the result.
    BuiltIndex built = KV_TRY(build_spatial_bucket_index(track.modality, all));
    return SpatialAppend{std::move(built.index), next, std::move(built.pages)};
  }
  // Only this branch reads through the connector; the pages returned are the rewritten ones and
  // not the whole tree.
  if (const auto* paged = index.get<PagedReference>()) {
    CopyOnWriteAppend grown = KV_TRY(append(connector, track, std::move(entries), *paged, SPATIAL_APPEND_FANOUT));
    return SpatialAppend{ObjectIndex(grown.reference), unite(coverage), std::move(grown.pages)};
  }
  return std::unexpected(protocol("spatial append requires a SpatialBucket index"));
}

}  // namespace kelvora::pager
