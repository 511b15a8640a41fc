// Pieces of a Manifest's canonical bytes. Manifest::encode is built from
// them, and the ingest checkpoint planners use them to write Manifests
// without open fields at their exact length, with a registry encoded once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/container.h"
#include "protocol/lineage/errors.h"

namespace kelvora::manifest_bytes {

using Fields = std::span<const std::pair<std::string, CborValue>>;

// Canonical order of text keys: shorter first, then bytewise.
bool key_less(std::string_view a, std::string_view b);
// Appends the canonical bytes of `value`.
Result<void, LineageEncodeError> append_value(std::vector<uint8_t>& out, const CborValue& value);
// Appends an array of addresses.
void append_hashes(std::vector<uint8_t>& out, const std::vector<Multihash>& list);
// Appends a registry's canonical map: keys in canonical order, equal keys in
// list order, each value canonical.
Result<void, LineageEncodeError> append_registry(std::vector<uint8_t>& out, Fields registry);
// append_registry's bytes alone.
Result<std::vector<uint8_t>, LineageEncodeError> encode_registry(Fields registry);

// The fields of a Manifest without open fields or space_config, besides its
// container and registry.
struct FixedFields {
  uint64_t ts = 0;
  std::string_view writer;
  const std::vector<Multihash>& parents;
  const std::vector<Multihash>& timelines;
};

// The canonical bytes of such a Manifest (keys "ts", "tracks", "writer",
// "parents", "registry", "timelines"), from its container `c` of
// `container_len` encoded bytes and its registry's bytes (encode_registry's):
// written once, into a buffer of their exact length.
std::vector<uint8_t> write_fixed(const FixedFields& m, const LineageContainer& c, uint64_t container_len,
                                 ByteView registry);

}  // namespace kelvora::manifest_bytes
