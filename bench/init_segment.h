// A minimal sound H.264 CMAF init segment for the media benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kelvora::bench {

inline std::vector<uint8_t> init_segment() {
  using B = std::vector<uint8_t>;
  const auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto u32 = [](uint32_t v) {
    return B{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
             static_cast<uint8_t>(v)};
  };
  // The size field counts its own eight header bytes as well as the payload, so a box can be made
  // only once its content is complete, and nesting runs from the innermost outwards. The 12-byte
  // ftyp payload gives a size of 20.
  const auto box = [&](std::string_view type, const B& payload) {
    return cat({u32(static_cast<uint32_t>(8 + payload.size())), B(type.begin(), type.end()), payload});
  };
  const B avcc = {1, 66, 0, 30, 0xFF, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 2, 0x68, 3};
  // The 78 zero bytes fill the fixed fields of a visual sample entry; a parser looks for avcC
  // right after them.
  const B entry = box("avc1", cat({B(78, 0), box("avcC", avcc)}));
  const B stsd = box("stsd", cat({B(4, 0), u32(1), entry}));
  const B hdlr = cat({B(8, 0), B{'v', 'i', 'd', 'e'}, B(12, 0)});
  const B trak = box("trak", box("mdia", cat({box("hdlr", hdlr), box("minf", box("stbl", stsd))})));
  return cat({box("ftyp", cat({B{'i', 's', 'o', '6'}, u32(0), B{'c', 'm', 'f', 'c'}})), box("moov", trak)});
}

}  // namespace kelvora::bench
