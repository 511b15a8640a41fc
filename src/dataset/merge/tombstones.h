// The tombstone side of a union-merge: reading each side's
// `kelvora.tombstones` entry, deciding how the two combine, and folding two
// tombstone heads into one paged index of the Timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"

namespace kelvora::merge {

// How the two sides' tombstone entries combine.
struct TombstoneResolution {
  enum class Kind : uint8_t { TakeEntry, UnionHeads };
  Kind kind = Kind::TakeEntry;
  // TakeEntry: the side's entry; UnionHeads: the trunk's entry to rewrite.
  CborValue entry;
  // UnionHeads only: the trunk's head, then the branch's.
  std::optional<std::pair<Multihash, Multihash>> heads;
};

// The value of the side's `kelvora.tombstones` entry, none without one.
// Refuses the pre-rename key, the key held more than once and a head that
// does not read. `side` is "trunk" or "branch".
Result<std::optional<CborValue>, DatasetError> tombstone_entry_head(RegistryView registry, std::string_view side);
// The 33-byte head of a tombstone entry.
Result<Multihash, DatasetError> read_tombstone_head(const CborValue& value, std::string_view side);
// The entry's canonical bytes without its "head".
Result<std::vector<uint8_t>, DatasetError> tombstone_entry_without_head(const CborValue& value);
// The entry with its "head" set to `head` (appended when missing); a value
// that is not a map comes back unchanged.
CborValue tombstone_entry_with_head(CborValue value, const Multihash& head);
// Decides the disputed `kelvora.tombstones` key.
Result<TombstoneResolution, DatasetError> merge_tombstone_heads(const std::optional<CborValue>& trunk,
                                                                const std::optional<CborValue>& branch);

// The objects of a folded tombstone head, in ascending address order, and
// its address.
struct FoldedTombstones {
  std::vector<std::pair<Multihash, Bytes>> objects;
  Multihash head;
};

// One TombstoneIndex of `timeline` holding every entry the two heads reach:
// the trunk head's own tree (when it is an index of the Timeline) with the
// branch tree's entries it lacks inserted copy-on-write, the trunk's entry
// kept where both hold an anchor. Its parents are only the objects the heads
// defer to that the Timeline's indexes do not absorb (lists and other
// Timelines' indexes), so repeated merges do not deepen the DAG. Reads the
// heads and their pages; writes nothing.
Result<FoldedTombstones, DatasetError> encode_union_tombstone_index(Connector& connector, const Multihash& timeline,
                                                                    const Multihash& trunk_head,
                                                                    const Multihash& branch_head, uint64_t issued_at_ms);

}  // namespace kelvora::merge
