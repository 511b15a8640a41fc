/*
 * Exercises selection, comparison, reading and replacement of cells in a spatial directory held
 * either as an inline list or as a tree of pages in an in-memory store. The fixtures build and
 * store a tree, wrap the store in a context with a page ledger, run one operation, and check its
 * result or error text together with the GETs the ledger counted. Operations that produce a tree
 * hand back page bodies instead of storing them, so a test must put those pages before it walks
 * the new reference. Walks made by the fixtures read the store directly and leave the ledger
 * counts alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/pager/spatial_cells.h"
#include "support/error_text.h"

namespace kelvora {
namespace pager_spatial_cells_test {

namespace sm = spatial_maintenance;

// Entries of this modality must carry no table id: the refusal cases set 2, 3 or 4 and expect the
// single-table message.
constexpr std::string_view kModality = "embedding.f32.dim=4.bucketed";
// The default byte limit is 100 of these, 107374182400, and that number appears literally in the
// expected budget messages.
constexpr uint64_t kGiB = 1073741824;
// Keys this long make a few hundred entries pass the inline bound and
// span several page levels.
constexpr size_t kKeyBits = 1500;

using test::error_text;

// The same label gives the same address wherever it is used, so a test can rebuild an expected
// address from its label.
Multihash address_of(const std::string& s) { return Multihash::hash_bytes(as_bytes(s)); }

SpatialKey key(std::string_view bits) { return SpatialKey::from_base2(bits).value(); }

// The long key of cell number `cell`; keys order as their numbers.
SpatialKey long_key(uint32_t cell) {
  // The cell number fills the first 12 bits, highest bit first, and the rest stay zero: cell 5
  // starts 000000000101. Bits above the twelfth are dropped, so cell numbers must stay below 4096
  // to remain distinct.
  std::string bits(kKeyBits, '0');
  for (int i = 0; i < 12; ++i) bits[static_cast<size_t>(i)] = ((cell >> (11 - i)) & 1u) != 0 ? '1' : '0';
  return key(bits);
}

// The number n goes into both offsets and into the hashed bucket label. Two entries of one cell
// with different n therefore have different bucket addresses, which is what lets the tests tell
// them apart.
SpatialBucketEntry entry_at(SpatialKey k, uint64_t n, std::optional<uint32_t> table = std::nullopt) {
  return SpatialBucketEntry{std::move(k), 100 + n,     200 + n, 64, address_of("bucket " + std::to_string(n)),
                            table,        std::nullopt};
}
SpatialBucketEntry entry(std::string_view bits, uint64_t n) { return entry_at(key(bits), n); }
SpatialBucketEntry cell_entry(uint32_t cell, uint64_t n) { return entry_at(long_key(cell), n); }

CellId cell_of(std::string_view bits) { return CellId{key(bits), std::nullopt}; }
CellId long_cell(uint32_t cell) { return CellId{long_key(cell), std::nullopt}; }

// `cells` cells of `per_cell` entries each, numbered from `first`.
std::vector<SpatialBucketEntry> cell_entries(uint32_t cells, uint32_t per_cell, uint64_t first = 0) {
  std::vector<SpatialBucketEntry> out;
  for (uint32_t c = 0; c < cells; ++c) {
    // Numbers run on from cell to cell: with 10 per cell and first 0, cell 5 holds 50 to 59 and
    // cell 6 holds 60 to 69. Tests that add entries pick numbers outside this range to avoid equal
    // addresses.
    for (uint32_t j = 0; j < per_cell; ++j) out.push_back(cell_entry(c, first + uint64_t{c} * per_cell + j));
  }
  return out;
}

struct Leaf {
  // Empty when the root is itself the leaf, because no parent page then holds a summary of it.
  std::optional<IndexChild> summary;
  std::vector<SpatialBucketEntry> entries;
};

// What a reader finds walking a tree from its root, leaves in key order.
struct Walk {
  // A set, so a page reached twice counts once here although its entries are added to items on
  // both visits.
  std::set<Multihash> pages;
  std::vector<Leaf> leaves;
  uint64_t items = 0;
  uint32_t height = 0;
};

// The test framework constructs a new fixture for each test, so stored pages do not carry over
// between tests. Cases looping inside one test do share the store.
struct Cells : ::testing::Test {
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = address_of("timeline");
  ModalityTag modality = ModalityTag::parse(kModality).value();
  // The initializer reads modality and timeline, so both must be declared above this member. The
  // same two values form the page paths, which keeps the track and the stored pages in one
  // namespace.
  ResolvedTrackEntry track{std::string(kModality), modality,   "continuous", {0, 100000},
                           address_of("track"),      timeline,     TrackKind::Continuous,
                           ObjectKind::SpatialBucket};

  std::string path(const Multihash& address) const {
    return ObjectKey::track_index_page(timeline, modality, address).to_path();
  }
  // A failed assertion returns from this helper alone and the caller goes on. There is no
  // precondition on the put, so storing a page again under the same path is allowed.
  void put(const std::vector<pager::PageBody>& pages) {
    for (const pager::PageBody& p : pages) {
      ASSERT_TRUE(store->put(path(p.address), Bytes::copy_from(p.bytes), PutPrecondition::none()));
    }
  }
  // Reads past the ledger, so inspecting a page between two checks does not alter the GET counts
  // under test.
  IndexPage page(const Multihash& address) {
    return IndexPage::decode(store->get(path(address), std::nullopt).value().bytes.view(), ObjectKind::SpatialBucket)
        .value();
  }
  // Stores a hand-made page and returns its summary as a parent holds it.
  IndexChild store_page(const IndexPage& p) {
    // The page is addressed by the hash of its encoded bytes, so the encoding must come first and
    // the same bytes must be stored.
    std::vector<uint8_t> bytes = p.encode().value();
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    put({pager::PageBody{address, bytes}});
    return p.child_summary(address).value();
  }
  // Puts the whole list on one page, so the caller decides where leaves are cut and can split a
  // cell across two of them.
  IndexChild leaf(std::vector<SpatialBucketEntry> entries) {
    return store_page(pager::spatial_leaf_page(track.modality, entries, entries.size()));
  }
  // The list must not be empty, since the first child is read for the time range. Children keep
  // the order given, which lets a test store a page whose children are out of order.
  IndexChild internal(std::vector<IndexChild> children) {
    return store_page(IndexPage{children, track.modality, children.front().t_start, children.front().t_end});
  }
  // A paged tree built by the pager and stored.
  PagedReference build(const std::vector<SpatialBucketEntry>& entries) {
    pager::BuiltIndex built = pager::build_spatial_bucket_index(track.modality, entries).value();
    put(built.pages);
    const auto* reference = built.index.get<PagedReference>();
    // A short list stays inline and yields no paged reference. A function that returns a value
    // cannot use a fatal assertion, so the failure is recorded here and a zeroed reference is
    // returned to avoid reading through null.
    EXPECT_NE(reference, nullptr) << "the entries stayed inline";
    return reference == nullptr ? PagedReference{address_of("none"), 0, 0, 0, 0} : *reference;
  }
  // The tree after a copy-on-write append, stored.
  PagedReference append(const PagedReference& reference, std::vector<SpatialBucketEntry> entries) {
    // The pages of the old tree are left in the store, so the old and the new reference can both
    // be read and compared afterwards.
    auto grown = pager::append_spatial(*store, track, ObjectIndex(reference), {100, 100000}, std::move(entries));
    EXPECT_TRUE(grown) << grown.error().display();
    put(grown->pages);
    return std::get<PagedReference>(grown->index.value());
  }
  // Each call creates its own ledger, so usage starts at zero and covers just the operations given
  // this context. The default limits are far above what these trees need.
  SpatialMaintenance context(uint64_t gets = 100000, uint64_t bytes = 100 * kGiB) {
    return SpatialMaintenance::with_ledger(store, track, timeline, modality, 1, PageLedger::create(gets, bytes));
  }
  // The side carries timeline, modality and object kind besides its entries, because a comparison
  // checks that both sides agree on them.
  DirectorySide inline_side(std::vector<SpatialBucketEntry> entries) {
    return DirectorySide{DirectorySide::Inline{std::move(entries), timeline, modality, ObjectKind::SpatialBucket, 1}};
  }
  // The side keeps the address of the context, so the context must outlive it. Two sides made from
  // one context draw on the same ledger.
  static DirectorySide paged_side(SpatialMaintenance& ctx, const PagedReference& reference) {
    return DirectorySide{DirectorySide::Paged{&ctx, reference}};
  }
  Walk walk(const PagedReference& reference) {
    Walk w;
    struct Item {
      Multihash address;
      uint32_t depth;
      std::optional<IndexChild> summary;
    };
    // The root has depth 1, so a tree that is a single leaf has height 1, the way tree_height
    // counts it.
    std::vector<Item> stack{{reference.root, 1, std::nullopt}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      w.pages.insert(item.address);
      w.height = std::max(w.height, item.depth);
      const IndexPage p = page(item.address);
      if (const auto* children = std::get_if<std::vector<IndexChild>>(&p.entries)) {
        // The last child is pushed first so that the first one is popped first. For the children
        // l1 to l4 the stack then yields l1, l2, l3, l4, which keeps the leaves in key order.
        for (auto it = children->rbegin(); it != children->rend(); ++it) {
          stack.push_back({it->child_address, item.depth + 1, *it});
        }
      } else {
        const auto& entries = std::get<std::vector<SpatialBucketEntry>>(p.entries);
        w.items += entries.size();
        w.leaves.push_back({item.summary, entries});
      }
    }
    return w;
  }
  // Recounts pages, entries and levels from the stored tree and compares them with what the
  // reference declares. Contents are not looked at here, so callers check those through
  // entries_of.
  void expect_exact(const PagedReference& reference) {
    const Walk w = walk(reference);
    EXPECT_EQ(w.pages.size(), reference.page_count);
    EXPECT_EQ(w.items, reference.total_items);
    EXPECT_EQ(w.height, reference.tree_height);
  }
  // Every entry of the tree, in directory order.
  std::vector<SpatialBucketEntry> entries_of(const PagedReference& reference) {
    std::vector<SpatialBucketEntry> out;
    for (const Leaf& l : walk(reference).leaves) out.insert(out.end(), l.entries.begin(), l.entries.end());
    return out;
  }
};

// A hand-made tree of height 2 over four leaves:
//   [000 000] [010 011] [011 100] [110]
// cell 011 continues from the second leaf on the third.
struct Budgets : Cells {
  // Initialization runs in declaration order: each leaf must be stored and summarised before the
  // root below is built from the summaries.
  IndexChild l1 = leaf({entry("000", 1), entry("000", 2)});
  IndexChild l2 = leaf({entry("010", 3), entry("011", 4)});
  IndexChild l3 = leaf({entry("011", 5), entry("100", 6)});
  IndexChild l4 = leaf({entry("110", 7)});
  // Five pages are the root and four leaves, the seven entries are numbered 1 to 7, and the height
  // is 2.
  PagedReference reference{internal({l1, l2, l3, l4}).child_address, 5, 7, 2, 256};
};

using CellList = std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>>;

// A selection that runs out of GETs is a success with a stopped status, not an error. It gives
// back the cells read in full, the key to resume from, and the named cells still undecided.
TEST_F(Budgets, SelectionStopsCleanlyOnItsBudget) {
  using Stopped = CellSelectionStatus::BudgetStopped;
  const CellSelectionStatus complete{CellSelectionStatus::Complete{}};
  // Order and duplicates are passed on as written, so the cases also show that the selection sorts
  // the names and merges repeated ones.
  auto named = [](std::vector<std::string_view> bits) {
    CellSelection s{CellSelection::Named{}};
    for (std::string_view b : bits) std::get<CellSelection::Named>(s.value).cells.push_back(cell_of(b));
    return s;
  };
  struct Case {
    std::string name;
    CellSelection selection;
    // The ledger's GET limit for the case. A refused GET is not counted, so with a limit of 0 the
    // usage stays 0.
    uint64_t gets;
    // The key in a stopped status is where reading would resume. It is empty when the root itself
    // could not be read, as no page has then shown where to start.
    CellSelectionStatus status;
    CellList cells;
    // Named cells that were neither returned nor found absent. For 011 with two GETs, the root and
    // the second leaf are read, but the cell continues on the third leaf. Its one entry is held
    // back and 011 stays here, so a caller does not take half a cell for a whole one.
    std::vector<CellId> remaining;
    uint64_t gets_used;
  };
  // In the first case two GETs pay for the root and leaf [000 000], so 000 is returned and reading
  // stops at 010. In the second the root alone settles key 0: it is a prefix of 000 and sorts
  // before the first child, so it is absent, not remaining. Key 001 falls in the gap between the
  // first two leaves, so no leaf is read for it and its case costs two GETs, the root and the leaf
  // of 010.
  const std::vector<Case> cases = {
      {"room for the root and one leaf returns the first cell",
       named({"110", "010", "000", "010"}),
       2,
       {Stopped{key("010")}},
       {{cell_of("000"), {entry("000", 1), entry("000", 2)}}},
       {cell_of("010"), cell_of("110")},
       2},
      {"the root alone resumes at the first child to read; a named cell before it is absent",
       named({"0", "000", "010", "110"}),
       1,
       {Stopped{key("000")}},
       {},
       {cell_of("000"), cell_of("010"), cell_of("110")},
       1},
      {"no room for the root returns nothing and keeps every named cell",
       named({"110", "0"}),
       0,
       {Stopped{std::nullopt}},
       {},
       {cell_of("0"), cell_of("110")},
       0},
      {"a cell continuing on a refused leaf is not returned",
       named({"011"}),
       2,
       {Stopped{key("011")}},
       {},
       {cell_of("011")},
       2},
      {"a named cell no page holds is absent and not remaining",
       named({"001", "010"}),
       100,
       complete,
       {{cell_of("010"), {entry("010", 3)}}},
       {},
       2},
      {"a cell over two leaves comes whole, in directory order",
       named({"011", "110"}),
       100,
       complete,
       {{cell_of("011"), {entry("011", 4), entry("011", 5)}}, {cell_of("110"), {entry("110", 7)}}},
       {},
       4},
      {"a key selection never has remaining cells",
       CellSelection{CellSelection::Keys{{key("000"), key("110")}}},
       2,
       {Stopped{key("110")}},
       {{cell_of("000"), {entry("000", 1), entry("000", 2)}}},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context per case keeps one case's reads out of the next one's budget.
    SpatialMaintenance ctx = context(c.gets);
    auto got = sm::select_cells(ctx, reference, c.selection);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->cells, c.cells);
    EXPECT_EQ(got->remaining, c.remaining);
    // The first number of the pair counts GETs and the second counts bytes.
    EXPECT_EQ(ctx.ledger->usage().first, c.gets_used);
  }
}

TEST_F(Budgets, SelectionRefusals) {
  PagedReference flat = reference;
  // Only the declaration is changed; the stored pages are still those of the good tree.
  flat.tree_height = 0;
  PagedReference tall = reference;
  // With three levels declared, leaves belong on level three. The root is read, then its first
  // child turns out to be a leaf on level two, which is why this refusal costs two GETs.
  tall.tree_height = 3;
  // The first cell is valid and the second is not, so a zero GET count shows that the whole list
  // is checked before reading starts.
  const CellSelection bad_table{CellSelection::Named{{cell_of("000"), CellId{key("010"), 3}}}};
  const CellSelection one{CellSelection::Named{{cell_of("000")}}};
  struct Case {
    std::string name;
    PagedReference reference;
    CellSelection selection;
    std::string message;
    uint64_t gets_used;
  };
  const std::vector<Case> cases = {
      {"a table id outside the modality, before any read", reference, bad_table,
       "entry declares table_id=3 in a single-table modality", 0},
      {"no declared height", flat, one, "a paged index declares tree_height=0 page_count=5", 0},
      {"a leaf above the leaf level", tall, one,
       "index page " + l1.child_address.to_base32() + " is Leaf before the declared leaf level", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context();
    auto got = sm::select_cells(ctx, c.reference, c.selection);
    ASSERT_FALSE(got);
    EXPECT_EQ(error_text(got.error()), c.message);
    EXPECT_EQ(ctx.ledger->usage().first, c.gets_used);
  }
}

TEST_F(Cells, BindingsAreInlineOrPaged) {
  const std::vector<SpatialBucketEntry> list = {entry("01", 1)};
  const PagedReference paged{address_of("root"), 3, 10, 2, 256};
  EXPECT_EQ(sm::check_spatial_binding(ObjectIndex(TrackEntries(list))).value(), SpatialBinding(list));
  EXPECT_EQ(sm::check_spatial_binding(ObjectIndex(paged)).value(), SpatialBinding(paged));
  // The list is empty, so its element type is what marks it as another kind.
  auto other = sm::check_spatial_binding(ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), DatasetError::protocol("a SpatialBucket binding resolved to another index kind"));
}

// --- Comparison -------------------------------------------------------------

TEST_F(Cells, ComparisonFindsExactlyTheChangedCells) {
  const std::vector<SpatialBucketEntry> base = cell_entries(70, 10);
  const PagedReference old = build(base);
  // Three levels are needed for the GET bounds to mean something: a shallow tree has few subtrees
  // that a comparison could skip.
  ASSERT_GE(old.tree_height, 3u);

  // Cells 5 and 40 gain an entry, cell 90 is new.
  const std::vector<SpatialBucketEntry> extra = {cell_entry(5, 9001), cell_entry(40, 9002), cell_entry(90, 9003)};
  const PagedReference grown = append(old, extra);
  std::vector<SpatialBucketEntry> all = base;
  // The extra entries go at the end, so this list is not in key order: entry 9001 of cell 5
  // follows cell 69. The case that expects no difference from the grown tree therefore fails if
  // the comparison relies on the order of an inline list.
  all.insert(all.end(), extra.begin(), extra.end());

  // The last entry, so that the leaf cuts before it stay as they were.
  std::vector<SpatialBucketEntry> reranked = base;
  // Key and bucket address stay the same, so a comparison that looked at those alone would miss
  // this change.
  reranked.back().rerank_storage_hash = address_of("rerank");
  const PagedReference rerank = build(reranked);

  const std::vector<SpatialKey> three = {long_key(5), long_key(40), long_key(90)};
  struct Case {
    std::string name;
    // Sides are built by functions because a paged side needs the context, which is created for
    // each case inside the loop below.
    std::function<DirectorySide(SpatialMaintenance&)> left, right;
    std::vector<SpatialKey> changed;
    // Largest GET count, or the exact one when `exact`.
    uint64_t gets;
    // Exact counts are used where the number of reads is fixed: none for equal roots, and the full
    // page count of the paged tree when the other side is inline.
    bool exact;
  };
  // The inner function captures the reference by value, so it does not depend on the lambda
  // parameter that is gone when the case runs.
  auto paged = [](const PagedReference& r) { return [r](SpatialMaintenance& ctx) { return paged_side(ctx, r); }; };
  auto listed = [this](const std::vector<SpatialBucketEntry>& e) {
    return [this, e](SpatialMaintenance&) { return inline_side(e); };
  };
  // Three changed cells with one path in each tree come to about 6 times the height, so the bound
  // of 8 leaves some room while still failing if unrelated subtrees are read. One changed cell
  // needs about 2 times the height, against a bound of 4. An inline list has no page addresses to
  // match, so nothing of the paged tree can be skipped.
  const std::vector<Case> cases = {
      {"a tree with itself reads nothing", paged(old), paged(old), {}, 0, true},
      {"an appended tree differs in the appended cells only, reading the paths", paged(old), paged(grown), three,
       8 * uint64_t{grown.tree_height}, false},
      {"the sides swapped", paged(grown), paged(old), three, 8 * uint64_t{grown.tree_height}, false},
      {"only a rerank hash differs",
       paged(old),
       paged(rerank),
       {base.back().spatial_key},
       4 * uint64_t{old.tree_height},
       false},
      {"an inline side against a paged one with the same entries reads every page",
       listed(all),
       paged(grown),
       {},
       grown.page_count,
       true},
      {"an inline side against a paged one with fewer entries", paged(old), listed(all), three, old.page_count, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context();
    auto got = sm::diff_directories(c.left(ctx), c.right(ctx));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.changed);
    if (c.exact) {
      EXPECT_EQ(ctx.ledger->usage().first, c.gets);
    } else {
      EXPECT_LE(ctx.ledger->usage().first, c.gets);
    }
  }
}

TEST_F(Cells, ComparisonRefusals) {
  const PagedReference old = build(cell_entries(70, 10));
  // The cells are the same but the numbers start at 5000, so no entry equals one of the first tree
  // and no leaf can be skipped as shared.
  const PagedReference other = build(cell_entries(70, 10, 5000));
  PagedReference empty = old;
  // The height stays as declared, so the zero page count alone causes the refusal.
  empty.page_count = 0;
  const ModalityTag wider = ModalityTag::parse("embedding.f32.dim=8.bucketed").value();
  const std::string ns = timeline.to_base32() + "/" + std::string(kModality);
  struct Case {
    std::string name;
    std::function<DirectorySide(SpatialMaintenance&)> left;
    PagedReference right;
    uint64_t gets;
    std::string message;
    uint64_t gets_used;
  };
  // The first three cases each change one part of the namespace: modality, object kind or
  // timeline. Their inline lists are empty, so entries cannot be the cause. No GET is used in
  // these cases, which shows that the check comes before reading.
  const std::vector<Case> cases = {
      {"another modality",
       [&](SpatialMaintenance&) {
         return DirectorySide{DirectorySide::Inline{{}, timeline, wider, ObjectKind::SpatialBucket, 1}};
       },
       old, 100,
       "cannot compare paged directories across namespaces: " + timeline.to_base32() +
           "/embedding.f32.dim=8.bucketed (SpatialBucket) and " + ns + " (SpatialBucket)",
       0},
      {"another object kind",
       [&](SpatialMaintenance&) {
         return DirectorySide{DirectorySide::Inline{{}, timeline, modality, ObjectKind::Fragment, 1}};
       },
       old, 100,
       "cannot compare paged directories across namespaces: " + ns + " (Fragment) and " + ns + " (SpatialBucket)", 0},
      {"another timeline",
       [&](SpatialMaintenance&) {
         return DirectorySide{
             DirectorySide::Inline{{}, address_of("elsewhere"), modality, ObjectKind::SpatialBucket, 1}};
       },
       old, 100,
       "cannot compare paged directories across namespaces: " + address_of("elsewhere").to_base32() + "/" +
           std::string(kModality) + " (SpatialBucket) and " + ns + " (SpatialBucket)",
       0},
      {"zero declared pages", [&](SpatialMaintenance& ctx) { return paged_side(ctx, old); }, empty, 100,
       "a paged index declares tree_height=" + std::to_string(old.tree_height) + " page_count=0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context(c.gets);
    auto got = sm::diff_directories(c.left(ctx), paged_side(ctx, c.right));
    ASSERT_FALSE(got);
    EXPECT_EQ(error_text(got.error()), c.message);
    EXPECT_EQ(ctx.ledger->usage().first, c.gets_used);
  }

  // Two unrelated trees on a budget of three GETs.
  SpatialMaintenance ctx = context(3);
  auto exhausted = sm::diff_directories(paged_side(ctx, old), paged_side(ctx, other));
  ASSERT_FALSE(exhausted);
  // Running out of budget is a Config error, while a directory that does not match what was
  // expected is a Protocol error, so callers can tell them apart by type.
  ASSERT_NE(exhausted.error().get<DatasetError::Config>(), nullptr);
  const std::string message = error_text(exhausted.error());
  // The bytes used depend on page sizes, so the text before and after that number is checked in
  // two parts.
  EXPECT_TRUE(
      message.starts_with("paged spatial maintenance budget exhausted while discovering changed cells: 3 of 3 "
                          "page GETs and "))
      << message;
  EXPECT_TRUE(
      message.ends_with(" of 107374182400 page bytes used, and the next GET is not admitted; nothing was "
                        "produced"))
      << message;

  // A side declaring fewer pages than its tree holds is refused once its
  // walk would read past them; the other side's pages do not count.
  PagedReference undercounted = old;
  // Trees of these 700 entries have at least three levels, as
  // ComparisonFindsExactlyTheChangedCells asserts, so a single path down to a leaf already goes
  // past two pages.
  undercounted.page_count = 2;
  SpatialMaintenance counted = context();
  auto past = sm::diff_directories(paged_side(counted, other), paged_side(counted, undercounted));
  ASSERT_FALSE(past);
  EXPECT_EQ(error_text(past.error()),
            "walking from the root visited more than the 2 pages declared; the tree contains a cycle or repeats a "
            "page");
}

TEST_F(Cells, ChangedCellsAreReadFromEitherForm) {
  const std::vector<SpatialBucketEntry> base = cell_entries(70, 10);
  const PagedReference tree = build(base);
  // Cells 3 and 69 exist, 69 being the last, and 200 lies past the end of the directory.
  const std::set<SpatialKey> changed = {long_key(3), long_key(69), long_key(200)};
  ChangedCells want;
  for (const SpatialBucketEntry& e : base) {
    if (changed.contains(e.spatial_key)) want[CellId{e.spatial_key, std::nullopt}].push_back(e);
  }
  // Cell 200 has no entries and so gets no map element. The results below must likewise leave it
  // out, not list it as empty.
  ASSERT_EQ(want.size(), 2u);

  SpatialMaintenance ctx = context();
  EXPECT_EQ(sm::read_changed_cells(changed, inline_side(base)).value(), want);
  // This read must stay ahead of the paged one below, because both use the same ledger and the
  // zero count that follows holds only until pages are read.
  EXPECT_TRUE(sm::read_changed_cells({}, paged_side(ctx, tree)).value().empty());
  EXPECT_EQ(ctx.ledger->usage().first, 0u);
  EXPECT_EQ(sm::read_changed_cells(changed, paged_side(ctx, tree)).value(), want);
  // At most one path from root to leaf is allowed for each of the three keys.
  EXPECT_LE(ctx.ledger->usage().first, 3 * uint64_t{tree.tree_height});

  // Two GETs end above the leaves of a tree with three or more levels, so the read fails as a
  // whole and returns no partial map.
  SpatialMaintenance tight = context(2);
  auto stopped = sm::read_changed_cells(changed, paged_side(tight, tree));
  ASSERT_FALSE(stopped);
  ASSERT_NE(stopped.error().get<DatasetError::Config>(), nullptr);
  EXPECT_TRUE(error_text(stopped.error())
                  .starts_with("paged spatial maintenance budget exhausted while reading the changed cells: 2 of 2 "
                               "page GETs and "))
      << error_text(stopped.error());

  // An inline entry outside the modality's tables ends the read.
  std::vector<SpatialBucketEntry> bad = base;
  // Index 30 is the first entry of cell 3, which is one of the changed cells.
  bad[30].table_id = 2;
  auto refused = sm::read_changed_cells(changed, inline_side(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "entry declares table_id=2 in a single-table modality");
}

// --- Replacement --------------------------------------------------------------

std::vector<SpatialBucketEntry> of_cell(const std::vector<SpatialBucketEntry>& entries, uint32_t cell) {
  std::vector<SpatialBucketEntry> out;
  for (const SpatialBucketEntry& e : entries) {
    // Matches keep their order in the list, and the table id is not compared.
    if (e.spatial_key == long_key(cell)) out.push_back(e);
  }
  return out;
}

TEST_F(Cells, ReplacementRefusesBadInputBeforeReading) {
  const PagedReference tree = build(cell_entries(70, 10));
  PagedReference flat = tree;
  flat.tree_height = 0;
  const std::string k5 = long_key(5).to_base2();
  const std::string k6 = long_key(6).to_base2();
  // Number 50 is the first entry that cell 5 really holds, but these cases are refused before the
  // tree is consulted, so it need not match the whole cell.
  const CellReplacement ok{long_cell(5), {cell_entry(5, 50)}, {cell_entry(5, 1)}};
  struct Case {
    std::string name;
    PagedReference reference;
    std::vector<CellReplacement> replacements;
    uint32_t fanout;
    std::string message;
  };
  // The case without a height also passes fan-out 1 and expects the height message, which pins the
  // order of those two checks. Entries of another cell are refused both in the new list and in the
  // expected one.
  const std::vector<Case> cases = {
      {"no cells", tree, {}, 256, "a cell replacement requires at least one cell"},
      {"fan-out 1", tree, {ok}, 1, "index fanout must be at least 2, got 1"},
      {"no declared height",
       flat,
       {ok},
       1,
       "a paged index declares tree_height=0 page_count=" + std::to_string(tree.page_count)},
      {"a neighbour's entry among the new ones",
       tree,
       {CellReplacement{long_cell(5), {cell_entry(5, 50)}, {cell_entry(5, 1), cell_entry(6, 2)}}},
       256,
       "a replacement for cell " + k5 + " (table None) names an entry of cell " + k6 + " (table None)"},
      {"a neighbour's entry among the expected ones",
       tree,
       {CellReplacement{long_cell(5), {cell_entry(6, 60)}, {}}},
       256,
       "a replacement for cell " + k5 + " (table None) names an entry of cell " + k6 + " (table None)"},
      {"a cell named twice", tree, {ok, ok}, 256, "cell " + k5 + " (table None) is replaced twice in one pass"},
      {"a table outside the modality",
       tree,
       {CellReplacement{long_cell(5), {}, {entry_at(long_key(5), 1, 4)}}},
       256,
       "entry declares table_id=4 in a single-table modality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context();
    auto got = sm::replace_cells(ctx, c.reference, c.replacements, c.fanout, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(error_text(got.error()), c.message);
    // Both counters are compared, so neither a GET nor any bytes may have been charged.
    EXPECT_EQ(ctx.ledger->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
  }
}

TEST_F(Cells, ReplacementChecksWhatTheDirectoryHolds) {
  const std::vector<SpatialBucketEntry> base = cell_entries(70, 10);
  const PagedReference old = build(base);
  // Cell 5 gains an entry after the caller read it.
  const SpatialBucketEntry late = cell_entry(5, 7777);
  // Cell 5 now holds 11 entries in the stored tree, while read5 below is taken from the older list
  // and has 10.
  const PagedReference tree = append(old, {late});
  const std::vector<SpatialBucketEntry> read5 = of_cell(base, 5);
  const std::vector<SpatialBucketEntry> new5 = {cell_entry(5, 8000), cell_entry(5, 8001)};
  const std::string k5 = long_key(5).to_base2();
  const std::string mismatch = "cell " + k5 +
                               " (table None): the directory holds 11 entries where the replacement expected 10 "
                               "matching ones; it changed since selection, or a summary on the path is not exact";
  const std::string absent = "cell " + long_key(300).to_base2() +
                             " (table None): the directory holds 0 entries where the replacement expected 1 matching "
                             "ones; it changed since selection, or a summary on the path is not exact";

  struct Case {
    std::string name;
    std::vector<CellReplacement> replacements;
    // When false, the expected list must be the whole content of the cell. When true, entries it
    // does not name stay in place.
    bool subset;
    std::string message;                    // empty: success
    std::vector<SpatialBucketEntry> cell5;  // what cell 5 holds after
  };
  // The subset case removes 10 of the 11 entries and adds 2, so 3 remain: the two new ones and the
  // late one.
  std::vector<SpatialBucketEntry> kept = new5;
  kept.push_back(late);
  // In the last two cases cell 300 is listed ahead of cell 5. When both fail, the error still
  // names cell 5, so it follows key order and not the order of the arguments. When cell 5 matches,
  // cell 300 is reported.
  const std::vector<Case> cases = {
      {"whole-cell replacement of a changed cell fails", {{long_cell(5), read5, new5}}, false, mismatch, {}},
      {"a subset replacement keeps the entry it does not name", {{long_cell(5), read5, new5}}, true, "", kept},
      {"an exact whole-cell replacement", {{long_cell(5), of_cell(entries_of(tree), 5), new5}}, false, "", new5},
      {"an absent cell with nothing expected is inserted",
       {{long_cell(5), of_cell(entries_of(tree), 5), {}}, {long_cell(300), {}, {cell_entry(300, 1)}}},
       false,
       "",
       {}},
      {"an absent cell with something expected fails",
       {{long_cell(300), {cell_entry(300, 1)}, {}}, {long_cell(5), of_cell(entries_of(tree), 5), new5}},
       false,
       absent,
       {}},
      {"of two mismatching cells the lower one is named",
       {{long_cell(300), {cell_entry(300, 1)}, {}}, {long_cell(5), read5, new5}},
       false,
       mismatch,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialMaintenance ctx = context();
    auto got = sm::replace_cells(ctx, tree, c.replacements, 256, c.subset);
    if (!c.message.empty()) {
      ASSERT_FALSE(got);
      ASSERT_NE(got.error().get<DatasetError::Protocol>(), nullptr);
      EXPECT_EQ(error_text(got.error()), c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    // Other cells remain in each successful case, so a reference must be present, and the next
    // line reads through it.
    ASSERT_FALSE(got->emptied());
    const PagedReference& next = *got->reference;
    // Only the paths to the replaced cells are read and rewritten.
    EXPECT_LE(ctx.ledger->usage().first, 3 * uint64_t{tree.tree_height});
    EXPECT_LE(got->pages.size(), 4 * uint64_t{tree.tree_height});
    // Pages come with the root last, so storing them in order puts the root down after the new
    // pages below it.
    EXPECT_EQ(got->pages.back().address, next.root);
    for (const pager::PageBody& p : got->pages) {
      EXPECT_EQ(p.address, Multihash::hash_bytes(ByteView(p.bytes.data(), p.bytes.size())));
    }
    // The new pages must be stored first, because the walk that follows reads them from the store.
    put(got->pages);
    expect_exact(next);
    uint64_t removed = 0;
    uint64_t added = 0;
    for (const CellReplacement& r : c.replacements) {
      removed += r.expected.size();
      added += r.entries.size();
    }
    // The tree starts with 701 entries. The subset case gives 701 - 10 + 2 = 693, the exact one
    // 701 - 11 + 2 = 692, and the insertion 701 - 11 + 1 = 691.
    EXPECT_EQ(next.total_items, tree.total_items - removed + added);

    // The result reads back: the replaced cells hold their new entries, the
    // rest of the directory is unchanged.
    std::multiset<std::string> want;
    for (const SpatialBucketEntry& e : entries_of(tree)) {
      if (e.spatial_key != long_key(5)) want.insert(e.bucket_address.to_base32());
    }
    for (const CellReplacement& r : c.replacements) {
      // Cell 5 is left out of both loops and added from the case itself, because a subset
      // replacement keeps an entry that the replacement list does not mention.
      if (r.cell.key == long_key(5)) continue;
      for (const SpatialBucketEntry& e : r.entries) want.insert(e.bucket_address.to_base32());
    }
    for (const SpatialBucketEntry& e : c.cell5) want.insert(e.bucket_address.to_base32());
    std::multiset<std::string> have;
    for (const SpatialBucketEntry& e : entries_of(next)) have.insert(e.bucket_address.to_base32());
    EXPECT_EQ(have, want);
    SpatialMaintenance fresh = context();
    // Reads cell 5 by descending from the root, so it also depends on the summaries in the
    // rewritten parents, which the full walk above does not use to find its way.
    auto selected = sm::select_cells(fresh, next, CellSelection{CellSelection::Named{{long_cell(5)}}}).value();
    // An absent cell is missing from the selection, so an empty list stands for it when the case
    // leaves cell 5 empty.
    std::vector<SpatialBucketEntry> cell5 =
        selected.cells.empty() ? std::vector<SpatialBucketEntry>{} : selected.cells.front().second;
    std::vector<SpatialBucketEntry> want5 = c.cell5;
    // The case lists its entries in any order, while the selection returns them in directory
    // order.
    pager::sort_spatial_leaf_order(want5);
    EXPECT_EQ(cell5, want5);
  }
}

// The rewrite reads the paths to the replaced cells; a tree it cannot read
// as declared is refused, naming the page where the damage is one page's,
// and nothing is produced.
TEST_F(Budgets, ReplacementRefusesDamagedChildren) {
  // Returns a copy, so the saved bytes survive later overwriting or deleting of the stored page.
  const auto bytes_at = [&](const Multihash& page) {
    return store->get(path(page), std::nullopt).value().bytes.to_vec();
  };
  const Multihash first = l1.child_address;
  const Multihash second = l2.child_address;
  // A second root over the same four leaves with the first two swapped. It is stored under its own
  // address and leaves the good root untouched.
  const IndexChild reversed = internal({l2, l1, l3, l4});
  // Taken before any case runs, so these are the undamaged bytes of the pages that the cases may
  // harm.
  const std::map<Multihash, std::vector<uint8_t>> stored = {
      {reference.root, bytes_at(reference.root)}, {first, bytes_at(first)}, {second, bytes_at(second)}};
  // Cell 000 is the first leaf's.
  const CellReplacement replacement{cell_of("000"), {entry("000", 1), entry("000", 2)}, {entry("000", 9)}};

  struct Case {
    std::string name;
    PagedReference reference;
    // Store these bytes under the page, or lose it when none.
    std::optional<Multihash> page;
    std::optional<std::vector<uint8_t>> bytes;
    // Empty: the replacement succeeds. Else the refusal's text, or a page
    // it names.
    std::string message;
    std::optional<Multihash> named;
    uint64_t gets = 100000;
  };
  PagedReference few = reference;
  // The root uses up the one declared page, so the first leaf is already one too many.
  few.page_count = 1;
  PagedReference out_of_order = reference;
  out_of_order.root = reversed.child_address;
  // The substituted bytes are well-formed pages in themselves, the second leaf or the root, so
  // decoding alone would not expose them. The budget case reads just the root, which is why its
  // message gives the size of the root page as the bytes used.
  const std::vector<Case> cases = {
      {"the declared tree", reference, std::nullopt, std::nullopt, "", std::nullopt},
      {"a missing page", reference, first, std::nullopt, "", first},
      {"a page with another page's bytes", reference, first, stored.at(second), "", first},
      {"a cycle: a child stored with its parent's bytes", reference, first, stored.at(reference.root), "", first},
      {"an out-of-order child", out_of_order, std::nullopt, std::nullopt,
       "spatial page ranges overlap out of order; convert the old directory explicitly", std::nullopt},
      {"a page past the declared page budget", few, std::nullopt, std::nullopt,
       "walking from the root visited more than the 1 pages declared; the tree contains a cycle or repeats a page",
       std::nullopt},
      {"a page past the ledger's GETs", reference, std::nullopt, std::nullopt,
       "paged spatial maintenance budget exhausted while reading the replacement paths: 1 of 1 page GETs and " +
           std::to_string(stored.at(reference.root).size()) +
           " of 107374182400 page bytes used, and the next GET is not admitted; nothing was produced",
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the cases, so damage done by the previous one is undone before the
    // next begins.
    for (const auto& [address, bytes] : stored) {
      ASSERT_TRUE(store->put(path(address), Bytes::copy_from(bytes), PutPrecondition::none()));
    }
    if (c.page) {
      if (c.bytes) {
        ASSERT_TRUE(store->put(path(*c.page), Bytes::copy_from(*c.bytes), PutPrecondition::none()));
      } else {
        ASSERT_TRUE(store->delete_(path(*c.page)).has_value());
      }
    }
    SpatialMaintenance ctx = context(c.gets);
    auto got = sm::replace_cells(ctx, c.reference, {replacement}, 256, false);
    // A case counts as a refusal if it damages a page or gives a message; some refusals are
    // checked by the page they name instead of by their full text.
    if (c.page || !c.message.empty()) {
      ASSERT_FALSE(got);
      if (!c.message.empty()) {
        EXPECT_EQ(error_text(got.error()), c.message);
      }
      if (c.named) {
        EXPECT_NE(error_text(got.error()).find(c.named->to_base32()), std::string::npos) << error_text(got.error());
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    // Only the root and the first leaf are read.
    EXPECT_EQ(ctx.ledger->usage().first, 2u);
    put(got->pages);
    // This walk also visits the three leaves that the replacement did not read, so it fails if the
    // new root no longer reaches them.
    expect_exact(*got->reference);
    // Two entries of cell 000 give way to one, so 7 becomes 6.
    EXPECT_EQ(got->reference->total_items, reference.total_items - 1);
  }
}

TEST_F(Cells, ReplacementEmptiesGrowsAndChargesItsPages) {
  // Everything replaced with nothing.
  const std::vector<SpatialBucketEntry> base = cell_entries(70, 10);
  const PagedReference tree = build(base);
  std::vector<CellReplacement> all;
  // The expected list is the full content of each of the 70 cells and the new list is empty, so no
  // entry is left anywhere.
  for (uint32_t c = 0; c < 70; ++c) all.push_back({long_cell(c), of_cell(base, c), {}});
  SpatialMaintenance ctx = context();
  auto emptied = sm::replace_cells(ctx, tree, all, 256, false);
  ASSERT_TRUE(emptied) << emptied.error().display();
  // An emptied directory comes back without pages, so there is nothing to store and no new root to
  // walk.
  EXPECT_TRUE(emptied->emptied());
  EXPECT_TRUE(emptied->pages.empty());

  // A root leaf that overflows its page grows a level, the new root last.
  const IndexChild root = leaf({cell_entry(1, 1), cell_entry(2, 2)});
  const PagedReference small{root.child_address, 1, 2, 1, 256};
  std::vector<SpatialBucketEntry> more;
  // Cell 3 is not in the small tree, so these are pure insertions: 2 + 30 gives the 32 entries
  // checked below. The long keys make them too large for one page.
  for (uint64_t n = 0; n < 30; ++n) more.push_back(cell_entry(3, 100 + n));
  SpatialMaintenance grow_ctx = context();
  auto grown = sm::replace_cells(grow_ctx, small, {{long_cell(3), {}, more}}, 256, false);
  ASSERT_TRUE(grown) << grown.error().display();
  const PagedReference& next = *grown->reference;
  EXPECT_EQ(next.tree_height, 2u);
  EXPECT_EQ(next.total_items, 32u);
  EXPECT_EQ(grown->pages.back().address, next.root);
  // The old root is still a leaf under its old address, so growing the tree did not overwrite it.
  EXPECT_EQ(page(small.root).kind(), PageKind::Leaf);
  put(grown->pages);
  EXPECT_EQ(page(next.root).kind(), PageKind::Internal);
  expect_exact(next);

  // A ledger that admits the one GET of the root (a GET needs room for a
  // ceiling-sized page) but not the megabyte of pages the replacement writes.
  std::vector<SpatialBucketEntry> many;
  for (uint64_t n = 0; n < 700; ++n) many.push_back(cell_entry(3, 1000 + n));
  SpatialMaintenance tight = context(10, pager::INDEX_PAGE_READ_CEILING);
  auto refused = sm::replace_cells(tight, small, {{long_cell(3), {}, many}}, 256, false);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<DatasetError::Config>(), nullptr);
  // The amounts after this text depend on page sizes, so only the start of the message is
  // compared.
  EXPECT_TRUE(error_text(refused.error())
                  .starts_with("paged spatial maintenance budget exhausted while producing the replacement pages: "))
      << error_text(refused.error());
  // Produced pages are charged as bytes and not as GETs, so the count stays at the one read of the
  // root.
  EXPECT_EQ(tight.ledger->usage().first, 1u);
}

}  // namespace pager_spatial_cells_test
}  // namespace kelvora
