// Opening a SQL session on memory and local-directory stores: names refused
// before any read, the pinned Manifest, and failures of the open's reads.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/scalar_value.h"
#include "dataset/view.h"
#include "sql/session.h"
#include "support/counting_connector.h"
#include "support/dataset_fixture.h"
#include "support/schema_fixture.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace session_test {

using test::Backend;
using test::CountingConnector;

constexpr std::array<uint8_t, 16> kNonce = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string outcome(const Result<std::unique_ptr<SqlSessionCore>, SqlError>& r) {
  return r ? "<ok>" : r.error().display();
}

Sample sample(uint64_t anchor, int64_t n) {
  Sample s;
  s.anchor = anchor;
  s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(n)});
  return s;
}

// Dataset "main" with one scalar field, created through the parameter's
// store; the session opens through a counting connector in front of it.
class SqlSessionTest : public test::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    backend = store->inner();
    ds = test::create_dataset(backend, test::schema_of({test::scalar_field("n", ScalarType::Int, false)}), kNonce);
    ASSERT_NE(ds, nullptr);
    counting = std::make_shared<CountingConnector>(backend);
  }
  Multihash head() { return test::ref_head(*backend).value(); }

  ConnectorHandle backend;
  std::unique_ptr<Dataset> ds;
  std::shared_ptr<CountingConnector> counting;
};

TEST_P(SqlSessionTest, PinsTheManifestTheRefNamedAtOpen) {
  ASSERT_TRUE(ds->append({sample(1, 10)}).has_value());
  const Multihash pinned = head();
  auto session = sql::open_session("main", counting, SqlLimits());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(sql::session_manifest(**session), pinned.to_base32());
  EXPECT_EQ((*session)->dataset->view()->schema, ds->view()->schema);
  EXPECT_EQ((*session)->dataset->view()->connector, std::static_pointer_cast<Connector>((*session)->transport));
  // The Ref was read from storage once, by the pin; the open's own reads
  // were charged.
  size_t ref_reads = 0;
  for (const std::string& p : counting->paths()) ref_reads += p == "refs/main";
  EXPECT_EQ(ref_reads, 1u);
  const auto usage = (*session)->transport->usage();
  EXPECT_EQ(usage.requests, counting->count());
  EXPECT_GT(usage.returned_bytes, 0u);

  // The Ref moves; the session still sees the Manifest it pinned, and so
  // does anything opened over its transport.
  ASSERT_TRUE(ds->append({sample(2, 20)}).has_value());
  ASSERT_NE(head(), pinned);
  EXPECT_EQ(sql::session_manifest(**session), pinned.to_base32());
  auto again = Dataset::open("main", std::nullopt, (*session)->transport);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ((*again)->view()->current_manifest, pinned);
  // A new session sees the Ref where it is now.
  EXPECT_EQ(sql::session_manifest(*sql::open_session("main", backend, SqlLimits()).value()), head().to_base32());
}

// A name that is a path or breaks the Ref name rule is refused before the
// store is asked for anything: ".." would otherwise be read as "refs/..".
TEST_P(SqlSessionTest, NamesAreRefusedBeforeAnyRead) {
  const std::string rule =
      " is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 chars (spec/0002 §10)";
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "SQL binding: expected a Dataset Ref name, not a path"},
      {"a/b", "SQL binding: expected a Dataset Ref name, not a path"},
      {"main/", "SQL binding: expected a Dataset Ref name, not a path"},
      {"a\\b", "SQL binding: expected a Dataset Ref name, not a path"},
      {"..", "config: ref name `..`" + rule},
      {".", "config: ref name `.`" + rule},
      {"Main", "config: ref name `Main`" + rule},
      {"main ", "config: ref name `main `" + rule},
      {"@" + head().to_base32(), "config: ref name `@" + head().to_base32() + "`" + rule},
      {std::string(256, 'a'), "config: ref name `" + std::string(256, 'a') + "`" + rule},
      // Longer than any valid name: echoed as its beginning and length.
      {std::string(1 << 20, 'a'), "config: ref name of 1048576 bytes beginning `" + std::string(64, 'a') + "\u2026`" + rule},
  };
  for (const auto& c : cases) {
    auto opened = sql::open_session(c.name, counting, SqlLimits());
    EXPECT_EQ(outcome(opened), c.error) << c.name;
    if (!opened && c.error.starts_with("config: ")) {
      EXPECT_EQ(opened.error().kind(), SqlError::Kind::Dataset) << c.name;
    }
  }
  EXPECT_EQ(counting->count(), 0u);
}

TEST_P(SqlSessionTest, StopsBeforeAnyReadWhenCancelledOrLate) {
  SqlLimits cancelled;
  cancelled.cancel->store(true);
  cancelled.deadline = SqlClock::now();
  EXPECT_EQ(outcome(sql::open_session("main", counting, cancelled)), "SQL resource limit: cancelled");
  SqlLimits late;
  late.deadline = SqlClock::now();
  EXPECT_EQ(outcome(sql::open_session("main", counting, late)), "SQL resource limit: deadline exceeded");
  // The checks come before the name's.
  EXPECT_EQ(outcome(sql::open_session("a/b", counting, late)), "SQL resource limit: deadline exceeded");
  EXPECT_EQ(counting->count(), 0u);
}

// What stopped the open's reads is reported in place of the open's own error.
TEST_P(SqlSessionTest, FailedReadsOfTheOpenAreReportedAsTheTransportSawThem) {
  const std::string manifest_path = ObjectKey::manifest(head()).to_path();
  SqlLimits one_request;
  one_request.max_requests = 1;
  SqlLimits no_request;
  no_request.max_requests = 0;
  SqlLimits few_bytes;
  few_bytes.max_bytes = 40;
  const struct {
    const char* name;
    std::string ref;
    SqlLimits limits;
    std::string error;
  } cases[] = {
      {"missing Ref", "nothing", SqlLimits(), "SQL read: not found: refs/nothing"},
      {"request budget spent by the pin", "main", one_request, "SQL resource limit: SQL request budget exceeded"},
      {"no request for the pin", "main", no_request, "SQL read: backend error: SQL request budget exceeded"},
      {"byte budget", "main", few_bytes, "SQL resource limit: SQL returned-byte budget exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sql::open_session(c.ref, counting, c.limits)), c.error) << c.name;
  }

  // The Manifest the Ref names is gone.
  ASSERT_TRUE(backend->delete_(manifest_path).has_value());
  EXPECT_EQ(outcome(sql::open_session("main", counting, SqlLimits())), "SQL read: not found: " + manifest_path);
}

// A stored Schema may declare what no writer accepts now: a field named as
// a SQL pseudo-column. Such a dataset opens, but not as a SQL session.
TEST_P(SqlSessionTest, SchemaShadowingAPseudoColumnIsRefused) {
  for (const char* reserved : {"_anchor", "_timeline", "_score"}) {
    Manifest m = test::head_manifest(*backend);
    // The value under text key `key` of map `m`.
    const auto at = [](CborValue& map, std::string_view key) -> CborValue& {
      for (auto& [k, v] : *map.as_map()) {
        if (k.as_text() != nullptr && *k.as_text() == key) return v;
      }
      throw std::logic_error("no key " + std::string(key));
    };
    for (auto& [key, value] : m.registry) {
      if (key != "kelvora.schema") continue;
      for (CborValue& field : *at(value, "fields").as_array()) at(field, "name") = CborValue::text(reserved);
    }
    for (TrackEntry& e : m.tracks.as_lineage()->active) e.field = reserved;
    const Multihash address = test::put_manifest(*backend, m);
    test::put_raw(*backend, "refs/shadow", address.as_bytes());

    ASSERT_TRUE(Dataset::open("shadow", std::nullopt, backend).has_value()) << reserved;
    EXPECT_EQ(outcome(sql::open_session("shadow", counting, SqlLimits())),
              "SQL binding: Schema shadows a SQL pseudo-column")
        << reserved;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SqlSessionTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

}  // namespace session_test
}  // namespace kelvora
