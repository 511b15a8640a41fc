// Time anchors: a position on a Timeline, an unsigned 64-bit count of
// nanoseconds. In store paths an anchor is written as exactly 16 lowercase
// hexadecimal digits, zero-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/debug.h"
#include "core/error_fields.h"

namespace kelvora {

using TimeAnchor = uint64_t;

namespace time_anchor {

inline constexpr size_t kTextLength = 16;

// Writes the 16 characters of the text form of `t` to `out`.
void write_text(TimeAnchor t, char* out);
std::string to_text(TimeAnchor t);

}  // namespace time_anchor

// The ways a time-anchor text can be wrong.
struct TimeAnchorErrorSpec {
  KELVORA_ERROR_KINDS(WrongLength, Uppercase, NonHex);
  // The required and the found character counts.
  KELVORA_ERROR_KIND_STRUCT(WrongLength, (uint64_t, expected, 0), (uint64_t, actual, 0));
  using Fields = std::variant<std::monostate, WrongLength>;
};

class TimeAnchorError : public ErrorFamily<TimeAnchorError, TimeAnchorErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TimeAnchorError wrong_length(uint64_t expected, uint64_t actual) {
    return TimeAnchorError(WrongLength{expected, actual});
  }
  static TimeAnchorError uppercase() { return TimeAnchorError(Kind::Uppercase); }
  static TimeAnchorError non_hex() { return TimeAnchorError(Kind::NonHex); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(TimeAnchorError);
};

}  // namespace kelvora
