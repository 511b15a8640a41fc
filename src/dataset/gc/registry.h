// The collector's walks of what a Manifest's registry names: objects bound
// by reference fields (GraphIndexes walked down to a fresh graph's base),
// RenditionPlaylists with their VideoItems, text and SPLADE index bindings,
// and the tombstone chain. A damaged binding is a closure gap; stored bytes
// that contradict their address end the run.
#pragma once

#include <cstdint>
#include <memory>

#include "dataset/gc/state.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::gc {

// The most tombstone objects one head's chain may reach, and the most pages
// of one tombstone index.
inline constexpr uint64_t kMaxTombstoneObjects = 1000;
inline constexpr uint64_t kMaxTombstonePages = 1000000;

// Marks the addresses of the known reference fields, walking GraphIndexes.
GcResult mark_registry_references(const Walk& walk, const Manifest& manifest);
// Walks each GraphIndex at `address` (and a fresh graph's base); every
// problem is a gap.
void mark_graph_index(const Walk& walk, const Multihash& address);
GcResult mark_rendition_playlists(const Walk& walk, const Manifest& manifest);
// Only for a Manifest with a lineage container; nothing for another form.
GcResult mark_index_bindings(const Walk& walk, const Manifest& manifest);
GcResult mark_tombstone_chain(const Walk& walk, const Manifest& manifest);

// The four walks above, in that order.
GcResult mark_registry(const Walk& walk, const Manifest& manifest);

}  // namespace kelvora::gc
