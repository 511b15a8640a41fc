/*
 * Parses dotted modality tags into an immutable shared form and answers which track and object
 * kinds a built-in tag implies. parse first splits and checks views into the caller's text; once
 * nothing can be refused, it copies the text and points new views at the copy. The class index
 * stored there drives family, track_kind and object_kind, and some classes also read the
 * parameters. The name tables are indexed by enum value, so their order must match the enums in
 * the header.
 */
#include "core/modality.h"

#include <array>

#include "core/error_fields.h"

namespace kelvora {

namespace {

// Values index kBuiltinClasses, are stored in Repr::builtin_class and are cast to ModalityFamily,
// so all three lists must change together.
enum BuiltinClass : int8_t {
  kText,
  kVideo,
  kAudio,
  kImage,
  kArray,
  kScene,
  kTitle,
  kScalar,
  kSensor,
  kAuthor,
  kSource,
  kLicense,
  kEmbedding,
  kTranscript,
  kAnnotation,
  kDescription,
};

constexpr std::array<std::string_view, ModalityTag::kBuiltinClassCount> kBuiltinClasses = {
    "text",   "video",  "audio",  "image",   "array",     "scene",      "title",      "scalar",
    "sensor", "author", "source", "license", "embedding", "transcript", "annotation", "description",
};

int8_t builtin_class_index(std::string_view segment) {
  for (size_t i = 0; i < kBuiltinClasses.size(); ++i) {
    if (kBuiltinClasses[i] == segment) return static_cast<int8_t>(i);
  }
  return -1;
}

constexpr bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

constexpr bool is_value_char(char c) { return is_word_char(c) || (c >= 'A' && c <= 'Z'); }

// [a-z0-9_]* ; bytes outside ASCII never match.
bool is_word(std::string_view s) {
  for (char c : s) {
    if (!is_word_char(c)) return false;
  }
  // An empty string passes, so parse has to reject empty segments and empty keys itself.
  return true;
}

// [A-Za-z0-9_]*
bool is_value(std::string_view s) {
  for (char c : s) {
    if (!is_value_char(c)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, TrackKind::kCount> kTrackKindWire = {"continuous", "event", "constant"};
constexpr std::array<std::string_view, TrackKind::kCount> kTrackKindDebug = {"Continuous", "Event", "Constant"};

constexpr std::array<std::string_view, ObjectKind::kCount> kObjectKindWire = {
    "fragment",   "video-item", "geometry-item", "spatial-bucket", "time-batch",
    "unbucketed", "graph-page", "constant",      "scalar-bucket",
};
constexpr std::array<std::string_view, ObjectKind::kCount> kObjectKindDebug = {
    "Fragment",   "VideoItem", "GeometryItem", "SpatialBucket", "TimeBucketedBatch",
    "Unbucketed", "GraphPage", "Constant",     "ScalarBucket",
};

constexpr std::array<std::string_view, 10> kFieldKindNames = {
    "geometry", "array", "image", "audio", "video", "video_item", "text", "constant", "embedding", "scalar",
};

// Enough for the segments of a 256-byte tag without empty segments.
constexpr size_t kMaxSegments = ModalityTag::kMaxLength / 2 + 1;

}  // namespace

std::string ModalityTagError::display() const {
  switch (kind()) {
    case Kind::Empty: return "modality tag must not be empty";
    case Kind::EmptySegment: return "modality tag has empty segment";
    case Kind::TooLong: {
      const auto& e = (*get<TooLong>());
      return "modality tag too long: " + std::to_string(e.len) + " bytes (max " + std::to_string(e.max) + ")";
    }
    case Kind::InvalidSegment:
      return "invalid modality segment '" + (*get<InvalidSegment>()).segment + "' (must be lowercase [a-z0-9_])";
    case Kind::EmptyParamKey: return "parameter key must not be empty";
    case Kind::InvalidParamValue: return "invalid parameter value '" + (*get<InvalidParamValue>()).value + "'";
    case Kind::MissingEncoding: return "modality tag missing encoding segment (need at least class.encoding)";
    case Kind::UserDefinedRequiresReverseDns:
      return "user-defined modality requires ≥3 reverse-DNS prefix segments before class";
    case Kind::UserDefinedUsesBuiltinClass:
      return "user-defined modality uses reserved built-in class '" + (*get<UserDefinedUsesBuiltinClass>()).class_name +
             "'";
    case Kind::AmbiguousNamespace: return "ambiguous namespace structure (cannot locate class segment)";
  }
  return {};
}

std::string_view TrackKind::as_wire_str() const { return kTrackKindWire[static_cast<size_t>(value_)]; }

std::optional<TrackKind> TrackKind::from_name(std::string_view name) {
  for (size_t i = 0; i < kTrackKindWire.size(); ++i) {
    if (kTrackKindWire[i] == name) return TrackKind(static_cast<Value>(i));
  }
  return std::nullopt;
}

void TrackKind::fmt_debug(Formatter& f) const { f.write(kTrackKindDebug[static_cast<size_t>(value_)]); }

std::string_view ObjectKind::as_wire_str() const { return kObjectKindWire[static_cast<size_t>(value_)]; }

std::optional<ObjectKind> ObjectKind::from_name(std::string_view name) {
  for (size_t i = 0; i < kObjectKindWire.size(); ++i) {
    if (kObjectKindWire[i] == name) return ObjectKind(static_cast<Value>(i));
  }
  // Tried after the table; as_wire_str then gives "time-batch", so the older name is accepted but
  // not written back.
  if (name == "time-bucketed-batch") return ObjectKind(TimeBucketedBatch);
  return std::nullopt;
}

void ObjectKind::fmt_debug(Formatter& f) const { f.write(kObjectKindDebug[static_cast<size_t>(value_)]); }

std::string_view field_kind_as_str(FieldKindId kind) { return kFieldKindNames[static_cast<size_t>(kind)]; }

std::string ModalityParam::to_text() const {
  if (!key_) return std::string(value_);
  std::string s;
  s.reserve(key_->size() + 1 + value_.size());
  s.append(*key_).append(1, '=').append(value_);
  return s;
}

bool ModalityTag::is_builtin_class(std::string_view segment) { return builtin_class_index(segment) >= 0; }

Result<ModalityTag, ModalityTagError> ModalityTag::parse(std::string_view text) {
  using E = ModalityTagError;
  if (text.empty()) return std::unexpected(E::empty());
  // This limit also bounds segs below: n non-empty segments need at least n characters and n - 1
  // dots, so 256 bytes hold at most 128 segments, within the 129 slots.
  if (text.size() > kMaxLength) return std::unexpected(E::too_long(text.size(), kMaxLength));

  // Split at '.'; no allocation until the tag is known to be valid.
  std::array<std::string_view, kMaxSegments> segs;
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    std::string_view seg = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return std::unexpected(E::empty_segment());
    segs[n++] = seg;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  // Locate the class segment.
  size_t cls = 0;
  // The first segment alone decides the form: a built-in name puts the class at index 0, anything
  // else must open a namespace.
  const int8_t first_builtin = builtin_class_index(segs[0]);
  const bool user_defined = first_builtin < 0;
  if (user_defined) {
    bool found = false;
    // A class needs three segments before it, so the search starts at index 3. A built-in name met
    // here is taken as the class only for the checks below to refuse the tag.
    for (size_t i = 3; i < n; ++i) {
      if (is_builtin_class(segs[i])) {
        cls = i;
        found = true;
        break;
      }
      // The first key=value segment comes after class and encoding, so the class is two back: in
      // com.example.lab.lidar.pcd.dim=3 it is at index 5, which makes index 3, lidar, the class.
      // At index 3 there is no room for namespace, class and encoding before it.
      if (segs[i].find('=') != std::string_view::npos) {
        if (i == 3) return std::unexpected(E::ambiguous_namespace());
        cls = i - 2;
        found = true;
        break;
      }
    }
    if (!found) {
      // Without a parameter to go by, the last two segments are class and encoding. Three
      // namespace segments plus these two make five, as in com.example.lab.lidar.pcd, where the
      // class index is 3.
      if (n < 5) return std::unexpected(E::user_defined_requires_reverse_dns());
      cls = n - 2;
    }
    // Holds only when the first '=' is at index 4, which puts the class at index 2.
    if (cls < 3) return std::unexpected(E::user_defined_requires_reverse_dns());
  }

  // A lone "text" stops here, before segs[cls + 1] is read beyond the segments filled in.
  if (cls + 1 >= n) return std::unexpected(E::missing_encoding());
  const std::string_view class_seg = segs[cls];
  const std::string_view encoding_seg = segs[cls + 1];
  if (!is_word(class_seg)) return std::unexpected(E::invalid_segment(std::string(class_seg)));
  if (!is_word(encoding_seg)) return std::unexpected(E::invalid_segment(std::string(encoding_seg)));

  if (user_defined) {
    if (is_builtin_class(class_seg)) return std::unexpected(E::user_defined_uses_builtin_class(std::string(class_seg)));
    for (size_t i = 0; i < cls; ++i) {
      if (!is_word(segs[i])) return std::unexpected(E::invalid_segment(std::string(segs[i])));
    }
  }

  for (size_t i = cls + 2; i < n; ++i) {
    std::string_view seg = segs[i];
    // Splitting at the first '=' leaves "b=c" as the value of "a=b=c", which is_value refuses.
    // "k=" passes with an empty value, while "=v" fails for its empty key.
    size_t eq = seg.find('=');
    if (eq == std::string_view::npos) {
      if (!is_word(seg)) return std::unexpected(E::invalid_segment(std::string(seg)));
      continue;
    }
    std::string_view key = seg.substr(0, eq);
    std::string_view value = seg.substr(eq + 1);
    if (key.empty()) return std::unexpected(E::empty_param_key());
    if (!is_word(key)) return std::unexpected(E::invalid_segment(std::string(key)));
    if (!is_value(value)) return std::unexpected(E::invalid_param_value(std::string(value)));
  }

  // Valid: build the shared representation with views into its own copy.
  auto repr = std::make_shared<Repr>();
  // The views below hold raw pointers into this string, so they are taken after the assign and the
  // string must not change afterwards. Copies of the tag share this one Repr, so its address stays
  // the same.
  repr->text.assign(text);
  const char* base = repr->text.data();
  // Keeps a segment's offset and length but changes its base: in "text.utf8" the encoding starts
  // at offset 5, so its view becomes base + 5 with size 4.
  auto rebase = [&](std::string_view s) { return std::string_view(base + (s.data() - text.data()), s.size()); };
  repr->class_name = rebase(class_seg);
  repr->encoding = rebase(encoding_seg);
  repr->builtin_class = user_defined ? -1 : first_builtin;
  if (user_defined) {
    // cls is at least 3 here, so the list is never empty for a user-defined tag, which is what
    // is_user_defined tests.
    repr->namespace_segments.reserve(cls);
    for (size_t i = 0; i < cls; ++i) repr->namespace_segments.push_back(rebase(segs[i]));
  }
  if (n > cls + 2) repr->params.reserve(n - cls - 2);
  for (size_t i = cls + 2; i < n; ++i) {
    std::string_view seg = rebase(segs[i]);
    size_t eq = seg.find('=');
    repr->params.push_back(eq == std::string_view::npos
                               ? ModalityParam::bare(seg)
                               : ModalityParam::key_value(seg.substr(0, eq), seg.substr(eq + 1)));
  }
  return ModalityTag(std::move(repr));
}

std::optional<std::string_view> ModalityTag::param(std::string_view key) const {
  for (const auto& p : repr_->params) {
    // A bare word has no key and so equals no key asked for. parse accepts repeated keys, and the
    // first one wins.
    if (p.key() == key) return p.value();
  }
  return std::nullopt;
}

bool ModalityTag::has_flag(std::string_view word) const {
  for (const auto& p : repr_->params) {
    if (p.is_bare() && p.value() == word) return true;
  }
  return false;
}

// Compares the ends of the two lists and places UserDefined right after them, at 16. The order in
// between must be kept equal by hand, because family casts the index directly.
static_assert(static_cast<int8_t>(ModalityFamily::Description) == kDescription &&
              static_cast<size_t>(ModalityFamily::UserDefined) == ModalityTag::kBuiltinClassCount);

ModalityFamily ModalityTag::family() const {
  if (repr_->builtin_class < 0) return ModalityFamily::UserDefined;
  return static_cast<ModalityFamily>(repr_->builtin_class);
}

std::optional<TrackKind> ModalityTag::track_kind() const {
  switch (repr_->builtin_class) {
    case kVideo:
    case kAudio:
    case kImage:
    case kEmbedding: return TrackKind::Continuous;
    case kText:
    case kScene:
    case kSensor:
    case kScalar:
    case kTranscript:
    case kAnnotation: return TrackKind::Event;
    case kTitle:
    case kAuthor:
    case kSource:
    case kLicense:
    case kDescription: return TrackKind::Constant;
    case kArray:
      // An array names its track kind in the tag: array.f32.kind=event gives Event, and a missing
      // or unknown kind gives none.
      if (auto kind = param("kind")) return TrackKind::from_name(*kind);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<ObjectKind> ModalityTag::object_kind() const {
  switch (repr_->builtin_class) {
    case kVideo:
    case kAudio:
    case kImage: return ObjectKind::Fragment;
    case kTitle:
    case kAuthor:
    case kSource:
    case kLicense:
    case kDescription: return ObjectKind::Constant;
    case kScalar: return ObjectKind::ScalarBucket;
    case kScene:
    case kSensor:
    case kTranscript:
    // Only the presence of the key counts: bucket=10 and bucket=20 give the same kind, and a bare
    // word "bucket" does not match.
    case kAnnotation: return param("bucket") ? ObjectKind::TimeBucketedBatch : ObjectKind::Unbucketed;
    case kEmbedding:
      // graph is tested first, so a tag with both flags is a GraphPage;
      // embedding.f32.dim=512.bucketed has only the second flag and gives SpatialBucket.
      if (has_flag("graph")) return ObjectKind::GraphPage;
      if (is_bucketed()) return ObjectKind::SpatialBucket;
      return ObjectKind::Unbucketed;
    case kArray: {
      // Without a storage key the optional is empty, equals none of the names and ends in nullopt.
      // The value is spelled "time_batch" because parse refuses '-' in values, unlike the wire
      // name "time-batch".
      auto storage = param("storage");
      if (storage == "constant") return ObjectKind::Constant;
      if (storage == "unbucketed") return ObjectKind::Unbucketed;
      if (storage == "time_batch") return ObjectKind::TimeBucketedBatch;
      return std::nullopt;
    }
    default:  // text, and user-defined tags
      return std::nullopt;
  }
}

KELVORA_ERROR_FAMILY_DEFAULTS(ModalityTagError)
ModalityTagError ModalityTagError::empty() { return ModalityTagError(Kind::Empty); }
ModalityTagError ModalityTagError::empty_segment() { return ModalityTagError(Kind::EmptySegment); }
ModalityTagError ModalityTagError::too_long(uint64_t len, uint64_t max) { return ModalityTagError(TooLong{len, max}); }
ModalityTagError ModalityTagError::invalid_segment(std::string segment) {
  return ModalityTagError(InvalidSegment{std::move(segment)});
}
ModalityTagError ModalityTagError::empty_param_key() { return ModalityTagError(Kind::EmptyParamKey); }
ModalityTagError ModalityTagError::invalid_param_value(std::string value) {
  return ModalityTagError(InvalidParamValue{std::move(value)});
}
ModalityTagError ModalityTagError::missing_encoding() { return ModalityTagError(Kind::MissingEncoding); }
ModalityTagError ModalityTagError::user_defined_requires_reverse_dns() {
  return ModalityTagError(Kind::UserDefinedRequiresReverseDns);
}
ModalityTagError ModalityTagError::user_defined_uses_builtin_class(std::string class_name) {
  return ModalityTagError(UserDefinedUsesBuiltinClass{std::move(class_name)});
}
ModalityTagError ModalityTagError::ambiguous_namespace() { return ModalityTagError(Kind::AmbiguousNamespace); }

}  // namespace kelvora
