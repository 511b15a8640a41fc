// Multi-vector fields: the refusals of their modality rules and of the
// token-anchor arithmetic. A multi-vector modality is one of
//   embedding.f32.dim={}.bucketed.multivec.maxtokens={}
//   embedding.f32.dim={}.spec={}.bucketed.multivec.maxtokens={}
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/debug.h"
#include "core/error_fields.h"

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

}  // namespace kelvora
