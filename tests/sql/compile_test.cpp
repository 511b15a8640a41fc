// Compiling SQL texts against a session over a small Schema: the refusals in
// the order the compiler checks them, the bindings of literals, parameters,
// the select list and WHERE, and the plan description written as JSON.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/debug.h"
#include "dataset/view.h"
#include "sql/adapter.h"
#include "sql/compile.h"
#include "sql/session.h"
#include "support/dataset_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace compile_test {

// Compiles SQL texts against one dataset session and compares the outcome as text: a success mark,
// the full display of a refusal, a rendered WHERE tree or the plan's JSON. The fixture builds the
// schema and session once for the suite, and its static helpers chain parameter parsing, option
// resolving and compiling, so a case sees the error of the earliest stage that fails. Tables of
// cases run through expect_outcomes and expect_where, which take such a helper as a function
// pointer. The order of the checks is itself under test: many texts break two rules, and the
// expected message belongs to the rule checked first.
constexpr std::array<uint8_t, 16> kNonce = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// 63 bytes: what the parser keeps of a longer name.
const std::string kShortName(63, 'f');
// 70 bytes, the first 63 equal to kShortName.
const std::string kLongName = std::string(63, 'f') + "1234567";

// The refusal for a FROM source that is neither the dataset nor a search function with the right
// number of arguments. Several tests share it, so a change of wording is made once.
constexpr std::string_view kForms = "FROM dataset, vector_search(field,$vector,k,nprobe) or text_search(field,query,k)";

// Permits plans that have to walk a whole scalar column. Tests about something else pass it so
// that the scan rule does not answer first.
const char* const kScan = R"({"allow_scan":true})";
// A single parameter, $1, holding three elements to match the dimension of the emb field.
const char* const kVector = "[[0.5,1,2]]";

// The bound WHERE tree, written compactly.
std::string render(const BoundPredicate& p) {
  // Indexed by the numeric value of the operator, so the order here must follow the declaration
  // order of that enum.
  static constexpr std::array<const char*, 6> kOps = {"=", "<>", "<", "<=", ">", ">="};
  switch (p.kind) {
    case BoundPredicate::Kind::False: return "FALSE";
    case BoundPredicate::Kind::ScalarCompare:
      // The literal is printed with its type, as in Int(5) or Float(2.0), which lets the tests see
      // the conversion to the field's type.
      return p.name + " " + kOps[static_cast<size_t>(p.op)] + " " + p.scalar->debug();
    case BoundPredicate::Kind::PseudoCompare:
      return p.name + " " + kOps[static_cast<size_t>(p.op)] + " " + debug_string(p.pseudo);
    case BoundPredicate::Kind::NullTest: return p.name + (p.is_null ? " IS NULL" : " IS NOT NULL");
    // Both AND and OR are parenthesized at each node, so the text shows how the tree nests: a AND
    // b AND c prints as ((a AND b) AND c).
    case BoundPredicate::Kind::And: return "(" + render(*p.left) + " AND " + render(*p.right) + ")";
    case BoundPredicate::Kind::Or: return "(" + render(*p.left) + " OR " + render(*p.right) + ")";
  }
  // Reached only if the kind is none of those listed above.
  return "?";
}

// Shares one session among the tests, which compile against it and do not replace it. The helpers
// are static so that their addresses can be passed as plain function pointers.
class SqlCompileTest : public ::testing::Test {
 protected:
  // Creates the dataset in a memory store and then opens the session from that same store. A fatal
  // failure on the way leaves session_ null.
  static void SetUpTestSuite() {
    auto store = MemoryConnector::create();
    using test::scalar_field;
    // The fields are chosen for the conflicts they allow. The names a and A differ only in case,
    // and the two long names agree in their first 63 bytes but have different types, so binding
    // the wrong one shows. Both emb and doc are not scalar fields, which gives the tests something
    // that must not be projected or compared.
    Schema schema = test::schema_of({
        scalar_field("price", ScalarType::Float, false),
        scalar_field("size", ScalarType::Int, false),
        scalar_field("a", ScalarType::Int, false),
        scalar_field("b", ScalarType::Int, false),
        scalar_field("x", ScalarType::Int, false),
        scalar_field("A", ScalarType::Int, false),
        scalar_field("flag", ScalarType::Bool, false),
        scalar_field("name", ScalarType::String, false),
        scalar_field("caption", ScalarType::String, false),
        scalar_field("cat", ScalarType::Categorical, false),
        scalar_field("ts", ScalarType::Timestamp, false),
        scalar_field(kShortName, ScalarType::Int, false),
        scalar_field(kLongName, ScalarType::String, false),
        test::embedding_field("emb", 3, "kelvora.lsh-cosine", false),
        test::text_field("doc", false),
    });
    auto ds = test::create_dataset(store, std::move(schema), kNonce);
    ASSERT_NE(ds, nullptr);
    auto opened = sql::open_session("main", store, SqlLimits());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // Ownership moves from the opened result to the raw static pointer, which TearDownTestSuite
    // deletes.
    session_ = std::move(*opened).release();
  }
  // Deleting a null pointer does nothing, so this also holds when the setup stopped early.
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  // The plan of `text`, or the error's display.
  static Result<QueryPlan, std::string> compiled(const std::string& text, const std::string& params = "[]",
                                                 const std::string& options = "{}") {
    // Parameters are parsed before the options, and both before the statement. A case with bad
    // parameters would thus never reach the compiler.
    auto p = sql::adapter::parse_params(params);
    if (!p) return std::unexpected(p.error().display());
    auto o = Options::from_json(options);
    if (!o) return std::unexpected(o.error().display());
    // Resolving turns the parsed options into the limits that the compiler takes, which then move
    // into the call below.
    auto limits = o->resolve();
    if (!limits) return std::unexpected(limits.error().display());
    auto plan = sql::compile(*session_, text, *p, std::move(*limits));
    if (!plan) return std::unexpected(plan.error().display());
    // The compiler's result carries an SqlError and this helper's a string, so the plan is moved
    // out and wrapped again instead of being returned as it is.
    return std::move(*plan);
  }
  // Reduces a compilation to one string, so accepted and refused texts can share a table.
  static std::string outcome(const std::string& text, const std::string& params = "[]",
                             const std::string& options = "{}") {
    auto plan = compiled(text, params, options);
    return plan ? "<ok>" : plan.error();
  }
  // Goes through sql::explain, which takes the parameters and options as JSON text and does its
  // own parsing. The signature matches that of outcome, so the same table can run through both.
  static std::string explained(const std::string& text, const std::string& params = "[]",
                               const std::string& options = "{}") {
    auto json = sql::explain(*session_, text, params, options);
    return json ? *json : json.error().display();
  }

  // The bound WHERE of `where` (FROM dataset unless given), or the error.
  static std::string bound_where(const std::string& where, const std::string& params = "[]",
                                 const std::string& from = "dataset") {
    // Scans are allowed here because many predicates under test, such as a comparison on a
    // pseudo-column, would otherwise be refused for lack of an index and not for the reason the
    // case is about.
    auto plan = compiled("SELECT a FROM " + from + " WHERE " + where, params, kScan);
    if (!plan) return plan.error();
    // A successful plan has a predicate here, since the text above contains a WHERE.
    return render(*plan->predicate);
  }

  static SqlSessionCore* session_;
};

// Stays null until SetUpTestSuite has opened the session.
SqlSessionCore* SqlCompileTest::session_ = nullptr;

// One row of a table: a statement, its parameters and options as JSON, and the exact text expected
// back.
struct Case {
  const char* text;
  const char* params;
  const char* options;
  std::string want;
};

// Default arguments are not part of a function pointer's type, so the rows must spell out the
// parameters and options even when they are empty.
void expect_outcomes(const std::vector<Case>& cases, std::string (*run)(const std::string&, const std::string&,
                                                                         const std::string&)) {
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text, c.params, c.options), c.want) << c.text << " " << c.params << " " << c.options;
  }
}


// Each refusal, in the order the steps run, with texts that also break a
// later rule so that the order shows.
TEST_F(SqlCompileTest, RefusesInStepOrder) {
  // Together the four prefixes tell apart text that does not parse, forms outside the language,
  // names or values that do not fit, and limits that are exceeded. The comparison is on the full
  // display, so the kind of a refusal is checked along with its message.
  const std::string unsupported = "SQL v1 unsupported: ";
  const std::string binding = "SQL binding: ";
  const std::string limit = "SQL resource limit: ";
  const std::string parse = "SQL parse: ";
  // The rows follow the compiler's order: stop checks, text size, scanning and parsing, the
  // statement count and form, query clauses, LIMIT, set operations, SELECT clauses, FROM, vector
  // controls, the select list, WHERE and at last the scan rule. A UNION with LIMIT -1 is refused
  // for its limit, and an unknown column before an IN in the WHERE. Size bounds are inclusive: the
  // 10 bytes of SELECT 'ab pass a maximum of 10 and fail later on the open quote in column 8, and
  // an empty text passes a maximum of 0.
  const std::vector<Case> cases = {
      {"SELECT 'unterminated", "[]", R"({"timeout_ms":0})", limit + "deadline exceeded"},
      {"SELECT a FROM dataset", "[]", R"({"max_sql_bytes":0})", limit + "SQL text too large"},
      {"", "[]", R"({"max_sql_bytes":0})", unsupported + "exactly one statement required"},
      {"SELECT 'ab", "[]", R"({"max_sql_bytes":10})", parse + "unterminated quoted string at or near \"'ab\" at line 1, column 8"},
      {"SELECT a\nFROM 'x", "[]", "{}", parse + "unterminated quoted string at or near \"'x\" at line 2, column 6"},
      {"SELECT a FROM", "[]", "{}", parse + "sql parser error: syntax error at end of input"},
      {"SELECT a FROM dataset; SELECT a FROM dataset", "[]", "{}", unsupported + "exactly one statement required"},
      {"", "[]", "{}", unsupported + "exactly one statement required"},
      {"EXPLAIN ANALYZE SELECT a FROM dataset ORDER BY a", "[]", "{}", unsupported + "EXPLAIN options"},
      {"EXPLAIN VERBOSE SELECT a FROM dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"EXPLAIN (FORMAT JSON) SELECT a FROM dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"EXPLAIN QUERY PLAN SELECT a FROM dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"EXPLAIN ESTIMATE SELECT a FROM dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"DESCRIBE SELECT a FROM dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"DESC dataset", "[]", "{}", unsupported + "EXPLAIN options"},
      {"EXPLAIN EXPLAIN SELECT a FROM dataset", "[]", "{}", unsupported + "only SELECT and EXPLAIN SELECT"},
      {"INSERT INTO dataset VALUES (1)", "[]", "{}", unsupported + "only SELECT and EXPLAIN SELECT"},
      {"EXPLAIN DELETE FROM dataset", "[]", "{}", unsupported + "only SELECT and EXPLAIN SELECT"},
      {"SELECT a FROM dataset ORDER BY a LIMIT -1", "[]", "{}", unsupported + "query clause"},
      {"WITH t AS (SELECT 1) SELECT a FROM dataset", "[]", "{}", unsupported + "query clause"},
      {"SELECT a FROM dataset FOR UPDATE", "[]", "{}", unsupported + "query clause"},
      {"SELECT a FROM dataset FETCH FIRST 5 ROWS ONLY", "[]", "{}", unsupported + "query clause"},
      {"SELECT a FROM dataset FETCH FIRST ROW ONLY", "[]", "{}", unsupported + "query clause"},
      {"SELECT a FROM dataset OFFSET 1 FETCH NEXT (2) ROWS ONLY", "[]", "{}", unsupported + "query clause"},
      {"SELECT a FROM dataset LIMIT 5 OFFSET 1", "[]", "{}", unsupported + "only LIMIT integer"},
      {"SELECT a FROM dataset OFFSET 1", "[]", "{}", unsupported + "only LIMIT integer"},
      {"SELECT a FROM dataset LIMIT ALL", "[]", "{}", unsupported + "only LIMIT integer"},
      {"SELECT a FROM dataset LIMIT 1, 2", "[]", "{}", unsupported + "only LIMIT integer"},
      {"SELECT a FROM dataset LIMIT NULL", "[]", "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset LIMIT -1", "[]", "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset LIMIT 'a'", "[]", "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset LIMIT 1.0", "[]", "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset LIMIT $1", R"(["7"])", "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset LIMIT a", "[]", "{}", unsupported + "expected literal or parameter"},
      {"SELECT a FROM dataset LIMIT (5)", "[]", "{}", unsupported + "expected literal or parameter"},
      {"SELECT a FROM dataset LIMIT 10001", "[]", "{}", limit + "LIMIT exceeds max_rows"},
      {"SELECT a FROM dataset LIMIT 6", "[]", R"({"max_rows":5})", limit + "LIMIT exceeds max_rows"},
      {"SELECT a FROM dataset UNION SELECT a FROM dataset LIMIT -1", "[]", "{}",
       binding + "expected nonnegative integer"},
      {"SELECT a FROM dataset UNION SELECT a FROM dataset", "[]", "{}", unsupported + "set operation or subquery"},
      {"VALUES (1)", "[]", "{}", unsupported + "set operation or subquery"},
      {"TABLE dataset", "[]", "{}", unsupported + "set operation or subquery"},
      {"(SELECT a FROM dataset)", "[]", "{}", unsupported + "set operation or subquery"},
      {"EXPLAIN (SELECT a FROM dataset) LIMIT 1", "[]", "{}", unsupported + "set operation or subquery"},
      {"SELECT DISTINCT nope FROM t", "[]", "{}", unsupported + "SELECT clause"},
      {"SELECT a FROM dataset GROUP BY a", "[]", "{}", unsupported + "SELECT clause"},
      {"SELECT a FROM dataset HAVING a > 1", "[]", "{}", unsupported + "SELECT clause"},
      {"SELECT a FROM dataset WINDOW w AS ()", "[]", "{}", unsupported + "SELECT clause"},
      {"SELECT a INTO t FROM dataset", "[]", "{}", unsupported + "SELECT clause"},
      {"SELECT a", "[]", "{}", unsupported + "one FROM source, no joins"},
      {"SELECT a FROM dataset, dataset", "[]", "{}", unsupported + "one FROM source, no joins"},
      {"SELECT a FROM dataset JOIN other ON true", "[]", "{}", unsupported + "one FROM source, no joins"},
      {"SELECT a FROM (SELECT 1) s", "[]", "{}", unsupported + "FROM form"},
      {"SELECT a FROM dataset d", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM dataset AS d", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM ONLY dataset", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM dataset TABLESAMPLE SYSTEM (10)", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM LATERAL text_search('caption', 'x', 5)", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM text_search('caption', 'x', 5) WITH ORDINALITY", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM ROWS FROM (text_search('caption', 'x', 5))", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM text_search('caption', 'x', 5) AS t(a int)", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM text_search('caption', 'x', 5 ORDER BY 1)", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM text_search(DISTINCT 'caption', 'x', 5)", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM text_search(VARIADIC 'caption')", "[]", "{}", unsupported + "FROM modifiers"},
      {"SELECT a FROM public.dataset", "[]", "{}", unsupported + "qualified FROM name"},
      {"SELECT a FROM public.text_search('caption', 'x', 5)", "[]", "{}", unsupported + "qualified FROM name"},
      {"SELECT a FROM U&\"dataset\"", "[]", "{}", unsupported + "identifier quoting"},
      {"SELECT a FROM text_search(*)", "[]", "{}", unsupported + "named or wildcard function argument"},
      {"SELECT a FROM text_search('caption', 'x', k => 5)", "[]", "{}",
       unsupported + "named or wildcard function argument"},
      {"SELECT a FROM dataset()", "[]", "{}", unsupported + std::string(kForms)},
      {"SELECT a FROM \"DATASET\"", "[]", "{}", unsupported + std::string(kForms)},
      {"SELECT a FROM other", "[]", "{}", unsupported + std::string(kForms)},
      {"SELECT a FROM text_search('caption', 'x')", "[]", "{}", unsupported + std::string(kForms)},
      {"SELECT a FROM vector_search('emb', $1, 10)", kVector, "{}", unsupported + std::string(kForms)},
      {"SELECT a FROM vector_search(emb, $1, 10, 4)", kVector, "{}", unsupported + "expected literal or parameter"},
      {"SELECT a FROM vector_search(\"emb\", $1, 10, 4)", kVector, "{}",
       unsupported + "expected literal or parameter"},
      {"SELECT a FROM vector_search(1, $1, 10, 4)", kVector, "{}", binding + "expected string"},
      {"SELECT a FROM vector_search('caption', $1, 10, 4)", kVector, "{}",
       binding + "vector_search needs an embedding field"},
      {"SELECT a FROM vector_search('EMB', $1, 10, 4)", kVector, "{}",
       binding + "vector_search needs an embedding field"},
      {"SELECT a FROM vector_search('emb', 'v', 10, 4)", kVector, "{}",
       binding + "vector_search requires a vector parameter"},
      {"SELECT a FROM vector_search('emb', $1, 10, 4)", "[[1,2]]", "{}", binding + "vector dimension mismatch"},
      {"SELECT a FROM vector_search('emb', $1, -1, 4)", kVector, "{}", binding + "expected nonnegative integer"},
      {"SELECT a FROM vector_search('emb', $1, 0, 4)", kVector, "{}",
       limit + "invalid k/nprobe or k exceeds max_candidates"},
      {"SELECT a FROM vector_search('emb', $1, 10, 0)", kVector, "{}",
       limit + "invalid k/nprobe or k exceeds max_candidates"},
      {"SELECT a FROM vector_search('emb', $1, 11, 4)", kVector, R"({"max_candidates":10})",
       limit + "invalid k/nprobe or k exceeds max_candidates"},
      {"SELECT a FROM text_search(1, 'x', 5)", "[]", "{}", binding + "expected string"},
      {"SELECT a FROM text_search('nope', 'x', 5)", "[]", "{}", binding + "unknown field `nope`"},
      {"SELECT a FROM text_search('doc', 'x', 5)", "[]", "{}",
       unsupported + "only scalar fields may be projected or compared"},
      {"SELECT a FROM text_search('cat', 'x', 5)", "[]", "{}", binding + "text_search needs a scalar string field"},
      {"SELECT a FROM text_search('size', 'x', 5)", "[]", "{}", binding + "text_search needs a scalar string field"},
      {"SELECT a FROM text_search('_timeline', 'x', 5)", "[]", "{}",
       binding + "text_search needs a scalar string field"},
      {"SELECT a FROM text_search('caption', 1, 5)", "[]", "{}", binding + "expected string"},
      {"SELECT a FROM text_search('caption', 'x', 0)", "[]", "{}", limit + "invalid search k"},
      {"SELECT a FROM text_search('caption', 'x', 100001)", "[]", "{}", limit + "invalid search k"},
      {"SELECT nope FROM dataset", "[]", R"({"rerank_mode":"exact"})", binding + "vector controls require vector_search"},
      {"SELECT nope FROM text_search('caption', 'x', 5)", "[]", R"({"rerank_pool_size":5})",
       binding + "vector controls require vector_search"},
      {"SELECT * FROM dataset", "[]", "{}", unsupported + "explicit scalar/pseudo-column projection required (no *)"},
      {"SELECT a, dataset.* FROM dataset", "[]", "{}",
       unsupported + "explicit scalar/pseudo-column projection required (no *)"},
      {"SELECT a + 1 FROM dataset", "[]", "{}", unsupported + "expected a field identifier"},
      {"SELECT count(a) FROM dataset", "[]", "{}", unsupported + "expected a field identifier"},
      {"SELECT dataset.a FROM dataset", "[]", "{}", unsupported + "expected a field identifier"},
      {"SELECT (a) FROM dataset", "[]", "{}", unsupported + "expected a field identifier"},
      {"SELECT U&\"a\" FROM dataset", "[]", "{}", unsupported + "identifier quoting"},
      {"SELECT nope FROM dataset WHERE a IN (1)", "[]", "{}", binding + "unknown field `nope`"},
      {"SELECT doc FROM dataset", "[]", "{}", unsupported + "only scalar fields may be projected or compared"},
      {"SELECT emb FROM dataset", "[]", "{}", unsupported + "only scalar fields may be projected or compared"},
      {"SELECT _score FROM dataset", "[]", "{}", binding + "_score requires a search source"},
      {"SELECT a AS x, b AS x FROM dataset", "[]", "{}", binding + "duplicate output name"},
      {"SELECT a AS X, b x FROM dataset", "[]", "{}", binding + "duplicate output name"},
      {"SELECT a, b AS a FROM dataset", "[]", "{}", binding + "duplicate output name"},
      {"SELECT a FROM dataset WHERE a IN (1)", "[]", "{}", unsupported + "WHERE expression"},
      {"SELECT _anchor FROM dataset", "[]", "{}", limit + "scalar anchor scan requires allow_scan=true"},
      {"SELECT _anchor FROM dataset WHERE price > 5 OR _anchor < 10", "[]", "{}",
       limit + "scalar anchor scan requires allow_scan=true"},
      {"SELECT _anchor FROM dataset WHERE x IS NOT NULL", "[]", "{}",
       limit + "scalar anchor scan requires allow_scan=true"},
  };
  // explain() compiles the same way: only the EXPLAIN keyword lifts the scan rule.
  expect_outcomes(cases, &SqlCompileTest::outcome);
  // Refusals come back from explain as the same display text, so the table needs no second set of
  // expectations.
  expect_outcomes(cases, &SqlCompileTest::explained);
}

// Uses an unterminated string to show that the zero check comes before the text is scanned, and a
// cancelled run to show that it comes after the stop checks.
TEST_F(SqlCompileTest, ZeroBatchOrCandidatesIsRefusedAfterTheStopChecks) {
  // Pointers to members let one body test both limits, with the other left at its default.
  for (auto zero : {&SqlLimits::batch_size, &SqlLimits::max_candidates}) {
    // Built anew in each round. A cancel flag still set from the first round would make the second
    // report cancellation instead of the zero limit.
    SqlLimits limits;
    limits.*zero = 0;
    auto plan = sql::compile(*session_, "SELECT 'unterminated", {}, limits);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().display(), "SQL binding: batch_size and max_candidates must be positive");
    // The limit is still zero at this point, so the message below shows that cancellation wins
    // when both apply.
    limits.cancel->store(true);
    EXPECT_EQ(sql::compile(*session_, "SELECT a FROM dataset", {}, limits).error().display(),
              "SQL resource limit: cancelled");
  }
}

// Covers the ways past the scan rule: LIMIT 0, the allow_scan option, an EXPLAIN in front, a
// comparison on a scalar field, or a search source. It also pins down that unquoted names fold to
// lower case, so DATASET and Vector_Search are recognized, while the quoted form is refused in the
// table of refusals.
TEST_F(SqlCompileTest, AcceptsTheLanguage) {
  // Bounds are inclusive here too: LIMIT 5 under max_rows 5 and k 10 under max_candidates 10 both
  // pass. Parameters may be used out of order, an empty select list is allowed, and an alias may
  // repeat the name of a pseudo-column.
  const std::vector<Case> cases = {
      {"SELECT _anchor FROM dataset LIMIT 0", "[]", "{}", "<ok>"},
      {"SELECT _anchor FROM dataset", "[]", kScan, "<ok>"},
      {"EXPLAIN SELECT _anchor FROM dataset", "[]", "{}", "<ok>"},
      {"SELECT _anchor FROM dataset WHERE price > 5", "[]", "{}", "<ok>"},
      {"SELECT a FROM dataset LIMIT 0;", "[]", "{}", "<ok>"},
      {"select A, \"A\" from DATASET limit 0", "[]", "{}", "<ok>"},
      {"SELECT a FROM dataset LIMIT 5", "[]", R"({"max_rows":5,"allow_scan":true})", "<ok>"},
      {"SELECT a FROM dataset LIMIT $1", "[0]", "{}", "<ok>"},
      {"SELECT a FROM dataset LIMIT $1", R"([{"type":"uint","value":"0"}])", "{}", "<ok>"},
      {"SELECT FROM dataset LIMIT 0", "[]", "{}", "<ok>"},
      {"SELECT a FROM Vector_Search('emb', $1, 10, 4)", kVector, "{}", "<ok>"},
      {"SELECT _score FROM vector_search($2, $1, $3, 1)", R"([[0.5,1,2],"emb",10])", R"({"rerank_mode":"exact"})",
       "<ok>"},
      {"SELECT a FROM vector_search('emb', $1, 10, 4)", kVector, R"({"max_candidates":10})", "<ok>"},
      {"SELECT _score, caption FROM text_search('caption', $1, 5)", R"(["red"])", "{}", "<ok>"},
      {"SELECT a AS _anchor FROM dataset LIMIT 0", "[]", "{}", "<ok>"},
  };
  // Runs through outcome alone, because explain would answer an accepted text with its JSON and
  // not with the success mark.
  expect_outcomes(cases, &SqlCompileTest::outcome);
}

// Every token counts, white space included: `text` followed by `padding`
// spaces has 1024 tokens; one more space is too many.
TEST_F(SqlCompileTest, CountsEveryTokenUpTo1024) {
  struct Count {
    std::string text;
    // Number of spaces to add, which is 1024 minus the tokens already in the text, as each added
    // space counts as one token.
    size_t padding;
    // Expected result at exactly 1024 tokens. It differs from success for texts that are refused
    // later, which shows that the token count let them through.
    std::string at_limit = "<ok>";
  };
  // The first text has 6 words and 5 gaps, 11 tokens, leaving room for 1013 spaces. A block
  // comment adds itself and one more gap, 13 in all. A line comment takes its line break along and
  // so adds one token, 12. The last text has 19 tokens, with the prefixed string counted once.
  const std::vector<Count> cases = {
      {"SELECT a FROM dataset LIMIT 0", 1013},           // 11 tokens
      {"SELECT a\r\nFROM dataset LIMIT 0", 1013},        // CR LF counts once
      {"SELECT a\tFROM\fdataset\rLIMIT\n0", 1013},       // tab, form feed, CR, LF
      {"SELECT a -- note\nFROM dataset LIMIT 0", 1012},  // the comment takes its line break
      {"SELECT a -- note\r\nFROM dataset LIMIT 0", 1012},
      {"SELECT a /* c */ FROM dataset LIMIT 0", 1011},
      {"SELECT a\n\nFROM dataset LIMIT 0", 1012},
      // The scanner reports these tokens short; each is still one token.
      {"SELECT U&\"a b\" FROM dataset LIMIT 0", 1013, "SQL v1 unsupported: identifier quoting"},
      {"SELECT a FROM dataset WHERE name = U&'x y' LIMIT 0", 1005, "SQL v1 unsupported: literal form"},
  };
  for (const Count& c : cases) {
    EXPECT_EQ(outcome(c.text + std::string(c.padding, ' ')), c.at_limit) << c.text;
    // The same message is expected for the texts that fail at the limit for another reason, so the
    // count is checked before identifiers and literals are.
    EXPECT_EQ(outcome(c.text + std::string(c.padding + 1, ' ')), "SQL resource limit: SQL token count exceeds 1024")
        << c.text;
  }
}

// The parser reads a C string; a NUL byte would hide the rest of the text.
TEST_F(SqlCompileTest, RefusesANulByte) {
  // The explicit length is needed because building a string from a C literal would stop at the
  // NUL. The statement before it is 29 bytes long, hence column 30. The length 39 takes in the
  // literal's closing NUL as well, but the first one is what gets reported.
  EXPECT_EQ(outcome(std::string("SELECT a FROM dataset LIMIT 0\0 garbage", 39)),
            "SQL parse: unexpected NUL byte at line 1, column 30");
  EXPECT_EQ(outcome(std::string("SELECT a\nFROM \0", 16)), "SQL parse: unexpected NUL byte at line 2, column 6");
}

// Deep nesting would drive a recursive parser deep into its stack, so the count of open
// parentheses is limited to 50 ahead of it.
TEST_F(SqlCompileTest, BoundsParenthesisNestingBeforeParsing) {
  // Wraps a simple comparison in n pairs of parentheses. They are balanced, so nothing but the
  // depth can be objected to.
  auto nested = [](size_t n) {
    return "SELECT a FROM dataset WHERE " + std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  // 50 is the last accepted depth and 51 the first refused one; the pair pins the bound from both
  // sides.
  EXPECT_EQ(outcome(nested(50)), "<ok>");
  EXPECT_EQ(outcome(nested(51)), "SQL parse: sql parser error: recursion limit exceeded");
  EXPECT_EQ(outcome(nested(200)), "SQL parse: sql parser error: recursion limit exceeded");
  // Unbalanced: the parser would refuse it, the nesting bound comes first.
  EXPECT_EQ(outcome("SELECT " + std::string(60, '(')), "SQL parse: sql parser error: recursion limit exceeded");
}


// One WHERE condition with its parameters, and either the rendered tree or the refusal expected
// for it.
struct Where {
  std::string where;
  std::string params;
  std::string want;
};

// The third argument of the helper is the FROM source here and not the options, though the
// function type is the same as in expect_outcomes. A table therefore has one source for its rows.
void expect_where(const std::vector<Where>& cases, std::string (*run)(const std::string&, const std::string&,
                                                                       const std::string&),
                  const std::string& from = "dataset") {
  for (const Where& c : cases) EXPECT_EQ(run(c.where, c.params, from), c.want) << c.where << " " << c.params;
}

// Literals are converted to the field's type only when nothing is lost. An integer may become a
// float, but 2.5 does not become an int, and a quoted number does not match a numeric field.
TEST_F(SqlCompileTest, BindsComparisonsWithoutLossyCasts) {
  const std::string mismatch = "SQL binding: comparison type mismatch (no implicit lossy cast)";
  // A literal on the left is moved to the right and the operator mirrored, so 5 < size becomes
  // size > 5. NOT is pushed down to the comparisons, swapping AND with OR and negating each
  // operator. A comparison with NULL is FALSE even under NOT, since in SQL it is neither true nor
  // false and selects no row. 9007199254740992 is 2^53 and exact as a double; one more is not, so
  // it is refused for price. Unquoted A means field a, quoted A the other one.
  const std::vector<Where> cases = {
      {"5 < size", "[]", "size > Int(5)"},
      {"5 <= size", "[]", "size >= Int(5)"},
      {"5 = size", "[]", "size = Int(5)"},
      {"NOT (size < 5)", "[]", "size >= Int(5)"},
      {"NOT size <= 5", "[]", "size > Int(5)"},
      {"NOT NOT size = 5", "[]", "size = Int(5)"},
      {"NOT (a = 1 AND b = 2)", "[]", "(a <> Int(1) OR b <> Int(2))"},
      {"NOT (a = 1 OR b <> 2)", "[]", "(a <> Int(1) AND b = Int(2))"},
      {"size != 5", "[]", "size <> Int(5)"},
      {"price = NULL", "[]", "FALSE"},
      {"price <> NULL", "[]", "FALSE"},
      {"NOT (price = NULL)", "[]", "FALSE"},
      {"size = $1", "[null]", "FALSE"},
      {"x IS NULL", "[]", "x IS NULL"},
      {"NOT (x IS NULL)", "[]", "x IS NOT NULL"},
      {"NOT x IS NOT NULL", "[]", "x IS NULL"},
      {"x ISNULL", "[]", "x IS NULL"},
      {"_timeline IS NOT NULL", "[]", "_timeline IS NOT NULL"},
      {"size = 2.5", "[]", mismatch},
      {"price = 2", "[]", "price = Float(2.0)"},
      {"price = 2.5", "[]", "price = Float(2.5)"},
      {"price = 9007199254740992", "[]", "price = Float(9007199254740992.0)"},
      {"price = 9007199254740993", "[]", mismatch},
      {"ts = 1000000000", "[]", "ts = Timestamp(1000000000)"},
      {"ts = 1.5", "[]", mismatch},
      {"flag = 1", "[]", mismatch},
      {"flag = TRUE", "[]", "flag = Bool(true)"},
      {"flag <> false", "[]", "flag <> Bool(false)"},
      {"cat = 'x'", "[]", "cat = Categorical(\"x\")"},
      {"name = 'it''s'", "[]", "name = String(\"it's\")"},
      {"name = 1", "[]", mismatch},
      {"size = 'x'", "[]", mismatch},
      {"size = $1", "[1.5]", mismatch},
      {"size = $1", "[[1,2]]", mismatch},
      {"size = 9223372036854775808", "[]", mismatch},
      {"_anchor >= 0", "[]", "_anchor >= UInt(0)"},
      {"_anchor < $1", R"([{"type":"uint","value":"18446744073709551615"}])",
       "_anchor < UInt(18446744073709551615)"},
      {"_anchor > -1", "[]", "SQL binding: pseudo-column comparison type mismatch"},
      {"_anchor > 1.0", "[]", "SQL binding: pseudo-column comparison type mismatch"},
      {"_timeline = 'main'", "[]", "_timeline = String(\"main\")"},
      {"_timeline = 1", "[]", "SQL binding: pseudo-column comparison type mismatch"},
      {"_score > 1", "[]", "SQL binding: _score requires a search source"},
      {"A = 1", "[]", "a = Int(1)"},
      {"\"A\" = 1", "[]", "A = Int(1)"},
      {"\"a\"\"b\" = 1", "[]", "SQL binding: unknown field `a\"b`"},
      {"nope = 1", "[]", "SQL binding: unknown field `nope`"},
      {"doc = 'x'", "[]", "SQL v1 unsupported: only scalar fields may be projected or compared"},
      // Step order: an undeclared field before a bad operator, a bad
      // operator before a type mismatch.
      {"nope + 'x'", "[]", "SQL binding: unknown field `nope`"},
      {"size + 'x'", "[]", "SQL v1 unsupported: comparison operator"},
      {"size ~ 'x'", "[]", "SQL v1 unsupported: comparison operator"},
      {"size || 'x'", "[]", "SQL v1 unsupported: comparison operator"},
      {"size OPERATOR(pg_catalog.=) 1", "[]", "SQL v1 unsupported: comparison operator"},
      {"a = b", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"1 = 2", "[]", "SQL v1 unsupported: expected a field identifier"},
      {"(size) = 1", "[]", "SQL v1 unsupported: expected a field identifier"},
      {"dataset.size = 1", "[]", "SQL v1 unsupported: expected a field identifier"},
      {"size = (1)", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"size = '1'::int", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"size = abs(1)", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"x IS NULL AND (size) IS NULL", "[]", "SQL v1 unsupported: expected a field identifier"},
      {"nope IS NULL", "[]", "SQL binding: unknown field `nope`"},
      {"_score IS NULL", "[]", "SQL binding: _score requires a search source"},
      {"size IN (1, 2)", "[]", "SQL v1 unsupported: WHERE expression"},
      {"size NOT IN (1)", "[]", "SQL v1 unsupported: WHERE expression"},
      {"size BETWEEN 1 AND 2", "[]", "SQL v1 unsupported: WHERE expression"},
      {"name LIKE 'a%'", "[]", "SQL v1 unsupported: WHERE expression"},
      {"name ILIKE 'a%'", "[]", "SQL v1 unsupported: WHERE expression"},
      {"name SIMILAR TO 'a'", "[]", "SQL v1 unsupported: WHERE expression"},
      {"size IS DISTINCT FROM 1", "[]", "SQL v1 unsupported: WHERE expression"},
      {"NULLIF(size, 1)", "[]", "SQL v1 unsupported: WHERE expression"},
      {"size = ANY($1)", "[[1]]", "SQL v1 unsupported: WHERE expression"},
      {"flag IS TRUE", "[]", "SQL v1 unsupported: WHERE expression"},
      {"flag", "[]", "SQL v1 unsupported: WHERE expression"},
      {"TRUE", "[]", "SQL v1 unsupported: WHERE expression"},
      {"-size", "[]", "SQL v1 unsupported: WHERE expression"},
      {"size = 1 AND EXISTS (SELECT 1)", "[]", "SQL v1 unsupported: WHERE expression"},
  };
  // Runs against the plain dataset source, where the _score column does not exist; the search case
  // has its own test.
  expect_where(cases, &SqlCompileTest::bound_where);
}

// With a search source _score can be compared like a float field: the integer 1 becomes 1.0, and
// 2^53 + 1 is refused because a double cannot hold it.
TEST_F(SqlCompileTest, ScoreComparesWithASearchSource) {
  const std::vector<Where> cases = {
      {"_score > 1", "[]", "_score > Float(1.0)"},
      {"0.5 <= _score", "[]", "_score >= Float(0.5)"},
      {"_score > 'x'", "[]", "SQL binding: pseudo-column comparison type mismatch"},
      {"_score > 9007199254740993", "[]", "SQL binding: pseudo-column comparison type mismatch"},
  };
  // Passes a text search as the source; k is 5 and the field is a string, so the source itself
  // raises no refusal.
  expect_where(cases, &SqlCompileTest::bound_where, "text_search('caption', 'x', 5)");
}

// Follows a literal or parameter from its spelling to the typed value. Minus signs are worked out
// during binding, on parameters as well as on numbers, and a plus sign or parentheses around the
// value are not accepted.
TEST_F(SqlCompileTest, BindsLiteralsAndParameters) {
  // 9223372036854775808 alone is unsigned, and its negation is exactly the smallest signed value,
  // so the minus works; a second minus would need 2^63 as a signed number and overflows.
  // 18446744073709551615 is too large to negate at all. Digits past the unsigned range become a
  // float, so twenty nines read as 1e20, but four hundred of them exceed a double and are refused.
  // A value too small becomes 0.0. Parameter numbers start at 1, which makes $0 malformed, while
  // $3 with two parameters is well formed but missing.
  const std::vector<Where> cases = {
      {"size = 9223372036854775807", "[]", "size = Int(9223372036854775807)"},
      {"size = 2147483648", "[]", "size = Int(2147483648)"},
      {"size = -5", "[]", "size = Int(-5)"},
      {"size = - 5", "[]", "size = Int(-5)"},
      {"size = - /* c */ 5", "[]", "size = Int(-5)"},
      {"size = - -5", "[]", "size = Int(5)"},
      {"size = -2147483649", "[]", "size = Int(-2147483649)"},
      {"size = -9223372036854775808", "[]", "size = Int(-9223372036854775808)"},
      {"size = - -9223372036854775808", "[]", "SQL binding: integer overflow"},
      {"size = -18446744073709551615", "[]", "SQL binding: unary minus needs a signed numeric value"},
      {"size = -(5)", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"size = -$1", "[3]", "size = Int(-3)"},
      {"size = - - $1", "[3]", "size = Int(3)"},
      {"size = -$1", R"([{"type":"uint","value":"9223372036854775808"}])", "size = Int(-9223372036854775808)"},
      {"size = -$1", R"(["x"])", "SQL binding: unary minus needs a signed numeric value"},
      {"flag = -TRUE", "[]", "SQL binding: unary minus needs a signed numeric value"},
      {"size = -NULL", "[]", "SQL binding: unary minus needs a signed numeric value"},
      {"name = -'x'", "[]", "SQL binding: unary minus needs a signed numeric value"},
      {"size = +5", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"price = -2.5", "[]", "price = Float(-2.5)"},
      {"price = .5e1", "[]", "price = Float(5.0)"},
      {"price = 1e-400", "[]", "price = Float(0.0)"},
      {"price = 99999999999999999999", "[]", "price = Float(1e20)"},
      {"price = -99999999999999999999", "[]", "price = Float(-1e20)"},
      {"price = " + std::string(400, '9'), "[]", "SQL binding: nonfinite number"},
      {"price = 1e400", "[]", "SQL binding: nonfinite number"},
      {"name = E'x'", "[]", "SQL v1 unsupported: literal form"},
      {"name = $$x$$", "[]", "SQL v1 unsupported: literal form"},
      {"name = $q$x$q$", "[]", "SQL v1 unsupported: literal form"},
      {"name = U&'x'", "[]", "SQL v1 unsupported: literal form"},
      {"name = B'1'", "[]", "SQL v1 unsupported: literal form"},
      {"name = X'1F'", "[]", "SQL v1 unsupported: literal form"},
      {"name = N'x'", "[]", "SQL v1 unsupported: literal form"},
      {"name = DATE '2020-01-01'", "[]", "SQL v1 unsupported: expected literal or parameter"},
      {"name = $1", R"(["v"])", "name = String(\"v\")"},
      {"size = $2", "[1, 2]", "size = Int(2)"},
      {"size = $3", "[1, 2]", "SQL binding: missing parameter $3"},
      {"size = $0", "[1]", "SQL binding: expected $N parameter"},
      {"size = $x", "[1]", "SQL binding: expected $N parameter"},
      {"size = $", "[1]", "SQL binding: expected $N parameter"},
  };
  expect_where(cases, &SqlCompileTest::bound_where);
}

// A chain of n comparisons under AND nests the leftmost n - 1 levels deep;
// parentheses add a level each, wherever the parser flattened them away.
TEST_F(SqlCompileTest, BoundsPredicateDepthAt64) {
  // Writes n comparisons with different literals joined by one operator. The parser reads them
  // from the left, so the first comparison ends up deepest.
  auto chain = [](size_t n, const char* op) {
    std::string where = "a = 0";
    for (size_t i = 1; i < n; ++i) where += std::string(" ") + op + " a = " + std::to_string(i);
    return where;
  };
  const std::string too_deep = "SQL binding: predicate depth exceeds 64";
  // The two operators must count alike, so the same lengths are tried with both.
  for (const char* op : {"AND", "OR"}) {
    // 65 comparisons put the first one 64 levels down, which is still allowed; one more makes 65.
    // The accepted case is checked only for not giving the depth error, since its rendered form is
    // long and beside the point.
    EXPECT_NE(bound_where(chain(65, op)), too_deep) << op;
    EXPECT_EQ(bound_where(chain(66, op)), too_deep) << op;
    // (c0 AND … c63) AND c64: the parentheses around the flattened left part count.
    EXPECT_EQ(bound_where("(" + chain(64, op) + ") " + op + " a = 64"), too_deep) << op;
    // 63 comparisons nest 62 deep; the parentheses and the outer operator add one level each,
    // which makes 64. With 64 comparisons inside, the same sum is 65 and is refused.
    EXPECT_NE(bound_where("(" + chain(63, op) + ") " + op + " a = 64"), too_deep) << op;
  }
  // Shows the shape behind the counting: the chain groups from the left, and a parenthesized OR
  // stays a single operand.
  EXPECT_EQ(bound_where("a = 1 AND (b = 2 OR x = 3) AND size = 4"),
            "((a = Int(1) AND (b = Int(2) OR x = Int(3))) AND size = Int(4))");
  // Parentheses alone cannot reach the depth limit, because the bound of 50 on the text stops them
  // before a predicate exists.
  EXPECT_EQ(bound_where(std::string(64, '(') + "a = 1" + std::string(64, ')')), "SQL parse: sql parser error: recursion limit exceeded");
  std::string nots;
  for (int i = 0; i < 64; ++i) nots += "NOT ";
  // Each NOT counts as a level although none is left in the result. 64 of them reach the limit
  // exactly, and since the number is even they cancel out and the comparison keeps its equals
  // sign.
  EXPECT_EQ(bound_where(nots + "a = 1"), "a = Int(1)");
  // One more NOT makes 65 levels, so the depth is refused although the finished tree would be a
  // single comparison.
  EXPECT_EQ(bound_where("NOT " + nots + "a = 1"), too_deep);
}

// The parser cuts identifiers to 63 bytes; names are read from their tokens
// instead, so a long name never binds another field.
TEST_F(SqlCompileTest, LongIdentifiersKeepEveryByte) {
  // Uses both long names in one statement. The WHERE compares a scalar field, so the plan needs no
  // permission to scan.
  auto plan = compiled("SELECT " + kLongName + ", " + kShortName + " FROM dataset WHERE " + kLongName + " = 'x'");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->projected_fields, (std::vector<std::string>{kLongName, kShortName}));
  // The long name is a string field and the short one an int, so a name cut to 63 bytes would show
  // up here as the wrong type.
  EXPECT_EQ(plan->columns[0].data_type, SqlDataType::String);
  EXPECT_EQ(render(*plan->predicate), kLongName + " = String(\"x\")");

  // Cut to 63 bytes this would equal the declared short name and bind it. It must be reported as
  // unknown, with all 70 bytes in the message.
  const std::string undeclared = std::string(63, 'f') + "zzzzzzz";
  EXPECT_EQ(outcome("SELECT " + undeclared + " FROM dataset LIMIT 0"),
            "SQL binding: unknown field `" + undeclared + "`");
  // The two aliases agree in their first 63 bytes and differ after that, so they are not
  // duplicates.
  EXPECT_EQ(outcome("SELECT a AS " + kLongName + ", b AS " + undeclared + " FROM dataset LIMIT 0"), "<ok>");
  // Here the aliases are equal in full. The name is already lower case, so quoting one of them
  // makes no difference.
  EXPECT_EQ(outcome("SELECT a AS \"" + kLongName + "\", b AS " + kLongName + " FROM dataset LIMIT 0"),
            "SQL binding: duplicate output name");
  // The FROM name is read in full too and simply matches none of the accepted sources.
  EXPECT_EQ(outcome("SELECT a FROM " + std::string(70, 'd') + " LIMIT 0"), "SQL v1 unsupported: " + std::string(kForms));
}

// Checks that the columns of a plan keep the order of the select list and pairs each output name
// with the field it reads.
TEST_F(SqlCompileTest, CompilesTheSelectListInOrder) {
  // LIMIT is bound to 7 and there is no WHERE, so the plan would be refused without the scan
  // option.
  auto plan = compiled("SELECT a, a AS b, _anchor, _timeline AS T, \"A\", price, flag, name, cat, ts FROM dataset "
                       "LIMIT $1",
                       "[7]", kScan);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->limit, 7u);
  // These are the source fields and not the aliases, and a field selected twice is listed twice,
  // so positions line up with the columns below.
  EXPECT_EQ(plan->projected_fields, (std::vector<std::string>{"a", "a", "_anchor", "_timeline", "A", "price", "flag",
                                                              "name", "cat", "ts"}));
  // The output names come from the aliases where given, and the unquoted alias T is folded to t.
  // The second value is true for the schema's fields and false for the pseudo-columns. A
  // categorical field is delivered as a string.
  const std::vector<ResultColumn> want = {
      {"a", true, SqlDataType::Int},         {"b", true, SqlDataType::Int},
      {"_anchor", false, SqlDataType::UInt}, {"t", false, SqlDataType::String},
      {"A", true, SqlDataType::Int},         {"price", true, SqlDataType::Float},
      {"flag", true, SqlDataType::Bool},     {"name", true, SqlDataType::String},
      {"cat", true, SqlDataType::String},    {"ts", true, SqlDataType::Timestamp},
  };
  EXPECT_EQ(plan->columns, want);
  // No WHERE leaves the predicate null, so code that walks it has to test for that.
  EXPECT_EQ(plan->predicate, nullptr);
  EXPECT_FALSE(plan->explain);
  // The plan holds a plain pointer to the session it was compiled against, so the session must
  // outlive the plan.
  EXPECT_EQ(plan->session, session_);

  auto search = compiled("EXPLAIN SELECT _score FROM vector_search('emb', $1, 10, 4)", kVector);
  ASSERT_TRUE(search.has_value()) << search.error();
  // The EXPLAIN keyword survives as a flag on an otherwise ordinary plan.
  EXPECT_TRUE(search->explain);
  EXPECT_EQ(search->columns, (std::vector<ResultColumn>{{"_score", false, SqlDataType::Score}}));
  const auto* source = std::get_if<QuerySource::VectorSearch>(&search->source.v);
  // get_if yields null when the source is of another kind, so this check has to come before the
  // dereference below.
  ASSERT_NE(source, nullptr);
  // The vector parameter ends up inside the source as floats, next to the field name, k and
  // nprobe.
  EXPECT_EQ(*source, (QuerySource::VectorSearch{"emb", {0.5f, 1.0f, 2.0f}, 10, 4}));
  // The k of a search is no row limit; without a LIMIT clause the limit stays unset.
  EXPECT_EQ(search->limit, std::nullopt);
  EXPECT_EQ(std::vector<std::string_view>({sql_data_type_name(SqlDataType::Int), sql_data_type_name(SqlDataType::UInt),
                                           sql_data_type_name(SqlDataType::Score)}),
            (std::vector<std::string_view>{"int", "uint", "score"}));
}

// Expected notes as a JSON array: four fixed texts, plus a fifth when a mandatory IS NOT NULL on
// field x drives the scan. Exact wording matters, because the whole description is compared as one
// string.
std::string notes(bool fifth_for_x) {
  std::string out =
      R"(["WHERE after search top-k; no refill or implicit approximate fallback",)"
      R"("Scalar projection/NULL lookup walks selected value indexes; LIMIT is not an I/O bound",)"
      R"("Ordered scalar predicates may scan legacy bitmap indexes; B-tree pruning is binding-dependent",)"
      R"("Batched output; eager index/search intermediates are not hard-memory-bounded")";
  if (fifth_for_x) {
    out += R"(,"Scan driven by mandatory `x IS NOT NULL`: rows are that field's anchors in the _anchor window, )"
           R"(and other scalar fields are read only where projected or tested, for those rows; allow_scan is still )"
           R"(required and LIMIT is not an I/O bound")";
  }
  return out + "]";
}

// The limits text for empty options, in the order in which the plan writes it. 268435456 bytes is
// 256 MiB.
const char* const kDefaultLimits = "candidates=100000 rows=10000 requests=10000 returned_bytes=268435456 batch=256";

// Compares complete JSON strings, so the order of the keys and the writing of absent values as
// null are fixed along with the contents.
TEST_F(SqlCompileTest, WritesThePlanDescription) {
  const std::string manifest = sql::session_manifest(*session_);
  // 53 characters is what 33 bytes take in unpadded base32: 264 bits at 5 per character, rounded
  // up.
  ASSERT_EQ(manifest.size(), 53u);
  // Builds the opening keys, which vary with the source and the operator; the cases append the
  // remainder from the comma on.
  auto head = [&](const std::string& source, const std::string& op) {
    return R"({"version":1,"manifest":")" + manifest + R"(","source":")" + source + R"(","candidate_operator":")" +
           op + "\"";
  };
  struct Plan {
    std::string text;
    std::string params;
    std::string options;
    std::string want;
  };
  // The operator depends on where candidates come from: a search, an index on a compared field, or
  // a walk over a column. Residual is true as soon as there is a WHERE. A field compared twice,
  // like price, is listed once among the indexed fields. The last two cases differ in one word:
  // under AND the test on x must hold for each row and can drive the scan, which adds the fifth
  // note, while under OR a row may pass without it.
  const std::vector<Plan> cases = {
      {"SELECT _anchor FROM dataset LIMIT 0", "[]", "{}",
       head("scalar-anchor-union", "scalar column scan") +
           R"(,"indexed_fields":[],"projected_fields":["_anchor"],"residual":false,"limit":0,"allow_scan":false,)"
           R"("search_k":null,"nprobe":null,"rerank":"Inherit","rerank_pool_size":null,"query_spec_id":null,)"
           R"("limits":")" + kDefaultLimits + R"(","notes":)" + notes(false) + "}"},
      {"SELECT a FROM vector_search('emb', $1, 10, 4)", kVector,
       R"({"rerank_mode":"approximate","rerank_pool_size":20,"max_rows":9,"max_candidates":11,"batch_size":3,)"
       R"("max_requests":4,"max_bytes":5,"max_sql_bytes":100})",
       head("scored-vector:emb", "search top-k") +
           R"(,"indexed_fields":[],"projected_fields":["a"],"residual":false,"limit":null,"allow_scan":false,)"
           R"("search_k":10,"nprobe":4,"rerank":"Approximate","rerank_pool_size":20,"query_spec_id":null,)"
           R"("limits":"candidates=11 rows=9 requests=4 returned_bytes=5 batch=3","notes":)" + notes(false) + "}"},
      {"SELECT a FROM text_search('caption', 'red', 5) WHERE size = 1", "[]", "{}",
       head("text-index:caption", "search top-k") +
           R"(,"indexed_fields":["size"],"projected_fields":["a"],"residual":true,"limit":null,"allow_scan":false,)"
           R"("search_k":5,"nprobe":null,"rerank":"Inherit","rerank_pool_size":null,"query_spec_id":null,)"
           R"("limits":")" + kDefaultLimits + R"(","notes":)" + notes(false) + "}"},
      {"SELECT a AS b FROM dataset WHERE price > 1 AND price < 9 AND size = 2", "[]", "{}",
       head("scalar-anchor-union", "scalar index set algebra") +
           R"(,"indexed_fields":["price","size"],"projected_fields":["a"],"residual":true,"limit":null,)"
           R"("allow_scan":false,"search_k":null,"nprobe":null,"rerank":"Inherit","rerank_pool_size":null,)"
           R"("query_spec_id":null,"limits":")" + kDefaultLimits + R"(","notes":)" + notes(false) + "}"},
      {"SELECT a FROM dataset WHERE x IS NOT NULL AND _anchor < 100", "[]", kScan,
       head("scalar-anchor-union", "scalar column scan") +
           R"(,"indexed_fields":[],"projected_fields":["a"],"residual":true,"limit":null,"allow_scan":true,)"
           R"("search_k":null,"nprobe":null,"rerank":"Inherit","rerank_pool_size":null,"query_spec_id":null,)"
           R"("limits":")" + kDefaultLimits + R"(","notes":)" + notes(true) + "}"},
      {"SELECT a FROM dataset WHERE x IS NOT NULL OR _anchor < 100", "[]", kScan,
       head("scalar-anchor-union", "scalar column scan") +
           R"(,"indexed_fields":[],"projected_fields":["a"],"residual":true,"limit":null,"allow_scan":true,)"
           R"("search_k":null,"nprobe":null,"rerank":"Inherit","rerank_pool_size":null,"query_spec_id":null,)"
           R"("limits":")" + kDefaultLimits + R"(","notes":)" + notes(false) + "}"},
  };
  // Each statement is written out in two ways, through explain and through a plan compiled with
  // the EXPLAIN keyword in front, and both must give the same text.
  for (const Plan& c : cases) {
    EXPECT_EQ(explained(c.text, c.params, c.options), c.want) << c.text;
    // The same statement behind EXPLAIN describes itself identically, and
    // writing twice gives the same bytes.
    auto plan = compiled("EXPLAIN " + c.text, c.params, c.options);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->write_json(), c.want) << c.text;
    // Two calls on the same plan must agree, so writing may not alter the plan or depend on an
    // unstable order.
    EXPECT_EQ(plan->write_json(), plan->write_json());
  }
}

// Schema names are plain words; texts a description may still carry (a
// search query's field name is any string) are written escaped.
TEST(SqlPlanJson, EscapesTexts) {
  // Filled by hand, with no session and no compilation, since the writer needs nothing but the
  // description.
  QueryPlan plan;
  plan.description.manifest = "m";
  plan.description.source = "text-index:q\"t\\\x01\n";
  // Covers elements of a list as well as a plain text: the tab takes its short form, and 0x1f is
  // the last of the control characters that JSON requires to be escaped.
  plan.description.projected_fields = {"a\tb", "\x1f"};
  plan.description.query_spec_id = "id";
  // The largest unsigned 64-bit value, which a detour through a double would change; it has to
  // come out digit for digit.
  plan.description.search_k = 18446744073709551615u;
  EXPECT_EQ(plan.write_json(),
            R"({"version":1,"manifest":"m","source":"text-index:q\"t\\\u0001\n","candidate_operator":"",)"
            R"("indexed_fields":[],"projected_fields":["a\tb","\u001f"],"residual":false,"limit":null,)"
            R"("allow_scan":false,"search_k":18446744073709551615,"nprobe":null,"rerank":"","rerank_pool_size":null,)"
            R"("query_spec_id":"id","limits":"","notes":[]})");
}

// The id is set directly on the limits, so the compiler is called without the fixture's helper for
// that part.
TEST_F(SqlCompileTest, DescribesTheQuerySpecId) {
  auto plan = compiled("SELECT a FROM vector_search('emb', $1, 10, 4)", kVector);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  SqlLimits limits;
  // The session's manifest address serves as a ready-made value of the right type; no relation
  // between it and the query is implied.
  limits.query_spec_id = session_->dataset->view()->current_manifest;
  auto with_id = sql::compile(*session_, "SELECT a FROM vector_search('emb', $1, 10, 4)",
                              sql::adapter::parse_params(kVector).value(), limits);
  ASSERT_TRUE(with_id.has_value()) << with_id.error().display();
  // The id is expected in base32 form, the same text that to_base32 gives.
  const std::string json = with_id->write_json();
  EXPECT_NE(json.find(R"("query_spec_id":")" + limits.query_spec_id->to_base32() + "\""), std::string::npos) << json;
  // Setting the id counts as a vector control. A plain dataset query is refused for it, even with
  // LIMIT 0 and an otherwise valid text.
  EXPECT_EQ(sql::compile(*session_, "SELECT a FROM dataset LIMIT 0", {}, limits).error().display(),
            "SQL binding: vector controls require vector_search");
}

}  // namespace compile_test
}  // namespace kelvora
