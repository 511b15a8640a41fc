// Dataset names: the text a caller gives, read once into a Ref or a
// Manifest address, and the session each form opens.
#include "dataset/name.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "protocol/session/open.h"

namespace kelvora {
namespace name_test {

TEST(DatasetName, ParsesARefOrAManifestAddressAndNothingElse) {
  // Hashing an empty view gives a well-formed address without a store, which is enough here
  // because parsing only has to accept the text.
  const Multihash address = Multihash::hash_bytes(ByteView());
  const std::string at = "@" + address.to_base32();
  struct Case {
    std::string text;
    std::optional<DatasetName> want;
  };
  const std::vector<Case> cases = {
      {"main", DatasetName(RefName::parse("main").value())},
      {"team/run-1@v2", DatasetName(RefName::parse("team/run-1@v2").value())},
      {at, DatasetName(ManifestAddress{address})},
      {"", std::nullopt},
      {"Main", std::nullopt},
      {"a//b", std::nullopt},
      // One character short, one too many, and a letter outside base32.
      {at.substr(0, at.size() - 1), std::nullopt},
      {at + "a", std::nullopt},
      {at.substr(0, at.size() - 1) + "1", std::nullopt},
      {"@main", std::nullopt},
  };
  // An empty `want` means the text must be refused. When parsing succeeds, `text` must give back
  // exactly the string that went in, so both forms survive a round trip, the "@" included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DatasetName> got = dataset_name::parse(c.text);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(dataset_name::text(*got), c.text);
    }
  }
}

TEST(DatasetName, OpensTheRefWithItsBindingAndTheAddressWithNone) {
  auto store = MemoryConnector::create();
  constexpr std::array<uint8_t, 16> kNonce = {5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  auto made = Dataset::create("main", Schema{}, store, kNonce, Publisher::core_package());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The head comes from the handle that created the dataset, so both opens below are measured
  // against one known Manifest.
  const Multihash head = *(*made)->view()->current_manifest;

  auto by_ref = dataset_name::open(store, dataset_name::parse("main").value(), std::make_shared<ObjectCache>());
  ASSERT_TRUE(by_ref.has_value()) << by_ref.error().display();
  EXPECT_EQ(by_ref->session->current_manifest(), head);
  ASSERT_TRUE(by_ref->session->bound_ref().has_value());
  EXPECT_EQ(by_ref->session->bound_ref()->name, "main");

  // This opens the same Manifest the Ref points at. The sessions agree on `current_manifest` and
  // differ only in `bound_ref`, which stays empty because no Ref was named.
  auto by_address = dataset_name::open(store, ManifestAddress{head}, std::make_shared<ObjectCache>());
  ASSERT_TRUE(by_address.has_value()) << by_address.error().display();
  EXPECT_EQ(by_address->session->current_manifest(), head);
  EXPECT_EQ(by_address->session->bound_ref(), std::nullopt);

  // "gone" is a well-formed name, so `value()` succeeds and the error comes from looking the Ref
  // up in the store, not from parsing.
  auto missing = dataset_name::open(store, RefName::parse("gone").value(), std::make_shared<ObjectCache>());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "ref not found: gone");
}

}  // namespace name_test
}  // namespace kelvora
