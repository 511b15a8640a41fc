// SPLADE indexes: the learned-sparse index of a text field. Each document is
// a sparse vector of (term id, weight) pairs computed by an outside encoder;
// the index inverts them into one posting list per term id.
//
// The object is a CBOR map written with its keys in a fixed order of its own
// (not the canonical sorted order) and read leniently: unknown keys are
// passed over, the first of repeated keys counts and wrongly shaped terms and
// postings are dropped. Weights travel as 4-byte little-endian byte strings
// and are kept bit for bit, NaN and infinities included.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// The error of encoding and decoding SpladeIndex objects.
struct SpladeIndexErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, MissingField, Cbor);

  // The fields of the kinds that carry any, one struct per kind in Kind
  // order; NotAMap has none (std::monostate).
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // The CBOR reader's or writer's description of its failure.
  KELVORA_ERROR_KIND_TUPLE(Cbor, (std::string, text));
  using Fields = std::variant<std::monostate, MissingField, Cbor>;
};

class SpladeIndexError : public ErrorFamily<SpladeIndexError, SpladeIndexErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static SpladeIndexError not_a_map() { return SpladeIndexError(Kind::NotAMap); }
  static SpladeIndexError missing_field(std::string field) { return SpladeIndexError(MissingField{std::move(field)}); }
  static SpladeIndexError cbor(std::string text) { return SpladeIndexError(Cbor{std::move(text)}); }

  // "splade-index: not a CBOR map", "splade-index: missing field {}",
  // "splade-index: cbor: {}".
  std::string display() const;
  KELVORA_ERROR_FAMILY(SpladeIndexError);
};

// A term's weight in the document of one anchor.
struct SpladePosting {
  uint64_t doc_anchor = 0;
  float weight = 0.0f;

  void fmt_debug(Formatter& f) const;
  // Weights compare by their bits: a NaN equals the same NaN, and 0.0 and
  // -0.0 differ, so a value read back from its bytes equals the original.
  friend bool operator==(const SpladePosting& a, const SpladePosting& b);
};

struct SpladeTerm {
  uint32_t term_id = 0;
  std::vector<SpladePosting> postings;

  KELVORA_DEBUG_STRUCT(SpladeTerm, term_id, postings);
};

// One (term id, weight) entry of a document's sparse vector.
struct SpladeEntry {
  uint32_t term_id = 0;
  float weight = 0.0f;
};

// A document given to the build: its time anchor and sparse vector.
struct SpladeDocument {
  uint64_t doc_anchor = 0;
  std::span<const SpladeEntry> vector;
};

// The decoded (or built) SPLADE index. Immutable once shared.
struct SpladeIndex {
  static constexpr std::string_view kAlgorithm = "kelvora.splade-cosine";

  std::string algorithm;
  uint32_t doc_count = 0;
  // The bound on active dimensions per document the index declares; not
  // compared with the documents.
  uint32_t max_active_dims = 0;
  // In the order stored; the build gives ascending term ids, each term's
  // postings in ascending anchor order.
  std::vector<SpladeTerm> terms;
  // The encoder that produced the weights, kept for lineage.
  std::optional<Multihash> encoder_hash;

  // The object's bytes: algorithm, doc_count, max_active_dims, terms and,
  // when present, encoder_hash, in this order.
  Result<std::vector<uint8_t>, SpladeIndexError> to_canonical_cbor() const;
  // Reads the first CBOR item of `bytes`; later bytes are ignored.
  static Result<SpladeIndex, SpladeIndexError> decode(ByteView bytes);
  // The bytes the object cache charges for the index: the record, the
  // algorithm text's heap capacity and the capacities of the term and
  // posting lists.
  uint64_t heap_size() const;

  // Inverts the documents' vectors (caller's order) into per-term postings:
  // zero weights (0.0 and -0.0) are dropped, everything else kept as given;
  // terms ascending by id, postings ascending by anchor, postings of one
  // anchor in document and then entry order.
  static SpladeIndex build(std::span<const SpladeDocument> documents, uint32_t max_active_dims,
                           std::optional<Multihash> encoder_hash);

  KELVORA_DEBUG_STRUCT(SpladeIndex, algorithm, doc_count, max_active_dims, terms, encoder_hash);
};

namespace splade_index {

// Total order of weights and scores: ascending by value, -0.0 equivalent to
// 0.0, every NaN after every number (infinities included) and equivalent to
// every other NaN. A strict weak order for any input, so a sort by weight
// never meets an inconsistent comparison.
std::weak_ordering weight_cmp(float a, float b);

}  // namespace splade_index
}  // namespace kelvora
