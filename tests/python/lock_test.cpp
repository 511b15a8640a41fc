// Which Dataset methods keep the interpreter lock while they block on the
// object's runtime, as their table entries declare: the anchor listings, the
// scans and the checkpoint reads keep it; iter_vector lets other Python
// threads run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_store_fixture.h"

namespace kelvora {
namespace {

class HeldLock : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\n"
                  "s.add_scalar_int('n', required=False)\n"
                  "s.add_embedding('e', 2, required=False)\n"
                  "d = Dataset.create('main', s, backend)\n"
                  "d.append_many([{'_anchor': i, 'n': i % 50, 'e': [float(i), 1.0]} for i in range(5000)])\n"
                  "no_args = ()\nwindow = (0, 4000)\nwhere = ({'n': 3},)\nscan = (64,)\n"
                  "query = ('e', [1.0, 1.0], 5)\n"),
              "");
  }
};

TEST_F(HeldLock, HoldersAndAReleaser) {
  start_spinner();
  const long before = ticks();
  for (const auto& [method, args] : std::vector<std::pair<const char*, const char*>>{
           {"count", "no_args"},
           {"list_anchors", "no_args"},
           {"distinct_anchors", "window"},
           {"iter_scalar", "where"},
           {"iter_all_batches", "scan"},
           {"iter_stream_batches", "scan"},
           {"ingest_lineage_usage", "no_args"},
       }) {
    call(method, args);
    EXPECT_EQ(ticks(), before) << method << " let another Python thread run";
  }
  // A releasing call lets the spinning thread run at some point; a single
  // short one may not, so it is repeated until it has (bounded, so a call
  // that keeps the lock fails instead of hanging).
  bool released = false;
  for (int i = 0; i < 20000 && !released; ++i) {
    call("iter_vector", "query");
    released = ticks() != before;
  }
  stop_spinner();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace kelvora
