// Ingest checkpoint methods called from Python on handles that Python alone
// cannot make: one without a published Manifest, one holding staged writes,
// one whose head is a Paged Manifest, and one grown by a published layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "connector/fs.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/view.h"
#include "protocol/lineage/container.h"
#include "python/classes.h"
#include "support/python_store_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace checkpoints_test {

class Checkpoints : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\ns.add_scalar_int('n')\nd = Dataset.create('main', s, backend)\n"
                  "p = d.plan_ingest_checkpoint('scope', 'tag')\n"),
              "");
    store_ = FsConnector::open_root(dir_).value();
  }

  // The str() of a global, or "<absent>".
  std::string global(const char* name) {
    PyObject* obj = PyDict_GetItemString(globals_.get(), name);
    if (obj == nullptr) return "<absent>";
    PyRef s = PyRef::steal(PyObject_Str(obj));
    return PyUnicode_AsUTF8AndSize(s.get(), nullptr);
  }
  Dataset& handle() { return *object_value<PyDatasetValue>(PyDict_GetItemString(globals_.get(), "d")).handle; }
  Multihash ref_head() {
    auto bytes = store_->get(ObjectKey::ref(RefName::parse("main").value()).to_path(), std::nullopt).value();
    return Multihash::from_bytes(bytes.bytes.view()).value();
  }

  ConnectorHandle store_;
};

// The three methods of one handle, in one string per call.
constexpr const char* kCalls[] = {
    "d.ingest_lineage_usage()",
    "d.plan_ingest_checkpoint('scope', 'tag')",
    "d.plan_indexed_ingest_checkpoint('scope', 'tag')",
    "d.apply_ingest_checkpoint(p, 'scope')",
};

TEST_F(Checkpoints, HandleWithoutAPublishedManifest) {
  test::set_current_manifest(handle(), std::nullopt);
  const std::string no_lineage = ": this Dataset has published no Manifest, so there is no lineage to continue";
  const std::string want[] = {
      "RuntimeError: config: no published Manifest: a Track cannot be decoded without the" + std::string(18, ' ') +
          "context that names its type",
      "RuntimeError: config: plan_ingest_checkpoint" + no_lineage,
      "RuntimeError: config: plan_ingest_checkpoint" + no_lineage,
      "RuntimeError: config: apply_ingest_checkpoint" + no_lineage,
  };
  for (size_t i = 0; i < std::size(kCalls); ++i) EXPECT_EQ(run(kCalls[i]), want[i]) << kCalls[i];
}

TEST_F(Checkpoints, StagedWritesAreRefusedByPlanAndApply) {
  const Multihash head = ref_head();
  handle().staged().tracks.emplace(
      "n",
      StagedTrack{
          "n", Multihash::hash_bytes(ByteView()), handle().view()->timeline, "scalar.i64.field=n", "event", {0, 1}});
  const std::string refused = "RuntimeError: config: checkpoint requires a fresh handle without staged writes";
  EXPECT_EQ(run(kCalls[0]), "");  // the usage report does not look at staged work
  for (size_t i = 1; i < std::size(kCalls); ++i) EXPECT_EQ(run(kCalls[i]), refused) << kCalls[i];
  EXPECT_EQ(ref_head(), head);
}

TEST_F(Checkpoints, PagedHeadIsRefused) {
  // The current Manifest with its tracks replaced by a Paged root, published.
  const Manifest lineage = fetch::load_manifest(*store_, ref_head()).value();
  CborValue value = lineage.to_value().value();
  const Multihash root = Multihash::hash_bytes(ByteView());
  for (auto& [k, v] : *value.as_map()) {
    if (*k.as_text() != "tracks") continue;
    v = CborValue::map({{CborValue::text("fanout"), CborValue::integer(2)},
                        {CborValue::text("form"), CborValue::text("paged")},
                        {CborValue::text("page_count"), CborValue::integer(1)},
                        {CborValue::text("root"), CborValue::bytes(root.as_bytes())},
                        {CborValue::text("total_items"), CborValue::integer(1)},
                        {CborValue::text("tree_height"), CborValue::integer(1)}});
  }
  const std::vector<uint8_t> bytes = cbor::to_canonical_vec(value).value();
  ASSERT_NE(Manifest::decode(bytes).value().tracks.as_paged(), nullptr);
  const Multihash paged = Multihash::hash_bytes(bytes);
  ASSERT_TRUE(
      store_->put(ObjectKey::manifest(paged).to_path(), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  ASSERT_TRUE(store_
                  ->put(ObjectKey::ref(RefName::parse("main").value()).to_path(), Bytes::copy_from(paged.as_bytes()),
                        PutPrecondition::none())
                  .has_value());
  test::set_current_manifest(handle(), paged);

  // The lineage is continued before anything is derived: a head of another
  // form cannot be written to.
  const std::string legacy =
      ": manifest " + paged.to_base32() + " is Legacy. This Space must be migrated before it can be written to";
  const std::string want[] = {
      "RuntimeError: config: usage requires Lineage-v1",
      "RuntimeError: plan_ingest_checkpoint" + legacy,
      "RuntimeError: plan_ingest_checkpoint" + legacy,
      "RuntimeError: apply_ingest_checkpoint" + legacy,
  };
  for (size_t i = 0; i < std::size(kCalls); ++i) EXPECT_EQ(run(kCalls[i]), want[i]) << kCalls[i];
  EXPECT_EQ(ref_head(), paged);
}

TEST_F(Checkpoints, UsageFollowsTheContainerAsItGrows) {
  ASSERT_EQ(run("before = d.ingest_lineage_usage()"), "");
  const ScalarLayerSample samples[] = {{5, ScalarValue::integer(1)}, {10, ScalarValue::integer(2)}};
  ASSERT_TRUE(handle().add_scalar_layer("lyr", "n", ScalarValueType::Int, samples).has_value());
  ASSERT_EQ(run("after = d.ingest_lineage_usage()"), "");
  const Manifest head = fetch::load_manifest(*store_, *handle().view()->current_manifest).value();
  const uint64_t len = lineage::container_len(*head.tracks.as_lineage());
  EXPECT_EQ(global("after"), "(" + std::to_string(len) + ", 1048576)");
  EXPECT_NE(global("before"), global("after"));
  // A plan made before the layer was published names a source the Ref has
  // left: applying it is the publish conflict.
  EXPECT_EQ(run(kCalls[3]),
            "RuntimeError: publish conflict on ref `main`: it advanced concurrently; re-open and retry");
}

}  // namespace checkpoints_test
}  // namespace kelvora
