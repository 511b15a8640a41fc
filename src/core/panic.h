// Panics: broken invariants and impossible states. Never used for expected
// failures, which are Result values.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvora {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace kelvora
