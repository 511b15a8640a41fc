// IdList: the stored form of a list of u64 ids (time anchors) used by scalar
// buckets, scalar packs and compaction.
//
// Current form: the byte 0x01, then a 64-bit Roaring bitmap in the portable
// 64-bit layout: a u64 little-endian count of 32-bit bitmaps, then for each,
// in ascending order of the high halves, the u32 little-endian high half
// followed by the portable serialization of the bitmap of the low halves.
// Older form, still read: one CBOR array of unsigned integers. The empty
// byte string is the empty list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor_reader.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora {

namespace util {
// The current form of the set of `ids` (duplicates collapse, order does not
// matter), in a buffer of exactly its size.
std::vector<uint8_t> roaring_serialize_ids(std::span<const uint64_t> ids);
}  // namespace util

// Why a stored id list could not be read strictly.
struct IdListErrorSpec {
  KELVORA_ERROR_KINDS(UnreadableBitmap, Cbor, NotArray);
  // The CBOR reader's refusal, kept.
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CborReadError, error));
  // The CBOR type name of the item found instead of an array.
  KELVORA_ERROR_KIND_TUPLE(NotArray, (std::string, found));
  using Fields = std::variant<std::monostate, Cbor, NotArray>;
};

class IdListError : public ErrorFamily<IdListError, IdListErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(IdListError);
};

namespace id_list {
// The ids of a stored list: ascending for the current form, in array order
// for the older one (elements that are not unsigned integers skipped).
// Never fails: bytes that cannot be read give the empty list.
std::vector<uint64_t> decode(ByteView bytes);
// The same two forms read strictly: a payload that is not a readable bitmap
// nor a CBOR array (the empty payload included) is refused; elements
// of an array that are not unsigned integers are still skipped.
Result<std::vector<uint64_t>, IdListError> decode_checked(ByteView bytes);
// decode_checked into `out`, which is emptied first (its storage kept for
// reuse); on failure `out` holds no meaning.
Result<void, IdListError> decode_checked_into(ByteView bytes, std::vector<uint64_t>& out);
}  // namespace id_list

}  // namespace kelvora
