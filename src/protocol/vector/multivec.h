// Multi-vector fields: the refusals of their modality rules and of the
// token-anchor arithmetic. A multi-vector modality is one of
//   embedding.f32.dim={}.bucketed.multivec.maxtokens={}
//   embedding.f32.dim={}.spec={}.bucketed.multivec.maxtokens={}
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/debug.h"

namespace kelvora {

class MultiVectorError {
 public:
  enum class Kind {
    WrongFamily,
    NonCanonicalParameters,
    ParameterNotU32,
    ParameterNotCanonical,
    ZeroDimension,
    ZeroMaxTokens,
    TokenOrdinal,
    DocumentWindow,
    AnchorOutsideWindow,
  };

  // ParameterNotU32("dim"), ParameterNotCanonical("maxtokens"): the parameter name.
  struct ParameterNotU32 {
    std::string parameter;
    void fmt_debug(Formatter& f) const { f.debug_tuple("ParameterNotU32").field(parameter).finish(); }
    friend bool operator==(const ParameterNotU32&, const ParameterNotU32&) = default;
  };
  struct ParameterNotCanonical {
    std::string parameter;
    void fmt_debug(Formatter& f) const { f.debug_tuple("ParameterNotCanonical").field(parameter).finish(); }
    friend bool operator==(const ParameterNotCanonical&, const ParameterNotCanonical&) = default;
  };
  // TokenOrdinal { ordinal: 20, max_tokens: 16 }
  struct TokenOrdinal {
    uint32_t ordinal = 0;
    uint32_t max_tokens = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("TokenOrdinal").field("ordinal", ordinal).field("max_tokens", max_tokens).finish();
    }
    friend bool operator==(const TokenOrdinal&, const TokenOrdinal&) = default;
  };
  // DocumentWindow(3)
  struct DocumentWindow {
    uint64_t document_id = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("DocumentWindow").field(document_id).finish(); }
    friend bool operator==(const DocumentWindow&, const DocumentWindow&) = default;
  };
  // AnchorOutsideWindow(7)
  struct AnchorOutsideWindow {
    uint64_t anchor = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("AnchorOutsideWindow").field(anchor).finish(); }
    friend bool operator==(const AnchorOutsideWindow&, const AnchorOutsideWindow&) = default;
  };
  // The fields of the kinds that carry any; std::monostate for the others.
  using Fields = std::variant<std::monostate, ParameterNotU32, ParameterNotCanonical, TokenOrdinal, DocumentWindow,
                              AnchorOutsideWindow>;

  static MultiVectorError wrong_family() { return MultiVectorError(Kind::WrongFamily); }
  static MultiVectorError non_canonical_parameters() { return MultiVectorError(Kind::NonCanonicalParameters); }
  static MultiVectorError parameter_not_u32(std::string parameter) {
    return MultiVectorError(Kind::ParameterNotU32, ParameterNotU32{std::move(parameter)});
  }
  static MultiVectorError parameter_not_canonical(std::string parameter) {
    return MultiVectorError(Kind::ParameterNotCanonical, ParameterNotCanonical{std::move(parameter)});
  }
  static MultiVectorError zero_dimension() { return MultiVectorError(Kind::ZeroDimension); }
  static MultiVectorError zero_max_tokens() { return MultiVectorError(Kind::ZeroMaxTokens); }
  static MultiVectorError token_ordinal(uint32_t ordinal, uint32_t max_tokens) {
    return MultiVectorError(Kind::TokenOrdinal, TokenOrdinal{ordinal, max_tokens});
  }
  static MultiVectorError document_window(uint64_t document_id) {
    return MultiVectorError(Kind::DocumentWindow, DocumentWindow{document_id});
  }
  static MultiVectorError anchor_outside_window(uint64_t anchor) {
    return MultiVectorError(Kind::AnchorOutsideWindow, AnchorOutsideWindow{anchor});
  }

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const MultiVectorError&, const MultiVectorError&) = default;

 private:
  explicit MultiVectorError(Kind kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}
  Kind kind_;
  Fields fields_;
};

}  // namespace kelvora
