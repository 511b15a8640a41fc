/*
 * Checks how pack_fragments turns a list of prepared fragments into payload objects and entries,
 * without storing anything. For a case, one loop builds the fragments, plans them, and rebuilds
 * from the expected groups the length, address and outboard of an object and the entries of its
 * members. Entries are matched by a running index, so the plan has to list them in the order of
 * the objects and of the members within them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "dataset/video_item/write.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace pack_test {

using video_item_write::pack_fragments;

struct Input {
  uint64_t size;
  uint64_t start;
  uint64_t end;
};

struct Case {
  const char* name;
  uint64_t fragment_pack_bytes;
  uint64_t max_pack_length;
  std::vector<Input> inputs;
  // Payload objects in planned order, each the input indices of its members.
  std::vector<std::vector<size_t>> groups;
};

// The index goes into the pattern, so fragments of equal size still differ and members joined in a
// wrong order give another address.
std::vector<uint8_t> data_of(size_t index, uint64_t size) {
  return test::pattern_bytes(size, static_cast<uint32_t>(index) + 1);
}

TEST(PackFragments, GroupsAddressesAndEntries) {
  constexpr uint64_t kNoCap = video_item_write::kMaxPackLength;
  const uint64_t beyond_offsets = uint64_t{8} << 30;  // a limit past what a 32-bit offset can reach
  // A pack grows while its sum stays within both limits. With 600/300/200/900 under 1000, 600 +
  // 300 = 900 fits, 200 more would make 1100, and 200 + 900 is 1100 again, so two fragments end up
  // alone. With the offset cap at 1000, 400 + 400 = 800 fits and a third 400 does not, while the
  // 1500 exceeds the cap by itself and stands alone. Limit 0 packs nothing and does not sort
  // either.
  const Case cases[] = {
      {"limit 0 keeps the caller's order", 0, kNoCap, {{10, 50, 60}, {20, 10, 20}, {30, 30, 40}}, {{0}, {1}, {2}}},
      {"400/400/400 under 1000", 1000, kNoCap, {{400, 0, 1}, {400, 1, 2}, {400, 2, 3}}, {{0, 1}, {2}}},
      {"600/300/200/900 under 1000",
       1000,
       kNoCap,
       {{600, 0, 1}, {300, 1, 2}, {200, 2, 3}, {900, 3, 4}},
       {{0, 1}, {2}, {3}}},
      {"a Fragment of exactly the limit stands alone",
       1000,
       kNoCap,
       {{10, 0, 1}, {1000, 1, 2}, {10, 2, 3}, {10, 3, 4}},
       {{0}, {1}, {2, 3}}},
      {"a zero-length Fragment stands alone and ends a pack",
       1000,
       kNoCap,
       {{100, 0, 1}, {0, 1, 2}, {100, 2, 3}, {100, 3, 4}, {0, 4, 5}},
       {{0}, {1}, {2, 3}, {4}}},
      {"out of order input is packed in (start, end) order",
       1000,
       kNoCap,
       {{100, 30, 40}, {200, 10, 15}, {300, 10, 12}, {50, 20, 30}},
       {{2, 1, 3, 0}}},
      {"a limit past 32-bit offsets packs everything",
       beyond_offsets,
       kNoCap,
       {{400, 0, 1}, {400, 1, 2}, {400, 2, 3}},
       {{0, 1, 2}}},
      {"the offset cap splits a pack the limit would allow",
       beyond_offsets,
       1000,
       {{400, 0, 1}, {400, 1, 2}, {400, 2, 3}, {1500, 3, 4}, {10, 4, 5}},
       {{0, 1}, {2}, {3}, {4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PreparedFragment> fragments;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const Input& in = c.inputs[i];
      fragments.push_back(PreparedFragment{Bytes(data_of(i, in.size)), in.start, in.end});
    }
    const FragmentPlan plan = pack_fragments(std::move(fragments), c.fragment_pack_bytes, c.max_pack_length);

    ASSERT_EQ(plan.objects.size(), c.groups.size());
    ASSERT_EQ(plan.entries.size(), c.inputs.size());
    // Runs on across the groups and is not reset, since the plan has a single list of entries for
    // its objects.
    size_t entry = 0;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const PayloadObject& object = plan.objects[g];
      const std::vector<size_t>& members = c.groups[g];
      // A group of one is a standalone object even when packing is on, as with the 10 bytes before
      // the full-size Fragment.
      const bool packed = members.size() > 1;
      EXPECT_EQ(object.kind, packed ? PayloadObject::Kind::Pack : PayloadObject::Kind::Standalone) << g;
      std::vector<uint8_t> joined;
      for (size_t index : members) {
        const std::vector<uint8_t> data = data_of(index, c.inputs[index].size);
        joined.insert(joined.end(), data.begin(), data.end());
      }
      ASSERT_EQ(object.members.size(), members.size()) << g;
      EXPECT_EQ(object.length, joined.size()) << g;
      EXPECT_EQ(test::to_hex(object.address.digest()), test::b3sum_hex(ByteView(joined))) << g;
      // A standalone object comes with its Bao outboard, a pack without.
      EXPECT_EQ(object.outboard, packed ? Bytes() : bao::encode_outboard(ByteView(joined)).outboard) << g;

      // Offsets are sums of the sizes before a member in packed order. The out-of-order case has
      // sizes 300, 200, 50 and 100, so its offsets are 0, 300, 500 and 550. A standalone object
      // has no offset at all, which is distinct from offset 0.
      uint64_t offset = 0;
      for (size_t index : members) {
        const Input& in = c.inputs[index];
        const FragmentEntry& e = plan.entries[entry++];
        EXPECT_EQ(e.t_start, in.start) << index;
        EXPECT_EQ(e.t_end, in.end) << index;
        EXPECT_EQ(e.byte_size, in.size) << index;
        EXPECT_EQ(e.fragment_address, object.address) << index;
        EXPECT_FALSE(e.is_manifest) << index;
        EXPECT_EQ(e.pack_offset, packed ? std::optional<uint32_t>(static_cast<uint32_t>(offset)) : std::nullopt)
            << index;
        offset += in.size;
      }
    }
  }
}

}  // namespace pack_test
}  // namespace kelvora
