/*
 * Pins down the results and error texts of small helpers around writing tracks: choosing a track
 * kind, spelling a modality, building and encoding entries, guarding registry keys, hashing joined
 * parts and printing an index. The helpers are called directly on values built in the tests, with
 * no store or dataset involved. Where an error wraps another one, the expected text is put
 * together from the inner call, so only the wrapping is fixed here.
 */
#include "dataset/writer_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hasher.h"
#include "protocol/track/track.h"

namespace kelvora {
namespace writer_util_test {

// Turns a readable seed into a repeatable address. Nothing is stored under it; the helpers only
// copy, compare or print it.
Multihash addr(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }

TEST(DefaultTrackKind, EventForTheScalarAndTextFamilies) {
  struct Case {
    std::string_view modality, kind;
  };
  // The family is decided by how the tag begins. "com.example.lab.text_log.v1" contains the word
  // text but does not start with that family, so it stays continuous.
  const std::vector<Case> cases = {
      {"scalar.i64.field=x", "event"},
      {"text.utf8.bm25", "event"},
      {"text.plain", "event"},
      {"image.jpeg", "continuous"},
      {"embedding.f32.dim=4.bucketed", "continuous"},
      {"transcript.srt", "continuous"},  // an event class, but not one the writers default
      {"com.example.lab.text_log.v1", "continuous"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modality::default_track_kind(ModalityTag::parse(c.modality).value()), c.kind) << c.modality;
  }
}

TEST(ScalarFieldModality, OneWordPerValueType) {
  struct Case {
    ScalarType type;
    std::string_view text;
  };
  // The text is "scalar.", a word for the type, ".field=" and the name, so Int with "speed" gives
  // "scalar.i64.field=speed".
  const std::vector<Case> cases = {
      {ScalarType::Int, "scalar.i64.field=speed"},         {ScalarType::Float, "scalar.f64.field=speed"},
      {ScalarType::Bool, "scalar.bool.field=speed"},       {ScalarType::String, "scalar.str.field=speed"},
      {ScalarType::Categorical, "scalar.cat.field=speed"}, {ScalarType::Timestamp, "scalar.ts.field=speed"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar::field_modality(c.type, "speed"), c.text);
  EXPECT_EQ(scalar::field_modality(ScalarType::Categorical, "color"), "scalar.cat.field=color");
  // The name is copied unchanged, even one that cannot survive a tag.
  EXPECT_EQ(scalar::field_modality(ScalarType::Int, "a.b"), "scalar.i64.field=a.b");
}

TEST(NewTrackEntry, CopiesTheRecordOrRefusesAMalformedModality) {
  const TrackBindingRecord record{addr("timeline"), "speed", "scalar.f64.field=speed", addr("track")};
  auto entry = lineage::new_track_entry(record);
  ASSERT_TRUE(entry.has_value()) << entry.error().display();
  EXPECT_EQ(entry->timeline, record.timeline);
  // The entry takes the field name and the modality from separate members of the record; the name
  // is not parsed out of the modality.
  EXPECT_EQ(entry->field, "speed");
  EXPECT_EQ(entry->modality, "scalar.f64.field=speed");
  EXPECT_EQ(entry->address, record.track);

  // Capitals and spaces make this text no valid tag, so the helper reports a build error instead
  // of returning an entry.
  auto bad = lineage::new_track_entry({addr("timeline"), "x", "Not A Tag", addr("track")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DatasetError::Kind::Build);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(bad.error().display().rfind("build error: ", 0), 0u) << bad.error().display();
}

TEST(EncodeTrackWithInitSegment, ResolvesBuiltinsOnly) {
  // An empty list of fragments is enough, since the leaf kind comes from the type of the vector
  // and not from its contents.
  Track track{"video.mp4", addr("timeline"), 0, 1, TrackEntries(std::vector<FragmentEntry>{}), addr("init")};
  auto bytes = dataset::encode_track_with_init_segment(track);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  // The helper is given no object kind. Equal bytes show that it worked out Fragment from the
  // modality "video.mp4".
  EXPECT_EQ(*bytes, *track.encode_with_init_segment(ObjectKind::Fragment));

  // A user-defined modality has no declaration in an empty registry.
  track.modality = "com.example.lab.sensor.raw";
  auto refused = dataset::encode_track_with_init_segment(track);
  ASSERT_FALSE(refused.has_value());
  // The inner text is taken from the registry's own refusal, so rewording that message does not
  // break this test.
  EXPECT_EQ(refused.error(),
            DatasetError::protocol("cannot resolve a type to encode Track `com.example.lab.sensor.raw` against: " +
                                   TrackTypeRegistry::resolve({}, "com.example.lab.sensor.raw").error().display()));

  // An index of another leaf kind than the modality's cannot be encoded.
  track.modality = "video.mp4";
  // With the built-in modality restored, the type resolves again, and the failure can come only
  // from the entries being of the unbucketed kind.
  track.object_index = TrackEntries(std::vector<UnbucketedEntry>{});
  auto mismatch = dataset::encode_track_with_init_segment(track);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(),
            DatasetError::protocol("encode track `video.mp4`: " +
                                   track.encode_with_init_segment(ObjectKind::Fragment).error().display()));
}

TEST(EnsureKeyAbsent, ExactBytesOnly) {
  const RegistryEntries entries = {{"kelvora.schema", CborValue::integer(1)}, {"image.jpeg", CborValue::null()}};
  EXPECT_TRUE(registry::ensure_key_absent({}, "kelvora.schema", "text index").has_value());
  // Keys differ if only their case differs, so "Kelvora.Schema" counts as absent next to
  // "kelvora.schema".
  EXPECT_TRUE(registry::ensure_key_absent(entries, "Kelvora.Schema", "text index").has_value());
  // The value stored under this key is null, yet the key counts as present: the check looks at
  // keys and not at values.
  auto refused = registry::ensure_key_absent(entries, "image.jpeg", "text index");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DatasetError::registry_key_already_present("text index", "image.jpeg"));
  EXPECT_EQ(refused.error().display(),
            "registry key `image.jpeg` already exists, and text index is introducing it. Replacing it would "
            "overwrite state this operation did not read");
}

TEST(WriterUtil, HashConcatenationAndClock) {
  // The two parts are joined with a slash before hashing, so two empty parts give the hash of "/"
  // alone.
  const auto empty = util::hash_concatenation({}, {});
  const Multihash slash = Multihash::hash_bytes(as_bytes(std::string_view("/")));
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), slash.digest().begin()));
  const auto ab = util::hash_concatenation(as_bytes(std::string_view("ab")), as_bytes(std::string_view("c")));
  const Multihash joined = Multihash::hash_bytes(as_bytes(std::string_view("ab/c")));
  EXPECT_TRUE(std::equal(ab.begin(), ab.end(), joined.digest().begin()));
  // The slash keeps the boundary between the parts: "ab/c" and "a/bc" differ, while plain joining
  // would give "abc" for both.
  EXPECT_NE(ab, util::hash_concatenation(as_bytes(std::string_view("a")), as_bytes(std::string_view("bc"))));

  // After 2020-01-01 and before 2200.
  const uint64_t now = util::now_unix_nanos();
  // Both bounds are seconds multiplied by 1000000000 to get nanoseconds. The larger is about
  // 7.26e18, which still fits in 64 bits.
  EXPECT_GT(now, uint64_t{1577836800} * 1000000000);
  EXPECT_LT(now, uint64_t{7258118400} * 1000000000);
}

TEST(ObjectIndexDebug, PagedAndScalarBTreeFieldsInOrder) {
  const Multihash root = addr("root");
  const std::string r = "Multihash(" + root.to_base32() + ")";
  // The numbers are all different, so two fields printed in the wrong order would show up in the
  // text.
  const ObjectIndex paged(PagedReference{root, 3, 120, 2, 64});
  EXPECT_EQ(debug_string(paged),
            "Paged(PagedReference { root: " + r + ", page_count: 3, total_items: 120, tree_height: 2, fanout: 64 })");
  // This form prints total_entries where the paged one prints total_items, and it has no fanout.
  const ObjectIndex btree(ScalarBTreeReference{root, 5, 900, 3});
  EXPECT_EQ(debug_string(btree),
            "ScalarBTree(ScalarBTreeReference { root: " + r + ", page_count: 5, total_entries: 900, tree_height: 3 })");
  // An inline index prints the kind of its leaves even when the list is empty.
  EXPECT_EQ(debug_string(ObjectIndex(TrackEntries(std::vector<FragmentEntry>{}))), "Inline(Fragment([]))");
  // The overlay prints its two addresses directly in its own braces, without a nested type name as
  // in the two reference forms.
  const ObjectIndex overlay(ObjectIndex::HotOverlay{root, addr("hot")});
  EXPECT_EQ(debug_string(overlay),
            "HotOverlay { base_track: " + r + ", hot_shard: Multihash(" + addr("hot").to_base32() + ") }");
}

}  // namespace writer_util_test
}  // namespace kelvora
