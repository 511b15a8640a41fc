/*
 * Pins down how ModalityTag::parse turns a dotted text into class, encoding, parameters and
 * namespace, and what is then derived from those parts. Tests start from parse_ok for tags that
 * must parse, or from parse itself where the exact error counts. The class sits first when it is a
 * built-in name; otherwise at least three namespace segments precede it and its position has to be
 * worked out. Track kind, object kind, family and flags are read from the parsed tag. The texts of
 * the errors and of the kind enums are compared literally.
 */
#include "core/modality.h"

#include <gtest/gtest.h>

#include <string>
#include <iterator>
#include <type_traits>
#include <vector>

namespace kelvora {
namespace modality_test {

// is_constructible also sees explicit constructors, so the build stops if either string type gains
// a public way to make an unparsed tag.
static_assert(!std::is_constructible_v<ModalityTag, std::string>, "tags come only from ModalityTag::parse");
static_assert(!std::is_constructible_v<ModalityTag, std::string_view>, "tags come only from ModalityTag::parse");

std::vector<std::string> param_texts(const ModalityTag& tag) {
  std::vector<std::string> out;
  for (const auto& p : tag.parameters()) out.push_back(p.to_text());
  return out;
}

std::vector<std::string> namespace_texts(const ModalityTag& tag) {
  // Takes begin and end from two separate calls, so namespace_segments() must refer to the same
  // storage each time; a container returned by value would give unrelated iterators. The segments
  // are copied to owned strings for the comparison.
  return {tag.namespace_segments().begin(), tag.namespace_segments().end()};
}

ModalityTag parse_ok(std::string_view text) {
  auto r = ModalityTag::parse(text);
  // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
  // here with its text and value() is still called.
  if (!r) ADD_FAILURE() << text << ": " << r.error().debug();
  return r.value();
}

// A valid tag of exactly n bytes: "video.h264." followed by one long bare word.
std::string tag_of_length(size_t n) { return "video.h264." + std::string(n - 11, 'a'); }

TEST(ModalityTag, ParsesStructure) {
  struct Case {
    std::string text;
    std::string_view class_name;
    std::string_view encoding;
    std::vector<std::string> params;
    std::vector<std::string> namespace_segments;
  };
  // Worked example: com.example.lab.team.lidar.k=v has its first '=' at index 5, so the class is
  // at index 3 (team) and the encoding at index 4 (lidar); what comes before is the namespace.
  // With v=1 after pcd, the '=' moves to index 6 and lidar at index 4 becomes the class.
  const Case cases[] = {
      {"embedding.f32.dim=512.bucketed", "embedding", "f32", {"dim=512", "bucketed"}, {}},
      {"video.h264", "video", "h264", {}, {}},
      {"video.h264.k=V1", "video", "h264", {"k=V1"}, {}},
      {"video.h264.k=", "video", "h264", {"k="}, {}},
      // Segments after a built-in class are parameters, whatever they look like.
      {"video.h264.com.example.lab", "video", "h264", {"com", "example", "lab"}, {}},
      {"text.utf8.bm25.field=caption", "text", "utf8", {"bm25", "field=caption"}, {}},
      {"com.example.lab.lidar.pcd", "lidar", "pcd", {}, {"com", "example", "lab"}},
      {"com.example.lab.lidar.pcd.v=2.fast", "lidar", "pcd", {"v=2", "fast"}, {"com", "example", "lab"}},
      // No built-in name and no '=': the class is the second-to-last segment.
      {"com.example.lab.team.lidar.pcd", "lidar", "pcd", {}, {"com", "example", "lab", "team"}},
      // The first '=' stands two segments after the class.
      {"com.example.lab.team.lidar.pcd.v=1", "lidar", "pcd", {"v=1"}, {"com", "example", "lab", "team"}},
      {"com.example.lab.team.lidar.k=v", "team", "lidar", {"k=v"}, {"com", "example", "lab"}},
      {"ai.morvane.spatial.geometry.point", "geometry", "point", {}, {"ai", "morvane", "spatial"}},
      {tag_of_length(256), "video", "h264", {std::string(245, 'a')}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tag = parse_ok(c.text);
    // The text comes back unchanged, at the full 256 bytes too: 11 for the fixed start from
    // tag_of_length and 245 for the word.
    EXPECT_EQ(tag.text(), c.text);
    EXPECT_EQ(tag.class_name(), c.class_name);
    EXPECT_EQ(tag.encoding(), c.encoding);
    EXPECT_EQ(param_texts(tag), c.params);
    EXPECT_EQ(namespace_texts(tag), c.namespace_segments);
    EXPECT_EQ(tag.is_user_defined(), !c.namespace_segments.empty());
  }
}

TEST(ModalityTag, ParseErrors) {
  using E = ModalityTagError;
  struct Case {
    std::string text;
    // Compared as a whole, including the segment, value or length it carries, so a case also fixes
    // which segment is blamed.
    ModalityTagError error;
  };
  // Several tags break more than one rule, so the expected error also fixes the order of the
  // checks. A parameter is cut at its first '=': k=v=w has the value v=w, and K=v fails on its key
  // K. The literals with h2 are split so that the 4 is not read as part of the hex escape before
  // it.
  const Case cases[] = {
      {"", E::empty()},
      {tag_of_length(257), E::too_long(257, 256)},
      // Length is checked before anything else.
      {std::string(300, '.'), E::too_long(300, 256)},
      {"video..h264", E::empty_segment()},
      {"video.h264.", E::empty_segment()},
      {".video.h264", E::empty_segment()},
      {".", E::empty_segment()},
      {"video", E::missing_encoding()},
      // Not a built-in class (case-sensitive), and too few segments for a namespace.
      {"Video.h264", E::user_defined_requires_reverse_dns()},
      {"a.b.c.d", E::user_defined_requires_reverse_dns()},
      {"video.H264", E::invalid_segment("H264")},
      // Five segments: the class is "y"; the namespace then fails on "Video".
      {"Video.h264.x.y.z", E::invalid_segment("Video")},
      {"video.h2\xc3\xa9" "4", E::invalid_segment("h2\xc3\xa9" "4")},
      {"video.h264.=x", E::empty_param_key()},
      {"video.h264.k=a-b", E::invalid_param_value("a-b")},
      {"video.h264.k=v=w", E::invalid_param_value("v=w")},
      {"video.h264.k=\xc3\xa9", E::invalid_param_value("\xc3\xa9")},
      {"video.h264.K=v", E::invalid_segment("K")},
      {"video.h264.Fast", E::invalid_segment("Fast")},
      {"video.h264.f-ast", E::invalid_segment("f-ast")},
      // Checks run in order: encoding before parameters, parameters left to right.
      {"video.H264.=x", E::invalid_segment("H264")},
      {"video.h264.=x.K=v", E::empty_param_key()},
      {"video.h264.K=v.=x", E::invalid_segment("K")},
      {"com.example.lab.video.h264", E::user_defined_uses_builtin_class("video")},
      {"com.example.lab.k=v", E::ambiguous_namespace()},
      // The built-in name at index 4 becomes the class, and nothing follows it.
      {"com.example.lab.lidar.video", E::missing_encoding()},
      // '=' at index 4 puts the class at index 2.
      {"com.example.lab.lidar.k=v", E::user_defined_requires_reverse_dns()},
      {"com.example.lab.lidar.PCD", E::invalid_segment("PCD")},
      // Class and encoding are checked before the built-in rule, which comes
      // before the namespace segments.
      {"com.Example.lab.Lidar.pcd", E::invalid_segment("Lidar")},
      {"com.Example.lab.video.pcd", E::user_defined_uses_builtin_class("video")},
      {"com.ex-ample.lab.lidar.pcd", E::invalid_segment("ex-ample")},
      {"com.example.lab.lidar.pcd.x=1.X", E::invalid_segment("X")},
  };
  for (const auto& c : cases) {
    auto r = ModalityTag::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << ": " << r.error().debug();
  }
}

TEST(ModalityTag, KindsOfBuiltinClasses) {
  struct Case {
    std::string_view tag;
    std::string_view track_kind;   // debug text of the optional
    std::string_view object_kind;  // debug text of the optional
  };
  // An array has no kinds of its own and takes them from kind= and storage=. The storage value is
  // written time_batch because a parameter value can't hold '-', as a-b shows in ParseErrors,
  // although the wire name is time-batch. For a sensor, scene or annotation a bucket= key is
  // enough, for the scene even with an empty value, while the bare word bucket leaves a transcript
  // Unbucketed. An embedding needs bare words instead: bucketed gives SpatialBucket, and graph
  // with it, in either order, gives GraphPage.
  const Case cases[] = {
      // Every built-in class with a plain encoding.
      {"text.utf8", "Some(Event)", "None"},
      {"video.h264", "Some(Continuous)", "Some(Fragment)"},
      {"audio.opus", "Some(Continuous)", "Some(Fragment)"},
      {"image.png", "Some(Continuous)", "Some(Fragment)"},
      {"array.npy", "None", "None"},
      {"scene.json", "Some(Event)", "Some(Unbucketed)"},
      {"title.txt", "Some(Constant)", "Some(Constant)"},
      {"scalar.f64", "Some(Event)", "Some(ScalarBucket)"},
      {"sensor.imu", "Some(Event)", "Some(Unbucketed)"},
      {"author.txt", "Some(Constant)", "Some(Constant)"},
      {"source.txt", "Some(Constant)", "Some(Constant)"},
      {"license.txt", "Some(Constant)", "Some(Constant)"},
      {"embedding.f32", "Some(Continuous)", "Some(Unbucketed)"},
      {"transcript.srt", "Some(Event)", "Some(Unbucketed)"},
      {"annotation.json", "Some(Event)", "Some(Unbucketed)"},
      {"description.txt", "Some(Constant)", "Some(Constant)"},
      // Parameters that change the Object kind.
      {"embedding.f32.dim=512.bucketed", "Some(Continuous)", "Some(SpatialBucket)"},
      {"embedding.f32.graph.bucketed", "Some(Continuous)", "Some(GraphPage)"},
      {"embedding.f32.bucketed.graph", "Some(Continuous)", "Some(GraphPage)"},
      {"embedding.f32.graph=1.bucketed=1", "Some(Continuous)", "Some(Unbucketed)"},
      {"sensor.imu.bucket=1s", "Some(Event)", "Some(TimeBucketedBatch)"},
      {"scene.json.bucket=", "Some(Event)", "Some(TimeBucketedBatch)"},
      {"transcript.srt.bucket", "Some(Event)", "Some(Unbucketed)"},
      {"annotation.json.x=1.bucket=60s", "Some(Event)", "Some(TimeBucketedBatch)"},
      {"text.utf8.bucket=1s", "Some(Event)", "None"},
      {"array.npy.kind=event.storage=time_batch", "Some(Event)", "Some(TimeBucketedBatch)"},
      {"array.npy.kind=continuous.storage=unbucketed", "Some(Continuous)", "Some(Unbucketed)"},
      {"array.npy.kind=constant.storage=constant", "Some(Constant)", "Some(Constant)"},
      {"array.npy.kind=Event.storage=timebatch", "None", "None"},
      {"array.npy.kind.storage", "None", "None"},
      // The first kind= parameter decides.
      {"array.npy.kind=bogus.kind=event", "None", "None"},
      {"com.example.lab.lidar.pcd", "None", "None"},
      {"com.example.lab.lidar.pcd.kind=event.storage=constant", "None", "None"},
  };
  for (const auto& c : cases) {
    auto tag = parse_ok(c.tag);
    EXPECT_EQ(debug_string(tag.track_kind()), c.track_kind) << c.tag;
    EXPECT_EQ(debug_string(tag.object_kind()), c.object_kind) << c.tag;
  }
}

TEST(ModalityTag, ParamLookup) {
  // The parameters are, in order, dim, dim=512, dim=3, bucketed and empty=; class and encoding
  // come before them and are not found by param().
  auto tag = parse_ok("embedding.f32.dim.dim=512.dim=3.bucketed.empty=");
  EXPECT_EQ(tag.param("dim"), "512");  // first key=value; the bare word never matches
  // A key with an empty value is present, so the answer is an empty text and not nullopt.
  EXPECT_EQ(tag.param("empty"), "");
  EXPECT_EQ(tag.param("bucketed"), std::nullopt);
  EXPECT_EQ(tag.param("f32"), std::nullopt);
  EXPECT_EQ(tag.param("embedding"), std::nullopt);

  const auto params = tag.parameters();
  // The indexes below reach 4, so a shorter list has to stop the test here.
  ASSERT_EQ(params.size(), 5u);
  EXPECT_TRUE(params[0].is_bare());
  // A bare word has no key; its text is found in value().
  EXPECT_EQ(params[0].key(), std::nullopt);
  EXPECT_EQ(params[0].value(), "dim");
  EXPECT_EQ(params[1], ModalityParam::key_value("dim", "512"));
  // The '=' is kept for an empty value, or the text would read back as a bare word.
  EXPECT_EQ(params[4].to_text(), "empty=");
  EXPECT_EQ(ModalityParam::bare("fast").to_text(), "fast");
  EXPECT_EQ(ModalityParam::key_value("v", "2").to_text(), "v=2");
}

TEST(ModalityTag, CopiesShareTheParsedText) {
  std::optional<ModalityTag> original = parse_ok("com.example.lab.lidar.pcd.v=2.fast");
  ModalityTag copy = *original;
  // Compares addresses, not contents: both tags must point into one buffer.
  EXPECT_EQ(copy.text().data(), original->text().data());
  EXPECT_EQ(copy, *original);
  // Drops the first owner. The reads after it hold only if the copy itself keeps alive the buffer
  // that its views point into.
  original.reset();
  // The copy's views stay valid on their own.
  EXPECT_EQ(copy.class_name(), "lidar");
  EXPECT_EQ(copy.param("v"), "2");
  EXPECT_EQ(namespace_texts(copy), (std::vector<std::string>{"com", "example", "lab"}));
  EXPECT_EQ(param_texts(copy), (std::vector<std::string>{"v=2", "fast"}));
}

TEST(ModalityTag, BuiltinClassNames) {
  for (std::string_view name : {"text", "video", "audio", "image", "array", "scene", "title", "scalar", "sensor",
                                "author", "source", "license", "embedding", "transcript", "annotation",
                                "description"}) {
    EXPECT_TRUE(ModalityTag::is_builtin_class(name)) << name;
  }
  // Near misses: another case, one letter more or less, a trailing space. geometry and lidar must
  // stay free because user-defined tags use them as class names, and a built-in name in that place
  // is rejected.
  for (std::string_view name : {"", "Video", "videos", "vide", "geometry", "lidar", "video "}) {
    EXPECT_FALSE(ModalityTag::is_builtin_class(name)) << name;
  }
}

TEST(ModalityTag, FamilyFollowsTheClassTable) {
  // The order must follow ModalityFamily, because the loop casts the index to it: embedding, at
  // index 12, needs the family whose value is 12.
  const std::string_view classes[] = {"text",   "video",  "audio",   "image",   "array",     "scene",
                                      "title",  "scalar", "sensor",  "author",  "source",    "license",
                                      "embedding", "transcript", "annotation", "description"};
  // Stops the build when the number of built-in classes changes without this list, which would
  // leave a class untested.
  static_assert(std::size(classes) == ModalityTag::kBuiltinClassCount);
  for (size_t i = 0; i < std::size(classes); ++i) {
    // The last segment is a built-in word on purpose: video.x.scalar must still be video, as
    // scalar is only a parameter there.
    const std::string text = std::string(classes[i]) + ".x.scalar";
    EXPECT_EQ(parse_ok(text).family(), static_cast<ModalityFamily>(i)) << text;
  }
  // Only the class decides: a built-in word elsewhere, or a user-defined
  // class that begins like one, does not.
  EXPECT_EQ(parse_ok("com.example.lab.lidar.pcd").family(), ModalityFamily::UserDefined);
  EXPECT_EQ(parse_ok("com.example.lab.text_log.v1").family(), ModalityFamily::UserDefined);
  EXPECT_EQ(parse_ok("embedding.scalar.text").family(), ModalityFamily::Embedding);
}

TEST(ModalityTag, FlagsAreBareWordsOnly) {
  struct Case {
    std::string_view tag;
    bool bucketed, graph;
  };
  // Flags match whole bare words: bucketed_x is another word, bucketed=1 is a key with a value,
  // and in field=bucketed the word is only a value.
  const Case cases[] = {
      {"embedding.f32.dim=512.bucketed", true, false},
      {"embedding.f32.graph.bucketed.tables=4", true, true},
      {"embedding.f32.bucketed=1.graph=1", false, false},
      {"embedding.f32.bucketed_x", false, false},
      {"embedding.bucketed", false, false},  // the encoding, not a parameter
      {"com.example.lab.lidar.pcd.v=1.bucketed", true, false},
      {"scalar.i64.field=bucketed", false, false},
  };
  for (const auto& c : cases) {
    const ModalityTag tag = parse_ok(c.tag);
    EXPECT_EQ(tag.is_bucketed(), c.bucketed) << c.tag;
    EXPECT_EQ(tag.has_flag("graph"), c.graph) << c.tag;
  }
}

TEST(ModalityTagError, Texts) {
  using E = ModalityTagError;
  struct Case {
    ModalityTagError error;
    std::string_view display;
    std::string_view debug;
  };
  // These texts are fixed to the letter, so rewording a message or renaming an error kind means
  // changing this table too. too_long takes the actual length first and the limit second.
  const Case cases[] = {
      {E::empty(), "modality tag must not be empty", "Empty"},
      {E::empty_segment(), "modality tag has empty segment", "EmptySegment"},
      {E::too_long(257, 256), "modality tag too long: 257 bytes (max 256)", "TooLong { len: 257, max: 256 }"},
      {E::invalid_segment("H264"), "invalid modality segment 'H264' (must be lowercase [a-z0-9_])",
       "InvalidSegment(\"H264\")"},
      {E::empty_param_key(), "parameter key must not be empty", "EmptyParamKey"},
      {E::invalid_param_value("a-b"), "invalid parameter value 'a-b'", "InvalidParamValue(\"a-b\")"},
      {E::missing_encoding(), "modality tag missing encoding segment (need at least class.encoding)",
       "MissingEncoding"},
      {E::user_defined_requires_reverse_dns(),
       "user-defined modality requires ≥3 reverse-DNS prefix segments before class",
       "UserDefinedRequiresReverseDns"},
      {E::user_defined_uses_builtin_class("video"), "user-defined modality uses reserved built-in class 'video'",
       "UserDefinedUsesBuiltinClass(\"video\")"},
      {E::ambiguous_namespace(), "ambiguous namespace structure (cannot locate class segment)",
       "AmbiguousNamespace"},
      // Carried text is shown raw in the display and escaped in the debug text.
      {E::invalid_param_value("a\"b"), "invalid parameter value 'a\"b'", "InvalidParamValue(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(debug_string_alt(E::too_long(300, 256)), "TooLong {\n    len: 300,\n    max: 256,\n}");
}

TEST(ModalityTag, KindNames) {
  struct ObjectCase {
    ObjectKind kind;
    std::string_view wire;
    std::string_view debug;
  };
  // Rows stand in declaration order, because the loop compares each row's index with the enum
  // value; a new kind inserted in the middle shifts the rows after it.
  const ObjectCase objects[] = {
      {ObjectKind::Fragment, "fragment", "Fragment"},
      {ObjectKind::VideoItem, "video-item", "VideoItem"},
      {ObjectKind::GeometryItem, "geometry-item", "GeometryItem"},
      {ObjectKind::SpatialBucket, "spatial-bucket", "SpatialBucket"},
      {ObjectKind::TimeBucketedBatch, "time-batch", "TimeBucketedBatch"},
      {ObjectKind::Unbucketed, "unbucketed", "Unbucketed"},
      {ObjectKind::GraphPage, "graph-page", "GraphPage"},
      {ObjectKind::Constant, "constant", "Constant"},
      {ObjectKind::ScalarBucket, "scalar-bucket", "ScalarBucket"},
  };
  for (size_t i = 0; i < std::size(objects); ++i) {
    const auto& c = objects[i];
    EXPECT_EQ(static_cast<size_t>(c.kind.value()), i) << c.wire;  // declaration order
    EXPECT_EQ(c.kind.as_wire_str(), c.wire);
    EXPECT_EQ(c.kind.debug(), c.debug);
    EXPECT_EQ(ObjectKind::from_name(c.wire), c.kind);
  }
  // time-bucketed-batch is accepted as input only: it gives the same kind, which is then written
  // as time-batch, so this name doesn't survive a round trip.
  EXPECT_EQ(ObjectKind::from_name("time-bucketed-batch"), ObjectKind::TimeBucketedBatch);
  EXPECT_EQ(ObjectKind::from_name("time-bucketed-batch")->as_wire_str(), "time-batch");
  // Debug names, underscores and a trailing space are all refused, so a lookup must not normalize
  // its input.
  for (std::string_view name : {"", "Fragment", "time_batch", "TimeBucketedBatch", "fragment ", "video_item"}) {
    EXPECT_EQ(ObjectKind::from_name(name), std::nullopt) << name;
  }

  struct TrackCase {
    TrackKind kind;
    std::string_view wire;
    std::string_view debug;
  };
  const TrackCase tracks[] = {
      {TrackKind::Continuous, "continuous", "Continuous"},
      {TrackKind::Event, "event", "Event"},
      {TrackKind::Constant, "constant", "Constant"},
  };
  for (size_t i = 0; i < std::size(tracks); ++i) {
    const auto& c = tracks[i];
    EXPECT_EQ(static_cast<size_t>(c.kind.value()), i) << c.wire;
    EXPECT_EQ(c.kind.as_wire_str(), c.wire);
    EXPECT_EQ(c.kind.debug(), c.debug);
    EXPECT_EQ(TrackKind::from_name(c.wire), c.kind);
  }
  // Event is the debug name; the wire name is event in lowercase.
  EXPECT_EQ(TrackKind::from_name("Event"), std::nullopt);
  EXPECT_EQ(debug_string(std::vector<TrackKind>{TrackKind::Event, TrackKind::Constant}), "[Event, Constant]");

  // Field kinds are written with an underscore, as in video_item, while ObjectKind writes
  // video-item, so the two sets of names can't be swapped.
  const std::string_view field_kinds[] = {"geometry", "array", "image",    "audio",     "video",
                                          "video_item", "text", "constant", "embedding", "scalar"};
  for (size_t i = 0; i < std::size(field_kinds); ++i) {
    EXPECT_EQ(field_kind_as_str(static_cast<FieldKindId>(i)), field_kinds[i]);
  }
  // The loop above checks positions only; this ties the named enumerator, index 5 in the list, to
  // its text.
  EXPECT_EQ(field_kind_as_str(FieldKindId::VideoItem), "video_item");
}

}  // namespace modality_test
}  // namespace kelvora
