// The verified reader's DatasetError forms: object_read::get with the
// wording of a failed read, and the Manifest load built on it. Nothing here
// goes through an ObjectCache or a handle (fetch/verified.h adds the
// handle's Manifest load).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::fetch {

// read_object with the failed get worded "GET {label} {key}".
Result<VerifiedBytes, DatasetError> get_verified_object(Connector& connector, std::string_view key,
                                                        const Multihash& expected, std::string_view label);
// The error of an object whose `size` bytes hash to `actual` instead of
// `expected`.
DatasetError content_mismatch(std::string_view label, std::string_view key, uint64_t size, const Multihash& actual,
                              const Multihash& expected);
// A store failure is Connector "{failed_get}: {cause}"; other bytes are
// content_mismatch under the read's label and key.
DatasetError read_error(const ObjectReadError& e, std::string_view failed_get);
// The whole object at `key`, which must hash to `expected`, read by
// object_read::get as `policy` says, a failure worded by read_error.
// `failed_get` is made only for a store failure.
template <class FailedGet>
Result<VerifiedBytes, DatasetError> read_object(Connector& connector, std::string_view key, const Multihash& expected,
                                                const ReadPolicy& policy, FailedGet&& failed_get) {
  auto got = object_read::get(connector, key, expected, policy);
  if (!got) return std::unexpected(read_error(got.error(), failed_get()));
  return std::move(*got);
}
// read_object worded `failed_get`.
Result<VerifiedBytes, DatasetError> read_object(Connector& connector, std::string_view key, const Multihash& expected,
                                                std::string_view label, std::string_view failed_get);

// The verified bytes of the Manifest at `address` ("manifests/<address>",
// label "manifest").
Result<VerifiedBytes, DatasetError> load_manifest_bytes(Connector& connector, const Multihash& address);
// The decoded Manifest; a decode failure is Protocol "decode manifest {}: {}".
Result<Manifest, DatasetError> load_manifest(Connector& connector, const Multihash& address);
// "decode manifest {address}: {cause}" as Protocol, keeping the cause.
DatasetError manifest_decode_error(const Multihash& address, ErrorValue cause);

// Protocol "bucket at {} hashes to {}, not the address the Track names":
// the bucket bytes fetched for `expected` hash to `actual`.
DatasetError bucket_hash_mismatch(const Multihash& expected, const Multihash& actual);
// The SpatialBucket object at `key`, checked against `address`: a store
// failure is Connector "{failed_get}: {cause}", other bytes bucket_hash_mismatch.
Result<VerifiedBytes, DatasetError> read_bucket_object(Connector& connector, std::string_view key,
                                                       const Multihash& address, std::string_view failed_get);

}  // namespace kelvora::fetch
