// The records of one collection run over a memory store behind a counting
// connector, for the tests of the mark walks: a fresh reachable set and
// MarkState per run, and the objects the walks read put straight into the
// store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/multihash_set.h"
#include "core/object_key.h"
#include "dataset/gc/state.h"
#include "support/counting_connector.h"

namespace kelvora::test {

struct MarkRun {
  std::shared_ptr<MemoryConnector> raw = MemoryConnector::create();
  std::shared_ptr<CountingConnector> counting = std::make_shared<CountingConnector>(raw);
  ConnectorHandle connector = counting;
  MultihashSet reachable;
  gc::MarkState state;

  MarkRun() = default;
  // A run over `store`, still counted, instead of a memory store of its own.
  explicit MarkRun(ConnectorHandle store)
      : counting(std::make_shared<CountingConnector>(std::move(store))), connector(counting) {}

  gc::Walk walk() { return gc::Walk{connector, reachable, state}; }
  // Starts a new run over the same store.
  void reset() {
    reachable.clear();
    state = gc::MarkState{};
  }
  // Puts `bytes` under `path`.
  void put(const std::string& path, ByteView bytes) {
    auto put = raw->put(path, Bytes::copy_from(bytes), PutPrecondition::none());
    ASSERT_TRUE(put.has_value()) << path << ": " << put.error().display();
  }
  // Puts `bytes` under `key`; returns the key's address.
  Multihash put(const ObjectKey& key, ByteView bytes) {
    put(key.to_path(), bytes);
    return *key.address();
  }
  size_t gets() const { return counting->count("get"); }
  bool marked(const Multihash& address) const { return reachable.contains(address); }
};

}  // namespace kelvora::test
