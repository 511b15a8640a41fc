/*
 * Exercises the replacement of cells in a paged spatial directory under limits on page reads and
 * bytes. Pages are fetched through read_page, which consults the context's cache and charges a
 * ledger that several contexts can share. rewrite_subtree follows the paths to the named cells,
 * fills a map with the entries it found there and returns the replacement pages, whose bytes go on
 * the same ledger. A separate budget for payload reads, the table rules, the partition and routing
 * rules and the page checks are tested on their own. Trees are stored bottom up, because a parent
 * is made from its children's summaries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_maintenance.h"
#include "support/error_text.h"

namespace kelvora {
namespace pager_maintenance_test {

// Has no tables parameter, which makes it a single-table modality, so entries need no table id.
constexpr std::string_view kModality = "embedding.f32.dim=4.bucketed";
// Equal to the read ceiling for one page, so a byte limit of kMiB is the smallest that admits a
// GET.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using test::error_text;

Multihash address_of(const std::string& s) { return Multihash::hash_bytes(as_bytes(s)); }

SpatialKey key(std::string_view bits) { return SpatialKey::from_base2(bits).value(); }

// The time range is fixed at 100 to 200, so entries differ by cell, number and table alone.
SpatialBucketEntry entry(std::string_view cell, uint64_t n, std::optional<uint32_t> table = std::nullopt) {
  return SpatialBucketEntry{key(cell), 100, 200, 64, address_of("bucket " + std::to_string(n)), table, std::nullopt};
}

// A child summary with no page behind it, for checks that look at keys and counts and fetch
// nothing.
IndexChild bounds(std::string_view min, std::string_view max, uint64_t count = 1) {
  return IndexChild{key(min), key(max), 0, 10, count, address_of(std::string(min) + std::string(max))};
}

// A SpatialBucket directory in a memory store.
struct Directory : ::testing::Test {
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = address_of("timeline");
  ModalityTag modality = ModalityTag::parse(kModality).value();
  ResolvedTrackEntry track{std::string(kModality), modality,   "continuous", {0, 1000},
                           address_of("track"),      timeline,     TrackKind::Continuous,
                           ObjectKind::SpatialBucket};

  std::string path(const Multihash& address) const {
    return ObjectKey::track_index_page(timeline, modality, address).to_path();
  }
  // The bytes need not hash to the address, which lets tests store pages that fail the address
  // check.
  void put(const Multihash& address, std::vector<uint8_t> bytes) {
    ASSERT_TRUE(store->put(path(address), Bytes(std::move(bytes)), PutPrecondition::none()));
  }
  // Stores the page and returns its summary as a parent holds it.
  IndexChild store_page(const IndexPage& page) {
    std::vector<uint8_t> bytes = page.encode().value();
    // The hash has to be taken before put, since the move there empties bytes.
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    put(address, std::move(bytes));
    return page.child_summary(address).value();
  }
  // Sorts first, so callers may list entries in any order. Passing the full size puts them all on
  // one page, with no splitting.
  IndexChild leaf(std::vector<SpatialBucketEntry> entries) {
    pager::sort_spatial_leaf_order(entries);
    return store_page(pager::spatial_leaf_page(track.modality, entries, entries.size()));
  }
  // Takes the time range from the first child, which is enough while the entries share one range.
  // children must not be empty, as front() on an empty vector is undefined.
  IndexChild internal(std::vector<IndexChild> children) {
    IndexPage page{children, track.modality, children.front().t_start, children.front().t_end};
    return store_page(page);
  }
  // A new context has its own page cache but uses the ledger it is given. Tests use this to decide
  // which reads are free and which contexts pay together.
  SpatialMaintenance context(std::shared_ptr<PageLedger> ledger) {
    return SpatialMaintenance::with_ledger(store, track, timeline, modality, 1, std::move(ledger));
  }
  // Reads straight from the store, so neither a ledger nor a context's cache notices.
  IndexPage page_at(const Multihash& address) {
    return IndexPage::decode(store->get(path(address), std::nullopt).value().bytes.view(), ObjectKind::SpatialBucket)
        .value();
  }
};

// --- The page ledger and the page reader --------------------------------

TEST_F(Directory, LedgerEdgeCases) {
  const IndexChild a = leaf({entry("00", 1)});
  const IndexChild b = leaf({entry("01", 2)});
  const IndexChild c = leaf({entry("10", 3)});
  // The three leaves differ in key bits and hash but encode to one length; the shared-ledger case
  // depends on that when it expects 2 * a_len.
  const uint64_t a_len = store->get(path(a.child_address), std::nullopt).value().bytes.size();
  // Stored under its own hash, so it passes the address check and fails in decoding. The bytes
  // under "elsewhere" are the opposite case and fail the address check.
  const std::vector<uint8_t> garbage = {0xa1, 0x61, 0x78, 0x01};
  const Multihash garbage_address = Multihash::hash_bytes(ByteView(garbage.data(), garbage.size()));
  put(garbage_address, garbage);
  put(address_of("elsewhere"), {1, 2, 3});

  struct Case {
    std::string name;
    uint64_t max_gets, max_bytes;
    std::function<void(Directory&, SpatialMaintenance&)> run;
    // Expected ledger totals after the run: GETs first, then bytes.
    std::pair<uint64_t, uint64_t> usage;
  };
  // A GET is admitted when a page of the full ceiling size would still fit in the bytes left.
  // Under a limit of 1048576 the first read passes; after a_len bytes are charged less than that
  // remains, and the second is turned away.
  const std::vector<Case> cases = {
      {"a 1 MiB byte limit admits one GET and, once its bytes are charged, no other",
       10,
       kMiB,
       [&](Directory&, SpatialMaintenance& ctx) {
         // read_page has three outcomes: an error, an empty optional when the ledger does not
         // admit the GET, and a page. value() unwraps the first layer and has_value() tests the
         // second.
         EXPECT_TRUE(spatial_maintenance::read_page(ctx, a.child_address).value().has_value());
         EXPECT_FALSE(spatial_maintenance::read_page(ctx, b.child_address).value().has_value());
       },
       {1, a_len}},
      {"one byte less admits none",
       10,
       kMiB - 1,
       [&](Directory&, SpatialMaintenance& ctx) {
         // The refusal comes before the store is asked, which is why neither a GET nor a byte is
         // counted.
         EXPECT_FALSE(spatial_maintenance::read_page(ctx, a.child_address).value().has_value());
       },
       {0, 0}},
      {"the GET limit refuses with bytes left, and a cached page stays free",
       1,
       100 * kMiB,
       [&](Directory&, SpatialMaintenance& ctx) {
         EXPECT_TRUE(spatial_maintenance::read_page(ctx, a.child_address).value().has_value());
         EXPECT_FALSE(spatial_maintenance::read_page(ctx, b.child_address).value().has_value());
         auto again = spatial_maintenance::read_page(ctx, a.child_address);
         ASSERT_TRUE(again && again->has_value());
         EXPECT_EQ(again->value().kind(), PageKind::Leaf);
       },
       {1, a_len}},
      {"a page that fails to decode is paid for",
       10,
       100 * kMiB,
       [&](Directory&, SpatialMaintenance& ctx) {
         // The 4 bytes are charged because they matched their address; decoding fails after that.
         // Bytes that fail the address check are not charged, as a later case shows.
         auto read = spatial_maintenance::read_page(ctx, garbage_address);
         ASSERT_FALSE(read);
         ASSERT_NE(read.error().get<DatasetError::Protocol>(), nullptr);
         EXPECT_TRUE(error_text(read.error()).starts_with("decode index page " + garbage_address.to_base32() + ": "));
       },
       {1, 4}},
      {"a missing page counts its GET and no bytes",
       10,
       100 * kMiB,
       [&](Directory& d, SpatialMaintenance& ctx) {
         auto read = spatial_maintenance::read_page(ctx, address_of("absent"));
         ASSERT_FALSE(read);
         ASSERT_NE(read.error().get<DatasetError::Connector>(), nullptr);
         EXPECT_TRUE(error_text(read.error()).starts_with("GET index page " + d.path(address_of("absent")) + ": "));
       },
       {1, 0}},
      {"bytes that do not hash to the address count their GET and no bytes",
       10,
       100 * kMiB,
       [&](Directory&, SpatialMaintenance& ctx) {
         auto read = spatial_maintenance::read_page(ctx, address_of("elsewhere"));
         ASSERT_FALSE(read);
         EXPECT_NE(error_text(read.error()).find("does not match its address"), std::string::npos);
       },
       {1, 0}},
      {"two contexts on one ledger exhaust it together",
       2,
       100 * kMiB,
       [&](Directory& d, SpatialMaintenance& ctx) {
         // The second context shares the counters but not the cache. Page a is cached in ctx, yet
         // reading it through other would need a third GET and is refused; the same holds for b
         // through ctx.
         SpatialMaintenance other = d.context(ctx.ledger);
         EXPECT_TRUE(spatial_maintenance::read_page(ctx, a.child_address).value().has_value());
         EXPECT_TRUE(spatial_maintenance::read_page(other, b.child_address).value().has_value());
         EXPECT_FALSE(spatial_maintenance::read_page(ctx, c.child_address).value().has_value());
         EXPECT_FALSE(spatial_maintenance::read_page(other, a.child_address).value().has_value());
         EXPECT_FALSE(spatial_maintenance::read_page(ctx, b.child_address).value().has_value());
       },
       {2, 2 * a_len}},
      {"produced bytes up to the limit are charged; one more is refused and leaves the usage",
       10,
       1000,
       [&](Directory&, SpatialMaintenance& ctx) {
         // The charge is tested before it is added: 1000 + 1 is reported as 1001, while the total
         // stays at 1000.
         EXPECT_TRUE(PageLedger::charge_written(ctx, 1000));
         auto over = PageLedger::charge_written(ctx, 1);
         ASSERT_FALSE(over);
         ASSERT_NE(over.error().get<DatasetError::Config>(), nullptr);
         EXPECT_EQ(error_text(over.error()),
                   "paged spatial maintenance budget exhausted while producing the replacement pages: page bytes "
                   "would reach 1001, over the limit of 1000; nothing was produced");
       },
       {0, 1000}},
      {"charged bytes saturate instead of wrapping",
       10,
       kMax - 1,
       [&](Directory&, SpatialMaintenance& ctx) {
         // Bytes read and bytes produced share one total. charge_read cannot refuse, so it clamps:
         // kMax - 1 plus 5 would wrap to 3 and make a spent ledger look almost unused.
         EXPECT_TRUE(PageLedger::charge_written(ctx, kMax - 1));
         ctx.ledger->charge_read(5);
         EXPECT_FALSE(PageLedger::charge_written(ctx, 1));
       },
       {0, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored pages are shared by the cases, but ledger and cache are new each time, so the
    // order of the cases does not matter.
    SpatialMaintenance ctx = context(PageLedger::create(c.max_gets, c.max_bytes));
    c.run(*this, ctx);
    EXPECT_EQ(ctx.ledger->usage(), c.usage);
  }
}

TEST_F(Directory, OversizedPageIsRefusedBeforeItIsHashedAndNeverPassesTheBudget) {
  const Multihash address = address_of("large page");
  put(address, std::vector<uint8_t>(kMiB + 1, 0xa0));
  SpatialMaintenance ctx = context(PageLedger::create(10, kMiB));
  auto read = spatial_maintenance::read_page(ctx, address);
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().get<DatasetError::Protocol>(), nullptr);
  EXPECT_EQ(error_text(read.error()), "index page " + address.to_base32() + " is larger than the 1048576-byte read ceiling");
  // The GET took place and counts. Charging the refused 1048577 bytes would have carried the total
  // past the limit of 1048576.
  EXPECT_EQ(ctx.ledger->usage(), std::make_pair(uint64_t{1}, uint64_t{0}));

  // A page of exactly the ceiling is read (and here found not to hash).
  put(address, std::vector<uint8_t>(kMiB, 0xa0));
  SpatialMaintenance fresh = context(PageLedger::create(10, kMiB));
  auto exact = spatial_maintenance::read_page(fresh, address);
  ASSERT_FALSE(exact);
  EXPECT_NE(error_text(exact.error()).find("does not match its address: 1048576 bytes"), std::string::npos);
}

TEST_F(Directory, ExhaustedWalkMessage) {
  auto ledger = PageLedger::create(3, 5 * kMiB);
  // exhausted_error formats the usage as it stands without testing it: here 3 GETs and 5242803
  // bytes are still free, and the text is the same as for a spent ledger.
  ledger->charge_read(77);
  EXPECT_EQ(error_text(ledger->exhausted_error("discovering changed cells")),
            "paged spatial maintenance budget exhausted while discovering changed cells: 0 of 3 page GETs and 77 of "
            "5242880 page bytes used, and the next GET is not admitted; nothing was produced");
}

// --- The payload read budget ---------------------------------------------

TEST(PayloadReadBudget, ReservationsRefundsAndOverflowingSums) {
  using Usage = PayloadReadBudget::Usage;
  struct Case {
    std::string name;
    uint64_t max_requests, max_bytes;
    // When set, a read is paid out of the reservation if it fits there. Otherwise it must fit in
    // the free budget, which is the limit less what is used and what is reserved.
    bool reservation_mode;
    Usage reserved;  // requests_reserved and bytes_reserved only
    uint64_t read;
    std::optional<std::string> error;
    Usage after;
  };
  // In the second case the limits are 2 reads and 200 bytes with 1 and 50 reserved. A read of 51
  // bytes does not fit the reservation, so it comes out of the free 1 read and 150 bytes and the
  // reservation stays whole.
  const std::vector<Case> cases = {
      {"an exact reservation is consumed, the free budget untouched",
       1,
       50,
       true,
       {0, 0, 1, 50},
       50,
       {},
       {1, 50, 0, 0}},
      {"one byte more is charged to the free budget", 2, 200, true, {0, 0, 1, 50}, 51, {}, {1, 51, 1, 50}},
      {"without reservation mode the free budget pays", 2, 200, false, {0, 0, 1, 50}, 50, {}, {1, 50, 1, 50}},
      {"a reservation leaves no room beside it",
       1,
       200,
       false,
       {0, 0, 1, 50},
       10,
       "paged compaction payload read budget exhausted: 1 of 1 reads and 50 of 200 bytes used or reserved, next "
       "read 10 bytes",
       {0, 0, 1, 50}},
      {"bytes beyond the limit",
       5,
       100,
       false,
       {0, 0, 0, 0},
       101,
       "paged compaction payload read budget exhausted: 0 of 5 reads and 0 of 100 bytes used or reserved, next read "
       "101 bytes",
       {0, 0, 0, 0}},
      {"committed bytes plus the read overflow",
       5,
       kMax,
       false,
       {0, 0, 0, kMax - 5},
       10,
       "paged compaction payload read budget exhausted: 0 of 5 reads and 18446744073709551610 of "
       "18446744073709551615 bytes used or reserved, next read 10 bytes",
       {0, 0, 0, kMax - 5}},
      {"a reservation too large for any limit",
       kMax,
       kMax,
       false,
       {0, 0, 1, kMax},
       1,
       "paged compaction payload read budget exhausted: 1 of 18446744073709551615 reads and 18446744073709551615 "
       "of 18446744073709551615 bytes used or reserved, next read 1 bytes",
       {0, 0, 1, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = PayloadReadBudget::create(c.max_requests, c.max_bytes);
    budget->reserve(c.reserved.requests_reserved, c.reserved.bytes_reserved);
    budget->set_reservation_mode(c.reservation_mode);
    // A wrapped sum would let a read through: kMax - 5 reserved plus 10 comes to 4 in 64 bits,
    // well under the limit. That case has to end in exhaustion.
    auto charged = budget->charge(c.read);
    EXPECT_EQ(charged.has_value(), !c.error);
    // The flag marks a refused charge, not a limit reached. The first case uses 1 of 1 reads and
    // 50 of 50 bytes and is still not exhausted.
    EXPECT_EQ(budget->exhausted(), c.error.has_value());
    if (c.error && !charged) {
      EXPECT_EQ(charged.error(), ConnectorError::backend(*c.error));
    }
    EXPECT_EQ(budget->usage(), c.after);
  }
}

TEST(PayloadReadBudget, UsedAndReservedSumsPastU64AreExhaustionNotAFault) {
  auto budget = PayloadReadBudget::create(kMax, kMax);
  ASSERT_TRUE(budget->charge(kMax));
  // reserve does not test the limits. With 1 read and kMax bytes used, it still adds kMax reads
  // and 1 byte, so both sums of used and reserved pass 64 bits, and the message shows them clamped
  // to kMax.
  budget->reserve(kMax, 1);
  auto next = budget->charge(0);
  ASSERT_FALSE(next);
  EXPECT_TRUE(budget->exhausted());
  EXPECT_EQ(next.error(),
            ConnectorError::backend("paged compaction payload read budget exhausted: 18446744073709551615 of "
                                    "18446744073709551615 reads and 18446744073709551615 of 18446744073709551615 bytes "
                                    "used or reserved, next read 0 bytes"));
  // Reading out of the reservation cannot take the used bytes past 64 bits either.
  budget->set_reservation_mode(true);
  // The reservation would cover this byte, but adding it to kMax used bytes would wrap to 0. The
  // refusal leaves the four counters as they were.
  EXPECT_FALSE(budget->charge(1));
  EXPECT_EQ(budget->usage(), (PayloadReadBudget::Usage{1, kMax, kMax, 1}));
}

TEST(PayloadReadBudget, RefundSaturatesAtZero) {
  auto budget = PayloadReadBudget::create(10, 1000);
  budget->reserve(2, 100);
  budget->refund(1, 30);
  EXPECT_EQ(budget->usage(), (PayloadReadBudget::Usage{0, 0, 1, 70}));
  // Asks for more than the 1 request and 70 bytes still reserved. Wrapping below zero would leave
  // an enormous reservation and no room for later reads.
  budget->refund(5, 500);
  EXPECT_EQ(budget->usage(), (PayloadReadBudget::Usage{0, 0, 0, 0}));
}

// --- Tables, partition, routing and page checks --------------------------

TEST(CellPartition, TableCountAndEntryTable) {
  struct Count {
    std::string modality;
    Result<uint32_t, std::string> expected;
  };
  // A missing parameter and a bare "tables" both mean one table. 4294967296 is one more than a
  // 32-bit count can hold, so it is refused and not cut down to 0.
  const std::vector<Count> counts = {
      {"embedding.f32.dim=4.bucketed", 1},
      {"embedding.f32.dim=4.bucketed.tables=4", 4},
      {"embedding.f32.dim=4.bucketed.tables", 1},
      {"embedding.f32.dim=4.bucketed.tables=0",
       std::unexpected("modality parameter tables=0 declares no tables; L is at least 1")},
      {"embedding.f32.dim=4.bucketed.tables=x",
       std::unexpected("modality parameter tables=x: invalid digit found in string")},
      {"embedding.f32.dim=4.bucketed.tables=4294967296",
       std::unexpected("modality parameter tables=4294967296: number too large to fit in target type")},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.modality);
    auto got = modality::table_count(ModalityTag::parse(c.modality).value());
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DatasetError::protocol(c.expected.error()));
    }
  }

  struct Table {
    std::optional<uint32_t> table_id;
    uint32_t tables;
    Result<std::optional<uint32_t>, std::string> expected;
  };
  // With one table, no id and id 0 mean the same and both yield no index. With four tables an id
  // is required and must be below 4.
  const std::vector<Table> tables = {
      {std::nullopt, 1, std::nullopt},
      {0, 1, std::nullopt},
      {1, 1, std::unexpected("entry declares table_id=1 in a single-table modality")},
      {3, 4, 3u},
      {4, 4, std::unexpected("entry declares table_id=4 outside the declared tables=4")},
      {std::nullopt, 4, std::unexpected("entry has no table_id in a multi-table modality (tables=4)")},
  };
  for (const Table& t : tables) {
    auto got = modality::entry_table_index(t.table_id, t.tables);
    if (t.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *t.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DatasetError::protocol(t.expected.error()));
    }
  }
  // Id 0 in a single-table directory gives the same cell as no id, so the two spellings are not
  // treated as separate cells. With three tables the id becomes part of the cell's identity.
  EXPECT_EQ(spatial_maintenance::cell_of_entry(entry("01", 1, 0), 1).value(), (CellId{key("01"), std::nullopt}));
  EXPECT_EQ(spatial_maintenance::cell_of_entry(entry("01", 1, 2), 3).value(), (CellId{key("01"), 2u}));
}

TEST(CellPartition, PartitionRule) {
  const std::string overlap = "spatial page ranges overlap out of order; convert the old directory explicitly";
  const std::string unkeyed = "spatial append needs cell-partitioned pages; convert the old directory explicitly";
  IndexChild no_max = bounds("10", "11");
  // bounds() sets both keys, so the missing one has to be made by hand.
  no_max.max_key.reset();
  struct Case {
    std::string name;
    std::vector<IndexChild> children;
    std::optional<std::string> error;
  };
  // Neighbours may share a boundary key, because one cell can run from the end of a leaf into the
  // next. Anything beyond that is an overlap: 00 to 10 followed by 01 to 11 fails, since 01 sorts
  // below 10.
  const std::vector<Case> cases = {
      {"shared boundary key", {bounds("00", "01"), bounds("01", "10")}, {}},
      {"one child", {bounds("0", "1")}, {}},
      {"overlap", {bounds("00", "10"), bounds("01", "11")}, overlap},
      {"smallest above largest", {bounds("1", "0")}, overlap},
      {"backwards", {bounds("10", "11"), bounds("00", "01")}, overlap},
      {"no largest key", {bounds("00", "01"), no_max}, unkeyed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = pager::check_cell_partition(c.children);
    if (!c.error) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), DatasetError::config(*c.error));
    }
  }
}

TEST(CellPartition, RoutingBySmallestKey) {
  // The route goes to the last child whose smallest key is not above the key, or to the first
  // child when there is none. 101 sorts between 10 and 11 and goes to child 1; 0 sorts before 01
  // and falls back to child 0.
  const std::vector<IndexChild> children = {bounds("01", "01"), bounds("10", "10"), bounds("11", "11")};
  const std::vector<std::pair<std::string, size_t>> cases = {{"0", 0},   {"01", 0}, {"011", 0}, {"10", 1},
                                                             {"101", 1}, {"11", 2}, {"111", 2}, {"", 0}};
  for (const auto& [k, child] : cases) EXPECT_EQ(pager::route_by_spatial_key(children, key(k)), child) << k;
}

TEST(CellPartition, PageChecks) {
  const Multihash a = address_of("page");
  const std::string at = a.to_base32();
  IndexPage leaf{std::vector<SpatialBucketEntry>{entry("01", 1), entry("10", 2)}, std::string(kModality), 100, 200};
  const auto bounds_01_10 = std::make_optional(std::make_pair(key("01"), key("10")));
  EXPECT_TRUE(spatial_maintenance::check_spatial_leaf(leaf, a, bounds_01_10, 2));
  // Without bounds, as for a root that no parent describes, the key test is skipped but the count
  // must still match.
  EXPECT_TRUE(spatial_maintenance::check_spatial_leaf(leaf, a, std::nullopt, 2));
  EXPECT_EQ(spatial_maintenance::check_spatial_leaf(leaf, a, bounds_01_10, 3).error(),
            DatasetError::protocol("leaf index page " + at + " holds 2 entries, but 3 were declared"));
  // 011 sorts after 01 and before 10, so the entry under key 10 lies above the upper bound.
  EXPECT_EQ(spatial_maintenance::check_spatial_leaf(leaf, a, std::make_pair(key("01"), key("011")), 2).error(),
            DatasetError::protocol("leaf index page " + at + " holds spatial key 10 outside its declared bounds"));
  // Holds nothing and is declared to hold nothing, so the count agrees and the entry type is the
  // one thing left to refuse.
  IndexPage fragments{std::vector<FragmentEntry>{}, std::string(kModality), 0, 1};
  EXPECT_EQ(spatial_maintenance::check_spatial_leaf(fragments, a, std::nullopt, 0).error(),
            DatasetError::protocol("expected SpatialBucket leaf at declared leaf level"));

  // Reads as root, page_count 3, total_items 5, tree_height 2, fanout 2. The children below hold 2
  // + 3 = 5 items, matching the total.
  const PagedReference reference{a, 3, 5, 2, 2};
  const std::vector<IndexChild> two = {bounds("00", "01", 2), bounds("01", "10", 3)};
  EXPECT_TRUE(spatial_maintenance::check_spatial_children(reference, a, two, 5));
  EXPECT_EQ(spatial_maintenance::check_spatial_children(reference, a, two, 4).error(),
            DatasetError::protocol("internal index page " + at + " children hold 5 items, but 4 were declared for it"));
  EXPECT_EQ(spatial_maintenance::check_spatial_children(reference, a, {}, 0).error(),
            DatasetError::protocol("internal index page " + at + " has no children"));
  const PagedReference narrow{a, 3, 5, 2, 1};
  EXPECT_EQ(spatial_maintenance::check_spatial_children(narrow, a, two, 5).error(),
            DatasetError::protocol("internal index page " + at + " has 2 children over declared fanout=1"));
  // kMax + 1 wraps to 0, which is exactly the count declared here. Without the overflow check the
  // page would pass.
  const std::vector<IndexChild> huge = {bounds("00", "01", kMax), bounds("01", "10", 1)};
  EXPECT_EQ(spatial_maintenance::check_spatial_children(reference, a, huge, 0).error(),
            DatasetError::protocol("child item counts overflow u64"));
}

// --- Rewriting the paths to replaced cells -------------------------------

// Two leaves under one root; cell 01 fills the end of the first leaf and the
// start of the second.
struct TwoLeaves : Directory {
  SpatialBucketEntry a = entry("00", 1), b1 = entry("01", 2), b2 = entry("01", 3), b3 = entry("01", 4),
                     c = entry("10", 5);
  // Declaration order builds the tree from the bottom: the leaves come before the root, which
  // holds their summaries, and the root before the reference that names it.
  IndexChild left = leaf({a, b1, b2});
  IndexChild right = leaf({b3, c});
  IndexChild root = internal({left, right});
  PagedReference reference{root.child_address, 3, 5, 2, 2};
  // Filled by a rewrite. A test that rewrites twice clears it in between, so that the second
  // result is not mixed with the first.
  CellMultisets found;
  // Rewrites from the root: two levels, and no key bounds because no parent declares any. The
  // cells to replace are the keys of expected. With subset false a cell loses all its entries;
  // with true it loses the ones listed in expected.
  Result<SubtreeRewrite, DatasetError> rewrite(SpatialMaintenance& ctx, const CellMultisets& expected,
                                               std::vector<SpatialBucketEntry> added = {}, bool subset = false) {
    std::vector<CellId> cells;
    for (const auto& [cell, _] : expected) cells.push_back(cell);
    RewriteRequest request{reference, reference.root, 2, std::nullopt, cells, std::move(added), expected, 256, subset};
    return spatial_maintenance::rewrite_subtree(ctx, request, found);
  }
  // Decodes the produced bytes instead of looking at nodes in memory, so the checks see what a
  // reader of the stored page would get.
  std::vector<SpatialBucketEntry> leaf_entries(const pager::PageBody& body) {
    return std::get<std::vector<SpatialBucketEntry>>(
        IndexPage::decode(ByteView(body.bytes.data(), body.bytes.size()), ObjectKind::SpatialBucket).value().entries);
  }
};

TEST_F(TwoLeaves, CellAcrossTwoLeavesIsRewrittenInBoth) {
  SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
  const CellId cell{key("01"), std::nullopt};
  auto done = rewrite(ctx, {{cell, spatial_maintenance::count_entries(std::vector{b1, b2, b3})}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(found.at(cell), spatial_maintenance::count_entries(std::vector{b1, b2, b3}));
  // The new leaves come first, left to right, and the root last; the one node returned is that
  // root.
  ASSERT_EQ(done->pages.size(), 3u);
  EXPECT_EQ(leaf_entries(done->pages[0]), std::vector{a});
  EXPECT_EQ(leaf_entries(done->pages[1]), std::vector{c});
  ASSERT_EQ(done->nodes.size(), 1u);
  EXPECT_EQ(done->nodes[0].address, done->pages[2].address);
  // Counts the old pages that drop out: both leaves and the former root.
  EXPECT_EQ(done->replaced, 3u);
  EXPECT_EQ(done->widest, 2u);
  uint64_t charged = 0;
  for (const auto& body : done->pages) charged += body.bytes.size();
  const auto [gets, bytes] = ctx.ledger->usage();
  // One GET each for the root and the two leaves. The byte total holds those reads plus the
  // produced pages, so it must be larger than the produced bytes alone.
  EXPECT_EQ(gets, 3u);
  EXPECT_GT(bytes, charged);
}

TEST_F(TwoLeaves, WholeCellAgainstSubsetReplacementWithANewEntry) {
  // The selection saw b1 and b2; b3 arrived since. A new entry of the cell
  // is routed by the smallest keys to the second leaf, after the entries it
  // equals in leaf order.
  const CellId cell{key("01"), std::nullopt};
  const CellMultisets expected = {{cell, spatial_maintenance::count_entries(std::vector{b1, b2})}};
  SpatialBucketEntry fresh = entry("01", 9);

  SpatialMaintenance whole_ctx = context(PageLedger::create(10, 10 * kMiB));
  auto whole = rewrite(whole_ctx, expected, {fresh});
  ASSERT_TRUE(whole) << whole.error().display();
  // The rewrite succeeds although the cell held more than expected listed. The difference between
  // found and expected shows that b3, which the selection had not seen, was removed too.
  EXPECT_EQ(found.at(cell), spatial_maintenance::count_entries(std::vector{b1, b2, b3}));
  EXPECT_NE(found, expected);
  EXPECT_EQ(leaf_entries(whole->pages[0]), std::vector{a});
  EXPECT_EQ(leaf_entries(whole->pages[1]), (std::vector{fresh, c}));

  found.clear();
  SpatialMaintenance subset_ctx = context(PageLedger::create(10, 10 * kMiB));
  auto subset = rewrite(subset_ctx, expected, {fresh}, true);
  ASSERT_TRUE(subset) << subset.error().display();
  // In subset mode found records the entries taken out, not all that the cell held. It therefore
  // equals expected although b3 is still in the tree.
  EXPECT_EQ(found, expected);
  EXPECT_EQ(leaf_entries(subset->pages[0]), std::vector{a});
  EXPECT_EQ(leaf_entries(subset->pages[1]), (std::vector{b3, fresh, c}));
}

TEST_F(TwoLeaves, EmptiedDirectoryLeavesNothing) {
  SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
  CellMultisets expected;
  // Counts each entry under its cell, so expected names the complete contents of the directory.
  for (const auto& e : {a, b1, b2, b3, c}) ++expected[spatial_maintenance::cell_of_entry(e, 1).value()][e];
  auto done = rewrite(ctx, expected);
  ASSERT_TRUE(done) << done.error().display();
  // No empty leaf or root is made to stand for the emptied tree, yet the three old pages still
  // count as replaced.
  EXPECT_TRUE(done->nodes.empty());
  EXPECT_TRUE(done->pages.empty());
  EXPECT_EQ(done->replaced, 3u);
  EXPECT_EQ(found, expected);
}

TEST_F(TwoLeaves, RefusedGetProducesNothingAndCachedPagesAreFree) {
  const CellId cell{key("10"), std::nullopt};
  const CellMultisets expected = {{cell, spatial_maintenance::count_entries(std::vector{c})}};
  // The one GET goes to the root; the leaf holding cell 10 would need a second. The call ends in
  // an error with no pages, and the GET already made stays counted.
  SpatialMaintenance ctx = context(PageLedger::create(1, 10 * kMiB));
  auto refused = rewrite(ctx, expected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ctx.ledger->exhausted_error("reading the replacement paths"));
  EXPECT_TRUE(error_text(refused.error())
                  .starts_with("paged spatial maintenance budget exhausted while reading the "
                               "replacement paths: 1 of 1 page GETs and "));
  EXPECT_EQ(ctx.ledger->usage().first, 1u);

  // With both pages on the path already cached, the same exhausted ledger
  // is enough.
  SpatialMaintenance warm = context(PageLedger::create(2, 10 * kMiB));
  ASSERT_TRUE(spatial_maintenance::read_page(warm, root.child_address).value());
  ASSERT_TRUE(spatial_maintenance::read_page(warm, right.child_address).value());
  EXPECT_FALSE(warm.ledger->admit_get());
  found.clear();
  auto done = rewrite(warm, expected);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(leaf_entries(done->pages[0]), std::vector{b3});
  EXPECT_EQ(warm.ledger->usage().first, 2u);
}

TEST_F(TwoLeaves, ProducedPagesOverTheByteLimitAreRefused) {
  const CellId cell{key("10"), std::nullopt};
  const CellMultisets expected = {{cell, spatial_maintenance::count_entries(std::vector{c})}};
  SpatialMaintenance ctx = context(PageLedger::create(10, kMiB));
  // Placing both pages on the path in the cache by hand makes reading them free, so the ledger
  // holds just the amount charged below.
  ctx.page_cache.emplace(root.child_address, std::make_shared<const IndexPage>(page_at(root.child_address)));
  ctx.page_cache.emplace(right.child_address, std::make_shared<const IndexPage>(page_at(right.child_address)));
  // Leaves 10 bytes, too few for a new leaf and a new root. As the reads cost nothing, the refusal
  // can come from the produced pages alone.
  ctx.ledger->charge_read(kMiB - 10);
  auto done = rewrite(ctx, expected);
  ASSERT_FALSE(done);
  EXPECT_TRUE(error_text(done.error())
                  .starts_with("paged spatial maintenance budget exhausted while producing the replacement pages: page "
                               "bytes would reach "));
  EXPECT_EQ(ctx.ledger->usage().second, kMiB - 10);
}

TEST_F(Directory, SubsetListingAnEntryTwiceRemovesTwoOfThreeCopies) {
  const SpatialBucketEntry e = entry("11", 1);
  const IndexChild only = leaf({entry("10", 2), e, e, e});
  // A lone leaf is its own root: one page, four items, height 1 and fanout 0.
  const PagedReference reference{only.child_address, 1, 4, 1, 0};
  const CellId cell{key("11"), std::nullopt};
  // The number is a multiplicity: two of the three identical copies are to go. Matching by
  // equality without counting would remove all three.
  const CellMultisets expected = {{cell, {{e, 2}}}};
  CellMultisets found;
  SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
  RewriteRequest request{reference, reference.root, 1, std::nullopt, {cell}, {}, expected, 256, true};
  auto done = spatial_maintenance::rewrite_subtree(ctx, request, found);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(found, expected);
  ASSERT_EQ(done->nodes.size(), 1u);
  EXPECT_EQ(std::get<std::vector<SpatialBucketEntry>>(done->nodes[0].page.entries), (std::vector{entry("10", 2), e}));
}

TEST_F(Directory, LeafGrownPastThePageBoundSplitsEvenly) {
  const IndexChild only = leaf({entry("0", 0)});
  const PagedReference reference{only.child_address, 1, 1, 1, 0};
  std::vector<SpatialBucketEntry> added;
  for (uint64_t i = 1; i <= 400; ++i) added.push_back(entry("1", i));
  pager::sort_spatial_leaf_order(added);
  CellMultisets found;
  // With no cells named and nothing expected, the request only inserts.
  const CellMultisets expected;
  SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
  RewriteRequest request{reference, reference.root, 1, std::nullopt, {}, added, expected, 256, false};
  auto done = spatial_maintenance::rewrite_subtree(ctx, request, found);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_GE(done->nodes.size(), 2u);
  size_t fewest = SIZE_MAX, most = 0, total = 0;
  for (const pager::LevelNode& node : done->nodes) {
    // The pointer difference is the node's index. A one-level tree yields leaves and no page above
    // them, so pages and nodes line up one to one.
    EXPECT_LE(done->pages[&node - done->nodes.data()].bytes.size(), pager::PAGE_BOUND);
    fewest = std::min(fewest, node.page.size());
    most = std::max(most, node.page.size());
    total += node.page.size();
  }
  // Even splitting leaves no small remainder at the end: over three leaves, 401 entries would fall
  // as 134, 134 and 133.
  EXPECT_LE(most - fewest, 1u);
  EXPECT_EQ(total, 401u);
  EXPECT_EQ(std::get<std::vector<SpatialBucketEntry>>(done->nodes[0].page.entries).front(), entry("0", 0));
}

// A leaf is checked again unless it passed the check under the very bounds
// and count its parent now declares.
TEST_F(Directory, RewriteChecksALeafCheckedUnderOtherBoundsOrCount) {
  const IndexChild held = leaf({entry("10", 1)});
  // The parent puts the leaf under "00".."01", which its key "10" is not in.
  IndexChild declared = held;
  declared.min_key = key("00");
  declared.max_key = key("01");
  const IndexChild root = internal({declared});
  const PagedReference reference{root.child_address, 2, 1, 2, 2};
  const CellId cell{key("00"), std::nullopt};
  // Names the cell with no expected entries. Its key steers the rewrite into the child declared as
  // 00 to 01.
  const CellMultisets expected = {{cell, {}}};
  using Bounds = std::optional<std::pair<SpatialKey, SpatialKey>>;
  struct Case {
    const char* name;
    std::optional<SpatialMaintenance::CheckedLeaf> recorded;
  };
  // The parent declares 00 to 01 with 1 entry. None of these records equals that: one is absent,
  // one has no bounds, one has other bounds and one says 2 entries. Trusting any of them would
  // skip the check that finds key 10.
  const Case cases[] = {
      {"never checked", std::nullopt},
      {"checked without bounds", SpatialMaintenance::CheckedLeaf{Bounds(), 1}},
      {"checked under its own bounds", SpatialMaintenance::CheckedLeaf{Bounds({key("10"), key("10")}), 1}},
      {"checked for another count", SpatialMaintenance::CheckedLeaf{Bounds({key("00"), key("01")}), 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
    // Plants a record as an earlier check of the same page would have left it.
    if (c.recorded) ctx.checked_leaves.insert_or_assign(held.child_address, *c.recorded);
    CellMultisets found;
    RewriteRequest request{reference, reference.root, 2, std::nullopt, {cell}, {}, expected, 256, false};
    auto done = spatial_maintenance::rewrite_subtree(ctx, request, found);
    ASSERT_FALSE(done);
    EXPECT_EQ(error_text(done.error()), "leaf index page " + held.child_address.to_base32() +
                                            " holds spatial key 10 outside its declared bounds");
  }
}

TEST_F(Directory, RewriteRefusesMalformedAndRepeatedPages) {
  const IndexChild a = leaf({entry("00", 1)});
  // One child listed twice: the walk would visit a page more often than the
  // tree declares pages.
  IndexChild twice = a;
  // Both summaries cover 00 to 00, and neighbours may share a boundary key, so the partition rule
  // does not object to the repeat. Counting visits does: the root and a twice make 3, over the 2
  // declared.
  const IndexChild root = internal({a, twice});
  const PagedReference reference{root.child_address, 2, 2, 2, 2};
  const CellId cell{key("00"), std::nullopt};
  const CellMultisets expected = {{cell, {}}};
  CellMultisets found;
  SpatialMaintenance ctx = context(PageLedger::create(10, 10 * kMiB));
  RewriteRequest request{reference, reference.root, 2, std::nullopt, {cell}, {}, expected, 256, false};
  auto done = spatial_maintenance::rewrite_subtree(ctx, request, found);
  ASSERT_FALSE(done);
  EXPECT_EQ(error_text(done.error()),
            "walking from the root visited more than the 2 pages declared; the tree contains a cycle or repeats a "
            "page");

  // A leaf where the reference puts internal pages.
  const PagedReference tall{a.child_address, 2, 1, 2, 2};
  RewriteRequest leaf_root{tall, tall.root, 2, std::nullopt, {cell}, {}, expected, 256, false};
  auto early = spatial_maintenance::rewrite_subtree(ctx, leaf_root, found);
  ASSERT_FALSE(early);
  EXPECT_EQ(error_text(early.error()),
            "index page " + a.child_address.to_base32() + " is Leaf before the declared leaf level");
}

}  // namespace pager_maintenance_test
}  // namespace kelvora
