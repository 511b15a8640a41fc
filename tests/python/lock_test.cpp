// Which Dataset methods keep the interpreter lock while they block on the
// object's runtime, as their table entries declare: the anchor listings, the
// scans, the checkpoint reads, delete and compact keep it; iter_vector, the
// cell methods and the module function gc let other Python threads run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/dataset_fixture.h"
#include "support/python_store_fixture.h"

namespace kelvora {
namespace lock_test {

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

// A releasing call lets the spinning thread run at some point; a single short
// one may not, so it is repeated until it has (bounded, so a call that keeps
// the lock fails instead of hanging).
bool lets_python_run(const std::function<void()>& call, long before, const std::function<long()>& ticks) {
  for (int i = 0; i < 20000; ++i) {
    call();
    if (ticks() != before) return true;
  }
  return false;
}

TEST_F(HeldLock, MaintenanceEntries) {
  ASSERT_EQ(run("emb = 'embedding.f32.dim=2.bucketed'\nanchors = ([4999],)\nmodality = (emb,)\n"
                "cells = (emb, [('0', None)])\n"
                "page_limits = {'max_index_page_gets': 10, 'max_index_page_bytes': 2**21}\n"
                "compact_limits = dict(page_limits, threshold=1, max_payload_read_requests=10**5,\n"
                "                      max_payload_read_bytes=2**40, max_output_bytes=2**40)\n"
                "store = (backend,)\n"),
            "");
  PyRef gc;
  for (PyMethodDef* def = module_function_table(); def->ml_name != nullptr; ++def) {
    if (std::strcmp(def->ml_name, "gc") == 0) gc = PyRef::steal(PyCFunction_New(def, nullptr));
  }
  ASSERT_TRUE(gc);
  start_spinner();
  const long before = ticks();
  call("delete", "anchors");
  EXPECT_EQ(ticks(), before) << "delete let another Python thread run";
  call("compact", "modality");
  EXPECT_EQ(ticks(), before) << "compact let another Python thread run";
  const auto now = [this] { return ticks(); };
  EXPECT_TRUE(lets_python_run([&] { call("spatial_cell_entries", "cells", "page_limits"); }, before, now));
  EXPECT_TRUE(lets_python_run([&] { call("compact_spatial_cells", "cells", "compact_limits"); }, ticks(), now));
  EXPECT_TRUE(lets_python_run([&] { call_object(gc.get(), "store"); }, ticks(), now));
  // A second commit of the first vectors gives their cells a second entry
  // (after compact above): subsets that merge_spatial_entries takes.
  ASSERT_EQ(run("d.append_many([{'_anchor': 5000 + i, 'e': [float(i), 1.0]} for i in range(50)])\n"), "");
  std::string keys = "keys = [";
  std::set<std::string> seen, twice;
  {
    const Dataset& ds = *object_value<PyDatasetValue>(object("d")).handle;
    const auto track = test::field_track(ds, "e");
    for (const SpatialBucketEntry& e :
         *track->object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>()) {
      const std::string key = e.spatial_key.to_base2();
      if (!seen.insert(key).second && twice.insert(key).second) keys += "'" + key + "', ";
    }
  }
  ASSERT_FALSE(twice.empty());
  ASSERT_EQ(
      run(keys +
          "]\nfor i, k in enumerate(keys):\n"
          "    globals()[f'merge_{i}'] = (emb, [d.spatial_cell_entries(emb, [(k, None)], **page_limits)[0][2]])\n"),
      "");
  // Each subset merges once; a merge reads and publishes, long enough to let
  // the spinner in. No Python code of this thread runs in between.
  const long before_merges = ticks();
  for (size_t i = 0; i < twice.size() && ticks() == before_merges; ++i) {
    call("merge_spatial_entries", ("merge_" + std::to_string(i)).c_str(), "page_limits");
  }
  EXPECT_NE(ticks(), before_merges) << "merge_spatial_entries kept the interpreter lock";
  stop_spinner();
}

}  // namespace lock_test
}  // namespace kelvora
