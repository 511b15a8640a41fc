// The `bucket=` duration of a query's modality parameters.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "protocol/vector/query_resolved.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Parses the input as a duration and checks the result's bounds. A rejected text must carry a
// non-empty error, while an accepted one must be positive, fit in a signed 64-bit integer and
// survive being respelt in nanoseconds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ns = query_resolved::parse_bucket_duration(text);
  if (!ns) {
    KV_FUZZ_CHECK(!ns.error().empty());
    return 0;
  }
  accepted();
  KV_FUZZ_CHECK(*ns > 0 && *ns <= static_cast<uint64_t>(INT64_MAX));
  // The same length spelt in nanoseconds reads the same.
  auto again = query_resolved::parse_bucket_duration(std::to_string(*ns) + "ns");
  KV_FUZZ_CHECK(again.has_value() && *again == *ns);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  // 9223372036854775807 is INT64_MAX, the largest count the range check admits; 007s tries leading
  // zeros.
  for (std::string_view s : {"1ns", "250us", "20ms", "1s", "5m", "2h", "1d", "9223372036854775807ns", "007s"})
    out.emplace_back(s.begin(), s.end());
  return out;
}
