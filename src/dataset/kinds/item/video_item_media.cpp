/*
 * Decides whether the bytes of an init segment are well formed for a declared codec, borrowing
 * payload views instead of copying them. validate_init turns the codec name into a CodecFamily,
 * then descends from moov through trak, mdia, minf and stbl to stsd, where each sample entry of a
 * video track and its decoder configuration are held against that family. Every level goes through
 * each_box and walk_boxes, which confine a child to its parent's range. The first error ends the
 * whole walk, and the views stay valid only as long as the init bytes do.
 */
#include "dataset/kinds/item/video_item_media.h"

#include <utility>

#include "core/echo.h"
#include "dataset/text_cat.h"

namespace kelvora {

std::string fourcc::to_text(const FourCC& type) {
  std::string out;
  // Each byte yields either one ASCII byte or the three UTF-8 bytes of U+FFFD, so 4 x 3 = 12 bytes
  // is the longest result.
  out.reserve(12);
  for (uint8_t byte : type) {
    if (byte >= 0x20 && byte <= 0x7E) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

namespace video_item_media {
namespace {

constexpr FourCC kFtyp = fourcc::of("ftyp");
constexpr FourCC kMoov = fourcc::of("moov");
constexpr FourCC kTrak = fourcc::of("trak");
constexpr FourCC kMdia = fourcc::of("mdia");
constexpr FourCC kHdlr = fourcc::of("hdlr");
constexpr FourCC kMinf = fourcc::of("minf");
constexpr FourCC kStbl = fourcc::of("stbl");
constexpr FourCC kStsd = fourcc::of("stsd");
constexpr FourCC kVide = fourcc::of("vide");
constexpr FourCC kAv1C = fourcc::of("av1C");
constexpr FourCC kVpcC = fourcc::of("vpcC");
constexpr FourCC kHvcC = fourcc::of("hvcC");
constexpr FourCC kAvcC = fourcc::of("avcC");

template <class... Values>
DatasetError fail(const Values&... values) {
  return DatasetError::protocol(text::cat("VideoItem init: ", values...));
}

// The readers here check no bounds: the caller must already know that the two, four or eight bytes
// at `at` exist. The most significant byte comes first, so 01 02 reads as 0x0102 = 258.
uint16_t be16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
// Each byte is widened to unsigned before its shift, because a plain int shifted by 24 would run
// into the sign bit for bytes of 0x80 and above.
uint32_t be32(ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}
uint64_t be64(ByteView b, size_t at) { return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }
FourCC fourcc_at(ByteView b, size_t at) { return FourCC{b[at], b[at + 1], b[at + 2], b[at + 3]}; }

// Reads `count` units of (non-zero u16 length, bytes) from `at`, advancing
// it; false when a length is zero or a unit leaves the payload.
bool read_units(ByteView p, size_t& at, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // Needs at <= p.size() on entry, or the unsigned subtraction wraps. Each advance is checked
    // first, so the same holds on return. With 5 bytes left and a length of 3, `at` moves by 2 + 3
    // and lands exactly on the end.
    if (p.size() - at < 2) return false;
    const size_t len = be16(p, at);
    at += 2;
    if (len == 0 || p.size() - at < len) return false;
    at += len;
  }
  return true;
}

// 0x81 is the marker bit (0x80) together with version 1. The four fixed bytes must be present;
// whatever follows them is not examined.
bool av1c_ok(ByteView p) { return p.size() >= 4 && p[0] == 0x81; }

// Bytes 10 and 11 hold the length of the trailing initialization data, which must fill the payload
// exactly: a length of 0 demands 12 bytes, a length of 4 demands 16. The size test runs first so
// that be16 stays in range.
bool vpcc_ok(ByteView p) { return p.size() >= 12 && p[0] == 1 && p.size() == 12 + size_t{be16(p, 10)}; }

// Byte 22, the last of the fixed header, counts the arrays that follow. Each array has one type
// byte, a 16-bit unit count and then its units. One array with a single 2-byte unit makes 23 + 3 +
// 2 + 2 = 30 bytes.
bool hvcc_ok(ByteView p) {
  if (p.size() < 23 || p[0] != 1 || p[22] < 1) return false;
  size_t at = 23;
  uint64_t units = 0;
  for (uint32_t array = 0; array < p[22]; ++array) {
    if (p.size() - at < 3) return false;
    const uint16_t nalus = be16(p, at + 1);
    at += 3;
    if (!read_units(p, at, nalus)) return false;
    units += nalus;
  }
  // A single array may be empty, but the arrays together must carry at least one unit and leave no
  // bytes over.
  return units >= 1 && at == p.size();
}

// Selects the profiles for which avcc_ok demands four further bytes and the extension units after
// the picture parameter sets. For the other profiles the payload must end right after those sets.
bool has_extended_avc_profile(uint8_t profile) {
  switch (profile) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:  // NOLINT
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 144:  // NOLINT
      return true;
    default: return false;
  }
}

bool avcc_ok(ByteView p) {
  // The comparisons require the reserved high bits to be set: six in byte 4, three in byte 5. The
  // low five bits of byte 5 are the sequence parameter set count, so 0xE1 means one set.
  if (p.size() < 7 || p[0] != 1 || p[4] < 0xFC || p[5] < 0xE0) return false;
  const uint8_t sps = p[5] & 0x1F;
  if (sps < 1) return false;
  size_t at = 6;
  if (!read_units(p, at, sps)) return false;
  // The sequence sets may end exactly at the payload's end, which would leave no count byte for
  // the picture sets to read.
  if (at >= p.size()) return false;
  const uint8_t pps = p[at++];
  if (pps < 1 || !read_units(p, at, pps)) return false;
  if (has_extended_avc_profile(p[1])) {
    if (p.size() - at < 4) return false;
    // Again the reserved high bits must be ones, six in the first byte and five in each of the
    // next two. The fourth byte counts extension units and may be zero.
    if (p[at] < 0xFC || p[at + 1] < 0xF8 || p[at + 2] < 0xF8) return false;
    const uint8_t ext = p[at + 3];
    at += 4;
    if (!read_units(p, at, ext)) return false;
  }
  return at == p.size();
}

// The last return serves avcC without testing for it, so a new configuration box type needs its
// own branch here or it will be judged as avcC.
bool config_ok(const FourCC& config, ByteView payload) {
  if (config == kAv1C) return av1c_ok(payload);
  if (config == kVpcC) return vpcc_ok(payload);
  if (config == kHvcC) return hvcc_ok(payload);
  return avcc_ok(payload);
}

// `from` must not exceed data.size(), as subspan requires; callers passing a non-zero offset check
// the length beforehand.
BoxCursor cursor_at(ByteView data, size_t from, std::string_view context) {
  return BoxCursor{data.subspan(from), context, 0, 0};
}

// Walks every box of `cursor`, handing each to `visit`; stops at the first
// error of either.
template <class Visit>
Result<void, DatasetError> each_box(BoxCursor cursor, Visit&& visit) {
  // The cursor is a private copy, so the box count starts from the caller's value and applies to
  // this one container, not to the nesting as a whole.
  for (;;) {
    std::optional<IsoBox> box = KV_TRY(walk_boxes(cursor));
    if (!box) return {};
    KV_TRY(visit(*box));
  }
}

Result<void, DatasetError> check_sample_entry(std::string_view codec, const CodecFamily& family, const IsoBox& entry) {
  bool known = false;
  for (const FourCC& type : family.sample_entry_types()) known = known || type == entry.box_type;
  const std::string entry_text = fourcc::to_text(entry.box_type);
  if (!known) {
    return std::unexpected(
        fail("VideoItem modality declares codec `", codec, "` but video stsd contains `", entry_text, "`"));
  }
  // Guards the subspan taken next: child boxes begin only after the fixed fields.
  if (entry.payload.size() < kVisualSampleEntryLen) {
    return std::unexpected(fail(entry_text, " visual sample entry is shorter than ", kVisualSampleEntryLen, " bytes"));
  }
  std::optional<ByteView> config;
  KV_TRY(each_box(cursor_at(entry.payload, kVisualSampleEntryLen, "visual sample entry"),
                  [&](const IsoBox& child) -> Result<void, DatasetError> {
                    // Other child boxes are passed over, though walk_boxes still checks their
                    // sizes.
                    if (child.box_type != family.config_box) return {};
                    if (config) {
                      return std::unexpected(fail(entry_text, " sample entry contains more than one ",
                                                  fourcc::to_text(family.config_box), " box"));
                    }
                    config = child.payload;
                    return {};
                  }));
  if (!config) {
    return std::unexpected(
        fail(entry_text, " sample entry has no ", fourcc::to_text(family.config_box), " decoder configuration box"));
  }
  if (!config_ok(family.config_box, *config)) {
    return std::unexpected(
        fail(fourcc::to_text(family.config_box), " decoder configuration is truncated or has an unsupported version"));
  }
  return {};
}

// The one box of `type` in a container, or none; a second is refused.
Result<std::optional<ByteView>, DatasetError> single_child(ByteView data, std::string_view context,
                                                           const FourCC& type) {
  std::optional<ByteView> found;
  // The walk goes on after a match, so that a second box of the type or a malformed sibling is
  // still noticed.
  KV_TRY(each_box(cursor_at(data, 0, context), [&](const IsoBox& box) -> Result<void, DatasetError> {
    if (box.box_type != type) return {};
    if (found) {
      return std::unexpected(fail(context, " contains more than one ", fourcc::to_text(type), " box"));
    }
    found = box.payload;
    return {};
  }));
  return found;
}

// Checks one trak; true when it is a video track.
Result<bool, DatasetError> check_track(std::string_view codec, const CodecFamily& family, ByteView trak) {
  const std::optional<ByteView> mdia = KV_TRY(single_child(trak, "trak", kMdia));
  if (!mdia) return std::unexpected(fail("trak has no mdia box"));

  std::optional<FourCC> handler;
  std::optional<ByteView> minf;
  // One pass collects both boxes, since hdlr and minf may come in either order and the handler
  // decides whether minf is needed at all.
  KV_TRY(each_box(cursor_at(*mdia, 0, "mdia"), [&](const IsoBox& box) -> Result<void, DatasetError> {
    if (box.box_type == kHdlr) {
      if (box.payload.size() < 12) return std::unexpected(fail("hdlr box is shorter than its handler_type"));
      if (handler) return std::unexpected(fail("mdia contains more than one hdlr box"));
      // handler_type follows four bytes of version and flags and four more bytes, hence offset 8
      // and the 12-byte minimum.
      handler = fourcc_at(box.payload, 8);
    } else if (box.box_type == kMinf) {
      if (minf) return std::unexpected(fail("mdia contains more than one minf box"));
      minf = box.payload;
    }
    return {};
  }));
  if (!handler) return std::unexpected(fail("mdia has no hdlr box"));
  // Audio and other tracks leave here with false, which is not an error; their sample tables are
  // not looked at.
  if (*handler != kVide) return false;

  if (!minf) return std::unexpected(fail("video mdia has no minf box"));
  const std::optional<ByteView> stbl = KV_TRY(single_child(*minf, "minf", kStbl));
  if (!stbl) return std::unexpected(fail("video minf has no stbl box"));
  const std::optional<ByteView> stsd = KV_TRY(single_child(*stbl, "stbl", kStsd));
  if (!stsd) return std::unexpected(fail("video stbl has no stsd box"));

  if (stsd->size() < 8) return std::unexpected(fail("stsd box is shorter than its entry_count"));
  // Bytes 0 to 3 are version and flags, bytes 4 to 7 the entry count, and the entries start at
  // byte 8.
  const uint32_t declared = be32(*stsd, 4);
  if (declared == 0) return std::unexpected(fail("video stsd contains no sample descriptions"));
  uint64_t walked = 0;
  KV_TRY(each_box(cursor_at(*stsd, 8, "stsd"), [&](const IsoBox& entry) -> Result<void, DatasetError> {
    ++walked;
    return check_sample_entry(codec, family, entry);
  }));
  // The walk follows box sizes and never the declared count, so the two are compared afterwards:
  // declaring 2 with one entry present fails.
  if (walked != declared) {
    return std::unexpected(fail("stsd declares ", declared, " sample descriptions but contains ", walked));
  }
  return true;
}

// An unused second slot keeps its zero default, so families built from the same arguments compare
// equal under the defaulted operator==.
CodecFamily family_of(FourCC first, std::optional<FourCC> second, FourCC config) {
  CodecFamily family;
  family.sample_entry_type_slots[0] = first;
  family.sample_entry_count = 1;
  if (second) {
    family.sample_entry_type_slots[1] = *second;
    family.sample_entry_count = 2;
  }
  family.config_box = config;
  return family;
}

}  // namespace

Result<CodecFamily, DatasetError> codec_family(std::string_view codec) {
  if (codec == "av1") return family_of(fourcc::of("av01"), std::nullopt, kAv1C);
  if (codec == "vp9") return family_of(fourcc::of("vp09"), std::nullopt, kVpcC);
  if (codec == "h264") return family_of(fourcc::of("avc1"), fourcc::of("avc3"), kAvcC);
  if (codec == "h265" || codec == "hevc") return family_of(fourcc::of("hvc1"), fourcc::of("hev1"), kHvcC);
  return std::unexpected(DatasetError::not_yet_implemented(
      "VideoItem media", "codec-specific ISO-BMFF init validation for this modality"));
}

Result<VideoItemModality, DatasetError> check_modality_codec(std::string_view codec) {
  std::string tag_text = text::cat("ai.morvane.media.video_item.", codec, ".version=1");
  auto tag = ModalityTag::parse(tag_text);
  if (!tag) {
    return std::unexpected(DatasetError::schema(
        text::cat("invalid VideoItem codec ", echo_quoted(codec), ": cannot form a modality: "), tag.error()));
  }
  // The lookup uses the encoding parsed from the tag. A name that forms no tag therefore gives a
  // schema error, while a well-formed but unsupported one gives NotYetImplemented.
  CodecFamily family = KV_TRY(codec_family(tag->encoding()));
  return VideoItemModality{std::move(tag_text), std::move(*tag), family};
}

Result<std::optional<IsoBox>, DatasetError> walk_boxes(BoxCursor& cursor) {
  const uint64_t length = cursor.data.size();
  if (cursor.offset == length) return std::nullopt;
  // Tested after the end check, so a container holding exactly the maximum number of boxes still
  // ends normally.
  if (cursor.count == kMaxBoxesPerContainer) {
    return std::unexpected(fail(cursor.context, " contains more than ", kMaxBoxesPerContainer, " boxes"));
  }
  ++cursor.count;
  const uint64_t remaining = length - cursor.offset;
  if (remaining < 8) return std::unexpected(fail(cursor.context, " ends with a truncated box header"));
  const ByteView at = cursor.data.subspan(cursor.offset);
  const uint32_t size = be32(at, 0);
  const FourCC type = fourcc_at(at, 4);
  uint64_t box_size = size;
  uint64_t header = 8;
  // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means the box
  // runs to the end of the range.
  if (size == 1) {
    if (remaining < 16) {
      return std::unexpected(fail(fourcc::to_text(type), " box in ", cursor.context, " has a truncated extended size"));
    }
    box_size = be64(at, 8);
    header = 16;
  } else if (size == 0) {
    box_size = remaining;
  }
  // Keeps the payload length from wrapping below zero and guarantees that each step moves forward
  // by at least 8 bytes, so a walk cannot stall.
  if (box_size < header) {
    return std::unexpected(fail(fourcc::to_text(type), " box in ", cursor.context, " is shorter than its header"));
  }
  if (box_size > remaining) {
    return std::unexpected(fail(fourcc::to_text(type), " box in ", cursor.context, " declares ", box_size,
                                " bytes but only ", remaining, " remain"));
  }
  // The size is known to be at most `remaining`, so the offset cannot pass the end. A box of size
  // 24 with 40 bytes left yields a 16-byte payload and leaves 16 bytes to walk.
  cursor.offset += box_size;
  return IsoBox{type, at.subspan(header, box_size - header)};
}

Result<void, DatasetError> validate_init(std::string_view codec, ByteView init) {
  // Resolved before any byte is read, so an unsupported codec is reported as such whatever the
  // init holds.
  const CodecFamily family = KV_TRY(codec_family(codec));
  bool seen_ftyp = false;
  bool seen_moov = false;
  uint64_t video_tracks = 0;
  KV_TRY(each_box(cursor_at(init, 0, "VideoItem init"), [&](const IsoBox& box) -> Result<void, DatasetError> {
    if (box.box_type == kFtyp) {
      if (seen_ftyp) return std::unexpected(fail("VideoItem init contains more than one ftyp box"));
      seen_ftyp = true;
      // Brand and minor version take 8 bytes and each compatible brand 4, so 8, 12 and 16 pass
      // while 10 does not.
      if (box.payload.size() < 8 || box.payload.size() % 4 != 0) {
        return std::unexpected(
            fail("VideoItem init ftyp is not a major brand, minor version, and whole compatible brands"));
      }
    } else if (box.box_type == kMoov) {
      if (seen_moov) return std::unexpected(fail("VideoItem init contains more than one moov box"));
      seen_moov = true;
      // An error inside any trak travels out through both walks; only tracks that passed as video
      // are counted.
      return each_box(cursor_at(box.payload, 0, "moov"), [&](const IsoBox& child) -> Result<void, DatasetError> {
        if (child.box_type != kTrak) return {};
        const bool video = KV_TRY(check_track(codec, family, child.payload));
        if (video) ++video_tracks;
        return {};
      });
    }
    return {};
  }));
  if (!seen_ftyp) return std::unexpected(fail("VideoItem init has no top-level ftyp box"));
  if (!seen_moov) return std::unexpected(fail("VideoItem init has no top-level moov box"));
  if (video_tracks == 0) return std::unexpected(fail("VideoItem init has no video track"));
  return {};
}

}  // namespace video_item_media
}  // namespace kelvora
