/*
 * Checks where a page lies in its index tree and reads pages under a byte ceiling. Both named
 * readers only choose a key, a label and a ceiling; read_bounded_page does the read, turns an
 * exceeded bound into a protocol error and passes other failures on with the label and key.
 * check_page_level reads nothing: it judges a page's kind and depth, so the caller must know both
 * first.
 */
#include "dataset/fetch/page_reads.h"

#include <limits>
#include <string>
#include <utility>

#include "core/object_key.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"

namespace kelvora::pager {

using std::to_string;

Result<void, DatasetError> check_page_level(const PagedReference& reference, uint32_t levels_above, PageKind kind,
                                            const Multihash& address) {
  // Adding 1 to the largest u32 would wrap to level 0, which an internal page passes under any
  // nonzero height.
  if (levels_above == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(DatasetError::protocol("paged track depth overflowed u32"));
  }
  // Levels count from 1 at the root. With tree_height 3 the root has 0 pages above it and is level
  // 1, and leaves must have exactly 2 above them.
  const uint32_t level = levels_above + 1;
  const std::string page = "index page " + address.to_base32();
  if (level > reference.tree_height) {
    return std::unexpected(
        DatasetError::protocol(page + " is at level " + to_string(level) +
                               ", beyond the track's declared tree_height=" + to_string(reference.tree_height)));
  }
  // Equality is enough, since deeper levels were refused above.
  if (kind == PageKind::Internal && level == reference.tree_height) {
    return std::unexpected(
        DatasetError::protocol(page + " is internal at the track's declared leaf level " + to_string(level)));
  }
  if (kind == PageKind::Leaf && level < reference.tree_height) {
    return std::unexpected(
        DatasetError::protocol(page + " is a leaf at level " + to_string(level) +
                               ", before the track's declared tree_height=" + to_string(reference.tree_height)));
  }
  return {};
}

Result<VerifiedBytes, DatasetError> read_bounded_page(Connector& connector, std::string_view key,
                                                      const Multihash& address, std::string_view label,
                                                      uint64_t ceiling) {
  const auto too_large = [&] {
    return DatasetError::protocol(
        text::cat(label, " ", address.to_base32(), " is larger than the ", ceiling, "-byte read ceiling"));
  };
  auto got = object_read::get(connector, key, address, ReadPolicy{label, ceiling});
  if (!got) {
    const ConnectorError* e = got.error().connector();
    // Only the exceeded bound gets the ceiling message; other errors keep their own cause.
    if (e != nullptr && e->is_bounded_exceeded()) return std::unexpected(too_large());
    return std::unexpected(fetch::read_error(got.error(), text::cat("GET ", label, " ", key)));
  }
  return std::move(*got);
}

Result<VerifiedBytes, DatasetError> read_index_page_bytes(Connector& connector, const Multihash& timeline,
                                                          const ModalityTag& modality, const Multihash& address) {
  const std::string key = ObjectKey::track_index_page(timeline, modality, address).to_path();
  return read_bounded_page(connector, key, address, "index page", INDEX_PAGE_READ_CEILING);
}

DatasetError page_decode_error(const Multihash& address, ErrorValue cause) {
  return DatasetError::protocol(text::cat("decode index page ", address.to_base32(), ": "), std::move(cause));
}

Result<VerifiedBytes, DatasetError> read_video_item_page_bytes(Connector& connector, std::string_view key,
                                                               const Multihash& address, std::string_view label) {
  return read_bounded_page(connector, key, address, label, VIDEO_ITEM_PAGE_CAP);
}

}  // namespace kelvora::pager
