// PlainCursor reads bytes nobody checked yet and checks them on the way: it
// must accept exactly what is_plain_item accepts, and there read every
// position as a Cursor reads it.
#include "core/cbor_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cbor.h"

namespace kelvora::cbor {
namespace cbor_cursor_test {

std::vector<uint8_t> encoded(const CborValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_value(out, v));
  return out;
}

bool same(const CursorItem& a, const CursorItem& b) {
  return a.kind == b.kind && a.boolean == b.boolean && a.integer == b.integer && a.count == b.count &&
         a.content.data() == b.content.data() && a.content.size() == b.content.size();
}

// Reads `bytes` with both cursors: a root array's elements one by one
// (every third passed with skip), any other item whole. Checks that the plain
// cursor's verdict is is_plain_item's and, when it accepts, that each
// position and the end position match.
void expect_agree(ByteView bytes, const std::string& name) {
  PlainCursor plain(bytes);
  Cursor cursor(bytes);
  bool positions_match = true;
  if (!bytes.empty() && (bytes[0] >> 5) == 4) {
    const CursorItem head = plain.next();
    positions_match = same(head, cursor.next());
    plain.at_depth(1);
    for (uint64_t i = 0; i < head.count; ++i) {
      if (i % 3 == 2) {
        plain.skip(1);
        cursor.skip(1);
      } else {
        positions_match = same(plain.value(), cursor.value()) && positions_match;
      }
    }
  } else {
    positions_match = same(plain.value(), cursor.value());
  }
  const bool accepted = is_plain_item(bytes);
  EXPECT_EQ(plain.ok(), accepted) << name;
  if (!plain.ok() || !accepted) return;
  EXPECT_TRUE(positions_match) << name;
  EXPECT_EQ(plain.position(), cursor.position()) << name;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> items() {
  using V = CborValue;
  return {
      {"record", encoded(V::array({V::integer(0), V::integer(23), V::integer(24), V::integer(300), V::integer(70000),
                                   V::integer(uint64_t{1} << 40), V::integer(-5), V::bytes({1, 2, 3}), V::text("ascii"),
                                   V::text("\xc3\xa9t\xc3\xa9"), V::boolean(true), V::boolean(false), V::null(),
                                   V::array({V::integer(1), V::text("x")}),
                                   V::map({{V::text("k"), V::array({V::integer(2)})}})}))},
      {"map", encoded(V::map({{V::text("a"), V::integer(1)}, {V::text("b"), V::text("\xe2\x82\xac")}}))},
      {"text", encoded(V::text("\xf0\x9f\x98\x80 smile"))},
  };
}

TEST(PlainCursor, AgreesWithThePlainCheckOnEveryCutAndMutation) {
  const uint8_t kValues[] = {0x00, 0x17, 0x18, 0x1b, 0x1c, 0x1f, 0x20, 0x41, 0x5f, 0x61, 0x7f, 0x80,
                             0x81, 0x9f, 0xa1, 0xbf, 0xc2, 0xd8, 0xf4, 0xf6, 0xf7, 0xf8, 0xf9, 0xff};
  for (const auto& [name, bytes] : items()) {
    expect_agree(bytes, name);
    for (size_t n = 0; n < bytes.size(); ++n)
      expect_agree(ByteView(bytes).first(n), name + " cut at " + std::to_string(n));
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (uint8_t v : kValues) {
        std::vector<uint8_t> m = bytes;
        m[at] = v;
        expect_agree(m, name + " byte " + std::to_string(at) + " = " + std::to_string(v));
      }
    }
  }
}

// Every head byte, with its argument bytes cut at each length: each narrow
// read takes exactly the positions next() reads as its kind, with the same
// value and end position, and otherwise refuses as next() refuses.
TEST(PlainCursor, NarrowReadsTakeWhatNextReadsAsTheirKind) {
  enum class Read { Uint, Array, Bytes, Bool };
  for (int initial = 0; initial < 256; ++initial) {
    for (size_t tail = 0; tail <= 10; ++tail) {
      std::vector<uint8_t> bytes{static_cast<uint8_t>(initial)};
      // Arguments of 1 to 8 bytes read as 1..8; a byte string or array
      // whose length is one of those finds as many bytes after it.
      for (size_t i = 0; i < tail; ++i) bytes.push_back(static_cast<uint8_t>(i == 0 ? 0 : 1));
      const std::string name = "initial " + std::to_string(initial) + " tail " + std::to_string(tail);
      for (Read read : {Read::Uint, Read::Array, Read::Bytes, Read::Bool}) {
        PlainCursor whole(bytes);
        whole.at_depth(1);
        const CursorItem item = whole.next();
        PlainCursor narrow(bytes);
        narrow.at_depth(1);
        bool took = false;
        bool expected = false;
        switch (read) {
          case Read::Uint: {
            uint64_t v = 0;
            took = narrow.next_uint(v);
            expected = item.kind == CursorItem::Kind::Integer && item.integer >= 0;
            if (took && expected) {
              EXPECT_EQ(v, item.as_u64().value()) << name;
            }
            break;
          }
          case Read::Array: {
            uint64_t n = 0;
            took = narrow.next_array(n);
            expected = item.kind == CursorItem::Kind::Array;
            if (took && expected) {
              EXPECT_EQ(n, item.count) << name;
            }
            break;
          }
          case Read::Bytes: {
            ByteView content;
            took = narrow.next_bytes(content);
            expected = item.kind == CursorItem::Kind::Bytes;
            if (took && expected) {
              EXPECT_EQ(content.data(), item.content.data()) << name;
              EXPECT_EQ(content.size(), item.content.size()) << name;
            }
            break;
          }
          case Read::Bool: {
            bool v = false;
            took = narrow.next_bool(v);
            expected = item.kind == CursorItem::Kind::Bool;
            if (took && expected) {
              EXPECT_EQ(v, item.boolean) << name;
            }
            break;
          }
        }
        EXPECT_EQ(took, expected) << name << " read " << static_cast<int>(read);
        EXPECT_EQ(narrow.ok(), took) << name;
        if (took && expected) {
          EXPECT_EQ(narrow.position(), whole.position()) << name;
        }
        if (!took) {
          EXPECT_EQ(narrow.remaining(), 0u) << name;
        }
      }
    }
  }
}

// A root array holding `levels` nested one-element arrays around an integer,
// then the integers `rest` (each below 24).
std::vector<uint8_t> deep_record(int levels, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> out{static_cast<uint8_t>(0x81 + rest.size())};
  out.insert(out.end(), static_cast<size_t>(levels), uint8_t{0x81});
  out.push_back(0x01);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(PlainCursor, NestingBoundCountsFromTheDepthGiven) {
  // An element of the root array is at depth 1: arrays fit down to depth
  // 255, so 255 levels read and 256 do not.
  for (int levels : {254, 255, 256, 300}) {
    const std::vector<uint8_t> bytes = deep_record(levels);
    expect_agree(bytes, std::to_string(levels) + " levels");
    EXPECT_EQ(is_plain_item(bytes), levels <= 255) << levels;
  }
  // Past the bound, every later position reads as Other.
  const std::vector<uint8_t> deep = deep_record(300, {0x07});
  PlainCursor plain(deep);
  EXPECT_EQ(plain.next().count, 2u);
  plain.at_depth(1).value();
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.value().kind, CursorItem::Kind::Other);
  EXPECT_EQ(plain.remaining(), 0u);
}

}  // namespace cbor_cursor_test
}  // namespace kelvora::cbor
