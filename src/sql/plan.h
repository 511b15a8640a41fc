// QueryPlan: what a compiled statement runs with, and the description of
// the plan that EXPLAIN writes as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/bind.h"
#include "sql/options.h"

namespace kelvora {

struct DatasetView;
struct SqlSessionCore;

struct QuerySource {
  // FROM dataset.
  struct Dataset {
    friend bool operator==(const Dataset&, const Dataset&) = default;
  };
  struct VectorSearch {
    std::string field;
    std::vector<float> vector;
    uint64_t k = 0;
    uint64_t nprobe = 0;
    friend bool operator==(const VectorSearch&, const VectorSearch&) = default;
  };
  struct TextSearch {
    std::string field;
    std::string query;
    uint64_t k = 0;
    friend bool operator==(const TextSearch&, const TextSearch&) = default;
  };
  std::variant<Dataset, VectorSearch, TextSearch> v;
};

// The description of a plan, in the order its JSON object is written.
struct PlanDescription {
  uint64_t version = 1;
  std::string manifest;
  std::string source;
  std::string candidate_operator;
  std::vector<std::string> indexed_fields;
  std::vector<std::string> projected_fields;
  bool residual = false;
  std::optional<uint64_t> limit;
  bool allow_scan = false;
  std::optional<uint64_t> search_k;
  std::optional<uint64_t> nprobe;
  std::string rerank;
  std::optional<uint64_t> rerank_pool_size;
  std::optional<std::string> query_spec_id;
  std::string limits;
  std::vector<std::string> notes;

  // One compact JSON object, keys in the order above.
  std::string write_json() const;
};

struct QueryPlan {
  std::optional<uint64_t> limit;
  // The field or pseudo-column of each select item, aliases not applied.
  std::vector<std::string> projected_fields;
  std::vector<ResultColumn> columns;
  QuerySource source;
  std::unique_ptr<BoundPredicate> predicate;
  PlanDescription description;
  SqlLimits limits;
  // The session whose pinned snapshot the plan was compiled against, and
  // the view of its dataset the compile pinned, which the run reads too.
  const SqlSessionCore* session = nullptr;
  std::shared_ptr<const DatasetView> view;
  // Written as EXPLAIN SELECT: execution reads nothing.
  bool explain = false;

  // The description as one compact JSON object.
  std::string write_json() const { return description.write_json(); }
};

namespace sql {

// The description of a plan whose other fields are set, under the session's
// Manifest address `manifest`.
PlanDescription describe(const QueryPlan& plan, std::string manifest);

}  // namespace sql
}  // namespace kelvora
