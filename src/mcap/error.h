// McapConvertError: why a conversion ended without publishing. Failures of
// the log reader, the store and the dataset are kept as their own errors; the
// display texts are the ones convert_mcap raises.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_fields.h"
#include "core/error_value.h"
#include "dataset/error.h"
#include "mcap/reader.h"

namespace kelvora {

// A channel whose topic the summary section names differently.
struct TopicMismatch {
  uint16_t channel = 0;
  std::string summary_topic;
  std::string data_topic;
  KELVORA_DEBUG_STRUCT(TopicMismatch, channel, summary_topic, data_topic);
};

// A field name that several channels would write.
struct FieldCollision {
  std::string field;
  // Ascending channel id.
  std::vector<std::string> topics;
  KELVORA_DEBUG_STRUCT(FieldCollision, field, topics);
};

struct McapConvertErrorSpec {
  KELVORA_ERROR_KINDS(File, Stream, Scan, Summary, SummaryDisagrees, NoPlan, TopicCollision, OpenStore, MemoryStore,
                      HttpStore, UnsupportedBackend, CreateStaging, Exists, StagingId, Damaged, DuplicateAnchor, Append,
                      DecodeFailures, CountMismatch, Publish);
  KELVORA_ERROR_KIND_TUPLE(File, (mcap::FileOpenError, error));
  // The reader refused to start.
  KELVORA_ERROR_KIND_TUPLE(Stream, (mcap::McapError, error));
  KELVORA_ERROR_KIND_TUPLE(Scan, (mcap::McapError, error));
  KELVORA_ERROR_KIND_TUPLE(Summary, (mcap::McapError, error));
  KELVORA_ERROR_KIND_STRUCT(SummaryDisagrees, (std::vector<TopicMismatch>, channels));
  // Messages but no channel with a decoder plan.
  KELVORA_ERROR_KIND_STRUCT(NoPlan, (std::vector<std::string>, skipped_channels));
  KELVORA_ERROR_KIND_STRUCT(TopicCollision, (std::vector<FieldCollision>, fields));
  // The local directory store could not be opened (an FsRootError).
  KELVORA_ERROR_KIND_TUPLE(OpenStore, (ErrorValue, error));
  // The HTTP store could not be built: its URL or its client.
  KELVORA_ERROR_KIND_TUPLE(HttpStore, (std::string, message));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedBackend, (std::string, url));
  // Creating the staging dataset failed, or the name was refused as it would be.
  KELVORA_ERROR_KIND_TUPLE(CreateStaging, (DatasetError, error));
  KELVORA_ERROR_KIND_STRUCT(Exists, (std::string, name));
  // The operating system's random source failed (errno).
  KELVORA_ERROR_KIND_STRUCT(StagingId, (int, os_error));
  // The conversion pass met a damaged log after `seen` messages.
  KELVORA_ERROR_KIND_STRUCT(Damaged, (uint64_t, seen), (mcap::McapError, error));
  KELVORA_ERROR_KIND_STRUCT(DuplicateAnchor, (std::string, topic), (uint64_t, log_time), (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(Append, (DatasetError, error));
  // Messages failed to decode and partial results were not allowed.
  KELVORA_ERROR_KIND_STRUCT(DecodeFailures, (uint64_t, failed), (uint64_t, seen), (std::vector<std::string>, channel_errors),
                            (std::string, staging));
  KELVORA_ERROR_KIND_STRUCT(CountMismatch, (uint64_t, decoded), (uint64_t, written), (std::string, staging));
  KELVORA_ERROR_KIND_STRUCT(Publish, (std::string, name), (DatasetError, error));
  using Fields = std::variant<std::monostate, File, Stream, Scan, Summary, SummaryDisagrees, NoPlan, TopicCollision,
                              OpenStore, HttpStore, UnsupportedBackend, CreateStaging, Exists, StagingId, Damaged,
                              DuplicateAnchor, Append, DecodeFailures, CountMismatch, Publish>;
};

class McapConvertError : public ErrorFamily<McapConvertError, McapConvertErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;

  // The text convert_mcap raises.
  std::string display() const;
  KELVORA_ERROR_FAMILY(McapConvertError);
};

}  // namespace kelvora
