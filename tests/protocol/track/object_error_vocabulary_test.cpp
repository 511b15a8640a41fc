// Debug texts and causes of the errors Track objects and the typed protocol
// records raise: one row per variant, in declaration order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug.h"
#include "protocol/registry/registry.h"
#include "protocol/session/snapshot_tag.h"
#include "protocol/track/entity_keys.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/track/item_manifest.h"
#include "protocol/track/rendition_playlist.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace object_error_vocabulary_test {

using test::debug_row;
using test::expect_debug_rows;

// Each row's error must be of the kind at the row's position.
template <class E>
void check_positions(const std::vector<E>& errors) {
  // The cast compares the enum's own number with the index, so a list must start at the kind
  // numbered 0 and leave none out in between. Just the rows present are looked at: a list that
  // ends early still passes. The debug text on failure names the row.
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(static_cast<size_t>(errors[i].kind()), i) << errors[i].debug();
}

TEST(ObjectErrorVocabulary, TrackError) {
  using K = TrackError::Kind;
  // The place in this list does double duty: it must equal the kind's number, and the rows below
  // pick errors by it. A variant added in the middle of the enum therefore needs its row at the
  // same place here, and the e[n] indices after it move up by one.
  const std::vector<TrackError> errors = {
      TrackError(CanonicalCborError::non_deterministic()),
      TrackError::non_string_key(),
      TrackError::missing_field("items"),
      TrackError::duplicate_field("kind"),
      TrackError::unknown_field("x\"y"),
      TrackError::field_type("t_min"),
      TrackError::unsupported_version(7),
      TrackError::invalid_modality("video.h264"),
      TrackError::wrong_resolved_type(TrackKind::Event, ObjectKind::Fragment),
      TrackError::invalid_coverage(5, 5),
      TrackError::empty_track_coverage({0, 9}),
      TrackError::of(K::InvalidDuration),
      TrackError::of(K::TimeOverflow),
      TrackError::of(K::ByteRangeOverflow),
      TrackError::invalid_item_key_length(256),
      TrackError::of(K::EntryOutsideCoverage),
      TrackError::of(K::CoverageMismatch),
      TrackError::of(K::TimeIndexNotStrictlyOrdered),
      TrackError::of(K::OverlappingItems),
      TrackError::of(K::KeyIndexNotStrictlyOrdered),
      TrackError::index_count_mismatch(3, 2),
      TrackError::of(K::IndexBijectionMismatch),
      TrackError::of(K::InvalidFragmentExtent),
      TrackError::of(K::InvalidFragmentStorage),
      TrackError::of(K::FragmentIndexNotStrictlyOrdered),
      TrackError::of(K::OverlappingFragments),
      TrackError::modality_mismatch("video.h264.a", "video.h264.b"),
      TrackError::of(K::IndexShape),
      TrackError::entry_arity("fragment", 4, 3),
      TrackError::entry_too_short("item", 4, 1),
      TrackError::of(K::IntegerOutOfRange),
      TrackError(MultihashError::unknown_algorithm_tag(0x1f)),
      TrackError::unknown_page_type("leafy"),
      TrackError::of(K::KeyPageShape),
      TrackError::of(K::InvalidKeyChild),
      TrackError::of(K::OverlappingKeyChildren),
  };
  // ASSERT, because the rows below read up to e[35] and a shorter list would be read past its end.
  // The count also catches rows missing at the end, which check_positions cannot see. It grows
  // with the list when a variant is added.
  ASSERT_EQ(errors.size(), 36u);
  check_positions(errors);
  const auto& e = errors;
  // Rows with two texts give the one-line form and then the indented one, with four spaces per
  // level and a comma after each item. A variant with nothing inside has a single text. Text
  // payloads are quoted and escaped, and numbers are decimal, so the tag 0x1f prints as 31.
  // EmptyTrackCoverage holds one pair, hence its doubled parentheses, while InvalidCoverage names
  // its two bounds in braces.
  expect_debug_rows({
      debug_row(e[0], "Cbor(NonDeterministic)", "Cbor(\n    NonDeterministic,\n)"),
      debug_row(e[1], "NonStringKey"),
      debug_row(e[2], R"(MissingField("items"))", "MissingField(\n    \"items\",\n)"),
      debug_row(e[3], R"(DuplicateField("kind"))", "DuplicateField(\n    \"kind\",\n)"),
      debug_row(e[4], R"(UnknownField("x\"y"))", "UnknownField(\n    \"x\\\"y\",\n)"),
      debug_row(e[5], R"(FieldType("t_min"))", "FieldType(\n    \"t_min\",\n)"),
      debug_row(e[6], "UnsupportedVersion(7)", "UnsupportedVersion(\n    7,\n)"),
      debug_row(e[7], R"(InvalidModality("video.h264"))", "InvalidModality(\n    \"video.h264\",\n)"),
      debug_row(e[8], "WrongResolvedType { track: Event, object: Fragment }",
          "WrongResolvedType {\n    track: Event,\n    object: Fragment,\n}"),
      debug_row(e[9], "InvalidCoverage { t_min: 5, t_max: 5 }", "InvalidCoverage {\n    t_min: 5,\n    t_max: 5,\n}"),
      debug_row(e[10], "EmptyTrackCoverage((0, 9))", "EmptyTrackCoverage(\n    (\n        0,\n        9,\n    ),\n)"),
      debug_row(e[11], "InvalidDuration"),
      debug_row(e[12], "TimeOverflow"),
      debug_row(e[13], "ByteRangeOverflow"),
      debug_row(e[14], "InvalidItemKeyLength(256)", "InvalidItemKeyLength(\n    256,\n)"),
      debug_row(e[15], "EntryOutsideCoverage"),
      debug_row(e[16], "CoverageMismatch"),
      debug_row(e[17], "TimeIndexNotStrictlyOrdered"),
      debug_row(e[18], "OverlappingItems"),
      debug_row(e[19], "KeyIndexNotStrictlyOrdered"),
      debug_row(e[20], "IndexCountMismatch { time_len: 3, key_len: 2 }",
          "IndexCountMismatch {\n    time_len: 3,\n    key_len: 2,\n}"),
      debug_row(e[21], "IndexBijectionMismatch"),
      debug_row(e[22], "InvalidFragmentExtent"),
      debug_row(e[23], "InvalidFragmentStorage"),
      debug_row(e[24], "FragmentIndexNotStrictlyOrdered"),
      debug_row(e[25], "OverlappingFragments"),
      debug_row(e[26], R"(ModalityMismatch { expected: "video.h264.a", actual: "video.h264.b" })",
          "ModalityMismatch {\n    expected: \"video.h264.a\",\n    actual: \"video.h264.b\",\n}"),
      debug_row(e[27], "IndexShape"),
      debug_row(e[28], R"(EntryArity { entry: "fragment", expected: 4, actual: 3 })",
          "EntryArity {\n    entry: \"fragment\",\n    expected: 4,\n    actual: 3,\n}"),
      debug_row(e[29], R"(EntryTooShort { entry: "item", expected_min: 4, actual: 1 })",
          "EntryTooShort {\n    entry: \"item\",\n    expected_min: 4,\n    actual: 1,\n}"),
      debug_row(e[30], "IntegerOutOfRange"),
      debug_row(e[31], "BadHash(UnknownAlgorithmTag(31))", "BadHash(\n    UnknownAlgorithmTag(\n        31,\n    ),\n)"),
      debug_row(e[32], R"(UnknownPageType("leafy"))", "UnknownPageType(\n    \"leafy\",\n)"),
      debug_row(e[33], "KeyPageShape"),
      debug_row(e[34], "InvalidKeyChild"),
      debug_row(e[35], "OverlappingKeyChildren"),
  });
}

// The second half depends on the first: the last resolution error wraps types[3], so a change to
// the coverage values there also changes the expected texts of the Mismatch row.
TEST(ObjectErrorVocabulary, TrackResolutionAndTypeErrors) {
  const std::vector<TrackTypeError> types = {
      TrackTypeError::modality("a.b", "a.c"),
      TrackTypeError::timeline("t1", "t2"),
      TrackTypeError::kind_mismatch("event", "continuous"),
      TrackTypeError::coverage({0, 10}, {0, 20}),
  };
  check_positions(types);
  // The variant made by kind_mismatch prints as Kind, and its second field is called resolved
  // where the other three say object. Each coverage is a pair, so it prints as a tuple and takes
  // one more level in the indented text.
  expect_debug_rows({
      debug_row(types[0], R"(Modality { entry: "a.b", object: "a.c" })",
          "Modality {\n    entry: \"a.b\",\n    object: \"a.c\",\n}"),
      debug_row(types[1], R"(Timeline { entry: "t1", object: "t2" })", "Timeline {\n    entry: \"t1\",\n    object: \"t2\",\n}"),
      debug_row(types[2], R"(Kind { entry: "event", resolved: "continuous" })",
          "Kind {\n    entry: \"event\",\n    resolved: \"continuous\",\n}"),
      debug_row(types[3], "Coverage { entry: (0, 10), object: (0, 20) }",
          "Coverage {\n    entry: (\n        0,\n        10,\n    ),\n    object: (\n        0,\n        20,\n    ),\n}"),
  });

  // The first four kinds hold plain text. The fifth is built from a TrackTypeError with no kind
  // named, and the position check below shows that this lands on the last kind, Mismatch.
  const std::vector<TrackResolutionError> resolutions = {
      TrackResolutionError::address("aaa", "bbb"),
      TrackResolutionError::track("bad track"),
      TrackResolutionError::page("bad page"),
      TrackResolutionError::video_item("bad item"),
      TrackResolutionError(types[3]),
  };
  check_positions(resolutions);
  // In the Mismatch row the whole inner error moves one level to the right, so the coverage
  // numbers stand twelve spaces in, where types[3] alone has them at eight.
  expect_debug_rows({
      debug_row(resolutions[0], R"(Address { entry: "aaa", actual: "bbb" })",
          "Address {\n    entry: \"aaa\",\n    actual: \"bbb\",\n}"),
      debug_row(resolutions[1], R"(Track("bad track"))", "Track(\n    \"bad track\",\n)"),
      debug_row(resolutions[2], R"(Page("bad page"))", "Page(\n    \"bad page\",\n)"),
      debug_row(resolutions[3], R"(VideoItem("bad item"))", "VideoItem(\n    \"bad item\",\n)"),
      debug_row(resolutions[4], "Mismatch(Coverage { entry: (0, 10), object: (0, 20) })",
          "Mismatch(\n    Coverage {\n        entry: (\n            0,\n            10,\n        ),\n"
          "        object: (\n            0,\n            20,\n        ),\n    },\n)"),
  });
  // Only Mismatch wraps an error, and shows its display text.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(resolutions[i].source<TrackTypeError>(), nullptr);
  ASSERT_NE(resolutions[4].source<TrackTypeError>(), nullptr);
  EXPECT_EQ(*resolutions[4].source<TrackTypeError>(), types[3]);
  EXPECT_EQ(resolutions[4].display(), types[3].display());
}

TEST(ObjectErrorVocabulary, ItemManifestError) {
  // The errors that wrap a cause stand first and last, and the loop at the end of this test relies
  // on those places, 0 and 9. A variant added between them moves the 9.
  const std::vector<ItemManifestError> errors = {
      ItemManifestError(CanonicalCborError::decode_error("eof")),
      ItemManifestError::not_a_map(),
      ItemManifestError::non_string_key(),
      ItemManifestError::missing_field("chunks"),
      ItemManifestError::unknown_field("extra"),
      ItemManifestError::field_type("total_size"),
      ItemManifestError::empty_chunks(),
      ItemManifestError::total_size_mismatch(10, 12),
      ItemManifestError::integer_out_of_range(),
      ItemManifestError(MultihashError::wrong_length(33, 32)),
  };
  check_positions(errors);
  expect_debug_rows({
      debug_row(errors[0], R"(Cbor(DecodeError("eof")))", "Cbor(\n    DecodeError(\n        \"eof\",\n    ),\n)"),
      debug_row(errors[1], "NotAMap"),
      debug_row(errors[2], "NonStringKey"),
      debug_row(errors[3], R"(MissingField("chunks"))", "MissingField(\n    \"chunks\",\n)"),
      debug_row(errors[4], R"(UnknownField("extra"))", "UnknownField(\n    \"extra\",\n)"),
      debug_row(errors[5], R"(FieldType("total_size"))", "FieldType(\n    \"total_size\",\n)"),
      debug_row(errors[6], "EmptyChunks"),
      debug_row(errors[7], "TotalSizeMismatch { declared: 10, sum: 12 }",
          "TotalSizeMismatch {\n    declared: 10,\n    sum: 12,\n}"),
      debug_row(errors[8], "IntegerOutOfRange"),
      debug_row(errors[9], "Multihash(WrongLength { expected: 33, actual: 32 })",
          "Multihash(\n    WrongLength {\n        expected: 33,\n        actual: 32,\n    },\n)"),
  });
  // Causes: the CBOR error of Cbor, the multihash error of Multihash.
  for (size_t i = 0; i < errors.size(); ++i) {
    // Asking for both cause types at each index also proves the negative: index 0 must have a CBOR
    // cause and no multihash one, index 9 the reverse, and 1 to 8 neither.
    EXPECT_EQ(errors[i].source<CanonicalCborError>() != nullptr, i == 0) << i;
    EXPECT_EQ(errors[i].source<MultihashError>() != nullptr, i == 9) << i;
  }
  EXPECT_EQ(*errors[9].source<MultihashError>(), MultihashError::wrong_length(33, 32));
}

// HotShardError has kinds and gets the position check. The other two types hold just one text and
// have no list of variants here, so they appear as single rows.
TEST(ObjectErrorVocabulary, HotShardSnapshotTagAndEntityKeyErrors) {
  const std::vector<HotShardError> hot = {
      HotShardError::not_a_map(),
      HotShardError::missing_field("items"),
      HotShardError::field_type("items order"),
      HotShardError::unsupported_version(2),
      HotShardError::cbor("trailing bytes"),
  };
  check_positions(hot);
  // For the two single-text types the debug form is the type's own name around the quoted text.
  // The message given to SnapshotTagError contains quotes, which come out escaped once; the
  // doubled backslashes in its indented text belong to the C++ literal.
  expect_debug_rows({
      debug_row(hot[0], "NotAMap"),
      debug_row(hot[1], R"(MissingField("items"))", "MissingField(\n    \"items\",\n)"),
      debug_row(hot[2], R"(FieldType("items order"))", "FieldType(\n    \"items order\",\n)"),
      debug_row(hot[3], "UnsupportedVersion(2)", "UnsupportedVersion(\n    2,\n)"),
      // Held as text, unlike the Cbor variants that wrap the codec's error.
      debug_row(hot[4], R"(Cbor("trailing bytes"))", "Cbor(\n    \"trailing bytes\",\n)"),
      debug_row(SnapshotTagError("bad \"kind\""), R"(SnapshotTagError("bad \"kind\""))",
          "SnapshotTagError(\n    \"bad \\\"kind\\\"\",\n)"),
      debug_row(EntityKeyError("keys out of order"), R"(EntityKeyError("keys out of order"))",
          "EntityKeyError(\n    \"keys out of order\",\n)"),
  });
  // display puts a readable prefix before the message and leaves it unquoted, where debug shows
  // the type name and quotes.
  EXPECT_EQ(SnapshotTagError("x").display(), "snapshot tag: x");
  EXPECT_EQ(EntityKeyError("x").display(), "invalid entity-key index: x");
}

TEST(ObjectErrorVocabulary, RenditionPlaylistError) {
  using R = RenditionPlaylistError;
  // Carries a multihash error one level down, inside a TrackError. It is not in the position list
  // and serves the causes table below.
  const TrackError track_bad_hash(MultihashError::base32_malformed());
  // Three errors wrap others: index 0 the codec's error, index 10 a multihash error together with
  // the field name, and index 24 a TrackError. The order matters to both the position check and
  // the rows below, which pick errors by index.
  const std::vector<R> errors = {
      R(CanonicalCborError::float_forbidden()),
      R::non_string_key(),
      R::missing_field("renditions"),
      R::missing_rendition_field("label"),
      R::duplicate_field("name"),
      R::unknown_field("extra"),
      R::unknown_rendition_field("fps"),
      R::field_type("default"),
      R::unsupported_version(3),
      R::integer_out_of_range(),
      R::bad_hash("item", MultihashError::wrong_length(33, 1)),
      R::invalid_item_key_length(0),
      R::invalid_extent(),
      R::invalid_rendition_count(1),
      R::invalid_default(4),
      R::duplicate_label("hd"),
      R::zero_bandwidth("sd"),
      R::invalid_resolution("4k"),
      R::invalid_token("codec_string", "a b"),
      R::invalid_modality("empty segment"),
      R::invalid_name("../x"),
      R::resolution_shape(),
      R::invalid_segments(),
      R::segment_shape(),
      R(TrackError::of(TrackError::Kind::InvalidDuration)),
  };
  check_positions(errors);
  const auto& e = errors;
  expect_debug_rows({
      debug_row(e[0], "Cbor(FloatForbidden)", "Cbor(\n    FloatForbidden,\n)"),
      debug_row(e[1], "NonStringKey"),
      debug_row(e[2], R"(MissingField("renditions"))", "MissingField(\n    \"renditions\",\n)"),
      debug_row(e[3], R"(MissingRenditionField("label"))", "MissingRenditionField(\n    \"label\",\n)"),
      debug_row(e[4], R"(DuplicateField("name"))", "DuplicateField(\n    \"name\",\n)"),
      debug_row(e[5], R"(UnknownField("extra"))", "UnknownField(\n    \"extra\",\n)"),
      debug_row(e[6], R"(UnknownRenditionField("fps"))", "UnknownRenditionField(\n    \"fps\",\n)"),
      debug_row(e[7], R"(FieldType("default"))", "FieldType(\n    \"default\",\n)"),
      debug_row(e[8], "UnsupportedVersion(3)", "UnsupportedVersion(\n    3,\n)"),
      debug_row(e[9], "IntegerOutOfRange"),
      // The field name and the nested error share one pair of parentheses.
      debug_row(e[10], R"(BadHash("item", WrongLength { expected: 33, actual: 1 }))",
          "BadHash(\n    \"item\",\n    WrongLength {\n        expected: 33,\n        actual: 1,\n    },\n)"),
      debug_row(e[11], "InvalidItemKeyLength(0)", "InvalidItemKeyLength(\n    0,\n)"),
      debug_row(e[12], "InvalidExtent"),
      debug_row(e[13], "InvalidRenditionCount(1)", "InvalidRenditionCount(\n    1,\n)"),
      debug_row(e[14], "InvalidDefault(4)", "InvalidDefault(\n    4,\n)"),
      debug_row(e[15], R"(DuplicateLabel("hd"))", "DuplicateLabel(\n    \"hd\",\n)"),
      debug_row(e[16], R"(ZeroBandwidth("sd"))", "ZeroBandwidth(\n    \"sd\",\n)"),
      debug_row(e[17], R"(InvalidResolution("4k"))", "InvalidResolution(\n    \"4k\",\n)"),
      debug_row(e[18], R"(InvalidToken { field: "codec_string", value: "a b" })",
          "InvalidToken {\n    field: \"codec_string\",\n    value: \"a b\",\n}"),
      debug_row(e[19], R"(InvalidModality("empty segment"))", "InvalidModality(\n    \"empty segment\",\n)"),
      debug_row(e[20], R"(InvalidName("../x"))", "InvalidName(\n    \"../x\",\n)"),
      debug_row(e[21], "ResolutionShape"),
      debug_row(e[22], "InvalidSegments"),
      debug_row(e[23], "SegmentShape"),
      debug_row(e[24], "VideoItem(InvalidDuration)", "VideoItem(\n    InvalidDuration,\n)"),
  });
  // The inner TrackError's display text passes through whole, with no prefix to say that a
  // playlist raised it.
  EXPECT_EQ(e[24].display(), TrackError::of(TrackError::Kind::InvalidDuration).display());

  // Causes: the codec or multihash error, also through a VideoItem's
  // TrackError, never the TrackError itself.
  struct Case {
    R error;
    // Null means that no cause of this type is expected. Otherwise it points at one of the locals
    // below, which must be declared before the table and outlive it. In each row at most one of
    // the two pointers is set.
    const CanonicalCborError* cbor;
    const MultihashError* multihash;
  };
  const CanonicalCborError cbor = CanonicalCborError::non_string_map_key();
  const MultihashError wrong = MultihashError::wrong_length(33, 1);
  // Equal in value to the cause inside track_bad_hash but a separate object, which is enough
  // because the loop compares values and not addresses.
  const MultihashError malformed = MultihashError::base32_malformed();
  // The third and fourth rows reach through two layers: the playlist error holds a TrackError,
  // which holds the cause. The next two also hold a TrackError, but one without a cause, so both
  // lookups must give null.
  const std::vector<Case> cases = {
      {R(cbor), &cbor, nullptr},
      {R::bad_hash("item", wrong), nullptr, &wrong},
      {R(TrackError(cbor)), &cbor, nullptr},
      {R(track_bad_hash), nullptr, &malformed},
      {R(TrackError::of(TrackError::Kind::InvalidDuration)), nullptr, nullptr},
      {R(TrackError::missing_field("x")), nullptr, nullptr},
      {R::invalid_name("x"), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    // The null case needs its own branch, since c.cbor could not be dereferenced for a comparison.
    // It also makes the absence of a cause a checked result.
    if (c.cbor == nullptr) {
      EXPECT_EQ(c.error.cbor_error(), nullptr);
    } else {
      // Guards the dereference on the next line. ASSERT leaves the whole test, not just this pass
      // of the loop, so rows after a missing cause do not run.
      ASSERT_NE(c.error.cbor_error(), nullptr);
      EXPECT_EQ(*c.error.cbor_error(), *c.cbor);
    }
    // Runs for each row as well, so an error with a CBOR cause must also answer null for the
    // multihash one, and the reverse.
    if (c.multihash == nullptr) {
      EXPECT_EQ(c.error.multihash_error(), nullptr);
    } else {
      ASSERT_NE(c.error.multihash_error(), nullptr);
      EXPECT_EQ(*c.error.multihash_error(), *c.multihash);
    }
  }
}

}  // namespace object_error_vocabulary_test
}  // namespace kelvora
