/*
 * Turns the `_anchor` comparisons of a bound WHERE tree into anchor intervals and measures elapsed
 * time. anchor_bounds narrows one caller-held interval through And nodes alone, while
 * anchor_ranges recurses through And and Or and combines sorted interval lists with intersect and
 * join. Both may admit too many anchors but not too few: a node they cannot interpret narrows
 * nothing, so the predicate still has to be tested on the rows that remain.
 */
#include "sql/interval.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "sql/bind.h"

namespace kelvora::sql {

void anchor_bounds(const BoundPredicate& predicate, AnchorInterval& interval) {
  // And nodes only, left before right; the binder bounds the depth, the
  // walk keeps its own stack all the same.
  std::vector<const BoundPredicate*> stack{&predicate};
  while (!stack.empty()) {
    const BoundPredicate& p = *stack.back();
    stack.pop_back();
    if (p.kind == BoundPredicate::Kind::And) {
      stack.push_back(p.right.get());
      stack.push_back(p.left.get());
      continue;
    }
    if (p.kind != BoundPredicate::Kind::PseudoCompare || p.name != "_anchor" || p.pseudo.tag() != SqlValue::Tag::UInt) {
      continue;
    }
    const uint64_t v = p.pseudo.as_uint();
    // At the greatest value v + 1 would wrap to 0, so next stays at v; Gt and Eq then leave an
    // empty interval instead of a full one.
    const uint64_t next = v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
    switch (p.op) {
      case CompareOp::Eq:
        // Contradicting comparisons end up empty: `_anchor = 5 AND _anchor = 9` leaves lower 9 and
        // upper 6.
        interval.lower = std::max(interval.lower, v);
        interval.upper = std::min(interval.upper, next);
        break;
      case CompareOp::Lt: interval.upper = std::min(interval.upper, v); break;
      case CompareOp::Le: interval.upper = std::min(interval.upper, next); break;
      case CompareOp::Gt: interval.lower = std::max(interval.lower, next); break;
      case CompareOp::Ge: interval.lower = std::max(interval.lower, v); break;
      // One interval cannot have a hole, so Ne narrows nothing here; compared() splits it in two.
      case CompareOp::Ne: break;
    }
  }
}

namespace {

using Ranges = std::vector<AnchorInterval>;

constexpr uint64_t kNoAnchor = std::numeric_limits<uint64_t>::max();

Ranges everything() { return {AnchorInterval{}}; }

// The anchors an `_anchor` comparison with `v` admits.
Ranges compared(CompareOp op, uint64_t v) {
  const uint64_t next = v == kNoAnchor ? v : v + 1;
  Ranges out;
  const auto add = [&](uint64_t lower, uint64_t upper) {
    // Dropping empty pieces keeps the lists free of them: Ne with 0 gives only [1, 2^64 - 1), Lt
    // with 0 gives no range.
    if (lower < upper) out.push_back({lower, upper});
  };
  switch (op) {
    case CompareOp::Eq: add(v, next); break;
    case CompareOp::Ne:
      add(0, v);
      add(next, kNoAnchor);
      break;
    case CompareOp::Lt: add(0, v); break;
    case CompareOp::Le: add(0, next); break;
    case CompareOp::Gt: add(next, kNoAnchor); break;
    case CompareOp::Ge: add(v, kNoAnchor); break;
  }
  return out;
}

// One pass over both lists, which must be ascending and disjoint, as the result then is. [0, 10)
// and [20, 30) against [5, 25) give [5, 10) and [20, 25).
Ranges intersect(const Ranges& a, const Ranges& b) {
  Ranges out;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const uint64_t lower = std::max(a[i].lower, b[j].lower);
    const uint64_t upper = std::min(a[i].upper, b[j].upper);
    if (lower < upper) out.push_back({lower, upper});
    // Only the range that ends first is finished; the other may still overlap its rival's
    // successor.
    if (a[i].upper < b[j].upper) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

Ranges join(const Ranges& a, const Ranges& b) {
  Ranges all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::ranges::sort(all, {}, &AnchorInterval::lower);
  Ranges out;
  for (const AnchorInterval& r : all) {
    // Ranges that merely touch are fused too: [0, 5) and [5, 9) become [0, 9). The max keeps a
    // range from shrinking when the next lies inside it.
    if (!out.empty() && r.lower <= out.back().upper) {
      out.back().upper = std::max(out.back().upper, r.upper);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

// The binder bounds the tree's depth, which bounds this recursion.
std::vector<AnchorInterval> anchor_ranges(const BoundPredicate& p) {
  switch (p.kind) {
    case BoundPredicate::Kind::False: return {};
    case BoundPredicate::Kind::And: return intersect(anchor_ranges(*p.left), anchor_ranges(*p.right));
    case BoundPredicate::Kind::Or: return join(anchor_ranges(*p.left), anchor_ranges(*p.right));
    case BoundPredicate::Kind::PseudoCompare:
      if (p.name == "_anchor" && p.pseudo.tag() == SqlValue::Tag::UInt) return compared(p.op, p.pseudo.as_uint());
      return everything();
    // An unhandled kind must widen to everything; an empty list would lose rows it may accept.
    default: return everything();
  }
}

uint64_t elapsed_micros(SqlClock::time_point start, SqlClock::time_point now) {
  // A negative count would turn into a huge unsigned one below.
  if (now < start) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // A signed nanosecond count always fits in 64 bits as microseconds.
  return static_cast<uint64_t>(nanos) / 1000;
}

uint64_t elapsed_micros(SqlClock::time_point start) { return elapsed_micros(start, SqlClock::now()); }

}  // namespace kelvora::sql
