// ISO-BMFF init segments built box by box, for the tests of init-segment
// checks and of the writers that run them: big-endian fields, boxes, sample
// entries with their decoder configuration, and a sound H.264 init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kelvora::test::init_segment {

using B = std::vector<uint8_t>;

inline B cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline B u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline B u32(uint32_t v) { return cat({u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v))}); }
inline B type_bytes(std::string_view t) { return B(t.begin(), t.end()); }
inline B box(std::string_view type, const B& payload) {
  return cat({u32(static_cast<uint32_t>(8 + payload.size())), type_bytes(type), payload});
}
inline B zeros(size_t n) { return B(n, 0); }

// A unit list: (u16 length, bytes) per unit.
inline B unit(const B& bytes) { return cat({u16(static_cast<uint16_t>(bytes.size())), bytes}); }

inline B avcc(uint8_t profile, const B& tail = {}) {
  return cat({{1, profile, 0, 30, 0xFF, 0xE1}, unit({0x67, 1, 2}), {1}, unit({0x68, 3}), tail});
}
// `record` with its first byte replaced.
inline B with_first(B record, uint8_t first) {
  record[0] = first;
  return record;
}
inline B hvcc() { return cat({{1}, zeros(21), {1}, {0x20}, u16(1), unit({0x40, 1})}); }

inline B hdlr(std::string_view handler) { return cat({zeros(8), type_bytes(handler), zeros(12)}); }
inline B sample_entry(std::string_view type, const B& children) { return box(type, cat({zeros(78), children})); }
inline B stsd(uint32_t count, const B& entries) { return box("stsd", cat({zeros(4), u32(count), entries})); }
inline B video_trak(const B& stsd_box) {
  return box("trak", box("mdia", cat({box("hdlr", hdlr("vide")), box("minf", box("stbl", stsd_box))})));
}
inline B avc_entry(std::string_view type = "avc1", const B& config = avcc(66)) {
  return sample_entry(type, box("avcC", config));
}
inline B ftyp() { return box("ftyp", cat({type_bytes("iso6"), u32(0), type_bytes("cmfc")})); }
inline B init_with(const B& trak) { return cat({ftyp(), box("moov", trak)}); }
inline B good_h264() { return init_with(video_trak(stsd(1, avc_entry()))); }

}  // namespace kelvora::test::init_segment
