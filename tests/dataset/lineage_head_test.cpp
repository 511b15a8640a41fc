// The head a writer continues from: the Ref is read on every write, but the
// Manifest it names is read (and hashed) only when the handle does not
// already hold it verified.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace {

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

}  // namespace
}  // namespace kelvora
