/*
 * Supplies the message texts and the factories for two nested error types. A TypeDeclarationError
 * holds the strings that its message quotes, and a RegistryError wraps one such error and shows
 * its text unchanged, so a caller sees the same wording at both levels.
 */
#include "protocol/registry/registry_error.h"

#include <utility>

namespace kelvora {

// Each case fetches the struct that belongs to its own kind, which is why the pointer is used
// without a null test. Keep label and type in step when adding a kind.
std::string TypeDeclarationError::display() const {
  switch (kind()) {
    case Kind::DuplicateTypeDeclaration:
      return "registry declares a type for `" + get<DuplicateTypeDeclaration>()->modality +
             "` more than once; the entry that governs decoding must be unambiguous";
    case Kind::DuplicateField: {
      const auto& e = *get<DuplicateField>();
      return "registry entry `" + e.modality + "` repeats the field `" + e.field + "`";
    }
    case Kind::MalformedDeclaration:
      return "registry entry `" + get<MalformedDeclaration>()->modality +
             "` declares a type whose `kind`/`object_kind` are not valid wire values; a declaration that cannot be "
             "parsed cannot govern decoding";
    // `present` names the half that was found: with "kind" the text says the entry declares `kind`
    // without the other half.
    case Kind::HalfDeclaration: {
      const auto& e = *get<HalfDeclaration>();
      return "registry entry `" + e.modality + "` declares `" + e.present +
             "` without the other half; a partial type declaration cannot be completed by guessing";
    }
    case Kind::ProductKeyAlias: {
      const auto& e = *get<ProductKeyAlias>();
      return "registry carries `" + e.canonical + "` and `" + e.legacy +
             "`, which are one product key under both of its spellings; a namespace-tolerant reader matches both "
             "and answers from whichever it reaches first. Retire one spelling";
    }
  }
  return {};
}

// Declaration is the only kind, so there is no switch; the error must have been made with its
// fields.
std::string RegistryError::display() const { return get<Declaration>()->error.display(); }

KELVORA_ERROR_FAMILY_DEFAULTS(TypeDeclarationError)
TypeDeclarationError TypeDeclarationError::duplicate_type_declaration(std::string modality) {
  return TypeDeclarationError(DuplicateTypeDeclaration{std::move(modality)});
}
TypeDeclarationError TypeDeclarationError::duplicate_field(std::string modality, std::string field) {
  return TypeDeclarationError(DuplicateField{std::move(modality), std::move(field)});
}
TypeDeclarationError TypeDeclarationError::malformed_declaration(std::string modality) {
  return TypeDeclarationError(MalformedDeclaration{std::move(modality)});
}
TypeDeclarationError TypeDeclarationError::half_declaration(std::string modality, std::string present) {
  return TypeDeclarationError(HalfDeclaration{std::move(modality), std::move(present)});
}
TypeDeclarationError TypeDeclarationError::product_key_alias(std::string canonical, std::string legacy) {
  return TypeDeclarationError(ProductKeyAlias{std::move(canonical), std::move(legacy)});
}

// The factory takes a finished TypeDeclarationError by value and moves it in, so the wrapper owns
// its strings.
KELVORA_ERROR_FAMILY_DEFAULTS(RegistryError)
RegistryError RegistryError::declaration(TypeDeclarationError error) {
  return RegistryError(Declaration{std::move(error)});
}

}  // namespace kelvora
