// Little-endian f32 vector bytes, normalisation and cosine scoring of a
// stored record. Single passes in index order, so results are reproducible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"

namespace kelvora::vector {

// Each value's four little-endian bytes, in order.
std::vector<uint8_t> f32_to_le_bytes(std::span<const float> values);
// floor(len / 4) values; one to three trailing bytes are ignored.
std::vector<float> f32_from_le_bytes(ByteView bytes);
// Each value divided by the root of the single-precision sum of squares; an
// unchanged copy when that sum is zero (the empty vector included).
std::vector<float> l2_normalize(std::span<const float> values);
// Each value as the f32 rounding of (value as f64) / norm, the norm being the
// root of the f64 sum of squares taken in index order; none when that sum
// is 0 or the norm is not finite (a NaN or infinite value included).
std::optional<std::vector<float>> unit_f64(std::span<const float> values);
// The dot product of `query` (already normalised) and the normalised record
// over their common length, summed in single precision in index order.
float cosine_to_record(std::span<const float> query, ByteView record);
// scores[j] = cosine_to_record(query, records[j]) for every j, bit for bit.
// Records of the query's length are scored several at once, one per SIMD
// lane, each lane doing the single-record operations in their order.
// `scores` holds at least records.size() values.
void cosine_to_records(std::span<const float> query, std::span<const ByteView> records, std::span<float> scores);

}  // namespace kelvora::vector
