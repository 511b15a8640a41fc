// Text index roots, and a search over what they hold.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "protocol/text/text_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes an index root, checks that it survives a canonical rewrite, then searches the decoded
// index.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = TextIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  auto bytes = index->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = TextIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *index);
  // All three words occur in the seed documents, so searches on those indexes have something to
  // match. The search result is dropped: the call only has to return.
  const std::vector<std::string> query{"fox", "dog", "a"};
  (void)index->search(query, 5);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<TextDocument> docs{{1, "the quick brown fox"}, {5, "a lazy dog and a fox"}, {9, "dog"}};
  const TextIndex bm25 = TextIndex::build(docs, "kelvora.bm25", true, 1.2f, 0.75f, 1.0f);
  const TextIndex plus = TextIndex::build(docs, "kelvora.bm25-plus", false, 1.2f, 0.75f, 1.0f);
  const auto paged = plus.paginate(2);
  // Of the paginated index only the root becomes a seed, as that is the object TextIndex::decode
  // takes.
  return {must(bm25.to_canonical_cbor(), "bm25"), must(plus.to_canonical_cbor(), "bm25 plus"),
          must(paged.root.to_canonical_cbor(), "paged root")};
}
