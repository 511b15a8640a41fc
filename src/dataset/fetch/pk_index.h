// Anchor ("PK") index pages under pkindex/<address>, as the anchor-index
// builder writes them: big-endian, a u32 entry count, then fixed-size
// entries. A root entry is (first anchor of a leaf u64, leaf address 33
// bytes); a leaf entry is (anchor u64, vector-storage address 33 bytes,
// record position u32). Dataset::get_by_anchor reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::pk_index {

inline constexpr size_t kRootEntryLen = 41;
inline constexpr size_t kLeafEntryLen = 45;
// The largest dimension whose record of 4 x dim bytes fits 32 bits.
inline constexpr uint64_t kMaxDim = (uint64_t{1} << 30) - 1;
// The header before the first record of a vector-storage object.
inline constexpr uint64_t kVectorStorageHeaderLen = 128;

// At most this many entries on one leaf page.
inline constexpr size_t kLeafCapacity = 4096;

// "pkindex/{}" with the page's base32 address.
std::string object_key(const Multihash& page);

// A checked page: the count fits the bytes, every entry's address carries
// the BLAKE3 tag and a root's first anchors do not descend. Entries are read in place; bytes after the last
// entry are ignored.
class PkPage {
 public:
  enum class Kind { Root, Leaf };

  // Protocol "pk {root|leaf}: object is {} bytes, need at least 4 for the
  // entry count", "pk {}: header claims {} entries ({} bytes) but the object
  // is {} bytes — truncated or corrupt", "pk {} hash: {}" or, for a root
  // whose first anchors descend somewhere, "pk root: entries out of order:
  // entry {} has first anchor {}, below the {} of entry {}". Equal first
  // anchors are allowed (a run of one anchor may span leaves).
  static Result<PkPage, DatasetError> parse(Kind kind, ByteView bytes);

  uint32_t size() const { return count_; }
  uint64_t anchor(uint32_t i) const;
  Multihash address(uint32_t i) const;
  // Leaf pages only: the record's position in its vector-storage object.
  uint32_t position(uint32_t i) const;

  // Root: the entry whose leaf can hold `anchor` (the last one whose first
  // anchor is <= anchor), none below the first. Root pages only: parse
  // refuses a root out of order, while a leaf may be.
  std::optional<uint32_t> select_leaf(uint64_t anchor) const;
  // Leaf: the first entry holding `anchor` (in an unordered leaf too).
  std::optional<uint32_t> find(uint64_t anchor) const;

 private:
  PkPage(ByteView bytes, uint32_t count, size_t stride) : bytes_(bytes), count_(count), stride_(stride) {}
  const uint8_t* entry(uint32_t i) const { return bytes_.data() + 4 + size_t{i} * stride_; }
  ByteView bytes_;
  uint32_t count_;
  size_t stride_;
  // Entries in ascending anchor order: lookups search by halving.
  bool ascending_ = true;
};

// One record of the index: its anchor, the vector-storage object holding
// its exact vector and its position there.
struct LeafEntry {
  uint64_t anchor = 0;
  Multihash storage;
  uint32_t position = 0;
};

// Page bytes: a root over (first anchor, leaf address) pairs; a leaf over
// `entries`, taken in the order given.
Bytes encode_root(std::span<const std::pair<uint64_t, Multihash>> leaves);
Bytes encode_leaf(std::span<const LeafEntry> entries);

// The record's byte range [start, start + 4 x dim) at `position`; none when
// it does not fit 64 bits.
struct RecordRange {
  uint64_t start = 0;
  uint64_t end = 0;
};
std::optional<RecordRange> record_range(uint32_t position, uint32_t dim);

// Connector "range: {}" with the connector's invalid-range text.
DatasetError range_context(uint64_t start, uint64_t end);

}  // namespace kelvora::pk_index
