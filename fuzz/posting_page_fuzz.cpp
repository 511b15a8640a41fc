// Text index posting pages.
#include "fuzz_util.h"
#include "protocol/text/text_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as a PostingPage, then encodes an accepted page and decodes it again,
// expecting an equal page. Refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = PostingPage::decode(view(data, size));
  if (!page) return 0;
  accepted();
  auto bytes = page->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = PostingPage::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *page);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<TextDocument> docs{{1, "the quick brown fox"}, {5, "a lazy dog and a fox"}, {9, "dog"}};
  std::vector<Seed> out;
  // The index is built with and without positions, and each page it is split into becomes its own
  // seed.
  for (bool positions : {true, false}) {
    const auto paged = TextIndex::build(docs, "kelvora.bm25", positions, 1.2f, 0.75f, 1.0f).paginate(3);
    for (const auto& page : paged.pages) out.push_back(must(page.to_canonical_cbor(), "page"));
  }
  return out;
}
