// Backfill DecidedSet objects.
#include "fuzz_util.h"
#include "protocol/lineage/backfill.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as a list of ranges and ignores what is rejected. An accepted list must pass
// the separate range check, then encode and decode back to an equal list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ranges = backfill::decode_decided_set(view(data, size));
  if (!ranges) return 0;
  accepted();
  KV_FUZZ_CHECK(backfill::check_ranges(*ranges).has_value());
  auto bytes = backfill::encode_decided_set(*ranges);
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = backfill::decode_decided_set(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *ranges);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<DecidedRange> one{{0, 10}};
  // Gaps separate the ranges, and the last one ends at the largest uint64_t, where adding one
  // would wrap to 0.
  const std::vector<DecidedRange> three{{0, 10}, {20, 30}, {1000, ~uint64_t{0}}};
  return {must(backfill::encode_decided_set({}), "empty"), must(backfill::encode_decided_set(one), "one"),
          must(backfill::encode_decided_set(three), "three")};
}
