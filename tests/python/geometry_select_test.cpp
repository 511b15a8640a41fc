// Cell selection of GeometryReader on hand-made cell lists: the box test
// against each cell's extent, and stored depths and keys too wide for the
// grid refused before any shift is formed from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/geometry/reader.h"

namespace kelvora {
namespace geometry_select_test {

using py_geometry::GridPoint;

std::vector<GeometryCell> cells_of(const std::vector<uint64_t>& keys) {
  std::vector<GeometryCell> out;
  for (uint64_t k : keys) out.push_back(GeometryCell{k, 1, Multihash::hash_bytes(ByteView()), 0, 10});
  return out;
}

// The key of the cell holding grid point p at depth d: the interleaved
// bits of p >> (16 - d), x lowest.
uint64_t key_at(const GridPoint& p, unsigned d) {
  uint64_t key = 0;
  for (unsigned j = 0; j < d; ++j) {
    for (unsigned axis = 0; axis < 3; ++axis) {
      key |= uint64_t{(p[axis] >> (16 - d + j)) & 1u} << (3 * j + axis);
    }
  }
  return key;
}

TEST(GeometrySelectCells, BoxesAgainstCellExtents) {
  const GridPoint far{65535, 65535, 65535};
  const GridPoint p{20000, 100, 40000};
  struct Case {
    const char* name;
    uint8_t depth;
    std::vector<uint64_t> keys;
    GridPoint min, max;
    std::vector<uint64_t> selected;
  };
  const Case cases[] = {
      {"depth 0: the one cell meets every box", 0, {0}, {7, 7, 7}, {7, 7, 7}, {0}},
      {"depth 1: the whole grid", 1, {0, 1, 2, 7}, {0, 0, 0}, far, {0, 1, 2, 7}},
      {"depth 1: x from the middle on", 1, {0, 1, 2, 7}, {32768, 0, 0}, far, {1, 7}},
      {"depth 1: a box ending before the middle", 1, {0, 1, 7}, {0, 0, 0}, {32767, 32767, 32767}, {0}},
      {"depth 16: a single grid point", 16, {key_at(p, 16), key_at({20000, 100, 40001}, 16)}, p, p, {key_at(p, 16)}},
      {"depth 5: the point's cell", 5, {key_at({0, 0, 0}, 5), key_at(p, 5), key_at(far, 5)}, p, p, {key_at(p, 5)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = py_geometry::select_cells(cells_of(k.keys), k.depth, k.min, k.max);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, k.selected);
  }
}

// Depths above 16 are refused before a shift is formed from them (a depth of
// 255 would shift by 765 bits), but only when a cell is examined.
TEST(GeometrySelectCells, RefusalsWithoutUndefinedShifts) {
  const GridPoint lo{0, 0, 0}, hi{65535, 65535, 65535};
  struct Case {
    const char* name;
    uint8_t depth;
    std::vector<uint64_t> keys;
    GridPoint min, max;
    std::string error;  // empty: no cells selected
  };
  const Case cases[] = {
      {"depth 17", 17, {0}, lo, hi, "protocol: geometry: cell key/depth"},
      {"depth 255", 255, {0}, lo, hi, "protocol: geometry: cell key/depth"},
      {"depth 255 without cells", 255, {}, lo, hi, ""},
      {"key wider than the depth", 2, {64}, lo, hi, "protocol: geometry: cell key/depth"},
      {"key of all ones at depth 16", 16, {~uint64_t{0}}, lo, hi, "protocol: geometry: cell key/depth"},
      {"inverted bounds before any cell", 255, {0}, {0, 5, 0}, {0, 4, 0}, "config: geometry: inverted query bounds"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = py_geometry::select_cells(cells_of(k.keys), k.depth, k.min, k.max);
    if (k.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), k.error);
    }
  }
}

}  // namespace geometry_select_test
}  // namespace kelvora
