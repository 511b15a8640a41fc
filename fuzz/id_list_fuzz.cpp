// Stored id lists: the Roaring form and the older CBOR array.
#include <algorithm>

#include "dataset/id_list.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint64_t> ids = id_list::decode(view(data, size));
  accepted();
  // The Roaring form reads ascending; the array form keeps its order.
  if (size > 0 && data[0] == 0x01)
    KV_FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) { return a >= b; }) ==
                  ids.end());
  // Written in the current form, the same set reads back.
  std::vector<uint64_t> set = ids;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  const std::vector<uint8_t> written = util::roaring_serialize_ids(ids);
  KV_FUZZ_CHECK(!written.empty() && written[0] == 0x01);
  KV_FUZZ_CHECK(id_list::decode(written) == set);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<uint64_t> dense;
  for (uint64_t i = 0; i < 5000; ++i) dense.push_back(1000 + i);
  std::vector<uint64_t> sparse;
  for (uint64_t i = 0; i < 64; ++i) sparse.push_back(i * 7919);
  std::vector<uint64_t> run;
  for (uint64_t i = 0; i < 300; ++i) run.push_back((uint64_t{5} << 32) + i);
  const std::vector<std::vector<uint64_t>> lists = {
      {}, {42}, {1, 2, 3, (uint64_t{1} << 32) + 7, (uint64_t{9} << 40), ~uint64_t{0}}, dense, sparse, run,
  };
  std::vector<Seed> out;
  out.push_back({});
  for (const auto& ids : lists) out.push_back(util::roaring_serialize_ids(ids));
  out.push_back(canonical(A({I(5), I(3), I(5), T("skipped"), I(1)})));
  return out;
}
