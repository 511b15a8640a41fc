/*
 * Wraps a vector in one shared owner, cuts slices that hold that same owner, and compares by
 * content, not storage.
 */
#include "core/bytes.h"

#include <algorithm>
#include <cstring>

#include "core/panic.h"

namespace kelvora {

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.empty()) return;
  auto holder = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  data_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
}

Bytes Bytes::copy_from(ByteView v) {
  return Bytes(std::vector<uint8_t>(v.begin(), v.end()));
}

Bytes Bytes::slice(size_t start, size_t end) const {
  if (start > end || end > size_) {
    panic("Bytes::slice out of range: [" + std::to_string(start) + ", " + std::to_string(end) +
          ") of " + std::to_string(size_));
  }
  Bytes out;
  // An empty slice keeps no owner, so it does not hold the parent's storage alive.
  if (start == end) return out;
  out.owner_ = owner_;
  out.data_ = data_ + start;
  out.size_ = end - start;
  return out;
}

bool bytes_equal(ByteView a, ByteView b) {
  // Empty views may hold a null pointer, which memcmp must not receive even for zero bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool operator==(const Bytes& a, const Bytes& b) { return bytes_equal(a.view(), b.view()); }

// Bytes compare as unsigned and a prefix sorts first: {1, 2} before {1, 2, 0}.
std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kelvora
