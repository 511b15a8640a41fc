// Verified reads through a connector: one whole-object get checked against
// the address that named the object, the DatasetError of a failed read, and
// the Manifest load built on it. Nothing here goes through an ObjectCache or
// a handle (fetch/verified.h adds the handle's forms).
#pragma once

#include <cstdint>
#include <string_view>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::fetch {

// The whole object at `key`, which must hash to `expected`. A failed get is
// Connector "GET {label} {key}: {}"; other bytes are Protocol naming the key,
// the byte count and both addresses.
Result<Bytes, DatasetError> get_verified_object(Connector& connector, std::string_view key, const Multihash& expected,
                                                std::string_view label);
// The error of an object whose `size` bytes hash to `actual` instead of
// `expected`.
DatasetError content_mismatch(std::string_view label, std::string_view key, uint64_t size, const Multihash& actual,
                              const Multihash& expected);
// A store failure is Connector "{failed_get}: {cause}"; other bytes are
// content_mismatch under the read's label and key.
DatasetError read_error(const ObjectReadError& e, std::string_view failed_get);
// object_read::get with read_error's texts.
Result<Bytes, DatasetError> read_object(Connector& connector, std::string_view key, const Multihash& expected,
                                        std::string_view label, std::string_view failed_get);

// The verified bytes of the Manifest at `address` ("manifests/<address>",
// label "manifest").
Result<Bytes, DatasetError> load_manifest_bytes(Connector& connector, const Multihash& address);
// The decoded Manifest; a decode failure is Protocol "decode manifest {}: {}".
Result<Manifest, DatasetError> load_manifest(Connector& connector, const Multihash& address);
// "decode manifest {address}: {cause}" as Protocol, keeping the cause.
DatasetError manifest_decode_error(const Multihash& address, ErrorValue cause);

// Protocol "bucket at {} hashes to {}, not the address the Track names":
// the bucket bytes fetched for `expected` hash to `actual`.
DatasetError bucket_hash_mismatch(const Multihash& expected, const Multihash& actual);
// The SpatialBucket object at `key`, checked against `address`: a store
// failure is Connector "{failed_get}: {cause}", other bytes bucket_hash_mismatch.
Result<Bytes, DatasetError> read_bucket_object(Connector& connector, std::string_view key, const Multihash& address,
                                               std::string_view failed_get);

}  // namespace kelvora::fetch
