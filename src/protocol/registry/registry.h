// The Track type registry: how a Manifest's registry declares the Track and
// Object kinds of user-defined modalities, how those declarations are
// checked, how a registry key is looked up among entries that may repeat, how
// a modality resolves to its two kinds, and the check of a decoded Track
// against the binding that named it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
#include "protocol/registry/registry_error.h"

namespace kelvora {

// A Manifest's registry: (key, value) entries in the Manifest's order. A key
// may occur more than once.
using RegistryItem = std::pair<std::string, CborValue>;
using RegistryEntries = std::vector<RegistryItem>;
using RegistryView = std::span<const RegistryItem>;

// ---------------------------------------------------------------------------
// Errors (TypeDeclarationError and RegistryError: protocol/registry/registry_error.h)

struct RegistrationErrorSpec {
  KELVORA_ERROR_KINDS(MalformedTag, AmbiguousRegistration, Unregistered, UnknownBuiltin, MissingField, BadKind);

  // One struct per kind; each renders its debug form
  // (MissingField { tag: "…", field: "kind" }).
  // `message` is the ModalityTagError text.
  KELVORA_ERROR_KIND_STRUCT(MalformedTag, (std::string, tag), (std::string, message));
  // AmbiguousRegistration(DuplicateField { … }): the wrapped error, also the
  // error's source.
  KELVORA_ERROR_KIND_TUPLE(AmbiguousRegistration, (TypeDeclarationError, error));
  KELVORA_ERROR_KIND_STRUCT(Unregistered, (std::string, tag));
  KELVORA_ERROR_KIND_STRUCT(UnknownBuiltin, (std::string, tag));
  // `field` is "kind" or "object_kind".
  KELVORA_ERROR_KIND_STRUCT(MissingField, (std::string, tag), (std::string, field));
  // `value` is the offending text, or the CBOR kind word of a value that is
  // not text.
  KELVORA_ERROR_KIND_STRUCT(BadKind, (std::string, tag), (std::string, field), (std::string, value));
  using Fields = std::variant<std::monostate, MalformedTag, AmbiguousRegistration, Unregistered, UnknownBuiltin,
                              MissingField, BadKind>;
};

// The error of resolving a modality to its Track and Object kinds.
class RegistrationError : public ErrorFamily<RegistrationError, RegistrationErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static RegistrationError malformed_tag(std::string tag, std::string message);
  static RegistrationError ambiguous_registration(TypeDeclarationError error);
  static RegistrationError unregistered(std::string tag);
  static RegistrationError unknown_builtin(std::string tag);
  static RegistrationError missing_field(std::string tag, std::string field);
  static RegistrationError bad_kind(std::string tag, std::string field, std::string value);

  std::string display() const;
  KELVORA_ERROR_FAMILY(RegistrationError);
};

// The name the diagnostics vocabulary gives the same error.
using KindResolutionError = RegistrationError;

struct TrackTypeErrorSpec {
  KELVORA_ERROR_KINDS(Modality, Timeline, Kind, Coverage);
  using Pair = std::pair<uint64_t, uint64_t>;

  // One struct per kind; each renders its debug form
  // (Modality { entry: "…", object: "…" }): what the entry states and what
  // the Track states.
  KELVORA_ERROR_KIND_STRUCT(Modality, (std::string, entry), (std::string, object));
  // Both as base32 texts.
  KELVORA_ERROR_KIND_STRUCT(Timeline, (std::string, entry), (std::string, object));
  // Kind { entry, resolved }: the declared wire word and the wire word of the
  // resolved TrackKind.
  struct KindMismatch {
    std::string entry, resolved;
    static constexpr Kind kKind = Kind::Kind;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("Kind").field("entry", entry).field("resolved", resolved).finish();
    }
    friend bool operator==(const KindMismatch&, const KindMismatch&) = default;
  };
  KELVORA_ERROR_KIND_STRUCT(Coverage, (Pair, entry), (Pair, object));
  using Fields = std::variant<std::monostate, Modality, Timeline, KindMismatch, Coverage>;
};

// A binding and the Track it names disagree about the Track's type.
class TrackTypeError : public ErrorFamily<TrackTypeError, TrackTypeErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TrackTypeError modality(std::string entry, std::string object);
  static TrackTypeError timeline(std::string entry, std::string object);
  static TrackTypeError kind_mismatch(std::string entry, std::string resolved);
  static TrackTypeError coverage(Pair entry, Pair object);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TrackTypeError);
};

struct BindingResolutionErrorSpec {
  KELVORA_ERROR_KINDS(Registration, KindConflict, MalformedModality);

  // Registration(<the RegistrationError>), also the error's source.
  KELVORA_ERROR_KIND_TUPLE(Registration, (RegistrationError, error));
  struct KindConflict {
    // The text of a TrackTypeError Kind.
    std::string message;
    KELVORA_ERROR_STRUCT(KindConflict, message);
  };
  struct MalformedModality {
    std::string modality;
    // The ModalityTagError text.
    std::string message;
    KELVORA_ERROR_STRUCT(MalformedModality, modality, message);
  };
  using Fields = std::variant<std::monostate, Registration, KindConflict, MalformedModality>;
};

// The error of ResolvedTrackEntry::resolve_with_tag.
class BindingResolutionError : public ErrorFamily<BindingResolutionError, BindingResolutionErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  BindingResolutionError(RegistrationError e);  // NOLINT(google-explicit-constructor)
  static BindingResolutionError kind_conflict(std::string message);
  static BindingResolutionError malformed_modality(std::string modality, std::string message);

  std::string display() const;
  KELVORA_ERROR_FAMILY(BindingResolutionError);
};

// ---------------------------------------------------------------------------
// Type declarations

// What a registry entry is, as far as types are concerned.
enum class DeclarationClass {
  // Not a non-empty map, or a map with neither `kind` nor `object_kind`.
  NotADeclaration,
  // A valid `kind` / `object_kind` pair that is not an index registration.
  Declaration,
  // A built-in text or graph index registration: it carries `kind` and
  // `object_kind` but declares no type.
  IndexRegistration,
  // Anything else that carries `kind` or `object_kind`.
  Malformed,
};

void fmt_debug(Formatter& f, DeclarationClass c);

// A modality's Track and Object kinds.
using TrackTypes = std::pair<TrackKind, ObjectKind>;

// A resolution that keeps its own copy of the modality text.
struct ResolvedKinds {
  std::string modality;
  TrackKind track_kind;
  ObjectKind object_kind;
};

// The type declarations of one registry: per declaring key, its kinds.
class TrackTypeRegistry {
 public:
  // An empty registry: built-in modalities still resolve against it.
  TrackTypeRegistry() = default;

  // Validates the type declarations of a whole registry. The declaration
  // checks refuse half and malformed declarations; the alias check refuses a
  // product key present under both spellings and repeated identical index
  // registrations. Readers run it with both off, Manifest decoding with the
  // declaration checks on, writers with both on.
  static Result<TrackTypeRegistry, TypeDeclarationError> build(RegistryView entries, bool declaration_checks,
                                                               bool alias_check);
  // The declared kinds of a user-defined modality; none when the registry
  // carries no declaration for it.
  static Result<std::optional<TrackTypes>, RegistrationError> read_entries(RegistryView entries,
                                                                           std::string_view modality);
  // The kinds of a modality: from its class for a built-in tag (the registry
  // is not consulted), from the registry's declaration for a user-defined one.
  static Result<TrackTypes, RegistrationError> resolve(RegistryView entries, std::string_view modality);
  static Result<ResolvedKinds, RegistrationError> resolve_kinds(RegistryView entries, std::string_view modality);
  static DeclarationClass classify_entry(std::string_view key, const CborValue& value);
  // A map with both a `kind` and an `object_kind` key (values not examined).
  static bool has_declaration(const CborValue& value);

  // The kinds a key declares, from the registry this was built from.
  std::optional<TrackTypes> declaration(std::string_view key) const;
  size_t size() const { return declarations_.size(); }

 private:
  // Sorted by key.
  std::vector<std::pair<std::string, TrackTypes>> declarations_;
};

// ---------------------------------------------------------------------------
// Registry lookups

// The outcome of Registry::find. The value is borrowed from the entries.
class RegistryMatch {
 public:
  enum class Kind { Absent, One, Ambiguous };

  static RegistryMatch absent() { return RegistryMatch(Kind::Absent, nullptr, 0); }
  // The value of the first entry and the number of entries with the key.
  static RegistryMatch one(const CborValue& value, uint64_t count) { return RegistryMatch(Kind::One, &value, count); }
  // The number of distinct values among the entries with the key.
  static RegistryMatch ambiguous(uint64_t distinct) { return RegistryMatch(Kind::Ambiguous, nullptr, distinct); }

  Kind kind() const { return kind_; }
  bool is_absent() const { return kind_ == Kind::Absent; }
  bool is_one() const { return kind_ == Kind::One; }
  bool is_ambiguous() const { return kind_ == Kind::Ambiguous; }
  // One.
  const CborValue& value() const { return *value_; }
  uint64_t count() const { return number_; }
  // Ambiguous.
  uint64_t distinct() const { return number_; }

 private:
  RegistryMatch(Kind kind, const CborValue* value, uint64_t number) : kind_(kind), value_(value), number_(number) {}
  Kind kind_;
  const CborValue* value_;
  uint64_t number_;
};

struct Registry {
  // Looks a key up byte for byte: Absent, One (all entries with the key carry
  // equal values) or Ambiguous (the number of differing values).
  static RegistryMatch find(RegistryView entries, std::string_view key);
  // The entries unchanged when no key occurs twice; otherwise the first key
  // met for the second time, in entry order.
  static Result<RegistryEntries, std::string> expect_unique_keys(RegistryEntries entries);
  // The check of every writer before publishing: declaration and alias
  // checks on (lineage reports a refusal as LineageError::Registry).
  static Result<RegistryEntries, RegistryError> validate(RegistryEntries entries);
  // The type-declaration check of every Manifest reader: half and malformed
  // declarations refused, product-key aliases allowed (lineage reports a
  // refusal as "registry: {}" at RegistryAgreement).
  static Result<void, RegistryError> check_declarations(RegistryView entries);
  // The Multihash bound under `kelvora.entity_keys`; none when no entry has
  // that key. Errors: "registry index must be a multihash", "registry
  // multihash", "duplicate registry binding".
  static Result<std::optional<Multihash>, std::string> entity_key_index(RegistryView entries);
};

namespace registry {

inline constexpr std::string_view kCanonicalPrefix = "kelvora.";
inline constexpr std::string_view kLegacyPrefix = "tessal.";
// The registry key of the Dataset's Schema.
inline constexpr std::string_view kSchemaKey = "kelvora.schema";

// `kelvora.<x>` gives `tessal.<x>` and back; any other key gives none.
std::optional<std::string> other_spelling(std::string_view key);

// Walks a sorted, de-duplicated key set and yields, in key order, each
// `kelvora.<x>` key whose `tessal.<x>` spelling is in the set too, as the
// pair (canonical, legacy). Both spellings occupy one contiguous run of the
// sorted set each, in the same order of <x>, so one merge pass finds them.
template <class Key>
class LegacySpellings {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;

  explicit LegacySpellings(std::span<const Key> sorted_keys) {
    auto run = [&](std::string_view prefix) {
      auto first = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), prefix,
                                    [](const Key& k, std::string_view p) { return std::string_view(k) < p; });
      auto last = first;
      while (last != sorted_keys.end() && std::string_view(*last).starts_with(prefix)) ++last;
      return std::span<const Key>(first, last);
    };
    canonical_ = run(kCanonicalPrefix);
    legacy_ = run(kLegacyPrefix);
  }

  std::optional<Pair> next() {
    while (i_ < canonical_.size() && j_ < legacy_.size()) {
      const std::string_view c(canonical_[i_]);
      const std::string_view l(legacy_[j_]);
      const int order = c.substr(kCanonicalPrefix.size()).compare(l.substr(kLegacyPrefix.size()));
      if (order < 0) {
        ++i_;
      } else if (order > 0) {
        ++j_;
      } else {
        ++i_;
        ++j_;
        return Pair{c, l};
      }
    }
    return std::nullopt;
  }

 private:
  std::span<const Key> canonical_;
  std::span<const Key> legacy_;
  size_t i_ = 0;
  size_t j_ = 0;
};

inline LegacySpellings<std::string_view> merge_legacy_spellings(std::span<const std::string_view> sorted_keys) {
  return LegacySpellings<std::string_view>(sorted_keys);
}
inline LegacySpellings<std::string> merge_legacy_spellings(std::span<const std::string> sorted_keys) {
  return LegacySpellings<std::string>(sorted_keys);
}

}  // namespace registry

// ---------------------------------------------------------------------------
// Indexed registry

// A registry indexed once for repeated reads: each key's entries are found by
// binary search, and the whole-registry validation every resolution starts
// with (both checks off) has run once at build time. A decoded Manifest keeps
// one, so the lookups and resolutions of its reads cost O(log n) each rather
// than a pass over the registry. Answers equal those of the functions over
// plain entries.
//
// There is deliberately no default constructor: `{}` keeps naming an empty
// RegistryView where functions take either. An empty one is build({}).
class ResolvedRegistry {
 public:
  static ResolvedRegistry build(RegistryEntries entries);

  RegistryView entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // Registry::find. The value is borrowed from this registry.
  RegistryMatch find(std::string_view key) const;
  // TrackTypeRegistry::read_entries, resolve and resolve_kinds.
  Result<std::optional<TrackTypes>, RegistrationError> read_entries(std::string_view modality) const;
  Result<TrackTypes, RegistrationError> resolve(std::string_view modality) const;
  // resolve of a modality already parsed as `tag`.
  Result<TrackTypes, RegistrationError> resolve(const ModalityTag& tag) const;
  Result<ResolvedKinds, RegistrationError> resolve_kinds(std::string_view modality) const;

 private:
  explicit ResolvedRegistry(RegistryEntries entries) : entries_(std::move(entries)) {}

  RegistryEntries entries_;
  // Entry positions ordered by (key, position).
  std::vector<size_t> by_key_;
  // The failure of the reader's validation, reported by every user-defined
  // resolution.
  std::optional<TypeDeclarationError> reader_error_;
};

// ---------------------------------------------------------------------------
// Resolved bindings

// A binding resolved for the vector query verbs (below).
struct ResolvedBinding;

// A Track binding with the kinds its modality resolves to. Without `kind`
// (the bare form) the checks compare the modality only.
struct ResolvedTrackEntry {
  using Coverage = std::pair<uint64_t, uint64_t>;

  std::string modality;
  // `modality` as parsed when the entry was resolved.
  ModalityTag tag;
  std::optional<std::string> kind;
  Coverage coverage;
  Multihash address;
  Multihash timeline;
  TrackKind track_kind;
  ObjectKind object_kind;

  // Resolves the modality against the registry and records the binding's
  // fields; `kind` is always filled.
  static Result<ResolvedTrackEntry, RegistrationError> create(RegistryView entries, std::string modality,
                                                              const Multihash& address, const Multihash& timeline,
                                                              std::string kind, Coverage coverage);
  static Result<ResolvedTrackEntry, RegistrationError> create(const ResolvedRegistry& registry, std::string modality,
                                                              const Multihash& address, const Multihash& timeline,
                                                              std::string kind, Coverage coverage);
  // create of a modality its caller has parsed as `tag`.
  static Result<ResolvedTrackEntry, RegistrationError> create(RegistryView entries, ModalityTag tag,
                                                              const Multihash& address, const Multihash& timeline,
                                                              std::string kind, Coverage coverage);
  static Result<ResolvedTrackEntry, RegistrationError> create(const ResolvedRegistry& registry, ModalityTag tag,
                                                              const Multihash& address, const Multihash& timeline,
                                                              std::string kind, Coverage coverage);
  // From a Track binding of the lineage (a TrackEntry: its modality,
  // address, timeline, kind and coverage).
  template <class Binding>
  static Result<ResolvedTrackEntry, RegistrationError> from_entry(RegistryView entries, const Binding& binding) {
    return create(entries, binding.modality, binding.address, binding.timeline, binding.kind, binding.coverage);
  }
  template <class Binding>
  static Result<ResolvedTrackEntry, RegistrationError> from_entry(const ResolvedRegistry& registry,
                                                                  const Binding& binding) {
    return create(registry, binding.modality, binding.address, binding.timeline, binding.kind, binding.coverage);
  }
  // from_entry of a binding whose modality its caller has parsed as `tag`.
  template <class Binding>
  static Result<ResolvedTrackEntry, RegistrationError> from_entry(const ResolvedRegistry& registry,
                                                                  const Binding& binding, ModalityTag tag) {
    return create(registry, std::move(tag), binding.address, binding.timeline, binding.kind, binding.coverage);
  }
  template <class Binding>
  static Result<ResolvedTrackEntry, RegistrationError> from_entry(RegistryView entries, const Binding& binding,
                                                                  ModalityTag tag) {
    return create(entries, std::move(tag), binding.address, binding.timeline, binding.kind, binding.coverage);
  }
  // Re-resolves an already resolved binding (kept bare when it was bare).
  static Result<ResolvedTrackEntry, RegistrationError> from_resolved(RegistryView entries,
                                                                     const ResolvedTrackEntry& resolved);
  // from_entry, then bind_tag.
  template <class Binding>
  static Result<ResolvedBinding, BindingResolutionError> resolve_with_tag(RegistryView entries, const Binding& binding);
  template <class Binding>
  static Result<ResolvedBinding, BindingResolutionError> resolve_with_tag(const ResolvedRegistry& registry,
                                                                          const Binding& binding);
  // A resolved binding whose declared kind agrees with the resolved one,
  // with its parsed modality.
  static Result<ResolvedBinding, BindingResolutionError> bind_tag(ResolvedTrackEntry resolved);

  // A copy in the bare form.
  ResolvedTrackEntry bare() const;
  bool is_bare() const { return !kind.has_value(); }

  // The declared kind against the resolved one; the bare form passes.
  Result<void, TrackTypeError> check_kind() const;

  friend bool operator==(const ResolvedTrackEntry&, const ResolvedTrackEntry&) = default;
};

struct ResolvedBinding {
  ResolvedTrackEntry entry;
  ModalityTag tag;
  Multihash timeline;
  Multihash address;
};

template <class Binding>
Result<ResolvedBinding, BindingResolutionError> ResolvedTrackEntry::resolve_with_tag(RegistryView entries,
                                                                                     const Binding& binding) {
  return bind_tag(KV_TRY(from_entry(entries, binding)));
}

template <class Binding>
Result<ResolvedBinding, BindingResolutionError> ResolvedTrackEntry::resolve_with_tag(const ResolvedRegistry& registry,
                                                                                     const Binding& binding) {
  return bind_tag(KV_TRY(from_entry(registry, binding)));
}

namespace track {

// Holds what a decoded Track states (timeline, modality, coverage) against
// its binding: modality, then (unless bare) timeline, kind and coverage.
Result<void, TrackTypeError> check_entry(const ResolvedTrackEntry& entry, const Multihash& timeline,
                                         std::string_view modality, ResolvedTrackEntry::Coverage coverage);

}  // namespace track
}  // namespace kelvora
