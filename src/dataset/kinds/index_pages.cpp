/*
 * Writes the planned pages of a paged index, holding each to the address its tree refers to it by.
 * Pages are hashed, compared and put in turn, and the first mismatch or failed put ends the run;
 * an empty list succeeds without writing.
 */
#include "dataset/kinds/index_pages.h"

#include <utility>

#include "core/bytes.h"
#include "core/object_key.h"
#include "dataset/text_cat.h"

namespace kelvora::append {

namespace {

DatasetError misplaced(IndexPageTree tree, const Multihash& written, const Multihash& named) {
  switch (tree) {
    case IndexPageTree::Fragment:
      return DatasetError::protocol(text::cat("Fragment Index Page written at ", written.to_base32(),
                                              " but the tree names it ", named.to_base32()));
    case IndexPageTree::TypedArray:
      return DatasetError::protocol(text::cat("typed-array Index Page written at ", written.to_base32(),
                                              " but the tree names it ", named.to_base32()));
    case IndexPageTree::Spatial: break;
  }
  // Spatial breaks out of the switch to get here, as does a value outside the enum.
  return DatasetError::protocol("spatial page hash differs from planned address");
}

}  // namespace

Result<void, DatasetError> put_index_pages(IndexPageTree tree, std::vector<pager::PageBody> pages,
                                           const Multihash& timeline, const ModalityTag& modality, DrainGuard& guard) {
  for (pager::PageBody& page : pages) {
    const Multihash written = Multihash::hash_bytes(page.bytes);
    if (written != page.address) return std::unexpected(misplaced(tree, written, page.address));
    // Hashing has to come before this call, which moves the page's bytes away.
    KV_TRY(WriteQueue::put_direct_plain(guard, ObjectKey::track_index_page(timeline, modality, written),
                                        Bytes(std::move(page.bytes))));
  }
  return {};
}

}  // namespace kelvora::append
