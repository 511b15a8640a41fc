/*
 * Writes SpatialIndex objects as canonical CBOR, reads them back, and turns an index into an
 * assigner that maps float vectors to spatial keys. Reading goes in two stages: the top-level
 * fields come first, because the params layout is chosen by the algorithm name and its table sizes
 * depend on dim, and then the rules that span several fields are checked. SpatialKeyAssigner picks
 * an assigner by algorithm name once, and later calls dispatch on the variant it holds. The L2
 * assigner is computed here from a seeded ChaCha20 stream, so the order of its draws is part of
 * what its keys mean.
 */
#include "protocol/vector/spatial_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/chacha.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "core/panic.h"
#include "protocol/cbor_record.h"
#include "protocol/variant_debug.h"

namespace kelvora {

// Compares what follows the first dot, so "kelvora.lsh-cosine" equals both "lsh-cosine" and
// "other.lsh-cosine". A tag without a dot is compared whole, and later dots stay in the text:
// "a.b.c" compares as "b.c".
bool algorithm_name_eq(std::string_view a, std::string_view b) {
  auto rest = [](std::string_view tag) {
    const size_t dot = tag.find('.');
    return dot == std::string_view::npos ? tag : tag.substr(dot + 1);
  };
  return rest(a) == rest(b);
}

void SpatialIndexParams::fmt_debug(Formatter& f) const {
  fmt_alternative(f, {"LshL2", "LshCosine", "IvfCosine", "ImiCosine", "Opaque"}, v_);
}

// ---------------------------------------------------------------------------
// SpatialIndexObjectError

using ObjKind = SpatialIndexObjectError::Kind;

// The fields of a kind are fetched only inside that kind's own case, since the pointer from get is
// dereferenced without a check. The empty string after the switch is for a value outside the
// enumerators.
std::string SpatialIndexObjectError::display() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "SpatialIndex Object CBOR must be a map";
    case Kind::NonStringKey: return "SpatialIndex Object map contains a non-string key";
    case Kind::MissingField: return "SpatialIndex Object missing required field: " + get<MissingField>()->field;
    case Kind::UnknownField: return "SpatialIndex Object has unknown field: " + get<UnknownField>()->field;
    case Kind::WrongType: return "SpatialIndex Object field `" + get<WrongType>()->field + "` had wrong CBOR type";
    case Kind::MalformedParent: {
      const auto& e = *get<MalformedParent>();
      return "SpatialIndex Object parents[" + n(e.index) + "] malformed: " + e.error.display();
    }
    case Kind::DimZero: return "SpatialIndex Object `dim` must be ≥ 1";
    case Kind::BitsZero: return "SpatialIndex Object `bits` must be ≥ 1";
    case Kind::SeedLength:
      return "SpatialIndex Object `seed` must be exactly " + n(get<SeedLength>()->expected) + " bytes";
    case Kind::LshVersion:
      return "unsupported `kelvora.lsh-cosine` params version: " + n(get<LshVersion>()->version) + " (expected 1 or 2)";
    case Kind::IvfVersion:
      return "unsupported `kelvora.ivf-cosine` params version: " + n(get<IvfVersion>()->version) + " (expected 1 or 2)";
    case Kind::IvfKZero: return "`kelvora.ivf-cosine` `k` must be ≥ 1";
    case Kind::IvfCentroidLength: return "`kelvora.ivf-cosine` centroids length must equal k × dim";
    case Kind::ImiVersion:
      return "unsupported `kelvora.imi-cosine` params version: " + n(get<ImiVersion>()->version) + " (expected 1 or 2)";
    case Kind::VersionSpecMismatch: return "SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it";
    case Kind::ImiKSubZero: return "`kelvora.imi-cosine` `k_sub` must be ≥ 1";
    case Kind::ImiDimOdd: return "`kelvora.imi-cosine` `dim` must be even (half-split convention)";
    case Kind::ImiCentroidLength: return "`kelvora.imi-cosine` centroids length must equal k_sub × dim/2";
    case Kind::InvalidMultihash: return "invalid multihash: " + get<InvalidMultihash>()->error.display();
    case Kind::IntegerOutOfRange: return "integer field out of u32 range";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Codec

namespace {

using Err = SpatialIndexObjectError;

// Lets a function return an error without naming its own success type: the result converts to any
// Result whose error type is Err.
std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

// The version rule: 1 without an embedding identity, 2 with one.
bool version_matches(uint32_t version, bool has_spec) { return version == (has_spec ? 2u : 1u); }

// Lays the values out as little-endian 4-byte floats on any host, so 3 values give 12 bytes. Bits
// are copied, not converted, so -0.0 and NaN patterns come through unchanged.
CborValue f32_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector's data() may be null, and memcpy on a null pointer is undefined even for
    // zero bytes.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (size_t i = 0; i < values.size(); ++i) store_le(out.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
  return CborValue::bytes(std::move(out));
}

// A byte string of whole little-endian f32 values.
std::vector<float> f32_values(const std::vector<uint8_t>& bytes) {
  // The division would drop a trailing partial value; f32_param refuses lengths that are not a
  // multiple of 4 before calling this.
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le<uint32_t>(bytes.data() + 4 * i));
  }
  return out;
}

CborValue::Map::value_type entry(std::string key, CborValue value) {
  return {CborValue::text(std::move(key)), std::move(value)};
}

CborValue uint(uint64_t v) { return CborValue::integer(v); }

CborValue seed_bytes(const std::array<uint8_t, 32>& seed) { return CborValue::bytes(ByteView(seed)); }

// An integer within 0 … 2^32 - 1 (IntegerOutOfRange outside it); nullopt for
// a value that is no integer at all.
Result<std::optional<uint32_t>, Err> read_u32(const CborValue& v) {
  const auto i = v.as_integer();
  if (!i) return std::optional<uint32_t>();
  // Must come before the cast, which would wrap: 4294967295 passes, while 4294967296 would
  // otherwise become 0.
  if (*i < 0 || *i > std::numeric_limits<uint32_t>::max()) return fail(Err(ObjKind::IntegerOutOfRange));
  return std::optional<uint32_t>(static_cast<uint32_t>(*i));
}

// The layout follows the form held in params, not the algorithm text. The checks need dim, metric,
// bits and embedding_spec_id as well as the params, which is why the whole index is passed in.
Result<CborValue, Err> encode_params(const SpatialIndex& index) {
  const bool has_spec = index.embedding_spec_id.has_value();
  const SpatialIndexParams& p = index.params;
  switch (p.form()) {
    case SpatialIndexParams::Form::IvfCosine: {
      const auto& ivf = *p.ivf_cosine();
      // Also limits the version to 1 or 2, since version_matches accepts no other value; the
      // encoder needs no separate range check.
      if (!version_matches(ivf.version, has_spec)) return fail(Err(ObjKind::VersionSpecMismatch));
      // Refused before the length test, because k = 0 would agree with an empty centroid table.
      if (ivf.k == 0) return fail(Err(ObjKind::IvfKZero));
      // Widened before multiplying: k = 65536 with dim = 65536 would wrap to 0 in 32 bits and
      // match an empty table.
      if (ivf.centroids.size() != uint64_t{ivf.k} * index.dim) return fail(Err(ObjKind::IvfCentroidLength));
      return CborValue::map(
          {entry("version", uint(ivf.version)), entry("k", uint(ivf.k)), entry("centroids", f32_bytes(ivf.centroids))});
    }
    case SpatialIndexParams::Form::ImiCosine: {
      const auto& imi = *p.imi_cosine();
      if (!version_matches(imi.version, has_spec)) return fail(Err(ObjKind::VersionSpecMismatch));
      if (imi.k_sub == 0) return fail(Err(ObjKind::ImiKSubZero));
      // An odd dim must stop here, as dim / 2 below would silently drop a component: 7 / 2 gives
      // 3.
      if (index.dim % 2 != 0) return fail(Err(ObjKind::ImiDimOdd));
      // Each table covers half of the components: k_sub = 4 with dim = 6 needs 4 × 3 = 12 floats
      // in the high table and 12 in the low one.
      const uint64_t expected = uint64_t{imi.k_sub} * (index.dim / 2);
      if (imi.centroids_high.size() != expected || imi.centroids_low.size() != expected) {
        return fail(Err(ObjKind::ImiCentroidLength));
      }
      return CborValue::map({entry("version", uint(imi.version)), entry("k_sub", uint(imi.k_sub)),
                             entry("centroids_high", f32_bytes(imi.centroids_high)),
                             entry("centroids_low", f32_bytes(imi.centroids_low))});
    }
    case SpatialIndexParams::Form::LshL2: {
      const auto& l2 = *p.lsh_l2();
      if (!version_matches(l2.version, has_spec)) return fail(Err(ObjKind::VersionSpecMismatch));
      // The 64 bits match the width bin_key produces. The width divides the projection in
      // LshL2Assigner::bin, so zero, negative, infinite and NaN widths are all refused.
      if (index.metric != "l2" || index.bits != 64 || !std::isfinite(l2.bucket_width) || !(l2.bucket_width > 0.0)) {
        return fail(Err::wrong_type("lsh-l2 metric/bits/width"));
      }
      std::vector<uint8_t> width;
      // The width travels as an 8-byte string holding the little-endian double, not as a CBOR
      // float; decode_lsh_l2 expects exactly those 8 bytes.
      put_f64_le(width, l2.bucket_width);
      return CborValue::map({entry("version", uint(l2.version)), entry("seed", seed_bytes(l2.seed)),
                             entry("bucket_width_f64le", CborValue::bytes(std::move(width)))});
    }
    case SpatialIndexParams::Form::LshCosine: {
      const auto& lsh = *p.lsh_cosine();
      if (!version_matches(lsh.version, has_spec)) return fail(Err(ObjKind::VersionSpecMismatch));
      CborValue::Map m{entry("version", uint(lsh.version)), entry("seed", seed_bytes(lsh.seed))};
      // Absent hyperplanes are left out of the map rather than written as null; the decoder treats
      // the key as optional to match.
      if (lsh.explicit_hyperplanes) m.push_back(entry("explicit_hyperplanes", f32_bytes(*lsh.explicit_hyperplanes)));
      return CborValue::map(std::move(m));
    }
    // An opaque value is passed through unread, so neither the version rule nor a shape check
    // applies to it.
    case SpatialIndexParams::Form::Opaque: return *p.opaque();
  }
  panic("SpatialIndexParams: unknown form");
}

// Index and params maps: text keys; a known key of another type is unknown;
// a repeated key's last value stands.
constexpr cbor::RecordRules<Err> kIndexRecord{
    .non_string_key = [] { return Err(ObjKind::NonStringKey); },
    .unknown = [](const std::string& key) { return Err::unknown_field(key); },
    .missing = [](const std::string& key) { return Err::missing_field(key); },
};

// Named arrays because a string literal cannot be a template argument, while a pointer to a static
// array can. They serve as the arguments of kParamsRecord.
constexpr char kLshCosineName[] = "lsh-cosine";
constexpr char kIvfCosineName[] = "ivf-cosine";
constexpr char kImiCosineName[] = "imi-cosine";

// One rule set per algorithm, so that an error tells where the key was: an unknown "foo" gives
// "lsh-cosine params: `foo`" and a missing seed gives "lsh-cosine: seed". The name is a template
// argument because the lambdas capture nothing.
template <const char* kAlgorithm>
constexpr cbor::RecordRules<Err> kParamsRecord{
    .non_string_key = [] { return Err(ObjKind::NonStringKey); },
    .unknown =
        [](const std::string& key) { return Err::unknown_field(std::string(kAlgorithm) + " params: `" + key + "`"); },
    .missing = [](const std::string& key) { return Err::missing_field(std::string(kAlgorithm) + ": " + key); },
};

// A required u32 field.
auto param_u32(std::string_view name, std::optional<uint32_t>& slot) {
  // The filter lets only integers reach read_u32, so a value of another type falls under the
  // unknown-key rule and the nullopt result does not arise here. The slot is taken by reference
  // and must outlive the record.
  return cbor::field(name, slot, read_u32).when(&CborValue::is_integer).required();
}

// A byte string of whole f32 values.
auto f32_param(std::string_view name, std::optional<std::vector<float>>& slot) {
  // as_bytes is dereferenced without a null check because the is_bytes filter below runs first.
  const auto take = [](const CborValue& v, const std::string& key) -> Result<std::vector<float>, Err> {
    const auto* bytes = v.as_bytes();
    // A string of 10 bytes is refused; one of 12 gives 3 values.
    if (bytes->size() % 4 != 0) return fail(Err::wrong_type(key + " (must be multiple of 4 bytes)"));
    return f32_values(*bytes);
  };
  // Left optional on purpose of the callers: explicit_hyperplanes stays so, while the centroid
  // fields add required() themselves.
  return cbor::field(name, slot, take).when(&CborValue::is_bytes);
}

// Params of kelvora.lsh-cosine.
Result<SpatialIndexParams, Err> decode_lsh_cosine(const CborValue& value) {
  // A value that is not a map yields null here, and decode puts no type filter on params, so this
  // is where a wrong type is caught.
  const auto* map = value.as_map();
  if (map == nullptr) return fail(Err::wrong_type("params (lsh-cosine)"));
  std::optional<uint32_t> version;
  std::optional<std::array<uint8_t, 32>> seed;
  std::optional<std::vector<float>> hyperplanes;
  // The copy goes into a fixed 32-byte array, so any other length must be refused before it. The
  // bytes pointer needs no null check thanks to the is_bytes filter on the field.
  const auto take_seed = [](const CborValue& v) -> Result<std::array<uint8_t, 32>, Err> {
    const auto* bytes = v.as_bytes();
    if (bytes->size() != 32) return fail(Err::seed_length());
    std::array<uint8_t, 32> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  };
  auto rec = cbor::record(kParamsRecord<kLshCosineName>, param_u32("version", version),
                          cbor::field("seed", seed, take_seed).when(&CborValue::is_bytes).required(),
                          f32_param("explicit_hyperplanes", hyperplanes));
  // read fills the slots and finish reports required keys that were absent. The optionals below
  // may be dereferenced only after both have succeeded.
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  // Only the range is checked here. Whether the version agrees with embedding_spec_id is settled
  // in SpatialIndex::decode, since this function does not see that field.
  if (*version != 1 && *version != 2) return fail(Err::lsh_version(*version));
  return SpatialIndexParams(LshCosineParams{*version, *seed, std::move(hyperplanes)});
}

// Needs the index's dim to judge the table length, so the caller must have read and checked dim
// first.
Result<SpatialIndexParams, Err> decode_ivf_cosine(const CborValue& value, uint32_t dim) {
  const auto* map = value.as_map();
  if (map == nullptr) return fail(Err::wrong_type("params (ivf-cosine)"));
  std::optional<uint32_t> version, k;
  std::optional<std::vector<float>> centroids;
  auto rec = cbor::record(kParamsRecord<kIvfCosineName>, param_u32("version", version), param_u32("k", k),
                          f32_param("centroids", centroids).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1 && *version != 2) return fail(Err::ivf_version(*version));
  if (*k == 0) return fail(Err(ObjKind::IvfKZero));
  // With dim = 4 and k = 3 the table must hold 12 floats, which is 48 bytes in the object. The
  // product is taken in 64 bits so that it cannot wrap.
  if (centroids->size() != uint64_t{dim} * *k) return fail(Err(ObjKind::IvfCentroidLength));
  return SpatialIndexParams(IvfCosineParams{*version, *k, std::move(*centroids)});
}

// Works as decode_ivf_cosine does, but with two tables that each cover one half of the dimensions.
Result<SpatialIndexParams, Err> decode_imi_cosine(const CborValue& value, uint32_t dim) {
  const auto* map = value.as_map();
  if (map == nullptr) return fail(Err::wrong_type("params (imi-cosine)"));
  std::optional<uint32_t> version, k_sub;
  std::optional<std::vector<float>> high, low;
  auto rec = cbor::record(kParamsRecord<kImiCosineName>, param_u32("version", version), param_u32("k_sub", k_sub),
                          f32_param("centroids_high", high).required(), f32_param("centroids_low", low).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  if (*version != 1 && *version != 2) return fail(Err::imi_version(*version));
  if (*k_sub == 0) return fail(Err(ObjKind::ImiKSubZero));
  if (dim % 2 != 0) return fail(Err(ObjKind::ImiDimOdd));
  // Comparing low with high is enough once high has the expected length. The halving is exact
  // because odd dims were refused just above.
  if (high->size() != uint64_t{dim / 2} * *k_sub || low->size() != high->size()) {
    return fail(Err(ObjKind::ImiCentroidLength));
  }
  return SpatialIndexParams(ImiCosineParams{*version, *k_sub, std::move(*high), std::move(*low)});
}

// Params of kelvora.lsh-l2: a closed map of exactly its three keys.
Result<SpatialIndexParams, Err> decode_lsh_l2(const CborValue& value) {
  const auto* map = value.as_map();
  if (map == nullptr) return fail(Err::wrong_type("lsh-l2 params"));
  // Counters rather than flags, so that a repeated key shows up as 2.
  int seen_version = 0, seen_seed = 0, seen_width = 0;
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    // Reported ahead of the key count, because this loop finishes before the size is tested.
    if (key == nullptr) return fail(Err(ObjKind::NonStringKey));
    seen_version += *key == "version";
    seen_seed += *key == "seed";
    seen_width += *key == "bucket_width_f64le";
  }
  // Size and counts are needed together: {version, seed, seed} has 3 entries but counts 1, 2, 0
  // and is refused. Past this point each of the three keys occurs exactly once.
  if (map->size() != 3 || seen_version != 1 || seen_seed != 1 || seen_width != 1) {
    return fail(Err::wrong_type("lsh-l2 CLOSED params"));
  }
  LshL2Params out;
  // The second pass leans on the first: keys are known to be text, so as_text is dereferenced
  // unchecked, and the final else can only be bucket_width_f64le.
  for (const auto& [k, v] : *map) {
    const std::string& key = *k.as_text();
    // Null for the version's integer value; the two branches that use it test it themselves.
    const auto* bytes = v.as_bytes();
    if (key == "version") {
      const auto i = v.as_integer();
      // Compared before the cast to 32 bits, so a large integer cannot wrap into 1 or 2.
      if (!i || (*i != 1 && *i != 2)) return fail(Err::wrong_type("lsh-l2 version"));
      out.version = static_cast<uint32_t>(*i);
    } else if (key == "seed") {
      if (bytes == nullptr || bytes->size() != 32) return fail(Err::seed_length());
      std::copy(bytes->begin(), bytes->end(), out.seed.begin());
    } else {
      if (bytes == nullptr || bytes->size() != 8) return fail(Err::wrong_type("lsh-l2 width"));
      // Loading as a little-endian integer and then reinterpreting the bits gives the same double
      // on a host of either byte order.
      const double width = std::bit_cast<double>(load_le<uint64_t>(bytes->data()));
      if (!std::isfinite(width) || !(width > 0.0)) return fail(Err::wrong_type("lsh-l2 width"));
      out.bucket_width = width;
    }
  }
  return SpatialIndexParams(out);
}

}  // namespace

// Validates while it builds: zero dim and bits first, then the algorithm against the params form,
// then the params themselves. A failure at any step returns an error and no bytes.
Result<std::vector<uint8_t>, SpatialIndexObjectError> SpatialIndex::to_canonical_cbor() const {
  if (dim == 0) return fail(Err(ObjKind::DimZero));
  if (bits == 0) return fail(Err(ObjKind::BitsZero));
  // Both sides must be true or both false: the L2 name with opaque params fails, and so do L2
  // params under another name. The name is compared exactly here, not by its part after the dot.
  if ((algorithm == kLshL2Algorithm) != (params.form() == SpatialIndexParams::Form::LshL2)) {
    return fail(Err::wrong_type("lsh-l2 algorithm/params mismatch"));
  }
  CborValue params_value = KV_TRY(encode_params(*this));
  CborValue::Map top{
      entry("algorithm", CborValue::text(algorithm)),
      entry("metric", CborValue::text(metric)),
      entry("dim", uint(dim)),
      entry("bits", uint(bits)),
      entry("params", std::move(params_value)),
  };
  if (embedding_spec_id) top.push_back(entry("embedding_spec_id", CborValue::bytes(embedding_spec_id->as_bytes())));
  // An empty list is written as no field at all, which decode reads back as an empty list.
  if (!parents.empty()) {
    CborValue::Array list;
    list.reserve(parents.size());
    for (const auto& p : parents) list.push_back(CborValue::bytes(p.as_bytes()));
    top.push_back(entry("parents", CborValue::array(std::move(list))));
  }
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(top)));
  if (!bytes) return fail(Err::cbor(std::move(bytes).error()));
  return std::move(*bytes);
}

// Parses the tree, collects the top-level fields, decodes params by algorithm name, and last
// applies the rules that join params to the other fields. The first failure decides the error.
Result<SpatialIndex, SpatialIndexObjectError> SpatialIndex::decode(ByteView bytes) {
  auto tree = cbor::from_canonical_slice(bytes);
  if (!tree) return fail(Err::cbor(std::move(tree).error()));
  const auto* map = tree->as_map();
  if (map == nullptr) return fail(Err(ObjKind::NotAMap));

  std::optional<std::string> algorithm, metric;
  std::optional<uint32_t> dim, bits;
  // Points into the parsed tree rather than owning a value, so the tree must stay alive and
  // unchanged until the params are decoded below.
  const CborValue* params = nullptr;
  std::optional<Multihash> spec;
  std::vector<Multihash> parents;
  const auto text = [](const CborValue& v) { return *v.as_text(); };
  // Keeps the stored order of the parents. A bad hash reports its position, so a fault in the
  // third entry reads "parents[2]".
  const auto take_parents = [](const CborValue& v) -> Result<std::vector<Multihash>, Err> {
    std::vector<Multihash> list;
    const auto& items = *v.as_array();
    list.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const auto* b = items[i].as_bytes();
      if (b == nullptr) return fail(Err::wrong_type("parents[i] (not bytes)"));
      auto h = Multihash::from_bytes(*b);
      if (!h) return fail(Err::malformed_parent(i, std::move(h).error()));
      list.push_back(*h);
    }
    return list;
  };
  // The field has no type filter, unlike parents, so a value that is not bytes arrives here and
  // gives a wrong-type error instead of an unknown-field one.
  const auto take_spec = [](const CborValue& v) -> Result<Multihash, Err> {
    const auto* b = v.as_bytes();
    if (b == nullptr) return fail(Err::wrong_type("embedding_spec_id"));
    auto h = Multihash::from_bytes(*b);
    if (!h) return fail(Err::invalid_multihash(std::move(h).error()));
    return *h;
  };
  auto rec = cbor::record(kIndexRecord, cbor::field("algorithm", algorithm, text).when(&CborValue::is_text).required(),
                          param_u32("dim", dim), param_u32("bits", bits),
                          cbor::field("metric", metric, text).when(&CborValue::is_text).required(),
                          cbor::field("params", params).required(),
                          cbor::field("parents", parents, take_parents).when(&CborValue::is_array),
                          cbor::field("embedding_spec_id", spec, take_spec));
  // As with the params records, the required slots hold values only once read and finish have both
  // succeeded.
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());
  // Has to precede the params: with dim = 0 an empty centroid table would have the expected
  // length.
  if (*dim == 0) return fail(Err(ObjKind::DimZero));
  if (*bits == 0) return fail(Err(ObjKind::BitsZero));

  SpatialIndexParams decoded;
  // The L2 name must match exactly, while the cosine names match by the part after their first
  // dot. Any other spelling of the L2 name ends in the opaque branch.
  if (*algorithm == kLshL2Algorithm) {
    decoded = KV_TRY(decode_lsh_l2(*params));
  } else if (algorithm_name_eq(*algorithm, kLshCosineAlgorithm)) {
    decoded = KV_TRY(decode_lsh_cosine(*params));
  } else if (algorithm_name_eq(*algorithm, kIvfCosineAlgorithm)) {
    decoded = KV_TRY(decode_ivf_cosine(*params, *dim));
  } else if (algorithm_name_eq(*algorithm, kImiCosineAlgorithm)) {
    decoded = KV_TRY(decode_imi_cosine(*params, *dim));
  } else {
    // An unrecognised algorithm is not a decoding error. Its params are kept as a raw value, and
    // the index is refused only when an assigner is requested.
    decoded = SpatialIndexParams::opaque(*params);
  }

  // Stays empty for opaque params, which exempts them from the version rule.
  std::optional<uint32_t> version;
  switch (decoded.form()) {
    case SpatialIndexParams::Form::LshL2: version = decoded.lsh_l2()->version; break;
    case SpatialIndexParams::Form::LshCosine: version = decoded.lsh_cosine()->version; break;
    case SpatialIndexParams::Form::IvfCosine: version = decoded.ivf_cosine()->version; break;
    case SpatialIndexParams::Form::ImiCosine: version = decoded.imi_cosine()->version; break;
    case SpatialIndexParams::Form::Opaque: break;
  }
  // Checked here because the params decoders do not receive the spec: version 1 with a spec fails,
  // and so does version 2 without one.
  if (version && !version_matches(*version, spec.has_value())) return fail(Err(ObjKind::VersionSpecMismatch));
  // decode_lsh_l2 sees neither metric nor bits, so this completes the L2 conditions that
  // encode_params also enforces.
  if (decoded.form() == SpatialIndexParams::Form::LshL2 && (*metric != "l2" || *bits != 64)) {
    return fail(Err::wrong_type("lsh-l2 metric/bits"));
  }

  return SpatialIndex{
      .algorithm = std::move(*algorithm),
      .metric = std::move(*metric),
      .dim = *dim,
      .bits = *bits,
      .params = std::move(decoded),
      .embedding_spec_id = spec,
      .parents = std::move(parents),
  };
}

// ---------------------------------------------------------------------------
// kelvora.lsh-l2

namespace lsh_l2 {

// Version 1 goes with the absent embedding_spec_id; setting a spec later means raising the version
// to 2, or encoding fails. A zero dim is accepted here and refused by from_index and the encoder.
SpatialIndex default_index(uint32_t dim, const std::array<uint8_t, 32>& seed) {
  return SpatialIndex{
      .algorithm = std::string(kLshL2Algorithm),
      .metric = "l2",
      .dim = dim,
      .bits = 64,
      .params = LshL2Params{.version = 1, .seed = seed, .bucket_width = 1.0},
      .embedding_spec_id = std::nullopt,
      .parents = {},
  };
}

// Flipping the sign bit turns signed order into unsigned order: the lowest bin becomes 0, bin -1
// becomes 0x7fffffffffffffff and bin 0 becomes 0x8000000000000000. Without it, negative bins would
// sort after positive ones.
SpatialKey bin_key(int64_t bin) {
  return spatial_math::key_from_value(static_cast<uint64_t>(bin) ^ (uint64_t{1} << 63), 64);
}

}  // namespace lsh_l2

namespace {

// These texts name no algorithm; the dispatching code puts "L2 index: " in front.
constexpr std::string_view kL2WrongParams = "wrong params";
constexpr std::string_view kL2Mismatch = "algorithm/metric/dimension/key width mismatch";
constexpr std::string_view kL2BadVector = "vector dimension or nonfinite component";
constexpr std::string_view kL2BinRange = "projected bin outside signed 64-bit range";

}  // namespace

// Refuses a bad index before any table is allocated, then draws the projection and the offset from
// one stream. The same seed, dim and width give the same assigner, which is what lets keys
// computed at different times be compared.
Result<LshL2Assigner, std::string> LshL2Assigner::from_index(const SpatialIndex& index) {
  const LshL2Params* params = index.params.lsh_l2();
  if (params == nullptr) return std::unexpected(std::string(kL2WrongParams));
  if (index.algorithm != kLshL2Algorithm || index.metric != "l2" || index.bits != 64 || index.dim == 0) {
    return std::unexpected(std::string(kL2Mismatch));
  }
  // The projection is the one table: dim f64 values.
  if (spatial_math::table_bytes(index.dim, 1, sizeof(double)) > kMaxAssignerTableBytes) {
    // The last argument tells the two uses apart: false when the table exceeds the budget, true
    // when the allocation itself failed.
    return std::unexpected(table_budget_text(index.dim, index.bits, false));
  }
  // Encodes only for the checks it makes, such as a finite positive width and a version that fits
  // the spec. The bytes are thrown away.
  if (auto encoded = index.to_canonical_cbor(); !encoded) return std::unexpected(encoded.error().display());

  LshL2Assigner a;
  try {
    // A table within the budget can still fail to allocate, and callers expect an error text
    // rather than an exception.
    a.projection_.resize(index.dim);
  } catch (const std::bad_alloc&) {
    return std::unexpected(table_budget_text(index.dim, index.bits, true));
  }
  // Drawn, then scaled to unit length in place.
  auto stream = ChaCha20Stream::from_seed(params->seed);
  // Refers to the member itself, so drawing and scaling need no second table.
  std::vector<double>& c = a.projection_;
  double s;
  do {
    // Reads the 32 bits as signed and divides by 2^31, giving values from -1.0 up to but not
    // including 1.0: 0x80000000 becomes -1.0 and 0x40000000 becomes 0.5. One draw per component,
    // in index order; another order would change the keys of stored vectors.
    for (auto& x : c) x = static_cast<double>(static_cast<int32_t>(stream.next_u32())) / 2147483648.0;
    // Reset on each round, since the loop draws a whole new vector when all components were zero.
    // That case would otherwise divide by a zero norm.
    s = 0.0;
    for (double x : c) s += x * x;
  } while (s == 0.0);
  const double norm = std::sqrt(s);
  for (double& x : c) x /= norm;
  a.bucket_width_ = params->bucket_width;
  // Must be drawn after the projection, as it takes the next value of the same stream. The draw
  // becomes a fraction from 0 up to but not including 1 of the width: 0x80000000 with width 2.0
  // gives 1.0.
  a.offset_ = params->bucket_width * (static_cast<double>(stream.next_u32()) / 4294967296.0);
  a.dim_ = index.dim;
  return a;
}

// Returns the position in units of bins, not yet rounded down, because probe_keys needs the
// fraction while assign needs only the floor.
Result<double, std::string> LshL2Assigner::bin(std::span<const float> v) const {
  if (v.size() != dim_) return std::unexpected(std::string(kL2BadVector));
  for (float x : v) {
    if (!std::isfinite(x)) return std::unexpected(std::string(kL2BadVector));
  }
  double d = 0.0;
  for (size_t i = 0; i < v.size(); ++i) d += projection_[i] * static_cast<double>(v[i]);
  // With a projection of 2.6, an offset of 0.5 and width 1.0 the position is 3.1, which lies in
  // bin 3.
  const double b = (d + offset_) / bucket_width_;
  // Both callers convert to int64_t, and converting a double outside its range is undefined. The
  // upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. The finite test
  // also catches a quotient that overflowed.
  if (!std::isfinite(b) || b < -0x1p63 || b >= 0x1p63) return std::unexpected(std::string(kL2BinRange));
  return b;
}

Result<SpatialKey, std::string> LshL2Assigner::assign(std::span<const float> v) const {
  const double b = KV_TRY(bin(v));
  // Floor, not plain truncation: -0.25 belongs to bin -1, whereas a bare cast would put it in bin
  // 0 and make that bin twice as wide.
  return lsh_l2::bin_key(static_cast<int64_t>(std::floor(b)));
}

// Returns the home bin first and then its neighbours by distance from the query to their nearer
// edge. For a position of 3.3 the order is 3, 2, 4, 1, 5, at distances 0, 0.3, 0.7, 1.3 and 1.7.
Result<std::vector<SpatialKey>, std::string> LshL2Assigner::probe_keys(std::span<const float> query,
                                                                       size_t probe_count) const {
  std::vector<SpatialKey> out;
  // A count of zero returns before the query is looked at, so even a query of the wrong length
  // gives an empty list here.
  if (probe_count == 0) return out;
  const double b = KV_TRY(bin(query));
  const double floor_b = std::floor(b);
  const auto home = static_cast<int64_t>(floor_b);
  // Distance to the lower edge of the home bin, from 0 up to but not including 1; the upper edge
  // is 1 - f away.
  const double f = b - floor_b;
  out.push_back(lsh_l2::bin_key(home));
  const size_t limit = spatial_math::probe_limit(probe_count, 64);

  // Neighbours stop at the ends of the signed 64-bit range; nothing wraps.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The flags guard the additions below: stepping past either end of int64_t would be undefined
  // behaviour.
  bool has_lower = home != kMin, has_upper = home != kMax;
  int64_t lower = has_lower ? home - 1 : 0, upper = has_upper ? home + 1 : 0;
  double dl = f, du = 1.0 - f;
  while (out.size() < limit) {
    // Takes the lower bin when it is nearer or when the upper side is used up. A tie goes down: a
    // position of 3.5 yields bin 2 before bin 4.
    if (has_lower && (!has_upper || dl <= du)) {
      out.push_back(lsh_l2::bin_key(lower));
      // Tests the bin just emitted, before stepping, so the last representable bin is still
      // returned and the counter does not move beyond it.
      has_lower = lower != kMin;
      if (has_lower) --lower;
      dl += 1.0;
    } else if (has_upper) {
      out.push_back(lsh_l2::bin_key(upper));
      has_upper = upper != kMax;
      if (has_upper) ++upper;
      du += 1.0;
    } else {
      // Both ends of the range are used up; the list is then shorter than the limit.
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Dispatch

std::string SpatialKeyAssignerError::display() const {
  // Cosine errors show their own text unchanged; only the L2 and unsupported kinds gain words
  // here. writer_text gives the prefixed form.
  switch (kind()) {
    case Kind::Imi: return get<Imi>()->error.display();
    case Kind::L2: return "L2 index: " + get<L2>()->text;
    case Kind::Unsupported: return "unsupported spatial-key algorithm: " + get<Unsupported>()->algorithm;
    case Kind::Lsh: return get<Lsh>()->error.display();
    case Kind::Ivf: return get<Ivf>()->error.display();
  }
  return {};
}

namespace {

// The writing side's text of an error: the algorithm's text behind its prefix.
std::string writer_text(const SpatialKeyAssignerError& e) {
  using Kind = SpatialKeyAssignerError::Kind;
  // Differs from display() in naming the algorithm before cosine texts, and in its wording for
  // unsupported algorithms. The prefixes are the ones assign and assign_many use.
  switch (e.kind()) {
    case Kind::Imi: return "imi: " + e.source<CosineError>()->display();
    case Kind::L2: return "L2 index: " + e.get<SpatialKeyAssignerError::L2>()->text;
    case Kind::Unsupported:
      return "unsupported SpatialIndex algorithm: " + e.get<SpatialKeyAssignerError::Unsupported>()->algorithm;
    case Kind::Lsh: return "lsh: " + e.source<CosineError>()->display();
    case Kind::Ivf: return "ivf: " + e.source<CosineError>()->display();
  }
  return {};
}

// Flattens an assigner's typed error into prefixed text and moves a success through untouched.
template <class T, class E>
Result<T, std::string> prefixed(Result<T, E>&& r, std::string_view prefix) {
  if (r) return std::move(*r);
  // Decided at compile time because L2 errors are plain strings, which have no display() to call.
  if constexpr (std::is_same_v<E, std::string>) {
    return std::unexpected(std::string(prefix) + r.error());
  } else {
    return std::unexpected(std::string(prefix) + r.error().display());
  }
}

}  // namespace

namespace {

// The checks every cosine assigner makes of a stored index before it builds;
// `params` is the index's params in this algorithm's form, if they are.
template <class Assigner, class Params>
Result<Assigner, CosineError> cosine_from_index(CosineAlgorithm algorithm, const SpatialIndex& index,
                                                const Params* params) {
  // The order of the tests decides the error when several things are wrong: name, then metric,
  // then params.
  if (!algorithm_name_eq(index.algorithm, cosine_algorithm_tag(algorithm))) {
    return std::unexpected(CosineError::algorithm_mismatch(algorithm, index.algorithm));
  }
  if (index.metric != "cosine") return std::unexpected(CosineError::metric_mismatch(algorithm, index.metric));
  // Null means the index holds params of another form, for example an IVF name over opaque params.
  if (params == nullptr) return std::unexpected(CosineError(algorithm, CosineError::Kind::ParamsShape));
  return Assigner::create(index.dim, index.bits, *params);
}

}  // namespace

namespace lsh_cosine {

// The typed accessor returns null when params hold a different form, which cosine_from_index
// reports as a params-shape error.
Result<LshCosineAssigner, CosineError> from_index(const SpatialIndex& index) {
  return cosine_from_index<LshCosineAssigner>(CosineAlgorithm::Lsh, index, index.params.lsh_cosine());
}

// Version 1 is the one the encoder accepts without an embedding_spec_id. With no explicit
// hyperplanes given, the seed is the only source for them.
SpatialIndex default_index(uint32_t dim, uint32_t bits, const std::array<uint8_t, 32>& seed) {
  return SpatialIndex{
      .algorithm = std::string(kLshCosineAlgorithm),
      .metric = "cosine",
      .dim = dim,
      .bits = bits,
      .params = LshCosineParams{.version = 1, .seed = seed, .explicit_hyperplanes = std::nullopt},
      .embedding_spec_id = std::nullopt,
      .parents = {},
  };
}

}  // namespace lsh_cosine

namespace ivf_cosine {

Result<IvfCosineAssigner, CosineError> from_index(const SpatialIndex& index) {
  return cosine_from_index<IvfCosineAssigner>(CosineAlgorithm::Ivf, index, index.params.ivf_cosine());
}

}  // namespace ivf_cosine

namespace imi_cosine {

Result<ImiCosineAssigner, CosineError> from_index(const SpatialIndex& index) {
  return cosine_from_index<ImiCosineAssigner>(CosineAlgorithm::Imi, index, index.params.imi_cosine());
}

}  // namespace imi_cosine

// Matches names as decode does: L2 exactly, the cosine kinds by the part after the first dot. The
// error kind records which algorithm failed, so display() and writer_text can word it differently.
Result<SpatialKeyAssigner, SpatialKeyAssignerError> SpatialKeyAssigner::from_index(const SpatialIndex& index) {
  using E = SpatialKeyAssignerError;
  if (index.algorithm == kLshL2Algorithm) {
    auto a = LshL2Assigner::from_index(index);
    if (!a) return std::unexpected(E::l2(std::move(a).error()));
    return SpatialKeyAssigner(std::move(*a));
  }
  if (algorithm_name_eq(index.algorithm, kLshCosineAlgorithm)) {
    auto a = lsh_cosine::from_index(index);
    if (!a) return std::unexpected(E::lsh(std::move(a).error()));
    return SpatialKeyAssigner(std::move(*a));
  }
  if (algorithm_name_eq(index.algorithm, kIvfCosineAlgorithm)) {
    auto a = ivf_cosine::from_index(index);
    if (!a) return std::unexpected(E::ivf(std::move(a).error()));
    return SpatialKeyAssigner(std::move(*a));
  }
  if (algorithm_name_eq(index.algorithm, kImiCosineAlgorithm)) {
    auto a = imi_cosine::from_index(index);
    if (!a) return std::unexpected(E::imi(std::move(a).error()));
    return SpatialKeyAssigner(std::move(*a));
  }
  // Reached by indexes that decode accepted with opaque params because their algorithm is unknown
  // here.
  return std::unexpected(E::unsupported(index.algorithm));
}

uint32_t SpatialKeyAssigner::dim() const {
  return std::visit([](const auto& a) { return a.dim(); }, v_);
}

// L2 keys have the fixed width that bin_key gives them. The last line needs no null check, because
// a variant that is none of the first three holds the IMI assigner.
uint32_t SpatialKeyAssigner::key_bits() const {
  if (l2() != nullptr) return 64;
  if (const auto* a = lsh()) return a->bits();
  if (const auto* a = ivf()) return a->bits();
  return imi()->bits();
}

// Reports errors as text for writers, with the algorithm in front; probe_keys keeps them typed.
Result<SpatialKey, std::string> SpatialKeyAssigner::assign(std::span<const float> v) const {
  switch (kind()) {
    case Kind::L2: return prefixed(l2()->assign(v), "L2 index: ");
    case Kind::Lsh: return prefixed(lsh()->assign(v), "lsh: ");
    case Kind::Ivf: return prefixed(ivf()->assign(v), "ivf: ");
    case Kind::Imi: return prefixed(imi()->assign(v), "imi: ");
  }
  panic("SpatialKeyAssigner: unknown variant");
}

// Keys come back in the order of the input vectors.
Result<std::vector<SpatialKey>, std::string> SpatialKeyAssigner::assign_many(
    std::span<const std::span<const float>> vs) const {
  switch (kind()) {
    case Kind::L2: {
      std::vector<SpatialKey> keys;
      keys.reserve(vs.size());
      // The first vector that fails ends the whole batch, and the keys already computed are
      // dropped with it.
      for (const auto& v : vs) keys.push_back(KV_TRY(prefixed(l2()->assign(v), "L2 index: ")));
      return keys;
    }
    case Kind::Lsh: return prefixed(lsh()->assign_many(vs), "lsh: ");
    case Kind::Ivf: return prefixed(ivf()->assign_many(vs), "ivf: ");
    case Kind::Imi: return prefixed(imi()->assign_many(vs), "imi: ");
  }
  panic("SpatialKeyAssigner: unknown variant");
}

// max_hamming_distance reaches only the LSH assigner; the other three ignore it. Errors are
// wrapped in the kind of their algorithm instead of being turned into text.
Result<std::vector<SpatialKey>, SpatialKeyAssignerError> SpatialKeyAssigner::probe_keys(
    std::span<const float> query, size_t probe_count, uint32_t max_hamming_distance) const {
  using E = SpatialKeyAssignerError;
  switch (kind()) {
    case Kind::L2: {
      auto r = l2()->probe_keys(query, probe_count);
      if (!r) return std::unexpected(E::l2(std::move(r).error()));
      return std::move(*r);
    }
    case Kind::Lsh: {
      auto r = lsh()->probe_keys(query, probe_count, max_hamming_distance);
      if (!r) return std::unexpected(E::lsh(std::move(r).error()));
      return std::move(*r);
    }
    case Kind::Ivf: {
      auto r = ivf()->probe_keys(query, probe_count);
      if (!r) return std::unexpected(E::ivf(std::move(r).error()));
      return std::move(*r);
    }
    case Kind::Imi: {
      auto r = imi()->probe_keys(query, probe_count);
      if (!r) return std::unexpected(E::imi(std::move(r).error()));
      return std::move(*r);
    }
  }
  panic("SpatialKeyAssigner: unknown variant");
}

namespace spatial_index {

// The same construction as SpatialKeyAssigner::from_index, with the error in the writer's wording:
// a cosine LSH failure starts with "lsh: ", which display() would not add.
Result<SpatialKeyAssigner, std::string> build_assigner(const SpatialIndex& index) {
  auto a = SpatialKeyAssigner::from_index(index);
  if (!a) return std::unexpected(writer_text(a.error()));
  return std::move(*a);
}

}  // namespace spatial_index

KELVORA_ERROR_FAMILY_DEFAULTS(SpatialIndexObjectError)
SpatialIndexObjectError SpatialIndexObjectError::cbor(CanonicalCborError error) {
  // Like the factories after it, takes its argument by value and moves it into the kind's fields,
  // so a caller can hand over an error or string without a copy.
  return SpatialIndexObjectError(Cbor{std::move(error)});
}
SpatialIndexObjectError SpatialIndexObjectError::missing_field(std::string field) {
  return SpatialIndexObjectError(MissingField{std::move(field)});
}
SpatialIndexObjectError SpatialIndexObjectError::unknown_field(std::string field) {
  return SpatialIndexObjectError(UnknownField{std::move(field)});
}
SpatialIndexObjectError SpatialIndexObjectError::wrong_type(std::string field) {
  return SpatialIndexObjectError(WrongType{std::move(field)});
}
SpatialIndexObjectError SpatialIndexObjectError::malformed_parent(uint64_t index, MultihashError error) {
  // The position is kept beside the cause because display() prints both.
  return SpatialIndexObjectError(MalformedParent{index, std::move(error)});
}
// Uses the default fields of SeedLength; display() prints their expected length, so that default
// must agree with the 32 bytes the decoders demand.
SpatialIndexObjectError SpatialIndexObjectError::seed_length() { return SpatialIndexObjectError(SeedLength{}); }
SpatialIndexObjectError SpatialIndexObjectError::lsh_version(uint32_t v) {
  return SpatialIndexObjectError(LshVersion{v});
}
SpatialIndexObjectError SpatialIndexObjectError::ivf_version(uint32_t v) {
  return SpatialIndexObjectError(IvfVersion{v});
}
SpatialIndexObjectError SpatialIndexObjectError::imi_version(uint32_t v) {
  return SpatialIndexObjectError(ImiVersion{v});
}
SpatialIndexObjectError SpatialIndexObjectError::invalid_multihash(MultihashError error) {
  // Used for embedding_spec_id; a bad hash in parents has its own kind, which carries the
  // position.
  return SpatialIndexObjectError(InvalidMultihash{std::move(error)});
}

KELVORA_ERROR_FAMILY_DEFAULTS(SpatialKeyAssignerError)
SpatialKeyAssignerError SpatialKeyAssignerError::imi(CosineError e) {
  return SpatialKeyAssignerError(Imi{std::move(e)});
}
SpatialKeyAssignerError SpatialKeyAssignerError::l2(std::string text) {
  // Expects text without a prefix, since display() and writer_text both add "L2 index: "
  // themselves.
  return SpatialKeyAssignerError(L2{std::move(text)});
}
SpatialKeyAssignerError SpatialKeyAssignerError::unsupported(std::string algorithm) {
  // Holds the full algorithm text of the index, prefix included, for use in the message.
  return SpatialKeyAssignerError(Unsupported{std::move(algorithm)});
}
SpatialKeyAssignerError SpatialKeyAssignerError::lsh(CosineError e) {
  return SpatialKeyAssignerError(Lsh{std::move(e)});
}
SpatialKeyAssignerError SpatialKeyAssignerError::ivf(CosineError e) {
  return SpatialKeyAssignerError(Ivf{std::move(e)});
}

}  // namespace kelvora
