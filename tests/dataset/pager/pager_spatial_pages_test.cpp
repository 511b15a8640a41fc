/*
 * Checks how queue_spatial_pages turns a built spatial index into queued writes. The fixture
 * supplies a dataset held in memory, a modality and an empty WriteQueue, and the tests hand over a
 * BuiltIndex made by hand, so no paged build runs first. They then compare the returned index and
 * the pending puts, in order, with paths derived from the page hashes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/error.h"
#include "dataset/pager/spatial_pages.h"

namespace kelvora::pager {
namespace pager_spatial_pages_test {

Multihash address_of(uint64_t i) { return Multihash::hash_bytes(as_bytes(std::to_string(i))); }

struct SpatialPages : ::testing::Test {
  Dataset dataset{MemoryConnector::create(), RefName::parse("main").value(), Schema{}, address_of(1000), std::nullopt};
  ModalityTag modality = ModalityTag::parse("embedding.f32.dim=4.bucketed").value();
  WriteQueue queue{"spatial"};

  // Uses the same timeline and modality as the staging call, so the paths agree only if both sides
  // build the same key.
  std::string path_of(const Multihash& address) const {
    return QueuedKey::index_page(dataset.view()->timeline, modality).key_for(address).to_path();
  }
};

// The body is the text and the address is its hash, so a page is consistent until a test edits it.
PageBody page(uint64_t i) {
  const std::string text = "page " + std::to_string(i);
  return PageBody{Multihash::hash_bytes(as_bytes(text)), std::vector<uint8_t>(text.begin(), text.end())};
}

TEST_F(SpatialPages, InlinePlanStagesNothing) {
  const ObjectIndex index(TrackEntries(std::vector<SpatialBucketEntry>{}));
  auto queued = queue_spatial_pages(*dataset.view(), BuiltIndex{index, {}}, modality, queue);
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_EQ(*queued, index);
  EXPECT_TRUE(queue.pending().empty());
}

TEST_F(SpatialPages, EveryPageStagedUnderItsAddress) {
  const PagedReference reference{page(2).address, 3, 10, 2, 2};
  auto queued = queue_spatial_pages(*dataset.view(), BuiltIndex{reference, {page(0), page(1), page(2)}}, modality, queue);
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_EQ(*queued, ObjectIndex(reference));
  ASSERT_EQ(queue.pending().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const PendingPut& put = queue.pending()[i];
    EXPECT_EQ(put.path, path_of(page(i).address));
    EXPECT_EQ(std::get<Bytes>(put.payload), Bytes::copy_from(as_bytes("page " + std::to_string(i))));
    EXPECT_FALSE(put.claim);
    EXPECT_FALSE(put.with_outboard);
  }
  EXPECT_NE(path_of(page(0).address).find("/index/"), std::string::npos);
}

TEST_F(SpatialPages, WrongPlannedAddressStopsTheStaging) {
  std::vector<PageBody> pages = {page(0), page(1), page(2)};
  // This is the hash of "1", while the body still reads "page 1".
  pages[1].address = address_of(1);
  const PagedReference reference{page(2).address, 3, 10, 2, 2};
  auto queued = queue_spatial_pages(*dataset.view(), BuiltIndex{reference, pages}, modality, queue);
  ASSERT_FALSE(queued);
  ASSERT_NE(queued.error().get<DatasetError::Protocol>(), nullptr);
  EXPECT_EQ(queued.error().get<DatasetError::Protocol>()->text(), "spatial page hash differs from planned address");
  // Page 1 is already queued, under the hash of its real bytes, when the mismatch is reported, and
  // page 2 is not. Puts staged before the error stay in the queue.
  ASSERT_EQ(queue.pending().size(), 2u);
  EXPECT_EQ(queue.pending()[0].path, path_of(page(0).address));
  EXPECT_EQ(queue.pending()[1].path, path_of(page(1).address));
}

}  // namespace pager_spatial_pages_test
}  // namespace kelvora::pager
