// Small readers and checks shared by several dataset operations: object
// addresses in registry values, the VideoItem index walk check, bucket
// sizing, posting lists of scalar values, scalar pack merging, anchor index
// page keys and inline graph page sources. None touches storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/track.h"

namespace kelvora {

// Why a registry value does not name object addresses. `found` is the
// CBOR type of what was there, in words ("a map", "null").
struct AddressValueErrorSpec {
  KELVORA_ERROR_KINDS(NotBytes, NotArray, ElementNotBytes, WrongLength, BadMultihash);
  KELVORA_ERROR_KIND_TUPLE(NotBytes, (std::string, found));
  KELVORA_ERROR_KIND_TUPLE(NotArray, (std::string, found));
  KELVORA_ERROR_KIND_TUPLE(ElementNotBytes, (std::string, found));
  // The length of a byte string that cannot be a multihash.
  KELVORA_ERROR_KIND_TUPLE(WrongLength, (uint64_t, length, 0));
  KELVORA_ERROR_KIND_TUPLE(BadMultihash, (MultihashError, error));
  using Fields = std::variant<std::monostate, NotBytes, NotArray, ElementNotBytes, WrongLength, BadMultihash>;
};

class AddressValueError : public ErrorFamily<AddressValueError, AddressValueErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(AddressValueError);
};

// Why a bucket cannot hold one record.
struct BucketFitErrorSpec {
  KELVORA_ERROR_KINDS(ZeroRecordSize, RecordTooLarge);
  KELVORA_ERROR_KIND_STRUCT(RecordTooLarge, (uint32_t, record_size, 0), (uint64_t, bucket_max_bytes, 0));
  using Fields = std::variant<std::monostate, RecordTooLarge>;
};

class BucketFitError : public ErrorFamily<BucketFitError, BucketFitErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(BucketFitError);
};

namespace multihash {
// The addresses a registry value names: null is none; in single mode a
// 33-byte byte string; in list mode an array of them (the first bad element
// ends the read).
Result<std::vector<Multihash>, AddressValueError> decode_cbor(const CborValue& value, bool list);
}  // namespace multihash

namespace gc {
// Nothing when the walk counted exactly the declared pages and items.
Result<void, DatasetError> check_video_item_walk(std::string_view label, uint64_t page_count, uint64_t total_items,
                                                 uint64_t visited_pages, uint64_t visited_items);
}  // namespace gc

namespace bucket {
// How many records of `record_size` bytes one bucket holds (at least 1).
Result<uint64_t, BucketFitError> check_record_fits(uint64_t bucket_max_bytes, uint32_t record_size);
}  // namespace bucket

namespace postings {
// Reads both posting list forms, tolerating what it cannot read: an
// unreadable payload is the empty list, array elements that are not
// unsigned integers are skipped.
std::vector<uint64_t> decode_lenient(ByteView payload);
}  // namespace postings

namespace scalar_bitmap {
// The anchors of a posting list: ascending for the bitmap form, in array
// order for the CBOR form. Anything unreadable (the empty payload included)
// is a Protocol error.
Result<std::vector<uint64_t>, DatasetError> decode(ByteView payload);
// The same into `out`, emptied first and reused.
Result<void, DatasetError> decode_into(ByteView payload, std::vector<uint64_t>& out);
}  // namespace scalar_bitmap

namespace scalar_packs {
// anchor -> (stamp, value bytes)
using AnchorMap = std::unordered_map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>>;

// Gives every anchor of `postings` within [lo, hi) the value `value` unless
// the map already holds it under a higher stamp; equal stamps: the later
// call wins. The packs are verified before this runs, so an unreadable
// posting list contributes nothing.
void merge_pack_group(AnchorMap& map, uint64_t stamp, ByteView value, ByteView postings, uint64_t lo, uint64_t hi);

// The DatasetError of a failed verified read of a scalar pack.
DatasetError verified_pack_error(const VerifiedReadError& error);
}  // namespace scalar_packs

namespace graph {
// Where a graph's pages are: their addresses listed inline in page order,
// or a paged index.
struct InlinePages {
  std::vector<Multihash> pages;
};
struct PagedPages {
  Multihash root;
};
using PageSource = std::variant<InlinePages, PagedPages>;

// The page source a Track's object index stands for; none for an index of
// any other kind.
std::optional<PageSource> page_source(const ObjectIndex& index);

// The inline page list; a paged source is a Protocol error.
Result<std::vector<Multihash>, DatasetError> inline_source_error(const PageSource& source);
}  // namespace graph

}  // namespace kelvora
