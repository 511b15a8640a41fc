// Stored tombstone objects for the tombstone readers' tests: lists written
// as their CBOR maps, index roots and pages through their encoders, and a
// page tree over given anchors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "protocol/scalar/tombstone_index.h"

namespace kelvora::test {

// Stores `bytes` under tombstones/<their hash> and returns the hash.
inline Multihash put_tombstone_object(Connector& store, const std::vector<uint8_t>& bytes) {
  const Multihash hash = Multihash::hash_bytes(bytes);
  EXPECT_TRUE(
      store.put(ObjectKey::tombstones(hash).to_path(), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  return hash;
}

// A list of version 1 (no Timeline) or 2 (with one).
inline std::vector<uint8_t> tombstone_list_bytes(const std::vector<uint64_t>& anchors,
                                                 const std::vector<Multihash>& parents = {},
                                                 std::optional<Multihash> timeline = std::nullopt) {
  CborValue::Array entries;
  for (const uint64_t a : anchors) {
    entries.push_back(CborValue::map(
        {{CborValue::text("anchor"), CborValue::integer(a)}, {CborValue::text("deleted_at"), CborValue::integer(5)}}));
  }
  CborValue::Array parent_values;
  for (const Multihash& p : parents) parent_values.push_back(CborValue::bytes(p.as_bytes()));
  CborValue::Map map = {
      {CborValue::text("kind"), CborValue::text(std::string(timeline ? kTombstoneListV2Kind : kTombstoneListV1Kind))},
      {CborValue::text("anchors"), CborValue::array(std::move(entries))},
      {CborValue::text("parents"), CborValue::array(std::move(parent_values))},
  };
  if (timeline) map.emplace_back(CborValue::text("timeline"), CborValue::bytes(timeline->as_bytes()));
  return cbor::to_canonical_vec(CborValue::map(std::move(map))).value();
}

inline Multihash put_tombstone_list(Connector& store, const std::vector<uint64_t>& anchors,
                                    const std::vector<Multihash>& parents = {},
                                    std::optional<Multihash> timeline = std::nullopt) {
  return put_tombstone_object(store, tombstone_list_bytes(anchors, parents, timeline));
}

inline Multihash put_tombstone_page(Connector& store, uint8_t level, TombstonePageBody body) {
  return put_tombstone_object(store,
                              TombstonePage::validate(level, std::move(body)).value().to_canonical_cbor().value());
}

// Stores a page tree over `anchors` (ascending, distinct, not empty): leaves
// of `leaf_size` entries, internal pages of at most `fanout` children.
// Returns the root's summary.
inline TombstoneSummary put_tombstone_tree(Connector& store, const std::vector<uint64_t>& anchors,
                                           size_t leaf_size = 128, size_t fanout = 128) {
  std::vector<TombstoneSummary> level;
  for (size_t i = 0; i < anchors.size(); i += leaf_size) {
    const size_t end = std::min(anchors.size(), i + leaf_size);
    std::vector<TombstoneEntry> entries;
    for (size_t j = i; j < end; ++j) entries.push_back({anchors[j], 5, std::nullopt});
    const Multihash hash = put_tombstone_page(store, 0, std::move(entries));
    level.push_back({anchors[i], anchors[end - 1], end - i, 0, hash});
  }
  uint8_t height = 0;
  while (level.size() > 1) {
    ++height;
    std::vector<TombstoneSummary> up;
    // Groups of even size, so none is left with a single child.
    const size_t groups = (level.size() + fanout - 1) / fanout;
    for (size_t g = 0, i = 0; g < groups; ++g) {
      const size_t end = i + level.size() / groups + (g < level.size() % groups ? 1 : 0);
      std::vector<TombstoneSummary> children(level.begin() + static_cast<ptrdiff_t>(i),
                                             level.begin() + static_cast<ptrdiff_t>(end));
      uint64_t count = 0;
      for (const auto& c : children) count += c.count;
      const uint64_t min = children.front().min;
      const uint64_t max = children.back().max;
      const Multihash hash = put_tombstone_page(store, height, std::move(children));
      up.push_back({min, max, count, height, hash});
      i = end;
    }
    level = std::move(up);
  }
  return level.front();
}

inline Multihash put_tombstone_index(Connector& store, const Multihash& timeline, std::optional<TombstoneSummary> root,
                                     std::vector<Multihash> parents = {}) {
  const TombstoneIndex index = TombstoneIndex::create(timeline, std::move(root), std::move(parents), 9).value();
  return put_tombstone_object(store, index.to_canonical_cbor().value());
}

}  // namespace kelvora::test
