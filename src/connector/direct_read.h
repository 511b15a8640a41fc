// Reads that land in the caller's memory or skip work the caller does not
// need, offered by backends whose requests cost about a system call (the
// local-directory store). The free functions use them where a connector
// offers them and its plain operations otherwise, with the same results.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "connector/connector.h"

namespace kelvora {

class DirectReads {
 public:
  virtual ~DirectReads() = default;

  // get_bounded's bytes alone, with its errors, without computing a tag.
  virtual Result<Bytes, ConnectorError> get_all_untagged(std::string_view path, uint64_t limit) = 0;
  // The bytes of the object from `start` on, laid out over `parts` in order,
  // as a get of that range gives them (the same errors; fewer bytes only
  // where that get gives fewer); answers the count written.
  virtual Result<uint64_t, ConnectorError> get_into(std::string_view path, uint64_t start,
                                                    std::span<const std::span<uint8_t>> parts) = 0;
};

namespace direct_read {

// get_bounded's bytes (get_all_untagged where offered).
Result<Bytes, ConnectorError> get_all(Connector& connector, std::string_view path, uint64_t limit);

// DirectReads::get_into where offered; otherwise the ranged get, copied out.
Result<uint64_t, ConnectorError> get_into(Connector& connector, std::string_view path, uint64_t start,
                                          std::span<const std::span<uint8_t>> parts);

}  // namespace direct_read
}  // namespace kelvora
