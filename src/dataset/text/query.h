// Lexical and SPLADE queries over the index bound to a source field: the
// loader every lexical query goes through, ranked and phrase queries, the
// sparse dot-product query, and the phrase match on a loaded index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"

namespace kelvora {

class Dataset;
class TombstoneSet;

namespace text_index {

// The documents holding `tokens` at consecutive positions, scored by the
// index's ranking of the tokens as a bag of terms (0 for a matched document
// the ranking misses), in rank order, at most `k`. Empty for no tokens, k 0,
// an index without documents or a token that is no term of the index.
// WrongType ("positions (index built without positions)") for an index
// built without positions.
Result<std::vector<RankedAnchor>, TextIndexError> phrase_match(const TextIndex& index,
                                                               std::span<const std::string> tokens, uint64_t k);

}  // namespace text_index

namespace text {

// Hashes anchors read from stored bytes with the process seed, so a crafted
// index cannot collide on purpose.
struct AnchorHash {
  size_t operator()(uint64_t anchor) const;
};

// The lexical index bound to `field`, complete (pages attached) and
// identity-checked, through the handle's object cache. Root and pages are
// read hash-checked against their addresses.
Result<std::shared_ptr<const TextIndex>, DatasetError> load_text_index(const Dataset& dataset, std::string_view field);

// The best `top_k` live documents of `field` for the words of `query`.
Result<std::vector<RankedAnchor>, DatasetError> query_text(const Dataset& dataset, std::string_view field,
                                                           std::string_view query, uint64_t top_k);

// The best `top_k` live documents of `field` holding the words of `phrase`
// in order at consecutive positions.
Result<std::vector<RankedAnchor>, DatasetError> query_phrase(const Dataset& dataset, std::string_view field,
                                                             std::string_view phrase, uint64_t top_k);

// `hits` without tombstoned anchors (order kept), cut to `top_k`.
std::vector<RankedAnchor> drop_tombstoned(std::vector<RankedAnchor> hits, const TombstoneSet& tombstones,
                                          uint64_t top_k);

// top_k plus the number of tombstoned anchors, saturating.
uint64_t scoring_depth(uint64_t top_k, const TombstoneSet& tombstones);

}  // namespace text

namespace splade {

// The best `top_k` live documents of `field` by the sparse dot product of
// their vectors with `query`.
Result<std::vector<RankedAnchor>, DatasetError> query_splade(const Dataset& dataset, std::string_view field,
                                                             std::span<const SpladeEntry> query, uint64_t top_k);

// The scoring of query_splade on a loaded index: at most `depth` anchors in
// rank order (NaN scores after all numbers).
std::vector<RankedAnchor> score(const SpladeIndex& index, std::span<const SpladeEntry> query, uint64_t depth);

}  // namespace splade
}  // namespace kelvora
