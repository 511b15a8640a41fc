/*
 * Checks an embedding field's declarations against each other and then against the index objects
 * they name, returning the first disagreement as an error. The entry point settles the modality
 * tag, compares it with the schema, decodes the registry entry bound to that tag, and hands the
 * entry to the graph or the spatial check. Those two load objects by content address and compare
 * their dimension, algorithm, compressor and embedding identity with the field. SpatialIndex and
 * VectorCompressor objects of the spatial path go through the shared ObjectCache, while the graph
 * path reads its objects from the connector each time.
 */
#include "dataset/kinds/embedding/open_check.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/text_cat.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/cache.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {
namespace {

constexpr uint64_t kMaxRawGraphDim = 1073741824;  // 2^30: 4 × dim must fit 32 bits

// Spells out a missing value, so that an error message can tell it from an explicit number.
std::string optional_decimal(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "absent"; }

// Two absent addresses agree, and an absent one never agrees with a present one. Presence is
// compared first, so b is dereferenced only when both hold a value.
bool optional_address_agrees(const std::optional<Multihash>& a, const std::optional<Multihash>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The object `address` at `path` for `field`, decoded and then checked
// against its address. `label` names it in the GET and decode errors,
// `kind` in the hash mismatch.
template <class T>
Result<object_read::Decoded<T>, DatasetError> fetch_decoded(Connector& connector, const std::string& path,
                                                            const Multihash& address, std::string_view field,
                                                            std::string_view label, std::string_view kind) {
  // The address goes into the read itself, so the caller gets a value only if decoding and the
  // hash check both succeeded.
  auto got = object_read::get_decoded(connector, path, address, ReadPolicy{label},
                                      [](ByteView bytes) { return T::decode(bytes); });
  if (got) return std::move(*got);
  // The error is a variant: alternative 1 is a decode failure, alternative 0 a failed read. The
  // std::get below relies on there being no third case.
  if (const auto* decode = std::get_if<1>(&got.error())) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), ": decode ", label, ": "), *decode));
  }
  const ObjectReadError& read = std::get<0>(got.error());
  // A read error that carries no connector error is reported as a content hash mismatch, so store
  // failures and wrong bytes stay distinguishable to the caller.
  if (const ConnectorError* e = read.connector()) {
    return std::unexpected(DatasetError::connector(
        text::cat("field ", echo_quoted(field), ": GET ", label, " `", address.to_base32(), "`: "), *e));
  }
  return std::unexpected(DatasetError::protocol(text::cat(kind, " content hash mismatch")));
}

// The object at `path`, checked against `address` before anything reads it:
// a store failure is `failed(cause)`, other bytes Protocol `mismatch`.
template <class Failed>
Result<Bytes, DatasetError> get_checked(Connector& connector, const std::string& path, const Multihash& address,
                                        std::string_view label, Failed&& failed, std::string_view mismatch) {
  auto got = object_read::get(connector, path, address, ReadPolicy{label});
  if (got) return std::move(*got);
  // The caller builds the error for a store failure, because a graph compressor reports it as a
  // connector error and a Fresh lineage root as a protocol error.
  if (const ConnectorError* e = got.error().connector()) return std::unexpected(failed(*e));
  return std::unexpected(DatasetError::protocol(std::string(mismatch)));
}

// Walks the registry's SpatialIndex list in order and stops at the first object that fails to load
// or match, then checks the compressor. An empty list goes straight to the compressor.
Result<void, DatasetError> open_spatial_indexes(Connector& connector, ObjectCache& cache, const Schema& schema,
                                                const SchemaField& field, const FieldKind::Embedding& emb,
                                                const RegistryEntry& entry) {
  const bool l2 = emb.algorithm == kLshL2Algorithm;
  for (size_t i = 0; i < entry.spatial_index.size(); ++i) {
    const Multihash& address = entry.spatial_index[i];
    // A cache hit skips the fetch but not the comparisons below. The cache is keyed by address
    // alone, so an object loaded for one field may still be wrong for another that declares a
    // different dimension or metric.
    std::shared_ptr<const SpatialIndex> index = cache.get<SpatialIndex>(address);
    if (!index) {
      object_read::Decoded<SpatialIndex> fetched =
          KV_TRY(fetch_decoded<SpatialIndex>(connector, ObjectKey::spatial_index(address).to_path(), address,
                                             field.name, text::cat("SpatialIndex[", i, "]"), "SpatialIndex"));
      index = cache.insert<SpatialIndex>(address, std::move(fetched.value), fetched.size);
    }
    // The expected metric follows from the schema's algorithm: the L2 LSH algorithm needs "l2",
    // and any other needs "cosine".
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
    // The index also records which embedding spec it was built for; this compares it with the
    // schema's spec for the field, since equal dimensions alone do not show that vectors come from
    // the same embedding.
    KV_TRY(embedding_identity::check(schema.embed_specs(), field.name, index->embedding_spec_id, "open SpatialIndex"));
  }
  // Without a registry compressor there is nothing more to load, and the field passes here.
  if (!entry.vector_compressor) return {};
  const Multihash& c = *entry.vector_compressor;
  // Compared before the fetch, so a registry entry that names a different compressor than the
  // schema fails without a read.
  if (emb.compressor && *emb.compressor != c) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: registry vector_compressor `", c.to_base32(),
                                         "` != schema compressor `", emb.compressor->to_base32(), "`")));
  }
  std::shared_ptr<const VectorCompressor> compressor = cache.get<VectorCompressor>(c);
  if (!compressor) {
    object_read::Decoded<VectorCompressor> fetched = KV_TRY(fetch_decoded<VectorCompressor>(
        connector, ObjectKey::vector_compressor(c).to_path(), c, field.name, "VectorCompressor", "VectorCompressor"));
    compressor = cache.insert<VectorCompressor>(c, std::move(fetched.value), fetched.size);
  }
  // Runs for cached and freshly fetched compressors alike, for the same reason as the index checks
  // above.
  if (compressor->dim != emb.dim) {
    return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: VectorCompressor dim ",
                                                            compressor->dim, " != schema dim ", emb.dim,
                                                            " (spec/0010 §3.3.2) — reject malformed Manifest")));
  }
  return {};
}

// Requires entry.graph_index to be set, as it is dereferenced at once; the caller branches on it.
// Object bindings are settled first, then the record size and the parameter version, because the
// layout and rerank check needs both.
Result<void, DatasetError> open_graph_index(Connector& connector, const Schema& schema, const SchemaField& field,
                                            const FieldKind::Embedding& emb, const RegistryEntry& entry) {
  const Multihash& g = *entry.graph_index;
  const object_read::Decoded<GraphIndex> fetched = KV_TRY(fetch_decoded<GraphIndex>(
      connector, ObjectKey::graph_index(g).to_path(), g, field.name, "GraphIndex", "GraphIndex"));
  const GraphIndex& graph = fetched.value;
  const VectorLayout& layout = graph.graph_layout.vector_layout;

  // Registry, graph layout and schema must all name the same compressor, or all name none.
  // Comparing the first two with the schema's value is enough to make the three equal.
  if (!optional_address_agrees(entry.vector_compressor, emb.compressor) ||
      !optional_address_agrees(layout.compressor_hash, emb.compressor)) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field `", field.name, "`: graph compressor binding mismatch")));
  }

  // The size one stored vector must have in the graph: the compressor's code size, or four bytes
  // per component for raw floats. A raw field with dim 768 gives 3072.
  uint64_t record_bytes = 0;
  if (emb.compressor) {
    const Multihash& k = *emb.compressor;
    const Bytes cbytes = KV_TRY(get_checked(
        connector, ObjectKey::vector_compressor(k).to_path(), k, "graph compressor",
        [](const ConnectorError& e) { return DatasetError::connector(e); }, "graph compressor content hash mismatch"));
    auto compressor = VectorCompressor::decode(cbytes.view());
    if (!compressor) return std::unexpected(DatasetError::protocol(compressor.error()));
    // A zero code size is refused here, since it would otherwise be accepted by a layout that also
    // declares zero-byte records.
    if (compressor->dim != emb.dim || compressor->metric != "cosine" || compressor->code_bytes == 0) {
      return std::unexpected(DatasetError::protocol("graph compressor dimension/metric mismatch"));
    }
    record_bytes = compressor->code_bytes;
  } else {
    // The bound itself is excluded: 2^30 components take 2^32 bytes, one more than 32 bits can
    // hold.
    if (emb.dim >= kMaxRawGraphDim) return std::unexpected(DatasetError::protocol("graph dimension overflow"));
    record_bytes = 4 * static_cast<uint64_t>(emb.dim);
  }

  // Stays 0 when the parameters are of neither kind below, which puts the graph under the rule for
  // versions up to 2.
  uint32_t version = 0;
  if (const VamanaParams* vamana = graph.params.vamana()) {
    version = vamana->version;
  } else if (const FreshVamanaParams* fresh = graph.params.fresh()) {
    // A Fresh graph takes its version from the base parameters it carries, but those count only
    // after its lineage root has been fetched, hash-checked, decoded and accepted by
    // check_fresh_base.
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

  // Up to version 2 the field must not declare rerank. Above that a compressor is required and
  // rerank must be true exactly for version 4: version 3 with a compressor passes with rerank
  // false, version 4 only with rerank true.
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
  // Node numbers run from 0 to node_count - 1. An empty graph fails too, since even entry point 0
  // is not below 0.
  if (graph.graph_layout.entry_point >= graph.graph_layout.node_count) {
    return std::unexpected(DatasetError::protocol(text::cat("field `", field.name, "`: GraphIndex entry_point ",
                                                            graph.graph_layout.entry_point, " >= node_count ",
                                                            graph.graph_layout.node_count, " (spec/0013 §3.4)")));
  }
  return embedding_identity::check_bound(schema.embed_specs(), field.name, graph.embedding_spec_id, "open GraphIndex");
}

}  // namespace

namespace open_check {

// Declaration checks come before object loads, so a field whose schema, tag and registry entry
// disagree fails without fetching an index object.
Result<void, DatasetError> embedding_field(Connector& connector, RegistryView registry, ObjectCache& cache,
                                           const Schema& schema, const SchemaField& field,
                                           const FieldKind::Embedding& emb, const FieldTrackMap& bindings) {
  const EmbeddingSpec* spec = schema.embed_spec(field.name);
  const auto bound = bindings.find(field.name);
  // A field with no Track bound yet has no stored modality, so its tag is rebuilt from the schema:
  // dimension, bucket cap, algorithm and spec id. The registry lookup below then uses that tag as
  // its key.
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
  // Stays empty when the tag has no such parameter, and no default is filled in, because the
  // comparison further down treats absent and explicit as different.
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
  // The metric parameter and the L2 algorithm must occur together. With the parameter, its value
  // must be "l2", there may be no compressor or rerank, and lsh_bits must be absent or 64. Without
  // it, any algorithm but L2 passes, so a tag that spells out "cosine" is refused.
  const bool metric_ok =
      metric ? (l2 && *metric == "l2" && !emb.compressor && !emb.rerank && (!emb.lsh_bits || *emb.lsh_bits == 64))
             : !l2;
  if (!metric_ok) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "`: metric/storage binding mismatch or unsupported L2 compression/rerank")));
  }
  // Comparing the optionals covers both presence and value: absent equals absent, while absent
  // against any number is a mismatch.
  if (emb.bucket_max_bytes != stored_cap) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "field `", field.name, "`: Schema declares bucket_max_bytes=", optional_decimal(emb.bucket_max_bytes),
        " but its stored modality `", modality, "` declares ", optional_decimal(stored_cap),
        "; the two must agree exactly, and an absent parameter is not the same declaration as an explicit default "
        "(0007 §6.4)")));
  }

  auto entry = RegistryEntry::decode(registry, modality);
  if (!entry) {
    // An ambiguous lookup ends the check with success: there is no single entry to compare, so the
    // spec, algorithm and object checks below do not run for this field.
    if (entry.error().kind() == RegistryLookupError::Kind::AmbiguousBindings) return {};
    return std::unexpected(DatasetError::protocol(
        text::cat("field `", field.name, "` (modality `", modality, "`): missing/invalid registry binding: "),
        entry.error()));
  }
  // Both sides must hold equal specs or both must hold none; a spec present on one side alone is a
  // disagreement.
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
  // A graph index in the entry decides the path, so any SpatialIndex addresses beside it are not
  // opened here.
  if (entry->graph_index) return open_graph_index(connector, schema, field, emb, *entry);
  return open_spatial_indexes(connector, cache, schema, field, emb, *entry);
}

}  // namespace open_check
}  // namespace kelvora
