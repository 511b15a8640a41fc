// The chunk scan of compaction: one output SpatialBucket (and its aligned
// rerank VS sidecar) built from every fragment of a cell, by ranged reads
// verified against the fragments' addresses. The bytes are a pure function
// of the scan's spec and the stored objects, so planning and the flush run
// the same scan and get the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/error.h"

namespace kelvora {

// A fragment's rerank VS sidecar, as planning read its header.
struct SidecarInput {
  std::string path;
  // The object's first 128 bytes.
  Bytes header;
  uint32_t record_size = 0;
  // Equal to the fragment's record_count.
  uint32_t record_count = 0;
  // The object's length as HEAD reported it.
  uint64_t object_len = 0;
  Multihash address;
};

// One fragment Bucket of a cell, as planning read its header.
struct FragmentInput {
  std::string path;
  // The Bucket's first header_size bytes.
  Bytes header;
  // 160, or 200 with a vector compressor.
  uint64_t header_size = 0;
  uint32_t record_size = 0;
  uint32_t record_count = 0;
  std::string modality;
  Multihash index_hash;
  std::optional<Multihash> compressor_hash;
  // The declared object length.
  uint64_t byte_size = 0;
  Multihash address;
  std::optional<SidecarInput> sidecar;
};

// Record buffers shared by chunk scans. A scan takes an idle buffer large
// enough instead of fresh memory, which the kernel must clear before handing
// it out, and a scan's Bucket bytes give their buffer back once the last
// holder drops them. At most one buffer waits idle; it is freed with the
// last spec that shares this.
class ScanBuffers {
 public:
  // The one every live spec shares, or a new one when none is live.
  static std::shared_ptr<ScanBuffers> shared();

  // An idle buffer of at least `bytes` bytes and its size, or null.
  std::pair<std::shared_ptr<uint8_t>, size_t> take(size_t bytes);
  void give(std::shared_ptr<uint8_t> buffer, size_t bytes);

 private:
  std::mutex mutex_;
  std::shared_ptr<uint8_t> idle_;
  size_t idle_bytes_ = 0;
};

struct ChunkScanSpec {
  // The last anchor of the previous chunk; records at or below it are skipped.
  std::optional<uint64_t> cursor;
  std::string modality;
  SpatialKey cell;
  // Present exactly when some fragment has a sidecar: every output record
  // then needs an exact vector.
  std::optional<uint32_t> sidecar_record_size;
  ConnectorHandle connector;
  std::shared_ptr<const std::vector<FragmentInput>> fragments;
  // Most records in one output Bucket.
  uint64_t capacity = 0;
  uint32_t record_size = 0;
  std::optional<Multihash> compressor_hash;
  Multihash index_hash;
  // Unset: every scan takes fresh memory.
  std::shared_ptr<ScanBuffers> buffers;
};

// The records of one scan by anchor: at most `capacity` smallest distinct
// anchors above the cursor, and whether a larger one was dropped. Records
// (anchor and vector, as stored) live in fixed-size slots of one buffer
// behind room for the output's header, and exact vectors in slots of a
// second; a dropped record's slots are reused. A scan so allocates in
// proportion to what it keeps, not to what it reads, and the kept records
// become the output Bucket in place.
//
// Anchors find their entries through a flat table (linear probing, keys mixed
// with the process's secret seed) and are sorted once, when the records are
// taken out. Only a full map needs its largest anchor: from the first time it
// is asked for, the held anchors are kept as a max-heap.
class ChunkRecordMap {
 public:
  struct Entry {
    uint32_t slot = 0;
    bool has_exact = false;
  };
  struct Kept {
    uint64_t anchor = 0;
    Entry entry;
  };

  // `record_size` is at least 8 (the anchor).
  ChunkRecordMap(size_t record_size, size_t exact_size, size_t header_room,
                 std::shared_ptr<ScanBuffers> buffers = nullptr)
      : record_size_(record_size), exact_size_(exact_size), header_room_(header_room), buffers_(std::move(buffers)) {}
  ChunkRecordMap(const ChunkRecordMap&) = delete;
  ChunkRecordMap& operator=(const ChunkRecordMap&) = delete;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool truncated = false;

  // Starts loading where `anchor` would be looked up.
  void prefetch(uint64_t anchor) const;
  // The entry of `anchor`, or null; valid until the map next changes.
  Entry* find(uint64_t anchor);
  // The largest anchor held; the map is not empty.
  uint64_t largest();
  // Holds `anchor`, which the map does not hold yet, with a copy of
  // `record` (record_size bytes) in a slot of its own.
  Entry& insert(uint64_t anchor, ByteView record);
  // Drops the record with the largest anchor, freeing its slot.
  void drop_last();

  ByteView record(const Entry& e) const {
    return ByteView(records_buf_.get() + header_room_ + size_t{e.slot} * record_size_, record_size_);
  }
  ByteView vector(const Entry& e) const { return record(e).subspan(8); }
  ByteView exact(const Entry& e) const { return ByteView(exacts_).subspan(e.slot * exact_size_, exact_size_); }
  size_t vector_size() const { return record_size_ - 8; }
  size_t exact_size() const { return exact_size_; }

  // Room for `slots` records before the buffers grow again.
  void reserve(size_t slots);
  // Copies `exact` into the entry's slot.
  void set_exact(Entry& e, ByteView exact);
  // The records held, by ascending anchor.
  std::vector<Kept> in_order() const;
  // Moves the records into the order of `order` (in_order's answer) right
  // behind the header room, copies `header` (header_room bytes) into it, and
  // hands over the buffer: the header, then every kept record. Exact vectors
  // stay where they are. The map is left empty.
  Bytes take_in_order(std::span<const Kept> order, ByteView header);

 private:
  // An anchor's place in the table; kEmpty as its slot marks a free place.
  struct Place {
    uint64_t anchor = 0;
    Entry entry{kEmpty, false};
  };
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

  uint8_t* slot_data(uint32_t slot) { return records_buf_.get() + header_room_ + size_t{slot} * record_size_; }
  // Starts loading a slot's record into the cache.
  void prefetch_slot(uint32_t slot) const;
  // A slot holding `record`.
  uint32_t store(ByteView record);
  // Room for `slots` slots behind the header room; kept slots move along.
  void grow_to(size_t slots);
  size_t home_of(uint64_t anchor) const;
  // The place holding `anchor`, or kNowhere.
  size_t place_of(uint64_t anchor) const;
  static constexpr size_t kNowhere = std::numeric_limits<size_t>::max();
  // The table with room for `count` anchors at half load.
  void table_for(size_t count);
  void erase_place(size_t at);

  size_t record_size_;
  size_t exact_size_;
  size_t header_room_;
  std::shared_ptr<ScanBuffers> buffers_;
  std::vector<Place> table_;
  size_t count_ = 0;
  // Every anchor held; a max-heap once `heaped_`.
  std::vector<uint64_t> anchors_;
  bool heaped_ = false;
  // Uninitialised until a slot is stored; room for slot_room_ slots, in
  // records_bytes_ bytes.
  std::shared_ptr<uint8_t> records_buf_;
  size_t records_bytes_ = 0;
  size_t slot_room_ = 0;
  std::vector<uint8_t> exacts_;
  uint32_t slots_ = 0;
  std::vector<uint32_t> free_;
};

struct ChunkScan {
  std::optional<uint64_t> first_anchor;
  std::optional<uint64_t> last_anchor;
  // Empty when no record was kept.
  Bytes bucket;
  std::optional<std::vector<uint8_t>> sidecar;
  uint64_t record_count = 0;
  // No record of the cell lies beyond this chunk.
  bool is_last = true;
};

namespace compact {

// The bytes [start, end) of the object at `path`, whose length must still
// be `expected_len` when the connector reports one. Every error text begins
// with `label`.
Result<Bytes, DatasetError> read_range_exact(Connector& connector, std::string_view path, std::string_view label,
                                             uint64_t start, uint64_t end, uint64_t expected_len);

// Adds one record (its big-endian anchor, then its vector) to `map`: drops
// it at or below the cursor, merges it with an equal anchor (whose vectors
// must agree), keeps only the `capacity` smallest anchors.
// Kept bytes are copied, so the map never holds a read buffer alive. A
// vector or exact vector of another length than the map's slots is refused
// as the encoders would refuse it.
Result<void, DatasetError> merge_record(const ChunkScanSpec& spec, ChunkRecordMap& map, ByteView record,
                                        std::optional<ByteView> exact);

// Admits a read of the given length, or refuses it.
using ReadCharge = std::function<Result<void, ConnectorError>(uint64_t bytes)>;

// The whole object at a path, `length` bytes long, read in one GET that no
// budget admits; null when it is not to be held or the store's answer is not
// exactly `length` bytes.
using WholeRead = std::function<std::optional<Bytes>(std::string_view path, uint64_t length)>;

// Whole objects of a cell's fragments, each read once and checked against its
// address, one per fragment in the scan's fragment order; an empty Bytes is an
// object not held. A scan takes its ranges from them instead of the store and
// has `charge` admit each as the read it stands for.
struct HeldObjects {
  std::vector<Bytes> buckets;
  std::vector<Bytes> sidecars;
  ReadCharge charge;
};

// Reads and verifies every fragment `spec` names and encodes the chunk. Fails
// whole: nothing from an object is returned before its hash is checked. With
// `held`, the objects held are neither read nor hashed again.
Result<ChunkScan, DatasetError> scan_chunk(const ChunkScanSpec& spec, const HeldObjects* held = nullptr);

// Charges `charge` with every ranged read scan_chunk makes of `spec`'s
// fragments, in the same order, without reading: for a chunk whose bytes an
// earlier scan kept. A refused charge fails as that read would.
Result<void, DatasetError> charge_scan_reads(const ChunkScanSpec& spec, const ReadCharge& charge);

}  // namespace compact
}  // namespace kelvora
