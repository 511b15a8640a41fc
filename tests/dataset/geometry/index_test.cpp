// Loading geometry Items from a store: every refusal of the index and page
// formats, and the objects a load reaches.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "dataset/geometry/index.h"
#include "support/error_text.h"

namespace kelvora {
namespace geometry_index_test {

// Addresses a string's bytes without storing them. Tests use it for payloads that a load names but
// does not fetch: the accepting cases pass although no payload object is in the store.
Multihash hash_of(std::string_view s) {
  return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

CborValue T(std::string_view s) { return CborValue::text(std::string(s)); }
CborValue U(uint64_t v) { return CborValue::integer(v); }
CborValue H(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// Packs three doubles as 24 little-endian bytes, a at byte 0, b at 8, c at 16. The bit_cast
// carries the exact bit pattern, so infinite, negative and subnormal steps reach the decoder
// unchanged.
CborValue triple(double a, double b, double c) {
  std::vector<uint8_t> out(24);
  const double v[3] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) store_le<uint64_t>(out.data() + 8 * i, std::bit_cast<uint64_t>(v[i]));
  return CborValue::bytes(std::move(out));
}

// The order key, count, hash, offset, length is part of the format, as a cell is written without
// field names. Nothing is checked here, which lets a test write a cell whose length or key breaks
// a rule.
CborValue cell_tuple(const GeometryCell& c) {
  return CborValue::array({U(c.key), U(c.count), H(c.hash), U(c.offset), U(c.length)});
}

CborValue cells_value(const std::vector<GeometryCell>& cells) {
  CborValue::Array list;
  for (const auto& c : cells) list.push_back(cell_tuple(c));
  return CborValue::array(std::move(list));
}

// The fields of an index map, each replaceable to forge one the encoder
// would refuse.
struct IndexFields {
  CborValue v = U(1);
  CborValue family = T("point");
  CborValue origin = triple(0, 0, 0);
  CborValue step = triple(0.5, 0.5, 0.5);
  CborValue units = T("m");
  // Depth 2 allows keys 0 to 63 (8^2 = 64 of them). paged keeps this value, so the leaves it
  // reaches are held to that range.
  CborValue depth = U(2);
  CborValue index = CborValue::map({{T("form"), T("cells-v1")}, {T("cells"), CborValue::array({})}});

  // Goes through the canonical encoder, so a refusal points at the replaced fields and not at the
  // encoding. Cases about the encoding itself edit the returned bytes afterwards.
  std::vector<uint8_t> encode() const {
    return cbor::to_canonical_vec(CborValue::map({{T("v"), v},
                                                  {T("family"), family},
                                                  {T("origin_f64le"), origin},
                                                  {T("step_f64le"), step},
                                                  {T("units"), units},
                                                  {T("depth"), depth},
                                                  {T("index"), index}}))
        .value();
  }
};

// A point record is 10 bytes, so the length follows from the count: point_cell(3, 2, p, 10) covers
// bytes [10, 30) of p. A case that needs a wrong length builds a GeometryCell itself.
GeometryCell point_cell(uint64_t key, uint64_t count, const Multihash& payload, uint64_t offset) {
  return GeometryCell{key, count, payload, offset, count * 10};
}

// Three vertices of 6 bytes and one triangle of 12 make the 30 bytes declared, so the size agrees
// with the counts while error_grid and the data address vary.
MeshLevel level(uint64_t error_grid, const Multihash& data) { return MeshLevel{error_grid, 3, 1, data, 30}; }

// Writes the levels in the order given, so a test can hand the decoder error grids that rise.
CborValue mesh_index(const std::vector<MeshLevel>& levels) {
  CborValue::Array list;
  for (const auto& l : levels) {
    list.push_back(CborValue::array(
        {U(l.error_grid), U(l.vertex_count), U(l.triangle_count), H(l.hash), U(l.byte_length)}));
  }
  return CborValue::map({{T("form"), T("mesh-lods-v1")}, {T("levels"), CborValue::array(std::move(list))}});
}

// Stores hand-made pages and indexes in a memory store of its own per test, then decodes them. The
// members are public because the case lambdas reach them through a GeometryIndexTest&; a protected
// member could not be used that way from the test's derived class.
class GeometryIndexTest : public ::testing::Test {
 public:
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  // The same store under the type decode takes. It must stay declared after store, since members
  // are initialised in declaration order and it copies that pointer.
  ConnectorHandle handle = store;

  // Files bytes under their own hash, with key turning the hash into the path for an item or a
  // page. It does not look at the bytes, so malformed objects go in too. EXPECT is used because an
  // ASSERT cannot return from a function with a result.
  Multihash put(ObjectKey (*key)(const Multihash&), const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(bytes);
    EXPECT_TRUE(store->put(key(address).to_path(), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
    return address;
  }
  // Uses the page's own encoder, which refuses some broken pages. Tests that need those build the
  // CBOR map by hand and call put.
  Multihash put_page(const CellBranchPage& page) { return put(ObjectKey::geometry_page, page.to_canonical_cbor().value()); }
  Multihash leaf(const std::vector<GeometryCell>& cells) { return put_page(CellBranchPage{cells}); }
  Multihash branch(const std::vector<CellChild>& children) { return put_page(CellBranchPage{children}); }

  // A stored index and its length.
  struct Stored {
    Multihash address;
    // The length handed to decode as the Track's claim, not necessarily the size of the stored
    // object: some cases change it to force a mismatch.
    uint64_t length = 0;
  };
  Stored put_index(const std::vector<uint8_t>& bytes) { return {put(ObjectKey::geometry_item, bytes), bytes.size()}; }
  // Names just the root page; the cells come from walking down from it.
  Stored paged(const Multihash& root) {
    IndexFields f;
    f.index = CborValue::map({{T("form"), T("paged-cells-v1")}, {T("root"), H(root)}});
    return put_index(f.encode());
  }
  Stored inline_cells(const std::vector<GeometryCell>& cells, uint64_t depth = 2) {
    IndexFields f;
    f.depth = U(depth);
    f.index = CborValue::map({{T("form"), T("cells-v1")}, {T("cells"), cells_value(cells)}});
    return put_index(f.encode());
  }

  Result<GeometryIndex, DatasetError> decode(const Stored& s, std::set<std::string>* collector = nullptr) {
    return GeometryIndex::decode(handle, s.address, s.length, collector);
  }
};

// Each case stores a broken index, or names an absent one, and the load must fail with one exact
// text. The text shows which check fired, so a case must break its own rule without tripping an
// earlier one.
TEST_F(GeometryIndexTest, RefusesEveryBrokenRuleWithItsText) {
  const Multihash p = hash_of("payload");
  const Multihash q = hash_of("other payload");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<Stored(GeometryIndexTest&)> make;
    // Given without the "geometry: " prefix, which the loop adds unless the text already starts
    // with it, as the not-found text does.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"length differs from the Track's",
       [](GeometryIndexTest& t) {
         Stored s = t.put_index(IndexFields{}.encode());
         ++s.length;
         return s;
       },
       "descriptor size mismatch"},
      {"object past 1 MiB, Track length below",
       [](GeometryIndexTest& t) { return Stored{t.put_index(std::vector<uint8_t>(1048577, 0)).address, 100}; },
       "descriptor size mismatch"},
      {"object past 1 MiB, Track length equal",
       [](GeometryIndexTest& t) { return t.put_index(std::vector<uint8_t>(1048577, 0)); }, "metadata exceeds 1 MiB"},
      {"not stored", [](GeometryIndexTest&) { return Stored{hash_of("absent"), 10}; },
       "geometry: not found: geometry-item/" + hash_of("absent").to_base32()},
      {"bytes under another address",
       [](GeometryIndexTest& t) {
         // Sound index bytes under a foreign address. The put helper would hash the bytes and file
         // them correctly, so the case writes to the store directly, and the content hash is the
         // one thing left to fail.
         const std::vector<uint8_t> bytes = IndexFields{}.encode();
         const Multihash wrong = hash_of("wrong");
         EXPECT_TRUE(t.store
                         ->put(ObjectKey::geometry_item(wrong).to_path(), Bytes::copy_from(bytes),
                               PutPrecondition::none())
                         .has_value());
         return Stored{wrong, bytes.size()};
       },
       "content hash mismatch"},
      {"non-shortest integer",
       [](GeometryIndexTest& t) {
         std::vector<uint8_t> bytes = IndexFields{}.encode();
         // "depth": 2 written as a one-byte-argument integer (0x18 0x02).
         const std::vector<uint8_t> depth = {0x65, 'd', 'e', 'p', 't', 'h', 0x02};
         auto at = std::search(bytes.begin(), bytes.end(), depth.begin(), depth.end());
         EXPECT_NE(at, bytes.end());
         // The match starts at 0x65, the header of a five-letter text, so at + 6 is the value byte
         // 0x02. With 0x18 before it the value still reads as 2; just the longer spelling breaks
         // the canonical form.
         at = bytes.insert(at + 6, 0x18);
         return t.put_index(bytes);
       },
       "canonical geometry"},
      {"indefinite-length array",
       [](GeometryIndexTest& t) {
         std::vector<uint8_t> bytes = IndexFields{}.encode();
         // The empty "cells" array (0x80) written as 0x9f 0xff.
         const std::vector<uint8_t> cells = {0x65, 'c', 'e', 'l', 'l', 's', 0x80};
         auto at = std::search(bytes.begin(), bytes.end(), cells.begin(), cells.end());
         EXPECT_NE(at, bytes.end());
         // Overwrite the opening byte before inserting the closing one: insert may move the buffer
         // and leave at dangling.
         at[6] = 0x9f;
         bytes.insert(at + 7, 0xff);
         return t.put_index(bytes);
       },
       "canonical CBOR"},
      {"eight keys",
       [](GeometryIndexTest& t) {
         // Adding the key to a decoded map and encoding again keeps the bytes canonical, so the
         // extra key is what gets refused.
         auto map = cbor::from_canonical_slice(IndexFields{}.encode()).value();
         map.as_map()->emplace_back(T("zz"), U(0));
         return t.put_index(cbor::to_canonical_vec(map).value());
       },
       "CLOSED keys"},
      {"version 2",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.v = U(2);
         return t.put_index(f.encode());
       },
       "version"},
      {"unknown index form",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.index = CborValue::map({{T("form"), T("cells-v2")}, {T("cells"), CborValue::array({})}});
         return t.put_index(f.encode());
       },
       "unknown geometry index"},
      {"step 0", [](GeometryIndexTest& t) {
         IndexFields f;
         // The coordinate cases put the bad value on different axes: the second here, the first
         // for step -1, the third for the overflow. A check that skips an axis fails one of them.
         f.step = triple(1, 0.0, 1);
         return t.put_index(f.encode());
       },
       "coordinate declaration"},
      {"step -1",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.step = triple(-1.0, 1, 1);
         return t.put_index(f.encode());
       },
       "coordinate declaration"},
      {"origin + 65535 × step overflows",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.origin = triple(0, 0, 1.7e308);
         // Both numbers are finite, but 65535 × 1e305 is about 6.55e309, beyond the double limit
         // of about 1.8e308, so the last grid position would not be a finite coordinate.
         f.step = triple(1, 1, 1e305);
         return t.put_index(f.encode());
       },
       "coordinate declaration"},
      {"empty units",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.units = T("");
         return t.put_index(f.encode());
       },
       "coordinate declaration"},
      {"infinite step",
       [inf](GeometryIndexTest& t) {
         IndexFields f;
         f.step = triple(1, inf, 1);
         return t.put_index(f.encode());
       },
       "finite coordinates"},
      {"mesh at depth 1",
       [p](GeometryIndexTest& t) {
         IndexFields f;
         f.family = T("mesh");
         f.depth = U(1);
         f.index = mesh_index({level(4, p)});
         return t.put_index(f.encode());
       },
       "mesh levels"},
      {"mesh error_grid 4, 4, 8",
       [p](GeometryIndexTest& t) {
         IndexFields f;
         f.family = T("mesh");
         f.depth = U(0);
         // The rise from 4 to 8 is the fault. The equal pair is allowed, as 8, 4, 4 in the limits
         // test shows.
         f.index = mesh_index({level(4, p), level(4, p), level(8, p)});
         return t.put_index(f.encode());
       },
       "mesh levels"},
      {"paged mesh",
       [](GeometryIndexTest& t) {
         IndexFields f;
         f.family = T("mesh");
         f.depth = U(0);
         // The root is not stored, so getting the mesh text and not a not-found error shows the
         // family is checked before a page is fetched.
         f.index = CborValue::map({{T("form"), T("paged-cells-v1")}, {T("root"), H(hash_of("root"))}});
         return t.put_index(f.encode());
       },
       "mesh has no cell prefix"},
      {"key 8^2 at depth 2", [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(64, 1, p, 0)}); },
       "cell extent/count/key"},
      {"key 2^48 at depth 16",
       [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(uint64_t{1} << 48, 1, p, 0)}, 16); },
       "cell extent/count/key"},
      {"key 1 at depth 0", [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(1, 1, p, 0)}, 0); },
       "cell extent/count/key"},
      {"length not count × width",
       [p](GeometryIndexTest& t) { return t.inline_cells({GeometryCell{1, 2, p, 0, 21}}); },
       "cell extent/count/key"},
      {"count × width wrapping to the length",
       [p](GeometryIndexTest& t) {
         // 10 × (2^63 + 1) wraps to 10 mod 2^64.
         return t.inline_cells({GeometryCell{1, (uint64_t{1} << 63) + 1, p, 0, 10}});
       },
       "cell extent/count/key"},
      {"overlapping packed cells",
       [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(1, 1, p, 0), point_cell(2, 1, p, 9)}); },
       "overlapping packed cells"},
      {"repeated page",
       [p](GeometryIndexTest& t) {
         const Multihash a = t.leaf({point_cell(1, 1, p, 0)});
         // The second child also claims key 2, which the page does not hold. The repeat is what
         // gets reported, so it is detected before the bounds are compared.
         return t.paged(t.branch({{1, 1, a}, {2, 2, a}}));
       },
       "repeated or too-deep geometry page"},
      {"nine levels",
       [p](GeometryIndexTest& t) {
         Multihash page = t.leaf({point_cell(5, 1, p, 0)});
         // One leaf under eight branches is nine levels. Each branch names a different child and
         // so has its own address, which leaves the depth as the fault, not a repeat.
         for (int i = 0; i < 8; ++i) page = t.branch({{5, 5, page}});
         return t.paged(page);
       },
       "repeated or too-deep geometry page"},
      {"touching branch ranges",
       [p, q](GeometryIndexTest& t) {
         // Both leaves hold key 5, so the ranges 1 to 5 and 5 to 9 share an end. The leaves point
         // into different payloads, p and q, which rules out an extent overlap as the cause.
         const Multihash a = t.leaf({point_cell(1, 1, p, 0), point_cell(5, 1, p, 10)});
         const Multihash b = t.leaf({point_cell(5, 1, q, 0), point_cell(9, 1, q, 10)});
         // The encoder refuses such a page: forge it.
         const CborValue page = CborValue::map(
             {{T("form"), T("branch-v1")},
              {T("children"), CborValue::array({CborValue::array({U(1), U(5), H(a)}),
                                                CborValue::array({U(5), U(9), H(b)})})}});
         return t.paged(t.put(ObjectKey::geometry_page, cbor::to_canonical_vec(page).value()));
       },
       "branch ranges"},
      {"child page starting above lo",
       [p](GeometryIndexTest& t) {
         const Multihash a = t.leaf({point_cell(1, 1, p, 0), point_cell(9, 1, p, 10)});
         // The leaf's keys run from 1 to 9, so the claimed 0 is wrong while 9 is right: lo must
         // equal the first key, not just lie below it.
         return t.paged(t.branch({{0, 9, a}}));
       },
       "page bounds mismatch"},
      {"empty leaf",
       [](GeometryIndexTest& t) {
         const CborValue page = CborValue::map({{T("form"), T("leaf-v1")}, {T("cells"), CborValue::array({})}});
         return t.paged(t.put(ObjectKey::geometry_page, cbor::to_canonical_vec(page).value()));
       },
       "leaf fanout"},
      {"page of another form",
       [](GeometryIndexTest& t) {
         // The list is empty as well, so this text also shows that the form is looked at before
         // the fanout.
         const CborValue page = CborValue::map({{T("form"), T("twig-v1")}, {T("cells"), CborValue::array({})}});
         return t.paged(t.put(ObjectKey::geometry_page, cbor::to_canonical_vec(page).value()));
       },
       "unknown page form"},
      {"key invalid at the depth in a leaf",
       [p](GeometryIndexTest& t) { return t.paged(t.leaf({point_cell(64, 1, p, 0)})); }, "cell extent/count/key"},
      {"overlap across leaves",
       [p](GeometryIndexTest& t) {
         // This leaf covers [0, 20) of p and the next one [10, 20). Each is sound alone, so the
         // overlap check has to carry over from leaf to leaf.
         const Multihash a = t.leaf({point_cell(1, 2, p, 0)});
         const Multihash b = t.leaf({point_cell(2, 1, p, 10)});
         return t.paged(t.branch({{1, 1, a}, {2, 2, b}}));
       },
       "overlapping packed cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored stored = c.make(*this);
    auto got = decode(stored);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
    const std::string expected = c.text.starts_with("geometry: ") ? c.text : "geometry: " + c.text;
    EXPECT_EQ(test::error_text(got.error()), expected);
  }
}

// The accepting side of the rules above: keys, extents, steps and page levels at the last value
// that still passes.
TEST_F(GeometryIndexTest, AcceptsTheLimitsOfEachRule) {
  const Multihash p = hash_of("payload");
  struct Case {
    std::string name;
    std::function<Stored(GeometryIndexTest&)> make;
    size_t cells;
  };
  const std::vector<Case> cases = {
      {"no cells", [](GeometryIndexTest& t) { return t.inline_cells({}); }, 0},
      {"key 2^48 - 1 at depth 16",
       [p](GeometryIndexTest& t) { return t.inline_cells({point_cell((uint64_t{1} << 48) - 1, 1, p, 0)}, 16); }, 1},
      {"key 0 at depth 0", [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(0, 1, p, 0)}, 0); }, 1},
      {"touching extents",
       [p](GeometryIndexTest& t) { return t.inline_cells({point_cell(1, 1, p, 0), point_cell(2, 1, p, 10)}); }, 2},
      {"positive subnormal step",
       [](GeometryIndexTest& t) {
         IndexFields f;
         // The smallest positive double. The rule is a step above 0, so a check against the
         // smallest normal value would wrongly refuse it.
         f.step = triple(std::numeric_limits<double>::denorm_min(), 1, 1);
         return t.put_index(f.encode());
       },
       0},
      {"mesh error_grid 8, 4, 4",
       [p](GeometryIndexTest& t) {
         IndexFields f;
         f.family = T("mesh");
         f.depth = U(0);
         f.index = mesh_index({level(8, p), level(4, p), level(4, p)});
         return t.put_index(f.encode());
       },
       0},
      {"eight levels",
       [p](GeometryIndexTest& t) {
         Multihash page = t.leaf({point_cell(5, 1, p, 0)});
         for (int i = 0; i < 7; ++i) page = t.branch({{5, 5, page}});
         return t.paged(page);
       },
       1},
      {"root leaf not held to bounds", [p](GeometryIndexTest& t) { return t.paged(t.leaf({point_cell(7, 1, p, 0)})); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.make(*this));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->cells.size(), c.cells);
  }
}

TEST_F(GeometryIndexTest, CollectsEveryObjectItReaches) {
  const Multihash p = hash_of("payload");
  const Multihash q = hash_of("other payload");
  // Two cells in one payload: key 1 covers [0, 10) and key 3 covers [10, 30) of p, so p is reached
  // twice but expected once.
  const Multihash a = leaf({point_cell(1, 1, p, 0), point_cell(3, 2, p, 10)});
  const Multihash b = leaf({point_cell(4, 1, q, 0)});
  // A branch must state the first and last key of its child: 1 and 3 for a, 4 twice for b.
  const Multihash root = branch({{1, 3, a}, {4, 4, b}});
  const Stored stored = paged(root);
  std::set<std::string> keys;
  auto got = decode(stored, &keys);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Cells in tree order, from both leaves.
  ASSERT_EQ(got->cells.size(), 3u);
  EXPECT_EQ(got->cells[0].key, 1u);
  EXPECT_EQ(got->cells[2].key, 4u);
  EXPECT_EQ(got->cells[2].hash, q);
  // The payload keys are expected although p and q were not stored: a load collects what it names,
  // not just what it reads.
  const std::set<std::string> expected = {
      ObjectKey::geometry_item(stored.address).to_path(), ObjectKey::geometry_page(root).to_path(),
      ObjectKey::geometry_page(a).to_path(),              ObjectKey::geometry_page(b).to_path(),
      ObjectKey::geometry_data(p).to_path(),              ObjectKey::geometry_data(q).to_path(),
  };
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(got->visited, (std::unordered_set<Multihash>{stored.address, root, a, b, p, q}));

  // A mesh reaches its level data; the collector takes each key once.
  IndexFields f;
  f.family = T("mesh");
  f.depth = U(0);
  // p is the data of the first and third level, so three levels give two data keys.
  f.index = mesh_index({level(8, p), level(4, q), level(2, p)});
  const Stored mesh = put_index(f.encode());
  std::set<std::string> mesh_keys;
  auto decoded = decode(mesh, &mesh_keys);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_TRUE(decoded->cells.empty());
  EXPECT_EQ(mesh_keys, (std::set<std::string>{ObjectKey::geometry_item(mesh.address).to_path(),
                                              ObjectKey::geometry_data(p).to_path(),
                                              ObjectKey::geometry_data(q).to_path()}));
  // Alternative 2 of the index variant is the mesh level list. The repeat of p is dropped from the
  // keys but not from the levels.
  ASSERT_EQ(std::get<2>(decoded->descriptor.index).size(), 3u);
  EXPECT_EQ(std::get<2>(decoded->descriptor.index)[1].hash, q);
}

}  // namespace geometry_index_test
}  // namespace kelvora
