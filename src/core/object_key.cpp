/*
 * Answers which parts an ObjectKey carries and writes its store path. The accessors look at the
 * payload, or at the kind where the payload alone cannot tell, and yield nothing when the part is
 * absent. The path is made in two passes: path_length computes the size and render writes the
 * characters, while to_path joins them and panics when they disagree. Both passes take their
 * choices from the same table and predicates, so a change to the layout has to be made in both.
 */
#include "core/object_key.h"

#include <array>
#include <cstring>
#include <string_view>

#include "core/panic.h"

namespace kelvora {

namespace {

// Per kind: for global and ref keys the path prefix (with its '/'), for
// per-Track keys the kind word (empty where the path has none).
constexpr std::array<std::string_view, ObjectKey::kKindCount> kKindText = {
    "genesis/",               // Genesis
    "manifests/",             // Manifest
    "federation-manifests/",  // FederationManifest
    "federation-refs/",       // FederationRef
    "manifests/index/",       // ManifestIndex
    "spatial-index/",         // SpatialIndex
    "scalar-index/",          // ScalarIndex
    "vector-compressor/",     // VectorCompressor
    "graph-index/",           // GraphIndex
    "backfill-decided-set/",  // BackfillDecidedSet
    "entity-key-index/",      // EntityKeyIndex
    "geometry-item/",         // GeometryItem
    "geometry-data/",         // GeometryData
    "geometry-page/",         // GeometryPage
    "refs/",                  // Ref
    "tombstones/",            // Tombstones
    "track",                  // Track
    "index",                  // TrackIndexPage
    "video-item",             // VideoItem
    "playlist",               // Playlist
    "video-item-key-index",   // VideoItemKeyIndex
    "init",                   // Init
    "vectors",                // Vectors
    "bucket",                 // Bucket
    "items",                  // Items
    "graph-page",             // GraphPage
    "text-index",             // TextIndex
    "hot-shard",              // HotShard
    "",                       // Fragment
    "",                       // SpatialBucket
    "",                       // TimedSpatialBucket
    "",                       // TimeBatch
    "",                       // ConstantValue
};

// The kind's number is the index, so the table has to stay in the order of the enum:
// TrackIndexPage is 17 and reads "index".
constexpr std::string_view kind_text(ObjectKey::Kind kind) { return kKindText[static_cast<size_t>(kind)]; }

constexpr bool has_cell(ObjectKey::Kind kind) {
  return kind == ObjectKey::Kind::SpatialBucket || kind == ObjectKey::Kind::TimedSpatialBucket;
}

// A kind listed here or in has_cell must be built with a PerTrack payload: time() and cell() then
// call std::get on it, which throws for another payload.
constexpr bool has_time(ObjectKey::Kind kind) {
  return kind == ObjectKey::Kind::Fragment || kind == ObjectKey::Kind::TimeBatch ||
         kind == ObjectKey::Kind::TimedSpatialBucket;
}

constexpr size_t kHashLen = Multihash::kTextLength;

// Adds no terminator and checks no bounds; the caller provides the room and continues at the
// returned position.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

std::optional<Multihash> ObjectKey::address() const {
  if (const auto* g = std::get_if<Global>(&payload_)) return g->hash;
  if (const auto* t = std::get_if<PerTrack>(&payload_)) return t->hash;
  return std::nullopt;
}

std::optional<Multihash> ObjectKey::timeline() const {
  if (const auto* t = std::get_if<PerTrack>(&payload_)) return t->timeline;
  return std::nullopt;
}

const ModalityTag* ObjectKey::modality() const {
  if (const auto* t = std::get_if<PerTrack>(&payload_)) return &t->modality;
  return nullptr;
}

// Every PerTrack has a time field, so the kind decides whether it means anything: a Fragment
// starting at 0 yields 0, a Track yields none.
std::optional<TimeAnchor> ObjectKey::time() const {
  if (!has_time(kind_)) return std::nullopt;
  return std::get<PerTrack>(payload_).time;
}

const SpatialKey* ObjectKey::cell() const {
  if (!has_cell(kind_)) return nullptr;
  return &std::get<PerTrack>(payload_).cell;
}

const RefName* ObjectKey::ref_name() const {
  if (const auto* n = std::get_if<Named>(&payload_)) return &n->name;
  return nullptr;
}

size_t ObjectKey::path_length() const {
  const std::string_view text = kind_text(kind_);
  if (std::holds_alternative<Global>(payload_)) return text.size() + kHashLen;
  if (const auto* n = std::get_if<Named>(&payload_)) return text.size() + n->name.size();
  const auto& t = std::get<PerTrack>(payload_);
  // The parts shared by all per-Track paths: 53 + 1 + m + 1 + 53 = 108 + m for a modality of m
  // characters. A Track adds "track" and its slash, giving 114 + m.
  size_t len = kHashLen + 1 + t.modality.size() + 1 + kHashLen;
  if (!text.empty()) len += text.size() + 1;
  if (has_cell(kind_)) len += t.cell.size() + 1;
  if (has_time(kind_)) len += time_anchor::kTextLength + 1;
  return len;
}

char* ObjectKey::render(char* p) const {
  const std::string_view text = kind_text(kind_);
  if (const auto* g = std::get_if<Global>(&payload_)) {
    p = put(p, text);
    g->hash.write_base32(p);
    return p + kHashLen;
  }
  if (const auto* n = std::get_if<Named>(&payload_)) {
    p = put(p, text);
    return put(p, n->name.as_str());
  }
  const auto& t = std::get<PerTrack>(payload_);
  t.timeline.write_base32(p);
  p += kHashLen;
  *p++ = '/';
  p = put(p, t.modality.text());
  *p++ = '/';
  if (!text.empty()) {
    p = put(p, text);
    *p++ = '/';
  }
  if (has_cell(kind_)) {
    t.cell.write_base2(p);
    p += t.cell.size();
    *p++ = '/';
  }
  if (has_time(kind_)) {
    time_anchor::write_text(t.time, p);
    p += time_anchor::kTextLength;
    *p++ = '/';
  }
  t.hash.write_base32(p);
  return p + kHashLen;
}

std::string ObjectKey::to_path() const {
  const size_t len = path_length();
  size_t rendered = 0;
  // Returns `n`, the final size resize_and_overwrite expects, and keeps the real count in
  // `rendered`. The comparison waits until after the call because that callback must not throw,
  // and panic does.
  auto fill = [&](char* buf, size_t n) {
    rendered = static_cast<size_t>(render(buf) - buf);
    return n;
  };
  // With libstdc++'s inline capacity of 15, lengths 16 to 29 take the second branch: "refs/" and a
  // 15-character name make 20, which growth would round up to 30. A path with a hash is longer
  // than that and takes the first.
  std::string out;
  // Growing an empty string allocates exactly `len` unless the library
  // rounds the growth up (libstdc++ doubles the inline capacity for lengths
  // just above it); those short paths take the sized constructor, which is
  // exact, and are then overwritten.
  if (len <= out.capacity() || len >= 2 * out.capacity()) {
    out.resize_and_overwrite(len, fill);
  } else {
    out = std::string(len, '\0');
    fill(out.data(), len);
  }
  if (rendered != len) panic("ObjectKey::to_path: rendered length differs from the computed length");
  return out;
}

}  // namespace kelvora
