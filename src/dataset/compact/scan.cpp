#include "dataset/compact/scan.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "connector/object_read.h"
#include "connector/posix_file.h"
#include "core/endian.h"
#include "core/hash_mix.h"
#include "core/hasher.h"
#include "core/panic.h"
#include "dataset/text_cat.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora {

namespace {

// From this size on the records live in a mapping of their own, faulted in
// up front (on huge pages where allowed): the copies into fresh slots
// otherwise take a page fault every few records.
constexpr size_t kMappedRecordsBytes = size_t{4} << 20;

// A buffer of at least `bytes` bytes and its size.
std::pair<std::shared_ptr<uint8_t>, size_t> records_room(size_t bytes, ScanBuffers* buffers) {
  if (bytes >= kMappedRecordsBytes) {
    if (buffers != nullptr) {
      auto idle = buffers->take(bytes);
      if (idle.first) return idle;
    }
    auto mapped = posix::map_buffer(bytes);
    if (!mapped) throw std::bad_alloc();
    return {std::move(*mapped), bytes};
  }
  return {std::shared_ptr<uint8_t>(new uint8_t[bytes], std::default_delete<uint8_t[]>()), bytes};
}

}  // namespace

std::shared_ptr<ScanBuffers> ScanBuffers::shared() {
  static std::mutex mutex;
  static std::weak_ptr<ScanBuffers> current;
  std::lock_guard lock(mutex);
  if (auto live = current.lock()) return live;
  auto made = std::make_shared<ScanBuffers>();
  current = made;
  return made;
}

std::pair<std::shared_ptr<uint8_t>, size_t> ScanBuffers::take(size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!idle_ || idle_bytes_ < bytes) return {nullptr, 0};
  return {std::exchange(idle_, nullptr), std::exchange(idle_bytes_, 0)};
}

void ScanBuffers::give(std::shared_ptr<uint8_t> buffer, size_t bytes) {
  // Freed outside the lock.
  std::shared_ptr<uint8_t> dropped;
  std::lock_guard lock(mutex_);
  // The larger one stays: the chunks of a cell need the same room but the last.
  if (idle_ && idle_bytes_ >= bytes) {
    dropped = std::move(buffer);
    return;
  }
  dropped = std::exchange(idle_, std::move(buffer));
  idle_bytes_ = bytes;
}

void ChunkRecordMap::prefetch_slot(uint32_t slot) const {
  const uint8_t* at = records_buf_.get() + header_room_ + size_t{slot} * record_size_;
  for (size_t line = 0; line < record_size_; line += 64) __builtin_prefetch(at + line);
}

void ChunkRecordMap::grow_to(size_t slots) {
  if (slots <= slot_room_) return;
  auto [room, bytes] = records_room(header_room_ + slots * record_size_, buffers_.get());
  if (slots_ != 0) std::memcpy(room.get() + header_room_, slot_data(0), size_t{slots_} * record_size_);
  if (records_buf_ && buffers_ && records_bytes_ >= kMappedRecordsBytes) {
    buffers_->give(std::move(records_buf_), records_bytes_);
  }
  records_buf_ = std::move(room);
  records_bytes_ = bytes;
  slot_room_ = (bytes - header_room_) / record_size_;
}

void ChunkRecordMap::reserve(size_t slots) {
  grow_to(slots);
  exacts_.reserve(slots * exact_size_);
  anchors_.reserve(slots);
  table_for(slots);
}

size_t ChunkRecordMap::home_of(uint64_t anchor) const {
  return static_cast<size_t>(seeded_mix64(anchor)) & (table_.size() - 1);
}

void ChunkRecordMap::table_for(size_t count) {
  size_t places = std::max<size_t>(16, table_.size());
  while (places / 2 < count) {
    if (places > std::numeric_limits<size_t>::max() / 4) throw std::bad_alloc();
    places *= 2;
  }
  if (places == table_.size()) return;
  std::vector<Place> old = std::exchange(table_, std::vector<Place>(places));
  const size_t mask = places - 1;
  for (const Place& p : old) {
    if (p.entry.slot == kEmpty) continue;
    size_t at = home_of(p.anchor);
    while (table_[at].entry.slot != kEmpty) at = (at + 1) & mask;
    table_[at] = p;
  }
}

size_t ChunkRecordMap::place_of(uint64_t anchor) const {
  if (table_.empty()) return kNowhere;
  const size_t mask = table_.size() - 1;
  for (size_t at = home_of(anchor);; at = (at + 1) & mask) {
    const Place& p = table_[at];
    if (p.entry.slot == kEmpty) return kNowhere;
    if (p.anchor == anchor) return at;
  }
}

void ChunkRecordMap::prefetch(uint64_t anchor) const {
  if (!table_.empty()) __builtin_prefetch(&table_[home_of(anchor)]);
}

ChunkRecordMap::Entry* ChunkRecordMap::find(uint64_t anchor) {
  const size_t at = place_of(anchor);
  return at == kNowhere ? nullptr : &table_[at].entry;
}

uint64_t ChunkRecordMap::largest() {
  if (!heaped_) {
    std::ranges::make_heap(anchors_);
    heaped_ = true;
  }
  return anchors_.front();
}

ChunkRecordMap::Entry& ChunkRecordMap::insert(uint64_t anchor, ByteView record) {
  table_for(count_ + 1);
  const uint32_t slot = store(record);
  const size_t mask = table_.size() - 1;
  size_t at = home_of(anchor);
  while (table_[at].entry.slot != kEmpty) at = (at + 1) & mask;
  table_[at] = Place{anchor, Entry{slot, false}};
  ++count_;
  anchors_.push_back(anchor);
  if (heaped_) std::ranges::push_heap(anchors_);
  return table_[at].entry;
}

void ChunkRecordMap::erase_place(size_t at) {
  // Later places of the run move back into the hole unless their home lies
  // after it, so that every anchor stays reachable from its home.
  const size_t mask = table_.size() - 1;
  size_t hole = at;
  for (size_t next = (at + 1) & mask; table_[next].entry.slot != kEmpty; next = (next + 1) & mask) {
    const size_t home = home_of(table_[next].anchor);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      table_[hole] = table_[next];
      hole = next;
    }
  }
  table_[hole] = Place{};
}

uint32_t ChunkRecordMap::store(ByteView record) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    // Grown before the count takes the new slot: growing copies the slots
    // in use, and the new one has nothing to copy yet.
    slot = slots_;
    if (slot == kEmpty) panic("a record map ran out of slot numbers");
    if (slot >= slot_room_) grow_to(std::max<size_t>(16, 2 * slot_room_));
    ++slots_;
    if (exact_size_ != 0) exacts_.resize(size_t{slots_} * exact_size_);
  }
  // memcpy: the range copy compiles to a byte loop here.
  std::memcpy(slot_data(slot), record.data(), record_size_);
  return slot;
}

void ChunkRecordMap::set_exact(Entry& e, ByteView exact) {
  if (!exact.empty()) std::memcpy(exacts_.data() + size_t{e.slot} * exact_size_, exact.data(), exact.size());
  e.has_exact = true;
}

void ChunkRecordMap::drop_last() {
  const uint64_t anchor = largest();
  std::ranges::pop_heap(anchors_);
  anchors_.pop_back();
  const size_t at = place_of(anchor);
  if (at == kNowhere) panic("the largest anchor of a record map has no entry");
  free_.push_back(table_[at].entry.slot);
  erase_place(at);
  --count_;
}

std::vector<ChunkRecordMap::Kept> ChunkRecordMap::in_order() const {
  std::vector<Kept> out;
  out.reserve(count_);
  for (const Place& p : table_) {
    if (p.entry.slot != kEmpty) out.push_back(Kept{p.anchor, p.entry});
  }
  std::ranges::sort(out, {}, &Kept::anchor);
  return out;
}

Bytes ChunkRecordMap::take_in_order(std::span<const Kept> order, ByteView header) {
  constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  if (order.size() != count_) panic("records taken out in an order of another size");
  // Each kept record's slot by rank, and each slot's rank (kFree: unused).
  std::vector<uint32_t> slot_of;
  slot_of.reserve(order.size());
  std::vector<uint32_t> rank_in(slots_, kFree);
  for (const Kept& k : order) {
    rank_in[k.entry.slot] = static_cast<uint32_t>(slot_of.size());
    slot_of.push_back(k.entry.slot);
  }
  const auto kept = static_cast<uint32_t>(slot_of.size());
  // Slot r must end up with the record now in slot_of[r]: the moves form
  // chains and cycles, each followed hole by hole so that a record is
  // copied once (and one record of each cycle twice). A chain ends at a
  // slot whose record is not kept and starts past the kept ranks, where
  // no record is due. A slot done is marked by slot_of[r] == r.
  for (uint32_t rank = 0; rank < kept; ++rank) {
    if (rank_in[rank] != kFree) continue;
    for (uint32_t hole = rank; hole < kept;) {
      const uint32_t from = slot_of[hole];
      // The next move's source, whose address is known a move ahead.
      if (from < kept) prefetch_slot(slot_of[from]);
      std::memcpy(slot_data(hole), slot_data(from), record_size_);
      slot_of[hole] = hole;
      hole = from;
    }
  }
  // What is left are cycles: the first slot's record waits aside for the
  // last slot of its cycle.
  std::vector<uint8_t> spare;
  for (uint32_t rank = 0; rank < kept; ++rank) {
    if (slot_of[rank] == rank) continue;
    spare.assign(slot_data(rank), slot_data(rank) + record_size_);
    uint32_t hole = rank;
    for (uint32_t from = slot_of[hole]; from != rank; from = slot_of[hole]) {
      prefetch_slot(slot_of[from]);
      std::memcpy(slot_data(hole), slot_data(from), record_size_);
      slot_of[hole] = hole;
      hole = from;
    }
    std::memcpy(slot_data(hole), spare.data(), record_size_);
    slot_of[hole] = hole;
  }
  if (header.size() != header_room_) panic("merged bucket header does not fill its room");
  if (!records_buf_) grow_to(1);
  std::memcpy(records_buf_.get(), header.data(), header_room_);
  const uint8_t* data = records_buf_.get();
  const size_t size = header_room_ + slot_of.size() * record_size_;
  table_.clear();
  count_ = 0;
  anchors_.clear();
  heaped_ = false;
  free_.clear();
  slots_ = 0;
  slot_room_ = 0;
  std::shared_ptr<const void> owner;
  if (buffers_ && records_bytes_ >= kMappedRecordsBytes) {
    // The bytes hand their buffer back to the scans once dropped.
    owner = std::shared_ptr<const void>(
        data, [buffers = std::weak_ptr<ScanBuffers>(buffers_), buffer = std::move(records_buf_),
               bytes = records_bytes_](const void*) mutable {
          if (auto shared = buffers.lock()) shared->give(std::move(buffer), bytes);
        });
  } else {
    owner = std::move(records_buf_);
  }
  records_bytes_ = 0;
  return Bytes(std::move(owner), data, size);
}

namespace compact {

namespace {

// Record bytes moved by one ranged read (record plus sidecar record).
constexpr uint64_t kScanBatchBytes = 1048576;
// How many records ahead of the one merged its anchor's lookup is started.
constexpr uint64_t kLookAhead = 8;

bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Records per ranged read of a fragment, and the label of its reads.
uint64_t batch_records(uint64_t record_size, uint64_t exact_size) {
  return std::max<uint64_t>(1, kScanBatchBytes / std::max<uint64_t>(1, record_size + exact_size));
}
std::string_view fragment_label(const FragmentInput& fragment) {
  return fragment.sidecar ? "scan aligned compact fragment" : "scan compact fragment";
}
constexpr std::string_view kSidecarLabel = "scan aligned rerank VS";

// The bytes [start, end) of an object: a range of its held copy, admitted by
// `charge` as the read it stands for, else a ranged read of the store, which
// also answers every range the copy cannot.
Result<Bytes, DatasetError> object_range(Connector& connector, const Bytes* held, const ReadCharge& charge,
                                         std::string_view path, std::string_view label, uint64_t start, uint64_t end,
                                         uint64_t expected_len) {
  if (held == nullptr || end <= start || end > held->size()) {
    return read_range_exact(connector, path, label, start, end, expected_len);
  }
  if (charge) {
    if (auto admitted = charge(end - start); !admitted) {
      return std::unexpected(DatasetError::connector(text::cat(label, ": "), std::move(admitted.error())));
    }
  }
  return held->slice(start, end);
}

// The fragment's held object in `objects`, or null.
const Bytes* held_object(const std::vector<Bytes>* objects, size_t index) {
  if (objects == nullptr || index >= objects->size() || (*objects)[index].empty()) return nullptr;
  return &(*objects)[index];
}

// Reads one fragment (and its sidecar) batch by batch, merging each record,
// and checks both objects against their addresses at the end; a held object
// was checked when it was read.
Result<void, DatasetError> scan_fragment(const ChunkScanSpec& spec, const FragmentInput& fragment,
                                         ChunkRecordMap& map, const HeldObjects* held, size_t index) {
  Connector& connector = *spec.connector;
  const Bytes* held_bucket = held_object(held ? &held->buckets : nullptr, index);
  const Bytes* held_sidecar = held_object(held ? &held->sidecars : nullptr, index);
  static const ReadCharge kNoCharge;
  const ReadCharge& charge = held ? held->charge : kNoCharge;
  const SidecarInput* sidecar = fragment.sidecar ? &*fragment.sidecar : nullptr;
  const uint64_t record_size = fragment.record_size;
  const uint64_t exact_size = sidecar ? sidecar->record_size : 0;
  if (record_size < 8) {
    return std::unexpected(DatasetError::protocol(text::cat("compact fragment ", fragment.path, " declares ",
                                                            record_size, "-byte records, shorter than an anchor")));
  }
  const uint64_t batch = batch_records(record_size, exact_size);
  const std::string_view label = fragment_label(fragment);

  std::optional<VerifiedStream> fragment_bytes;
  std::optional<VerifiedStream> sidecar_bytes;
  if (held_bucket == nullptr) {
    fragment_bytes.emplace(fragment.address);
    fragment_bytes->update(fragment.header);
  }
  if (sidecar && held_sidecar == nullptr) {
    sidecar_bytes.emplace(sidecar->address);
    sidecar_bytes->update(sidecar->header);
  }

  for (uint64_t x = 0; x < fragment.record_count; x += batch) {
    const uint64_t n = std::min<uint64_t>(fragment.record_count - x, batch);
    // Counts are 32 bits and sizes 32 bits, so these stay far below 2^64.
    const uint64_t start = fragment.header_size + x * record_size;
    Bytes body = KV_TRY(object_range(connector, held_bucket, charge, fragment.path, label, start,
                                     start + n * record_size, fragment.byte_size));
    Bytes exact_body;
    if (sidecar) {
      const uint64_t exact_start = kVectorStorageHeaderSize + x * exact_size;
      exact_body = KV_TRY(object_range(connector, held_sidecar, charge, sidecar->path, kSidecarLabel, exact_start,
                                       exact_start + n * exact_size, sidecar->object_len));
      if (sidecar_bytes) sidecar_bytes->update(exact_body);
    }
    if (fragment_bytes) fragment_bytes->update(body);
    const ByteView records = body.view();
    for (uint64_t i = 0; i < n; ++i) {
      // The table places of anchors a few records on: the reads have
      // pushed the table out of the cache.
      if (i + kLookAhead < n) map.prefetch(load_be<uint64_t>(records.data() + (i + kLookAhead) * record_size));
      std::optional<ByteView> exact;
      if (sidecar) exact = exact_body.view().subspan(i * exact_size, exact_size);
      KV_TRY(merge_record(spec, map, records.subspan(i * record_size, record_size), exact));
    }
  }

  if (fragment_bytes) {
    if (auto checked = fragment_bytes->finish(); !checked) {
      return std::unexpected(DatasetError::protocol(text::cat("compact fragment hash mismatch: path names ",
                                                              fragment.address.to_base32(), ", bytes hash to ",
                                                              checked.error().actual.to_base32())));
    }
  }
  if (sidecar_bytes && !sidecar_bytes->finish()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("rerank VS hash mismatch: path names ", sidecar->address.to_base32())));
  }
  return {};
}

// The merged Bucket's header for `count` records, to go in front of them in
// a buffer of `buffer_size` bytes: SpatialBucket::encode's checks in its
// order (the payload lengths were checked as records merged) and its header.
Result<std::vector<uint8_t>, SpatialBucketError> merged_bucket_header(const ChunkScanSpec& spec, uint64_t count,
                                                                      uint64_t buffer_size) {
  if (spec.record_size < kBucketAnchorSize) {
    return std::unexpected(SpatialBucketError::RecordSizeTooSmall{spec.record_size});
  }
  KV_TRY(bucket_header::check_modality_input(spec.modality));
  const uint64_t total = KV_TRY(SpatialBucket::encoded_len(spec.record_size, count, spec.compressor_hash.has_value()));
  if (buffer_size != total) panic("merged bucket buffer does not hold its records");
  std::vector<uint8_t> header;
  header.reserve(kSpatialBucketCompressedHeaderSize);
  bucket_header::write(header, spec.record_size, static_cast<uint32_t>(count), spec.modality, spec.index_hash,
                       spec.compressor_hash, BucketRecordMode::Inline);
  return header;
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

Result<void, DatasetError> merge_record(const ChunkScanSpec& spec, ChunkRecordMap& map, ByteView record,
                                        std::optional<ByteView> exact) {
  const uint64_t anchor = load_be<uint64_t>(record.data());
  if (spec.cursor && anchor <= *spec.cursor) return {};
  const ByteView vector = record.subspan(8);
  if (vector.size() != map.vector_size()) {
    return std::unexpected(DatasetError::protocol("encode merged bucket: ",
                                                  SpatialBucketError(SpatialBucketErrorSpec::VectorLengthMismatch{
                                                      map.size(), vector.size(), map.vector_size()})));
  }
  if (exact && exact->size() != map.exact_size()) {
    return std::unexpected(DatasetError::protocol(text::cat("encode merged rerank VS: exact vector of anchor ", anchor,
                                                            " is ", exact->size(), " bytes, expected ",
                                                            map.exact_size())));
  }
  // A full map drops the largest anchor; when that would be this one, it is
  // never inserted. Being larger than every held anchor, it equals none.
  if (map.size() >= spec.capacity && (map.empty() || anchor > map.largest())) {
    map.truncated = true;
    return {};
  }
  if (ChunkRecordMap::Entry* found = map.find(anchor)) {
    ChunkRecordMap::Entry& held = *found;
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
  ChunkRecordMap::Entry& added = map.insert(anchor, record);
  if (exact) map.set_exact(added, *exact);
  if (map.size() > spec.capacity) {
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

Result<ChunkScan, DatasetError> scan_chunk(const ChunkScanSpec& spec, const HeldObjects* held) {
  // Slots take at least an anchor; a shorter record_size fails the encode.
  const size_t record_size = std::max<size_t>(8, spec.record_size);
  const size_t header_room = spec.compressor_hash ? kSpatialBucketCompressedHeaderSize : kSpatialBucketHeaderSize;
  ChunkRecordMap map(record_size, spec.sidecar_record_size.value_or(0), header_room, spec.buffers);
  if (spec.fragments) {
    // The map keeps at most capacity + 1 records at once, which the
    // modality's bucket_max_bytes bounds, and sees no more than the
    // fragments declare. Reserved up front, the buffers are never copied
    // to grow.
    uint64_t declared = 0;
    for (const FragmentInput& fragment : *spec.fragments) declared += fragment.record_count;
    map.reserve(static_cast<size_t>(declared <= spec.capacity ? declared : spec.capacity + 1));
    for (size_t i = 0; i < spec.fragments->size(); ++i) {
      KV_TRY(scan_fragment(spec, (*spec.fragments)[i], map, held, i));
    }
  }
  ChunkScan out;
  if (map.empty()) return out;
  const std::vector<ChunkRecordMap::Kept> kept = map.in_order();

  std::vector<ByteView> rows;
  if (spec.sidecar_record_size) {
    rows.reserve(kept.size());
    for (const ChunkRecordMap::Kept& k : kept) {
      if (!k.entry.has_exact) {
        return std::unexpected(DatasetError::protocol(
            text::cat("rerank VS missing vector for anchor ", k.anchor, " at cell ", spec.cell.debug())));
      }
      rows.emplace_back(map.exact(k.entry));
    }
  }
  out.first_anchor = kept.front().anchor;
  out.last_anchor = kept.back().anchor;
  out.record_count = kept.size();
  out.is_last = !map.truncated;

  // The exact rows stay valid: reordering moves only the records.
  auto header = merged_bucket_header(spec, out.record_count, header_room + out.record_count * record_size);
  if (!header) return std::unexpected(DatasetError::protocol("encode merged bucket: ", std::move(header.error())));
  out.bucket = map.take_in_order(kept, *header);

  if (spec.sidecar_record_size) {
    auto sidecar = VectorStorage::encode(spec.modality, *spec.sidecar_record_size, rows);
    if (!sidecar) {
      return std::unexpected(DatasetError::protocol("encode merged rerank VS: ", std::move(sidecar.error())));
    }
    out.sidecar = std::move(*sidecar);
  }
  return out;
}

}  // namespace compact
}  // namespace kelvora
