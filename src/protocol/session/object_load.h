// Session loads of persisted objects through the session's ObjectReader:
// a read failure as a SessionError, a decode failure as a Decode error of
// the load's label.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/object_reader.h"
#include "protocol/session/session.h"

namespace kelvora::session {

// NotFound (with the label and the key) for a missing object, ContentMismatch
// for other bytes, Connector for any other store failure.
SessionError read_error(const ObjectReadError& e);

// The T under `cache_key`; on a miss the object at `key_of()` is read
// verified against `address`, a failed read turned into a SessionError by
// `on_read`, and decoded by `decode` (VerifiedBytes to Result<T, E>).
template <class T, class KeyOf, class OnRead, class Decode>
Result<std::shared_ptr<const T>, SessionError> load_object(const Session& session, const Multihash& cache_key,
                                                           KeyOf&& key_of, const Multihash& address,
                                                           std::string_view label, OnRead&& on_read,
                                                           Decode&& decode) {
  const ObjectReader reader(*session.connector(), *session.cache());
  return reader.load<T, SessionError>(
      cache_key, key_of, address, label, on_read, [&](const VerifiedBytes& bytes) -> Result<T, SessionError> {
        auto decoded = decode(bytes);
        if (!decoded) return std::unexpected(SessionError::decode(std::string(label), decoded.error().display()));
        return std::move(*decoded);
      });
}

// load_object with read_error's texts.
template <class T, class KeyOf, class Decode>
Result<std::shared_ptr<const T>, SessionError> load_object(const Session& session, const Multihash& cache_key,
                                                           KeyOf&& key_of, const Multihash& address,
                                                           std::string_view label, Decode&& decode) {
  return load_object<T>(session, cache_key, std::forward<KeyOf>(key_of), address, label, read_error,
                        std::forward<Decode>(decode));
}

}  // namespace kelvora::session
