/*
 * Holds the helpers that marking and sweeping share: error conversion, overflow-aware sums, hashes
 * for the memo keys and address-checked reads. Both checked readers of Walk go through Walk::read
 * and pass a connector error on unchanged. They differ only in the error they return for bytes
 * that do not match the address.
 */
#include "dataset/gc/state.h"

#include <limits>

#include "connector/object_read.h"
#include "core/hash_mix.h"
#include "dataset/error.h"
#include "protocol/track/verified_decode.h"

namespace kelvora::gc {

GcError GcError::from_dataset(const DatasetError& error) {
  // Only the displayed text is shortened; the source still keeps the whole DatasetError.
  if (const auto* protocol = error.get<DatasetErrorSpec::Protocol>()) return GcError(protocol->text(), ErrorValue(error));
  return from(error);
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint32_t>::max() : sum;
}

// On overflow `total` already holds the wrapped sum, so callers must not use it after an error.
GcResult add_count(uint64_t& total, uint64_t n, std::string_view overflow) {
  if (__builtin_add_overflow(total, n, &total)) return std::unexpected(GcError::abort(std::string(overflow)));
  return {};
}

size_t AddressPairHash::operator()(const std::pair<Multihash, Multihash>& p) const noexcept {
  const AddressHash h;
  // The constant makes the order count: without it (a, b) and (b, a) would collide, and every pair
  // of equal addresses would mix zero.
  return static_cast<size_t>(fmix64(h(p.first) ^ (h(p.second) + 0x9e3779b97f4a7c15ULL)));
}

size_t PagedTreeKeyHash::operator()(const PagedTreeKey& k) const noexcept {
  // Each kind gets its own byte, so kinds 2 and 1 give 0x0201 and swapped values stay distinct.
  const uint64_t kinds = (uint64_t{static_cast<uint8_t>(k.object_kind.value())} << 8) | static_cast<uint8_t>(k.track_kind.value());
  return static_cast<size_t>(fmix64(AddressHash{}(k.timeline) ^ kinds));
}

Result<VerifiedBytes, ObjectReadError> Walk::read(std::string_view path, const Multihash& address) const {
  return object_read::get(*connector, path, address,
                          ReadPolicy{"object", std::nullopt, ReadPolicy::Budget::Unbudgeted});
}

Result<VerifiedBytes, GcError> Walk::get_checked(std::string_view path, const Multihash& address,
                                                 std::string_view mismatch) const {
  auto got = read(path, address);
  if (got) return std::move(*got);
  if (const ConnectorError* e = got.error().connector()) return std::unexpected(GcError::from(*e));
  return std::unexpected(GcError::abort(std::string(mismatch)));
}

Result<VerifiedBytes, GcError> Walk::read_track_object(std::string_view path, const Multihash& address) const {
  auto got = read(path, address);
  if (got) return std::move(*got);
  if (const ConnectorError* e = got.error().connector()) return std::unexpected(GcError::from(*e));
  // Reached only when the error is not a connector error, which is why mismatch() is dereferenced
  // without a test.
  return std::unexpected(GcError::from(track::address_error(*got.error().mismatch())));
}

std::string_view SweepCounters::listing_mode_text() const {
  if (!listing_mode) return "none";
  return *listing_mode == ListingMode::Whole ? "whole" : "keyset";
}

}  // namespace kelvora::gc
