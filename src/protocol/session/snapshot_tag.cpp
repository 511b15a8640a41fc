/*
 * Encodes and decodes the tag object that pins a Manifest, builds the store key for a label and
 * keeps other Ref names out of the tag namespace. Writing a tag needs both tag_ref_name for the
 * key and to_canonical_cbor for the bytes; reading one back goes through decode. All failures
 * leave through refuse as a SnapshotTagError, and no state is kept between calls.
 */
#include "protocol/session/snapshot_tag.h"

#include <optional>

#include "core/address.h"
#include "core/cbor.h"

namespace kelvora {

namespace {

// Returning std::unexpected lets one helper serve functions whose success types differ.
std::unexpected<SnapshotTagError> refuse(std::string_view message) {
  return std::unexpected(SnapshotTagError(std::string(message)));
}

bool is_ascii_tags(std::string_view segment) {
  // The length test keeps the loop inside the segment and rejects longer words such as "tagsx".
  if (segment.size() != 4) return false;
  static constexpr char kWord[] = "tags";
  for (size_t i = 0; i < 4; ++i) {
    char c = segment[i];
    // Folds ASCII capitals only, independent of locale, so "TaGs" matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>, SnapshotTagError> SnapshotTag::to_canonical_cbor(const Multihash& manifest) {
  const CborValue value = CborValue::map({
      {CborValue::text("kind"), CborValue::text(std::string(kKind))},
      {CborValue::text("manifest"), CborValue::bytes(manifest.as_bytes())},
  });
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return refuse(bytes.error().display());
  return std::move(*bytes);
}

Result<Multihash, SnapshotTagError> SnapshotTag::decode(ByteView bytes) {
  auto value = cbor::from_canonical_slice(bytes);
  if (!value) return refuse(value.error().display());
  const CborValue::Map* map = value->as_map();
  if (map == nullptr || map->size() != 2) return refuse(snapshot_tag::kShapeRefused);
  const CborValue* kind = nullptr;
  const CborValue* manifest = nullptr;
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return refuse(snapshot_tag::kShapeRefused);
    const CborValue** slot = *key == "kind" ? &kind : *key == "manifest" ? &manifest : nullptr;
    // Refuses an unknown key and a repeated one. With exactly two entries in the map, passing this
    // test twice means both pointers are set, which the dereferences after the loop rely on.
    if (slot == nullptr || *slot != nullptr) return refuse(snapshot_tag::kShapeRefused);
    *slot = &v;
  }
  const std::string* kind_text = kind->as_text();
  if (kind_text == nullptr || *kind_text != kKind) return refuse(snapshot_tag::kShapeRefused);
  const std::vector<uint8_t>* address = manifest->as_bytes();
  if (address == nullptr) return refuse(snapshot_tag::kShapeRefused);
  auto hash = Multihash::from_bytes(*address);
  if (!hash) return refuse(snapshot_tag::kShapeRefused);
  return *hash;
}

namespace snapshot_tag {

Result<std::string, SnapshotTagError> tag_ref_name(std::string_view label) {
  if (auto ok = ref_name::validate(label); !ok) return refuse(ok.error().display());
  const std::string relative = "tags/" + std::string(label);
  // The prefixed name is checked too, since it is the one stored: "v1" becomes "refs/tags/v1".
  if (auto ok = ref_name::validate(relative); !ok) return refuse(ok.error().display());
  return "refs/" + relative;
}

Result<void, SnapshotTagError> check_not_reserved(std::string_view name) {
  size_t start = 0;
  // `<=` allows a last, empty segment after a trailing separator. For "./Tags/x" the "." is
  // skipped, then "Tags" is refused; "a/tags" passes at "a". A name without a significant segment
  // passes as well.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view segment = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!segment.empty() && segment != ".") {
      if (is_ascii_tags(segment)) return refuse(kReserved);
      return {};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace snapshot_tag
}  // namespace kelvora
