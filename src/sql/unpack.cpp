/*
 * Turns protobuf wire bytes into the C structures that protobuf-c descriptors lay out, with memory
 * taken from the caller's arena. read_message takes one field at a time from a WireReader, looks
 * up its descriptor by number and hands the value to store, which calls read_message again for a
 * nested message. A repeated field is walked twice: count_elements sizes its array, then store
 * fills it. A failure at any level ends the whole read, so no half-filled tree is returned.
 */
#include "sql/unpack.h"

#include <cstring>
#include <memory>
#include <utility>

namespace kelvora::sql {
namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// One field as it stands on the wire.
struct WireField {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;                // varint and fixed fields
  std::span<const uint8_t> payload;  // length-delimited fields
};

// A cursor over borrowed bytes. A failed read may leave it partway through a field, so after a
// false the callers give up instead of reading on.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return p_ == end_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

  bool varint(uint64_t& out) {
    uint64_t v = 0;
    // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The shifts run
    // from 0 to 63, so ten bytes at most; of the tenth only the lowest bit fits, and if its top
    // bit is still set the read fails.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return false;
  }

  bool fixed(size_t width, uint64_t& out) {
    if (static_cast<size_t>(end_ - p_) < width) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    out = v;
    return true;
  }

  bool field(WireField& out) {
    uint64_t tag = 0;
    if (!varint(tag)) return false;
    // A tag is the number shifted left by three, plus the wire type: 0x12 is field 2 with wire
    // type 2. The upper limit keeps the cast to 32 bits lossless.
    const uint64_t number = tag >> 3;
    if (number == 0 || number > (uint64_t{1} << 29) - 1) return false;
    out.number = static_cast<uint32_t>(number);
    out.wire = static_cast<uint32_t>(tag & 7);
    switch (out.wire) {
      case kVarint: return varint(out.value);
      case kFixed64: return fixed(8, out.value);
      case kFixed32: return fixed(4, out.value);
      case kLength: {
        uint64_t size = 0;
        if (!varint(size) || size > static_cast<uint64_t>(end_ - p_)) return false;
        out.payload = {p_, static_cast<size_t>(size)};
        p_ += size;
        return true;
      }
      default: return false;  // groups
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The wire type a single value of `type` takes.
uint32_t wire_of(ProtobufCType type) {
  switch (type) {
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: return kFixed32;
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return kFixed64;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE: return kLength;
    default: return kVarint;
  }
}

// The bytes one value of `type` takes in its C structure.
size_t size_of(ProtobufCType type) {
  // This is the stride of a repeated field's array, so it must equal the width that store writes
  // for the same type.
  switch (type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: return sizeof(uint64_t);
    case PROTOBUF_C_TYPE_DOUBLE: return sizeof(double);
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING: return sizeof(char*);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE: return sizeof(ProtobufCMessage*);
    default: return sizeof(uint32_t);
  }
}

// Members are written and read through memcpy: their declared types vary.
template <class T>
void put(void* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T get(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

const ProtobufCMessage* read_message(const ProtobufCMessageDescriptor& d, std::span<const uint8_t> bytes,
                                     TreeArena& arena, size_t depth);

// Stores one value of field `f` at `at`; `wire` and `value` are the value's
// own (one element of a packed run arrives as its element's wire type).
bool store(const ProtobufCFieldDescriptor& f, uint32_t wire, uint64_t value, std::span<const uint8_t> payload,
           void* at, TreeArena& arena, size_t depth) {
  if (wire != wire_of(f.type)) return false;
  switch (f.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_ENUM:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    // The low 32 bits are the value for all of these. A negative int32 travels as a 64-bit varint,
    // so -1 arrives with 64 bits set and is cut to 0xFFFFFFFF. A float is stored as its bit
    // pattern, not converted.
    case PROTOBUF_C_TYPE_FLOAT: put(at, static_cast<uint32_t>(value)); return true;
    case PROTOBUF_C_TYPE_SINT32: {
      const auto u = static_cast<uint32_t>(value);
      // Zigzag, with the sign in the lowest bit: 3 gives 1 ^ 0xFFFFFFFF, which is -2, and 4 gives
      // 2 ^ 0, which is 2.
      put(at, (u >> 1) ^ (0U - (u & 1U)));
      return true;
    }
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: put(at, value); return true;
    case PROTOBUF_C_TYPE_SINT64: put(at, (value >> 1) ^ (0ULL - (value & 1ULL))); return true;
    case PROTOBUF_C_TYPE_BOOL: put(at, static_cast<protobuf_c_boolean>(value != 0)); return true;
    case PROTOBUF_C_TYPE_STRING: {
      auto* text = static_cast<char*>(arena.allocate(payload.size() + 1));
      if (!payload.empty()) std::memcpy(text, payload.data(), payload.size());
      text[payload.size()] = '\0';
      put(at, text);
      return true;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      ProtobufCBinaryData data{payload.size(), nullptr};
      if (!payload.empty()) {
        data.data = static_cast<uint8_t*>(arena.allocate(payload.size()));
        std::memcpy(data.data, payload.data(), payload.size());
      }
      put(at, data);
      return true;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto* inner = static_cast<const ProtobufCMessageDescriptor*>(f.descriptor);
      if (inner == nullptr) return false;
      const ProtobufCMessage* m = read_message(*inner, payload, arena, depth + 1);
      if (m == nullptr) return false;
      put(at, m);
      return true;
    }
  }
  return false;
}

bool packable(ProtobufCType type) { return wire_of(type) != kLength; }

// Calls `each(wire, value, payload)` for every element `field` carries of
// repeated field `f`: one, or a packed run of them.
template <class Each>
bool for_each_element(const ProtobufCFieldDescriptor& f, const WireField& field, Each&& each) {
  // A packable type with a length-delimited payload is read as a run, whatever the descriptor says
  // about packing. Anything else is one element under its own wire type, which store then checks.
  if (field.wire != kLength || !packable(f.type)) return each(field.wire, field.value, field.payload);
  WireReader run(field.payload);
  const uint32_t wire = wire_of(f.type);
  while (!run.done()) {
    uint64_t value = 0;
    const bool read = wire == kVarint ? run.varint(value) : run.fixed(wire == kFixed32 ? 4 : 8, value);
    if (!read || !each(wire, value, std::span<const uint8_t>())) return false;
  }
  return true;
}

// The elements of repeated field `f` from `rest` (which starts at the
// field's first occurrence) to the message's end.
bool count_elements(const ProtobufCFieldDescriptor& f, std::span<const uint8_t> rest, size_t& count) {
  WireReader reader(rest);
  count = 0;
  while (!reader.done()) {
    WireField field;
    if (!reader.field(field)) return false;
    if (field.number != f.id) continue;
    // Counting uses the same walk as storing, so both find the same number of elements. The array
    // in read_message is written with no other bound, so the two must stay in step.
    const bool ok = for_each_element(f, field, [&](uint32_t, uint64_t, std::span<const uint8_t>) {
      ++count;
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

const ProtobufCMessage* read_message(const ProtobufCMessageDescriptor& d, std::span<const uint8_t> bytes,
                                     TreeArena& arena, size_t depth) {
  // The root has depth 0, so a message nested 4096 deep is read and one at 4097 is refused.
  if (depth > kMaxTreeDepth || d.magic != PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC || d.message_init == nullptr) {
    return nullptr;
  }
  auto* message = static_cast<ProtobufCMessage*>(arena.allocate(d.sizeof_message));
  // Arena memory is uninitialised. The loop below relies on the null pointers, zero counts and
  // zero oneof cases set here to tell a first occurrence from a later one.
  d.message_init(message);
  auto* base = reinterpret_cast<uint8_t*>(message);

  WireReader reader(bytes);
  while (!reader.done()) {
    // Taken before the field is read, so that count_elements sees this occurrence too.
    const std::span<const uint8_t> from = reader.rest();
    WireField field;
    if (!reader.field(field)) return nullptr;
    const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field(&d, field.number);
    if (f == nullptr) continue;  // unknown: skipped
    void* member = base + f->offset;
    if (f->label == PROTOBUF_C_LABEL_REPEATED) {
      void* count_at = base + f->quantifier_offset;
      auto* array = get<uint8_t*>(member);
      const size_t width = size_of(f->type);
      if (array == nullptr) {
        // Sized once, at the first occurrence, for every later one.
        size_t count = 0;
        // A packed run of 1 and 2 followed later by a lone 3 counts as 3 here. The stored count
        // then goes 0, 2, 3 and serves as the write position between occurrences.
        if (!count_elements(*f, from, count)) return nullptr;
        if (count == 0) continue;  // an empty packed run
        array = static_cast<uint8_t*>(arena.allocate(count * width));
        put(member, array);
        put(count_at, size_t{0});
      }
      size_t n = get<size_t>(count_at);
      const bool ok = for_each_element(*f, field, [&](uint32_t wire, uint64_t value, std::span<const uint8_t> payload) {
        return store(*f, wire, value, payload, array + n++ * width, arena, depth);
      });
      put(count_at, n);
      if (!ok) return nullptr;
      continue;
    }
    if ((f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
      // For a oneof member the quantifier holds the number of the field that is set, or 0. A
      // second member is refused, even when it is the same field again.
      void* which = base + f->quantifier_offset;
      if (get<uint32_t>(which) != 0) return nullptr;
      put(which, f->id);
    } else if (f->type == PROTOBUF_C_TYPE_MESSAGE && get<void*>(member) != nullptr) {
      return nullptr;
    } else if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->type != PROTOBUF_C_TYPE_MESSAGE &&
               f->type != PROTOBUF_C_TYPE_STRING) {
      // Optional numbers, bools, enums and bytes need this flag; a string or message shows its
      // presence by its pointer.
      put(base + f->quantifier_offset, static_cast<protobuf_c_boolean>(1));
    }
    // Outside a oneof, a singular scalar, string or bytes field given again overwrites the earlier
    // value, so the last one stays.
    if (!store(*f, field.wire, field.value, field.payload, member, arena, depth)) return nullptr;
  }
  return message;
}

}  // namespace

void* TreeArena::allocate(size_t size) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  // Rounding keeps used_ a multiple of the alignment: where that is 16, a size of 17 takes 32
  // bytes.
  const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
  if (rounded > kBlockSize / 4) {
    // A large allocation gets its own block, before the current one.
    auto own = std::make_unique_for_overwrite<std::max_align_t[]>(rounded / kAlign);
    void* p = own.get();
    // The last block must stay the one that used_ describes. With no blocks yet, used_ still
    // equals kBlockSize, so the next small request adds a block of its own instead of writing into
    // this one.
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(own));
    return p;
  }
  if (used_ + rounded > kBlockSize) {
    blocks_.push_back(std::make_unique_for_overwrite<std::max_align_t[]>(kBlockSize / kAlign));
    used_ = 0;
  }
  void* p = reinterpret_cast<std::byte*>(blocks_.back().get()) + used_;
  used_ += rounded;
  return p;
}

const ProtobufCMessage* unpack_message(const ProtobufCMessageDescriptor& descriptor, std::span<const uint8_t> bytes,
                                       TreeArena& arena) {
  // The tree keeps no pointers into `bytes`, as strings and byte fields are copied. After a null
  // result, whatever was allocated stays in the arena until that is destroyed.
  return read_message(descriptor, bytes, arena, 0);
}

}  // namespace kelvora::sql
