/*
 * Turns registry values, counters and posting payloads into checked values or typed errors. The
 * functions keep no state between calls and mostly stand alone; the pack merge, though, reads its
 * anchors through the lenient posting reader. Posting lists have two readers on top of id_list:
 * the lenient one returns a plain list, the scalar bitmap one reports a Protocol error.
 */
#include "dataset/record_checks.h"

#include <string>
#include <utility>

#include "dataset/id_list.h"
#include "dataset/text_cat.h"

namespace kelvora {

namespace {

std::string_view type_word(const CborValue& value) {
  switch (value.type()) {
    case CborValue::Type::Integer: return "an integer";
    case CborValue::Type::Bytes: return "a byte string";
    case CborValue::Type::Text: return "a text string";
    case CborValue::Type::Bool: return "a bool";
    case CborValue::Type::Array: return "an array";
    case CborValue::Type::Map: return "a map";
    case CborValue::Type::Null: return "null";
    default: return "an unsupported type";
  }
}

Result<Multihash, AddressValueError> one_multihash(const std::vector<uint8_t>& bytes) {
  // Length is tested before parsing so that a 32-byte string is reported as WrongLength with its
  // 32, which leaves BadMultihash for strings of the right length that from_bytes still refuses.
  if (bytes.size() != Multihash::kLength) {
    return std::unexpected(AddressValueError(AddressValueError::WrongLength{bytes.size()}));
  }
  auto hash = Multihash::from_bytes(ByteView(bytes));
  if (!hash) return std::unexpected(AddressValueError(AddressValueError::BadMultihash{std::move(hash.error())}));
  return *hash;
}

}  // namespace

std::string AddressValueError::display() const {
  switch (kind()) {
    case Kind::NotBytes: return "expected a byte string, got " + get<NotBytes>()->found;
    case Kind::NotArray: return "expected an array, got " + get<NotArray>()->found;
    case Kind::ElementNotBytes: return "array element is " + get<ElementNotBytes>()->found + ", not a byte string";
    case Kind::WrongLength:
      return text::cat("expected a 33-byte multihash, got ", get<WrongLength>()->length, " bytes");
    case Kind::BadMultihash: return "not a valid multihash: " + get<BadMultihash>()->error.display();
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(AddressValueError)

std::string BucketFitError::display() const {
  switch (kind()) {
    case Kind::ZeroRecordSize: return "bucket record_size is zero; capacity is undefined";
    case Kind::RecordTooLarge: {
      const auto& e = *get<RecordTooLarge>();
      return text::cat("one ", e.record_size, "-byte record exceeds bucket_max_bytes=", e.bucket_max_bytes,
                       "; no compliant Bucket exists for this modality");
    }
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(BucketFitError)

namespace multihash {

Result<std::vector<Multihash>, AddressValueError> decode_cbor(const CborValue& value, bool list) {
  using E = AddressValueError;
  std::vector<Multihash> out;
  // Null is accepted before the mode is looked at, so both modes give the empty list for it. An
  // empty array in list mode gives the same result.
  if (value.is_null()) return out;
  if (!list) {
    const std::vector<uint8_t>* bytes = value.as_bytes();
    if (bytes == nullptr) return std::unexpected(E(E::NotBytes{std::string(type_word(value))}));
    out.push_back(KV_TRY(one_multihash(*bytes)));
    return out;
  }
  const CborValue::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(E(E::NotArray{std::string(type_word(value))}));
  // Addresses keep array order and duplicates stay. An error drops what was collected so far, so a
  // caller gets either the whole list or none of it.
  for (const CborValue& element : *array) {
    const std::vector<uint8_t>* bytes = element.as_bytes();
    if (bytes == nullptr) return std::unexpected(E(E::ElementNotBytes{std::string(type_word(element))}));
    out.push_back(KV_TRY(one_multihash(*bytes)));
  }
  return out;
}

}  // namespace multihash

namespace gc {

Result<void, DatasetError> check_video_item_walk(std::string_view label, uint64_t page_count, uint64_t total_items,
                                                 uint64_t visited_pages, uint64_t visited_items) {
  // Both counts must be equal, not merely reached: with 3 pages and 12 items declared, 3 and 11 is
  // refused and so is 3 and 13.
  if (visited_pages == page_count && visited_items == total_items) return {};
  return std::unexpected(DatasetError::protocol(
      text::cat("[gc] VideoItem ", label, " index walk is incomplete: visited ", visited_pages, " pages / ",
                visited_items, " items, declared page_count=", page_count, " total_items=", total_items)));
}

}  // namespace gc

namespace bucket {

Result<uint64_t, BucketFitError> check_record_fits(uint64_t bucket_max_bytes, uint32_t record_size) {
  // Zero is ruled out first because the division below is undefined for it. The size comparison
  // then guarantees a quotient of at least 1: 1000 bytes with 300-byte records gives 3, leaving
  // 100 bytes unused, while 299 bytes is RecordTooLarge.
  if (record_size == 0) return std::unexpected(BucketFitError(BucketFitError::Kind::ZeroRecordSize));
  if (bucket_max_bytes < record_size) {
    return std::unexpected(BucketFitError(BucketFitError::RecordTooLarge{record_size, bucket_max_bytes}));
  }
  return bucket_max_bytes / record_size;
}

}  // namespace bucket

namespace postings {

std::vector<uint64_t> decode_lenient(ByteView payload) { return id_list::decode(payload); }

}  // namespace postings

namespace scalar_bitmap {

Result<std::vector<uint64_t>, DatasetError> decode(ByteView payload) {
  std::vector<uint64_t> out;
  KV_TRY(decode_into(payload, out));
  return out;
}

Result<void, DatasetError> decode_into(ByteView payload, std::vector<uint64_t>& out) {
  // An empty payload returns before `out` is touched, so the caller may read `out` only after
  // success.
  if (payload.empty()) return std::unexpected(DatasetError::protocol("scalar postings: empty payload"));
  auto done = id_list::decode_checked_into(payload, out);
  if (!done) return std::unexpected(DatasetError::protocol("scalar postings: ", std::move(done.error())));
  return {};
}

}  // namespace scalar_bitmap

namespace scalar_packs {

void merge_pack_group(AnchorMap& map, uint64_t stamp, ByteView value, ByteView postings, uint64_t lo, uint64_t hi) {
  for (uint64_t anchor : postings::decode_lenient(postings)) {
    if (anchor < lo || anchor >= hi) continue;
    // try_emplace leaves an existing entry alone, so its stamp can be compared before anything is
    // overwritten. With stamp 5 held, a call with stamp 4 changes nothing and another with 5
    // replaces the value. The bytes are copied for each anchor, so the map does not depend on the
    // lifetime of `value`.
    auto [it, inserted] = map.try_emplace(anchor);
    if (!inserted && it->second.first > stamp) continue;
    it->second = {stamp, std::vector<uint8_t>(value.begin(), value.end())};
  }
}

DatasetError verified_pack_error(const VerifiedReadError& error) {
  // A ConnectorError underneath is unwrapped so that the failure keeps its connector category;
  // other causes become protocol errors.
  if (const auto* connector = error.source<ConnectorError>()) {
    return DatasetError::connector("verified scalar pack: ", *connector);
  }
  return DatasetError::protocol("verified scalar pack: ", error);
}

}  // namespace scalar_packs

namespace graph {

std::optional<PageSource> page_source(const ObjectIndex& index) {
  if (const auto* paged = index.get<PagedReference>()) return PagedPages{paged->root};
  const auto* entries = index.get<TrackEntries>();
  // Track entries that hold something other than an address list give no source. An empty address
  // list is still a source, an InlinePages without pages.
  const auto* pages = entries != nullptr ? entries->get<std::vector<Multihash>>() : nullptr;
  if (pages == nullptr) return std::nullopt;
  return InlinePages{*pages};
}

Result<std::vector<Multihash>, DatasetError> inline_source_error(const PageSource& source) {
  if (const auto* pages = std::get_if<InlinePages>(&source)) return pages->pages;
  return std::unexpected(DatasetError::protocol("graph source is not an inline GraphPage list"));
}

}  // namespace graph

}  // namespace kelvora
