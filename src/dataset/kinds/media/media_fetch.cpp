/*
 * Fetches the media bytes of one batch in two phases. A planning pass over fields and anchors puts
 * each reference either into the group of its pack or into a list of single objects. The packs are
 * then read concurrently and sliced, and the single objects follow. Results arrive in completion
 * order, so each carries a pointer to its plan item, which says where the bytes belong; both lists
 * must therefore stay unchanged once reading starts.
 */
#include "dataset/kinds/media/media_fetch.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/text_cat.h"
#include "dataset/kinds/media/fragment_key.h"

namespace kelvora::iter {
namespace {

using column::FragmentRef;
using column::MediaFieldRefs;

constexpr std::string_view kPackLabel = "FragmentPack";
constexpr std::string_view kBlobLabel = "Fragment payload";

struct Slice {
  size_t field = 0;
  uint64_t anchor = 0;
  uint32_t offset = 0;
  uint64_t size = 0;
};

// One pack object and all the slices this batch wants from it; `field` in each slice is an index
// into both the fields and the payloads.
struct PackGroup {
  std::string key;
  Multihash address;
  std::vector<Slice> slices;
};

struct Blob {
  size_t field = 0;
  uint64_t anchor = 0;
  // Points into the caller's reference map, which has to outlive the fetch.
  const FragmentRef* ref = nullptr;
};

// The whole object at `key`, checked against `address`; a failed read is
// Connector "{verb} {key}: {cause}".
Result<Bytes, DatasetError> read_whole(Connector& connector, const std::string& key, const Multihash& address,
                                       std::string_view verb, std::string_view label) {
  return fetch::read_object(connector, key, address, label, text::cat(verb, " ", key));
}

// The time component of the key of `field`'s object at `anchor`.
uint64_t time_bucket(const MediaFieldRefs& field, uint64_t anchor) {
  // Must give the time the object was stored under, or the key names a different object.
  return field.time_bucketed ? cmaf::fragment_minute(anchor) : 0;
}

template <class Item>
struct Outcome {
  const Item* item = nullptr;
  Result<Bytes, DatasetError> bytes;
};

}  // namespace

Result<MediaPayloads, DatasetError> fetch_media_payloads(Connector& connector, const Multihash& timeline,
                                                         std::span<const uint64_t> anchors,
                                                         std::span<const MediaFieldRefs> fields) {
  MediaPayloads payloads(fields.size());
  std::vector<PackGroup> packs;
  std::unordered_map<std::string, size_t> pack_of;
  std::vector<Blob> blobs;
  for (size_t f = 0; f < fields.size(); ++f) {
    const MediaFieldRefs& field = fields[f];
    if (field.refs.empty()) continue;
    for (const uint64_t anchor : anchors) {
      const auto it = field.refs.find(anchor);
      // An anchor with no reference gets no map entry, so a missing key, not empty bytes, marks
      // the gap.
      if (it == field.refs.end()) continue;
      const FragmentRef& ref = it->second;
      // Chunked is tested first, so such a reference is reassembled even if it is also marked
      // packed.
      if (ref.chunked || !ref.packed) {
        blobs.push_back(Blob{f, anchor, &ref});
        continue;
      }
      std::string key =
          ObjectKey::fragment(timeline, field.modality, time_bucket(field, anchor), ref.address).to_path();
      // The key is copied into the map, which leaves it free to be moved into the group.
      // packs.size() is the index the next group will get: the first new key maps to 0, the second
      // to 1.
      auto [group, inserted] = pack_of.try_emplace(key, packs.size());
      if (inserted) packs.push_back(PackGroup{std::move(key), ref.address, {}});
      packs[group->second].slices.push_back(Slice{f, anchor, ref.pack_offset, ref.byte_size});
    }
  }

  if (!packs.empty()) {
    auto read = map_concurrent_unordered(packs, kMediaReadsInFlight, [&](const PackGroup& pack) {
      return Outcome<PackGroup>{&pack, read_whole(connector, pack.key, pack.address, "fetch pack", kPackLabel)};
    });
    for (Outcome<PackGroup>& done : read) {
      if (!done.bytes) return std::unexpected(std::move(done.bytes).error());
      const Bytes& pack = *done.bytes;
      for (const Slice& s : done.item->slices) {
        uint64_t end = 0;
        // The sum is done in 64 bits and checked for overflow before the bounds test. Offset 10
        // with size 5 ends at 15, which a 12-byte pack refuses.
        if (__builtin_add_overflow(uint64_t{s.offset}, s.size, &end) || end > pack.size()) {
          return std::unexpected(
              DatasetError::protocol(text::cat("pack slice [", s.offset, ",", end, ") out of bounds (pack is ",
                                               pack.size(), " bytes) for anchor ", s.anchor)));
        }
        // slice takes an end position, not a length.
        payloads[s.field].insert_or_assign(s.anchor, pack.slice(s.offset, static_cast<size_t>(end)));
      }
    }
  }

  if (!blobs.empty()) {
    auto read = map_concurrent_unordered(blobs, kMediaReadsInFlight, [&](const Blob& blob) {
      const MediaFieldRefs& field = fields[blob.field];
      const FragmentRef& ref = *blob.ref;
      if (ref.chunked) {
        return Outcome<Blob>{&blob,
                             item_manifest::fetch_and_reassemble(connector, timeline, field.modality, ref.address)};
      }
      const std::string key =
          ObjectKey::fragment(timeline, field.modality, time_bucket(field, blob.anchor), ref.address).to_path();
      return Outcome<Blob>{&blob, read_whole(connector, key, ref.address, "fetch blob", kBlobLabel)};
    });
    for (Outcome<Blob>& done : read) {
      if (!done.bytes) return std::unexpected(std::move(done.bytes).error());
      payloads[done.item->field].insert_or_assign(done.item->anchor, std::move(*done.bytes));
    }
  }
  return payloads;
}

}  // namespace kelvora::iter
