// Constants: one value for a whole Dataset (a title, a licence, a
// calibration array), stored verbatim as one Constant Object and named by a
// Constant Track bound to its own Schema field. The field, its Track and its
// value are always published together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;

namespace constant {

// The largest Constant Object a writer stores and a reader accepts.
inline constexpr uint64_t kMaxConstantBytes = 1048576;

// What add_constant writes.
struct WriteRequest {
  // FieldKind::Constant or FieldKind::Array (with the constant/constant pair).
  FieldKind kind;
  std::string field;
  // The Track's modality; for a typed array, the one its declaration derives.
  std::string modality;
  // `modality` parsed, as the caller checked it.
  ModalityTag tag;
  ByteView value;
  // An entry the published registry must carry (a typed array's item type).
  std::optional<RegistryItem> registry_entry;
  // "add_constant" or "add_array_constant": the message prefix and the
  // writer text's operation.
  std::string_view operation;
};

// Adds the field, its Constant Object and its Constant Track as one new
// Manifest. Refuses a value over kMaxConstantBytes before the Ref is read,
// and a field name or modality that is already taken. The handle changes only
// once the publish succeeded.
Result<void, DatasetError> add_constant(Dataset& dataset, const WriteRequest& request);

// A Global Constant: `modality` must be of one of the built-in Constant
// classes (title, author, license, source, description).
Result<void, DatasetError> add_global_constant(Dataset& dataset, std::string_view field, std::string_view modality,
                                               ByteView value);
// A Constant typed array: `kind` must use the constant/constant pair and
// `value` must match its declaration.
Result<void, DatasetError> add_array_constant(Dataset& dataset, std::string_view field, const ArrayFieldKind& kind,
                                              ByteView value);

// The value of the constant field `field` of modality `modality`, checked
// against the handle's binding, the Manifest, its Track and its address.
Result<Bytes, DatasetError> read_constant(const Dataset& dataset, std::string_view field, std::string_view modality);
// The bytes of the Global Constant `field`.
Result<Bytes, DatasetError> get_constant(const Dataset& dataset, std::string_view field);
// The payload of the Constant typed array `field`, held against its
// declaration.
Result<Bytes, DatasetError> get_array_constant(const Dataset& dataset, std::string_view field);

// The parsed tag of a Global Constant modality; Protocol for a text that does
// not parse, UnsupportedModality for a namespaced one, Schema for a class
// that is not a Constant class.
Result<ModalityTag, DatasetError> modality_class_kinds(std::string_view modality);

}  // namespace constant
}  // namespace kelvora
