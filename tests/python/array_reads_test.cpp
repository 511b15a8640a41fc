// Typed-array item reads through the Python entries over a store where
// another writer deleted anchors (the Python surface cannot delete yet).
#include <gtest/gtest.h>

#include "connector/fs.h"
#include "support/python_store_fixture.h"
#include "support/tombstone_publish.h"

namespace kelvora {
namespace array_reads_test {

using ArrayReads = test::PythonStoreTest;

TEST_F(ArrayReads, TombstonedAnchorsReadAsNoneAndAreStillAudited) {
  ASSERT_EQ(run("s = Schema()\n"
                "s.add_array('arr', 'u8', [2], required=False)\n"
                "s.add_array('pts', 'u8', [1], track_kind='continuous', object_kind='time-batch', required=False)\n"
                "d = Dataset.create('main', s, backend)\n"
                "d.append_many([{'_anchor': a, 'arr': bytes([a, a]), 'pts': bytes([a])} for a in (1, 2, 3)])\n"),
            "");
  auto fs = FsConnector::open_root(dir_).value();
  test::publish_deletes_elsewhere(fs, *fs, "main", {2, 3, 9});
  // The handle opened before the delete reads the version it holds.
  EXPECT_EQ(run("assert d.get_array_item_bytes('arr', 2) == b'\\x02\\x02'\n"), "");
  EXPECT_EQ(run("after = Dataset.open('main', backend=backend)\n"
                "for f, a, want in [('arr', 1, b'\\x01\\x01'), ('arr', 2, None), ('arr', 3, None), ('arr', 9, None),\n"
                "                   ('pts', 1, b'\\x01'), ('pts', 2, None), ('pts', 3, None)]:\n"
                "    got = after.get_array_item_bytes(f, a)\n"
                "    assert got == want, (f, a, got)\n"
                "assert (after.audit_array_field('arr'), after.audit_array_field('pts')) == (3, 3)\n"),
            "");
}

}  // namespace array_reads_test
}  // namespace kelvora
