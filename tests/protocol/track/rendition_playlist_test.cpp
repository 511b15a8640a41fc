#include "protocol/track/rendition_playlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelvora {
namespace rendition_playlist_test {

constexpr __int128 kU64Max = std::numeric_limits<uint64_t>::max();
constexpr __int128 kU32Max = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kH264 = "ai.morvane.media.video_item.h264.version=1";

Multihash h(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue B(std::string_view s) { return CborValue::bytes(as_bytes(s)); }
CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }

CborValue rendition(const std::string& label) {
  return CborValue::map({{T("label"), T(label)},
                         {T("codec_string"), T("avc1.64001f")},
                         {T("bandwidth"), I(5000000)},
                         {T("resolution"), A({I(1920), I(1080)})},
                         {T("item"), CborValue::bytes(h(label).as_bytes())},
                         {T("modality"), T(std::string(kH264))}});
}

// Renditions "r0".."r<n-1>", item_key "clip-7" at 1000 for 10 ns in two
// segments, default rendition 0.
CborValue playlist(size_t renditions = 2) {
  CborValue::Array items;
  for (size_t i = 0; i < renditions; ++i) items.push_back(rendition("r" + std::to_string(i)));
  return CborValue::map({{T("v"), I(1)},
                         {T("item_key"), B("clip-7")},
                         {T("t_start"), I(1000)},
                         {T("duration"), I(10)},
                         {T("renditions"), A(std::move(items))},
                         {T("segments"), A({A({I(0), I(5)}), A({I(5), I(10)})})},
                         {T("default_rendition"), I(0)}});
}

// The value of `key` in a map; a null value appended when it is absent.
CborValue& at(CborValue& map, std::string_view key) {
  for (auto& [k, v] : *map.as_map()) {
    if (k.is_text() && *k.as_text() == key) return v;
  }
  map.as_map()->emplace_back(T(std::string(key)), CborValue::null());
  return map.as_map()->back().second;
}

void drop(CborValue& map, std::string_view key) {
  std::erase_if(*map.as_map(), [&](const auto& pair) { return pair.first.is_text() && *pair.first.as_text() == key; });
}

// Appends a pair, keeping any earlier one with the same key.
void add(CborValue& map, std::string key, CborValue value) {
  map.as_map()->emplace_back(T(std::move(key)), std::move(value));
}

CborValue& rendition_of(CborValue& p, size_t i) { return (*at(p, "renditions").as_array())[i]; }

std::vector<uint8_t> canonical(const CborValue& v) { return cbor::to_canonical_vec(v).value(); }

// Writes the tree as given: pairs in this order, heads as built.
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

std::string refusal(const CborValue& v) {
  auto decoded = RenditionPlaylist::decode(canonical(v));
  if (decoded) return "accepted";
  return decoded.error().display();
}

RenditionPlaylist decoded(const CborValue& v) {
  auto p = RenditionPlaylist::decode(canonical(v));
  EXPECT_TRUE(p) << p.error().display();
  return p.value_or(RenditionPlaylist{});
}

struct EditCase {
  std::string name;
  std::function<void(CborValue&)> edit;
  std::string text;
};

void expect_refusals(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    CborValue v = playlist();
    c.edit(v);
    EXPECT_EQ(refusal(v), c.text) << c.name;
  }
}

TEST(RenditionPlaylist, DecodesTheFieldsAndRoundTrips) {
  const RenditionPlaylist p = decoded(playlist());
  const ByteView key = as_bytes("clip-7");
  EXPECT_EQ(p.item_key, std::vector<uint8_t>(key.begin(), key.end()));
  EXPECT_EQ(p.t_start, 1000u);
  EXPECT_EQ(p.duration, 10u);
  ASSERT_EQ(p.renditions.size(), 2u);
  EXPECT_EQ(p.renditions[1],
            (Rendition{"r1", "avc1.64001f", 5000000, RenditionResolution{1920, 1080}, h("r1"), std::string(kH264)}));
  EXPECT_EQ(p.segments, (std::vector<PlaylistSegment>{{0, 5}, {5, 10}}));
  EXPECT_EQ(p.default_rendition, 0u);
  EXPECT_EQ(p.to_canonical_cbor().value(), canonical(playlist()));

  // Null resolution, the largest representable extent, one segment per
  // nanosecond, the last rendition as default.
  RenditionPlaylist edge = p;
  edge.renditions[0].resolution = std::nullopt;
  edge.renditions[1].resolution = RenditionResolution{std::numeric_limits<uint32_t>::max(), 1};
  edge.renditions[1].bandwidth = std::numeric_limits<uint64_t>::max();
  edge.t_start = std::numeric_limits<uint64_t>::max() - 3;
  edge.duration = 3;
  edge.segments = {{0, 1}, {1, 2}, {2, 3}};
  edge.default_rendition = 1;
  edge.item_key.assign(255, 0xff);
  auto bytes = edge.to_canonical_cbor();
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto back = RenditionPlaylist::decode(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, edge);
  EXPECT_EQ(back->to_canonical_cbor().value(), *bytes);
  EXPECT_EQ(canonical(cbor::from_canonical_slice(*bytes).value()), *bytes);
}

TEST(RenditionPlaylist, EncoderRefusesWhatTheReaderRefuses) {
  RenditionPlaylist p = decoded(playlist());
  RenditionPlaylist one = p;
  one.renditions.pop_back();
  EXPECT_EQ(one.to_canonical_cbor().error(), RenditionPlaylistError::invalid_rendition_count(1));
  RenditionPlaylist gap = p;
  gap.segments[1].t_start = 6;
  EXPECT_EQ(gap.to_canonical_cbor().error(), RenditionPlaylistError::invalid_segments());
  RenditionPlaylist wrapped = p;
  wrapped.t_start = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(wrapped.to_canonical_cbor().error(), RenditionPlaylistError::invalid_extent());
}

TEST(RenditionPlaylist, RenditionCounts) {
  struct Case {
    size_t count;
    std::string text;
  };
  const Case cases[] = {
      {0, "RenditionPlaylist must contain 2..=16 renditions, got 0"},
      {1, "RenditionPlaylist must contain 2..=16 renditions, got 1"},
      {2, "accepted"},
      {16, "accepted"},
      {17, "RenditionPlaylist must contain 2..=16 renditions, got 17"},
  };
  for (const auto& c : cases) {
    const CborValue v = playlist(c.count);
    EXPECT_EQ(refusal(v), c.text) << c.count;
    if (c.text != "accepted") continue;
    const RenditionPlaylist p = decoded(v);
    EXPECT_EQ(p.renditions.size(), c.count);
    EXPECT_EQ(p.renditions.back().label, "r" + std::to_string(c.count - 1));
    EXPECT_EQ(RenditionPlaylist::decode(p.to_canonical_cbor().value()).value(), p);
    // The tag a reader expects for the decoded count.
    const std::string tag = rendition_playlist::modality_text(p.renditions.size()).value().to_string();
    EXPECT_EQ(tag, "ai.morvane.media.rendition_playlist.cmaf.renditions=" + std::to_string(c.count) + ".version=1");
    EXPECT_TRUE(rendition_playlist::modality_tag(tag));
  }
}

TEST(RenditionPlaylist, TopLevelRefusals) {
  expect_refusals({
      {"v missing", [](CborValue& v) { drop(v, "v"); }, "RenditionPlaylist is missing required field `v`"},
      {"v missing before item_key", [](CborValue& v) { drop(v, "item_key"); drop(v, "v"); },
       "RenditionPlaylist is missing required field `v`"},
      {"version before the other keys", [](CborValue& v) { at(v, "v") = I(2); drop(v, "item_key"); },
       "unsupported RenditionPlaylist version 2"},
      {"item_key missing", [](CborValue& v) { drop(v, "item_key"); },
       "RenditionPlaylist is missing required field `item_key`"},
      {"t_start missing", [](CborValue& v) { drop(v, "t_start"); drop(v, "default_rendition"); },
       "RenditionPlaylist is missing required field `t_start`"},
      {"duration missing", [](CborValue& v) { drop(v, "duration"); },
       "RenditionPlaylist is missing required field `duration`"},
      {"renditions missing", [](CborValue& v) { drop(v, "renditions"); },
       "RenditionPlaylist is missing required field `renditions`"},
      {"segments missing", [](CborValue& v) { drop(v, "segments"); },
       "RenditionPlaylist is missing required field `segments`"},
      {"default_rendition missing", [](CborValue& v) { drop(v, "default_rendition"); },
       "RenditionPlaylist is missing required field `default_rendition`"},
      {"repeated key", [](CborValue& v) { add(v, "t_start", I(1000)); },
       "RenditionPlaylist repeats field `t_start`"},
      {"repeat found before its type", [](CborValue& v) { add(v, "duration", T("ten")); },
       "RenditionPlaylist repeats field `duration`"},
      {"unknown key", [](CborValue& v) { add(v, "extra", I(0)); }, "RenditionPlaylist has unknown field `extra`"},
      {"rendition key at top level", [](CborValue& v) { add(v, "label", T("hd")); },
       "RenditionPlaylist has unknown field `label`"},
      {"v not an integer", [](CborValue& v) { at(v, "v") = T("1"); },
       "RenditionPlaylist field `v` has the wrong CBOR type"},
      {"item_key text", [](CborValue& v) { at(v, "item_key") = T("clip-7"); },
       "RenditionPlaylist field `item_key` has the wrong CBOR type"},
      {"t_start bytes", [](CborValue& v) { at(v, "t_start") = B("1"); },
       "RenditionPlaylist field `t_start` has the wrong CBOR type"},
      {"duration null", [](CborValue& v) { at(v, "duration") = CborValue::null(); },
       "RenditionPlaylist field `duration` has the wrong CBOR type"},
      {"renditions map", [](CborValue& v) { at(v, "renditions") = rendition("hd"); },
       "RenditionPlaylist field `renditions` has the wrong CBOR type"},
      {"segments text", [](CborValue& v) { at(v, "segments") = T("0-10"); },
       "RenditionPlaylist field `segments` has the wrong CBOR type"},
      {"default_rendition tagged", [](CborValue& v) { at(v, "default_rendition") = CborValue::tag(42, I(0)); },
       "RenditionPlaylist field `default_rendition` has the wrong CBOR type"},
      {"v negative", [](CborValue& v) { at(v, "v") = I(-1); }, "RenditionPlaylist integer is out of range"},
      {"t_start above u64", [](CborValue& v) { at(v, "t_start") = I(kU64Max + 1); },
       "RenditionPlaylist integer is out of range"},
      {"default_rendition above u32", [](CborValue& v) { at(v, "default_rendition") = I(kU32Max + 1); },
       "RenditionPlaylist integer is out of range"},
      {"version 0", [](CborValue& v) { at(v, "v") = I(0); }, "unsupported RenditionPlaylist version 0"},
      {"empty item_key", [](CborValue& v) { at(v, "item_key") = B(""); },
       "RenditionPlaylist item_key length must be 1..=255, got 0"},
      {"item_key of 256 bytes", [](CborValue& v) { at(v, "item_key") = CborValue::bytes(std::vector<uint8_t>(256, 7)); },
       "RenditionPlaylist item_key length must be 1..=255, got 256"},
      {"zero duration", [](CborValue& v) { at(v, "duration") = I(0); },
       "RenditionPlaylist extent must be positive and representable"},
      {"end past 2^64 - 1", [](CborValue& v) { at(v, "t_start") = I(kU64Max - 9); },
       "RenditionPlaylist extent must be positive and representable"},
      {"default equal to the count", [](CborValue& v) { at(v, "default_rendition") = I(2); },
       "RenditionPlaylist default rendition 2 is out of range"},
      {"default at u32 max", [](CborValue& v) { at(v, "default_rendition") = I(kU32Max); },
       "RenditionPlaylist default rendition 4294967295 is out of range"},
      {"not a map", [](CborValue& v) { v = A({}); }, "RenditionPlaylist field `RenditionPlaylist` has the wrong CBOR type"},
  });
}

TEST(RenditionPlaylist, RenditionRefusals) {
  auto in_r0 = [](std::function<void(CborValue&)> edit) {
    return [edit](CborValue& v) { edit(rendition_of(v, 0)); };
  };
  expect_refusals({
      {"item missing", in_r0([](CborValue& r) { drop(r, "item"); }),
       "RenditionPlaylist rendition is missing required field `item`"},
      {"label and item missing", in_r0([](CborValue& r) { drop(r, "item"); drop(r, "label"); }),
       "RenditionPlaylist rendition is missing required field `label`"},
      {"bandwidth missing", in_r0([](CborValue& r) { drop(r, "bandwidth"); drop(r, "codec_string"); }),
       "RenditionPlaylist rendition is missing required field `bandwidth`"},
      {"resolution missing", in_r0([](CborValue& r) { drop(r, "resolution"); drop(r, "modality"); }),
       "RenditionPlaylist rendition is missing required field `resolution`"},
      {"codec_string missing", in_r0([](CborValue& r) { drop(r, "codec_string"); drop(r, "item"); }),
       "RenditionPlaylist rendition is missing required field `codec_string`"},
      {"modality missing", in_r0([](CborValue& r) { drop(r, "modality"); }),
       "RenditionPlaylist rendition is missing required field `modality`"},
      {"label key twice", in_r0([](CborValue& r) { add(r, "label", T("r0")); }),
       "RenditionPlaylist repeats field `label`"},
      {"unknown key", in_r0([](CborValue& r) { add(r, "width", I(1920)); }),
       "RenditionPlaylist rendition has unknown field `width`"},
      {"playlist key in a rendition", in_r0([](CborValue& r) { add(r, "v", I(1)); }),
       "RenditionPlaylist rendition has unknown field `v`"},
      {"element not a map", [](CborValue& v) { rendition_of(v, 1) = T("r1"); },
       "RenditionPlaylist field `rendition` has the wrong CBOR type"},
      {"label bytes", in_r0([](CborValue& r) { at(r, "label") = B("r0"); }),
       "RenditionPlaylist field `label` has the wrong CBOR type"},
      {"codec_string integer", in_r0([](CborValue& r) { at(r, "codec_string") = I(1); }),
       "RenditionPlaylist field `codec_string` has the wrong CBOR type"},
      {"modality null", in_r0([](CborValue& r) { at(r, "modality") = CborValue::null(); }),
       "RenditionPlaylist field `modality` has the wrong CBOR type"},
      {"bandwidth text", in_r0([](CborValue& r) { at(r, "bandwidth") = T("5M"); }),
       "RenditionPlaylist field `bandwidth` has the wrong CBOR type"},
      {"bandwidth negative", in_r0([](CborValue& r) { at(r, "bandwidth") = I(-5); }),
       "RenditionPlaylist integer is out of range"},
      {"resolution text", in_r0([](CborValue& r) { at(r, "resolution") = T("1920x1080"); }),
       "RenditionPlaylist field `resolution` has the wrong CBOR type"},
      {"resolution of one", in_r0([](CborValue& r) { at(r, "resolution") = A({I(1920)}); }),
       "RenditionPlaylist resolution must contain exactly two integers"},
      {"resolution of three", in_r0([](CborValue& r) { at(r, "resolution") = A({I(1), I(2), I(3)}); }),
       "RenditionPlaylist resolution must contain exactly two integers"},
      {"width text", in_r0([](CborValue& r) { at(r, "resolution") = A({T("1920"), I(1080)}); }),
       "RenditionPlaylist field `resolution.width` has the wrong CBOR type"},
      {"height null", in_r0([](CborValue& r) { at(r, "resolution") = A({I(1920), CborValue::null()}); }),
       "RenditionPlaylist field `resolution.height` has the wrong CBOR type"},
      {"width above u32", in_r0([](CborValue& r) { at(r, "resolution") = A({I(kU32Max + 1), I(1080)}); }),
       "RenditionPlaylist integer is out of range"},
      {"item text", in_r0([](CborValue& r) { at(r, "item") = T("r0"); }),
       "RenditionPlaylist field `item` has the wrong CBOR type"},
      {"item of 32 bytes", in_r0([](CborValue& r) { at(r, "item") = CborValue::bytes(h("r0").digest()); }),
       "RenditionPlaylist field `item` is not a valid multihash: wrong multihash length: expected 33, got 32"},
      {"item with another tag", in_r0([](CborValue& r) {
         const Multihash item = h("r0");
         std::vector<uint8_t> bytes(item.as_bytes().begin(), item.as_bytes().end());
         bytes[0] = 0x12;
         at(r, "item") = CborValue::bytes(std::move(bytes));
       }),
       "RenditionPlaylist field `item` is not a valid multihash: unknown multihash algorithm tag: 0x12 (Kelvora v0 "
       "expects 0x1e for BLAKE3-256)"},
      // Validation, in rendition order and rule order.
      {"label of 65 bytes", in_r0([](CborValue& r) { at(r, "label") = T(std::string(65, 'a')); }),
       "RenditionPlaylist `label` value `" + std::string(65, 'a') + "` is not a safe token"},
      {"empty label", in_r0([](CborValue& r) { at(r, "label") = T(""); }),
       "RenditionPlaylist `label` value `` is not a safe token"},
      {"label with a blank", in_r0([](CborValue& r) { at(r, "label") = T("h d"); }),
       "RenditionPlaylist `label` value `h d` is not a safe token"},
      {"label beyond ASCII", in_r0([](CborValue& r) { at(r, "label") = T("h\xc3\xa9"); }),
       "RenditionPlaylist `label` value `h\xc3\xa9` is not a safe token"},
      {"repeated label", [](CborValue& v) { at(rendition_of(v, 1), "label") = T("r0"); },
       "RenditionPlaylist repeats label `r0`"},
      {"repeated label wins over later faults",
       [](CborValue& v) {
         at(rendition_of(v, 1), "label") = T("r0");
         at(rendition_of(v, 1), "bandwidth") = I(0);
       },
       "RenditionPlaylist repeats label `r0`"},
      {"zero bandwidth", [](CborValue& v) { at(rendition_of(v, 1), "bandwidth") = I(0); },
       "RenditionPlaylist rendition `r1` has zero bandwidth"},
      {"zero height", in_r0([](CborValue& r) { at(r, "resolution") = A({I(1920), I(0)}); }),
       "RenditionPlaylist rendition `r0` has an invalid resolution"},
      {"zero width", in_r0([](CborValue& r) { at(r, "resolution") = A({I(0), I(1080)}); }),
       "RenditionPlaylist rendition `r0` has an invalid resolution"},
      {"codec_string with a blank", in_r0([](CborValue& r) { at(r, "codec_string") = T("avc1 64001f"); }),
       "RenditionPlaylist `codec_string` value `avc1 64001f` is not a safe token"},
      {"codec_string of 129 bytes", in_r0([](CborValue& r) { at(r, "codec_string") = T(std::string(129, 'c')); }),
       "RenditionPlaylist `codec_string` value `" + std::string(129, 'c') + "` is not a safe token"},
      {"modality unparsable", in_r0([](CborValue& r) { at(r, "modality") = T("video..h264"); }),
       "RenditionPlaylist rendition has invalid VideoItem modality: modality tag has empty segment"},
      {"modality version 2", in_r0([](CborValue& r) { at(r, "modality") = T("ai.morvane.media.video_item.h264.version=2"); }),
       "invalid v1 VideoItem modality `ai.morvane.media.video_item.h264.version=2`"},
      {"modality of a playlist",
       [](CborValue& v) {
         at(rendition_of(v, 1), "modality") = T("ai.morvane.media.rendition_playlist.cmaf.renditions=2.version=1");
       },
       "invalid v1 VideoItem modality `ai.morvane.media.rendition_playlist.cmaf.renditions=2.version=1`"},
  });
}

TEST(RenditionPlaylist, VideoItemModalities) {
  struct Case {
    std::string modality;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(kH264), true},
      {"ai.morvane.media.video_item.hevc.version=1", true},
      {"ai.morvane.media.video_item.h264.version=2", false},
      {"ai.morvane.media.video_item.h264.version=1.profile=main", false},
      {"ai.morvane.media.video_item.h264.main.version=1", false},
      {"ai.morvane.other.video_item.h264.version=1", false},
      {"com.morvane.media.video_item.h264.version=1", false},
      {"ai.morvane.media.video_clip.h264.version=1", false},
      {"ai.morvane.media.video_item.h264", false},
      {"ai.morvane.media.video_item.h264.version", false},
      {"video.h264.version=1", false},
  };
  for (const auto& c : cases) {
    CborValue v = playlist();
    at(rendition_of(v, 1), "modality") = T(c.modality);
    auto p = RenditionPlaylist::decode(canonical(v));
    if (c.accepted) {
      EXPECT_TRUE(p) << c.modality;
      continue;
    }
    ASSERT_FALSE(p) << c.modality;
    EXPECT_EQ(p.error().kind(), RenditionPlaylistError::Kind::VideoItem) << c.modality;
    ASSERT_NE(p.error().source<TrackError>(), nullptr);
    EXPECT_EQ(*p.error().source<TrackError>(), TrackError::invalid_modality(c.modality));
  }
}

TEST(RenditionPlaylist, Segments) {
  struct Case {
    std::string name;
    CborValue segments;
    __int128 duration;
    std::string text;
  };
  const std::string invalid = "RenditionPlaylist segments must be positive, contiguous, and cover [0, duration)";
  const std::string shape = "RenditionPlaylist segment must be [t_start, t_end]";
  const Case cases[] = {
      {"contiguous", A({A({I(0), I(5)}), A({I(5), I(10)})}), 10, "accepted"},
      {"one segment", A({A({I(0), I(10)})}), 10, "accepted"},
      {"gap", A({A({I(0), I(5)}), A({I(6), I(10)})}), 10, invalid},
      {"overlap", A({A({I(0), I(6)}), A({I(5), I(10)})}), 10, invalid},
      {"empty", A({}), 10, invalid},
      {"not from 0", A({A({I(1), I(10)})}), 10, invalid},
      {"short of duration", A({A({I(0), I(5)}), A({I(5), I(9)})}), 10, invalid},
      {"past duration", A({A({I(0), I(5)}), A({I(5), I(11)})}), 10, invalid},
      {"empty segment", A({A({I(0), I(5)}), A({I(5), I(5)}), A({I(5), I(10)})}), 10, invalid},
      {"reversed", A({A({I(0), I(10)}), A({I(10), I(0)})}), 10, invalid},
      {"up to 2^64 - 1", A({A({I(0), I(kU64Max)})}), kU64Max, "accepted"},
      {"three values", A({A({I(0), I(5), I(10)})}), 10, shape},
      {"one value", A({A({I(0)})}), 10, shape},
      {"not an array", A({I(0)}), 10, shape},
      {"the first element first", A({A({I(0), T("5")}), I(5)}), 10,
       "RenditionPlaylist field `segments.t_end` has the wrong CBOR type"},
      {"t_start bytes", A({A({B("0"), I(10)})}), 10,
       "RenditionPlaylist field `segments.t_start` has the wrong CBOR type"},
      {"t_end above u64", A({A({I(0), I(kU64Max + 1)})}), 10, "RenditionPlaylist integer is out of range"},
      {"t_start negative", A({A({I(-1), I(10)})}), 10, "RenditionPlaylist integer is out of range"},
  };
  for (const auto& c : cases) {
    CborValue v = playlist();
    at(v, "segments") = c.segments;
    at(v, "duration") = I(c.duration);
    at(v, "t_start") = I(0);
    EXPECT_EQ(refusal(v), c.text) << c.name;
  }
}

// The shared reader refuses what the codec refuses and, like every record
// reader, takes the first item as it stands (trailing bytes, key order and
// head widths are the codec's business, not the playlist's).
TEST(RenditionPlaylist, CborRefusalsAndAcceptedEncodings) {
  const std::vector<uint8_t> good = canonical(playlist());
  const std::string prefix = "RenditionPlaylist CBOR error: ";

  std::vector<uint8_t> truncated = good;
  truncated.pop_back();
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x00);
  // Keys in the order written above, not canonical order.
  const std::vector<uint8_t> unsorted = raw(playlist());
  // "v" (the first key) with a two-byte head for 1.
  std::vector<uint8_t> long_head = good;
  ASSERT_EQ(long_head[1], 0x61);  // text of 1 byte, "v"
  ASSERT_EQ(long_head[3], 0x01);
  long_head[3] = 0x18;
  long_head.insert(long_head.begin() + 4, 0x01);
  std::vector<uint8_t> with_float = raw(CborValue::map({{T("v"), CborValue::floating(1.0)}}));

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {"truncated", truncated, prefix + "CBOR decode failed: truncated CBOR item"},
      {"empty", {}, prefix + "CBOR decode failed: truncated CBOR item"},
      {"float", with_float, prefix + CanonicalCborError::float_forbidden().display()},
  };
  for (const auto& c : cases) {
    auto p = RenditionPlaylist::decode(c.bytes);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().display(), c.text) << c.name;
    EXPECT_EQ(p.error().kind(), RenditionPlaylistError::Kind::Cbor) << c.name;
    ASSERT_NE(p.error().cbor_error(), nullptr) << c.name;
  }
  const auto decoded = RenditionPlaylist::decode(good);
  ASSERT_TRUE(decoded);
  for (const auto& bytes : {trailing, unsorted, long_head}) {
    auto p = RenditionPlaylist::decode(bytes);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(*p, *decoded);
  }
}

TEST(RenditionPlaylist, ReadersTakeArraysDirectly) {
  // A non-text key is refused by the canonical decoder before the playlist
  // reader sees it, so it is shown here on the rendition reader itself.
  CborValue r = rendition("r0");
  add(r, "zzz", I(0));
  r.as_map()->emplace_back(I(1), I(0));
  EXPECT_EQ(RenditionPlaylist::read_renditions({r}).error(), RenditionPlaylistError::non_string_key());
  EXPECT_EQ(RenditionPlaylistError::non_string_key().display(), "RenditionPlaylist map contains a non-string key");

  // Readers do not validate: one rendition with zero bandwidth reads.
  CborValue zero = rendition("r0");
  at(zero, "bandwidth") = I(0);
  at(zero, "resolution") = CborValue::null();
  auto read = RenditionPlaylist::read_renditions({zero});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->at(0).bandwidth, 0u);
  EXPECT_EQ(read->at(0).resolution, std::nullopt);
  EXPECT_EQ(RenditionPlaylist::read_segments({A({I(3), I(1)})}).value(), (std::vector<PlaylistSegment>{{3, 1}}));
}

TEST(RenditionPlaylist, ModalityTags) {
  using rendition_playlist::modality_tag;
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::string p = "ai.morvane.media.rendition_playlist.cmaf.";
  const std::string invalid = "RenditionPlaylist rendition has invalid VideoItem modality: ";
  const Case cases[] = {
      {p + "renditions=2.version=1", "accepted"},
      {p + "renditions=10.version=1", "accepted"},
      {p + "renditions=16.version=1", "accepted"},
      {p + "renditions=02.version=1", invalid + p + "renditions=02.version=1"},
      {p + "renditions=002.version=1", invalid + p + "renditions=002.version=1"},
      // The tag parser refuses a '+' in a parameter value before the count is read.
      {p + "renditions=+2.version=1", invalid + "invalid parameter value '+2'"},
      {p + "renditions=1.version=1", "RenditionPlaylist must contain 2..=16 renditions, got 1"},
      {p + "renditions=0.version=1", "RenditionPlaylist must contain 2..=16 renditions, got 0"},
      {p + "renditions=17.version=1", "RenditionPlaylist must contain 2..=16 renditions, got 17"},
      {p + "renditions=18446744073709551615.version=1",
       "RenditionPlaylist must contain 2..=16 renditions, got 18446744073709551615"},
      {p + "renditions=18446744073709551616.version=1", invalid + p + "renditions=18446744073709551616.version=1"},
      {p + "renditions=two.version=1", invalid + p + "renditions=two.version=1"},
      {p + "renditions=.version=1", invalid + p + "renditions=.version=1"},
      {p + "renditions=2.version=2", invalid + p + "renditions=2.version=2"},
      {p + "version=1.renditions=2", invalid + p + "version=1.renditions=2"},
      {p + "renditions=2", invalid + p + "renditions=2"},
      {p + "renditions=2.version=1.extra=1", invalid + p + "renditions=2.version=1.extra=1"},
      {p + "count=2.version=1", invalid + p + "count=2.version=1"},
      {"ai.morvane.media.rendition_playlist.dash.renditions=2.version=1",
       invalid + "ai.morvane.media.rendition_playlist.dash.renditions=2.version=1"},
      {"ai.morvane.media.playlist.cmaf.renditions=2.version=1",
       invalid + "ai.morvane.media.playlist.cmaf.renditions=2.version=1"},
      {"ai.morvane.video.rendition_playlist.cmaf.renditions=2.version=1",
       invalid + "ai.morvane.video.rendition_playlist.cmaf.renditions=2.version=1"},
      {"x.ai.morvane.media.rendition_playlist.cmaf.renditions=2.version=1",
       invalid + "x.ai.morvane.media.rendition_playlist.cmaf.renditions=2.version=1"},
      {std::string(kH264), invalid + std::string(kH264)},
      {"", invalid + "modality tag must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = modality_tag(c.text);
    EXPECT_EQ(r ? std::string("accepted") : r.error().display(), c.outcome) << c.text;
  }

  EXPECT_EQ(rendition_playlist::modality_text(2).value().text(), p + "renditions=2.version=1");
  EXPECT_EQ(rendition_playlist::modality_text(16).value().text(), p + "renditions=16.version=1");
  EXPECT_EQ(rendition_playlist::modality_text(1).error(), RenditionPlaylistError::invalid_rendition_count(1));
  EXPECT_EQ(rendition_playlist::modality_text(17).error(), RenditionPlaylistError::invalid_rendition_count(17));
}

TEST(RenditionPlaylistError, DebugTextsAndSources) {
  const MultihashError short_hash = MultihashError::wrong_length(33, 32);
  struct Case {
    RenditionPlaylistError error;
    std::string debug;
  };
  const Case cases[] = {
      {CanonicalCborError::non_deterministic(), "Cbor(NonDeterministic)"},
      {RenditionPlaylistError::non_string_key(), "NonStringKey"},
      {RenditionPlaylistError::missing_field("v"), "MissingField(\"v\")"},
      {RenditionPlaylistError::missing_rendition_field("item"), "MissingRenditionField(\"item\")"},
      {RenditionPlaylistError::unknown_rendition_field("w\"x"), "UnknownRenditionField(\"w\\\"x\")"},
      {RenditionPlaylistError::unsupported_version(2), "UnsupportedVersion(2)"},
      {RenditionPlaylistError::bad_hash("item", short_hash), "BadHash(\"item\", WrongLength { expected: 33, actual: 32 })"},
      {RenditionPlaylistError::invalid_item_key_length(256), "InvalidItemKeyLength(256)"},
      {RenditionPlaylistError::invalid_rendition_count(17), "InvalidRenditionCount(17)"},
      {RenditionPlaylistError::invalid_default(2), "InvalidDefault(2)"},
      {RenditionPlaylistError::invalid_token("label", "h d"), "InvalidToken { field: \"label\", value: \"h d\" }"},
      {RenditionPlaylistError::invalid_name("n"), "InvalidName(\"n\")"},
      {RenditionPlaylistError::segment_shape(), "SegmentShape"},
      {TrackError::invalid_modality("m"), "VideoItem(InvalidModality(\"m\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);

  EXPECT_EQ(debug_string_alt(RenditionPlaylistError::invalid_token("label", "h d")),
            "InvalidToken {\n    field: \"label\",\n    value: \"h d\",\n}");
  EXPECT_EQ(RenditionPlaylistError::invalid_name("main/x").display(), "invalid RenditionPlaylist name `main/x`");

  // Sources: the CBOR error of Cbor and the multihash error of BadHash only.
  const RenditionPlaylistError bad = RenditionPlaylistError::bad_hash("item", short_hash);
  ASSERT_NE(bad.multihash_error(), nullptr);
  EXPECT_EQ(*bad.multihash_error(), short_hash);
  EXPECT_EQ(bad.cbor_error(), nullptr);
  const RenditionPlaylistError video = TrackError::invalid_modality("m");
  EXPECT_EQ(video.cbor_error(), nullptr);
  EXPECT_EQ(video.multihash_error(), nullptr);
  // A wrapped VideoItem error offers the CBOR or multihash error it holds.
  const RenditionPlaylistError no_source = TrackError::of(TrackError::Kind::InvalidDuration);
  EXPECT_EQ(no_source.cbor_error(), nullptr);
  EXPECT_EQ(no_source.multihash_error(), nullptr);
  const RenditionPlaylistError video_hash = TrackError(short_hash);
  ASSERT_NE(video_hash.multihash_error(), nullptr);
  EXPECT_EQ(*video_hash.multihash_error(), short_hash);
  EXPECT_EQ(video_hash.cbor_error(), nullptr);
  const RenditionPlaylistError video_cbor = TrackError(CanonicalCborError::non_deterministic());
  ASSERT_NE(video_cbor.cbor_error(), nullptr);
  EXPECT_EQ(*video_cbor.cbor_error(), CanonicalCborError::non_deterministic());
  EXPECT_EQ(RenditionPlaylistError::missing_field("v").multihash_error(), nullptr);
}

TEST(RenditionPlaylist, RecordDebugTexts) {
  const Rendition r{"hd", "avc1", 5, RenditionResolution{1920, 1080}, h("hd"), "m"};
  EXPECT_EQ(debug_string(r), "Rendition { label: \"hd\", codec_string: \"avc1\", bandwidth: 5, resolution: "
                             "Some(RenditionResolution { width: 1920, height: 1080 }), item: Multihash(" +
                                 h("hd").to_base32() + "), modality: \"m\" }");
  const RenditionPlaylist p{{1, 2}, 3, 4, {}, {{0, 4}}, 0};
  EXPECT_EQ(debug_string(p),
            "RenditionPlaylist { item_key: [1, 2], t_start: 3, duration: 4, renditions: [], segments: "
            "[PlaylistSegment { t_start: 0, t_end: 4 }], default_rendition: 0 }");
}

}  // namespace rendition_playlist_test
}  // namespace kelvora
