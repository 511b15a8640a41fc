/*
 * Marks the objects reachable from one leaf entry of a Track's index: text indexes, item
 * manifests, Fragment payloads, VideoItems and spatial buckets. Objects are read and decoded, and
 * the addresses they name go to walk.mark. A text index or ItemManifest that cannot be fetched
 * becomes a gap and the walk goes on, while a broken VideoItem, page tree or bucket returns a
 * GcError that callers pass up. VideoItems and buckets can be remembered in walk.state with their
 * declared duration or size, so a repeat is not read again but must declare the same number. The
 * two page-tree walks compare the pages and items they reach with the declared counts.
 */
#include "dataset/gc/leaf.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "connector/verified_range.h"
#include "core/error_value.h"
#include "core/object_key.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "protocol/object_graph.h"
#include "protocol/registry/index_binding.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"
#include "protocol/track/index_page.h"
#include "protocol/track/item_manifest.h"
#include "protocol/track/verified_decode.h"
#include "protocol/vector/reference_bucket.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora::gc {

namespace {

constexpr std::string_view kNoPostingPages = "; its PostingPages could not be enumerated";

// The addresses an index object names, or its decoder's refusal.
using IndexDecode = std::function<Result<std::vector<Multihash>, ErrorValue>(ByteView)>;

// Reads the index object at `address` and marks what `decode` finds in it;
// every failure is a gap.
void mark_index_object(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address,
                       const IndexDecode& decode) {
  const std::string path = ObjectKey::text_index(timeline, tag, address).to_path();
  auto got = walk.read(path, address);
  if (!got) {
    // The else branch relies on mismatch() being set whenever connector() is null: a read fails
    // either in the connector or on the hash of the bytes.
    if (const ConnectorError* e = got.error().connector()) {
      walk.gap(text::cat("text index ", address.to_base32(), " is unreadable at ", path, " (", e->display(), ")",
                         kNoPostingPages));
    } else {
      walk.gap(text::cat("text index ", address.to_base32(), " returned bytes hashing to ",
                         got.error().mismatch()->actual.to_base32(), kNoPostingPages));
    }
    return;
  }
  auto named = decode(got->view());
  if (!named) {
    walk.gap(text::cat("text index ", address.to_base32(), " is present but undecodable (", named.error().display(),
                       ")", kNoPostingPages));
    return;
  }
  // Marking starts only once the whole index has decoded, and covers what `decode` returned, not
  // the index's own address.
  for (const Multihash& page : *named) walk.mark(page);
}

}  // namespace

// Chooses the decoder by modality. Only a modality that parses as a Splade binding takes the
// Splade path; one that has a valid tag but no parseable algorithm is treated as a plain text
// index.
void mark_text_index_entry(const Walk& walk, const Multihash& timeline, std::string_view modality,
                           const Multihash& address) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    walk.gap(text::cat("text index ", address.to_base32(), " has an unparseable modality `", modality, "`", kNoPostingPages));
    return;
  }
  auto algorithm = IndexBindingAlgorithm::parse(modality, *tag);
  if (algorithm && algorithm->family() == TextIndexFamily::Splade) {
    mark_splade_index(walk, timeline, *tag, address);
  } else {
    mark_text_index(walk, timeline, *tag, address);
  }
}

// Of the edges the decoded index names, only those of kind Object are handed back for marking.
void mark_text_index(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address) {
  mark_index_object(walk, timeline, tag, address, [](ByteView bytes) -> Result<std::vector<Multihash>, ErrorValue> {
    auto index = TextIndex::decode(bytes);
    if (!index) return std::unexpected(ErrorValue(std::move(index.error())));
    return object_graph::addresses(object_graph::named(*index), object_graph::Named::Object);
  });
}

// Decodes the index only to prove it readable and well formed: the empty list means no further
// address is marked, yet a failed read or decode still leaves a gap.
void mark_splade_index(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address) {
  mark_index_object(walk, timeline, tag, address, [](ByteView bytes) -> Result<std::vector<Multihash>, ErrorValue> {
    auto index = SpladeIndex::decode(bytes);
    if (!index) return std::unexpected(ErrorValue(std::move(index.error())));
    return std::vector<Multihash>{};
  });
}

// Marks the chunks an ItemManifest names, leaving the manifest's own address to the caller. Only a
// connector failure is a gap with a successful return; bytes with the wrong hash or that do not
// decode are errors.
GcResult mark_item_manifest(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                            const Multihash& address) {
  auto got = walk.read(ObjectKey::items(timeline, tag, address).to_path(), address);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) {
      walk.gap(text::cat("ItemManifest ", address.to_base32(), " is unreadable (", e->display(),
                         "); the chunk Objects of that item could not be marked"));
      return {};
    }
    return std::unexpected(GcError::abort(text::cat("[gc] ItemManifest ", address.to_base32(), " failed hash verification")));
  }
  auto manifest = ItemManifest::decode(got->view());
  if (!manifest) return std::unexpected(GcError::from(manifest.error()));
  for (const object_graph::Edge& chunk : object_graph::named(*manifest)) walk.mark(chunk.address);
  return {};
}

namespace {

// For a manifest the chunks are marked first, then the manifest itself like any payload, even when
// reading it only left a gap. `chunked` may be null and is only ever set to true, so the caller
// must start it at false; over several payloads it then tells whether at least one was a manifest.
GcResult mark_payload(const Walk& walk, const Multihash& timeline, const ModalityTag& tag, const Multihash& address,
                      bool is_manifest, bool* chunked) {
  if (is_manifest) {
    KV_TRY(mark_item_manifest(walk, timeline, tag, address));
    if (chunked != nullptr) *chunked = true;
  }
  walk.mark(address);
  return {};
}

}  // namespace

GcResult mark_payload(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                      const object_graph::Edge& edge, bool* chunked) {
  return mark_payload(walk, timeline, tag, edge.address, edge.kind == object_graph::Named::ItemManifest, chunked);
}

GcResult mark_fragment_payloads(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                                std::span<const FragmentEntry> entries, bool* chunked) {
  for (const object_graph::Edge& edge : object_graph::named(entries)) {
    KV_TRY(mark_payload(walk, timeline, tag, edge, chunked));
  }
  return {};
}

GcResult mark_fragment_payloads(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                                std::span<const FragmentPayload> payloads, bool* chunked) {
  for (const FragmentPayload& payload : payloads) {
    KV_TRY(mark_payload(walk, timeline, tag, payload.address, payload.is_manifest, chunked));
  }
  return {};
}

// Marks a VideoItem and what it names, holding every reference to one duration. `walked` covers
// the current walk and walk.state.completed_video_items covers earlier ones. If an address was
// first seen with duration 40, a second 40 returns at once without a read, while a 41 ends the
// walk with an error.
GcResult mark_video_item(const Walk& walk, const TrackContext& track, const Multihash& address, uint64_t duration,
                         WalkedVideoItems& walked) {
  walk.mark(address);
  if (auto [it, inserted] = walked.try_emplace(address, duration); !inserted) {
    if (it->second == duration) return {};
    return std::unexpected(GcError::abort(text::cat("[gc] VideoItem ", address.to_base32(),
                                                    " is referenced with conflicting durations ", it->second, " and ",
                                                    duration)));
  }
  // The shared memo is used only when the entry's modality text equals the parsed tag's text,
  // because the memo is keyed by the former while object paths are built from the latter.
  const bool memo = track.entry.modality == track.tag.text();
  const std::pair<Multihash, Multihash> memo_key{track.timeline(), address};
  if (memo) {
    if (auto modality = walk.state.completed_video_items.find(track.entry.modality);
        modality != walk.state.completed_video_items.end()) {
      if (auto hit = modality->second.find(memo_key); hit != modality->second.end()) {
        if (hit->second == duration) return {};
        return std::unexpected(GcError::abort(text::cat("[gc] VideoItem ", address.to_base32(), ": outer entry declares duration ",
                                                        duration, ", but VideoItem says ", hit->second)));
      }
    }
  }
  // Taken before the item is read, so that the comparison at the end can tell whether this item's
  // own walk added a gap.
  const size_t gaps = walk.gap_count();
  // The Track these VideoItems hang from was decoded as a VideoItem Track:
  // the entry checks VideoItem decoders make before the address hold.
  const VerifiedBytes bytes =
      KV_TRY(walk.read_track_object(ObjectKey::video_item(track.timeline(), track.tag, address).to_path(), address));
  auto item = track::decode_video_item(track.entry, address, duration, bytes);
  if (!item) return std::unexpected(GcError::from(item.error()));
  // The init segment and the Fragment payloads, or the root of their index.
  for (const object_graph::Edge& edge : object_graph::named(*item)) {
    if (edge.kind != object_graph::Named::IndexPage) {
      KV_TRY(mark_payload(walk, track.timeline(), track.tag, edge, nullptr));
      continue;
    }
    // std::get throws unless the item's fragments are paged, so this relies on an IndexPage edge
    // being named only for a paged item.
    KV_TRY(walk_video_item_pages(
        walk, "Fragment", std::get<PagedReference>(item->fragments),
        [&](const Multihash& page_address) -> Result<IndexPage, GcError> {
          const VerifiedBytes page_bytes = KV_TRY(walk.read_track_object(
              ObjectKey::track_index_page(track.timeline(), track.tag, page_address).to_path(), page_address));
          auto page = IndexPage::decode_video_item_hash_checked(track.entry, page_bytes);
          if (!page) return std::unexpected(GcError::from(page.error()));
          return std::move(*page);
        },
        [&](const IndexPage& page) -> Result<uint64_t, GcError> {
          // The leaf callback returns how many Fragments it marked; the walk adds these up and
          // compares them with the declared total_items.
          const auto* fragments = std::get_if<std::vector<FragmentEntry>>(&page.entries);
          if (fragments == nullptr) {
            return std::unexpected(GcError::abort("[gc] VideoItem Fragment index reached a non-Fragment leaf"));
          }
          KV_TRY(mark_fragment_payloads(walk, track.timeline(), track.tag, *fragments));
          return fragments->size();
        }));
  }
  // An item with a gap is left out of the memo, so a later walk reads it again instead of taking
  // its payloads as fully marked.
  if (memo && walk.gap_count() == gaps) {
    walk.state.completed_video_items[track.entry.modality].insert_or_assign(memo_key, duration);
  }
  return {};
}

// Walks a tree of VideoItem key pages breadth first. `read` loads a page and `leaf` marks a leaf's
// entries; an error from either ends the walk.
GcResult walk_video_item_index(const Walk& walk, std::string_view label, const PagedReference& ref,
                               const ReadKeyPage& read, const MarkKeyLeaf& leaf) {
  using Cursor = fetch::TreeCursor<fetch::VideoItemKeyPageForm, GcError>;
  uint64_t pages = 0;
  uint64_t items = 0;
  // Call this only when the counts disagree with the declared ones: it takes the error() of the
  // check, which exists only if the check fails. `items` is captured by reference, so the message
  // shows the count at the time of the call.
  const auto incomplete = [&](uint64_t visited) {
    return GcError::from_dataset(check_video_item_walk(label, ref.page_count, ref.total_items, visited, items).error());
  };
  Cursor::Descent descent{
      .order = fetch::TreeOrder::BreadthFirst,
      // More pages than declared can never complete the walk; it stops
      // before re-reading shared pages without end.
      .budget = ref.page_count,
      .over_budget = [&] { return incomplete(pages + 1); },
      .levels = uint64_t{saturating_add(ref.tree_height, 2)} + 1,
      .too_deep =
          [&](const Multihash&, uint32_t) {
            return GcError::abort(text::cat("[gc] VideoItem ", label, " index exceeded declared tree_height=",
                                            ref.tree_height, " +2 safety margin"));
          }};
  Cursor cursor(ref.root, std::nullopt, std::move(descent),
                [&](const Multihash& address, uint32_t, const std::optional<KeyChild>&)
                    -> Result<std::shared_ptr<const VideoItemKeyPage>, GcError> {
                  walk.mark(address);
                  KV_TRY(add_count(pages, 1, text::cat("[gc] VideoItem ", label, " page count overflow")));
                  return std::make_shared<const VideoItemKeyPage>(KV_TRY(read(address)));
                });
  // A null visit ends the loop. Inner pages count towards `pages` when loaded but add no items.
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    const auto* entries = visit->page->as_leaf();
    if (entries == nullptr) continue;
    KV_TRY(leaf(*visit->page));
    KV_TRY(add_count(items, entries->entries.size(), text::cat("[gc] VideoItem ", label, " item count overflow")));
    // An excess can be refused at once, but a shortfall shows only after the last page. With 10
    // items declared, 11 stop here, while 9 are caught by the check after the loop.
    if (items > ref.total_items) return std::unexpected(incomplete(pages));
  }
  if (pages != ref.page_count || items != ref.total_items) return std::unexpected(incomplete(pages));
  return {};
}

// The same contract for page trees whose entries are not keyed by VideoItem, driven by a
// PageCursor. That cursor's callbacks can only fail with a DatasetError, so a GcError is parked in
// `carried` and recovered when next() fails.
GcResult walk_video_item_pages(const Walk& walk, std::string_view label, const PagedReference& ref,
                               const ReadTreePage& read, const MarkTreeLeaf& leaf) {
  uint64_t pages = 0;
  uint64_t items = 0;
  // Declared before the cursor because the cursor's callbacks hold a reference to it.
  CarriedError carried;
  const auto incomplete = [&](uint64_t visited) {
    return GcError::from_dataset(check_video_item_walk(label, ref.page_count, ref.total_items, visited, items).error());
  };
  const auto page = [&](const fetch::PageVisit& visit) -> GcResult {
    walk.mark(visit.address);
    KV_TRY(add_count(pages, 1, text::cat("[gc] VideoItem ", label, " page count overflow")));
    if (!visit.leaf()) return {};
    const uint64_t entries = KV_TRY(leaf(*visit.page));
    KV_TRY(add_count(items, entries, text::cat("[gc] VideoItem ", label, " item count overflow")));
    // More items than declared can never complete the walk.
    if (items > ref.total_items) return std::unexpected(incomplete(pages));
    return {};
  };
  fetch::Descent descent{
      .order = fetch::Descent::Order::BreadthFirst,
      .placement = fetch::Descent::Placement::Margin,
      // More pages than declared can never complete the walk; it stops
      // before re-reading shared pages without end.
      .over_budget = [&](const PagedReference&) { return carried.carry(incomplete(pages + 1)); },
      .too_deep =
          [&](uint64_t) {
            return carried.carry(GcError::abort(text::cat("[gc] VideoItem ", label,
                                                          " index exceeded declared tree_height=", ref.tree_height,
                                                          " +2 safety margin")));
          },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        if (auto marked = page(visit); !marked) return std::unexpected(carried.carry(std::move(marked.error())));
        return {};
      }};
  fetch::PageCursor cursor(ref, std::move(descent), [&](const Multihash& address) -> Result<fetch::LoadedPage, DatasetError> {
    auto got = read(address);
    if (!got) return std::unexpected(carried.carry(std::move(got.error())));
    return fetch::LoadedPage(std::move(*got));
  });
  // The body has nothing to do per page, since marking and counting happen in the `check` callback
  // while the cursor advances.
  while (true) {
    auto next = cursor.next();
    if (!next) return std::unexpected(carried.take(next.error()));
    if (*next == nullptr) break;
  }
  if (pages != ref.page_count || items != ref.total_items) return std::unexpected(incomplete(pages));
  return {};
}

DatasetError CarriedError::carry(GcError error) {
  DatasetError carried = DatasetError::protocol(error.display());
  error_ = std::move(error);
  return carried;
}

// Prefers the parked error, and wraps `error` only when the cursor itself failed. It moves the
// parked error out, so call it once, after the cursor has stopped.
GcError CarriedError::take(const DatasetError& error) {
  if (error_) return std::move(*error_);
  return GcError::from_dataset(error);
}

GcResult mark_video_item_entry(const Walk& walk, const TrackContext& track, const VideoItemKeyEntry& entry,
                               WalkedVideoItems& walked) {
  return mark_video_item(walk, track, entry.item_address, entry.duration, walked);
}

// Marks a bucket, its sidecar and the objects its records or header name. Unlike an ItemManifest,
// a bucket that cannot be read is an error, not a gap.
GcResult mark_spatial_bucket(const Walk& walk, const Multihash& timeline, const ModalityTag& tag,
                             const SpatialBucketEntry& entry) {
  const std::string path = ObjectKey::spatial_bucket(timeline, tag, entry.spatial_key, entry.bucket_address).to_path();
  // The entry's rerank sidecar.
  for (const object_graph::Edge& edge : object_graph::named(std::span(&entry, 1))) {
    if (edge.kind == object_graph::Named::Object) walk.mark(edge.address);
  }
  // This comes after the sidecar marks, so an entry that repeats a known bucket still has its own
  // sidecar marked. The path includes the spatial key, so the same bucket address under another
  // key is checked afresh.
  if (auto known = walk.state.bucket_sizes.find(path); known != walk.state.bucket_sizes.end()) {
    if (known->second == entry.byte_size) return {};
    return std::unexpected(GcError::abort(text::cat("SpatialBucket ", path, ": conflicting byte_size")));
  }
  if (entry.byte_size < kSpatialBucketHeaderSize) {
    return std::unexpected(GcError::abort(text::cat("SpatialBucket ", path, ": declared size is shorter than its header")));
  }
  // A bucket of 150 declared bytes is read whole, one of 10000 only up to 200, which spares
  // fetching the full body of an Inline bucket.
  const uint64_t head_len = std::min<uint64_t>(entry.byte_size, 200);
  auto head = verified_range::get_verified_range(*walk.connector, path, entry.bucket_address, ByteRange{0, head_len});
  if (!head) return std::unexpected(GcError::from(head.error()));
  const ByteView header = head->view();
  constexpr size_t kModeAt = 85;
  // A header too short to hold this byte counts as mode 0, which avoids reading past its end. Any
  // value other than 1 selects Inline, and check_prefix then tests the header against that choice.
  const uint8_t mode = header.size() > kModeAt ? header[kModeAt] : 0;
  const auto expected = mode == 1 ? BucketRecordMode::Reference : BucketRecordMode::Inline;
  if (auto prefix = bucket_header::check_prefix(header, expected); !prefix) {
    return std::unexpected(GcError::from(prefix.error()));
  }
  object_graph::Edges named;
  // The references of this mode are decoded from the full bucket, so it is fetched whole and its
  // length must equal the declared byte_size. Inline needs only the header already read.
  if (expected == BucketRecordMode::Reference) {
    auto got = walk.read(path, entry.bucket_address);
    if (!got && got.error().connector() != nullptr) return std::unexpected(GcError::from(*got.error().connector()));
    if (!got || got->size() != entry.byte_size) {
      return std::unexpected(GcError::abort(text::cat("SpatialBucket ", path, ": content/length mismatch")));
    }
    auto bucket = ReferenceBucket::decode(*got);
    if (!bucket) return std::unexpected(GcError::from(bucket.error()));
    named = object_graph::named(*bucket);
  } else {
    auto parsed = SpatialBucket::parse_header(header, entry.byte_size);
    if (!parsed) return std::unexpected(GcError::from(parsed.error()));
    named = object_graph::named(*parsed);
  }
  for (const object_graph::Edge& edge : named) walk.mark(edge.address);
  walk.mark(entry.bucket_address);
  // Recorded last, so a bucket that failed any step above is never taken as known.
  walk.state.bucket_sizes.emplace(path, entry.byte_size);
  return {};
}

}  // namespace kelvora::gc
