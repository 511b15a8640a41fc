/*
 * Reads protobuf messages by hand, field by field, into borrowed byte views, text and finished
 * JSON. The message readers hand their bytes to walk, which splits each tag and offers the field
 * to a callback; a field the callback declines is skipped by read_field. Nested vectors and
 * quaternions are cut out with read_bytes and walked again with a new cursor. The bounds checks
 * subtract pos from the data size, so they rely on pos never passing the end. The first error ends
 * the whole message, and its offset counts from the start of the view being read.
 */
#include "mcap/foxglove.h"

#include <algorithm>
#include <array>

#include "core/endian.h"
#include "core/json_writer.h"
#include "mcap/text.h"

namespace kelvora::mcap::foxglove {
namespace {

using E = FoxgloveDecodeError;

// Wire types from the low three bits of a tag. Other values, such as the group markers 3 and 4,
// end in the WireType error of read_field.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

E end_of_buffer(uint64_t offset) { return E{E::Kind::EndOfBuffer, offset, 0}; }

// Returns a view into the cursor's own memory, so that memory must outlive the result. The length
// is compared with the bytes left instead of being added to pos, so a huge 64-bit length cannot
// wrap past the check.
Result<ByteView, E> read_bytes(Cursor& c) {
  const uint64_t len = KV_TRY(read_varint(c));
  if (len > c.data.size() - c.pos) return std::unexpected(end_of_buffer(c.pos));
  const ByteView v = c.data.subspan(c.pos, static_cast<size_t>(len));
  c.pos += static_cast<size_t>(len);
  return v;
}

Result<std::string, E> read_text(Cursor& c) {
  // Taken before the length prefix, so an InvalidUtf8 offset points at the prefix, while a body
  // that is too short is reported just after it.
  const size_t at = c.pos;
  const ByteView v = KV_TRY(read_bytes(c));
  std::string s(reinterpret_cast<const char*>(v.data()), v.size());
  if (!is_utf8(s)) return std::unexpected(E{E::Kind::InvalidUtf8, at, 0});
  return s;
}

template <class T>
Result<T, E> read_fixed(Cursor& c) {
  if (c.data.size() - c.pos < sizeof(T)) return std::unexpected(end_of_buffer(c.pos));
  const T v = load_le<T>(c.data.data() + c.pos);
  c.pos += sizeof(T);
  return v;
}

Result<double, E> read_f64(Cursor& c) { return std::bit_cast<double>(KV_TRY(read_fixed<uint64_t>(c))); }

// Walks a message: `kept(field, wire, cursor)` reads the value of a field it
// keeps and returns true; every other field is skipped by its wire type.
template <class F>
Result<void, E> walk(ByteView message, F&& kept) {
  Cursor c{message, 0};
  while (c.pos < message.size()) {
    // The tag holds the field number above three bits of wire type: 0x22 is 34, so wire type 2 and
    // field 4.
    const uint64_t tag = KV_TRY(read_varint(c));
    const auto wire = static_cast<uint32_t>(tag & 7);
    const uint64_t field = tag >> 3;
    const bool read = KV_TRY(kept(field, wire, c));
    // A callback that returns false must not have moved the cursor, because the skip starts from
    // the same position.
    if (!read) KV_TRY(read_field(c, wire));
  }
  return {};
}

// 1 to 255 bytes, all printable ASCII.
bool is_printable_text(ByteView v) {
  return !v.empty() && v.size() <= 255 && std::all_of(v.begin(), v.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

void write_numbers(json::Writer& w, std::string_view key, const std::vector<double>& v) {
  w.key(key).begin_array();
  for (const double x : v) w.number(x);
  w.end_array();
}

// Fields 1, 2, 3 (and 4) of a Vector3 or Quaternion as doubles.
template <size_t N>
Result<std::array<double, N>, E> read_doubles(ByteView message, std::array<double, N> values) {
  // Field n lands in slot n - 1. A component that is absent or has another wire type keeps the
  // value passed in, and a repeated one overwrites the earlier value.
  KV_TRY(walk(message, [&](uint64_t field, uint32_t wire, Cursor& c) -> Result<bool, E> {
    if (field < 1 || field > N || wire != kFixed64) return false;
    values[field - 1] = KV_TRY(read_f64(c));
    return true;
  }));
  return values;
}

}  // namespace

std::string FoxgloveDecodeError::display() const {
  switch (kind) {
    case Kind::EndOfBuffer: return fmt("unexpected end of buffer at offset {}", offset);
    case Kind::VarintTooLong: return fmt("varint > 10 bytes at offset {}", offset);
    case Kind::WireType:
      return fmt("unsupported wire type {} at offset {} (deprecated SGROUP/EGROUP not handled)", wire_type, offset);
    case Kind::InvalidUtf8: return fmt("invalid UTF-8 in string field at offset {}", offset);
  }
  return {};
}

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows: 0xAC 0x02 gives 44 + (2 << 7) = 300. On failure pos returns to the first byte, which is
// also the offset reported.
Result<uint64_t, E> read_varint(Cursor& c) {
  const size_t start = c.pos;
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.pos >= c.data.size()) {
      c.pos = start;
      return std::unexpected(end_of_buffer(start));
    }
    const uint8_t b = c.data[c.pos++];
    // Nine bytes have filled 63 bits, so only the lowest bit of the tenth still fits, as bit 63. A
    // tenth byte that announces another one is an error.
    if (i == 9) {
      if (b & 0x80) {
        c.pos = start;
        return std::unexpected(E{E::Kind::VarintTooLong, start, 0});
      }
      return value | (uint64_t{b & 1u} << 63);
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return value;
}

// Skipped text, nested messages and packed arrays are stepped over by length, with no look at
// their content. An unknown wire type has no known length, so it cannot be skipped and fails the
// message.
Result<void, E> read_field(Cursor& c, uint32_t wire_type) {
  const size_t left = c.data.size() - c.pos;
  switch (wire_type) {
    case kVarint: KV_TRY(read_varint(c)); return {};
    case kFixed64:
      if (left < 8) return std::unexpected(end_of_buffer(c.pos));
      c.pos += 8;
      return {};
    case kLengthDelimited: KV_TRY(read_bytes(c)); return {};
    case kFixed32:
      if (left < 4) return std::unexpected(end_of_buffer(c.pos));
      c.pos += 4;
      return {};
    default: return std::unexpected(E{E::Kind::WireType, c.pos, wire_type});
  }
}

Result<std::vector<double>, E> read_packed_f64(ByteView bytes) {
  // A remainder means the last double is cut short. The offset is 0 because this view does not
  // know its place in the message. Empty input gives an empty vector.
  if (bytes.size() % 8 != 0) return std::unexpected(end_of_buffer(0));
  std::vector<double> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<double>(load_le<uint64_t>(bytes.data() + 8 * i));
  return out;
}

// The two kinds number the same three fields differently: the data is field 3 in a video and field
// 2 in an image. The returned data points into `message`; absent fields stay empty, and the last
// of repeated ones wins.
Result<CompressedMessage, E> scan_message(ByteView message, CompressedKind kind) {
  const uint64_t frame_field = kind == CompressedKind::Video ? 2 : 4;
  const uint64_t data_field = kind == CompressedKind::Video ? 3 : 2;
  const uint64_t format_field = kind == CompressedKind::Video ? 4 : 3;
  CompressedMessage out;
  KV_TRY(walk(message, [&](uint64_t field, uint32_t wire, Cursor& c) -> Result<bool, E> {
    if (wire != kLengthDelimited) return false;
    if (field == frame_field) {
      out.frame_id = KV_TRY(read_text(c));
    } else if (field == data_field) {
      out.data = KV_TRY(read_bytes(c));
    } else if (field == format_field) {
      out.format = KV_TRY(read_text(c));
    } else {
      return false;
    }
    return true;
  }));
  return out;
}

Result<PointCloud, E> read_point_cloud(ByteView message) {
  PointCloud out;
  KV_TRY(walk(message, [&](uint64_t field, uint32_t wire, Cursor& c) -> Result<bool, E> {
    if (field == 2 && wire == kLengthDelimited) {
      // The text is dropped, but reading it means that invalid UTF-8 here fails the message.
      KV_TRY(read_text(c));
    } else if (field == 4 && wire == kFixed32) {
      out.point_stride = KV_TRY(read_fixed<uint32_t>(c));
    } else if (field == 4 && wire == kVarint) {
      // The stride is taken as fixed32 or varint. A varint keeps its low 32 bits: 4294967312
      // becomes 16.
      out.point_stride = static_cast<uint32_t>(KV_TRY(read_varint(c)));
    } else if (field == 6 && wire == kLengthDelimited) {
      out.data = KV_TRY(read_bytes(c));
    } else {
      return false;
    }
    return true;
  }));
  return out;
}

Result<std::string, E> read_frame_transform(ByteView message) {
  std::string parent, child;
  std::array<double, 3> t{0, 0, 0};
  // Without a rotation the transform is the identity; inside a present
  // rotation an omitted component is a zero, as the wire format omits zeros.
  std::array<double, 4> q{0, 0, 0, 1};
  KV_TRY(walk(message, [&](uint64_t field, uint32_t wire, Cursor& c) -> Result<bool, E> {
    if (wire != kLengthDelimited || field < 2 || field > 5) return false;
    if (field == 2) {
      parent = KV_TRY(read_text(c));
    } else if (field == 3) {
      child = KV_TRY(read_text(c));
    } else if (field == 4) {
      // Each occurrence starts again from zeros, so a repeated vector or rotation replaces the
      // earlier one instead of merging with it.
      t = KV_TRY(read_doubles<3>(KV_TRY(read_bytes(c)), {0, 0, 0}));
    } else {
      q = KV_TRY(read_doubles<4>(KV_TRY(read_bytes(c)), {0, 0, 0, 0}));
    }
    return true;
  }));
  std::string out;
  json::Writer w(out);
  w.begin_object().key("child").string(child).key("parent").string(parent);
  // The array is in wire order x, y, z, w, so qw comes from q[3]. Without a rotation this writes
  // qw 1 and the rest 0.
  w.key("qw").number(q[3]).key("qx").number(q[0]).key("qy").number(q[1]).key("qz").number(q[2]);
  w.key("tx").number(t[0]).key("ty").number(t[1]).key("tz").number(t[2]);
  w.end_object();
  return out;
}

// One field number can carry different values here, told apart by wire type: field 3 is the width
// as a varint but the height as a fixed32. A wire type that fits neither reading is skipped.
Result<std::string, E> read_camera_calibration(ByteView message) {
  uint32_t width = 0, height = 0;
  std::string model;
  std::vector<double> d, k, r, p;
  // Numbers may arrive packed, one by one or mixed; all are appended in wire order. Callers must
  // pass only the fixed64 or length-delimited wire type.
  auto append = [](std::vector<double>& to, uint32_t wire, Cursor& c) -> Result<void, E> {
    if (wire == kFixed64) {
      to.push_back(KV_TRY(read_f64(c)));
    } else {
      const auto values = KV_TRY(read_packed_f64(KV_TRY(read_bytes(c))));
      to.insert(to.end(), values.begin(), values.end());
    }
    return {};
  };
  KV_TRY(walk(message, [&](uint64_t field, uint32_t wire, Cursor& c) -> Result<bool, E> {
    const bool numbers = wire == kFixed64 || wire == kLengthDelimited;
    switch (field) {
      case 2:
        if (wire == kLengthDelimited) {
          KV_TRY(read_text(c));
        } else if (wire == kFixed32) {
          width = KV_TRY(read_fixed<uint32_t>(c));
        } else {
          return false;
        }
        return true;
      case 3:
        if (wire == kVarint) {
          width = static_cast<uint32_t>(KV_TRY(read_varint(c)));
        } else if (wire == kFixed32) {
          height = KV_TRY(read_fixed<uint32_t>(c));
        } else {
          return false;
        }
        return true;
      case 4:
        if (wire == kVarint) {
          height = static_cast<uint32_t>(KV_TRY(read_varint(c)));
        } else if (wire == kLengthDelimited) {
          model = KV_TRY(read_text(c));
        } else {
          return false;
        }
        return true;
      case 5:
      case 9: {
        if (!numbers) return false;
        if (wire == kLengthDelimited) {
          // Text and packed doubles share a wire type, so the bytes are inspected through a copy
          // of the cursor. Printable text commits the copy; otherwise `c` still stands at the
          // length prefix for append. A packed 1.0 contains zero bytes and therefore counts as
          // numbers, and an empty value adds none.
          Cursor peek = c;
          const ByteView v = KV_TRY(read_bytes(peek));
          if (is_printable_text(v)) {
            c = peek;
            if (field == 5) model.assign(reinterpret_cast<const char*>(v.data()), v.size());
            return true;
          }
          // Packed numbers in field 9 join P, as those of field 8 do; text in field 9 is dropped,
          // and only field 5 sets the model.
          if (field == 9) {
            KV_TRY(append(p, wire, c));
            return true;
          }
        } else if (field == 9) {
          return false;
        }
        // Only field 5 gets here, either packed or as a single fixed64.
        KV_TRY(append(d, wire, c));
        return true;
      }
      case 6:
      case 7:
      case 8:
        if (!numbers) return false;
        KV_TRY(append(field == 6 ? k : field == 7 ? r : p, wire, c));
        return true;
      default: return false;
    }
  }));
  std::string out;
  json::Writer w(out);
  // Keys are written in byte order, upper case first. Arrays that were absent come out empty and
  // absent sizes as 0.
  w.begin_object();
  write_numbers(w, "D", d);
  write_numbers(w, "K", k);
  write_numbers(w, "P", p);
  write_numbers(w, "R", r);
  w.key("distortion_model").string(model);
  w.key("height").unsigned_integer(height).key("width").unsigned_integer(width);
  w.end_object();
  return out;
}

}  // namespace kelvora::mcap::foxglove
