/*
 * Marks what the collector keeps from two kinds of root: a Manifest with its first-parent
 * ancestors, and a federation ref. The ref walk reads a head address and goes breadth first
 * through FederationManifests by their parents, checking each router and passing each shard's
 * Manifest to the Manifest closure. Both walks share the marks in the Walk, which tell what was
 * reached before. Damage is either noted as a gap, after which marking can go on elsewhere, or
 * returned as an error.
 */
#include "dataset/gc/federation.h"

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/gc/mark.h"
#include "dataset/text_cat.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/federation.h"
#include "protocol/vector/graph_index.h"

namespace kelvora::gc {

namespace {

// Whether the router's shard routing agrees with its FederationManifest:
// the same schema, a fanout of at least the quorum and the same shards in
// the same order.
bool routing_agrees(const ShardRouting& routing, const FederationManifest& manifest) {
  // The sizes are compared before the loop, which indexes both lists with one counter. A fanout of
  // 3 meets a quorum of 3; a fanout of 2 does not.
  if (routing.schema != manifest.schema || routing.fanout < manifest.quorum ||
      routing.shards.size() != manifest.shards.size()) {
    return false;
  }
  for (size_t i = 0; i < routing.shards.size(); ++i) {
    if (routing.shards[i].id != manifest.shards[i].id || routing.shards[i].manifest != manifest.shards[i].manifest) {
      return false;
    }
  }
  return true;
}

// Checks the router of a version-2 FederationManifest; every problem is a
// gap.
void check_router(const Walk& walk, const Multihash& router, const FederationManifest& manifest) {
  // Marked before the read, so a router that turns out unreadable or malformed is still kept.
  walk.mark(router);
  const std::string prefix = text::cat("federation router ", router.to_base32(), ": ");
  auto got = walk.read(ObjectKey::graph_index(router).to_path(), router);
  if (!got) {
    if (const ConnectorError* e = got.error().connector()) return walk.gap(prefix + e->display());
    return walk.gap(prefix + "content hash mismatch");
  }
  auto graph = GraphIndex::decode(got->view());
  if (!graph) return walk.gap(prefix + graph.error().display());
  if (auto shape = graph->check_shard_routing(); !shape) return walk.gap(prefix + shape.error().display());
  // A graph without shard routing is reported in the same way as one whose routing disagrees.
  if (!graph->shard_routing || !routing_agrees(*graph->shard_routing, manifest)) {
    walk.gap(prefix + GraphIndexError::field_type("shard_routing").display());
  }
}

}  // namespace

// `depth` counts steps from the root, so keep_manifests = 2 visits the root, its parent and its
// grandparent, and 0 visits the root alone.
GcResult mark_manifest_closure(const Walk& walk, const Multihash& root, uint32_t keep_manifests) {
  Multihash current = root;
  for (uint32_t depth = 0;; ++depth) {
    // Read even if marked earlier: the parent link is needed to go on, since another root may have
    // reached this Manifest with fewer ancestors left to keep.
    auto got = walk.read(ObjectKey::manifest(current).to_path(), current);
    if (!got) {
      if (const ConnectorError* e = got.error().connector()) {
        walk.gap(text::cat("ancestor Manifest ", current.to_base32(), " is unreadable (", e->display(),
                           "); the Objects it references could not be marked"));
        return {};
      }
      return std::unexpected(GcError::abort(
          text::cat("Manifest ", current.to_base32(), ": content hash mismatch; refusing incomplete closure")));
    }
    auto manifest = Manifest::decode(got->view());
    if (!manifest) return std::unexpected(GcError::from(manifest.error()));
    auto shared = std::make_shared<const Manifest>(std::move(*manifest));
    // mark() on the Walk tells whether the address was marked already, so what a Manifest
    // references is walked once per run while its ancestors are still followed.
    if (!walk.mark(current)) KV_TRY(mark(walk, shared));
    if (shared->parents.empty() || depth == keep_manifests) return {};
    current = shared->parents.front();
  }
}

GcResult mark_federation_ref(const Walk& walk, std::string_view key, uint32_t keep_manifests) {
  auto ref = walk.read_named(key);
  if (!ref) {
    // Deleted since the listing: no root.
    if (ref.error().is_not_found()) {
      ++walk.state.vanished_refs;
      return {};
    }
    return std::unexpected(GcError::from(ref.error()));
  }
  const Bytes& body = ref->bytes;
  // Without a whole address there is no head to start from, so nothing under this ref gets marked.
  if (body.size() != Multihash::kLength) {
    walk.gap(text::cat("federation ref `", key, "` is malformed (", body.size(), " bytes, expected 33)"));
    return {};
  }
  auto head = Multihash::from_bytes(body.view());
  if (!head) return std::unexpected(GcError::from(head.error()));
  std::deque<Multihash> queue{*head};
  while (!queue.empty()) {
    const Multihash address = queue.front();
    queue.pop_front();
    // Marking on arrival skips a parent shared by several FederationManifests the second time. An
    // object that fails to load below stays marked.
    if (walk.mark(address)) continue;
    const std::string id = address.to_base32();
    auto got = walk.read(ObjectKey::federation_manifest(address).to_path(), address);
    if (!got) {
      if (const ConnectorError* e = got.error().connector()) {
        walk.gap(text::cat("federation manifest ", id, " could not be marked: ", e->display()));
      } else {
        walk.gap(text::cat("federation manifest ", id, " returned bytes hashing to ",
                           got.error().mismatch()->actual.to_base32()));
      }
      continue;
    }
    auto manifest = FederationManifest::decode(got->view());
    if (!manifest) {
      walk.gap(text::cat("federation manifest ", id, " could not be decoded: ", manifest.error().display()));
      continue;
    }
    if (manifest->router) check_router(walk, *manifest->router, *manifest);
    // A federation ref is a root: the shard versions and the schema it
    // names are kept with it.
    walk.mark(manifest->schema);
    for (const FederationShard& shard : manifest->shards) {
      // An error from a shard's closure ends the ref walk at once, leaving the rest of the queue
      // unvisited.
      KV_TRY(mark_manifest_closure(walk, shard.manifest, keep_manifests));
    }
    // Parents are followed without a depth limit; `keep_manifests` bounds only the ancestry of the
    // shard Manifests.
    for (const Multihash& parent : manifest->parents) queue.push_back(parent);
  }
  return {};
}

}  // namespace kelvora::gc
