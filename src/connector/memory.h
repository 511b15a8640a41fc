// MemoryConnector: a connector over process memory, for tests and `memory://`.
// Objects are the callers' own immutable buffers; reads hand out shared views.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "connector/connector.h"

namespace kelvora {

class MemoryConnector final : public Connector {
 public:
  static constexpr size_t kStreamChunk = 65536;
  static constexpr size_t kListPageSize = 1000;

  MemoryConnector() = default;
  static std::shared_ptr<MemoryConnector> create() { return std::make_shared<MemoryConnector>(); }

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override;
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override;
  Result<ObjectHead, ConnectorError> head(std::string_view path) override;
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override;
  Result<ListPage, ConnectorError> list_after(std::string_view prefix,
                                              const std::optional<ListCursor>& cursor) override;
  ConnectorResult delete_(std::string_view path) override;

 private:
  struct MemoryObject {
    ETag etag;
    Bytes bytes;
    uint64_t last_modified_ms;
  };

  // Ordered by the paths' bytes; a proper prefix sorts first.
  std::map<std::string, MemoryObject, std::less<>> objects_;
  mutable std::shared_mutex lock_;
  std::atomic<uint64_t> put_counter_{0};
};

}  // namespace kelvora
