// Geometry records. For now only their error: one fixed message per failed
// check, shown as "invalid geometry: {message}".
#pragma once

#include <string>
#include <string_view>

#include "core/debug.h"

namespace kelvora {

class GeometryError {
 public:
  explicit GeometryError(std::string_view message) : message_(message) {}

  const std::string& message() const { return message_; }

  std::string display() const { return "invalid geometry: " + message_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const { f.debug_struct("GeometryError").field("message", message_).finish(); }
  friend bool operator==(const GeometryError&, const GeometryError&) = default;

 private:
  std::string message_;
};

}  // namespace kelvora
