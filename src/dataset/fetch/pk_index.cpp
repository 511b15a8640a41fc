/*
 * Maps a 64-bit anchor to one exact vector through a two-level index of content-addressed pages.
 * Building walks a field's spatial buckets, gathers one entry per record, sorts them by anchor,
 * and writes the leaf pages before the root, because the root holds the leaves' hashes. Lookup
 * runs the other way: root page, one leaf page, then a ranged read of the single record. Both
 * sides depend on the same byte layout, so the encoders and the page parser must change together.
 */
#include "dataset/fetch/pk_index.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/verified_range.h"
#include "core/echo.h"
#include "core/endian.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora {

namespace pk_index {

std::string object_key(const Multihash& page) { return "pkindex/" + page.to_base32(); }

Result<PkPage, DatasetError> PkPage::parse(Kind kind, ByteView bytes) {
  const std::string_view name = kind == Kind::Root ? "root" : "leaf";
  // Both kinds start an entry with an 8-byte anchor and a 33-byte address, 41 bytes in all; a leaf
  // adds a 4-byte position, giving 45.
  const size_t stride = kind == Kind::Root ? kRootEntryLen : kLeafEntryLen;
  if (bytes.size() < 4) {
    return std::unexpected(DatasetError::protocol(
        text::cat("pk ", name, ": object is ", bytes.size(), " bytes, need at least 4 for the entry count")));
  }
  const uint32_t count = load_be<uint32_t>(bytes.data());
  // At most 4 + 45 x (2^32 - 1): no overflow in 64 bits.
  const uint64_t need = 4 + uint64_t{count} * stride;
  // This must pass before the loop below reads any entry, since entry() does no bounds check. A
  // leaf page claiming 2 entries needs 4 + 2 x 45 = 94 bytes.
  if (need > bytes.size()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("pk ", name, ": header claims ", count, " entries (", need,
                                         " bytes) but the object is ", bytes.size(), " bytes — truncated or corrupt")));
  }
  PkPage page(bytes, count, stride);
  for (uint32_t i = 0; i < count; ++i) {
    // Byte 8 of an entry is the first byte of its address, just after the anchor. Checking it for
    // every entry here is what lets address() unwrap its result without an error path.
    const uint8_t tag = page.entry(i)[8];
    if (tag != Multihash::kBlake3Tag) {
      return std::unexpected(
          DatasetError::protocol(text::cat("pk ", name, " hash: "), MultihashError::unknown_algorithm_tag(tag)));
    }
    if (i > 0 && page.anchor(i) < page.anchor(i - 1)) {
      // A root is searched by halving, so an unordered one would hide
      // present anchors; a leaf out of order is only scanned.
      if (kind == Kind::Root) {
        return std::unexpected(DatasetError::protocol(
            text::cat("pk root: entries out of order: entry ", i, " has first anchor ", page.anchor(i),
                      ", below the ", page.anchor(i - 1), " of entry ", i - 1)));
      }
      // One descent anywhere is enough to turn off halving for the whole leaf; find() then scans
      // it instead.
      page.ascending_ = false;
    }
  }
  return page;
}

uint64_t PkPage::anchor(uint32_t i) const { return load_be<uint64_t>(entry(i)); }

Multihash PkPage::address(uint32_t i) const {
  // The tag was checked by parse.
  return Multihash::from_bytes(ByteView(entry(i) + 8, Multihash::kLength)).value();
}

// Valid on leaf pages only: in a root's 41-byte entries this offset is already the start of the
// next entry, or the end of the page for the last one.
uint32_t PkPage::position(uint32_t i) const { return load_be<uint32_t>(entry(i) + 8 + Multihash::kLength); }

// With first anchors 10, 20, 30 and anchor 25, the search ends at lo = 2, the count of entries not
// above 25, and gives entry 1. Anchor 5 leaves lo at 0 and gives none, as does an empty root.
std::optional<uint32_t> PkPage::select_leaf(uint64_t anchor) const {
  // The number of leading entries whose first anchor is <= anchor.
  uint32_t lo = 0;
  uint32_t hi = count_;
  while (lo < hi) {
    // Written this way because lo + hi could wrap in 32 bits on a page with a very large count.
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

// Either branch gives the lowest matching index, so a caller can't tell from the result whether
// the leaf was ordered; only the cost differs.
std::optional<uint32_t> PkPage::find(uint64_t anchor) const {
  if (ascending_) {
    // The first entry whose anchor is not below `anchor`.
    uint32_t lo = 0;
    uint32_t hi = count_;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (this->anchor(mid) < anchor) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // lo equals count_ when every anchor is below the one sought, so the bound is tested before
    // the entry is read.
    if (lo < count_ && this->anchor(lo) == anchor) return lo;
    return std::nullopt;
  }
  for (uint32_t i = 0; i < count_; ++i) {
    if (this->anchor(i) == anchor) return i;
  }
  return std::nullopt;
}

// Position 3 with dim 4 has 16-byte records: offset 48, start 128 + 48 = 176, end 192.
std::optional<RecordRange> record_range(uint32_t position, uint32_t dim) {
  const uint64_t len = uint64_t{dim} * 4;
  uint64_t offset = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  // dim is not bounded here, and a large dim times a large position can pass 64 bits, so each step
  // is checked rather than left to wrap into a wrong but plausible range.
  if (__builtin_mul_overflow(uint64_t{position}, len, &offset) ||
      __builtin_add_overflow(kVectorStorageHeaderLen, offset, &start) || __builtin_add_overflow(start, len, &end)) {
    return std::nullopt;
  }
  return RecordRange{start, end};
}

// The pairs must come in ascending order of first anchor: nothing is checked here, but parse
// refuses a root that descends.
Bytes encode_root(std::span<const std::pair<uint64_t, Multihash>> leaves) {
  std::vector<uint8_t> out;
  out.reserve(4 + leaves.size() * kRootEntryLen);
  put_be<uint32_t>(out, static_cast<uint32_t>(leaves.size()));
  for (const auto& [first, leaf] : leaves) {
    put_be<uint64_t>(out, first);
    out.insert(out.end(), leaf.raw().begin(), leaf.raw().end());
  }
  return Bytes(std::move(out));
}

Bytes encode_leaf(std::span<const LeafEntry> entries) {
  std::vector<uint8_t> out;
  out.reserve(4 + entries.size() * kLeafEntryLen);
  put_be<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const LeafEntry& e : entries) {
    put_be<uint64_t>(out, e.anchor);
    out.insert(out.end(), e.storage.raw().begin(), e.storage.raw().end());
    put_be<uint32_t>(out, e.position);
  }
  return Bytes(std::move(out));
}

DatasetError range_context(uint64_t start, uint64_t end) {
  return DatasetError::connector("range: ", ConnectorError::invalid_range(start, end));
}

}  // namespace pk_index

namespace {

// A verified index page, checked as a root or a leaf, with the bytes its
// view reads. Pages are named by their content, so a cached page stays
// valid for every root that reaches it; the kind is part of the cache key,
// so a page is checked once as each kind it is read as.
template <pk_index::PkPage::Kind K>
struct CheckedPkPage {
  // Takes only the bytes; page stays empty until it is parsed from this member, because it views
  // the bytes rather than owning them.
  explicit CheckedPkPage(Bytes b) : bytes(std::move(b)) {}
  Bytes bytes;
  std::optional<pk_index::PkPage> page;
};

template <pk_index::PkPage::Kind K>
Result<std::shared_ptr<const CheckedPkPage<K>>, DatasetError> checked_page(const Dataset& dataset,
                                                                           const Multihash& address,
                                                                           std::string_view label) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (auto hit = pinned->cache->get<CheckedPkPage<K>>(address)) return hit;
  Bytes bytes = KV_TRY(fetch::get_verified_object(*pinned->connector, pk_index::object_key(address), address, label));
  // Read before the bytes are moved away; the cache insert below needs it.
  const uint64_t size = bytes.size();
  auto checked = std::make_shared<CheckedPkPage<K>>(std::move(bytes));
  // Parsed only after the bytes have reached their final place in the shared object, so the page's
  // view lives exactly as long as they do. A page that fails here returns early and is never
  // cached.
  checked->page = KV_TRY(pk_index::PkPage::parse(K, checked->bytes.view()));
  return pinned->cache->insert<CheckedPkPage<K>>(address, std::move(checked), size);
}

}  // namespace

// An empty optional means the anchor is absent or deleted; an unusable field, a failed read or a
// malformed page is an error instead.
Result<std::optional<std::vector<float>>, DatasetError> Dataset::get_by_anchor(std::string_view field,
                                                                               const Multihash& root,
                                                                               uint64_t anchor) const {
  const std::shared_ptr<const DatasetView> pinned = view();
  using pk_index::PkPage;
  using Found = std::optional<std::vector<float>>;
  const ResolvedField bound = KV_TRY(resolve_field(*pinned, field, UnboundField::NoFieldTrack));
  const SchemaField* declared = bound.declared;
  if (declared == nullptr) return std::unexpected(DatasetError::schema(text::cat("no field ", echo_quoted(field), "")));
  const auto* embedding = declared->kind.get<FieldKind::Embedding>();
  if (embedding == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("", echo_quoted(field), " is not an embedding")));
  }
  const uint32_t dim = embedding->dim;
  // At the limit, 2^30 - 1, a record takes 2^32 - 4 bytes. Refusing larger dims here comes before
  // any page is fetched.
  if (dim > pk_index::kMaxDim) {
    return std::unexpected(DatasetError::schema(
        text::cat("", echo_quoted(field), " declares dim ", dim, ", whose record of 4 × dim bytes does not fit 32 bits")));
  }

  // This pointer must stay in scope while root_page is used, as the page reads its bytes in place.
  // The same holds for the leaf below.
  const auto root_checked = KV_TRY(checked_page<PkPage::Kind::Root>(*this, root, "pk root"));
  const PkPage& root_page = *root_checked->page;
  const std::optional<uint32_t> leaf_index = root_page.select_leaf(anchor);
  // The anchor lies before the first leaf, or the index is empty: the answer is known without
  // reading a leaf.
  if (!leaf_index) return Found();
  const Multihash leaf = root_page.address(*leaf_index);
  const auto leaf_checked = KV_TRY(checked_page<PkPage::Kind::Leaf>(*this, leaf, "pk leaf"));
  const PkPage& leaf_page = *leaf_checked->page;
  const std::optional<uint32_t> hit = leaf_page.find(anchor);
  if (!hit) return Found();
  // A deleted anchor stays in the index until it is rebuilt.
  if (KV_TRY(is_tombstoned(*pinned, anchor))) return Found();

  const uint32_t position = leaf_page.position(*hit);
  const std::optional<pk_index::RecordRange> range = pk_index::record_range(position, dim);
  if (!range) {
    return std::unexpected(DatasetError::protocol(
        text::cat("pk leaf: record ", position, " of ", echo_quoted(field), " (dim ", dim, ") lies beyond a 64-bit byte offset")));
  }
  // A field of dim 0 gives start equal to end; the empty range is refused before it reaches the
  // store.
  if (range->end <= range->start) return std::unexpected(pk_index::range_context(range->start, range->end));
  const Multihash storage = leaf_page.address(*hit);
  const std::string key = ObjectKey::vectors(pinned->timeline, bound.modality, storage).to_path();
  auto bytes =
      verified_range::get_verified_range(*pinned->connector, key, storage, ByteRange{range->start, range->end});
  if (!bytes) {
    return std::unexpected(dataset::connector_or_protocol_context("verified GET vs record", bytes.error()));
  }
  return Found(vector::f32_from_le_bytes(bytes->view()));
}

namespace {

// Writes `page` under its address; Connector "{context}: {}" on failure.
Result<Multihash, DatasetError> put_page(Connector& connector, Bytes page, std::string_view context) {
  // Hashed before the put moves the page away. The key derives from the content, so writing an
  // identical page again lands on the same key.
  const Multihash address = Multihash::hash_bytes(page.view());
  auto put = connector.put(pk_index::object_key(address), std::move(page), PutPrecondition::none());
  if (!put) return std::unexpected(DatasetError::connector(text::cat(context, ": "), put.error()));
  return address;
}

}  // namespace

// The returned root address is what get_by_anchor takes; it isn't recorded anywhere here, so the
// caller must keep it.
Result<Multihash, DatasetError> Dataset::build_anchor_index(std::string_view field) const {
  const std::shared_ptr<const DatasetView> pinned = view();
  using pk_index::LeafEntry;
  const ResolvedField bound = KV_TRY(resolve_field(*pinned, field, UnboundField::NoFieldTrack));
  const ModalityTag& modality = bound.modality;
  const std::vector<SpatialBucketEntry> buckets =
      KV_TRY(fetch::walk_spatial_track(*this, bound.binding.track, modality));

  std::vector<LeafEntry> entries;
  for (const SpatialBucketEntry& bucket : buckets) {
    // A bucket without rerank storage has no exact vectors to point at. One such bucket fails the
    // whole build, and as pages are written only after this loop, nothing has been stored yet.
    if (!bucket.rerank_storage_hash) {
      return std::unexpected(DatasetError::config("build_anchor_index requires rerank=true (no rerank VS on entry)"));
    }
    const std::string key =
        ObjectKey::spatial_bucket(pinned->timeline, modality, bucket.spatial_key, bucket.bucket_address).to_path();
    // The index must point only at records the Track names.
    const Bytes bytes =
        KV_TRY(fetch::read_bucket_object(*pinned->connector, key, bucket.bucket_address, text::cat("GET bucket ", key)));
    auto decoded = SpatialBucket::decode(bytes);
    if (!decoded) {
      return std::unexpected(DatasetError::protocol("decode bucket: ", decoded.error()));
    }
    // A bucket's record count is a 32-bit field: every position fits.
    for (size_t i = 0; i < decoded->records.size(); ++i) {
      // The record's index in its bucket is stored as its position in the vector-storage object,
      // so the lookup relies on both listing records in the same order.
      entries.push_back(
          LeafEntry{decoded->records[i].time_anchor, *bucket.rerank_storage_hash, static_cast<uint32_t>(i)});
    }
  }
  // Equal anchors keep bucket and record order, so a lookup finds the first.
  std::ranges::stable_sort(entries, {}, &LeafEntry::anchor);

  std::vector<std::pair<uint64_t, Multihash>> leaves;
  // 10000 entries make leaves of 4096, 4096 and 1808. With no entries the loop writes no leaf, and
  // the root is just a 4-byte count of zero, which parse accepts.
  for (size_t at = 0; at < entries.size(); at += pk_index::kLeafCapacity) {
    const std::span<const LeafEntry> run =
        std::span<const LeafEntry>(entries).subspan(at, std::min(pk_index::kLeafCapacity, entries.size() - at));
    const Multihash leaf = KV_TRY(put_page(*pinned->connector, pk_index::encode_leaf(run), "PUT pk leaf"));
    // Since the entries are sorted, these first anchors never descend, which is the order parse
    // demands of a root.
    leaves.emplace_back(run.front().anchor, leaf);
  }
  // Written last, so a failed leaf write returns before any root could name a leaf that isn't
  // stored.
  return put_page(*pinned->connector, pk_index::encode_root(leaves), "PUT pk root");
}

}  // namespace kelvora
