/*
 * Serves a half-open time range of one video item as its init segment and the fragments
 * overlapping the range, in start order. read_video_item_range resolves the field and the item,
 * then read_fragments collects index entries, from an inline list or by walking index pages,
 * before it fetches any media. Bytes come in one of three ways: a run inside a pack, a chunked
 * object or a standalone object. An ItemContext built once per read carries the range and the
 * parts of the object keys to the helpers, and decoded index pages are kept in the view's cache.
 */
#include "dataset/video_item/range.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "connector/verified_range.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/kinds/item/video_item_media.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/pager.h"
#include "dataset/pager/video_item.h"
#include "dataset/text_cat.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"

namespace kelvora {

Result<Bytes, DatasetError> cmaf::read_pack_range(Connector& connector, std::string_view key, const Multihash& pack,
                                                  uint64_t start, uint64_t length, std::string_view label) {
  // Offset and length come from stored entries, so their sum may not fit: a start of 2^64 - 10
  // with length 20 would wrap to 10 and name a reversed range.
  uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) {
    return std::unexpected(DatasetError::protocol("VideoItem pack range overflowed"));
  }
  // An empty range is an error, not an empty result. read_packed_run gets here with length 0 when
  // its first entry declares no bytes.
  if (length == 0) return std::unexpected(DatasetError::protocol(ConnectorError::invalid_range(start, end)));
  Bytes bytes = KV_TRY(dataset::connector_or_protocol_context(
      label, verified_range::get_verified_range(connector, key, pack, ByteRange{start, end})));
  // read_packed_run cuts this buffer by the entries' declared sizes, so a buffer of another length
  // would put its slices in the wrong place or past the end.
  if (bytes.size() != length) {
    return std::unexpected(
        DatasetError::protocol(text::cat("FragmentPack range returned ", bytes.size(), " bytes for ", length)));
  }
  return bytes;
}

namespace video_item_read {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(text::cat(std::forward<A>(args)...));
}

// A Fragment index page as cached, with the Track modality it was decoded
// under.
struct CachedFragmentPage {
  // The cache is looked up by page address alone, so the modality is stored beside the page and
  // compared on each hit.
  std::string entry_modality;
  IndexPage page;
};

// Everything a range read derives keys and checks from.
struct ItemContext {
  // The three references are borrowed from the caller of read_fragments, so a context must not
  // outlive that call.
  const DatasetView& view;
  const ResolvedVideoItemTrack& resolved;
  const VideoItemRecord& item;
  // The range is half-open and relative to the item's start, on the same scale as the entries' own
  // times. The item's absolute start is used only to build keys.
  uint64_t start;
  uint64_t end;

  const Multihash& timeline() const { return resolved.binding.timeline; }
  const ModalityTag& tag() const { return resolved.tag; }
  // Touching is not overlapping: for the range 100..200, an entry 50..100 is out and 199..250 is
  // in.
  bool overlaps(uint64_t t_start, uint64_t t_end) const { return t_start < end && start < t_end; }
};

Result<std::shared_ptr<const CachedFragmentPage>, DatasetError> fragment_page(const ItemContext& ctx,
                                                                              const Multihash& address) {
  const ResolvedTrackEntry& entry = ctx.resolved.track.entry;
  auto& cache = *ctx.view.cache;
  if (auto hit = cache.get<CachedFragmentPage>(address)) {
    // A page cached under another modality is not reused; it falls through to be fetched and
    // decoded for this entry.
    if (hit->entry_modality == entry.modality) return hit;
  }
  const std::string key = ObjectKey::track_index_page(ctx.timeline(), ctx.tag(), address).to_path();
  // Filled in by the fetch below, then passed to the cache with the page.
  size_t size = 0;
  IndexPage page = KV_TRY(fetch::page_source::video_item_fragments(*ctx.view.connector, key, entry, address, size));
  return cache.insert<CachedFragmentPage>(address, CachedFragmentPage{entry.modality, std::move(page)}, size);
}

// The name of a page's leaf layout in the walk's errors.
std::string_view leaf_name(const PageEntries& entries) {
  // Indexed by the variant's alternative number, so the names must stay in the order of the
  // alternatives of PageEntries, and a new alternative needs its name at the matching position.
  static constexpr std::string_view kNames[] = {"Fragment",   "VideoItem", "SpatialBucket", "TimeBatch",
                                                "Unbucketed", "GraphPage", "Internal"};
  return kNames[entries.index()];
}

// Children of one internal page must be non-empty, ascending, disjoint and
// inside the page: with the descriptor checks this keeps every walk a tree,
// so no page is visited twice however the store was shaped.
Result<void, DatasetError> check_children(const IndexPage& page, const Multihash& address,
                                          const std::vector<IndexChild>& children) {
  for (size_t i = 0; i < children.size(); ++i) {
    const IndexChild& c = children[i];
    // Extents are half-open, so a child may start exactly where the one before ends: 0..10 then
    // 10..20 passes, 0..10 then 9..20 does not. Gaps between children are accepted.
    const bool disjoint = i == 0 || c.t_start >= children[i - 1].t_end;
    if (c.t_start >= c.t_end || c.t_start < page.t_min || c.t_end > page.t_max || !disjoint) {
      return std::unexpected(protocol("VideoItem Fragment page ", address.to_base32(),
                                      " has children that are not ordered, disjoint and inside the page"));
    }
  }
  return {};
}

// The overlapping entries of a paged Fragment index, breadth first; only
// pages on paths to overlapping children are read.
Result<std::vector<FragmentEntry>, DatasetError> walk_fragment_pages(const ItemContext& ctx,
                                                                     const PagedReference& reference) {
  // The cursor drives the walk and these callbacks supply its rules: the errors for its limits,
  // the check of a page against what pointed to it, the check of its children, and the choice of
  // which to enter.
  fetch::Descent descent{
      .order = fetch::Descent::Order::BreadthFirst,
      .over_budget = [](const PagedReference&) { return protocol("VideoItem Fragment range walk exceeded page_count"); },
      .too_wide =
          [](const Multihash& page, size_t, const PagedReference& r) {
            return protocol("VideoItem Fragment page ", page.to_base32(), " exceeds fanout=", r.fanout);
          },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        const IndexPage& page = *visit.page;
        const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries);
        // Items below this page: its own entries for a leaf, the sum of the children's counts for
        // an internal page. Children of 100 and 28 make 128, which must equal the count the parent
        // or the Object declared.
        uint64_t total = page.size();
        if (children != nullptr) {
          total = 0;
          for (const IndexChild& c : *children) {
            if (__builtin_add_overflow(total, c.item_count, &total)) {
              return std::unexpected(pager::child_count_overflow_error());
            }
          }
        }
        // The root has no parent descriptor, so only its total is compared, with the Object's
        // reference. Below it, both ends of the extent must match as well, because the parent's
        // extent decided whether to come here.
        if (!visit.descriptor) {
          if (total != reference.total_items) {
            return std::unexpected(protocol("VideoItem Fragment root describes ", total,
                                            " items but the Object declares ", reference.total_items));
          }
        } else if (page.t_min != visit.descriptor->t_start || page.t_max != visit.descriptor->t_end ||
                   total != visit.descriptor->item_count) {
          return std::unexpected(
              protocol("VideoItem Fragment child descriptor disagrees with page ", visit.address.to_base32()));
        }
        return {};
      },
      .children = [](const fetch::PageVisit& visit, const std::vector<IndexChild>& children) {
        return check_children(*visit.page, visit.address, children);
      },
      .descend = [&](const fetch::PageVisit&, const IndexChild& c) -> Result<bool, DatasetError> {
        // A child outside the range is skipped with its whole subtree, so the pages below it are
        // neither read nor checked.
        return ctx.overlaps(c.t_start, c.t_end);
      }};
  fetch::PageCursor cursor(reference, std::move(descent), [&](const Multihash& address) -> Result<fetch::LoadedPage, DatasetError> {
    const auto cached = KV_TRY(fragment_page(ctx, address));
    // This shared_ptr points at the page but shares ownership of the cached record around it, so
    // the page stays valid even if the cache lets go of the record during the walk.
    return fetch::LoadedPage(std::shared_ptr<const IndexPage>(cached, &cached->page));
  });
  std::vector<FragmentEntry> out;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    const IndexPage& page = *visit->page;
    const auto* leaf = std::get_if<std::vector<FragmentEntry>>(&page.entries);
    if (leaf == nullptr) {
      return std::unexpected(protocol("VideoItem Fragment index reached ", leaf_name(page.entries), " leaf"));
    }
    for (const FragmentEntry& e : *leaf) {
      // A leaf at the edge of the range can hold entries outside it, so each entry is tested
      // again.
      if (ctx.overlaps(e.t_start, e.t_end)) out.push_back(e);
    }
  }
  return out;
}

// The overlapping entries in start order, each within the item and none
// overlapping the next.
Result<std::vector<FragmentEntry>, DatasetError> collect_entries(const ItemContext& ctx, const VideoItem& object) {
  std::vector<FragmentEntry> entries;
  if (const auto* list = std::get_if<std::vector<FragmentEntry>>(&object.fragments)) {
    for (const FragmentEntry& e : *list) {
      if (ctx.overlaps(e.t_start, e.t_end)) entries.push_back(e);
    }
  } else {
    entries = KV_TRY(walk_fragment_pages(ctx, std::get<PagedReference>(object.fragments)));
  }
  // An inline list is taken in stored order and a breadth-first walk can reach leaves of different
  // depth out of time order. The neighbour check below only works on entries sorted by start.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });
  // Only entries overlapping the range are checked here. With a duration of 1000, an entry ending
  // at 1000 passes and one ending at 1001 is refused; 0..40 followed by 39..80 is refused, while
  // 40..80 would pass.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].t_end > ctx.item.duration) {
      return std::unexpected(protocol("VideoItem Fragment extends beyond its item duration"));
    }
    if (i > 0 && entries[i].t_start < entries[i - 1].t_end) {
      return std::unexpected(protocol("VideoItem Fragment pages contain overlapping entries"));
    }
  }
  return entries;
}

// The manifest flag takes precedence: an entry with both the flag and a pack offset is read as a
// chunked object.
bool is_packed(const FragmentEntry& e) { return e.pack_offset.has_value() && !e.is_manifest; }

// Reads entries[at] and the packed neighbours that continue it inside the
// same FragmentPack with one verified range read; returns the members read.
Result<size_t, DatasetError> read_packed_run(const ItemContext& ctx, const std::vector<FragmentEntry>& entries,
                                             size_t at, std::vector<RangeFragment>& out) {
  // The caller must have checked is_packed for this entry, as its pack offset is dereferenced
  // without a test.
  const FragmentEntry& first = entries[at];
  const uint64_t run_start = *first.pack_offset;
  uint64_t run_length = first.byte_size;
  size_t members = 1;
  if (first.byte_size != 0) {
    // Extends the run while the next entry begins at the byte where the run ends. Offsets 100, 150
    // and 200 with sizes 50, 30 and 10 give a run of two members covering 100..180; the third does
    // not start at 180 and begins a run of its own.
    while (at + members < entries.size()) {
      const FragmentEntry& next = entries[at + members];
      // An entry of zero size ends the run, so it becomes the first of the next one and is refused
      // there by read_pack_range.
      if (!is_packed(next) || next.byte_size == 0 || next.fragment_address != first.fragment_address) break;
      uint64_t run_end = 0;
      // The overflow test must stand first, since run_end is only meaningful without overflow. If
      // it does overflow, the run stops and read_pack_range reports the error for the same sum.
      if (__builtin_add_overflow(run_start, run_length, &run_end) || *next.pack_offset != run_end) break;
      if (__builtin_add_overflow(run_length, next.byte_size, &run_length)) {
        return std::unexpected(protocol("VideoItem pack range overflowed"));
      }
      ++members;
    }
  }
  // One key serves the whole run because its members share one address. The start in the key is
  // the item's, not the fragment's.
  const std::string key =
      cmaf::fragment_key(ctx.timeline(), ctx.tag(), ctx.item.t_start, first.fragment_address).to_path();
  const Bytes run = KV_TRY(cmaf::read_pack_range(*ctx.view.connector, key, first.fragment_address, run_start,
                                                 run_length, "verified VideoItem FragmentPack range"));
  // Tracks the position within the run, not within the pack. For the two members of 50 and 30
  // bytes, the slices are 0..50 and 50..80; the sizes add up to the run length, so the last slice
  // ends at the buffer's end.
  size_t offset = 0;
  for (size_t i = 0; i < members; ++i) {
    const FragmentEntry& e = entries[at + i];
    const size_t size = static_cast<size_t>(e.byte_size);
    out.push_back(RangeFragment{e.t_start, e.t_end, run.slice(offset, offset + size)});
    offset += size;
  }
  return members;
}

Result<Bytes, DatasetError> read_standalone(const ItemContext& ctx, const FragmentEntry& e) {
  const std::string key = cmaf::fragment_key(ctx.timeline(), ctx.tag(), ctx.item.t_start, e.fragment_address).to_path();
  Bytes bytes = KV_TRY(fetch::get_verified_object(*ctx.view.connector, key, e.fragment_address, "VideoItem Fragment"));
  // Matching the address says nothing about the size the index entry declares, so that is compared
  // separately.
  if (bytes.size() != e.byte_size) {
    return std::unexpected(protocol("VideoItem Fragment declares ", e.byte_size, " bytes but contains ", bytes.size()));
  }
  return bytes;
}

Result<Bytes, DatasetError> read_chunked(const ItemContext& ctx, const FragmentEntry& e) {
  // The address names a manifest here, not the fragment's own bytes. The declared size is handed
  // on instead of being compared on return as in read_standalone.
  return item_manifest::fetch_and_reassemble(*ctx.view.connector, ctx.timeline(), ctx.tag(),
                                             e.fragment_address, e.byte_size, item_manifest::kVideoItemFragmentTexts);
}

}  // namespace

Result<VideoItemRange, DatasetError> read_fragments(const DatasetView& view, const ResolvedVideoItemTrack& resolved,
                                                    const VideoItemRecord& item, const VideoItem& object,
                                                    uint64_t relative_start, uint64_t relative_end) {
  // Together the two tests also keep the start below the duration. For a duration of 1000,
  // 900..1000 is accepted and 900..1001 refused.
  if (relative_start >= relative_end || relative_end > item.duration) {
    return std::unexpected(DatasetError::config(text::cat("VideoItem relative range [", relative_start, ", ",
                                                          relative_end, ") is outside duration ", item.duration)));
  }
  const ItemContext ctx{view, resolved, item, relative_start, relative_end};
  // The index is read and checked in full before any media, so a malformed one fails without
  // fetching the init segment or a fragment.
  const std::vector<FragmentEntry> entries = KV_TRY(collect_entries(ctx, object));

  const std::string init_key = ObjectKey::init(ctx.timeline(), ctx.tag(), object.init).to_path();
  // Fetched even if no entry overlaps; the result then has an init segment and no fragments.
  Bytes init = KV_TRY(fetch::get_verified_object(*view.connector, init_key, object.init, "VideoItem init"));
  KV_TRY(video_item_media::validate_init(resolved.tag.encoding(), init.view()));

  std::vector<RangeFragment> fragments;
  fragments.reserve(entries.size());
  // The step is left to the body: a packed run consumes as many entries as it returns, at least
  // one, so the loop moves forward, and other entries advance by one.
  for (size_t at = 0; at < entries.size();) {
    const FragmentEntry& e = entries[at];
    if (is_packed(e)) {
      at += KV_TRY(read_packed_run(ctx, entries, at, fragments));
      continue;
    }
    Bytes bytes = e.is_manifest ? KV_TRY(read_chunked(ctx, e)) : KV_TRY(read_standalone(ctx, e));
    fragments.push_back(RangeFragment{e.t_start, e.t_end, std::move(bytes)});
    ++at;
  }
  // Fragments are returned whole, with their own extents, and are not cut to the range: a request
  // for 100..200 that meets a fragment 80..120 gets all of it.
  return VideoItemRange{item, relative_start, relative_end, std::move(init), std::move(fragments)};
}

Result<std::optional<VideoItemRange>, DatasetError> read_video_item_range(const Dataset& dataset,
                                                                          std::string_view field,
                                                                          const ItemKey& item_key,
                                                                          uint64_t relative_start,
                                                                          uint64_t relative_end) {
  KV_TRY(video_item::check_item_key(item_key));
  // An empty or reversed range is refused before any lookup. The upper bound has to wait for
  // read_fragments, since the duration is known only once the item is loaded.
  if (relative_start >= relative_end) {
    return std::unexpected(DatasetError::config(
        text::cat("VideoItem relative range [", relative_start, ", ", relative_end, ") is empty or reversed")));
  }
  const ResolvedVideoItemTrack resolved = KV_TRY(resolve_video_item_track(dataset, field));
  const auto loaded = KV_TRY(fetch::video_item_by_key(dataset, resolved.binding.track, resolved.tag, item_key));
  // An absent item is an empty optional, not an error, so callers can tell it from a failed read.
  if (!loaded) return std::optional<VideoItemRange>();
  const VideoItemRecord item = record_of(resolved, *loaded);
  return std::optional(KV_TRY(read_fragments(*dataset.view(), resolved, item, *loaded->item, relative_start, relative_end)));
}

}  // namespace video_item_read
}  // namespace kelvora
