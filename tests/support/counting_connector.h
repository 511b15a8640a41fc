// A connector in front of a store that counts the calls of each operation
// and keeps the paths it was asked for, ranged reads included.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/forwarding_connector.h"

namespace kelvora::test {

class CountingConnector final : public ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    record("put", path);
    return ForwardingConnector::put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    record("get", path);
    return ForwardingConnector::get(path, range);
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    record("get_ranges", path);
    return inner_->get_ranges(path, ranges);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    record("head", path);
    return ForwardingConnector::head(path);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override {
    record("list", prefix);
    return ForwardingConnector::list(prefix);
  }
  ConnectorResult delete_(std::string_view path) override {
    record("delete", path);
    return ForwardingConnector::delete_(path);
  }

  // Calls of `op`, or of every operation when empty.
  size_t count(std::string_view op = {}) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [call, path] : calls_) n += op.empty() || call == op;
    return n;
  }
  // The paths of the calls so far, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [call, path] : calls_) out.push_back(path);
    return out;
  }

 private:
  void record(std::string_view op, std::string_view path) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::string(op), std::string(path));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace kelvora::test
