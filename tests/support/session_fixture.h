// Fixtures of the session tests: the two backends every session table runs
// on (memory and a local directory), a recording connector in front of them
// (calls by operation and path, optional faults), and small Manifests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "connector/write_budget.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/cache.h"
#include "support/lineage_fixture.h"

namespace kelvora::test {

enum class Backend { Memory, Fs };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Fs";
}

// Forwards to a backend and records every call as "<op> <path>". Faults:
// get or put reports no entity tag; create-only puts answer CasFailed; a
// write budget is offered.
class RecordingConnector final : public Connector {
 public:
  explicit RecordingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  bool drop_etags = false;
  bool drop_put_etags = false;
  bool create_only_cas_fails = false;
  std::shared_ptr<WriteBudget> budget;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    record("put", path);
    if (create_only_cas_fails && precondition.if_none_match) return PutOutcome::cas_failed();
    auto r = inner_->put(path, std::move(body), precondition);
    if (r && drop_put_etags && r->is_written()) return PutOutcome::written(std::nullopt);
    return r;
  }
  std::shared_ptr<WriteBudget> write_budget() const override { return budget; }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    record("get", path);
    auto r = inner_->get(path, range);
    if (r && drop_etags) r->etag.reset();
    return r;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    record("head", path);
    return inner_->head(path);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override {
    record("list", prefix);
    return inner_->list(prefix);
  }
  ConnectorResult delete_(std::string_view path) override {
    record("delete", path);
    return inner_->delete_(path);
  }
  ConnectorResult flush() override {
    record("flush", "");
    return inner_->flush();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Calls of `op` on paths starting with `prefix`.
  size_t count(std::string_view op, std::string_view prefix = "") const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) {
      if (c.starts_with(std::string(op) + " " + std::string(prefix))) ++n;
    }
    return n;
  }
  const ConnectorHandle& inner() const { return inner_; }

 private:
  void record(std::string_view op, std::string_view path) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(op) + " " + std::string(path));
  }
  ConnectorHandle inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A fresh store of the parameter's kind, behind a RecordingConnector; a
// local-directory store lives in a temporary directory removed afterwards.
class SessionStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ConnectorHandle inner;
    if (GetParam() == Backend::Memory) {
      inner = MemoryConnector::create();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-session-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      inner = FsConnector::open_root(dir_).value();
    }
    store = std::make_shared<RecordingConnector>(std::move(inner));
    cache = std::make_shared<ObjectCache>();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes raw bytes under `path`, unrecorded.
  void put_raw(std::string_view path, ByteView bytes) {
    ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  std::optional<std::vector<uint8_t>> read_raw(std::string_view path) {
    auto r = store->inner()->get(path, std::nullopt);
    if (!r) return std::nullopt;
    return r->bytes.to_vec();
  }

  std::shared_ptr<RecordingConnector> store;
  std::shared_ptr<ObjectCache> cache;

 private:
  std::string dir_;
};

// A small valid Manifest: one active binding; `salt` varies its ts, so
// different salts give different addresses.
inline Manifest small_manifest(uint64_t salt = 0, std::vector<Multihash> parents = {}) {
  Manifest m = root({fresh("camera", "track " + std::to_string(salt))}).finish().value();
  m.ts = 1000 + salt;
  m.parents = std::move(parents);
  return m;
}

// The canonical bytes and address of a Manifest.
inline std::pair<std::vector<uint8_t>, Multihash> manifest_bytes(const Manifest& m) {
  std::vector<uint8_t> bytes = m.encode().value();
  const Multihash address = Multihash::hash_bytes(bytes);
  return {std::move(bytes), address};
}

inline std::string manifest_key(const Multihash& address) { return "manifests/" + address.to_base32(); }

}  // namespace kelvora::test
