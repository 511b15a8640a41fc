#include "dataset/record_checks.h"

#include <string>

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

Result<Multihash, std::string> one_multihash(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != Multihash::kLength) {
    return std::unexpected(text::cat("expected a 33-byte multihash, got ", bytes.size(), " bytes"));
  }
  auto hash = Multihash::from_bytes(ByteView(bytes));
  if (!hash) return std::unexpected(text::cat("not a valid multihash: ", hash.error().display()));
  return *hash;
}

}  // namespace

namespace multihash {

Result<std::vector<Multihash>, std::string> decode_cbor(const CborValue& value, bool list) {
  std::vector<Multihash> out;
  if (value.is_null()) return out;
  if (!list) {
    const std::vector<uint8_t>* bytes = value.as_bytes();
    if (bytes == nullptr) return std::unexpected(text::cat("expected a byte string, got ", type_word(value)));
    out.push_back(KV_TRY(one_multihash(*bytes)));
    return out;
  }
  const CborValue::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(text::cat("expected an array, got ", type_word(value)));
  for (const CborValue& element : *array) {
    const std::vector<uint8_t>* bytes = element.as_bytes();
    if (bytes == nullptr) {
      return std::unexpected(text::cat("array element is ", type_word(element), ", not a byte string"));
    }
    out.push_back(KV_TRY(one_multihash(*bytes)));
  }
  return out;
}

}  // namespace multihash

namespace gc {

Result<void, DatasetError> check_video_item_walk(std::string_view label, uint64_t page_count, uint64_t total_items,
                                                 uint64_t visited_pages, uint64_t visited_items) {
  if (visited_pages == page_count && visited_items == total_items) return {};
  return std::unexpected(DatasetError::protocol(
      text::cat("[gc] VideoItem ", label, " index walk is incomplete: visited ", visited_pages, " pages / ",
                visited_items, " items, declared page_count=", page_count, " total_items=", total_items)));
}

}  // namespace gc

namespace bucket {

Result<uint64_t, std::string> check_record_fits(uint64_t bucket_max_bytes, uint32_t record_size) {
  if (record_size == 0) return std::unexpected(std::string("bucket record_size is zero; capacity is undefined"));
  if (bucket_max_bytes < record_size) {
    return std::unexpected(text::cat("one ", record_size, "-byte record exceeds bucket_max_bytes=", bucket_max_bytes,
                                     "; no compliant Bucket exists for this modality"));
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
  if (payload.empty()) return std::unexpected(DatasetError::protocol("scalar postings: empty payload"));
  auto done = id_list::decode_checked_into(payload, out);
  if (!done) return std::unexpected(DatasetError::protocol(text::cat("scalar postings: ", done.error())));
  return {};
}

}  // namespace scalar_bitmap

namespace scalar_packs {

void merge_pack_group(AnchorMap& map, uint64_t stamp, ByteView value, ByteView postings, uint64_t lo, uint64_t hi) {
  for (uint64_t anchor : postings::decode_lenient(postings)) {
    if (anchor < lo || anchor >= hi) continue;
    auto [it, inserted] = map.try_emplace(anchor);
    if (!inserted && it->second.first > stamp) continue;
    it->second = {stamp, std::vector<uint8_t>(value.begin(), value.end())};
  }
}

DatasetError verified_pack_error(const VerifiedReadError& error) {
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
