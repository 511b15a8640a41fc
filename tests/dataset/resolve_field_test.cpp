// Resolving a field's binding: the declaration, the FieldTrack and the parsed
// modality, and each caller's wording of an unbound field.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/resolve_field.h"
#include "dataset/schema.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace resolve_field_test {

constexpr std::array<uint8_t, 16> kNonce = {4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5, 1};

// The Dataset made before each test declares and binds a single scalar field, `n`. A test then
// changes the bindings in the installed view and leaves the Schema as it was.
class ResolveFieldTest : public test::DatasetFixture {
 protected:
  void SetUp() override { create(test::schema_of({test::scalar_field("n", ScalarType::Int, false)}), kNonce); }
};

TEST_F(ResolveFieldTest, ReturnsDeclarationBindingAndParsedModality) {
  const auto resolved = resolve_field(*ds->view(), "n", UnboundField::Field);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  ASSERT_NE(resolved->declared, nullptr);
  EXPECT_EQ(resolved->declared->name, "n");
  // The pin holds the view for as long as `bound` refers into it. The pointer returned by view()
  // would otherwise be a temporary that ends with its statement.
  const std::shared_ptr<const DatasetView> bound_pin = ds->view();
  const FieldTrack& bound = bound_pin->field_tracks.at("n");
  // Addresses are compared, so the resolved binding must be the very entry in the view's map and
  // not an equal copy. A caller may therefore use it no longer than that view lives.
  EXPECT_EQ(&resolved->binding, &bound);
  EXPECT_EQ(resolved->modality.text(), bound.modality);

  // A binding the Schema does not declare still resolves, with no declaration.
  // A copy: installing the new view frees the one `bound` points into.
  const FieldTrack copied = bound;
  test::bind_field(*ds, "stray", copied);
  const auto stray = resolve_field(*ds->view(), "stray", UnboundField::Field);
  ASSERT_TRUE(stray.has_value()) << stray.error().display();
  EXPECT_EQ(stray->declared, nullptr);
  EXPECT_EQ(stray->binding.track, copied.track);
}

TEST_F(ResolveFieldTest, UnboundFieldIsRefusedInTheCallersWording) {
  const struct {
    UnboundField wording;
    std::string want;
  } cases[] = {
      {UnboundField::Field, "field `n` has no FieldTrack"},
      {UnboundField::FieldOpened, "field `n` has no FieldTrack \u2014 was Dataset opened correctly?"},
      {UnboundField::BlobOpened, "blob field `n` has no FieldTrack \u2014 was Dataset opened correctly?"},
      {UnboundField::TypedArray, "typed-array field `n` has no FieldTrack"},
      {UnboundField::Scalar, "scalar field `n` has no FieldTrack"},
      {UnboundField::ScalarOpenFirst, "scalar field `n` has no FieldTrack \u2014 open first"},
      {UnboundField::ScalarOpenDataset, "scalar field `n` has no FieldTrack \u2014 open the dataset first"},
      {UnboundField::NoFieldTrack, "no field track `n`"},
  };
  // Declared but unbound: the binding is what is missing, whatever the Schema says.
  test::unbind_field(*ds, "n");
  // The field stays unbound through all rounds, so the wording is the one thing that changes the
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto resolved = resolve_field(*ds->view(), "n", c.wording);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), DatasetError::config(c.want));
    // find_field_track is given the track map alone, with no Schema, and has to fail with the same
    // error as resolve_field.
    const auto found = find_field_track(ds->view()->field_tracks, "n", c.wording);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), DatasetError::config(c.want));
  }
}

TEST_F(ResolveFieldTest, UnparseableBoundModalityIsProtocol) {
  // Three texts the parser refuses: one with nothing in it, one with an empty part between two
  // dots, and one that is a single character above kMaxLength.
  const std::vector<std::string> modalities = {"", "scalar..int", std::string(ModalityTag::kMaxLength + 1, 'a')};
  for (const std::string& modality : modalities) {
    SCOPED_TRACE(modality);
    test::set_bound_modality(*ds, "n", modality);
    const auto parsed = ModalityTag::parse(modality);
    ASSERT_FALSE(parsed.has_value());
    // The tail comes from the parser's own error, so this pins the error kind and the prefix
    // naming the modality, and holds even if the parser's wording changes.
    const DatasetError want = DatasetError::protocol("modality `" + modality + "`: " + parsed.error().display());
    // The field is bound here, so the chosen wording does not show up in the error.
    const auto resolved = resolve_field(*ds->view(), "n", UnboundField::Scalar);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), want);
    // The same check reached from a track in hand, without a lookup by name.
    const auto bound = bound_modality(ds->view()->field_tracks.at("n"));
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), want);
  }
}

}  // namespace resolve_field_test
}  // namespace kelvora
