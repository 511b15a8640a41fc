// Reading a stored Manifest: the wire and type checks of the top-level map,
// the Legacy track list, the paged root and the closed lineage container.
//
// These functions refuse everything that is malformed on the wire; they do
// not run the semantic checks that relate the bindings of a lineage
// container to each other (order, collisions, edges, roles, closure) nor the
// form rules that tie the container to the registry and the Timelines.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::lineage {

// A decoded Manifest before the lineage checks. For Legacy and Paged
// Manifests `manifest` is final (the registry declarations have been
// checked). For Lineage Manifests the container is decoded and bounded to
// kContainerLimitBytes but not yet validated.
struct WireManifest {
  Manifest manifest;
  bool needs_lineage_validation = false;
};

// Reads `bytes` with plain_wire_decode, or where it gives up with the
// canonical reader and wire_from_value.
Result<WireManifest, DecodeError> wire_decode(ByteView bytes);
// One pass over the bytes that builds the Manifest without a value tree of
// the whole. It takes the lineage forms with `form` first in `tracks` and
// the Legacy track list, and then gives the result the value-tree read
// gives; on anything else, valid or not, it gives up (none).
std::optional<WireManifest> plain_wire_decode(ByteView bytes);
// The decoding of an already parsed value tree; consumes it.
Result<WireManifest, DecodeError> wire_from_value(CborValue value);

// A binding endpoint; `label` names the place in messages.
Result<BindingRef, DecodeError> decode_binding_ref(const CborValue& value, std::string_view label);

}  // namespace kelvora::lineage
