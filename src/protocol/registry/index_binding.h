// Index bindings: the Manifest registry entries that attach a text index
// (BM25, BM25+) or a SPLADE index to the field it was built from. The key
// names the algorithm and the field ("text.utf8.bm25.field=caption"); the
// value names the index object and the source Track.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// A Manifest's registry as the bindings read it: (key, value) entries in the
// Manifest's order; a key may occur more than once.
using IndexBindingRegistry = std::span<const std::pair<std::string, CborValue>>;

struct IndexBindingErrorSpec {
  KELVORA_ERROR_KINDS(LegacyShape, Missing, WrongType, BadHash, UnparseableKey, UnknownAlgorithm, FieldDoesNotRoundTrip,
                      NoFieldParam, Ambiguous, NoAlgorithmInKey, MultipleAlgorithmsInKey, AlgorithmMismatch,
                      AmbiguousForField, SourceTrackNotInManifest, SourceTrackStale);

  // One struct per kind, in Kind order; each renders its debug form
  // (LegacyShape { key: "…", offending: "kind" }).
  // `offending` is the legacy key found: "kind" or "object_kind".
  KELVORA_ERROR_KIND_STRUCT(LegacyShape, (std::string, key), (std::string, offending));
  KELVORA_ERROR_KIND_STRUCT(Missing, (std::string, key), (std::string, field));
  // `found` and `expected` are CBOR type names ("a byte string", …).
  KELVORA_ERROR_KIND_STRUCT(WrongType, (std::string, key), (std::string, field), (std::string, found), (std::string, expected));
  KELVORA_ERROR_KIND_STRUCT(BadHash, (std::string, key), (std::string, field), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(UnparseableKey, (std::string, key), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(UnknownAlgorithm, (std::string, algorithm), (std::string, expected));
  KELVORA_ERROR_KIND_STRUCT(FieldDoesNotRoundTrip, (std::string, key), (std::string, field), (std::string, parsed));
  KELVORA_ERROR_KIND_STRUCT(NoFieldParam, (std::string, key));
  // `distinct`: how many different values the key has.
  KELVORA_ERROR_KIND_STRUCT(Ambiguous, (std::string, key), (uint64_t, distinct, 0));
  KELVORA_ERROR_KIND_STRUCT(NoAlgorithmInKey, (std::string, key), (std::string, expected));
  KELVORA_ERROR_KIND_STRUCT(MultipleAlgorithmsInKey, (std::string, key), (std::string, found));
  KELVORA_ERROR_KIND_STRUCT(AlgorithmMismatch, (std::string, key), (std::string, in_key), (std::string, in_value));
  // `kind` is the family's display name; `keys` the bindings found.
  KELVORA_ERROR_KIND_STRUCT(AmbiguousForField, (std::string, field), (std::string, kind), (uint64_t, count, 0), (std::string, keys));
  // Track addresses in their text form.
  KELVORA_ERROR_KIND_STRUCT(SourceTrackNotInManifest, (std::string, key), (std::string, field), (std::string, source_track));
  KELVORA_ERROR_KIND_STRUCT(SourceTrackStale, (std::string, key), (std::string, field), (std::string, source_track), (std::string, actual));
  using Fields =
      std::variant<std::monostate, LegacyShape, Missing, WrongType, BadHash, UnparseableKey, UnknownAlgorithm,
                   FieldDoesNotRoundTrip, NoFieldParam, Ambiguous, NoAlgorithmInKey, MultipleAlgorithmsInKey,
                   AlgorithmMismatch, AmbiguousForField, SourceTrackNotInManifest, SourceTrackStale>;
};

class IndexBindingError : public ErrorFamily<IndexBindingError, IndexBindingErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static IndexBindingError legacy_shape(std::string key, std::string offending);
  static IndexBindingError missing(std::string key, std::string field);
  static IndexBindingError wrong_type(std::string key, std::string field, std::string found, std::string expected);
  static IndexBindingError bad_hash(std::string key, std::string field, std::string detail);
  static IndexBindingError unparseable_key(std::string key, std::string detail);
  // `expected` defaults to the three algorithm tags.
  static IndexBindingError unknown_algorithm(std::string algorithm);
  static IndexBindingError unknown_algorithm(std::string algorithm, std::string expected);
  static IndexBindingError field_does_not_round_trip(std::string key, std::string field, std::string parsed);
  static IndexBindingError no_field_param(std::string key);
  static IndexBindingError ambiguous(std::string key, uint64_t distinct);
  static IndexBindingError no_algorithm_in_key(std::string key, std::string expected);
  static IndexBindingError multiple_algorithms_in_key(std::string key, std::string found);
  static IndexBindingError algorithm_mismatch(std::string key, std::string in_key, std::string in_value);
  static IndexBindingError ambiguous_for_field(std::string field, std::string kind, uint64_t count, std::string keys);
  // Raised by the query path that checks a binding against the current
  // Manifest.
  static IndexBindingError source_track_not_in_manifest(std::string key, std::string field, std::string source_track);
  static IndexBindingError source_track_stale(std::string key, std::string field, std::string source_track,
                                              std::string actual);

  std::string display() const;
  KELVORA_ERROR_FAMILY(IndexBindingError);
};

// The family of a text index, as queries ask for it.
enum class TextIndexFamily : uint8_t { Lexical, Splade };

// "lexical (BM25 / BM25+)" or "SPLADE".
std::string_view text_index_family_name(TextIndexFamily family);

// The index algorithms a binding can name.
class IndexBindingAlgorithm {
 public:
  enum class Value : uint8_t { Bm25, Bm25Plus, Splade };
  using enum Value;
  static constexpr size_t kCount = 3;

  constexpr IndexBindingAlgorithm(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }      // NOLINT(google-explicit-constructor)

  // "text.utf8.bm25", "text.utf8.bm25_plus", "text.utf8.splade".
  std::string_view key_kind() const;
  // "bm25", "bm25_plus", "splade".
  std::string_view key_segment() const;
  // `kelvora.bm25`, `kelvora.bm25-plus`, `kelvora.splade-cosine`.
  std::string_view tag() const;
  TextIndexFamily family() const;

  // The algorithm whose tag is exactly `tag`; none otherwise.
  static std::optional<IndexBindingAlgorithm> from_tag(std::string_view tag);
  // The algorithm the key's segments after class and encoding name: exactly
  // one plain segment among the key segments. NoAlgorithmInKey or
  // MultipleAlgorithmsInKey otherwise.
  static Result<IndexBindingAlgorithm, IndexBindingError> parse(std::string_view key, const ModalityTag& parsed);

  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// A binding as the readers return it.
struct IndexBinding {
  // The registry key.
  std::string key;
  // The value of the key's `field` parameter.
  std::string field;
  // The value's algorithm tag as stored (a legacy tessal. namespace is kept).
  std::string algorithm;
  Multihash text_index;
  Multihash source_track;

  // The binding key and the registry value {algorithm, text_index,
  // source_track} of an index of `algorithm` built over `field` from the
  // Track `source_track`.
  static Result<std::pair<std::string, CborValue>, IndexBindingError> to_value(IndexBindingAlgorithm algorithm,
                                                                               std::string_view field,
                                                                               const Multihash& text_index,
                                                                               const Multihash& source_track);

  KELVORA_DEBUG_STRUCT(IndexBinding, key, field, algorithm, text_index, source_track);
};

namespace index_binding {

// "<key kind>.field=<field>", when the field reads back from it unchanged.
Result<std::string, IndexBindingError> binding_key(IndexBindingAlgorithm algorithm, std::string_view field);

// Every binding of the registry, one per distinct key, in the order of the
// keys' first entries; the first refusal ends the read.
Result<std::vector<IndexBinding>, IndexBindingError> read_bindings(IndexBindingRegistry registry);

// The one binding of `field` in `family`; none when there is none,
// AmbiguousForField when there are several.
Result<std::optional<IndexBinding>, IndexBindingError> resolve_text_binding(IndexBindingRegistry registry,
                                                                            std::string_view field,
                                                                            TextIndexFamily family);

}  // namespace index_binding
}  // namespace kelvora
