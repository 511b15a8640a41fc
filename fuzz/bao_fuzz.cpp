// Bao verified range reads over a damaged outboard or data span. The input
// picks the subject length, the range and the bytes to damage; the subject
// is a fixed pattern, so every accepted read must give its true bytes.
#include <algorithm>

#include "connector/bao.h"
#include "connector/verified_range.h"
#include "core/endian.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

constexpr uint64_t kMaxSubject = 8192;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint64_t n = u16_at(data) % (kMaxSubject + 1);
  uint64_t start = u16_at(data + 2) % (n + 2);
  uint64_t end = u16_at(data + 4) % (n + 2);
  std::vector<uint8_t> body(n);
  for (uint64_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  const bao::Encoded encoded = bao::encode_outboard(body);

  // The chunk-aligned span of the range, clipped to the subject.
  const uint64_t span_offset = std::min(start, n) / bao::kChunkLen * bao::kChunkLen;
  const uint64_t span_end = std::min(n, (end + bao::kChunkLen - 1) / bao::kChunkLen * bao::kChunkLen);
  std::vector<uint8_t> outboard(encoded.outboard.view().begin(), encoded.outboard.view().end());
  std::vector<uint8_t> span(body.begin() + span_offset, body.begin() + std::max(span_offset, span_end));

  // Damage: (u16 position, xor byte) triples over outboard then span.
  const size_t total = outboard.size() + span.size();
  for (size_t i = 6; i + 3 <= size && total > 0; i += 3) {
    const size_t pos = u16_at(data + i) % total;
    uint8_t& b = pos < outboard.size() ? outboard[pos] : span[pos - outboard.size()];
    b ^= data[i + 2];
  }
  const bool damaged = !std::equal(outboard.begin(), outboard.end(), encoded.outboard.view().begin()) ||
                       !std::equal(span.begin(), span.end(), body.begin() + span_offset);

  auto read = verified_range::verify_in_memory(encoded.root, outboard, span_offset, span, start, end);
  if (read) {
    accepted();
    // Whatever verifies is the subject's own bytes.
    KV_FUZZ_CHECK(start < end && end <= n);
    KV_FUZZ_CHECK(read->size() == end - start &&
                  std::equal(read->view().begin(), read->view().end(), body.begin() + start));
  } else {
    // An undamaged outboard and span always verify a valid range.
    KV_FUZZ_CHECK(damaged || !(start < end && end <= n));
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  auto seed = [](uint16_t n, uint16_t start, uint16_t end, std::vector<uint8_t> damage) {
    Seed s(6);
    store_le<uint16_t>(s.data(), n);
    store_le<uint16_t>(s.data() + 2, start);
    store_le<uint16_t>(s.data() + 4, end);
    s.insert(s.end(), damage.begin(), damage.end());
    return s;
  };
  // Damage inside the outboard's parent nodes that the range does not use.
  return {seed(5000, 10, 20, {}), seed(8192, 3000, 6000, {}), seed(1, 0, 1, {}), seed(5000, 10, 20, {0x30, 0x01, 0x00}),
          seed(2048, 1024, 2048, {})};
}
