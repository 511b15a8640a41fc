/*
 * Maps the query enums to their words through lookup tables and answers three questions about a
 * Filter tree. The tree walks keep their pending nodes on an explicit stack instead of recursing,
 * so nesting depth costs heap rather than call stack. They differ in which nodes they descend
 * into, and the pointers they hold are borrowed from the tree.
 */
#include "dataset/query_filter.h"

#include <array>

namespace kelvora {

namespace {

// Indexed by the enum's number, so the order must follow the ScalarOp declaration; an operator
// added there without an entry here would read past the end.
constexpr std::array<std::string_view, 7> kOpSymbols = {"==", "!=", "<", "<=", ">", ">=", "in"};
constexpr std::array<std::string_view, 7> kOpNames = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge", "In"};
constexpr std::array<std::string_view, 3> kRerankWords = {"inherit", "approximate", "exact"};
constexpr std::array<std::string_view, 3> kRerankNames = {"Inherit", "Approximate", "Exact"};

}  // namespace

std::string_view scalar_op_symbol(ScalarOp op) { return kOpSymbols[static_cast<size_t>(op)]; }

void fmt_debug(Formatter& f, ScalarOp op) { f.write(kOpNames[static_cast<size_t>(op)]); }

std::string_view rerank_mode_word(RerankMode mode) { return kRerankWords[static_cast<size_t>(mode)]; }

void fmt_debug(Formatter& f, RerankMode mode) { f.write(kRerankNames[static_cast<size_t>(mode)]); }

bool Filter::is_sampling_free() const {
  std::vector<const Filter*> pending = {this};
  while (!pending.empty()) {
    const Filter* node = pending.back();
    pending.pop_back();
    while (const Not* n = node->get<Not>()) node = n->child.get();
    switch (node->kind()) {
      case Kind::RandomSample:
      case Kind::StratifiedSample: return false;
      case Kind::And:
        for (const Filter& child : node->get<And>()->children) pending.push_back(&child);
        break;
      case Kind::Or:
        for (const Filter& child : node->get<Or>()->children) pending.push_back(&child);
        break;
      default: break;
    }
  }
  return true;
}

bool Filter::has_or_or_not() const {
  std::vector<const Filter*> pending = {this};
  while (!pending.empty()) {
    const Filter* node = pending.back();
    pending.pop_back();
    if (node->kind() == Kind::Or || node->kind() == Kind::Not) return true;
    if (const And* a = node->get<And>()) {
      for (const Filter& child : a->children) pending.push_back(&child);
    }
  }
  return false;
}

std::vector<const Filter::Where*> Filter::collect_where_clauses() const {
  std::vector<const Where*> out;
  std::vector<const Filter*> pending = {this};
  // The stack pops the last push first, so children go in backwards to come out in order. For
  // And[w1, Or[w2, w3]] the Or is pushed before w1; w1 is popped first, then the Or pushes w3 and
  // w2, giving w1, w2, w3.
  auto push_reversed = [&](const std::vector<Filter>& children) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(&*it);
  };
  while (!pending.empty()) {
    const Filter* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case Kind::Where: out.push_back(node->get<Where>()); break;
      case Kind::Not: pending.push_back(node->get<Not>()->child.get()); break;
      case Kind::And: push_reversed(node->get<And>()->children); break;
      case Kind::Or: push_reversed(node->get<Or>()->children); break;
      // Sampling clauses end here too, so a Where in their inner filter is not collected.
      default: break;
    }
  }
  return out;
}

}  // namespace kelvora
