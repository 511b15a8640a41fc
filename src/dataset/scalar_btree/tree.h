// The scalar B-tree itself: page loads with their structural checks, range
// walks, the bottom-up bulk build, copy-on-write inserts by path copying and
// the batch merge appends use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/session/cache.h"
#include "protocol/track/track.h"

namespace kelvora {
class WriteQueue;
}

namespace kelvora {

struct DatasetView;

// The key bounds of one subtree, and whether it can hold a key standing in a
// relation to a query key.
struct ScalarKeyRange {
  ByteView key_min;
  ByteView key_max;

  // `op` is a comparison's position in Eq, Ne, Lt, Le, Gt, Ge; any other
  // value matches nothing.
  static bool contains(uint8_t op, const ScalarKeyRange& bounds, ByteView q);
};

namespace scalar_btree {

// Comparisons as carried by a walk, and the marker of a walk without one.
inline constexpr uint8_t kOpEq = 0;
inline constexpr uint8_t kOpNe = 1;
inline constexpr uint8_t kOpLt = 2;
inline constexpr uint8_t kOpLe = 3;
inline constexpr uint8_t kOpGt = 4;
inline constexpr uint8_t kOpGe = 5;
inline constexpr uint8_t kNoPredicate = 255;

// Whether `key` stands in relation `op` to `q` (false for an unknown op).
bool key_matches(uint8_t op, ByteView key, ByteView q);

// Where a tree's pages live: a view's cache and store (borrowed from the
// caller's pin), and the Timeline and modality that form the pages' keys
// ("<timeline>/<modality>/index/<hash>").
struct TreeSource {
  ObjectCache& cache;
  Connector& connector;
  Multihash timeline;
  ModalityTag modality;

  static TreeSource of(const DatasetView& view, ModalityTag modality);
  std::string page_key(const Multihash& address) const;
};

using PageHandle = std::shared_ptr<const ScalarBTreePage>;
using PageMap = std::unordered_map<Multihash, PageHandle>;

// What a page load checks against, and the page maps of a copy-on-write
// batch (both null outside one).
struct LoadContext {
  const TreeSource& source;
  std::string_view algorithm;
  BTreeParams params;
  const PageMap* produced = nullptr;
  PageMap* read = nullptr;
};

// The page at `address`, expected at `level`: from the batch maps, else the
// cache, else read verified and decoded. Checks the algorithm (of pages not
// taken from the batch), the level and the fanout.
Result<PageHandle, DatasetError> load_page(const LoadContext& context, const Multihash& address, uint32_t level);

// The leaf entries of the tree `reference` names whose key stands in
// relation `op` to `q`, in tree order; every entry when `op` is
// kNoPredicate, and then the declared page and entry counts must match.
Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk(const TreeSource& source, std::string_view algorithm,
                                                             const BTreeParams& params,
                                                             const ScalarBTreeReference& reference, uint8_t op,
                                                             ByteView q);
// The whole tree, its counts checked.
Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_future(const TreeSource& source,
                                                                    std::string_view algorithm,
                                                                    const BTreeParams& params,
                                                                    const ScalarBTreeReference& reference);
// walk_future's entries, shared: a tree walked whole once stays in the
// source's cache under its root, so reading it again (a time window over a
// value-keyed tree reads every entry) neither loads a page nor copies it.
Result<std::shared_ptr<const std::vector<ScalarBTreeLeafEntry>>, DatasetError> walk_whole_shared(
    const TreeSource& source, std::string_view algorithm, const BTreeParams& params,
    const ScalarBTreeReference& reference);
// One comparison of a walk: keys standing in relation `op` to `q`, an
// encoded key the caller keeps alive.
struct KeyCondition {
  uint8_t op = kOpEq;
  ByteView q;
};
// The leaf entries whose key meets every one of `conditions` (at least one),
// in tree order: only subtrees whose key range can meet them all are read.
Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_conditions(const TreeSource& source,
                                                                        std::string_view algorithm,
                                                                        const BTreeParams& params,
                                                                        const ScalarBTreeReference& reference,
                                                                        std::span<const KeyCondition> conditions);
// The entries matching (op, q); `q` is an encoded key.
Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_range_future(const TreeSource& source,
                                                                          std::string_view algorithm,
                                                                          const BTreeParams& params,
                                                                          const ScalarBTreeReference& reference,
                                                                          uint8_t op, ByteView q);

// One page to store: its address, the page and its canonical bytes.
struct BuiltPage {
  Multihash address;
  PageHandle page;
  std::vector<uint8_t> bytes;
};

// A built tree: its pages leaves first, each level left to right, the root
// last; and the reference naming it.
struct BuiltTree {
  std::vector<BuiltPage> pages;
  ScalarBTreeReference reference;
};

// Orders `entries` by their typed key (then the rest of the entry) and packs
// them greedily into full leaves and internal levels up to one root. Writes
// nothing.
Result<BuiltTree, DatasetError> build(std::string_view algorithm, uint32_t leaf_fanout, uint32_t internal_fanout,
                                      std::vector<ScalarBTreeLeafEntry> entries);
// The same over entries held elsewhere, each copied into its leaf.
Result<BuiltTree, DatasetError> build(std::string_view algorithm, uint32_t leaf_fanout, uint32_t internal_fanout,
                                      std::span<const ScalarBTreeLeafEntry* const> entries);

// Queues each page's bytes (moved out of it) as an index page of {timeline,
// modality}, in order. A page queued under another address than built is
// Protocol "scalar B-tree page queued as {}, expected {}".
Result<void, DatasetError> queue_pages(WriteQueue& queue, std::span<BuiltPage> pages, const Multihash& timeline,
                                       const ModalityTag& modality);

// Builds the tree of `entries` and queues each page as an index page of
// {timeline, modality}; returns the Track's reference. A page queued under
// another address than built is Protocol "scalar B-tree page queued as {},
// expected {}".
Result<ObjectIndex, DatasetError> queue_build(WriteQueue& queue, const Multihash& timeline, const ModalityTag& modality,
                                              std::string_view algorithm, const BTreeParams& params,
                                              std::vector<ScalarBTreeLeafEntry> entries);

// ---------------------------------------------------------------------------
// Copy-on-write inserts

// One page as its parent's entry describes it, with the page's level.
struct ChildSummary {
  Bytes key_min;
  Bytes key_max;
  uint32_t level = 0;
  Multihash address;
};

// One batch of inserts into one tree: pages made in the batch and not yet
// written, and pages already loaded in it.
struct BatchContext {
  const TreeSource& source;
  std::string algorithm;
  BTreeParams params;
  PageMap produced;
  PageMap read;

  LoadContext loader() { return LoadContext{source, algorithm, params, &produced, &read}; }
};

// The pages that replace a visited page (key order), and how many pages
// the tree gained.
struct UpdateStep {
  std::vector<ChildSummary> summaries;
  uint64_t delta = 0;
};

// Inserts `entry` below the page at `address` (at `level`) by path copying.
// Descends iteratively, so a stored height cannot exhaust the stack.
Result<UpdateStep, DatasetError> update(BatchContext& batch, const Multihash& address, uint32_t level,
                                        const ScalarBTreeLeafEntry& entry);

// The internal pages of `level` that hold `children` (all of level - 1),
// packed greedily in key order; each is added to the produced pages.
Result<std::vector<ChildSummary>, DatasetError> path_copy_internal(BatchContext& batch, uint32_t level,
                                                                   std::vector<ChildSummary> children);

// The produced pages reachable from `root`, sorted by address and removed
// from the produced pages.
Result<std::vector<std::pair<Multihash, PageHandle>>, DatasetError> collect_path_copy_pages(BatchContext& batch,
                                                                                            const Multihash& root);

// A batch's outcome: the new reference and the pages to store, by address.
struct InsertedTree {
  ScalarBTreeReference reference;
  std::vector<BuiltPage> pages;
};

// Inserts `entries` in order into the tree `reference` names, growing the
// root as it splits, then collects and encodes the new pages. Writes
// nothing; a failure leaves the store untouched.
Result<InsertedTree, DatasetError> insert_entries(BatchContext& batch, ScalarBTreeReference reference,
                                                  const std::vector<ScalarBTreeLeafEntry>& entries);

// ---------------------------------------------------------------------------
// Batch merge

// Merges `entries` into the tree `reference` names in one pass, reading and
// replacing each page they reach once. Entries are routed down as `update`
// routes one. Each run of neighbouring pages of one parent that receives any
// is rebuilt as the bulk build packs, full pages from the left, except at its
// end: while its last page is under half full and the next page of the
// parent fits in with it, that page joins the run (a sparse tree heals where
// it is touched); a last page still under half full is evened with the one
// before it. Parents are rebuilt the same way, up to a new root; a root left
// with one child gives way to it. When the bulk build of the whole tree makes
// fewer pages than the merge writes, that tree is returned instead. Writes
// nothing.
Result<InsertedTree, DatasetError> merge_entries(const TreeSource& source, std::string_view algorithm,
                                                 const BTreeParams& params, const ScalarBTreeReference& reference,
                                                 std::vector<ScalarBTreeLeafEntry> entries);

}  // namespace scalar_btree
}  // namespace kelvora
