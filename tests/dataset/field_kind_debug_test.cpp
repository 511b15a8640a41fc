// Debug texts of Schema field kinds and scalar values, in compact and
// alternate form: one row per variant, in declaration order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/multihash.h"
#include "dataset/scalar_value.h"
#include "dataset/schema.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace field_kind_debug_test {

using test::debug_row;
using test::expect_debug_rows;

// Checks each field kind in both debug forms against text spelled out by hand, not text built by
// the formatter under test. The rows go through debug_row and expect_debug_rows as value, compact
// text, alternate text. Only the hash is computed, because its base32 text depends on the hash
// function.
TEST(FieldKindVocabulary, BothFormsOfEveryVariant) {
  const Multihash index = Multihash::hash_bytes(as_bytes(std::string_view("index")));
  // Both forms share this text: in alternate form the hash stays on one line inside Some( ... ),
  // unlike the structs around it, which break across lines.
  const std::string I = "Multihash(" + index.to_base32() + ")";
  // Only the shape is set, so the F32, Little, C, Raw and empty strings expected below are the
  // type's defaults. Changing a default breaks the Array row.
  DenseArrayType dense;
  dense.shape = {3};
  const ArrayFieldKind array =
      ArrayFieldKind::create(TypedArrayDeclaration(dense), TrackKind::Event, ObjectKind::Unbucketed).value();
  // Two adjacent raw literals joined into one line; the space that ends the first is part of the
  // expected text. Only the compact Array row uses it. The alternate row spells the same fields
  // out again, so a new or reordered field has to be edited in both.
  const std::string dense_text =
      R"(DenseArrayType { dtype: F32, shape: [3], endianness: Little, layout: C, codec: Raw, semantic_type: "", )"
      R"(units: "", frame: "", axis_order: "" })";

  // In alternate form each level of nesting indents by four more spaces and each field or element
  // ends with a comma, even the last. Some(16) therefore takes three lines, while Text, which has
  // no fields, reads the same in both forms. Image sets only pack_items, Audio only chunk_size and
  // Video neither, so each optional is seen both present and absent. In the Embedding row the raw
  // literal stops just after "Some(", the hash text is appended, and the next literal closes the
  // parenthesis; 1 << 20 prints as 1048576.
  expect_debug_rows({
      debug_row(FieldKind(FieldKind::Geometry{GeometryFamily::Splat}), "Geometry { family: Splat }",
          "Geometry {\n    family: Splat,\n}"),
      debug_row(FieldKind(FieldKind::Array{array}),
          "Array(ArrayFieldKind { item_type: Dense(" + dense_text + "), track_kind: Event, object_kind: Unbucketed })",
          "Array(\n    ArrayFieldKind {\n        item_type: Dense(\n            DenseArrayType {\n"
          "                dtype: F32,\n                shape: [\n                    3,\n                ],\n"
          "                endianness: Little,\n                layout: C,\n                codec: Raw,\n"
          "                semantic_type: \"\",\n                units: \"\",\n                frame: \"\",\n"
          "                axis_order: \"\",\n            },\n        ),\n        track_kind: Event,\n"
          "        object_kind: Unbucketed,\n    },\n)"),
      debug_row(FieldKind(FieldKind::Image{"png", std::nullopt, 16}),
          R"(Image { mime_subtype: "png", chunk_size: None, pack_items: Some(16) })",
          "Image {\n    mime_subtype: \"png\",\n    chunk_size: None,\n    pack_items: Some(\n        16,\n    ),\n}"),
      debug_row(FieldKind(FieldKind::Audio{"wav", 65536, std::nullopt}),
          R"(Audio { mime_subtype: "wav", chunk_size: Some(65536), pack_items: None })",
          "Audio {\n    mime_subtype: \"wav\",\n    chunk_size: Some(\n        65536,\n    ),\n    pack_items: None,\n}"),
      debug_row(FieldKind(FieldKind::Video{"mp4", std::nullopt, std::nullopt}),
          R"(Video { mime_subtype: "mp4", chunk_size: None, pack_items: None })",
          "Video {\n    mime_subtype: \"mp4\",\n    chunk_size: None,\n    pack_items: None,\n}"),
      debug_row(FieldKind(FieldKind::VideoItem{"avc1"}), R"(VideoItem { codec: "avc1" })",
          "VideoItem {\n    codec: \"avc1\",\n}"),
      debug_row(FieldKind(FieldKind::Text{}), "Text", "Text"),
      debug_row(FieldKind(FieldKind::Constant{"com.example.robot.calib"}),
          R"(Constant { modality: "com.example.robot.calib" })",
          "Constant {\n    modality: \"com.example.robot.calib\",\n}"),
      debug_row(FieldKind(FieldKind::Embedding{512, "lsh-cosine", 8, index, std::nullopt, true, 1 << 20}),
          R"(Embedding { dim: 512, algorithm: "lsh-cosine", lsh_bits: Some(8), spatial_index: Some()" + I +
              "), compressor: None, rerank: true, bucket_max_bytes: Some(1048576) }",
          "Embedding {\n    dim: 512,\n    algorithm: \"lsh-cosine\",\n    lsh_bits: Some(\n        8,\n    ),\n"
          "    spatial_index: Some(\n        " +
              I +
              ",\n    ),\n    compressor: None,\n    rerank: true,\n    bucket_max_bytes: Some(\n"
              "        1048576,\n    ),\n}"),
      debug_row(FieldKind(FieldKind::Scalar{ScalarType::Categorical}), "Scalar { value_type: Categorical }",
          "Scalar {\n    value_type: Categorical,\n}"),
  });
}

TEST(ScalarValueVocabulary, BothFormsOfEveryVariant) {
  // A whole float keeps its fraction (1.0, not 1), which tells it apart from an integer. Text is
  // escaped: a tab prints as backslash-t, and quotes and backslashes gain a backslash. The
  // alternate literals are not raw, so each expected backslash is doubled once more in the source.
  expect_debug_rows({
      debug_row(ScalarValue::integer(-42), "Int(-42)", "Int(\n    -42,\n)"),
      debug_row(ScalarValue::floating(1.0), "Float(1.0)", "Float(\n    1.0,\n)"),
      debug_row(ScalarValue::floating(-0.25), "Float(-0.25)", "Float(\n    -0.25,\n)"),
      debug_row(ScalarValue::boolean(false), "Bool(false)", "Bool(\n    false,\n)"),
      debug_row(ScalarValue::string("tab\there \"q\""), R"(String("tab\there \"q\""))",
          "String(\n    \"tab\\there \\\"q\\\"\",\n)"),
      debug_row(ScalarValue::categorical("a\\b"), R"(Categorical("a\\b"))", "Categorical(\n    \"a\\\\b\",\n)"),
      debug_row(ScalarValue::timestamp(1700000000000000000), "Timestamp(1700000000000000000)",
          "Timestamp(\n    1700000000000000000,\n)"),
  });
}

// Signed integers in hexadecimal show their two's complement bits; floats
// and text are unaffected.
TEST(ScalarValueVocabulary, HexadecimalRequest) {
  // Both spellings are stored even when equal, so a row can state that the request leaves its
  // value alone.
  struct Case {
    ScalarValue value;
    std::string lower;
    std::string upper;
  };
  // Digits carry no 0x prefix and no padding: 255 is ff, while -1 fills all sixteen digits of 64
  // bits. The string "ff" would turn into "FF" if upper case were applied to the finished text
  // instead of to the digits alone.
  const std::vector<Case> cases = {
      {ScalarValue::integer(255), "Int(ff)", "Int(FF)"},
      {ScalarValue::integer(-1), "Int(ffffffffffffffff)", "Int(FFFFFFFFFFFFFFFF)"},
      {ScalarValue::timestamp(0xabc), "Timestamp(abc)", "Timestamp(ABC)"},
      {ScalarValue::floating(16.0), "Float(16.0)", "Float(16.0)"},
      {ScalarValue::string("ff"), R"(String("ff"))", R"(String("ff"))"},
  };
  for (const auto& c : cases) {
    for (auto [hex, want] : {std::pair{DebugHex::Lower, c.lower}, std::pair{DebugHex::Upper, c.upper}}) {
      // Declared inside the inner loop so that each request starts from empty text.
      std::string out;
      StringSink sink(out);
      // Stops the test on a failed write, before partial text is compared.
      ASSERT_TRUE(debug_to(sink, c.value, {.alternate = false, .hex = hex}).has_value());
      EXPECT_EQ(out, want);
    }
  }
}

}  // namespace field_kind_debug_test
}  // namespace kelvora
