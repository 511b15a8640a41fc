// Writing the planned pages of a paged Track index.
#pragma once

#include <cstdint>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "dataset/write_queue.h"

namespace kelvora::append {

// The tree a page belongs to, which names the page when it is refused.
enum class IndexPageTree : uint8_t { Fragment, TypedArray, Spatial };

// Writes the pages one after another, create-only under the Track's index
// key. A page whose bytes do not hash to the address the tree names is
// refused before it is written; the pages before it stay written.
Result<void, DatasetError> put_index_pages(IndexPageTree tree, std::vector<pager::PageBody> pages,
                                           const Multihash& timeline, const ModalityTag& modality, DrainGuard& guard);

}  // namespace kelvora::append
