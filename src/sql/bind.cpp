/*
 * Binds parsed PostgreSQL nodes to typed values, column types, a select list and a predicate tree.
 * The parser drops parentheses, quoting and the text of numbers, so most steps go from a node's
 * location back to the token list to recover them. A WHERE tree passes through bind_where to
 * comparison, which resolves the field first, then the value, and then converts the value to the
 * field's type. NOT is never stored: a flag travels down and flips the operators at the leaves.
 * The binding steps share only the const BindContext, and the first failure ends them through
 * KV_TRY.
 */
#include "sql/bind.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <set>
#include <utility>

#include "core/echo.h"
#include "dataset/schema.h"
#include "sql/tree.h"

namespace kelvora {

std::string_view sql_data_type_name(SqlDataType type) {
  static constexpr std::array<std::string_view, 7> kNames = {"int",    "uint",      "float", "bool",
                                                              "string", "timestamp", "score"};
  // The enumerator's value is the index, so the names must stand in the enumerators' declared
  // order, and a new type needs its name here or the lookup runs past the array.
  return kNames[static_cast<size_t>(type)];
}

namespace sql {

// The match is exact, so it expects a name already passed through normalise_identifier: an
// unquoted _SCORE arrives as _score, while a quoted "_SCORE" is an ordinary field name.
bool bind::is_pseudo_name(std::string_view name) {
  return name == "_anchor" || name == "_timeline" || name == "_score";
}

namespace {

using bind::is_pseudo_name;

SqlError unsupported(std::string_view text) { return SqlError::unsupported(std::string(text)); }
SqlError binding(std::string_view text) { return SqlError::binding(std::string(text)); }

using bind::kMaxPredicateDepth;

// Token positions [first, last] of an expression and the parentheses that
// wrap it directly.
struct Span {
  size_t first = 0;
  size_t last = 0;
  // Each counted pair also moves first and last outward, so for ((a)) the count is 2 and the ends
  // are the outermost parentheses.
  size_t parens = 0;
};

// An expression of the WHERE tree: a node, or the first `chain` operands of
// an AND or OR node, which the parser flattens and binding reads left-deep.
struct Expr {
  const PgQuery__Node* node = nullptr;
  // Zero means all operands. For a AND b AND c the whole has chain 0, and its left part a AND b is
  // the same node with chain 2.
  size_t chain = 0;
};

// Declared ahead because the two span functions call each other: inner_span needs its operands
// with their parentheses, and outer_span widens what inner_span finds.
std::optional<Span> outer_span(const SqlTokens& tokens, const Expr& e);

std::optional<Span> outer_span(const SqlTokens& tokens, const PgQuery__Node* node) {
  if (node == nullptr) return std::nullopt;
  return outer_span(tokens, Expr{node, 0});
}

// The token past the '-' signs starting at `i`. The parser moves a negated
// constant's position to its first sign.
size_t past_signs(const SqlTokens& tokens, size_t i) {
  while (tokens.is(i, PG_QUERY__TOKEN__ASCII_45)) {
    const auto n = tokens.next(i);
    // With nothing after the sign, the sign's own index comes back, so a caller must still check
    // the kind of the token it gets.
    if (!n) return i;
    i = *n;
  }
  return i;
}

// Finds the tokens of an expression without its own parentheses. A node records one location,
// which for a binary operator is not its start, so the ends come from the operands. A node kind
// not listed gives no span, and this passes up to every expression that contains it.
std::optional<Span> inner_span(const SqlTokens& tokens, const Expr& e) {
  const PgQuery__Node& n = *e.node;
  switch (n.node_case) {
    case PG_QUERY__NODE__NODE_COLUMN_REF: {
      auto first = tokens.at(n.column_ref->location);
      if (!first) return std::nullopt;
      size_t last = *first;
      // Follows each dot and the part after it, so for t.a the last token moves from t to a.
      for (auto dot = tokens.next(last); dot && tokens.is(*dot, PG_QUERY__TOKEN__ASCII_46); dot = tokens.next(last)) {
        const auto part = tokens.next(*dot);
        if (!part) break;
        last = *part;
      }
      return Span{*first, last, 0};
    }
    case PG_QUERY__NODE__NODE_A_CONST: {
      auto first = tokens.at(n.a_const->location);
      if (!first) return std::nullopt;
      // The span runs from the first sign to the number. For (-5) the token after the span must be
      // the closing parenthesis; a span ending on the sign would be followed by 5 and the pair
      // would be missed.
      return Span{*first, past_signs(tokens, *first), 0};
    }
    case PG_QUERY__NODE__NODE_PARAM_REF: {
      auto first = tokens.at(n.param_ref->location);
      if (!first) return std::nullopt;
      return Span{*first, *first, 0};
    }
    case PG_QUERY__NODE__NODE_A_EXPR: {
      const PgQuery__AExpr& a = *n.a_expr;
      auto right = outer_span(tokens, a.rexpr);
      if (!right) return std::nullopt;
      if (a.lexpr == nullptr) {
        auto first = tokens.at(a.location);
        if (!first) return std::nullopt;
        return Span{*first, right->last, 0};
      }
      // Operands are measured with their parentheses. In ((a) = 1) the left end must be the
      // parenthesis before a, or the outer pair would not be found next to the span.
      auto left = outer_span(tokens, a.lexpr);
      if (!left) return std::nullopt;
      return Span{left->first, right->last, 0};
    }
    case PG_QUERY__NODE__NODE_NULL_TEST: {
      auto arg = outer_span(tokens, n.null_test->arg);
      if (!arg) return std::nullopt;
      // After the operand comes IS NULL, IS NOT NULL, or a single word, ISNULL or NOTNULL. In the
      // one-word case t already is the last token.
      auto t = tokens.next(arg->last);
      if (t && tokens.is(*t, PG_QUERY__TOKEN__IS)) {
        t = tokens.next(*t);
        if (t && tokens.is(*t, PG_QUERY__TOKEN__NOT)) t = tokens.next(*t);
      }
      if (!t) return std::nullopt;
      return Span{arg->first, *t, 0};
    }
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const PgQuery__BoolExpr& b = *n.bool_expr;
      if (b.n_args == 0) return std::nullopt;
      if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR) {
        auto first = tokens.at(b.location);
        auto arg = outer_span(tokens, b.args[0]);
        if (!first || !arg) return std::nullopt;
        return Span{*first, arg->last, 0};
      }
      // A shortened chain ends at its own last operand. For (a AND b) AND c, flattened to three
      // operands, chain 2 spans a AND b, and outer_span can then find the pair around it.
      const size_t count = e.chain != 0 ? e.chain : b.n_args;
      auto left = outer_span(tokens, b.args[0]);
      auto right = outer_span(tokens, b.args[count - 1]);
      if (!left || !right) return std::nullopt;
      return Span{left->first, right->last, 0};
    }
    default: return std::nullopt;
  }
}

std::optional<Span> outer_span(const SqlTokens& tokens, const Expr& e) {
  auto span = inner_span(tokens, e);
  if (!span) return std::nullopt;
  // A pair counts only if the parenthesis before the span closes exactly at the token after it. In
  // (a = 1 AND b = 2) the part a = 1 has an opening one before it but AND behind it, so it has
  // none of its own.
  for (;;) {
    const auto open = tokens.prev(span->first);
    const auto close = tokens.next(span->last);
    if (!open || !close || !tokens.is(*open, PG_QUERY__TOKEN__ASCII_40) || tokens.closing(*open) != close) break;
    span->first = *open;
    span->last = *close;
    ++span->parens;
  }
  return span;
}

size_t parens_around(const SqlTokens& tokens, const PgQuery__Node& node) {
  const auto span = outer_span(tokens, &node);
  // Without a span the answer is 0, so a node kind that inner_span does not know looks
  // unparenthesised here; callers also test the node's kind.
  return span ? span->parens : 0;
}

// A one-part column name without parentheses around it.
bool is_plain_identifier(const SqlTokens& tokens, const PgQuery__Node& node) {
  // One field part rules out t.a, the string check rules out *, and the parenthesis check rules
  // out (a).
  return node.node_case == PG_QUERY__NODE__NODE_COLUMN_REF && node.column_ref->n_fields == 1 &&
         node.column_ref->fields[0]->node_case == PG_QUERY__NODE__NODE_STRING && parens_around(tokens, node) == 0;
}

// The one-character name of an operator node, when it has one plain name.
std::optional<std::string_view> operator_name(const PgQuery__AExpr& a) {
  if (a.n_name != 1 || a.name[0]->node_case != PG_QUERY__NODE__NODE_STRING) return std::nullopt;
  return std::string_view(a.name[0]->string->sval);
}

// Takes the unsigned text of a number and picks the narrowest kind that holds it:
// 9223372036854775807 is Int, 9223372036854775808 is UInt, and 18446744073709551616 fits neither
// and becomes a Float. A point or an exponent goes straight to Float, so 1.0 is never an Int.
Result<SqlValue, SqlError> classify_number(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto [p, ec] = std::from_chars(text.begin(), text.end(), i); ec == std::errc() && p == text.end()) {
      return SqlValue::int_(i);
    }
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(text.begin(), text.end(), u); ec == std::errc() && p == text.end()) {
      return SqlValue::uint(u);
    }
  }
  // strtod in the C locale: the nearest double, underflow included.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string owned(text);
  // strtod would also accept leading white space, signs, inf and nan, so the first character must
  // be a digit or a point. The check on end then refuses text read only in part, such as 1_000,
  // and a lone point.
  if (owned.empty() || !(owned[0] == '.' || (owned[0] >= '0' && owned[0] <= '9'))) {
    return std::unexpected(binding("invalid numeric literal"));
  }
  char* end = nullptr;
  errno = 0;
  const double d = strtod_l(owned.c_str(), &end, c_locale);
  if (end != owned.c_str() + owned.size()) return std::unexpected(binding("invalid numeric literal"));
  // Overflow such as 1e999 comes back as infinity and is refused here, while 1e-999 underflows to
  // 0 and is accepted.
  if (!std::isfinite(d)) return std::unexpected(binding("nonfinite number"));
  return SqlValue::float_(d);
}

Result<SqlValue, SqlError> negate(const SqlValue& v) {
  switch (v.tag()) {
    case SqlValue::Tag::Int:
      // Negating the smallest int64_t has no representable result and would be undefined
      // behaviour.
      if (v.as_int() == std::numeric_limits<int64_t>::min()) return std::unexpected(binding("integer overflow"));
      return SqlValue::int_(-v.as_int());
    case SqlValue::Tag::UInt:
      // This one UInt has a signed negative: the digits of -9223372036854775808 are read without
      // the sign, overflow Int and arrive here as UInt 2^63. A larger UInt is refused, not turned
      // into a Float.
      if (v.as_uint() == uint64_t{1} << 63) return SqlValue::int_(std::numeric_limits<int64_t>::min());
      break;
    case SqlValue::Tag::Float: return SqlValue::float_(-v.as_float());
    default: break;
  }
  return std::unexpected(binding("unary minus needs a signed numeric value"));
}

// A number the parser folded with its '-' signs: read again from its tokens.
Result<SqlValue, SqlError> folded_number(const SqlTokens& tokens, int32_t location) {
  auto i = tokens.at(location);
  if (!i) return std::unexpected(unsupported("expected literal or parameter"));
  size_t signs = 0;
  while (tokens.is(*i, PG_QUERY__TOKEN__ASCII_45)) {
    ++signs;
    i = tokens.next(*i);
    if (!i) return std::unexpected(unsupported("expected literal or parameter"));
  }
  // Signs must be followed directly by a number token. In -(5), which the parser folds into one
  // constant, the next token is a parenthesis, so the form is refused.
  if (!tokens.is(*i, PG_QUERY__TOKEN__ICONST) && !tokens.is(*i, PG_QUERY__TOKEN__FCONST)) {
    return std::unexpected(unsupported("expected literal or parameter"));
  }
  SqlValue v = KV_TRY(classify_number(tokens.token_text(*i)));
  // Signs are applied one at a time, not by parity, so each step is range checked: two signs
  // before 9223372036854775808 give the smallest Int first and then an overflow error.
  for (size_t k = 0; k < signs; ++k) v = KV_TRY(negate(v));
  return v;
}

Result<SqlValue, SqlError> constant(const SqlTokens& tokens, const PgQuery__AConst& c) {
  if (c.isnull) return SqlValue::null();
  switch (c.val_case) {
    case PG_QUERY__A__CONST__VAL_IVAL:
    case PG_QUERY__A__CONST__VAL_FVAL: return folded_number(tokens, c.location);
    case PG_QUERY__A__CONST__VAL_BOOLVAL: return SqlValue::bool_(c.boolval->boolval);
    case PG_QUERY__A__CONST__VAL_SVAL: {
      auto i = tokens.at(c.location);
      if (i) i = past_signs(tokens, *i);
      // Only the plain quoted form passes. E'...' and $$...$$ are string constants too, but their
      // token text does not begin with a quote. The value returned is the parser's, with doubled
      // quotes already merged.
      if (!i || !tokens.is(*i, PG_QUERY__TOKEN__SCONST) || !tokens.token_text(*i).starts_with('\'')) {
        return std::unexpected(unsupported("literal form"));
      }
      return SqlValue::string(c.sval->sval);
    }
    default: return std::unexpected(unsupported("literal form"));
  }
}

Result<SqlValue, SqlError> parameter(const BindContext& cx, const PgQuery__ParamRef& p) {
  // Tested before the cast to size_t, where a negative number would wrap to a huge one. Numbers
  // start at 1, so $1 reads params[0].
  if (p.number < 1) return std::unexpected(binding("expected $N parameter"));
  const auto n = static_cast<size_t>(p.number);
  if (n > cx.params.size()) return std::unexpected(SqlError::binding("missing parameter $" + std::to_string(n)));
  const SqlValue& v = cx.params[n - 1];
  // Floats and each element of a vector must be finite, the same rule classify_number applies to
  // literals; one NaN refuses the whole vector.
  bool finite = true;
  if (v.tag() == SqlValue::Tag::Float) finite = std::isfinite(v.as_float());
  if (v.tag() == SqlValue::Tag::Vector) {
    for (float f : v.as_vector()) finite = finite && std::isfinite(f);
  }
  if (!finite) return std::unexpected(binding("nonfinite parameter"));
  return v;
}

// N'…': the parser casts the string to a character type.
bool is_national_string(const SqlTokens& tokens, const PgQuery__TypeCast& cast) {
  if (cast.arg == nullptr || cast.arg->node_case != PG_QUERY__NODE__NODE_A_CONST || cast.type_name == nullptr) {
    return false;
  }
  const int32_t at = cast.type_name->location;
  const std::string_view text = tokens.text();
  // The type name's location is the N itself and the string starts one byte later: 10 and 11, for
  // example. The bounds are tested before text[at] is read.
  return at >= 0 && static_cast<size_t>(at) < text.size() && cast.arg->a_const->location == at + 1 &&
         (text[at] == 'N' || text[at] == 'n');
}

bool exact_double(int64_t v) {
  const double d = static_cast<double>(v);
  // The range test comes first because the largest int64_t rounds up to 2^63, which cannot be cast
  // back. The round trip then catches lost digits: 9007199254740993 becomes 9007199254740992 and
  // is refused.
  return d >= -0x1p63 && d < 0x1p63 && static_cast<int64_t>(d) == v;
}

// The operator for swapped operands: 5 < a is a > 5. Equality and inequality read the same both
// ways.
CompareOp reversed(CompareOp op) {
  switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
  }
}

// The operator for NOT: NOT (a < 5) is a >= 5, so here the boundary changes sides too. A null
// field keeps both forms unknown in SQL, so the rewrite does not turn null rows into matches.
CompareOp complement(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return CompareOp::Ne;
    case CompareOp::Ne: return CompareOp::Eq;
    case CompareOp::Lt: return CompareOp::Ge;
    case CompareOp::Ge: return CompareOp::Lt;
    case CompareOp::Le: return CompareOp::Gt;
    case CompareOp::Gt: return CompareOp::Le;
  }
  return op;
}

std::optional<CompareOp> compare_op(const PgQuery__AExpr& a) {
  // The parser's lexer already turns != into <>, so it needs no entry here.
  static constexpr std::array<std::pair<std::string_view, CompareOp>, 6> kOps = {{{"=", CompareOp::Eq},
                                                                                  {"<>", CompareOp::Ne},
                                                                                  {"<", CompareOp::Lt},
                                                                                  {"<=", CompareOp::Le},
                                                                                  {">", CompareOp::Gt},
                                                                                  {">=", CompareOp::Ge}}};
  const auto name = operator_name(a);
  if (!name) return std::nullopt;
  for (const auto& [text, op] : kOps) {
    if (text == *name) return op;
  }
  return std::nullopt;
}

// Expects one of the three pseudo names; the last branch takes whatever is left as _score. Against
// _anchor, Int 5 becomes UInt 5 and -1 is a mismatch. Against _score, an Int passes only if a
// double holds it exactly, and a UInt does not pass.
Result<SqlValue, SqlError> pseudo_value(std::string_view name, const SqlValue& v) {
  if (name == "_anchor") {
    if (v.tag() == SqlValue::Tag::Int && v.as_int() >= 0) return SqlValue::uint(static_cast<uint64_t>(v.as_int()));
    if (v.tag() == SqlValue::Tag::UInt) return v;
  } else if (name == "_timeline") {
    if (v.tag() == SqlValue::Tag::String) return v;
  } else {
    if (v.tag() == SqlValue::Tag::Float) return v;
    if (v.tag() == SqlValue::Tag::Int && exact_double(v.as_int())) {
      return SqlValue::float_(static_cast<double>(v.as_int()));
    }
  }
  return std::unexpected(binding("pseudo-column comparison type mismatch"));
}

// The one conversion is from Int to a Float field, when it is exact. A Float is refused for an Int
// field even if whole, as 5.0 is; a timestamp field takes Int only, and a UInt value matches no
// field type.
Result<ScalarValue, SqlError> scalar_value(ScalarValueType type, const SqlValue& v) {
  const SqlValue::Tag tag = v.tag();
  switch (static_cast<ScalarType::Value>(type)) {
    case ScalarType::Int:
      if (tag == SqlValue::Tag::Int) return ScalarValue::integer(v.as_int());
      break;
    case ScalarType::Float:
      if (tag == SqlValue::Tag::Float) return ScalarValue::floating(v.as_float());
      if (tag == SqlValue::Tag::Int && exact_double(v.as_int())) {
        return ScalarValue::floating(static_cast<double>(v.as_int()));
      }
      break;
    case ScalarType::Bool:
      if (tag == SqlValue::Tag::Bool) return ScalarValue::boolean(v.as_bool());
      break;
    case ScalarType::String:
      if (tag == SqlValue::Tag::String) return ScalarValue::string(v.as_string());
      break;
    case ScalarType::Categorical:
      if (tag == SqlValue::Tag::String) return ScalarValue::categorical(v.as_string());
      break;
    case ScalarType::Timestamp:
      if (tag == SqlValue::Tag::Int) return ScalarValue::timestamp(v.as_int());
      break;
  }
  return std::unexpected(binding("comparison type mismatch (no implicit lossy cast)"));
}

Result<std::unique_ptr<BoundPredicate>, SqlError> comparison(const BindContext& cx, const PgQuery__AExpr& a,
                                                             bool negate_op) {
  const PgQuery__Node* field = a.lexpr;
  const PgQuery__Node* value = a.rexpr;
  bool swapped = false;
  // The left side is tried first as the field. In a = b the left one is taken, and b then fails as
  // a value, so two columns cannot be compared.
  if (!is_plain_identifier(cx.tokens, *field)) {
    if (!is_plain_identifier(cx.tokens, *value)) return std::unexpected(unsupported("expected a field identifier"));
    std::swap(field, value);
    swapped = true;
  }
  std::string name = KV_TRY(bind::field_identifier(cx, *field));
  SqlValue v = KV_TRY(bind::literal_or_parameter(cx, *value));
  // Checks the name before the value is looked at, so an unknown field compared with NULL is still
  // an error. It also guarantees that a name that is not a pseudo name is a scalar field, which
  // the unguarded lookup below relies on.
  KV_TRY(bind::pseudo_column(cx.schema, name, cx.search));
  auto op = compare_op(a);
  if (!op) return std::unexpected(unsupported("comparison operator"));
  // For NOT (5 < a), the swap gives a > 5 and the negation a <= 5.
  if (swapped) op = reversed(*op);
  if (negate_op) op = complement(*op);

  auto node = std::make_unique<BoundPredicate>();
  // A comparison with NULL is unknown, and so is its negation, so both give the same default node,
  // without operator, name or type check.
  if (v.tag() == SqlValue::Tag::Null) return node;
  node->op = *op;
  if (is_pseudo_name(name)) {
    node->kind = BoundPredicate::Kind::PseudoCompare;
    node->pseudo = KV_TRY(pseudo_value(name, v));
  } else {
    node->kind = BoundPredicate::Kind::ScalarCompare;
    node->scalar = KV_TRY(scalar_value(cx.schema.field(name)->kind.get<FieldKind::Scalar>()->value_type, v));
  }
  node->name = std::move(name);
  return node;
}

// Binds one expression, negated if negate_op is set. The depth counts parentheses, NOTs and AND/OR
// levels together, which also bounds this recursion: a AND b AND c from depth 0 puts c at 1 and
// both a and b at 2.
Result<std::unique_ptr<BoundPredicate>, SqlError> bind_where(const BindContext& cx, const Expr& e, bool negate_op,
                                                             size_t depth) {
  if (depth > kMaxPredicateDepth) return std::unexpected(binding("predicate depth exceeds 64"));
  // Each pair of parentheses is one level.
  const auto span = outer_span(cx.tokens, e);
  for (size_t level = 0; span && level < span->parens; ++level) {
    // The raised depth stays in force for the operands below, so nesting inside parentheses adds
    // to them.
    if (++depth > kMaxPredicateDepth) return std::unexpected(binding("predicate depth exceeds 64"));
  }
  const PgQuery__Node& n = *e.node;
  switch (n.node_case) {
    case PG_QUERY__NODE__NODE_NULL_TEST: {
      const PgQuery__NullTest& t = *n.null_test;
      if (t.arg == nullptr) return std::unexpected(unsupported("WHERE expression"));
      std::string name = KV_TRY(bind::field_identifier(cx, *t.arg));
      KV_TRY(bind::pseudo_column(cx.schema, name, cx.search));
      auto node = std::make_unique<BoundPredicate>();
      node->kind = BoundPredicate::Kind::NullTest;
      // The comparison flips the test under NOT: NOT (a IS NULL) gives is_null false, the same as
      // a IS NOT NULL.
      node->is_null = (t.nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NULL) != negate_op;
      node->name = std::move(name);
      return node;
    }
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const PgQuery__BoolExpr& b = *n.bool_expr;
      if (b.n_args == 0) return std::unexpected(unsupported("WHERE expression"));
      // No node is made for NOT, but it still costs a level, so a long run of NOTs reaches the
      // limit.
      if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR) return bind_where(cx, Expr{b.args[0], 0}, !negate_op, depth + 1);
      const size_t count = e.chain != 0 ? e.chain : b.n_args;
      if (count == 1) return bind_where(cx, Expr{b.args[0], 0}, negate_op, depth);
      // Peels off the last operand and leaves the rest as a shorter chain. Two operands go
      // straight to the first one, and one operand was handled above, because a chain of 0 would
      // mean the whole node again and never end.
      const Expr left = count == 2 ? Expr{b.args[0], 0} : Expr{e.node, count - 1};
      auto node = std::make_unique<BoundPredicate>();
      node->left = KV_TRY(bind_where(cx, left, negate_op, depth + 1));
      node->right = KV_TRY(bind_where(cx, Expr{b.args[count - 1], 0}, negate_op, depth + 1));
      const bool is_and = b.boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR;
      // By De Morgan's laws, negating both operands also swaps the connective: NOT (a AND b)
      // becomes an Or of the two negated operands.
      node->kind = is_and != negate_op ? BoundPredicate::Kind::And : BoundPredicate::Kind::Or;
      return node;
    }
    case PG_QUERY__NODE__NODE_A_EXPR: {
      const PgQuery__AExpr& a = *n.a_expr;
      // IN, LIKE and BETWEEN share this node type under other kinds and are refused; so is an
      // operator without a left operand. comparison dereferences both sides without a test.
      if (a.kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP && a.lexpr != nullptr && a.rexpr != nullptr) {
        return comparison(cx, a, negate_op);
      }
      return std::unexpected(unsupported("WHERE expression"));
    }
    default: return std::unexpected(unsupported("WHERE expression"));
  }
}

void collect_compared(const BoundPredicate& p, std::set<std::string>& out) {
  switch (p.kind) {
    // Names in pseudo-column comparisons and null tests are left out; the set drops repeats.
    case BoundPredicate::Kind::ScalarCompare: out.insert(p.name); break;
    case BoundPredicate::Kind::And:
    case BoundPredicate::Kind::Or:
      collect_compared(*p.left, out);
      collect_compared(*p.right, out);
      break;
    default: break;
  }
}

}  // namespace

namespace bind {

// Reads the token, not the name in the tree, so the quoting is still visible and the U&"..." form
// can be refused.
Result<std::string, SqlError> identifier_at(const SqlTokens& tokens, int32_t location) {
  const auto i = tokens.at(location);
  if (!i) return std::unexpected(unsupported("expected a field identifier"));
  if (tokens.is(*i, PG_QUERY__TOKEN__UIDENT)) return std::unexpected(unsupported("identifier quoting"));
  return normalise_identifier(tokens.token_text(*i));
}

Result<std::string, SqlError> normalise_identifier(std::string_view token) {
  if (token.starts_with('"')) {
    // A lone quote both starts and ends with one, so without the length test it would pass as an
    // empty name.
    if (token.size() < 2 || !token.ends_with('"')) return std::unexpected(unsupported("identifier quoting"));
    std::string out;
    const std::string_view inner = token.substr(1, token.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      if (inner[i] == '"') ++i;  // a doubled quote stands for one
    }
    return out;
  }
  if (token.empty() || token.find_first_of("\"&'") != std::string_view::npos) {
    return std::unexpected(unsupported("identifier quoting"));
  }
  std::string out(token);
  // Folds ASCII letters only and leaves other bytes alone: Foo becomes foo, while the quoted "Foo"
  // kept its case above.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string, SqlError> field_identifier(const BindContext& cx, const PgQuery__Node& expr) {
  if (!is_plain_identifier(cx.tokens, expr)) return std::unexpected(unsupported("expected a field identifier"));
  return identifier_at(cx.tokens, expr.column_ref->location);
}

Result<SqlValue, SqlError> literal_or_parameter(const BindContext& cx, const PgQuery__Node& expr) {
  // Unary minus, written before a value that the parser did not fold.
  const PgQuery__Node* node = &expr;
  size_t signs = 0;
  for (;;) {
    // Tested at each step of the descent, so neither (5) nor -($1) is accepted.
    if (parens_around(cx.tokens, *node) != 0) return std::unexpected(unsupported("expected literal or parameter"));
    if (node->node_case != PG_QUERY__NODE__NODE_A_EXPR) break;
    const PgQuery__AExpr& a = *node->a_expr;
    if (a.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || a.lexpr != nullptr || a.rexpr == nullptr ||
        operator_name(a) != "-") {
      return std::unexpected(unsupported("expected literal or parameter"));
    }
    ++signs;
    node = a.rexpr;
  }
  SqlValue v;
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_A_CONST: v = KV_TRY(constant(cx.tokens, *node->a_const)); break;
    case PG_QUERY__NODE__NODE_PARAM_REF: v = KV_TRY(parameter(cx, *node->param_ref)); break;
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      if (is_national_string(cx.tokens, *node->type_cast)) return std::unexpected(unsupported("literal form"));
      return std::unexpected(unsupported("expected literal or parameter"));
    default: return std::unexpected(unsupported("expected literal or parameter"));
  }
  // Covers signs the parser left as operators, as in -$1: with $1 = 5 the value is -5. A null or
  // string under a sign fails in negate.
  for (size_t k = 0; k < signs; ++k) v = KV_TRY(negate(v));
  return v;
}

Result<uint64_t, SqlError> nonnegative_integer(const BindContext& cx, const PgQuery__Node& expr) {
  const SqlValue v = KV_TRY(literal_or_parameter(cx, expr));
  // Judges the value after its signs, so -0 passes as 0, while 5.0 is a Float and is refused.
  if (v.tag() == SqlValue::Tag::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  if (v.tag() == SqlValue::Tag::UInt) return v.as_uint();
  return std::unexpected(binding("expected nonnegative integer"));
}

Result<std::string, SqlError> string_value(const BindContext& cx, const PgQuery__Node& expr) {
  const SqlValue v = KV_TRY(literal_or_parameter(cx, expr));
  if (v.tag() != SqlValue::Tag::String) return std::unexpected(binding("expected string"));
  return v.as_string();
}

Result<ColumnType, SqlError> pseudo_column(const Schema& schema, std::string_view name, bool search) {
  // Pseudo names are matched before the schema, so a schema field with the same name cannot be
  // reached. They are reported as not nullable, schema scalars as nullable.
  if (name == "_anchor") return ColumnType{SqlDataType::UInt, false};
  if (name == "_timeline") return ColumnType{SqlDataType::String, false};
  if (name == "_score") {
    if (!search) return std::unexpected(binding("_score requires a search source"));
    return ColumnType{SqlDataType::Score, false};
  }
  const SchemaField* field = schema.field(name);
  // Callers may rely on success: the name is then a pseudo-column or an existing scalar field.
  if (field == nullptr) return std::unexpected(SqlError::binding("unknown field " + echo_quoted(name)));
  const auto* scalar = field->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) return std::unexpected(unsupported("only scalar fields may be projected or compared"));
  switch (static_cast<ScalarType::Value>(scalar->value_type)) {
    case ScalarType::Int: return ColumnType{SqlDataType::Int, true};
    case ScalarType::Float: return ColumnType{SqlDataType::Float, true};
    case ScalarType::Bool: return ColumnType{SqlDataType::Bool, true};
    case ScalarType::String:
    case ScalarType::Categorical: return ColumnType{SqlDataType::String, true};
    case ScalarType::Timestamp: return ColumnType{SqlDataType::Timestamp, true};
  }
  return std::unexpected(unsupported("only scalar fields may be projected or compared"));
}

Result<SelectList, SqlError> select_list(const BindContext& cx, const PgQuery__Node* const* items, size_t count) {
  SelectList out;
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < count; ++i) {
    if (items[i]->node_case != PG_QUERY__NODE__NODE_RES_TARGET || items[i]->res_target->val == nullptr) {
      return std::unexpected(unsupported("expected a field identifier"));
    }
    const PgQuery__ResTarget& target = *items[i]->res_target;
    const PgQuery__Node& val = *target.val;
    // Catches both * and t.*, which field_identifier would also refuse, to give a message of their
    // own.
    if (val.node_case == PG_QUERY__NODE__NODE_COLUMN_REF && val.column_ref->n_fields > 0 &&
        val.column_ref->fields[val.column_ref->n_fields - 1]->node_case == PG_QUERY__NODE__NODE_A_STAR) {
      return std::unexpected(unsupported("explicit scalar/pseudo-column projection required (no *)"));
    }
    std::string name = KV_TRY(field_identifier(cx, val));
    std::string output = name;
    // The tree only tells that an alias exists; its text comes from the tokens. The unchecked at()
    // relies on field_identifier having resolved the same location, and the column being one bare
    // token puts the alias right after it.
    if (target.name != nullptr && target.name[0] != '\0') {
      // The alias follows the name, with or without AS.
      auto alias = cx.tokens.next(*cx.tokens.at(val.column_ref->location));
      if (alias && cx.tokens.is(*alias, PG_QUERY__TOKEN__AS)) alias = cx.tokens.next(*alias);
      if (!alias) return std::unexpected(unsupported("expected a field identifier"));
      output = KV_TRY(identifier_at(cx.tokens, static_cast<int32_t>(cx.tokens[*alias].start)));
    }
    const ColumnType type = KV_TRY(pseudo_column(cx.schema, name, cx.search));
    // Uniqueness is by normalised output name, not by field: a, a AS b passes, while a AS b, b
    // fails. The two lists grow together, so columns[i] is filled from projected_fields[i].
    if (!names.insert(output).second) return std::unexpected(binding("duplicate output name"));
    out.columns.push_back({std::move(output), type.nullable, type.data_type});
    out.projected_fields.push_back(std::move(name));
  }
  return out;
}

Result<std::unique_ptr<BoundPredicate>, SqlError> where_predicate(const BindContext& cx, const PgQuery__Node& expr,
                                                                  bool negate, size_t depth) {
  return bind_where(cx, Expr{&expr, 0}, negate, depth);
}

bool is_index_evaluable(const BoundPredicate& p) {
  switch (p.kind) {
    case BoundPredicate::Kind::False:
    case BoundPredicate::Kind::ScalarCompare: return true;
    case BoundPredicate::Kind::PseudoCompare:
    case BoundPredicate::Kind::NullTest: return false;
    // One usable side is enough for And, since each result must satisfy it. Or needs both, since a
    // row may match through the other side alone: a = 1 OR _score > 0.5 is not evaluable, while
    // the same pair under AND is.
    case BoundPredicate::Kind::And: return is_index_evaluable(*p.left) || is_index_evaluable(*p.right);
    case BoundPredicate::Kind::Or: return is_index_evaluable(*p.left) && is_index_evaluable(*p.right);
  }
  return false;
}

std::vector<std::string> compared_fields(const BoundPredicate& p) {
  std::set<std::string> fields;
  collect_compared(p, fields);
  // The set's order makes the result sorted and free of repeats.
  return {fields.begin(), fields.end()};
}

// Finds a schema field that each match must have non-null, leftmost first. Only And is searched,
// as an Or can hold without either given side. NOT (a IS NULL OR b = 1) was bound as an And of a
// IS NOT NULL and b <> 1, so it yields a. A comparison alone yields nothing.
std::optional<std::string> mandatory_not_null_field(const BoundPredicate& p) {
  if (p.kind == BoundPredicate::Kind::NullTest) {
    if (!p.is_null && !is_pseudo_name(p.name)) return p.name;
    return std::nullopt;
  }
  if (p.kind != BoundPredicate::Kind::And) return std::nullopt;
  if (auto left = mandatory_not_null_field(*p.left)) return left;
  return mandatory_not_null_field(*p.right);
}

}  // namespace bind
}  // namespace sql
}  // namespace kelvora
