/*
 * Stores a label as a create-only object that names a Manifest, so repeating the call with the
 * same Manifest succeeds and a different one is refused. The checks on label, view and Manifest
 * all come before the write, and the outcome of the write decides whether the name is flushed or
 * read back and compared.
 */
#include "dataset/tags.h"

#include <string>

#include "connector/connector.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/snapshot_tag.h"

namespace kelvora::tags {

Result<void, DatasetError> create_tag(const DatasetView& view, std::string_view label) {
  auto path = snapshot_tag::tag_ref_name(label);
  if (!path) return std::unexpected(DatasetError::config(path.error()));
  if (!view.current_manifest)
    return std::unexpected(DatasetError::config("tag requires a published Manifest"));
  const Multihash manifest = *view.current_manifest;
  // No tag for a Manifest the store does not hold.
  KV_TRY(fetch::load_manifest(*view.connector, manifest));
  auto bytes = SnapshotTag::to_canonical_cbor(manifest);
  if (!bytes) return std::unexpected(DatasetError::protocol(bytes.error()));

  auto put = view.connector->put(*path, Bytes(std::move(*bytes)), PutPrecondition::create_only());
  if (!put) return std::unexpected(DatasetError::connector("create tag: ", put.error()));
  switch (put->kind()) {
    case PutOutcome::Kind::Written: {
      // A created name may become durable only at the connector's next flush.
      auto flushed = view.connector->flush();
      if (!flushed) return std::unexpected(DatasetError::connector("create tag: ", flushed.error()));
      return {};
    }
    // The name was taken, so control leaves the switch for the read-back, which tells a repeat of
    // the same tag from a conflict.
    case PutOutcome::Kind::AlreadyExists: break;
    // A create-only put reports a taken name as AlreadyExists, so this outcome is returned as an
    // error.
    case PutOutcome::Kind::CasFailed:
      return std::unexpected(DatasetError::connector("unexpected CAS failure creating tag"));
  }
  auto existing = get_all(*view.connector, *path, kTagReadLimit);
  if (!existing) return std::unexpected(DatasetError::connector(existing.error()));
  auto named = SnapshotTag::decode(existing->view());
  if (!named) return std::unexpected(DatasetError::protocol(named.error()));
  if (*named != manifest) {
    return std::unexpected(DatasetError::config(text::cat("tag `", label, "` already names a different Manifest")));
  }
  return {};
}

}  // namespace kelvora::tags
