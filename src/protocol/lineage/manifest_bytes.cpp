/*
 * Writes the pieces of a Manifest's canonical bytes, and whole Manifests that have just the six
 * fixed keys. The append functions add to the caller's buffer; when one fails, what was already
 * appended stays there. write_fixed adds up the length first, takes the registry as bytes from
 * encode_registry, and checks the total at the end.
 */
#include "protocol/lineage/manifest_bytes.h"

#include <algorithm>

#include "core/panic.h"
#include "protocol/cbor_util.h"

namespace kelvora::manifest_bytes {

namespace {

// CBOR major types, as append_head takes them.
constexpr uint8_t kUint = 0;
constexpr uint8_t kArray = 4;
constexpr uint8_t kMap = 5;

// Length of the canonical text `t`, and of a list of addresses.
uint64_t text_len(std::string_view t) { return cbor::head_len(t.size()) + t.size(); }
uint64_t hashes_len(const std::vector<Multihash>& list) {
  // One product is enough because every address is a byte string of the same length.
  return cbor::head_len(list.size()) + list.size() * (cbor::head_len(Multihash::kLength) + Multihash::kLength);
}

}  // namespace

// "ts" sorts before "tracks" by length, though bytewise it would come after.
bool key_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Result<void, LineageEncodeError> append_value(std::vector<uint8_t>& out, const CborValue& value) {
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return std::unexpected(LineageEncodeError::cbor(bytes.error().display()));
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

void append_hashes(std::vector<uint8_t>& out, const std::vector<Multihash>& list) {
  cbor::append_head(out, kArray, list.size());
  for (const Multihash& h : list) cbor::append_bytes(out, h.raw().data(), h.raw().size());
}

Result<void, LineageEncodeError> append_registry(std::vector<uint8_t>& out, Fields registry) {
  // The span is read only, so indices are sorted in place of the pairs; the stable sort keeps
  // repeated keys in list order.
  std::vector<size_t> order(registry.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return key_less(registry[a].first, registry[b].first); });
  cbor::append_head(out, kMap, registry.size());
  for (size_t i : order) {
    cbor::append_text(out, registry[i].first);
    KV_TRY(append_value(out, registry[i].second));
  }
  return {};
}

Result<std::vector<uint8_t>, LineageEncodeError> encode_registry(Fields registry) {
  std::vector<uint8_t> out;
  KV_TRY(append_registry(out, registry));
  return out;
}

std::vector<uint8_t> write_fixed(const FixedFields& m, const LineageContainer& c, uint64_t container_len,
                                 ByteView registry) {
  // The leading 1 is the map head: a count below 24, here 6, fits in one byte.
  const uint64_t len = 1 + text_len("ts") + cbor::head_len(m.ts) + text_len("tracks") + container_len +
                       text_len("writer") + text_len(m.writer) + text_len("parents") + hashes_len(m.parents) +
                       text_len("registry") + registry.size() + text_len("timelines") + hashes_len(m.timelines);
  std::vector<uint8_t> out;
  out.reserve(len);
  cbor::append_head(out, kMap, 6);
  // The keys are written out by hand in key_less order; a new key must go in its sorted place and
  // into the count and `len` above.
  cbor::append_text(out, "ts");
  cbor::append_head(out, kUint, m.ts);
  cbor::append_text(out, "tracks");
  lineage::append_container(out, c);
  cbor::append_text(out, "writer");
  cbor::append_text(out, m.writer);
  cbor::append_text(out, "parents");
  append_hashes(out, m.parents);
  cbor::append_text(out, "registry");
  // These bytes already carry their own map head.
  out.insert(out.end(), registry.begin(), registry.end());
  cbor::append_text(out, "timelines");
  append_hashes(out, m.timelines);
  // Catches a container_len that differs from what append_container wrote.
  if (out.size() != len) panic("a Manifest's bytes are not of their counted length");
  return out;
}

}  // namespace kelvora::manifest_bytes
