// Bytes: a shared, immutable byte buffer; copies and slices share storage.
// ByteView: borrowed input bytes.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage; no bytes are copied.
  explicit Bytes(std::vector<uint8_t>&& v);
  // Borrows `size` bytes at `data`, kept alive by `owner` (for example a
  // memory mapping).
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static Bytes copy_from(ByteView v);
  static Bytes copy_from(std::string_view s) { return copy_from(as_bytes(s)); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  ByteView view() const { return ByteView(data_, size_); }
  operator ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string_view as_string_view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

  // Zero-copy sub-range [start, end). Panics when the range is out of bounds.
  Bytes slice(size_t start, size_t end) const;
  Bytes slice_from(size_t start) const { return slice(start, size_); }

  std::vector<uint8_t> to_vec() const { return std::vector<uint8_t>(begin(), end()); }

  // True when both share one storage allocation (for tests of zero-copy paths).
  bool shares_storage_with(const Bytes& other) const { return owner_ == other.owner_ && owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b);
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

bool bytes_equal(ByteView a, ByteView b);

}  // namespace kelvora
