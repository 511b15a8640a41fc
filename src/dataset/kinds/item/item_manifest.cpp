/*
 * Rebuilds one payload from the chunks its manifest lists. The manifest is read and decoded first,
 * its total is compared with the caller's size if there is one, and the chunks are then fetched
 * one after another and appended to a single buffer. Lengths are checked per chunk and again for
 * the whole, so an error names the first level at which they differ. The wording of errors comes
 * from the caller's ReassemblyTexts, which lets several readers share the same loop.
 */
#include "dataset/kinds/item/item_manifest.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "protocol/track/item_manifest.h"

namespace kelvora::item_manifest {
namespace {

// A given text is returned as it stands, without the key. An empty one with the label "VideoItem
// Fragment chunk" becomes "GET VideoItem Fragment chunk " and the key.
std::string failed_get(std::string_view given, std::string_view label, std::string_view key) {
  return given.empty() ? text::cat("GET ", label, " ", key) : std::string(given);
}

DatasetError size_error(const ReassemblyTexts::Pair& texts, uint64_t first, uint64_t second) {
  return DatasetError::protocol(text::cat(texts.first, first, texts.second, second));
}

}  // namespace

Result<Bytes, DatasetError> fetch_and_reassemble(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality, const Multihash& address,
                                                 std::optional<uint64_t> declared_size, const ReassemblyTexts& texts) {
  const std::string manifest_key = ObjectKey::items(timeline, modality, address).to_path();
  const Bytes bytes =
      KV_TRY(fetch::read_object(connector, manifest_key, address, texts.manifest_label,
                                failed_get(texts.manifest_failed_get, texts.manifest_label, manifest_key)));
  auto decoded = ItemManifest::decode(bytes.view());
  if (!decoded) return std::unexpected(DatasetError::protocol(std::string(texts.decode), decoded.error()));
  const ItemManifest& manifest = *decoded;
  // The first test is for presence, not for a nonzero value: a declared size of 0 is still
  // compared with the total.
  if (declared_size && *declared_size != manifest.total_size) {
    return std::unexpected(size_error(texts.declared, *declared_size, manifest.total_size));
  }

  // The declared total is a stored number: reserve a bounded amount and let
  // the buffer grow with the bytes actually read.
  std::vector<uint8_t> out;
  // A total of 10 MiB is reserved in full, one of 100 MiB only up to 64 MiB.
  const uint64_t reserve = std::min(manifest.total_size, kMaxInitialReserve);
  try {
    out.reserve(static_cast<size_t>(reserve));
  } catch (const std::bad_alloc& e) {
    return std::unexpected(
        DatasetError::connector(text::cat(texts.allocate.first, reserve, texts.allocate.second, e.what())));
  }
  for (const ItemChunk& chunk : manifest.chunks) {
    const std::string key = ObjectKey::fragment(timeline, modality, 0, chunk.hash).to_path();
    auto part = object_read::get(connector, key, chunk.hash, ReadPolicy{texts.chunk_label});
    // A chunk of another length is reported as such before its hash.
    const AddressMismatch* mismatch = part ? nullptr : part.error().mismatch();
    // A mismatch carries the length of the bytes that did arrive. Other failures have no length,
    // so chunk.size stands in: the size test then passes and the read error is reported below.
    const uint64_t fetched = part ? part->size() : mismatch != nullptr ? mismatch->size : chunk.size;
    if (fetched != chunk.size) return std::unexpected(size_error(texts.chunk_size, chunk.size, fetched));
    if (!part) {
      return std::unexpected(
          fetch::read_error(part.error(), failed_get(texts.chunk_failed_get, texts.chunk_label, key)));
    }
    // Chunks carry no offset here, so the manifest's list order is the payload's byte order.
    out.insert(out.end(), part->begin(), part->end());
  }
  // Each chunk has its declared size by now, so this catches a total that is not their sum: chunks
  // of 4 and 6 bytes under a total of 12 are refused.
  if (out.size() != manifest.total_size) {
    return std::unexpected(size_error(texts.total_size, manifest.total_size, out.size()));
  }
  return Bytes(std::move(out));
}

}  // namespace kelvora::item_manifest
