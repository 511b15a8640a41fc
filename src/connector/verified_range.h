// Verified range reads: byte ranges of a stored object proven against its
// address through the object's Bao outboard ("bao-outboard/" + base32 of the
// address), fetching only the outboard bytes on the paths to the wanted chunks
// and the data in whole 1024-byte chunks. An object without an outboard is
// read whole and compared with its address instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/bao.h"
#include "connector/connector.h"
#include "connector/object_read.h"

namespace kelvora {

// The first bytes of an outboard as a reader holds them.
class FetchedOutboard {
 public:
  enum class Kind { Whole, Prefix };

  // The complete outboard object.
  static FetchedOutboard whole(Bytes bytes) { return FetchedOutboard(Kind::Whole, std::move(bytes), 0); }
  // Its first bytes (at least the 8-byte header) and the subject length.
  static FetchedOutboard prefix(Bytes bytes, uint64_t subject_len) {
    return FetchedOutboard(Kind::Prefix, std::move(bytes), subject_len);
  }

  Kind kind() const { return kind_; }
  const Bytes& bytes() const { return bytes_; }
  // Prefix only.
  uint64_t subject_len() const { return subject_len_; }

 private:
  FetchedOutboard(Kind kind, Bytes bytes, uint64_t subject_len)
      : kind_(kind), bytes_(std::move(bytes)), subject_len_(subject_len) {}
  Kind kind_;
  Bytes bytes_;
  uint64_t subject_len_;
};

struct OutboardSegment {
  uint64_t offset;
  Bytes bytes;
};

// An outboard of `size` bytes of which only some segments are in hand. Reads
// never span two segments; reading a byte no segment holds fails.
class SparseOutboard final : public SeekableReader {
 public:
  // Segments are ordered by offset here.
  SparseOutboard(std::vector<OutboardSegment> segments, uint64_t size);

  Result<size_t, IoError> read(std::span<uint8_t> buf) override;
  Result<uint64_t, IoError> seek(SeekFrom to) override;
  void prefetch(uint64_t offset, uint64_t len) override;

  const std::vector<OutboardSegment>& segments() const { return segments_; }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  void rewind() { position_ = 0; }

 private:
  std::vector<OutboardSegment> segments_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// How a verified read fetches its data spans.
enum class DataFetchMode {
  // One span: one ranged get; several: one get_ranges. Outboard concurrently.
  Single,
  // One get_ranges of all spans. Outboard concurrently.
  Batched,
  // Outboard first; then one get per span, each verified before the next.
  Sequential,
};

namespace verified_range {

inline constexpr uint64_t kAlign = bao::kChunkLen;
// Gaps of at most this many bytes between planned outboard ranges are fetched.
inline constexpr uint64_t kCoalesceGap = 16384;
inline constexpr size_t kMaxOutboardRanges = 3;

// "bao-outboard/" followed by the base32 text of the subject's address.
std::string outboard_path(const Multihash& root);
// True for a key of that family. An object may be stored without an
// outboard; the verified reads then read it whole.
bool is_outboard_path(std::string_view path);

// ---- planning and assembling ----------------------------------------------------

// The aligned span of every range, in order: [start rounded down to 1024,
// min(n, end rounded up to 1024)). The first empty or out-of-bounds range fails.
Result<std::vector<ByteRange>, VerifiedReadError> validate_ranges(std::span<const ByteRange> ranges, uint64_t n);

// The outboard ranges beyond the first `held` bytes a decoder needs to verify
// every span: at most three, ascending. With `exact`, the needed nodes only,
// adjacent ones joined and none merged across a gap.
std::vector<ByteRange> plan_outboard_ranges(uint64_t n, std::span<const ByteRange> spans, uint64_t held,
                                            bool exact = false);

// Appends the outboard ranges of the parent nodes a decoder reads for chunks
// [lo, hi] inside the subtree of `count` chunks from chunk `first` whose first
// node sits at outboard offset `pos`.
void push_parent_ranges(uint64_t pos, uint64_t first, uint64_t count, uint64_t lo, uint64_t hi,
                        std::vector<ByteRange>& out);

// The last steps of planning, over the wanted ranges sorted and merged: drops
// what lies within `held`, joins gaps of at most 16 KiB, cuts down to three
// ranges, and takes the whole rest of an outboard of `outboard_len` bytes when
// two or three ranges cover at least half of it.
std::vector<ByteRange> coalesce_outboard_ranges(std::span<const ByteRange> merged, uint64_t held,
                                                uint64_t outboard_len);

// Judges the answer to the outboard header request [0, 8). nullopt: exactly 8
// bytes came back and the backend did not report the outboard's length.
Result<std::optional<FetchedOutboard>, VerifiedReadError> check_outboard_size(const GetResult& head);

// The subject length of a fetched outboard (a whole one must have its standard size).
Result<uint64_t, VerifiedReadError> check_outboard_len(const FetchedOutboard& fetched);

// A reported outboard length must be the standard size for an n-byte subject.
Result<void, VerifiedReadError> check_outboard_total(uint64_t n, std::optional<uint64_t> reported);

// The outboard in hand plus the buffers fetched for `plan`, as one sparse outboard.
Result<SparseOutboard, VerifiedReadError> assemble_outboard(const FetchedOutboard& prefix,
                                                            std::span<const Bytes> buffers, uint64_t n,
                                                            std::span<const ByteRange> plan);

// ---- verifying ------------------------------------------------------------------------

// The verified bytes [start, end) of an n-byte subject, from the aligned span
// of that range at `span_offset` and an outboard reader.
Result<Bytes, RangeVerificationError> verify_span(const Multihash& root, uint64_t n, SeekableReader& outboard,
                                                  uint64_t span_offset, ByteView span, uint64_t start, uint64_t end);

// verify_span for every requested range against its span buffer, in order.
Result<std::vector<Bytes>, VerifiedReadError> verify_spans(const Multihash& root, uint64_t n, SparseOutboard& outboard,
                                                           std::span<const ByteRange> ranges,
                                                           std::span<const ByteRange> spans,
                                                           std::span<const Bytes> buffers);

// verify_span over a whole outboard in memory, whose header gives n.
Result<Bytes, RangeVerificationError> verify_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                       ByteView span, uint64_t start, uint64_t end);
// The same over a span held as Bytes: the verified bytes are a slice of it,
// not a copy.
Result<Bytes, RangeVerificationError> verify_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                       const Bytes& span, uint64_t start, uint64_t end);

// The checks of verify_in_memory over a run of `span_len` bytes at
// `span_offset` whose chunks `data` serves (from one buffer or several),
// without copying them. `data` must be over the subject length the outboard's
// header gives.
Result<void, RangeVerificationError> check_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                     uint64_t span_len, SpanReader& data, uint64_t start,
                                                     uint64_t end);

// For a subject without outboard: the whole object must hash to `expected`;
// the ranges are then cut out of it without copying.
Result<std::vector<Bytes>, VerifiedReadError> whole_object_fallback(const Multihash& expected, const GetResult& whole,
                                                                    std::span<const ByteRange> ranges);
// The ranges cut out of `whole`, an object already checked against its
// address, without copying.
Result<std::vector<Bytes>, VerifiedReadError> cut_ranges(const Bytes& whole, std::span<const ByteRange> ranges);
// A failed whole read of a subject as the range reader reports it: the
// store's error, or a content mismatch.
VerifiedReadError whole_read_error(const ObjectReadError& error);

// ---- reading through a connector ---------------------------------------------------

// get_ranges of the plan on the outboard; an empty plan issues no request.
Result<std::vector<Bytes>, ConnectorError> fetch_outboard_ranges(Connector& connector, std::string_view outboard_path,
                                                                 std::span<const ByteRange> plan);

Result<std::vector<Bytes>, VerifiedReadError> get_verified_ranges_with(Connector& connector, std::string_view path,
                                                                       const Multihash& root,
                                                                       std::span<const ByteRange> ranges,
                                                                       DataFetchMode mode);

// Plans from `expected_len` without a separate header request. nullopt: the
// stored outboard describes another length.
Result<std::optional<std::vector<Bytes>>, VerifiedReadError> read_verified_with_len(Connector& connector,
                                                                                    std::string_view path,
                                                                                    const Multihash& root,
                                                                                    std::span<const ByteRange> ranges,
                                                                                    uint64_t expected_len);

Result<Bytes, VerifiedReadError> get_verified_range(Connector& connector, std::string_view path, const Multihash& root,
                                                    ByteRange range);

Result<std::vector<Bytes>, VerifiedReadError> get_verified_ranges(Connector& connector, std::string_view path,
                                                                  const Multihash& root,
                                                                  std::span<const ByteRange> ranges);

Result<std::vector<Bytes>, VerifiedReadError> read_verified(Connector& connector, std::string_view path,
                                                            const Multihash& root, std::span<const ByteRange> ranges,
                                                            uint64_t expected_len);

}  // namespace verified_range
}  // namespace kelvora
