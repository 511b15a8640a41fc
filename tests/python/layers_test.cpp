// Layer writers seen from the core side: the values a scalar layer stores
// for each declared type, the binding an image layer publishes, and which
// layer call keeps the interpreter lock while it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/fs.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/scalar_value.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/entry.h"
#include "support/python_store_fixture.h"

namespace kelvora {
namespace layers_test {

// Adds layers over an image field through Python calls, then reads the outcome back through the
// C++ handle of the same Dataset or from the manifest in the store directory. The fixture extends
// the store fixture with a schema `s`, holding the optional field `img`, and a Dataset `d` that
// the tests write to. The locking test instead compares the tick count of a background Python
// thread around two writes, so the spinner has to be running before the first reading.
class Layers : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // snippet below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\ns.add_image('img', required=False)\n"
                  "d = Dataset.create('main', s, backend)\n"),
              "");
  }

  Dataset& handle() { return *object_value<PyDatasetValue>(object("d")).handle; }
  // Returns the anchors at which `field` equals `value`. A failed query is recorded with
  // ADD_FAILURE and gives an empty list, since ASSERT macros need a function returning void.
  std::vector<uint64_t> matching(const std::string& field, const ScalarValue& value) {
    auto found = handle().query_scalar(field, std::vector<ScalarValue>{value});
    if (!found) {
      ADD_FAILURE() << found.error().display();
      return {};
    }
    return *found;
  }
};

// Each value is stored as the declared type says, not as its Python type.
TEST_F(Layers, ScalarValuesAreStoredByTheDeclaredType) {
  ASSERT_EQ(run("class Half:\n    def __float__(self):\n        return 0.5\n"
                "d.add_scalar_layer('f', 'img', 'float', [(1, 2), (2, Half()), (3, 2.0)])\n"
                "d.add_scalar_layer('i', 'img', 'int', [(1, True), (2, -7)])\n"
                "d.add_scalar_layer('t', 'img', 'timestamp', [(5, 1700000000000000000)])\n"
                "d.add_scalar_layer('b', 'img', 'bool', [(1, True), (2, False)])\n"
                "d.add_scalar_layer('s', 'img', 'string', [(4, 'caf\\u00e9')])\n"
                "d.add_scalar_layer('c', 'img', 'categorical', [(4, 'cat'), (6, 'cat')])\n"),
            "");
  // Anchor 1 was given the Python int 2 and anchor 3 the float 2.0; both match because the layer
  // is declared float.
  EXPECT_EQ(matching("f", ScalarValue::floating(2.0)), (std::vector<uint64_t>{1, 3}));
  // Half is not a float, so its value comes from `__float__`.
  EXPECT_EQ(matching("f", ScalarValue::floating(0.5)), (std::vector<uint64_t>{2}));
  // The Python bool True is stored as the integer 1 here, but as a boolean in layer `b`.
  EXPECT_EQ(matching("i", ScalarValue::integer(1)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(matching("i", ScalarValue::integer(-7)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(matching("t", ScalarValue::timestamp(1700000000000000000)), (std::vector<uint64_t>{5}));
  EXPECT_EQ(matching("b", ScalarValue::boolean(true)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(matching("b", ScalarValue::boolean(false)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(matching("s", ScalarValue::string("caf\u00e9")), (std::vector<uint64_t>{4}));
  EXPECT_EQ(matching("c", ScalarValue::categorical("cat")), (std::vector<uint64_t>{4, 6}));

  // `schema` refers into the view, so the shared pointer is held in a local to keep the view alive
  // for the loop.
  const std::shared_ptr<const DatasetView> schema_pin = handle().view();
  const Schema& schema = schema_pin->schema;
  const std::pair<const char*, ScalarType> declared[] = {
      {"f", ScalarType::Float}, {"i", ScalarType::Int},    {"t", ScalarType::Timestamp},
      {"b", ScalarType::Bool},  {"s", ScalarType::String}, {"c", ScalarType::Categorical},
  };
  // Each add_scalar_layer call also declared a field in the schema, under the layer's name.
  for (const auto& [name, type] : declared) {
    const SchemaField* field = schema.field(name);
    ASSERT_NE(field, nullptr) << name;
    const auto* scalar = field->kind.get<FieldKind::Scalar>();
    ASSERT_NE(scalar, nullptr) << name;
    EXPECT_EQ(scalar->value_type, type) << name;
  }
}

// Without a mime the layer is bound as "image.jpeg", as a layer of its
// parent's Track, holding the given bytes.
TEST_F(Layers, ImageLayerIsBoundAsALayerOfItsParent) {
  ASSERT_EQ(run("d.add_image_layer('thumb', 'img', [(3, bytearray(b'\\x00jpeg\\xff')), (1, [1, 2, 3])])\n"), "");
  // Opens the store directory a second time, so the checks read the published manifest and not
  // state kept by the Dataset.
  auto fs = FsConnector::open_root(dir_).value();
  const Manifest m = fetch::load_manifest(*fs, *handle().view()->current_manifest).value();
  const TrackEntry* thumb = nullptr;
  const TrackEntry* img = nullptr;
  // `thumb` and `img` point into `m`, which has to outlive them.
  for (const TrackEntry& e : m.tracks.as_lineage()->active) {
    if (e.field == "thumb") thumb = &e;
    if (e.field == "img") img = &e;
  }
  ASSERT_NE(thumb, nullptr);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(thumb->modality, "image.jpeg");
  // The parent has an entry with an address even though no image was written to `img`, and the
  // role is built from that address.
  EXPECT_EQ(thumb->role, "layer-of:" + img->address.to_base32());
  // The samples arrive as anchors 3 and 1. Coverage runs from the lowest to one past the highest,
  // so it is {1, 3 + 1}.
  EXPECT_EQ(thumb->coverage, (std::pair<uint64_t, uint64_t>{1, 4}));
  const std::shared_ptr<const DatasetView> field_pin = handle().view();
  const SchemaField* field = field_pin->schema.field("thumb");
  ASSERT_NE(field, nullptr);
  const auto* image = field->kind.get<FieldKind::Image>();
  ASSERT_NE(image, nullptr);
  // The schema keeps only the subtype, while the track's modality above is the full "image.jpeg".
  EXPECT_EQ(image->mime_subtype, "jpeg");
  EXPECT_FALSE(field->required);
}

// add_scalar_layer keeps the interpreter lock while the core writes: no
// other Python thread runs. add_image_layer lets them run.
TEST_F(Layers, ScalarLayerHoldsTheInterpreterLockWhileItWrites) {
  // Both argument tuples are built before the spinner starts, so that building them cannot add
  // ticks between the readings.
  ASSERT_EQ(run("scalar_args = ('label', 'img', 'int', [(i, i % 8) for i in range(20000)])\n"
                "image_args = ('thumb', 'img', [(i, bytes([i % 256]) * 64) for i in range(2000)])\n"),
            "");
  start_spinner();
  const long before_scalar = ticks();
  call("add_scalar_layer", "scalar_args");
  const long after_scalar = ticks();
  call("add_image_layer", "image_args");
  const long after_image = ticks();
  stop_spinner();
  // A thread that needs the lock cannot advance while it is held, so even one extra tick would
  // show a release during the scalar write.
  EXPECT_EQ(after_scalar, before_scalar);
  EXPECT_GT(after_image, after_scalar);
  // Confirms that both layers really were written; a call that did nothing would leave the tick
  // counts without meaning.
  EXPECT_EQ(run("assert d.distinct_anchors(fields=['label']) == list(range(20000))\n"
                "assert d.distinct_anchors(fields=['thumb']) == list(range(2000))\n"),
            "");
}

}  // namespace layers_test
}  // namespace kelvora
