// A committed append to an embedding field with the default index on a
// directory store: its many small objects are written concurrently, and every
// one of them (data and directory entry) is durable before the Ref moves; a
// fresh handle on the store reads every vector back through verified reads.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/posix_file.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/batch.h"
#include "dataset/iter/stream.h"
#include "dataset/publisher.h"
#include "dataset/sample.h"

namespace kelvora {
namespace default_index_durability_test {

namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {7, 6, 0, 8, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint32_t kDim = 8;
constexpr size_t kVectors = 300;

struct SyncEvent {
  std::string path;
  bool data_only;
};
std::mutex g_mutex;
std::vector<SyncEvent> g_events;

void record_sync(int fd, bool data_only) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  std::lock_guard lock(g_mutex);
  g_events.push_back({n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?", data_only});
}

std::set<std::string> entries_under(const fsys::path& root, bool directories) {
  std::set<std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    const std::string rel = fsys::relative(e.path(), root).string();
    if (rel.starts_with(FsConnector::kLockDirName)) continue;
    if (directories ? e.is_directory() : e.is_regular_file()) out.insert(rel);
  }
  return out;
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

TEST(DefaultIndexAppend, EveryObjectIsDurableBeforeTheRefMovesAndReadsBackVerified) {
  std::string dir = (fsys::temp_directory_path() / "kelvora-default-index-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string canonical = fsys::canonical(dir).string();
  auto at = [&](const std::string& rel) { return rel.empty() ? canonical : canonical + "/" + rel; };

  Schema schema;
  FieldKind::Embedding e;
  e.dim = kDim;
  e.algorithm = "kelvora.lsh-cosine";
  ASSERT_TRUE(schema.add_field({"e", true, e}).has_value());
  auto made = Dataset::create("main", schema, FsConnector::open_root(dir).value(), kNonce, Publisher::core_package());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const std::set<std::string> files_before = entries_under(dir, false);
  const std::set<std::string> dirs_before = entries_under(dir, true);

  std::map<uint64_t, std::vector<float>> appended;
  std::vector<Sample> samples(kVectors);
  uint64_t x = 76;
  for (size_t i = 0; i < kVectors; ++i) {
    std::vector<float> v(kDim);
    for (float& c : v) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<float>(static_cast<int64_t>(x >> 40) - (int64_t{1} << 23)) / 1e6F;
    }
    samples[i].anchor = 1000 * (i + 1);
    appended.emplace(*samples[i].anchor, v);
    samples[i].fields.emplace("e", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(v)});
  }
  {
    std::lock_guard lock(g_mutex);
    g_events.clear();
  }
  posix::set_sync_observer(record_sync);
  Runtime runtime(4);
  auto done = runtime.block_on([&] { return (*made)->append(std::move(samples)); });
  posix::set_sync_observer(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  made->reset();

  std::vector<SyncEvent> events;
  {
    std::lock_guard lock(g_mutex);
    events = std::move(g_events);
  }
  // The Ref moves by renaming a temporary file that is synced first.
  size_t ref_sync = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].data_only && events[i].path.starts_with(at("refs/main.tmp-"))) ref_sync = i;
  }
  ASSERT_LT(ref_sync, events.size()) << "the Ref's move was not synced";

  // Each new file: its data synced (as itself or as its temporary file),
  // then its directory, all before the Ref's sync.
  size_t checked = 0;
  for (const std::string& rel : entries_under(dir, false)) {
    if (files_before.contains(rel) || rel == "refs/main") continue;
    SCOPED_TRACE(rel);
    size_t data = events.size();
    for (size_t i = 0; i < ref_sync && data == events.size(); ++i) {
      if (events[i].data_only && (events[i].path == at(rel) || events[i].path.starts_with(at(rel) + ".tmp-"))) data = i;
    }
    ASSERT_LT(data, ref_sync) << "data not synced before the Ref moved";
    bool entry = false;
    for (size_t i = data + 1; i < ref_sync && !entry; ++i) {
      entry = !events[i].data_only && events[i].path == at(parent_of(rel));
    }
    EXPECT_TRUE(entry) << "directory not synced between the data and the Ref's move";
    ++checked;
  }
  // Buckets and their outboards, the index pages, the Track and the Manifest.
  EXPECT_GT(checked, kVectors);
  // Each new directory's own entry, in its parent.
  for (const std::string& rel : entries_under(dir, true)) {
    if (dirs_before.contains(rel)) continue;
    SCOPED_TRACE(rel);
    bool entry = false;
    for (size_t i = 0; i < ref_sync && !entry; ++i) {
      entry = !events[i].data_only && events[i].path == at(parent_of(rel));
    }
    EXPECT_TRUE(entry) << "new directory's parent not synced before the Ref moved";
  }

  // A fresh connector and handle read every vector back.
  auto reopened = Dataset::open("main", std::nullopt, FsConnector::open_root(dir).value());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  std::shared_ptr<const Dataset> ds = std::move(*reopened);
  auto batches = runtime.block_on([&] {
    return iter::collect(
        Dataset::iter_stream(ds, Filter::time_range(0, 1000 * (kVectors + 1)), 64, std::nullopt));
  });
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::map<uint64_t, std::vector<float>> read;
  for (const Batch& b : *batches) {
    const Column& column = b.columns.at("e");
    for (size_t i = 0; i < b.anchors.size(); ++i) {
      ASSERT_TRUE(column[i].has_value());
      read.emplace(b.anchors[i], column[i]->get<CellValue::Vector>()->values);
    }
  }
  EXPECT_EQ(read, appended);
  fsys::remove_all(dir);
}

}  // namespace default_index_durability_test
}  // namespace kelvora
