// Appends to a directory store whose disk fills up (writes past the
// process's file-size limit): the append fails, no temporary file stays
// behind, and the dataset reopens with every commit made before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "dataset/dataset.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/publisher.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "support/full_disk.h"

namespace kelvora {
namespace full_disk_test {

namespace fsys = std::filesystem;

// Fixed bytes shared by all cases; each case creates its dataset in a directory of its own.
constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function;
// the same holds for anchor_count.
Schema schema() {
  Schema s;
  EXPECT_TRUE(s.add_field({"n", false, FieldKind::Scalar{ScalarType::Int}}).has_value());
  EXPECT_TRUE(s.add_field({"label", false, FieldKind::Scalar{ScalarType::String}}).has_value());
  return s;
}

// Row i holds n = first + i and a label made from it, so samples(10, 20) gives 20 to 29. The field
// names must match those in schema().
std::vector<Sample> samples(size_t count, int64_t first) {
  std::vector<Sample> out(count);
  for (size_t i = 0; i < count; ++i) {
    const int64_t n = first + static_cast<int64_t>(i);
    out[i].fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(n)});
    out[i].fields.emplace("label", SampleValue::Scalar{ScalarValue::string("row " + std::to_string(n))});
  }
  return out;
}

size_t anchor_count(const Dataset& ds) {
  auto anchors = iter::list_anchors(ds, 0, std::numeric_limits<uint64_t>::max(), std::nullopt);
  // The streamed error() is evaluated only when the check fails, so it is not called on a
  // successful result. A failed listing counts as 0.
  EXPECT_TRUE(anchors.has_value()) << anchors.error().display();
  return anchors ? anchors->size() : 0;
}

// Each case makes three good commits, fails a fourth append under the size limit, then reopens the
// directory by name and by each recorded manifest.
TEST(FullDisk, FailedAppendLeavesNoTemporaryFileAndEarlierCommitsReopen) {
  struct Case {
    const char* name;
    rlim_t limit;     // bytes a file may hold while the disk is "full"
    size_t rows;      // rows of the append that fails
  };
  // Rows grow with the limit because the append fails only if some file it writes outgrows that
  // limit.
  const Case cases[] = {
      {"no object fits", 1, 1},
      {"small objects fit", 512, 200},
      {"most objects fit", 8192, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp replaces the six X characters in place, so the string must be writable and names the
    // real directory only after the call.
    std::string dir = (fsys::temp_directory_path() / "kelvora-full-disk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    {
      auto store = FsConnector::open_root(dir).value();
      auto made = Dataset::create("main", schema(), store, kNonce, Publisher::core_package());
      ASSERT_TRUE(made.has_value()) << made.error().display();
      auto& ds = *made;
      std::vector<Multihash> commits;
      for (int k = 0; k < 3; ++k) {
        auto appended = ds->append(samples(10, 10 * k));
        ASSERT_TRUE(appended.has_value()) << appended.error().display();
        commits.push_back(*ds->view()->current_manifest);
      }
      {
        // The limit lasts as long as this guard; the inner block ends it before the checks and the
        // later append.
        test::FileSizeLimit full(c.limit);
        auto failed = ds->append(samples(c.rows, 1000));
        ASSERT_FALSE(failed.has_value());
        EXPECT_THAT(failed.error().display(), testing::HasSubstr("write tmp: File too large (os error 27)"));
      }
      // Checked before anything is reopened, so the clean-up can only be the failed append's own.
      EXPECT_EQ(test::temporary_files(dir), std::vector<std::string>{});

      // A new connector and dataset read the state back from the directory, not from the object
      // that saw the failure.
      auto reopened = Dataset::open("main", std::nullopt, FsConnector::open_root(dir).value());
      ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
      EXPECT_EQ(*(*reopened)->view()->current_manifest, commits.back());
      for (size_t k = 0; k < commits.size(); ++k) {
        auto at = Dataset::open_by_manifest(commits[k], FsConnector::open_root(dir).value());
        ASSERT_TRUE(at.has_value()) << at.error().display();
        // Commit k holds all rows up to its own append: 10, 20, then 30.
        EXPECT_EQ(anchor_count(**at), 10 * (k + 1)) << k;
      }
      // With room again the store takes the next commit.
      auto again = (*reopened)->append(samples(5, 2000));
      ASSERT_TRUE(again.has_value()) << again.error().display();
      // 30 committed rows plus 5 new ones; any row kept from the failed append would raise the
      // count.
      EXPECT_EQ(anchor_count(**reopened), 35u);
    }
    fsys::remove_all(dir);
  }
}

}  // namespace full_disk_test
}  // namespace kelvora
