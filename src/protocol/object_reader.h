// ObjectReader: the verified reader (object_read::get) bound to one store
// and the decoded-object cache beside it. get() and read() go around the
// cache; load() is the typed form through the cache every loader of a
// persisted object builds on (a cache hit reads nothing; a miss reads,
// decodes the VerifiedBytes and caches the object at its stored length).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/session/cache.h"

namespace kelvora {

class ObjectReader {
 public:
  ObjectReader(Connector& connector, ObjectCache& cache) : connector_(connector), cache_(cache) {}

  Connector& connector() const { return connector_; }
  ObjectCache& cache() const { return cache_; }

  // The whole object at `key`, which must hash to `expected`, read as
  // `policy` says. Bytes are not cached.
  Result<VerifiedBytes, ObjectReadError> read(std::string_view key, const Multihash& expected,
                                              const ReadPolicy& policy) const {
    return object_read::get(connector_, key, expected, policy);
  }
  // read() charging the store's budget; `limit` bounds the size.
  Result<VerifiedBytes, ObjectReadError> get(std::string_view key, const Multihash& expected, std::string_view label,
                                             std::optional<uint64_t> limit = std::nullopt) const {
    return read(key, expected, ReadPolicy{label, limit});
  }

  // The T cached under `cache_key`; on a miss the object at `key_of()` is
  // read verified against `expected`, decoded by `decode` (VerifiedBytes
  // to Result<T, E>) and cached at its stored length. `on_read` turns a failed
  // read into E. The key is only spelled out on a miss.
  template <class T, class E, class KeyOf, class OnRead, class Decode>
  Result<std::shared_ptr<const T>, E> load(const Multihash& cache_key, KeyOf&& key_of, const Multihash& expected,
                                           std::string_view label, OnRead&& on_read, Decode&& decode) const {
    if (auto hit = cache_.get<T>(cache_key)) return hit;
    const std::string key = key_of();
    auto bytes = get(key, expected, label);
    if (!bytes) return std::unexpected(on_read(bytes.error()));
    auto decoded = decode(*bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return cache_.insert<T>(cache_key, std::move(*decoded), bytes->size());
  }

 private:
  Connector& connector_;
  ObjectCache& cache_;
};

}  // namespace kelvora
