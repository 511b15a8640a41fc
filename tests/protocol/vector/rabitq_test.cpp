#include "protocol/vector/rabitq.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/endian.h"
#include "core/multihash.h"
#include "protocol/vector/spatial_math.h"
#include "support/test_bytes.h"

namespace kelvora::rabitq {
namespace rabitq_test {

using test::to_hex;
using K = VectorCompressorError::Kind;

std::vector<uint32_t> bits_of(std::span<const float> v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

std::vector<float> random_vector(size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (auto& x : v) x = g(rng);
  return v;
}

float dot(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double{a[i]} * b[i];
  return static_cast<float>(s);
}

VectorCompressor compressor(uint32_t dim, uint32_t bits, bool correction, uint8_t seed_byte = 0) {
  RabitqParams p{.version = 1, .rotation_seed = {}, .bits_per_dim = bits, .with_correction_factors = correction};
  p.rotation_seed.fill(seed_byte);
  return VectorCompressor{.algorithm = std::string(kRabitqCosineAlgorithm),
                          .metric = "cosine",
                          .dim = dim,
                          .code_bytes = *vector_compressor::rabitq_code_length(dim, p),
                          .supports_decode = true,
                          .params = p};
}

// The rotation of a zero seed for dim 4, and the codes of (1, 2, 3, 4) under
// it, as an independent binary32 implementation (ChaCha20 from RFC 8439,
// modified Gram-Schmidt, sequential sums) computes them.
TEST(RabitqRotation, ZeroSeedDim4AndItsCodesAreFixed) {
  const std::vector<uint32_t> expected = {
      0xbf0f0b3d, 0xbf42aa35, 0xbe393960, 0x3e8ded2c,  // row 0
      0xbf199da1, 0x3eafc0b7, 0xbee7b977, 0xbf1031a6,  // row 1
      0x3ee7261b, 0xbf0bb6ab, 0xbe1f48d1, 0xbf304675,  // row 2
      0xbeb4368f, 0xbd9fe3c1, 0x3f5bf583, 0xbeb9da7e,  // row 3
  };
  EXPECT_EQ(bits_of(generate_rotation(4, {})), expected);
  const auto cached = rotation(4, {}).value();
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(std::bit_cast<uint32_t>(cached->at(i, j)), expected[i * 4 + j]);
  }

  const std::vector<float> x = {1, 2, 3, 4};
  struct Case {
    uint32_t bits;
    bool correction;
    std::string hex;
  };
  const Case cases[] = {{1, true, "08b235d73d"}, {1, false, "08"}, {2, false, "80"}, {4, false, "01a0"},
                        {8, false, "1f0000a7"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(compressor(4, c.bits, c.correction).encode_vector(x).value()), c.hex) << c.bits;
  }
}

TEST(RabitqRotation, IsOrthonormalAndSharedAcrossThreads) {
  const uint32_t dim = 37;
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x5a;
  const auto r = generate_rotation(dim, seed);
  for (uint32_t a = 0; a < dim; ++a) {
    for (uint32_t b = 0; b < dim; ++b) {
      const float d = dot(std::span(r).subspan(a * dim, dim), std::span(r).subspan(b * dim, dim));
      EXPECT_NEAR(d, a == b ? 1.0f : 0.0f, 1e-5f) << a << "," << b;
    }
  }
  // Two threads asking at once end up holding the one cached matrix.
  seed[1] = 0x77;
  std::shared_ptr<const Rotation> first, second;
  std::thread t1([&] { first = rotation(dim, seed).value(); });
  std::thread t2([&] { second = rotation(dim, seed).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(rotation(dim, seed).value(), first);
}

// The first 16 bytes of the BLAKE3 digest of R (row-major binary32,
// little-endian) for dims and seeds the tests and stored objects use,
// recorded from the plain row-by-row construction: the blocked, parallel
// build reproduces them bit for bit, and so does the cached Rotation.
TEST(RabitqRotation, MatchesRecordedDigests) {
  struct Case {
    uint32_t dim;
    uint8_t seed0;
    std::string digest;
  };
  const Case cases[] = {
      {1, 0, "61edaa1fd459a046445149094bb3895e"},     {2, 9, "c506134f67969ab4542c8dc45198286a"},
      {4, 0, "00d0e204e4c5f50a4b4a9102bd14e2e7"},     {16, 0, "df161f1678e1d3aec74d7fbc5e847f99"},
      {31, 1, "d31bbced6d65015373e43b9aa5237fa7"},    {32, 2, "ad473acc68d4cf2cd9c8731ef0d952cb"},
      {33, 3, "05524c01d4e3608234bef5804b5b4b6b"},    {37, 0x5a, "2adcfb8a344b5a007efd069ba30a5057"},
      {63, 4, "6a2b16e33ab8faefa4b4ed6a0d28e828"},    {64, 3, "0e28412f83f13c7b5f369814bae33fd9"},
      {65, 5, "0bc7a7384fed341416329eb00af238ee"},    {100, 3, "7e11c5034f2d63c2c25b5a5e039c9b5e"},
      {200, 3, "b32728e33011db62029f31d6636df091"},   {257, 6, "37013ea63da30c41a135e50664dcefee"},
      {768, 0, "61326d223ba5dcc4efef00e5664b52ca"},   {1031, 8, "3b567649663dd7b96e3fb1a43bd283ed"},
      {2048, 7, "ee0579710891cb8d5014057b94efc600"},
  };
  auto digest = [](const std::vector<float>& r) {
    std::vector<uint8_t> bytes(r.size() * 4);
    for (size_t i = 0; i < r.size(); ++i) store_le(bytes.data() + 4 * i, std::bit_cast<uint32_t>(r[i]));
    return to_hex(Multihash::hash_bytes(bytes).digest().first(16));
  };
  const auto restore = spatial_math::kernel_isa();
  for (auto isa : {spatial_math::KernelIsa::Generic, spatial_math::KernelIsa::Avx2, spatial_math::KernelIsa::Avx512}) {
    const auto used = spatial_math::set_kernel_isa(isa);
    for (const Case& c : cases) {
      // The largest once, on the widest instruction set.
      if (c.dim > 1031 && used != restore) continue;
      SCOPED_TRACE(testing::Message() << "dim " << c.dim << " isa " << static_cast<int>(used));
      std::array<uint8_t, 32> seed{};
      seed[0] = c.seed0;
      const auto r = generate_rotation(c.dim, seed);
      ASSERT_EQ(r.size(), size_t{c.dim} * c.dim);
      EXPECT_EQ(digest(r), c.digest);
      if (used != restore) continue;
      const auto cached = rotation(c.dim, seed).value();
      ASSERT_EQ(cached->dim(), c.dim);
      std::vector<float> back(r.size());
      for (uint32_t i = 0; i < c.dim; ++i) {
        for (uint32_t j = 0; j < c.dim; ++j) back[size_t{i} * c.dim + j] = cached->at(i, j);
      }
      EXPECT_EQ(digest(back), c.digest);
    }
  }
  spatial_math::set_kernel_isa(restore);
}

// A stored dim whose rotation would take more than a moment to build (dim
// above 2048) is refused before any work, by every operation that needs it.
TEST(RabitqRotation, RefusesDimsAboveTheLimitBeforeBuilding) {
  for (const uint32_t dim : {2049u, 4096u, 8192u, 8193u, 40000u}) {
    const auto vc = compressor(dim, 1, true);
    const std::string text = "VectorCompressor algorithm not supported by this SDK: RaBitQ dim=" + std::to_string(dim) +
                             " is above 2048, the largest dim whose rotation is built (dim × dim binary32 values "
                             "made by O(dim³) Gram-Schmidt work)";
    const std::vector<float> v(dim, 1.0f);
    EXPECT_EQ(vc.encode_vector(v).error().display(), text);
    EXPECT_EQ(vc.prepare_query(v).error().display(), text);
    EXPECT_EQ(vc.decode_code(std::vector<uint8_t>(vc.code_bytes)).error().display(), text);
    EXPECT_EQ(rotation(dim, {}).error().kind(), K::Unsupported);
  }
}

// The cache keeps the most recently used rotations within its bytes; one
// it lets go stays valid for its holders and is built again on the next
// request.
TEST(RabitqRotation, CacheIsBoundedByBytesLeastRecentlyUsedFirst) {
  set_rotation_cache_capacity(0);
  const uint64_t one = rotation_bytes(33);
  EXPECT_EQ(one, uint64_t{2} * 32 * 33 * 4);
  auto seed = [](uint8_t b) {
    std::array<uint8_t, 32> s{};
    s[0] = b;
    return s;
  };
  EXPECT_EQ(set_rotation_cache_capacity(2 * one), 0u);
  const auto a = rotation(33, seed(1)).value();
  const auto b = rotation(33, seed(2)).value();
  EXPECT_EQ(a->bytes(), one);
  EXPECT_EQ(rotation_cache_stats(), (CacheStats{2, 2 * one, 2 * one}));
  EXPECT_EQ(rotation(33, seed(1)).value(), a);  // now the most recent
  const auto c = rotation(33, seed(3)).value();  // b goes
  EXPECT_EQ(rotation_cache_stats(), (CacheStats{2, 2 * one, 2 * one}));
  EXPECT_EQ(rotation(33, seed(1)).value(), a);
  EXPECT_EQ(rotation(33, seed(3)).value(), c);
  const auto b_again = rotation(33, seed(2)).value();  // a goes
  EXPECT_NE(b_again, b);
  EXPECT_EQ(b_again->rows(), b->rows());
  EXPECT_NE(rotation(33, seed(1)).value(), a);
  // A rotation larger than the whole capacity is handed out, not kept.
  EXPECT_EQ(set_rotation_cache_capacity(one - 1), 2 * one);
  EXPECT_EQ(rotation_cache_stats(), (CacheStats{0, 0, one - 1}));
  const auto d = rotation(33, seed(4)).value();
  EXPECT_EQ(d->dim(), 33u);
  EXPECT_EQ(rotation_cache_stats(), (CacheStats{0, 0, one - 1}));
  EXPECT_NE(rotation(33, seed(4)).value(), d);
  // Evicted rotations still work for their holders.
  std::vector<float> y(33);
  const std::vector<float> x(33, 1.0f);
  a->apply(x.data(), y.data());
  EXPECT_GT(dot(y, y), 0.0f);
  set_rotation_cache_capacity(kDefaultRotationCacheBytes);
}

TEST(RabitqLevels, ClampAsFloatsAndSendNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint32_t bits;
    float y;
    uint32_t level;
  };
  const Scale s8 = scale(64, 8);  // s = 0.125, g = 0.5, step = 1/256
  const Case cases[] = {
      {8, s8.g, 255},           {8, 1e30f, 255},   {8, inf, 255},       {8, -s8.g, 0},
      {8, -0.5000001f, 0},      {8, -1e30f, 0},    {8, -inf, 0},        {8, nan, 0},
      {8, 0.0f, 128},           {8, -1e-3f, 127},  {2, 0.26f, 3},       {2, -0.26f, 0},
      {2, 0.1f, 2},             {2, -0.1f, 1},     {4, 0.49f, 15},      {4, nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(level(c.y, scale(64, c.bits), c.bits), c.level) << c.bits << " " << c.y;
}

TEST(RabitqCoding, PacksLevelsLowBitsFirst) {
  // dim 4, b 2: s = 0.5, g = 2, step = 1; y = (1.5, −1.5, 0.5, −0.5) lies
  // at the centres of levels 3, 0, 2 and 1.
  const auto c = compressor(4, 2, false);
  const auto rot = rotation(4, {}).value();
  const std::vector<float> y = {1.5f, -1.5f, 0.5f, -0.5f};
  std::vector<float> x(4);
  rot->apply_transpose(y.data(), x.data());
  EXPECT_EQ(c.encode_vector(x).value(), std::vector<uint8_t>{0x63});
  const auto back = c.decode_code(std::vector<uint8_t>{0x63}).value();
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(back[i], x[i], 1e-6f);

  // b 1, dim 10: two level bytes, bits 10 … 15 zero; four more with the
  // correction factor. A zero vector rotates to zeros: every bit set,
  // correction factor 0, score 0 against anything.
  const auto one = compressor(10, 1, true);
  const auto zero_code = one.encode_vector(std::vector<float>(10, 0.0f)).value();
  EXPECT_EQ(to_hex(zero_code), "ff0300000000");
  const auto random_code = one.encode_vector(random_vector(10, 4)).value();
  ASSERT_EQ(random_code.size(), 6u);
  EXPECT_EQ(random_code[1] & 0xfc, 0);
  const auto q = one.prepare_query(random_vector(10, 5)).value();
  EXPECT_EQ(one.adc_score(q, zero_code).value(), 0.0f);
  EXPECT_EQ(compressor(10, 1, false).encode_vector(random_vector(10, 4)).value().size(), 2u);
}

// decode, prepare and score agree: the score of a code is the inner product
// of the query with the vector the code decodes to.
TEST(RabitqCoding, EveryWidthRoundTripsAndScoresAsItsDecodedVector) {
  struct Case {
    uint32_t dim, bits;
    bool correction;
    float min_cosine;
  };
  const Case cases[] = {{100, 1, true, 0.7f},  {100, 1, false, 0.7f}, {64, 2, false, 0.8f},
                        {37, 4, false, 0.97f}, {200, 8, false, 0.999f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << " bits " << c.bits << " cf " << c.correction);
    const auto vc = compressor(c.dim, c.bits, c.correction, 3);
    std::vector<std::vector<float>> xs;
    std::vector<uint8_t> run;
    for (uint32_t n = 0; n < 80; ++n) {
      auto x = random_vector(c.dim, 100 + n);
      const float norm = std::sqrt(dot(x, x));
      for (auto& v : x) v /= norm;
      const auto code = vc.encode_vector(x).value();
      ASSERT_EQ(code.size(), vc.code_bytes);
      run.insert(run.end(), code.begin(), code.end());
      xs.push_back(std::move(x));
    }
    const auto q = random_vector(c.dim, 7);
    const auto prepared = vc.prepare_query(q).value();
    ASSERT_EQ(prepared.values.size(), c.dim);
    std::vector<float> scores(xs.size());
    ASSERT_TRUE(vc.adc_score_many(prepared, run, scores));
    for (size_t n = 0; n < xs.size(); ++n) {
      const std::span<const uint8_t> code(run.data() + n * vc.code_bytes, vc.code_bytes);
      const auto back = vc.decode_code(code).value();
      const float cosine = dot(back, xs[n]) / std::sqrt(dot(back, back));
      EXPECT_GT(cosine, c.min_cosine);
      const float score = vc.adc_score(prepared, code).value();
      EXPECT_NEAR(score, dot(q, back), 1e-4f);
      // A run scores each code as it scores alone.
      EXPECT_EQ(std::bit_cast<uint32_t>(scores[n]), std::bit_cast<uint32_t>(score));
    }
    // Batch encoding gives the same bytes on every instruction set.
    std::vector<std::span<const float>> spans(xs.begin(), xs.end());
    const auto restore = spatial_math::kernel_isa();
    for (auto isa : {spatial_math::KernelIsa::Generic, spatial_math::KernelIsa::Avx2, spatial_math::KernelIsa::Avx512}) {
      spatial_math::set_kernel_isa(isa);
      EXPECT_EQ(encode_many(c.dim, *vc.params.rabitq(), spans).value(), run);
    }
    spatial_math::set_kernel_isa(restore);
  }
}

TEST(RabitqCoding, RefusalsAndLengthChecks) {
  using E = VectorCompressorError;
  RabitqParams three{.version = 1, .rotation_seed = {}, .bits_per_dim = 3, .with_correction_factors = false};
  RabitqParams two_cf{.version = 1, .rotation_seed = {}, .bits_per_dim = 2, .with_correction_factors = true};
  const std::vector<float> v(8, 1.0f);
  EXPECT_EQ(encode(8, three, v).error(), E::unsupported("RaBitQ bits_per_dim=3 not supported (use 1, 2, 4, 8)"));
  EXPECT_EQ(encode(8, two_cf, v).error(), E::unsupported("RaBitQ with_correction_factors only valid for bits_per_dim=1"));
  EXPECT_EQ(decode(8, three, std::vector<uint8_t>(3)).error(), E::unsupported("RaBitQ bits_per_dim=3 decode not supported"));
  // Length first: the expected length is the code's own, L (+ 4).
  EXPECT_EQ(decode(8, three, std::vector<uint8_t>(2)).error(), E::code_length_mismatch(3, 2));
  EXPECT_EQ(decode(8, two_cf, std::vector<uint8_t>(2)).error(), E::code_length_mismatch(6, 2));

  const auto vc = compressor(16, 1, true);
  const auto code = vc.encode_vector(random_vector(16, 1)).value();
  EXPECT_EQ(vc.adc_score(PreparedQuery{std::vector<float>(15)}, code).error(), E::code_length_mismatch(16, 15));
  EXPECT_EQ(vc.adc_score(vc.prepare_query(random_vector(16, 2)).value(), std::vector<uint8_t>(5)).error(),
            E::code_length_mismatch(6, 5));
  std::vector<float> out(3);
  EXPECT_EQ(vc.adc_score_many(vc.prepare_query(random_vector(16, 2)).value(), std::vector<uint8_t>(17), out).error(),
            E::code_length_mismatch(18, 17));
}

}  // namespace rabitq_test
}  // namespace kelvora::rabitq
