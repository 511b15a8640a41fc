/*
 * Turns a CBOR map describing an embedding function into an EmbeddingSpec, or reports the first
 * check that fails. decode parses a single CBOR item and hands it to from_value, which checks the
 * identity basis, then the realization manifest, then the implementation records. That order
 * matters because each stage feeds the next: the basis supplies the dimension and the expected
 * manifest hash, and the manifest supplies the probe count the records are held to. Maps go
 * through closed_map, which returns borrowed pointers by key position, and leaves go through the
 * read helpers, so the input value must outlive the checks.
 */
#include "protocol/registry/embedding_identity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "core/cbor_reader.h"
#include "core/endian.h"
#include "core/panic.h"

namespace kelvora {

std::string EmbeddingSpecError::display() const { return "invalid embedding spec: " + message_; }

void EmbeddingSpecError::fmt_debug(Formatter& f) const {
  f.debug_struct("EmbeddingSpecError").field("message", message_).finish();
}

// canonical_ is left out of the output because it is only another encoding of value_.
void EmbeddingSpec::fmt_debug(Formatter& f) const {
  f.debug_struct("EmbeddingSpec")
      .field("value", value_)
      .field("dim", dim_)
      .field("spec_id", spec_id_)
      .field("realization_commitment", realization_commitment_)
      .finish();
}

namespace {

using Err = EmbeddingSpecError;

// The returned std::unexpected converts to a Result of whatever value type the calling check has,
// so one helper serves checks with different results.
std::unexpected<Err> fail(std::string message) { return std::unexpected(Err(std::move(message))); }

// "{a}{b}{c}": the names and messages below are built by concatenation.
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  // An empty c makes this a two-part join; reserving the full length first avoids regrowth during
  // the appends.
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// "{prefix}[{i}]". Built with append: operator+ on a literal and a
// temporary trips a false -Wrestrict in GCC 12.
std::string indexed(std::string_view prefix, size_t i) {
  std::string out(prefix);
  out.append("[").append(std::to_string(i)).append("]");
  return out;
}

// ---------------------------------------------------------------------------
// Closed maps and field readers

template <size_t N>
using Keys = std::array<std::string_view, N>;

// Pointers into the map that was read, one per key. They own nothing, so the CborValue must
// outlive them.
template <size_t N>
using Fields = std::array<const CborValue*, N>;

// The values of a closed map, by position of their key in `keys` (which is in
// bytewise order, so the first missing key is the first unset slot).
template <size_t N>
Result<Fields<N>, Err> closed_map(const CborValue& value, std::string_view ctx, const Keys<N>& keys) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return fail(cat(ctx, " is not a map"));
  Fields<N> out{};
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (key == nullptr) return fail(cat(ctx, " has a non-text key"));
    // The position in `keys` decides the slot, not the position in the input: with kArtifactKeys
    // {digest, role}, the value of `role` lands in out[1] even when it comes first.
    const auto it = std::find(keys.begin(), keys.end(), *key);
    if (it == keys.end()) return fail(cat(ctx, " has unknown field ", *key));
    const CborValue*& slot = out[static_cast<size_t>(it - keys.begin())];
    // A filled slot means the key was already seen, so a repeat is refused instead of letting the
    // later value win.
    if (slot != nullptr) return fail(cat(ctx, " repeats field ", *key));
    slot = &v;
  }
  // Unknown and repeated keys are refused by now, so an unset slot is the one remaining way to
  // differ from `keys`. Once this loop passes, callers may dereference each slot without a null
  // check.
  for (size_t i = 0; i < N; ++i) {
    if (out[i] == nullptr) return fail(cat(ctx, " is missing field ", keys[i]));
  }
  return out;
}

// The view points into the string held by v and must not outlive it.
Result<std::string_view, Err> read_text(const CborValue& v, std::string_view name) {
  const std::string* s = v.as_text();
  if (s == nullptr) return fail(cat(name, " is not text"));
  return std::string_view(*s);
}

Result<uint64_t, Err> read_unsigned(const CborValue& v, std::string_view name) {
  const auto n = v.as_u64();
  if (!n) return fail(cat(name, " is not an unsigned integer"));
  return *n;
}

Result<Multihash, Err> read_multihash(const CborValue& v, std::string_view name) {
  const std::vector<uint8_t>* b = v.as_bytes();
  if (b == nullptr) return fail(cat(name, " is not a multihash byte string"));
  auto m = Multihash::from_bytes(*b);
  if (!m) return fail(cat(name, ": ", m.error().display()));
  return *m;
}

Result<double, Err> read_f64le(const CborValue& v, std::string_view name) {
  const std::vector<uint8_t>* b = v.as_bytes();
  if (b == nullptr || b->size() != 8) return fail(cat(name, " is not an 8-byte string"));
  // The bytes are read as a little-endian integer and reinterpreted bit for bit, so the result
  // does not depend on the host's byte order. For example, 00 00 00 00 00 00 F0 3F gives 1.0.
  const double d = std::bit_cast<double>(load_le<uint64_t>(b->data()));
  // NaN has to stop here: it compares false with `<`, so the parity thresholds in check_records
  // would let it through.
  if (!std::isfinite(d)) return fail(cat(name, " is not finite"));
  return d;
}

std::string field_name(std::string_view ctx, std::string_view key) { return cat(ctx, ".", key); }

// ---------------------------------------------------------------------------
// Identity basis

constexpr Keys<3> kTopKeys = {"identity_basis", "implementation_records", "realization_manifest"};
// The checks use positions in these lists as plain indexes. realization_commitment at position 4
// puts text_template at 5 and tokenizer at 6 here, against 4 and 5 in kBasisCoreKeys. Adding a key
// shifts the later positions, and the indexes at the call sites must follow.
constexpr Keys<7> kBasisKeys = {"checkpoint",    "dim",      "normalize", "output", "realization_commitment",
                                "text_template", "tokenizer"};
constexpr Keys<6> kBasisCoreKeys = {"checkpoint", "dim", "normalize", "output", "text_template", "tokenizer"};
constexpr Keys<3> kTokenizerKeys = {"identity", "max_length", "padding"};
constexpr Keys<3> kRealizationKeys = {"basis_core", "probe_set", "reference"};
constexpr Keys<3> kProbeSetKeys = {"count", "digest", "encoding"};
constexpr Keys<4> kReferenceKeys = {"count", "digest", "dim", "dtype"};
constexpr Keys<2> kRecordKeys = {"impl", "parity"};
constexpr Keys<5> kImplKeys = {"artifacts", "decoder", "image_resize", "precision", "runtime"};
constexpr Keys<2> kArtifactKeys = {"digest", "role"};
constexpr Keys<4> kParityKeys = {"against", "count", "mean_f64le", "min_f64le"};

// Sorted lists let closed_map report the bytewise first missing key. The assertion guards the
// order alone, not the numeric indexes used by the callers.
static_assert(std::ranges::is_sorted(kTopKeys) && std::ranges::is_sorted(kBasisKeys) &&
              std::ranges::is_sorted(kBasisCoreKeys) && std::ranges::is_sorted(kTokenizerKeys) &&
              std::ranges::is_sorted(kRealizationKeys) && std::ranges::is_sorted(kProbeSetKeys) &&
              std::ranges::is_sorted(kReferenceKeys) && std::ranges::is_sorted(kRecordKeys) &&
              std::ranges::is_sorted(kImplKeys) && std::ranges::is_sorted(kArtifactKeys) &&
              std::ranges::is_sorted(kParityKeys));

// The six fields an identity basis and a basis core share.
struct BasisCore {
  // Filled by position in brace initializers, so the member order must match the order of the
  // pointers passed there.
  const CborValue* checkpoint;
  const CborValue* dim;
  const CborValue* normalize;
  const CborValue* output;
  const CborValue* text_template;
  const CborValue* tokenizer;
};

// Checks the shared fields in their order; returns `dim`.
Result<uint64_t, Err> check_basis_fields(const BasisCore& b, std::string_view ctx) {
  // Paths are built from ctx, so the same check reports identity_basis.checkpoint for one caller
  // and realization_manifest.basis_core.checkpoint for the other.
  KV_TRY(read_text(*b.checkpoint, field_name(ctx, "checkpoint")));
  KV_TRY(read_text(*b.normalize, field_name(ctx, "normalize")));
  KV_TRY(read_text(*b.output, field_name(ctx, "output")));
  KV_TRY(read_text(*b.text_template, field_name(ctx, "text_template")));
  // Any unsigned value passes here. from_value applies the range limits to the basis, and the core
  // inherits them by having to equal the basis.
  const uint64_t dim = KV_TRY(read_unsigned(*b.dim, field_name(ctx, "dim")));
  const std::string tokenizer_ctx = field_name(ctx, "tokenizer");
  const auto tokenizer = KV_TRY(closed_map(*b.tokenizer, tokenizer_ctx, kTokenizerKeys));
  KV_TRY(read_text(*tokenizer[0], field_name(tokenizer_ctx, "identity")));
  KV_TRY(read_unsigned(*tokenizer[1], field_name(tokenizer_ctx, "max_length")));
  KV_TRY(read_text(*tokenizer[2], field_name(tokenizer_ctx, "padding")));
  return dim;
}

// ---------------------------------------------------------------------------
// Realization manifest

// Returns the probe count.
Result<uint64_t, Err> check_realization(const CborValue& value, const BasisCore& basis, uint64_t dim) {
  constexpr std::string_view kCtx = "realization_manifest";
  const auto rm = KV_TRY(closed_map(value, kCtx, kRealizationKeys));

  constexpr std::string_view kCoreCtx = "realization_manifest.basis_core";
  // The core's shape is checked before it is compared, so a malformed field is reported as such
  // and not as a difference.
  const auto c = KV_TRY(closed_map(*rm[0], kCoreCtx, kBasisCoreKeys));
  const BasisCore core{c[0], c[1], c[2], c[3], c[4], c[5]};
  KV_TRY(check_basis_fields(core, kCoreCtx));
  // Each core value is paired with its basis counterpart under the key's name, so the error can
  // name the first field that differs in this order.
  const std::pair<std::string_view, std::pair<const CborValue*, const CborValue*>> pairs[] = {
      {"checkpoint", {core.checkpoint, basis.checkpoint}},
      {"dim", {core.dim, basis.dim}},
      {"normalize", {core.normalize, basis.normalize}},
      {"output", {core.output, basis.output}},
      {"text_template", {core.text_template, basis.text_template}},
      {"tokenizer", {core.tokenizer, basis.tokenizer}},
  };
  for (const auto& [key, values] : pairs) {
    if (!(*values.first == *values.second)) {
      return fail(cat("realization_manifest.basis_core.", key, " differs from identity_basis"));
    }
  }

  const auto probe = KV_TRY(closed_map(*rm[1], "realization_manifest.probe_set", kProbeSetKeys));
  const uint64_t count = KV_TRY(read_unsigned(*probe[0], "realization_manifest.probe_set.count"));
  // The limit is inclusive: 999 is refused and 1000 passes. The message spells the number out, so
  // it must change together with kMinProbeCount.
  if (count < EmbeddingSpec::kMinProbeCount) return fail("realization_manifest.probe_set.count must be at least 1000");
  KV_TRY(read_multihash(*probe[1], "realization_manifest.probe_set.digest"));
  const std::string_view encoding = KV_TRY(read_text(*probe[2], "realization_manifest.probe_set.encoding"));
  if (encoding != "kelvora.probe-array.v1") {
    return fail("realization_manifest.probe_set.encoding is not kelvora.probe-array.v1");
  }

  const auto ref = KV_TRY(closed_map(*rm[2], "realization_manifest.reference", kReferenceKeys));
  // The reference must agree with values fixed earlier: with 1000 probes and a basis dim of 768, a
  // reference of count 1000 and dim 384 passes here and fails on the next check.
  if (KV_TRY(read_unsigned(*ref[0], "realization_manifest.reference.count")) != count) {
    return fail("realization reference count differs from probe count");
  }
  if (KV_TRY(read_unsigned(*ref[2], "realization_manifest.reference.dim")) != dim) {
    return fail("realization reference dim differs from identity basis");
  }
  KV_TRY(read_multihash(*ref[1], "realization_manifest.reference.digest"));
  const std::string_view dtype = KV_TRY(read_text(*ref[3], "realization_manifest.reference.dtype"));
  if (dtype != "f32le" && dtype != "f64le") return fail(cat("unsupported realization reference dtype ", dtype));
  return count;
}

// ---------------------------------------------------------------------------
// Implementation records

Result<void, Err> check_artifacts(const CborValue& value, std::string_view impl_ctx) {
  const CborValue::Array* artifacts = value.as_array();
  if (artifacts == nullptr) return fail(cat(impl_ctx, ".artifacts is not an array"));
  const std::string list_ctx = cat(impl_ctx, ".artifacts");
  // Stays false for an empty array, so an empty list fails for having no weights entry.
  bool has_weights = false;
  std::string_view prev_role;
  // Unset until the first artifact has been read, which is how that artifact skips the order
  // check.
  std::optional<Multihash> prev_digest;
  for (size_t j = 0; j < artifacts->size(); ++j) {
    const std::string ctx = indexed(list_ctx, j);
    const auto a = KV_TRY(closed_map((*artifacts)[j], ctx, kArtifactKeys));
    const std::string_view role = KV_TRY(read_text(*a[1], field_name(ctx, "role")));
    const Multihash digest = KV_TRY(read_multihash(*a[0], field_name(ctx, "digest")));
    if (prev_digest) {
      const int c = role.compare(prev_role);
      // Entries are ordered by role, then by digest. `config` before `weights` passes and the
      // reverse fails; two `weights` entries pass if the second digest is greater, while an exact
      // repeat fails.
      if (c < 0 || (c == 0 && digest <= *prev_digest)) return fail(cat(list_ctx, " is not a strictly ordered set"));
    }
    has_weights = has_weights || role == "weights";
    prev_role = role;
    prev_digest = digest;
  }
  if (!has_weights) return fail(cat(list_ctx, " has no weights entry"));
  return {};
}

// Holds each record to values the manifest has already fixed: anchor is the manifest's hash and
// probe_count its probe set's count. from_value must have confirmed both before calling.
Result<void, Err> check_records(const CborValue& value, const Multihash& anchor, uint64_t probe_count) {
  const CborValue::Array* records = value.as_array();
  if (records == nullptr) return fail("implementation_records is not an array");
  if (records->empty()) return fail("implementation_records must contain the anchor realization");
  std::vector<uint8_t> prev;
  for (size_t i = 0; i < records->size(); ++i) {
    const CborValue& record = (*records)[i];
    auto encoded = cbor::to_canonical_vec(record);
    if (!encoded) {
      return fail(cat("encode ", indexed("implementation_records", i), ": ").append(encoded.error().display()));
    }
    // The order is taken over canonical encodings, so it does not depend on how the input was
    // encoded. A sequence is not less than itself, so a duplicate record fails just like a
    // misplaced one.
    if (i > 0 && !std::ranges::lexicographical_compare(prev, *encoded)) {
      return fail(cat("implementation_records is not a strictly ordered set at index ", std::to_string(i)));
    }
    prev = std::move(*encoded);

    const std::string ctx = indexed("implementation_records", i);
    const auto r = KV_TRY(closed_map(record, ctx, kRecordKeys));

    const std::string impl_ctx = cat(ctx, ".impl");
    const auto impl = KV_TRY(closed_map(*r[0], impl_ctx, kImplKeys));
    // Positions 1 to 4 are the text fields; position 0, artifacts, is an array with its own check.
    for (const size_t k : {1, 2, 3, 4}) KV_TRY(read_text(*impl[k], field_name(impl_ctx, kImplKeys[k])));
    KV_TRY(check_artifacts(*impl[0], impl_ctx));

    const std::string parity_ctx = cat(ctx, ".parity");
    const auto parity = KV_TRY(closed_map(*r[1], parity_ctx, kParityKeys));
    if (KV_TRY(read_multihash(*parity[0], field_name(parity_ctx, "against"))) != anchor) {
      return fail(cat(parity_ctx, ".against does not name the fixed anchor"));
    }
    if (KV_TRY(read_unsigned(*parity[1], field_name(parity_ctx, "count"))) != probe_count) {
      return fail(cat(parity_ctx, ".count differs from the committed probe count"));
    }
    const double mean = KV_TRY(read_f64le(*parity[2], field_name(parity_ctx, "mean_f64le")));
    const double min = KV_TRY(read_f64le(*parity[3], field_name(parity_ctx, "min_f64le")));
    // Both limits are inclusive and both must hold: a mean of 0.9995 with a min of 0.985 is
    // refused, while 0.999 with 0.99 passes.
    if (mean < EmbeddingSpec::kMinParityMean || min < EmbeddingSpec::kMinParityMin) {
      return fail(cat(parity_ctx, " is below the spec/0024 parity threshold"));
    }
  }
  return {};
}

}  // namespace

Result<EmbeddingSpec, EmbeddingSpecError> EmbeddingSpec::from_value(const CborValue& value) {
  const auto top = KV_TRY(closed_map(value, "embed_spec", kTopKeys));
  const CborValue& identity_basis = *top[0];
  const auto b = KV_TRY(closed_map(identity_basis, "identity_basis", kBasisKeys));
  // b[4] is skipped because it is the commitment, which a basis core does not carry.
  const BasisCore basis{b[0], b[1], b[2], b[3], b[5], b[6]};
  const uint64_t dim = KV_TRY(check_basis_fields(basis, "identity_basis"));
  // The two bounds make the later narrowing to uint32_t lossless; 4294967295 is the largest dim
  // accepted.
  if (dim > std::numeric_limits<uint32_t>::max()) return fail("identity_basis.dim exceeds u32");
  if (dim == 0) return fail("identity_basis.dim must be positive");
  const Multihash commitment = KV_TRY(read_multihash(*b[4], "identity_basis.realization_commitment"));

  auto basis_bytes = cbor::to_canonical_vec(identity_basis);
  if (!basis_bytes) return fail(cat("encode identity_basis: ", basis_bytes.error().display()));
  // The hashed basis includes realization_commitment, so a different commitment gives a different
  // spec_id. Implementation records are outside it, so two specs can share a spec_id and still
  // compare unequal.
  const Multihash spec_id = Multihash::hash_bytes(*basis_bytes);

  const uint64_t probe_count = KV_TRY(check_realization(*top[2], basis, dim));
  auto realization_bytes = cbor::to_canonical_vec(*top[2]);
  if (!realization_bytes) return fail(cat("encode realization_manifest: ", realization_bytes.error().display()));
  // The manifest is hashed in its canonical encoding, so one that arrived in another encoding can
  // still match its commitment.
  if (Multihash::hash_bytes(*realization_bytes) != commitment) {
    return fail("realization_commitment does not hash realization_manifest");
  }

  KV_TRY(check_records(*top[1], commitment, probe_count));

  // Every leaf of a valid identity is a text, an unsigned integer or a byte
  // string under text keys, so it always encodes.
  auto canonical = cbor::to_canonical_vec(value);
  if (!canonical) panic(std::string("validated embed_spec does not encode: ").append(canonical.error().display()));
  return EmbeddingSpec(value, static_cast<uint32_t>(dim), spec_id, commitment, std::move(*canonical));
}

Result<EmbeddingSpec, EmbeddingSpecError> EmbeddingSpec::decode(ByteView bytes) {
  auto item = cbor::decode_item(bytes);
  if (!item) return fail(cat("decode CBOR: ", item.error().display()));
  // Bytes left over after the first item are an error, so a valid map followed by even one extra
  // byte is refused.
  if (item->consumed != bytes.size()) return fail("trailing bytes after embed_spec CBOR");
  return from_value(item->value);
}

}  // namespace kelvora
