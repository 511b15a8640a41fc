// SqlError's texts, and options JSON read and resolved into the limits of a
// statement.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "core/multihash.h"
#include "sql/error.h"
#include "sql/options.h"

namespace kelvora {
namespace options_test {

// Options text passes through two stages: from_json refuses malformed JSON, unknown or repeated
// keys and wrong types, and resolve then checks ranges and words and yields a SqlLimits. The
// helper outcome runs both and folds them into one string, so tables can list accepted and refused
// texts together. The limits then carry a deadline fixed at resolve time and a cancel flag shared
// by copies, and check reports on both. Error texts are compared in full in most places, so a
// change of wording in any stage shows up here.
TEST(SqlErrorDisplay, EveryKindShowsItsPrefixOnceAndDatasetNone) {
  const struct {
    SqlError error;
    std::string display;
  } cases[] = {
      {SqlError::dataset(DatasetError::config("rerank_mode must be inherit, approximate or exact")),
       "config: rerank_mode must be inherit, approximate or exact"},
      {SqlError::dataset(DatasetError::connector("open ref: ", ConnectorError::not_found("refs/a"))),
       "connector: open ref: not found: refs/a"},
      {SqlError::parse("syntax error at end of input"), "SQL parse: syntax error at end of input"},
      {SqlError::unsupported("JOIN"), "SQL v1 unsupported: JOIN"},
      {SqlError::binding("missing parameter $1"), "SQL binding: missing parameter $1"},
      {SqlError::resource_limit("deadline exceeded"), "SQL resource limit: deadline exceeded"},
      {SqlError::read("not found: manifests/x"), "SQL read: not found: manifests/x"},
  };
  // Dataset errors keep their own prefix, "config:" or "connector:", with no SQL prefix before it.
  // Causes are joined from the outside in: "open ref: " and "not found: refs/a" become "connector:
  // open ref: not found: refs/a".
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The dataset error is kept as a value, not only as text.
  const SqlError wrapped = DatasetError::config("x");
  // source gives a pointer, so it is tested with ASSERT before the next line follows it.
  ASSERT_NE(wrapped.source<DatasetError>(), nullptr);
  EXPECT_EQ(*wrapped.source<DatasetError>(), DatasetError::config("x"));
}

// The outcome of reading and resolving `text`: "<ok>" or the display text.
std::string outcome(const std::string& text, SqlLimits* limits = nullptr) {
  // A reader error ends the attempt before resolve runs, so a text that is wrong in both ways
  // shows the reader's message.
  auto options = Options::from_json(text);
  if (!options) return options.error().display();
  auto resolved = options->resolve();
  if (!resolved) return resolved.error().display();
  // Written only on success; after a refusal the caller's limits keep their former values.
  if (limits != nullptr) *limits = *resolved;
  return "<ok>";
}

TEST(SqlOptions, EmptyObjectAndNullsGiveEveryDefault) {
  // A null counts as a key left out, and white space around or inside the object is ignored.
  for (const char* text : {"{}", " \n{ }\t", R"({"max_rows": null})",
                           R"({"allow_scan": null, "timeout_ms": null, "rerank_mode": null, "query_spec_id": null})"}) {
    // Declared inside the loop so that a default can't be a leftover of the previous text.
    SqlLimits l;
    ASSERT_EQ(outcome(text, &l), "<ok>") << text;
    EXPECT_EQ(l.max_candidates, 100000u);
    EXPECT_EQ(l.max_rows, 10000u);
    EXPECT_EQ(l.batch_size, 256u);
    EXPECT_EQ(l.max_requests, 10000u);
    // 256 MiB; the limit on the SQL text below is 64 KiB.
    EXPECT_EQ(l.max_bytes, 268435456u);
    EXPECT_EQ(l.max_sql_bytes, 65536u);
    EXPECT_EQ(l.deadline, std::nullopt);
    EXPECT_EQ(l.rerank_mode, RerankMode::Inherit);
    EXPECT_EQ(l.rerank_pool_size, std::nullopt);
    EXPECT_EQ(l.query_spec_id, std::nullopt);
    EXPECT_FALSE(l.allow_scan);
    // The flag exists without being asked for, so a caller can cancel any statement through it.
    EXPECT_FALSE(l.cancel->load());
    EXPECT_TRUE(l.check().has_value());
  }
}

TEST(SqlOptions, EveryKeyIsReadIntoItsLimit) {
  // Hashing some bytes gives an id whose base32 text is valid, which the reader needs to accept
  // it.
  const Multihash spec = Multihash::hash_bytes(std::vector<uint8_t>{1, 2, 3});
  SqlLimits l;
  // Each value differs from its default, so a key that was read but not stored, or stored in the
  // wrong limit, would be seen.
  ASSERT_EQ(outcome(R"({"allow_scan": true, "max_candidates": 7, "max_rows": 0, "batch_size": 3,
                        "max_requests": 18446744073709551615, "max_bytes": 5, "max_sql_bytes": 6,
                        "timeout_ms": 60000, "rerank_mode": "approximate", "rerank_pool_size": 9,
                        "query_spec_id": ")" + spec.to_base32() + "\"}",
                    &l),
            "<ok>");
  EXPECT_TRUE(l.allow_scan);
  EXPECT_EQ(l.max_candidates, 7u);
  // Zero is accepted here, while batch_size and rerank_pool_size refuse it.
  EXPECT_EQ(l.max_rows, 0u);
  EXPECT_EQ(l.batch_size, 3u);
  // The largest u64 has to arrive exactly; going through a double would round it.
  EXPECT_EQ(l.max_requests, UINT64_MAX);
  EXPECT_EQ(l.max_bytes, 5u);
  EXPECT_EQ(l.max_sql_bytes, 6u);
  ASSERT_TRUE(l.deadline.has_value());
  // The timeout is 60 seconds from the moment of resolve. Asking for more than 50 leaves ten
  // seconds for a slow machine.
  EXPECT_GT(*l.deadline, SqlClock::now() + std::chrono::seconds(50));
  EXPECT_EQ(l.rerank_mode, RerankMode::Approximate);
  EXPECT_EQ(l.rerank_pool_size, 9u);
  EXPECT_EQ(l.query_spec_id, spec);
  // The limits are reused, but each mode differs from the one before it, starting from Approximate
  // above, so a word that had no effect would fail.
  for (const auto& [word, mode] :
       {std::pair{"exact", RerankMode::Exact}, {"approximate", RerankMode::Approximate}, {"inherit", RerankMode::Inherit}}) {
    ASSERT_EQ(outcome(std::string(R"({"rerank_mode": ")") + word + "\"}", &l), "<ok>");
    EXPECT_EQ(l.rerank_mode, mode);
  }
}

// Refusals: the reader's (prefix, what it names, and a position) and those
// of resolve, first failure first.
TEST(SqlOptions, RefusalsNameTheirCause) {
  // Positions point at the last character read: in {"max_rows": -1} the 1 stands in column 15, and
  // an unknown key is reported at its closing quote. For timeout_ms, 2147483647 passes, 2147483648
  // up to 4294967295 fit u32 but are refused by resolve, and 4294967296 is already refused by the
  // reader. A key given as null still counts as present, so repeating it is a duplicate.
  const struct {
    const char* text;
    std::string display;  // the whole text, or its start when `position` is set
    bool position;
  } cases[] = {
      {"", "SQL binding: SQL options: syntax error while parsing value - unexpected end of input", true},
      {"null", "SQL binding: SQL options: invalid type: null, expected an options object", true},
      {"[]", "SQL binding: SQL options: invalid type: sequence, expected an options object", true},
      {"{} x", "SQL binding: SQL options: syntax error while parsing value - invalid literal", true},
      {R"({"allow_scan": true, "max_row": 5})",
       "SQL binding: SQL options: unknown field `max_row`, expected one of `allow_scan`, `max_candidates`, `max_rows`, "
       "`batch_size`, `max_requests`, `max_bytes`, `max_sql_bytes`, `timeout_ms`, `rerank_mode`, "
       "`rerank_pool_size`, `query_spec_id` at line 1 column 30",
       false},
      {R"({"max_rows": 5, "max_rows": 6})", "SQL binding: SQL options: duplicate field `max_rows` at line 1 column 26",
       false},
      {R"({"max_rows": null, "max_rows": 6})", "SQL binding: SQL options: duplicate field `max_rows`", true},
      {R"({"max_rows": -1})", "SQL binding: SQL options: invalid value: integer `-1`, expected u64 at line 1 column 15",
       false},
      {R"({"max_rows": -0})", "<ok>", false},
      {R"({"max_rows": 1.5})",
       "SQL binding: SQL options: invalid type: floating point `1.5`, expected u64 at line 1 column 16", false},
      {R"({"max_rows": 1e400})", "SQL binding: SQL options: invalid type: floating point `1e400`, expected u64", true},
      {R"({"max_rows": 18446744073709551616})",
       "SQL binding: SQL options: invalid value: integer `18446744073709551616`, expected u64", true},
      {R"({"max_rows": "5"})", "SQL binding: SQL options: invalid type: string \"5\", expected u64", true},
      {R"({"allow_scan": 1})", "SQL binding: SQL options: invalid type: integer `1`, expected a boolean", true},
      {R"({"rerank_mode": {}})", "SQL binding: SQL options: invalid type: map, expected a string", true},
      {R"({"timeout_ms": 2147483647})", "<ok>", false},
      {R"({"timeout_ms": 2147483648})", "SQL binding: timeout_ms must fit the portable timer range", false},
      {R"({"timeout_ms": 4294967295})", "SQL binding: timeout_ms must fit the portable timer range", false},
      {R"({"timeout_ms": 4294967296})", "SQL binding: SQL options: invalid value: integer `4294967296`, expected u32",
       true},
      {R"({"rerank_mode": "Exact"})", "config: rerank_mode must be inherit, approximate or exact", false},
      {R"({"rerank_mode": "exact "})", "config: rerank_mode must be inherit, approximate or exact", false},
      {R"({"batch_size": 0})", "SQL binding: batch_size must be positive", false},
      {R"({"max_candidates": 0})", "<ok>", false},
      {R"({"rerank_pool_size": 0})", "SQL binding: rerank_pool_size must be positive", false},
      {R"({"query_spec_id": "abc"})", "SQL binding: invalid query_spec_id", false},
      // resolve's order decides between two bad values.
      {R"({"rerank_pool_size": 0, "batch_size": 0})", "SQL binding: batch_size must be positive", false},
      {R"({"rerank_mode": "no", "timeout_ms": 2147483648})", "SQL binding: timeout_ms must fit the portable timer range",
       false},
  };
  // In the last two cases the bad values are given in the opposite order to the one resolve
  // reports them in, which shows that its own order decides and not that of the keys.
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    if (c.position) {
      EXPECT_TRUE(got.starts_with(c.display)) << c.text << "\n" << got;
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << c.text << "\n" << got;
    } else {
      EXPECT_EQ(got, c.display) << c.text;
    }
  }
}

TEST(SqlOptions, PositionsCountLines) {
  // The fixed part, "SQL binding: SQL options: unknown field ", is exactly 40 characters long, so
  // the cut ends just before the quoted key.
  EXPECT_EQ(outcome("{\n  \"max_rows\": 1,\n  \"bogus\": 2\n}").substr(0, 40), "SQL binding: SQL options: unknown field ");
  EXPECT_TRUE(outcome("{\n  \"max_rows\": 1,\n  \"bogus\": 2\n}").ends_with(" at line 3 column 9"));
}

TEST(SqlLimitsCheck, CancelBeforeDeadlineAndSharedByCopies) {
  SqlLimits l;
  // A timeout of zero puts the deadline at the moment of resolve. The check may fall in the same
  // clock tick, so a deadline equal to the current time has to count as exceeded.
  ASSERT_EQ(outcome(R"({"timeout_ms": 0})", &l), "<ok>");
  EXPECT_EQ(l.check().error().display(), "SQL resource limit: deadline exceeded");
  // Copied before the flag is raised, so seeing "cancelled" through the copy shows that both hold
  // the same flag. The deadline has passed as well, which shows that cancellation is reported
  // first.
  const SqlLimits copy = l;
  l.cancel->store(true);
  EXPECT_EQ(copy.check().error().display(), "SQL resource limit: cancelled");

  SqlLimits later;
  ASSERT_EQ(outcome(R"({"timeout_ms": 20})", &later), "<ok>");
  EXPECT_TRUE(later.check().has_value());
  // Sleeping until the limits' own deadline, not for a fixed time, makes the next check fall at or
  // after it however long the lines above took.
  std::this_thread::sleep_until(*later.deadline);
  EXPECT_EQ(later.check().error(), SqlError::resource_limit("deadline exceeded"));
  // A new SqlLimits has a flag of its own.
  EXPECT_FALSE(SqlLimits().cancel->load());
}

// These names are capitalised for display and aren't the words the options accept: "Exact" is
// refused as a rerank_mode, "exact" is taken.
TEST(RerankMode, DisplayNames) {
  EXPECT_EQ(rerank_mode_name(RerankMode::Inherit), "Inherit");
  EXPECT_EQ(rerank_mode_name(RerankMode::Approximate), "Approximate");
  EXPECT_EQ(rerank_mode_name(RerankMode::Exact), "Exact");
}

}  // namespace options_test
}  // namespace kelvora
