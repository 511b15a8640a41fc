// Reading a chunked item payload back: its ItemManifest and every chunk,
// each checked against the address that names it, joined in order.
#pragma once

#include <cstdint>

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

// The payload whose ItemManifest is at `address` in the Track of `modality`
// on `timeline`. Connector "GET item manifest: {}" / "GET chunk: {}" for a
// failed read; Protocol for bytes that do not match their address, a
// manifest that does not decode, or sizes that differ from the declared ones.
Result<Bytes, DatasetError> fetch_and_reassemble(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality, const Multihash& address);

}  // namespace kelvora::item_manifest
