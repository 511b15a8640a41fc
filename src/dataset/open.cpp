// Opening a dataset by Ref name or by Manifest address, the verification of
// every field's index objects against the Schema, and the metadata readers.
#include "dataset/open.h"

#include "core/echo.h"
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "connector/object_read.h"
#include "protocol/verified_read.h"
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

constexpr uint64_t kMaxRawGraphDim = 1073741824;  // 2^30: 4 × dim must fit 32 bits

// The part of a registry key after its first "."; the whole key without one.
std::string_view unqualified(std::string_view key) {
  const size_t dot = key.find('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

const CborValue* first_entry(RegistryView entries, std::string_view word) {
  for (const auto& [key, value] : entries) {
    if (unqualified(key) == word) return &value;
  }
  return nullptr;
}

std::string optional_decimal(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "absent"; }

// ---------------------------------------------------------------------------
// Typed-array fields

Result<void, TypedArrayError> check_registered_projection(const TypedArrayDeclaration& declared,
                                                          std::string_view modality) {
  if (declared.dense() != nullptr) return declared.check_modality(modality);
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(TypedArrayError::invalid_modality());
  const auto track_kind = tag->track_kind();
  const auto object_kind = tag->object_kind();
  if (!track_kind || !object_kind) return std::unexpected(TypedArrayError::invalid_kind_storage());
  const ModalityTag projected = KV_TRY(declared.modality_tag(*track_kind, *object_kind));
  if (projected.text() != modality) return std::unexpected(TypedArrayError::projection_mismatch());
  return {};
}

}  // namespace

namespace open_check {

DatasetError invalid_ref_name(std::string_view name) {
  return DatasetError::config(text::cat(
      "ref name ", echo_quoted(name),
      " is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 chars (spec/0002 §10)"));
}

Result<void, DatasetError> array_field(RegistryView registry, const SchemaField& field, const ArrayFieldKind& kind,
                                       const FieldTrackMap& bindings) {
  auto own = kind.item_type().modality_tag(kind.track_kind(), kind.object_kind());
  if (!own) return std::unexpected(DatasetError::protocol(text::cat("array field `", field.name, "`: "), own.error()));
  const auto bound = bindings.find(field.name);
  const std::string modality = bound != bindings.end() ? bound->second.modality.text() : own->to_string();

  auto registered = TypedArrayDeclaration::from_registry(registry, modality);
  Result<void, TypedArrayError> checked = registered
                                              ? check_registered_projection(*registered, modality)
                                              : Result<void, TypedArrayError>(std::unexpected(registered.error()));
  if (!checked) {
    return std::unexpected(DatasetError::protocol(text::cat("array field `", field.name, "`: "), checked.error()));
  }
  if (!(*registered == kind.item_type()) || own->text() != modality) {
    return std::unexpected(
        DatasetError::protocol(text::cat("array field `", field.name, "` Schema/registry/Track identity mismatch")));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Embedding fields

}  // namespace open_check

namespace {

bool optional_address_agrees(const std::optional<Multihash>& a, const std::optional<Multihash>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

Result<Bytes, DatasetError> get_whole(Connector& connector, const std::string& path, std::string_view prefix) {
  auto got = connector.get(path, std::nullopt);
  if (!got) return std::unexpected(DatasetError::connector(text::cat(prefix), got.error()));
  return std::move(got->bytes);
}

// The bytes of `got` must hash to `address`.
bool hashes_to(const Bytes& bytes, const Multihash& address) {
  return verified_read::check(bytes.view(), address).has_value();
}

// A registry object read whole and decoded, with its stored size.
template <class T>
struct Fetched {
  T value;
  size_t size = 0;
};

// The object `address` at `path` for `field`, decoded and then checked
// against its address. `label` names it in the GET and decode errors,
// `kind` in the hash mismatch.
template <class T>
Result<Fetched<T>, DatasetError> fetch_decoded(Connector& connector, const std::string& path, const Multihash& address,
                                               std::string_view field, std::string_view label, std::string_view kind) {
  const Bytes bytes = KV_TRY(
      get_whole(connector, path, text::cat("field ", echo_quoted(field), ": GET ", label, " `", address.to_base32(), "`: ")));
  auto decoded = T::decode(bytes.view());
  if (!decoded) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), ": decode ", label, ": "), decoded.error()));
  }
  if (!hashes_to(bytes, address))
    return std::unexpected(DatasetError::protocol(text::cat(kind, " content hash mismatch")));
  return Fetched<T>{std::move(*decoded), bytes.size()};
}

// The object at `path`, checked against `address` before anything reads it:
// a store failure is `failed(cause)`, other bytes Protocol `mismatch`.
template <class Failed>
Result<Bytes, DatasetError> get_checked(Connector& connector, const std::string& path, const Multihash& address,
                                        std::string_view label, Failed&& failed, std::string_view mismatch) {
  auto got = verified_read::get(connector, path, address, ReadPolicy{label});
  if (got) return std::move(*got);
  if (const ConnectorError* e = got.error().connector()) return std::unexpected(failed(*e));
  return std::unexpected(DatasetError::protocol(std::string(mismatch)));
}

Result<void, DatasetError> open_spatial_indexes(Connector& connector, ObjectCache& cache, const Schema& schema,
                                                const SchemaField& field, const FieldKind::Embedding& emb,
                                                const RegistryEntry& entry) {
  const bool l2 = emb.algorithm == kLshL2Algorithm;
  for (size_t i = 0; i < entry.spatial_index.size(); ++i) {
    const Multihash& address = entry.spatial_index[i];
    std::shared_ptr<const SpatialIndex> index = cache.get<SpatialIndex>(address);
    if (!index) {
      Fetched<SpatialIndex> fetched =
          KV_TRY(fetch_decoded<SpatialIndex>(connector, ObjectKey::spatial_index(address).to_path(), address,
                                             field.name, text::cat("SpatialIndex[", i, "]"), "SpatialIndex"));
      index = cache.insert<SpatialIndex>(address, std::move(fetched.value), fetched.size);
    }
    if (index->metric != (l2 ? "l2" : "cosine")) {
      return std::unexpected(DatasetError::protocol("SpatialIndex content hash or metric mismatch"));
    }
    if (!algorithm_name_eq(index->algorithm, entry.algorithm)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("field `", field.name, "`: SpatialIndex[", i, "] algorithm `", index->algorithm, "` != registry `",
                    entry.algorithm, "` (spec/0004 §3.3.1) — reject malformed Manifest")));
    }
    if (index->dim != emb.dim) {
      return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: SpatialIndex[", i, "] dim ",
                                                              index->dim, " != schema dim ", emb.dim,
                                                              " (spec/0004 §3.3.1) — reject malformed Manifest")));
    }
    KV_TRY(embedding_identity::check(schema.embed_specs(), field.name, index->embedding_spec_id, "open SpatialIndex"));
  }
  if (!entry.vector_compressor) return {};
  const Multihash& c = *entry.vector_compressor;
  if (emb.compressor && *emb.compressor != c) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: registry vector_compressor `", c.to_base32(),
                                         "` != schema compressor `", emb.compressor->to_base32(), "`")));
  }
  std::shared_ptr<const VectorCompressor> compressor = cache.get<VectorCompressor>(c);
  if (!compressor) {
    Fetched<VectorCompressor> fetched = KV_TRY(fetch_decoded<VectorCompressor>(
        connector, ObjectKey::vector_compressor(c).to_path(), c, field.name, "VectorCompressor", "VectorCompressor"));
    compressor = cache.insert<VectorCompressor>(c, std::move(fetched.value), fetched.size);
  }
  if (compressor->dim != emb.dim) {
    return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: VectorCompressor dim ",
                                                            compressor->dim, " != schema dim ", emb.dim,
                                                            " (spec/0010 §3.3.2) — reject malformed Manifest")));
  }
  return {};
}

Result<void, DatasetError> open_graph_index(Connector& connector, const Schema& schema, const SchemaField& field,
                                            const FieldKind::Embedding& emb, const RegistryEntry& entry) {
  const Multihash& g = *entry.graph_index;
  const Fetched<GraphIndex> fetched = KV_TRY(fetch_decoded<GraphIndex>(connector, ObjectKey::graph_index(g).to_path(),
                                                                       g, field.name, "GraphIndex", "GraphIndex"));
  const GraphIndex& graph = fetched.value;
  const VectorLayout& layout = graph.graph_layout.vector_layout;

  if (!optional_address_agrees(entry.vector_compressor, emb.compressor) ||
      !optional_address_agrees(layout.compressor_hash, emb.compressor)) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: graph compressor binding mismatch")));
  }

  uint64_t record_bytes = 0;
  if (emb.compressor) {
    const Multihash& k = *emb.compressor;
    const Bytes cbytes = KV_TRY(get_checked(
        connector, ObjectKey::vector_compressor(k).to_path(), k, "graph compressor",
        [](const ConnectorError& e) { return DatasetError::connector(e); }, "graph compressor content hash mismatch"));
    auto compressor = VectorCompressor::decode(cbytes.view());
    if (!compressor) return std::unexpected(DatasetError::protocol(compressor.error()));
    if (compressor->dim != emb.dim || compressor->metric != "cosine" || compressor->code_bytes == 0) {
      return std::unexpected(DatasetError::protocol("graph compressor dimension/metric mismatch"));
    }
    record_bytes = compressor->code_bytes;
  } else {
    if (emb.dim >= kMaxRawGraphDim) return std::unexpected(DatasetError::protocol("graph dimension overflow"));
    record_bytes = 4 * static_cast<uint64_t>(emb.dim);
  }

  uint32_t version = 0;
  if (const VamanaParams* vamana = graph.params.vamana()) {
    version = vamana->version;
  } else if (const FreshVamanaParams* fresh = graph.params.fresh()) {
    const Bytes root = KV_TRY(get_checked(
        connector, ObjectKey::graph_index(fresh->lineage_root).to_path(), fresh->lineage_root, "Fresh lineage root",
        [](const ConnectorError& e) { return DatasetError::protocol("Fresh lineage root unavailable: ", e); },
        "Fresh lineage root hash mismatch"));
    auto base = GraphIndex::decode(root.view());
    if (!base) return std::unexpected(DatasetError::protocol(base.error()));
    if (auto ok = graph.check_fresh_base(*base); !ok) {
      return std::unexpected(DatasetError::protocol(ok.error()));
    }
    version = fresh->base.version;
  }

  const bool rerank_ok = version <= 2 ? !emb.rerank : (emb.compressor.has_value() && emb.rerank == (version == 4));
  if (layout.record_bytes != record_bytes || graph.graph_layout.page_node_count == 0 || !rerank_ok) {
    return std::unexpected(DatasetError::protocol("graph layout/rerank declaration mismatch"));
  }
  if (!algorithm_name_eq(graph.algorithm, entry.algorithm)) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: GraphIndex algorithm `", graph.algorithm,
                                         "` != registry `", entry.algorithm, "` (spec/0013 §3.4)")));
  }
  if (graph.dim != emb.dim) {
    return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: GraphIndex dim ", graph.dim,
                                                            " != schema dim ", emb.dim, " (spec/0013 §3.4)")));
  }
  if (graph.graph_layout.entry_point >= graph.graph_layout.node_count) {
    return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: GraphIndex entry_point ",
                                                            graph.graph_layout.entry_point, " >= node_count ",
                                                            graph.graph_layout.node_count, " (spec/0013 §3.4)")));
  }
  return embedding_identity::check_bound(schema.embed_specs(), field.name, graph.embedding_spec_id, "open GraphIndex");
}

}  // namespace

namespace open_check {

Result<void, DatasetError> embedding_field(Connector& connector, RegistryView registry, ObjectCache& cache,
                                           const Schema& schema, const SchemaField& field,
                                           const FieldKind::Embedding& emb, const FieldTrackMap& bindings) {
  const EmbeddingSpec* spec = schema.embed_spec(field.name);
  const auto bound = bindings.find(field.name);
  const BindingModality modality =
      bound != bindings.end() ? bound->second.modality
                              : BindingModality(modality::embedding_tag(
                                    emb.dim, std::nullopt, emb.bucket_max_bytes, emb.algorithm,
                                    spec != nullptr ? std::optional<Multihash>(spec->spec_id()) : std::nullopt));

  const auto& tag = modality.parsed();
  if (!tag) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "`: stored modality `", modality, "` does not parse: "), tag.error()));
  }
  std::optional<uint64_t> stored_cap;
  if (auto cap = tag->param("bucket_max_bytes")) {
    auto parsed = schema::parse_bucket_max_bytes(*cap);
    if (!parsed) {
      return std::unexpected(DatasetError::protocol(
          text::cat("field `", field.name, "`: stored modality `", modality, "`: "), std::move(parsed.error())));
    }
    stored_cap = *parsed;
  }
  const bool l2 = emb.algorithm == kLshL2Algorithm;
  const auto metric = tag->param("metric");
  const bool metric_ok =
      metric ? (l2 && *metric == "l2" && !emb.compressor && !emb.rerank && (!emb.lsh_bits || *emb.lsh_bits == 64))
             : !l2;
  if (!metric_ok) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "`: metric/storage binding mismatch or unsupported L2 compression/rerank")));
  }
  if (emb.bucket_max_bytes != stored_cap) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "field `", field.name, "`: Schema declares bucket_max_bytes=", optional_decimal(emb.bucket_max_bytes),
        " but its stored modality `", modality, "` declares ", optional_decimal(stored_cap),
        "; the two must agree exactly, and an absent parameter is not the same declaration as an explicit default "
        "(0007 §6.4)")));
  }

  auto entry = RegistryEntry::decode(registry, modality);
  if (!entry) {
    if (entry.error().kind() == RegistryLookupError::Kind::AmbiguousBindings) return {};
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "` (modality `", modality, "`): missing/invalid registry binding: "),
        entry.error()));
  }
  const bool spec_agrees = spec != nullptr ? (entry->embed_spec && entry->embed_spec->eq(*spec)) : !entry->embed_spec;
  if (!spec_agrees) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "`: persisted Schema and modality registry disagree about embed_spec")));
  }
  if (!algorithm_name_eq(entry->algorithm, emb.algorithm)) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: registry algorithm `", entry->algorithm,
                                         "` != schema algorithm `", emb.algorithm, "`")));
  }
  if (entry->graph_index) return open_graph_index(connector, schema, field, emb, *entry);
  return open_spatial_indexes(connector, cache, schema, field, emb, *entry);
}

// Same fields with the same parameters, and the same embedding spec per field.
}  // namespace open_check

namespace {

bool schemas_agree(const Schema& a, const Schema& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (auto ia = a.fields().begin(), ib = b.fields().begin(); ia != a.fields().end(); ++ia, ++ib) {
    if (ia->name != ib->name || ia->required != ib->required || !(ia->kind == ib->kind)) return false;
    const EmbeddingSpec* sa = a.embed_spec(ia->name);
    const EmbeddingSpec* sb = b.embed_spec(ib->name);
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
  RecoveredBindings recovered = KV_TRY(Dataset::recover_bindings(schema, *manifest));
  KV_TRY(Dataset::open_field_indexes(*connector, manifest->registry, *cache, schema, recovered.bindings));
  CompatibilityLists compatible = schema::compatibility_lists(manifest->registry, recovered.bindings);

  auto ds =
      std::make_unique<Dataset>(std::move(connector), std::move(name), std::move(schema), recovered.timeline, address);
  ViewInstaller::edit(*ds, [&](DatasetView& v) {
    v.cache = std::move(cache);
    v.field_tracks = std::move(recovered.bindings);
    v.compatible_with = std::move(compatible);
    meta::fill_entries(v, manifest->registry);
  });
  KV_TRY(ds->refresh_current_manifest(address, manifest));
  return ds;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<void, DatasetError> Dataset::open_field_indexes(Connector& connector, RegistryView registry, ObjectCache& cache,
                                                       const Schema& schema, const FieldTrackMap& bindings) {
  const kinds::OpenCheck open{connector, registry, cache, schema, bindings};
  for (const SchemaField& field : schema.fields()) KV_TRY(kinds::handler_for(field.kind).check_at_open(open, field));
  return {};
}

Result<std::unique_ptr<Dataset>, DatasetError> Dataset::open(std::string name, std::optional<Schema> supplied,
                                                             ConnectorHandle connector) {
  if (name.empty()) return std::unexpected(DatasetError::config("dataset name must not be empty"));
  // The name becomes the store path every writer of the handle reads and
  // swaps; nothing is read under a name that is not a Ref name.
  const std::optional<DatasetName> typed = dataset_name::parse(name);
  if (!typed) return std::unexpected(open_check::invalid_ref_name(name));

  auto cache = std::make_shared<ObjectCache>(kDefaultCacheCapacity);
  auto opened = dataset_name::open(connector, *typed, cache);
  if (!opened) {
    if (opened.error().kind() == OpenError::Kind::RefNotFound) {
      return std::unexpected(DatasetError::config(text::cat("dataset ", echo_quoted(name), " not found — call create first")));
    }
    return std::unexpected(DatasetError::connector("open ref: ", opened.error()));
  }
  const std::optional<Multihash> address = opened->session->current_manifest();
  if (!address) return std::unexpected(DatasetError::protocol("open left the session unanchored"));
  auto manifest = Session::load_manifest(*opened->session, *address);
  if (!manifest) {
    return std::unexpected(
        DatasetError::connector(text::cat("fetch decoded manifest ", address->to_base32(), ": "), manifest.error()));
  }

  std::optional<Schema> persisted = KV_TRY(meta::persisted_schema(**manifest));
  Schema schema;
  if (persisted && supplied) {
    if (!schemas_agree(*persisted, *supplied)) {
      return std::unexpected(DatasetError::schema(
          "supplied Schema disagrees with the one persisted in the Manifest — re-open with kl.Dataset.open_inferred "
          "or fix your Schema"));
    }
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
  if (!persisted)
    return std::unexpected(DatasetError::schema("Manifest has no persisted Schema — cannot open by hash"));
  return assemble(std::move(connector), ManifestAddress{address}, std::move(*persisted), address, std::move(*manifest),
                  std::move(cache));
}

Result<std::unique_ptr<Dataset>, DatasetError> Dataset::open_inferred(std::string name, ConnectorHandle connector) {
  if (!ref_name::validate(name)) return std::unexpected(open_check::invalid_ref_name(name));
  return open(std::move(name), std::nullopt, std::move(connector));
}

// ---------------------------------------------------------------------------

namespace meta {

Result<std::optional<Schema>, DatasetError> persisted_schema(const Manifest& manifest) {
  const CborValue* value = first_entry(manifest.registry, "schema");
  if (value == nullptr) return std::nullopt;
  auto decoded = Schema::decode(*value);
  if (!decoded) return std::unexpected(DatasetError::schema("decode persisted schema: ", std::move(decoded.error())));
  return std::optional<Schema>(std::move(*decoded));
}

std::vector<std::pair<std::string, CborValue>> namespaced_entries(RegistryView entries) {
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
    std::string canonical = legacy ? text::cat("kelvora.", rest) : key;
    if (seen.insert(canonical).second) out.emplace_back(std::move(canonical), value);
  }
  return out;
}

std::optional<CborValue> tombstones_entry(RegistryView entries) {
  const CborValue* v = first_entry(entries, "tombstones");
  return v != nullptr ? std::optional<CborValue>(*v) : std::nullopt;
}

std::optional<CborValue> reencode_state_entry(RegistryView entries) {
  const CborValue* v = first_entry(entries, "reencode_state");
  return v != nullptr ? std::optional<CborValue>(*v) : std::nullopt;
}

void fill_entries(DatasetView& view, RegistryView entries) {
  view.meta_entries = namespaced_entries(entries);
  view.tombstones_entry = tombstones_entry(entries);
  view.reencode_state_entry = reencode_state_entry(entries);
}

}  // namespace meta
}  // namespace kelvora
