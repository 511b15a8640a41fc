/*
 * Pins the refusals given for samples that break their schema, for vectors with non-finite
 * components and for registries that still hold a pending scalar buffer. The tests run tables of
 * cases through the checks and compare whole error texts, so a reworded message or a changed order
 * of checks fails here. The sample cases share one schema, and the registry cases build their CBOR
 * maps with a common helper. Everything is built in memory, and no state passes from one test to
 * another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dataset/hot_shard_guard.h"
#include "dataset/sample.h"
#include "protocol/registry/typed_array/structured.h"

namespace kelvora {
namespace append_test {

// Only the shape is set, so the element type is the descriptor's default. The sample table shows
// that eight bytes satisfy this declaration and three do not.
TypedArrayDeclaration pair_of_f32() {
  DenseArrayDescriptor d;
  d.shape = {2};
  return d;
}

// Fields a (required scalar float), b (optional embedding), c (required image),
// d (optional array of two f32), e (optional video_item), f (optional scalar int).
Schema sample_schema() {
  Schema s;
  // EXPECT is used because the ASSERT macros cannot appear in a function that returns a value; a
  // refused field is reported and the rest are still added.
  EXPECT_TRUE(s.add_field({"a", true, FieldKind::Scalar{ScalarType::Float}}).has_value());
  FieldKind::Embedding embedding;
  // Two components match the {1, 2} vector given for `b`, so that case fails for its missing
  // fields and not for its dimension.
  embedding.dim = 2;
  EXPECT_TRUE(s.add_field({"b", false, embedding}).has_value());
  EXPECT_TRUE(s.add_field({"c", true, FieldKind::Image{"png", std::nullopt, std::nullopt}}).has_value());
  const auto array = ArrayFieldKind::create(pair_of_f32(), TrackKind::Event, ObjectKind::Unbucketed).value();
  EXPECT_TRUE(s.add_field({"d", false, FieldKind::Array{array}}).has_value());
  EXPECT_TRUE(s.add_field({"e", false, FieldKind::VideoItem{"h264"}}).has_value());
  EXPECT_TRUE(s.add_field({"f", false, FieldKind::Scalar{ScalarType::Int}}).has_value());
  return s;
}

SampleValue flt(double v) { return SampleValue::Scalar{ScalarValue::floating(v)}; }
// Three bytes that are no real PNG still pass the schema check, which judges the kind of the value
// and does not refuse it for its content.
SampleValue png() { return SampleValue::Image{{1, 2, 3}}; }

TEST(SampleCheck, FirstFailureInNameOrder) {
  const Schema schema = sample_schema();
  // The inner text comes from the payload check itself, so the table pins how the schema check
  // wraps that error and not how it is worded.
  const std::string bad_array =
      typed_array::check_payload(pair_of_f32(), std::vector<uint8_t>{1, 2, 3}).error().display();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, SampleValue>> fields;
    std::string full;   // check_sample; empty: passes
    std::string field;  // check_sample_field; empty: passes
  };
  // The two checks differ in the first three cases: a missing required field fails check_sample
  // and passes check_sample_field. Supplied fields are judged in name order, not in the order
  // listed. So `ab` is reported before `f`, which holds a float for an int field, and the mistyped
  // `a` is reported before the undeclared `z`.
  const std::vector<Case> cases = {
      {"no fields", {}, "Sample missing required field `a`", ""},
      {"two required missing", {{"b", SampleValue::Embedding{"x", {1, 2}}}}, "Sample missing required field `a`", ""},
      {"one required missing", {{"a", flt(1)}}, "Sample missing required field `c`", ""},
      {"optional omitted", {{"a", flt(1)}, {"c", png()}}, "", ""},
      {"undeclared before mistyped",
       {{"a", flt(1)}, {"c", png()}, {"ab", flt(2)}, {"f", flt(3)}},
       "schema mismatch: field `ab` not declared in schema",
       "schema mismatch: field `ab` not declared in schema"},
      {"mistyped before undeclared",
       {{"a", SampleValue::Scalar{ScalarValue::integer(1)}}, {"c", png()}, {"z", flt(2)}},
       "schema mismatch: scalar field `a` does not match its declared value type",
       "schema mismatch: scalar field `a` does not match its declared value type"},
      {"nan",
       {{"a", flt(nan)}, {"c", png()}},
       "schema mismatch: scalar field `a` must be finite",
       "schema mismatch: scalar field `a` must be finite"},
      {"infinity",
       {{"a", flt(-inf)}, {"c", png()}},
       "schema mismatch: scalar field `a` must be finite",
       "schema mismatch: scalar field `a` must be finite"},
      {"embedding in a scalar field",
       {{"a", SampleValue::Embedding{"x", {1, 2}}}, {"c", png()}},
       "field `a` expected kind scalar, got embedding",
       "field `a` expected kind scalar, got embedding"},
      {"value for a video_item field",
       {{"a", flt(1)}, {"c", png()}, {"e", SampleValue::Video{{0}}}},
       "field `e` expected kind video_item, got video",
       "field `e` expected kind video_item, got video"},
      {"text in an image field",
       {{"a", flt(1)}, {"c", SampleValue::Text{"x"}}},
       "field `c` expected kind image, got text",
       "field `c` expected kind image, got text"},
      {"array payload of the declared length",
       {{"a", flt(1)}, {"c", png()}, {"d", SampleValue::Array{{0, 0, 128, 63, 0, 0, 0, 64}}}},
       "",
       ""},
      {"array payload off its declaration",
       {{"a", flt(1)}, {"c", png()}, {"d", SampleValue::Array{{1, 2, 3}}}},
       "schema mismatch: field `d` does not match its typed-array declaration: " + bad_array,
       "schema mismatch: field `d` does not match its typed-array declaration: " + bad_array},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample;
    for (const auto& [name, value] : c.fields) sample.fields.emplace(name, value);
    const auto full = schema.check_sample(sample);
    EXPECT_EQ(full.has_value() ? "" : full.error().display(), c.full);
    const auto field = schema.check_sample_field(sample);
    EXPECT_EQ(field.has_value() ? "" : field.error().display(), c.field);
  }
  // The table compares text alone, so the error kinds are checked separately here.
  const auto missing = schema.check_sample({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatasetError::Kind::MissingField);
  Sample video_item;
  // An image is refused for `e` just as a video is, and in the field check the absent `a` and `c`
  // do not get reported first.
  video_item.fields.emplace("e", png());
  const auto mismatch = schema.check_sample_field(video_item);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), DatasetError::Kind::FieldKindMismatch);
}

CborValue::Map entry_map(CborValue hot_shard_value, bool with_key = true) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("algorithm"), CborValue::text("bitmap"));
  if (with_key) m.emplace_back(CborValue::text("hot_shard"), std::move(hot_shard_value));
  return m;
}

TEST(SampleCheck, SharedWriterRefusals) {
  // An extent needs an end above its start, and no u64 lies above u64::MAX.
  EXPECT_EQ(sample_checks::anchor_max_error(4).display(),
            "schema mismatch: sample 4 time_anchor is u64::MAX and cannot form a non-empty extent");
  struct Case {
    const char* name;
    std::vector<float> vector;
    const char* error;  // nullptr: accepted
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The message names the first bad component: with NaN at 1 and infinity at 2, it reports 1. Tiny
  // and huge finite values pass, and an empty vector has nothing to refuse.
  const std::vector<Case> cases = {
      {"finite, with negative zero and extremes", {0.0F, -0.0F, 3.4e38F, -1e-45F}, nullptr},
      {"empty", {}, nullptr},
      {"NaN at 1", {1.0F, nan, inf}, "schema mismatch: field `emb` sample 7: vector component 1 is not finite"},
      {"negative infinity at 2",
       {1.0F, 2.0F, -inf},
       "schema mismatch: field `emb` sample 7: vector component 2 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sample_checks::check_finite_vector("emb", 7, c.vector);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(PendingTypedGuard, OnlyANonNullScalarHotShardBlocks) {
  const CborValue pending = CborValue::bytes(std::vector<uint8_t>(33, 7));
  struct Case {
    const char* name;
    RegistryEntries entries;
    bool blocked;
  };
  // An entry blocks when its registry key starts with `scalar.`, its value is a map, and that map
  // has the text key `hot_shard` with a non-null value. Boolean false therefore blocks too. A CBOR
  // byte string spelling the same letters is a different key from the text one. The case with
  // three entries shows that the scan goes on past entries that do not block.
  const std::vector<Case> cases = {
      {"empty registry", {}, false},
      {"null hot_shard", {{"scalar.v1.int", CborValue::map(entry_map(CborValue::null()))}}, false},
      {"no hot_shard key", {{"scalar.v1.int", CborValue::map(entry_map({}, false))}}, false},
      {"pending", {{"scalar.v1.int", CborValue::map(entry_map(pending))}}, true},
      {"pending of any value", {{"scalar.x", CborValue::map(entry_map(CborValue::boolean(false)))}}, true},
      {"pending after clean entries",
       {{"scalar.a", CborValue::map(entry_map(CborValue::null()))},
        {"other", CborValue::integer(1)},
        {"scalar.b", CborValue::map(entry_map(pending))}},
       true},
      {"embedding v1 buffer", {{"embedding.v1.f32.8", CborValue::map(entry_map(pending))}}, false},
      {"key without the dot", {{"scalar", CborValue::map(entry_map(pending))}}, false},
      {"scalar entry not a map", {{"scalar.v1.int", CborValue::array({CborValue::text("hot_shard"), pending})}}, false},
      {"bytes key is not the text key",
       {{"scalar.v1.int",
         CborValue::map(
             {{CborValue::bytes(std::vector<uint8_t>{'h', 'o', 't', '_', 's', 'h', 'a', 'r', 'd'}), pending}})}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* op : {"cold append", "compact"}) {
      const auto r = hot_shard::check_no_pending_typed(c.entries, op);
      if (!c.blocked) {
        EXPECT_TRUE(r.has_value());
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), DatasetError::Kind::Config);
      EXPECT_EQ(r.error().display(),
                std::string("config: flush_hot before ") + op + ": typed scalar HotShard is pending");
    }
  }
}

}  // namespace append_test
}  // namespace kelvora
