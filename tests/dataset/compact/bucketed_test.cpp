// Compaction of bucketed embedding modalities through the whole call: the
// choice of modalities and cells, the refusals that touch nothing, and the
// published Track whose rows read back unchanged.
#include "dataset/compact/bucketed.h"
#include "dataset/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/kinds/embedding/compaction.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/scalar_value.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/forwarding_connector.h"
#include "support/layer_fixture.h"
#include "support/planted_cells.h"
#include "support/publish_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace bucketed_test {

constexpr uint32_t kDim = 4;

// Builds samples at consecutive anchors. The component at a % kDim becomes 1 + a, so anchor 10
// gives {0.25, 0.25, 11, 0.25}. No two anchors used here share a vector, and a row that came back
// under the wrong anchor would fail the comparison.
std::vector<EmbeddingSample> rows(uint64_t first, uint64_t count) {
  std::vector<EmbeddingSample> out;
  for (uint64_t a = first; a < first + count; ++a) {
    std::vector<float> v(kDim, 0.25f);
    v[a % kDim] = 1.0f + static_cast<float>(a);
    out.push_back({a, std::move(v)});
  }
  return out;
}

class BucketedCompactTest : public test::LayerFixture {
 protected:
  // Layer `e` over `img`, written in `batches` appends of two rows each:
  // one cell holding `batches` fragments.
  void fragmented(uint64_t batches) {
    // These two rows, anchors 10 and 11, create the layer, which is why the loop starts at 1.
    // Append b starts at 10 + 2b, so three batches cover anchors 10 to 15 without a gap or a
    // repeat.
    const std::vector<EmbeddingSample> first = rows(10, 2);
    add_layer("e", kDim, first, std::nullopt, true);
    for (uint64_t b = 1; b < batches; ++b) {
      const std::vector<EmbeddingSample> more = rows(10 + 2 * b, 2);
      auto appended = ds->append_embedding_layer("e", more);
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
    modality = ds->view()->field_tracks.at("e").modality.text();
  }
  // Copies the entries out of the Track the view binds at the time of the call, so a list taken
  // before a compaction keeps its old contents. It requires an index that stores its entries
  // inline.
  std::vector<SpatialBucketEntry> entries() {
    const auto track = test::field_track(*ds, "e");
    return *track->object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>();
  }
  // Counts the puts logged since the last store->clear(). A test has to clear the log just before
  // the call it measures, or the fixture's own writes are counted as well.
  size_t puts() const {
    return static_cast<size_t>(
        std::ranges::count_if(store->calls(), [](const std::string& c) { return c.starts_with("put "); }));
  }

  std::string modality;
};

TEST_F(BucketedCompactTest, RewritesAFragmentedCellAndASecondRunPublishesNothing) {
  fragmented(3);
  ASSERT_NE(modality.find(".bucketed"), std::string::npos) << modality;
  ASSERT_EQ(entries().size(), 3u);
  const std::vector<EmbeddingSample> before = rows_of("e");
  const Multihash old_head = *ds->view()->current_manifest;

  // Threshold 1, and a cell limit of 0, which means no limit: the test over several modalities
  // examines one cell with a limit of 1 and three with 0.
  auto report = compaction::compact_dataset(*ds, std::nullopt, 1, 0);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  ASSERT_TRUE(report->manifest.has_value());
  EXPECT_NE(*report->manifest, old_head);
  EXPECT_EQ(*ds->view()->current_manifest, *report->manifest);
  EXPECT_EQ(report->cells_examined, 1u);
  EXPECT_EQ(report->cells_compacted, 1u);
  // Counts the fragments that went into the rewrite (3), not the drop in entries (3 - 1 = 2).
  EXPECT_EQ(report->fragments_collapsed, 3u);
  const std::vector<SpatialBucketEntry> after = entries();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().t_start, 10u);
  EXPECT_EQ(after.front().t_end, 16u);
  EXPECT_TRUE(after.front().rerank_storage_hash.has_value());
  // The Manifest at the head and the view of this handle have to name the same Track; otherwise
  // the next call on the handle would work from a stale binding.
  const TrackEntry bound = test::active_binding(head(), "e");
  EXPECT_EQ(bound.address, ds->view()->field_tracks.at("e").track);
  EXPECT_EQ(bound.coverage, (std::pair<uint64_t, uint64_t>{10, 16}));

  const std::vector<EmbeddingSample> read = rows_of("e");
  ASSERT_EQ(read.size(), before.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].anchor, before[i].anchor);
    EXPECT_EQ(read[i].vector, before[i].vector);
  }

  // A reopened handle sees the same head; a second run finds no debt.
  reopen();
  // Drops the log of the first run and of the reopen, so that the zero puts checked below speak
  // for the second run alone.
  store->clear();
  auto again = compaction::compact_dataset(*ds, modality, 1, 0);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_FALSE(again->manifest.has_value());
  // The cell is still examined, but one fragment that fits one Bucket has debt 1 - 1 = 0, below
  // the threshold of 1.
  EXPECT_EQ(again->cells_examined, 1u);
  EXPECT_EQ(again->cells_compacted, 0u);
  EXPECT_EQ(again->fragments_collapsed, 0u);
  EXPECT_EQ(puts(), 0u);
}

// Apart from oversize fragments, a cell passes two gates. Its fragment count F must exceed the
// threshold before its fragments are read, and the debt F - K, with K the Buckets its records
// need, must reach the threshold before it is rewritten. Here F = 3 and K = 1: thresholds 3 and 4
// stop at the first gate, while 2 passes both (3 > 2, debt 2).
TEST_F(BucketedCompactTest, ThresholdDecidesWhichCellsArePlannedAndRewritten) {
  fragmented(3);
  // Three fragments of six records fit one Bucket: debt 2.
  struct Case {
    uint32_t threshold;
    uint64_t compacted;
  };
  for (const Case c : {Case{3, 0}, Case{4, 0}}) {
    SCOPED_TRACE(c.threshold);
    // Cleared for each threshold, as reads and writes are both compared with zero. Track reads are
    // subtracted below because the run must load the Track to learn the fragment count; what has
    // to be zero is reads of the cell's own objects.
    store->clear();
    auto report = compaction::compact_dataset(*ds, modality, c.threshold, 0);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->cells_compacted, c.compacted);
    EXPECT_FALSE(report->manifest.has_value());
    // F = 3 is not above the threshold: no fragment is even planned.
    EXPECT_EQ(gets_of("/" + modality + "/") - gets_of("/" + modality + "/track/"), 0u);
    EXPECT_EQ(puts(), 0u);
  }
  auto report = compaction::compact_dataset(*ds, modality, 2, 0);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->cells_compacted, 1u);
}

// With no modality named, one call goes through the embedding and scalar modalities in the Schema,
// shares one cell limit among them and ends in one Manifest.
TEST_F(BucketedCompactTest, EveryCompactableModalityInByteOrderUnderOneManifest) {
  {
    // Only an image field: nothing to compact, and the Ref is not read.
    store->clear();
    auto none = compaction::compact_dataset(*ds, std::nullopt, 1, 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(test::error_text(none.error()), "compact: no compactable (embedding/scalar) modality found in Schema");
    EXPECT_TRUE(store->calls().empty());
  }
  fragmented(3);
  // For a scalar layer the values act as cells: a holds anchors 10 and 12, b holds 11, so this
  // layer adds two cells to the count.
  const std::vector<ScalarLayerSample> c = {{10, ScalarValue::categorical("a")},
                                            {11, ScalarValue::categorical("b")},
                                            {12, ScalarValue::categorical("a")}};
  ASSERT_TRUE(ds->add_scalar_layer("c", "img", ScalarType::Categorical, c).has_value());
  const std::string scalar = ds->view()->field_tracks.at("c").modality.text();
  // The rest of the test depends on this order: a limit of one cell goes to the modality that
  // sorts first, the embedding one.
  ASSERT_LT(modality, scalar);
  const Multihash old_c = ds->view()->field_tracks.at("c").track;

  // threshold 0 is refused while an embedding modality is listed, and
  // accepted for the scalar modality alone.
  ASSERT_FALSE(compaction::compact_dataset(*ds, std::nullopt, 0, 0).has_value());
  // max_cells 1: the embedding modality takes the one cell, the scalar one is skipped.
  auto first = compaction::compact_dataset(*ds, std::nullopt, 1, 1);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->cells_examined, 1u);
  EXPECT_EQ(first->cells_compacted, 1u);
  // The scalar field keeps its old Track, which shows that the limit was used up before its
  // modality was reached.
  EXPECT_EQ(ds->view()->field_tracks.at("c").track, old_c);

  auto both = compaction::compact_dataset(*ds, std::nullopt, 1, 0);
  ASSERT_TRUE(both.has_value()) << both.error().display();
  ASSERT_TRUE(both->manifest.has_value());
  // One embedding cell (no debt left) and the scalar values a and b.
  EXPECT_EQ(both->cells_examined, 3u);
  EXPECT_EQ(both->cells_compacted, 2u);
  EXPECT_NE(ds->view()->field_tracks.at("c").track, old_c);
  EXPECT_EQ(test::active_binding(head(), "c").address, ds->view()->field_tracks.at("c").track);

  auto scalar_only = compaction::compact_dataset(*ds, scalar, 0, 0);
  EXPECT_TRUE(scalar_only.has_value()) << scalar_only.error().display();
}

TEST_F(BucketedCompactTest, RefusalsBeforeAnyWrite) {
  fragmented(2);
  // Well formed and of the layer's dimension, but with a version that no field is bound to, so
  // parsing passes and the lookup is what fails.
  const std::string other = "embedding.f32.dim=4.bucketed.version=9";
  struct Case {
    const char* name;
    std::optional<std::string> modality;
    uint32_t threshold;
    std::string text;
  };
  const Case cases[] = {
      {"threshold 0", std::nullopt, 0,
       "compact: threshold=0 is not a valid fragment debt for an embedding modality; it selects every cell on every "
       "run and no run is a no-op. Use 1 to compact every cell that carries real debt (0021)"},
      {"unbound modality", other, 1, "compact: no FieldTrack matches modality `" + other + "`"},
      {"malformed modality", std::string("embedding..x"), 1, "modality `embedding..x`: "},
      // Another class of modality passes the binding checks and is refused
      // by the embedding path.
      {"image modality", ds->view()->field_tracks.at("img").modality.text(), 1, "expected SpatialBucket track, got "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    auto report = compaction::compact_dataset(*ds, c.modality, c.threshold, 0);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(test::error_text(report.error()).starts_with(c.text)) << test::error_text(report.error());
    EXPECT_EQ(puts(), 0u);
  }
}

TEST_F(BucketedCompactTest, AStaleHandleIsRefusedBeforeTheTrackIsRead) {
  fragmented(2);
  const Multihash cached = ds->view()->field_tracks.at("e").track;
  // Another handle on the same Ref appends, so this handle's cache is behind.
  auto other = test::open_dataset(store);
  ASSERT_NE(other, nullptr);
  const std::vector<EmbeddingSample> more = rows(40, 2);
  ASSERT_TRUE(other->append_embedding_layer("e", more).has_value());
  const Multihash bound = other->view()->field_tracks.at("e").track;
  // Moves just the Manifest named by this handle's view to the new head. Its field_tracks still
  // name the Track from before the append, so the two disagree in the way the error spells out:
  // bound against cached.
  test::set_current_manifest(*ds, other->view()->current_manifest);
  store->clear();
  auto report = compaction::compact_dataset(*ds, modality, 1, 0);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(test::error_text(report.error()),
            "compact: field `e` is bound to Track " + bound.to_base32() +
                " but this handle's cache names " + cached.to_base32() +
                "; compacting the cached version would replace the bound one with a compaction of different data "
                "(stale handle? reopen and retry)");
  EXPECT_EQ(puts(), 0u);
}

// A cell is kept when it has more fragments than the threshold or when one fragment is larger than
// the byte cap, here 1000. Cell "10" has three fragments, "0" two, "1" one of 5000 bytes and "01"
// one of 100. Threshold 2 keeps "10" (3 > 2) and "1" (5000 > 1000) and drops "0" (2 is not above
// 2); "01" passes neither test at any threshold used here.
TEST(CompactCells, SelectionKeepsCellsWithDebtOrAnOversizeFragment) {
  auto key = [](const char* bits) { return SpatialKey::from_base2(bits).value(); };
  auto entry = [&](const char* bits, uint64_t size) {
    // The address is just a hash of the key bits, so entries of one cell share it. Grouping and
    // selection work from the entries alone and need no stored Bucket.
    return SpatialBucketEntry{key(bits), 0, 1, size, Multihash::hash_bytes(as_bytes(std::string_view(bits))),
                              std::nullopt, std::nullopt};
  };
  const std::vector<SpatialBucketEntry> all = {entry("10", 100), entry("0", 100),   entry("10", 100),
                                               entry("1", 5000), entry("0", 100),   entry("10", 100),
                                               entry("01", 100)};
  const ModalityTag tag = ModalityTag::parse("embedding.f32.dim=4.bucketed").value();
  const compact::CellMap cells = compact::group_cells(all, tag).value();
  ASSERT_EQ(cells.size(), 4u);
  struct Case {
    uint32_t threshold;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {1, {"0", "1", "10"}},
      {2, {"1", "10"}},
      {3, {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    std::vector<std::string> kept;
    for (const auto& [cell, entries] : compact::select_cells(cells, c.threshold, 1000)) {
      kept.push_back(cell.key.to_base2());
    }
    EXPECT_EQ(kept, c.kept);
  }
}


// Dataset::compact over cells laid out entry by entry.
class CompactCellsTest : public test::PlantedCells {
 protected:
  std::vector<std::pair<std::string, uint64_t>> layout() {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const SpatialBucketEntry& e : entries()) out.emplace_back(e.spatial_key.to_base2(), e.t_start);
    return out;
  }
};

TEST_F(CompactCellsTest, PlanningDecidesByTheBucketsACellNeeds) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> fragments;
    uint64_t compacted;
    // Entries of the cell afterwards.
    size_t entries;
  };
  const Case cases[] = {
      // 1,200 records need two Buckets: K = F = 2, no debt, nothing written.
      {"two fragments needing two Buckets", {span_of(100, 600), span_of(700, 600)}, 0, 2},
      // One fragment whose records pass the cap is split at any threshold.
      {"oversize fragment", {span_of(100, kPerBucket + 84)}, 1, 2},
      // Only the header takes this one past the cap: planned, left as it is.
      {"header over the cap", {span_of(100, kPerBucket)}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpatialBucketEntry> planted;
    for (const auto& anchors : c.fragments) planted.push_back(plant("0", anchors));
    bind(planted);
    store->clear();
    auto report = ds->compact(modality, 1, 0);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->cells_examined, 1u);
    EXPECT_EQ(report->cells_compacted, c.compacted);
    EXPECT_EQ(report->fragments_collapsed, c.compacted == 0 ? 0 : c.fragments.size());
    EXPECT_EQ(report->manifest.has_value(), c.compacted != 0);
    if (c.compacted == 0) {
      EXPECT_EQ(puts(), 0u);
    }
    const std::vector<SpatialBucketEntry> after = entries();
    ASSERT_EQ(after.size(), c.entries);
    if (c.compacted != 0) {
      // The first chunk is filled to kPerBucket records before a second begins; the other 84 start
      // at anchor 100 + kPerBucket. The size includes the 200-byte header, but the split is
      // decided by record bytes. A full Bucket like this one is therefore left alone by the next
      // run, as the last case shows; counting the header would mark it for work again and again.
      EXPECT_EQ(after[0].byte_size, 200 + kPerBucket * kRecordSize);
      EXPECT_EQ(after[1].t_start, 100 + kPerBucket);
    }
  }
}

TEST_F(CompactCellsTest, MaxCellsTakesCellsInOrderAndEntriesStaySorted) {
  // Cells "0" < "01" < "1" by key bytes; each fragment list out of time order.
  bind({plant("1", {50, 51}), plant("1", {10, 11}), plant("01", {30, 31}), plant("01", {20, 21}),
        plant("0", {40}), plant("0", {5, 6})});
  auto first = ds->compact(modality, 1, 2);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The limit bounds the cells rewritten, not those examined: all three are counted, "0" and "01"
  // are rewritten and "1" waits for the next run.
  EXPECT_EQ(first->cells_examined, 3u);
  EXPECT_EQ(first->cells_compacted, 2u);
  EXPECT_EQ(first->fragments_collapsed, 4u);
  using Layout = std::vector<std::pair<std::string, uint64_t>>;
  // Cell "1" was not rewritten, yet its two entries stand in anchor order, 10 before 50, although
  // they were listed the other way round above.
  EXPECT_EQ(layout(), (Layout{{"0", 5}, {"01", 20}, {"1", 10}, {"1", 50}}));
  // Coverage spans the whole field, from anchor 5 in "0" to anchor 51 in the waiting cell "1",
  // with an exclusive end of 52.
  EXPECT_EQ(test::active_binding(head(), "e").coverage, (std::pair<uint64_t, uint64_t>{5, 52}));

  auto rest = ds->compact(modality, 1, 0);
  ASSERT_TRUE(rest.has_value()) << rest.error().display();
  EXPECT_EQ(rest->cells_compacted, 1u);
  EXPECT_EQ(layout(), (Layout{{"0", 5}, {"01", 20}, {"1", 10}}));
}

// The Manifest is staged first and the objects follow; one flush makes them
// all durable before the Ref moves.
TEST_F(CompactCellsTest, ObjectsAndTheManifestShareOneFlushBeforeTheRef) {
  // Two cells of two fragments give two merged Buckets, each with a sidecar: four objects, and
  // five with the Track.
  bind({plant("0", {1}), plant("0", {2}), plant("1", {3}), plant("1", {4})});
  store->clear();
  auto report = ds->compact(modality, 1, 0);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const Multihash timeline = ds->view()->timeline;
  std::vector<std::string> objects;
  for (const SpatialBucketEntry& e : entries()) {
    objects.push_back("put " + bucket_path(e));
    objects.push_back("put " + ObjectKey::vectors(timeline, mtag, *e.rerank_storage_hash).to_path());
  }
  objects.push_back("put " + ObjectKey::track(timeline, mtag, ds->view()->field_tracks.at("e").track).to_path());
  std::vector<std::string> written;
  size_t last_object = 0;
  const std::vector<std::string> calls = store->calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("put ")) continue;
    written.push_back(calls[i]);
    if (!calls[i].starts_with("put refs/")) last_object = i;
  }
  // The Manifest and the Ref come on top of the five objects, seven puts in all. Asserting the
  // count first also guards front() and back() against an empty list.
  ASSERT_EQ(written.size(), objects.size() + 2);
  EXPECT_EQ(written.front(), "put " + ObjectKey::manifest(*report->manifest).to_path());
  EXPECT_EQ(written.back(), "put " + ObjectKey::ref(RefName::parse("main").value()).to_path());
  const auto ref_put = std::ranges::find(calls, written.back());
  // Searches the calls from the last object put up to the Ref put. When nothing matches, find_if
  // returns its end argument, ref_put, so any other result means that a flush lies in between.
  EXPECT_NE(std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(last_object), ref_put,
                         [](const std::string& c) { return c.starts_with("flush"); }),
            ref_put)
      << "no flush between the last object and the Ref";
  // The first and last puts were checked by position. The test asks for no order among the objects
  // in between, so both lists are sorted before they are compared.
  written.pop_back();
  written.erase(written.begin());
  std::ranges::sort(written);
  std::ranges::sort(objects);
  EXPECT_EQ(written, objects);
}

TEST_F(CompactCellsTest, RefusalsOfTheFieldsAndTheIndex) {
  {
    // A modality carried by several fields names them in byte order.
    const FieldTrack e = ds->view()->field_tracks.at("e");
    // "zz" goes in before "a", so the order a, e, zz in the message cannot come from insertion.
    test::install_edited_view(*ds, [&](DatasetView& v) {
      v.field_tracks.insert_or_assign("zz", e);
      v.field_tracks.insert_or_assign("a", e);
    });
    store->clear();
    auto shared = ds->compact(modality, 1, 0);
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(test::error_text(shared.error()),
              "compact: modality `" + modality +
                  "` is shared by 3 fields (a, e, zz); compacting a multi-field modality corrupts retrieval (issues "
                  "#9/#10). Migrate the fields to distinct modalities (spec/0017 version=N) first, or compact other "
                  "modalities individually.");
    EXPECT_EQ(puts(), 0u);
    test::install_edited_view(*ds, [&](DatasetView& v) {
      v.field_tracks.erase("zz");
      v.field_tracks.erase("a");
    });
  }
  // A paged index is left to the operation over named cells.
  std::vector<SpatialBucketEntry> paged = filler(800);
  paged.push_back(plant("0", {1}));
  paged.push_back(plant("0", {2}));
  bind(paged);
  // An empty list shows that the index no longer holds its entries inline, the condition this half
  // of the test needs.
  ASSERT_TRUE(entries().empty());
  store->clear();
  auto refused = ds->compact(modality, 1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "not yet implemented (planned for #430): Dataset::compact does not rewrite a paged SpatialBucket index; "
            "use Dataset::compact_paged_cells with explicit cells and budgets");
  EXPECT_EQ(puts(), 0u);
}

// Appends on another handle between this run's head read and its publish.
class InterposingStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  std::function<void()> before_manifest;
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    // std::exchange empties the member before the old function is called, so the hook runs once
    // however many Manifests are put. The put is forwarded afterwards, so this run's Manifest is
    // stored after the other writer has moved the Ref.
    if (path.starts_with("manifests/") && before_manifest) std::exchange(before_manifest, nullptr)();
    return inner_->put(path, std::move(body), precondition);
  }
};

TEST_F(CompactCellsTest, APublishConflictKeepsTheOtherWritersManifest) {
  bind({plant("0", {1}), plant("0", {2})});
  const Multihash bound = ds->view()->field_tracks.at("e").track;
  auto interposing = std::make_shared<InterposingStore>(store);
  std::optional<Multihash> other;
  interposing->before_manifest = [&] {
    RegistryEntries upserts;
    upserts.emplace_back("com.example.compact.note", CborValue::map({}));
    other = test::publish_registry_patch(store->inner(), "main", std::move(upserts));
  };
  // The connector is swapped in after the cells are bound, so the first Manifest put it sees is
  // the compaction's.
  test::replace_connector(*ds, interposing);
  auto report = ds->compact(modality, 1, 0);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().display(), "publish conflict on ref `main`: it advanced concurrently; re-open and retry");
  // A value here proves that the hook ran, so the conflict came from the other writer. The Ref
  // must stay at that writer's Manifest, and this handle keeps the Track it had.
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(test::ref_head(*store->inner()), other);
  EXPECT_EQ(ds->view()->field_tracks.at("e").track, bound);
}

}  // namespace bucketed_test
}  // namespace kelvora
