// Reading the stored tombstone objects under tombstones/: one verified
// object, one page checked against its parent's summary, the page walk of a
// TombstoneIndex, and the breadth-first walk of the tombstone DAG from a
// head that collects one Timeline's tombstoned anchors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/tombstone/set.h"
#include "protocol/scalar/tombstone_index.h"

namespace kelvora {

class ObjectCache;

// Which anchors a read collects.
class AnchorFilter {
 public:
  enum class Kind { All, Range, Anchors };

  static AnchorFilter all() { return AnchorFilter(Kind::All, 0, 0, {}); }
  // start <= a < end.
  static AnchorFilter range(uint64_t start, uint64_t end) { return AnchorFilter(Kind::Range, start, end, {}); }
  // Equal to one of `candidates`, which are ascending (repeats allowed) and
  // outlive the filter.
  static AnchorFilter anchors(std::span<const uint64_t> candidates) {
    return AnchorFilter(Kind::Anchors, 0, 0, candidates);
  }

  Kind kind() const { return kind_; }
  // Whether a subtree holding anchors in [min, max] can hold a match.
  bool may_meet(uint64_t min, uint64_t max) const;
  bool passes(uint64_t anchor) const;

 private:
  AnchorFilter(Kind kind, uint64_t start, uint64_t end, std::span<const uint64_t> candidates)
      : kind_(kind), start_(start), end_(end), candidates_(candidates) {}
  Kind kind_;
  uint64_t start_;
  uint64_t end_;
  std::span<const uint64_t> candidates_;
};

namespace tombstone_index {

// Distinct list and index objects one DAG walk reads at most.
inline constexpr uint64_t kMaxDagNodes = 1000;

// A decoded page and the length of its stored encoding.
struct LoadedPage {
  std::shared_ptr<const TombstonePage> page;
  uint64_t encoded_len = 0;
};

// The bytes stored under tombstones/<hash>, checked against hash.
Result<Bytes, DatasetError> load_object(Connector& connector, const Multihash& hash);
// The page `summary` names, decoded and checked against the summary.
Result<LoadedPage, DatasetError> read_page(Connector& connector, const TombstoneSummary& summary);
// read_page through `cache` when one is given: a cached page is checked
// against the summary, a read one is added.
Result<std::shared_ptr<const TombstonePage>, DatasetError> read_page_cached(Connector& connector, ObjectCache* cache,
                                                                            const TombstoneSummary& summary);
// Adds every anchor of the subtree under `summary` that passes `filter`;
// subtrees that cannot meet the filter are not read. Pages go through
// `cache` when one is given.
Result<void, DatasetError> walk_page(const AnchorFilter& filter, const TombstoneSummary& summary, Connector& connector,
                                     ObjectCache* cache, TombstoneSetBuilder& out);
// The anchors that the DAG under `head` tombstones on `timeline` and that
// pass `filter`. Index roots and pages go through `cache` when one is given;
// lists are always read.
Result<TombstoneSet, DatasetError> read_all(Connector& connector, ObjectCache* cache, const Multihash& head,
                                            const Multihash& timeline, const AnchorFilter& filter);
// read_all without a cache, for the All and Range filters.
Result<TombstoneSet, DatasetError> read_all_future(Connector& connector, const Multihash& head,
                                                   const Multihash& timeline, const AnchorFilter& filter);

}  // namespace tombstone_index
}  // namespace kelvora
