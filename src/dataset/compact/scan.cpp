#include "dataset/compact/scan.h"

#include <algorithm>
#include <iterator>

#include "core/endian.h"
#include "core/hasher.h"
#include "dataset/text.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora::compact {

namespace {

// Record bytes moved by one ranged read (record plus sidecar record).
constexpr uint64_t kScanBatchBytes = 1048576;

bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

std::vector<uint8_t> copy_of(ByteView v) { return std::vector<uint8_t>(v.begin(), v.end()); }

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
  const uint64_t batch = std::max<uint64_t>(1, kScanBatchBytes / (record_size + exact_size));
  const std::string_view label = sidecar ? "scan aligned compact fragment" : "scan compact fragment";

  Blake3Hasher fragment_hasher;
  Blake3Hasher sidecar_hasher;
  fragment_hasher.update(fragment.header);
  if (sidecar) sidecar_hasher.update(sidecar->header);

  for (uint64_t x = 0; x < fragment.record_count; x += batch) {
    const uint64_t n = std::min<uint64_t>(fragment.record_count - x, batch);
    // Counts are 32 bits and sizes 32 bits, so these stay far below 2^64.
    const uint64_t start = fragment.header_size + x * record_size;
    Bytes body = KV_TRY(read_range_exact(connector, fragment.path, label, start, start + n * record_size,
                                         fragment.byte_size));
    Bytes exact_body;
    if (sidecar) {
      const uint64_t exact_start = kVectorStorageHeaderSize + x * exact_size;
      exact_body = KV_TRY(read_range_exact(connector, sidecar->path, "scan aligned rerank VS", exact_start,
                                           exact_start + n * exact_size, sidecar->object_len));
      sidecar_hasher.update(exact_body);
    }
    fragment_hasher.update(body);
    const ByteView records = body.view();
    for (uint64_t i = 0; i < n; ++i) {
      const ByteView record = records.subspan(i * record_size, record_size);
      const uint64_t anchor = load_be<uint64_t>(record.data());
      std::optional<ByteView> exact;
      if (sidecar) exact = exact_body.view().subspan(i * exact_size, exact_size);
      KV_TRY(merge_record(spec, map, anchor, record.subspan(8), exact));
    }
  }

  const Multihash computed = Multihash::from_hasher(fragment_hasher);
  if (computed != fragment.address) {
    return std::unexpected(DatasetError::protocol(text::cat("compact fragment hash mismatch: path names ",
                                                            fragment.address.to_base32(), ", bytes hash to ",
                                                            computed.to_base32())));
  }
  if (sidecar && Multihash::from_hasher(sidecar_hasher) != sidecar->address) {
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
  auto& records = map.records;
  if (auto it = records.find(anchor); it != records.end()) {
    ChunkRecordMap::Entry& held = it->second;
    if (!equal_bytes(held.vector, vector)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", anchor, " has divergent vectors across fragments at cell ", spec.cell.debug(),
                    " \u2014 two writers ingested the same Item")));
    }
    if (!held.exact) {
      if (exact) held.exact = copy_of(*exact);
    } else if (exact && !equal_bytes(*held.exact, *exact)) {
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
  std::optional<std::vector<uint8_t>> kept_exact;
  if (exact) kept_exact = copy_of(*exact);
  records.emplace(anchor, ChunkRecordMap::Entry{copy_of(vector), std::move(kept_exact)});
  if (records.size() > spec.capacity) {
    records.erase(std::prev(records.end()));
    map.truncated = true;
  }
  return {};
}

Result<ChunkScan, DatasetError> scan_chunk(const ChunkScanSpec& spec) {
  ChunkRecordMap map;
  if (spec.fragments) {
    for (const FragmentInput& fragment : *spec.fragments) KV_TRY(scan_fragment(spec, fragment, map));
  }
  ChunkScan out;
  if (map.records.empty()) return out;

  if (spec.sidecar_record_size) {
    for (const auto& [anchor, entry] : map.records) {
      if (!entry.exact) {
        return std::unexpected(DatasetError::protocol(
            text::cat("rerank VS missing vector for anchor ", anchor, " at cell ", spec.cell.debug())));
      }
    }
  }

  std::vector<BucketRecordInput> records;
  records.reserve(map.records.size());
  for (const auto& [anchor, entry] : map.records) records.emplace_back(ByteView(entry.vector), anchor);
  auto bucket = SpatialBucket::encode(spec.modality, spec.record_size, spec.index_hash, spec.compressor_hash, records);
  if (!bucket) return std::unexpected(DatasetError::protocol("encode merged bucket: ", std::move(bucket.error())));

  if (spec.sidecar_record_size) {
    std::vector<ByteView> rows;
    rows.reserve(map.records.size());
    for (const auto& [anchor, entry] : map.records) rows.emplace_back(*entry.exact);
    auto sidecar = VectorStorage::encode(spec.modality, *spec.sidecar_record_size, rows);
    if (!sidecar) {
      return std::unexpected(DatasetError::protocol("encode merged rerank VS: ", std::move(sidecar.error())));
    }
    out.sidecar = std::move(*sidecar);
  }
  out.first_anchor = map.records.begin()->first;
  out.last_anchor = map.records.rbegin()->first;
  out.bucket = std::move(*bucket);
  out.record_count = map.records.size();
  out.is_last = !map.truncated;
  return out;
}

}  // namespace kelvora::compact
