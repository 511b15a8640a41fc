// The query a caller hands to the read path: the Filter tree (vector query,
// scalar predicates, time range, boolean nodes and sampling clauses), the
// scalar operator of a predicate and the rerank mode of a vector query.
// Nothing here is persisted: a Filter lives for one call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/scalar_value.h"

namespace kelvora {

class Dataset;
struct Batch;

// The operator of a Where clause. The variant number is how an operator is
// hashed and compared.
enum class ScalarOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In };

// "==", "!=", "<", "<=", ">", ">=", "in".
std::string_view scalar_op_symbol(ScalarOp op);
// Eq, Ne, ...
void fmt_debug(Formatter& f, ScalarOp op);

// One comparison of a scalar field's values with `value`.
struct ScalarCondition {
  ScalarOp op = ScalarOp::Eq;
  ScalarValue value = ScalarValue::Int{};
};

// How a vector query reranks its candidates: the field's own flag decides
// (Inherit), or the caller forces approximate or exact scores.
enum class RerankMode : uint8_t { Inherit, Approximate, Exact };

// "inherit", "approximate", "exact".
std::string_view rerank_mode_word(RerankMode mode);
// Inherit, Approximate, Exact.
void fmt_debug(Formatter& f, RerankMode mode);

// Parameters of a sampling clause. This build refuses every filter holding
// one and never reads them.
struct SamplingParams {
  double fraction = 0.0;
  uint64_t seed = 0;
  friend bool operator==(const SamplingParams&, const SamplingParams&) = default;
};

// A query tree. Children are owned by their parent.
class Filter {
 public:
  // A filter with no clause at all.
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  // The top_k rows of embedding field `field` most similar to `query`;
  // spec_id, when present, is the embedding spec the caller believes the
  // field is bound to.
  struct Vector {
    std::string field;
    std::vector<float> query;
    uint64_t top_k = 0;
    std::optional<Multihash> spec_id;
    friend bool operator==(const Vector&, const Vector&) = default;
  };
  // Rows whose value of scalar field `field` satisfies `op` against `value`.
  struct Where {
    std::string field;
    ScalarOp op = ScalarOp::Eq;
    ScalarValue value = ScalarValue::Int{};
    friend bool operator==(const Where&, const Where&) = default;
  };
  // Rows whose anchor lies in [start_ns, end_ns).
  struct TimeRange {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
  };
  struct And {
    std::vector<Filter> children;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    std::vector<Filter> children;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    Box<Filter> child;
    friend bool operator==(const Not&, const Not&) = default;
  };
  struct RandomSample {
    SamplingParams params;
    std::optional<Box<Filter>> inner;
    friend bool operator==(const RandomSample&, const RandomSample&) = default;
  };
  struct StratifiedSample {
    std::string field;
    SamplingParams params;
    std::optional<Box<Filter>> inner;
    friend bool operator==(const StratifiedSample&, const StratifiedSample&) = default;
  };

  enum class Kind : uint8_t { Empty, Vector, Where, TimeRange, And, Or, Not, RandomSample, StratifiedSample };
  using Node = std::variant<Empty, Vector, Where, TimeRange, And, Or, Not, RandomSample, StratifiedSample>;

  Filter() : node_(Empty{}) {}
  // One constructor per node kind (a constrained template would have to ask
  // whether a node is constructible from a Filter while Filter is defined).
  Filter(Empty n) : node_(n) {}                        // NOLINT(google-explicit-constructor)
  Filter(Vector n) : node_(std::move(n)) {}            // NOLINT(google-explicit-constructor)
  Filter(Where n) : node_(std::move(n)) {}             // NOLINT(google-explicit-constructor)
  Filter(TimeRange n) : node_(n) {}                    // NOLINT(google-explicit-constructor)
  Filter(And n) : node_(std::move(n)) {}               // NOLINT(google-explicit-constructor)
  Filter(Or n) : node_(std::move(n)) {}                // NOLINT(google-explicit-constructor)
  Filter(Not n) : node_(std::move(n)) {}               // NOLINT(google-explicit-constructor)
  Filter(RandomSample n) : node_(std::move(n)) {}      // NOLINT(google-explicit-constructor)
  Filter(StratifiedSample n) : node_(std::move(n)) {}  // NOLINT(google-explicit-constructor)

  static Filter empty() { return Filter(); }
  static Filter vector(std::string field, std::vector<float> query, uint64_t top_k) {
    return Vector{std::move(field), std::move(query), top_k, std::nullopt};
  }
  static Filter vector_with_spec(std::string field, std::vector<float> query, uint64_t top_k, Multihash spec_id) {
    return Vector{std::move(field), std::move(query), top_k, spec_id};
  }
  static Filter where(std::string field, ScalarOp op, ScalarValue value) {
    return Where{std::move(field), op, std::move(value)};
  }
  static Filter time_range(int64_t start_ns, int64_t end_ns) { return TimeRange{start_ns, end_ns}; }
  static Filter all_of(std::vector<Filter> children) { return And{std::move(children)}; }
  static Filter any_of(std::vector<Filter> children) { return Or{std::move(children)}; }
  static Filter negate(Filter child) { return Not{Box<Filter>(std::move(child))}; }

  Kind kind() const { return static_cast<Kind>(node_.index()); }
  const Node& node() const { return node_; }
  template <class N>
  const N* get() const {
    return std::get_if<N>(&node_);
  }

  // True when no sampling clause is reachable from the root through And, Or
  // and Not nodes. A sampling clause's own inner filter is not examined.
  bool is_sampling_free() const;
  // True when the root is Or or Not, or an And with a child that passes this
  // same test. Nothing below an Or or a Not is looked into.
  bool has_or_or_not() const;
  // Every Where clause of the tree, depth first in child order, through And,
  // Or and Not. The pointers live as long as this Filter.
  std::vector<const Where*> collect_where_clauses() const;

  // The filtered read: picks the graph, partition or scan road for the
  // filter, runs it to the end and returns every batch, in output order.
  // Refusals that need no storage come before any read.
  static Result<std::vector<Batch>, DatasetError> iter(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                       std::optional<std::set<std::string, std::less<>>> fields,
                                                       std::optional<uint64_t> nprobe,
                                                       std::optional<uint64_t> rerank_pool_size,
                                                       RerankMode rerank_mode);
  // iter without rerank options.
  static Result<std::vector<Batch>, DatasetError> iter_future(Filter filter, const Dataset& dataset,
                                                              uint64_t batch_size,
                                                              std::optional<std::set<std::string, std::less<>>> fields,
                                                              std::optional<uint64_t> nprobe);
  // iter_future without nprobe.
  static Result<std::vector<Batch>, DatasetError> collect_all(Filter filter, const Dataset& dataset,
                                                              uint64_t batch_size,
                                                              std::optional<std::set<std::string, std::less<>>> fields);

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  Node node_;
};

}  // namespace kelvora
