// Track objects. The first input byte picks the Object kind the registry
// resolved the Track's modality to; the rest is the object.
#include "fuzz_util.h"
#include "protocol/track/track.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Decodes a Track under a kind chosen by the first byte, then encodes and decodes it again under
// that same kind. The remainder keeps any byte within the known kinds, and a seed's prefix,
// already below the count, maps back to the kind it was written from.
ObjectKind kind_of(uint8_t b) { return ObjectKind(static_cast<ObjectKind::Value>(b % ObjectKind::kCount)); }

// Puts the selector byte in front of an encoded Track, the layout the fuzz target takes apart.
Seed with_kind(ObjectKind kind, Seed bytes) {
  bytes.insert(bytes.begin(), static_cast<uint8_t>(ObjectKind::Value(kind)));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no kind to pick; a single byte is enough and leaves an empty
  // object to decode.
  if (size == 0) return 0;
  const ObjectKind kind = kind_of(data[0]);
  auto track = Track::decode(view(data + 1, size - 1), kind);
  if (!track) return 0;
  accepted();
  auto bytes = track->encode_with_init_segment(kind);
  // The encoder may refuse a Track that decoded, and that is not treated as a failure; only bytes
  // it does write must read back equal.
  if (!bytes) return 0;
  auto again = Track::decode(*bytes, kind);
  KV_FUZZ_CHECK(again.has_value() && *again == *track);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // Encodes one Track and prefixes its kind, using the same kind for both so that the seed decodes
  // as it was written. Tracks without an init hash leave the last argument out.
  auto track = [](std::string modality, ObjectIndex index, ObjectKind kind, std::optional<Multihash> init = {}) {
    const Track t{std::move(modality), hash_of("timeline"), 100, 200, std::move(index), init};
    return with_kind(kind, must(t.encode_with_init_segment(kind), "track"));
  };
  // The largest 64-bit value, 2^64 - 1, so that the seeds reach the top of the integer range.
  const uint64_t kMax = ~uint64_t{0};
  // The seeds cover the forms an index can take here: entry lists of several types, a constant,
  // paged and B-tree references, and a hot overlay.
  return {
      track("video.h264",
            TrackEntries(std::vector<FragmentEntry>{{100, 110, 7, hash_of("1"), false, std::nullopt},
                                                    {110, 150, 8, hash_of("2"), true, std::nullopt},
                                                    {150, 151, 9, hash_of("3"), false, 4096}}),
            ObjectKind::Fragment, hash_of("init")),
      track("embedding.f32.dim=512.bucketed",
            TrackEntries(std::vector<SpatialBucketEntry>{
                {must(SpatialKey::from_base2("01"), "key"), 100, 120, 64, hash_of("1"), std::nullopt, std::nullopt},
                {must(SpatialKey::from_base2("1"), "key"), 105, 300, 2, hash_of("3"), 3, hash_of("4")}}),
            ObjectKind::SpatialBucket),
      track("com.example.lab.lidar.raw",
            TrackEntries(std::vector<TimeBatchEntry>{{1, 2, 3, hash_of("1")}, {5, kMax, 0, hash_of("2")}}),
            ObjectKind::TimeBucketedBatch),
      track("com.example.lab.lidar.raw",
            TrackEntries(std::vector<UnbucketedEntry>{{hash_of("1"), 0}, {hash_of("2"), kMax}}),
            ObjectKind::Unbucketed),
      track("com.example.lab.lidar.raw", TrackEntries::constant(hash_of("1")), ObjectKind::Constant),
      track("scalar.i64",
            TrackEntries(std::vector<ScalarBucketEntry>{
                {{}, 1, 2, hash_of("1"), std::nullopt, std::nullopt},
                {Bytes::copy_from(std::vector<uint8_t>{0, 1, 2}), 2, 9, hash_of("2"), 0, UINT32_MAX}}),
            ObjectKind::ScalarBucket),
      track("com.example.lab.lidar.raw", PagedReference{hash_of("1"), 3, 40, 2, 8}, ObjectKind::Fragment),
      track("scalar.i64", ScalarBTreeReference{hash_of("1"), 3, kMax, 2}, ObjectKind::ScalarBucket),
      track("scalar.i64", ObjectIndex::HotOverlay{hash_of("1"), hash_of("2")}, ObjectKind::ScalarBucket, hash_of("3")),
  };
}
