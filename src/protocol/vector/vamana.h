// Vamana graph parameters: the refusals of their validation.
#pragma once

#include <string>

#include "core/debug.h"

namespace kelvora {

class VamanaParamsError {
 public:
  enum class Kind { InvalidR, InvalidAlpha, InvalidInputs };

  // r below 1.
  static VamanaParamsError invalid_r() { return VamanaParamsError(Kind::InvalidR); }
  // alpha below 1.0; carries the value given.
  static VamanaParamsError invalid_alpha(float alpha) {
    VamanaParamsError e(Kind::InvalidAlpha);
    e.alpha_ = alpha;
    return e;
  }
  // The graph builder's own refusal.
  static VamanaParamsError invalid_inputs(std::string message) {
    VamanaParamsError e(Kind::InvalidInputs);
    e.message_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  float alpha() const { return alpha_; }
  const std::string& message() const { return message_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VamanaParamsError&, const VamanaParamsError&) = default;

 private:
  explicit VamanaParamsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  float alpha_ = 0;
  std::string message_;
};

// Shortest decimal that reads back to the same 32-bit float, in plain
// positional notation: 1.2 gives "1.2", 1.0 gives "1", 1e20 gives
// "100000000000000000000", 1e-7 gives "0.0000001"; "NaN", "inf" and "-inf"
// for the values without digits.
std::string format_f32_plain(float v);

}  // namespace kelvora
