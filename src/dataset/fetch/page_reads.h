// What every walker of a paged index reads pages with: the bounded reads of
// index and VideoItem pages and the check of a page's level in its tree.
#pragma once

#include <cstdint>
#include <string_view>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora::pager {

// The largest index page any walk reads; a GET is admitted only while the
// budget can still absorb a page of this size.
inline constexpr uint64_t INDEX_PAGE_READ_CEILING = 1048576;
// No VideoItem key or time page larger than this is written or read.
inline constexpr uint64_t VIDEO_ITEM_PAGE_CAP = 65536;

// A page reached with `levels_above` pages above it must lie where the
// reference's tree_height puts pages of its kind: internal above the leaf
// level, leaves at it, nothing below.
Result<void, DatasetError> check_page_level(const PagedReference& reference, uint32_t levels_above, PageKind kind,
                                            const Multihash& address);

// The object at `key`, read with a bound of `ceiling` bytes (a larger object
// is refused before it is hashed) and checked against `address`; errors name
// the object by `label`.
Result<VerifiedBytes, DatasetError> read_bounded_page(Connector& connector, std::string_view key,
                                                      const Multihash& address, std::string_view label,
                                                      uint64_t ceiling);
// The bytes of the index page `address` of the namespace (timeline,
// modality), read through `connector` with a bound at the read ceiling (a
// larger object is refused before it is hashed) and checked against the
// address.
Result<VerifiedBytes, DatasetError> read_index_page_bytes(Connector& connector, const Multihash& timeline,
                                                          const ModalityTag& modality, const Multihash& address);
// "decode index page {address}: {cause}" as Protocol.
DatasetError page_decode_error(const Multihash& address, ErrorValue cause);
// The verified bytes of the page `address` stored at `key`, read with a
// bound of VIDEO_ITEM_PAGE_CAP: a larger object is refused before it is
// hashed. `label` names the page in the errors.
Result<VerifiedBytes, DatasetError> read_video_item_page_bytes(Connector& connector, std::string_view key,
                                                               const Multihash& address, std::string_view label);

}  // namespace kelvora::pager
