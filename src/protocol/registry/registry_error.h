// The refusals of the registry's own checks: the type-declaration error of
// TrackTypeRegistry::build, and RegistryError, the refusal of the writers'
// and readers' whole-registry checks (Registry::validate, check_declarations)
// that lineage wraps.
#pragma once

#include <string>
#include <variant>

#include "core/debug.h"
#include "core/error_fields.h"

namespace kelvora {

struct TypeDeclarationErrorSpec {
  KELVORA_ERROR_KINDS(DuplicateTypeDeclaration, DuplicateField, MalformedDeclaration, HalfDeclaration, ProductKeyAlias);

  // One struct per kind; each renders its debug form
  // (DuplicateField { modality: "…", field: "…" }).
  KELVORA_ERROR_KIND_STRUCT(DuplicateTypeDeclaration, (std::string, modality));
  KELVORA_ERROR_KIND_STRUCT(DuplicateField, (std::string, modality), (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(MalformedDeclaration, (std::string, modality));
  // `present` is "kind" or "object_kind", the half the entry carries.
  KELVORA_ERROR_KIND_STRUCT(HalfDeclaration, (std::string, modality), (std::string, present));
  KELVORA_ERROR_KIND_STRUCT(ProductKeyAlias, (std::string, canonical), (std::string, legacy));
  using Fields = std::variant<std::monostate, DuplicateTypeDeclaration, DuplicateField, MalformedDeclaration,
                              HalfDeclaration, ProductKeyAlias>;
};

// The error of TrackTypeRegistry::build.
class TypeDeclarationError : public ErrorFamily<TypeDeclarationError, TypeDeclarationErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static TypeDeclarationError duplicate_type_declaration(std::string modality);
  static TypeDeclarationError duplicate_field(std::string modality, std::string field);
  static TypeDeclarationError malformed_declaration(std::string modality);
  static TypeDeclarationError half_declaration(std::string modality, std::string present);
  static TypeDeclarationError product_key_alias(std::string canonical, std::string legacy);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TypeDeclarationError);
};

struct RegistryErrorSpec {
  KELVORA_ERROR_KINDS(Declaration);

  // A type declaration or product-key spelling the check refused:
  // Declaration(HalfDeclaration { … }).
  KELVORA_ERROR_KIND_TUPLE(Declaration, (TypeDeclarationError, error));
  using Fields = std::variant<std::monostate, Declaration>;
};

// A registry refused as a whole. Displays the refusal's own text.
class RegistryError : public ErrorFamily<RegistryError, RegistryErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static RegistryError declaration(TypeDeclarationError error);

  std::string display() const;
  KELVORA_ERROR_FAMILY(RegistryError);
};

}  // namespace kelvora
