// Time anchors: a position on a Timeline, an unsigned 64-bit count of
// nanoseconds. In store paths an anchor is written as exactly 16 lowercase
// hexadecimal digits, zero-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/debug.h"

namespace kelvora {

using TimeAnchor = uint64_t;

namespace time_anchor {

inline constexpr size_t kTextLength = 16;

// Writes the 16 characters of the text form of `t` to `out`.
void write_text(TimeAnchor t, char* out);
std::string to_text(TimeAnchor t);

}  // namespace time_anchor

// The ways a time-anchor text can be wrong.
class TimeAnchorError {
 public:
  enum class Kind { WrongLength, Uppercase, NonHex };

  static TimeAnchorError wrong_length(uint64_t expected, uint64_t actual) {
    return TimeAnchorError(Kind::WrongLength, expected, actual);
  }
  static TimeAnchorError uppercase() { return TimeAnchorError(Kind::Uppercase, 0, 0); }
  static TimeAnchorError non_hex() { return TimeAnchorError(Kind::NonHex, 0, 0); }

  Kind kind() const { return kind_; }
  // WrongLength: the required and the found character counts.
  uint64_t expected() const { return expected_; }
  uint64_t actual() const { return actual_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

  friend bool operator==(const TimeAnchorError&, const TimeAnchorError&) = default;

 private:
  TimeAnchorError(Kind kind, uint64_t expected, uint64_t actual) : kind_(kind), expected_(expected), actual_(actual) {}
  Kind kind_;
  uint64_t expected_;
  uint64_t actual_;
};

}  // namespace kelvora
