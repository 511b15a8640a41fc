// VideoItem init segments: the structural check of a CMAF initialization
// segment (ftyp + moov) against the codec its field declares, the ISO-BMFF
// box walker it rests on, and the codec families it accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

// A box type: its four bytes in file order.
using FourCC = std::array<uint8_t, 4>;

namespace fourcc {

constexpr FourCC of(const char (&text)[5]) {
  return FourCC{static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
                static_cast<uint8_t>(text[3])};
}
// Exactly four characters: printable ASCII bytes as themselves, any other
// byte as U+FFFD.
std::string to_text(const FourCC& type);

}  // namespace fourcc

// What a declared codec implies for an init segment.
struct CodecFamily {
  // One or two sample-entry types; the first `sample_entry_count` are used.
  std::array<FourCC, 2> sample_entry_type_slots{};
  size_t sample_entry_count = 0;
  // The decoder configuration box each sample entry holds exactly once.
  FourCC config_box{};

  std::span<const FourCC> sample_entry_types() const {
    return std::span<const FourCC>(sample_entry_type_slots.data(), sample_entry_count);
  }
  friend bool operator==(const CodecFamily&, const CodecFamily&) = default;
};

// One walk over one byte range.
struct BoxCursor {
  ByteView data;
  // The name in messages: "VideoItem init", the containing box type, or
  // "visual sample entry".
  std::string_view context;
  uint64_t offset = 0;
  uint64_t count = 0;
};

struct IsoBox {
  FourCC box_type{};
  // Borrowed from the walked range.
  ByteView payload;
};

// The VideoItem modality of a declared codec.
struct VideoItemModality {
  std::string tag_text;
  ModalityTag tag;
  CodecFamily family;
};

namespace video_item_media {

// Boxes a single walked range may hold.
inline constexpr uint64_t kMaxBoxesPerContainer = 16384;
// The sample-entry and visual sample-entry fields before a visual sample
// entry's child boxes.
inline constexpr size_t kVisualSampleEntryLen = 78;

// The family of a codec name (exact bytes): av1, vp9, h264, h265/hevc;
// NotYetImplemented for any other.
Result<CodecFamily, DatasetError> codec_family(std::string_view codec);

// The modality tag of a VideoItem field declaring `codec`, parsed, and its
// family. Schema when no tag can be formed from the name.
Result<VideoItemModality, DatasetError> check_modality_codec(std::string_view codec);

// The next box of the cursor's range, or none at its end; advances past it.
Result<std::optional<IsoBox>, DatasetError> walk_boxes(BoxCursor& cursor);

// Checks that `init` is a structurally sound init segment whose video
// tracks all describe samples of `codec`.
Result<void, DatasetError> validate_init(std::string_view codec, ByteView init);

}  // namespace video_item_media
}  // namespace kelvora
