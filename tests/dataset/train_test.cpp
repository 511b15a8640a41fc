// Index training without the interpreter: the refusals of the graph input,
// the PQ codebooks trained side by side, the objects of a graph publication
// and the ordered writes that publish them.
#include "dataset/train.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/kmeans.h"
#include "support/train_rows.h"
#include "support/forwarding_connector.h"

namespace kelvora {
namespace train_test {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using test::make_rows;

// The raw multihash, in the form a caller passes as `spec_id`; the length check expects 33 bytes.
std::vector<uint8_t> bytes_of(const Multihash& h) { return {h.as_bytes().begin(), h.as_bytes().end()}; }

// The order of checks is part of what is tested. The first two cases pair bad rows with a string
// that is no modality, and the rows must be reported. A repeated `spec=` is reported whether or
// not a `spec_id` is given, even when both copies agree with it.
TEST(GraphInput, RefusalsInOrder) {
  const Multihash spec = Multihash::hash_bytes(as_bytes(std::string_view("a spec")));
  const Multihash other = Multihash::hash_bytes(as_bytes(std::string_view("another spec")));
  const std::string plain = "embedding.f32.dim=2";
  const std::string bound = plain + ".spec=" + spec.to_base32();
  const std::string twice = bound + ".spec=" + spec.to_base32();
  const train::Rows rows = make_rows(3, 2, 1);
  // One byte short of a full multihash, 32 where 33 are needed, so it fails on length before it
  // can be compared with the modality's spec.
  std::vector<uint8_t> short_spec = bytes_of(spec);
  short_spec.pop_back();
  struct Case {
    const char* name;
    train::Rows rows;
    std::string modality;
    std::optional<std::vector<uint8_t>> spec_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, "not a modality", std::nullopt, "sample is empty"},
      {"a short row", {{1, 0}, {1}}, "not a modality", std::nullopt, "sample[1] dim 1 != dim 2"},
      {"spec= without spec_id", rows, bound, std::nullopt,
       "modality `" + bound + "` requires spec=" + spec.to_base32() + ", but no spec_id was supplied"},
      {"two spec= without spec_id", rows, twice, std::nullopt, "modality `" + twice + "` repeats the spec= parameter"},
      {"spec_id of 32 bytes", rows, bound, short_spec,
       "spec_id multihash: wrong multihash length: expected 33, got 32"},
      {"spec_id without spec=", rows, plain, bytes_of(spec),
       "modality `" + plain + "` omits spec=" + spec.to_base32() + " supplied for the GraphIndex"},
      {"two spec= with spec_id", rows, twice, bytes_of(spec), "modality `" + twice + "` repeats the spec= parameter"},
      {"another spec", rows, bound, bytes_of(other),
       "modality `" + bound + "` requires spec=" + spec.to_base32() + ", but the GraphIndex was built with " +
           other.to_base32()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = train::check_graph_input(c.rows, 2, c.modality, c.spec_id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
  // The rows are valid here, so the check gets as far as parsing the modality. The parser's own
  // error must stay reachable as the source, not just as text.
  auto unparsed = train::check_graph_input(rows, 2, "Not A Tag", std::nullopt);
  ASSERT_FALSE(unparsed.has_value());
  EXPECT_EQ(unparsed.error().kind(), TrainError::Kind::Modality);
  EXPECT_NE(unparsed.error().source<ModalityTagError>(), nullptr);
  EXPECT_THAT(unparsed.error().display(), StartsWith("modality `Not A Tag`: "));

  // With neither `spec=` nor `spec_id` the input is accepted and carries no spec. When both are
  // given they must be equal, and the agreed hash is returned.
  auto free = train::check_graph_input(rows, 2, plain, std::nullopt);
  ASSERT_TRUE(free.has_value()) << free.error().display();
  EXPECT_EQ(free->tag.to_string(), plain);
  EXPECT_FALSE(free->spec.has_value());
  auto matched = train::check_graph_input(rows, 2, bound, bytes_of(spec));
  ASSERT_TRUE(matched.has_value()) << matched.error().display();
  EXPECT_EQ(matched->spec, spec);
}

// The sub-quantizers train side by side; each codebook is the one k-means
// gives for that sub-quantizer's own columns and state, run alone.
TEST(PqCodebooks, EachSubQuantizerAsTrainedAlone) {
  const train::Rows rows = make_rows(64, 8, 2);
  train::Seed seed{};
  // Starts at 0xfe so that the byte addition wraps: the first bytes are 0xfe, 0xff, 0x00.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xfe + i);
  // Eight dimensions over 4 sub-quantizers leave 2 columns each, so the codebooks hold 4 * 8 * 2 =
  // 64 floats, one sub-quantizer after another.
  constexpr uint32_t kM = 4, kK = 8, kSub = 2;
  auto codebooks = train::pq_codebooks(rows, 8, kM, kK, 5, seed);
  ASSERT_TRUE(codebooks.has_value()) << codebooks.error().display();
  ASSERT_EQ(codebooks->size(), size_t{kM} * kK * kSub);
  // Clears the low byte of the state, which is then filled per sub-quantizer with `seed[0] + j`
  // cut to 8 bits. For j = 0 to 3 that is 0xfe, 0xff, 0x00, 0x01; the wrap must not carry into the
  // higher bits.
  const uint64_t base = train::seed_state(seed) & ~uint64_t{0xff};
  for (uint32_t j = 0; j < kM; ++j) {
    std::vector<std::span<const float>> sample;
    // Views the two columns from 2 * j of each row without copying, so `rows` has to outlive
    // `sample`.
    for (const auto& row : rows) sample.emplace_back(row.data() + j * kSub, kSub);
    auto alone = vector_compressor::train_kmeans(sample, kSub, kK, 5, base | static_cast<uint8_t>(seed[0] + j));
    ASSERT_TRUE(alone.has_value());
    // Codebook j starts at j * 16 in the joined result, and the floats must match exactly, with no
    // tolerance.
    EXPECT_TRUE(std::equal(alone->begin(), alone->end(), codebooks->begin() + j * kK * kSub)) << "sub-quantizer " << j;
  }
  // A second run must give identical values, so the result may not depend on how the parallel work
  // was scheduled.
  EXPECT_EQ(train::pq_codebooks(rows, 8, kM, kK, 5, seed).value(), *codebooks);

  struct Refusal {
    uint32_t dim, m, k;
    size_t rows;
    std::string text;
  };
  // One refusal per rule: 8 is not divisible by 3, 257 is above the limit of 256, and 7 rows
  // cannot supply 8 centroids.
  for (const Refusal& r : {Refusal{8, 3, 8, 64, "dim=8 m=3 k=8 (require dim%m==0, m>0, 0<k<=256)"},
                           Refusal{8, 4, 257, 64, "dim=8 m=4 k=257 (require dim%m==0, m>0, 0<k<=256)"},
                           Refusal{8, 4, 8, 7, "sample size 7 must be \u2265 k = 8"}}) {
    const train::Rows few(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(r.rows));
    auto refused = train::pq_codebooks(few, r.dim, r.m, r.k, 5, seed);
    ASSERT_FALSE(refused.has_value()) << r.text;
    EXPECT_THAT(refused.error().display(), ::testing::HasSubstr(r.text));
  }
}

// Every page names the index as stored; pages are keyed under the index, the
// modality and their own address, behind the index.
TEST(GraphPublication, PagesNameTheStoredIndex) {
  const Multihash spec = Multihash::hash_bytes(as_bytes(std::string_view("a spec")));
  const std::string modality = "embedding.f32.dim=4.spec=" + spec.to_base32();
  const train::Rows rows = make_rows(40, 4, 3);
  auto target = train::check_graph_input(rows, 4, modality, bytes_of(spec));
  ASSERT_TRUE(target.has_value()) << target.error().display();
  auto graph = vamana::build(rows, VamanaBuildParams{train::Seed{}, 8, 1.2f, 20, 2});
  ASSERT_TRUE(graph.has_value());
  auto published = train::graph_publication(*graph, modality, *target, 16, 20, 65536);
  ASSERT_TRUE(published.has_value()) << published.error().display();
  const auto& writes = published->writes;
  ASSERT_GE(writes.size(), 4u);  // the index and 40 nodes in pages of 16
  // The index must come first and be final before any page is encoded, because its address is the
  // hash of its stored bytes and each page embeds that address.
  EXPECT_EQ(writes[0].key, ObjectKey::graph_index(published->address).to_path());
  EXPECT_EQ(Multihash::hash_bytes(writes[0].bytes), published->address);
  EXPECT_EQ(writes[0].failure, "PUT GraphIndex: ");
  auto index = GraphIndex::decode(writes[0].bytes);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->embedding_spec_id, spec);
  ASSERT_NE(index->params.vamana(), nullptr);
  EXPECT_EQ(index->params.vamana()->version, 2u);
  // Writes from position 1 on are pages in order, so the write at i holds page i - 1. Decoding
  // needs the layout from the index, as a page is read in the context of its graph.
  for (size_t i = 1; i < writes.size(); ++i) {
    const Multihash page_address = Multihash::hash_bytes(writes[i].bytes);
    EXPECT_EQ(writes[i].key, ObjectKey::graph_page(published->address, target->tag, page_address).to_path());
    EXPECT_EQ(writes[i].failure, "PUT GraphPage: ");
    auto page = GraphPage::decode_in_graph(writes[i].bytes, index->graph_layout);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->graph_index_hash, published->address);
    EXPECT_EQ(page->page_index, i - 1);
  }
}

// A memory store whose put under one path fails, recording every call.
class FailingStore final : public test::ForwardingConnector {
 public:
  FailingStore() : ForwardingConnector(MemoryConnector::create()) {}
  std::string fail_path;
  // Filled by `put` and `flush` only; reads leave no trace here.
  std::vector<std::string> calls;

  // The call is recorded before the failure check, so a failed put still shows up in `calls`. It
  // returns without reaching the inner store, so nothing is written under that path.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    calls.push_back("put " + std::string(path));
    if (path == fail_path) return std::unexpected(ConnectorError::backend("disk on fire"));
    return inner_->put(path, std::move(body), precondition);
  }
  ConnectorResult flush() override {
    calls.push_back("flush");
    return inner_->flush();
  }
};

// Writes go out one at a time in list order, with a single flush after the last. When "b" fails,
// "c" is not attempted and no flush follows, while "a" has already been put and is not undone.
TEST(WritePublication, InOrderThenFlushAndStopsAtTheFirstFailure) {
  // Builds a new list on each call, so both runs start from the same writes.
  auto writes = [] {
    return std::vector<train::StoreWrite>{{"a", {1}, "PUT A: "}, {"b", {2}, "PUT B: "}, {"c", {3}, "PUT C: "}};
  };
  FailingStore store;
  ASSERT_TRUE(train::write_publication(store, writes()).has_value());
  EXPECT_THAT(store.calls, ElementsAre("put a", "put b", "put c", "flush"));
  EXPECT_EQ(store.get("b", std::nullopt).value().bytes.view()[0], 2);

  FailingStore failing;
  failing.fail_path = "b";
  auto failed = train::write_publication(failing, writes());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TrainError::Kind::Put);
  EXPECT_NE(failed.error().source<ConnectorError>(), nullptr);
  // The prefix is the failure text of the write that failed, which tells the reader which object
  // was lost.
  EXPECT_THAT(failed.error().display(), StartsWith("PUT B: "));
  EXPECT_THAT(failing.calls, ElementsAre("put a", "put b"));
}

}  // namespace train_test
}  // namespace kelvora
