// Multi-vector fields: the refusals of their modality rules and of the
// token-anchor arithmetic. A multi-vector modality is one of
//   embedding.f32.dim={}.bucketed.multivec.maxtokens={}
//   embedding.f32.dim={}.spec={}.bucketed.multivec.maxtokens={}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct MultiVectorErrorSpec {
  KELVORA_ERROR_KINDS(WrongFamily, NonCanonicalParameters, ParameterNotU32, ParameterNotCanonical, ZeroDimension,
                      ZeroMaxTokens, TokenOrdinal, DocumentWindow, AnchorOutsideWindow);

  // ParameterNotU32("dim"), ParameterNotCanonical("maxtokens"): the parameter name.
  KELVORA_ERROR_KIND_TUPLE(ParameterNotU32, (std::string, parameter));
  KELVORA_ERROR_KIND_TUPLE(ParameterNotCanonical, (std::string, parameter));
  // TokenOrdinal { ordinal: 20, max_tokens: 16 }
  KELVORA_ERROR_KIND_STRUCT(TokenOrdinal, (uint32_t, ordinal, 0), (uint32_t, max_tokens, 0));
  // DocumentWindow(3)
  KELVORA_ERROR_KIND_TUPLE(DocumentWindow, (uint64_t, document_id, 0));
  // AnchorOutsideWindow(7)
  KELVORA_ERROR_KIND_TUPLE(AnchorOutsideWindow, (uint64_t, anchor, 0));
  // The fields of the kinds that carry any; std::monostate for the others.
  using Fields = std::variant<std::monostate, ParameterNotU32, ParameterNotCanonical, TokenOrdinal, DocumentWindow,
                              AnchorOutsideWindow>;
};

class MultiVectorError : public ErrorFamily<MultiVectorError, MultiVectorErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static MultiVectorError wrong_family() { return MultiVectorError(Kind::WrongFamily); }
  static MultiVectorError non_canonical_parameters() { return MultiVectorError(Kind::NonCanonicalParameters); }
  static MultiVectorError parameter_not_u32(std::string parameter) {
    return MultiVectorError(ParameterNotU32{std::move(parameter)});
  }
  static MultiVectorError parameter_not_canonical(std::string parameter) {
    return MultiVectorError(ParameterNotCanonical{std::move(parameter)});
  }
  static MultiVectorError zero_dimension() { return MultiVectorError(Kind::ZeroDimension); }
  static MultiVectorError zero_max_tokens() { return MultiVectorError(Kind::ZeroMaxTokens); }
  static MultiVectorError token_ordinal(uint32_t ordinal, uint32_t max_tokens) {
    return MultiVectorError(TokenOrdinal{ordinal, max_tokens});
  }
  static MultiVectorError document_window(uint64_t document_id) {
    return MultiVectorError(DocumentWindow{document_id});
  }
  static MultiVectorError anchor_outside_window(uint64_t anchor) {
    return MultiVectorError(AnchorOutsideWindow{anchor});
  }

  std::string display() const;
  KELVORA_ERROR_FAMILY(MultiVectorError);
};

class ModalityTag;

// The parameters a multi-vector modality tag carries.
struct MultiVectorModality {
  uint32_t dim = 0;
  uint32_t max_tokens = 0;
  std::optional<Multihash> spec_id;
  // An explicitly versioned layer's `version=`.
  std::optional<uint32_t> version;

  // Reads class `embedding`, encoding `f32` and exactly dim, optional spec,
  // bucketed, multivec, maxtokens and optional version, in that order; the
  // numbers in canonical decimal, dim and maxtokens at least 1, a spec that
  // prints back to its own text.
  static Result<MultiVectorModality, MultiVectorError> parse(const ModalityTag& tag);
  // The tag text of a new multi-vector layer (no version).
  static std::string format(uint32_t dim, uint32_t max_tokens, const std::optional<Multihash>& spec_id);

  friend bool operator==(const MultiVectorModality&, const MultiVectorModality&) = default;
};

// Token anchors: document d owns [d * max_tokens, (d + 1) * max_tokens),
// representable only when that end stays at or below 2^63 - 1.
namespace multivec {

inline constexpr uint64_t kMaxWindowEnd = (uint64_t{1} << 63) - 1;

// The window [start, end) of `document`; DocumentWindow when it is not
// representable. `max_tokens` is at least 1.
Result<std::pair<uint64_t, uint64_t>, MultiVectorError> document_window(uint64_t document, uint32_t max_tokens);
// The anchor of token `ordinal` of `document`.
Result<uint64_t, MultiVectorError> token_anchor(uint64_t document, uint32_t ordinal, uint32_t max_tokens);
// The document owning `anchor`; AnchorOutsideWindow when its window is not
// representable.
Result<uint64_t, MultiVectorError> document_of(uint64_t anchor, uint32_t max_tokens);

}  // namespace multivec

}  // namespace kelvora
