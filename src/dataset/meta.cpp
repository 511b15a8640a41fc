/*
 * Writes one metadata entry as a new Manifest and then brings the handle's view into line with it.
 * A key is checked first, then the lineage head is read, a child Manifest is built from it with a
 * registry patch, and the child is published. The view is edited last, after every step that can
 * fail, so an early return leaves it as it was.
 */
#include "dataset/meta.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/view_install.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"

namespace kelvora::meta {

namespace {

constexpr std::string_view kOperation = "set_meta";
constexpr std::string_view kNamespace = "kelvora.";
// Keys other writers rebuild on every publish.
constexpr std::array<std::string_view, 4> kStructural = {"schema", "tombstones", "reencode_state", "entity_keys"};

}  // namespace

Result<void, DatasetError> set_meta(Dataset& dataset, std::string_view key, CborValue value) {
  if (!key.starts_with(kNamespace)) {
    return std::unexpected(
        DatasetError::config(text::cat("metadata key must start with `", kNamespace, "` (got `", key, "`)")));
  }
  const std::string_view suffix = key.substr(kNamespace.size());
  // The whole suffix is compared, so `kelvora.schema` is refused while `kelvora.schema_note`
  // passes.
  if (std::ranges::find(kStructural, suffix) != kStructural.end()) {
    return std::unexpected(DatasetError::config(
        text::cat("`", key,
                  "` is structural Dataset state, not user metadata \u2014 it is rebuilt on every publish and cannot "
                  "be set directly")));
  }

  LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  std::vector<std::string> removals;
  const ProductKeyMatch found = KV_TRY(product_key::find_entry(head.manifest->registry, key));
  // The old spelling is removed by the same patch that adds the new one, so one Manifest carries
  // both changes and the entry is not left under two keys.
  if (found.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(found.legacy_key());

  // These steps fail with LineageError, so the lambda lets them return early and the error is
  // converted once below. It may run only once because it moves `removals` out; `value` is not
  // moved here, as the view edit still needs it.
  auto build = [&]() -> Result<Manifest, LineageError> {
    RegistryPatch patch = KV_TRY(RegistryPatch::create({{std::string(key), value}}, std::move(removals)));
    VerifiedParent parent = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(
        LineageBuilder::from_parent(parent, dataset.publisher().writer_string(kOperation), util::now_unix_nanos()));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  };
  auto child = build();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, "set_meta: publish", std::move(*child)));

  // The entry keeps its place when replaced; a new key goes last.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    auto entry = std::ranges::find(v.meta_entries, key, [](const auto& e) -> std::string_view { return e.first; });
    if (entry != v.meta_entries.end()) {
      entry->second = std::move(value);
    } else {
      v.meta_entries.emplace_back(std::string(key), std::move(value));
    }
    // Set in the same edit as the entry, so the view's metadata and its current Manifest change
    // together.
    v.current_manifest = published;
  });
  return {};
}

Result<void, DatasetError> set_description(Dataset& dataset, std::string_view text) {
  return set_meta(dataset, "kelvora.description", CborValue::text(std::string(text)));
}

}  // namespace kelvora::meta
