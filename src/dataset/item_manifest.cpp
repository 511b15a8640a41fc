/*
 * Rebuilds one item's bytes from content-addressed pieces. The manifest is fetched and held
 * against the address the caller gave, and only then decoded; its chunks are fetched one by one in
 * manifest order, checked and appended to a single buffer. The first failure ends the work and
 * drops what was gathered, so a caller gets the whole item or an error.
 */
#include "dataset/item_manifest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/text.h"
#include "protocol/track/item_manifest.h"

namespace kelvora::item_manifest {

Result<Bytes, DatasetError> fetch_and_reassemble(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality, const Multihash& address) {
  const std::string manifest_key = ObjectKey::items(timeline, modality, address).to_path();
  auto got = connector.get(manifest_key, std::nullopt);
  if (!got) return std::unexpected(DatasetError::connector(text::cat("GET item manifest: ", got.error().display())));
  if (const Multihash actual = got->address(); actual != address) {
    return std::unexpected(fetch::content_mismatch("item manifest", manifest_key, got->bytes.size(), actual, address));
  }
  auto decoded = ItemManifest::decode(got->bytes.view());
  if (!decoded) {
    return std::unexpected(DatasetError::protocol(text::cat("decode item manifest: ", decoded.error().display())));
  }
  const ItemManifest& manifest = *decoded;

  // The declared total is a stored number: reserve a bounded amount and let
  // the buffer grow with the bytes actually read.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(manifest.total_size, kMaxInitialReserve)));
  for (const ItemChunk& chunk : manifest.chunks) {
    const std::string key = ObjectKey::fragment(timeline, modality, 0, chunk.hash).to_path();
    auto part = connector.get(key, std::nullopt);
    if (!part) return std::unexpected(DatasetError::connector(text::cat("GET chunk: ", part.error().display())));
    // The length is compared before the address, so a chunk of the wrong length is reported as a
    // protocol error with both sizes rather than as a content mismatch.
    if (part->bytes.size() != chunk.size) {
      return std::unexpected(DatasetError::protocol(
          text::cat("chunk size mismatch: manifest declared ", chunk.size, ", fetched ", part->bytes.size())));
    }
    if (const Multihash actual = part->address(); actual != chunk.hash) {
      return std::unexpected(fetch::content_mismatch("chunk", key, part->bytes.size(), actual, chunk.hash));
    }
    out.insert(out.end(), part->bytes.begin(), part->bytes.end());
  }
  // Chunks that each pass can still disagree with the declared total: chunks of 4 and 5 bytes
  // under a total of 10 give 9 and are refused. No chunks with a total of 0 gives empty Bytes.
  if (out.size() != manifest.total_size) {
    return std::unexpected(DatasetError::protocol(
        text::cat("reassembled size mismatch: manifest declared ", manifest.total_size, ", got ", out.size())));
  }
  return Bytes(std::move(out));
}

}  // namespace kelvora::item_manifest
