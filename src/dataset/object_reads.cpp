/*
 * Reads objects through a Connector and turns each failure into a DatasetError with fixed wording.
 * The reads go through object_read::get, which takes the expected Multihash, so a failure is
 * either a store failure or bytes that hash to something else, and the two are worded apart. A
 * Manifest load adds a decode step on top of the checked bytes, while bucket reads keep their own
 * mismatch text and so do not use read_object.
 */
#include "dataset/object_reads.h"

#include <string>
#include <utility>

#include "core/object_key.h"
#include "dataset/text_cat.h"

namespace kelvora::fetch {

Result<VerifiedBytes, DatasetError> get_verified_object(Connector& connector, std::string_view key,
                                                        const Multihash& expected, std::string_view label) {
  // The lambda puts off building the text until a read has failed, so a successful read builds no
  // string.
  return read_object(connector, key, expected, ReadPolicy{label}, [&] { return text::cat("GET ", label, " ", key); });
}

DatasetError read_error(const ObjectReadError& e, std::string_view failed_get) {
  // The two causes exclude each other: an error without a ConnectorError is taken to carry an
  // AddressMismatch, which is dereferenced without a further test.
  if (const ConnectorError* c = e.connector()) return DatasetError::connector(text::cat(failed_get, ": "), *c);
  const AddressMismatch& m = *e.mismatch();
  return content_mismatch(e.label(), e.key(), m.size, m.actual, m.expected);
}

Result<VerifiedBytes, DatasetError> read_object(Connector& connector, std::string_view key, const Multihash& expected,
                                                std::string_view label, std::string_view failed_get) {
  // The view is returned as it stands and used up before this call ends, so the caller's text need
  // only outlive the call.
  return read_object(connector, key, expected, ReadPolicy{label}, [&] { return failed_get; });
}

DatasetError content_mismatch(std::string_view label, std::string_view key, uint64_t size, const Multihash& actual,
                              const Multihash& expected) {
  return DatasetError::protocol(text::cat(label, " at ", key, " does not match its address: ", size, " bytes hash to ",
                                          actual.to_base32(), " but the address says ", expected.to_base32(),
                                          ". The backend returned different bytes than the ones this object was "
                                          "committed with."));
}

Result<VerifiedBytes, DatasetError> load_manifest_bytes(Connector& connector, const Multihash& address) {
  return get_verified_object(connector, ObjectKey::manifest(address).to_path(), address, "manifest");
}

DatasetError manifest_decode_error(const Multihash& address, ErrorValue cause) {
  return DatasetError::protocol(text::cat("decode manifest ", address.to_base32(), ": "), std::move(cause));
}

Result<Manifest, DatasetError> load_manifest(Connector& connector, const Multihash& address) {
  const Bytes bytes = KV_TRY(load_manifest_bytes(connector, address));
  auto decoded = Manifest::decode(bytes.view());
  // Bytes that match their address can still fail to decode; that is reported with the address,
  // since the hash alone does not show the content is a Manifest.
  if (!decoded) return std::unexpected(manifest_decode_error(address, decoded.error()));
  return std::move(*decoded);
}

DatasetError bucket_hash_mismatch(const Multihash& expected, const Multihash& actual) {
  return DatasetError::protocol(text::cat("bucket at ", expected.to_base32(), " hashes to ", actual.to_base32(),
                                          ", not the address the Track names"));
}

Result<VerifiedBytes, DatasetError> read_bucket_object(Connector& connector, std::string_view key,
                                                       const Multihash& address, std::string_view failed_get) {
  auto got = object_read::get(connector, key, address, ReadPolicy{"bucket"});
  if (got) return std::move(*got);
  if (const ConnectorError* e = got.error().connector()) {
    return std::unexpected(DatasetError::connector(text::cat(failed_get, ": "), *e));
  }
  // Reached once the store failure is ruled out, so the mismatch is present and supplies the hash
  // of the bytes that did arrive.
  return std::unexpected(bucket_hash_mismatch(address, got.error().mismatch()->actual));
}

}  // namespace kelvora::fetch
