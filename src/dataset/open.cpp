// Opening a dataset by Ref name or by Manifest address, the verification of
// every field's index objects against the Schema, and the metadata readers.
#include "dataset/open.h"

#include "core/echo.h"
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "connector/object_read.h"
#include "core/address.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/kinds/handler.h"
#include "dataset/name.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/session/open.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "dataset/view_install.h"

namespace kelvora {
namespace {

// The part of a registry key after its first "."; the whole key without one.
std::string_view unqualified(std::string_view key) {
  // Cuts at the first dot alone, so later dots stay in the result: "kelvora.a.b" gives "a.b", and
  // "schema" comes back whole.
  const size_t dot = key.find('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Linear search in stored order that ignores the prefix, so "kelvora.schema", "tessal.schema" and
// a bare "schema" all match "schema" and the earliest one wins. The pointer refers into the
// registry's own storage and must not outlive it; null means no match.
const CborValue* first_entry(RegistryView entries, std::string_view word) {
  for (const auto& [key, value] : entries) {
    if (unqualified(key) == word) return &value;
  }
  return nullptr;
}

}  // namespace

namespace open_check {

DatasetError invalid_ref_name(std::string_view name) {
  return DatasetError::config(text::cat(
      "ref name ", echo_quoted(name),
      " is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 chars (spec/0002 §10)"));
}

}  // namespace open_check

namespace {

// Same fields with the same parameters, and the same embedding spec per field.
bool schemas_agree(const Schema& a, const Schema& b) {
  // The sizes must be compared first: the loop tests only the first iterator against its end, and
  // equal sizes are what keep the second one in range.
  if (a.fields().size() != b.fields().size()) return false;
  // Fields are paired by position in iteration order, so the two lists must also agree in order as
  // far as fields() exposes it.
  for (auto ia = a.fields().begin(), ib = b.fields().begin(); ia != a.fields().end(); ++ia, ++ib) {
    if (ia->name != ib->name || ia->required != ib->required || !(ia->kind == ib->kind)) return false;
    const EmbeddingSpec* sa = a.embed_spec(ia->name);
    const EmbeddingSpec* sb = b.embed_spec(ib->name);
    // A spec on one side alone is a disagreement; two absent specs agree, and eq is called only
    // when both exist.
    if ((sa == nullptr) != (sb == nullptr) || (sa != nullptr && !sa->eq(*sb))) return false;
  }
  return true;
}

// Steps shared by both opens once the Schema is settled: bindings, index
// verification, compatibility lists, Track handles and the handle itself.
Result<std::unique_ptr<Dataset>, DatasetError> assemble(ConnectorHandle connector, DatasetName name, Schema schema,
                                                        const Multihash& address,
                                                        std::shared_ptr<const Manifest> manifest,
                                                        std::shared_ptr<ObjectCache> cache) {
  // Bindings come first because the index check and the compatibility lists both read them. All
  // three steps run while the connector, schema and bindings are still owned here, before the
  // moves below empty them.
  RecoveredBindings recovered = KV_TRY(Dataset::recover_bindings(schema, *manifest));
  KV_TRY(Dataset::open_field_indexes(*connector, manifest->registry, *cache, schema, recovered.bindings));
  CompatibilityLists compatible = schema::compatibility_lists(manifest->registry, recovered.bindings);

  auto ds =
      std::make_unique<Dataset>(std::move(connector), std::move(name), std::move(schema), recovered.timeline, address);
  // The view is filled in one edit, so cache, bindings, compatibility lists and metadata entries
  // go in together. The cache is the one the Manifest was loaded through, so the handle goes on
  // with what opening put there.
  ViewInstaller::edit(*ds, [&](DatasetView& v) {
    v.cache = std::move(cache);
    v.field_tracks = std::move(recovered.bindings);
    v.compatible_with = std::move(compatible);
    meta::fill_entries(v, manifest->registry);
  });
  // Runs after the view is filled. If it fails, the unique_ptr destroys the half-opened handle and
  // the caller receives the error alone.
  KV_TRY(ds->refresh_current_manifest(address, manifest));
  return ds;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<void, DatasetError> Dataset::open_field_indexes(Connector& connector, RegistryView registry, ObjectCache& cache,
                                                       const Schema& schema, const FieldTrackMap& bindings) {
  // Bundles what a field kind's handler may need, so that each handler takes the same two
  // arguments whichever parts it uses. Fields are checked in Schema order and the first failure
  // ends the open.
  const kinds::OpenCheck open{connector, registry, cache, schema, bindings};
  for (const SchemaField& field : schema.fields()) KV_TRY(kinds::handler_for(field.kind).check_at_open(open, field));
  return {};
}

// Goes from name to Ref, from Ref to the session's current Manifest address, and from there to the
// Manifest and its Schema; assemble then does the part shared with open_by_manifest. Every refusal
// happens before a Dataset exists.
Result<std::unique_ptr<Dataset>, DatasetError> Dataset::open(std::string name, std::optional<Schema> supplied,
                                                             ConnectorHandle connector) {
  if (name.empty()) return std::unexpected(DatasetError::config("dataset name must not be empty"));
  // The name becomes the store path every writer of the handle reads and
  // swaps; nothing is read under a name that is not a Ref name.
  const std::optional<DatasetName> typed = dataset_name::parse(name);
  if (!typed) return std::unexpected(open_check::invalid_ref_name(name));

  // One cache serves both the session that loads the Manifest and the handle built later. It is
  // passed by shared_ptr here and moved only in the final call.
  auto cache = std::make_shared<ObjectCache>(kDefaultCacheCapacity);
  auto opened = dataset_name::open(connector, *typed, cache);
  if (!opened) {
    // A missing Ref is the caller's to settle, so it becomes a Config error that names create;
    // other open errors are reported as Connector with their cause kept.
    if (opened.error().kind() == OpenError::Kind::RefNotFound) {
      return std::unexpected(DatasetError::config(text::cat("dataset ", echo_quoted(name), " not found — call create first")));
    }
    return std::unexpected(DatasetError::connector("open ref: ", opened.error()));
  }
  const std::optional<Multihash> address = opened->session->current_manifest();
  // The address is dereferenced from here on, and it also becomes the address the handle is opened
  // at, so a session without one cannot go further.
  if (!address) return std::unexpected(DatasetError::protocol("open left the session unanchored"));
  auto manifest = Session::load_manifest(*opened->session, *address);
  if (!manifest) {
    return std::unexpected(
        DatasetError::connector(text::cat("fetch decoded manifest ", address->to_base32(), ": "), manifest.error()));
  }

  // An entry that is present but does not decode ends the open here, even when the caller supplied
  // a Schema; the supplied one stands in only for an absent entry.
  std::optional<Schema> persisted = KV_TRY(meta::persisted_schema(**manifest));
  Schema schema;
  // Four cases: both present must agree, either one alone is taken, and neither is an error. For
  // example, a supplied Schema that marks a field required where the persisted one does not is
  // refused rather than merged.
  if (persisted && supplied) {
    if (!schemas_agree(*persisted, *supplied)) {
      return std::unexpected(DatasetError::schema(
          "supplied Schema disagrees with the one persisted in the Manifest — re-open with kl.Dataset.open_inferred "
          "or fix your Schema"));
    }
    // schemas_agree has matched names, required flags, kinds and embedding specs, so the caller's
    // object can serve in place of the persisted one.
    schema = std::move(*supplied);
  } else if (persisted) {
    schema = std::move(*persisted);
  } else if (supplied) {
    schema = std::move(*supplied);
  } else {
    return std::unexpected(DatasetError::schema(
        "Manifest has no persisted Schema and none was supplied. Pass an explicit Schema to Dataset::open, or use a "
        "Manifest created with a kelvora-dataset/0.1+ writer."));
  }
  return assemble(std::move(connector), *typed, std::move(schema), *address, std::move(*manifest), std::move(cache));
}

// Opens a fixed Manifest without looking up a Ref, so there is no name to validate and the address
// itself stands as the DatasetName. The Session is local and serves just this load; the cache
// outlives it through the shared_ptr.
Result<std::unique_ptr<Dataset>, DatasetError> Dataset::open_by_manifest(const Multihash& address,
                                                                         ConnectorHandle connector) {
  auto cache = std::make_shared<ObjectCache>(kDefaultCacheCapacity);
  Session session(connector, cache);
  auto manifest = Session::load_manifest(session, address);
  if (!manifest) {
    return std::unexpected(
        DatasetError::protocol(text::cat("open manifest ", address.to_base32(), ": "), manifest.error()));
  }
  std::optional<Schema> persisted = KV_TRY(meta::persisted_schema(**manifest));
  // No Schema can be supplied on this path, so an absent one is final here, unlike in
  // Dataset::open.
  if (!persisted)
    return std::unexpected(DatasetError::schema("Manifest has no persisted Schema — cannot open by hash"));
  return assemble(std::move(connector), ManifestAddress{address}, std::move(*persisted), address, std::move(*manifest),
                  std::move(cache));
}

Result<std::unique_ptr<Dataset>, DatasetError> Dataset::open_inferred(std::string name, ConnectorHandle connector) {
  // Checked before open is called, so a name refused here gets the Ref name message even where
  // open would have worded it differently. Passing nullopt then makes the persisted Schema the
  // sole source.
  if (!ref_name::validate(name)) return std::unexpected(open_check::invalid_ref_name(name));
  return open(std::move(name), std::nullopt, std::move(connector));
}

// ---------------------------------------------------------------------------

namespace meta {

Result<std::optional<Schema>, DatasetError> persisted_schema(const Manifest& manifest) {
  const CborValue* value = first_entry(manifest.registry, "schema");
  // An absent entry is a success that holds no Schema, which leaves each open to decide whether
  // that is an error.
  if (value == nullptr) return std::nullopt;
  auto decoded = Schema::decode(*value);
  if (!decoded) return std::unexpected(DatasetError::schema("decode persisted schema: ", std::move(decoded.error())));
  return std::optional<Schema>(std::move(*decoded));
}

std::vector<std::pair<std::string, CborValue>> namespaced_entries(RegistryView entries) {
  // Keys past the prefix that are kept out of the general list. The match is on the whole
  // remainder, so "kelvora.schema" is skipped while "kelvora.schema.x" is kept.
  static constexpr std::string_view kOwnReaders[] = {"schema", "tombstones", "reencode_state", "entity_keys"};
  std::vector<std::pair<std::string, CborValue>> out;
  std::unordered_set<std::string> seen;
  for (const auto& [key, value] : entries) {
    const bool legacy = key.starts_with("tessal.");
    if (!legacy && !key.starts_with("kelvora.")) continue;
    const std::string_view rest = unqualified(key);
    bool reserved = false;
    for (std::string_view word : kOwnReaders) reserved = reserved || rest == word;
    if (reserved) continue;
    // Both spellings are brought to one form before the duplicate test. With "tessal.notes" stored
    // ahead of "kelvora.notes", the first is kept as "kelvora.notes" and the second, now equal to
    // it, is dropped.
    std::string canonical = legacy ? text::cat("kelvora.", rest) : key;
    // insert takes its own copy of the key, so moving canonical into the result afterwards leaves
    // the set intact.
    if (seen.insert(canonical).second) out.emplace_back(std::move(canonical), value);
  }
  return out;
}

// Returns a copy, not the pointer into the registry, so the result does not depend on the Manifest
// staying alive.
std::optional<CborValue> tombstones_entry(RegistryView entries) {
  const CborValue* v = first_entry(entries, "tombstones");
  return v != nullptr ? std::optional<CborValue>(*v) : std::nullopt;
}

std::optional<CborValue> reencode_state_entry(RegistryView entries) {
  const CborValue* v = first_entry(entries, "reencode_state");
  return v != nullptr ? std::optional<CborValue>(*v) : std::nullopt;
}

// Assigns all three entries, including empty results, so nothing from an earlier Manifest remains
// when a view is filled again.
void fill_entries(DatasetView& view, RegistryView entries) {
  view.meta_entries = namespaced_entries(entries);
  view.tombstones_entry = tombstones_entry(entries);
  view.reencode_state_entry = reencode_state_entry(entries);
}

}  // namespace meta
}  // namespace kelvora
