// Anchor index pages, read as a root and as a leaf: a page either is
// refused or its every entry reads in bounds, a root is in order, and the
// lookups agree with a plain scan.
#include <cstdint>
#include <vector>

#include "dataset/fetch/pk_index.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

std::vector<uint8_t> page(const std::vector<uint64_t>& anchors, size_t stride) {
  std::vector<uint8_t> out;
  const uint32_t n = static_cast<uint32_t>(anchors.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  const Multihash h = hash_of("vectors");
  for (const uint64_t a : anchors) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(a >> s));
    out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
    for (size_t i = 41; i < stride; ++i) out.push_back(static_cast<uint8_t>(i));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  for (const auto kind : {pk_index::PkPage::Kind::Root, pk_index::PkPage::Kind::Leaf}) {
    auto parsed = pk_index::PkPage::parse(kind, in);
    if (!parsed) continue;
    accepted();
    const size_t stride = kind == pk_index::PkPage::Kind::Root ? pk_index::kRootEntryLen : pk_index::kLeafEntryLen;
    KV_FUZZ_CHECK(4 + uint64_t{parsed->size()} * stride <= size);
    for (uint32_t i = 0; i < parsed->size(); ++i) {
      const uint64_t anchor = parsed->anchor(i);
      KV_FUZZ_CHECK(parsed->address(i).as_bytes()[0] == Multihash::kBlake3Tag);
      const auto found = parsed->find(anchor);
      KV_FUZZ_CHECK(found && *found <= i && parsed->anchor(*found) == anchor);
      if (kind == pk_index::PkPage::Kind::Root) {
        // A root is in order, so halving finds every first anchor.
        KV_FUZZ_CHECK(i == 0 || parsed->anchor(i - 1) <= anchor);
        const auto leaf = parsed->select_leaf(anchor);
        KV_FUZZ_CHECK(leaf && *leaf < parsed->size() && *leaf >= i && parsed->anchor(*leaf) == anchor);
      } else {
        (void)parsed->position(i);
      }
    }
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  return {page({}, pk_index::kRootEntryLen), page({1, 5, 9}, pk_index::kRootEntryLen),
          page({7, 3, 7}, pk_index::kLeafEntryLen)};
}
