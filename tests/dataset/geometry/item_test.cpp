// Publishing geometry Items and reading them back, on memory and local
// directory stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/fs.h"
#include "connector/memory.h"
#include "connector/verified_range.h"
#include "core/endian.h"
#include "dataset/dataset.h"
#include "dataset/geometry/index.h"
#include "dataset/geometry/publish.h"
#include "dataset/geometry/reader.h"
#include "dataset/staged.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/forwarding_connector.h"
#include "support/geometry_records.h"
#include "support/ref_store_fixture.h"
#include "support/session_fixture.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace item_test {

using test::Backend;

// Every get with its range ([0, 0) for a whole object), in call order.
class RangeLog final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  struct Get {
    std::string path;
    ByteRange range;
  };
  // Logs before forwarding, so a get that fails below is counted too. The lock is dropped before
  // the inner call and guards just the list.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    {
      std::lock_guard lock(mutex_);
      gets_.push_back(Get{std::string(path), range.value_or(ByteRange{0, 0})});
    }
    return inner_->get(path, range);
  }
  // Empties the log as it returns it, so a later call reports just the gets made since this one.
  std::vector<Get> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(gets_, {});
  }
  // The ranges of the gets of `path`, taking every get recorded.
  std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const std::string& path) {
    // Gets of other paths, such as an outboard, are dropped from the log here as well; asking for
    // a second path afterwards gives nothing.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Get& g : take()) {
      if (g.path == path) out.emplace_back(g.range.start, g.range.end);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Get> gets_;
};

// A 10-byte point record: x, y and z as little-endian 16-bit values at bytes 0, 2 and 4, then the
// 32-bit tail at byte 6. The tail takes no part in the cell key, so it can tell records at the
// same spot apart.
std::vector<uint8_t> point(uint16_t x, uint16_t y, uint16_t z, uint32_t tail = 0) {
  return test::point_record(x, y, z, tail);
}

// A point inside cell `key` at `depth`: each axis takes its top bits from
// the key's digits (x from key bits 0, 3, ..., most significant last).
std::vector<uint8_t> point_in_cell(uint64_t key, uint32_t depth, uint16_t low = 0, uint32_t tail = 0) {
  uint16_t c[3] = {0, 0, 0};
  // Digit j of the key lands on coordinate bit 16 - depth + j. Key 45 (binary 101101) at depth 2
  // has the digits 101 and 101: digit 0 sets bit 14 and digit 1 bit 15 of x and z, giving (49152,
  // 0, 49152).
  for (uint32_t j = 0; j < depth; ++j) {
    for (uint32_t axis = 0; axis < 3; ++axis) {
      if ((key >> (3 * j + axis)) & 1) c[axis] |= static_cast<uint16_t>(1u << (16 - depth + j));
    }
  }
  // The bits left free below the cell's own: at depth 2, 14 bits or 16383. At depth 16 a cell is a
  // single position and nothing is free. The mask stops a large low from spilling into a
  // neighbouring cell.
  const uint16_t mask = depth == 16 ? 0 : static_cast<uint16_t>((1u << (16 - depth)) - 1);
  return point(c[0] | (low & mask), c[1] | (low & mask), c[2], tail);
}

void append_to(std::vector<uint8_t>& out, const std::vector<uint8_t>& r) { out.insert(out.end(), r.begin(), r.end()); }

// `n` points of cell `key` at `depth`, all different.
std::vector<uint8_t> cell_points(uint64_t key, uint32_t depth, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n * 10);
  // The coordinates repeat in large cells, and from there the tail keeps the records apart: at
  // depth 0, point 65536 has the coordinates of point 0 but tail 65536.
  for (size_t i = 0; i < n; ++i) append_to(out, point_in_cell(key, depth, static_cast<uint16_t>(i), static_cast<uint32_t>(i)));
  return out;
}

// A mesh level of `vertices` vertices and one triangle naming `corner` last.
MeshLevelInput mesh_level(uint64_t error_grid, uint32_t vertices, uint32_t corner) {
  // Six bytes per vertex, then one triangle of three 32-bit corner numbers: 4 vertices give 36
  // bytes.
  std::vector<uint8_t> bytes(6 * vertices + 12);
  for (size_t i = 0; i < 6 * vertices; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + error_grid);
  store_le<uint32_t>(bytes.data() + 6 * vertices, 0);
  store_le<uint32_t>(bytes.data() + 6 * vertices + 4, 1);
  store_le<uint32_t>(bytes.data() + 6 * vertices + 8, corner);
  return MeshLevelInput{error_grid, vertices, 1, Bytes(std::move(bytes))};
}

// Shared by the publishing tests, with a negative origin on one axis; the empty-Item test compares
// it with what comes back from the store.
constexpr std::array<double, 3> kOrigin = {0.0, -1.0, 2.5};
constexpr std::array<double, 3> kStep = {0.01, 0.01, 0.02};

// Publishes through a stack of wrappers: ds calls store, which records calls by name, then log,
// which keeps get ranges, then faults, which can fail chosen calls, then inner, the real memory or
// directory store. Tests read raw objects through inner, so their own reads appear in no count.
class GeometryItemTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      inner = MemoryConnector::create();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-geometry-XXXXXX").string();
      // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own
      // buffer. dir_ takes the name after success, and TearDown then deletes a directory only if
      // this test created it.
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      inner = FsConnector::open_root(dir_).value();
    }
    faults = std::make_shared<test::FailingStore>(inner);
    log = std::make_shared<RangeLog>(faults);
    store = std::make_shared<test::RecordingConnector>(log);
    // Three geometry fields, one for each family used here, plus an integer field n that the
    // refusal tests use as a field that is not geometry.
    ds = test::create_dataset(store,
                              test::schema_of({
                                  SchemaField{"pts", false, FieldKind::Geometry{GeometryFamily::Point}},
                                  SchemaField{"spl", false, FieldKind::Geometry{GeometryFamily::Splat}},
                                  SchemaField{"mesh", false, FieldKind::Geometry{GeometryFamily::Mesh}},
                                  test::scalar_field("n", ScalarType::Int, false),
                              }),
                              test::RefStoreTest::kNonce, "main");
    ASSERT_NE(ds, nullptr);
  }
  void TearDown() override {
    // The dataset goes first, while the directory its store works in still exists.
    ds.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Result<Multihash, DatasetError> cells(std::string_view field, uint64_t anchor, uint8_t depth,
                                        const std::vector<uint8_t>& records) {
    return geometry::publish_geometry_cells(*ds, field, anchor, kOrigin, kStep, "m", depth, ByteView(records));
  }
  Multihash published_cells(uint64_t anchor, uint8_t depth, const std::vector<uint8_t>& records) {
    auto got = cells("pts", anchor, depth, records);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value();
  }
  // The Item at `address` as a reader would load it.
  GeometryIndex load(const Multihash& address) {
    const std::string path = ObjectKey::geometry_item(address).to_path();
    // decode wants the length a Track would give; here it is taken from the stored object. Reading
    // through inner keeps the load out of the call counts.
    const uint64_t length = inner->get(path, std::nullopt).value().bytes.size();
    auto got = GeometryIndex::decode(inner, address, length);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return std::move(got.value());
  }
  std::vector<uint8_t> object(const ObjectKey& key) {
    const Bytes b = inner->get(key.to_path(), std::nullopt).value().bytes;
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  size_t puts_of(std::string_view prefix) const { return store->count("put", prefix); }
  // A failed open, or an anchor without an Item, is reported by EXPECT and answered with an empty
  // reader, as a function with a result cannot use ASSERT.
  GeometryItemReader open(std::string_view field, uint64_t anchor) {
    auto got = geometry::open_geometry_item(*ds, field, anchor);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got.has_value() && got->has_value() ? std::move(**got) : GeometryItemReader{};
  }

  ConnectorHandle inner;
  std::shared_ptr<test::FailingStore> faults;
  std::shared_ptr<RangeLog> log;
  std::shared_ptr<test::RecordingConnector> store;
  std::unique_ptr<Dataset> ds;

 private:
  std::string dir_;
};

// A fatal failure here leaves the helper and not the calling test, so the test's later checks
// still run.
void expect_refused(const Result<Multihash, DatasetError>& got, DatasetError::Kind kind, const std::string& text) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), kind);
  EXPECT_EQ(test::error_text(got.error()), text);
}

TEST_P(GeometryItemTest, EmptyBufferPublishesAnItemWithoutCells) {
  const Multihash address = published_cells(10, 4, {});
  EXPECT_EQ(puts_of("geometry-data/"), 0u);
  const GeometryIndex index = load(address);
  EXPECT_EQ(index.descriptor.form(), GeometryIndexForm::Cells);
  EXPECT_TRUE(index.cells.empty());
  EXPECT_EQ(index.descriptor.units, "m");
  EXPECT_EQ(index.descriptor.origin, kOrigin);
  // The Track lists the Item at its anchor, in the next Manifest.
  {
    // Opens the dataset anew from the store, so the Item is found through the written Manifest and
    // not through state held by ds.
    auto reopened = test::open_dataset(store, "main");
    ASSERT_NE(reopened, nullptr);
    auto reader = geometry::open_geometry_item(*reopened, "pts", 10);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    ASSERT_TRUE(reader->has_value());
    EXPECT_TRUE((*reader)->index->cells.empty());
  }
}

TEST_P(GeometryItemTest, MoreThan256CellsGoToPages) {
  std::vector<uint8_t> records;
  for (uint64_t key = 0; key < 257; ++key) append_to(records, point_in_cell(key, 3));
  struct Case {
    size_t cells;
    GeometryIndexForm form;
    size_t pages;
  };
  // One cell past the inline limit of 256 moves the list out into two leaves and a root, three
  // pages.
  for (const Case& c : {Case{256, GeometryIndexForm::Cells, 0}, Case{257, GeometryIndexForm::PagedCells, 3}}) {
    SCOPED_TRACE(c.cells);
    store->clear();
    // Records were made in key order, ten bytes each, so the first N records are the first N
    // cells.
    const std::vector<uint8_t> some(records.begin(), records.begin() + 10 * c.cells);
    const GeometryIndex index = load(published_cells(100 + c.cells, 3, some));
    EXPECT_EQ(index.descriptor.form(), c.form);
    EXPECT_EQ(puts_of("geometry-page/"), c.pages);
    ASSERT_EQ(index.cells.size(), c.cells);
    for (size_t i = 0; i < c.cells; ++i) EXPECT_EQ(index.cells[i].key, i);
    // Index, pages and the one payload: item, 2 leaves + root, data.
    EXPECT_EQ(index.visited.size(), 2 + c.pages);
  }
}

TEST_P(GeometryItemTest, RefusesBadBuffersWithTheirTexts) {
  // The limit of 1 MiB is 1048576 bytes: 104857 points take 1048570 and pass, 104858 take 1048580
  // and do not.
  const std::string exceeds = "geometry: cell exceeds 1 MiB; choose finer depth or smaller Item";
  struct Case {
    std::string name;
    std::string field;
    uint8_t depth;
    std::vector<uint8_t> records;
    DatasetError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"depth 17", "pts", 17, {}, DatasetError::Kind::Protocol, "geometry: record width/depth"},
      {"15 bytes of points", "pts", 2, std::vector<uint8_t>(15, 0), DatasetError::Kind::Protocol,
       "geometry: record width/depth"},
      {"104858 points in one cell", "pts", 0, cell_points(0, 0, 104858), DatasetError::Kind::Protocol, exceeds},
      {"splat of zeros", "spl", 1, std::vector<uint8_t>(46, 0), DatasetError::Kind::Protocol,
       "geometry: splat covariance"},
      {"mesh field", "mesh", 0, {}, DatasetError::Kind::Protocol, "geometry: mesh has no cell prefix"},
      {"scalar field", "n", 0, {}, DatasetError::Kind::Config, "geometry: field is not Geometry"},
      {"absent field", "nope", 0, {}, DatasetError::Kind::Config, "geometry: field is not Geometry"},
  };
  // Drops the calls made while creating the dataset, so the zero-put check below counts these
  // refusals alone.
  store->clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases aim at anchor 5. The accepted publish after the loop uses it too, which works
    // because a refusal leaves the anchor free.
    expect_refused(cells(c.field, 5, c.depth, c.records), c.kind, c.text);
  }
  // Nothing was written.
  EXPECT_EQ(puts_of(""), 0u);
  // The largest cell is accepted.
  const GeometryIndex index = load(published_cells(5, 0, cell_points(0, 0, 104857)));
  ASSERT_EQ(index.cells.size(), 1u);
  EXPECT_EQ(index.cells[0].length, 1048570u);
}

TEST_P(GeometryItemTest, StoresRecordsInProgressiveOrderKeepingDuplicates) {
  // One cell at depth 1 (key 0): coordinates below 2^15.
  const std::vector<std::vector<uint8_t>> given = {point(3, 0, 0, 9), point(0, 0, 0, 2), point(1, 1, 1),
                                                   point(0, 0, 0, 1), point(3, 0, 0, 9), point(2, 0, 0)};
  // The input holds one exact duplicate, (3, 0, 0) with tail 9, and the origin twice with tails 2
  // and 1, out of order.
  std::vector<uint8_t> records;
  for (const auto& r : given) append_to(records, r);
  const GeometryIndex index = load(published_cells(7, 1, records));
  ASSERT_EQ(index.cells.size(), 1u);
  EXPECT_EQ(index.cells[0].count, 6u);
  const std::vector<uint8_t> stored = object(ObjectKey::geometry_data(index.cells[0].hash));
  // By (progressive code, bytes): the origin's two records (tails 1, 2)
  // first; x = 2 before x = 1 (its lowest bit is 0), x = 3 twice, and
  // (1, 1, 1) after x = 1 alone would have come.
  std::vector<uint8_t> expected;
  for (const auto& r : {point(0, 0, 0, 1), point(0, 0, 0, 2), point(2, 0, 0), point(3, 0, 0, 9), point(3, 0, 0, 9),
                        point(1, 1, 1)}) {
    append_to(expected, r);
  }
  // Check the expected order against the codes themselves.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> keyed;
  for (const auto& r : given) keyed.emplace_back(geometry::check_record(r, GeometryFamily::Point).value().key, r);
  // Pairs compare by code, then by record bytes from the first on. As the tail is little-endian,
  // tail 256 would come before tail 1; the small tails here sort as their numbers do.
  std::ranges::sort(keyed);
  std::vector<uint8_t> by_codes;
  for (const auto& [code, r] : keyed) append_to(by_codes, r);
  // Tests the hand-written list before using it to judge the store, so a wrong expectation is not
  // mistaken for a publishing error.
  EXPECT_EQ(by_codes, expected);
  EXPECT_EQ(stored, expected);
}

TEST_P(GeometryItemTest, PacksWholeCellsIntoPayloadsOfAtMost4MiB) {
  std::vector<uint8_t> records;
  // Each cell is 1048570 bytes. Four make 4194280, within 4 MiB (4194304); a fifth does not fit,
  // and since a cell is not split it opens a second payload.
  for (uint64_t key = 0; key < 5; ++key) append_to(records, cell_points(key, 1, 104857));
  const GeometryIndex index = load(published_cells(1, 1, records));
  ASSERT_EQ(index.cells.size(), 5u);
  EXPECT_EQ(puts_of("geometry-data/"), 2u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(index.cells[i].hash, index.cells[0].hash);
    EXPECT_EQ(index.cells[i].offset, i * 1048570);
  }
  EXPECT_NE(index.cells[4].hash, index.cells[0].hash);
  EXPECT_EQ(index.cells[4].offset, 0u);
  EXPECT_EQ(object(ObjectKey::geometry_data(index.cells[0].hash)).size(), 4194280u);
  EXPECT_EQ(object(ObjectKey::geometry_data(index.cells[4].hash)).size(), 1048570u);
}

TEST_P(GeometryItemTest, MeshLevelsArePublishedAndRead) {
  auto mesh = [&](uint64_t anchor, std::vector<MeshLevelInput> levels) {
    return geometry::publish_geometry_mesh(*ds, "mesh", anchor, kOrigin, kStep, "m", std::move(levels));
  };
  // Four vertices are numbered 0 to 3, so corner 4 is the first bad number.
  expect_refused(mesh(1, {mesh_level(8, 4, 4)}), DatasetError::Kind::Protocol, "geometry: mesh vertex index");
  expect_refused(mesh(1, {mesh_level(4, 4, 3), mesh_level(4, 4, 3), mesh_level(8, 4, 3)}),
                 DatasetError::Kind::Protocol, "geometry: mesh levels");
  MeshLevelInput short_level = mesh_level(1, 4, 3);
  // Leaves 35 bytes where 4 vertices and 1 triangle need 36.
  short_level.bytes = short_level.bytes.slice(0, short_level.bytes.size() - 1);
  expect_refused(mesh(1, {short_level}), DatasetError::Kind::Protocol, "geometry: mesh size/count");
  // The mesh path leaves the family to the Schema.
  expect_refused(geometry::publish_geometry_mesh(*ds, "pts", 1, kOrigin, kStep, "m", {mesh_level(1, 3, 2)}),
                 DatasetError::Kind::Config, "geometry: field/Item family mismatch");

  const MeshLevelInput coarse = mesh_level(8, 3, 2);
  // 300 vertices take 1812 bytes, past one 1024-byte chunk, while the coarse level's 30 bytes stay
  // within one.
  const MeshLevelInput fine = mesh_level(2, 300, 299);
  // Anchor 1 is still free after the refusals. The point field uses it as well further down: an
  // anchor is taken per field.
  ASSERT_TRUE(mesh(1, {coarse, fine}).has_value());
  GeometryItemReader reader = open("mesh", 1);
  for (uint64_t i = 0; i < 2; ++i) {
    auto got = geometry::read_mesh_lod(reader, i);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(std::ranges::equal(got->view(), (i == 0 ? coarse : fine).bytes.view()));
  }
  auto beyond = geometry::read_mesh_lod(reader, 2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(test::error_text(beyond.error()), "geometry: unknown mesh level");
  auto cell = geometry::extend_cell_prefix(reader, 0, 100);
  ASSERT_FALSE(cell.has_value());
  EXPECT_EQ(test::error_text(cell.error()), "geometry: unknown cell");

  // On a point Item "not a mesh Item" comes before the position.
  published_cells(1, 1, cell_points(0, 1, 3));
  GeometryItemReader points = open("pts", 1);
  auto lod = geometry::read_mesh_lod(points, 5);
  ASSERT_FALSE(lod.has_value());
  EXPECT_EQ(lod.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(test::error_text(lod.error()), "geometry: not a mesh Item");
}

TEST_P(GeometryItemTest, RefusesASecondItemAtAnAnchorAndLeavesTheTrack) {
  published_cells(50, 1, cell_points(0, 1, 3));
  const Multihash track = ds->view()->field_tracks.at("pts").track;
  expect_refused(cells("pts", 50, 1, cell_points(1, 1, 3)), DatasetError::Kind::Config,
                 "geometry: duplicate geometry anchor");
  expect_refused(cells("pts", UINT64_MAX, 1, cell_points(1, 1, 3)), DatasetError::Kind::Config,
                 "geometry: geometry anchor overflow");
  EXPECT_EQ(ds->view()->field_tracks.at("pts").track, track);
  // Checks the Manifest in the store as well as the view in memory, since one could move without
  // the other.
  EXPECT_EQ(test::active_binding(test::head_manifest(*inner), "pts").address, track);
}

TEST_P(GeometryItemTest, RefusesWhileSamplesAreStagedBeforeReadingTheRef) {
  // Leaves a Sample staged but uncommitted, the state that blocks a geometry publish.
  ASSERT_TRUE(ds->append({test::int_sample(1)}, {.commit = false}).has_value());
  // Clearing after the append leaves the log to the publish, and an empty log afterwards shows it
  // was refused before it read anything.
  store->clear();
  expect_refused(cells("pts", 5, 1, cell_points(0, 1, 2)), DatasetError::Kind::Config,
                 "geometry: commit staged Samples first");
  EXPECT_TRUE(store->calls().empty());
}

TEST_P(GeometryItemTest, AFailedWriteDrainsTheStore) {
  // Fails the put of the index object and lets the payload's put pass, so the publish breaks off
  // halfway.
  faults->op = "put";
  faults->prefix = "geometry-item/";
  auto got = cells("pts", 5, 1, cell_points(0, 1, 2));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::Connector);
  // The text must name the step, the operation and the kind of object; what surrounds them is left
  // open.
  EXPECT_NE(test::error_text(got.error()).find("geometry publish: PUT geometry-item/"), std::string::npos)
      << got.error().display();
  // The payload went out first; the store was flushed after the failure,
  // and the Ref did not move.
  EXPECT_EQ(puts_of("geometry-data/"), 1u);
  EXPECT_GE(store->count("flush"), 1u);
  auto none = geometry::open_geometry_item(*ds, "pts", 5);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
}

// ---------------------------------------------------------------------------
// Reading

TEST_P(GeometryItemTest, PrefixesGrowByBudgetFetchingEachChunkOnce) {
  // 1000 points in one cell: 10000 bytes, ten chunks.
  published_cells(3, 0, cell_points(0, 0, 1000));
  GeometryItemReader reader = open("pts", 3);
  const GeometryCell cell = reader.index->cells.at(0);
  const std::vector<uint8_t> all = object(ObjectKey::geometry_data(cell.hash));
  const std::string data_path = ObjectKey::geometry_data(cell.hash).to_path();
  log->take();
  struct Step {
    // Total bytes of the cell's prefix, counted from its start, not bytes to add. It is rounded
    // down to whole records: 2999 gives 299 of them, and a budget at or below what was delivered
    // gives nothing.
    uint64_t budget;
    uint64_t from, to;  // records returned
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  // Fetches are whole 1024-byte chunks. Budget 100 reads [0, 1024) for 10 records; 2500 ends in
  // the chunk from 2048 and so reads [1024, 3072); 2999 ends in that same chunk, which is kept,
  // and reads nothing.
  const std::vector<Step> steps = {
      {0, 0, 0, {}},
      {9, 0, 0, {}},
      {100, 0, 10, {{0, 1024}}},
      {100, 10, 10, {}},
      // [100, 2500): the chunk holding the earlier prefix's end is cached.
      {2500, 10, 250, {{1024, 3072}}},
      {2999, 250, 299, {}},
      {1000000, 299, 1000, {{3072, 10000}}},
      {1000000, 1000, 1000, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.budget);
    auto got = geometry::extend_cell_prefix(reader, 0, s.budget);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(std::ranges::equal(got->view(), std::span(all).subspan(10 * s.from, 10 * (s.to - s.from))));
    // This also empties the log, so the ranges of one step do not leak into the next.
    EXPECT_EQ(log->ranges_of(data_path), s.ranges);
  }
  // The outboard was read once, with the first extension.
  EXPECT_EQ(store->count("get", verified_range::outboard_path(cell.hash)), 1u);
}

// A reader holds on to no delivered record: after each extension only the
// chunks its start or end falls inside stay cached, each on its own.
TEST_P(GeometryItemTest, PrefixesKeepOnlyTheChunksAtTheirEdges) {
  // 1000 points in one cell: 10000 bytes, ten chunks.
  published_cells(3, 0, cell_points(0, 0, 1000));
  GeometryItemReader reader = open("pts", 3);
  const GeometryCell cell = reader.index->cells.at(0);
  const std::vector<uint8_t> all = object(ObjectKey::geometry_data(cell.hash));
  struct Step {
    uint64_t budget;
    std::vector<uint64_t> cached;  // the chunk starts held after the call
  };
  // Both edges stay: chunk 0 is still held after the later calls, even though the prefix has moved
  // past it.
  const std::vector<Step> steps = {
      {100, {0}},
      // [100, 2500): the chunk from 1024 was delivered whole.
      {2500, {0, 2048}},
      // [2500, 10000): the last chunk ends with the payload.
      {1000000, {0, 2048}},
  };
  uint64_t delivered = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.budget);
    auto got = geometry::extend_cell_prefix(reader, 0, s.budget);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(std::ranges::equal(got->view(), std::span(all).subspan(delivered, got->size())));
    delivered += got->size();
    std::vector<uint64_t> cached;
    for (const auto& [start, run] : reader.chunks.at(cell.hash)) {
      cached.push_back(start);
      EXPECT_EQ(run.size(), 1024u) << start;
      EXPECT_TRUE(std::ranges::equal(run.view(), std::span(all).subspan(start, 1024))) << start;
      // A kept chunk must be a copy: sharing memory with the returned bytes would hold the last
      // step's buffer of 7500 bytes alive for 1024 of them.
      EXPECT_FALSE(run.shares_storage_with(*got)) << start;
    }
    EXPECT_EQ(cached, s.cached);
  }
  EXPECT_EQ(delivered, all.size());
}

TEST_P(GeometryItemTest, OpensOnlyAtAnAnchorHoldingALiveItem) {
  published_cells(100, 1, cell_points(0, 1, 2));
  published_cells(300, 1, cell_points(1, 1, 2));
  // Before the first Item, between the two, and just after the last.
  for (const uint64_t anchor : {uint64_t{99}, uint64_t{200}, uint64_t{301}}) {
    auto got = geometry::open_geometry_item(*ds, "pts", anchor);
    // An anchor without an Item is an answer, not an error: the call succeeds and the optional is
    // empty. A field of the wrong kind is an error.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_FALSE(got->has_value()) << anchor;
  }
  struct Case {
    std::string field;
    DatasetError::Kind kind;
    std::string text;
  };
  for (const Case& c : {Case{"n", DatasetError::Kind::Config, "geometry: field is not Geometry"},
                        Case{"absent", DatasetError::Kind::Config, "geometry: field is not Geometry"}}) {
    auto got = geometry::open_geometry_item(*ds, c.field, 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(test::error_text(got.error()), c.text);
  }
  // Opened before the tombstone, so that the end of the test can read on through it.
  GeometryItemReader reader = open("pts", 300);
  ASSERT_EQ(reader.index->cells.size(), 1u);
  EXPECT_EQ(reader.index->cells[0].key, 1u);

  // Tombstones anchor 300 in the Manifest. The reader holds its index and the payload object is
  // still stored, so new opens are affected and this reader is not.
  test::tombstone_manifest(*ds, *inner, {300});
  auto tombstoned = geometry::open_geometry_item(*ds, "pts", 300);
  ASSERT_TRUE(tombstoned.has_value()) << tombstoned.error().display();
  EXPECT_FALSE(tombstoned->has_value());
  // An open reader keeps reading its Item.
  auto prefix = geometry::extend_cell_prefix(reader, 1, 20);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().display();
  EXPECT_EQ(prefix->size(), 20u);
}

// Runs each TEST_P of this fixture twice, on memory and on a local directory, to show the results
// do not depend on the store.
INSTANTIATE_TEST_SUITE_P(Stores, GeometryItemTest, ::testing::Values(Backend::Memory, Backend::Fs),
                         test::backend_name);

void put_object(Connector& connector, const std::string& path, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(connector.put(path, Bytes::copy_from(ByteView(bytes)), PutPrecondition::none()).has_value());
}

// Stores `payload` with its standard outboard; answers its address.
Multihash put_payload(Connector& connector, const std::vector<uint8_t>& payload) {
  const Multihash address = Multihash::hash_bytes(payload);
  put_object(connector, ObjectKey::geometry_data(address).to_path(), payload);
  // The outboard is computed from the payload as given here. A test that later overwrites the
  // payload keeps this outboard, and so the mismatch shows.
  const Bytes outboard = bao::encode_outboard(ByteView(payload)).outboard;
  put_object(connector, verified_range::outboard_path(address), std::vector<uint8_t>(outboard.begin(), outboard.end()));
  return address;
}

// Builds a reader directly from an index, with no dataset, Track or index decoding in between, so
// the index can lead to records that break the rules. No prefix, chunk or outboard is set.
GeometryItemReader reader_on(ConnectorHandle connector, GeometryIndex index) {
  GeometryItemReader reader;
  reader.connector = std::move(connector);
  reader.index = std::make_shared<const GeometryIndex>(std::move(index));
  return reader;
}

// read_payload_extent over payloads and outboards put by hand.
class PayloadExtentTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryConnector> inner = MemoryConnector::create();
  std::shared_ptr<RangeLog> log = std::make_shared<RangeLog>(inner);

  // A reader over one mesh level whose data is `payload`, stored with
  // `outboard` (its standard outboard when none).
  GeometryItemReader reader_over(const std::vector<uint8_t>& payload,
                                 std::optional<std::vector<uint8_t>> outboard = std::nullopt) {
    const Multihash address = Multihash::hash_bytes(payload);
    put(ObjectKey::geometry_data(address).to_path(), payload);
    if (!outboard) {
      const Bytes standard = bao::encode_outboard(ByteView(payload)).outboard;
      outboard = std::vector<uint8_t>(standard.begin(), standard.end());
    }
    put(verified_range::outboard_path(address), *outboard);
    GeometryIndex index;
    index.descriptor.family = GeometryFamily::Mesh;
    // The counts need not match the bytes: 5000 bytes give 416 triangles, which would take 4992,
    // and the extent reads still work, since they go by address and byte range.
    const uint32_t triangles = static_cast<uint32_t>(payload.size() / 12);
    index.descriptor.index = std::vector<MeshLevel>{MeshLevel{0, 0, triangles, address, payload.size()}};
    GeometryItemReader reader;
    reader.connector = log;
    reader.index = std::make_shared<const GeometryIndex>(std::move(index));
    return reader;
  }
  // A reader over one cell, `key` at `depth`, of `count` records of
  // `family` whose bytes are `payload`, stored with its standard outboard.
  GeometryItemReader reader_over_cell(GeometryFamily family, const std::vector<uint8_t>& payload, uint64_t count,
                                      uint64_t key = 0, uint8_t depth = 1) {
    const Multihash address = put_payload(*inner, payload);
    GeometryIndex index;
    index.descriptor.family = family;
    index.descriptor.depth = depth;
    // One cell from byte 0 to the payload's end. The records are taken as given, so a test can put
    // a broken one at a chosen place.
    index.cells = {GeometryCell{key, count, address, 0, payload.size()}};
    return reader_on(log, std::move(index));
  }
  void put(const std::string& path, const std::vector<uint8_t>& bytes) { put_object(*inner, path, bytes); }
  // Returns a reference into the reader's index, so it is good as long as that index lives. It
  // fits readers from reader_over, whose index holds mesh levels; a cell reader has none.
  static const Multihash& payload_of(const GeometryItemReader& r) {
    return std::get<2>(r.index->descriptor.index)[0].hash;
  }
};

TEST_F(PayloadExtentTest, ReadsEachChunkOnceAndOnlyWithinTheContent) {
  const std::vector<uint8_t> payload = test::pattern_bytes(5000, 3);
  GeometryItemReader reader = reader_over(payload);
  const Multihash& h = payload_of(reader);
  const std::string path = ObjectKey::geometry_data(h).to_path();
  struct Step {
    uint64_t start, end;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  // [1000, 1030) straddles byte 1024 and fetches chunks 0 and 1, which then serve [1024, 1030).
  // [3000, 5000) starts inside chunk 2, so the fetch starts at 2048 and stops at the payload's
  // end. After that the whole payload comes from the cache.
  for (const Step& s : {Step{1000, 1030, {{0, 2048}}}, Step{1024, 1030, {}}, Step{4000, 4000, {}},
                        Step{3000, 5000, {{2048, 5000}}}, Step{0, 5000, {}}}) {
    SCOPED_TRACE(s.start);
    auto got = geometry::read_payload_extent(reader, h, s.start, s.end);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(std::ranges::equal(got->view(), std::span(payload).subspan(s.start, s.end - s.start)));
    EXPECT_EQ(log->ranges_of(path), s.ranges);
  }
  auto beyond = geometry::read_payload_extent(reader, h, 4999, 5001);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(test::error_text(beyond.error()), "geometry: payload extent out of bounds");
}

TEST_F(PayloadExtentTest, RefusesOutboardsOfTheWrongSizeAndAlteredBytes) {
  const std::vector<uint8_t> payload = test::pattern_bytes(2048, 5);
  // Just the 8-byte length, which is right. Two chunks also need one parent node of two 32-byte
  // hashes: 8 + 64 = 72.
  std::vector<uint8_t> header(8);
  store_le<uint64_t>(header.data(), 2048);
  std::vector<uint8_t> oversized(1 << 20, 0);
  store_le<uint64_t>(oversized.data(), 2048);
  const std::string verification = "geometry: Bao range verification failed: ";
  struct Case {
    std::string name;
    std::vector<uint8_t> outboard;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short", {1, 2, 3}, verification + "outboard is missing its 8-byte length header"},
      {"wrong length", header,
       verification + "outboard for a 2048-byte subject is 8 bytes; standard Bao requires 72"},
      {"oversized", oversized,
       verification + "outboard for a 2048-byte subject is 1048576 bytes; standard Bao requires 72"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one payload and so one outboard path; a new store keeps them apart. log is
    // rebuilt too, or it would still wrap the old store.
    inner = MemoryConnector::create();
    log = std::make_shared<RangeLog>(inner);
    GeometryItemReader reader = reader_over(payload, c.outboard);
    auto got = geometry::read_payload_extent(reader, payload_of(reader), 0, 10);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
    EXPECT_EQ(test::error_text(got.error()), c.text);
    // A refused outboard must not stay in the reader, where a later read could take it for a
    // checked one.
    EXPECT_TRUE(reader.outboards.empty());
  }

  // A payload of one chunk has an 8-byte outboard.
  const std::vector<uint8_t> small = test::pattern_bytes(1024, 7);
  GeometryItemReader one = reader_over(small);
  auto whole = geometry::read_payload_extent(one, payload_of(one), 0, 1024);
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  // One chunk has no parent nodes, so just the length header remains.
  EXPECT_EQ(one.outboards.at(payload_of(one)).bytes.size(), 8u);

  // A flipped payload byte fails verification and caches nothing.
  GeometryItemReader flipped = reader_over(payload);
  std::vector<uint8_t> altered = payload;
  altered[1500] ^= 1;
  put(ObjectKey::geometry_data(payload_of(flipped)).to_path(), altered);
  // [0, 10) needs chunk 0 alone, so the damage at byte 1500, in the second chunk, does not stop
  // it.
  auto bad = geometry::read_payload_extent(flipped, payload_of(flipped), 0, 10);
  ASSERT_TRUE(bad.has_value()) << "the first chunk is intact";
  auto refused = geometry::read_payload_extent(flipped, payload_of(flipped), 1400, 1600);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(test::error_text(refused.error()).starts_with(verification)) << refused.error().display();
  EXPECT_FALSE(flipped.chunks.at(payload_of(flipped)).contains(1024));
}

// A cell whose stored records break a rule: the call that reaches the
// offending record fails, and the prefix delivered before stays.
TEST_F(PayloadExtentTest, RecordRulesRefuseOnTheCallThatReachesThem) {
  struct Case {
    std::string name;
    std::vector<uint8_t> offending;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Below (2, 0, 0) in progressive order.
      {"out of progressive order", point(0, 0, 0), "geometry: progressive record order"},
      // x = 2^15 lies in cell 1 at depth 1.
      {"in another cell", point(32768, 0, 0), "geometry: record outside cell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload;
    for (const auto& r : {point(0, 0, 0), point(2, 0, 0), c.offending, point(3, 0, 0)}) append_to(payload, r);
    GeometryItemReader reader = reader_over_cell(GeometryFamily::Point, payload, 4);

    auto first = geometry::extend_cell_prefix(reader, 0, 20);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(std::ranges::equal(first->view(), std::span(payload).subspan(0, 20)));
    // Extends over the last two records. The first of them fails, and the call delivers neither.
    auto refused = geometry::extend_cell_prefix(reader, 0, 40);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatasetError::Kind::Protocol);
    EXPECT_EQ(test::error_text(refused.error()), c.text);
    // Progress moves forward on success alone, so the count stays at the two records already
    // delivered.
    EXPECT_EQ(reader.prefixes.at(0).count, 2u);
    // Asking again for the earlier budget succeeds with nothing new: the failure does not leave
    // the reader stuck in an error.
    auto again = geometry::extend_cell_prefix(reader, 0, 20);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
  }
}

// A splat at (x, 0, 0) with a unit covariance, or an all-zero one (not
// positive definite), and a grey colour.
std::vector<uint8_t> splat(uint16_t x, bool degenerate = false) {
  std::vector<uint8_t> r(46, 0);
  store_le<uint16_t>(r.data(), x);
  const float unit = degenerate ? 0.0f : 1.0f;
  // Six values of a symmetric 3 × 3 matrix, row by row from the diagonal: positions 0, 3 and 5 are
  // the diagonal, so unit there makes the identity.
  const float cov[6] = {unit, 0.0f, 0.0f, unit, 0.0f, unit};
  // The covariance fills bytes 6 to 29, after the three 16-bit coordinates, and the four floats
  // written next fill bytes 30 to 45 of the 46.
  for (size_t i = 0; i < 6; ++i) store_le<uint32_t>(r.data() + 6 + 4 * i, std::bit_cast<uint32_t>(cov[i]));
  for (size_t i = 0; i < 4; ++i) store_le<uint32_t>(r.data() + 30 + 4 * i, std::bit_cast<uint32_t>(0.5f));
  return r;
}

// With several faults in one extension, the first in record order is the
// one reported, whichever rule it breaks.
TEST_F(PayloadExtentTest, TheFirstFaultyRecordIsReported) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> records;
    std::string text;
  };
  // The rules have to be applied record by record: in the first two cases the same two kinds of
  // fault swap places, and the reported text changes with them.
  const std::vector<Case> cases = {
      // x = 0, 2, 3 is progressive order; x = 2^15 lies in cell 1.
      {"outside the cell, then degenerate", {splat(0), splat(32768), splat(2, true)}, "geometry: record outside cell"},
      {"degenerate, then outside the cell", {splat(0), splat(2, true), splat(32768)}, "geometry: splat covariance"},
      {"out of order, then degenerate", {splat(2), splat(0), splat(3, true)}, "geometry: progressive record order"},
      {"all sound", {splat(0), splat(2), splat(3)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload;
    for (const auto& r : c.records) append_to(payload, r);
    GeometryItemReader reader = reader_over_cell(GeometryFamily::Splat, payload, c.records.size());
    // One budget for the whole cell, so all the faults lie in a single extension.
    auto got = geometry::extend_cell_prefix(reader, 0, payload.size());
    if (c.text.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->size(), payload.size());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
    EXPECT_EQ(test::error_text(got.error()), c.text);
  }
}

// A cell of 600 points under a key other than 0 at depth 2, read in two
// extensions (100 records, then the rest): a fault far into the cell, on
// either side of record 256 or at the last record is found; a record whose
// key equals the one before passes unless its bytes sort below it.
TEST_F(PayloadExtentTest, FaultsAnywhereInALargeCell) {
  // 45 is below 64, the number of keys at depth 2. Its cell fixes the top two bits of x, y and z
  // to 3, 0 and 3, so a cell check that compares against zeros cannot pass here.
  constexpr uint64_t kKey = 45;
  constexpr uint8_t kDepth = 2;
  const auto key_of = [](const std::vector<uint8_t>& r) {
    return geometry::record_key(load_le<uint16_t>(r.data()), load_le<uint16_t>(r.data() + 2),
                                load_le<uint16_t>(r.data() + 4));
  };
  std::vector<std::vector<uint8_t>> sound;
  for (uint16_t i = 0; i < 600; ++i) sound.push_back(point_in_cell(kKey, kDepth, i, i));
  // Progressive order is not the order of i, so the records must be sorted by key, then bytes,
  // before the cell counts as sound.
  std::ranges::sort(sound, {}, [&](const std::vector<uint8_t>& r) { return std::pair(key_of(r), r); });
  // Record `from`'s coordinates with tail `tail`.
  const auto same_point = [&](size_t from, uint32_t tail) {
    std::vector<uint8_t> r = sound[from];
    store_le<uint32_t>(r.data() + 6, tail);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> replaced;
    std::string text;
  };
  // Record 300 from key 44 is wrong by cell. The swaps put a higher key right before a lower one.
  // The equal-key pairs differ in the tail alone: 1 then 2 is in order, 2 then 1 is not.
  const std::vector<Case> cases = {
      {"sound", {}, ""},
      {"in the neighbouring cell", {{300, point_in_cell(kKey - 1, kDepth, 300)}}, "geometry: record outside cell"},
      {"out of order at 255 and 256", {{255, sound[256]}, {256, sound[255]}}, "geometry: progressive record order"},
      {"out of order at the last record", {{598, sound[599]}, {599, sound[598]}},
       "geometry: progressive record order"},
      {"equal keys at 255 and 256, bytes rising", {{255, same_point(255, 1)}, {256, same_point(255, 2)}}, ""},
      {"equal keys at 255 and 256, bytes falling", {{255, same_point(255, 2)}, {256, same_point(255, 1)}},
       "geometry: progressive record order"},
      {"equal keys at 256 and 257, bytes falling", {{256, same_point(256, 2)}, {257, same_point(256, 1)}},
       "geometry: progressive record order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> records = sound;
    for (const auto& [at, r] : c.replaced) records[at] = r;
    std::vector<uint8_t> payload;
    for (const auto& r : records) append_to(payload, r);
    GeometryItemReader reader = reader_over_cell(GeometryFamily::Point, payload, records.size(), kKey, kDepth);
    // Takes 100 records, so the faults, at 255 or later, all lie in the second extension.
    auto first = geometry::extend_cell_prefix(reader, kKey, 1000);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(std::ranges::equal(first->view(), std::span(payload).subspan(0, 1000)));
    auto rest = geometry::extend_cell_prefix(reader, kKey, payload.size());
    if (c.text.empty()) {
      ASSERT_TRUE(rest.has_value()) << rest.error().display();
      EXPECT_TRUE(std::ranges::equal(rest->view(), std::span(payload).subspan(1000)));
      continue;
    }
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(test::error_text(rest.error()), c.text);
    // Records 100 to 254 are sound in every case, yet none counts: an extension goes through whole
    // or not at all.
    EXPECT_EQ(reader.prefixes.at(kKey).count, 100u);
  }
}

// A cell packed at any offset of a payload and extended straight into the
// caller's buffer: from the local-directory store itself, and through ranged
// gets on a memory store.
class CellPrefixIntoTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      store = MemoryConnector::create();
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-prefix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store = FsConnector::open_root(dir_).value();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `before` filler bytes, then `count` points of cell 0 at depth 0 in
  // progressive order (a payload ends with its last cell).
  static std::vector<uint8_t> payload_with_cell(size_t before, size_t count) {
    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < count; ++i) {
      // x holds the low 16 bits of i and y the rest, so 104857 points all have different
      // coordinates: i = 65536 becomes (0, 1, 0).
      records.push_back(point(static_cast<uint16_t>(i), static_cast<uint16_t>(i >> 16), 0, static_cast<uint32_t>(i)));
    }
    const auto key_of = [](const std::vector<uint8_t>& r) {
      return geometry::record_key(load_le<uint16_t>(r.data()), load_le<uint16_t>(r.data() + 2),
                                  load_le<uint16_t>(r.data() + 4));
    };
    // The order the reader demands of a cell's records. The filler in front is neither sorted nor
    // checked as records, since it belongs to no cell.
    std::ranges::sort(records, {}, [&](const std::vector<uint8_t>& r) { return std::pair(key_of(r), r); });
    std::vector<uint8_t> payload = test::pattern_bytes(before, 11);
    for (const auto& r : records) append_to(payload, r);
    return payload;
  }
  // A reader over the one cell of `count` records at `offset` of `payload`.
  GeometryItemReader reader_over(const std::vector<uint8_t>& payload, uint64_t offset, uint64_t count) {
    // Kept in the fixture so tests can look up the chunks and the stored object.
    address = put_payload(*store, payload);
    GeometryIndex index;
    index.descriptor.family = GeometryFamily::Point;
    // The cell starts at offset, so budgets count from there while chunk edges count from the
    // payload's start.
    index.cells = {GeometryCell{0, count, address, offset, 10 * count}};
    return reader_on(store, std::move(index));
  }
  // The next records of cell 0 up to `budget`, read into a buffer of their size.
  static Result<std::vector<uint8_t>, DatasetError> extend(GeometryItemReader& reader, uint64_t budget) {
    // cell_prefix_size tells how many new bytes the budget gives, and the buffer is made to that
    // size before the read. KV_TRY hands the error of either call back to the test.
    const uint64_t n = KV_TRY(geometry::cell_prefix_size(reader, 0, budget));
    std::vector<uint8_t> out(n);
    KV_TRY(geometry::extend_cell_prefix_into(reader, 0, budget, out));
    return out;
  }

  std::shared_ptr<Connector> store;
  Multihash address = Multihash::hash_bytes(ByteView());

 private:
  std::string dir_;
};

// Extents starting and ending inside chunks, on chunk edges, within one
// chunk and across the 1 MiB limit of a run, give the plain slice; the
// chunks kept at their edges hold the payload's own bytes.
TEST_P(CellPrefixIntoTest, PrefixesAtChunkEdgesEqualPlainSlices) {
  struct Case {
    std::string name;
    size_t before, count;
    std::vector<uint64_t> budgets;
  };
  // With no filler, 1020 ends just below the edge at 1024, 1030 just past it, 3070 just below
  // 3072, and 5120 exactly on 5 × 1024. With 1000 filler bytes the big cell is [1000, 1049570),
  // longer than one chunk short of 1 MiB and ending past 1048576.
  const std::vector<Case> cases = {
      {"from the payload's start, ending on chunk edges", 0, 512, {1020, 1030, 3070, 5120}},
      {"within one chunk", 100, 20, {20, 30, 200}},
      {"from inside a chunk past one run", 1000, 104857, {1048570}},
      {"from inside a chunk in three steps", 1000, 104857, {10, 524290, 1048570}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = payload_with_cell(c.before, c.count);
    GeometryItemReader reader = reader_over(payload, c.before, c.count);
    uint64_t delivered = 0;
    for (const uint64_t budget : c.budgets) {
      SCOPED_TRACE(budget);
      auto got = extend(reader, budget);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(std::ranges::equal(*got, std::span(payload).subspan(c.before + delivered, got->size())));
      delivered += got->size();
      for (const auto& [at, run] : reader.chunks.at(address)) {
        EXPECT_TRUE(std::ranges::equal(run.view(), std::span(payload).subspan(at, run.size()))) << at;
      }
    }
    // The last budget of every case covers the cell, so nothing may be left out.
    EXPECT_EQ(delivered, 10 * c.count);
  }
}

// A flipped stored byte in any chunk of the run fails the extension with the
// verification error; the reader keeps no progress and no chunk of it, and
// reads the cell once the byte is restored.
TEST_P(CellPrefixIntoTest, AFlippedByteFailsTheExtensionAndKeepsNothing) {
  // The cell is [1000, 4000) of 4000 bytes; its first 299 records are
  // [1000, 3990), in chunks 0 to 3, the first and last reaching outside.
  const std::vector<uint8_t> payload = payload_with_cell(1000, 300);
  // Bytes 500 and 3995 lie outside the records asked for, before 1000 and after 3990. They still
  // break the read, since a chunk is verified whole. 1010, 2000 and 3980 lie inside, in the first,
  // second and last chunk.
  for (const size_t at : {size_t{500}, size_t{1010}, size_t{2000}, size_t{3980}, size_t{3995}}) {
    SCOPED_TRACE(at);
    // Puts the sound payload and its outboard in the store; the lines below overwrite the payload
    // alone, so the outboard goes on describing the unflipped bytes.
    GeometryItemReader reader = reader_over(payload, 1000, 300);
    std::vector<uint8_t> flipped = payload;
    flipped[at] ^= 0x20;
    const std::string path = ObjectKey::geometry_data(address).to_path();
    put_object(*store, path, flipped);
    auto got = extend(reader, 2990);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
    EXPECT_EQ(test::error_text(got.error()), "geometry: Bao range verification failed: hash mismatch");
    EXPECT_FALSE(reader.prefixes.contains(0));
    EXPECT_TRUE(reader.chunks[address].empty());
    // The same request through the call that returns its own buffer must fail with the same text.
    auto as_bytes = geometry::extend_cell_prefix(reader, 0, 2990);
    ASSERT_FALSE(as_bytes.has_value());
    EXPECT_EQ(test::error_text(as_bytes.error()), test::error_text(got.error()));

    put_object(*store, path, payload);
    // The same reader as in the failed calls, which shows the error left nothing behind that
    // blocks it.
    auto restored = extend(reader, 2990);
    ASSERT_TRUE(restored.has_value()) << restored.error().display();
    EXPECT_TRUE(std::ranges::equal(*restored, std::span(payload).subspan(1000, 2990)));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CellPrefixIntoTest, ::testing::Values(Backend::Memory, Backend::Fs),
                         test::backend_name);

}  // namespace item_test
}  // namespace kelvora
