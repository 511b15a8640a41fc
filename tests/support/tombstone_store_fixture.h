// A recording memory store for the tests of tombstone readers and writers,
// with the Timelines and anchor runs they plant tombstones for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "connector/memory.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"

namespace kelvora::test {

// The Timeline the tombstones are read for, and another one.
inline Multihash own_timeline() { return hash_of("timeline"); }
inline Multihash other_timeline() { return hash_of("other timeline"); }

// `n` anchors from `first`, `step` apart.
inline std::vector<uint64_t> span_of(uint64_t first, uint64_t n, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(first + i * step);
  return v;
}

class TombstoneStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  // The store past the recorder.
  Connector& raw() { return *store->inner(); }
  // Recorded gets of tombstone objects.
  size_t tomb_gets() const { return store->count("get", "tombstones/"); }
};

}  // namespace kelvora::test
