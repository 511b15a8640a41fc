/*
 * Turns a time anchor into its fixed-width hexadecimal text, with the string form built on the raw
 * buffer writer, and words the messages for texts that are not such a form.
 */
#include "core/time.h"

namespace kelvora {

namespace time_anchor {

void write_text(TimeAnchor t, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Fills from the back because the lowest four bits are the last digit: 0x1f gives fourteen
  // zeros, then 1f. No terminator is written.
  for (size_t i = kTextLength; i-- > 0;) {
    out[i] = kHex[t & 0xf];
    t >>= 4;
  }
}

std::string to_text(TimeAnchor t) {
  std::string s(kTextLength, '\0');
  write_text(t, s.data());
  return s;
}

}  // namespace time_anchor

std::string TimeAnchorError::display() const {
  switch (kind()) {
    case Kind::WrongLength:
      return "time-anchor hex must be exactly " + std::to_string(get<WrongLength>()->expected) + " chars, got " +
             std::to_string(get<WrongLength>()->actual);
    case Kind::Uppercase: return "time-anchor hex must be lowercase per spec/0003 §6";
    case Kind::NonHex: return "time-anchor hex contained non-hex characters";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(TimeAnchorError)

}  // namespace kelvora
