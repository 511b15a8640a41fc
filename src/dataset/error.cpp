/*
 * Builds the errors of the dataset layer and turns them into text. Each factory moves its
 * arguments into one payload struct, and the DatasetError holds exactly that payload. display()
 * visits the payload and picks the matching text() overload, while source() lends out the nested
 * error of the kinds that carry one. The small helpers in the nested namespaces choose a kind and
 * context for errors that come from lower layers.
 */
#include "dataset/error.h"

#include <type_traits>

#include "connector/connector.h"
#include "core/echo.h"
#include "core/modality.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {

namespace {

using E = DatasetError;

std::string num(uint64_t n) { return std::to_string(n); }

// Display texts, one overload per kind.

std::string text(const E::EmbeddingIdentityRequired& e) {
  // Field names go through echo_quoted and spec ids through base32 in all three embedding texts,
  // so their messages can be compared with each other.
  return e.operation + ": embedding field " + echo_quoted(e.field) + " is bound to spec " + e.expected.to_base32() +
         ", but the caller supplied no spec id; use the identity-aware API";
}
std::string text(const E::EmbeddingIdentityMismatch& e) {
  return e.operation + ": embedding field " + echo_quoted(e.field) + " requires spec " + e.expected.to_base32() +
         ", but the caller supplied " + e.actual.to_base32();
}
std::string text(const E::UnexpectedEmbeddingIdentity& e) {
  return e.operation + ": embedding field " + echo_quoted(e.field) +
         " is legacy and has no bound spec id, but the caller supplied " + e.actual.to_base32();
}
std::string text(const E::AmbiguousIndexBinding& e) {
  // The count is of bindings that differ from one another, so equal copies are not what this
  // message reports.
  return "field " + echo_quoted(e.field) + " (modality `" + e.modality + "`) has " + num(e.distinct) +
         " differing index bindings in the Manifest; which one is this field's is not recorded, so the query "
         "cannot be answered. Re-encode the field to a versioned modality to repair it";
}
std::string text(const E::AmbiguousProductKey& e) {
  // `keys` arrives as one finished string and is printed unchanged, so the caller must join the
  // names first.
  return "the registry carries " + num(e.count) + " entries matching `" + e.canonical + "` (" + e.keys +
         "); a writer cannot say which one it is replacing. Repair the registry to a single entry first";
}
std::string text(const E::NotContentAddressedWrite& e) {
  // write_entity raises this with phase "entity" when a tombstone object's address differs from
  // the hash the queue returns.
  return e.phase + ": refusing to queue an object at `" + e.path + "`: " + e.detail +
         ". Queued objects must be addressed by the hash of the bytes being written";
}
std::string text(const E::RepeatedRegistryKey& e) {
  // Covers duplicates that agree, unlike AmbiguousProductKey, where the writer cannot tell which
  // entry it replaces. The dash is written as an escape, which keeps the source line plain ASCII.
  return e.phase + ": the registry carries " + num(e.occurrences) + " entries under `" + e.key +
         "`. They agree, so nothing is ambiguous \u2014 but changing the key would collapse them into one, which "
         "is a repair this operation was not asked to perform. De-duplicate the registry first";
}
std::string text(const E::SourceFieldHasNoActiveTrack& e) {
  return e.phase + ": field " + echo_quoted(e.field) +
         " has no active Track in the parent Manifest. An index or layer binds to the source field's active "
         "Track; a `FieldKind::Text` field has none \u2014 index a scalar-string field that has had data appended";
}
std::string text(const E::ParentBindingNotUnique& e) {
  // The count may be 0 as well as 2 or more; both break the rule of exactly one parent version.
  return e.phase + ": parent field " + echo_quoted(e.field) + " has " + num(e.count) +
         " active bindings in the parent Manifest; a layer edge must name exactly one parent version";
}
std::string text(const E::RegistryKeyAlreadyPresent& e) {
  return "registry key `" + e.key + "` already exists, and " + e.phase +
         " is introducing it. Replacing it would overwrite state this operation did not read";
}
std::string text(const E::LegacyManifest& e) {
  return e.phase + ": manifest " + e.hash + " is Legacy. This Space must be migrated before it can be written to";
}
// The nested error supplies everything after the prefix, so its own display text must make sense
// on its own.
std::string text(const E::Build& e) { return "build error: " + e.error.display(); }
std::string text(const E::IndexBinding& e) {
  return "index binding for field " + echo_quoted(e.field) + ": " + e.source.display();
}
// Connector, Protocol, Schema and Config call text() as a function, because their payload holds a
// context and a possible source. The kinds that read `text` as a member hold just one string.
std::string text(const E::Connector& e) { return "connector: " + e.text(); }
std::string text(const E::Protocol& e) { return "protocol: " + e.text(); }
std::string text(const E::Schema& e) { return "schema mismatch: " + e.text(); }
std::string text(const E::UnsupportedFilter& e) { return "filter unsupported in this build: " + e.text; }
std::string text(const E::FieldKindMismatch& e) {
  return "field " + echo_quoted(e.name) + " expected kind " + e.expected + ", got " + e.actual;
}
// The member called `text` holds the field name here, which is why it is quoted like the names in
// other messages.
std::string text(const E::MissingField& e) { return "Sample missing required field " + echo_quoted(e.text); }
std::string text(const E::Config& e) { return "config: " + e.text(); }
std::string text(const E::Transform& e) { return "reencode transform: " + e.text; }
std::string text(const E::UnsupportedModality& e) { return "unsupported modality `" + e.modality + "`: " + e.reason; }
std::string text(const E::UnsupportedManifestForm& e) {
  return e.operation + " cannot use Manifest " + e.manifest + ": its tracks form is `" + e.form +
         "`, which this path does not support (" + e.why + ")";
}
std::string text(const E::NotYetImplemented& e) {
  return "not yet implemented (planned for " + e.phase + "): " + e.what;
}
std::string text(const E::PublishConflict& e) {
  return "publish conflict on ref `" + e.ref_name + "`: it advanced concurrently; re-open and retry";
}
std::string text(const E::MergeManyPartial& e) {
  // Joins with a comma between names only: branches a and b, with c failing, read "merged 2
  // branch(es) (a, b)" and "failed on `c`". An empty list gives a count of 0 and empty brackets.
  std::string joined;
  for (size_t i = 0; i < e.applied.size(); ++i) {
    if (i) joined += ", ";
    joined += e.applied[i];
  }
  // The source is itself a DatasetError, so display() is entered again for it and its full text is
  // placed inside this one.
  return "merge_many merged " + num(e.applied.size()) + " branch(es) (" + joined + ") and left `" + e.tip.to_base32() +
         "` durable, then failed on `" + e.failed + "`: " + e.source->display() +
         ". The applied branches are published and must not be re-merged; resume from `" + e.failed + "`";
}
std::string text(const E::RerankAuditFailed& e) {
  return "rerank audit failed at manifest " + e.manifest + ": " + e.fields;
}

}  // namespace

// Holds either nothing or a pointer to a nested error. Nothing gives an empty string, so a caller
// need not test for a source before printing.
std::string DatasetErrorSource::display() const {
  return std::visit(
      []<class T>(const T& e) -> std::string {
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return e->display();
        }
      },
      v_);
}

std::string DatasetErrorSource::debug() const {
  return std::visit(
      []<class T>(const T& e) -> std::string {
        // Same choice as in display(): the branch is decided at compile time, so the arrow is
        // never applied to the empty alternative.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return e->debug();
        }
      },
      v_);
}

DatasetError DatasetError::merge_many_partial(std::vector<std::string> applied, Multihash tip, std::string failed,
                                              DatasetError source) {
  // The nested error is boxed because a DatasetError cannot contain another one by value. The box
  // owns it, so it lives as long as the outer error.
  return DatasetError(
      MergeManyPartial{std::move(applied), tip, std::move(failed), Box<DatasetError>(std::move(source))});
}

// Gives the same kind as DatasetError::build, for code that constructs the error directly from a
// LineageError.
DatasetError::DatasetError(LineageError error) : ErrorFamily(Build{std::move(error)}) {}

bool operator==(const DatasetError::MergeManyPartial& a, const DatasetError::MergeManyPartial& b) {
  // Compares the boxed errors themselves, not their addresses, so two errors built separately with
  // equal contents are equal. Nested partial merges are compared level by level.
  return a.applied == b.applied && a.tip == b.tip && a.failed == b.failed && *a.source == *b.source;
}

// The result points into this error and owns nothing, so it must not be used after this error is
// destroyed or assigned to. Kinds without a nested error fall through to the empty source; a new
// kind that carries one needs its own line here.
DatasetErrorSource DatasetError::source() const {
  if (const auto* e = get<Build>()) return DatasetErrorSource(&e->error);
  if (const auto* e = get<IndexBinding>()) return DatasetErrorSource(&e->source);
  // The pointer comes out of the box here, while the other kinds hold their source directly and
  // give its address.
  if (const auto* e = get<MergeManyPartial>()) return DatasetErrorSource(e->source.get());
  if (const auto* e = get<Connector>()) return DatasetErrorSource(&e->source);
  if (const auto* e = get<Protocol>()) return DatasetErrorSource(&e->source);
  if (const auto* e = get<Schema>()) return DatasetErrorSource(&e->source);
  if (const auto* e = get<Config>()) return DatasetErrorSource(&e->source);
  return {};
}

std::string DatasetError::display() const {
  return std::visit(
      []<class T>(const T& e) -> std::string {
        // The empty alternative has no text() overload, so it must be handled before the call
        // below is compiled. Each real kind needs an overload, or this visit does not build.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return text(e);
        }
      },
      fields());
}

Result<void, FmtError> DatasetError::display_to(TextSink& sink) const {
  // The whole text is built first and handed over in one write; a sink that reports failure
  // becomes a FmtError.
  if (!sink.write(display())) return std::unexpected(FmtError{});
  return {};
}


void E::MergeManyPartial::fmt_debug(Formatter& f) const {
  // The fields appear in the order merge_many_partial takes them, and the nested error is printed
  // as a field of its own.
  f.debug_struct("MergeManyPartial")
      .field("applied", applied)
      .field("tip", tip)
      .field("failed", failed)
      .field("source", source)
      .finish();
}

namespace layer {
DatasetError scalar_index_error(const ScalarBTreePageError& error) {
  // The context ends in a colon and a space because the page error's own text is meant to follow
  // it.
  return DatasetError::protocol("encode scalar B-tree page: ", error);
}
}  // namespace layer

namespace exact_resolve {
DatasetError modality_error(std::string_view modality, const ModalityTagError& error) {
  // Forwards to the shared helper, so both namespaces report the same kind and wording for a bad
  // modality tag.
  return dataset::modality_error(modality, error);
}
}  // namespace exact_resolve

namespace dataset {
DatasetError modality_error(std::string_view modality, const ModalityTagError& error) {
  // Built with append because a string_view cannot be added to a std::string with + in C++23. For
  // the tag abc the context reads "modality `abc`: ".
  std::string context = "modality `";
  context.append(modality).append("`: ");
  return DatasetError::protocol(std::move(context), error);
}

// No tag is passed in, so unlike modality_error this adds no context.
DatasetError modality_parse_error(const ModalityTagError& error) { return DatasetError::protocol(error); }

DatasetError modality_class_error(const RegistrationError& error) { return DatasetError::protocol(error); }

DatasetError connector_or_protocol_context(std::string_view label, const VerifiedReadError& error) {
  std::string context(label);
  context.append(": ");
  // A ConnectorError found inside keeps its own kind, so callers can tell a failed read from bad
  // content. Only that inner error is passed on; the Protocol case below keeps the whole error.
  if (const auto* c = error.source<ConnectorError>()) return DatasetError::connector(std::move(context), *c);
  return DatasetError::protocol(std::move(context), error);
}
}  // namespace dataset

KELVORA_ERROR_FAMILY_DEFAULTS(DatasetError)
DatasetError DatasetError::embedding_identity_required(std::string operation, std::string field, Multihash expected) {
  // Strings are taken by value and moved into the payload, here and in the factories below, so a
  // temporary is handed over without a copy.
  return DatasetError(EmbeddingIdentityRequired{std::move(operation), std::move(field), expected});
}
DatasetError DatasetError::embedding_identity_mismatch(std::string operation, std::string field, Multihash expected,
                                                       Multihash actual) {
  // Expected comes before actual. Both are Multihash values, so swapping them would still compile
  // and only the message would be wrong.
  return DatasetError(EmbeddingIdentityMismatch{std::move(operation), std::move(field), expected, actual});
}
DatasetError DatasetError::unexpected_embedding_identity(std::string operation, std::string field, Multihash actual) {
  return DatasetError(UnexpectedEmbeddingIdentity{std::move(operation), std::move(field), actual});
}
DatasetError DatasetError::ambiguous_index_binding(std::string field, std::string modality, uint64_t distinct) {
  return DatasetError(AmbiguousIndexBinding{std::move(field), std::move(modality), distinct});
}
DatasetError DatasetError::ambiguous_product_key(std::string canonical, std::string keys, uint64_t count) {
  // The canonical name comes first and the joined list of found keys second; both are strings, so
  // the compiler does not check their order.
  return DatasetError(AmbiguousProductKey{std::move(canonical), std::move(keys), count});
}
DatasetError DatasetError::not_content_addressed_write(std::string phase, std::string path, std::string detail) {
  // Phase, path and detail are all strings and are printed in this order, with the path inside
  // backquotes.
  return DatasetError(NotContentAddressedWrite{std::move(phase), std::move(path), std::move(detail)});
}
DatasetError DatasetError::repeated_registry_key(std::string phase, std::string key, uint64_t occurrences) {
  return DatasetError(RepeatedRegistryKey{std::move(phase), std::move(key), occurrences});
}
DatasetError DatasetError::source_field_has_no_active_track(std::string phase, std::string field) {
  return DatasetError(SourceFieldHasNoActiveTrack{std::move(phase), std::move(field)});
}
DatasetError DatasetError::parent_binding_not_unique(std::string phase, std::string field, uint64_t count) {
  return DatasetError(ParentBindingNotUnique{std::move(phase), std::move(field), count});
}
DatasetError DatasetError::registry_key_already_present(std::string phase, std::string key) {
  return DatasetError(RegistryKeyAlreadyPresent{std::move(phase), std::move(key)});
}
DatasetError DatasetError::legacy_manifest(std::string phase, std::string hash) {
  // The hash is passed as text already, unlike the spec ids above, which are kept as Multihash
  // values until they are displayed.
  return DatasetError(LegacyManifest{std::move(phase), std::move(hash)});
}
// Wraps the failures of RegistryPatch::create in the entity writes above, which pass the patch
// error on.
DatasetError DatasetError::build(LineageError error) { return DatasetError(Build{std::move(error)}); }
DatasetError DatasetError::index_binding(std::string field, IndexBindingError source) {
  return DatasetError(IndexBinding{std::move(field), std::move(source)});
}
// The text-only form leaves the source empty; the two-argument form below fills it.
DatasetError DatasetError::connector(std::string text) { return DatasetError(Connector{{std::move(text), {}}}); }
DatasetError DatasetError::connector(std::string context, ErrorValue source) {
  // Nothing is put between context and source here, so the context must bring its own separator,
  // as connector_or_protocol_context does with ": ".
  return DatasetError(Connector{{std::move(context), std::move(source)}});
}
DatasetError DatasetError::protocol(std::string text) { return DatasetError(Protocol{{std::move(text), {}}}); }
// The source is stored next to the context rather than flattened into it, so source() can still
// return it.
DatasetError DatasetError::protocol(std::string context, ErrorValue source) {
  return DatasetError(Protocol{{std::move(context), std::move(source)}});
}
DatasetError DatasetError::schema(std::string text) { return DatasetError(Schema{{std::move(text), {}}}); }
DatasetError DatasetError::schema(std::string context, ErrorValue source) {
  return DatasetError(Schema{{std::move(context), std::move(source)}});
}
DatasetError DatasetError::unsupported_filter(std::string text) {
  return DatasetError(UnsupportedFilter{std::move(text)});
}
DatasetError DatasetError::field_kind_mismatch(std::string name, std::string expected, std::string actual) {
  // Name, expected kind and actual kind are all plain strings; the text prints them in this same
  // order.
  return DatasetError(FieldKindMismatch{std::move(name), std::move(expected), std::move(actual)});
}
DatasetError DatasetError::missing_field(std::string field) { return DatasetError(MissingField{std::move(field)}); }
// Used in the entity code above for what the caller can correct, such as a wrong key kind or a
// stale revision; contradictions in stored data use protocol() instead.
DatasetError DatasetError::config(std::string text) { return DatasetError(Config{{std::move(text), {}}}); }
DatasetError DatasetError::config(std::string context, ErrorValue source) {
  return DatasetError(Config{{std::move(context), std::move(source)}});
}
DatasetError DatasetError::transform(std::string text) { return DatasetError(Transform{std::move(text)}); }
DatasetError DatasetError::unsupported_modality(std::string modality, std::string reason) {
  return DatasetError(UnsupportedModality{std::move(modality), std::move(reason)});
}
DatasetError DatasetError::unsupported_manifest_form(std::string operation, std::string manifest, std::string form,
                                                     std::string why) {
  // Operation, Manifest, form and reason are four strings in a row, so their order must match the
  // struct, or the message names the wrong thing.
  return DatasetError(
      UnsupportedManifestForm{std::move(operation), std::move(manifest), std::move(form), std::move(why)});
}
DatasetError DatasetError::not_yet_implemented(std::string phase, std::string what) {
  return DatasetError(NotYetImplemented{std::move(phase), std::move(what)});
}
DatasetError DatasetError::publish_conflict(std::string ref_name) {
  // Keeps only the ref name; the advice to re-open and retry is part of the display text.
  return DatasetError(PublishConflict{std::move(ref_name)});
}
DatasetError DatasetError::rerank_audit_failed(std::string manifest, std::string fields) {
  return DatasetError(RerankAuditFailed{std::move(manifest), std::move(fields)});
}

}  // namespace kelvora
