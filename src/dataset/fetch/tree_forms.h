// The page tree forms the tree cursor walks: how a page of each is decoded
// once its bytes are verified, and how it names its children. IndexPage
// trees decode through fetch/page_cursor.h, under the form of the Track
// that reaches them.
#pragma once

#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/track/geometry.h"
#include "protocol/track/index_page.h"
#include "protocol/track/video_item.h"

namespace kelvora::fetch {

// A paged Track index's pages (SpatialBucket, Fragment, typed array,
// VideoItem time and Fragment pages): each child by its extent and count.
struct IndexPageForm {
  using Page = IndexPage;
  using Child = IndexChild;
  static const std::vector<Child>* children(const Page& page) { return std::get_if<std::vector<Child>>(&page.entries); }
  static const Multihash& address(const Child& child) { return child.child_address; }
};

// A TombstoneIndex's pages: each child is described by its summary.
struct TombstonePageForm {
  using Page = TombstonePage;
  using Child = TombstoneSummary;
  static Result<Page, TombstoneIndexError> decode(ByteView bytes) { return TombstonePage::decode(bytes); }
  static const std::vector<Child>* children(const Page& page) { return page.body().children(); }
  static const Multihash& address(const Child& child) { return child.hash; }
};

// A VideoItem key index's pages: each child by its key range and count.
struct VideoItemKeyPageForm {
  using Page = VideoItemKeyPage;
  using Child = KeyChild;
  // Bytes read under `address`, checked against it and decoded for the
  // VideoItem Track `entry`.
  static Result<Page, TrackResolutionError> decode(const ResolvedTrackEntry& entry, const Multihash& address,
                                                   ByteView bytes) {
    return VideoItemKeyPage::decode(entry, address, bytes);
  }
  // Bytes a writer produced, decoded by content alone.
  static Result<Page, TrackError> decode_content(ByteView bytes) { return VideoItemKeyPage::decode_content(bytes); }
  static const std::vector<Child>* children(const Page& page) {
    const auto* internal = page.as_internal();
    return internal != nullptr ? &internal->children : nullptr;
  }
  static const Multihash& address(const Child& child) { return child.child_address; }
};

// A paged GeometryIndex's cell pages: each child by the cell keys it covers.
struct GeometryPageForm {
  using Page = CellBranchPage;
  using Child = CellChild;
  static Result<Page, GeometryError> decode(ByteView bytes) { return CellBranchPage::decode(bytes); }
  static const std::vector<Child>* children(const Page& page) { return std::get_if<0>(&page.content); }
  static const Multihash& address(const Child& child) { return child.hash; }
};

// A scalar B-tree's pages: each child by the key range it holds.
struct ScalarBTreePageForm {
  using Page = ScalarBTreePage;
  using Child = ScalarBTreeInternalEntry;
  static Result<Page, ScalarBTreePageError> decode(const Bytes& bytes) { return ScalarBTreePage::decode(bytes); }
  static const std::vector<Child>* children(const Page& page) { return page.entries.internal(); }
  static const Multihash& address(const Child& child) { return child.child_address; }
};

}  // namespace kelvora::fetch
