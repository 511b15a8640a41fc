// The distance kernels every vector path shares: graph build and search,
// partition scans, rerank and k-means panels. Each runs on the widest
// instruction set the CPU offers (spatial_math::kernel_isa: AVX-512, AVX2,
// SSE, or plain loops), and each gives the bits of its plain loop on every
// width: rows share the SIMD lanes, one row per lane, so every lane performs
// its row's multiplies and adds in index order (the build forbids fused
// multiply-add). The one exception, cosine_estimates, says how far it may be
// from the exact score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvora::kernels {

// Σ a[i] · b[i] in f32, i ascending, each product rounded before it is added.
float dot(const float* a, const float* b, size_t n);

// out[j] = dot(rows[j], q, n) for every j, bit for bit.
void dot_rows(const float* q, size_t n, const float* const* rows, size_t count, float* out);

// Columns of a block laid out by element: element i of column k at
// block[i * kBlockLanes + k].
inline constexpr size_t kBlockLanes = 16;

// Lays out `count` (at most kBlockLanes) rows of n values as a block; the
// columns past `count` repeat row 0. `block` holds n * kBlockLanes values.
void transpose_block(const float* const* rows, size_t count, size_t n, float* block);

// out[g * kBlockLanes + k] = dot(column k of block, qs[g], n) for g < count,
// bit for bit; count at most kMaxBlockQueries.
inline constexpr size_t kMaxBlockQueries = 4;
void dot_block(const float* block, size_t n, const float* const* qs, size_t count, float* out);

// Lays out rows [0, count) of `count` rows of n values as panels of 16
// (row r's element t at panel r / 16, offset t * 16 + r % 16; the last
// panel zero-padded); `out` holds ceil(count / 16) * 16 * n values.
void transpose_panels(const float* const* rows, size_t count, size_t n, float* out);

// The cosine of a normalised query and a stored record of little-endian
// f32 values: the record divided by the root of its f32 sum of squares
// (summed from index 0; unchanged when that sum is zero), then the dot
// product with the query over min(query, record) values in index order.
float cosine_record(std::span<const float> query, const uint8_t* record, size_t values);

// out[j] = cosine_record(query, records[j], query.size()) bit for bit, for
// records of exactly query.size() values.
void cosine_records(std::span<const float> query, const uint8_t* const* records, size_t count, float* out);

// A fast estimate of cosine_record(query, records[j], query.size()) for
// records of query.size() little-endian f32 values, summed in any order:
// within cosine_estimate_bound(query) of the exact score, or NaN where no
// such bound holds (a non-finite value, a sum of squares out of range).
void cosine_estimates(std::span<const float> query, const uint8_t* const* records, size_t count, float* out);
float cosine_estimate_bound(std::span<const float> query);

}  // namespace kelvora::kernels
