// A connector that passes every call to another: the base of the test stores
// that change only some calls (fail, count or hook them).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"

namespace kelvora::test {

class ForwardingConnector : public Connector {
 public:
  explicit ForwardingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override { return inner_->flush(); }

 protected:
  ConnectorHandle inner_;
};

}  // namespace kelvora::test
