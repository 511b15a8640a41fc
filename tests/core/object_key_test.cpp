/*
 * Checks how object keys turn into storage paths, and what can be read back from a key. The
 * helpers parse fixed texts into addresses, tags, names and cells, the ObjectKey factories combine
 * those into keys, and to_path is compared with the expected string. Paths come in two main
 * shapes: a fixed prefix followed by an address or ref name, and timeline/modality followed by an
 * optional middle part and the address. Other tests cover the exact size of the path's buffer,
 * equality between keys, and the refusal of bad names before a key can be built.
 */
#include "core/object_key.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {
namespace object_key_test {

// BLAKE3 addresses of "timeline" and "object".
constexpr std::string_view kT = "d3of25udgibgwdjkxllbtxuxtowik63lyqjj46zf2vzq2ja6cj7qu";
constexpr std::string_view kH = "d3fvgnng4kyx7bukcof4ygeeexlegplmeveznfcvzy3bl6wb7mpn4";
constexpr std::string_view kTag = "embedding.f32.dim=512.bucketed";

// The helpers below take the parsed value with value(), which throws when there is none, so a
// mistyped literal fails the test that uses it instead of producing a wrong key.
Multihash timeline() { return Multihash::parse_base32(kT).value(); }
Multihash hash() { return Multihash::parse_base32(kH).value(); }
ModalityTag tag() { return ModalityTag::parse(kTag).value(); }
RefName ref_name_of(std::string_view name) { return RefName::parse(name).value(); }
SpatialKey cell(std::string_view bits) { return SpatialKey::from_base2(bits).value(); }

// Appends piece by piece, since string_view has no + for joining two views before C++26.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Keeps empty segments, so that the callers can detect them: "a//b" gives "a", "" and "b", and a
// trailing slash gives an empty last element. The results are views into the argument, whose
// characters must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

TEST(ObjectKey, LayoutOfEveryKind) {
  using K = ObjectKey::Kind;
  const auto t = timeline();
  const auto h = hash();
  const auto m = tag();
  struct Case {
    ObjectKey key;
    K kind;
    std::string path;
  };
  // One row per kind, in the order the enum declares them; a new kind needs its row at the
  // matching place. Times are written as 16 hex digits, so 255 becomes 00000000000000ff, and cells
  // as their bits. TimedSpatialBucket puts the cell before the time.
  const Case cases[] = {
      {ObjectKey::genesis(h), K::Genesis, cat({"genesis/", kH})},
      {ObjectKey::manifest(h), K::Manifest, cat({"manifests/", kH})},
      {ObjectKey::federation_manifest(h), K::FederationManifest, cat({"federation-manifests/", kH})},
      {ObjectKey::federation_ref(ref_name_of("peer/main")), K::FederationRef, "federation-refs/peer/main"},
      {ObjectKey::manifest_index(h), K::ManifestIndex, cat({"manifests/index/", kH})},
      {ObjectKey::spatial_index(h), K::SpatialIndex, cat({"spatial-index/", kH})},
      {ObjectKey::scalar_index(h), K::ScalarIndex, cat({"scalar-index/", kH})},
      {ObjectKey::vector_compressor(h), K::VectorCompressor, cat({"vector-compressor/", kH})},
      {ObjectKey::graph_index(h), K::GraphIndex, cat({"graph-index/", kH})},
      {ObjectKey::backfill_decided_set(h), K::BackfillDecidedSet, cat({"backfill-decided-set/", kH})},
      {ObjectKey::entity_key_index(h), K::EntityKeyIndex, cat({"entity-key-index/", kH})},
      {ObjectKey::geometry_item(h), K::GeometryItem, cat({"geometry-item/", kH})},
      {ObjectKey::geometry_data(h), K::GeometryData, cat({"geometry-data/", kH})},
      {ObjectKey::geometry_page(h), K::GeometryPage, cat({"geometry-page/", kH})},
      {ObjectKey::ref(ref_name_of("datasets/cars@rc1")), K::Ref, "refs/datasets/cars@rc1"},
      {ObjectKey::tombstones(h), K::Tombstones, cat({"tombstones/", kH})},
      {ObjectKey::track(t, m, h), K::Track, cat({kT, "/", kTag, "/track/", kH})},
      {ObjectKey::track_index_page(t, m, h), K::TrackIndexPage, cat({kT, "/", kTag, "/index/", kH})},
      {ObjectKey::video_item(t, m, h), K::VideoItem, cat({kT, "/", kTag, "/video-item/", kH})},
      {ObjectKey::playlist(t, m, h), K::Playlist, cat({kT, "/", kTag, "/playlist/", kH})},
      {ObjectKey::video_item_key_index(t, m, h), K::VideoItemKeyIndex,
       cat({kT, "/", kTag, "/video-item-key-index/", kH})},
      {ObjectKey::init(t, m, h), K::Init, cat({kT, "/", kTag, "/init/", kH})},
      {ObjectKey::vectors(t, m, h), K::Vectors, cat({kT, "/", kTag, "/vectors/", kH})},
      {ObjectKey::bucket(t, m, h), K::Bucket, cat({kT, "/", kTag, "/bucket/", kH})},
      {ObjectKey::items(t, m, h), K::Items, cat({kT, "/", kTag, "/items/", kH})},
      {ObjectKey::graph_page(t, m, h), K::GraphPage, cat({kT, "/", kTag, "/graph-page/", kH})},
      {ObjectKey::text_index(t, m, h), K::TextIndex, cat({kT, "/", kTag, "/text-index/", kH})},
      {ObjectKey::hot_shard(t, m, h), K::HotShard, cat({kT, "/", kTag, "/hot-shard/", kH})},
      {ObjectKey::fragment(t, m, 255, h), K::Fragment, cat({kT, "/", kTag, "/00000000000000ff/", kH})},
      {ObjectKey::spatial_bucket(t, m, cell("101"), h), K::SpatialBucket, cat({kT, "/", kTag, "/101/", kH})},
      {ObjectKey::timed_spatial_bucket(t, m, cell("0110"), 0x1234, h), K::TimedSpatialBucket,
       cat({kT, "/", kTag, "/0110/0000000000001234/", kH})},
      {ObjectKey::time_batch(t, m, 255, h), K::TimeBatch, cat({kT, "/", kTag, "/00000000000000ff/", kH})},
      {ObjectKey::constant_value(t, m, h), K::ConstantValue, cat({kT, "/", kTag, "/", kH})},
  };
  // Together with the index check in the loop, this proves that each kind appears exactly once. A
  // kind added without a row stops the test here.
  ASSERT_EQ(std::size(cases), ObjectKey::kKindCount);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(static_cast<size_t>(c.kind), i);  // declaration order
    EXPECT_EQ(c.key.kind(), c.kind);
    const std::string path = c.key.to_path();
    EXPECT_EQ(path, c.path);
    // path_length must agree with the string really built; a wrong length would also spoil the
    // exact buffer checked next.
    EXPECT_EQ(c.key.path_length(), path.size());
    // One buffer of exactly the path's size.
    EXPECT_EQ(path.capacity(), path.size());
    // An empty segment, "." or ".." would make a file system resolve the path to some other place
    // than the key names.
    for (auto s : split(path)) {
      EXPECT_FALSE(s.empty());
      EXPECT_NE(s, ".");
      EXPECT_NE(s, "..");
    }
  }
}

// Starts at a one-character name, whose path "refs/a" is just 6 characters, and so reaches strings
// shorter than those in the layout table.
TEST(ObjectKey, RefPathsOfEveryLengthGetAnExactBuffer) {
  // An empty string's capacity is the inline size of the standard library in use, which differs
  // between libraries.
  const size_t inline_capacity = std::string().capacity();
  for (size_t n = 1; n <= ref_name::kMaxLength; ++n) {
    std::string name;
    // Puts a slash at index 63, 127 and so on, which splits long names into segments of 63
    // letters.
    for (size_t i = 0; i < n; ++i) name += i % 64 == 63 ? '/' : 'a';
    // Lengths such as 64 and 128 would end in that slash and leave an empty last segment, so the
    // slash is swapped for a letter. At 64 the name becomes 63 times 'a' and a 'b'.
    if (name.back() == '/') name.back() = 'b';
    std::string path = ObjectKey::ref(ref_name_of(name)).to_path();
    ASSERT_EQ(path, "refs/" + name);
    // Short paths live in the string's inline buffer; longer ones in one
    // buffer of exactly their size.
    ASSERT_EQ(path.capacity(), std::max(path.size(), inline_capacity)) << n;
  }
}

TEST(ObjectKey, TimeSegment) {
  struct Case {
    TimeAnchor t;
    std::string_view text;
  };
  // Sixteen hex digits are just enough for 64 bits, so the largest value fills the segment and
  // smaller ones are padded with zeros. The fixed width makes paths sort by time as text.
  const Case cases[] = {
      {0, "0000000000000000"},
      {255, "00000000000000ff"},
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectKey::fragment(timeline(), tag(), c.t, hash()).to_path(), cat({kT, "/", kTag, "/", c.text, "/", kH}));
    EXPECT_EQ(ObjectKey::time_batch(timeline(), tag(), c.t, hash()).to_path(),
              cat({kT, "/", kTag, "/", c.text, "/", kH}));
  }
}

TEST(ObjectKey, FieldsAndEquality) {
  const auto t = timeline();
  const auto h = hash();
  // Built from a timeline, modality, cell, time and address at once, so one key can exercise all
  // those accessors.
  const auto key = ObjectKey::timed_spatial_bucket(t, tag(), cell("10"), 7, h);
  EXPECT_EQ(key.address(), h);
  EXPECT_EQ(key.timeline(), t);
  // modality, cell and ref_name return pointers that are null when the kind has no such field. The
  // assertion stops the test before the next line dereferences one.
  ASSERT_NE(key.modality(), nullptr);
  EXPECT_EQ(key.modality()->text(), kTag);
  EXPECT_EQ(key.time(), 7u);
  ASSERT_NE(key.cell(), nullptr);
  EXPECT_EQ(key.cell()->to_base2(), "10");
  EXPECT_EQ(key.ref_name(), nullptr);

  const auto frag = ObjectKey::fragment(t, tag(), 9, h);
  EXPECT_EQ(frag.time(), 9u);
  EXPECT_EQ(frag.cell(), nullptr);
  // Shares timeline, modality and address with a fragment but has no time, which must show as
  // nullopt and not as 0.
  EXPECT_EQ(ObjectKey::track(t, tag(), h).time(), std::nullopt);

  const auto r = ObjectKey::ref(ref_name_of("main"));
  // A ref is found by name, so a key for one has no address, timeline or modality.
  EXPECT_EQ(r.address(), std::nullopt);
  EXPECT_EQ(r.timeline(), std::nullopt);
  EXPECT_EQ(r.modality(), nullptr);
  ASSERT_NE(r.ref_name(), nullptr);
  EXPECT_EQ(r.ref_name()->as_str(), "main");
  EXPECT_EQ(ObjectKey::manifest(h).address(), h);

  // Fragment and TimeBatch render alike but stay distinct keys.
  EXPECT_EQ(frag.to_path(), ObjectKey::time_batch(t, tag(), 9, h).to_path());
  // Equality must look at the kind and not just at the fields or the path, which are the same for
  // these two.
  EXPECT_NE(frag, ObjectKey::time_batch(t, tag(), 9, h));
  EXPECT_EQ(frag, ObjectKey::fragment(t, tag(), 9, h));
  EXPECT_NE(frag, ObjectKey::fragment(t, tag(), 10, h));
  // The same name under a different kind is another key, here with another path too: refs/main and
  // federation-refs/main.
  EXPECT_NE(ObjectKey::ref(ref_name_of("main")), ObjectKey::federation_ref(ref_name_of("main")));
}

TEST(ObjectKey, ModalityAndRefNamesAreCheckedBeforeTheyReachAPath) {
  // Keys take only parsed tags and checked names; hostile input fails at
  // parsing, before any key exists.
  for (std::string_view name : {"../../etc/passwd", "a/../b", "..", ".", "/abs", "a//b", "A"}) {
    // Besides the path tricks, the list has a leading slash, an empty segment and an upper-case
    // letter, each of which must be refused.
    EXPECT_FALSE(RefName::parse(name).has_value()) << name;
  }
  // A slash is refused at the start, in the middle and at the end of a tag, since it would add a
  // segment to the path.
  for (std::string_view modality : {"video.h264/../x", "../video.h264", "video.h264.a/b", "video./"}) {
    EXPECT_FALSE(ModalityTag::parse(modality).has_value()) << modality;
  }
  // A modality is one path segment whatever its parameters.
  auto m = ModalityTag::parse("com.example.lab.lidar.pcd.v=2.fast").value();
  const std::string path = ObjectKey::track(timeline(), m, hash()).to_path();
  auto parts = split(path);
  // Timeline, modality, "track" and address. The dots and '=' in the tag must not split it, so the
  // whole text comes back as the second segment.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "com.example.lab.lidar.pcd.v=2.fast");
}

}  // namespace object_key_test
}  // namespace kelvora
