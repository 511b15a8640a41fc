/*
 * Encodes a GraphIndex as canonical CBOR, hashes that encoding, and decodes it back while
 * enforcing the rules of each graph form. Decoding reads the top-level map first, picks the params
 * parser by algorithm name, parses the layout, and only then runs the checks that compare fields
 * with each other. Encoding runs those checks before it builds a value tree, so both directions
 * share check_version_rules, check_shard_routing and check_fresh. A separate check ties a fresh
 * graph to the base record whose hash it stores. Failures travel as GraphIndexError values, whose
 * texts and factories come first.
 */
#include "protocol/vector/graph_index.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "core/endian.h"
#include "core/error_fields.h"
#include "protocol/cbor_record.h"
#include "protocol/variant_debug.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// GraphIndexError

using Kind = GraphIndexError::Kind;

// Each get<...>() is dereferenced without a null test because kind() has just named the
// alternative held. The switch has no default, so a compiler can warn when a new kind lacks a
// text; the empty return after it serves only values outside the enumerators.
std::string GraphIndexError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "GraphIndex CBOR must be a map";
    case Kind::NonStringKey: return "GraphIndex map contains a non-string key";
    case Kind::MissingField: return "GraphIndex missing required field: " + get<MissingField>()->field;
    case Kind::FieldType: return "GraphIndex field type error: " + get<FieldType>()->field;
    case Kind::IntegerOutOfRange: return "GraphIndex integer field out of u32 range";
    case Kind::UnsupportedParamsVersion:
      return "unsupported kelvora.vamana-cosine params version: " +
             std::to_string(get<UnsupportedParamsVersion>()->version);
    case Kind::VersionSpecMismatch: return "GraphIndex Vamana v1 must omit embedding_spec_id and v2 must carry it";
    case Kind::Multihash: return "GraphIndex multihash decode: " + get<Multihash>()->error.display();
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(GraphIndexError)
GraphIndexError GraphIndexError::cbor(CanonicalCborError e) { return GraphIndexError(Cbor{std::move(e)}); }
GraphIndexError GraphIndexError::not_a_map() { return GraphIndexError(Kind::NotAMap); }
GraphIndexError GraphIndexError::non_string_key() { return GraphIndexError(Kind::NonStringKey); }
GraphIndexError GraphIndexError::missing_field(std::string field) {
  return GraphIndexError(MissingField{std::move(field)});
}
GraphIndexError GraphIndexError::field_type(std::string field) { return GraphIndexError(FieldType{std::move(field)}); }
GraphIndexError GraphIndexError::integer_out_of_range() { return GraphIndexError(Kind::IntegerOutOfRange); }
GraphIndexError GraphIndexError::unsupported_params_version(uint32_t v) {
  return GraphIndexError(UnsupportedParamsVersion{v});
}
GraphIndexError GraphIndexError::version_spec_mismatch() { return GraphIndexError(Kind::VersionSpecMismatch); }
GraphIndexError GraphIndexError::multihash(MultihashError e) { return GraphIndexError(Multihash{std::move(e)}); }

// ---------------------------------------------------------------------------
// Debug texts of the record

namespace {

// Widening f32 to double is exact, so the value handed to the formatter is the stored one.
void write_f32(Formatter& f, float v) { f.write_float(static_cast<double>(v)); }

}  // namespace

void VamanaParams::fmt_debug(Formatter& f) const {
  f.debug_struct("VamanaParams")
      .field("version", version)
      .field_with("alpha", [&](Formatter& g) { write_f32(g, alpha); })
      .field("build_seed", build_seed)
      .field("l_build", l_build)
      .field("l_search", l_search)
      .field("build_passes", build_passes)
      .finish();
}

void GraphIndexParams::fmt_debug(Formatter& f) const { fmt_alternative(f, {"Vamana", "FreshVamana", "Opaque"}, v_); }

void GraphLayout::fmt_debug(Formatter& f) const {
  f.debug_struct("GraphLayout")
      .field("R", r)
      .field("page_node_count", page_node_count)
      .field("page_bytes_target", page_bytes_target)
      .field("entry_point", entry_point)
      .field("node_count", node_count)
      .field("vector_layout", vector_layout)
      .finish();
}

// The vector needs nested callbacks: the outer one opens a list on the formatter it is handed, and
// the inner one sends each float through write_f32, as alpha is in VamanaParams.
void RoutingShard::fmt_debug(Formatter& f) const {
  f.debug_struct("RoutingShard")
      .field("id", id)
      .field("manifest", manifest)
      .field_with("vector",
                  [&](Formatter& g) {
                    auto list = g.debug_list();
                    for (const float v : vector) list.entry_with([&](Formatter& h) { write_f32(h, v); });
                    list.finish();
                  })
      .field("neighbors", neighbors)
      .finish();
}

// ---------------------------------------------------------------------------
// Codec

namespace {

using Err = GraphIndexError;

// Returns a bare std::unexpected, which converts to a Result of whatever value type the calling
// function declares, so one helper serves all the parsers and checks.
std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

// Held in 128 bits because CBOR integers span -2^64 to 2^64 - 1, which no 64-bit type covers; the
// comparison in read_u32 then neither truncates nor wraps.
constexpr __int128 kU32Max = std::numeric_limits<uint32_t>::max();
// The largest dim whose record size still fits in u32: 4 * (2^30 - 1) is 4294967292, while 4 *
// 2^30 would wrap to 0 and make the record_bytes comparisons meaningless.
constexpr uint32_t kMaxDim = (uint32_t{1} << 30) - 1;
constexpr std::string_view kShardRouting = "shard_routing";

CborValue::Map::value_type entry(std::string_view key, CborValue value) {
  return {CborValue::text(std::string(key)), std::move(value)};
}
CborValue uint(uint64_t v) { return CborValue::integer(v); }
CborValue hash_value(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// Floats are stored as their bit pattern in four little-endian bytes, so they come back bit for
// bit and the hash does not depend on number formatting. 1.0f is 0x3F800000 and is written as 00
// 00 80 3F.
CborValue f32_value(float v) {
  std::vector<uint8_t> out(4);
  store_le(out.data(), std::bit_cast<uint32_t>(v));
  return CborValue::bytes(std::move(out));
}

// All values share one byte string with no count in front; the reader gets the count from the
// length, so three values take 12 bytes.
CborValue f32_list_value(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) store_le(out.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
  return CborValue::bytes(std::move(out));
}

// An integer read into a u32 field: IntegerOutOfRange outside 0 … 2^32 - 1.
Result<uint32_t, Err> read_u32(const CborValue& v) {
  // Dereferenced without a test, so callers must have established that the value is an integer,
  // either by a when(is_integer) filter or by their own as_integer check.
  const auto i = *v.as_integer();
  if (i < 0 || i > kU32Max) return fail(Err::integer_out_of_range());
  return static_cast<uint32_t>(i);
}

Result<Multihash, Err> read_hash(const std::vector<uint8_t>& bytes) {
  auto h = Multihash::from_bytes(bytes);
  if (!h) return fail(Err::multihash(std::move(h).error()));
  return *h;
}

bool is_vamana(std::string_view algorithm) { return algorithm_name_eq(algorithm, kVamanaCosineAlgorithm); }
bool is_fresh(std::string_view algorithm) { return algorithm_name_eq(algorithm, kFreshVamanaCosineAlgorithm); }

// The same params are written under two spellings: L_build and L_search inside a fresh record's
// base, l_build and l_search in a plain Vamana record. parse_fresh accepts only the capital form
// for its base, so the flag must match the place of use.
CborValue vamana_value(const VamanaParams& p, bool capital_l) {
  return CborValue::map({
      entry("version", uint(p.version)),
      entry("alpha", f32_value(p.alpha)),
      entry("build_seed", CborValue::bytes(ByteView(p.build_seed))),
      entry(capital_l ? "L_build" : "l_build", uint(p.l_build)),
      entry(capital_l ? "L_search" : "l_search", uint(p.l_search)),
      entry("build_passes", uint(p.build_passes)),
  });
}

// The version rules of a raw or compressed Vamana record.
Result<void, Err> check_version_rules(const VamanaParams& p, const GraphIndex& g) {
  const bool has_compressor = g.graph_layout.vector_layout.compressor_hash.has_value();
  const bool has_spec = g.embedding_spec_id.has_value();
  // Versions 3 and 4 are the compressed forms. This test comes first, so a missing compressor is
  // reported as a missing field whatever the spec id is.
  if ((p.version == 3 || p.version == 4) && !has_compressor) {
    return fail(Err::missing_field("compressed graph: compressor_hash"));
  }
  // Version 1 must lack the spec id and version 2 must have it, while 3, 4 and 5 accept either.
  // The range test matters for records built in memory: when decoding, parse_vamana has already
  // refused 0 or 6 with UnsupportedParamsVersion.
  if ((p.version == 1 && has_spec) || (p.version == 2 && !has_spec) || p.version < 1 || p.version > 5) {
    return fail(Err::version_spec_mismatch());
  }
  return {};
}

// Steps 1 to 3 of to_cbor, without the final serialisation.
Result<CborValue, Err> to_value(const GraphIndex& g) {
  // Both checks run before anything is built, so a malformed router or fresh record yields an
  // error and never a partial tree. If both would fail, the routing error is the one returned.
  KV_TRY(g.check_shard_routing());
  KV_TRY(g.check_fresh());

  CborValue params;
  switch (g.params.form()) {
    // Params of an unrecognised algorithm go back into the record as the CBOR value they hold,
    // with no version rules applied.
    case GraphIndexParams::Form::Opaque: params = *g.params.opaque(); break;
    case GraphIndexParams::Form::FreshVamana: {
      const FreshVamanaParams& p = *g.params.fresh();
      params = CborValue::map({
          entry("form", CborValue::text(std::string(kFreshVamanaParamsForm))),
          entry("base", vamana_value(p.base, true)),
          entry("lineage_root", hash_value(p.lineage_root)),
          entry("consolidation_threshold_appends", uint(p.consolidation_threshold_appends)),
          entry("consolidation_threshold_seconds", uint(p.consolidation_threshold_seconds)),
      });
      break;
    }
    case GraphIndexParams::Form::Vamana:
      KV_TRY(check_version_rules(*g.params.vamana(), g));
      params = vamana_value(*g.params.vamana(), false);
      break;
  }

  const GraphLayout& l = g.graph_layout;
  CborValue::Map vector_layout{entry("record_bytes", uint(l.vector_layout.record_bytes))};
  // An absent compressor is expressed by leaving the key out, not by a null; the version checks
  // look only at whether the optional holds a value.
  if (l.vector_layout.compressor_hash) {
    vector_layout.push_back(entry("compressor_hash", hash_value(*l.vector_layout.compressor_hash)));
  }
  CborValue::Map top{
      entry("algorithm", CborValue::text(g.algorithm)),
      entry("dim", uint(g.dim)),
      entry("metric", CborValue::text(g.metric)),
      entry("params", std::move(params)),
      entry("graph_layout", CborValue::map({
                                entry("R", uint(l.r)),
                                entry("page_node_count", uint(l.page_node_count)),
                                entry("page_bytes_target", uint(l.page_bytes_target)),
                                entry("entry_point", uint(l.entry_point)),
                                entry("node_count", uint(l.node_count)),
                                entry("vector_layout", CborValue::map(std::move(vector_layout))),
                            })),
  };
  // Left out when absent for a further reason: decode refuses a null here with a field type error,
  // because take_spec_id accepts nothing but a valid hash in a byte string.
  if (g.embedding_spec_id) top.push_back(entry("embedding_spec_id", hash_value(*g.embedding_spec_id)));
  if (g.shard_routing) {
    const ShardRouting& s = *g.shard_routing;
    CborValue::Array shards;
    shards.reserve(s.shards.size());
    // Array order must be kept, because the neighbour numbers are positions in this array:
    // neighbour 2 means the third shard.
    for (const RoutingShard& shard : s.shards) {
      CborValue::Array neighbors;
      neighbors.reserve(shard.neighbors.size());
      for (const uint32_t n : shard.neighbors) neighbors.push_back(uint(n));
      shards.push_back(CborValue::map({
          entry("id", CborValue::text(shard.id)),
          entry("manifest", hash_value(shard.manifest)),
          entry("vector", f32_list_value(shard.vector)),
          entry("neighbors", CborValue::array(std::move(neighbors))),
      }));
    }
    top.push_back(entry("shard_routing", CborValue::map({
                                             entry("field", CborValue::text(s.field)),
                                             entry("schema", hash_value(s.schema)),
                                             entry("fanout", uint(s.fanout)),
                                             entry("shards", CborValue::array(std::move(shards))),
                                         })));
  }
  return CborValue::map(std::move(top));
}

// A map whose keys are exactly `keys`, each once; null otherwise.
bool has_exact_keys(const CborValue::Map& map, std::initializer_list<std::string_view> keys) {
  // Equal sizes, known names and no repeats together imply that every wanted key is present. For
  // wanted keys a and b, a map holding a twice passes the size test but fails on the second
  // insert. Callers rely on this when they dereference keys and find() results without testing
  // them.
  if (map.size() != keys.size()) return false;
  std::set<std::string_view> seen;
  for (const auto& [k, v] : map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return false;
    bool known = false;
    for (const std::string_view want : keys) known = known || *key == want;
    if (!known || !seen.insert(*key).second) return false;
  }
  return true;
}

// Checks shape only; limits that involve other fields are left to check_shard_routing. A wrong
// type or a negative integer gives the shard_routing field type error, while a number too large
// for u32 gives IntegerOutOfRange: a fanout of -1 is the first case, 4294967296 the second. A hash
// that does not decode keeps its Multihash error.
Result<ShardRouting, Err> parse_shard_routing(const CborValue& value) {
  const auto shape = [] { return fail(Err::field_type(std::string(kShardRouting))); };
  const CborValue::Map* map = value.as_map();
  if (map == nullptr || !has_exact_keys(*map, {"field", "schema", "fanout", "shards"})) return shape();
  std::string field;
  std::optional<Multihash> schema;
  uint32_t fanout = 0;
  std::vector<RoutingShard> shards;
  for (const auto& [k, v] : *map) {
    // has_exact_keys has proved that each key is text and occurs once. That also makes the last
    // branch of this chain necessarily "shards", and guarantees that schema is set before it is
    // dereferenced at the end.
    const std::string& key = *k.as_text();
    if (key == "field") {
      if (!v.is_text()) return shape();
      field = *v.as_text();
    } else if (key == "fanout") {
      const auto i = v.as_integer();
      if (!i || *i < 0) return shape();
      fanout = KV_TRY(read_u32(v));
    } else if (key == "schema") {
      if (!v.is_bytes()) return shape();
      schema = KV_TRY(read_hash(*v.as_bytes()));
    } else {
      const CborValue::Array* items = v.as_array();
      if (items == nullptr) return shape();
      shards.reserve(items->size());
      for (const CborValue& item : *items) {
        const CborValue::Map* s = item.as_map();
        if (s == nullptr || !has_exact_keys(*s, {"id", "manifest", "vector", "neighbors"})) return shape();
        std::string id;
        std::optional<Multihash> manifest;
        std::vector<float> vector;
        std::vector<uint32_t> neighbors;
        for (const auto& [sk, sv] : *s) {
          const std::string& skey = *sk.as_text();
          if (skey == "id") {
            if (!sv.is_text()) return shape();
            id = *sv.as_text();
          } else if (skey == "manifest") {
            if (!sv.is_bytes()) return shape();
            manifest = KV_TRY(read_hash(*sv.as_bytes()));
          } else if (skey == "vector") {
            const std::vector<uint8_t>* b = sv.as_bytes();
            // Four bytes per value: 12 bytes give three floats and 10 bytes are refused. An empty
            // string passes here as an empty vector and fails later, when the vector length is
            // compared with dim.
            if (b == nullptr || b->size() % 4 != 0) return shape();
            vector.resize(b->size() / 4);
            for (size_t i = 0; i < vector.size(); ++i) {
              vector[i] = std::bit_cast<float>(load_le<uint32_t>(b->data() + 4 * i));
            }
          } else {
            const CborValue::Array* list = sv.as_array();
            if (list == nullptr) return shape();
            neighbors.reserve(list->size());
            for (const CborValue& n : *list) {
              const auto i = n.as_integer();
              if (!i || *i < 0) return shape();
              neighbors.push_back(KV_TRY(read_u32(n)));
            }
          }
        }
        // manifest is set by now, since the exact key test guarantees its branch ran once for this
        // shard. The parsed order is kept so that neighbour positions stay valid.
        shards.push_back(RoutingShard{std::move(id), *manifest, std::move(vector), std::move(neighbors)});
      }
    }
  }
  return ShardRouting{std::move(field), *schema, fanout, std::move(shards)};
}

// Graph index maps: text keys; unknown keys, and known ones of another type,
// are passed over; a repeated key's last value stands.
constexpr cbor::RecordRules<Err> kIndexRecord{
    .non_string_key = [] { return Err::non_string_key(); },
    .missing = [](const std::string& key) { return Err::missing_field(key); },
};
// The prefix tells which map lacks the key, so a missing alpha is displayed as "GraphIndex missing
// required field: vamana: alpha".
constexpr cbor::RecordRules<Err> kVamanaRecord{
    .non_string_key = [] { return Err::non_string_key(); },
    .missing = [](const std::string& key) { return Err::missing_field("vamana: " + key); },
};
constexpr cbor::RecordRules<Err> kLayoutRecord{
    .non_string_key = [] { return Err::non_string_key(); },
    .missing = [](const std::string& key) { return Err::missing_field("graph_layout: " + key); },
};

// The VamanaParams map; `value` has text keys only when it is a map.
Result<VamanaParams, Err> parse_vamana(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return fail(Err::field_type("params (vamana-cosine)"));
  std::optional<uint32_t> version, l_build, l_search, build_passes;
  std::optional<float> alpha;
  std::optional<std::array<uint8_t, 32>> seed;
  // The when(is_bytes) filter on the field runs first, so as_bytes() is not null here; take_seed
  // below relies on the same filter.
  const auto take_alpha = [](const CborValue& v) -> Result<float, Err> {
    const auto* b = v.as_bytes();
    if (b->size() != 4) return fail(Err::field_type("alpha (4 bytes LE f32)"));
    return std::bit_cast<float>(load_le<uint32_t>(b->data()));
  };
  const auto take_seed = [](const CborValue& v) -> Result<std::array<uint8_t, 32>, Err> {
    const auto* b = v.as_bytes();
    if (b->size() != 32) return fail(Err::field_type("build_seed (32 bytes)"));
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), b->data(), 32);
    return out;
  };
  // Binds a slot to a key. A value that is not an integer is passed over and leaves the slot
  // empty, so a text version is reported as a missing field, not as a type error.
  const auto u32 = [](std::string_view name, std::optional<uint32_t>& slot) {
    return cbor::field(name, slot, read_u32).when(&CborValue::is_integer).required();
  };
  auto rec = cbor::record(kVamanaRecord, u32("version", version),
                          cbor::field("alpha", alpha, take_alpha).when(&CborValue::is_bytes).required(),
                          cbor::field("build_seed", seed, take_seed).when(&CborValue::is_bytes).required(),
                          u32("l_build", l_build), u32("l_search", l_search), u32("build_passes", build_passes));
  KV_TRY(rec.read(*map));
  // version is demanded ahead of the other fields so that an unsupported version gets its own
  // error even when fields are absent: version 7 without alpha reports the version, not the
  // missing alpha.
  KV_TRY(rec.require("version"));
  if (*version < 1 || *version > 5) return fail(Err::unsupported_params_version(*version));
  KV_TRY(rec.finish());
  return VamanaParams{*version, *alpha, *seed, *l_build, *l_search, *build_passes};
}

// Unlike a plain Vamana map, this one is closed: an extra, missing or repeated key is refused in
// both the outer map and its base. The find() results below are dereferenced on the strength of
// that.
Result<FreshVamanaParams, Err> parse_fresh(const CborValue& value) {
  const auto shape = [] { return fail(Err::field_type(std::string(kFreshVamanaParamsForm))); };
  const CborValue::Map* map = value.as_map();
  if (map == nullptr || !has_exact_keys(*map, {"form", "base", "lineage_root", "consolidation_threshold_appends",
                                               "consolidation_threshold_seconds"})) {
    return shape();
  }
  const CborValue* form = value.find("form");
  if (form->as_text() == nullptr || *form->as_text() != kFreshVamanaParamsForm) return shape();

  const CborValue* base = value.find("base");
  const CborValue::Map* base_map = base->as_map();
  if (base_map == nullptr ||
      !has_exact_keys(*base_map, {"version", "alpha", "build_seed", "L_build", "L_search", "build_passes"})) {
    return shape();
  }
  // The base is copied under the lower-case names so that parse_vamana can read it. Its errors
  // then use those names: a text value in L_build survives the key test and comes back as missing
  // "vamana: l_build".
  CborValue::Map renamed;
  renamed.reserve(base_map->size());
  for (const auto& [k, v] : *base_map) {
    const std::string& key = *k.as_text();
    renamed.push_back(entry(key == "L_build" ? "l_build" : key == "L_search" ? "l_search" : key, v));
  }
  VamanaParams base_params = KV_TRY(parse_vamana(CborValue::map(std::move(renamed))));

  const CborValue* root = value.find("lineage_root");
  if (!root->is_bytes()) return shape();
  const Multihash lineage_root = KV_TRY(read_hash(*root->as_bytes()));

  // Thresholds use the full u64 range, so read_u32 would be too narrow. Zero and 2^64 - 1 are
  // accepted; a negative or non-integer value gives an empty optional, which becomes the shape
  // error below.
  const auto threshold = [&](std::string_view key) -> std::optional<uint64_t> {
    const CborValue* v = value.find(key);
    const auto i = v->as_integer();
    if (!i || *i < 0 || *i > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
    return static_cast<uint64_t>(*i);
  };
  const auto appends = threshold("consolidation_threshold_appends");
  const auto seconds = threshold("consolidation_threshold_seconds");
  if (!appends || !seconds) return shape();
  return FreshVamanaParams{base_params, lineage_root, *appends, *seconds};
}

Result<GraphLayout, Err> parse_layout(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return fail(Err::field_type("graph_layout"));
  std::optional<uint32_t> r, page_node_count, page_bytes_target, entry_point, node_count;
  std::optional<VectorLayout> vector_layout;
  // Remembers a missing inner record_bytes until the outer map has been checked, so that a missing
  // outer field such as R is reported first.
  bool record_bytes_missing = false;
  const auto take_vector_layout = [&](const CborValue& v) -> Result<VectorLayout, Err> {
    const CborValue::Map* vl = v.as_map();
    if (vl == nullptr) return fail(Err::field_type("vector_layout"));
    std::optional<uint32_t> record_bytes;
    std::optional<Multihash> compressor;
    auto inner =
        cbor::record(kLayoutRecord, cbor::field("record_bytes", record_bytes, read_u32).when(&CborValue::is_integer),
                     cbor::field("compressor_hash", compressor, [](const CborValue& h) {
                       return read_hash(*h.as_bytes());
                     }).when(&CborValue::is_bytes));
    KV_TRY(inner.read(*vl));
    // Set on every call, so it describes the same vector_layout value that ends up in the slot.
    // The 0 substituted on the next line does not leave parse_layout, because the flag turns it
    // into an error after finish().
    record_bytes_missing = !record_bytes;
    return VectorLayout{record_bytes.value_or(0), compressor};
  };
  const auto u32 = [](std::string_view name, std::optional<uint32_t>& slot) {
    return cbor::field(name, slot, read_u32).when(&CborValue::is_integer).required();
  };
  auto rec = cbor::record(kLayoutRecord, u32("R", r), u32("page_node_count", page_node_count),
                          u32("page_bytes_target", page_bytes_target), u32("entry_point", entry_point),
                          u32("node_count", node_count),
                          cbor::field("vector_layout", vector_layout, take_vector_layout).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (record_bytes_missing) return fail(Err::missing_field("vector_layout: record_bytes"));
  return GraphLayout{*r, *page_node_count, *page_bytes_target, *entry_point, *node_count, std::move(*vector_layout)};
}

// The finiteness test is needed to refuse positive infinity, which would pass the comparison with
// 1. NaN fails both tests.
bool finite_at_least_one(float alpha) { return std::isfinite(alpha) && alpha >= 1.0f; }

}  // namespace

Result<std::vector<uint8_t>, GraphIndexError> GraphIndex::to_cbor() const {
  const CborValue value = KV_TRY(to_value(*this));
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return fail(Err::cbor(std::move(bytes).error()));
  return std::move(*bytes);
}

// The hash covers the canonical encoding, so it can be taken only of a record that to_cbor
// accepts; for other records the encoding error is returned instead.
Result<Multihash, GraphIndexError> GraphIndex::object_hash() const {
  const auto bytes = KV_TRY(to_cbor());
  return Multihash::hash_bytes(bytes);
}

Result<GraphIndex, GraphIndexError> GraphIndex::decode(ByteView bytes) {
  auto tree = cbor::from_canonical_slice(bytes);
  if (!tree) return fail(Err::cbor(std::move(tree).error()));
  const CborValue::Map* map = tree->as_map();
  if (map == nullptr) return fail(Err::not_a_map());

  std::optional<std::string> algorithm, metric;
  std::optional<uint32_t> dim;
  // params and graph_layout are kept as pointers into tree and parsed later, because the right
  // params parser is known only once algorithm has been read. tree must therefore outlive the
  // parsing below.
  const CborValue* params = nullptr;
  const CborValue* layout = nullptr;
  std::optional<Multihash> embedding_spec_id;
  std::optional<ShardRouting> shard_routing;
  const auto text = [](const CborValue& v) { return *v.as_text(); };
  const auto take_spec_id = [](const CborValue& v) -> Result<Multihash, Err> {
    const std::vector<uint8_t>* b = v.as_bytes();
    // The outer optional is empty for a value that is not bytes, the inner result fails for bytes
    // that are not a hash, and both give the same field type error. The field has no when()
    // filter, so a malformed id is refused and not mistaken for an absent one.
    auto h = b == nullptr ? std::nullopt : std::optional(Multihash::from_bytes(*b));
    if (!h || !*h) return fail(Err::field_type("embedding_spec_id"));
    return **h;
  };
  auto rec = cbor::record(kIndexRecord, cbor::field("algorithm", algorithm, text).when(&CborValue::is_text).required(),
                          cbor::field("dim", dim, read_u32).when(&CborValue::is_integer).required(),
                          cbor::field("metric", metric, text).when(&CborValue::is_text).required(),
                          cbor::field("params", params).required(), cbor::field("graph_layout", layout).required(),
                          cbor::field("embedding_spec_id", embedding_spec_id, take_spec_id),
                          cbor::field(kShardRouting, shard_routing, parse_shard_routing));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());

  // The name alone selects the parser. An unknown algorithm keeps its params opaque and skips the
  // version rules, but its layout is still parsed and check_shard_routing still refuses a
  // shard_routing on it.
  GraphIndexParams parsed = is_vamana(*algorithm)  ? GraphIndexParams(KV_TRY(parse_vamana(*params)))
                            : is_fresh(*algorithm) ? GraphIndexParams(KV_TRY(parse_fresh(*params)))
                                                   : GraphIndexParams::opaque(*params);
  GraphLayout graph_layout = KV_TRY(parse_layout(*layout));

  GraphIndex g{
      .algorithm = std::move(*algorithm),
      .dim = *dim,
      .metric = std::move(*metric),
      .params = std::move(parsed),
      .graph_layout = std::move(graph_layout),
      .embedding_spec_id = embedding_spec_id,
      .shard_routing = std::move(shard_routing),
  };
  // Applies to the plain Vamana form only; the base version of a fresh record is checked against
  // the spec id in check_fresh.
  if (const VamanaParams* p = g.params.vamana()) KV_TRY(check_version_rules(*p, g));
  KV_TRY(g.check_shard_routing());
  KV_TRY(g.check_fresh());
  if (g.shard_routing) {
    // A router record is closed: it must be exactly what its fields encode to.
    const auto again = KV_TRY(g.to_cbor());
    // The record reader passes over unknown keys, so an extra top-level key would vanish from g
    // unnoticed. Encoding the whole parsed tree keeps that key, its bytes then differ from those
    // of g, and the record is refused.
    auto read = cbor::to_canonical_vec(*tree);
    if (!read || *read != again) return fail(Err::field_type("router CLOSED shape"));
  }
  return g;
}

Result<void, GraphIndexError> GraphIndex::check_shard_routing() const {
  const auto bad = [] { return fail(Err::field_type(std::string(kShardRouting))); };
  const VamanaParams* p = params.vamana();
  // Routing and version 5 imply each other. A version 5 record without shards is refused, and so
  // is a shard_routing on any other version, on a fresh record or on opaque params.
  const bool required = p != nullptr && p->version == 5;
  if (shard_routing.has_value() != required) return bad();
  if (!required) return {};

  const ShardRouting& s = *shard_routing;
  const GraphLayout& l = graph_layout;
  const uint64_t n = s.shards.size();
  // Compared exactly here, not through algorithm_name_eq as when the parser is chosen.
  if (algorithm != kVamanaCosineAlgorithm || metric != "cosine") return bad();
  if (n < 1 || n > std::numeric_limits<uint32_t>::max() || s.field.empty()) return bad();
  // The shards are the graph's nodes and all sit on one page. With three shards, node_count and
  // page_node_count must be 3, entry_point 0 to 2 and fanout 1 to 3.
  if (s.fanout < 1 || s.fanout > n || l.node_count != n || l.entry_point >= n || l.page_node_count != n ||
      l.page_bytes_target != 0 || l.r < 1 || l.vector_layout.compressor_hash) {
    return bad();
  }
  // The range test must stay ahead of the multiplication, which is done in 32 bits and could wrap
  // for a larger dim. A dim of 768 needs a record_bytes of 3072.
  if (dim < 1 || dim > kMaxDim || l.vector_layout.record_bytes != 4 * dim) return bad();
  if (!finite_at_least_one(p->alpha) || p->l_search < s.fanout || p->l_build < 1 || p->build_passes < 1) return bad();

  for (uint64_t i = 0; i < n; ++i) {
    const RoutingShard& shard = s.shards[i];
    // Strictly ascending ids rule out duplicates and fix one order for a given set of shards: "a",
    // "b" passes, while "b", "a" and "a", "a" are refused.
    if (shard.id.empty() || (i > 0 && !(s.shards[i - 1].id < shard.id))) return bad();
    if (shard.vector.size() != dim) return bad();
    // Summed in double, where the square of even the largest f32, about 1.2e77, stays finite, so a
    // non-finite sum means that a component was infinite or NaN.
    double norm = 0;
    for (const float v : shard.vector) norm += static_cast<double>(v) * static_cast<double>(v);
    // The explicit finiteness test is needed because NaN > 1e-5 is false and would pass. The
    // tolerance is on the squared length: a length of 1.00001 squares to about 1.00002 and is
    // refused.
    if (!std::isfinite(norm) || std::fabs(norm - 1.0) > 1e-5) return bad();
    if (shard.neighbors.size() > l.r) return bad();
    for (size_t j = 0; j < shard.neighbors.size(); ++j) {
      const uint32_t x = shard.neighbors[j];
      // Neighbours must exist, differ from the shard itself and ascend strictly, which also
      // excludes repeats. For shard 2 of 4 the list 0, 1, 3 passes if R is at least 3, while 1, 1
      // or 3, 0 or a lone 2 or 4 is refused.
      if (x >= n || x == i || (j > 0 && shard.neighbors[j - 1] >= x)) return bad();
    }
  }
  return {};
}

Result<void, GraphIndexError> GraphIndex::check_fresh() const {
  const auto bad = [] { return fail(Err::field_type(std::string(kFreshVamanaParamsForm))); };
  const FreshVamanaParams* p = params.fresh();
  // Name and params form must agree in both directions, so a fresh name over plain Vamana params
  // fails, as do fresh params under another name. A record that is neither passes at the next line
  // untouched.
  if (is_fresh(algorithm) != (p != nullptr)) return bad();
  if (p == nullptr) return {};

  const GraphLayout& l = graph_layout;
  // A fresh graph can only stand on base version 1 without a spec id or version 2 with one; the
  // compressed and router versions are refused.
  const bool spec_ok = (p->base.version == 1 && !embedding_spec_id) || (p->base.version == 2 && embedding_spec_id);
  if (!spec_ok || metric != "cosine" || dim < 1 || dim > kMaxDim || l.vector_layout.compressor_hash ||
      l.vector_layout.record_bytes != 4 * dim) {
    return bad();
  }
  // The graph must have at least one node, so that an entry point below node_count can exist.
  // page_bytes_target is not constrained here.
  if (l.r < 1 || l.page_node_count < 1 || l.node_count < 1 || l.entry_point >= l.node_count) return bad();
  if (!finite_at_least_one(p->base.alpha) || p->base.l_build < 1 || p->base.l_search < 1 || p->base.build_passes < 1) {
    return bad();
  }
  return {};
}

Result<void, GraphIndexError> GraphIndex::check_fresh_base(const GraphIndex& base) const {
  const auto bad = [] { return fail(Err::field_type(std::string(kFreshVamanaParamsForm))); };
  // Success here does not prove that this is a fresh record, since check_fresh also accepts other
  // forms; hence the null test on fresh below.
  KV_TRY(check_fresh());
  const FreshVamanaParams* fresh = params.fresh();
  const VamanaParams* raw = base.params.vamana();
  if (fresh == nullptr || raw == nullptr || !is_vamana(base.algorithm)) return bad();
  // Hashing encodes the base again and so runs its checks too. An invalid base returns its own
  // error, while a valid base with a different hash returns the fresh params error.
  if (KV_TRY(base.object_hash()) != fresh->lineage_root) return bad();

  // The hash fixes the base record but says nothing about the copy of its params held in this
  // record, so the copy is compared field by field.
  const VamanaParams& b = fresh->base;
  // alpha compared as stored bytes.
  if (b.version != raw->version || std::bit_cast<uint32_t>(b.alpha) != std::bit_cast<uint32_t>(raw->alpha) ||
      b.l_build != raw->l_build || b.l_search != raw->l_search || b.build_passes != raw->build_passes ||
      b.build_seed != raw->build_seed) {
    return bad();
  }
  if (dim != base.dim || metric != base.metric || embedding_spec_id != base.embedding_spec_id) return bad();
  const GraphLayout& l = graph_layout;
  const GraphLayout& bl = base.graph_layout;
  // Page shape and vector layout must stay as in the base, but the graph may grow: over a base of
  // 1000 nodes, 1000 or 1200 pass and 999 is refused. entry_point is not compared, so it may
  // differ from the base.
  if (l.r != bl.r || l.page_node_count != bl.page_node_count || l.page_bytes_target != bl.page_bytes_target ||
      l.vector_layout != bl.vector_layout || l.node_count < bl.node_count) {
    return bad();
  }
  return {};
}

}  // namespace kelvora
