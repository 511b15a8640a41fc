// The read path's query and result vocabulary: the Filter tree a caller hands
// to the planner (vector query, scalar predicates, time range, boolean nodes
// and sampling clauses), the scalar operator of a predicate, the options of a
// filtered iteration, and the Batch of rows it returns with its cell values.
// Nothing here is persisted: a Filter and a Batch live for one call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/bytes.h"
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

// Options of a filtered iteration, passed beside the Filter.
struct IterOptions {
  // Rows per batch; at least 1.
  uint64_t batch_size = 0;
  // The field projection: when present, only the named fields get a column
  // (an empty set names none).
  std::optional<std::set<std::string, std::less<>>> fields;
  // Partitions probed per table by a partition-index vector query; 32 when
  // absent.
  std::optional<uint64_t> nprobe;
  // Candidates kept for reranking; 5 x top_k when absent.
  std::optional<uint64_t> rerank_pool_size;
  RerankMode rerank_mode = RerankMode::Inherit;
  friend bool operator==(const IterOptions&, const IterOptions&) = default;
};

// One value of a Batch column.
class CellValue {
 public:
  struct TypedArrayItem {
    Bytes bytes;
  };
  struct Image {
    Bytes bytes;
  };
  struct Audio {
    Bytes bytes;
  };
  struct Video {
    Bytes bytes;
  };
  struct Text {
    std::string text;
  };
  // `tag` is the index algorithm the vector was served under; never shown to
  // Python.
  struct Vector {
    std::string tag;
    std::vector<float> values;
  };
  struct Scalar {
    ScalarValue value;
  };
  enum class Kind : uint8_t { TypedArrayItem, Image, Audio, Video, Text, Vector, Scalar };
  using Value = std::variant<TypedArrayItem, Image, Audio, Video, Text, Vector, Scalar>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> CellValue(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Value& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

 private:
  Value v_;
};

// A column: one entry per row, absent where the row has no value.
using Column = std::vector<std::optional<CellValue>>;

// The rows of one batch of a filtered read.
struct Batch {
  // The rows' time anchors, in row order.
  std::vector<uint64_t> anchors;
  // One column per field the batch carries, parallel to `anchors`. The
  // iteration order is unspecified.
  std::unordered_map<std::string, Column> columns;
};

}  // namespace kelvora
