/*
 * Reads byte ranges of stored objects and checks them against the object's address with its Bao
 * outboard. Each range is widened to a chunk-aligned span, the tree nodes covering it are planned
 * and fetched, and a SparseOutboard presents them to the decoder as if the outboard were whole. If
 * no outboard exists, the whole object is read and checked instead. get_verified_ranges_with first
 * learns the length from the outboard's header; read_verified_with_len starts from the caller's
 * length to save a round trip, and read_verified turns to the former when the two lengths differ.
 */
#include "connector/verified_range.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <utility>

#include "connector/object_read.h"
#include "core/debug.h"
#include "core/endian.h"
#include "core/panic.h"
#include "core/runtime.h"

namespace kelvora::verified_range {

namespace {

// Largest range end whose aligned span end is representable.
constexpr uint64_t kMaxRangeEnd = std::numeric_limits<uint64_t>::max() - (kAlign - 1);

// Writers must store outboards under this same prefix, or readers find none and fall back to
// whole-object reads.
constexpr std::string_view kOutboardPrefix = "bao-outboard/";
constexpr const char* kMissingHeader = "outboard is missing its 8-byte length header";

std::unexpected<VerifiedReadError> fail(VerifiedReadError e) { return std::unexpected(std::move(e)); }

IoError io(IoError::Kind kind, std::string message) { return IoError{kind, std::move(message)}; }

std::unexpected<VerifiedReadError> fail_io(IoError::Kind kind, std::string message) {
  return fail(VerifiedReadError(RangeVerificationError::verification(io(kind, std::move(message)))));
}

std::unexpected<VerifiedReadError> missing_header() { return fail_io(IoError::Kind::UnexpectedEof, kMissingHeader); }

IoError nonstandard_size(uint64_t n, uint64_t actual) {
  return io(IoError::Kind::InvalidData, "outboard for a " + std::to_string(n) + "-byte subject is " +
                                            std::to_string(actual) + " bytes; standard Bao requires " +
                                            std::to_string(bao::outboard_size(n)));
}

// Reserves room for `count` elements; the reason when that cannot be done.
template <class T>
std::optional<std::string> try_reserve(std::vector<T>& v, uint64_t count) {
  // Checked before the cast to size_t, and because reserve would otherwise throw length_error,
  // which the handler below does not catch.
  if (count > v.max_size()) return "capacity overflow";
  try {
    v.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return "memory allocation failed";
  }
  return std::nullopt;
}

// The mask works because kAlign is a power of two. With 1024, 1500 becomes 1024.
uint64_t align_down(uint64_t x) { return x & ~(kAlign - 1); }
// Only for x <= kMaxRangeEnd.
uint64_t align_up(uint64_t x) { return (x + kAlign - 1) & ~(kAlign - 1); }

// Callers must have checked that at least bao::kHeaderLen bytes are there; the load itself does
// not look at the size.
uint64_t header_len(ByteView bytes) { return load_le<uint64_t>(bytes.data()); }

// Runs both fetches and answers both results. With a current runtime and
// `concurrent`, `remote` runs as a task of it while `local` runs here; the
// task is always joined before returning.
template <class Local, class Remote>
auto run_both(Local& local, Remote& remote, bool concurrent)
    -> std::pair<std::invoke_result_t<Local&>, std::invoke_result_t<Remote&>> {
  using L = std::invoke_result_t<Local&>;
  using R = std::invoke_result_t<Remote&>;
  // One after the other, with `remote` first. Both run even when the first answers an error, so
  // callers can decide which error counts.
  if (!concurrent || Runtime::current() == nullptr) {
    R r = remote();
    L l = local();
    return {std::move(l), std::move(r)};
  }
  // The task refers to `remote` in the caller's frame, so it must finish before run_both returns.
  JoinHandle<R> handle = spawn([&remote]() -> R { return remote(); });
  // Covers local() leaving by an exception: the task is still joined before the objects it uses go
  // away.
  struct JoinOnExit {
    JoinHandle<R>& h;
    ~JoinOnExit() {
      if (h.valid()) (void)h.try_join();
    }
  } guard{handle};
  L l = local();
  R r = handle.join();
  return {std::move(l), std::move(r)};
}

// No outboard: the whole object, checked against its address.
Result<std::vector<Bytes>, VerifiedReadError> read_whole(Connector& connector, std::string_view path,
                                                         const Multihash& root, std::span<const ByteRange> ranges) {
  auto whole = object_read::get(connector, path, root, "verified range subject");
  if (!whole) return fail(whole_read_error(whole.error()));
  return cut_ranges(*whole, ranges);
}

}  // namespace

std::string outboard_path(const Multihash& root) { return std::string(kOutboardPrefix) + root.to_base32(); }

bool is_outboard_path(std::string_view path) { return path.starts_with(kOutboardPrefix); }

// ---- planning and assembling ----------------------------------------------------

Result<std::vector<ByteRange>, VerifiedReadError> validate_ranges(std::span<const ByteRange> ranges, uint64_t n) {
  // The result has one span per range in the same order, neither merged nor sorted, because later
  // steps pair them by index. With 1024-byte chunks and n = 5000, 1500..2500 becomes 1024..3072,
  // and 4500..4800 becomes 4096..5000, cut off at the object's end.
  std::vector<ByteRange> spans;
  if (auto why = try_reserve(spans, ranges.size()))
    return fail_io(IoError::Kind::Other, "reserve aligned ranges: " + *why);
  // Ends past kMaxRangeEnd would wrap in align_up, so they are refused even if n is larger.
  uint64_t limit = std::min(n, kMaxRangeEnd);
  for (const ByteRange& r : ranges) {
    if (r.start >= r.end) return fail(RangeVerificationError::invalid_range(r.start, r.end));
    if (r.end > limit) return fail(RangeVerificationError::range_out_of_bounds(r, n));
    spans.push_back(ByteRange{align_down(r.start), std::min(n, align_up(r.end))});
  }
  return spans;
}

void push_parent_ranges(uint64_t pos, uint64_t first, uint64_t count, uint64_t lo, uint64_t hi,
                        std::vector<ByteRange>& out) {
  // Recursion follows left subtrees only, which halve: depth stays below 64.
  while (first <= hi && count >= 2) {
    // The subtree ends before the wanted chunks; one that starts after them is stopped by the loop
    // condition.
    if (lo >= first + count) return;
    // The subtree is wanted completely. Its count - 1 parents are contiguous, so one range covers
    // them.
    if (lo <= first && first + count - 1 <= hi) {
      out.push_back(ByteRange{pos, pos + bao::kParentLen * (count - 1)});
      return;
    }
    out.push_back(ByteRange{pos, pos + bao::kParentLen});
    uint64_t left = bao::left_chunks(count);
    push_parent_ranges(pos + bao::kParentLen, first, left, lo, hi, out);
    // Skips this node and the left - 1 parents of its left subtree, which together make `left`
    // parents; the loop then carries on with the right subtree.
    pos += bao::kParentLen * left;
    first += left;
    count -= left;
  }
}

// Trades extra bytes for fewer requests. `merged` must be sorted and disjoint; the first `held`
// bytes are already in hand and are cut off. Small gaps are bridged first, then the number of
// ranges is capped, and last the whole remainder may be taken as one range.
std::vector<ByteRange> coalesce_outboard_ranges(std::span<const ByteRange> merged, uint64_t held,
                                                uint64_t outboard_len) {
  if (held >= outboard_len) return {};
  std::vector<ByteRange> kept;
  for (const ByteRange& r : merged) {
    if (r.end <= held) continue;
    uint64_t start = std::max(r.start, held);
    // The first test also keeps the subtraction from wrapping when the ranges touch or overlap.
    if (!kept.empty() && (start <= kept.back().end || start - kept.back().end <= kCoalesceGap)) {
      kept.back().end = std::max(kept.back().end, r.end);
    } else {
      kept.push_back(ByteRange{start, r.end});
    }
  }
  // Each pass closes the smallest remaining gap, the first one on a tie, and removes one range, so
  // the cap is reached at the least cost in unneeded bytes per step.
  while (kept.size() > kMaxOutboardRanges) {
    size_t best = 0;
    uint64_t best_gap = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
      uint64_t gap = kept[i + 1].start - kept[i].end;
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
      }
    }
    kept[best].end = kept[best + 1].end;
    kept.erase(kept.begin() + static_cast<ptrdiff_t>(best) + 1);
  }
  if (kept.size() >= 2) {
    uint64_t total = 0;
    for (const ByteRange& r : kept) total += r.end - r.start;
    // When several ranges make up at least half of what is missing, one request for all of it
    // replaces them. With 1000 bytes missing, 500 wanted bytes switch to the single range and 499
    // do not.
    if (2 * total >= outboard_len - held) return {ByteRange{held, outboard_len}};
  }
  return kept;
}

// Answers the outboard ranges beyond the first `held` bytes that are needed to verify `spans` of
// an n-byte object, sorted and disjoint. With `exact` only needed bytes are listed; otherwise
// coalesce_outboard_ranges may add some to save requests. Callers pass cheap_requests() for
// `exact`.
std::vector<ByteRange> plan_outboard_ranges(uint64_t n, std::span<const ByteRange> spans, uint64_t held, bool exact) {
  uint64_t outboard_len = bao::outboard_size(n);
  if (held >= outboard_len) return {};

  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // inclusive chunk intervals
  chunks.reserve(spans.size());
  for (const ByteRange& s : spans) {
    // Turns a half-open byte span into inclusive chunk numbers: with 1024-byte chunks, 1024..3072
    // is chunks 1 to 2. Empty spans are dropped because end - 1 would fall before their start.
    if (s.start < s.end) chunks.emplace_back(s.start / kAlign, (s.end - 1) / kAlign);
  }
  std::sort(chunks.begin(), chunks.end());
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  for (const auto& c : chunks) {
    // The + 1 also joins neighbouring intervals, so that a subtree covered by two of them together
    // is seen as completely wanted.
    if (!intervals.empty() && c.first <= intervals.back().second + 1) {
      intervals.back().second = std::max(intervals.back().second, c.second);
    } else {
      intervals.push_back(c);
    }
  }

  // The header is listed too, for the case that nothing is held yet; when it is, the `held` cut
  // below takes it off again.
  std::vector<ByteRange> wanted{ByteRange{0, bao::kHeaderLen}};
  uint64_t count = bao::chunk_count(n);
  for (const auto& [lo, hi] : intervals) push_parent_ranges(bao::kHeaderLen, 0, count, lo, hi, wanted);
  // Separate intervals share parents near the root, so the list can hold duplicates and be out of
  // order until it is sorted and merged.
  std::sort(wanted.begin(), wanted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : wanted) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  if (!exact) return coalesce_outboard_ranges(merged, held, outboard_len);
  std::vector<ByteRange> kept;
  for (const ByteRange& r : merged) {
    if (r.end > held) kept.push_back(ByteRange{std::max(r.start, held), r.end});
  }
  return kept;
}

// Judges the answer to a request for the header. An empty optional means that only the header came
// and the total size was not reported, so the caller must fetch the whole outboard to check its
// length.
Result<std::optional<FetchedOutboard>, VerifiedReadError> check_outboard_size(const GetResult& head) {
  const Bytes& bytes = head.bytes;
  if (bytes.size() < bao::kHeaderLen) return missing_header();
  uint64_t n = header_len(bytes);
  uint64_t expected = bao::outboard_size(n);
  if (head.size && *head.size != expected) {
    return fail(VerifiedReadError(RangeVerificationError::verification(nonstandard_size(n, *head.size))));
  }
  // Must come before the header-only test: the outboard of a one-chunk object has no parents, so
  // its header alone is the complete outboard.
  if (bytes.size() == expected) return FetchedOutboard::whole(bytes);
  if (bytes.size() == bao::kHeaderLen) {
    if (!head.size) return std::optional<FetchedOutboard>();
    return FetchedOutboard::prefix(bytes, n);
  }
  return fail_io(IoError::Kind::InvalidData, "outboard header GET returned " + std::to_string(bytes.size()) +
                                                 " bytes; expected " + std::to_string(bao::kHeaderLen));
}

Result<uint64_t, VerifiedReadError> check_outboard_len(const FetchedOutboard& fetched) {
  // A prefix had its total size checked before it was built. A whole outboard may come from a
  // second request, so its header and size are checked here.
  if (fetched.kind() == FetchedOutboard::Kind::Prefix) return fetched.subject_len();
  const Bytes& bytes = fetched.bytes();
  if (bytes.size() < bao::kHeaderLen) return missing_header();
  uint64_t n = header_len(bytes);
  if (bytes.size() != bao::outboard_size(n)) {
    return fail(VerifiedReadError(RangeVerificationError::verification(nonstandard_size(n, bytes.size()))));
  }
  return n;
}

Result<void, VerifiedReadError> check_outboard_total(uint64_t n, std::optional<uint64_t> reported) {
  // An unreported size passes; the caller then has to establish the length in another way.
  if (!reported || *reported == bao::outboard_size(n)) return {};
  return fail(VerifiedReadError(RangeVerificationError::verification(nonstandard_size(n, *reported))));
}

// Lays the fetched buffers over the outboard's address space, with buffers[i] belonging to plan[i]
// and the bytes in hand at offset 0. For a whole outboard the plan is empty and that first segment
// is all there is.
Result<SparseOutboard, VerifiedReadError> assemble_outboard(const FetchedOutboard& prefix,
                                                            std::span<const Bytes> buffers, uint64_t n,
                                                            std::span<const ByteRange> plan) {
  if (buffers.size() != plan.size()) {
    return fail(
        VerifiedReadError(ConnectorError::backend("outboard multi-range returned " + std::to_string(buffers.size()) +
                                                  " chunks for " + std::to_string(plan.size()) + " ranges")));
  }
  std::vector<OutboardSegment> segments;
  segments.reserve(plan.size() + 1);
  segments.push_back(OutboardSegment{0, prefix.bytes()});
  for (size_t i = 0; i < plan.size(); ++i) {
    const ByteRange& r = plan[i];
    // A short buffer is refused here, naming its range, before it could show up as a hole during
    // decoding.
    if (!r.is_valid() || buffers[i].size() != r.len()) {
      return fail_io(IoError::Kind::UnexpectedEof,
                     "outboard range " + debug_string(r) + " returned " + std::to_string(buffers[i].size()) + " bytes");
    }
    segments.push_back(OutboardSegment{r.start, buffers[i]});
  }
  return SparseOutboard(std::move(segments), bao::outboard_size(n));
}

// ---- verifying ------------------------------------------------------------------------

namespace {

// The range is not empty, lies within the n-byte subject, and `span` at
// `span_offset` is exactly its aligned span.
Result<void, RangeVerificationError> check_span_shape(uint64_t n, uint64_t span_offset, uint64_t span_len,
                                                      uint64_t start, uint64_t end) {
  if (start >= end) return std::unexpected(RangeVerificationError::invalid_range(start, end));
  if (end > n || end > kMaxRangeEnd) {
    return std::unexpected(RangeVerificationError::range_out_of_bounds(ByteRange{start, end}, n));
  }
  uint64_t expected_start = align_down(start);
  uint64_t expected_end = std::min(n, align_up(end));
  // Saturates instead of wrapping, so that a huge offset cannot appear to end at the expected
  // place.
  uint64_t actual_end =
      span_offset + std::min<uint64_t>(span_len, std::numeric_limits<uint64_t>::max() - span_offset);
  // This also catches short data. For 1500..2500 of a 5000-byte object the span must be
  // 1024..3072; 2000 bytes from 1024 end at 3024 and are refused.
  if (span_offset != expected_start || actual_end != expected_end) {
    return std::unexpected(
        RangeVerificationError::data_span_mismatch(expected_start, expected_end, span_offset, actual_end));
  }
  return {};
}

// The subject length of a whole outboard in memory, once its size agrees.
Result<uint64_t, RangeVerificationError> in_memory_length(ByteView outboard) {
  if (outboard.size() < bao::kHeaderLen) {
    return std::unexpected(RangeVerificationError::verification(io(IoError::Kind::UnexpectedEof, kMissingHeader)));
  }
  uint64_t n = header_len(outboard);
  if (outboard.size() != bao::outboard_size(n)) {
    return std::unexpected(RangeVerificationError::verification(nonstandard_size(n, outboard.size())));
  }
  return n;
}

}  // namespace

// Checks the span's shape first, which makes end - start positive and bounds the reservation below
// by the bytes really in hand. The decoder then checks the span against the root through
// `outboard` and fills `out` with just start..end.
Result<Bytes, RangeVerificationError> verify_span(const Multihash& root, uint64_t n, SeekableReader& outboard,
                                                  uint64_t span_offset, ByteView span, uint64_t start, uint64_t end) {
  KV_TRY(check_span_shape(n, span_offset, span.size(), start, end));
  uint64_t wanted = end - start;  // at most the span's length
  std::vector<uint8_t> out;
  if (auto why = try_reserve(out, wanted)) {
    return std::unexpected(
        RangeVerificationError::verification(io(IoError::Kind::Other, "reserve verified range: " + *why)));
  }
  // The reader places `span` at its offset within the n-byte object, so the decoder can work with
  // object positions.
  SpanReader data(span, n, span_offset);
  auto decoded = bao::decode_range(root.digest(), outboard, data, start, end, out);
  if (!decoded) return std::unexpected(RangeVerificationError::verification(std::move(decoded).error()));
  // A decode that ends early is an error, so that callers get either the full range or nothing.
  if (out.size() < wanted) {
    return std::unexpected(RangeVerificationError::verification(
        io(IoError::Kind::UnexpectedEof,
           "verified " + std::to_string(out.size()) + " bytes for a " + std::to_string(wanted) + "-byte request")));
  }
  return Bytes(std::move(out));
}

Result<std::vector<Bytes>, VerifiedReadError> verify_spans(const Multihash& root, uint64_t n, SparseOutboard& outboard,
                                                           std::span<const ByteRange> ranges,
                                                           std::span<const ByteRange> spans,
                                                           std::span<const Bytes> buffers) {
  // A wrong number of buffers is the connector's doing and is reported as an error. A wrong number
  // of spans can only come from the calling code, and panics.
  if (buffers.size() != ranges.size()) {
    return fail(
        VerifiedReadError(ConnectorError::backend("verified multi-range returned " + std::to_string(buffers.size()) +
                                                  " chunks for " + std::to_string(ranges.size()) + " ranges")));
  }
  if (spans.size() != ranges.size()) panic("verify_spans: one aligned span per range expected");
  std::vector<Bytes> out;
  if (auto why = try_reserve(out, ranges.size())) {
    return fail_io(IoError::Kind::Other, "reserve verified multi-range: " + *why);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // All ranges share one reader, and decoding the previous range has moved its position.
    outboard.rewind();
    Bytes verified = KV_TRY(verify_span(root, n, outboard, spans[i].start, buffers[i], ranges[i].start, ranges[i].end));
    out.push_back(std::move(verified));
  }
  return out;
}

Result<Bytes, RangeVerificationError> verify_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                       ByteView span, uint64_t start, uint64_t end) {
  const uint64_t n = KV_TRY(in_memory_length(outboard));
  SliceReader reader(outboard);
  return verify_span(root, n, reader, span_offset, span, start, end);
}

// Differs from the ByteView overload in the result: the span is only checked, and the answer is a
// slice of `span` itself instead of decoded output.
Result<Bytes, RangeVerificationError> verify_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                       const Bytes& span, uint64_t start, uint64_t end) {
  const uint64_t n = KV_TRY(in_memory_length(outboard));
  SpanReader data(span.view(), n, span_offset);
  KV_TRY(check_in_memory(root, outboard, span_offset, span.size(), data, start, end));
  // The shape check puts [start, end) inside the span.
  return span.slice(start - span_offset, end - span_offset);
}

// Checks without collecting output. `data` supplies the bytes, while span_offset and span_len
// state which part of the object it holds, so they must describe that same reader.
Result<void, RangeVerificationError> check_in_memory(const Multihash& root, ByteView outboard, uint64_t span_offset,
                                                     uint64_t span_len, SpanReader& data, uint64_t start,
                                                     uint64_t end) {
  const uint64_t n = KV_TRY(in_memory_length(outboard));
  KV_TRY(check_span_shape(n, span_offset, span_len, start, end));
  SliceReader reader(outboard);
  auto checked = bao::check_range(root.digest(), reader, data, start, end);
  if (!checked) return std::unexpected(RangeVerificationError::verification(std::move(checked).error()));
  return {};
}

// The address covers the object as a whole, so it is checked before any range is cut.
Result<std::vector<Bytes>, VerifiedReadError> whole_object_fallback(const Multihash& expected, const GetResult& whole,
                                                                    std::span<const ByteRange> ranges) {
  if (auto checked = check_address(whole, expected); !checked) {
    return fail(VerifiedReadError::content_mismatch(expected, checked.error().actual));
  }
  return cut_ranges(whole.bytes, ranges);
}

// Only cuts: the caller must already have checked `whole` against its address. One empty or
// out-of-bounds range fails the entire call, and the results keep the order of `ranges`.
Result<std::vector<Bytes>, VerifiedReadError> cut_ranges(const Bytes& whole, std::span<const ByteRange> ranges) {
  std::vector<Bytes> out;
  if (auto why = try_reserve(out, ranges.size())) {
    return fail_io(IoError::Kind::Other, "reserve verified range results: " + *why);
  }
  uint64_t len = whole.size();
  for (const ByteRange& r : ranges) {
    if (r.start >= r.end) return fail(RangeVerificationError::invalid_range(r.start, r.end));
    if (r.end > len) return fail(RangeVerificationError::range_out_of_bounds(r, len));
    out.push_back(whole.slice(r.start, r.end));
  }
  return out;
}

// An ObjectReadError without a connector error is a mismatch, so mismatch() can be used without a
// test.
VerifiedReadError whole_read_error(const ObjectReadError& error) {
  if (const ConnectorError* e = error.connector()) return VerifiedReadError(*e);
  return VerifiedReadError::content_mismatch(error.mismatch()->expected, error.mismatch()->actual);
}

// ---- reading through a connector ---------------------------------------------------

Result<std::vector<Bytes>, ConnectorError> fetch_outboard_ranges(Connector& connector, std::string_view outboard_path,
                                                                 std::span<const ByteRange> plan) {
  // Nothing is missing, as when the whole outboard came with the first request, so no request is
  // made.
  if (plan.empty()) return std::vector<Bytes>();
  return connector.get_ranges(outboard_path, plan);
}

// The object's length is unknown at first, so the header is fetched alone: ranges can be validated
// and nodes planned only once n is read from it. The data is requested after that, which costs a
// round trip that read_verified_with_len avoids.
Result<std::vector<Bytes>, VerifiedReadError> get_verified_ranges_with(Connector& connector, std::string_view path,
                                                                       const Multihash& root,
                                                                       std::span<const ByteRange> ranges,
                                                                       DataFetchMode mode) {
  const std::string ob_path = outboard_path(root);
  const ByteRange header{0, bao::kHeaderLen};

  std::optional<FetchedOutboard> in_hand;
  auto head = connector.get(ob_path, header);
  if (!head) {
    const ConnectorError& e = head.error();
    // Objects may be stored without an outboard; that is no failure, only a dearer read.
    if (e.is_not_found()) return read_whole(connector, path, root, ranges);
    const auto* oob = e.get<ConnectorError::RangeOutOfBounds>();
    // The connector refused 0..8 because the outboard is shorter than its header. The test on
    // `requested` makes sure that the error is about this request.
    if (oob != nullptr && oob->requested == header && oob->object_len < bao::kHeaderLen) return missing_header();
    return fail(VerifiedReadError(e));
  }
  auto checked = KV_TRY(check_outboard_size(*head));
  if (checked) {
    in_hand = std::move(*checked);
  } else {
    // 8 bytes of an outboard of unreported length: take it whole.
    auto whole = connector.get(ob_path, std::nullopt);
    if (!whole) {
      // The outboard can disappear between the two requests; it is then treated as absent, as
      // above.
      if (whole.error().is_not_found()) return read_whole(connector, path, root, ranges);
      return fail(VerifiedReadError(std::move(whole).error()));
    }
    in_hand = FetchedOutboard::whole(std::move(whole->bytes));
  }

  uint64_t n = KV_TRY(check_outboard_len(*in_hand));
  std::vector<ByteRange> spans = KV_TRY(validate_ranges(ranges, n));
  std::vector<ByteRange> plan;
  const bool cheap = connector.cheap_requests();
  // A whole outboard leaves the plan empty, so nothing more of it is fetched.
  if (in_hand->kind() == FetchedOutboard::Kind::Prefix) {
    plan = plan_outboard_ranges(n, spans, in_hand->bytes().size(), cheap);
  }

  auto fetch_outboard = [&]() -> Result<SparseOutboard, VerifiedReadError> {
    auto buffers = fetch_outboard_ranges(connector, ob_path, plan);
    if (!buffers) return fail(VerifiedReadError(std::move(buffers).error()));
    return assemble_outboard(*in_hand, *buffers, n, plan);
  };

  // Fetches the outboard first, then gets and verifies one span at a time. A bad span stops the
  // later requests, and just one fetched span is waiting to be verified at a time.
  if (mode == DataFetchMode::Sequential) {
    SparseOutboard sparse = KV_TRY(fetch_outboard());
    std::vector<Bytes> out;
    if (auto why = try_reserve(out, ranges.size())) {
      return fail_io(IoError::Kind::Other, "reserve sequential verified ranges: " + *why);
    }
    for (size_t i = 0; i < spans.size(); ++i) {
      auto got = connector.get(path, spans[i]);
      if (!got) return fail(VerifiedReadError(std::move(got).error()));
      sparse.rewind();
      Bytes verified = KV_TRY(verify_span(root, n, sparse, spans[i].start, got->bytes, ranges[i].start, ranges[i].end));
      out.push_back(std::move(verified));
    }
    return out;
  }

  auto fetch_data = [&]() -> Result<std::vector<Bytes>, ConnectorError> {
    // A lone span goes through a plain get instead of a multi-range request.
    if (mode == DataFetchMode::Single && spans.size() == 1) {
      GetResult got = KV_TRY(connector.get(path, spans.front()));
      std::vector<Bytes> one;
      one.push_back(std::move(got.bytes));
      return one;
    }
    return connector.get_ranges(path, spans);
  };
  // Running both at once pays off only if the outboard still needs a request and requests are
  // costly; otherwise they run in turn.
  auto [data, sparse] = run_both(fetch_data, fetch_outboard, !plan.empty() && !cheap);
  // If both fail, the outboard's error is the one reported.
  if (!sparse) return fail(std::move(sparse).error());
  if (!data) return fail(VerifiedReadError(std::move(data).error()));
  return verify_spans(root, n, *sparse, ranges, spans, *data);
}

// Plans everything from `expected_len`, so the outboard and the data can be requested together
// without reading the header first. An empty optional means that the outboard is for another
// length, and the caller should try again without relying on its own.
Result<std::optional<std::vector<Bytes>>, VerifiedReadError> read_verified_with_len(Connector& connector,
                                                                                    std::string_view path,
                                                                                    const Multihash& root,
                                                                                    std::span<const ByteRange> ranges,
                                                                                    uint64_t expected_len) {
  using Answer = std::optional<std::vector<Bytes>>;
  std::vector<ByteRange> spans = KV_TRY(validate_ranges(ranges, expected_len));
  const std::string ob_path = outboard_path(root);
  const uint64_t outboard_len = bao::outboard_size(expected_len);
  const bool cheap = connector.cheap_requests();
  std::vector<ByteRange> plan = plan_outboard_ranges(expected_len, spans, bao::kHeaderLen, cheap);

  // One request brings the header and the first planned nodes when they follow it.
  ByteRange head_range{0, bao::kHeaderLen};
  // For a four-chunk object with 64-byte parents and only chunk 0 wanted, the plan is 8..136. The
  // request becomes 0..136 and the plan is left empty.
  if (!plan.empty() && plan.front().start == bao::kHeaderLen) {
    head_range.end = plan.front().end;
    plan.erase(plan.begin());
  }

  enum class Found { Ready, Absent, OtherLength };
  struct OutboardPart {
    Found found;
    std::optional<SparseOutboard> sparse;
  };
  auto fetch_outboard = [&]() -> Result<OutboardPart, VerifiedReadError> {
    auto head = connector.get(ob_path, head_range);
    if (!head) {
      const ConnectorError& e = head.error();
      if (e.is_not_found()) return OutboardPart{Found::Absent, std::nullopt};
      if (const auto* oob = e.get<ConnectorError::RangeOutOfBounds>(); oob != nullptr && oob->requested == head_range) {
        // The outboard has a header but ends before the planned nodes, so its object is shorter
        // than expected. That is a wrong expectation, not a broken outboard.
        if (oob->object_len >= bao::kHeaderLen) return OutboardPart{Found::OtherLength, std::nullopt};
        return missing_header();
      }
      return fail(VerifiedReadError(e));
    }
    const GetResult& r = *head;
    if (r.bytes.size() < bao::kHeaderLen) return missing_header();
    // Compared before the total size, which can only be judged against the length that the header
    // states.
    if (header_len(r.bytes) != expected_len) return OutboardPart{Found::OtherLength, std::nullopt};
    KV_TRY(check_outboard_total(expected_len, r.size));

    std::optional<FetchedOutboard> in_hand;
    std::vector<ByteRange> to_fetch = plan;
    // Tested first because a complete outboard needs no further requests, whether or not its size
    // was reported.
    if (r.bytes.size() == outboard_len) {
      in_hand = FetchedOutboard::whole(r.bytes);
      to_fetch.clear();
    } else if (r.bytes.size() != head_range.end) {
      return fail_io(IoError::Kind::UnexpectedEof, "outboard range " + debug_string(head_range) + " returned " +
                                                       std::to_string(r.bytes.size()) + " bytes");
    } else if (!r.size) {
      // Without a reported size the prefix cannot be shown to belong to an outboard of the right
      // length, so the whole is fetched and measured. The planned ranges are then not needed.
      to_fetch.clear();
      auto whole = connector.get(ob_path, std::nullopt);
      if (!whole) return fail(VerifiedReadError(std::move(whole).error()));
      FetchedOutboard fetched = FetchedOutboard::whole(std::move(whole->bytes));
      uint64_t len = KV_TRY(check_outboard_len(fetched));
      if (len != expected_len) return OutboardPart{Found::OtherLength, std::nullopt};
      in_hand = std::move(fetched);
    } else {
      in_hand = FetchedOutboard::prefix(r.bytes, expected_len);
    }
    auto buffers = fetch_outboard_ranges(connector, ob_path, to_fetch);
    if (!buffers) return fail(VerifiedReadError(std::move(buffers).error()));
    SparseOutboard sparse = KV_TRY(assemble_outboard(*in_hand, *buffers, expected_len, to_fetch));
    return OutboardPart{Found::Ready, std::move(sparse)};
  };
  auto fetch_data = [&]() { return connector.get_ranges(path, spans); };

  auto [data, outboard] = run_both(fetch_data, fetch_outboard, !cheap);
  // The outboard's answer is judged before the data's. With a wrong `expected_len` the data
  // request may fail just for reaching past the object's end, and that error must not hide
  // OtherLength or Absent.
  if (!outboard) return fail(std::move(outboard).error());
  switch (outboard->found) {
    case Found::OtherLength: return Answer();
    // The data already fetched cannot be checked without tree nodes, so it is dropped and the
    // whole object is read.
    case Found::Absent: return Answer(KV_TRY(read_whole(connector, path, root, ranges)));
    case Found::Ready: break;
  }
  if (!data) return fail(VerifiedReadError(std::move(data).error()));
  return Answer(KV_TRY(verify_spans(root, expected_len, *outboard->sparse, ranges, spans, *data)));
}

Result<Bytes, VerifiedReadError> get_verified_range(Connector& connector, std::string_view path, const Multihash& root,
                                                    ByteRange range) {
  std::array<ByteRange, 1> one{range};
  std::vector<Bytes> out = KV_TRY(get_verified_ranges_with(connector, path, root, one, DataFetchMode::Single));
  if (out.empty()) return fail(VerifiedReadError(ConnectorError::backend("verified range returned no chunk")));
  return std::move(out.back());
}

Result<std::vector<Bytes>, VerifiedReadError> get_verified_ranges(Connector& connector, std::string_view path,
                                                                  const Multihash& root,
                                                                  std::span<const ByteRange> ranges) {
  // No ranges means no requests, so a missing object goes unnoticed here.
  if (ranges.empty()) return std::vector<Bytes>();
  return get_verified_ranges_with(connector, path, root, ranges, DataFetchMode::Batched);
}

Result<std::vector<Bytes>, VerifiedReadError> read_verified(Connector& connector, std::string_view path,
                                                            const Multihash& root, std::span<const ByteRange> ranges,
                                                            uint64_t expected_len) {
  if (ranges.empty()) return std::vector<Bytes>();
  auto answer = KV_TRY(read_verified_with_len(connector, path, root, ranges, expected_len));
  if (answer) return std::move(*answer);
  // The caller's length did not match the outboard. This path takes the length from the header and
  // validates the ranges against that instead.
  return get_verified_ranges_with(connector, path, root, ranges, DataFetchMode::Batched);
}

}  // namespace kelvora::verified_range

namespace kelvora {

SparseOutboard::SparseOutboard(std::vector<OutboardSegment> segments, uint64_t size)
    : segments_(std::move(segments)), size_(size) {
  // Sorted by offset so that read and prefetch meet segments in outboard order; equal offsets keep
  // the order in which they were given.
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const OutboardSegment& a, const OutboardSegment& b) { return a.offset < b.offset; });
}

// Returns bytes from one segment at a time, so a read may be short. With segments 0..72 and
// 136..200, a 32-byte read at 64 gives 8 bytes, and the next one, at 72, fails.
Result<size_t, IoError> SparseOutboard::read(std::span<uint8_t> buf) {
  if (buf.empty() || position_ >= size_) return 0;
  for (const OutboardSegment& s : segments_) {
    if (s.offset <= position_ && position_ - s.offset < s.bytes.size()) {
      uint64_t at = position_ - s.offset;
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.bytes.size() - at));
      std::memcpy(buf.data(), s.bytes.data() + at, n);
      position_ += n;
      return n;
    }
  }
  // A hole must be an error: answering 0 would look like the end of the outboard.
  return std::unexpected(IoError{IoError::Kind::InvalidData,
                                 "Bao outboard byte " + std::to_string(position_) + " was not fetched for this range"});
}

// A hint that leaves the position alone; an offset that falls in a hole is ignored.
void SparseOutboard::prefetch(uint64_t offset, uint64_t len) {
  for (const OutboardSegment& s : segments_) {
    if (s.offset <= offset && offset - s.offset < s.bytes.size()) {
      prefetch_bytes(s.bytes, offset - s.offset, len);
      return;
    }
  }
}

// A refused seek leaves the position as it was. A target inside a hole is accepted, and the read
// that follows reports it.
Result<uint64_t, IoError> SparseOutboard::seek(SeekFrom to) {
  auto target = seek_target(to, position_, size_);
  if (!target) return std::unexpected(IoError{IoError::Kind::InvalidInput, "seek outside the Bao outboard"});
  position_ = *target;
  return position_;
}

}  // namespace kelvora
