/*
 * Turns a text-index error into a one-line message, choosing the wording by kind and adding the
 * field name or CBOR failure text the error carries.
 */
#include "protocol/text/text_index_records.h"

namespace kelvora {

std::string TextIndexError::display() const {
  switch (kind()) {
    case Kind::NotAMap: return "text-index: not a CBOR map";
    // The case label selects which field struct get<> may read, so the two must name the same
    // kind.
    case Kind::MissingField: return "text-index: missing field " + get<MissingField>()->field;
    case Kind::WrongType: return "text-index: field " + get<WrongType>()->field + " has wrong type";
    case Kind::OutOfRange: return "text-index: field " + get<OutOfRange>()->field + " out of range";
    case Kind::NotFinite: return "text-index: field " + get<NotFinite>()->field + " is not finite";
    case Kind::Cbor: return "text-index: cbor: " + get<Cbor>()->text;
  }
  // Reached only if kind() matches no case above; gives an empty string.
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(TextIndexError)

}  // namespace kelvora
