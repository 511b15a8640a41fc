// The head a writer continues from: the Ref is read on every write, but the
// Manifest it names is read (and hashed) only when the handle does not
// already hold it verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "protocol/lineage/errors.h"
#include "support/dataset_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace lineage_head_test {

class LineageHeadTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        create(test::schema_of({SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}}}),
               test::Nonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3}));
  }
  void append(uint64_t anchor) {
    Sample s;
    s.anchor = anchor;
    s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(anchor))});
    auto appended = ds->append({s});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }
};

TEST_F(LineageHeadTest, AnUnmovedHeadIsNotReadAgain) {
  // The handle create returns has read nothing through its cache: its first
  // write reads the Genesis head once.
  store->clear();
  ASSERT_NO_FATAL_FAILURE(append(1));
  EXPECT_EQ(gets_of("manifests/"), 1U);
  // Each later write continues from the head the one before published.
  for (uint64_t anchor : {2, 3, 4}) {
    SCOPED_TRACE(anchor);
    store->clear();
    ASSERT_NO_FATAL_FAILURE(append(anchor));
    EXPECT_EQ(gets_of("manifests/"), 0U);
    EXPECT_GE(gets_of("refs/"), 1U);
  }

  // Another writer moves the Ref: this handle's next write reads the Ref,
  // finds another head and refuses it as a conflict, as before.
  auto other = test::open_dataset(store);
  ASSERT_NE(other, nullptr);
  Sample s;
  s.anchor = 10;
  s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(10)});
  ASSERT_TRUE(other->append({s}).has_value());
  s.anchor = 11;
  auto lost = ds->append({s});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), DatasetError::publish_conflict("main"));

  // A handle opened on the new head continues from it without reading it.
  reopen();
  store->clear();
  ASSERT_NO_FATAL_FAILURE(append(12));
  EXPECT_EQ(gets_of("manifests/"), 0U);
}

// A writer builds on the head it published as the value it published, and
// on any other head only once that Manifest re-encodes to its address.
TEST_F(LineageHeadTest, OnlyAPublishedHeadIsTakenUnverified) {
  ASSERT_NO_FATAL_FAILURE(append(1));
  const Multihash first = *ds->view()->current_manifest;
  // The handle's state holds another Manifest under that address, as a
  // reader that loaded other content would: the next write still extends
  // what was published.
  install([](Manifest& m) { m.registry.emplace_back("x.stale", CborValue::text("state only")); });
  ASSERT_NO_FATAL_FAILURE(append(2));
  const Manifest second = head();
  EXPECT_EQ(second.parents, std::vector<Multihash>{first});
  EXPECT_TRUE(std::ranges::none_of(second.registry, [](const auto& e) { return e.first == "x.stale"; }));

  // A head stored with its registry keys out of canonical order, published
  // by no handle, decodes and opens; a write on it is refused by the
  // re-encoding, whose address differs.
  Manifest planted = second;
  planted.registry.emplace_back("x.a", CborValue::text("a"));
  planted.registry.emplace_back("x.b", CborValue::text("b"));
  CborValue value = planted.to_value().value();
  CborValue::Map* registry = nullptr;
  for (auto& [key, v] : *value.as_map()) {
    if (const std::string* k = key.as_text(); k != nullptr && *k == "registry") registry = v.as_map();
  }
  ASSERT_NE(registry, nullptr);
  // "x.b" before "x.a": out of canonical order.
  const auto at = [&](std::string_view key) {
    return std::ranges::find_if(*registry, [&](const auto& e) { return e.first == CborValue::text(std::string(key)); });
  };
  if (at("x.a") < at("x.b")) std::iter_swap(at("x.a"), at("x.b"));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(cbor::encode_value(bytes, value).has_value());
  const Multihash stored = Multihash::hash_bytes(ByteView(bytes));
  const Multihash canonical = Multihash::hash_bytes(*Manifest::decode(ByteView(bytes)).value().encode());
  ASSERT_NE(stored, canonical);
  test::put_raw(*store->inner(), ObjectKey::manifest(stored).to_path(), ByteView(bytes));
  test::put_raw(*store->inner(), ObjectKey::ref(RefName::parse("main").value()).to_path(), stored.as_bytes());
  ASSERT_NO_FATAL_FAILURE(reopen());
  Sample s;
  s.anchor = 3;
  s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(3)});
  auto refused = ds->append({s});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DatasetError::build(LineageError::parent_hash_mismatch(stored.to_base32(), canonical.to_base32())));
}

}  // namespace lineage_head_test
}  // namespace kelvora
