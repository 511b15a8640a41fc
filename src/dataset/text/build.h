// Lexical and SPLADE index builds: an index built from caller-supplied
// documents of one source field, stored as text-index objects and bound to
// the field by a registry entry of a new Manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/index_binding.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"

namespace kelvora {

class Dataset;

namespace text {

// The most terms one PostingPage holds, and the most an inline index holds.
inline constexpr uint64_t kPostingPageTerms = 8192;

// Builds a BM25 or BM25+ index over `docs` (in the given order), stores it
// inline or paged and publishes a Manifest binding it to `field`. A binding
// of the same algorithm built from an older Track of the field is replaced,
// and a stale binding of the other lexical algorithm removed; a current one
// of either is refused.
Result<void, DatasetError> add_text_index(Dataset& dataset, std::string_view field,
                                          std::span<const TextDocument> docs, float k1, float b, float delta,
                                          IndexBindingAlgorithm algorithm, bool positions);

}  // namespace text

namespace splade {

// Builds a SPLADE index over `docs` and publishes a Manifest binding it to
// `field`; a binding built from an older Track of the field is replaced, a
// current one refused.
Result<void, DatasetError> add_splade_index(Dataset& dataset, std::string_view field,
                                            std::span<const SpladeDocument> docs, uint32_t max_active_dims,
                                            std::optional<Multihash> encoder);

// "SpladeIndex encode: {}" as Protocol.
DatasetError index_encode_context(const SpladeIndexError& error);
// "parse modality `{}`: {}" as Protocol, with the modality text.
DatasetError parse_modality_context(std::string_view modality, const ModalityTagError& error);

}  // namespace splade
}  // namespace kelvora
