// Seeded spherical k-means: the IVF and IMI centroids of SpatialIndexes and
// the per-subspace PQ codebooks of VectorCompressors are trained with it.
// k-means++ initialisation drawn with xorshift64, nearest-centroid assignment
// by squared Euclidean distance, mean updates normalised to unit length, and
// a fixed rule for empty clusters.
//
// For one sample, k, iteration count and seed the result is fixed bit for
// bit: binary32 throughout, every product rounded before it is added, every
// sum from +0 in index order. The distance passes run on the data-parallel
// pool (TBB), each task writing only its own samples' entries, so the result
// does not depend on the number of threads or the split.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::vector_compressor {

inline constexpr uint32_t kMaxKmeansK = uint32_t{1} << 24;

// Sample vectors, each of the same length (train_kmeans checks it).
using KmeansSample = std::span<const std::span<const float>>;

// One xorshift64 step: state ^= state << 13; state ^= state >> 7;
// state ^= state << 17. A state of 0 stays 0.
uint64_t xorshift64(uint64_t state);
// state / 2^64 converted to binary32 (a state within 2^39 of 2^64 rounds to
// 1.0).
float state_fraction(uint64_t state);

// k centroids of dim values, flattened centroid-major (centroid c at
// c × dim). Refuses dim 0 or k outside 1 … 2^24 ("dim={} k={} out of
// supported range"), then fewer than k (or no) vectors ("sample size {} must
// be ≥ k = {}"), both InvalidPqShape; then the first vector of another
// length (DimensionMismatch). Runs kmeans_init and `iterations` rounds of
// kmeans_assign and kmeans_step.
Result<std::vector<float>, VectorCompressorError> train_kmeans(KmeansSample sample, uint32_t dim, uint32_t k,
                                                               uint32_t iterations, uint64_t seed);

// k-means++: centroid 0 is vector 0; each further centroid is the vector at
// which r = fraction(state) × Σ D, less D[0], D[1], …, first stops being
// above 0 (vector 0 when it never does), D holding each vector's squared
// distance to its nearest centroid so far; the state advances only on
// draws with Σ D > 0. Centroids are plain copies (not normalised).
// Requires 1 ≤ k ≤ n and vectors of one length ≥ 1.
std::vector<float> kmeans_init(KmeansSample sample, uint32_t k, uint64_t seed);

// For every vector, the centroid (of the k in `centroids`, centroid-major)
// at the smallest squared Euclidean distance; ties and all-NaN or infinite
// rows go to the lowest index.
std::vector<uint32_t> kmeans_assign(KmeansSample sample, std::span<const float> centroids, uint32_t k);

// New centroids: each cluster's mean (sums in sample order) divided by its
// Euclidean norm when that norm is above 0; an empty cluster c takes a plain
// copy of vector c mod n. Requires every assignment below k.
std::vector<float> kmeans_step(KmeansSample sample, std::span<const uint32_t> assignment, uint32_t k,
                               uint32_t dim);

}  // namespace kelvora::vector_compressor
