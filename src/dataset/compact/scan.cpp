#include "dataset/compact/scan.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/endian.h"
#include "core/hasher.h"
#include "dataset/text_cat.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "protocol/verified_read.h"

namespace kelvora {

void ChunkRecordMap::reserve(size_t slots) {
  vectors_.reserve(slots * vector_size_);
  exacts_.reserve(slots * exact_size_);
}

uint32_t ChunkRecordMap::store(ByteView vector) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = slots_++;
    vectors_.resize(size_t{slots_} * vector_size_);
    if (exact_size_ != 0) exacts_.resize(size_t{slots_} * exact_size_);
  }
  // memcpy: the range copy compiles to a byte loop here.
  if (!vector.empty()) std::memcpy(vectors_.data() + size_t{slot} * vector_size_, vector.data(), vector.size());
  return slot;
}

void ChunkRecordMap::set_exact(Entry& e, ByteView exact) {
  if (!exact.empty()) std::memcpy(exacts_.data() + size_t{e.slot} * exact_size_, exact.data(), exact.size());
  e.has_exact = true;
}

void ChunkRecordMap::drop_last() {
  auto last = std::prev(records_.end());
  free_.push_back(last->second.slot);
  records_.erase(last);
}

namespace compact {

namespace {

// Record bytes moved by one ranged read (record plus sidecar record).
constexpr uint64_t kScanBatchBytes = 1048576;
// A scan sizes its record buffers up front to at most this many bytes; they
// grow beyond it only as records arrive.
constexpr uint64_t kScanReserveBytes = 4 * kScanBatchBytes;

bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Records per ranged read of a fragment, and the label of its reads.
uint64_t batch_records(uint64_t record_size, uint64_t exact_size) {
  return std::max<uint64_t>(1, kScanBatchBytes / std::max<uint64_t>(1, record_size + exact_size));
}
std::string_view fragment_label(const FragmentInput& fragment) {
  return fragment.sidecar ? "scan aligned compact fragment" : "scan compact fragment";
}
constexpr std::string_view kSidecarLabel = "scan aligned rerank VS";

// Reads one fragment (and its sidecar) batch by batch, merging each record,
// and checks both objects against their addresses at the end.
Result<void, DatasetError> scan_fragment(const ChunkScanSpec& spec, const FragmentInput& fragment,
                                         ChunkRecordMap& map) {
  Connector& connector = *spec.connector;
  const SidecarInput* sidecar = fragment.sidecar ? &*fragment.sidecar : nullptr;
  const uint64_t record_size = fragment.record_size;
  const uint64_t exact_size = sidecar ? sidecar->record_size : 0;
  if (record_size < 8) {
    return std::unexpected(DatasetError::protocol(text::cat("compact fragment ", fragment.path, " declares ",
                                                            record_size, "-byte records, shorter than an anchor")));
  }
  const uint64_t batch = batch_records(record_size, exact_size);
  const std::string_view label = fragment_label(fragment);

  VerifiedStream fragment_bytes(fragment.address);
  std::optional<VerifiedStream> sidecar_bytes;
  fragment_bytes.update(fragment.header);
  if (sidecar) {
    sidecar_bytes.emplace(sidecar->address);
    sidecar_bytes->update(sidecar->header);
  }

  for (uint64_t x = 0; x < fragment.record_count; x += batch) {
    const uint64_t n = std::min<uint64_t>(fragment.record_count - x, batch);
    // Counts are 32 bits and sizes 32 bits, so these stay far below 2^64.
    const uint64_t start = fragment.header_size + x * record_size;
    Bytes body = KV_TRY(read_range_exact(connector, fragment.path, label, start, start + n * record_size,
                                         fragment.byte_size));
    Bytes exact_body;
    if (sidecar) {
      const uint64_t exact_start = kVectorStorageHeaderSize + x * exact_size;
      exact_body = KV_TRY(read_range_exact(connector, sidecar->path, kSidecarLabel, exact_start,
                                           exact_start + n * exact_size, sidecar->object_len));
      sidecar_bytes->update(exact_body);
    }
    fragment_bytes.update(body);
    const ByteView records = body.view();
    for (uint64_t i = 0; i < n; ++i) {
      const ByteView record = records.subspan(i * record_size, record_size);
      const uint64_t anchor = load_be<uint64_t>(record.data());
      std::optional<ByteView> exact;
      if (sidecar) exact = exact_body.view().subspan(i * exact_size, exact_size);
      KV_TRY(merge_record(spec, map, anchor, record.subspan(8), exact));
    }
  }

  if (auto checked = fragment_bytes.finish(); !checked) {
    return std::unexpected(DatasetError::protocol(text::cat("compact fragment hash mismatch: path names ",
                                                            fragment.address.to_base32(), ", bytes hash to ",
                                                            checked.error().actual.to_base32())));
  }
  if (sidecar_bytes && !sidecar_bytes->finish()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("rerank VS hash mismatch: path names ", sidecar->address.to_base32())));
  }
  return {};
}

}  // namespace

Result<Bytes, DatasetError> read_range_exact(Connector& connector, std::string_view path, std::string_view label,
                                             uint64_t start, uint64_t end, uint64_t expected_len) {
  if (end <= start) {
    return std::unexpected(
        DatasetError::protocol(text::cat(label, ": ", ConnectorError::invalid_range(start, end).display())));
  }
  auto got = connector.get(path, ByteRange{start, end});
  if (!got) return std::unexpected(DatasetError::connector(text::cat(label, ": "), std::move(got.error())));
  if (got->bytes.size() != end - start) {
    return std::unexpected(DatasetError::protocol(text::cat(label, ": ranged GET returned ", got->bytes.size(),
                                                            " bytes for [", start, ", ", end, "), expected ",
                                                            end - start)));
  }
  if (got->size && *got->size != expected_len) {
    return std::unexpected(DatasetError::protocol(
        text::cat(label, ": object length changed from ", expected_len, " to ", *got->size)));
  }
  return std::move(got->bytes);
}

Result<void, DatasetError> merge_record(const ChunkScanSpec& spec, ChunkRecordMap& map, uint64_t anchor,
                                        ByteView vector, std::optional<ByteView> exact) {
  if (spec.cursor && anchor <= *spec.cursor) return {};
  if (vector.size() != map.vector_size()) {
    return std::unexpected(DatasetError::protocol(
        "encode merged bucket: ", SpatialBucketError(SpatialBucketErrorSpec::VectorLengthMismatch{
                                      map.records().size(), vector.size(), map.vector_size()})));
  }
  if (exact && exact->size() != map.exact_size()) {
    return std::unexpected(DatasetError::protocol(text::cat("encode merged rerank VS: exact vector of anchor ", anchor,
                                                            " is ", exact->size(), " bytes, expected ",
                                                            map.exact_size())));
  }
  auto& records = map.records();
  if (auto it = records.find(anchor); it != records.end()) {
    ChunkRecordMap::Entry& held = it->second;
    if (!equal_bytes(map.vector(held), vector)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", anchor, " has divergent vectors across fragments at cell ", spec.cell.debug(),
                    " \u2014 two writers ingested the same Item")));
    }
    if (!held.has_exact) {
      if (exact) map.set_exact(held, *exact);
    } else if (exact && !equal_bytes(map.exact(held), *exact)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", anchor, " has divergent exact vectors across fragments at cell ", spec.cell.debug(),
                    " \u2014 equal compressed codes do not imply equal original vectors")));
    }
    return {};
  }
  // A full map drops the largest anchor; when that would be this one, it is
  // never inserted.
  if (records.size() >= spec.capacity && (records.empty() || anchor > records.rbegin()->first)) {
    map.truncated = true;
    return {};
  }
  auto [it, inserted] = records.emplace(anchor, ChunkRecordMap::Entry{map.store(vector), false});
  if (exact) map.set_exact(it->second, *exact);
  if (records.size() > spec.capacity) {
    map.drop_last();
    map.truncated = true;
  }
  return {};
}

Result<void, DatasetError> charge_scan_reads(const ChunkScanSpec& spec, const ReadCharge& charge) {
  if (!spec.fragments) return {};
  auto admit = [&](std::string_view label, uint64_t bytes) -> Result<void, DatasetError> {
    auto admitted = charge(bytes);
    if (!admitted) return std::unexpected(DatasetError::connector(text::cat(label, ": "), std::move(admitted.error())));
    return {};
  };
  for (const FragmentInput& fragment : *spec.fragments) {
    const uint64_t exact_size = fragment.sidecar ? fragment.sidecar->record_size : 0;
    const uint64_t batch = batch_records(fragment.record_size, exact_size);
    for (uint64_t x = 0; x < fragment.record_count; x += batch) {
      const uint64_t n = std::min<uint64_t>(fragment.record_count - x, batch);
      KV_TRY(admit(fragment_label(fragment), n * fragment.record_size));
      if (fragment.sidecar) KV_TRY(admit(kSidecarLabel, n * exact_size));
    }
  }
  return {};
}

Result<ChunkScan, DatasetError> scan_chunk(const ChunkScanSpec& spec) {
  const size_t vector_size = spec.record_size > 8 ? spec.record_size - 8 : 0;
  ChunkRecordMap map(vector_size, spec.sidecar_record_size.value_or(0));
  if (spec.fragments) {
    // The map keeps at most capacity + 1 records at once and sees no more
    // than the fragments declare; growing slot by slot would copy the
    // buffers over and over.
    uint64_t declared = 0;
    for (const FragmentInput& fragment : *spec.fragments) declared += fragment.record_count;
    const uint64_t slot_bytes = std::max<uint64_t>(1, vector_size + map.exact_size());
    const uint64_t slots = std::min({declared, spec.capacity + 1, kScanReserveBytes / slot_bytes});
    map.reserve(static_cast<size_t>(slots));
    for (const FragmentInput& fragment : *spec.fragments) KV_TRY(scan_fragment(spec, fragment, map));
  }
  ChunkScan out;
  const auto& kept = map.records();
  if (kept.empty()) return out;

  if (spec.sidecar_record_size) {
    for (const auto& [anchor, entry] : kept) {
      if (!entry.has_exact) {
        return std::unexpected(DatasetError::protocol(
            text::cat("rerank VS missing vector for anchor ", anchor, " at cell ", spec.cell.debug())));
      }
    }
  }

  std::vector<BucketRecordInput> records;
  records.reserve(kept.size());
  for (const auto& [anchor, entry] : kept) records.emplace_back(map.vector(entry), anchor);
  auto bucket = SpatialBucket::encode(spec.modality, spec.record_size, spec.index_hash, spec.compressor_hash, records);
  if (!bucket) return std::unexpected(DatasetError::protocol("encode merged bucket: ", std::move(bucket.error())));

  if (spec.sidecar_record_size) {
    std::vector<ByteView> rows;
    rows.reserve(kept.size());
    for (const auto& [anchor, entry] : kept) rows.emplace_back(map.exact(entry));
    auto sidecar = VectorStorage::encode(spec.modality, *spec.sidecar_record_size, rows);
    if (!sidecar) {
      return std::unexpected(DatasetError::protocol("encode merged rerank VS: ", std::move(sidecar.error())));
    }
    out.sidecar = std::move(*sidecar);
  }
  out.first_anchor = kept.begin()->first;
  out.last_anchor = kept.rbegin()->first;
  out.bucket = std::move(*bucket);
  out.record_count = kept.size();
  out.is_last = !map.truncated;
  return out;
}

}  // namespace compact
}  // namespace kelvora
