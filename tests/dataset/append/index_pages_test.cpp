// Planned index pages are checked against the address the tree names before
// each is written.
#include "dataset/kinds/index_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"

namespace kelvora {
namespace index_pages_test {

// Both the error text and the number of stored objects are checked, because the error alone would
// not show whether the refused bytes had already reached the store.
TEST(IndexPageWrites, APageNotHashingToItsAddressIsRefusedBeforeItIsWritten) {
  const std::vector<uint8_t> good = {0xa0};
  const std::vector<uint8_t> bad = {0xa1};
  const Multihash named = Multihash::hash_bytes(good);
  // This is the address the bad bytes really have; the fragment and typed-array messages report it
  // next to the address the tree names.
  const std::string written = Multihash::hash_bytes(bad).to_base32();
  const Multihash timeline = Multihash::hash_bytes(std::vector<uint8_t>{1, 2, 3});
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();

  struct Case {
    append::IndexPageTree tree;
    std::vector<pager::PageBody> pages;
    std::string error;
    size_t stored;
  };
  const std::string fragment =
      "protocol: Fragment Index Page written at " + written + " but the tree names it " + named.to_base32();
  const std::string typed =
      "protocol: typed-array Index Page written at " + written + " but the tree names it " + named.to_base32();
  const std::string spatial = "protocol: spatial page hash differs from planned address";
  // The stored counts follow page order. A good page before the bad one stays in the store, giving
  // 1, while a bad first page stops the batch before the good page after it is written, giving 0.
  const Case cases[] = {
      {append::IndexPageTree::Fragment, {{named, good}, {named, bad}}, fragment, 1},
      {append::IndexPageTree::TypedArray, {{named, good}, {named, bad}}, typed, 1},
      {append::IndexPageTree::Spatial, {{named, good}, {named, bad}}, spatial, 1},
      {append::IndexPageTree::TypedArray, {{named, bad}, {named, good}}, typed, 0},
      {append::IndexPageTree::Spatial, {{named, bad}}, spatial, 0},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps pages left by an earlier case out of the counts.
    auto store = std::make_shared<MemoryConnector>();
    DrainGuard guard(store, "append");
    auto put = append::put_index_pages(c.tree, c.pages, timeline, tag, guard);
    ASSERT_FALSE(put.has_value()) << c.error;
    EXPECT_EQ(put.error().display(), c.error);
    const auto listed = store->list("").value();
    ASSERT_EQ(listed.size(), c.stored) << c.error;
    // Nothing is ever stored under the address of the refused bytes.
    for (const ListEntry& e : listed) EXPECT_TRUE(e.path.ends_with(named.to_base32())) << e.path;
  }
}

TEST(IndexPageWrites, PagesMatchingTheirAddressesAreAllStored) {
  const Multihash timeline = Multihash::hash_bytes(std::vector<uint8_t>{1, 2, 3});
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  std::vector<pager::PageBody> pages;
  // The address is hashed from the same single byte that becomes the page body, so the three pages
  // match their addresses and have three different ones.
  for (uint8_t b : {0xa0, 0xa1, 0xa2}) pages.push_back({Multihash::hash_bytes(std::vector<uint8_t>{b}), {b}});
  auto store = std::make_shared<MemoryConnector>();
  DrainGuard guard(store, "append");
  ASSERT_TRUE(append::put_index_pages(append::IndexPageTree::Spatial, pages, timeline, tag, guard).has_value());
  for (const pager::PageBody& page : pages) {
    // Reading back through the track_index_page key also pins where a page is stored: under its
    // timeline, tag and own address.
    const auto got = store->get(ObjectKey::track_index_page(timeline, tag, page.address).to_path(), std::nullopt);
    ASSERT_TRUE(got.has_value()) << page.address.to_base32();
    EXPECT_EQ(got->bytes, Bytes(std::vector<uint8_t>(page.bytes)));
  }
}

}  // namespace index_pages_test
}  // namespace kelvora
