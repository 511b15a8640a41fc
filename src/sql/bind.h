// Binding what a statement names against the session's Schema:
// identifiers, literal values and $N parameters, the select list and the
// WHERE expression, typed without any lossy conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/scalar_value.h"
#include "sql/error.h"
#include "sql/value.h"

struct PgQuery__Node;

namespace kelvora {

class Schema;

// The data type of an output column; the tag is its stored value.
enum class SqlDataType : uint8_t { Int = 0, UInt = 1, Float = 2, Bool = 3, String = 4, Timestamp = 5, Score = 6 };

// "int", "uint", "float", "bool", "string", "timestamp", "score".
std::string_view sql_data_type_name(SqlDataType type);

struct ResultColumn {
  std::string name;
  bool nullable = true;
  SqlDataType data_type = SqlDataType::Int;
  friend bool operator==(const ResultColumn&, const ResultColumn&) = default;
};

// Comparison operators; the field is always the left operand.
enum class CompareOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// The bound WHERE tree.
struct BoundPredicate {
  enum class Kind : uint8_t { False = 0, ScalarCompare = 1, PseudoCompare = 2, NullTest = 3, And = 4, Or = 5 };
  Kind kind = Kind::False;
  CompareOp op = CompareOp::Eq;
  // ScalarCompare's value.
  std::optional<ScalarValue> scalar;
  // PseudoCompare's value.
  SqlValue pseudo;
  // The field or pseudo-column of a comparison or NullTest.
  std::string name;
  // NullTest: IS NULL (true) or IS NOT NULL (false).
  bool is_null = false;
  // And and Or.
  std::unique_ptr<BoundPredicate> left;
  std::unique_ptr<BoundPredicate> right;
};

namespace sql {

class SqlTokens;

// What binding consults: the statement's tokens, the parameters and the Schema.
struct BindContext {
  const SqlTokens& tokens;
  const SqlParams& params;
  const Schema& schema;
  // The statement reads from a search (vector_search or text_search).
  bool search = false;
};

// A column's type and nullability.
struct ColumnType {
  SqlDataType data_type = SqlDataType::Int;
  bool nullable = true;
};

// The compiled select list.
struct SelectList {
  std::vector<ResultColumn> columns;
  std::vector<std::string> projected_fields;
};

namespace bind {

// The deepest node of a WHERE tree, the root at 0 (parentheses and NOT count
// as levels).
inline constexpr size_t kMaxPredicateDepth = 64;

// Lowers ASCII A to Z of an unquoted identifier; keeps a double-quoted one
// exactly; refuses other quoting. `token` is the identifier's source text.
Result<std::string, SqlError> normalise_identifier(std::string_view token);

// The identifier whose token starts at byte `location`, normalised.
Result<std::string, SqlError> identifier_at(const SqlTokens& tokens, int32_t location);
// A plain (one-part) identifier, normalised, read from its token.
Result<std::string, SqlError> field_identifier(const BindContext& cx, const PgQuery__Node& expr);
Result<SqlValue, SqlError> literal_or_parameter(const BindContext& cx, const PgQuery__Node& expr);
Result<uint64_t, SqlError> nonnegative_integer(const BindContext& cx, const PgQuery__Node& expr);
Result<std::string, SqlError> string_value(const BindContext& cx, const PgQuery__Node& expr);
// The type of a normalised name: a pseudo-column or a scalar field of the Schema.
Result<ColumnType, SqlError> pseudo_column(const Schema& schema, std::string_view name, bool search);
// The select list's ResTarget items.
Result<SelectList, SqlError> select_list(const BindContext& cx, const PgQuery__Node* const* items, size_t count);
// The WHERE expression, at `depth` and with `negate` pushed inward.
Result<std::unique_ptr<BoundPredicate>, SqlError> where_predicate(const BindContext& cx, const PgQuery__Node& expr,
                                                                  bool negate, size_t depth);

// `_anchor`, `_timeline` or `_score`.
bool is_pseudo_name(std::string_view name);
bool is_index_evaluable(const BoundPredicate& p);
// The fields of every ScalarCompare under And and Or, ascending, once each.
std::vector<std::string> compared_fields(const BoundPredicate& p);
// The first IS NOT NULL of a field reachable through And nodes, left first.
std::optional<std::string> mandatory_not_null_field(const BoundPredicate& p);

}  // namespace bind
}  // namespace sql
}  // namespace kelvora
