// The read verbs of every field kind's handler on one dataset holding fields
// of every kind. A scan files a column by the form its kind's empty column
// has and the hit rows project it by that form, so a handler whose read
// disagrees with its empty column (or with its column's cell kind) would
// misfile a field; the anchor listing and the window reads each read a
// field's Track through its own verb, so the two must name the same anchors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/kinds/handler.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace read_verbs_test {

constexpr std::array<uint8_t, 16> kNonce = {7, 1, 7, 1, 2, 2, 3, 3, 5, 5, 8, 8, 13, 13, 21, 21};
// The largest signed 64-bit value held as an unsigned one. Used as the window's upper bound with 0
// below, it leaves both appended anchors, 100 and 300, well inside.
constexpr uint64_t kAllTime = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

using Anchors = std::vector<uint64_t>;

Sample sample(uint64_t anchor, std::vector<std::pair<std::string, SampleValue>> values) {
  Sample s;
  s.anchor = anchor;
  for (auto& [name, value] : values) s.fields.emplace(std::move(name), std::move(value));
  return s;
}
SampleValue integer(int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; }
// The second component is fixed at 1, so the vector has the two components the `emb` field
// declares and stays non-zero whatever `x` is. It names the same algorithm as the field in SetUp.
SampleValue vec(float x) { return SampleValue::Embedding{std::string(Schema::kDefaultEmbeddingAlgorithm), {x, 1}}; }
// Eight zero bytes are the payload for the two-element shape that `array_kind` declares. The
// `grid` constant is given the same number of bytes under the same shape, so changing one shape
// means changing both payloads.
SampleValue pair_f32() { return SampleValue::Array{std::vector<uint8_t>(8, 0)}; }

// Only the shape is set; the rest of the descriptor keeps its defaults. `create` can refuse a
// pairing of track and object kind, and `value()` then fails at once, so callers must pass a
// pairing it accepts.
ArrayFieldKind array_kind(TrackKind track, ObjectKind object) {
  DenseArrayDescriptor d;
  d.shape = {2};
  return ArrayFieldKind::create(TypedArrayDeclaration(d), track, object).value();
}

// The column forms, as a WindowColumn's index: none for a kind served no
// column.
enum class Form : uint8_t { None, Media, Embedding, Scalar };

// A column that is neither media nor embedding is reported as Scalar without being checked, and
// None is not returned from here. If the variant gains a fourth alternative, this function needs a
// branch for it.
Form form_of(const column::WindowColumn& column) {
  if (std::holds_alternative<column::MediaFieldRefs>(column)) return Form::Media;
  if (std::holds_alternative<column::EmbeddingColumn>(column)) return Form::Embedding;
  return Form::Scalar;
}

// Media refs are sorted here because they are gathered in the order their container yields them.
// Embedding and scalar columns are returned in their own order, so comparing them with a sorted
// listing also checks that they come out ascending.
Anchors anchors_of(const column::WindowColumn& column) {
  if (const auto* media = std::get_if<column::MediaFieldRefs>(&column)) {
    Anchors out;
    for (const auto& [anchor, _] : media->refs) out.push_back(anchor);
    std::ranges::sort(out);
    return out;
  }
  if (const auto* embedding = std::get_if<column::EmbeddingColumn>(&column)) return embedding->anchors();
  return std::get<column::ScalarColumn>(column).anchors();
}

class ReadVerbsTest : public test::DatasetFixture {
 protected:
  // The six schema fields come first, then two samples, then the two constants, which are not part
  // of the schema handed to `create`. `geo` is declared but gets no sample, so its Track has
  // nothing to list.
  void SetUp() override {
    FieldKind::Embedding emb;
    emb.dim = 2;
    emb.algorithm = std::string(Schema::kDefaultEmbeddingAlgorithm);
    ASSERT_NO_FATAL_FAILURE(
        create(test::schema_of({
                   SchemaField{"arr", false, FieldKind::Array{array_kind(TrackKind::Event, ObjectKind::Unbucketed)}},
                   SchemaField{"cam", false, FieldKind::Image{"png", std::nullopt, std::nullopt}},
                   SchemaField{"clip", false, FieldKind::Video{"mp4", std::nullopt, std::nullopt}},
                   SchemaField{"emb", false, emb},
                   SchemaField{"geo", false, FieldKind::Geometry{GeometryFamily::Point}},
                   SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}},
               }),
               kNonce));
    // The two samples fill different fields so that the listings differ by kind: `arr` and `cam`
    // only at 100, `clip` only at 300, `n` and `emb` at both. The anchors expected in the case
    // table follow from this split.
    std::vector<Sample> batch;
    batch.push_back(sample(
        100,
        {{"cam", SampleValue::Image{{0x89, 'P', 'N', 'G'}}}, {"n", integer(1)}, {"emb", vec(1)}, {"arr", pair_f32()}}));
    batch.push_back(sample(300, {{"clip", SampleValue::Video{{0, 0, 0, 8}}}, {"n", integer(2)}, {"emb", vec(-1)}}));
    auto appended = ds->append(std::move(batch));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    // The view passed below points into this string, so the string has to outlive the call that
    // adds the constant.
    const std::string title = "a title";
    auto constant = constant::add_global_constant(
        *ds, "title", "title.text", ByteView(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
    ASSERT_TRUE(constant.has_value()) << constant.error().display();
    auto array = constant::add_array_constant(*ds, "grid", array_kind(TrackKind::Constant, ObjectKind::Constant),
                                              std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(array.has_value()) << array.error().display();
  }
};

TEST_F(ReadVerbsTest, EachKindListsAndReadsItsOwnTrack) {
  struct Case {
    std::string field;
    Form form;
    std::optional<CellValue::Kind> cells;
    Anchors anchors;
    // What listing the field by name answers; empty when it lists.
    std::string named_error;
  };
  // `cells` is empty exactly in the rows whose form is None, which is what lets the loop
  // dereference it once those rows have been skipped. The two constants and `geo` expect no
  // anchors, yet each has its own refusal when it is named.
  const Case cases[] = {
      {"arr", Form::None, std::nullopt, {100}, ""},
      {"cam", Form::Media, CellValue::Kind::Image, {100}, ""},
      {"clip", Form::Media, CellValue::Kind::Video, {300}, ""},
      {"emb", Form::Embedding, CellValue::Kind::Vector, {100, 300}, ""},
      {"n", Form::Scalar, CellValue::Kind::Scalar, {100, 300}, ""},
      {"geo", Form::None, std::nullopt, {}, "config: geometry fields require open_geometry_item"},
      {"title",
       Form::None,
       std::nullopt,
       {},
       "config: field `title` is a Global Constant: it has no time anchors and cannot be projected here. Read it "
       "with `get_constant`."},
      {"grid", Form::None, std::nullopt, {}, "config: field `grid` is a Constant typed array: it has no time anchors"},
  };
  const std::shared_ptr<const DatasetView> view = ds->view();
  const kinds::AnchorWindow window{0, kAllTime};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const SchemaField* field = view->schema.field(c.field);
    ASSERT_NE(field, nullptr);
    const kinds::FieldKindHandler& handler = kinds::handler_for(field->kind);
    const auto bound = view->field_tracks.find(c.field);
    // The constants and the empty geometry field must have a bound Track too, since the loop hands
    // the binding to their handlers before it knows whether they serve a column.
    ASSERT_NE(bound, view->field_tracks.end());

    Anchors listed;
    // The flag tells the handler whether the caller named the field. With false, `geo`, `title`
    // and `grid` succeed and add nothing, so a listing over many fields is not stopped by them;
    // with true, the same three answer with an error.
    ASSERT_TRUE(handler.list_track_anchors(*ds, *field, bound->second, window, false, listed).has_value());
    std::ranges::sort(listed);
    EXPECT_EQ(listed, c.anchors);
    Anchors named;
    auto by_name = handler.list_track_anchors(*ds, *field, bound->second, window, true, named);
    // A successful listing is turned into the empty string, so one comparison covers both the rows
    // that list and the rows that refuse with a message.
    EXPECT_EQ(by_name ? std::string() : by_name.error().display(), c.named_error);

    const std::optional<column::ColumnSpec> spec = handler.column_spec(*view, *field);
    // The assertion comes before the skip, so a kind that gains or loses its column spec fails
    // here instead of silently passing over the column checks.
    ASSERT_EQ(spec.has_value(), c.form != Form::None);
    if (!spec) continue;
    EXPECT_EQ(spec->name, c.field);
    EXPECT_EQ(spec->cell_kind, *c.cells);
    // The empty column and the column read below are both held to the same expected form, so a
    // handler that changes only one of them fails.
    EXPECT_EQ(form_of(handler.empty_column(*spec)), c.form);
    EXPECT_TRUE(anchors_of(handler.empty_column(*spec)).empty());
    auto read = handler.read_column(*ds, *view, *spec, bound->second, window);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(form_of(*read), c.form);
    // `listed` was sorted above and was taken over the same window and binding, so equality means
    // both verbs found the same anchors. For `emb` that is 100 and 300 from each side.
    EXPECT_EQ(anchors_of(*read), listed);
  }
}

}  // namespace read_verbs_test
}  // namespace kelvora
