// Pairs the ranked candidates of an exact rerank with the rerank items
// fetched for them, by record identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvora::rerank {

// Which stored record a candidate or item stands for.
struct RecordIdentity {
  uint64_t anchor = 0;
  uint32_t record_position = 0;
  std::array<uint8_t, 33> address{};
  std::optional<std::array<uint8_t, 33>> second_address;
  friend bool operator==(const RecordIdentity &,
                         const RecordIdentity &) = default;
};

struct RerankItem {
  RecordIdentity identity;
  // Index of the candidate this item belongs to.
  std::optional<size_t> match;
};

// For each candidate in rank order, the first item with an equal identity
// takes the candidate's index; a later candidate overrides an earlier one.
void match_items(std::span<RerankItem> items,
                 std::span<const RecordIdentity> candidates);

} // namespace kelvora::rerank
