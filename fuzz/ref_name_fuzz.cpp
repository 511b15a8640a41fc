// Ref names.
#include <string_view>

#include "core/address.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Parses the input as a ref name and compares the outcome with the separate validator. An accepted
// name must equal the input and hold no dot, double slash or outer slash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto name = RefName::parse(text);
  // Placed before the early return so that the agreement is checked for refused names too.
  KV_FUZZ_CHECK(name.has_value() == ref_name::validate(text).has_value());
  if (!name) return 0;
  accepted();
  KV_FUZZ_CHECK(name->as_str() == text);
  // A name never makes an empty, "." or ".." path segment.
  KV_FUZZ_CHECK(text.find('.') == std::string_view::npos && text.find("//") == std::string_view::npos &&
                text.front() != '/' && text.back() != '/');
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  for (std::string_view s : {"main", "release-2024_01", "team/user@host", "a"}) out.emplace_back(s.begin(), s.end());
  return out;
}
