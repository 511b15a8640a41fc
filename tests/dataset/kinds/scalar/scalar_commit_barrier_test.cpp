// A second committed append into an indexed scalar field on a directory
// store: every object it writes has its data synced while its name is still
// absent, all of them behind one barrier before any gets its name; each
// directory is synced between the data and the Ref's move. A writer killed
// at any sync of that commit leaves a store that opens on a whole state,
// and the append run again succeeds.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <limits>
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
#include "dataset/gc/run.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/publisher.h"
#include "dataset/sample.h"

namespace kelvora {
namespace scalar_commit_barrier_test {

namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {5, 1, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
constexpr size_t kRows = 600;

struct SyncEvent {
  std::string path;
  bool data_only;
  bool target_existed;  // for a temporary file: whether its final name existed then
};
std::mutex g_mutex;
std::vector<SyncEvent> g_events;

void record_sync(int fd, bool data_only) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  bool existed = false;
  if (const size_t t = path.find(".tmp-"); t != std::string::npos) existed = fsys::exists(path.substr(0, t));
  std::lock_guard lock(g_mutex);
  g_events.push_back({path, data_only, existed});
}

std::atomic<int> g_kill_countdown{0};
void kill_at_countdown(int, bool) {
  if (g_kill_countdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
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

// Rows [first, first + kRows) of field f, with scattered values so that the
// second batch lands all over the first one's B-tree.
std::vector<Sample> rows(size_t first) {
  std::vector<Sample> out(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    const uint64_t x = (first + i) * 2654435761ULL % 1000003ULL;
    out[i].anchor = 1000 * (first + i + 1);
    out[i].fields.emplace("f", SampleValue::Scalar{ScalarValue::Float{static_cast<double>(x) / 7.0}});
  }
  return out;
}

class ScalarCommitBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fsys::temp_directory_path() / "kelvora-scalar-barrier-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    canonical = fsys::canonical(dir).string();
    Schema schema;
    ASSERT_TRUE(schema.add_field({"f", true, FieldKind::Scalar{ScalarType::Float}}).has_value());
    auto made = Dataset::create("main", schema, FsConnector::open_root(dir).value(), kNonce, Publisher::core_package());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    auto first = runtime.block_on([&] { return (*made)->append(rows(0)); });
    ASSERT_TRUE(first.has_value()) << first.error().display();
  }
  void TearDown() override { fsys::remove_all(dir); }

  std::string at(const std::string& rel) const { return rel.empty() ? canonical : canonical + "/" + rel; }

  // The second append on a fresh handle.
  Result<uint64_t, DatasetError> append_second() {
    auto ds = Dataset::open("main", std::nullopt, FsConnector::open_root(dir).value());
    if (!ds) return std::unexpected(std::move(ds.error()));
    return runtime.block_on([&] { return (*ds)->append(rows(kRows)); });
  }

  // The anchors of f, read through a fresh handle from its B-tree pages and
  // bucket anchor lists.
  std::set<uint64_t> anchors_read() {
    auto reopened = Dataset::open("main", std::nullopt, FsConnector::open_root(dir).value());
    EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
    if (!reopened) return {};
    auto listed = runtime.block_on([&] {
      return iter::list_anchors(**reopened, 0, std::numeric_limits<uint64_t>::max(), FieldNameSet{"f"});
    });
    EXPECT_TRUE(listed.has_value()) << listed.error().display();
    if (!listed) return {};
    return std::set<uint64_t>(listed->begin(), listed->end());
  }

  static std::set<uint64_t> anchors_of(size_t count) {
    std::set<uint64_t> out;
    for (size_t i = 0; i < count; ++i) out.insert(1000 * (i + 1));
    return out;
  }

  Runtime runtime{4};
  std::string dir;
  std::string canonical;
};

TEST_F(ScalarCommitBarrier, EveryObjectIsSyncedBeforeItsNameAndAllBeforeTheRef) {
  const std::set<std::string> files_before = entries_under(dir, false);
  const std::set<std::string> dirs_before = entries_under(dir, true);
  {
    std::lock_guard lock(g_mutex);
    g_events.clear();
  }
  posix::set_sync_observer(record_sync);
  auto done = append_second();
  posix::set_sync_observer(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  std::vector<SyncEvent> events;
  {
    std::lock_guard lock(g_mutex);
    events = std::move(g_events);
  }

  size_t ref_sync = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].data_only && events[i].path.starts_with(at("refs/main.tmp-"))) ref_sync = i;
  }
  ASSERT_LT(ref_sync, events.size()) << "the Ref's move was not synced";
  // No data of a temporary file is synced once its name exists.
  for (size_t i = 0; i < ref_sync; ++i) EXPECT_FALSE(events[i].target_existed) << events[i].path;

  size_t checked = 0;
  size_t last_object_data = 0;
  size_t first_dir = events.size();
  for (size_t i = 0; i < ref_sync; ++i) {
    if (!events[i].data_only && first_dir == events.size()) first_dir = i;
  }
  for (const std::string& rel : entries_under(dir, false)) {
    if (files_before.contains(rel) || rel == "refs/main") continue;
    SCOPED_TRACE(rel);
    size_t data = events.size();
    for (size_t i = 0; i < ref_sync && data == events.size(); ++i) {
      if (events[i].data_only && events[i].path.starts_with(at(rel) + ".tmp-")) data = i;
    }
    ASSERT_LT(data, ref_sync) << "data not synced under a temporary name before the Ref moved";
    last_object_data = std::max(last_object_data, data);
    bool entry = false;
    for (size_t i = data + 1; i < ref_sync && !entry; ++i) {
      entry = !events[i].data_only && events[i].path == at(parent_of(rel));
    }
    EXPECT_TRUE(entry) << "directory not synced between the data and the Ref's move";
    ++checked;
  }
  // The buckets and their outboards, the B-tree pages, the Track, the Manifest.
  EXPECT_GT(checked, 4u);
  // One barrier: the data of every object, the Manifest's too, precedes
  // every directory sync.
  EXPECT_LT(last_object_data, first_dir);
  for (const std::string& rel : entries_under(dir, true)) {
    if (dirs_before.contains(rel)) continue;
    SCOPED_TRACE(rel);
    bool entry = false;
    for (size_t i = 0; i < ref_sync && !entry; ++i) entry = !events[i].data_only && events[i].path == at(parent_of(rel));
    EXPECT_TRUE(entry) << "new directory's parent not synced before the Ref moved";
  }
  EXPECT_EQ(anchors_read(), anchors_of(2 * kRows));
}

TEST_F(ScalarCommitBarrier, KilledAtAnySyncOfTheCommitLeavesAWholeStateAndTheAppendRunsAgain) {
  // The syncs of one such commit, counted on a copy of the store.
  size_t total = 0;
  {
    const std::string copy = dir + "-count";
    fsys::copy(dir, copy, fsys::copy_options::recursive);
    {
      std::lock_guard lock(g_mutex);
      g_events.clear();
    }
    posix::set_sync_observer(record_sync);
    auto ds = Dataset::open("main", std::nullopt, FsConnector::open_root(copy).value());
    ASSERT_TRUE(ds.has_value());
    auto done = runtime.block_on([&] { return (*ds)->append(rows(kRows)); });
    posix::set_sync_observer(nullptr);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    std::lock_guard lock(g_mutex);
    total = g_events.size();
    fsys::remove_all(copy);
  }
  ASSERT_GT(total, 8u);

  const std::string pristine = dir + "-pristine";
  fsys::copy(dir, pristine, fsys::copy_options::recursive);
  const std::set<std::string> files_before = entries_under(dir, false);
  size_t unnamed_seen = 0;
  // The first, middle and last syncs of the data, the first directory sync
  // after them, and the last few: the Manifest's and the Ref's.
  const std::set<size_t> points = {1, total / 4, total / 2, total - 4, total - 3, total - 2, total - 1, total};
  for (const size_t k : points) {
    SCOPED_TRACE("killed at sync " + std::to_string(k) + " of " + std::to_string(total));
    fsys::remove_all(dir);
    fsys::copy(pristine, dir, fsys::copy_options::recursive);
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_kill_countdown = static_cast<int>(k);
      posix::set_sync_observer(kill_at_countdown);
      Runtime child(4);
      auto ds = Dataset::open("main", std::nullopt, FsConnector::open_root(dir).value());
      if (!ds) ::_exit(2);
      auto done = child.block_on([&] { return (*ds)->append(rows(kRows)); });
      ::_exit(done ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;

    // Whole: the first batch alone, or both.
    const std::set<uint64_t> seen = anchors_read();
    EXPECT_TRUE(seen == anchors_of(kRows) || seen == anchors_of(2 * kRows)) << seen.size();
    // A Manifest the kill left without its Ref names nothing, and gc takes it.
    std::set<std::string> unnamed;
    for (const std::string& rel : entries_under(dir, false)) {
      if (rel.starts_with("manifests/") && !files_before.contains(rel)) unnamed.insert(rel);
    }
    if (seen == anchors_of(kRows) && !unnamed.empty()) {
      ++unnamed_seen;
      gc::GcOptions options;
      options.dry_run = false;
      options.writers_paused = true;
      const gc::GcSinks quiet{[](std::string_view) {}, [](std::string_view) {}};
      const gc::GcResult collected =
          runtime.block_on([&] { return gc::run(FsConnector::open_root(dir).value(), options, quiet); });
      EXPECT_TRUE(collected.has_value()) << collected.error().display();
      for (const std::string& rel : unnamed) EXPECT_FALSE(fsys::exists(at(rel))) << rel;
      EXPECT_EQ(anchors_read(), anchors_of(kRows));
    }
    if (seen == anchors_of(kRows)) {
      auto again = append_second();
      ASSERT_TRUE(again.has_value()) << again.error().display();
      EXPECT_EQ(anchors_read(), anchors_of(2 * kRows));
    }
  }
  fsys::remove_all(pristine);
  // Some kill fell after the flush and before the Ref moved.
  EXPECT_GT(unnamed_seen, 0u);
}

}  // namespace scalar_commit_barrier_test
}  // namespace kelvora
