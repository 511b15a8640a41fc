// SQL parameters and options JSON. Both readers see every input; accepted
// parameters hold only finite numbers, and a refusal is a Binding error.
#include <cmath>
#include <string_view>

#include "fuzz_util.h"
#include "sql/adapter.h"
#include "sql/options.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Runs the parameter reader and then the options reader over the same text, with neither outcome
// ending the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto params = sql::adapter::parse_params(text);
  if (params) {
    accepted();
    for (const SqlValue& v : *params) {
      if (v.tag() == SqlValue::Tag::Float) KV_FUZZ_CHECK(std::isfinite(v.as_float()));
      if (v.tag() == SqlValue::Tag::Vector) {
        // Vector elements are floats, so they need their own check: a number such as 1e300 is
        // finite as a double but overflows to infinity when narrowed.
        for (float f : v.as_vector()) KV_FUZZ_CHECK(std::isfinite(f));
      }
    }
  } else {
    KV_FUZZ_CHECK(params.error().kind() == SqlError::Kind::Binding);
  }
  auto options = Options::from_json(text);
  if (options) {
    accepted();
    auto limits = options->resolve();
    // Options that parse may still be refused by resolve, which is let pass; limits that are
    // granted need a batch size of at least 1.
    if (limits) KV_FUZZ_CHECK(limits->batch_size > 0);
  } else {
    KV_FUZZ_CHECK(options.error().kind() == SqlError::Kind::Binding);
  }
  return 0;
}

// The first two texts are arrays for the parameter reader, the last two are objects for the
// options reader.
std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  for (std::string_view s : {
           R"([1, -1, 18446744073709551615, 1.5, true, null, "a", [0.5, -2, 1e30], {"type": "uint", "value": "7"}])",
           R"([[], {"type": "int", "value": "-9223372036854775808"}, "x\"y", 1e-3, [18446744073709551616]])",
           R"({"allow_scan": true, "max_rows": 10, "timeout_ms": 100, "rerank_mode": "exact"})",
           R"({"batch_size": 1, "rerank_pool_size": 3, "query_spec_id": null})",
       }) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}
