// The collector's sweep over a scripted store: the paging checks, the
// classification of keys (only the store's own key shapes are ever
// candidates), the age test against the cut-off, dry and destructive runs,
// failed HEADs and deletes, shards and chunks.
#include "dataset/gc/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/lineage_fixture.h"

namespace kelvora {
namespace sweep_test {

using test::hash_of;

// A store that serves scripted listing pages in order, answers HEADs from a
// table of modification times (absent: not found) and records each HEAD and
// DELETE, failing the deletes of chosen keys.
class ScriptedStore final : public Connector {
 public:
  // Handed out one per list_after() call, in order. An element may also be an error, which lets a
  // case script a failed page request.
  std::vector<Result<ListPage, ConnectorError>> pages;
  // Only a key missing from the map answers not found. A key mapped to nullopt would still give a
  // head, but one without a modification time.
  std::map<std::string, std::optional<uint64_t>> times;
  std::set<std::string> failing_deletes;

  Result<PutOutcome, ConnectorError> put(std::string_view, Bytes, const PutPrecondition&) override {
    return std::unexpected(ConnectorError::not_supported("put"));
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange>) override {
    return std::unexpected(ConnectorError::not_found(std::string(path)));
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    record("head", path);
    const auto it = times.find(std::string(path));
    if (it == times.end()) return std::unexpected(ConnectorError::not_found(std::string(path)));
    return ObjectHead{std::nullopt, it->second, std::nullopt};
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view) override {
    return std::unexpected(ConnectorError::not_supported("list"));
  }
  Result<ListPage, ConnectorError> list_after(std::string_view prefix,
                                              const std::optional<ListCursor>& cursor) override {
    EXPECT_EQ(prefix, "");
    cursors.push_back(cursor ? cursor->key() : std::string("-"));
    // Running past the script returns an error rather than reading beyond the vector, so a sweep
    // that asks for one page too many ends with a stop text and fails the tests that expect
    // nullopt.
    if (served == pages.size()) return std::unexpected(ConnectorError::backend("no more pages scripted"));
    return pages[served++];
  }
  ConnectorResult delete_(std::string_view path) override {
    // Recorded before the outcome is decided, so runs() counts failed attempts too, while
    // deleted() filters them out again through failing_deletes.
    record("delete", path);
    if (failing_deletes.contains(std::string(path))) return std::unexpected(ConnectorError::backend("boom"));
    return {};
  }

  // Operations in call order, runs of one operation joined: "head×1000".
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string last;
    size_t n = 0;
    for (const auto& [op, path] : calls) {
      // The comma makes the reset of n part of the if. The finished run has to be pushed before
      // last is overwritten below, and n > 0 keeps the very first call from pushing an empty run.
      if (op != last && n > 0) out.push_back(last + "x" + std::to_string(n)), n = 0;
      last = op;
      ++n;
    }
    if (n > 0) out.push_back(last + "x" + std::to_string(n));
    return out;
  }
  std::vector<std::string> deleted() const {
    std::vector<std::string> out;
    for (const auto& [op, path] : calls) {
      // Success is worked out here from failing_deletes rather than stored with the call, so that
      // set must stay unchanged between the sweep and this check.
      if (op == "delete" && !failing_deletes.contains(path)) out.push_back(path);
    }
    return out;
  }

  // Written under mutex_ by record(), but read without it by runs() and deleted(), so those two
  // are for use after sweep() has returned.
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> cursors;

 private:
  void record(std::string_view op, std::string_view path) {
    std::lock_guard lock(mutex_);
    calls.emplace_back(std::string(op), std::string(path));
  }
  size_t served = 0;
  std::mutex mutex_;
};

// Leaves paged and next at their defaults, which the sweep reports as mode "whole".
ListPage whole(std::vector<std::string> keys) {
  ListPage page;
  for (std::string& k : keys) page.entries.push_back(ListEntry{std::nullopt, std::move(k), std::nullopt});
  return page;
}
// next is given separately from the keys instead of being taken from the last one, so a case can
// script a cursor that does not match its page.
ListPage keyset(std::vector<std::string> keys, std::optional<std::string> next) {
  ListPage page = whole(std::move(keys));
  page.paged = true;
  if (next) page.next = ListCursor::create("", *next).value();
  return page;
}

const std::string kTimeline = hash_of("timeline").to_base32();
std::string key(std::string_view prefix, std::string_view name) { return std::string(prefix) + hash_of(name).to_base32(); }

// The cases fill this by position and ten fields share one type, so a swapped pair still compiles.
// Keep this order in step with counted() and every case row. The temp_* counters and
// skipped_other_shard are not carried over, so the table checks nothing about them.
struct Expect {
  uint64_t listed, live, skipped_refs, skipped_non_hash, head_candidates, head_unknown, skipped_recent, deletable,
      deleted, delete_errors;
  std::string_view mode;
  friend bool operator==(const Expect&, const Expect&) = default;
};
Expect counted(const gc::SweepCounters& c) {
  return Expect{c.listed,         c.live,           c.skipped_refs, c.skipped_non_hash, c.head_candidates,
                c.head_unknown,   c.skipped_recent, c.deletable,    c.deleted,          c.delete_errors,
                c.listing_mode_text()};
}
// GoogleTest picks this up to print both sides when EXPECT_EQ fails; without it a mismatch would
// show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Expect& e) {
  return os << "listed=" << e.listed << " live=" << e.live << " refs=" << e.skipped_refs
            << " non_hash=" << e.skipped_non_hash << " candidates=" << e.head_candidates
            << " unknown=" << e.head_unknown << " recent=" << e.skipped_recent << " deletable=" << e.deletable
            << " deleted=" << e.deleted << " errors=" << e.delete_errors << " mode=" << e.mode;
}

TEST(GcSweep, EdgeCases) {
  const std::string live = key("manifests/", "live");
  const std::string old = key("tombstones/", "old");
  const std::string at_cut = key("graph-index/", "at cut");
  const std::string recent = key(kTimeline + "/image.jpeg/track/", "recent");
  const std::string unknown = key(kTimeline + "/image.jpeg/", "constant");
  const std::string outboard = key("bao-outboard/", "outboard");
  MultihashSet reachable;
  // Only the hash is marked, with no prefix: the sweep has to recover it from the key
  // "manifests/<hash>" to see that the object is live.
  reachable.insert(hash_of("live"));
  // With a cut-off of 100, the entry at 100 is old enough to go and the one at 101 is not. unknown
  // is left out so that its HEAD answers not found; live is left out because a marked key is never
  // a HEAD candidate.
  const std::map<std::string, std::optional<uint64_t>> times = {
      {old, 50}, {at_cut, 100}, {recent, 101}, {outboard, 10}};

  struct Case {
    std::string name;
    std::vector<Result<ListPage, ConnectorError>> pages;
    bool dry_run;
    // The exact text sweep() returns when it gives up on the listing, or nullopt when it reaches
    // the end.
    std::optional<std::string> stop;
    Expect expect;
    std::vector<std::string> deleted;
  };
  // In the first case the nine keys split into one marked, two refs, one non-hash and five
  // candidates. Of the five, one has no time, one is too recent and three are deletable. live is
  // 2, not 1, because an object whose HEAD fails is counted there as well as in head_unknown.
  // Rejected pages leave every counter untouched: the page check comes before any of its keys is
  // counted, so even old, aged 50, survives under a bad cursor.
  const std::vector<Case> cases = {
      {"one whole page",
       {whole({"refs/heads/main", "federation-refs/f", live, old, at_cut, recent, unknown, outboard, "README"})},
       false,
       std::nullopt,
       {9, 2, 2, 1, 5, 1, 1, 3, 3, 0, "whole"},
       {old, at_cut, outboard}},
      {"a dry run deletes nothing", {whole({old, at_cut})}, true, std::nullopt, {2, 0, 0, 0, 2, 0, 0, 2, 0, 0, "whole"},
       {}},
      {"a whole page with next", {[] {
         ListPage p = whole({}); p.next = ListCursor::create("", "x").value(); return p; }()},
       false,
       "a whole listing must be a single page without a cursor",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "none"},
       {}},
      {"a mode change keeps the first page's deletes",
       {keyset({old}, old), whole({at_cut})},
       false,
       "listing changed paging mode mid-way (Some(Keyset) then Whole)",
       {1, 0, 0, 0, 1, 0, 0, 1, 1, 0, "keyset"},
       {old}},
      {"a keyset page repeating the last key",
       {keyset({at_cut}, at_cut), keyset({at_cut, old}, std::nullopt)},
       false,
       "keyset page out of order: `" + at_cut + "` does not sort after `" + at_cut + "`",
       {1, 0, 0, 0, 1, 0, 0, 1, 1, 0, "keyset"},
       {at_cut}},
      {"an empty keyset page with next",
       {keyset({}, "x")},
       false,
       "keyset cursor does not resume after its own page's last key",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "none"},
       {}},
      {"a keyset cursor elsewhere",
       {keyset({old}, "other")},
       false,
       "keyset cursor does not resume after its own page's last key",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "none"},
       {}},
      {"an empty keyset page ends the listing",
       {keyset({at_cut}, at_cut), keyset({}, std::nullopt)},
       false,
       std::nullopt,
       {1, 0, 0, 0, 1, 0, 0, 1, 1, 0, "keyset"},
       {at_cut}},
      {"a failed page request",
       {std::unexpected(ConnectorError::transient("slow down"))},
       false,
       "listing failed: backend transient error: slow down",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "none"},
       {}},
      // Only the store's own key shapes are candidates: another store nested
      // under the root, point-read index pages and malformed Track keys stay.
      {"keys of no family of the store",
       {whole({"backup/" + old, "pkindex/" + hash_of("page").to_base32(), key(kTimeline + "/image.jpeg/nope/", "x"),
               key(kTimeline + "/Bad Modality/track/", "x"), key("manifests/index/", "old index"),
               std::string(53, 'd'), key("", "bare")})},
       false,
       std::nullopt,
       {7, 1, 0, 6, 1, 1, 0, 0, 0, 0, "whole"},
       {}},
  };
  for (const Case& c : cases) {
    // A new store per case, since the position in the script and the recorded calls would
    // otherwise carry over.
    auto store = std::make_shared<ScriptedStore>();
    store->pages = c.pages;
    store->times = times;
    gc::SweepCounters counters;
    std::vector<std::string> lines;
    // Cut-off 100, the dry-run flag, then shard 0 of 1, which takes in every key.
    const gc::SweepSettings settings{100, c.dry_run, 0, 1};
    const std::optional<std::string> stop =
        gc::sweep(store, reachable, settings, counters, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(stop, c.stop) << c.name;
    EXPECT_EQ(counted(counters), c.expect) << c.name;
    std::vector<std::string> deleted = store->deleted();
    // Both sides are sorted because the order of deletes within a chunk is not part of what is
    // checked here, and the order of the keys depends on their hashes.
    std::sort(deleted.begin(), deleted.end());
    std::vector<std::string> want = c.deleted;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deleted, want) << c.name;
    // A stop is handed back as the return value and not logged, so even the cases that end early
    // must leave this empty.
    EXPECT_TRUE(lines.empty()) << c.name;
  }
}

// Temporary files of interrupted writes, a Ref's or an object's, are aged
// like objects: at or before the cut-off they go (or are counted in a dry
// run), younger ones stay. Look-alikes of another shape are never touched.
TEST(GcSweep, TemporaryFilesOfInterruptedWritesAreAgedAndSwept) {
  const std::string etag = hash_of("body").to_base32();
  // Builds the full shape, stem, ".tmp-", an address and a tail of two numbers, as in
  // "refs/main.tmp-<hash>-41-3". The look-alikes below each break one part of it.
  auto temp = [&](std::string_view stem, std::string_view tail) { return std::string(stem) + ".tmp-" + etag + std::string(tail); };
  const std::string ref_old = temp("refs/main", "-41-3");
  const std::string object_at_cut = temp(key("manifests/", "m"), "-41-4");
  const std::string recent = temp(key("tombstones/", "t"), "-7-0");
  const std::string gone = temp("federation-refs/f", "-7-1");
  const std::vector<std::string> look_alikes = {
      "refs/main.tmp-" + hash_of("x").to_base32().substr(1) + "-1-2",  // no address
      temp("refs/heads/x", "-1"),                                      // one number
      temp("refs/heads/x", "-1-2x"),
      temp("tombstones/", "-1-2"),                                     // no stem
      temp("notes", "--2"),
  };
  std::vector<std::string> keys = {ref_old, object_at_cut, recent, gone};
  keys.insert(keys.end(), look_alikes.begin(), look_alikes.end());
  std::map<std::string, std::optional<uint64_t>> times = {{ref_old, 50}, {object_at_cut, 100}, {recent, 101}};
  // Time 1 is far before the cut-off, so only their shape can save these keys, not their age.
  for (const std::string& k : look_alikes) times[k] = 1;

  for (const bool dry_run : {true, false}) {
    auto store = std::make_shared<ScriptedStore>();
    store->pages = {whole(keys)};
    store->times = times;
    gc::SweepCounters c;
    ASSERT_EQ(gc::sweep(store, MultihashSet{}, {100, dry_run, 0, 1}, c, [](std::string_view) {}), std::nullopt);
    EXPECT_EQ(c.listed, keys.size());
    // Counted in both runs: ref_old at 50 and object_at_cut at 100. Only temp_deleted tells a dry
    // run from a real one.
    EXPECT_EQ(c.temp_old, 2U);
    EXPECT_EQ(c.temp_recent, 1U);
    EXPECT_EQ(c.temp_deleted, dry_run ? 0U : 2U);
    EXPECT_EQ(c.head_unknown, 1U) << "the file published or removed by its writer meanwhile";
    // A look-alike falls back to the class of its prefix: the three under refs/ count as refs, the
    // other two as non-hash.
    EXPECT_EQ(c.skipped_refs, 3U);
    EXPECT_EQ(c.skipped_non_hash, 2U);
    // The counters are unsigned, so a zero sum means each is zero: temporary files never enter the
    // object counters. That includes live, although an object with a failed HEAD would be counted
    // there.
    EXPECT_EQ(c.head_candidates + c.deletable + c.deleted + c.live + c.skipped_recent, 0U);
    std::vector<std::string> deleted = store->deleted();
    std::sort(deleted.begin(), deleted.end());
    const std::vector<std::string> want =
        dry_run ? std::vector<std::string>{} : std::vector<std::string>{object_at_cut, ref_old};
    EXPECT_EQ(deleted, want);
  }
  // A temporary file belongs to the shard of its etag.
  const uint32_t own = gc::in_shard(hash_of("body"), 0, 2) ? 0 : 1;
  // own comes from the hash of "body", the address inside the temporary name, not from
  // "refs/main". One shard must delete the file and the other must count it as skipped, so two
  // sweeps running side by side do not both take it.
  for (const uint32_t shard : {0U, 1U}) {
    auto store = std::make_shared<ScriptedStore>();
    store->pages = {whole({ref_old})};
    store->times = times;
    gc::SweepCounters c;
    ASSERT_EQ(gc::sweep(store, MultihashSet{}, {100, false, shard, 2}, c, [](std::string_view) {}), std::nullopt);
    EXPECT_EQ(c.temp_deleted, shard == own ? 1U : 0U);
    EXPECT_EQ(c.skipped_other_shard, shard == own ? 0U : 1U);
  }
}

TEST(GcSweep, FailedDeletesAreCountedChunksAndShardsRespected) {
  // A failed delete is reported and counted, and the sweep goes on.
  {
    auto store = std::make_shared<ScriptedStore>();
    const std::string a = key("tombstones/", "a");
    const std::string b = key("tombstones/", "b");
    store->pages = {whole({a, b})};
    store->times = {{a, 1}, {b, 1}};
    store->failing_deletes = {a};
    gc::SweepCounters counters;
    std::vector<std::string> lines;
    // The return value stays nullopt: a failed delete is logged and counted but does not stop the
    // sweep, so b is still deleted after a fails.
    EXPECT_EQ(gc::sweep(store, MultihashSet{}, {100, false, 0, 1}, counters,
                        [&](std::string_view l) { lines.emplace_back(l); }),
              std::nullopt);
    EXPECT_EQ(counters.deleted, 1U);
    EXPECT_EQ(counters.delete_errors, 1U);
    EXPECT_EQ(lines, std::vector<std::string>{"[gc]   delete failed: " + a + ": backend error: boom"});
  }
  // 2,500 entries on one page: HEADs and deletes in chunks of 1000.
  {
    auto store = std::make_shared<ScriptedStore>();
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) {
      keys.push_back(key("tombstones/", "k" + std::to_string(i)));
      store->times[keys.back()] = 1;
    }
    store->pages = {whole(keys)};
    gc::SweepCounters counters;
    ASSERT_EQ(gc::sweep(store, MultihashSet{}, {100, false, 0, 1}, counters, [](std::string_view) {}), std::nullopt);
    // Each chunk is deleted before the next one gets its HEADs, giving 1000, 1000 and 500. Sending
    // all HEADs first would show up here as a single run of 2500.
    EXPECT_EQ(store->runs(), (std::vector<std::string>{"headx1000", "deletex1000", "headx1000", "deletex1000",
                                                       "headx500", "deletex500"}));
    EXPECT_EQ(counters.deleted, 2500U);
  }
  // Two shards split the unmarked objects between them.
  {
    std::vector<std::string> keys;
    std::map<std::string, std::optional<uint64_t>> times;
    uint64_t in_first = 0;
    for (int i = 0; i < 64; ++i) {
      keys.push_back(key("tombstones/", "s" + std::to_string(i)));
      times[keys.back()] = 1;
      // in_shard() adds 0 or 1, so this ends as the number of keys that belong to shard 0 of 2.
      in_first += gc::in_shard(hash_of("s" + std::to_string(i)), 0, 2);
    }
    // If one shard held all 64 keys, the checks below would pass without showing any split.
    ASSERT_GT(in_first, 0U);
    ASSERT_LT(in_first, 64U);
    uint64_t swept = 0;
    for (uint32_t shard : {0U, 1U}) {
      auto store = std::make_shared<ScriptedStore>();
      store->pages = {whole(keys)};
      store->times = times;
      gc::SweepCounters counters;
      // A dry run is enough, as deletable is counted either way. Both shards get the full listing
      // and sort out their own keys from it.
      ASSERT_EQ(gc::sweep(store, MultihashSet{}, {100, true, shard, 2}, counters, [](std::string_view) {}),
                std::nullopt);
      // Each shard accounts for all 64 keys: with 30 in the first, shard 0 would report 30
      // deletable and 34 skipped, and shard 1 the reverse.
      EXPECT_EQ(counters.deletable + counters.skipped_other_shard, 64U);
      EXPECT_EQ(counters.deletable, shard == 0 ? in_first : 64 - in_first);
      swept += counters.deletable;
    }
    // Together the shards cover every key exactly once, with none left over and none taken twice.
    EXPECT_EQ(swept, 64U);
  }
}

}  // namespace sweep_test
}  // namespace kelvora
