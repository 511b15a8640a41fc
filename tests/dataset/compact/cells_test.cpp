// Compaction of named cells under explicit limits, the listing of cell
// entries and the merge of entry subsets, over inline and paged indexes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dataset/compact/paged.h"
#include "dataset/compact/subset.h"
#include "dataset/dataset.h"
#include "support/error_text.h"
#include "support/planted_cells.h"

namespace kelvora {
namespace cells_test {

using test::cell;

constexpr uint64_t kMiB = 1048576;
// Limits far above what these tests use, so a test can lower one field and know that this one
// stopped the run.
constexpr CompactLimits kAmple{1000, 100 * kMiB, 100000, 1ull << 40, 1ull << 40};

// Drops the table id: cell("0") and cell("0", 0) both become "0", so lists are compared by key
// bits alone.
std::vector<std::string> keys(const std::vector<CellId>& cells) {
  std::vector<std::string> out;
  for (const CellId& c : cells) out.push_back(c.key.to_base2());
  return out;
}

// One cell planned at a time, so which reads a limit admits is fixed.
class SerialCells {
 public:
  SerialCells() { ::setenv("KELVORA_COMPACT_PARALLEL_CELLS", "1", 1); }
  ~SerialCells() { ::unsetenv("KELVORA_COMPACT_PARALLEL_CELLS"); }
};

class CellsTest : public test::PlantedCells {
 protected:
  // At the default threshold of 1, two fragments that fit one Bucket are enough for a merge: debt
  // 2 - 1 = 1.
  Result<PagedCompactReport, DatasetError> run(std::vector<CellId> cells, CompactLimits limits = kAmple,
                                               uint32_t threshold = 1) {
    return ds->compact_spatial_cells(modality, std::move(cells), threshold, limits);
  }
  // Reads through the public listing, which works for inline and paged indexes alike. The listing
  // leaves out a cell without entries, so an empty result can stand for an absent cell.
  std::vector<SpatialBucketEntry> cell_entries(const CellId& c) {
    auto listed = ds->spatial_cell_entries(modality, {c}, 1000, 100 * kMiB);
    EXPECT_TRUE(listed.has_value()) << listed.error().display();
    if (!listed || listed->empty()) return {};
    return listed->front().entries;
  }
  // The bytes a compacted chunk of `records` records (and its sidecar) is
  // estimated to write.
  static uint64_t chunk_estimate(uint64_t records) {
    // A Bucket is counted as a 200-byte header plus its records, a sidecar as 128 bytes plus 4 *
    // kDim bytes of floats per record, and each has an outboard of its own.
    const uint64_t bucket = 200 + records * kRecordSize;
    const uint64_t sidecar = 128 + records * 4 * kDim;
    return bucket + compact::outboard_bytes(bucket) + sidecar + compact::outboard_bytes(sidecar);
  }
  // A paged index holding `cells` before 800 filler cells.
  void bind_paged(std::vector<SpatialBucketEntry> cells) {
    // The 800 fillers make the index too large to stay inline. The entries() helper returns an
    // empty list for a paged index, which the assertion relies on.
    std::vector<SpatialBucketEntry> all = filler(800);
    all.insert(all.end(), cells.begin(), cells.end());
    bind(std::move(all));
    ASSERT_TRUE(entries().empty()) << "the index stayed inline";
  }
  // Relies on filler(n + 1) ending in the cell that filler(800) has at position n, so n must stay
  // below 800 to name a cell that bind_paged has bound.
  CellId filler_cell(uint32_t n) { return CellId{filler(n + 1).back().spatial_key, std::nullopt}; }
};

TEST_F(CellsTest, ArgumentsAreRefusedBeforeAnythingIsRead) {
  bind({plant("0", {1}), plant("0", {2})});
  auto with = [](auto edit) {
    CompactLimits l = kAmple;
    edit(l);
    return l;
  };
  // Some cases break two rules at once to fix the order of the checks: cells before threshold,
  // threshold before limits, payload requests before payload bytes. That order decides which
  // message a caller sees.
  struct Case {
    const char* name;
    std::string modality;
    std::vector<CellId> cells;
    uint32_t threshold;
    CompactLimits limits;
    std::string text;
  };
  const std::string op = "compact_spatial_cells: ";
  const Case cases[] = {
      {"no cell before threshold 0", modality, {}, 0, kAmple, op + "name at least one cell"},
      {"threshold 0 before a zero limit", modality, {cell("0")}, 0, with([](auto& l) { l.max_output_bytes = 0; }),
       op + "threshold=0 selects every cell on every run and no run is a no-op (0021); use 1"},
      {"page gets", modality, {cell("0")}, 1, with([](auto& l) { l.max_index_page_gets = 0; }),
       op + "max_index_page_gets must be at least 1"},
      {"page bytes", modality, {cell("0")}, 1, with([](auto& l) { l.max_index_page_bytes = 0; }),
       op + "max_index_page_bytes must be at least 1"},
      {"payload requests before payload bytes", modality, {cell("0")}, 1, with([](auto& l) {
         l.max_payload_read_requests = 0;
         l.max_payload_read_bytes = 0;
       }),
       op + "max_payload_read_requests must be at least 1"},
      {"payload bytes", modality, {cell("0")}, 1, with([](auto& l) { l.max_payload_read_bytes = 0; }),
       op + "max_payload_read_bytes must be at least 1"},
      {"output bytes", modality, {cell("0")}, 1, with([](auto& l) { l.max_output_bytes = 0; }),
       op + "max_output_bytes must be at least 1"},
      {"page bytes under one ceiling", modality, {cell("0")}, 1,
       with([](auto& l) { l.max_index_page_bytes = kMiB - 1; }),
       op + "max_index_page_bytes=1048575 admits no page GET; each is admitted against the 1048576-byte read "
            "ceiling"},
      {"not bucketed", "embedding.f32.dim=4", {cell("0")}, 1, kAmple,
       op + "`embedding.f32.dim=4` is not a bucketed embedding modality"},
      {"table outside a single-table modality", modality, {cell("0", 1)}, 1, kAmple,
       "entry declares table_id=1 in a single-table modality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log has to stay empty, reads included: the arguments are judged without asking the
    // store.
    store->clear();
    auto report = ds->compact_spatial_cells(c.modality, c.cells, c.threshold, c.limits);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(test::error_text(report.error()), c.text);
    EXPECT_TRUE(store->calls().empty());
  }
  // One ceiling of page bytes is enough, and the paged-only form refuses
  // an inline index.
  EXPECT_TRUE(run({cell("0")}, with([](auto& l) { l.max_index_page_bytes = kMiB; })).has_value());
  auto paged_only = ds->compact_paged_cells(modality, {cell("0")}, 1, kAmple);
  ASSERT_FALSE(paged_only.has_value());
  EXPECT_EQ(test::error_text(paged_only.error()),
            "compact_paged_cells: field `e` has an inline index; use Dataset::compact");
}

TEST_F(CellsTest, EveryNamedCellEndsInOneListOfAnInlineRun) {
  // A cell with one small entry has nothing to merge or split, so it is reported as complete from
  // the index alone.
  const SpatialBucketEntry single = plant("1", {7});
  bind({plant("0", {1, 2}), plant("0", {3, 4}), single});
  store->clear();
  // "0" twice, once as table 0 of the single table: one cell.
  auto report = run({cell("10"), cell("0"), cell("1"), cell("0", 0), cell("0")});
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // The four lists divide the named cells between them: "0" was merged, "1" needs nothing, "10"
  // has no entries and none is deferred. The five names give three cells, since duplicates are
  // folded.
  EXPECT_EQ(keys(report->compacted), std::vector<std::string>{"0"});
  EXPECT_EQ(keys(report->complete), std::vector<std::string>{"1"});
  EXPECT_EQ(keys(report->absent), std::vector<std::string>{"10"});
  EXPECT_TRUE(report->deferred.empty());
  EXPECT_FALSE(report->stopped.has_value());
  EXPECT_EQ(report->fragments_collapsed, 2u);
  EXPECT_EQ(report->index_page_gets, 0u);
  // Planning: 3 header reads and one scan (a GET per object) per fragment;
  // the commit repeats the scans.
  EXPECT_EQ(report->payload_read_requests, 2 * 3 + 2 * 2 + 2 * 2);
  // A record costs kRecordSize in the Bucket and 4 * kDim in the sidecar, together 2,056 bytes.
  // The headers take 656, and scanning four records takes 8,224 in planning and again in the
  // commit, 17,104 in all.
  EXPECT_EQ(report->payload_read_bytes, 2 * (200 + 128) + 2 * 2 * (2 * (kRecordSize + 4 * kDim)));
  // More than the chunk alone, because the Track, Manifest and Ref count as output too.
  EXPECT_GT(report->output_bytes, chunk_estimate(4));
  ASSERT_TRUE(report->manifest.has_value());
  EXPECT_EQ(*ds->view()->current_manifest, *report->manifest);
  // The cell judged by its entries alone is never read.
  for (const std::string& call : store->calls()) EXPECT_EQ(call.find(bucket_path(single)), std::string::npos);

  const std::vector<SpatialBucketEntry> merged = cell_entries(cell("0"));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].t_start, 1u);
  EXPECT_EQ(merged[0].t_end, 5u);
  EXPECT_EQ(cell_entries(cell("1")), std::vector<SpatialBucketEntry>{single});

  // The merged cell is now a single entry, so a repeat reports it as complete and publishes
  // nothing.
  auto again = run({cell("0")});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(keys(again->complete), std::vector<std::string>{"0"});
  EXPECT_FALSE(again->manifest.has_value());
  EXPECT_EQ(again->output_bytes, 0u);
}

// Three fragments exceed the threshold of 2, so the cell is planned in each case and its debt then
// decides. 3 - 1 = 2 reaches the threshold; 3 - 2 = 1 does not, and the three entries stay.
TEST_F(CellsTest, ThresholdAgainstDebtAndTheRawVectorHeader) {
  struct Case {
    const char* name;
    uint64_t records;
    bool compressor;
    bool compacted;
  };
  const Case cases[] = {
      // Three fragments that fit one Bucket: debt 2, equal to the threshold.
      {"debt equal to the threshold", 1, true, true},
      // 1,200 records need two Buckets: planned (F = 3 > 2), debt 1.
      {"debt below the threshold", 400, true, false},
      // 160-byte headers: planning still reads 200 bytes of each head.
      {"raw-vector fragments", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpatialBucketEntry> planted;
    // Fragment f covers c.records anchors from 1 + f * c.records. With 400 these are 1 to 400, 401
    // to 800 and 801 to 1200, so no two fragments share an anchor.
    for (uint64_t f = 0; f < 3; ++f) planted.push_back(plant("0", span_of(1 + f * c.records, c.records), 0, c.compressor));
    planted.push_back(plant("1", {9000}));
    bind(planted);
    auto report = run({cell("0")}, kAmple, 2);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->compacted.size(), c.compacted ? 1u : 0u);
    EXPECT_EQ(report->complete.size(), c.compacted ? 0u : 1u);
    EXPECT_EQ(cell_entries(cell("0")).size(), c.compacted ? 1u : 3u);
    // This cell is found complete only after planning has read it, unlike a cell settled by its
    // entries, and those reads are charged.
    if (!c.compacted) {
      EXPECT_GT(report->payload_read_requests, 0u);
    }
  }
}

TEST_F(CellsTest, PayloadLimitsDeferCellsAndLaterCellsStillFit) {
  const SerialCells serial;
  // Per small cell (two fragments of two records): planning reads 10
  // requests and 8,880 bytes, the commit reserves 4 and 8,224.
  const uint64_t plan_bytes = 2 * (200 + 128) + 2 * 2 * (kRecordSize + 4 * kDim);
  // Four records at 2,056 bytes over both objects give the 8,224 above. The commit reads no
  // headers again; they are the other 656 of the 8,880 that planning reads.
  const uint64_t commit_bytes = 2 * 2 * (kRecordSize + 4 * kDim);
  auto small = [&](const char* bits, uint64_t first) {
    return std::vector<SpatialBucketEntry>{plant(bits, {first, first + 1}), plant(bits, {first + 2, first + 3})};
  };
  {
    SCOPED_TRACE("requests");
    std::vector<SpatialBucketEntry> all = small("0", 10);
    for (const auto& e : small("1", 20)) all.push_back(e);
    for (const auto& e : small("10", 30)) all.push_back(e);
    bind(all);
    CompactLimits limits = kAmple;
    // Cell "0" takes 10 + 4 = 14. Planning "1" brings the total to 24, and its commit needs 4
    // where 3 are left, so it is deferred, but its 10 stay spent. Cell "10" uses the last 3 on
    // header reads and stops at 27.
    limits.max_payload_read_requests = 27;
    auto report = run({cell("0"), cell("1"), cell("10")}, limits);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    // "1" plans but its 4 commit reads do not fit; "10" runs out while planning.
    EXPECT_EQ(keys(report->compacted), std::vector<std::string>{"0"});
    EXPECT_EQ(keys(report->deferred), (std::vector<std::string>{"1", "10"}));
    EXPECT_EQ(report->stopped, BudgetKind::PayloadReadBudget);
    EXPECT_EQ(report->payload_read_requests, 27u);
    EXPECT_EQ(cell_entries(cell("1")).size(), 2u);
  }
  {
    SCOPED_TRACE("bytes");
    std::vector<SpatialBucketEntry> all = small("0", 10);
    // A first scan batch of about 1 MiB that the bytes left cannot admit.
    all.push_back(plant("1", span_of(100, 1000)));
    all.push_back(plant("1", {5000}));
    for (const auto& e : small("10", 30)) all.push_back(e);
    bind(all);
    CompactLimits limits = kAmple;
    // Room for two small cells (34,208), the headers of "1" (656) and 1,000 more. After "0" and
    // the headers of "1", 18,104 bytes are left: too few for the batch of about 1 MiB, enough for
    // the 17,104 of "10". The refused scan is not charged.
    limits.max_payload_read_bytes = 2 * (plan_bytes + commit_bytes) + 2 * (200 + 128) + 1000;
    auto report = run({cell("0"), cell("1"), cell("10")}, limits);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(keys(report->compacted), (std::vector<std::string>{"0", "10"}));
    EXPECT_EQ(keys(report->deferred), std::vector<std::string>{"1"});
    EXPECT_EQ(report->stopped, BudgetKind::PayloadReadBudget);
    EXPECT_EQ(report->payload_read_bytes, 2 * (plan_bytes + commit_bytes) + 2 * (200 + 128));
  }
}

// The run's payload budget, in bytes, for one scope.
class PayloadBudgetBytes {
 public:
  // A null pointer leaves the variable as it is, so the default budget applies.
  explicit PayloadBudgetBytes(const char* bytes) {
    if (bytes != nullptr) ::setenv("KELVORA_COMMIT_DEFERRED_BUDGET_BYTES", bytes, 1);
  }
  ~PayloadBudgetBytes() { ::unsetenv("KELVORA_COMMIT_DEFERRED_BUDGET_BYTES"); }
};

// A run under a payload budget of `budget` bytes (unset: the default).
struct BudgetCase {
  const char* name;
  const char* budget;
  // GETs of the fragment Buckets: one for a Bucket the budget holds whole,
  // a header and a scan for one it does not, and one more scan at the commit
  // for each fragment of a chunk not kept.
  size_t bucket_gets;
};

TEST_F(CellsTest, ChunksKeptFromPlanningAreNotReadAgainButStillCharged) {
  const SerialCells serial;
  // With one permit no fragment is held whole, so each of the six costs a header and a scan, 12
  // GETs. The chunk of "0" keeps the permit, and the commit scans the two fragments of "1" and the
  // two of "10" again: 4 more, 16 in all.
  const BudgetCase cases[] = {
      {"every chunk kept", nullptr, 6},
      // One permit: the first cell's chunk keeps it, the others are produced
      // again at the commit once it is written.
      {"one permit", "1", 6 * 2 + 4},
  };
  // The entries produced under each budget are compared at the end: how much was held in memory
  // must not change what is published.
  std::vector<std::vector<SpatialBucketEntry>> outputs;
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PayloadBudgetBytes budget(c.budget);
    std::vector<SpatialBucketEntry> all;
    uint64_t anchor = 10;
    for (const char* bits : {"0", "1", "10"}) {
      for (uint64_t f = 0; f < 2; ++f, anchor += 2) all.push_back(plant(bits, {anchor, anchor + 1}));
    }
    bind(all);
    store->clear();
    auto report = run({cell("0"), cell("1"), cell("10")});
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(keys(report->compacted), (std::vector<std::string>{"0", "1", "10"}));
    // Per cell: 10 planning reads and 4 commit reads, whichever are made.
    EXPECT_EQ(report->payload_read_requests, 3u * (10 + 4));
    // The charge follows the plan, 17,104 bytes a cell and 51,312 for three, even when kept chunks
    // make the commit reads unnecessary. What a run is charged therefore does not depend on its
    // memory budget.
    EXPECT_EQ(report->payload_read_bytes,
              3 * (2 * (200 + 128) + 2 * 2 * (kRecordSize + 4 * kDim) + 2 * 2 * (kRecordSize + 4 * kDim)));
    size_t gets = 0;
    for (const SpatialBucketEntry& e : all) {
      gets += std::ranges::count_if(store->calls(), [&](const std::string& call) {
        return call.starts_with("get ") && call.find(bucket_path(e)) != std::string::npos;
      });
    }
    EXPECT_EQ(gets, c.bucket_gets);
    std::vector<SpatialBucketEntry> out;
    for (const char* bits : {"0", "1", "10"}) {
      for (const SpatialBucketEntry& e : cell_entries(cell(bits))) out.push_back(e);
    }
    outputs.push_back(std::move(out));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(CellsTest, TheDirectoryIsTheSameWhicheverFragmentsThePayloadBudgetHolds) {
  const SerialCells serial;
  // Cell "0": a fragment of 2 records and one of 20; cell "1": two of 2.
  auto planted = [&] {
    return std::vector<SpatialBucketEntry>{plant("0", {1, 2}), plant("0", span_of(10, 20)), plant("1", {100, 101}),
                                           plant("1", {102, 103})};
  };
  // The middle case adds up to 9: one GET for the small Bucket of "0", two for the large one, two
  // for each Bucket of "1", and two when the commit scans "1" again. With one permit all four take
  // two and the commit adds two for "1", 10 in all.
  const BudgetCase cases[] = {
      {"every object held", nullptr, 4},
      // 10,000 bytes hold the small Bucket and sidecar of "0" (4,440 bytes)
      // but neither large one; the chunk of "0" then keeps every permit, so
      // "1" holds nothing and its chunk is produced again at the commit.
      {"some objects held", "10000", 1 + 2 + 2 * 2 + 2},
      {"nothing held", "1", 4 * 2 + 2},
  };
  std::vector<Multihash> tracks;
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PayloadBudgetBytes budget(c.budget);
    const std::vector<SpatialBucketEntry> fragments = planted();
    // Binds the same fragments afresh, undoing the merge of the case before, so the runs start
    // alike and their Tracks can be compared.
    bind_paged(fragments);
    store->clear();
    auto report = run({cell("0"), cell("1")});
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(keys(report->compacted), (std::vector<std::string>{"0", "1"}));
    size_t gets = 0;
    for (const SpatialBucketEntry& e : fragments) gets += gets_of(bucket_path(e));
    EXPECT_EQ(gets, c.bucket_gets);
    tracks.push_back(ds->view()->field_tracks.at("e").track);
    reads.emplace_back(report->payload_read_requests, report->payload_read_bytes);
    EXPECT_EQ(cell_entries(cell("0")).size(), 1u);
  }
  // The same Track, and so the same directory root, and the same reads
  // charged, whether the bytes were held or read again.
  EXPECT_EQ(tracks[1], tracks[0]);
  EXPECT_EQ(tracks[2], tracks[0]);
  EXPECT_EQ(reads[1], reads[0]);
  EXPECT_EQ(reads[2], reads[0]);
}

TEST_F(CellsTest, ADamagedFragmentIsRefusedWhetherOrNotItWouldBeHeld) {
  const SerialCells serial;
  struct Case {
    const char* name;
    bool sidecar;
  };
  const Case cases[] = {{"a record of a Bucket", false}, {"an exact vector of a sidecar", true}};
  for (const Case& c : cases) {
    // The null entry leaves the default budget, under which the object is held from one read,
    // while "1" forces the separate scan. Both paths have to check the hash.
    for (const char* budget_bytes : {static_cast<const char*>(nullptr), "1"}) {
      SCOPED_TRACE(std::string(c.name) + (budget_bytes != nullptr ? ", nothing held" : ", held"));
      const PayloadBudgetBytes budget(budget_bytes);
      const SpatialBucketEntry damaged = plant("0", {1, 2});
      // The intact second fragment gives the cell its debt. With one small fragment alone the cell
      // would count as complete, and the damage would not be read.
      bind_paged({damaged, plant("0", {3, 4})});
      const std::string path =
          c.sidecar ? ObjectKey::vectors(ds->view()->timeline, mtag, *damaged.rerank_storage_hash).to_path()
                    : bucket_path(damaged);
      std::vector<uint8_t> bytes = store->inner()->get(path, std::nullopt).value().bytes.to_vec();
      // Flips one bit in the last record or vector, past the header, so header reads succeed and
      // the mismatch comes to light when the whole object is hashed.
      bytes[bytes.size() - 3] ^= 0x40;
      test::put_raw(*store->inner(), path, bytes);
      auto report = run({cell("0")});
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(test::error_text(report.error()),
                c.sidecar ? "rerank VS hash mismatch: path names " + damaged.rerank_storage_hash->to_base32()
                          : "compact fragment hash mismatch: path names " + damaged.bucket_address.to_base32() +
                                ", bytes hash to " + Multihash::hash_bytes(bytes).to_base32());
      EXPECT_EQ(cell_entries(cell("0")).size(), 2u);
    }
  }
}

TEST_F(CellsTest, OutputLimitDefersACellOrFailsThePublication) {
  const SerialCells serial;
  // Merging "0" would write 1,000 records, which at 2,056 bytes each already pass 1 MiB; the
  // merged chunk of "1" has four records.
  bind({plant("0", span_of(100, 500)), plant("0", span_of(600, 500)), plant("1", {1, 2}), plant("1", {3, 4})});
  {
    SCOPED_TRACE("a later, smaller cell passes");
    CompactLimits limits = kAmple;
    limits.max_output_bytes = kMiB;
    auto report = run({cell("0"), cell("1")}, limits);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(keys(report->compacted), std::vector<std::string>{"1"});
    // Deferring "0" does not end the run. Output is judged cell by cell, and the later "1" still
    // fits together with what the publication writes.
    EXPECT_EQ(keys(report->deferred), std::vector<std::string>{"0"});
    EXPECT_EQ(report->stopped, BudgetKind::OutputBudget);
    EXPECT_GT(report->output_bytes, chunk_estimate(4));
    EXPECT_LE(report->output_bytes, kMiB);
    EXPECT_EQ(cell_entries(cell("0")).size(), 2u);
  }
  {
    SCOPED_TRACE("the index, Track, Manifest and Ref do not fit");
    bind({plant("0", span_of(100, 500)), plant("1", {1, 2}), plant("1", {3, 4})});
    const auto ref = test::ref_head(*store->inner());
    CompactLimits limits = kAmple;
    // Exactly the merged chunk of "1" with its sidecar and outboards, so the cell is admitted and
    // nothing remains for the index, Track, Manifest and Ref. That overrun ends the call with an
    // error, not a deferral, and before the first put.
    limits.max_output_bytes = chunk_estimate(4);
    store->clear();
    auto report = run({cell("1")}, limits);
    ASSERT_FALSE(report.has_value());
    const std::string text = test::error_text(report.error());
    EXPECT_TRUE(text.starts_with("compact_spatial_cells: the publication would write ")) << text;
    EXPECT_TRUE(text.ends_with(" bytes (Buckets, sidecars and their outboards, index pages, Track, Manifest and Ref), "
                               "over max_output_bytes=" +
                               std::to_string(chunk_estimate(4)) + "; nothing was written"))
        << text;
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(test::ref_head(*store->inner()), ref);
  }
}

TEST_F(CellsTest, PagedIndexUnderPageLimits) {
  bind_paged({plant("0", {1, 2}), plant("0", {3, 4}), plant("1", {5}), plant("1", {6})});
  const CellId far = filler_cell(799);
  const uint64_t height = test::field_track(*ds, "e")->object_index.get<PagedReference>()->tree_height;
  // With a height of 1 the root would be the whole index and one GET would read it all, so the
  // first two cases could not leave their cells waiting.
  ASSERT_GE(height, 2u);
  struct Case {
    const char* name;
    uint64_t gets;
    uint64_t bytes;
    std::vector<std::string> compacted;
    size_t deferred;
  };
  // Each page is admitted against a full 1 MiB, whatever its real size. With kMiB + 1000 bytes the
  // root passes, but once it is charged less than 1 MiB is left for the next page, though the GET
  // count would allow 99 more.
  const Case cases[] = {
      // The root only: every named cell waits.
      {"one GET", 1, 100 * kMiB, {}, 3},
      {"bytes for one GET", 100, kMiB + 1000, {}, 3},
      // The path to the first leaf: the short keys are read, the far cell is not.
      {"the first leaf", height, 100 * kMiB, {"0", "1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactLimits limits = kAmple;
    limits.max_index_page_gets = c.gets;
    limits.max_index_page_bytes = c.bytes;
    auto report = ds->compact_paged_cells(modality, {cell("0"), cell("1"), far}, 1, limits);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(keys(report->compacted), c.compacted);
    EXPECT_EQ(report->deferred.size(), c.deferred);
    EXPECT_EQ(report->stopped, BudgetKind::IndexPageBudget);
    // Running into a page limit still returns a report, with the reason in stopped. A Manifest is
    // published when at least one cell was compacted.
    EXPECT_EQ(report->manifest.has_value(), !c.compacted.empty());
    EXPECT_LE(report->index_page_gets, c.gets);
    if (c.compacted.empty()) {
      EXPECT_EQ(report->output_bytes, 0u);
    }
  }
  // Everything read: the far cell's one entry needs nothing.
  auto report = ds->compact_paged_cells(modality, {cell("0"), cell("1"), far}, 1, kAmple);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // The last case already merged "0" and "1", so each named cell now has one entry and no debt.
  EXPECT_TRUE(report->compacted.empty());
  EXPECT_EQ(report->complete, (std::vector<CellId>{cell("0"), cell("1"), far}));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(cell_entries(cell("0")).size(), 1u);
  EXPECT_EQ(cell_entries(cell("1")).size(), 1u);
  EXPECT_EQ(cell_entries(far).size(), 1u);
}

TEST_F(CellsTest, CellEntriesUnderPageLimits) {
  const std::vector<SpatialBucketEntry> zero = {plant("0", {1, 2}), plant("0", {3, 4})};
  bind(zero);
  {
    // Inline: limits ignored, a cell without entries left out.
    auto listed = ds->spatial_cell_entries(modality, {cell("10"), cell("0")}, 0, 0);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), (SpatialCellEntries{cell("0").key, std::nullopt, zero}));
    auto none = ds->spatial_cell_entries(modality, {}, 0, 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(test::error_text(none.error()), "spatial_cell_entries: name at least one cell");
  }
  bind_paged(zero);
  struct Case {
    const char* name;
    uint64_t gets;
    uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {"page bytes under one ceiling", 100, kMiB - 1,
       "spatial_cell_entries: max_index_page_bytes=1048575 admits no page GET; each is admitted against the "
       "1048576-byte read ceiling"},
      {"too few GETs", 1, 100 * kMiB,
       "spatial_cell_entries: the index-page limits stopped the read before every named cell was complete; nothing "
       "was returned or written"},
      {"no GET at all", 0, 100 * kMiB,
       "spatial_cell_entries: the index-page limits stopped the read before every named cell was complete; nothing "
       "was returned or written"},
  };
  // Listing is all or nothing. Where compaction defers the cells it could not reach, this call
  // returns an error, since a partial list could be taken for a complete one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = ds->spatial_cell_entries(modality, {cell("0")}, c.gets, c.bytes);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(test::error_text(listed.error()), c.text);
  }
  EXPECT_EQ(cell_entries(cell("0")), zero);
}

class SubsetTest : public CellsTest {
 protected:
  Result<SpatialMergeResult, DatasetError> merge(std::vector<std::vector<SpatialBucketEntry>> subsets) {
    return ds->merge_spatial_entries(modality, std::move(subsets), 1000, 100 * kMiB);
  }
};

TEST_F(SubsetTest, SubsetRulesAreCheckedBeforeAnythingIsWritten) {
  const SpatialBucketEntry a = plant("0", {1, 2});
  const SpatialBucketEntry b = plant("0", {3, 4});
  const SpatialBucketEntry c = plant("0", {20, 21});
  // Holds anchor 11 but declares [40, 41): its range is apart from b's.
  SpatialBucketEntry shares = plant("0", {11});
  const SpatialBucketEntry b11 = plant("0", {10, 11});
  // The stored Bucket still holds anchor 11, which b11 holds too. The edited range hides this from
  // the overlap check, and the record count reveals it: 2 + 1 = 3 declared, but 2 after the merge
  // (anchors 10 and 11).
  shares.t_start = 40;
  shares.t_end = 41;
  // The Bucket a and b merge into, already an entry of the cell.
  const SpatialBucketEntry merged_ab = plant("0", {1, 2, 3, 4});
  const SpatialBucketEntry d = plant("1", {5});
  // Cell "0" already holds merged_ab when the merge of a and b is tried. Addresses are hashes of
  // the content, so that merge yields the same address again. Entry d sits in another cell for the
  // case that mixes cells.
  bind({a, b, c, shares, b11, merged_ab, d});
  const Multihash head_before = *test::ref_head(*store->inner());

  auto with = [](SpatialBucketEntry e, uint64_t t_start, uint64_t t_end) {
    e.t_start = t_start;
    e.t_end = t_end;
    return e;
  };
  // Has the address and range of a but one byte more, so no entry in the tip equals it: the match
  // takes in the whole entry, not the address alone.
  SpatialBucketEntry resized = a;
  resized.byte_size += 1;
  const std::string op = "merge_spatial_entries: ";
  struct Case {
    const char* name;
    std::vector<std::vector<SpatialBucketEntry>> subsets;
    std::string text;
  };
  // The cases go from rules on the lists alone, over the comparison with the tip, to rules that
  // need the merged result. Ranges may touch, as [1, 3) and [3, 5) do, but [1, 4) and [3, 5) both
  // cover anchor 3 and are refused.
  const Case cases[] = {
      {"no subset", {}, op + "name at least one subset"},
      {"first subset empty", {{}}, op + "subset 0 is empty"},
      {"second subset empty", {{a, b}, {}}, op + "subset 1 is empty"},
      {"two cells", {{a, d}}, op + "subset 0 names entries of more than one cell"},
      {"empty range", {{with(a, 1, 1)}},
       op + "subset 0 names Bucket " + a.bucket_address.to_base32() + " with the empty range [1, 1)"},
      {"overlap", {{b, with(a, 1, 4)}},
       op + "subset 0 names Buckets " + a.bucket_address.to_base32() + " [1, 4) and " + b.bucket_address.to_base32() +
           " [3, 5), whose ranges overlap; a merge could collapse records that share an anchor"},
      {"one address twice", {{a, with(a, 50, 60)}}, op + "subset 0 names one Bucket address twice"},
      {"one cell twice", {{a}, {b}}, op + "cell 0 (table None) is named by more than one subset"},
      {"changed since selection", {{resized, b}},
       op + "cell 0 (table None) holds no entry " + a.bucket_address.to_base32() +
           " [1, 3) in the tip; it changed since selection"},
      {"a shared anchor", {{b11, shares}},
       op + "cell 0 (table None): the subset's Buckets declare 3 records but merge into 2; some share an anchor, "
            "and merging them would drop records"},
      {"an address kept in the cell", {{a, b}},
       op + "cell 0 (table None): a merged Bucket has the address of entry " + merged_ab.bucket_address.to_base32() +
           " [1, 5) kept in the cell"},
      {"nothing to merge", {{c}},
       op + "cell 0 (table None): the subset merges into exactly the entries it names; there is nothing to merge"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    store->clear();
    auto result = merge(k.subsets);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(test::error_text(result.error()), k.text);
    // The last three cases can be judged only from the merged Buckets, and even those must leave
    // the store without a put and the Ref where it was.
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(*test::ref_head(*store->inner()), head_before);
  }

  // An entry of a named Bucket outside the subset.
  bind({a, with(a, 30, 31), b});
  // Bucket a now has two entries, [1, 3) and [30, 31), and the subset names the first. Replacing
  // that one alone would leave the cell with the merged records and another entry for the same
  // Bucket.
  auto split = merge({{a, b}});
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(test::error_text(split.error()),
            op + "cell 0 (table None) keeps an entry for Bucket " + a.bucket_address.to_base32() +
                " outside the subset; name every entry of that Bucket or none");
}

TEST_F(SubsetTest, ExactlyTheNamedEntriesAreReplaced) {
  const SpatialBucketEntry a = plant("0", {1, 2});
  const SpatialBucketEntry b = plant("0", {3, 4});
  const SpatialBucketEntry c = plant("0", {20, 21});
  const SpatialBucketEntry d = plant("1", {5});
  const SpatialBucketEntry e = plant("1", {6});
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "inline");
    if (paged) {
      bind_paged({a, b, c, d, e});
    } else {
      bind({a, b, c, d, e});
    }
    // Subsets [1, 3) and [3, 5) touch without overlapping.
    auto result = merge({{b, a}, {e, d}});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Four entries go and two come in. The subsets list b before a and e before d, so the order
    // inside a subset does not matter.
    EXPECT_EQ(result->entries_replaced, 4u);
    EXPECT_EQ(*ds->view()->current_manifest, result->manifest);
    ASSERT_EQ(result->merged.size(), 2u);
    EXPECT_EQ(result->merged[0].key, cell("0").key);
    EXPECT_EQ(result->merged[1].key, cell("1").key);
    ASSERT_EQ(result->merged[0].entries.size(), 1u);
    const SpatialBucketEntry ab = result->merged[0].entries[0];
    EXPECT_EQ(ab.t_start, 1u);
    EXPECT_EQ(ab.t_end, 5u);
    // Entry c was not named, so it stays as it was, after the merged entry in anchor order, even
    // though it belongs to the same cell.
    EXPECT_EQ(cell_entries(cell("0")), (std::vector<SpatialBucketEntry>{ab, c}));
    EXPECT_EQ(cell_entries(cell("1")), result->merged[1].entries);
    EXPECT_EQ(entries().empty(), paged);
  }
}

}  // namespace cells_test
}  // namespace kelvora
