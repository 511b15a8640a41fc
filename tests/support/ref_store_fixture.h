// A Dataset handle bound to Ref "ds" (one optional int field `n`) over a
// memory or a local-directory store. The handle's connector records every
// call and can be told to fail one kind of call under a path prefix, or to
// answer create-only puts with CasFailed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/session_fixture.h"

namespace kelvora::test {

// Fails calls of `op` ("put", "get", "list", "delete", "flush") on paths
// starting with `prefix` with a backend error; `op` empty: no fault.
class FailingStore final : public ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  std::string op;
  std::string prefix;
  static ConnectorError failure() { return ConnectorError::backend("injected fault"); }

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    if (hit("put", path)) return std::unexpected(failure());
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (hit("get", path)) return std::unexpected(failure());
    return inner_->get(path, range);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view p) override {
    if (hit("list", p)) return std::unexpected(failure());
    return inner_->list(p);
  }
  ConnectorResult delete_(std::string_view path) override {
    if (hit("delete", path)) return std::unexpected(failure());
    return inner_->delete_(path);
  }
  ConnectorResult flush() override {
    if (hit("flush", "")) return std::unexpected(failure());
    return inner_->flush();
  }

 private:
  bool hit(std::string_view call, std::string_view path) const { return call == op && path.starts_with(prefix); }
};

// The canonical bytes of a Manifest in a read-only tracks form (a Legacy list
// or a paged root, as `tracks` gives it) with `parents`; `ts` varies the
// address.
inline std::vector<uint8_t> read_only_manifest(CborValue tracks, const std::vector<Multihash>& parents, uint64_t ts) {
  CborValue::Array parent_list;
  for (const Multihash& p : parents) parent_list.push_back(CborValue::bytes(p.as_bytes()));
  return cbor::to_canonical_vec(map_of({{"parents", CborValue::array(std::move(parent_list))},
                                        {"ts", CborValue::integer(ts)},
                                        {"timelines", CborValue::array({})},
                                        {"registry", map_of({})},
                                        {"tracks", std::move(tracks)},
                                        {"writer", text("w")}}))
      .value();
}
inline CborValue legacy_tracks() { return CborValue::array({}); }
inline CborValue paged_tracks() {
  return map_of({{"form", text("paged")},
                 {"root", CborValue::bytes(hash_of("root").as_bytes())},
                 {"page_count", CborValue::integer(3)},
                 {"total_items", CborValue::integer(100)},
                 {"tree_height", CborValue::integer(2)},
                 {"fanout", CborValue::integer(64)}});
}
// Stores `bytes` as the Manifest they hash to; returns its address.
inline Multihash put_manifest_bytes(Connector& raw, const std::vector<uint8_t>& bytes) {
  const Multihash address = Multihash::hash_bytes(bytes);
  put_raw(raw, ObjectKey::manifest(address).to_path(), bytes);
  return address;
}

inline Sample int_sample(int64_t n) {
  Sample s;
  s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(n)});
  return s;
}

template <class T>
std::string outcome(const Result<T, DatasetError>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().display();
}

class RefStoreTest : public ::testing::TestWithParam<Backend> {
 public:
  static constexpr std::array<uint8_t, 16> kNonce = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      inner = MemoryConnector::create();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-refs-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      inner = FsConnector::open_root(dir_).value();
    }
    faults = std::make_shared<FailingStore>(inner);
    store = std::make_shared<RecordingConnector>(faults);
    ds = create_dataset(store, schema_of({scalar_field("n", ScalarType::Int, false)}), kNonce, "ds");
    ASSERT_NE(ds, nullptr);
  }
  void TearDown() override {
    ds.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The Manifest Ref `name` holds, read past the faults.
  std::optional<Multihash> ref(std::string_view name) { return ref_head(*inner, name); }
  // Recorded puts and deletes.
  size_t writes() const { return store->count("put") + store->count("delete"); }

  ConnectorHandle inner;
  std::shared_ptr<FailingStore> faults;
  std::shared_ptr<RecordingConnector> store;
  std::unique_ptr<Dataset> ds;

 private:
  std::string dir_;
};

}  // namespace kelvora::test
