// A valid embedding identity value for tests, and small editing helpers.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/endian.h"
#include "core/multihash.h"
#include "core/panic.h"

namespace kelvora::identity_fixture {

// Builds a CBOR identity value in memory and lets a test edit it in place. Short builders make the
// leaves and maps, `valid_spec` assembles them, and `at`, `erase` and `add` change the result
// through references. The commitment in the basis and in the parity records is derived from the
// realization manifest, so an edit to that manifest needs `recommit` before the parts agree again.
inline CborValue T(std::string_view s) { return CborValue::text(std::string(s)); }
inline CborValue U(__int128 v) { return CborValue::integer(v); }
inline CborValue H(std::string_view seed) { return CborValue::bytes(Multihash::hash_bytes(as_bytes(seed)).as_bytes()); }
// Carries the double's 64-bit pattern as a byte string, not as a CBOR float.
inline CborValue F64(double d) {
  std::vector<uint8_t> b;
  put_le(b, std::bit_cast<uint64_t>(d));
  return CborValue::bytes(std::move(b));
}

inline CborValue M(std::vector<std::pair<std::string_view, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(m));
}

// The value under a text key of a map (the first one); panics when absent.
inline CborValue& at(CborValue& v, std::string_view key) {
  if (CborValue::Map* m = v.as_map()) {
    for (auto& [k, val] : *m) {
      if (const std::string* s = k.as_text(); s != nullptr && *s == key) return val;
    }
  }
  panic("test fixture: no key " + std::string(key));
}

// Removes every pair with this key, duplicates included; `map` must hold a map, since the pointer
// is dereferenced unchecked.
inline void erase(CborValue& map, std::string_view key) {
  std::erase_if(*map.as_map(), [&](const auto& p) { return p.first == T(key); });
}

// Appends without looking for the key. If it is already present, both pairs stay and `at` keeps
// returning the older one.
inline void add(CborValue& map, std::string_view key, CborValue value) {
  map.as_map()->emplace_back(T(key), std::move(value));
}

inline CborValue basis_fields(uint64_t dim, bool with_commitment) {
  CborValue b = M({
      {"checkpoint", T("org/model@v1")},
      {"dim", U(dim)},
      {"normalize", T("l2")},
      {"output", T("pooled")},
      {"text_template", T("query: {}")},
      {"tokenizer", M({{"identity", T("wordpiece")}, {"max_length", U(512)}, {"padding", T("right")}})},
  });
  // The key has to exist for `recommit` to assign through `at`, which panics on an absent one; the
  // hash put here is then overwritten.
  if (with_commitment) add(b, "realization_commitment", H("placeholder"));
  return b;
}

inline CborValue implementation_record(std::string_view decoder, const CborValue& anchor) {
  return M({
      {"impl", M({
                   {"artifacts", CborValue::array({M({{"digest", H("weights")}, {"role", T("weights")}})})},
                   {"decoder", T(decoder)},
                   {"image_resize", T("none")},
                   {"precision", T("fp32")},
                   {"runtime", T("onnx")},
               })},
      {"parity", M({{"against", anchor}, {"count", U(1000)}, {"mean_f64le", F64(0.9995)}, {"min_f64le", F64(0.995)}})},
  });
}

// Recomputes identity_basis.realization_commitment from the realization
// manifest, and points every parity record at it.
inline void recommit(CborValue& spec) {
  const auto bytes = cbor::to_canonical_vec(at(spec, "realization_manifest"));
  if (!bytes) panic("test fixture: realization_manifest does not encode");
  const CborValue commitment = CborValue::bytes(Multihash::hash_bytes(*bytes).as_bytes());
  at(at(spec, "identity_basis"), "realization_commitment") = commitment;
  for (CborValue& record : *at(spec, "implementation_records").as_array()) {
    // A record that is not a map, or whose parity is not one, is left alone, but a map without a
    // parity key panics in `at`.
    if (record.is_map() && at(record, "parity").is_map()) at(at(record, "parity"), "against") = commitment;
  }
}

// An identity of dimension `dim` that validates.
inline CborValue valid_spec(uint64_t dim = 8) {
  // The manifest's copy of the basis omits the commitment, which is a hash of that manifest and so
  // cannot be part of it.
  CborValue spec = M({
      {"identity_basis", basis_fields(dim, true)},
      {"realization_manifest",
       M({
           {"basis_core", basis_fields(dim, false)},
           {"probe_set", M({{"count", U(1000)}, {"digest", H("probes")}, {"encoding", T("kelvora.probe-array.v1")}})},
           {"reference", M({{"count", U(1000)}, {"digest", H("reference")}, {"dim", U(dim)}, {"dtype", T("f32le")}})},
       })},
      {"implementation_records", CborValue::array({implementation_record("hf", CborValue())})},
  });
  recommit(spec);
  return spec;
}

// The spec_id of an identity value: the multihash of its canonical identity basis.
inline Multihash spec_id_of(CborValue spec) {
  // Only the basis is hashed: a manifest edit changes the id only after `recommit`, and an edit to
  // the implementation records never does.
  return Multihash::hash_bytes(cbor::to_canonical_vec(at(spec, "identity_basis")).value());
}

}  // namespace kelvora::identity_fixture
