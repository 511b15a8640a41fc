#include "dataset/scalar_read.h"

#include <algorithm>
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
  if (std::optional<Bytes> hit = fetch::cached_scalar_bucket(*dataset.view(), address)) return std::move(*hit);
  const std::string key = ObjectKey::bucket(dataset.view()->timeline, modality, address).to_path();
  Bytes bucket = KV_TRY(fetch::get_verified(*dataset.view(), key, address, "scalar column bucket"));
  fetch::cache_scalar_bucket(*dataset.view(), address, bucket);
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

Result<void, DatasetError> read_entries(const Dataset& dataset, const ModalityTag& modality, ScalarType type,
                                        std::span<const ScalarBucketEntry> entries, const ColumnAdmission& admission,
                                        uint64_t row_limit, Column& column) {
  // t_end is exclusive: taking it as inclusive at most reads an entry with
  // nothing to admit. Every entry is tested, so the allowed anchors are
  // searched as one array rather than as the set's nodes.
  std::vector<uint64_t> allowed;
  if (admission.allowed != nullptr) allowed.assign(admission.allowed->begin(), admission.allowed->end());
  const auto wanted = [&](const ScalarBucketEntry& entry) {
    if (entry.t_end < admission.start || entry.t_start >= admission.end) return false;
    return admission.allowed == nullptr || allows_any(admission, allowed, entry.t_start, entry.t_end);
  };
  // The entries both passes below go through, in order.
  std::vector<const ScalarBucketEntry*> picked;
  for (const ScalarBucketEntry& entry : entries) {
    if (wanted(entry)) picked.push_back(&entry);
  }

  // A first pass plans the batches without reading, to find packs that are
  // cheaper to read whole. It stops at the first entry the reading pass
  // refuses.
  std::unordered_map<Multihash, PackCost> costs;
  {
    PackBatch plan;
    const auto tally = [&]() -> Result<void, DatasetError> {
      plan.tally(costs);
      return {};
    };
    for (const ScalarBucketEntry* picked_entry : picked) {
      const ScalarBucketEntry& entry = *picked_entry;
      if (!entry.pack_offset) {
        plan.tally(costs);
        continue;
      }
      if (!entry.byte_size || *entry.byte_size == 0) break;
      PackCost& cost = costs[entry.bucket_address];
      cost.extent = std::max(cost.extent, uint64_t{*entry.pack_offset} + *entry.byte_size);
      if (!plan.add(entry.bucket_address, *entry.pack_offset, *entry.byte_size, ScalarValue::integer(0), tally)) break;
    }
    plan.tally(costs);
  }
  std::unordered_set<Multihash> whole;
  uint64_t whole_budget = kMaxWholePackBytes;
  for (const auto& [pack, cost] : costs) {
    if (cost.requests < kWholePackRequests || cost.extent > whole_budget) continue;
    if (cost.extent / 4 > cost.aligned_bytes) continue;
    whole.insert(pack);
    whole_budget -= cost.extent;
  }

  PackBatch batch;
  const auto flush = [&] { return batch.flush(dataset, modality, admission, row_limit, column); };
  std::vector<HeldAnchors> ahead;
  size_t ahead_from = 0;
  size_t ahead_end = 0;
  std::vector<uint64_t> anchors;
  for (size_t i = 0; i < picked.size(); ++i) {
    const ScalarBucketEntry& entry = *picked[i];
    std::optional<ScalarValue> value = ScalarValue::from_cbor_bytes(entry.value.view(), type);
    if (!value) return protocol("invalid scalar entry value");

    if (!entry.pack_offset) {
      KV_TRY(flush());
      if (i >= ahead_end) {
        ahead_from = i;
        ahead_end = read_ahead(dataset, modality, picked, i, ahead);
      }
      if (const HeldAnchors& held = ahead[i - ahead_from]) {
        for (uint64_t anchor : held->anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, *value));
        continue;
      }
      const Bytes bucket = KV_TRY(standalone_bucket(dataset, modality, entry.bucket_address));
      KV_TRY(scalar_bitmap::decode_into(bucket.view(), anchors));
      for (uint64_t anchor : anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, *value));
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
    KV_TRY(batch.add(entry.bucket_address, offset, *entry.byte_size, std::move(*value), flush));
  }
  return flush();
}

Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field, uint64_t start, uint64_t end,
                                         const std::set<uint64_t>* allowed, uint64_t row_limit) {
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const SchemaField* declared = declared_pin->schema.field(field);
  const FieldKind::Scalar* scalar = declared != nullptr ? declared->kind.get<FieldKind::Scalar>() : nullptr;
  if (scalar == nullptr) return std::unexpected(DatasetError::schema(text::cat("", echo_quoted(field), " is not scalar")));
  const ScalarType type = scalar->value_type;

  Column column;
  if (start >= end || (allowed != nullptr && allowed->empty())) return column;

  ColumnAdmission admission{start, end, allowed, nullptr, allowed != nullptr ? anchor_bits(*allowed) : nullptr};
  if (allowed == nullptr) {
    admission.tombstoned = KV_TRY(dataset.tombstones());
  } else {
    const std::vector<uint64_t> candidates(allowed->lower_bound(start), allowed->lower_bound(end));
    admission.tombstoned = std::make_shared<const TombstoneSet>(KV_TRY(dataset.tombstoned_among(candidates)));
  }

  if (const auto binding = declared_pin->field_tracks.find(field); binding != declared_pin->field_tracks.end()) {
    const ModalityTag modality = KV_TRY(dataset::modality_parse_error(binding->second.modality.parsed()));
    const auto entries = KV_TRY(fetch::resolve_scalar_track_shared(dataset, binding->second.track, modality));
    KV_TRY(read_entries(dataset, modality, type, *entries, admission, row_limit, column));
  }

  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, field));
  if (hot) {
    for (const auto& [anchor, value] : *hot) KV_TRY(push_column_row(column, admission, row_limit, anchor, value));
  }
  return column;
}

}  // namespace kelvora::scalar_read
