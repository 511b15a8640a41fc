#include "dataset/scalar_read.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/hot_shard/typed.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/range_plan.h"
#include "dataset/record_checks.h"
#include "dataset/schema.h"
#include "dataset/text.h"
#include "dataset/view.h"

namespace kelvora::scalar_read {
namespace {

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

DatasetError range_overflow() { return DatasetError::protocol("scalar pack range overflow"); }

// Packed buckets waiting for one verified read per pack.
class PackBatch {
 public:
  bool empty() const { return entries_.empty(); }

  // Plans [offset, offset + size) of `pack` for an entry of `value`,
  // flushing the batch first when it would grow past its bounds.
  template <class Flush>
  Result<void, DatasetError> add(const Multihash& pack, uint64_t offset, uint64_t size, ScalarValue value,
                                 Flush&& flush) {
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
    entries_.push_back(Entry{it->second, offset, size, std::move(value)});
    return {};
  }

  // Reads every pack's merged ranges (one request per pack, packs in the
  // order first seen) and pushes the anchors of each entry in entry order.
  Result<void, DatasetError> flush(const Dataset& dataset, const ModalityTag& modality,
                                   const ColumnAdmission& admission, uint64_t row_limit, Column& column) {
    if (entries_.empty()) return {};
    Connector& connector = *dataset.view().connector;
    std::vector<std::vector<ByteRange>> ranges(packs_.size());
    std::vector<std::vector<Bytes>> chunks(packs_.size());
    for (size_t p = 0; p < packs_.size(); ++p) {
      const Pack& pack = packs_[p];
      ranges[p] = pack.ranges.ranges();
      const std::string key = ObjectKey::bucket(dataset.view().timeline, modality, pack.address).to_path();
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
  struct Entry {
    size_t pack;
    uint64_t offset;
    uint64_t size;
    ScalarValue value;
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
};

// Whether `allowed` holds an anchor in [lo, hi].
bool allows_any(const std::set<uint64_t>& allowed, uint64_t lo, uint64_t hi) {
  const auto it = allowed.lower_bound(lo);
  return it != allowed.end() && *it <= hi;
}

}  // namespace

bool ColumnAdmission::admits(uint64_t anchor) const {
  if (anchor < start || anchor >= end) return false;
  if (allowed != nullptr && !allowed->contains(anchor)) return false;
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
  PackBatch batch;
  const auto flush = [&] { return batch.flush(dataset, modality, admission, row_limit, column); };
  for (const ScalarBucketEntry& entry : entries) {
    // t_end is exclusive: taking it as inclusive at most reads an entry with
    // nothing to admit.
    if (entry.t_end < admission.start || entry.t_start >= admission.end) continue;
    if (admission.allowed != nullptr && !allows_any(*admission.allowed, entry.t_start, entry.t_end)) continue;
    std::optional<ScalarValue> value = ScalarValue::from_cbor_bytes(entry.value.view(), type);
    if (!value) return protocol("invalid scalar entry value");

    if (!entry.pack_offset) {
      KV_TRY(flush());
      const std::string key = ObjectKey::bucket(dataset.view().timeline, modality, entry.bucket_address).to_path();
      const Bytes bucket = KV_TRY(fetch::get_verified(dataset, key, entry.bucket_address, "scalar column bucket"));
      const std::vector<uint64_t> anchors = KV_TRY(scalar_bitmap::decode(bucket.view()));
      for (uint64_t anchor : anchors) KV_TRY(push_column_row(column, admission, row_limit, anchor, *value));
      continue;
    }
    if (!entry.byte_size) return protocol("packed scalar without size");
    const uint64_t offset = *entry.pack_offset;
    if (*entry.byte_size == 0) return protocol(ConnectorError::invalid_range(offset, offset));
    KV_TRY(batch.add(entry.bucket_address, offset, *entry.byte_size, std::move(*value), flush));
  }
  return flush();
}

Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field, uint64_t start, uint64_t end,
                                         const std::set<uint64_t>* allowed, uint64_t row_limit) {
  const SchemaField* declared = dataset.view().schema.field(field);
  const FieldKind::Scalar* scalar = declared != nullptr ? declared->kind.get<FieldKind::Scalar>() : nullptr;
  if (scalar == nullptr) return std::unexpected(DatasetError::schema(text::cat("`", field, "` is not scalar")));
  const ScalarType type = scalar->value_type;

  Column column;
  if (start >= end || (allowed != nullptr && allowed->empty())) return column;

  ColumnAdmission admission{start, end, allowed, nullptr};
  if (allowed == nullptr) {
    admission.tombstoned = KV_TRY(dataset.tombstones());
  } else {
    const std::vector<uint64_t> candidates(allowed->lower_bound(start), allowed->lower_bound(end));
    admission.tombstoned = std::make_shared<const TombstoneSet>(KV_TRY(dataset.tombstoned_among(candidates)));
  }

  if (const auto binding = dataset.view().field_tracks.find(field); binding != dataset.view().field_tracks.end()) {
    const ModalityTag modality = KV_TRY(dataset::modality_parse_error(binding->second.modality.parsed()));
    const std::vector<ScalarBucketEntry> entries =
        KV_TRY(fetch::resolve_scalar_track(dataset, binding->second.track, modality));
    KV_TRY(read_entries(dataset, modality, type, entries, admission, row_limit, column));
  }

  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, field));
  if (hot) {
    for (const auto& [anchor, value] : *hot) KV_TRY(push_column_row(column, admission, row_limit, anchor, value));
  }
  return column;
}

}  // namespace kelvora::scalar_read
