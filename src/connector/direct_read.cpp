/*
 * Picks the read path on each call: a dynamic_cast finds whether the connector also implements
 * DirectReads, and if not, the virtual get_bounded or get does the work.
 */
#include "connector/direct_read.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelvora::direct_read {

Result<Bytes, ConnectorError> get_all(Connector& connector, std::string_view path, uint64_t limit) {
  if (auto* direct = dynamic_cast<DirectReads*>(&connector)) return direct->get_all_untagged(path, limit);
  GetResult r = KV_TRY(connector.get_bounded(path, limit));
  return std::move(r.bytes);
}

Result<uint64_t, ConnectorError> get_into(Connector& connector, std::string_view path, uint64_t start,
                                          std::span<const std::span<uint8_t>> parts) {
  if (auto* direct = dynamic_cast<DirectReads*>(&connector)) return direct->get_into(path, start, parts);
  uint64_t total = 0;
  for (const std::span<uint8_t> part : parts) total += part.size();
  uint64_t end = 0;
  if (__builtin_add_overflow(start, total, &end)) {
    return std::unexpected(ConnectorError::invalid_range(start, std::numeric_limits<uint64_t>::max()));
  }
  // Parts totalling zero bytes make end equal start, an invalid range that get itself must answer.
  GetResult got = KV_TRY(connector.get(path, ByteRange{start, end}));
  ByteView rest = got.bytes.view().first(std::min<uint64_t>(got.bytes.size(), total));
  // Taken before the loop, which shrinks rest as it copies.
  const uint64_t written = rest.size();
  // A short read fills parts in order: 6 bytes over parts of 4 and 8 copy 4, then 2, and return 6.
  for (const std::span<uint8_t> part : parts) {
    const size_t n = std::min(part.size(), rest.size());
    if (n != 0) std::memcpy(part.data(), rest.data(), n);
    rest = rest.subspan(n);
  }
  return written;
}

}  // namespace kelvora::direct_read
