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
    const uint64_t next = v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
    switch (p.op) {
      case CompareOp::Eq:
        interval.lower = std::max(interval.lower, v);
        interval.upper = std::min(interval.upper, next);
        break;
      case CompareOp::Lt: interval.upper = std::min(interval.upper, v); break;
      case CompareOp::Le: interval.upper = std::min(interval.upper, next); break;
      case CompareOp::Gt: interval.lower = std::max(interval.lower, next); break;
      case CompareOp::Ge: interval.lower = std::max(interval.lower, v); break;
      case CompareOp::Ne: break;
    }
  }
}

uint64_t elapsed_micros(SqlClock::time_point start, SqlClock::time_point now) {
  if (now < start) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // A signed nanosecond count always fits in 64 bits as microseconds.
  return static_cast<uint64_t>(nanos) / 1000;
}

uint64_t elapsed_micros(SqlClock::time_point start) { return elapsed_micros(start, SqlClock::now()); }

}  // namespace kelvora::sql
