// Shared pieces of the fuzz targets.
//
// Each target is one `<name>_fuzz.cpp` defining LLVMFuzzerTestOneInput and
// kelvora::fuzz::seeds(). Built with clang and libFuzzer it is a fuzzer;
// built with the replay driver (replay_main.cpp) it is a plain program that
// runs the checked-in corpus, and writes the seeds out with --write-seeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/multihash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kelvora::fuzz {

using Seed = std::vector<uint8_t>;

// Valid objects the target starts from, built with the system's own writers
// where there is one.
std::vector<Seed> seeds();

// Counts inputs whose main decode succeeded; the replay driver uses it to
// refuse seeds the decoder does not accept.
inline uint64_t& accepted_count() {
  static uint64_t n = 0;
  return n;
}
inline void accepted() { ++accepted_count(); }

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline ByteView view(const uint8_t* data, size_t size) { return ByteView(data, size); }
inline Bytes copy(const uint8_t* data, size_t size) { return Bytes::copy_from(ByteView(data, size)); }

// Seed builders.
inline Multihash hash_of(std::string_view s) {
  return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline CborValue T(std::string s) { return CborValue::text(std::move(s)); }
inline CborValue I(__int128 v) { return CborValue::integer(v); }
inline CborValue B(std::vector<uint8_t> b) { return CborValue::bytes(std::move(b)); }
inline CborValue H(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }
inline CborValue H(std::string_view s) { return H(hash_of(s)); }
inline CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }
inline CborValue M(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map map;
  for (auto& [k, v] : pairs) map.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(map));
}
inline Seed canonical(const CborValue& value) {
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) fail(__FILE__, __LINE__, "seed value has no canonical encoding");
  return std::move(*bytes);
}

// Unwraps a writer's result while building seeds.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) fail("seed", 0, what);
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

}  // namespace kelvora::fuzz

#define KV_FUZZ_CHECK(cond)                                        \
  do {                                                             \
    if (!(cond)) ::kelvora::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)
