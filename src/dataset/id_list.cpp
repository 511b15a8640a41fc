#include "dataset/id_list.h"

#include <roaring/roaring.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/endian.h"

namespace kelvora {

namespace {

constexpr uint8_t kRoaringForm = 0x01;

struct BitmapFree {
  void operator()(roaring_bitmap_t* b) const { roaring_bitmap_free(b); }
};
using BitmapPtr = std::unique_ptr<roaring_bitmap_t, BitmapFree>;

BitmapPtr new_bitmap() {
  roaring_bitmap_t* b = roaring_bitmap_create();
  if (b == nullptr) throw std::bad_alloc();
  return BitmapPtr(b);
}

// Collects the ids of one inner bitmap, refusing any that does not follow
// the one before.
struct IdSink {
  std::vector<uint64_t>* out;
  uint64_t base;
  bool ascending = true;
  bool any = false;
  uint32_t last = 0;

  static bool take(uint32_t low, void* p) {
    auto* sink = static_cast<IdSink*>(p);
    if (sink->any && low <= sink->last) {
      sink->ascending = false;
      return false;
    }
    sink->any = true;
    sink->last = low;
    sink->out->push_back(sink->base | low);
    return true;
  }
};

// The 64-bit layout after the form byte into `out` (emptied first); false
// when it cannot be read.
bool decode_roaring64(ByteView body, std::vector<uint64_t>& out) {
  out.clear();
  if (body.size() < 8) return false;
  const uint64_t count = load_le<uint64_t>(body.data());
  size_t pos = 8;
  std::optional<uint32_t> previous;
  // Every bitmap takes bytes, so the loop ends with the input whatever the
  // stored count says; nothing is reserved from it.
  for (uint64_t i = 0; i < count; ++i) {
    if (body.size() - pos < 4) return false;
    const uint32_t high = load_le<uint32_t>(body.data() + pos);
    pos += 4;
    if (previous && high <= *previous) return false;
    previous = high;
    const char* inner = reinterpret_cast<const char*>(body.data() + pos);
    const size_t size = roaring_bitmap_portable_deserialize_size(inner, body.size() - pos);
    if (size == 0) return false;
    BitmapPtr bitmap(roaring_bitmap_portable_deserialize_safe(inner, size));
    if (!bitmap) return false;
    pos += size;
    // The library keeps a bitset container's stored cardinality without
    // counting its bits, so neither that count nor a copy sized by it can be
    // trusted: the values are collected one by one and must agree with it.
    const size_t start = out.size();
    IdSink sink{&out, static_cast<uint64_t>(high) << 32};
    roaring_iterate(bitmap.get(), &IdSink::take, &sink);
    if (!sink.ascending || out.size() - start != roaring_bitmap_get_cardinality(bitmap.get())) return false;
  }
  return true;
}

std::vector<uint64_t> decode_cbor_array(ByteView bytes) {
  auto item = cbor::decode_item(bytes);
  if (!item) return {};
  const CborValue& value = item->value;
  const CborValue::Array* array = value.as_array();
  if (array == nullptr) return {};
  std::vector<uint64_t> out;
  for (const CborValue& element : *array) {
    if (auto v = element.as_u64()) out.push_back(*v);
  }
  return out;
}

}  // namespace

namespace util {

std::vector<uint8_t> roaring_serialize_ids(std::span<const uint64_t> ids) {
  // One bitmap per high half; runs of ids sharing a high half are added in
  // one call.
  std::map<uint32_t, BitmapPtr> bitmaps;
  std::vector<uint32_t> run;
  size_t i = 0;
  while (i < ids.size()) {
    const uint32_t high = static_cast<uint32_t>(ids[i] >> 32);
    run.clear();
    while (i < ids.size() && static_cast<uint32_t>(ids[i] >> 32) == high) {
      run.push_back(static_cast<uint32_t>(ids[i]));
      ++i;
    }
    BitmapPtr& bitmap = bitmaps[high];
    if (!bitmap) bitmap = new_bitmap();
    roaring_bitmap_add_many(bitmap.get(), run.size(), run.data());
  }

  size_t total = 1 + 8;
  for (const auto& [high, bitmap] : bitmaps) total += 4 + roaring_bitmap_portable_size_in_bytes(bitmap.get());
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  *p++ = kRoaringForm;
  store_le<uint64_t>(p, bitmaps.size());
  p += 8;
  for (const auto& [high, bitmap] : bitmaps) {
    store_le<uint32_t>(p, high);
    p += 4;
    p += roaring_bitmap_portable_serialize(bitmap.get(), reinterpret_cast<char*>(p));
  }
  return out;
}

}  // namespace util

std::string IdListError::display() const {
  switch (kind()) {
    case Kind::UnreadableBitmap: return "unreadable 64-bit Roaring bitmap";
    case Kind::Cbor: return get<Cbor>()->error.display();
    case Kind::NotArray: return "expected an array of anchors, got " + get<NotArray>()->found;
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(IdListError)

namespace id_list {

std::vector<uint64_t> decode(ByteView bytes) {
  if (bytes.empty()) return {};
  if (bytes[0] == kRoaringForm) {
    std::vector<uint64_t> out;
    if (!decode_roaring64(bytes.subspan(1), out)) out.clear();
    return out;
  }
  return decode_cbor_array(bytes);
}

Result<std::vector<uint64_t>, IdListError> decode_checked(ByteView bytes) {
  std::vector<uint64_t> out;
  KV_TRY(decode_checked_into(bytes, out));
  return out;
}

Result<void, IdListError> decode_checked_into(ByteView bytes, std::vector<uint64_t>& out) {
  out.clear();
  if (!bytes.empty() && bytes[0] == kRoaringForm) {
    if (!decode_roaring64(bytes.subspan(1), out)) {
      return std::unexpected(IdListError(IdListError::Kind::UnreadableBitmap));
    }
    return {};
  }
  auto item = cbor::decode_item(bytes);
  if (!item) return std::unexpected(IdListError(IdListError::Cbor{item.error()}));
  const CborValue::Array* array = item->value.as_array();
  if (array == nullptr) {
    return std::unexpected(IdListError(IdListError::NotArray{std::string(CborValue::type_name(item->value.type()))}));
  }
  for (const CborValue& element : *array) {
    if (auto v = element.as_u64()) out.push_back(*v);
  }
  return {};
}

}  // namespace id_list

}  // namespace kelvora
