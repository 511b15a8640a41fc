// SpatialIndex objects (stored under spatial-index/<hash>): how the vector
// space of one embedding field is cut into cells, their canonical CBOR codec,
// and the SpatialKeyAssigner that files vectors into cells and orders a
// query's probes. The kelvora.lsh-l2 partition lives here; the cosine ones
// in lsh_cosine.h, ivf_cosine.h and imi_cosine.h, which know nothing of the
// SpatialIndex object (their from_index functions are declared here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
#include "core/spatial_key.h"
#include "protocol/vector/imi_cosine.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/lsh_cosine.h"

namespace kelvora {

inline constexpr std::string_view kLshL2Algorithm = "kelvora.lsh-l2";

// Tags compared without their namespace: everything up to and including the
// first '.' is dropped from each (a tag without '.' is kept whole), then the
// rests compare bytewise. "tessal.ivf-cosine" and "ivf-cosine" equal
// "kelvora.ivf-cosine".
bool algorithm_name_eq(std::string_view a, std::string_view b);

struct LshL2Params {
  uint32_t version = 1;
  std::array<uint8_t, 32> seed{};
  // Finite and greater than 0.
  double bucket_width = 1.0;

  KELVORA_DEBUG_STRUCT(LshL2Params, version, seed, bucket_width);
};

// Per-algorithm parameters. An algorithm this codec does not know keeps its
// params value as it was read (Opaque) and writes it back unchanged.
class SpatialIndexParams {
 public:
  enum class Form { LshL2, LshCosine, IvfCosine, ImiCosine, Opaque };

  // Opaque null.
  SpatialIndexParams() : v_(std::in_place_index<4>) {}
  SpatialIndexParams(LshL2Params p) : v_(std::move(p)) {}      // NOLINT(google-explicit-constructor)
  SpatialIndexParams(LshCosineParams p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  SpatialIndexParams(IvfCosineParams p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  SpatialIndexParams(ImiCosineParams p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  static SpatialIndexParams opaque(CborValue value) {
    SpatialIndexParams p;
    p.v_.emplace<4>(std::move(value));
    return p;
  }

  Form form() const { return static_cast<Form>(v_.index()); }
  const LshL2Params* lsh_l2() const { return std::get_if<0>(&v_); }
  const LshCosineParams* lsh_cosine() const { return std::get_if<1>(&v_); }
  const IvfCosineParams* ivf_cosine() const { return std::get_if<2>(&v_); }
  const ImiCosineParams* imi_cosine() const { return std::get_if<3>(&v_); }
  const CborValue* opaque() const { return std::get_if<4>(&v_); }

  // LshL2(LshL2Params { … }), …, Opaque(Map([…])).
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const SpatialIndexParams&, const SpatialIndexParams&) = default;

 private:
  std::variant<LshL2Params, LshCosineParams, IvfCosineParams, ImiCosineParams, CborValue> v_;
};

struct SpatialIndexObjectErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, UnknownField, WrongType, MalformedParent, DimZero,
                      BitsZero, SeedLength, LshVersion, IvfVersion, IvfKZero, IvfCentroidLength, ImiVersion,
                      VersionSpecMismatch, ImiKSubZero, ImiDimOdd, ImiCentroidLength, InvalidMultihash,
                      IntegerOutOfRange);

  static constexpr uint64_t kSeedLength = 32;

  // Cbor(DecodeError("…"))
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // MissingField("dim"): the field text.
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(WrongType, (std::string, field));
  // MalformedParent(2, UnknownAlgorithmTag(31)): the parent's position.
  KELVORA_ERROR_KIND_TUPLE(MalformedParent, (uint64_t, index, 0), (MultihashError, error));
  // SeedLength(32): the required length.
  KELVORA_ERROR_KIND_TUPLE(SeedLength, (uint64_t, expected, kSeedLength));
  // LshVersion(3), IvfVersion(3), ImiVersion(3): the params version found.
  KELVORA_ERROR_KIND_TUPLE(LshVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(IvfVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(ImiVersion, (uint32_t, version, 0));
  KELVORA_ERROR_KIND_TUPLE(InvalidMultihash, (MultihashError, error));
  using Fields = std::variant<std::monostate, Cbor, MissingField, UnknownField, WrongType, MalformedParent, SeedLength,
                              LshVersion, IvfVersion, ImiVersion, InvalidMultihash>;
};

class SpatialIndexObjectError : public ErrorFamily<SpatialIndexObjectError, SpatialIndexObjectErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static SpatialIndexObjectError cbor(CanonicalCborError error);
  static SpatialIndexObjectError missing_field(std::string field);
  static SpatialIndexObjectError unknown_field(std::string field);
  static SpatialIndexObjectError wrong_type(std::string field);
  static SpatialIndexObjectError malformed_parent(uint64_t index, MultihashError error);
  static SpatialIndexObjectError seed_length();
  static SpatialIndexObjectError lsh_version(uint32_t v);
  static SpatialIndexObjectError ivf_version(uint32_t v);
  static SpatialIndexObjectError imi_version(uint32_t v);
  static SpatialIndexObjectError invalid_multihash(MultihashError error);

  std::string display() const;
  KELVORA_ERROR_FAMILY(SpatialIndexObjectError);
};

struct SpatialIndex {
  // Kept exactly as written ("tessal.ivf-cosine" stays so).
  std::string algorithm;
  // "cosine" for the cosine algorithms, "l2" for kelvora.lsh-l2.
  std::string metric;
  uint32_t dim = 0;
  // Key width in bits.
  uint32_t bits = 0;
  SpatialIndexParams params;
  std::optional<Multihash> embedding_spec_id;
  std::vector<Multihash> parents;

  // The canonical bytes the object is stored (and addressed) as.
  Result<std::vector<uint8_t>, SpatialIndexObjectError> to_canonical_cbor() const;
  static Result<SpatialIndex, SpatialIndexObjectError> decode(ByteView bytes);

  KELVORA_DEBUG_STRUCT(SpatialIndex, algorithm, metric, dim, bits, params, embedding_spec_id, parents);
};

// kelvora.lsh-l2: one random unit projection drawn from the seed, cut into
// bins of bucket_width; the key is the bin plus 2^63, most significant bit
// first, so key texts sort in bin order.
class LshL2Assigner {
 public:
  static Result<LshL2Assigner, std::string> from_index(const SpatialIndex& index);

  const std::vector<double>& projection() const { return projection_; }
  double bucket_width() const { return bucket_width_; }
  double offset() const { return offset_; }
  uint32_t dim() const { return dim_; }

  // b = (Σ projection_i × v_i + offset) / bucket_width, in f64.
  Result<double, std::string> bin(std::span<const float> v) const;
  Result<SpatialKey, std::string> assign(std::span<const float> v) const;
  // Home bin, then neighbouring bins by distance from b (ties to the lower
  // bin), never past the ends of the signed 64-bit range; at most
  // spatial_math::probe_limit(probe_count, 64) keys; empty for probe_count 0.
  Result<std::vector<SpatialKey>, std::string> probe_keys(std::span<const float> query, size_t probe_count) const;

 private:
  LshL2Assigner() = default;
  std::vector<double> projection_;
  double bucket_width_ = 1.0;
  double offset_ = 0.0;
  uint32_t dim_ = 0;
};

namespace lsh_l2 {

// "kelvora.lsh-l2", "l2", 64 bits, version 1 with the seed and width 1.0.
SpatialIndex default_index(uint32_t dim, const std::array<uint8_t, 32>& seed);
// The 64 bits of bin + 2^63, most significant first.
SpatialKey bin_key(int64_t bin);

}  // namespace lsh_l2

struct SpatialKeyAssignerErrorSpec {
  KELVORA_ERROR_KINDS(Imi, L2, Unsupported, Lsh, Ivf);

  // Imi(…), Lsh(…), Ivf(…): the assigner's error.
  KELVORA_ERROR_KIND_TUPLE(Imi, (CosineError, error));
  // L2("…"): the L2 assigner's text.
  KELVORA_ERROR_KIND_TUPLE(L2, (std::string, text));
  // Unsupported("…"): the algorithm tag.
  KELVORA_ERROR_KIND_TUPLE(Unsupported, (std::string, algorithm));
  KELVORA_ERROR_KIND_TUPLE(Lsh, (CosineError, error));
  KELVORA_ERROR_KIND_TUPLE(Ivf, (CosineError, error));
  using Fields = std::variant<std::monostate, Imi, L2, Unsupported, Lsh, Ivf>;
};

class SpatialKeyAssignerError : public ErrorFamily<SpatialKeyAssignerError, SpatialKeyAssignerErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static SpatialKeyAssignerError imi(CosineError e);
  static SpatialKeyAssignerError l2(std::string text);
  static SpatialKeyAssignerError unsupported(std::string algorithm);
  static SpatialKeyAssignerError lsh(CosineError e);
  static SpatialKeyAssignerError ivf(CosineError e);

  std::string display() const;
  KELVORA_ERROR_FAMILY(SpatialKeyAssignerError);
};

// The prepared form of one SpatialIndex: files vectors into cells and orders
// a query's probes. Immutable once built; share it across threads.
class SpatialKeyAssigner {
 public:
  enum class Kind { L2, Lsh, Ivf, Imi };

  // Dispatch by tag alone: exactly "kelvora.lsh-l2", else the cosine tags by
  // algorithm_name_eq; anything else is Unsupported.
  static Result<SpatialKeyAssigner, SpatialKeyAssignerError> from_index(const SpatialIndex& index);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const LshL2Assigner* l2() const { return std::get_if<0>(&v_); }
  const LshCosineAssigner* lsh() const { return std::get_if<1>(&v_); }
  const IvfCosineAssigner* ivf() const { return std::get_if<2>(&v_); }
  const ImiCosineAssigner* imi() const { return std::get_if<3>(&v_); }

  uint32_t dim() const;
  // Width of every key: 64 for L2, the index's bits otherwise.
  uint32_t key_bits() const;

  // The vector's cell. Errors read "L2 index: …", "lsh: …", "ivf: …" or
  // "imi: …" around the algorithm's text.
  Result<SpatialKey, std::string> assign(std::span<const float> v) const;
  // assign() for many vectors, in order; the first failure's text.
  Result<std::vector<SpatialKey>, std::string> assign_many(std::span<const std::span<const float>> vs) const;
  // The cells to probe, in order. max_hamming_distance is read by Lsh only.
  Result<std::vector<SpatialKey>, SpatialKeyAssignerError> probe_keys(std::span<const float> query, size_t probe_count,
                                                                      uint32_t max_hamming_distance) const;

 private:
  using Variant = std::variant<LshL2Assigner, LshCosineAssigner, IvfCosineAssigner, ImiCosineAssigner>;
  explicit SpatialKeyAssigner(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// Each cosine assigner from a stored SpatialIndex: checks the tag (by
// algorithm_name_eq), the metric and the params form, then builds.
namespace lsh_cosine {
Result<LshCosineAssigner, CosineError> from_index(const SpatialIndex& index);
// The record dataset creation writes for a field without a trained index:
// "kelvora.lsh-cosine", "cosine", version 1 with the seed, no hyperplanes.
SpatialIndex default_index(uint32_t dim, uint32_t bits, const std::array<uint8_t, 32>& seed);
}  // namespace lsh_cosine
namespace ivf_cosine {
Result<IvfCosineAssigner, CosineError> from_index(const SpatialIndex& index);
}  // namespace ivf_cosine
namespace imi_cosine {
Result<ImiCosineAssigner, CosineError> from_index(const SpatialIndex& index);
}  // namespace imi_cosine

namespace spatial_index {

// The writing side's builder: as SpatialKeyAssigner::from_index, with its
// failures as text ("unsupported SpatialIndex algorithm: …", "L2 index: …",
// "lsh: …", "ivf: …", "imi: …").
Result<SpatialKeyAssigner, std::string> build_assigner(const SpatialIndex& index);

}  // namespace spatial_index
}  // namespace kelvora
