// The collector's roots beyond one Manifest: the closure of a root Manifest
// along its first parents, and the walk of a federation ref through its
// FederationManifests, their routers, schemas and shard Manifests.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/multihash.h"
#include "dataset/gc/state.h"

namespace kelvora::gc {

// Marks the Manifest `root` and up to `keep_manifests` of its first-parent
// ancestors, walking each one not marked before. An unreadable Manifest is a
// gap that ends the closure; one whose bytes hash elsewhere or do not decode
// ends the run.
GcResult mark_manifest_closure(const Walk& walk, const Multihash& root, uint32_t keep_manifests);

// Walks the federation ref at `key`: every FederationManifest it reaches
// through parents (each once per run) with its router, its schema and the
// closure of each shard's Manifest. A ref gone when read (deleted since the
// listing) is counted in `vanished_refs` and marks nothing; any other failed
// read of it and a 33-byte body of another algorithm end the run; damaged
// objects are gaps.
GcResult mark_federation_ref(const Walk& walk, std::string_view key, uint32_t keep_manifests);

}  // namespace kelvora::gc
