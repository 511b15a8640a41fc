/*
 * Checks a product quantizer against small codebooks whose answers can be worked out by hand, then
 * against codebooks trained with k-means. Most tests build a compressor in memory and call
 * encoding, decoding or scoring on it; scoring first needs a table from prepare_query, which any
 * number of codes can then share. Bad lengths, code bytes and codebooks must come back as error
 * values. The last test ties the paths together: single and bulk encoding must give the same
 * bytes, and table scores must match decoded vectors.
 */
#include "protocol/vector/pq.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "protocol/vector/kmeans.h"

namespace kelvora::pq {
namespace pq_test {

using E = VectorCompressorError;

// Fills the struct directly with no check of its own, so a test can also build an object whose
// codebooks are too short. One code byte is spent per subspace, hence code_bytes equals m.
VectorCompressor compressor(uint32_t dim, uint32_t m, uint32_t k, std::vector<float> codebooks) {
  return VectorCompressor{.algorithm = std::string(kPqCosineAlgorithm),
                          .metric = "cosine",
                          .dim = dim,
                          .code_bytes = m,
                          .supports_decode = true,
                          .params = PqParams{.version = 1, .m = m, .k = k, .codebooks = std::move(codebooks),
                                             .training_seed = {}}};
}

// Each value equals its position, so a decoded component shows which codebook slot was read.
std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

std::vector<std::vector<float>> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (auto& r : rows) {
    for (auto& x : r) x = g(rng);
  }
  return rows;
}

TEST(PqCoding, CodebookLayoutIsSubspaceThenCentroidThenComponent) {
  // dim 8, m 2, k 4, dsub 4: centroid c of subspace j at value (j × 4 + c) × 4.
  const auto vc = compressor(8, 2, 4, iota(32));
  // Centroid 0 of subspace 0 starts at value 0, and centroid 3 of subspace 1 at (1 × 4 + 3) × 4 =
  // 28.
  EXPECT_EQ(vc.decode_code(std::vector<uint8_t>{0, 3}).value(),
            (std::vector<float>{0, 1, 2, 3, 28, 29, 30, 31}));
  EXPECT_EQ(vc.decode_code(std::vector<uint8_t>{2, 1}).value(),
            (std::vector<float>{8, 9, 10, 11, 20, 21, 22, 23}));
  // The score table: query subspace j against centroid c of subspace j.
  const auto table = vc.prepare_query(std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1}).value();
  // The first query half picks component 0 of each centroid (0, 4, 8, 12); the second half picks
  // component 3 (19, 23, 27, 31).
  EXPECT_EQ(table.values, (std::vector<float>{0, 4, 8, 12, 19, 23, 27, 31}));
  EXPECT_EQ(vc.adc_score(table, std::vector<uint8_t>{2, 3}).value(), 8.0f + 31.0f);
}

TEST(PqCoding, EncodingPicksTheFirstHighestProduct) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t k;
    std::vector<float> codebooks;  // dim 2, m 1
    std::vector<float> vector;
    uint8_t code;
  };
  // The products decide each code: the tie case gives 0, 3, 3, so index 1 is kept because a later
  // equal product does not replace it. In the last case -3 and -1 must yield index 1; a running
  // best that started at 0 would stay at index 0.
  const Case cases[] = {
      {"k 1 always 0", 1, {5, 5}, {-1, -1}, 0},
      {"highest product", 3, {1, 0, 0, 1, -1, 0}, {0.2f, 0.9f}, 1},
      {"tie to the lower index", 3, {0, 0, 1, 1, 1, 1}, {1, 2}, 1},
      {"nan never wins", 3, {nan, 0, 1, 0, 2, 0}, {1, 0}, 2},
      {"all nan: index 0", 2, {nan, 0, nan, 0}, {1, 0}, 0},
      {"negative products beat -inf start", 2, {-3, 0, -1, 0}, {1, 0}, 1},
  };
  for (const auto& c : cases) {
    const auto vc = compressor(2, 1, c.k, c.codebooks);
    EXPECT_EQ(vc.encode_vector(c.vector).value(), std::vector<uint8_t>{c.code}) << c.name;
  }
  // k = 1 decodes every code to the concatenated single centroids.
  const auto one = compressor(4, 2, 1, {1, 2, 3, 4});
  EXPECT_EQ(one.encode_vector(std::vector<float>{9, 9, 9, 9}).value(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(one.decode_code(std::vector<uint8_t>{0, 0}).value(), (std::vector<float>{1, 2, 3, 4}));
}

// Code bytes at or above k are refused by decoding and by scoring alike:
// scoring read them as table entries of a later subspace, or past the table.
TEST(PqCoding, CodeBytesAtOrAboveKAreRefused) {
  const auto vc = compressor(8, 2, 4, iota(32));
  // With a query of ones each table entry is the sum of its centroid: 6, 22, 38, 54 for subspace 0
  // and 70, 86, 102, 118 for subspace 1.
  const auto table = vc.prepare_query(std::vector<float>(8, 1.0f)).value();
  const std::string text = "PQ code byte for sub-quantizer 1 is 4 but k=4 (max valid 3)";
  EXPECT_EQ(vc.decode_code(std::vector<uint8_t>{0, 4}).error().display(), text);
  // Byte 4 in subspace 1 would index entry 1 × 4 + 4 = 8, one past the eight entries.
  EXPECT_EQ(vc.adc_score(table, std::vector<uint8_t>{0, 4}).error().display(), text);
  EXPECT_EQ(vc.adc_score(table, std::vector<uint8_t>{255, 0}).error(), E::pq_code_out_of_range(0, 255, 4));
  // In a run, the first offending code names its own subspace.
  std::vector<float> out(3);
  // Six bytes make three codes of two; the 7 is the second byte of the third code, so the error
  // names subspace 1.
  EXPECT_EQ(vc.adc_score_many(table, std::vector<uint8_t>{0, 1, 3, 3, 2, 7}, out).error(),
            E::pq_code_out_of_range(1, 7, 4));
  ASSERT_TRUE(vc.adc_score_many(table, std::vector<uint8_t>{0, 1, 3, 3, 2, 0}, out));
  EXPECT_EQ(out, (std::vector<float>{6.0f + 86.0f, 54.0f + 118.0f, 38.0f + 70.0f}));
  // With k = 256 every byte is a centroid.
  const auto full = compressor(2, 1, 256, iota(512));
  EXPECT_EQ(full.decode_code(std::vector<uint8_t>{255}).value(), (std::vector<float>{510, 511}));
}

TEST(PqCoding, LengthAndShapeChecks) {
  const auto vc = compressor(8, 2, 4, iota(32));
  EXPECT_EQ(vc.decode_code(std::vector<uint8_t>{0}).error(), E::code_length_mismatch(2, 1));
  // The table must hold m × k = 8 scores. Table and code lengths share one error kind, which
  // carries the expected length first and the actual one second.
  EXPECT_EQ(vc.adc_score(PreparedQuery{std::vector<float>(7)}, std::vector<uint8_t>{0, 0}).error(),
            E::code_length_mismatch(8, 7));
  EXPECT_EQ(vc.adc_score(PreparedQuery{std::vector<float>(8)}, std::vector<uint8_t>{0}).error(),
            E::code_length_mismatch(2, 1));
  EXPECT_EQ(vc.encode_vector(std::vector<float>(7)).error(), E::dimension_mismatch(8, 7));
  // An object built in memory with short codebooks is refused, not read past.
  const auto short_books = compressor(8, 2, 4, iota(31));
  const auto refused = short_books.encode_vector(std::vector<float>(8)).error();
  EXPECT_EQ(refused.display(), "invalid kelvora.pq-cosine shape: codebook byte length 124 != m(2) × k(4) × dsub(4) × 4 = 128");
  EXPECT_EQ(short_books.prepare_query(std::vector<float>(8)).error(), refused);
  EXPECT_EQ(short_books.decode_code(std::vector<uint8_t>{0, 0}).error(), refused);
  EXPECT_EQ(Encoder::create(short_books).error(), refused);
}

// Codebooks trained per subspace by the k-means, vectors encoded one by
// one and in bulk: the same bytes; scores match the decoded vectors.
TEST(PqCoding, TrainedRoundTripAndBulkEncodingAgree) {
  const uint32_t dim = 24, m = 4, k = 32, dsub = dim / m;
  const auto rows = random_rows(500, dim, 11);
  std::vector<float> books;
  for (uint32_t j = 0; j < m; ++j) {
    std::vector<std::span<const float>> sub;
    // The spans point into rows, which must stay alive and unresized while training runs.
    // Appending the results in order of j gives the subspace-first layout the compressor expects.
    for (const auto& r : rows) sub.emplace_back(r.data() + j * dsub, dsub);
    const auto c = vector_compressor::train_kmeans(sub, dsub, k, 5, 1000 + j).value();
    books.insert(books.end(), c.begin(), c.end());
  }
  const auto vc = compressor(dim, m, k, books);
  std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  const auto bulk = Encoder::create(vc).value().encode_many(spans).value();
  ASSERT_EQ(bulk.size(), rows.size() * m);
  const auto query = random_rows(1, dim, 12)[0];
  const auto table = vc.prepare_query(query).value();
  std::vector<float> scores(rows.size());
  ASSERT_TRUE(vc.adc_score_many(table, bulk, scores));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto code = vc.encode_vector(rows[i]).value();
    // Row i owns bytes i × m up to (i + 1) × m of the bulk output.
    ASSERT_EQ(code, std::vector<uint8_t>(bulk.begin() + i * m, bulk.begin() + (i + 1) * m)) << i;
    const auto back = vc.decode_code(code).value();
    float exact = 0.0f;
    for (uint32_t t = 0; t < dim; ++t) exact += back[t] * query[t];
    // The table adds per-subspace sums while the loop adds component by component, so rounding may
    // differ and a tolerance is needed. The single and bulk scores below must be exactly equal.
    EXPECT_NEAR(scores[i], exact, 1e-4f);
    EXPECT_EQ(vc.adc_score(table, code).value(), scores[i]);
  }
  EXPECT_EQ(Encoder::create(vc).value().encode_many(std::vector<std::span<const float>>{std::span<const float>(query.data(), 3)}).error(),
            E::dimension_mismatch(dim, 3));
}

}  // namespace pq_test
}  // namespace kelvora::pq
