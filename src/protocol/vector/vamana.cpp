#include "protocol/vector/vamana.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kelvora {

std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form
  // ("-1.2345e+20"); they are then laid out positionally, padded with zeros.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string VamanaParamsError::display() const {
  switch (kind_) {
    case Kind::InvalidR: return "Vamana params.r must be \u2265 1";
    case Kind::InvalidAlpha:
      return std::string("Vamana params.alpha must be \u2265 1.0; got ").append(format_f32_plain(alpha_));
    case Kind::InvalidInputs: return "invalid Vamana inputs: " + message_;
  }
  return {};
}

void VamanaParamsError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::InvalidR: f.write("InvalidR"); break;
    case Kind::InvalidAlpha:
      f.debug_tuple("InvalidAlpha")
          .field_with([&](Formatter& g) {
            // Debug floats keep one digit after the point when whole: 1.0.
            std::string text = format_f32_plain(alpha_);
            if (std::isfinite(alpha_) && text.find('.') == std::string::npos) text += ".0";
            g.write(text);
          })
          .finish();
      break;
    case Kind::InvalidInputs: f.debug_tuple("InvalidInputs").field(message_).finish(); break;
  }
}

}  // namespace kelvora
