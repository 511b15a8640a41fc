// Tombstone index pages and the kind of any tombstone object: the fast
// readers against the field-by-field ones, and the direct page writer
// against the value-tree one.
#include "fuzz_util.h"
#include "protocol/scalar/tombstone_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Runs paired implementations over the same input, first for the kind and then for the page, and
// expects them to agree on values and on errors. An accepted page is also written by both writers
// and read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  auto kind = tombstone::read_kind(in);
  auto kind_tree = tombstone_index::detail::read_kind_tree(in);
  // Agreement on success is checked first, so both results can be dereferenced, or both errors
  // read, in the branches below.
  KV_FUZZ_CHECK(kind.has_value() == kind_tree.has_value());
  if (kind) {
    KV_FUZZ_CHECK(*kind == *kind_tree);
  } else {
    KV_FUZZ_CHECK(kind.error() == kind_tree.error());
  }
  auto fast = TombstonePage::decode(in);
  auto tree = tombstone_index::detail::decode_page_tree(in);
  KV_FUZZ_CHECK(fast.has_value() == tree.has_value());
  if (!fast) {
    // Refusing the same input is not enough: both readers must give the same error.
    KV_FUZZ_CHECK(fast.error() == tree.error());
    return 0;
  }
  accepted();
  KV_FUZZ_CHECK(*fast == *tree);
  auto bytes = fast->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto bytes_tree = tombstone_index::detail::encode_page_tree(*fast);
  KV_FUZZ_CHECK(bytes_tree.has_value() && *bytes_tree == *bytes);
  auto again = TombstonePage::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *fast);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // Level 0 makes a leaf, which holds tombstone entries.
  auto leaf =
      must(TombstonePage::validate(0, std::vector<TombstoneEntry>{{1, 0, std::nullopt}, {7, 11, "gdpr"}}), "leaf");
  // Level 1 holds summaries of child pages in place of entries.
  auto internal = must(TombstonePage::validate(
                           1, std::vector<TombstoneSummary>{{1, 7, 2, 0, hash_of("p1")}, {9, 20, 5, 0, hash_of("p2")}}),
                       "internal");
  return {must(leaf.to_canonical_cbor(), "leaf bytes"), must(internal.to_canonical_cbor(), "internal bytes")};
}
