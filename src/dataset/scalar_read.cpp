#include "dataset/scalar_read.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/verified_range.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/scalar/column_index.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/range_plan.h"
#include "dataset/record_checks.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"

namespace kelvora::scalar_read {
namespace {

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

DatasetError range_overflow() { return DatasetError::protocol("scalar pack range overflow"); }

// What reading one pack's wanted ranges batch by batch takes.
struct PackCost {
  uint64_t requests = 0;
  uint64_t aligned_bytes = 0;
  // The end of the furthest entry of the pack.
  uint64_t extent = 0;
};

// A pack that would take at least this many range requests is read whole
// once instead, when it is at most four times the bytes those requests
// would move and all packs held whole stay within kMaxWholePackBytes.
constexpr uint64_t kWholePackRequests = 8;
constexpr uint64_t kMaxWholePackBytes = uint64_t{64} << 20;

// Packed buckets waiting for one verified read per pack.
class PackBatch {
 public:
  bool empty() const { return entries_.empty(); }

  // Plans [offset, offset + size) of `pack` for an entry of `value`,
  // flushing the batch first when it would grow past its bounds.
  template <class Flush>
  Result<void, DatasetError> add(const Multihash& pack, uint64_t offset, uint64_t size, ScalarValue value,
                                 Flush&& flush) {
    if (const auto held = whole_.find(pack); held != whole_.end()) {
      if (entries_.size() >= kMaxBatchEntries) KV_TRY(flush());
      entries_.push_back(Entry{kWhole, offset, size, std::move(value), &held->second});
      return {};
    }
    const ByteRange range{offset, offset + size};
    if (!entries_.empty()) {
      const std::optional<uint64_t> total = total_with(pack, range);
      if (!total) return std::unexpected(range_overflow());
      if (*total > kMaxBatchAlignedBytes || entries_.size() >= kMaxBatchEntries) KV_TRY(flush());
    }
    auto [it, inserted] = by_address_.try_emplace(pack, packs_.size());
    if (inserted) packs_.push_back(Pack{pack, {}});
    range_plan::RangeSet& ranges = packs_[it->second].ranges;
    const uint64_t before = ranges.aligned_total();
    if (!ranges.add(range)) return std::unexpected(range_overflow());
    aligned_total_ = aligned_total_ - before + ranges.aligned_total();
    entries_.push_back(Entry{it->second, offset, size, std::move(value), nullptr});
    return {};
  }

  // Entries of `pack` are sliced from `bytes`, which hold every one of them.
  void hold_whole(const Multihash& pack, Bytes bytes) { whole_.insert_or_assign(pack, std::move(bytes)); }
  bool holds_whole(const Multihash& pack) const { return whole_.contains(pack); }

  // Adds what reading the batch would take to `costs` and empties it.
  void tally(std::unordered_map<Multihash, PackCost>& costs) {
    for (const Pack& pack : packs_) {
      PackCost& cost = costs[pack.address];
      cost.requests += pack.ranges.ranges().size();
      cost.aligned_bytes += pack.ranges.aligned_total();
    }
    clear();
  }

  // Reads every pack's merged ranges (one request per pack, packs in the
  // order first seen) and pushes the anchors of each entry in entry order.
  Result<void, DatasetError> flush(const Dataset& dataset, const ModalityTag& modality,
                                   const ColumnAdmission& admission, uint64_t row_limit, Column& column) {
    if (entries_.empty()) return {};
    const std::shared_ptr<const DatasetView> connector_pin = dataset.view();
    Connector& connector = *connector_pin->connector;
    std::vector<std::vector<ByteRange>> ranges(packs_.size());
    std::vector<std::vector<Bytes>> chunks(packs_.size());
    for (size_t p = 0; p < packs_.size(); ++p) {
      const Pack& pack = packs_[p];
      ranges[p] = pack.ranges.ranges();
      const std::string key = ObjectKey::bucket(connector_pin->timeline, modality, pack.address).to_path();
      if (ranges[p].size() == 1) {
        auto one = verified_range::get_verified_range(connector, key, pack.address, ranges[p].front());
        if (!one) return protocol("scalar range: ", one.error());
        chunks[p].push_back(std::move(*one));
      } else {
        auto many = verified_range::get_verified_ranges(connector, key, pack.address, ranges[p]);
        if (!many) return protocol("scalar range: ", many.error());
        chunks[p] = std::move(*many);
      }
      if (chunks[p].size() != ranges[p].size()) {
        return protocol(
            text::cat("verified scalar read returned ", chunks[p].size(), " ranges for ", ranges[p].size()));
      }
      for (size_t r = 0; r < ranges[p].size(); ++r) {
        if (chunks[p][r].size() != ranges[p][r].end - ranges[p][r].start) {
          return protocol("verified scalar range has the wrong length");
        }
      }
    }
    for (const Entry& entry : entries_) {
      if (entry.whole != nullptr) {
        if (entry.offset > entry.whole->size() || entry.size > entry.whole->size() - entry.offset) {
          return std::unexpected(range_overflow());
        }
        const std::vector<uint64_t> anchors =
            KV_TRY(scalar_bitmap::decode(entry.whole->view().subspan(entry.offset, entry.size)));
        for (uint64_t anchor : anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, entry.value));
        continue;
      }
      const std::vector<ByteRange>& held = ranges[entry.pack];
      // Every planned range lies inside the merged range that took it.
      const size_t r = *range_plan::locate(held, entry.offset);
      const ByteView bytes = chunks[entry.pack][r].view().subspan(entry.offset - held[r].start, entry.size);
      const std::vector<uint64_t> anchors = KV_TRY(scalar_bitmap::decode(bytes));
      for (uint64_t anchor : anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, entry.value));
    }
    clear();
    return {};
  }

 private:
  struct Pack {
    Multihash address;
    range_plan::RangeSet ranges;
  };
  static constexpr size_t kWhole = SIZE_MAX;
  struct Entry {
    // Into packs_; kWhole for an entry of a pack held whole.
    size_t pack;
    uint64_t offset;
    uint64_t size;
    ScalarValue value;
    const Bytes* whole;
  };

  // The batch's aligned total once `range` of `pack` is planned; none when
  // the merged range cannot be aligned.
  std::optional<uint64_t> total_with(const Multihash& pack, ByteRange range) const {
    const auto it = by_address_.find(pack);
    if (it == by_address_.end()) {
      const std::optional<uint64_t> alone = range_plan::aligned_len(range);
      if (!alone) return std::nullopt;
      return aligned_total_ + *alone;
    }
    const range_plan::RangeSet& ranges = packs_[it->second].ranges;
    const std::optional<uint64_t> with = ranges.aligned_total_with(range);
    if (!with) return std::nullopt;
    return aligned_total_ - ranges.aligned_total() + *with;
  }

  void clear() {
    packs_.clear();
    by_address_.clear();
    entries_.clear();
    aligned_total_ = 0;
  }

  std::vector<Pack> packs_;
  std::unordered_map<Multihash, size_t> by_address_;
  std::vector<Entry> entries_;
  uint64_t aligned_total_ = 0;
  // Never rehashed while entries point into it: node-based.
  std::unordered_map<Multihash, Bytes> whole_;
};

// Entries spanning at most this many words of AnchorBits are tested by
// their bits, longer ones by a search of the anchors.
constexpr uint64_t kMaxBitWords = 8;

// Whether the admission's allowed anchors hold one in [lo, hi]; `allowed`
// holds them ascending.
bool allows_any(const ColumnAdmission& admission, std::span<const uint64_t> allowed, uint64_t lo, uint64_t hi) {
  if (lo > hi) return false;
  if (admission.allowed_bits != nullptr && (hi - lo) / 64 < kMaxBitWords) return admission.allowed_bits->any_in(lo, hi);
  const auto it = std::ranges::lower_bound(allowed, lo);
  return it != allowed.end() && *it <= hi;
}

// A standalone bucket, from the object cache when it holds it; one read
// here is checked and kept there.
Result<Bytes, DatasetError> standalone_bucket(const Dataset& dataset, const ModalityTag& modality,
                                              const Multihash& address) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (std::optional<Bytes> hit = fetch::cached_scalar_bucket(*pinned, address)) return std::move(*hit);
  const std::string key = ObjectKey::bucket(pinned->timeline, modality, address).to_path();
  Bytes bucket = KV_TRY(fetch::get_verified_object(*pinned->connector, key, address, "scalar column bucket"));
  fetch::cache_scalar_bucket(*pinned, address, bucket);
  return bucket;
}

// The decoded anchors of a standalone bucket, cached beside its bytes.
struct BucketAnchors {
  std::vector<uint64_t> anchors;
};
using HeldAnchors = std::shared_ptr<const BucketAnchors>;

// The anchors of `bytes` (checked against `address`), kept in the object
// cache; none when they do not decode.
HeldAnchors decode_and_cache(const Dataset& dataset, const Multihash& address, const Bytes& bytes) {
  BucketAnchors decoded;
  if (!scalar_bitmap::decode_into(bytes.view(), decoded.anchors)) return nullptr;
  const uint64_t size = sizeof(BucketAnchors) + decoded.anchors.size() * sizeof(uint64_t);
  return dataset.view()->cache->insert(address, std::move(decoded), size);
}

// Standalone buckets read ahead of the column read's loop: at most this
// many entries at a time, with at most kReadAheadInFlight reads in flight.
constexpr size_t kReadAhead = 256;
constexpr size_t kReadAheadInFlight = 32;

// The anchors of the standalone buckets of the `picked` entries from `from`
// on, up to kReadAhead of them: `ahead[i - from]` for entry i, from the
// object cache or read concurrently (then cached as bytes and as anchors).
// A read or decode that fails leaves its slot empty: the loop reads that
// bucket again and reports. Returns the index past the last entry
// considered.
size_t read_ahead(const Dataset& dataset, const ModalityTag& modality, std::span<const ScalarBucketEntry* const> picked,
                  size_t from, std::vector<HeldAnchors>& ahead) {
  ahead.clear();
  struct Read {
    Multihash address;
    std::vector<size_t> slots;
    HeldAnchors anchors;
  };
  std::vector<Read> reads;
  std::unordered_map<Multihash, size_t> read_of;
  const std::shared_ptr<const DatasetView> cache_pin = dataset.view();
  ObjectCache& cache = *cache_pin->cache;
  size_t i = from;
  for (size_t taken = 0; i < picked.size() && taken < kReadAhead; ++i) {
    ahead.emplace_back();
    const ScalarBucketEntry& entry = *picked[i];
    if (entry.pack_offset) continue;
    ++taken;
    const Multihash& address = entry.bucket_address;
    if (const auto r = read_of.find(address); r != read_of.end()) {
      reads[r->second].slots.push_back(i - from);
    } else if (HeldAnchors hit = cache.get<BucketAnchors>(address)) {
      ahead.back() = std::move(hit);
    } else if (std::optional<Bytes> bytes = fetch::cached_scalar_bucket(*cache_pin, address)) {
      ahead.back() = decode_and_cache(dataset, address, *bytes);
    } else {
      read_of.emplace(address, reads.size());
      reads.push_back(Read{address, {i - from}, nullptr});
    }
  }
  // A single read is left to the loop.
  if (reads.size() > 1) {
    for_each_concurrent(reads, kReadAheadInFlight, [&](Read& read) {
      auto bytes = standalone_bucket(dataset, modality, read.address);
      if (bytes) read.anchors = decode_and_cache(dataset, read.address, *bytes);
    });
    for (const Read& read : reads) {
      for (size_t slot : read.slots) ahead[slot] = read.anchors;
    }
  }
  return i;
}

}  // namespace

bool AnchorBits::contains(uint64_t anchor) const {
  if (anchor < base) return false;
  const uint64_t offset = anchor - base;
  const uint64_t word = offset / 64;
  return word < words.size() && ((words[word] >> (offset % 64)) & 1U) != 0;
}

bool AnchorBits::any_in(uint64_t lo, uint64_t hi) const {
  if (lo > hi || hi < base || words.empty()) return false;
  const uint64_t first = lo < base ? 0 : lo - base;
  const uint64_t last = std::min<uint64_t>(hi - base, words.size() * 64 - 1);
  if (first > last) return false;
  for (uint64_t w = first / 64; w <= last / 64; ++w) {
    uint64_t bits = words[w];
    if (w == first / 64) bits &= ~uint64_t{0} << (first % 64);
    if (w == last / 64) bits &= ~uint64_t{0} >> (63 - last % 64);
    if (bits != 0) return true;
  }
  return false;
}

std::shared_ptr<const AnchorBits> anchor_bits(const std::set<uint64_t>& anchors) {
  if (anchors.empty()) return nullptr;
  const uint64_t base = *anchors.begin();
  const uint64_t words = (*anchors.rbegin() - base) / 64 + 1;
  if (words > 1024 + 16 * uint64_t{anchors.size()}) return nullptr;
  auto bits = std::make_shared<AnchorBits>();
  bits->base = base;
  bits->words.assign(words, 0);
  for (uint64_t anchor : anchors) bits->words[(anchor - base) / 64] |= uint64_t{1} << ((anchor - base) % 64);
  return bits;
}

bool ColumnAdmission::admits(uint64_t anchor) const {
  if (anchor < start || anchor >= end) return false;
  if (allowed_bits != nullptr) {
    if (!allowed_bits->contains(anchor)) return false;
  } else if (allowed != nullptr && !allowed->contains(anchor)) {
    return false;
  }
  return tombstoned == nullptr || !tombstoned->contains(anchor);
}

Result<void, DatasetError> push_column_row(Column& column, const ColumnAdmission& admission, uint64_t row_limit,
                                           uint64_t anchor, const ScalarValue& value) {
  if (!admission.admits(anchor)) return {};
  // Buckets list their anchors ascending: appending is the common case.
  auto hint = column.end();
  if (!column.empty() && anchor <= column.rbegin()->first) {
    hint = column.lower_bound(anchor);
    if (hint->first == anchor) {
      hint->second = value;
      return {};
    }
  }
  column.emplace_hint(hint, anchor, value);
  if (column.size() > row_limit) return std::unexpected(DatasetError::config("scalar column row limit exceeded"));
  return {};
}

namespace {

// Work of a column read in bytes moved: a request costs as much as this
// many bytes, and decoding one entry's value and anchors as much as
// kEntryCost.
constexpr uint64_t kRequestCost = 16384;
constexpr uint64_t kEntryCost = 64;

// How the picked entries of a column read will be read: packs held whole
// (from the object cache) are sliced, packs in `whole` read whole first,
// the rest in ranges; `work` is what that takes.
struct ReadPlan {
  std::unordered_map<Multihash, PackCost> costs;
  std::unordered_map<Multihash, Bytes> held;
  std::unordered_set<Multihash> whole;
  uint64_t work = 0;
};

ReadPlan plan_picked(const Dataset& dataset, std::span<const ScalarBucketEntry* const> picked) {
  // The batches are planned without reading, to find packs that are cheaper
  // to read whole. Planning stops at the first entry the read refuses.
  ReadPlan plan;
  {
    PackBatch batches;
    const auto tally = [&]() -> Result<void, DatasetError> {
      batches.tally(plan.costs);
      return {};
    };
    for (const ScalarBucketEntry* picked_entry : picked) {
      const ScalarBucketEntry& entry = *picked_entry;
      if (!entry.pack_offset) {
        batches.tally(plan.costs);
        plan.work += kRequestCost;
        continue;
      }
      if (!entry.byte_size || *entry.byte_size == 0) break;
      PackCost& cost = plan.costs[entry.bucket_address];
      cost.extent = std::max(cost.extent, uint64_t{*entry.pack_offset} + *entry.byte_size);
      if (!batches.add(entry.bucket_address, *entry.pack_offset, *entry.byte_size, ScalarValue::integer(0), tally)) {
        break;
      }
    }
    batches.tally(plan.costs);
  }
  // A pack the object cache holds whole (read whole before, or by a scalar
  // query) is sliced, not read again.
  const std::shared_ptr<const DatasetView> cache_pin = dataset.view();
  uint64_t whole_budget = kMaxWholePackBytes;
  plan.work += picked.size() * kEntryCost;
  for (const auto& [pack, cost] : plan.costs) {
    if (std::optional<Bytes> held = fetch::cached_scalar_bucket(*cache_pin, pack);
        held && held->size() >= cost.extent) {
      plan.held.emplace(pack, std::move(*held));
    } else if (cost.requests >= kWholePackRequests && cost.extent <= whole_budget &&
               cost.extent / 4 <= cost.aligned_bytes) {
      plan.whole.insert(pack);
      whole_budget -= cost.extent;
      plan.work += kRequestCost + cost.extent;
    } else {
      plan.work += cost.requests * kRequestCost + cost.aligned_bytes;
    }
  }
  return plan;
}

// Reads the `picked` entries, in order, into `column` as `plan` says: the
// reading half of read_entries.
Result<void, DatasetError> read_planned(const Dataset& dataset, const ModalityTag& modality, ScalarType type,
                                        std::span<const ScalarBucketEntry* const> picked, ReadPlan plan,
                                        const ColumnAdmission& admission, uint64_t row_limit, Column& column) {
  PackBatch batch;
  for (auto& [pack, bytes] : plan.held) batch.hold_whole(pack, std::move(bytes));
  std::unordered_set<Multihash>& whole = plan.whole;
  const std::unordered_map<Multihash, PackCost>& costs = plan.costs;

  const auto flush = [&] { return batch.flush(dataset, modality, admission, row_limit, column); };
  std::vector<HeldAnchors> ahead;
  size_t ahead_from = 0;
  size_t ahead_end = 0;
  std::vector<uint64_t> anchors;
  // Entries of one value sit side by side in a B-tree: each value is
  // decoded once per run.
  const ScalarBucketEntry* decoded_entry = nullptr;
  std::optional<ScalarValue> decoded;
  for (size_t i = 0; i < picked.size(); ++i) {
    const ScalarBucketEntry& entry = *picked[i];
    if (decoded_entry == nullptr || !std::ranges::equal(decoded_entry->value.view(), entry.value.view())) {
      decoded = ScalarValue::from_cbor_bytes(entry.value.view(), type);
      decoded_entry = &entry;
    }
    if (!decoded) return protocol("invalid scalar entry value");
    const ScalarValue& value = *decoded;

    if (!entry.pack_offset) {
      KV_TRY(flush());
      if (i >= ahead_end) {
        ahead_from = i;
        ahead_end = read_ahead(dataset, modality, picked, i, ahead);
      }
      if (const HeldAnchors& held = ahead[i - ahead_from]) {
        for (uint64_t anchor : held->anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, value));
        continue;
      }
      const Bytes bucket = KV_TRY(standalone_bucket(dataset, modality, entry.bucket_address));
      KV_TRY(scalar_bitmap::decode_into(bucket.view(), anchors));
      for (uint64_t anchor : anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, value));
      continue;
    }
    if (!entry.byte_size) return protocol("packed scalar without size");
    const uint64_t offset = *entry.pack_offset;
    if (*entry.byte_size == 0) return protocol(ConnectorError::invalid_range(offset, offset));
    if (const auto it = whole.find(entry.bucket_address); it != whole.end()) {
      // Tried once: a pack that cannot be read whole, or is shorter than its
      // entries say, is read in ranges, which report why.
      std::optional<Bytes> bytes = fetch::scalar_bucket_within(*dataset.view(), modality, *it, kMaxWholePackBytes);
      if (bytes && bytes->size() >= costs.at(*it).extent) batch.hold_whole(*it, std::move(*bytes));
      whole.erase(it);
    }
    KV_TRY(batch.add(entry.bucket_address, offset, *entry.byte_size, ScalarValue(value), flush));
  }
  return flush();
}

// Entries a Track must hold before its column reads look them up through
// an ExtentIndex rather than test each one.
constexpr size_t kMinIndexedEntries = 64;
// An index is asked for anchors only while they are this many times fewer
// than the entries; more are tested against every entry.
constexpr size_t kAnchorsPerIndexedEntry = 16;
// A column whose buckets take more bytes than this is never read whole
// into memory, nor one whose map would take more than this share of the
// object cache.
constexpr uint64_t kMaxMappedBytes = uint64_t{256} << 20;
constexpr uint64_t kCacheShareOfMap = 8;

// What column reads keep in the object cache under the root of a B-tree,
// for the tree's walk `entries`: the walk made again (the first having left
// the cache) gets one of its own.
struct ColumnIndex {
  std::weak_ptr<const std::vector<ScalarBucketEntry>> entries;
  std::shared_ptr<const scalar_column::ExtentIndex> extents;
  // Every bucket read once; reads are then answered from it.
  std::shared_ptr<const scalar_column::AnchorMap> anchors;
  // The work of reading every bucket once, that of the reads made without
  // the map so far, and whether the map could not be built.
  uint64_t map_cost = 0;
  mutable std::atomic<uint64_t> spent{0};
  mutable std::atomic<bool> unmappable{false};
};

uint64_t index_size(const ColumnIndex& index) {
  return sizeof(ColumnIndex) + index.extents->bytes() + (index.anchors ? index.anchors->bytes() : 0);
}

// The work of reading every bucket of `entries` once: each pack whole, each
// standalone bucket, and every entry decoded. Too much: none.
std::optional<uint64_t> map_cost_of(std::span<const ScalarBucketEntry> entries) {
  std::unordered_map<Multihash, uint64_t> packs;
  uint64_t work = entries.size() * kEntryCost;
  for (const ScalarBucketEntry& entry : entries) {
    if (!entry.pack_offset || !entry.byte_size) {
      work += kRequestCost;
      continue;
    }
    uint64_t& extent = packs[entry.bucket_address];
    extent = std::max(extent, uint64_t{*entry.pack_offset} + *entry.byte_size);
  }
  uint64_t bytes = 0;
  for (const auto& [pack, extent] : packs) {
    if (extent > kMaxWholePackBytes) return std::nullopt;
    bytes += extent;
    work += kRequestCost + extent;
  }
  if (bytes > kMaxMappedBytes) return std::nullopt;
  return work;
}

// The index of the walk `entries` of the tree at `root`, from the cache or
// built and kept there.
std::shared_ptr<const ColumnIndex> column_index(const Dataset& dataset, const Multihash& root,
                                                const std::shared_ptr<const std::vector<ScalarBucketEntry>>& entries) {
  const std::shared_ptr<const DatasetView> cache_pin = dataset.view();
  ObjectCache& cache = *cache_pin->cache;
  if (auto cached = cache.get<ColumnIndex>(root); cached && cached->entries.lock() == entries) return cached;
  auto built = std::make_shared<ColumnIndex>();
  built->entries = entries;
  built->extents = std::make_shared<const scalar_column::ExtentIndex>(*entries);
  const std::optional<uint64_t> cost = map_cost_of(*entries);
  built->map_cost = cost.value_or(0);
  built->unmappable = !cost;
  const uint64_t size = index_size(*built);
  return cache.insert<ColumnIndex>(root, std::move(built), size);
}

// Every bucket of `entries` read (packs whole) and decoded with every
// value; none when one cannot be, or the column is too large: its reads
// then report it.
std::shared_ptr<const scalar_column::AnchorMap> read_whole_column(const Dataset& dataset, const ModalityTag& modality,
                                                                  ScalarType type,
                                                                  std::span<const ScalarBucketEntry> entries) {
  std::vector<Multihash> objects;
  std::unordered_map<Multihash, size_t> object_of;
  for (const ScalarBucketEntry& entry : entries) {
    if (entry.pack_offset && (!entry.byte_size || *entry.byte_size == 0)) return nullptr;
    if (object_of.try_emplace(entry.bucket_address, objects.size()).second) objects.push_back(entry.bucket_address);
  }
  // Once per column: one object after another.
  const std::shared_ptr<const DatasetView> pin = dataset.view();
  std::vector<std::optional<Bytes>> bytes;
  bytes.reserve(objects.size());
  for (const Multihash& object : objects) {
    bytes.push_back(fetch::scalar_bucket_within(*pin, modality, object, kMaxWholePackBytes));
    if (!bytes.back()) return nullptr;
  }

  const uint64_t most = pin->cache->capacity() / kCacheShareOfMap;
  if (entries.size() * sizeof(ScalarValue) > most) return nullptr;
  const uint64_t most_pairs = (most - entries.size() * sizeof(ScalarValue)) / sizeof(std::pair<uint64_t, uint32_t>);
  std::vector<std::pair<uint64_t, uint32_t>> held;
  std::vector<ScalarValue> values;
  values.reserve(entries.size());
  std::vector<uint64_t> anchors;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ScalarBucketEntry& entry = entries[i];
    std::optional<ScalarValue> value;
    if (i != 0 && std::ranges::equal(entries[i - 1].value.view(), entry.value.view())) {
      value = values.back();
    } else {
      value = ScalarValue::from_cbor_bytes(entry.value.view(), type);
    }
    if (!value) return nullptr;
    values.push_back(std::move(*value));
    ByteView slice = bytes[object_of.at(entry.bucket_address)]->view();
    if (entry.pack_offset) {
      const uint64_t offset = *entry.pack_offset;
      if (offset > slice.size() || *entry.byte_size > slice.size() - offset) return nullptr;
      slice = slice.subspan(offset, *entry.byte_size);
    }
    if (!scalar_bitmap::decode_into(slice, anchors)) return nullptr;
    if (held.size() + anchors.size() > most_pairs) return nullptr;
    for (uint64_t anchor : anchors) held.emplace_back(anchor, static_cast<uint32_t>(i));
  }
  return std::make_shared<const scalar_column::AnchorMap>(std::move(held), std::move(values));
}

// The column read of `admission` answered from `map`, as reading the picked
// entries in Track order would answer it: of the entries holding an anchor,
// the last one the read would pick gives its value.
Result<void, DatasetError> read_mapped(const scalar_column::AnchorMap& map, std::span<const ScalarBucketEntry> entries,
                                       const ColumnAdmission& admission, uint64_t row_limit, Column& column) {
  std::vector<uint64_t> allowed;
  const auto picks = [&](const ScalarBucketEntry& entry, uint64_t anchor) {
    // An admitted anchor inside the entry's extent is one the read picks it
    // for; a bucket holding anchors outside its extent is judged as the
    // read judges it.
    if (entry.t_start <= anchor && anchor <= entry.t_end) return true;
    if (entry.t_end < admission.start || entry.t_start >= admission.end) return false;
    if (admission.allowed == nullptr) return true;
    if (allowed.empty()) allowed.assign(admission.allowed->begin(), admission.allowed->end());
    return allows_any(admission, allowed, entry.t_start, entry.t_end);
  };
  const auto answer = [&](uint64_t anchor, size_t first, size_t last) -> Result<void, DatasetError> {
    if (!admission.admits(anchor)) return {};
    for (size_t pair = last; pair-- > first;) {
      const uint32_t entry = map.entry(pair);
      if (picks(entries[entry], anchor)) return push_column_row(column, admission, row_limit, anchor, map.value(entry));
    }
    return {};
  };
  if (admission.allowed != nullptr) {
    for (auto it = admission.allowed->lower_bound(admission.start); it != admission.allowed->end(); ++it) {
      if (*it >= admission.end) break;
      const auto [first, last] = map.span_of(*it, *it + 1);
      KV_TRY(answer(*it, first, last));
    }
    return {};
  }
  const auto [first, last] = map.span_of(admission.start, admission.end);
  for (size_t pair = first; pair < last;) {
    size_t run = pair + 1;
    while (run < last && map.anchor(run) == map.anchor(pair)) ++run;
    KV_TRY(answer(map.anchor(pair), pair, run));
    pair = run;
  }
  return {};
}

// The entries of `entries` a column read must look at, in Track order: the
// extent overlaps the admission's window and, with allowed anchors, holds
// one of them (t_end taken as inclusive: at most an entry with nothing to
// admit is read).
std::vector<const ScalarBucketEntry*> pick_entries(std::span<const ScalarBucketEntry> entries,
                                                   const ColumnAdmission& admission,
                                                   const scalar_column::ExtentIndex* index) {
  std::vector<const ScalarBucketEntry*> picked;
  const auto overlaps = [&](const ScalarBucketEntry& entry) {
    return entry.t_end >= admission.start && entry.t_start < admission.end;
  };
  if (index != nullptr) {
    std::optional<std::vector<uint32_t>> found;
    if (admission.allowed != nullptr) {
      if (admission.allowed->size() * kAnchorsPerIndexedEntry < entries.size()) {
        const std::vector<uint64_t> allowed(admission.allowed->begin(), admission.allowed->end());
        found = index->holding(allowed);
      }
    } else {
      found = index->meeting(admission.start, admission.end, entries.size() / kAnchorsPerIndexedEntry);
    }
    if (found) {
      for (uint32_t i : *found) {
        if (overlaps(entries[i])) picked.push_back(&entries[i]);
      }
      return picked;
    }
  }
  // Every entry is tested, so the allowed anchors are searched as one array
  // rather than as the set's nodes.
  std::vector<uint64_t> allowed;
  if (admission.allowed != nullptr) allowed.assign(admission.allowed->begin(), admission.allowed->end());
  for (const ScalarBucketEntry& entry : entries) {
    if (!overlaps(entry)) continue;
    if (admission.allowed == nullptr || allows_any(admission, allowed, entry.t_start, entry.t_end)) {
      picked.push_back(&entry);
    }
  }
  return picked;
}

// The cold part of read_column over a B-tree's walk: from the column held
// in memory when it is, else the picked entries, after which the column is
// read whole when reads have cost as much.
Result<void, DatasetError> read_indexed(const Dataset& dataset, const ModalityTag& modality, ScalarType type,
                                        const fetch::KeyedScalarEntries& keyed, const ColumnAdmission& admission,
                                        uint64_t row_limit, Column& column) {
  const std::vector<ScalarBucketEntry>& entries = *keyed.entries;
  const std::shared_ptr<const ColumnIndex> index = column_index(dataset, *keyed.root, keyed.entries);
  if (index->anchors) return read_mapped(*index->anchors, entries, admission, row_limit, column);
  const std::vector<const ScalarBucketEntry*> picked = pick_entries(entries, admission, index->extents.get());
  ReadPlan plan = plan_picked(dataset, picked);
  // Once the reads of the column would have cost what reading all of it
  // does, it is read whole instead, and later reads cost nothing more.
  if (!index->unmappable && index->spent.fetch_add(plan.work) + plan.work >= index->map_cost) {
    auto mapped = std::make_shared<ColumnIndex>();
    mapped->entries = index->entries;
    mapped->extents = index->extents;
    mapped->anchors = read_whole_column(dataset, modality, type, entries);
    mapped->unmappable = mapped->anchors == nullptr;
    const std::shared_ptr<const scalar_column::AnchorMap> anchors = mapped->anchors;
    const uint64_t size = index_size(*mapped);
    const std::shared_ptr<const DatasetView> cache_pin = dataset.view();
    cache_pin->cache->insert<ColumnIndex>(*keyed.root, std::move(mapped), size);
    // A column that cannot be read whole is read as asked, which reports why.
    if (anchors) return read_mapped(*anchors, entries, admission, row_limit, column);
  }
  return read_planned(dataset, modality, type, picked, std::move(plan), admission, row_limit, column);
}

// The admission of a column read and its tombstones.
Result<ColumnAdmission, DatasetError> admission_of(const Dataset& dataset, uint64_t start, uint64_t end,
                                                   const std::set<uint64_t>* allowed) {
  ColumnAdmission admission{start, end, allowed, nullptr, allowed != nullptr ? anchor_bits(*allowed) : nullptr};
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (allowed == nullptr) {
    admission.tombstoned = KV_TRY(Dataset::tombstones(*pinned));
  } else {
    const std::vector<uint64_t> candidates(allowed->lower_bound(start), allowed->lower_bound(end));
    admission.tombstoned = std::make_shared<const TombstoneSet>(KV_TRY(Dataset::tombstoned_among(*pinned, candidates)));
  }
  return admission;
}

// The value type of scalar field `field`, refused when it is no declared
// scalar field.
Result<ScalarType, DatasetError> scalar_type_of(const DatasetView& view, std::string_view field) {
  const SchemaField* declared = view.schema.field(field);
  const FieldKind::Scalar* scalar = declared != nullptr ? declared->kind.get<FieldKind::Scalar>() : nullptr;
  if (scalar == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("", echo_quoted(field), " is not scalar")));
  }
  return scalar->value_type;
}

// The typed hot overlay of `field` laid over `column`.
Result<void, DatasetError> lay_hot_overlay(const Dataset& dataset, std::string_view field,
                                           const ColumnAdmission& admission, uint64_t row_limit, Column& column) {
  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, field));
  if (hot) {
    for (const auto& [anchor, value] : *hot) KV_TRY(push_column_row(column, admission, row_limit, anchor, value));
  }
  return {};
}

}  // namespace

Result<void, DatasetError> read_entries(const Dataset& dataset, const ModalityTag& modality, ScalarType type,
                                        std::span<const ScalarBucketEntry> entries, const ColumnAdmission& admission,
                                        uint64_t row_limit, Column& column) {
  const std::vector<const ScalarBucketEntry*> picked = pick_entries(entries, admission, nullptr);
  return read_planned(dataset, modality, type, picked, plan_picked(dataset, picked), admission, row_limit, column);
}

Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field, uint64_t start, uint64_t end,
                                         const std::set<uint64_t>* allowed, uint64_t row_limit) {
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const ScalarType type = KV_TRY(scalar_type_of(*declared_pin, field));

  Column column;
  if (start >= end || (allowed != nullptr && allowed->empty())) return column;
  const ColumnAdmission admission = KV_TRY(admission_of(dataset, start, end, allowed));

  if (const auto binding = declared_pin->field_tracks.find(field); binding != declared_pin->field_tracks.end()) {
    const ModalityTag modality = KV_TRY(dataset::modality_parse_error(binding->second.modality.parsed()));
    const fetch::KeyedScalarEntries keyed =
        KV_TRY(fetch::resolve_scalar_track_keyed(dataset, binding->second.track, modality));
    // Indexes are kept in the object cache: without one, entries are tested.
    const size_t count = keyed.entries->size();
    if (keyed.root && count >= kMinIndexedEntries && count <= UINT32_MAX && declared_pin->cache->capacity() != 0) {
      KV_TRY(read_indexed(dataset, modality, type, keyed, admission, row_limit, column));
    } else {
      KV_TRY(read_entries(dataset, modality, type, *keyed.entries, admission, row_limit, column));
    }
  }
  KV_TRY(lay_hot_overlay(dataset, field, admission, row_limit, column));
  return column;
}

Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field,
                                         std::span<const ScalarCondition> conditions, const std::set<uint64_t>* allowed,
                                         uint64_t row_limit) {
  if (conditions.empty()) return read_column(dataset, field, 0, UINT64_MAX, allowed, row_limit);
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const ScalarType type = KV_TRY(scalar_type_of(*declared_pin, field));

  Column column;
  if (allowed != nullptr && allowed->empty()) return column;
  const ColumnAdmission admission = KV_TRY(admission_of(dataset, 0, UINT64_MAX, allowed));

  if (const auto binding = declared_pin->field_tracks.find(field); binding != declared_pin->field_tracks.end()) {
    const ModalityTag modality = KV_TRY(dataset::modality_parse_error(binding->second.modality.parsed()));
    const std::vector<ScalarBucketEntry> entries =
        KV_TRY(fetch::resolve_scalar_track_matching(dataset, binding->second.track, modality, conditions));
    KV_TRY(read_entries(dataset, modality, type, entries, admission, row_limit, column));
  }
  KV_TRY(lay_hot_overlay(dataset, field, admission, row_limit, column));
  return column;
}

}  // namespace kelvora::scalar_read
