// Multi-vector fields: the refusals of their modality rules and of the
// token-anchor arithmetic. A multi-vector modality is one of
//   embedding.f32.dim={}.bucketed.multivec.maxtokens={}
//   embedding.f32.dim={}.spec={}.bucketed.multivec.maxtokens={}
#pragma once

#include <cstdint>
#include <string>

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

  static MultiVectorError wrong_family() { return MultiVectorError(Kind::WrongFamily); }
  static MultiVectorError non_canonical_parameters() { return MultiVectorError(Kind::NonCanonicalParameters); }
  static MultiVectorError parameter_not_u32(std::string parameter) {
    MultiVectorError e(Kind::ParameterNotU32);
    e.parameter_ = std::move(parameter);
    return e;
  }
  static MultiVectorError parameter_not_canonical(std::string parameter) {
    MultiVectorError e(Kind::ParameterNotCanonical);
    e.parameter_ = std::move(parameter);
    return e;
  }
  static MultiVectorError zero_dimension() { return MultiVectorError(Kind::ZeroDimension); }
  static MultiVectorError zero_max_tokens() { return MultiVectorError(Kind::ZeroMaxTokens); }
  static MultiVectorError token_ordinal(uint32_t ordinal, uint32_t max_tokens) {
    MultiVectorError e(Kind::TokenOrdinal);
    e.first_ = ordinal;
    e.second_ = max_tokens;
    return e;
  }
  static MultiVectorError document_window(uint64_t document_id) {
    MultiVectorError e(Kind::DocumentWindow);
    e.first_ = document_id;
    return e;
  }
  static MultiVectorError anchor_outside_window(uint64_t anchor) {
    MultiVectorError e(Kind::AnchorOutsideWindow);
    e.first_ = anchor;
    return e;
  }

  Kind kind() const { return kind_; }
  // ParameterNotU32, ParameterNotCanonical.
  const std::string& parameter() const { return parameter_; }
  // TokenOrdinal.
  uint32_t ordinal() const { return static_cast<uint32_t>(first_); }
  uint32_t max_tokens() const { return static_cast<uint32_t>(second_); }
  // DocumentWindow.
  uint64_t document_id() const { return first_; }
  // AnchorOutsideWindow.
  uint64_t anchor() const { return first_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const MultiVectorError&, const MultiVectorError&) = default;

 private:
  explicit MultiVectorError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string parameter_;
  uint64_t first_ = 0;
  uint64_t second_ = 0;
};

}  // namespace kelvora
