/*
 * Walks a paged index tree from its reference's root and refuses a tree that disagrees with that
 * reference. PageCursor translates its own Descent into the generic tree cursor's and hands it
 * place() as a callback, so a page is placed and checked before next() returns it. After a full
 * walk, check_complete() compares what was read with the declared totals. The page_source
 * functions pair a read with a decode, while page_form decodes bytes already in hand.
 */
#include "dataset/fetch/page_cursor.h"

#include <utility>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/fetch/page_reads.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora::fetch {

namespace {

constexpr std::string_view kIndexPageLabel = "index page";

}  // namespace

// The two over_budget functions fit Descent::over_budget and the two too_wide functions fit
// Descent::too_wide, so a walk can assign them directly.
DatasetError walk_over_budget(const PagedReference& reference) {
  return DatasetError::protocol(text::cat("paged track walk exceeded its declared page_count=", reference.page_count));
}

DatasetError walk_too_wide(const Multihash& page, size_t children, const PagedReference& reference) {
  return DatasetError::protocol(text::cat("index page ", page.to_base32(), " has ", children,
                                          " children but the track declares fanout=", reference.fanout,
                                          "; a page wider than the declared fanout is not the tree the writer described"));
}

DatasetError lookup_over_budget(const PagedReference& reference) {
  return DatasetError::protocol(
      text::cat("paged track lookup exceeded its declared page_count=", reference.page_count));
}

DatasetError lookup_too_wide(const Multihash& page, size_t children, const PagedReference& reference) {
  return DatasetError::protocol(text::cat("index page ", page.to_base32(), " has ", children,
                                          " children but the track declares fanout=", reference.fanout));
}

// Bounds print half-open: t_start 5 and t_end 5 read as [5, 5), which covers nothing.
DatasetError empty_child_bounds(const Multihash& page, const IndexChild& child) {
  return DatasetError::protocol(text::cat("index page ", page.to_base32(), " names a child with empty bounds [",
                                          child.t_start, ", ", child.t_end, ")"));
}

// cursor_ must stay declared after reference_ and descent_, because its initialiser runs
// tree_descent(), which reads both. The reference is held, not copied, so it must outlive the
// cursor. The level and parent child the tree cursor offers are dropped, since a PageSource takes
// the address alone.
PageCursor::PageCursor(const PagedReference& reference, Descent descent, PageSource source)
    : reference_(reference),
      descent_(std::move(descent)),
      cursor_(reference.root, std::nullopt, tree_descent(),
              [source = std::move(source)](const Multihash& address, uint32_t, const std::optional<IndexChild>&) {
                return source(address);
              }) {}

// The callbacks capture this, so a copied PageCursor would still call into the first object; the
// deleted copy operations rule that out.
IndexTreeCursor::Descent PageCursor::tree_descent() {
  IndexTreeCursor::Descent tree{.order = descent_.order,
                                .window = descent_.window,
                                .in_flight = descent_.in_flight,
                                .read_ahead = descent_.read_ahead};
  if (descent_.over_budget) {
    // The budget is spent before the read, so a cycle or a padded tree
    // costs at most page_count reads.
    tree.budget = reference_.page_count;
    tree.over_budget = [this] { return descent_.over_budget(reference_); };
  }
  if (descent_.placement == Descent::Placement::Margin) {
    // With tree_height 2 this gives 5 levels, 0 to 4, so the deepest page allowed sits at
    // tree_height + 2. A Margin descent must set too_deep, since calling an empty std::function
    // throws.
    tree.levels = uint64_t{reference_.tree_height} + 3;
    tree.too_deep = [this](const Multihash&, uint32_t level) { return descent_.too_deep(level); };
  }
  tree.check = [this](const PageVisit& visit) { return place(visit); };
  tree.descend = descent_.descend;
  return tree;
}

Result<void, DatasetError> PageCursor::place(const PageVisit& visit) {
  const IndexPage& page = *visit.page;
  if (descent_.placement == Descent::Placement::Level) {
    KV_TRY(pager::check_page_level(reference_, visit.level, page.kind(), visit.address));
  }
  // Levels count from 0 at the root, so check_complete() adds one to get a height.
  if (visit.level > deepest_) deepest_ = visit.level;
  // Runs before the leaf return below, so it sees leaves and internal pages alike, whereas the
  // width and child checks apply to internal pages.
  if (descent_.check) KV_TRY(descent_.check(visit));
  const std::vector<IndexChild>* children = visit.children();
  if (children == nullptr) return {};
  // Exactly fanout children pass; with fanout 64, 65 are refused. Width comes first, so with
  // too_wide set the children callback does not run on an oversized list.
  if (descent_.too_wide && children->size() > reference_.fanout) {
    return std::unexpected(descent_.too_wide(visit.address, children->size(), reference_));
  }
  if (descent_.children) KV_TRY(descent_.children(visit, *children));
  return {};
}

Result<const PageVisit*, DatasetError> PageCursor::next() {
  // KV_TRY leaves the function on a refusal, so the loop ends normally only at the end of the
  // tree. For a root with two leaves the third call gives nullptr by default, as the internal root
  // is passed over.
  while (const PageVisit* visit = KV_TRY(cursor_.next())) {
    if (visit->leaf() || descent_.internal_pages) return visit;
  }
  return nullptr;
}

// Three comparisons, because one can miss what another catches: a tree with the right item count
// may still hold an extra empty page or have another height. A lone root leaf leaves deepest_ at 0
// and so needs tree_height 1.
Result<void, DatasetError> PageCursor::check_complete(uint64_t items) const {
  if (items != reference_.total_items) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "paged track walk collected ", items, " entries but the index declares total_items=", reference_.total_items,
        "; the B-tree is incomplete or malformed")));
  }
  if (pages_read() != reference_.page_count) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "paged track walk read ", pages_read(), " index pages but the track declares page_count=", reference_.page_count,
        "; the B-tree is incomplete or malformed")));
  }
  if (static_cast<uint64_t>(deepest_) + 1 != reference_.tree_height) {
    return std::unexpected(
        DatasetError::protocol(text::cat("paged track walk observed height ", static_cast<uint64_t>(deepest_) + 1,
                                         " but the track declares tree_height=", reference_.tree_height)));
  }
  return {};
}

namespace page_source {

// The closure shares ownership of the view and owns the modality string, but tag is captured by
// reference and must outlive the source.
PageSource track(std::shared_ptr<const DatasetView> view, const ModalityTag& tag, ObjectKind object_kind,
                 std::string modality) {
  return [view = std::move(view), &tag, object_kind, modality = std::move(modality)](
             const Multihash& address) -> Result<LoadedPage, DatasetError> {
    const std::string key = ObjectKey::track_index_page(view->timeline, tag, address).to_path();
    const Bytes bytes = KV_TRY(get_verified_object(*view->connector, key, address, kIndexPageLabel));
    return LoadedPage(KV_TRY(page_form::hash_checked(object_kind, modality, address, bytes.view())));
  };
}

PageSource bounded_track(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                         const ResolvedTrackEntry& entry) {
  // Captures four references and owns nothing, so the connector, timeline, tag and entry must all
  // outlive the source.
  return [&connector, &timeline, &tag, &entry](const Multihash& address) -> Result<LoadedPage, DatasetError> {
    const Bytes bytes = KV_TRY(pager::read_index_page_bytes(connector, timeline, tag, address));
    return LoadedPage(KV_TRY(page_form::hash_checked(entry, address, bytes.view())));
  };
}

// Unlike track(), this decodes by Object kind alone and compares the modality itself, so that
// size, decode and modality failures share one context prefix.
PageSource typed_array(std::shared_ptr<const DatasetView> view, const ModalityTag& tag, ObjectKind object_kind,
                       std::string modality) {
  return [view = std::move(view), &tag, object_kind, modality = std::move(modality)](
             const Multihash& address) -> Result<LoadedPage, DatasetError> {
    const std::string key = ObjectKey::track_index_page(view->timeline, tag, address).to_path();
    const Bytes bytes = KV_TRY(get_verified_object(*view->connector, key, address, kIndexPageLabel));
    const std::string context = text::cat("decode index page ", address.to_base32(), ": ");
    // Checked after the verified read and before the decode; a page of exactly kIndexPageMaxBytes
    // passes.
    if (bytes.size() > kIndexPageMaxBytes) {
      return std::unexpected(DatasetError::protocol(text::cat(context, "Index Page encodes to ", bytes.size(),
                                                              " bytes, over the ", kIndexPageMaxBytes,
                                                              " byte compatibility limit")));
    }
    auto page = IndexPage::decode(bytes.view(), object_kind);
    if (!page) return std::unexpected(DatasetError::protocol(context, page.error()));
    if (page->modality != modality) {
      return std::unexpected(DatasetError::protocol(context, TrackTypeError::modality(modality, page->modality)));
    }
    return LoadedPage(std::move(*page));
  };
}

PageSource video_item_time(std::shared_ptr<const DatasetView> view, const ModalityTag& tag,
                           const ResolvedTrackEntry& entry) {
  return [view = std::move(view), &tag, &entry](const Multihash& address) -> Result<LoadedPage, DatasetError> {
    // The walk has no use for the stored length, but video_item_time_page() needs somewhere to
    // write it.
    size_t size = 0;
    return LoadedPage(KV_TRY(video_item_time_page(*view, tag, entry, address, size)));
  };
}

Result<IndexPage, DatasetError> video_item_time_page(const DatasetView& view, const ModalityTag& tag,
                                                     const ResolvedTrackEntry& entry, const Multihash& address,
                                                     size_t& size) {
  const std::string key = ObjectKey::track_index_page(view.timeline, tag, address).to_path();
  const Bytes bytes =
      KV_TRY(pager::read_video_item_page_bytes(*view.connector, key, address, "VideoItem time page"));
  // Set before the decode, so the caller has the length even when the decode fails; a failed read
  // leaves size untouched.
  size = bytes.size();
  return page_form::video_item_time(entry, address, bytes.view());
}

Result<IndexPage, DatasetError> video_item_fragments(Connector& connector, std::string_view key,
                                                     const ResolvedTrackEntry& entry, const Multihash& address,
                                                     size_t& size) {
  const Bytes bytes = KV_TRY(pager::read_video_item_page_bytes(connector, key, address, "VideoItem Fragment page"));
  size = bytes.size();
  auto page = IndexPage::decode_video_item(entry, address, bytes.view());
  if (!page) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode VideoItem Fragment page ", address.to_base32(), ": "), page.error()));
  }
  return std::move(*page);
}

}  // namespace page_source

namespace page_form {

Result<IndexPage, TrackResolutionError> track(const ResolvedTrackEntry& entry, const Multihash& address,
                                              const GetResult& got, std::vector<FragmentPayload>* payloads) {
  // Compared before the decode, because decode_hash_checked() is given no address and so cannot
  // notice a mismatch itself.
  if (auto checked = check_address(got, address); !checked) {
    return std::unexpected(TrackResolutionError::address(address.to_base32(), checked.error().actual.to_base32()));
  }
  return IndexPage::decode_hash_checked(entry, got.bytes.view(), payloads);
}

Result<IndexPage, TrackResolutionError> video_item_fragments(const ResolvedTrackEntry& entry, const Multihash& address,
                                                             ByteView bytes) {
  return IndexPage::decode_video_item(entry, address, bytes);
}

// The bytes must already have been held to address, which serves here just to name the page in the
// error.
Result<IndexPage, DatasetError> hash_checked(ObjectKind object_kind, std::string_view modality,
                                             const Multihash& address, ByteView bytes) {
  auto page = IndexPage::decode_hash_checked(object_kind, modality, bytes);
  if (!page) return std::unexpected(pager::page_decode_error(address, page.error()));
  return std::move(*page);
}

Result<IndexPage, DatasetError> hash_checked(const ResolvedTrackEntry& entry, const Multihash& address, ByteView bytes) {
  return hash_checked(entry.object_kind, entry.modality, address, bytes);
}

Result<IndexPage, DatasetError> video_item_time(const ResolvedTrackEntry& entry, const Multihash& address,
                                                ByteView bytes) {
  // Decodes as hash_checked() does for an entry but wraps the error itself, so the message names a
  // VideoItem time page.
  auto page = IndexPage::decode_hash_checked(entry, bytes);
  if (!page) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode VideoItem time page ", address.to_base32(), ": "), page.error()));
  }
  return std::move(*page);
}

}  // namespace page_form
}  // namespace kelvora::fetch
