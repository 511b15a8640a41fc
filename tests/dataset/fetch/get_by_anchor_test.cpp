// Record by anchor: the anchor index pages, the record read and the
// tombstone check, over hand-built pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/pk_index.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace get_by_anchor_test {

using test::hash_of;
using test::RecordingConnector;

// The dim in this text and kDim have to agree. The text becomes part of the key under which the
// vectors are stored, while kDim goes into the Schema and sets how many bytes a record takes.
constexpr std::string_view kModality = "embedding.f32.dim=3";
constexpr uint32_t kDim = 3;

// The handle and the vectors key must both use this address, or a lookup would search for its
// record under another key.
Multihash timeline_address() { return hash_of("timeline"); }

// Writes the highest byte first, as the index pages expect: 0x00000102 becomes 00 00 01 02.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_hash(std::vector<uint8_t>& out, const Multihash& h) {
  out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
}

// `position` counts records inside the object named by `storage`, and is independent of where the
// entry stands in its leaf.
struct LeafEntry {
  uint64_t anchor;
  Multihash storage;
  uint32_t position;
};

// A root is a 4-byte count followed by entries of 41 bytes: 8 for the first anchor and 33 for the
// leaf's hash. `count` overrides the header, so a page can claim more than it holds: one entry
// with a count of 2 gives 45 bytes where 86 are claimed.
std::vector<uint8_t> root_page(const std::vector<std::pair<uint64_t, Multihash>>& entries,
                               std::optional<uint32_t> count = std::nullopt) {
  std::vector<uint8_t> out;
  put_be32(out, count.value_or(static_cast<uint32_t>(entries.size())));
  for (const auto& [first, leaf] : entries) {
    put_be64(out, first);
    put_hash(out, leaf);
  }
  return out;
}

// Leaf entries take 45 bytes, the 41 of a root entry plus a 4-byte position. Entries are written
// in the order given, without sorting.
std::vector<uint8_t> leaf_page(const std::vector<LeafEntry>& entries) {
  std::vector<uint8_t> out;
  put_be32(out, static_cast<uint32_t>(entries.size()));
  for (const LeafEntry& e : entries) {
    put_be64(out, e.anchor);
    put_hash(out, e.storage);
    put_be32(out, e.position);
  }
  return out;
}

// Record p holds {10p, 10p + 1, 10p + 2}.
std::vector<float> record(uint32_t p) {
  // Position 4 gives {40, 41, 42}. Such small whole numbers are exact as floats, so records can be
  // compared with plain equality.
  const float base = static_cast<float>(p) * 10;
  return {base, base + 1, base + 2};
}

// Stores five records in one vectors object, with a root over two leaves that point into it. The
// fixture writes through the inner connector, so the recorder lists only what goes through the
// handle, and tests clear it before the lookup they examine.
class GetByAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records start at byte 128, after this block. At 12 bytes each, record p begins at 128 + 12p,
    // so record 4 covers bytes 176 to 188.
    std::vector<uint8_t> vs(128, 0);
    for (uint32_t p = 0; p < 5; ++p) {
      const std::vector<uint8_t> bytes = vector::f32_to_le_bytes(record(p));
      vs.insert(vs.end(), bytes.begin(), bytes.end());
    }
    // Objects are stored from the bottom up, because a leaf embeds the address of the vectors and
    // the root embeds the addresses of the leaves.
    storage = put_at_vectors(vs);
    // Entries inside a leaf need not be ordered.
    leaf_a = put_page(leaf_page({{100, storage, 0}, {120, storage, 1}, {110, storage, 2}}));
    leaf_b = put_page(leaf_page({{200, storage, 3}, {250, storage, 4}}));
    // Each root entry carries the smallest anchor of its leaf: 100 for leaf_a, although its
    // entries run 100, 120, 110.
    root = put_page(root_page({{100, leaf_a}, {200, leaf_b}}));
  }

  Connector& raw() { return *store->inner(); }
  Multihash put_page(const std::vector<uint8_t>& bytes) {
    const Multihash h = Multihash::hash_bytes(bytes);
    // EXPECT is used because ASSERT returns from the enclosing function without a value, which
    // does not compile in one that returns a hash.
    EXPECT_TRUE(raw().put(pk_index::object_key(h), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
    return h;
  }
  // Unlike index pages, which are keyed by hash alone, a vectors object is also keyed by timeline
  // and modality.
  std::string vectors_key(const Multihash& h) const {
    return ObjectKey::vectors(timeline_address(), ModalityTag::parse(kModality).value(), h).to_path();
  }
  Multihash put_at_vectors(const std::vector<uint8_t>& bytes) {
    const Multihash h = Multihash::hash_bytes(bytes);
    EXPECT_TRUE(raw().put(vectors_key(h), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
    return h;
  }
  // A published handle whose Schema declares `emb` of `dim` and a text
  // field; `tombstoned` anchors are deleted in its Manifest.
  std::unique_ptr<Dataset> handle(uint32_t dim = kDim, std::vector<uint64_t> tombstoned = {}) {
    ManifestFields registry;
    if (!tombstoned.empty()) {
      // The list is stored first because the manifest refers to it by the hash of its head.
      // Without tombstones the registry stays empty.
      const Multihash head = test::put_tombstone_list(raw(), tombstoned);
      registry.emplace_back("kelvora.tombstones", test::map_of({{"head", CborValue::bytes(head.as_bytes())}}));
    }
    const Multihash address = test::put_manifest(raw(), test::root({}, std::move(registry)).finish().value());
    Schema schema;
    // Only the Schema's dim follows the parameter. The track's modality stays at 3, so a test can
    // vary the declared width while the vectors key stays the same.
    EXPECT_TRUE(
        schema.add_field({"emb", true, FieldKind::Embedding{dim, "kelvora.lsh-cosine", {}, {}, {}, false, {}}}));
    EXPECT_TRUE(schema.add_field({"txt", true, FieldKind::Text{}}));
    // `ghost` and `odd` have tracks but no Schema field, and the modality of `odd` does not parse.
    // They serve the refusals that come before any read.
    return test::handle_on(store, std::move(schema), timeline_address(), address,
                           {{"emb", FieldTrack{hash_of("emb track"), std::string(kModality), {}}},
                            {"txt", FieldTrack{hash_of("txt track"), "text.utf8", {}}},
                            {"ghost", FieldTrack{hash_of("ghost track"), "text.utf8", {}}},
                            {"odd", FieldTrack{hash_of("odd track"), "embedding..f32", {}}}});
  }
  // The page and record reads of the last lookup, in order.
  std::vector<std::string> reads() const {
    std::vector<std::string> out;
    for (const std::string& c : store->calls()) {
      // A page counts as the root only if it is the fixture's `root`; any other index page is
      // called a leaf. A test with its own root has to classify the calls itself.
      if (c.starts_with("get pkindex/")) out.push_back(c == "get " + pk_index::object_key(root) ? "root" : "leaf");
      // Consecutive calls on the vectors object are merged into one "record", so the result does
      // not depend on how many calls fetch it.
      if (c.find("/vectors/") != std::string::npos && (out.empty() || out.back() != "record")) out.push_back("record");
    }
    return out;
  }

  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  // These four are only starting values: SetUp replaces each of them before a test body runs.
  Multihash storage = hash_of("");
  Multihash leaf_a = hash_of("");
  Multihash leaf_b = hash_of("");
  Multihash root = hash_of("");
};

TEST_F(GetByAnchorTest, LooksUpThroughRootLeafAndRecord) {
  auto ds = handle();
  // Every page read shows: nothing is kept between lookups.
  ds->view()->cache->set_capacity(0);
  struct Case {
    uint64_t anchor;
    std::optional<uint32_t> position;
    std::vector<std::string> reads;
  };
  // The root picks the last leaf whose first anchor is not above the one asked for. 150 therefore
  // goes to leaf_a, is not found there, and no record is read, while 99 lies below the first
  // anchor and stops at the root.
  const std::vector<Case> cases = {
      {99, std::nullopt, {"root"}},           // below the first leaf
      {0, std::nullopt, {"root"}},            //
      {100, 0, {"root", "leaf", "record"}},   // a leaf's first anchor
      {110, 2, {"root", "leaf", "record"}},   // behind a larger anchor in its leaf
      {150, std::nullopt, {"root", "leaf"}},  // inside the first leaf's span, absent
      {199, std::nullopt, {"root", "leaf"}},  //
      {200, 3, {"root", "leaf", "record"}},   // the second leaf's first anchor
      {250, 4, {"root", "leaf", "record"}},   //
      {std::numeric_limits<uint64_t>::max(), std::nullopt, {"root", "leaf"}},
  };
  for (const Case& c : cases) {
    store->clear();
    auto got = ds->get_by_anchor("emb", root, c.anchor);
    ASSERT_TRUE(got.has_value()) << c.anchor << ": " << got.error().display();
    // The result has two layers: the outer one holds an error, the inner one is empty when the
    // anchor is absent. An absent anchor is a success.
    if (c.position) {
      ASSERT_TRUE(got->has_value()) << c.anchor;
      EXPECT_EQ(**got, record(*c.position)) << c.anchor;
    } else {
      EXPECT_FALSE(got->has_value()) << c.anchor;
    }
    EXPECT_EQ(reads(), c.reads) << c.anchor;
  }
  // Between two first anchors the earlier leaf is read.
  store->clear();
  // The list from reads() says only "leaf", so the key is counted to prove that it was leaf_a.
  ASSERT_TRUE(ds->get_by_anchor("emb", root, 150).has_value());
  EXPECT_EQ(store->count("get", pk_index::object_key(leaf_a)), 1u);
}

// Verified pages are kept in the handle's cache by address: a repeated
// lookup reads only its record, a lookup in another leaf only that leaf.
TEST_F(GetByAnchorTest, KeepsVerifiedPagesInTheCache) {
  auto ds = handle();
  // The order matters, since the lookups share one handle and its cache. 110 brings in the root
  // and leaf_a, 100 reuses both, 250 adds leaf_b, and 150 ends in the cached leaf_a without any
  // read.
  const std::vector<std::pair<uint64_t, std::vector<std::string>>> lookups = {
      {110, {"root", "leaf", "record"}}, {110, {"record"}}, {100, {"record"}}, {250, {"leaf", "record"}}, {150, {}},
  };
  for (const auto& [anchor, expected] : lookups) {
    store->clear();
    auto got = ds->get_by_anchor("emb", root, anchor);
    ASSERT_TRUE(got.has_value()) << anchor << ": " << got.error().display();
    EXPECT_EQ(reads(), expected) << anchor;
  }
}

TEST_F(GetByAnchorTest, TombstonedAnchorIsNotReturned) {
  // 110 is stored at position 2 of the vectors, while 300 is in no leaf, so the list may name
  // anchors the index lacks.
  auto ds = handle(kDim, {110, 300});
  store->clear();
  auto deleted = ds->get_by_anchor("emb", root, 110);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_FALSE(deleted->has_value());
  // The leaf is still read but the record is not: the tombstone stops the lookup before it fetches
  // any vector bytes.
  EXPECT_EQ(reads(), (std::vector<std::string>{"root", "leaf"}));
  // 120 shares its leaf with the deleted 110 and is still returned, so a tombstone hides a single
  // anchor.
  auto kept = ds->get_by_anchor("emb", root, 120);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, record(1));
}

TEST_F(GetByAnchorTest, PagesAreCheckedBeforeTheyAreUsed) {
  std::vector<uint8_t> bad_tag_root = root_page({{100, leaf_a}, {200, leaf_b}});
  // Skips the count, the first entry and the second entry's anchor, and so hits the first byte of
  // the second hash, its algorithm tag. The lookup wants entry 0, so the refusal shows that a bad
  // tag is caught even in an entry it does not need.
  bad_tag_root[4 + 41 + 8] = 0x1f;
  std::vector<uint8_t> bad_tag_leaf = leaf_page({{100, storage, 0}, {101, storage, 1}});
  bad_tag_leaf[4 + 45 + 8] = 0x00;
  std::vector<uint8_t> two_declared = leaf_page({{100, storage, 0}, {150, storage, 1}});
  // Leaves the count and one whole entry, 49 bytes, under a header that still claims two entries,
  // or 94 bytes.
  two_declared.resize(4 + 45);
  const Multihash truncated_leaf = put_page(two_declared);
  const Multihash short_leaf = put_page({0, 0, 1});
  const Multihash tagged_leaf = put_page(bad_tag_leaf);
  const std::string tag_text = MultihashError::unknown_algorithm_tag(0x1f).display();

  struct Case {
    std::string name;
    std::vector<uint8_t> root;
    std::string error;  // empty: the anchor is absent
    std::vector<std::string> reads;
  };
  // The leaf cases use a root with the single first anchor 0, which sends the lookup for 100
  // straight to the damaged leaf.
  const std::vector<Case> cases = {
      {"empty root", {0, 0, 0, 0}, "", {"root"}},
      {"empty root with trailing bytes", {0, 0, 0, 0, 9, 9}, "", {"root"}},
      {"short root", {0, 0, 0}, "protocol: pk root: object is 3 bytes, need at least 4 for the entry count", {"root"}},
      {"truncated root",
       root_page({{100, leaf_a}}, 2),
       "protocol: pk root: header claims 2 entries (86 bytes) but the object is 45 bytes — truncated or corrupt",
       {"root"}},
      {"root tag", bad_tag_root, "protocol: pk root hash: " + tag_text, {"root"}},
      // Halving over these first anchors would miss leaf_a's 100.
      {"unordered root",
       root_page({{356, leaf_b}, {(uint64_t{1} << 60) + 3, leaf_b}, {100, leaf_a}}),
       "protocol: pk root: entries out of order: entry 2 has first anchor 100, below the 1152921504606846979 of entry 1",
       {"root"}},
      {"truncated leaf",
       root_page({{0, truncated_leaf}}),
       "protocol: pk leaf: header claims 2 entries (94 bytes) but the object is 49 bytes — truncated or corrupt",
       {"root", "leaf"}},
      {"short leaf",
       root_page({{0, short_leaf}}),
       "protocol: pk leaf: object is 3 bytes, need at least 4 for the entry count",
       {"root", "leaf"}},
      {"leaf tag",
       root_page({{0, tagged_leaf}}),
       "protocol: pk leaf hash: " + MultihashError::unknown_algorithm_tag(0x00).display(),
       {"root", "leaf"}},
  };
  auto ds = handle();
  for (const Case& c : cases) {
    const Multihash r = put_page(c.root);
    store->clear();
    auto got = ds->get_by_anchor("emb", r, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
    // Classified against this case's own root, because reads() knows only the fixture's. Nothing
    // is merged here, since no case should reach a record.
    std::vector<std::string> seen;
    for (const std::string& call : store->calls()) {
      if (call.starts_with("get pkindex/")) seen.push_back(call == "get " + pk_index::object_key(r) ? "root" : "leaf");
      if (call.find("/vectors/") != std::string::npos) seen.push_back("record");
    }
    EXPECT_EQ(seen, c.reads) << c.name;
  }
}

TEST_F(GetByAnchorTest, RefusalsOfTheFieldAndTheRecord) {
  const Multihash missing_vs = hash_of("no such store");
  const Multihash changed_vs = put_at_vectors(std::vector<uint8_t>(128 + 12, 7));
  // Overwrites the object under its old key with content of the same length, 128 + 12 bytes. Only
  // checking the hash can reveal the change.
  ASSERT_TRUE(
      raw()
          .put(vectors_key(changed_vs), Bytes::copy_from(std::vector<uint8_t>(128 + 12, 8)), PutPrecondition::none())
          .has_value());
  const Multihash missing_root = hash_of("no root");
  const std::string missing_root_key = pk_index::object_key(missing_root);

  struct Case {
    std::string name;
    uint32_t dim;
    std::string field;
    Multihash root;
    uint64_t anchor;
    DatasetError::Kind kind;
    std::string error;
    // When true, the refusal must come before any call to the store. When false, the calls are not
    // checked.
    bool reads_nothing;
  };
  // 4 × 2^30 is 2^32, one more than 32 bits can hold. A dim one smaller gives 2^32 - 4, which
  // still fits.
  const uint32_t too_wide = uint32_t{1} << 30;
  // With dim 0 a record has no bytes, so its range is 128 to 128 and the connector rejects it as
  // empty. The last two cases build a one-entry tree for anchor 5 and fail only at the record.
  const std::vector<Case> cases = {
      {"no field track", kDim, "nope", root, 100, DatasetError::Kind::Config, "config: no field track `nope`", true},
      {"malformed modality", kDim, "odd", root, 100, DatasetError::Kind::Protocol,
       "protocol: modality `embedding..f32`: " + ModalityTag::parse("embedding..f32").error().display(), true},
      {"not in the Schema", kDim, "ghost", root, 100, DatasetError::Kind::Schema, "schema mismatch: no field `ghost`",
       true},
      {"not an embedding", kDim, "txt", root, 100, DatasetError::Kind::Schema,
       "schema mismatch: `txt` is not an embedding", true},
      {"dim above 2^30 - 1", too_wide, "emb", root, 100, DatasetError::Kind::Schema,
       "schema mismatch: `emb` declares dim 1073741824, whose record of 4 × dim bytes does not fit 32 bits", true},
      {"largest dim", uint32_t{0xffffffff}, "emb", root, 100, DatasetError::Kind::Schema,
       "schema mismatch: `emb` declares dim 4294967295, whose record of 4 × dim bytes does not fit 32 bits", true},
      {"dim 0", 0, "emb", root, 110, DatasetError::Kind::Connector,
       "connector: range: " + ConnectorError::invalid_range(128, 128).display(), false},
      {"missing root", kDim, "emb", missing_root, 100, DatasetError::Kind::Connector,
       "connector: GET pk root " + missing_root_key + ": " +
           raw().get(missing_root_key, std::nullopt).error().display(),
       false},
      {"missing record", kDim, "emb", put_page(root_page({{0, put_page(leaf_page({{5, missing_vs, 0}}))}})), 5,
       DatasetError::Kind::Connector, "", false},
      {"changed record", kDim, "emb", put_page(root_page({{0, put_page(leaf_page({{5, changed_vs, 0}}))}})), 5,
       DatasetError::Kind::Protocol, "", false},
  };
  for (const Case& c : cases) {
    auto ds = handle(c.dim);
    // Drops whatever was recorded while the handle was set up, so `reads_nothing` judges the
    // lookup alone.
    store->clear();
    auto got = ds->get_by_anchor(c.field, c.root, c.anchor);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().display();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    } else {
      // A missing and a changed record share only this part of the message. The error kind checked
      // above tells them apart: Connector for the missing one, Protocol for the changed one.
      EXPECT_TRUE(got.error().display().find(": verified GET vs record: ") != std::string::npos)
          << c.name << ": " << got.error().display();
    }
    if (c.reads_nothing) {
      EXPECT_TRUE(store->calls().empty()) << c.name;
    }
  }
}

// Builds a root and a leaf from the same anchors. A root is searched by halving, which needs
// ascending order, though equal neighbours are allowed.
TEST(PkIndexTest, OnlyARootMustBeInOrder) {
  const Multihash h = hash_of("leaf");
  struct Case {
    std::string name;
    std::vector<uint64_t> anchors;
    bool root_ok;
  };
  const std::vector<Case> cases = {
      {"ascending", {1, 5, 9}, true},
      {"equal neighbours", {5, 5, 9}, true},
      {"descending at the end", {356, (uint64_t{1} << 60) + 3, 7}, false},
      {"descending at the start", {9, 1, 5}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, Multihash>> root;
    std::vector<LeafEntry> leaf;
    for (uint32_t i = 0; i < c.anchors.size(); ++i) {
      root.emplace_back(c.anchors[i], h);
      // The position equals the entry's index, so the check below can confirm that position()
      // reads the entry find() returned.
      leaf.push_back({c.anchors[i], h, i});
    }
    const std::vector<uint8_t> root_bytes = root_page(root);
    const auto parsed_root = pk_index::PkPage::parse(pk_index::PkPage::Kind::Root, ByteView(root_bytes));
    EXPECT_EQ(parsed_root.has_value(), c.root_ok) << c.name;
    if (parsed_root) {
      // Every first anchor selects an entry with that first anchor.
      for (const uint64_t a : c.anchors) {
        const auto sel = parsed_root->select_leaf(a);
        ASSERT_TRUE(sel.has_value()) << c.name << " " << a;
        // Compares the anchor and not the index, because with {5, 5, 9} either entry holding 5 is
        // a valid choice.
        EXPECT_EQ(parsed_root->anchor(*sel), a) << c.name;
      }
    }
    // A leaf is scanned, so any order is read.
    const std::vector<uint8_t> leaf_bytes = leaf_page(leaf);
    const auto parsed_leaf = pk_index::PkPage::parse(pk_index::PkPage::Kind::Leaf, ByteView(leaf_bytes));
    ASSERT_TRUE(parsed_leaf.has_value()) << c.name;
    for (uint32_t i = 0; i < c.anchors.size(); ++i) {
      const auto found = parsed_leaf->find(c.anchors[i]);
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(parsed_leaf->position(*found), *found) << c.name;
      // With duplicates the scan may stop at an earlier entry: in {5, 5, 9} the anchor at index 1
      // may be found at index 0.
      EXPECT_LE(*found, i) << c.name;
    }
  }
}

// A range starts at 128 + position × 4 × dim and is 4 × dim bytes long. Position 4 with dim 3
// gives 176 to 188, and dim 0 gives an empty range without being refused here.
TEST(PkIndexTest, RecordRangesUseCheckedArithmetic) {
  struct Case {
    uint32_t position;
    uint32_t dim;
    uint64_t start;
    uint64_t end;
  };
  const uint64_t max_dim = pk_index::kMaxDim;
  const std::vector<Case> cases = {
      {0, 3, 128, 140},
      {4, 3, 128 + 48, 128 + 60},
      {0, 0, 128, 128},
      {0xffffffff, static_cast<uint32_t>(max_dim), 128 + uint64_t{0xffffffff} * 4 * max_dim,
       128 + uint64_t{0xffffffff} * 4 * max_dim + 4 * max_dim},
  };
  for (const Case& c : cases) {
    const auto r = pk_index::record_range(c.position, c.dim);
    ASSERT_TRUE(r.has_value()) << c.position << " " << c.dim;
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
  }
  // 4 × (2^32 - 1)² is close to 2^66 and overflows 64 bits, so no range comes back in place of a
  // wrapped offset that would point at other bytes.
  EXPECT_FALSE(pk_index::record_range(0xffffffff, 0xffffffff).has_value());
}

}  // namespace get_by_anchor_test
}  // namespace kelvora
