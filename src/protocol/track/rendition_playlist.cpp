/*
 * Decodes, validates and encodes a RenditionPlaylist, and separately builds and checks the
 * modality tag that describes one. Decoding reads the CBOR map into optionals under record rules,
 * which catch wrong types and missing, unknown or repeated keys, then assembles the struct and
 * hands it to validate. Encoding calls the same validate before it builds a value, so both
 * directions hold a playlist to the same limits. Rules that span several fields, such as segments
 * covering the duration, belong in validate and not in the readers. The first failure ends the
 * work and is returned as a RenditionPlaylistError.
 */
#include "protocol/track/rendition_playlist.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/error_fields.h"
#include "protocol/cbor_record.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Errors

KELVORA_ERROR_FAMILY_DEFAULTS(RenditionPlaylistError)
RenditionPlaylistError::RenditionPlaylistError(CanonicalCborError e) : ErrorFamily(Cbor{std::move(e)}) {}
// Keeps the whole TrackError under the VideoItem kind, so that cbor_error and multihash_error can
// still look inside it.
RenditionPlaylistError::RenditionPlaylistError(TrackError e) : ErrorFamily(VideoItem{std::move(e)}) {}
RenditionPlaylistError RenditionPlaylistError::non_string_key() { return RenditionPlaylistError(Kind::NonStringKey); }
RenditionPlaylistError RenditionPlaylistError::missing_field(std::string field) {
  return RenditionPlaylistError(MissingField{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::missing_rendition_field(std::string field) {
  return RenditionPlaylistError(MissingRenditionField{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::duplicate_field(std::string field) {
  return RenditionPlaylistError(DuplicateField{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::unknown_field(std::string field) {
  return RenditionPlaylistError(UnknownField{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::unknown_rendition_field(std::string field) {
  return RenditionPlaylistError(UnknownRenditionField{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::field_type(std::string field) {
  return RenditionPlaylistError(FieldType{std::move(field)});
}
RenditionPlaylistError RenditionPlaylistError::unsupported_version(uint64_t version) {
  return RenditionPlaylistError(UnsupportedVersion{version});
}
RenditionPlaylistError RenditionPlaylistError::integer_out_of_range() {
  return RenditionPlaylistError(Kind::IntegerOutOfRange);
}
// Pairs the error with the name of the field it came from. take_item calls this itself, since
// passing the bare error up would lose that name.
RenditionPlaylistError RenditionPlaylistError::bad_hash(std::string field, MultihashError e) {
  return RenditionPlaylistError(BadHash{std::move(field), std::move(e)});
}
RenditionPlaylistError RenditionPlaylistError::invalid_item_key_length(uint64_t length) {
  return RenditionPlaylistError(InvalidItemKeyLength{length});
}
RenditionPlaylistError RenditionPlaylistError::invalid_extent() { return RenditionPlaylistError(Kind::InvalidExtent); }
RenditionPlaylistError RenditionPlaylistError::invalid_rendition_count(uint64_t count) {
  return RenditionPlaylistError(InvalidRenditionCount{count});
}
RenditionPlaylistError RenditionPlaylistError::invalid_default(uint32_t index) {
  return RenditionPlaylistError(InvalidDefault{index});
}
RenditionPlaylistError RenditionPlaylistError::duplicate_label(std::string label) {
  return RenditionPlaylistError(DuplicateLabel{std::move(label)});
}
RenditionPlaylistError RenditionPlaylistError::zero_bandwidth(std::string label) {
  return RenditionPlaylistError(ZeroBandwidth{std::move(label)});
}
RenditionPlaylistError RenditionPlaylistError::invalid_resolution(std::string label) {
  return RenditionPlaylistError(InvalidResolution{std::move(label)});
}
RenditionPlaylistError RenditionPlaylistError::invalid_token(std::string field, std::string value) {
  return RenditionPlaylistError(InvalidToken{std::move(field), std::move(value)});
}
RenditionPlaylistError RenditionPlaylistError::invalid_modality(std::string message) {
  return RenditionPlaylistError(InvalidModality{std::move(message)});
}
RenditionPlaylistError RenditionPlaylistError::invalid_name(std::string name) {
  return RenditionPlaylistError(InvalidName{std::move(name)});
}
RenditionPlaylistError RenditionPlaylistError::resolution_shape() {
  return RenditionPlaylistError(Kind::ResolutionShape);
}
RenditionPlaylistError RenditionPlaylistError::invalid_segments() {
  return RenditionPlaylistError(Kind::InvalidSegments);
}
RenditionPlaylistError RenditionPlaylistError::segment_shape() { return RenditionPlaylistError(Kind::SegmentShape); }

// A CBOR error can sit directly in this error or one level down inside a wrapped TrackError. The
// wrapped one is looked into first, and its answer is final.
const CanonicalCborError* RenditionPlaylistError::cbor_error() const {
  if (const auto* e = source<TrackError>()) return e->source<CanonicalCborError>();
  return source<CanonicalCborError>();
}

// Same two-level lookup as cbor_error, for a multihash error.
const MultihashError* RenditionPlaylistError::multihash_error() const {
  if (const auto* e = source<TrackError>()) return e->source<MultihashError>();
  return source<MultihashError>();
}

// The dereferences of get<>() rely on the kind matching the stored fields, so a new kind needs
// both a case here and a factory that stores the right struct.
std::string RenditionPlaylistError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "RenditionPlaylist CBOR error: " + get<Cbor>()->error.display();
    case Kind::NonStringKey: return "RenditionPlaylist map contains a non-string key";
    case Kind::MissingField: return "RenditionPlaylist is missing required field `" + get<MissingField>()->field + "`";
    case Kind::MissingRenditionField:
      return "RenditionPlaylist rendition is missing required field `" + get<MissingRenditionField>()->field + "`";
    case Kind::DuplicateField: return "RenditionPlaylist repeats field `" + get<DuplicateField>()->field + "`";
    case Kind::UnknownField: return "RenditionPlaylist has unknown field `" + get<UnknownField>()->field + "`";
    case Kind::UnknownRenditionField:
      return "RenditionPlaylist rendition has unknown field `" + get<UnknownRenditionField>()->field + "`";
    case Kind::FieldType: return "RenditionPlaylist field `" + get<FieldType>()->field + "` has the wrong CBOR type";
    case Kind::UnsupportedVersion:
      return "unsupported RenditionPlaylist version " + std::to_string(get<UnsupportedVersion>()->version);
    case Kind::IntegerOutOfRange: return "RenditionPlaylist integer is out of range";
    case Kind::BadHash: {
      const auto& e = *get<BadHash>();
      return "RenditionPlaylist field `" + e.field + "` is not a valid multihash: " + e.error.display();
    }
    // The upper limit comes from the constant that validate tests, so the message follows when the
    // limit changes.
    case Kind::InvalidItemKeyLength:
      return "RenditionPlaylist item_key length must be 1..=" + std::to_string(rendition_playlist::kMaxItemKeyLength) +
             ", got " + std::to_string(get<InvalidItemKeyLength>()->length);
    case Kind::InvalidExtent: return "RenditionPlaylist extent must be positive and representable";
    case Kind::InvalidRenditionCount:
      return "RenditionPlaylist must contain 2..=" + std::to_string(rendition_playlist::kMaxRenditions) +
             " renditions, got " + std::to_string(get<InvalidRenditionCount>()->count);
    case Kind::InvalidDefault:
      return "RenditionPlaylist default rendition " + std::to_string(get<InvalidDefault>()->index) +
             " is out of range";
    case Kind::DuplicateLabel: return "RenditionPlaylist repeats label `" + get<DuplicateLabel>()->label + "`";
    case Kind::ZeroBandwidth:
      return "RenditionPlaylist rendition `" + get<ZeroBandwidth>()->label + "` has zero bandwidth";
    case Kind::InvalidResolution:
      return "RenditionPlaylist rendition `" + get<InvalidResolution>()->label + "` has an invalid resolution";
    case Kind::InvalidToken: {
      const auto& e = *get<InvalidToken>();
      return "RenditionPlaylist `" + e.field + "` value `" + e.value + "` is not a safe token";
    }
    case Kind::InvalidModality:
      return "RenditionPlaylist rendition has invalid VideoItem modality: " + get<InvalidModality>()->message;
    case Kind::InvalidName: return "invalid RenditionPlaylist name `" + get<InvalidName>()->name + "`";
    case Kind::ResolutionShape: return "RenditionPlaylist resolution must contain exactly two integers";
    case Kind::InvalidSegments:
      return "RenditionPlaylist segments must be positive, contiguous, and cover [0, duration)";
    case Kind::SegmentShape: return "RenditionPlaylist segment must be [t_start, t_end]";
    // Passes the inner text on as it is, without the "RenditionPlaylist" wording the other cases
    // add.
    case Kind::VideoItem: return get<VideoItem>()->error.display();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Records

// ---------------------------------------------------------------------------
// Modality tags

namespace rendition_playlist {

namespace {

// Must agree with the start of the text that modality_text builds. If one changed without the
// other, modality_tag would refuse every tag.
constexpr std::array<std::string_view, 3> kVendorPrefix = {"ai", "morvane", "media"};
// Includes the '=', so the count starts right after it: in "renditions=3" the digit is at offset
// 11.
constexpr std::string_view kRenditionsParam = "renditions=";

// The four-iterator std::equal compares lengths too. The namespace must therefore be exactly these
// three segments; a longer one that merely starts with them is refused.
bool has_vendor_prefix(const ModalityTag& tag) {
  const auto segments = tag.namespace_segments();
  return std::equal(segments.begin(), segments.end(), kVendorPrefix.begin(), kVendorPrefix.end());
}

// Decimal digits after an optional '+', within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // Strips a single '+': "+4" reads as 4, "++4" fails in the loop on the second sign, and "+"
  // alone is caught by the empty test that follows.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps can overflow. For 18446744073709551616 the multiplication still fits, giving
    // 18446744073709551610, and adding the last 6 goes past the limit; one digit more would
    // already fail on the multiplication.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace

// Gives the one accepted spelling for a rendition count, which modality_tag also uses as its
// reference. A count of 3 gives a tag ending in "renditions=3.version=1"; a count outside the
// limits is refused before any text is built.
Result<ModalityTag, RenditionPlaylistError> modality_text(uint64_t renditions) {
  if (renditions < kMinRenditions || renditions > kMaxRenditions) {
    return std::unexpected(RenditionPlaylistError::invalid_rendition_count(renditions));
  }
  const std::string text =
      "ai.morvane.media.rendition_playlist.cmaf.renditions=" + std::to_string(renditions) + ".version=1";
  auto tag = ModalityTag::parse(text);
  if (!tag) return std::unexpected(RenditionPlaylistError::invalid_modality(tag.error().display()));
  return *std::move(tag);
}

// Takes the tag apart to find its count, rebuilds the tag from that count and requires the result
// to equal the input. The earlier tests find the count and refuse other kinds of tag; the final
// comparison settles the spelling. A count that parses but lies outside the limits comes back as
// InvalidRenditionCount from modality_text, while the other refusals are InvalidModality.
Result<void, RenditionPlaylistError> modality_tag(std::string_view text) {
  auto tag = ModalityTag::parse(text);
  if (!tag) return std::unexpected(RenditionPlaylistError::invalid_modality(tag.error().display()));
  auto refuse = [&] { return std::unexpected(RenditionPlaylistError::invalid_modality(std::string(text))); };

  const auto params = tag->parameters();
  // The size test also guards the reads of params[0] and params[1] below.
  if (!has_vendor_prefix(*tag) || tag->class_name() != "rendition_playlist" || tag->encoding() != "cmaf" ||
      params.size() != 2) {
    return refuse();
  }
  const std::string count_param = params[0].to_text();
  // Position matters: the count must be the first parameter and the version the second, so the
  // same two in reverse order are refused.
  if (!count_param.starts_with(kRenditionsParam) || count_param.size() == kRenditionsParam.size() ||
      params[1].to_text() != "version=1") {
    return refuse();
  }
  const auto count = parse_u64(std::string_view(count_param).substr(kRenditionsParam.size()));
  if (!count) return refuse();
  const ModalityTag canonical = KV_TRY(modality_text(*count));
  // A '+' or leading zeros name the right count but not the tag.
  if (canonical.text() != text) return refuse();
  return {};
}

// Empty text passes, because all_of holds for an empty range; check_token tests for emptiness
// itself. The explicit ASCII ranges keep the answer independent of the locale and refuse every
// byte of a multibyte character.
bool is_safe_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace rendition_playlist

// ---------------------------------------------------------------------------
// Decoding

namespace {

using E = RenditionPlaylistError;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// An integer (else FieldType naming `field`) within 0 to `max` (else
// IntegerOutOfRange).
Result<uint64_t, E> read_uint(const CborValue& value, std::string_view field, uint64_t max) {
  const auto n = value.as_integer();
  if (!n) return std::unexpected(E::field_type(std::string(field)));
  // Compared as signed 128-bit values, where both a negative number and the full u64 range fit. In
  // unsigned 64-bit arithmetic -1 would turn into 2^64 - 1 and pass.
  if (*n < 0 || *n > static_cast<__int128>(max)) return std::unexpected(E::integer_out_of_range());
  return static_cast<uint64_t>(*n);
}

// Checks the type and copies the text out of the decoded tree. Length and characters are left to
// validate.
Result<std::string, E> read_text(const CborValue& value, std::string_view field) {
  const std::string* text = value.as_text();
  if (text == nullptr) return std::unexpected(E::field_type(std::string(field)));
  return *text;
}

// Playlist and rendition maps: every key text (checked before any value),
// each once, none unknown.
constexpr cbor::RecordRules<E> kPlaylistRecord{
    .non_string_key = [] { return E::non_string_key(); },
    .unknown = [](const std::string& key) { return E::unknown_field(key); },
    .duplicate = [](const std::string& key) { return E::duplicate_field(key); },
    .missing = [](const std::string& key) { return E::missing_field(key); },
    .keys_first = true,
};
// Missing and unknown keys get kinds of their own here, but a repeated key shares DuplicateField
// with the outer map, so that error doesn't tell which of the two maps held it.
constexpr cbor::RecordRules<E> kRenditionRecord{
    .non_string_key = [] { return E::non_string_key(); },
    .unknown = [](const std::string& key) { return E::unknown_rendition_field(key); },
    .duplicate = [](const std::string& key) { return E::duplicate_field(key); },
    .missing = [](const std::string& key) { return E::missing_rendition_field(key); },
    .keys_first = true,
};

// A field of whole unsigned values up to `kMax`.
template <uint64_t kMax>
Result<uint64_t, E> read_uint_field(const CborValue& value, const std::string& key) {
  return read_uint(value, key, kMax);
}

// Null, or [width, height] of u32 integers.
Result<std::optional<RenditionResolution>, E> read_resolution(const CborValue& value) {
  // Null is a successful read of an empty resolution, which is not the same as the key being
  // absent; absence is refused by the record rules.
  if (value.is_null()) return std::optional<RenditionResolution>();
  const CborValue::Array* pair = value.as_array();
  if (pair == nullptr) return std::unexpected(E::field_type("resolution"));
  // Must come before the two elements are indexed.
  if (pair->size() != 2) return std::unexpected(E::resolution_shape());
  // The u32 limit here is what makes the narrowing casts below lossless. A zero is accepted at
  // this stage and refused by validate.
  const uint64_t width = KV_TRY(read_uint((*pair)[0], "resolution.width", kU32Max));
  const uint64_t height = KV_TRY(read_uint((*pair)[1], "resolution.height", kU32Max));
  return RenditionResolution{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// Reads one rendition map without judging its values, so a zero bandwidth or an empty label gets
// through to validate.
Result<Rendition, E> read_rendition(const CborValue& element) {
  const CborValue::Map* map = element.as_map();
  if (map == nullptr) return std::unexpected(E::field_type("rendition"));

  std::optional<std::string> label;
  std::optional<std::string> codec_string;
  std::optional<uint64_t> bandwidth;
  // The outer optional records that the key was read, the inner one whether it held a size or
  // null. A single optional couldn't tell a null resolution from a missing key.
  std::optional<std::optional<RenditionResolution>> resolution;
  std::optional<Multihash> item;
  std::optional<std::string> modality;
  const auto take_item = [](const CborValue& value, const std::string& key) -> Result<Multihash, E> {
    const std::vector<uint8_t>* bytes = value.as_bytes();
    if (bytes == nullptr) return std::unexpected(E::field_type(key));
    auto hash = Multihash::from_bytes(*bytes);
    if (!hash) return std::unexpected(E::bad_hash(key, hash.error()));
    return *hash;
  };
  auto rec = cbor::record(kRenditionRecord, cbor::field("label", label, read_text).required(),
                          cbor::field("bandwidth", bandwidth, read_uint_field<kU64Max>).required(),
                          cbor::field("resolution", resolution, read_resolution).required(),
                          cbor::field("codec_string", codec_string, read_text).required(),
                          cbor::field("modality", modality, read_text).required(),
                          cbor::field("item", item, take_item).required());
  KV_TRY(rec.read(*map));
  // Has to succeed before the optionals are dereferenced, since it refuses a map that lacks a
  // required key.
  KV_TRY(rec.finish());
  // Values are given by position. label and codec_string are both strings, so swapping them would
  // still compile.
  return Rendition{std::move(*label), std::move(*codec_string), *bandwidth, *resolution, *item, std::move(*modality)};
}

}  // namespace

// Keeps the array's order, which matters because default_rendition is an index into the result.
// The number of renditions is checked later by validate, so an empty array succeeds here.
Result<std::vector<Rendition>, RenditionPlaylistError> RenditionPlaylist::read_renditions(
    const CborValue::Array& array) {
  std::vector<Rendition> out;
  // Sized by the decoded array, which the CBOR reader bounded by the input.
  out.reserve(array.size());
  for (const CborValue& element : array) out.push_back(KV_TRY(read_rendition(element)));
  return out;
}

// Checks only that each element is a pair of u64 integers. A list such as [[0, 5], [5, 5]] is read
// without error and then refused by segments_cover, because its second segment is empty.
Result<std::vector<PlaylistSegment>, RenditionPlaylistError> RenditionPlaylist::read_segments(
    const CborValue::Array& array) {
  std::vector<PlaylistSegment> out;
  out.reserve(array.size());
  for (const CborValue& element : array) {
    const CborValue::Array* pair = element.as_array();
    if (pair == nullptr || pair->size() != 2) return std::unexpected(E::segment_shape());
    const uint64_t t_start = KV_TRY(read_uint((*pair)[0], "segments.t_start", kU64Max));
    const uint64_t t_end = KV_TRY(read_uint((*pair)[1], "segments.t_end", kU64Max));
    out.push_back(PlaylistSegment{t_start, t_end});
  }
  return out;
}

// The field readers return values and not pointers into the tree, so the playlist doesn't depend
// on root or on the input bytes once this returns.
Result<RenditionPlaylist, RenditionPlaylistError> RenditionPlaylist::decode(ByteView bytes) {
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  // There is no separate kind for a root that isn't a map; it is reported as a type error under
  // the record's name.
  if (map == nullptr) return std::unexpected(E::field_type("RenditionPlaylist"));

  std::optional<uint64_t> version;
  std::optional<std::vector<uint8_t>> item_key;
  std::optional<uint64_t> t_start;
  std::optional<uint64_t> duration;
  std::optional<std::vector<Rendition>> renditions;
  std::optional<std::vector<PlaylistSegment>> segments;
  std::optional<uint64_t> default_rendition;
  // Accepts a byte string of any length, including an empty one; validate applies the length
  // limits.
  const auto take_item_key = [](const CborValue& value, const std::string& key) -> Result<std::vector<uint8_t>, E> {
    const std::vector<uint8_t>* key_bytes = value.as_bytes();
    if (key_bytes == nullptr) return std::unexpected(E::field_type(key));
    return *key_bytes;
  };
  // An array field read by `read`.
  const auto list = [](auto read) {
    return [read](const CborValue& value, const std::string& key) -> decltype(read(CborValue::Array{})) {
      const CborValue::Array* array = value.as_array();
      if (array == nullptr) return std::unexpected(E::field_type(key));
      return read(*array);
    };
  };
  auto rec = cbor::record(kPlaylistRecord, cbor::field("v", version, read_uint_field<kU64Max>).required(),
                          cbor::field("item_key", item_key, take_item_key).required(),
                          cbor::field("t_start", t_start, read_uint_field<kU64Max>).required(),
                          cbor::field("duration", duration, read_uint_field<kU64Max>).required(),
                          cbor::field("renditions", renditions, list(read_renditions)).required(),
                          cbor::field("segments", segments, list(read_segments)).required(),
                          cbor::field("default_rendition", default_rendition, read_uint_field<kU32Max>).required());
  KV_TRY(rec.read(*map));
  // Makes the dereference of version valid while leaving the other required fields unchecked for
  // the moment.
  KV_TRY(rec.require("v"));
  // Tested before finish, so a map with version 2 that lacks, say, segments is reported as an
  // unsupported version and not as a missing field.
  if (*version != 1) return std::unexpected(E::unsupported_version(*version));
  KV_TRY(rec.finish());

  // Every dereference relies on finish having succeeded. The cast of default_rendition keeps its
  // value because that field was read with the u32 limit.
  RenditionPlaylist out{std::move(*item_key),  *t_start,
                        *duration,             std::move(*renditions),
                        std::move(*segments), static_cast<uint32_t>(*default_rendition)};
  // Runs on the assembled struct because several rules compare fields with each other.
  KV_TRY(validate(out));
  return out;
}

// ---------------------------------------------------------------------------
// Validation

namespace {

Result<void, E> check_token(std::string_view field, const std::string& value, uint64_t max_length) {
  // Emptiness needs its own test, since is_safe_token accepts empty text. The length is in bytes,
  // which equals characters for any value that passes, as only ASCII is allowed.
  if (value.empty() || value.size() > max_length || !rendition_playlist::is_safe_token(value)) {
    return std::unexpected(E::invalid_token(std::string(field), value));
  }
  return {};
}

// At least one segment; the first starts at 0, each starts where the previous
// one ended and ends after it starts, and the last ends at `duration`.
bool segments_cover(const std::vector<PlaylistSegment>& segments, uint64_t duration) {
  // Without this an empty list would count as covering a duration of 0.
  if (segments.empty()) return false;
  uint64_t expected_start = 0;
  for (const PlaylistSegment& s : segments) {
    if (s.t_start != expected_start || s.t_start >= s.t_end) return false;
    expected_start = s.t_end;
  }
  return expected_start == duration;
}

}  // namespace

// Returns the first broken rule, in the order written here. Some later steps lean on earlier ones:
// the rendition count is bounded before the pairwise label comparison, and each label is checked
// as a token before other errors quote it.
Result<void, RenditionPlaylistError> RenditionPlaylist::validate(const RenditionPlaylist& playlist) {
  using namespace rendition_playlist;
  if (playlist.item_key.empty() || playlist.item_key.size() > kMaxItemKeyLength) {
    return std::unexpected(E::invalid_item_key_length(playlist.item_key.size()));
  }
  uint64_t end = 0;
  // The exclusive end must fit in 64 bits: a start of 2^64 - 2 with duration 1 is accepted, while
  // 2^64 - 1 with duration 1 overflows. The variable end exists just to receive the sum.
  if (playlist.duration == 0 || __builtin_add_overflow(playlist.t_start, playlist.duration, &end)) {
    return std::unexpected(E::invalid_extent());
  }
  const uint64_t count = playlist.renditions.size();
  if (count < kMinRenditions || count > kMaxRenditions) return std::unexpected(E::invalid_rendition_count(count));
  // The index is zero-based, so with three renditions 0 to 2 are valid and 3 is refused.
  if (playlist.default_rendition >= count) return std::unexpected(E::invalid_default(playlist.default_rendition));

  for (size_t i = 0; i < playlist.renditions.size(); ++i) {
    const Rendition& r = playlist.renditions[i];
    KV_TRY(check_token("label", r.label, kMaxLabelLength));
    // At most sixteen renditions: comparing with each earlier label is cheap.
    for (size_t j = 0; j < i; ++j) {
      // The comparison is exact, so labels that differ only in letter case count as different.
      if (playlist.renditions[j].label == r.label) return std::unexpected(E::duplicate_label(r.label));
    }
    if (r.bandwidth == 0) return std::unexpected(E::zero_bandwidth(r.label));
    // A rendition without a resolution passes; one that has it needs both sides above zero.
    if (r.resolution && (r.resolution->width == 0 || r.resolution->height == 0)) {
      return std::unexpected(E::invalid_resolution(r.label));
    }
    KV_TRY(check_token("codec_string", r.codec_string, kMaxCodecStringLength));
    // Parsed ahead of check_modality so that text which is no tag at all is reported as
    // InvalidModality with the parser's own message. The parsed tag isn't used further.
    const auto tag = ModalityTag::parse(r.modality);
    if (!tag) return std::unexpected(E::invalid_modality(tag.error().display()));
    KV_TRY(video_item::check_modality(r.modality));
  }
  if (!segments_cover(playlist.segments, playlist.duration)) return std::unexpected(E::invalid_segments());
  return {};
}

// ---------------------------------------------------------------------------
// Encoding

Result<std::vector<uint8_t>, RenditionPlaylistError> RenditionPlaylist::to_canonical_cbor() const {
  // Comes first so that a playlist decode would refuse on these rules is never encoded.
  KV_TRY(validate(*this));
  CborValue::Array rendition_values;
  rendition_values.reserve(renditions.size());
  for (const Rendition& r : renditions) {
    // An absent resolution is written as an explicit null, because the reader requires the key and
    // would refuse a map that left it out.
    CborValue resolution_value = CborValue::null();
    if (r.resolution) {
      resolution_value =
          CborValue::array({CborValue::integer(r.resolution->width), CborValue::integer(r.resolution->height)});
    }
    // The key names must match those in read_rendition exactly. It requires all six and refuses
    // unknown ones, so a key added on one side alone makes the output undecodable.
    rendition_values.push_back(CborValue::map({
        {CborValue::text("label"), CborValue::text(r.label)},
        {CborValue::text("codec_string"), CborValue::text(r.codec_string)},
        {CborValue::text("bandwidth"), CborValue::integer(r.bandwidth)},
        {CborValue::text("resolution"), std::move(resolution_value)},
        {CborValue::text("item"), CborValue::bytes(r.item.as_bytes())},
        {CborValue::text("modality"), CborValue::text(r.modality)},
    }));
  }
  CborValue::Array segment_values;
  segment_values.reserve(segments.size());
  for (const PlaylistSegment& s : segments) {
    // Written as a two-element array, start first, which is the shape read_segments expects.
    segment_values.push_back(CborValue::array({CborValue::integer(s.t_start), CborValue::integer(s.t_end)}));
  }
  // The version is a constant because the struct doesn't hold one: decode checks for 1 and then
  // drops it. A change here needs the matching change there.
  const CborValue value = CborValue::map({
      {CborValue::text("v"), CborValue::integer(1)},
      {CborValue::text("item_key"), CborValue::bytes(item_key)},
      {CborValue::text("t_start"), CborValue::integer(t_start)},
      {CborValue::text("duration"), CborValue::integer(duration)},
      {CborValue::text("renditions"), CborValue::array(std::move(rendition_values))},
      {CborValue::text("segments"), CborValue::array(std::move(segment_values))},
      {CborValue::text("default_rendition"), CborValue::integer(default_rendition)},
  });
  return KV_TRY(cbor::to_canonical_vec(value));
}

}  // namespace kelvora
