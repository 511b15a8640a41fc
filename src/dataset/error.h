// DatasetError: the one error of every dataset operation, and the shared
// conversions of lower-layer errors into it. A lower layer's error is kept as
// a value (Build, IndexBinding, the nested error of MergeManyPartial, and the
// cause of Connector, Protocol, Schema and Config), which source() exposes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/error_value.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/errors.h"
#include "protocol/registry/index_binding.h"

namespace kelvora {

class DatasetError;
class ModalityTagError;
class RegistrationError;
class ScalarBTreePageError;
class VerifiedReadError;

// The error a DatasetError wraps: a LineageError, an IndexBindingError, a
// nested DatasetError, the held cause of a lower layer, or none. Borrows from
// the error it came from.
class DatasetErrorSource {
 public:
  DatasetErrorSource() = default;
  explicit DatasetErrorSource(const LineageError* e) : v_(e) {}
  explicit DatasetErrorSource(const IndexBindingError* e) : v_(e) {}
  explicit DatasetErrorSource(const DatasetError* e) : v_(e) {}
  // None when `e` holds no error.
  explicit DatasetErrorSource(const ErrorValue* e) {
    if (*e) v_ = e;
  }

  explicit operator bool() const { return v_.index() != 0; }
  // The wrapped error when it is an E; null otherwise.
  template <class E>
  const E* get() const {
    if (const ErrorValue* const* held = std::get_if<const ErrorValue*>(&v_)) return (*held)->get<E>();
    if constexpr (std::is_same_v<E, LineageError> || std::is_same_v<E, IndexBindingError> ||
                  std::is_same_v<E, DatasetError>) {
      const E* const* p = std::get_if<const E*>(&v_);
      return p != nullptr ? *p : nullptr;
    } else {
      return nullptr;
    }
  }
  // The wrapped error's own texts; empty for none.
  std::string display() const;
  std::string debug() const;

 private:
  std::variant<std::monostate, const LineageError*, const IndexBindingError*, const DatasetError*, const ErrorValue*>
      v_;
};

// A lower layer's failure: `context` says what was being done and `source`
// is the error that stopped it, kept as a value; the text is the context
// followed by the source's display. A failure with no error value below it
// is all context. Two causes are equal when their texts are: the text is
// what the kind records, whether or not the error behind it was kept.
struct DatasetCause {
  std::string context;
  ErrorValue source;
  std::string text() const { return context + source.display(); }
  friend bool operator==(const DatasetCause& a, const DatasetCause& b) { return a.text() == b.text(); }
};

// A field the Schema does not declare, kept as a Schema cause.
struct UndeclaredFieldError {
  std::string field;
  std::string display() const { return "field `" + field + "` not declared in schema"; }
  friend bool operator==(const UndeclaredFieldError&, const UndeclaredFieldError&) = default;
};

struct DatasetErrorSpec {
  KELVORA_ERROR_KINDS(EmbeddingIdentityRequired, EmbeddingIdentityMismatch, UnexpectedEmbeddingIdentity,
                      AmbiguousIndexBinding, AmbiguousProductKey, NotContentAddressedWrite, RepeatedRegistryKey,
                      SourceFieldHasNoActiveTrack, ParentBindingNotUnique, RegistryKeyAlreadyPresent, LegacyManifest,
                      Build, IndexBinding, Connector, Protocol, Schema, UnsupportedFilter, FieldKindMismatch,
                      MissingField, Config, Transform, UnsupportedModality, UnsupportedManifestForm, NotYetImplemented,
                      PublishConflict, MergeManyPartial, RerankAuditFailed);

  // One struct per kind, fields in debug order; each renders its debug form
  // (PublishConflict { ref_name: "main" }, Config("…")).
  KELVORA_ERROR_KIND_STRUCT(EmbeddingIdentityRequired, (std::string, operation), (std::string, field),
                            (Multihash, expected));
  KELVORA_ERROR_KIND_STRUCT(EmbeddingIdentityMismatch, (std::string, operation), (std::string, field),
                            (Multihash, expected), (Multihash, actual));
  KELVORA_ERROR_KIND_STRUCT(UnexpectedEmbeddingIdentity, (std::string, operation), (std::string, field),
                            (Multihash, actual));
  KELVORA_ERROR_KIND_STRUCT(AmbiguousIndexBinding, (std::string, field), (std::string, modality),
                            (uint64_t, distinct, 0));
  // `keys`: the colliding keys, already joined.
  KELVORA_ERROR_KIND_STRUCT(AmbiguousProductKey, (std::string, canonical), (std::string, keys), (uint64_t, count, 0));
  // `path`: the object's store path; `detail`: which check failed.
  KELVORA_ERROR_KIND_STRUCT(NotContentAddressedWrite, (std::string, phase), (std::string, path),
                            (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(RepeatedRegistryKey, (std::string, phase), (std::string, key),
                            (uint64_t, occurrences, 0));
  KELVORA_ERROR_KIND_STRUCT(SourceFieldHasNoActiveTrack, (std::string, phase), (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(ParentBindingNotUnique, (std::string, phase), (std::string, field), (uint64_t, count, 0));
  KELVORA_ERROR_KIND_STRUCT(RegistryKeyAlreadyPresent, (std::string, phase), (std::string, key));
  // `hash`: the Manifest's address as text.
  KELVORA_ERROR_KIND_STRUCT(LegacyManifest, (std::string, phase), (std::string, hash));
  KELVORA_ERROR_KIND_TUPLE(Build, (LineageError, error));
  KELVORA_ERROR_KIND_STRUCT(IndexBinding, (std::string, field), (IndexBindingError, source));
  // A kind that records a lower layer's failure; its debug form is the
  // cause's text: Connector("…").
  template <Kind K>
  struct CauseKind : DatasetCause {
    static constexpr Kind kKind = K;
    void fmt_debug(Formatter& f) const { f.debug_tuple(kKindNames[static_cast<size_t>(K)]).field(text()).finish(); }
    friend bool operator==(const CauseKind&, const CauseKind&) = default;
  };
  using Connector = CauseKind<Kind::Connector>;
  using Protocol = CauseKind<Kind::Protocol>;
  using Schema = CauseKind<Kind::Schema>;
  KELVORA_ERROR_KIND_TUPLE(UnsupportedFilter, (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(FieldKindMismatch, (std::string, name), (std::string, expected), (std::string, actual));
  // The field name.
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, text));
  using Config = CauseKind<Kind::Config>;
  KELVORA_ERROR_KIND_TUPLE(Transform, (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedModality, (std::string, modality), (std::string, reason));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedManifestForm, (std::string, operation), (std::string, manifest),
                            (std::string, form), (std::string, why));
  KELVORA_ERROR_KIND_STRUCT(NotYetImplemented, (std::string, phase), (std::string, what));
  KELVORA_ERROR_KIND_STRUCT(PublishConflict, (std::string, ref_name));
  // `applied`: the branches already merged and published; `failed`: the
  // ref the merge stopped on; `source`: why.
  struct MergeManyPartial {
    std::vector<std::string> applied;
    Multihash tip;
    std::string failed;
    Box<DatasetError> source;
    static constexpr Kind kKind = Kind::MergeManyPartial;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const MergeManyPartial& a, const MergeManyPartial& b);
  };
  KELVORA_ERROR_KIND_STRUCT(RerankAuditFailed, (std::string, manifest), (std::string, fields));

  using Fields =
      std::variant<std::monostate, EmbeddingIdentityRequired, EmbeddingIdentityMismatch, UnexpectedEmbeddingIdentity,
                   AmbiguousIndexBinding, AmbiguousProductKey, NotContentAddressedWrite, RepeatedRegistryKey,
                   SourceFieldHasNoActiveTrack, ParentBindingNotUnique, RegistryKeyAlreadyPresent, LegacyManifest,
                   Build, IndexBinding, Connector, Protocol, Schema, UnsupportedFilter, FieldKindMismatch, MissingField,
                   Config, Transform, UnsupportedModality, UnsupportedManifestForm, NotYetImplemented, PublishConflict,
                   MergeManyPartial, RerankAuditFailed>;
};

class DatasetError : public ErrorFamily<DatasetError, DatasetErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // A lineage builder failure keeps its value.
  DatasetError(LineageError error);  // NOLINT(google-explicit-constructor)

  static DatasetError embedding_identity_required(std::string operation, std::string field, Multihash expected);
  static DatasetError embedding_identity_mismatch(std::string operation, std::string field, Multihash expected,
                                                  Multihash actual);
  static DatasetError unexpected_embedding_identity(std::string operation, std::string field, Multihash actual);
  static DatasetError ambiguous_index_binding(std::string field, std::string modality, uint64_t distinct);
  static DatasetError ambiguous_product_key(std::string canonical, std::string keys, uint64_t count);
  static DatasetError not_content_addressed_write(std::string phase, std::string path, std::string detail);
  static DatasetError repeated_registry_key(std::string phase, std::string key, uint64_t occurrences);
  static DatasetError source_field_has_no_active_track(std::string phase, std::string field);
  static DatasetError parent_binding_not_unique(std::string phase, std::string field, uint64_t count);
  static DatasetError registry_key_already_present(std::string phase, std::string key);
  static DatasetError legacy_manifest(std::string phase, std::string hash);
  static DatasetError build(LineageError error);
  static DatasetError index_binding(std::string field, IndexBindingError source);
  static DatasetError connector(std::string text);
  static DatasetError connector(std::string context, ErrorValue source);
  static DatasetError connector(ErrorValue source) { return connector(std::string(), std::move(source)); }
  static DatasetError protocol(std::string text);
  static DatasetError protocol(std::string context, ErrorValue source);
  static DatasetError protocol(ErrorValue source) { return protocol(std::string(), std::move(source)); }
  static DatasetError schema(std::string text);
  static DatasetError schema(std::string context, ErrorValue source);
  static DatasetError schema(ErrorValue source) { return schema(std::string(), std::move(source)); }
  // Schema "{context}field `{field}` not declared in schema".
  static DatasetError undeclared_field(std::string field, std::string context = {}) {
    return schema(std::move(context), UndeclaredFieldError{std::move(field)});
  }
  static DatasetError unsupported_filter(std::string text);
  static DatasetError field_kind_mismatch(std::string name, std::string expected, std::string actual);
  static DatasetError missing_field(std::string field);
  static DatasetError config(std::string text);
  static DatasetError config(std::string context, ErrorValue source);
  static DatasetError config(ErrorValue source) { return config(std::string(), std::move(source)); }
  static DatasetError transform(std::string text);
  static DatasetError unsupported_modality(std::string modality, std::string reason);
  static DatasetError unsupported_manifest_form(std::string operation, std::string manifest, std::string form,
                                                std::string why);
  static DatasetError not_yet_implemented(std::string phase, std::string what);
  static DatasetError publish_conflict(std::string ref_name);
  static DatasetError merge_many_partial(std::vector<std::string> applied, Multihash tip, std::string failed,
                                         DatasetError source);
  static DatasetError rerank_audit_failed(std::string manifest, std::string fields);

  // Build: its LineageError; IndexBinding: its IndexBindingError;
  // MergeManyPartial: the nested error; Connector, Protocol, Schema and
  // Config: the error value of their cause, if kept; none otherwise.
  // source<E>() gives it typed, looking inside a kept cause.
  DatasetErrorSource source() const;
  using ErrorFamily::source;

  // The user-visible message.
  std::string display() const;
  // Writes the message into `sink`; fails only when the sink refuses.
  Result<void, FmtError> display_to(TextSink& sink) const;
  std::string debug_alt() const { return debug_string_alt(*this); }
  KELVORA_ERROR_FAMILY(DatasetError);
};

namespace detail {
// `result` with its error, if any, converted by `fn`.
template <class T, class E, class Fn>
Result<T, DatasetError> map_to_dataset_error(Result<T, E>&& result, Fn&& fn) {
  if (!result.has_value()) return std::unexpected(fn(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
}  // namespace detail

namespace layer {
// "encode scalar B-tree page: {}" as Protocol.
DatasetError scalar_index_error(const ScalarBTreePageError& error);
template <class T>
Result<T, DatasetError> scalar_index_context(Result<T, ScalarBTreePageError> result) {
  return detail::map_to_dataset_error(std::move(result),
                                      [](const ScalarBTreePageError& e) { return scalar_index_error(e); });
}
}  // namespace layer

namespace exact_resolve {
// "modality `{}`: {}" as Protocol, with the modality text and the parse error.
DatasetError modality_error(std::string_view modality, const ModalityTagError& error);
template <class T>
Result<T, DatasetError> modality_context(Result<T, ModalityTagError> result, std::string_view modality) {
  return detail::map_to_dataset_error(std::move(result),
                                      [modality](const ModalityTagError& e) { return modality_error(modality, e); });
}
}  // namespace exact_resolve

namespace dataset {
// "modality `{}`: {}" as Protocol, with the modality text and the parse error.
DatasetError modality_error(std::string_view modality, const ModalityTagError& error);
template <class T>
Result<T, DatasetError> modality_context(Result<T, ModalityTagError> result, std::string_view modality) {
  return detail::map_to_dataset_error(std::move(result),
                                      [modality](const ModalityTagError& e) { return modality_error(modality, e); });
}

// The parse error's display alone, as Protocol.
DatasetError modality_parse_error(const ModalityTagError& error);
template <class T>
Result<T, DatasetError> modality_parse_error(Result<T, ModalityTagError> result) {
  return detail::map_to_dataset_error(std::move(result),
                                      [](const ModalityTagError& e) { return modality_parse_error(e); });
}

// The resolution error's display alone, as Protocol.
DatasetError modality_class_error(const RegistrationError& error);
template <class T>
Result<T, DatasetError> modality_class_error(Result<T, RegistrationError> result) {
  return detail::map_to_dataset_error(std::move(result),
                                      [](const RegistrationError& e) { return modality_class_error(e); });
}

// A failed verified or ranged read as "{label}: {}": Connector with the
// connector error's display when the read failed in the connector, Protocol
// with the whole error's display otherwise.
DatasetError connector_or_protocol_context(std::string_view label, const VerifiedReadError& error);
template <class T>
Result<T, DatasetError> connector_or_protocol_context(std::string_view label, Result<T, VerifiedReadError> result) {
  return detail::map_to_dataset_error(
      std::move(result), [label](const VerifiedReadError& e) { return connector_or_protocol_context(label, e); });
}
}  // namespace dataset

}  // namespace kelvora
