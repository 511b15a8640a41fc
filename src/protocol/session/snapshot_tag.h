// Snapshot tags: a Manifest pinned under a label, once and for ever. A tag
// lives under "refs/tags/<label>" but, unlike a Ref (a bare 33-byte address
// moved by compare-and-swap), it is a small canonical CBOR object written
// create-only and never moved. Every ordinary Ref mover refuses the tag
// namespace through snapshot_tag::check_not_reserved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// The one error of snapshot tags: a message. Displays as "snapshot tag: {}";
// debug text SnapshotTagError("…").
class SnapshotTagError {
 public:
  explicit SnapshotTagError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  std::string display() const { return "snapshot tag: " + message_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const { f.debug_tuple("SnapshotTagError").field(message_).finish(); }
  friend bool operator==(const SnapshotTagError&, const SnapshotTagError&) = default;

 private:
  std::string message_;
};

// The tag object: {"kind": "kelvora.snapshot-tag.v1", "manifest": <33 bytes>},
// 74 bytes in canonical form.
struct SnapshotTag {
  static constexpr std::string_view kKind = "kelvora.snapshot-tag.v1";
  static constexpr size_t kEncodedLength = 74;

  // The canonical bytes of the tag of `manifest`.
  static Result<std::vector<uint8_t>, SnapshotTagError> to_canonical_cbor(const Multihash& manifest);
  // The tagged Manifest's address. The two keys may come in either order;
  // anything but exactly those two entries, the kind text byte for byte and
  // a Multihash is refused.
  static Result<Multihash, SnapshotTagError> decode(ByteView bytes);
};

namespace snapshot_tag {

inline constexpr std::string_view kShapeRefused = "expected canonical snapshot-tag-v1 {kind, manifest}";
inline constexpr std::string_view kReserved = "refs/tags/ is reserved for create-only snapshot tags";

// The store key of the tag labelled `label`: "refs/tags/<label>". The label,
// and "tags/<label>", must be valid Ref names.
Result<std::string, SnapshotTagError> tag_ref_name(std::string_view label);

// Refuses a Ref name whose first significant segment is "tags" in any case:
// segments split at '/' and '\', empty and "." segments skipped. Later
// segments are not looked at.
Result<void, SnapshotTagError> check_not_reserved(std::string_view name);

}  // namespace snapshot_tag
}  // namespace kelvora
