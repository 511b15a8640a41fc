// Pairs the ranked candidates of an exact rerank with the rerank items
// fetched for them, by record identity; sizes the rerank pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::rerank {

// Which stored record a candidate or item stands for.
struct RecordIdentity {
  uint64_t anchor = 0;
  uint32_t record_position = 0;
  std::array<uint8_t, 33> address{};
  std::optional<std::array<uint8_t, 33>> second_address;
  friend bool operator==(const RecordIdentity&, const RecordIdentity&) = default;
};

struct RerankItem {
  RecordIdentity identity;
  // Index of the candidate this item belongs to.
  std::optional<size_t> match;
};

// For each candidate in rank order, the first item with an equal identity
// takes the candidate's index; a later candidate overrides an earlier one.
void match_items(std::span<RerankItem> items, std::span<const RecordIdentity> candidates);

}  // namespace kelvora::rerank

namespace kelvora::query {

// Candidates a vector query reranks: `requested`, or 5 x top_k (saturating)
// when absent. Config for a requested size of 0 or below top_k.
Result<uint64_t, DatasetError> check_rerank_pool(std::optional<uint64_t> requested, uint64_t top_k);

}  // namespace kelvora::query
