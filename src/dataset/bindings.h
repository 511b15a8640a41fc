// Field bindings: the Track entry of a Manifest a Schema field is bound to,
// and the index the registry names for it (field_bindings.h recovers them);
// and the checks writers run against those bindings before they touch a
// Track (append continuity, unique active binding, embedding identities,
// product-namespace keys, scalar field names). Pure computation over values
// the caller passes in.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/schema.h"
#include "protocol/lineage/container.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"

namespace kelvora {

// A field's index as the registry names it.
class FieldIndexEntry {
 public:
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct One {
    Multihash index;
    friend bool operator==(const One&, const One&) = default;
  };
  struct Ambiguous {
    uint64_t distinct = 0;
    std::string modality;
    friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
  };
  using Variant = std::variant<None, One, Ambiguous>;

  FieldIndexEntry() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> FieldIndexEntry(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // None, One(Multihash(..)), Ambiguous { distinct: 2, modality: ".." }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FieldIndexEntry&, const FieldIndexEntry&) = default;

 private:
  Variant v_;
};

// A binding's modality text with its tag, parsed once when the text is set;
// a text that does not parse keeps why, so each reader refuses or skips it as
// before. Reads as the text where a string is expected.
class BindingModality {
 public:
  BindingModality() = default;
  BindingModality(std::string text);         // NOLINT(google-explicit-constructor)
  BindingModality(std::string_view text);    // NOLINT(google-explicit-constructor)
  BindingModality(const char* text);         // NOLINT(google-explicit-constructor)
  explicit BindingModality(ModalityTag tag);

  const std::string& text() const { return text_; }
  operator const std::string&() const { return text_; }    // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return text_; }      // NOLINT(google-explicit-constructor)

  // The parsed tag, or the parse error of the text.
  const Result<ModalityTag, ModalityTagError>& parsed() const { return parsed_; }
  // The parsed tag; null when the text does not parse.
  const ModalityTag* tag() const { return parsed_ ? &*parsed_ : nullptr; }

  friend bool operator==(const BindingModality& a, const BindingModality& b) { return a.text_ == b.text_; }
  template <class S>
  requires(!std::same_as<S, BindingModality> && std::convertible_to<const S&, std::string_view>)
  friend bool operator==(const BindingModality& a, const S& b) { return a.text_ == std::string_view(b); }
  friend std::string operator+(const std::string& a, const BindingModality& b) { return a + b.text_; }
  friend std::string operator+(const BindingModality& a, const std::string& b) { return a.text_ + b; }
  friend std::string operator+(const char* a, const BindingModality& b) { return a + b.text_; }
  friend std::string operator+(const BindingModality& a, const char* b) { return a.text_ + b; }

 private:
  std::string text_;
  Result<ModalityTag, ModalityTagError> parsed_ = std::unexpected(ModalityTagError::empty());
};

// One Schema field's binding in a Manifest.
struct FieldTrack {
  Multihash track;
  BindingModality modality;
  FieldIndexEntry index;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FieldTrack&, const FieldTrack&) = default;
};

struct FieldBindings {
  // The Timeline every bound field shares; none for a Schema without fields.
  std::optional<Multihash> timeline;
  FieldTrackMap bindings;
};

using CompatibilityLists =
    std::unordered_map<std::string, std::vector<CompatibleWithEntry>, FieldNameHash, std::equal_to<>>;

// The embedding specs of a Schema by field name.
using EmbedSpecMap = std::map<std::string, EmbeddingSpec, std::less<>>;

// How a registry carries a product-namespace key.
class ProductKeyMatch {
 public:
  enum class Kind { Absent, Canonical, Legacy };
  static ProductKeyMatch absent() { return ProductKeyMatch(Kind::Absent, {}); }
  static ProductKeyMatch canonical() { return ProductKeyMatch(Kind::Canonical, {}); }
  static ProductKeyMatch legacy(std::string key) { return ProductKeyMatch(Kind::Legacy, std::move(key)); }

  Kind kind() const { return kind_; }
  // Legacy: the key as the registry spells it.
  const std::string& legacy_key() const { return key_; }

  // Absent, Canonical, Legacy("tessal.schema").
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ProductKeyMatch&, const ProductKeyMatch&) = default;

 private:
  ProductKeyMatch(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
  Kind kind_;
  std::string key_;
};

namespace modality {
// "embedding.f32.dim={dim}", ".metric=l2" for the algorithm "kelvora.lsh-l2",
// ".spec={base32}.bucketed" or ".bucketed", ".bucket_max_bytes={n}",
// ".version={v}", each part only when given.
std::string embedding_tag(uint32_t dim, std::optional<uint32_t> version, std::optional<uint64_t> bucket_max_bytes,
                          std::string_view algorithm, const std::optional<Multihash>& spec);
// The `tables` parameter of a SpatialBucket modality; 1 without one.
Result<uint32_t, DatasetError> table_count(const ModalityTag& modality);
// The table an entry's cell lies in: none in a single-table modality.
Result<std::optional<uint32_t>, DatasetError> entry_table_index(std::optional<uint32_t> table_id, uint32_t table_count);
}  // namespace modality

namespace schema {

// The non-empty `compatible_with` lists of the registry entries of the bound
// modalities, by field name. Entries it cannot read are skipped.
CompatibilityLists compatibility_lists(RegistryView entries, const FieldTrackMap& bindings);

// The index of a field: Schema "field `{}` has no index" for None,
// AmbiguousIndexBinding for Ambiguous.
Result<Multihash, DatasetError> field_index_entry(const FieldIndexEntry& entry, std::string_view field);

// The one active binding of `field`: SourceFieldHasNoActiveTrack when there
// is none, ParentBindingNotUnique with the count when there are several.
Result<const TrackEntry*, DatasetError> find_active_binding(std::span<const TrackEntry> active, std::string_view field,
                                                            std::string_view operation);

}  // namespace schema

namespace scalar {
// Refuses (Schema) a field name that does not read back unchanged from the
// `field` parameter of its scalar modality tag.
Result<void, DatasetError> check_field_modality(ScalarValueType type, std::string_view name);
}  // namespace scalar

namespace registry {
// The embedding identity decision for one field, given the bound specs and
// the identity the caller (or an index object) supplies:
//   bound R, supplied R        -> ok
//   bound R, supplied S != R   -> EmbeddingIdentityMismatch
//   bound R, none supplied     -> EmbeddingIdentityRequired
//   not bound, none supplied   -> ok
//   not bound, supplied S      -> UnexpectedEmbeddingIdentity
// Field names and identities compare byte for byte.
Result<void, DatasetError> match_bound_hash(const EmbedSpecMap& specs, std::string_view field,
                                            const std::optional<Multihash>& supplied, std::string_view operation);
}  // namespace registry

namespace embedding_identity {
// The check against a SpatialIndex's identity: registry::match_bound_hash.
inline Result<void, DatasetError> check(const EmbedSpecMap& bound, std::string_view field,
                                        const std::optional<Multihash>& supplied, std::string_view operation) {
  return registry::match_bound_hash(bound, field, supplied, operation);
}
// The check against a GraphIndex's identity: the same decision.
inline Result<void, DatasetError> check_bound(const EmbedSpecMap& bound, std::string_view field,
                                              const std::optional<Multihash>& supplied, std::string_view operation) {
  return registry::match_bound_hash(bound, field, supplied, operation);
}
}  // namespace embedding_identity

namespace product_key {
// How the registry carries the key `kelvora.<x>`: Absent, Canonical, or
// Legacy under `tessal.<x>`; AmbiguousProductKey when two or more entries
// match.
Result<ProductKeyMatch, DatasetError> find_entry(RegistryView entries, std::string_view canonical);
}  // namespace product_key

namespace append {

// The distinct field names of a batch, in byte order.
using BatchFields = std::set<std::string, std::less<>>;

// Work an uncommitted append chain has staged for a field.
struct StagedFieldWork {
  Multihash track;
  // The lineage head the staged work was built on.
  Multihash lineage_head;
};
using StagedWorkMap = std::unordered_map<std::string, StagedFieldWork, FieldNameHash, std::equal_to<>>;

// What the handle holds that the continuity check reads.
struct ContinuityState {
  const FieldTrackMap& field_tracks;
  const StagedWorkMap& staged;
  std::string_view ref_name;
};

// One field that grows from the Manifest's active binding.
struct ContinuityRecord {
  std::string field;
  TrackEntry entry;
  Multihash lineage_head;
  Multihash cached_track;
};

// The fields of the batch, in byte order, that need their binding from the
// Manifest, each checked against the handle's cached Track: Protocol when the
// handle has no binding or names another Track, PublishConflict when staged
// work was built on another lineage head, the errors of find_active_binding,
// Build when the entry cannot be rebuilt.
Result<std::vector<ContinuityRecord>, DatasetError> check_track_continuity(const ContinuityState& state,
                                                                           std::span<const TrackEntry> active,
                                                                           const Multihash& lineage_head,
                                                                           const BatchFields& batch);

}  // namespace append

}  // namespace kelvora
