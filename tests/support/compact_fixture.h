// Fragment Buckets and rerank sidecars of one cell planted in a memory or
// local-directory store, behind a connector that records every ranged read,
// for the compaction tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/compact/plan.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "support/forwarding_connector.h"
#include "support/session_fixture.h"

namespace kelvora::test {

// Records each get as (path, range) and each head; `short_body` cuts the
// next ranged body by one byte, `hide_length` drops the reported lengths.
class RangeRecorder final : public ForwardingConnector {
 public:
  struct Read {
    std::string path;
    std::optional<ByteRange> range;
  };
  using ForwardingConnector::ForwardingConnector;

  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(Read{std::string(path), range});
    }
    auto got = inner_->get(path, range);
    if (got && short_body && !got->bytes.empty()) got->bytes = got->bytes.slice(0, got->bytes.size() - 1);
    if (got && hide_length) got->size.reset();
    return got;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    {
      std::lock_guard lock(mutex_);
      heads_.emplace_back(path);
    }
    auto got = inner_->head(path);
    if (got && hide_length) got->size.reset();
    return got;
  }

  std::vector<Read> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    heads_.clear();
  }
  const ConnectorHandle& inner() const { return inner_; }

  bool short_body = false;
  bool hide_length = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Read> reads_;
  std::vector<std::string> heads_;
};

// One record of a fragment: its anchor and the byte its vector (and exact
// vector) repeat; equal anchors with equal fills are equal records.
struct TestRecord {
  TestRecord(uint64_t a, uint8_t f = 1, std::optional<uint8_t> e = std::nullopt)  // NOLINT
      : anchor(a), fill(f), exact_fill(e) {}
  uint64_t anchor;
  uint8_t fill;
  // The exact vector's byte; none: the same as `fill`.
  std::optional<uint8_t> exact_fill;
};

struct FragmentShape {
  uint32_t record_size = 24;
  std::string modality = "embedding.test";
  bool compressor = false;
  // Sidecar record size; none: no sidecar.
  std::optional<uint32_t> sidecar = std::nullopt;
  uint8_t index_seed = 1;
};

// A fresh store of `backend`: a memory store, or a local-directory store in
// a new temporary directory (set in `dir`, which the caller removes).
inline ConnectorHandle fresh_store(Backend backend, std::string& dir) {
  if (backend == Backend::Memory) return MemoryConnector::create();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-compact-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return MemoryConnector::create();
  }
  dir = tmpl;
  return FsConnector::open_root(dir).value();
}

class CompactCellTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store = std::make_shared<RangeRecorder>(fresh_store(GetParam(), dir_)); }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static Multihash index_hash(uint8_t seed) {
    const uint8_t b[] = {'s', 'i', seed};
    return Multihash::hash_bytes(b);
  }
  static Multihash compressor_hash() { return Multihash::hash_bytes(as_bytes(std::string_view("pq"))); }

  static std::vector<uint8_t> bucket_bytes(const std::vector<TestRecord>& records, const FragmentShape& shape) {
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& r : records) payloads.emplace_back(shape.record_size - 8, r.fill);
    std::vector<BucketRecordInput> in;
    for (size_t i = 0; i < records.size(); ++i) in.emplace_back(ByteView(payloads[i]), records[i].anchor);
    return SpatialBucket::encode(shape.modality, shape.record_size, index_hash(shape.index_seed),
                                 shape.compressor ? std::optional(compressor_hash()) : std::nullopt, in)
        .value();
  }
  static std::vector<uint8_t> sidecar_bytes(const std::vector<TestRecord>& records, const FragmentShape& shape) {
    std::vector<std::vector<uint8_t>> rows;
    for (const auto& r : records) rows.emplace_back(*shape.sidecar, r.exact_fill.value_or(r.fill));
    std::vector<ByteView> in(rows.begin(), rows.end());
    return VectorStorage::encode(shape.modality, *shape.sidecar, in).value();
  }

  void put(const std::string& path, ByteView bytes) {
    ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  std::string bucket_path(const Multihash& address) const {
    return ObjectKey::spatial_bucket(timeline, tag, cell, address).to_path();
  }
  std::string vectors_path(const Multihash& address) const {
    return ObjectKey::vectors(timeline, tag, address).to_path();
  }

  // Stores a fragment (and its sidecar) and returns its index entry.
  SpatialBucketEntry put_fragment(const std::vector<TestRecord>& records, const FragmentShape& shape = {}) {
    const std::vector<uint8_t> bytes = bucket_bytes(records, shape);
    SpatialBucketEntry e{cell, 0, 0, bytes.size(), Multihash::hash_bytes(bytes), std::nullopt, std::nullopt};
    put(bucket_path(e.bucket_address), bytes);
    if (shape.sidecar) {
      const std::vector<uint8_t> vs = sidecar_bytes(records, shape);
      e.rerank_storage_hash = Multihash::hash_bytes(vs);
      put(vectors_path(*e.rerank_storage_hash), vs);
    }
    return e;
  }

  CellPlanInput input(std::vector<SpatialBucketEntry> fragments, uint64_t bucket_max_bytes = 1 << 20) const {
    return CellPlanInput{store,   timeline, tag, cell, std::nullopt, std::move(fragments), bucket_max_bytes,
                         nullptr, nullptr, nullptr};
  }

  std::shared_ptr<RangeRecorder> store;
  Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  ModalityTag tag = ModalityTag::parse("embedding.test").value();
  SpatialKey cell = SpatialKey::from_base2("101").value();

 private:
  std::string dir_;
};

}  // namespace kelvora::test
