// TombstoneSet: an immutable, ascending set of tombstoned anchors, held as a
// sorted vector so a million anchors cost eight bytes each and a lookup is a
// binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvora {

class TombstoneSet {
 public:
  TombstoneSet() = default;
  // Sorts and removes repeats.
  static TombstoneSet from_unsorted(std::vector<uint64_t> anchors);

  bool contains(uint64_t anchor) const;
  // The anchors a with start <= a < end; empty when start >= end.
  TombstoneSet in_range(uint64_t start, uint64_t end) const;

  bool empty() const { return anchors_.empty(); }
  size_t size() const { return anchors_.size(); }
  // Ascending, without repeats.
  const std::vector<uint64_t>& anchors() const { return anchors_; }
  std::vector<uint64_t>::const_iterator begin() const { return anchors_.begin(); }
  std::vector<uint64_t>::const_iterator end() const { return anchors_.end(); }

  friend bool operator==(const TombstoneSet&, const TombstoneSet&) = default;

 private:
  explicit TombstoneSet(std::vector<uint64_t> sorted) : anchors_(std::move(sorted)) {}
  friend class TombstoneSetBuilder;
  std::vector<uint64_t> anchors_;
};

// Collects anchors in any order, with repeats; sorts only when they did not
// arrive ascending (a page walk delivers them ascending).
class TombstoneSetBuilder {
 public:
  void add(uint64_t anchor) {
    if (!anchors_.empty() && anchor <= anchors_.back()) sorted_ = false;
    anchors_.push_back(anchor);
  }
  size_t added() const { return anchors_.size(); }
  TombstoneSet finish() &&;

 private:
  std::vector<uint64_t> anchors_;
  bool sorted_ = true;
};

}  // namespace kelvora
