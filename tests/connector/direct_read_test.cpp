// Reads into the caller's memory and untagged whole reads answer as the plain
// operations do: straight from the local-directory store, through the plain
// operations on any other connector.
#include "connector/direct_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"

namespace kelvora {
namespace direct_read_test {

namespace fsys = std::filesystem;

// The bool parameter picks the store: true gives an FsConnector over a fresh temporary directory,
// false a MemoryConnector. Each TEST_P body therefore runs once per store and must not depend on
// which one it got.
class DirectReadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // mkdtemp replaces the XXXXXX in place, so it needs a mutable string. dir_ is set only once
      // it succeeded, which keeps TearDown from removing a directory that was not made here.
      std::string tmpl = (fsys::temp_directory_path() / "kelvora-direct-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      store = FsConnector::open_root(dir_).value();
    } else {
      store = MemoryConnector::create();
    }
    for (const auto& [path, text] : {std::pair{"ten", "0123456789"}, std::pair{"empty", ""}}) {
      ASSERT_TRUE(store->put(path, Bytes::copy_from(std::string_view(text)), {}).has_value());
    }
  }
  void TearDown() override {
    // dir_ stays empty for the memory store, which leaves nothing on disk.
    if (!dir_.empty()) fsys::remove_all(dir_);
  }

  std::shared_ptr<Connector> store;

 private:
  std::string dir_;
};

// Every case against the ranged get of the same range: the same error, or its
// bytes laid over the parts in order with the bytes past them untouched.
TEST_P(DirectReadTest, ReadsIntoPartsAsTheRangedGet) {
  struct Case {
    std::string path;
    uint64_t start;
    std::vector<size_t> parts;
  };
  // The ranges end inside, at and past the ten bytes, start at the end, or are empty (no parts).
  // The zero-length part in {2, 0, 5} must be stepped over without losing a byte.
  const std::vector<Case> cases = {
      {"ten", 0, {10}},      {"ten", 1, {2, 0, 5}}, {"ten", 9, {1}},     {"ten", 7, {2, 4}},
      {"ten", 10, {1}},      {"ten", 3, {}},        {"empty", 0, {1}},   {"missing", 0, {4}},
      {"ten", 2, {3, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + std::to_string(c.start) + " over " + std::to_string(c.parts.size()));
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::span<uint8_t>> parts;
    uint64_t total = 0;
    // '#' occurs in neither stored text, so a byte that was not written can be told from one that
    // was.
    for (size_t n : c.parts) buffers.emplace_back(n, uint8_t{'#'});
    for (auto& b : buffers) parts.emplace_back(b);
    for (size_t n : c.parts) total += n;
    auto got = direct_read::get_into(*store, c.path, c.start, parts);
    auto ranged = store->get(c.path, ByteRange{c.start, c.start + total});
    // An assertion, because the lines below read the error or the value of both results.
    ASSERT_EQ(got.has_value(), ranged.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), ranged.error());
      continue;
    }
    // For "ten" from 7 over {2, 4} the range is 7 to 13, but only three bytes exist: got is 3,
    // laid is "789###", and the last 6 - 3 = 3 bytes must still be '#'.
    std::string laid;
    for (const auto& b : buffers) laid.append(b.begin(), b.end());
    EXPECT_EQ(*got, ranged->bytes.size());
    EXPECT_EQ(laid.substr(0, *got), ranged->bytes.as_string_view());
    EXPECT_EQ(laid.substr(*got), std::string(total - *got, '#'));
  }
}

TEST_P(DirectReadTest, WholeReadsAnswerAsBoundedReads) {
  // The limits sit on the boundary: 10 just admits the ten bytes, 9 is one too few, and 0 still
  // admits the empty object.
  for (const auto& [path, limit] : {std::pair{"ten", 10}, std::pair{"ten", 9}, std::pair{"empty", 0},
                                     std::pair{"missing", 5}}) {
    SCOPED_TRACE(std::string(path) + " " + std::to_string(limit));
    auto got = direct_read::get_all(*store, path, limit);
    auto bounded = store->get_bounded(path, limit);
    ASSERT_EQ(got.has_value(), bounded.has_value());
    if (got) {
      EXPECT_EQ(got->as_string_view(), bounded->bytes.as_string_view());
    } else {
      EXPECT_EQ(got.error(), bounded.error());
    }
  }
}

// The returned name becomes the suffix of each test's name, so it must be unique and hold only
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Stores, DirectReadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fs" : "Memory"; });

}  // namespace direct_read_test
}  // namespace kelvora
