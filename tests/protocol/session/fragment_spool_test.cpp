/*
 * Tests the decoding of Fragment Tracks from spool files, and the reader for a single fragment
 * entry. A fixture writes encoded bytes to a temporary file and wraps them in a FragmentSpool with
 * a resolved entry, a time window and a cache. The length picks the path: up to kLimit the whole
 * Track is checked against its address, decoded and cached; beyond it the Track is read as a
 * stream, entries outside the window are dropped and nothing is cached. Helpers build Tracks on
 * either side of that limit, and the tests compare results, error texts and cache contents.
 */
#include "protocol/session/fragment_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/session/session.h"
#include "support/lineage_fixture.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace fragment_spool_test {

using test::hash_of;

constexpr std::string_view kModality = "video.h264";
constexpr uint64_t kLimit = track::kSpoolInMemoryLimit;

CborValue text(std::string s) { return CborValue::text(std::move(s)); }
CborValue u64(uint64_t v) { return CborValue::integer(v); }
CborValue hash(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// An entry is an array of start, end, byte size and fragment address. Items in extra follow these
// four: the tests use the fifth as the manifest flag and the sixth as the pack offset.
CborValue entry(uint64_t t_start, uint64_t t_end, uint64_t byte_size = 1, CborValue::Array extra = {}) {
  CborValue::Array a = {u64(t_start), u64(t_end), u64(byte_size), hash(hash_of("fragment"))};
  for (auto& v : extra) a.push_back(std::move(v));
  return CborValue::array(std::move(a));
}

// A Track map in the given key order: any pair may be replaced or left out.
std::vector<uint8_t> track_bytes(CborValue::Map pairs) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::map(std::move(pairs))).has_value());
  return out;
}

// The order here is relied on: tests reach in by position to alter a pair, with coverage at 0,
// modality at 1, timeline at 2 and object_index at 3.
CborValue::Map track_pairs(CborValue::Array entries, std::pair<uint64_t, uint64_t> coverage = {0, 100000},
                           std::string modality = std::string(kModality)) {
  return {
      {text("coverage"), CborValue::array({u64(coverage.first), u64(coverage.second)})},
      {text("modality"), text(std::move(modality))},
      {text("timeline"), hash(hash_of("timeline"))},
      {text("object_index"), CborValue::array(std::move(entries))},
  };
}

// Entries starting at 50000 and later, enough to take a Track past the
// in-memory limit; outside every window the tests ask for.
CborValue::Array with_filler(CborValue::Array entries) {
  // Each filler entry encodes to 43 bytes: 1 for the array head, 3 for each time, 1 for the byte
  // size and 35 for the address. 1800 of them make 77400 bytes, and they go after the given
  // entries so that those are met first.
  for (uint64_t i = 0; i < 1800; ++i) entries.push_back(entry(50000 + i, 50001 + i));
  return entries;
}

ResolvedTrackEntry entry_for(ByteView bytes, std::pair<uint64_t, uint64_t> coverage = {0, 100000},
                             std::string modality = std::string(kModality),
                             ObjectKind kind = ObjectKind::Fragment) {
  // Hashing the same bytes makes the address match, so a refusal comes from whatever else the
  // caller changed, such as the coverage, modality or kind.
  const Multihash address = Multihash::hash_bytes(bytes);
  return ResolvedTrackEntry{modality, ModalityTag::parse(modality).value(), "continuous", coverage, address, hash_of("timeline"),
                            TrackKind::Continuous, kind};
}

class FragmentSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real directory name only after the
    // call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-spool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A spool holding `bytes`; `length` defaults to their count.
  FragmentSpool spool(const std::vector<uint8_t>& bytes, ResolvedTrackEntry entry, uint64_t window_start = 0,
                      uint64_t window_end = UINT64_MAX, std::optional<uint64_t> length = std::nullopt) {
    const std::string path = dir_ + "/spool" + std::to_string(serial_++);
    {
      // The writer's scope ends before the file is reopened, so the spool gets its own read-only
      // descriptor positioned at the start. The length is passed separately, which lets a test
      // declare more bytes than the file holds.
      posix::UniqueFd out = posix::open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
      EXPECT_TRUE(posix::write_all(out.get(), bytes.data(), bytes.size()).has_value());
    }
    const Multihash key = Session::track_cache_key(entry.address, entry.modality, entry.track_kind, entry.object_kind);
    FragmentSpool s{
        .file = posix::open_path(path, O_RDONLY).value(),
        .length = length.value_or(bytes.size()),
        .entry = entry,
        .track_kind = entry.track_kind,
        .object_kind = entry.object_kind,
        .window_start = window_start,
        .window_end = window_end,
        .cache = cache,
        .cache_key = key,
    };
    return s;
  }
  // Expected text for a long spool that fails while decoding. The address comes from the bytes
  // given here, so a test with a truncated spool must pass the full Track its entry was made from.
  std::string refusal(const std::vector<uint8_t>& bytes, const TrackObjectError& e) {
    return "protocol: decode historical Fragment Track " + Multihash::hash_bytes(bytes).to_base32() +
           ": Track decode failed: " + e.display();
  }

  std::shared_ptr<ObjectCache> cache = std::make_shared<ObjectCache>();

 private:
  std::string dir_;
  int serial_ = 0;
};

// A Track of exactly `size` bytes: small entries, then byte sizes widened
// until the length is met.
std::vector<uint8_t> track_of_size(size_t size) {
  auto build = [](size_t n, const std::vector<uint64_t>& sizes) {
    CborValue::Array entries;
    for (size_t i = 0; i < n; ++i) entries.push_back(entry(0, 1, i < sizes.size() ? sizes[i] : 1));
    return track_bytes(track_pairs(std::move(entries), {0, 1}));
  };
  // A plain entry takes 39 bytes: 1 for the array head, 1 each for start, end and byte size, and
  // 35 for the address. The other fields cost less than 8 entries, so the search starts below the
  // answer and steps up. A size under 312 would wrap the unsigned subtraction.
  size_t n = size / 39 - 8;
  while (build(n + 1, {}).size() <= size) ++n;
  std::vector<uint64_t> sizes;
  size_t missing = size - build(n, {}).size();
  // A byte size of 1 fits in its one-byte head; 2^32 takes 9 bytes, 65536 takes 5, 256 takes 3 and
  // 24 takes 2. Widening one entry thus adds 8, 4, 2 or 1 bytes: a gap of 15 is filled by 8 + 4 +
  // 2 + 1.
  for (; missing >= 8; missing -= 8) sizes.push_back(uint64_t{1} << 32);
  for (auto [step, value] : {std::pair<size_t, uint64_t>{4, 65536}, {2, 256}, {1, 24}}) {
    if (missing >= step) {
      sizes.push_back(value);
      missing -= step;
    }
  }
  auto bytes = build(n, sizes);
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST_F(FragmentSpoolTest, ShortSpoolsAreDecodedWholeAndCached) {
  // Exactly kLimit still takes the short path. The window 5 to 6 misses the entries, which all
  // span 0 to 1, so a filter applied here would leave an empty list.
  const auto bytes = track_of_size(kLimit);
  auto track = track::decode_fragment_spool(spool(bytes, entry_for(bytes, {0, 1}), 5, 6));
  ASSERT_TRUE(track.has_value()) << track.error().display();
  // No window applies: every entry is there.
  EXPECT_EQ(*track.value(), Track::decode(bytes, ObjectKind::Fragment).value());
  EXPECT_EQ(cache->stats(), (CacheStats{1, kLimit, ObjectCache::kDefaultCapacity}));

  // Bytes that are not the entry's Track are refused before decoding.
  ResolvedTrackEntry other = entry_for(bytes, {0, 1});
  other.address = hash_of("other");
  auto r = track::decode_fragment_spool(spool(bytes, other));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FragmentSpoolError::protocol("decode Fragment Track " + other.address.to_base32() + ": " +
                                                    TrackResolutionError::address(other.address.to_base32(),
                                                                                  Multihash::hash_bytes(bytes).to_base32())
                                                        .display()));
}

TEST_F(FragmentSpoolTest, LongSpoolsKeepTheWindowAndAreNotCached) {
  // One byte past the limit switches to the streaming path. The default window, from 0 to the
  // largest value, filters nothing, so the result must equal a whole decode, yet it is still not
  // cached.
  const auto bytes = track_of_size(kLimit + 1);
  auto whole = track::decode_fragment_spool(spool(bytes, entry_for(bytes, {0, 1})));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(*whole.value(), Track::decode(bytes, ObjectKind::Fragment).value());
  EXPECT_EQ(cache->stats().entries, 0u);

  // This nested map takes the flag's place in one entry, to check that a fifth item that isn't a
  // boolean is skipped and reads as false, with the pack offset after it still found.
  CborValue nested = CborValue::map({{text("k"), CborValue::array({u64(1), CborValue::map({})})}});
  // The window 100 to 200 is half-open. The entry 99 to 100 ends where it starts and 200 to 201
  // starts where it ends, so both drop out; 199 to 300 overlaps it and is kept with its full
  // extent.
  const auto windowed = track_bytes(track_pairs(with_filler({
      entry(99, 100),
      entry(100, 101, 7, {CborValue::boolean(true)}),
      entry(150, 160, 8, {nested, u64(4096), text("later")}),
      entry(199, 300, 9, {CborValue::boolean(false), u64(12)}),
      entry(200, 201),
  })));
  ASSERT_GT(windowed.size(), kLimit);
  auto track = track::decode_fragment_spool(spool(windowed, entry_for(windowed), 100, 200));
  ASSERT_TRUE(track.has_value()) << track.error().display();
  const FragmentEntry expected[] = {
      {100, 101, 7, hash_of("fragment"), true, std::nullopt},
      {150, 160, 8, hash_of("fragment"), false, 4096},
      {199, 300, 9, hash_of("fragment"), false, 12},
  };
  EXPECT_EQ(*track.value()->object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>(),
            std::vector<FragmentEntry>(std::begin(expected), std::end(expected)));
  EXPECT_EQ(cache->stats().entries, 0u);
}

TEST_F(FragmentSpoolTest, LongSpoolRefusals) {
  using E = TrackObjectError;
  const std::string user_modality = "com.example.robot.lidar.raw";
  ASSERT_TRUE(ModalityTag::parse(user_modality).has_value());

  CborValue::Map text_timeline = track_pairs(with_filler({}));
  text_timeline[2].second = text("timeline");
  CborValue::Map btree = track_pairs(with_filler({}));
  // The second object_index follows a long valid one, so the error must come from checking the
  // form of the later value.
  btree.push_back({text("object_index"), CborValue::map({{text("form"), text("scalar-btree-v1")}})});
  CborValue::Map late_modality = track_pairs(with_filler({}));
  std::swap(late_modality[1], late_modality[3]);
  CborValue::Map missing_coverage = track_pairs(with_filler({}));
  missing_coverage.erase(missing_coverage.begin());
  CborValue::Map text_init_segment = track_pairs(with_filler({}));
  text_init_segment.push_back({text("init_segment"), text("not yet")});
  CborValue::Map paged = track_pairs({});
  paged[3].second = CborValue::map({{text("form"), text("paged")}, {text("page_count"), u64(1)}});
  // With no inline entries the Track would be short, so kLimit bytes of padding take it past the
  // limit. The padding comes first, and its unknown key is reported rather than the incomplete
  // paged index behind it.
  paged.insert(paged.begin(), {text("padding"), CborValue::bytes(std::vector<uint8_t>(kLimit, 0))});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    E error;
    ObjectKind resolved = ObjectKind::Fragment;
    std::string modality = std::string(kModality);
  };
  // The pack offset rows sit just outside the unsigned 32-bit range: 2^32 is one above its maximum
  // and -1 one below zero. When the entry claims another kind, a built-in modality gives
  // KindNotDerivable, while the user modality gives a mismatch naming both kinds.
  const Case cases[] = {
      {"empty extent in the window", track_bytes(track_pairs(with_filler({entry(150, 150)}))),
       E::of(E::InvalidEntryExtent{})},
      {"registry resolves another kind",
       track_bytes(track_pairs(with_filler({}), {0, 100000}, user_modality)),
       E::kind_mismatch(user_modality, ObjectKind::Fragment, ObjectKind::SpatialBucket), ObjectKind::SpatialBucket,
       user_modality},
      {"built-in kind differs", track_bytes(track_pairs(with_filler({}))), E::of(E::KindNotDerivable{}),
       ObjectKind::SpatialBucket},
      {"scalar-btree form", track_bytes(btree), E::field_type("form")},
      {"timeline as text", track_bytes(text_timeline), E::field_type("timeline")},
      {"index before modality", track_bytes(late_modality), E::of(E::ObjectIndexBeforeModality{})},
      {"missing coverage", track_bytes(missing_coverage), E::missing_field("coverage")},
      {"init segment as text", track_bytes(text_init_segment), E::field_type("init_segment")},
      {"unknown key", track_bytes(paged), E::unknown_field("padding")},
      {"entry too short", track_bytes(track_pairs(with_filler({CborValue::array({u64(1), u64(2)})}))),
       E::entry_too_short("Fragment", 4, 2)},
      {"pack offset past 32 bits", track_bytes(track_pairs(with_filler({entry(1, 2, 1, {CborValue::boolean(false), u64(uint64_t{1} << 32)})}))),
       E::of(E::IntegerOutOfRange{})},
      {"negative pack offset", track_bytes(track_pairs(with_filler({entry(1, 2, 1, {CborValue::boolean(false), CborValue::integer(-1)})}))),
       E::of(E::IntegerOutOfRange{})},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.bytes.size(), kLimit) << c.name;
    auto r = track::decode_fragment_spool(spool(c.bytes, entry_for(c.bytes, {0, 100000}, c.modality, c.resolved)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), refusal(c.bytes, c.error)) << c.name;
  }
  EXPECT_EQ(cache->stats().entries, 0u);
}

TEST_F(FragmentSpoolTest, LongSpoolPagedIndexAndEntryCheck) {
  CborValue::Map pairs = track_pairs({});
  pairs[3].second = CborValue::map({{text("form"), text("paged")},
                                    {text("root"), hash(hash_of("root"))},
                                    {text("page_count"), u64(2)},
                                    {text("total_items"), u64(9)},
                                    {text("tree_height"), u64(1)},
                                    {text("fanout"), u64(64)}});
  pairs.push_back({text("init_segment"), hash(hash_of("init"))});
  // A long inline index first, which the later paged one replaces.
  CborValue::Map padded = pairs;
  // Position 3 holds the paged index, so the inline one goes directly before it and the map
  // carries the key twice. The last value wins, and total_items comes back as 9.
  padded.insert(padded.begin() + 3, {text("object_index"), CborValue::array(with_filler({}))});
  const auto bytes = track_bytes(padded);
  ASSERT_GT(bytes.size(), kLimit);
  auto track = track::decode_fragment_spool(spool(bytes, entry_for(bytes)));
  ASSERT_TRUE(track.has_value()) << track.error().display();
  EXPECT_EQ(track.value()->object_index.get<PagedReference>()->total_items, 9u);
  EXPECT_EQ(track.value()->init_segment, hash_of("init"));

  // The Track disagrees with its entry's coverage.
  auto r = track::decode_fragment_spool(spool(bytes, entry_for(bytes, {0, 5})));
  ASSERT_FALSE(r.has_value());
  // The same bytes decoded above, so this is a mismatch with the entry and the message has no
  // "Track decode failed" part.
  EXPECT_EQ(r.error().display(), "protocol: decode historical Fragment Track " + Multihash::hash_bytes(bytes).to_base32() +
                                     ": " + TrackTypeError::coverage({0, 5}, {0, 100000}).display());
}

TEST_F(FragmentSpoolTest, ReadFailures) {
  const auto bytes = track_bytes(track_pairs(with_filler({})));
  // Cut in the middle of an item: the long path's reader fails.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(kLimit + 100));
  // The entry and the declared length describe the full Track, while the file stops kLimit + 100
  // bytes in. Both lengths exceed the limit, so the streaming path is taken.
  auto r = track::decode_fragment_spool(spool(cut, entry_for(bytes), 0, UINT64_MAX, bytes.size()));
  ASSERT_FALSE(r.has_value());
  // A stream that ends early counts as a protocol error, whereas the short path below reports
  // missing bytes as a connector error.
  EXPECT_EQ(r.error().kind(), FragmentSpoolError::Kind::Protocol);
  EXPECT_EQ(r.error().display(),
            refusal(bytes, TrackObjectError(CanonicalCborError::decode_error("stream read failed: unexpected end of input"))));

  // A short spool that holds fewer bytes than it declares.
  const std::vector<uint8_t> small = {0xa0};
  r = track::decode_fragment_spool(spool(small, entry_for(small), 0, UINT64_MAX, 10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FragmentSpoolError::Kind::Connector);
  EXPECT_TRUE(r.error().display().starts_with("connector: read Fragment Track spool: ")) << r.error().display();
  EXPECT_EQ(FragmentSpoolError::connector("x").debug(), "Connector(\"x\")");
  EXPECT_EQ(FragmentSpoolError::protocol("y").debug(), "Protocol(\"y\")");
}

}  // namespace fragment_spool_test
}  // namespace kelvora

namespace kelvora {
namespace fragment_spool_test {

TEST(FragmentEntryReader, WholeEntryAndItemReadsAgree) {
  const std::string digest = std::string(64, 'a');
  // 0x58 0x21 is the CBOR head of a 33-byte string: the tag 0x1e and the 32 digest bytes.
  const std::string address = "5821 1e" + digest;
  struct Case {
    std::string name;
    std::string hex;
    std::string outcome;
  };
  auto text = [&](std::string times, std::string flags) {
    return "FragmentEntry { " + times + ", fragment_address: Multihash(" +
           Multihash::from_bytes(test::from_hex("1e" + digest))->to_base32() + "), " + flags + " }";
  };
  const std::string times = "t_start: 1, t_end: 2, byte_size: 3";
  const std::string neither = "is_manifest: false, pack_offset: None";
  // Integer heads needn't be the shortest: 1b followed by eight bytes ending in 03 reads as 3, and
  // 59 0021 gives the same length as 58 21. The head 20 encodes -1, which is out of range for a
  // time.
  const Case cases[] = {
      {"small integers", "84 01 02 03" + address, text(times, neither)},
      {"wide integers", "84 1a 3b9aca00 1b 000000003b9aca01 19 0100" + address,
       text("t_start: 1000000000, t_end: 1000000001, byte_size: 256", neither)},
      {"manifest flag", "85 01 02 03" + address + "f5", text(times, "is_manifest: true, pack_offset: None")},
      {"pack offset", "86 01 02 03" + address + "f4 18 10", text(times, "is_manifest: false, pack_offset: Some(16)")},
      {"eight-byte times", "84 1b 0000000100000000 1b 0000000100000001 18 ff" + address,
       text("t_start: 4294967296, t_end: 4294967297, byte_size: 255", neither)},
      {"eight-byte times, four-byte size", "84 1b 0000000100000000 1b 0000000100000001 1a 00010000" + address,
       text("t_start: 4294967296, t_end: 4294967297, byte_size: 65536", neither)},
      {"eight-byte start, four-byte end", "84 1b 0000000000000001 1a 00000002 03" + address, text(times, neither)},
      {"eight-byte size", "84 01 02 1b 0000000000000003" + address, text(times, neither)},
      {"eight-byte times, empty extent", "84 1b 0000000100000000 1b 0000000100000000 03" + address,
       "entry time extent must satisfy t_start < t_end"},
      {"reserved size head", "84 01 02 1c" + address, "CBOR error: CBOR decode failed: reserved CBOR additional info"},
      {"address with a long head", "84 01 02 03 59 0021 1e" + digest, text(times, neither)},
      {"empty extent", "84 05 05 03" + address, "entry time extent must satisfy t_start < t_end"},
      {"negative time", "84 20 02 03" + address, "integer field out of range"},
      {"address tag 0x1f", "84 01 02 03 5821 1f" + digest,
       "invalid multihash in track entry: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"three items", "83 01 02 03", "Fragment entry has too few fields: expected \u2265 4, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = test::from_hex(c.hex);
    // Taken before the padding, so the position check below proves that a successful read stops
    // exactly at the entry's end.
    const size_t length = bytes.size();
    // Bytes after the entry, so that the whole entry sits in one run.
    bytes.resize(length + 64, 0);
    std::vector<std::string> outcomes;
    // Reading in chunks of one byte and in one unlimited chunk must give the same value or the
    // same error.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      MemorySource source(bytes, chunk);
      StreamCborReader reader(source);
      const auto entry = track::read_fragment_entry(reader);
      outcomes.push_back(entry ? debug_string(*entry) : entry.error().display());
      if (entry) {
        EXPECT_EQ(reader.position(), length);
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[1], c.outcome);
  }
}

}  // namespace fragment_spool_test
}  // namespace kelvora
