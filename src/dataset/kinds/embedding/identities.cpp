/*
 * Checks the identities given with an append in two passes, from the batch's fields to the
 * supplied map and then back, and returns the first failure; it only reads its arguments.
 */
#include "dataset/kinds/embedding/identities.h"

#include <optional>
#include <string>

#include "core/echo.h"
#include "core/multihash.h"

namespace kelvora::append {

Result<void, DatasetError> resolve_embedding_identities(const Schema& schema, const BatchFields& batch,
                                                        const IdentityMap* supplied) {
  for (const SchemaField& field : schema.fields()) {
    if (field.kind.id() != FieldKindId::Embedding || !batch.contains(field.name)) continue;
    // Stays empty when the caller gave nothing for this field. The check below runs all the same,
    // so match_bound_hash also judges a field whose identity was left out.
    std::optional<Multihash> given;
    if (supplied != nullptr) {
      if (auto it = supplied->find(field.name); it != supplied->end()) given = it->second;
    }
    KV_TRY(registry::match_bound_hash(schema.embed_specs(), field.name, given, "append"));
  }
  if (supplied == nullptr) return {};
  // The first pass skips names that are undeclared, of another kind or absent from the batch, so
  // only this pass can refuse them.
  for (const auto& [name, identity] : *supplied) {
    const SchemaField* field = schema.field(name);
    if (field == nullptr) {
      return std::unexpected(
          DatasetError::schema("append embedding identity names undeclared field " + echo_quoted(name) + ""));
    }
    if (field->kind.id() != FieldKindId::Embedding) {
      return std::unexpected(
          DatasetError::schema("append embedding identity names non-embedding field " + echo_quoted(name) + ""));
    }
    if (!batch.contains(name)) {
      return std::unexpected(DatasetError::config("append embedding identity for `" + name +
                                                  "` was supplied, but the batch contains no value for that field (" +
                                                  identity.to_base32() + ")"));
    }
  }
  return {};
}

}  // namespace kelvora::append
