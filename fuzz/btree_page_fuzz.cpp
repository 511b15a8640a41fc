// Scalar B-tree pages: the fast reader against the field-by-field one, and
// the typed keys of page values.
#include "core/endian.h"
#include "fuzz_util.h"
#include "protocol/scalar/scalar_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Feeds one input to two page decoders and requires them to agree, either on the same error or on
// an equal page. An accepted page must then encode to CBOR and decode back to an equal page. The
// seeds are encoded pages, two holding bucket entries and one holding internal entries, so
// mutation starts from input with real structure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  // The raw input is also tried as a key under each algorithm name; the result is dropped, so this
  // only exercises the decoder.
  for (std::string_view algorithm : {kBTreeInt64Algorithm, kBTreeFloat64Algorithm, kBTreeStringAlgorithm}) {
    (void)scalar_btree::decode_key(algorithm, in);
  }
  auto fast = ScalarBTreePage::decode(in);
  auto tree = scalar_btree::detail::decode_page_tree(in);
  // Same page or same error.
  KV_FUZZ_CHECK(fast.has_value() == tree.has_value());
  if (!fast) {
    KV_FUZZ_CHECK(fast.error() == tree.error());
    return 0;
  }
  accepted();
  KV_FUZZ_CHECK(*fast == *tree);
  auto bytes = ScalarBTreePage::to_canonical_cbor(*fast);
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = ScalarBTreePage::decode(ByteView(*bytes));
  KV_FUZZ_CHECK(again.has_value() && *again == *fast);
  (void)ScalarBTreePage::key_bounds(*fast);
  return 0;
}

namespace {

Bytes int_value(int64_t v) { return Bytes(canonical(I(v))); }

Bytes be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  // Big-endian keeps bytewise order equal to numeric order: 5 becomes seven zero bytes, then 05.
  store_be<uint64_t>(out.data(), v);
  return Bytes(std::move(out));
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  // Value 7 appears twice, told apart by 4 and 9 in the third field, and only the middle entry
  // fills the last two.
  const ScalarBTreePage leaf{
      std::vector<ScalarBucketEntry>{ScalarBucketEntry{int_value(-5), 0, 10, hash_of("b1"), {}, {}},
                                     ScalarBucketEntry{int_value(7), 3, 4, hash_of("b2"), 0, 120},
                                     ScalarBucketEntry{int_value(7), 3, 9, hash_of("b0"), {}, {}}},
      std::string(kBTreeInt64Algorithm), 0};
  const ScalarBTreePage strings{
      std::vector<ScalarBucketEntry>{ScalarBucketEntry{Bytes(canonical(T("apple"))), 1, 2, hash_of("s"), {}, {}},
                                     ScalarBucketEntry{Bytes(canonical(T("pear"))), 1, 2, hash_of("s"), {}, {}}},
      std::string(kBTreeStringAlgorithm), 0};
  // The pairs are 1 to 5, 5 to 5 and 9 to 20: a shared edge, a single-point pair and a gap.
  const ScalarBTreePage internal{
      std::vector<ScalarBTreeInternalEntry>{ScalarBTreeInternalEntry{be64(1), be64(5), hash_of("c1")},
                                            ScalarBTreeInternalEntry{be64(5), be64(5), hash_of("c2")},
                                            ScalarBTreeInternalEntry{be64(9), be64(20), hash_of("c3")}},
      std::string(kBTreeFloat64Algorithm), 2};
  return {must(ScalarBTreePage::to_canonical_cbor(leaf), "leaf"),
          must(ScalarBTreePage::to_canonical_cbor(strings), "strings"),
          must(ScalarBTreePage::to_canonical_cbor(internal), "internal")};
}
