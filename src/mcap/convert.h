// The MCAP conversion: one log file into a new dataset, created under a
// private staging Ref and published under the requested name by branching.
// The caller opens the store's connector: the log is read and planned first,
// so that a damaged log is reported before the store is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/result.h"
#include "mcap/error.h"

namespace kelvora::mcap::convert {

struct ConvertOptions {
  std::string mcap_path{};
  std::string dataset_name{};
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

// A conversion whose log was read and planned; nothing of the store was
// touched yet.
class PlannedConversion {
 public:
  // Reads the log once, compares its summary, plans a decoder and fields per
  // channel and refuses colliding field names.
  static Result<PlannedConversion, McapConvertError> plan(ConvertOptions options);

  // Creates the dataset under a staging Ref of the store behind `connector`,
  // appends every decoded message and publishes under the dataset name. Runs
  // on the calling thread, which must be inside a runtime.
  Result<ConvertResult, McapConvertError> run(ConnectorHandle connector) &&;

  PlannedConversion(PlannedConversion&&) noexcept;
  PlannedConversion& operator=(PlannedConversion&&) noexcept;
  ~PlannedConversion();

  // The log, its plans and the options; defined in convert.cpp.
  struct State;

 private:
  explicit PlannedConversion(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// plan, then run.
Result<ConvertResult, McapConvertError> convert_file(ConvertOptions options, ConnectorHandle connector);

// The staging Ref prefix.
inline constexpr std::string_view kStagingPrefix = "mcap-staging/";
// Diagnostic lines written per call at most.
inline constexpr uint64_t kMaxDiagnosticLines = 4;
// The first batch is reserved at most this large and grows as needed.
inline constexpr uint64_t kMaxBatchReserve = 4096;

}  // namespace kelvora::mcap::convert
