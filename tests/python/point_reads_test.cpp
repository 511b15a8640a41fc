// Point reads seen from the core side: a delete published by another writer
// hides its anchors from every point read of a reopened handle, and which
// reads keep the interpreter lock while the core runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/fs.h"
#include "python/classes.h"
#include "python/entry.h"
#include "support/python_store_fixture.h"
#include "support/tombstone_publish.h"

namespace kelvora {
namespace point_reads_test {

class PointReads : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\n"
                  "s.add_scalar_int('n', required=False)\n"
                  "s.add_scalar_categorical('c', required=False)\n"
                  "s.add_embedding('e', 2, required=False, rerank=True)\n"
                  "d = Dataset.create('main', s, backend)\n"),
              "");
  }
};

TEST_F(PointReads, TombstonedAnchorsLeaveEveryPointRead) {
  ASSERT_EQ(run("d.append_many([{'_anchor': i, 'n': i % 2, 'c': 'ab'[i % 2], 'e': [float(i), 1.0]}"
                " for i in range(6)])\n"
                "d.append_many([{'_anchor': 7, 'n': 9, 'c': 'z'}])\n"
                "root = d.build_anchor_index('e')\n"),
            "");
  auto fs = FsConnector::open_root(dir_).value();
  test::publish_deletes_elsewhere(fs, *fs, "main", {1, 4, 7});
  ASSERT_EQ(run("r = Dataset.open('main', backend=backend)\n"
                "assert r.query_scalar('n', '==', 1) == [3, 5], r.query_scalar('n', '==', 1)\n"
                "assert r.query_scalar('n', 'in', [0, 9]) == [0, 2], r.query_scalar('n', 'in', [0, 9])\n"
                "assert r.query_scalar('c', '!=', 'q') == [0, 2, 3, 5]\n"
                // A value whose every record is tombstoned stays, with count 0.
                "assert r.distinct_values('c') == [('a', 2), ('b', 2), ('z', 0)], r.distinct_values('c')\n"
                "assert r.distinct_values('n') == [(0, 2), (1, 2), (9, 0)], r.distinct_values('n')\n"
                // The index built before the delete: a tombstoned anchor reads as absent.
                "assert r.get_by_anchor('e', root, 4) is None\n"
                "assert r.get_by_anchor('e', root, 5) == [5.0, 1.0]\n"
                "assert r.get_by_anchor('e', r.build_anchor_index('e'), 1) is None\n"
                // The handle that opened before the delete still reads its own Manifest.
                "assert d.query_scalar('n', '==', 1) == [1, 3, 5]\n"),
            "");
}

// distinct_values and build_anchor_index keep the interpreter lock while
// the core runs: no other Python thread runs. query_scalar and get_by_anchor
// let them run.
TEST_F(PointReads, WhichReadsKeepTheInterpreterLock) {
  ASSERT_EQ(run("d.append_many([{'_anchor': i, 'n': i % 50, 'c': str(i % 50), 'e': [float(i), 1.0]}"
                " for i in range(20000)])\n"
                "root = d.build_anchor_index('e')\n"
                "field_c = ('c',)\nfield_e = ('e',)\n"
                "ne_args = ('n', '!=', 3)\nin_args = ('c', 'in', [str(i) for i in range(40)])\n"
                "get_args = ('e', root, 19999)\n"),
            "");
  start_spinner();
  const long before = ticks();
  call("distinct_values", "field_c");
  call("build_anchor_index", "field_e");
  const long after_held = ticks();
  // A read that releases the lock lets the spinning thread run at some
  // point; a single short read may not, so each is repeated until it has
  // (bounded, so a read that keeps the lock fails instead of hanging).
  auto lets_others_run = [&](const char* method, const char* args) {
    const long start = ticks();
    for (int i = 0; i < 20000; ++i) {
      call(method, args);
      if (ticks() != start) return true;
    }
    return false;
  };
  const bool query_released = lets_others_run("query_scalar", "ne_args");
  const bool in_released = lets_others_run("query_scalar", "in_args");
  const bool get_released = lets_others_run("get_by_anchor", "get_args");
  stop_spinner();
  EXPECT_EQ(after_held, before);
  EXPECT_TRUE(query_released);
  EXPECT_TRUE(in_released);
  EXPECT_TRUE(get_released);
}

}  // namespace point_reads_test
}  // namespace kelvora
