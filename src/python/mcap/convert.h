// The MCAP conversion: one log file into a new dataset, created under a
// private staging Ref and published under the requested name by branching.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/result.h"

namespace kelvora::mcap::convert {

struct ConvertOptions {
  std::string mcap_path{};
  std::string dataset_name{};
  std::string backend{};
  uint64_t batch_size = 1024;
  std::optional<uint32_t> pack_images{};
  bool allow_partial = false;
  // Receives the diagnostic lines; standard error when unset.
  std::function<void(std::string_view)> diagnostics{};
};

struct ConvertResult {
  uint64_t messages_written = 0;
  uint64_t messages_seen = 0;
  uint64_t messages_decoded = 0;
  uint64_t decode_errors = 0;
  std::vector<std::string> channels;
  std::vector<std::string> skipped_channels;
  std::vector<std::string> schema_fields;
  std::vector<std::string> channel_errors;
  std::optional<std::string> manifest;
  bool partial = false;

  // "ConvertResult(messages_written=..., ...)".
  std::string repr() const;
};

// The connector a backend URL names, or the error text.
Result<ConnectorHandle, std::string> open_backend(std::string_view url);

// Runs the conversion on the calling thread; it must be inside a runtime.
Result<ConvertResult, std::string> convert_file(const ConvertOptions& options);

// The staging Ref prefix.
inline constexpr std::string_view kStagingPrefix = "mcap-staging/";
// Diagnostic lines written per call at most.
inline constexpr uint64_t kMaxDiagnosticLines = 4;
// The first batch is reserved at most this large and grows as needed.
inline constexpr uint64_t kMaxBatchReserve = 4096;

}  // namespace kelvora::mcap::convert
