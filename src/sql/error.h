// SqlError: the one error of the SQL layer. The kind names the stage that
// refused a statement, the carried text says why; Dataset keeps the failed
// dataset operation's own error.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "core/error_fields.h"
#include "dataset/error.h"

namespace kelvora {

struct SqlErrorSpec {
  KELVORA_ERROR_KINDS(Dataset, Parse, Unsupported, Binding, ResourceLimit, Read);
  KELVORA_ERROR_KIND_TUPLE(Dataset, (DatasetError, error));
  KELVORA_ERROR_KIND_TUPLE(Parse, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Unsupported, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Binding, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(ResourceLimit, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Read, (std::string, message));
  using Fields = std::variant<std::monostate, Dataset, Parse, Unsupported, Binding, ResourceLimit, Read>;
};

class SqlError : public ErrorFamily<SqlError, SqlErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  SqlError(DatasetError error) : ErrorFamily(Dataset{std::move(error)}) {}  // NOLINT(google-explicit-constructor)

  static SqlError dataset(DatasetError error) { return SqlError(std::move(error)); }
  static SqlError parse(std::string text) { return SqlError(Parse{std::move(text)}); }
  static SqlError unsupported(std::string text) { return SqlError(Unsupported{std::move(text)}); }
  static SqlError binding(std::string text) { return SqlError(Binding{std::move(text)}); }
  static SqlError resource_limit(std::string text) { return SqlError(ResourceLimit{std::move(text)}); }
  static SqlError read(std::string text) { return SqlError(Read{std::move(text)}); }

  // The user-visible message: the kind's prefix and the carried text, or the
  // DatasetError's own display.
  std::string display() const;
  KELVORA_ERROR_FAMILY(SqlError);
};

}  // namespace kelvora
