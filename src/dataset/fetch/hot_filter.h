// Evaluation of a Filter for one anchor against precomputed matches of its
// Where clauses: the visibility test of hot-shard candidates, which have no
// scalar index to ask.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dataset/query_filter.h"

namespace kelvora {

// The key of one Where clause: field name, operator and the canonical CBOR
// bytes of its value.
struct WhereKey {
  std::string field;
  ScalarOp op = ScalarOp::Eq;
  std::vector<uint8_t> value;

  static WhereKey of(const Filter::Where& clause);
  friend bool operator==(const WhereKey&, const WhereKey&) = default;
};

// A borrowed WhereKey, for lookups that build no key.
struct WhereKeyView {
  std::string_view field;
  ScalarOp op = ScalarOp::Eq;
  std::span<const uint8_t> value;
};

struct WhereKeyHash {
  using is_transparent = void;
  size_t operator()(const WhereKeyView& k) const;
  size_t operator()(const WhereKey& k) const { return (*this)(WhereKeyView{k.field, k.op, k.value}); }
};

struct WhereKeyEq {
  using is_transparent = void;
  static WhereKeyView view(const WhereKey& k) { return {k.field, k.op, k.value}; }
  static const WhereKeyView& view(const WhereKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const WhereKeyView x = view(a);
    const WhereKeyView y = view(b);
    return x.op == y.op && x.field == y.field &&
           std::equal(x.value.begin(), x.value.end(), y.value.begin(), y.value.end());
  }
};

// For each Where clause, the anchors whose values satisfy it.
using WhereMatchMap = std::unordered_map<WhereKey, std::unordered_set<uint64_t>, WhereKeyHash, WhereKeyEq>;

namespace hot_filter {

// Whether `anchor` passes `filter`: leading Not nodes negate by their
// count's parity; Or needs one child and And every child (in order,
// stopping early); a Where clause holds when the map has a set under its key
// that contains the anchor (an absent key fails); every other clause holds.
bool matches(const Filter& filter, uint64_t anchor, const WhereMatchMap& map);

}  // namespace hot_filter
}  // namespace kelvora
