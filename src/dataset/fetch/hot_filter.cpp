/*
 * Evaluates a filter tree for one anchor by recursing through And and Or and looking Where clauses
 * up in precomputed matches. WhereKey::of and the lookup encode the value with the same call and
 * hash through one view overload, so equal clauses meet. Nothing is kept between calls.
 */
#include "dataset/fetch/hot_filter.h"

#include <algorithm>
#include <functional>

#include "core/hash_mix.h"

namespace kelvora {

WhereKey WhereKey::of(const Filter::Where& clause) {
  return WhereKey{clause.field, clause.op, clause.value.to_cbor_bytes()};
}

// The operator is added before fmix64, so clauses that differ only in operator still spread apart.
size_t WhereKeyHash::operator()(const WhereKeyView& k) const {
  const uint64_t field = std::hash<std::string_view>{}(k.field);
  const std::string_view bytes(reinterpret_cast<const char*>(k.value.data()), k.value.size());
  const uint64_t value = std::hash<std::string_view>{}(bytes);
  return static_cast<size_t>(seeded_mix64(field ^ fmix64(value + static_cast<uint64_t>(k.op))));
}

namespace hot_filter {

bool matches(const Filter& filter, uint64_t anchor, const WhereMatchMap& map) {
  const Filter* node = &filter;
  bool negate = false;
  while (const Filter::Not* n = node->get<Filter::Not>()) {
    node = n->child.get();
    negate = !negate;
  }
  // Stands for the kinds without a case below; under a single Not they fail.
  bool result = true;
  switch (node->kind()) {
    case Filter::Kind::Or: {
      const auto& children = node->get<Filter::Or>()->children;
      result = std::any_of(children.begin(), children.end(),
                           [&](const Filter& child) { return matches(child, anchor, map); });
      break;
    }
    case Filter::Kind::And: {
      const auto& children = node->get<Filter::And>()->children;
      result = std::all_of(children.begin(), children.end(),
                           [&](const Filter& child) { return matches(child, anchor, map); });
      break;
    }
    case Filter::Kind::Where: {
      // An empty map skips the encoding but still reaches the negation, so a Not over a Where
      // yields true here.
      if (map.empty()) {
        result = false;
        break;
      }
      const Filter::Where& clause = *node->get<Filter::Where>();
      // A named local, because the view borrows these bytes during find().
      const std::vector<uint8_t> value = clause.value.to_cbor_bytes();
      const auto it = map.find(WhereKeyView{clause.field, clause.op, value});
      result = it != map.end() && it->second.contains(anchor);
      break;
    }
    default: break;
  }
  return negate ? !result : result;
}

}  // namespace hot_filter
}  // namespace kelvora
