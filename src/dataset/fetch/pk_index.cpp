#include "dataset/fetch/pk_index.h"

#include "connector/connector.h"
#include "core/endian.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch.h"
#include "dataset/text.h"
#include "dataset/vector.h"

namespace kelvora {

namespace pk_index {

std::string object_key(const Multihash& page) { return "pkindex/" + page.to_base32(); }

Result<PkPage, DatasetError> PkPage::parse(Kind kind, ByteView bytes) {
  const std::string_view name = kind == Kind::Root ? "root" : "leaf";
  const size_t stride = kind == Kind::Root ? kRootEntryLen : kLeafEntryLen;
  if (bytes.size() < 4) {
    return std::unexpected(DatasetError::protocol(
        text::cat("pk ", name, ": object is ", bytes.size(), " bytes, need at least 4 for the entry count")));
  }
  const uint32_t count = load_be<uint32_t>(bytes.data());
  // At most 4 + 45 x (2^32 - 1): no overflow in 64 bits.
  const uint64_t need = 4 + uint64_t{count} * stride;
  if (need > bytes.size()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("pk ", name, ": header claims ", count, " entries (", need,
                                         " bytes) but the object is ", bytes.size(), " bytes — truncated or corrupt")));
  }
  const PkPage page(bytes, count, stride);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t tag = page.entry(i)[8];
    if (tag != Multihash::kBlake3Tag) {
      return std::unexpected(DatasetError::protocol(
          text::cat("pk ", name, " hash: ", MultihashError::unknown_algorithm_tag(tag).display())));
    }
  }
  return page;
}

uint64_t PkPage::anchor(uint32_t i) const { return load_be<uint64_t>(entry(i)); }

Multihash PkPage::address(uint32_t i) const {
  // The tag was checked by parse.
  return Multihash::from_bytes(ByteView(entry(i) + 8, Multihash::kLength)).value();
}

uint32_t PkPage::position(uint32_t i) const { return load_be<uint32_t>(entry(i) + 8 + Multihash::kLength); }

std::optional<uint32_t> PkPage::select_leaf(uint64_t anchor) const {
  // The number of leading entries whose first anchor is <= anchor.
  uint32_t lo = 0;
  uint32_t hi = count_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (this->anchor(mid) <= anchor) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return std::nullopt;
  return lo - 1;
}

std::optional<uint32_t> PkPage::find(uint64_t anchor) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (this->anchor(i) == anchor) return i;
  }
  return std::nullopt;
}

std::optional<RecordRange> record_range(uint32_t position, uint32_t dim) {
  const uint64_t len = uint64_t{dim} * 4;
  uint64_t offset = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(uint64_t{position}, len, &offset) ||
      __builtin_add_overflow(kVectorStorageHeaderLen, offset, &start) || __builtin_add_overflow(start, len, &end)) {
    return std::nullopt;
  }
  return RecordRange{start, end};
}

DatasetError range_context(uint64_t start, uint64_t end) {
  return DatasetError::connector(text::cat("range: ", ConnectorError::invalid_range(start, end).display()));
}

}  // namespace pk_index

Result<std::optional<std::vector<float>>, DatasetError> Dataset::get_by_anchor(std::string_view field,
                                                                               const Multihash& root,
                                                                               uint64_t anchor) const {
  using pk_index::PkPage;
  using Found = std::optional<std::vector<float>>;
  const auto track = field_tracks.find(field);
  if (track == field_tracks.end()) {
    return std::unexpected(DatasetError::config(text::cat("no field track `", field, "`")));
  }
  auto modality = ModalityTag::parse(track->second.modality);
  if (!modality) {
    return std::unexpected(
        DatasetError::protocol(text::cat("modality `", track->second.modality, "`: ", modality.error().display())));
  }
  const SchemaField* declared = schema.field(field);
  if (declared == nullptr) return std::unexpected(DatasetError::schema(text::cat("no field `", field, "`")));
  const auto* embedding = declared->kind.get<FieldKind::Embedding>();
  if (embedding == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("`", field, "` is not an embedding")));
  }
  const uint32_t dim = embedding->dim;
  if (dim > pk_index::kMaxDim) {
    return std::unexpected(DatasetError::schema(
        text::cat("`", field, "` declares dim ", dim, ", whose record of 4 × dim bytes does not fit 32 bits")));
  }

  const Bytes root_bytes = KV_TRY(fetch::get_verified(*this, pk_index::object_key(root), root, "pk root"));
  const PkPage root_page = KV_TRY(PkPage::parse(PkPage::Kind::Root, root_bytes.view()));
  const std::optional<uint32_t> leaf_index = root_page.select_leaf(anchor);
  if (!leaf_index) return Found();
  const Multihash leaf = root_page.address(*leaf_index);
  const Bytes leaf_bytes = KV_TRY(fetch::get_verified(*this, pk_index::object_key(leaf), leaf, "pk leaf"));
  const PkPage leaf_page = KV_TRY(PkPage::parse(PkPage::Kind::Leaf, leaf_bytes.view()));
  const std::optional<uint32_t> hit = leaf_page.find(anchor);
  if (!hit) return Found();
  // A deleted anchor stays in the index until it is rebuilt.
  if (KV_TRY(is_tombstoned(anchor))) return Found();

  const uint32_t position = leaf_page.position(*hit);
  const std::optional<pk_index::RecordRange> range = pk_index::record_range(position, dim);
  if (!range) {
    return std::unexpected(DatasetError::protocol(
        text::cat("pk leaf: record ", position, " of `", field, "` (dim ", dim, ") lies beyond a 64-bit byte offset")));
  }
  if (range->end <= range->start) return std::unexpected(pk_index::range_context(range->start, range->end));
  const Multihash storage = leaf_page.address(*hit);
  const std::string key = ObjectKey::vectors(timeline, std::move(*modality), storage).to_path();
  auto bytes = connector->get_verified_range(key, storage, ByteRange{range->start, range->end});
  if (!bytes) {
    const std::string text = text::cat("verified GET vs record: ", bytes.error().display());
    if (bytes.error().kind() == VerifiedReadError::Kind::Connector) {
      return std::unexpected(DatasetError::connector(text));
    }
    return std::unexpected(DatasetError::protocol(text));
  }
  return Found(vector::f32_from_le_bytes(bytes->view()));
}

}  // namespace kelvora
