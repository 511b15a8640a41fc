/*
 * Turns a Track's entry list into a BuiltIndex, either inline or as pages. The size of the encoded
 * inline form decides: a list that fits keeps the caller's order, and one that does not is copied,
 * stably sorted for its kind and cut into leaves by a callback given to build_paged. Each leaf
 * records the smallest start and largest end of its run, and the callbacks need at least one entry
 * per leaf. Fragment lists can also be paged directly, without the size test.
 */
#include "dataset/pager/builds.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kelvora::pager {
namespace {

// Measures a temporary ObjectIndex made from the entries, so the caller can still move its own
// list afterwards. A length equal to the bound still counts as inline.
Result<bool, DatasetError> fits_inline(const TrackEntries& entries) {
  auto len = ObjectIndex(entries).encoded_len();
  if (!len) return std::unexpected(DatasetError::protocol("measuring the inline index: ", len.error()));
  return *len <= INLINE_INDEX_BOUND;
}

uint64_t start_of(const TypedArrayEntry& e) {
  if (const auto* b = std::get_if<TimeBatchEntry>(&e)) return b->t_start;
  return std::get<UnbucketedEntry>(e).time_anchor;
}

// An item with a single anchor is given a width of one, so anchor 41 ends at 42. At the largest
// uint64_t the end stays equal to the anchor, because adding one would wrap to 0 and put the end
// before the start.
uint64_t end_of(const TypedArrayEntry& e) {
  if (const auto* b = std::get_if<TimeBatchEntry>(&e)) return b->t_end;
  const uint64_t anchor = std::get<UnbucketedEntry>(e).time_anchor;
  return anchor == std::numeric_limits<uint64_t>::max() ? anchor : anchor + 1;
}

// Needs a non-empty run, as the first entry seeds both bounds. Every end must be looked at, since
// sorting by start does not order ends: entries 10 to 50 and 20 to 30 give 10 to 50, not 10 to 30.
template <class Entry>
void extent(IndexPage& page, const std::vector<Entry>& run) {
  page.t_min = run.front().t_start;
  page.t_max = run.front().t_end;
  for (const Entry& e : run) {
    page.t_min = std::min(page.t_min, e.t_start);
    page.t_max = std::max(page.t_max, e.t_end);
  }
}

template <class Entry>
std::vector<Entry> prefix(std::span<const Entry> sorted, size_t count) {
  return std::vector<Entry>(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(count));
}

// The leaf page of the first `count` sorted entries, spanning their times.
template <class Entry>
IndexPage leaf_page(const std::string& modality, std::span<const Entry> sorted, size_t count) {
  auto run = prefix(sorted, count);
  IndexPage page{{}, modality, 0, 0};
  // Must run before the entries are moved into the page; it replaces the two zero times set above.
  extent(page, run);
  page.entries = std::move(run);
  return page;
}

// The paged index of `entries` in the order `sort` gives them, each leaf
// built by `page`.
template <class Entry, class Page>
Result<BuiltIndex, DatasetError> build_sorted(const std::string& modality, std::vector<Entry> sorted,
                                              void (*sort)(std::vector<Entry>&), Page page) {
  // The list was taken by value, so sorting leaves the caller's vector alone. It has to be done
  // before build_paged, whose start and count are positions in sorted order.
  sort(sorted);
  return build_paged(modality, sorted.size(), [&](size_t start, size_t count) -> Result<IndexPage, DatasetError> {
    // The leaf builder sees the list from start onward and takes its first count entries, so start
    // 200 with count 100 covers positions 200 to 299.
    return page(modality, std::span<const Entry>(sorted).subspan(start), count);
  });
}

// Compares each child with the one before it. Equal starts pass, so 5, 5, 7 is accepted and 5, 4
// is refused; lists of no or one child pass without a comparison.
Result<void, DatasetError> check_children_order(const std::vector<IndexChild>& children, const std::string& kind) {
  for (size_t i = 1; i < children.size(); ++i) {
    if (children[i].t_start < children[i - 1].t_start) {
      return std::unexpected(DatasetError::protocol(kind + " children not ordered by child_t_min"));
    }
  }
  return {};
}

}  // namespace

PageEntries typed_array_leaf_entries(std::span<const TypedArrayEntry> run) {
  // The first entry sets the form for the whole run, and std::get throws if a later one differs,
  // so callers must not pass a mixed run. An empty run yields an empty per-item list.
  if (!run.empty() && std::holds_alternative<TimeBatchEntry>(run.front())) {
    std::vector<TimeBatchEntry> out;
    out.reserve(run.size());
    for (const TypedArrayEntry& e : run) out.push_back(std::get<TimeBatchEntry>(e));
    return out;
  }
  std::vector<UnbucketedEntry> out;
  out.reserve(run.size());
  for (const TypedArrayEntry& e : run) out.push_back(std::get<UnbucketedEntry>(e));
  return out;
}

IndexPage pack_leaf_run(const std::string& modality, std::span<const TypedArrayEntry> sorted, size_t count) {
  const auto run = sorted.first(count);
  // Seeded from the first entry, so count must be at least 1 and no more than the list's size. The
  // loop then widens the times over the rest of the run.
  IndexPage page{typed_array_leaf_entries(run), modality, start_of(run.front()), end_of(run.front())};
  for (const TypedArrayEntry& e : run) {
    page.t_min = std::min(page.t_min, start_of(e));
    page.t_max = std::max(page.t_max, end_of(e));
  }
  return page;
}

IndexPage fragment_leaf_page(const std::string& modality, std::span<const FragmentEntry> sorted, size_t count) {
  return leaf_page(modality, sorted, count);
}

IndexPage spatial_leaf_page(const std::string& modality, std::span<const SpatialBucketEntry> sorted, size_t count) {
  return leaf_page(modality, sorted, count);
}

Result<BuiltIndex, DatasetError> build_typed_array_index(const std::string& modality,
                                                         const std::vector<TypedArrayEntry>& entries) {
  const bool batched = !entries.empty() && std::holds_alternative<TimeBatchEntry>(entries.front());
  for (const TypedArrayEntry& e : entries) {
    // Must come before typed_array_leaf_entries is called: a mixed list is reported here as an
    // error value, where the conversion would throw. An empty list passes as per-item.
    if (std::holds_alternative<TimeBatchEntry>(e) != batched) {
      return std::unexpected(
          DatasetError::protocol("a typed-array index mixes storage forms, which its Track's modality forbids"));
    }
  }
  TrackEntries inline_form =
      batched ? TrackEntries(std::get<std::vector<TimeBatchEntry>>(typed_array_leaf_entries(entries)))
              : TrackEntries(std::get<std::vector<UnbucketedEntry>>(typed_array_leaf_entries(entries)));
  if (KV_TRY(fits_inline(inline_form))) return BuiltIndex{ObjectIndex(std::move(inline_form)), {}};
  // Passing entries by const reference into a by-value parameter makes the copy that gets sorted;
  // the inline form measured above is dropped.
  return build_sorted(modality, entries, sort_typed_array_leaf_order, pack_leaf_run);
}

Result<BuiltIndex, DatasetError> choose_index_form(const std::string& modality,
                                                   const std::vector<FragmentEntry>& entries) {
  TrackEntries inline_form(entries);
  if (KV_TRY(fits_inline(inline_form))) return BuiltIndex{ObjectIndex(std::move(inline_form)), {}};
  return build_fragment_index(modality, entries);
}

// Makes no size test, so even a list that would fit inline is paged; choose_index_form is the
// entry point that tests first.
Result<BuiltIndex, DatasetError> build_fragment_index(const std::string& modality,
                                                      const std::vector<FragmentEntry>& entries) {
  return build_sorted(modality, entries, sort_fragment_leaf_order, fragment_leaf_page);
}

Result<BuiltIndex, DatasetError> build_spatial_bucket_index(const std::string& modality,
                                                            const std::vector<SpatialBucketEntry>& entries) {
  TrackEntries inline_form(entries);
  if (KV_TRY(fits_inline(inline_form))) return BuiltIndex{ObjectIndex(std::move(inline_form)), {}};
  return build_sorted(modality, entries, sort_spatial_leaf_order, spatial_leaf_page);
}

// Stable, so entries with equal starts keep the caller's relative order and the same input gives
// the same leaves.
void sort_typed_array_leaf_order(std::vector<TypedArrayEntry>& entries) {
  std::ranges::stable_sort(
      entries, [](const TypedArrayEntry& a, const TypedArrayEntry& b) { return start_of(a) < start_of(b); });
}

void sort_fragment_leaf_order(std::vector<FragmentEntry>& entries) {
  std::ranges::stable_sort(entries,
                           [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });
}

void sort_spatial_leaf_order(std::vector<SpatialBucketEntry>& entries) {
  // Keys compare bytewise with a proper prefix first; an absent table first.
  std::ranges::stable_sort(entries, [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) {
    // Time is only the last tie-breaker, so starts may fall from one leaf to the next when the key
    // changes. That is why leaf extents are found by scanning instead of being read off the ends
    // of the run.
    if (a.spatial_key != b.spatial_key) return a.spatial_key < b.spatial_key;
    if (a.table_id != b.table_id) return a.table_id < b.table_id;
    return a.t_start < b.t_start;
  });
}

Result<void, DatasetError> check_typed_array_children_order(const std::vector<IndexChild>& children) {
  return check_children_order(children, "typed-array");
}

Result<void, DatasetError> check_fragment_children_order(const std::vector<IndexChild>& children) {
  return check_children_order(children, "Fragment");
}

}  // namespace kelvora::pager
