#include "dataset/kinds/item/item_manifest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/fetch/verified_object.h"
#include "dataset/text.h"
#include "protocol/track/item_manifest.h"

namespace kelvora::item_manifest {

Result<Bytes, DatasetError> fetch_and_reassemble(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality, const Multihash& address) {
  const std::string manifest_key = ObjectKey::items(timeline, modality, address).to_path();
  const Bytes bytes =
      KV_TRY(fetch::read_object(connector, manifest_key, address, "item manifest", "GET item manifest"));
  auto decoded = ItemManifest::decode(bytes.view());
  if (!decoded) {
    return std::unexpected(DatasetError::protocol("decode item manifest: ", decoded.error()));
  }
  const ItemManifest& manifest = *decoded;

  // The declared total is a stored number: reserve a bounded amount and let
  // the buffer grow with the bytes actually read.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(manifest.total_size, kMaxInitialReserve)));
  for (const ItemChunk& chunk : manifest.chunks) {
    const std::string key = ObjectKey::fragment(timeline, modality, 0, chunk.hash).to_path();
    auto part = object_read::get(connector, key, chunk.hash, "chunk");
    // A chunk of another length is reported as such before its hash.
    const AddressMismatch* mismatch = part ? nullptr : part.error().mismatch();
    const uint64_t fetched = part ? part->size() : mismatch != nullptr ? mismatch->size : chunk.size;
    if (fetched != chunk.size) {
      return std::unexpected(DatasetError::protocol(
          text::cat("chunk size mismatch: manifest declared ", chunk.size, ", fetched ", fetched)));
    }
    if (!part) return std::unexpected(fetch::read_error(part.error(), "GET chunk"));
    out.insert(out.end(), part->begin(), part->end());
  }
  if (out.size() != manifest.total_size) {
    return std::unexpected(DatasetError::protocol(
        text::cat("reassembled size mismatch: manifest declared ", manifest.total_size, ", got ", out.size())));
  }
  return Bytes(std::move(out));
}

}  // namespace kelvora::item_manifest
