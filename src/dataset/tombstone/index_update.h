// Writing the paged tombstone index: new entries go into the Timeline's
// current TombstoneIndex copy-on-write, rewriting only the pages on the paths
// they reach. Nothing is stored here; the caller writes the returned objects
// under tombstones/ and moves the registry head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/session/cache.h"

namespace kelvora::tombstone_index {

// Encoded pages and roots of one update, keyed (and so ordered) by address.
using ObjectMap = std::map<Multihash, Bytes>;

// What an update produces: every new object in ascending address order and
// the address of the new TombstoneIndex.
struct PagedUpdate {
  std::vector<std::pair<Multihash, Bytes>> objects;
  Multihash head;
};

// The next tombstone head of `timeline` with `entries` added on top of
// `head`. Of several entries for one anchor the first given is kept; an
// anchor already held takes the new entry. Reads the head and the pages it
// rewrites; writes nothing.
Result<PagedUpdate, DatasetError> update_paged(std::vector<TombstoneEntry> entries, Connector& connector,
                                               const Multihash& timeline, const std::optional<Multihash>& head,
                                               uint64_t issued_at);

// Inserts `entries` (strictly ascending by anchor) into the subtree under
// `summary`; returns the summaries replacing it, at its level, in anchor
// order. Children no entry reaches keep their summaries and are not read;
// pages go through `cache` when one is given.
Result<std::vector<TombstoneSummary>, DatasetError> insert_subtree(std::span<const TombstoneEntry> entries,
                                                                   const TombstoneSummary& summary,
                                                                   Connector& connector, ObjectCache* cache,
                                                                   ObjectMap& objects);

// Stacks internal pages over one level of summaries until one remains: the
// summary of the top page.
Result<TombstoneSummary, DatasetError> build_tree(std::vector<TombstoneSummary> summaries, ObjectMap& objects);

// Checks and encodes one page, adds its bytes to `objects` and returns its
// summary.
Result<TombstoneSummary, DatasetError> encode_page(uint8_t level, TombstonePageBody body, ObjectMap& objects);

// Bounds [begin, end) of the groups n items fall into: ceil(n / 128) groups
// in order, the first n mod groups of them one item larger than the rest.
std::vector<std::pair<size_t, size_t>> chunk_bounds(size_t n);

template <class T>
std::vector<std::span<const T>> chunk_balanced(std::span<const T> items) {
  std::vector<std::span<const T>> groups;
  for (const auto& [begin, end] : chunk_bounds(items.size())) groups.push_back(items.subspan(begin, end - begin));
  return groups;
}

}  // namespace kelvora::tombstone_index
