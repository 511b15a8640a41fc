// ObjectKey: the typed identity of one stored object, and its store path.
// Keys are built only from typed values (addresses, a parsed ModalityTag, a
// TimeAnchor, a SpatialKey, a checked RefName), so no path can be made from
// unchecked text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/address.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/spatial_key.h"
#include "core/time.h"

namespace kelvora {

// A kind together with the payload that fits it. The constructor is private and there is no
// default one, so a new key comes from a factory below, which picks both halves. Accessors and
// path code rely on that pairing: Ref and FederationRef hold Named, the kinds with a track's
// timeline and modality hold PerTrack, the rest Global.
class ObjectKey {
 public:
  // The values index kKindText in object_key.cpp, so order matters. A new kind needs its text at
  // the same position, a larger kKindCount, a factory, and an entry in has_cell or has_time if its
  // path has such a segment.
  enum class Kind : uint8_t {
    Genesis,
    Manifest,
    FederationManifest,
    // Stands among the global kinds but holds a Named payload, so the payload cannot be told from
    // a range of enum values.
    FederationRef,
    ManifestIndex,
    SpatialIndex,
    ScalarIndex,
    VectorCompressor,
    GraphIndex,
    BackfillDecidedSet,
    EntityKeyIndex,
    GeometryItem,
    GeometryData,
    GeometryPage,
    Ref,
    Tombstones,
    Track,
    TrackIndexPage,
    VideoItem,
    Playlist,
    VideoItemKeyIndex,
    Init,
    Vectors,
    Bucket,
    Items,
    GraphPage,
    TextIndex,
    HotShard,
    // From here on the kind word is empty, and only the cell and time segments tell the paths
    // apart.
    Fragment,
    SpatialBucket,
    TimedSpatialBucket,
    TimeBatch,
    ConstantValue,
  };
  // One more than the last enumerator, ConstantValue, which is 32. It sizes kKindText, where a
  // missing text would become an empty one without a compile error.
  static constexpr size_t kKindCount = 33;

  // Global objects: "<prefix>/<hash>".
  static ObjectKey genesis(const Multihash& h) { return global(Kind::Genesis, h); }
  static ObjectKey manifest(const Multihash& h) { return global(Kind::Manifest, h); }
  static ObjectKey federation_manifest(const Multihash& h) { return global(Kind::FederationManifest, h); }
  // The prefix is "manifests/index/", so these paths also begin with the "manifests/" of
  // manifest().
  static ObjectKey manifest_index(const Multihash& h) { return global(Kind::ManifestIndex, h); }
  static ObjectKey spatial_index(const Multihash& h) { return global(Kind::SpatialIndex, h); }
  static ObjectKey scalar_index(const Multihash& h) { return global(Kind::ScalarIndex, h); }
  static ObjectKey vector_compressor(const Multihash& h) { return global(Kind::VectorCompressor, h); }
  static ObjectKey graph_index(const Multihash& h) { return global(Kind::GraphIndex, h); }
  static ObjectKey backfill_decided_set(const Multihash& h) { return global(Kind::BackfillDecidedSet, h); }
  static ObjectKey entity_key_index(const Multihash& h) { return global(Kind::EntityKeyIndex, h); }
  static ObjectKey geometry_item(const Multihash& h) { return global(Kind::GeometryItem, h); }
  static ObjectKey geometry_data(const Multihash& h) { return global(Kind::GeometryData, h); }
  static ObjectKey geometry_page(const Multihash& h) { return global(Kind::GeometryPage, h); }
  static ObjectKey tombstones(const Multihash& h) { return global(Kind::Tombstones, h); }

  // Refs: "refs/<name>" and "federation-refs/<name>".
  static ObjectKey ref(RefName name) { return ObjectKey(Kind::Ref, Named{std::move(name)}); }
  // With the same name, this key and ref() differ in kind and in path: "federation-refs/main"
  // against "refs/main".
  static ObjectKey federation_ref(RefName name) { return ObjectKey(Kind::FederationRef, Named{std::move(name)}); }

  // Per-Track objects: "<timeline>/<modality>/<kind word>/<hash>".
  static ObjectKey track(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    // The modality is taken by value and moved on, so a caller that passes a temporary pays for no
    // copy. The cell and time keep the defaults of per_track.
    return per_track(Kind::Track, timeline, std::move(modality), h);
  }
  static ObjectKey track_index_page(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::TrackIndexPage, timeline, std::move(modality), h);
  }
  static ObjectKey video_item(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::VideoItem, timeline, std::move(modality), h);
  }
  static ObjectKey playlist(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::Playlist, timeline, std::move(modality), h);
  }
  static ObjectKey video_item_key_index(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::VideoItemKeyIndex, timeline, std::move(modality), h);
  }
  static ObjectKey init(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::Init, timeline, std::move(modality), h);
  }
  static ObjectKey vectors(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::Vectors, timeline, std::move(modality), h);
  }
  static ObjectKey bucket(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::Bucket, timeline, std::move(modality), h);
  }
  static ObjectKey items(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::Items, timeline, std::move(modality), h);
  }
  static ObjectKey graph_page(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::GraphPage, timeline, std::move(modality), h);
  }
  static ObjectKey text_index(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::TextIndex, timeline, std::move(modality), h);
  }
  static ObjectKey hot_shard(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::HotShard, timeline, std::move(modality), h);
  }
  // "<timeline>/<modality>/<start, 16 hex digits>/<hash>"
  static ObjectKey fragment(const Multihash& timeline, ModalityTag modality, TimeAnchor start, const Multihash& h) {
    // The empty cell only fills its place so that `start` lands in the time parameter.
    return per_track(Kind::Fragment, timeline, std::move(modality), h, {}, start);
  }
  // "<timeline>/<modality>/<cell base2>/<hash>"
  static ObjectKey spatial_bucket(const Multihash& timeline, ModalityTag modality, SpatialKey cell,
                                  const Multihash& h) {
    // The 0 is not written to the path; it equals the default, so two such keys differ only in the
    // parts the caller gave.
    return per_track(Kind::SpatialBucket, timeline, std::move(modality), h, std::move(cell), 0);
  }
  // "<timeline>/<modality>/<cell base2>/<time bucket, 16 hex digits>/<hash>"
  static ObjectKey timed_spatial_bucket(const Multihash& timeline, ModalityTag modality, SpatialKey cell,
                                        TimeAnchor time_bucket, const Multihash& h) {
    return per_track(Kind::TimedSpatialBucket, timeline, std::move(modality), h, std::move(cell), time_bucket);
  }
  // "<timeline>/<modality>/<time bucket, 16 hex digits>/<hash>"
  static ObjectKey time_batch(const Multihash& timeline, ModalityTag modality, TimeAnchor time_bucket,
                              const Multihash& h) {
    // The path has the same shape as a Fragment's. With equal timeline, modality, time and hash
    // the two texts are identical, yet the keys compare unequal because their kinds differ.
    return per_track(Kind::TimeBatch, timeline, std::move(modality), h, {}, time_bucket);
  }
  // "<timeline>/<modality>/<hash>": the value object of a Constant Track.
  static ObjectKey constant_value(const Multihash& timeline, ModalityTag modality, const Multihash& h) {
    return per_track(Kind::ConstantValue, timeline, std::move(modality), h);
  }

  Kind kind() const { return kind_; }

  // The content address the key names; none for Ref and FederationRef.
  std::optional<Multihash> address() const;
  // Per-Track keys only.
  std::optional<Multihash> timeline() const;
  // Null for other kinds. The pointer, like those from cell() and ref_name(), leads into this key
  // and must not be used after the key is destroyed or assigned to.
  const ModalityTag* modality() const;
  // Fragment (its start), TimeBatch and TimedSpatialBucket (the time bucket).
  std::optional<TimeAnchor> time() const;
  // SpatialBucket and TimedSpatialBucket.
  const SpatialKey* cell() const;
  // Ref and FederationRef.
  const RefName* ref_name() const;

  // The store key. Cannot fail; makes one allocation of exactly the path's
  // length (none when the path fits the string's inline buffer).
  std::string to_path() const;
  // The exact length of to_path().
  size_t path_length() const;

  // Compares the kind, then the payload with all its fields, including a cell or time the kind
  // does not use. Those hold the same defaults in every such key, so they do not disturb the
  // result.
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;

 private:
  struct Global {
    Multihash hash;
    friend bool operator==(const Global&, const Global&) = default;
  };
  struct Named {
    RefName name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  // One struct serves all per-Track kinds, so the kind alone says whether `cell` and `time` are
  // meaningful.
  struct PerTrack {
    Multihash timeline;
    ModalityTag modality;
    Multihash hash;
    SpatialKey cell;  // SpatialBucket, TimedSpatialBucket
    // 0 for the other kinds, but also a value a caller may pass, so it cannot serve as a sign of
    // absence.
    TimeAnchor time;  // Fragment, TimeBatch, TimedSpatialBucket
    friend bool operator==(const PerTrack&, const PerTrack&) = default;
  };
  using Payload = std::variant<Global, Named, PerTrack>;

  // Does not check that the payload suits the kind; the factories see to it. A Fragment built with
  // a Global payload would make time() throw std::bad_variant_access.
  ObjectKey(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static ObjectKey global(Kind kind, const Multihash& h) { return ObjectKey(kind, Global{h}); }
  static ObjectKey per_track(Kind kind, const Multihash& timeline, ModalityTag modality, const Multihash& h,
                             SpatialKey cell = {}, TimeAnchor time = 0) {
    // The initializers follow the order in which PerTrack declares its fields. `timeline` and `h`
    // have the same type, so swapping them would compile and yield a wrong path.
    return ObjectKey(kind, PerTrack{timeline, std::move(modality), h, std::move(cell), time});
  }

  // Writes the path_length() characters of the path at `p`; returns the end.
  char* render(char* p) const;

  // Selects the path text and the optional segments, and tells apart kinds that share a payload
  // type.
  Kind kind_;
  Payload payload_;
};

}  // namespace kelvora
