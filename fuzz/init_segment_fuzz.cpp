// VideoItem init segments: the box walker over the whole input, and the
// init validation under the codec the first input byte picks.
#include <initializer_list>
#include <string_view>

#include "dataset/kinds/item/video_item_media.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Walks the boxes of the input until the walker stops or fails, then validates the same bytes as
// an init segment under the codec that byte 0 modulo 4 picks from this table. The walk must
// advance and stay inside the input, and a refused segment must report an error with the expected
// prefix. The seeds nest their boxes by hand, one segment per codec, and start with an index into
// this table, so its order matters to them.
constexpr std::string_view kCodecs[] = {"h264", "hevc", "av1", "vp9"};

Seed cat(std::initializer_list<Seed> parts) {
  Seed out;
  for (const Seed& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first, as ISO media boxes store numbers: 0x0102 becomes 01 02.
Seed u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Seed u32(uint32_t v) { return cat({u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v))}); }
Seed text(std::string_view t) { return Seed(t.begin(), t.end()); }
Seed box(std::string_view type, const Seed& payload) {
  // The size counts its own four bytes and the four of the type, so an empty box has size 8.
  return cat({u32(static_cast<uint32_t>(8 + payload.size())), text(type), payload});
}
// Unlike in box(), the length leaves itself out: {0x68, 3} becomes 00 02 68 03.
Seed unit(const Seed& bytes) { return cat({u16(static_cast<uint16_t>(bytes.size())), bytes}); }

// A one-track init segment whose sample entry holds `config`.
Seed init(uint8_t codec, std::string_view entry, std::string_view config_type, const Seed& config) {
  const Seed hdlr = cat({Seed(8, 0), text("vide"), Seed(12, 0)});
  // A visual sample entry has 78 bytes of fixed fields before its child boxes, left zero here.
  // Without them the config box would sit at the wrong offset.
  const Seed stsd = box("stsd", cat({u32(0), u32(1), box(entry, cat({Seed(78, 0), box(config_type, config)}))}));
  const Seed trak = box("trak", box("mdia", cat({box("hdlr", hdlr), box("minf", box("stbl", stsd))})));
  return cat({{codec}, box("ftyp", cat({text("iso6"), u32(0), text("cmfc")})), box("moov", trak)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in = view(data + 1, size - 1);
  BoxCursor cursor{in, "fuzz"};
  for (;;) {
    // Kept to prove progress, since a walker that returned a box without moving would loop here
    // forever.
    const uint64_t before = cursor.offset;
    auto box = video_item_media::walk_boxes(cursor);
    if (!box || !*box) break;
    // Each box advances the walk and lies inside the input.
    KV_FUZZ_CHECK(cursor.offset > before && cursor.offset <= in.size());
    KV_FUZZ_CHECK((*box)->payload.data() >= in.data() &&
                  (*box)->payload.data() + (*box)->payload.size() <= in.data() + in.size());
  }
  auto valid = video_item_media::validate_init(kCodecs[data[0] % 4], in);
  if (!valid) {
    KV_FUZZ_CHECK(valid.error().display().starts_with("protocol: VideoItem init: "));
    return 0;
  }
  accepted();
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const Seed avcc = cat({{1, 100, 0, 30, 0xFF, 0xE1}, unit({0x67, 1, 2}), {1}, unit({0x68, 3}), {0xFD, 0xF8, 0xF8, 0}});
  const Seed hvcc = cat({{1}, Seed(21, 0), {1}, {0x20}, u16(1), unit({0x40, 1})});
  return {init(0, "avc1", "avcC", avcc), init(1, "hvc1", "hvcC", hvcc), init(2, "av01", "av1C", {0x81, 0, 0, 0}),
          init(3, "vp09", "vpcC", cat({{1}, Seed(9, 0), u16(1), {7}}))};
}
