// Stored geometry Items: the GeometryIndex loader over a store holding the
// input as the index, and the cell page decoder. The first input byte picks
// the decoder; the rest is the object.
#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/geometry/index.h"
#include "fuzz_util.h"
#include "protocol/track/geometry.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Feeds the input to one of two decoders, depending on whether byte 0 is even or odd. On the even
// path the rest is put into a fresh in-memory store under its own hash, and the index loader reads
// it from there; on the odd path it goes straight to the page decoder. Both paths demand that
// writing the result gives the input back. The seeds carry tag 0 or 1 to match.
Seed tagged(uint8_t decoder, Seed bytes) {
  bytes.insert(bytes.begin(), decoder);
  return bytes;
}

// The last field is ten per counted record. The seed cells have offset 0 with 20 and offset 20
// with 10, so they follow each other in one payload without a gap.
GeometryCell cell(uint64_t key, uint64_t count, uint64_t offset) {
  return GeometryCell{key, count, hash_of("payload"), offset, count * 10};
}

MeshDescriptor descriptor(MeshDescriptor::Index index, GeometryFamily family, uint8_t depth) {
  return MeshDescriptor{family, std::string(1, 'm'), std::move(index), {0, 0, 0}, {0.5, 0.5, 0.5}, depth};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in = view(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto store = MemoryConnector::create();
    const Multihash address = Multihash::hash_bytes(in);
    // The object has to be stored before the loader runs, because the loader is handed only the
    // store, the address and the size. A refused put skips the input and is not a failure.
    if (!store->put(ObjectKey::geometry_item(address).to_path(), Bytes::copy_from(in), PutPrecondition::none())) {
      return 0;
    }
    std::set<std::string> keys;
    auto index = GeometryIndex::decode(store, address, in.size(), &keys);
    if (!index) return 0;
    accepted();
    // The loader accepts exactly what the writer writes, and reaches the
    // index and every payload it names.
    auto bytes = index->descriptor.to_canonical_cbor();
    KV_FUZZ_CHECK(bytes.has_value() && std::ranges::equal(*bytes, in));
    KV_FUZZ_CHECK(keys.contains(ObjectKey::geometry_item(address).to_path()));
    for (const GeometryCell& c : index->cells) KV_FUZZ_CHECK(index->visited.contains(c.hash));
    return 0;
  }
  auto page = CellBranchPage::decode(in);
  if (!page) return 0;
  accepted();
  auto bytes = page->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value() && std::ranges::equal(*bytes, in));
  const auto [lo, hi] = page->bounds();
  // Equal ends are allowed; only reversed bounds abort the run.
  KV_FUZZ_CHECK(lo <= hi);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<GeometryCell> cells{cell(1, 2, 0), cell(5, 1, 20)};
  const std::vector<MeshLevel> levels{{8, 3, 1, hash_of("coarse"), 30}, {2, 4, 2, hash_of("fine"), 48}};
  return {
      tagged(0, must(descriptor(cells, GeometryFamily::Point, 2).to_canonical_cbor(), "cells index")),
      tagged(0, must(descriptor(levels, GeometryFamily::Mesh, 0).to_canonical_cbor(), "mesh index")),
      tagged(1, must(CellBranchPage{cells}.to_canonical_cbor(), "leaf")),
      tagged(1, must(CellBranchPage{std::vector<CellChild>{{1, 5, hash_of("leaf")}, {9, 9, hash_of("other")}}}
                         .to_canonical_cbor(),
                     "branch")),
  };
}
