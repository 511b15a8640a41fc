// Loading geometry Items: the content-checked read of a geometry object, the
// errors geometry writers and readers report, and GeometryIndex::decode
// (declared with GeometryIndex in protocol/track/geometry.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/track/geometry.h"

namespace kelvora::geometry {

// The whole object at `key`, which must hash to the key's address. At most
// `limit` bytes are read: a larger object is refused with `oversize` (a rule
// text) without being held. A store failure is Protocol "geometry: {}" with
// the connector error's display; other bytes "geometry: content hash
// mismatch".
Result<Bytes, DatasetError> check_content_hash(Connector& connector, const ObjectKey& key,
                                               uint64_t limit = kGeometryObjectMaxBytes,
                                               std::string_view oversize = "metadata exceeds 1 MiB");

// Protocol "geometry: {message}" for a rule of the geometry formats.
DatasetError context(const GeometryError& error);
template <class T>
Result<T, DatasetError> context(Result<T, GeometryError> result) {
  return kelvora::detail::map_to_dataset_error(std::move(result), [](const GeometryError& e) { return context(e); });
}

// Protocol "geometry: {}" with a modality tag parse error's display.
DatasetError modality_context(const ModalityTagError& error);
template <class T>
Result<T, DatasetError> modality_context(Result<T, ModalityTagError> result) {
  return kelvora::detail::map_to_dataset_error(std::move(result), [](const ModalityTagError& e) { return modality_context(e); });
}

// Protocol "geometry: {message}".
DatasetError protocol_error(std::string_view message);

// The geometry family `schema` declares for `field`; Config "geometry: field
// is not Geometry" for an absent field or one of another kind.
Result<GeometryFamily, DatasetError> declared_family(const Schema& schema, std::string_view field);

}  // namespace kelvora::geometry
