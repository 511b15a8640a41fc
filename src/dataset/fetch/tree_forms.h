// The page tree forms the tree cursor walks beside IndexPage trees: how a
// page of each is decoded once its bytes are verified, and how it names its
// children.
#pragma once

#include <vector>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/scalar/tombstone_index.h"

namespace kelvora::fetch {

// A TombstoneIndex's pages: each child is described by its summary.
struct TombstonePageForm {
  using Page = TombstonePage;
  using Child = TombstoneSummary;
  static Result<Page, TombstoneIndexError> decode(ByteView bytes) { return TombstonePage::decode(bytes); }
  static const std::vector<Child>* children(const Page& page) { return page.body().children(); }
  static const Multihash& address(const Child& child) { return child.hash; }
};

}  // namespace kelvora::fetch
