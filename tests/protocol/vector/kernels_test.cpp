/*
 * Holds the vector kernels to simple scalar loops, run once for each instruction set in the
 * parameter list. Expected values come from plain_dot and plain_cosine, inputs from generators
 * with fixed seeds, so a failure repeats. The dot, transpose and exact cosine kernels must match
 * down to the last float bit, while the estimate kernel is held to its own error bound. The Widths
 * fixture changes the kernel choice that the tested calls use, so it must be set before a test
 * body and put back after it.
 */
#include "protocol/vector/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "protocol/vector/spatial_math.h"
#include "support/float_values.h"

namespace kelvora::kernels {
namespace kernels_test {

using spatial_math::KernelIsa;

// The plain loops every width must equal bit for bit.
float plain_dot(const float* a, const float* b, size_t n) {
  // The sum runs in float from index 0 upward, and that order is part of the expected result.
  // Float addition is not associative, so a kernel that split one row's sum over several lanes
  // would round differently and fail the bit comparison.
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Only v is normalised here, so q must already have unit length. Each element is divided before it
// is multiplied, because dividing the finished sum would round differently. A zero record skips
// the division and scores 0 instead of the NaN that 0 / 0 would give.
float plain_cosine(const std::vector<float>& q, const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float dot = 0.0f;
  const float norm = std::sqrt(sum);
  for (size_t i = 0; i < std::min(q.size(), v.size()); ++i) dot += q[i] * (sum != 0.0f ? v[i] / norm : v[i]);
  return dot;
}

std::vector<float> random_values(std::mt19937& rng, size_t n) { return test::mixed_magnitude_values(rng, n); }

// Shifting the bit pattern gives the same little-endian bytes on any host: 1.0f is 0x3f800000 and
// becomes 00 00 80 3f.
std::vector<uint8_t> le_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint32_t b = std::bit_cast<uint32_t>(v[i]);
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(b >> (8 * k));
  }
  return out;
}

// Comparing patterns instead of floats tells 0.0 from -0.0 and lets two NaNs with the same pattern
// count as equal.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class Widths : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    // The old choice is saved before the switch because TearDown runs even when SetUp skips the
    // test, and it then restores this value.
    previous_ = spatial_math::kernel_isa();
    if (spatial_math::set_kernel_isa(GetParam()) != GetParam()) GTEST_SKIP() << "CPU lacks this instruction set";
  }
  void TearDown() override { spatial_math::set_kernel_isa(previous_); }
  KernelIsa previous_ = KernelIsa::Generic;
};

// Lengths below, at and past every lane count, and row counts that leave
// partial groups.
constexpr size_t kDims[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 100, 128, 131};
constexpr size_t kCounts[] = {1, 3, 4, 5, 8, 9, 16, 17, 40};

TEST_P(Widths, DotRowsEqualThePlainLoop) {
  std::mt19937 rng(7);
  for (size_t n : kDims) {
    for (size_t count : kCounts) {
      const auto q = random_values(rng, n);
      std::vector<std::vector<float>> rows;
      std::vector<const float*> ptrs;
      for (size_t j = 0; j < count; ++j) rows.push_back(random_values(rng, n));
      for (const auto& r : rows) ptrs.push_back(r.data());
      // The -1 fill exposes a row the kernel never writes. With n = 0 the expected dot is +0.0, so
      // the kernel must still store a result for each row.
      std::vector<float> out(count, -1.0f);
      dot_rows(q.data(), n, ptrs.data(), count, out.data());
      for (size_t j = 0; j < count; ++j) {
        ASSERT_EQ(bits(out[j]), bits(plain_dot(rows[j].data(), q.data(), n))) << "n " << n << " row " << j;
      }
    }
  }
}

TEST_P(Widths, BlocksAndPanelsLayOutRowsAndDotThemExactly) {
  std::mt19937 rng(11);
  for (size_t n : kDims) {
    for (size_t count : {size_t{1}, size_t{5}, size_t{16}}) {
      std::vector<std::vector<float>> rows;
      std::vector<const float*> ptrs;
      for (size_t j = 0; j < count; ++j) rows.push_back(random_values(rng, n));
      for (const auto& r : rows) ptrs.push_back(r.data());
      // A block stores element i of all lanes side by side, at i * kBlockLanes + k for lane k.
      // Lanes at or past count repeat row 0, so with count 5 the lanes from 5 on hold copies of it
      // and their dots must equal row 0's.
      std::vector<float> block(n * kBlockLanes, -7.0f);
      transpose_block(ptrs.data(), count, n, block.data());
      for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < kBlockLanes; ++k) {
          ASSERT_EQ(bits(block[i * kBlockLanes + k]), bits(rows[k < count ? k : 0][i]));
        }
      }
      // Each query group size up to the maximum is tried. Results are grouped by query first: lane
      // k of query j is at j * kBlockLanes + k.
      for (size_t g = 1; g <= kMaxBlockQueries; ++g) {
        std::vector<std::vector<float>> qs;
        std::vector<const float*> qp;
        for (size_t j = 0; j < g; ++j) qs.push_back(random_values(rng, n));
        for (const auto& q : qs) qp.push_back(q.data());
        std::vector<float> out(g * kBlockLanes);
        dot_block(block.data(), n, qp.data(), g, out.data());
        for (size_t j = 0; j < g; ++j) {
          for (size_t k = 0; k < kBlockLanes; ++k) {
            ASSERT_EQ(bits(out[j * kBlockLanes + k]), bits(plain_dot(rows[k < count ? k : 0].data(), qs[j].data(), n)));
          }
        }
      }
    }
  }
  // Panels: zero-padded past the last row.
  const size_t n = 19;
  // 21 rows need two panels of 16, which leaves 11 of the 32 row slots as padding.
  const size_t count = 21;
  std::vector<std::vector<float>> rows;
  std::vector<const float*> ptrs;
  for (size_t j = 0; j < count; ++j) rows.push_back(random_values(rng, n));
  for (const auto& r : rows) ptrs.push_back(r.data());
  // The -1 fill proves that transpose_panels writes the zero padding itself and does not rely on a
  // cleared buffer.
  std::vector<float> panels(2 * 16 * n, -1.0f);
  transpose_panels(ptrs.data(), count, n, panels.data());
  for (size_t r = 0; r < 32; ++r) {
    for (size_t t = 0; t < n; ++t) {
      const float want = r < count ? rows[r][t] : 0.0f;
      // Row 20, element 3 is in panel 1 at offset 1 * 16 * 19 + 3 * 16 + 4 = 356.
      ASSERT_EQ(bits(panels[(r / 16) * 16 * n + t * 16 + r % 16]), bits(want)) << r << " " << t;
    }
  }
}

TEST_P(Widths, CosineRecordsEqualTheSingleRecordRule) {
  std::mt19937 rng(3);
  for (size_t n : {size_t{1}, size_t{5}, size_t{16}, size_t{37}, size_t{128}}) {
    auto q = random_values(rng, n);
    // The query is scaled to unit length up front, since plain_cosine divides only the record by
    // its norm.
    const float qn = std::sqrt(plain_dot(q.data(), q.data(), n));
    for (float& x : q) x /= qn;
    std::vector<std::vector<float>> values;
    for (size_t j = 0; j < 37; ++j) values.push_back(random_values(rng, n));
    values[4].assign(n, 0.0f);  // a zero record keeps its values
    values[9][0] = std::numeric_limits<float>::quiet_NaN();
    // An infinite element makes the norm infinite, and inf / inf is NaN, so this record's expected
    // score is NaN, as is record 9's.
    values[10][n - 1] = std::numeric_limits<float>::infinity();
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<const uint8_t*> ptrs;
    for (const auto& v : values) bytes.push_back(le_bytes(v));
    for (const auto& b : bytes) ptrs.push_back(b.data());
    std::vector<float> out(values.size());
    cosine_records(q, ptrs.data(), ptrs.size(), out.data());
    for (size_t j = 0; j < values.size(); ++j) {
      const float want = plain_cosine(q, values[j]);
      const float one = cosine_record(q, ptrs[j], n);
      // The sign and payload of a NaN may differ between instruction sets, so here only NaN-ness
      // is compared, not the bits.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(out[j]) && std::isnan(one)) << "n " << n << " record " << j;
        continue;
      }
      ASSERT_EQ(bits(out[j]), bits(want)) << "n " << n << " record " << j;
      ASSERT_EQ(bits(one), bits(want));
    }
  }
}

TEST_P(Widths, EstimatesStayWithinTheirBoundOrSayNaN) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (size_t n : {size_t{3}, size_t{64}, size_t{128}, size_t{333}}) {
    std::vector<float> q(n);
    for (float& x : q) x = normal(rng);
    const float qn = std::sqrt(plain_dot(q.data(), q.data(), n));
    for (float& x : q) x /= qn;
    const float bound = cosine_estimate_bound(q);
    ASSERT_GT(bound, 0.0f);
    // The upper limit keeps the error check below meaningful: a huge bound would let any estimate
    // pass.
    ASSERT_LT(bound, 1e-3f);
    // Records in one buffer with a gap between them, as a bucket holds them.
    const size_t count = 50;
    // With n = 3 the stride is 20 bytes for 12 bytes of data, so a kernel that took the records to
    // be adjacent would read the gap.
    const size_t stride = 4 * n + 8;
    std::vector<uint8_t> buffer(count * stride);
    std::vector<std::vector<float>> values;
    for (size_t j = 0; j < count; ++j) {
      std::vector<float> v(n);
      // Near-duplicates of the query make the scores close to 1.
      for (size_t i = 0; i < n; ++i) v[i] = j % 2 == 0 ? q[i] + 1e-3f * normal(rng) : normal(rng) * 1e3f;
      // plain_cosine scores a zero record 0, but the estimate must answer NaN for it, as it must
      // for the infinite record 9.
      if (j == 7) v.assign(n, 0.0f);
      if (j == 9) v[0] = std::numeric_limits<float>::infinity();
      const auto b = le_bytes(v);
      std::memcpy(buffer.data() + j * stride, b.data(), b.size());
      values.push_back(std::move(v));
    }
    std::vector<const uint8_t*> ptrs;
    for (size_t j = 0; j < count; ++j) ptrs.push_back(buffer.data() + j * stride);
    std::vector<float> est(count);
    cosine_estimates(q, ptrs.data(), count, est.data());
    for (size_t j = 0; j < count; ++j) {
      if (j == 7 || j == 9) {
        EXPECT_TRUE(std::isnan(est[j])) << j;
        continue;
      }
      const float exact = plain_cosine(q, values[j]);
      // A NaN estimate for an ordinary record also fails here, because a comparison with NaN is
      // false.
      EXPECT_LE(std::fabs(est[j] - exact), bound) << "n " << n << " record " << j;
    }
  }
}

// The lambda supplies the last part of each test name, which must be unique and alphanumeric.
// Generic appears as "Sse", so a test filter has to use that word.
INSTANTIATE_TEST_SUITE_P(Kernels, Widths,
                         ::testing::Values(KernelIsa::Scalar, KernelIsa::Generic, KernelIsa::Avx2, KernelIsa::Avx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case KernelIsa::Scalar: return "Scalar";
                             case KernelIsa::Generic: return "Sse";
                             case KernelIsa::Avx2: return "Avx2";
                             default: return "Avx512";
                           }
                         });

}  // namespace kernels_test
}  // namespace kelvora::kernels
