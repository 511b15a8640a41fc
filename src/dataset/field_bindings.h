// Binding recovery: which Track entry of a Manifest each Schema field is
// bound to, and which index the registry names for it. Each field's kind
// says where its index is named, which older modality spelling its Track may
// carry, and whether it may stay unbound.
#pragma once

#include <string>

#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"

namespace kelvora {

struct Manifest;

namespace schema {

// The modality tag binding recovery looks for first for a field.
std::string expected_modality(const SchemaField& field);

// The Track entry each Schema field is bound to, with the index the registry
// names for it, and the one Timeline they share. A paged-form Manifest is
// NotYetImplemented; a field without an entry (but a text field, which is
// left unbound), or fields on two Timelines, is Protocol.
//
// A field takes the first unclaimed entry that records its name; failing
// that, the first unclaimed entry with its expected modality that records no
// name, or a name no Schema field has (an entry naming another field is that
// field's, whatever its modality). A scalar field also accepts an entry under
// the older value-type spelling of its tag ("scalar.int.field=x").
Result<FieldBindings, DatasetError> recover_field_bindings(const Schema& schema, const Manifest& manifest);

}  // namespace schema
}  // namespace kelvora
