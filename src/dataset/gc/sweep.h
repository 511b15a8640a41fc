// The collector's sweep: the whole store listed page by page (the pages
// checked to form one consistent listing), each key classified against the
// reachable set, unmarked objects of this run's shard HEADed and, when
// modified at or before the cut-off, deleted (or only counted in a dry run).
// Temporary files of interrupted writes (Refs and objects alike) are aged
// and deleted the same way, whatever they were to become.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "core/multihash.h"
#include "core/multihash_set.h"
#include "dataset/gc/state.h"

namespace kelvora::gc {

// HEADs or DELETEs of one chunk in flight at most, and keys per chunk.
inline constexpr size_t kSweepInFlight = 32;
inline constexpr size_t kSweepChunk = 1000;

struct SweepSettings {
  // Milliseconds since the UNIX epoch; objects modified later are kept.
  uint64_t cutoff_ms = 0;
  bool dry_run = true;
  uint32_t shard = 0;
  uint32_t of = 1;
};

// Receives each diagnostic line, whole, without its line feed.
using LineSink = std::function<void(std::string_view)>;

// The address of an object the store's own families write at `key`: a
// global family word or bao-outboard/, then the address; or a Timeline
// text, a modality and a per-Track shape ending in the address. None for
// any other key, which the sweep never deletes.
std::optional<Multihash> stored_object_address(std::string_view key);

// Whether `address` belongs to shard `shard` of `of`: its first eight
// digest bytes, little-endian, modulo `of`.
bool in_shard(const Multihash& address, uint32_t shard, uint32_t of);

// Sweeps the store; the stop reason when the listing did not run to its
// end, none when it was exhausted. Counters and the listing mode go to
// `counters`, failed deletes to `err`.
std::optional<std::string> sweep(const ConnectorHandle& connector, const MultihashSet& reachable,
                                 const SweepSettings& settings, SweepCounters& counters, const LineSink& err);

}  // namespace kelvora::gc
