// Embedding identities: which embedding function produced a field's vectors,
// precisely enough that two writers can tell whether their vectors share one
// space. An identity is a closed CBOR map of three parts: the identity basis (model
// checkpoint, tokenizer, template, settings, dimension and a commitment to
// the realization manifest), the realization manifest (probe set and
// reference outputs) and implementation records with their measured parity.
// Its identity, `spec_id`, is the multihash of the canonical identity basis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// An embedding identity failed validation; `message` names the first failed check.
class EmbeddingSpecError {
 public:
  explicit EmbeddingSpecError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "invalid embedding spec: {message}"
  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const EmbeddingSpecError&, const EmbeddingSpecError&) = default;

 private:
  std::string message_;
};

// A validated embedding identity (model, space, dimension). Immutable.
class EmbeddingSpec {
 public:
  // Probe sets below this size cannot anchor a realization.
  static constexpr uint64_t kMinProbeCount = 1000;
  // Parity an implementation record must reach against the anchor.
  static constexpr double kMinParityMean = 0.999;
  static constexpr double kMinParityMin = 0.99;

  // Validates an identity map; the first failed check is the error.
  static Result<EmbeddingSpec, EmbeddingSpecError> from_value(const CborValue& value);
  // Reads one CBOR item (canonical or not, nesting up to 256 levels) with
  // nothing after it, then validates it.
  static Result<EmbeddingSpec, EmbeddingSpecError> decode(ByteView bytes);

  // The map exactly as given: what is stored and compared.
  const CborValue& value() const { return value_; }
  // identity_basis.dim, from 1 to 2^32 - 1.
  uint32_t dim() const { return dim_; }
  // Multihash of the canonical encoding of identity_basis.
  const Multihash& spec_id() const { return spec_id_; }
  const Multihash& realization_commitment() const { return realization_commitment_; }

  // Same spec_id and byte-identical canonical encodings of the whole maps.
  bool eq(const EmbeddingSpec& other) const { return spec_id_ == other.spec_id_ && canonical_ == other.canonical_; }
  friend bool operator==(const EmbeddingSpec& a, const EmbeddingSpec& b) { return a.eq(b); }

  void fmt_debug(Formatter& f) const;

 private:
  EmbeddingSpec(CborValue value, uint32_t dim, Multihash spec_id, Multihash realization_commitment,
                std::vector<uint8_t> canonical)
      : value_(std::move(value)),
        dim_(dim),
        spec_id_(spec_id),
        realization_commitment_(realization_commitment),
        canonical_(std::move(canonical)) {}

  CborValue value_;
  uint32_t dim_;
  Multihash spec_id_;
  Multihash realization_commitment_;
  // Canonical bytes of value_, for equality.
  std::vector<uint8_t> canonical_;
};

}  // namespace kelvora
