/*
 * Builds the user-visible message of an SqlError by switching on its kind.
 */
#include "sql/error.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(SqlError)

std::string SqlError::display() const {
  switch (kind()) {
    case Kind::Dataset: return get<Dataset>()->error.display();
    case Kind::Parse: return "SQL parse: " + get<Parse>()->message;
    // compile's "exactly one statement required" is shown as "SQL v1 unsupported: exactly one
    // statement required".
    case Kind::Unsupported: return "SQL v1 unsupported: " + get<Unsupported>()->message;
    case Kind::Binding: return "SQL binding: " + get<Binding>()->message;
    case Kind::ResourceLimit: return "SQL resource limit: " + get<ResourceLimit>()->message;
    case Kind::Read: return "SQL read: " + get<Read>()->message;
  }
  return {};
}

}  // namespace kelvora
