// One table of paged Track indexes with a damaged or missing child, run
// through every walker that follows the children the object graph
// describes: the collector's mark walk, whole collection runs (dry and
// destructive) and the fetch walk merge loads a side through. A tree that
// cannot be walked completely is refused, with the damaged page named where
// the damage is one page's; a collection never deletes anything then. A
// tree that can be walked completely loses nothing it names. The range
// read of iteration and anchor listing reads the same tree through the
// same page cursor. The same damage to a paged SpatialBucket index is run
// through cell compaction and its cell listing, and to a paged typed-array
// index through the field audit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/compact/paged.h"
#include "dataset/compact/subset.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/gc/index.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/iter/array_audit.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/gc/run.h"
#include "dataset/pager/builds.h"
#include "dataset/sample.h"
#include "dataset/schema.h"
#include "protocol/object_graph.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/gc_fixture.h"
#include "support/lineage_fixture.h"
#include "support/view_edits.h"
#include "support/planted_cells.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace damaged_children_test {

using test::cell;
using test::hash_of;

constexpr std::string_view kVideo = "video.h264";

struct Stored {
  Multihash address;
  IndexPage page;
  std::vector<uint8_t> bytes;
};

// What each walker must do with one tree.
enum class Outcome {
  // Refused; the text names `named` when it is set.
  Refused,
  // Walked completely: every page and payload the tree names reached.
  Complete,
};

struct Case {
  std::string name;
  // The tree's root and its declared counts.
  PagedReference reference;
  // Page bytes to store under another page's address: {address, bytes}.
  std::optional<std::pair<Multihash, std::vector<uint8_t>>> substitute;
  // A page the store lost.
  std::optional<Multihash> missing;
  Outcome outcome;
  // The object a refusal must name, when the damage is one object's.
  std::optional<Multihash> named;
  // For a complete walk: the leaves it hands over, and the pages and
  // payloads it must reach.
  size_t leaves = 0;
  std::vector<Multihash> reached = {};
};

class DamagedChildren : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  const Multihash timeline = hash_of("timeline");
  const ModalityTag tag = ModalityTag::parse(kVideo).value();

  Stored put_page(IndexPage page) {
    std::vector<uint8_t> bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store, path(address), bytes);
    return {address, std::move(page), std::move(bytes)};
  }
  std::string path(const Multihash& page) const { return ObjectKey::track_index_page(timeline, tag, page).to_path(); }
  // A leaf of two Fragments from `t0`, payloads "<name>0" and "<name>1".
  Stored leaf(uint64_t t0, const std::string& name) {
    std::vector<FragmentEntry> entries;
    for (uint64_t i = 0; i < 2; ++i) {
      entries.push_back(FragmentEntry{t0 + 10 * i, t0 + 10 * i + 10, 100, hash_of(name + std::to_string(i)), false,
                                      std::nullopt});
    }
    return put_page(pager::fragment_leaf_page(std::string(kVideo), entries, entries.size()));
  }
  // An internal page over `children`, in the order given.
  Stored internal(const std::vector<const Stored*>& children) {
    std::vector<IndexChild> descriptors;
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    for (const Stored* c : children) {
      descriptors.push_back(*c->page.child_summary(c->address));
      lo = std::min(lo, descriptors.back().t_start);
      hi = std::max(hi, descriptors.back().t_end);
    }
    return put_page(IndexPage{std::move(descriptors), std::string(kVideo), lo, hi});
  }

  // The store's keys, for a run that must delete nothing.
  std::vector<std::string> keys() const {
    const std::vector<ListEntry> listed = store->list("").value();
    std::vector<std::string> out;
    for (const ListEntry& e : listed) out.push_back(e.path);
    std::ranges::sort(out);
    return out;
  }

  // Applies the case's damage to the store.
  void damage(const Case& c) {
    if (c.substitute) test::put_raw(*store, path(c.substitute->first), c.substitute->second);
    if (c.missing) {
      ASSERT_TRUE(store->delete_(path(*c.missing)).has_value());
    }
  }
};

TEST_F(DamagedChildren, EveryWalkerRefusesWhatItCannotWalkCompletely) {
  const Stored a = leaf(0, "a");
  const Stored b = leaf(20, "b");
  const Stored root = internal({&a, &b});
  const Stored twice = internal({&a, &a});
  const Stored reversed = internal({&b, &a});
  const PagedReference whole{root.address, 3, 4, 2, 4};

  const std::vector<Case> cases = {
      {"a missing page", whole, std::nullopt, b.address, Outcome::Refused, b.address},
      {"a page with another page's bytes", whole, std::pair{b.address, a.bytes}, std::nullopt, Outcome::Refused,
       b.address},
      // A content-addressed tree has no cycle unless a page is stored with
      // its parent's bytes: the walk must not follow it back up.
      {"a cycle: a child stored with its parent's bytes", whole, std::pair{a.address, root.bytes}, std::nullopt,
       Outcome::Refused, a.address},
      // No walker of a Track's paged Fragment index holds its children to an
      // order or refuses a page repeated within one tree whose counts still
      // add up (the tree's bounds are its page count, levels and widths):
      // each walks it completely, and nothing it names is lost.
      {"a page named twice", {twice.address, 3, 4, 2, 4}, std::nullopt, std::nullopt, Outcome::Complete,
       std::nullopt, 2, {twice.address, a.address, hash_of("a0"), hash_of("a1")}},
      {"an out-of-order child", {reversed.address, 3, 4, 2, 4}, std::nullopt, std::nullopt, Outcome::Complete,
       std::nullopt, 2, {reversed.address, a.address, b.address, hash_of("a0"), hash_of("a1"), hash_of("b0"),
                         hash_of("b1")}},
      {"a page past the declared page budget", {root.address, 2, 4, 2, 4}, std::nullopt, std::nullopt,
       Outcome::Refused, std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the undamaged pages, with a Track bound to its
    // tree by a root Manifest.
    for (const Stored* s : {&a, &b, &root, &twice, &reversed}) test::put_raw(*store, path(s->address), s->bytes);
    Track track{std::string(kVideo), timeline, 0, 40, ObjectIndex(c.reference), hash_of("init")};
    const auto [track_address, manifest] = test::put_bound_track(*store, track, "clip");
    damage(c);

    // The collector's walk of the tree.
    {
      test::MarkRun run(store);
      const ResolvedTrackEntry entry =
          ResolvedTrackEntry::create(RegistryView{}, std::string(kVideo), track_address, timeline, "continuous", {0, 40})
              .value();
      auto walked = gc::walk_paged_index(run.walk(), gc::TrackContext{entry, tag}, c.reference);
      if (c.outcome == Outcome::Complete) {
        ASSERT_TRUE(walked.has_value()) << walked.error().display();
        for (const Multihash& m : c.reached) EXPECT_TRUE(run.marked(m)) << m.to_base32();
      } else {
        ASSERT_FALSE(walked.has_value());
        if (c.named) {
          EXPECT_NE(walked.error().display().find(c.named->to_base32()), std::string::npos)
              << walked.error().display();
        }
      }
    }

    // Whole collection runs from that Manifest: a refusal deletes nothing.
    for (const bool dry_run : {true, false}) {
      SCOPED_TRACE(dry_run ? "dry run" : "destructive run");
      const std::vector<std::string> before = keys();
      gc::GcOptions options;
      options.dry_run = dry_run;
      options.writers_paused = true;
      options.roots = {manifest};
      std::vector<std::string> lines;
      const gc::GcSinks sinks{[&](std::string_view l) { lines.emplace_back(l); },
                              [&](std::string_view l) { lines.emplace_back(l); }};
      auto ran = gc::run(store, options, sinks);
      if (c.outcome == Outcome::Complete) {
        ASSERT_TRUE(ran.has_value()) << ran.error().display();
        for (const Multihash& m : c.reached) {
          if (m == hash_of("a0") || m == hash_of("a1") || m == hash_of("b0") || m == hash_of("b1")) continue;
          EXPECT_TRUE(store->get(path(m), std::nullopt).has_value()) << m.to_base32();
        }
        continue;
      }
      ASSERT_FALSE(ran.has_value());
      if (c.named) {
        EXPECT_NE(ran.error().display().find(c.named->to_base32()), std::string::npos) << ran.error().display();
      }
      EXPECT_EQ(keys(), before);
    }

    // The fetch walk a merge loads a Fragment side through.
    {
      std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
      size_t leaves = 0;
      auto walked = fetch::walk_fragment_track(*ds, tag, c.reference,
                                               [&](const Multihash&, std::vector<FragmentEntry>&) { ++leaves; });
      if (c.outcome == Outcome::Complete) {
        ASSERT_TRUE(walked.has_value()) << test::error_text(walked.error());
        EXPECT_EQ(leaves, c.leaves);
      } else {
        ASSERT_FALSE(walked.has_value());
        if (c.named) {
          EXPECT_NE(test::error_text(walked.error()).find(c.named->to_base32()), std::string::npos)
              << test::error_text(walked.error());
        }
      }
    }

    // The range read that iteration and anchor listing stream a Fragment
    // field through, over the whole Track: it checks no totals (it may
    // skip subtrees), so a tree it can walk hands over every entry it
    // reaches.
    {
      std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, manifest);
      auto streamed = fetch::stream_fragment_track(*ds, 0, 40, track_address, tag);
      if (c.outcome == Outcome::Complete) {
        ASSERT_TRUE(streamed.has_value()) << test::error_text(streamed.error());
        EXPECT_EQ(streamed->entries.size(), 2 * c.leaves);
      } else if (c.named) {
        ASSERT_FALSE(streamed.has_value());
        EXPECT_NE(test::error_text(streamed.error()).find(c.named->to_base32()), std::string::npos)
            << test::error_text(streamed.error());
      } else {
        ASSERT_FALSE(streamed.has_value());
      }
    }

    // The next case starts from a store of its own.
    store = MemoryConnector::create();
  }
}

// The description the walkers share: a paged root page names its children
// as index pages, a leaf its payloads, a chunked payload its ItemManifest.
TEST_F(DamagedChildren, TheObjectGraphNamesEachChildOnce) {
  const Stored a = leaf(0, "a");
  const Stored b = leaf(20, "b");
  const Stored root = internal({&a, &b});
  using object_graph::Named;
  EXPECT_EQ(object_graph::named(root.page),
            (object_graph::Edges{{a.address, Named::IndexPage, 0}, {b.address, Named::IndexPage, 1}}));
  EXPECT_EQ(object_graph::named(a.page),
            (object_graph::Edges{{hash_of("a0"), Named::Object, 0}, {hash_of("a1"), Named::Object, 1}}));
  const FragmentEntry chunked{0, 10, 100, hash_of("c"), true, std::nullopt};
  EXPECT_EQ(object_graph::named(std::span(&chunked, 1)), (object_graph::Edges{{hash_of("c"), Named::ItemManifest, 0}}));
  const Track track{std::string(kVideo), timeline, 0, 40, ObjectIndex(PagedReference{root.address, 3, 4, 2, 4}),
                    hash_of("init")};
  EXPECT_EQ(object_graph::named(track),
            (object_graph::Edges{{hash_of("init"), Named::Object, 0}, {root.address, Named::IndexPage, 0}}));
}

// The damage of one case, to pages the case names by their role.
struct Damage {
  std::string name;
  // Store `bytes_of` under `page`'s address, or lose `page` when unset.
  std::string page;
  std::optional<std::string> bytes_of;
  // The root the Track binds and the page count it declares (0: the
  // tree's own).
  std::string root = "root";
  uint64_t page_count = 0;
  Outcome outcome = Outcome::Refused;
  // Whether the refusal names the damaged page.
  bool named = true;
};

// The rows every fixture below shares: a tree of two children under
// `root`, and the same tree's children `twice` (the first twice) and
// `reversed`.
std::vector<Damage> damages(Outcome repeated, Outcome reversed) {
  return {
      {"the declared tree", "", std::nullopt, "root", 0, Outcome::Complete, false},
      {"a missing page", "second", std::nullopt},
      {"a page with another page's bytes", "second", "first"},
      {"a cycle: a child stored with its parent's bytes", "first", "root"},
      {"a page named twice", "", std::nullopt, "twice", 0, repeated, false},
      {"an out-of-order child", "", std::nullopt, "reversed", 0, reversed, false},
      {"a page past the declared page budget", "", std::nullopt, "root", 1, Outcome::Refused, false},
  };
}

// Checks `result` against the case: a refusal naming `page` where the
// damage is that page's.
template <class T>
void expect_outcome(const Damage& c, const Result<T, DatasetError>& result, const Multihash& page) {
  if (c.outcome == Outcome::Complete) {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    return;
  }
  ASSERT_FALSE(result.has_value());
  if (c.named) {
    EXPECT_NE(result.error().display().find(page.to_base32()), std::string::npos) << result.error().display();
  }
}

// A paged SpatialBucket index of 800 filler cells after cell "0" (two
// fragments), with `twice` and `reversed` roots beside its own.
class DamagedSpatialChildren : public test::PlantedCells {
 protected:
  static constexpr CompactLimits kAmple{1000, 100ull << 20, 100000, 1ull << 40, 1ull << 40};

  std::string path(const Multihash& page) const {
    return ObjectKey::track_index_page(ds->view()->timeline, mtag, page).to_path();
  }
  std::vector<uint8_t> bytes_at(const Multihash& page) const {
    return store->inner()->get(path(page), std::nullopt).value().bytes.to_vec();
  }
  Multihash put_root(const IndexPage& like, std::vector<IndexChild> children) {
    const std::vector<uint8_t> bytes = IndexPage{std::move(children), like.modality, like.t_min, like.t_max}.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store->inner(), path(address), bytes);
    return address;
  }
};

TEST_F(DamagedSpatialChildren, CellCompactionRefusesWhatItCannotWalk) {
  std::vector<SpatialBucketEntry> all = filler(800);
  all.push_back(plant("0", {1, 2}));
  all.push_back(plant("0", {3, 4}));
  const std::pair<uint64_t, uint64_t> coverage = compact::coverage_fold(std::span<const SpatialBucketEntry>(all));
  bind(all);
  const PagedReference declared = *test::field_track(*ds, "e")->object_index.get<PagedReference>();
  const IndexPage root = IndexPage::decode(bytes_at(declared.root), ObjectKind::SpatialBucket).value();
  const auto& children = std::get<std::vector<IndexChild>>(root.entries);
  ASSERT_GE(children.size(), 2u);
  std::vector<IndexChild> twice = children;
  twice[1] = twice[0];
  std::vector<IndexChild> reversed = children;
  std::swap(reversed[0], reversed[1]);
  // Cell "0" sorts first: the first child holds it, the second is the next
  // page a walk of the cell's keys meets only when it reads past it.
  std::map<std::string, Multihash> pages = {{"root", declared.root},
                                            {"first", children[0].child_address},
                                            {"second", children[1].child_address},
                                            {"twice", put_root(root, twice)},
                                            {"reversed", put_root(root, reversed)}};
  std::map<std::string, std::vector<uint8_t>> stored;
  for (const auto& [role, address] : pages) stored[role] = bytes_at(address);

  // Compaction and the listing read only the path to cell "0" (the first
  // child), so the second child's damage is met by a listing of a cell it
  // holds.
  const CellId second_cell{*children[1].min_key, std::nullopt};
  for (const Damage& c : damages(Outcome::Refused, Outcome::Refused)) {
    SCOPED_TRACE(c.name);
    for (const auto& [role, address] : pages) test::put_raw(*store->inner(), path(address), stored[role]);
    PagedReference reference = declared;
    reference.root = pages.at(c.root);
    if (c.page_count != 0) reference.page_count = c.page_count;
    ASSERT_NO_FATAL_FAILURE(bind_index(ObjectIndex(reference), coverage));
    if (!c.page.empty()) {
      if (c.bytes_of) {
        test::put_raw(*store->inner(), path(pages.at(c.page)), stored[*c.bytes_of]);
      } else {
        ASSERT_TRUE(store->inner()->delete_(path(pages.at(c.page))).has_value());
      }
    }
    const std::optional<Multihash> head = test::ref_head(*store->inner());
    const CellId& wanted = c.page == "second" ? second_cell : cell("0");
    std::vector<CellId> named = {cell("0")};
    if (c.page == "second") named.push_back(second_cell);

    auto listed = ds->spatial_cell_entries(modality, {wanted}, 1000, 100ull << 20);
    expect_outcome(c, listed, c.page.empty() ? pages.at(c.root) : pages.at(c.page));

    auto compacted = ds->compact_paged_cells(modality, named, 1, kAmple);
    expect_outcome(c, compacted, c.page.empty() ? pages.at(c.root) : pages.at(c.page));
    if (c.outcome == Outcome::Refused) {
      EXPECT_EQ(test::ref_head(*store->inner()), head) << "a refused compaction published";
      continue;
    }
    // The complete run compacted cell "0" and lost no other entry.
    ASSERT_TRUE(compacted.has_value());
    EXPECT_EQ(compacted->fragments_collapsed, 2u);
    const PagedReference after = *test::field_track(*ds, "e")->object_index.get<PagedReference>();
    EXPECT_EQ(after.total_items, declared.total_items - 1);
  }
}

// A typed-array field `arr` whose paged index a test lays out page by page.
class DamagedArrayChildren : public test::DatasetFixture {
 protected:
  static constexpr std::array<uint8_t, 16> kNonce = {9, 1, 9, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};

  void SetUp() override {
    DenseArrayDescriptor d;
    d.shape = {2};
    const ArrayFieldKind kind =
        ArrayFieldKind::create(TypedArrayDeclaration(d), TrackKind::Event, ObjectKind::Unbucketed).value();
    ASSERT_NO_FATAL_FAILURE(create(test::schema_of({SchemaField{"arr", false, FieldKind::Array{kind}}}), kNonce));
    Sample s;
    s.anchor = 1;
    s.fields.emplace("arr", SampleValue::Array{std::vector<uint8_t>(8, 1)});
    std::vector<Sample> samples;
    samples.push_back(std::move(s));
    auto appended = ds->append(std::move(samples));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  ModalityTag tag() const { return test::field_tag(*ds, "arr"); }
  std::string path(const Multihash& page) const {
    return ObjectKey::track_index_page(ds->view()->timeline, tag(), page).to_path();
  }
  Stored put_page(IndexPage page) {
    std::vector<uint8_t> bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store->inner(), path(address), bytes);
    return {address, std::move(page), std::move(bytes)};
  }
  // A leaf of items at `anchors`, their payloads stored.
  Stored leaf(const std::vector<uint64_t>& anchors) {
    std::vector<UnbucketedEntry> entries;
    for (const uint64_t a : anchors) {
      const std::vector<uint8_t> payload(8, static_cast<uint8_t>(a));
      const Multihash address = Multihash::hash_bytes(payload);
      test::put_raw(*store->inner(), ObjectKey::time_batch(ds->view()->timeline, tag(), a, address).to_path(), payload);
      entries.push_back(UnbucketedEntry{address, a});
    }
    return put_page(IndexPage{std::move(entries), ds->view()->field_tracks.at("arr").modality, anchors.front(),
                              anchors.back() + 1});
  }
  Stored internal(const std::vector<const Stored*>& children) {
    std::vector<IndexChild> descriptors;
    for (const Stored* c : children) descriptors.push_back(*c->page.child_summary(c->address));
    const uint64_t lo = std::ranges::min(descriptors, {}, &IndexChild::t_start).t_start;
    const uint64_t hi = std::ranges::max(descriptors, {}, &IndexChild::t_end).t_end;
    return put_page(IndexPage{std::move(descriptors), ds->view()->field_tracks.at("arr").modality, lo, hi});
  }
  // Stores a Track holding `index` and stages it as the field's binding.
  void stage(ObjectIndex index) {
    const FieldTrack binding = ds->view()->field_tracks.at("arr");
    Track track{binding.modality, ds->view()->timeline, 0, UINT64_MAX, std::move(index), std::nullopt};
    const std::vector<uint8_t> bytes = ds->encode_track(track).value();
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store->inner(), ObjectKey::track(ds->view()->timeline, tag(), address).to_path(), bytes);
    ds->staged().tracks.insert_or_assign(
        "arr", StagedTrack{"arr", address, ds->view()->timeline, binding.modality, "event", {0, UINT64_MAX}});
    test::rebind_track(*ds, "arr", address);
  }
};

TEST_F(DamagedArrayChildren, TheFieldAuditRefusesWhatItCannotWalk) {
  const Stored first = leaf({10, 20});
  const Stored second = leaf({30, 40});
  const Stored root = internal({&first, &second});
  const Stored twice = internal({&first, &first});
  const Stored reversed = internal({&second, &first});
  const std::map<std::string, const Stored*> pages = {
      {"root", &root}, {"first", &first}, {"second", &second}, {"twice", &twice}, {"reversed", &reversed}};

  // A page named twice repeats its anchors, which the field's item map
  // refuses; the audit holds children to no order, and reads them all.
  for (const Damage& c : damages(Outcome::Refused, Outcome::Complete)) {
    SCOPED_TRACE(c.name);
    for (const auto& [role, s] : pages) test::put_raw(*store->inner(), path(s->address), s->bytes);
    stage(ObjectIndex(PagedReference{pages.at(c.root)->address, c.page_count != 0 ? c.page_count : 3, 4, 2, 2}));
    if (!c.page.empty()) {
      if (c.bytes_of) {
        test::put_raw(*store->inner(), path(pages.at(c.page)->address), pages.at(*c.bytes_of)->bytes);
      } else {
        ASSERT_TRUE(store->inner()->delete_(path(pages.at(c.page)->address)).has_value());
      }
    }
    auto audited = iter::audit_array_field(*ds, "arr");
    expect_outcome(c, audited, c.page.empty() ? pages.at(c.root)->address : pages.at(c.page)->address);
    if (c.outcome == Outcome::Complete && audited) {
      EXPECT_EQ(*audited, 4u) << "the audit lost an item";
    }
  }
}

}  // namespace damaged_children_test
}  // namespace kelvora
