// Reading a chunked item payload back: its ItemManifest and every chunk,
// each checked against the address that names it, joined in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::item_manifest {

// The most a reassembly reserves before it has read the bytes; a longer
// payload grows the buffer as chunks arrive.
inline constexpr uint64_t kMaxInitialReserve = uint64_t{64} << 20;

// How one reader of chunked payloads names its reads and its refusals. A
// size refusal is `first` declared `second` actual (or the two totals).
struct ReassemblyTexts {
  struct Pair {
    std::string_view first;
    std::string_view second;
  };
  // Labels of the verified reads; an empty failed_get is "GET {label} {key}".
  std::string_view manifest_label;
  std::string_view manifest_failed_get;
  std::string_view chunk_label;
  std::string_view chunk_failed_get;
  std::string_view decode;  // prefix of a manifest that does not decode
  Pair declared;            // the referrer's size against the manifest's total
  Pair allocate;            // the reserved byte count, then the reason
  Pair chunk_size;
  Pair total_size;
};

// Item payloads of sample rows.
inline constexpr ReassemblyTexts kItemTexts{
    "item manifest",
    "GET item manifest",
    "chunk",
    "GET chunk",
    "decode item manifest: ",
    {"item declares ", " bytes but its manifest declares "},
    {"allocate ", " bytes for chunked item: "},
    {"chunk size mismatch: manifest declared ", ", fetched "},
    {"reassembled size mismatch: manifest declared ", ", got "},
};
// Chunked Fragments of a VideoItem.
inline constexpr ReassemblyTexts kVideoItemFragmentTexts{
    "VideoItem ItemManifest",
    "",
    "VideoItem Fragment chunk",
    "",
    "decode VideoItem ItemManifest: ",
    {"VideoItem Fragment declares ", " bytes but its ItemManifest declares "},
    {"allocate ", " bytes for chunked VideoItem Fragment: "},
    {"VideoItem Fragment chunk declares ", " bytes but contains "},
    {"VideoItem ItemManifest declares ", " bytes but chunks contain "},
};

// The payload whose ItemManifest is at `address` in the Track of `modality`
// on `timeline`. With `declared_size`, a manifest declaring another total is
// refused before any chunk is read. Connector for a failed read or
// allocation; Protocol for bytes that do not match their address, a
// manifest that does not decode, or sizes that differ from the declared ones.
Result<Bytes, DatasetError> fetch_and_reassemble(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality, const Multihash& address,
                                                 std::optional<uint64_t> declared_size = std::nullopt,
                                                 const ReassemblyTexts& texts = kItemTexts);

}  // namespace kelvora::item_manifest
