// GraphIndex objects (stored under graph-index/<hash>): the description of
// one Vamana proximity graph over an embedding field — algorithm, metric and
// dimension, build parameters, how nodes are cut into GraphPages and how each
// node's vector is stored. Incremental ("Fresh") graphs also name the raw
// graph their lineage started from; router graphs carry a small graph over
// shards. The record, its canonical CBOR codec and its checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

inline constexpr std::string_view kVamanaCosineAlgorithm = "kelvora.vamana-cosine";
inline constexpr std::string_view kFreshVamanaCosineAlgorithm = "kelvora.fresh-vamana-cosine";
inline constexpr std::string_view kFreshVamanaParamsForm = "fresh-vamana-params-v1";

struct GraphIndexErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, FieldType, IntegerOutOfRange, UnsupportedParamsVersion,
                      VersionSpecMismatch, Multihash);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // MissingField("dim"), FieldType("params"): the field named.
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  // UnsupportedParamsVersion(6): the version read.
  KELVORA_ERROR_KIND_TUPLE(UnsupportedParamsVersion, (uint32_t, version, 0));
  // Multihash(WrongLength { … })
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  using Fields = std::variant<std::monostate, Cbor, MissingField, FieldType, UnsupportedParamsVersion, Multihash>;
};

class GraphIndexError : public ErrorFamily<GraphIndexError, GraphIndexErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static GraphIndexError cbor(CanonicalCborError e);
  static GraphIndexError not_a_map();
  static GraphIndexError non_string_key();
  static GraphIndexError missing_field(std::string field);
  static GraphIndexError field_type(std::string field);
  static GraphIndexError integer_out_of_range();
  static GraphIndexError unsupported_params_version(uint32_t v);
  static GraphIndexError version_spec_mismatch();
  static GraphIndexError multihash(MultihashError e);

  std::string display() const;
  KELVORA_ERROR_FAMILY(GraphIndexError);
};

struct VamanaParams {
  // 1 raw, 2 raw bound to an EmbeddingSpec, 3 and 4 compressed, 5 router.
  uint32_t version = 1;
  float alpha = 1.2f;
  std::array<uint8_t, 32> build_seed{};
  uint32_t l_build = 100;
  uint32_t l_search = 100;
  uint32_t build_passes = 2;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VamanaParams&, const VamanaParams&) = default;
};

struct FreshVamanaParams {
  // The parameters of the raw graph the lineage started from.
  VamanaParams base;
  // Address of that raw GraphIndex.
  Multihash lineage_root;
  uint64_t consolidation_threshold_appends = 0;
  uint64_t consolidation_threshold_seconds = 0;

  KELVORA_DEBUG_STRUCT(FreshVamanaParams, base, lineage_root, consolidation_threshold_appends,
                       consolidation_threshold_seconds);
};

// Parameters by algorithm; an algorithm this codec does not know keeps its
// params value as read (Opaque) and writes it back unchanged.
class GraphIndexParams {
 public:
  enum class Form { Vamana, FreshVamana, Opaque };

  GraphIndexParams(VamanaParams p) : v_(p) {}                  // NOLINT(google-explicit-constructor)
  GraphIndexParams(FreshVamanaParams p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  static GraphIndexParams opaque(CborValue value) { return GraphIndexParams(std::move(value)); }

  Form form() const { return static_cast<Form>(v_.index()); }
  const VamanaParams* vamana() const { return std::get_if<0>(&v_); }
  VamanaParams* vamana() { return std::get_if<0>(&v_); }
  const FreshVamanaParams* fresh() const { return std::get_if<1>(&v_); }
  const CborValue* opaque() const { return std::get_if<2>(&v_); }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const GraphIndexParams&, const GraphIndexParams&) = default;

 private:
  explicit GraphIndexParams(CborValue v) : v_(std::in_place_index<2>, std::move(v)) {}
  std::variant<VamanaParams, FreshVamanaParams, CborValue> v_;
};

struct VectorLayout {
  // Size of one node's vector record in a GraphPage (4 × dim for raw f32).
  uint32_t record_bytes = 0;
  // The VectorCompressor whose codes the records hold.
  std::optional<Multihash> compressor_hash;

  KELVORA_DEBUG_STRUCT(VectorLayout, record_bytes, compressor_hash);
};

struct GraphLayout {
  // Maximum out-degree (`R` on the wire).
  uint32_t r = 0;
  uint32_t page_node_count = 0;
  uint32_t page_bytes_target = 0;
  uint32_t entry_point = 0;
  uint32_t node_count = 0;
  VectorLayout vector_layout;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const GraphLayout&, const GraphLayout&) = default;
};

struct RoutingShard {
  std::string id;
  Multihash manifest;
  // dim values of unit norm.
  std::vector<float> vector;
  // Out-edges in the router graph: indexes into the shard list.
  std::vector<uint32_t> neighbors;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RoutingShard&, const RoutingShard&) = default;
};

struct ShardRouting {
  std::string field;
  Multihash schema;
  uint32_t fanout = 0;
  std::vector<RoutingShard> shards;

  KELVORA_DEBUG_STRUCT(ShardRouting, field, schema, fanout, shards);
};

struct GraphIndex {
  // Kept exactly as written; forms are chosen by algorithm_name_eq.
  std::string algorithm;
  uint32_t dim = 0;
  std::string metric;
  GraphIndexParams params;
  GraphLayout graph_layout;
  std::optional<Multihash> embedding_spec_id;
  std::optional<ShardRouting> shard_routing;

  // The canonical bytes the object is stored (and addressed) as.
  Result<std::vector<uint8_t>, GraphIndexError> to_cbor() const;
  static Result<GraphIndex, GraphIndexError> decode(ByteView bytes);
  // Multihash of the to_cbor bytes.
  Result<Multihash, GraphIndexError> object_hash() const;

  // The router-shape check (FieldType "shard_routing").
  Result<void, GraphIndexError> check_shard_routing() const;
  // The Fresh-record check (FieldType "fresh-vamana-params-v1").
  Result<void, GraphIndexError> check_fresh() const;
  // Whether this Fresh record continues the raw record `base`.
  Result<void, GraphIndexError> check_fresh_base(const GraphIndex& base) const;

  KELVORA_DEBUG_STRUCT(GraphIndex, algorithm, dim, metric, params, graph_layout, embedding_spec_id, shard_routing);
};

}  // namespace kelvora
