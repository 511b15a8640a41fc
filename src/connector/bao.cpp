#include "connector/bao.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "connector/posix_file.h"
#include "core/blake3_tree.h"
#include "core/endian.h"
#include "core/panic.h"

extern "C" {
#include <blake3_impl.h>
}

namespace kelvora {

namespace {

IoError io_error(IoError::Kind kind, std::string message) { return IoError{kind, std::move(message)}; }

}  // namespace

std::optional<uint64_t> seek_target(SeekFrom to, uint64_t position, uint64_t len) {
  __int128 target = 0;
  switch (to.whence) {
    case SeekFrom::Whence::Start: target = to.start; break;
    case SeekFrom::Whence::End: target = static_cast<__int128>(len) + to.delta; break;
    case SeekFrom::Whence::Current: target = static_cast<__int128>(position) + to.delta; break;
  }
  if (target < 0 || target > static_cast<__int128>(len)) return std::nullopt;
  return static_cast<uint64_t>(target);
}

void prefetch_bytes(ByteView bytes, uint64_t offset, uint64_t len) {
  if (offset >= bytes.size()) return;
  uint64_t end = offset + std::min<uint64_t>(len, bytes.size() - offset);
  const uint8_t* base = bytes.data();
  for (uint64_t at = offset & ~uint64_t{63}; at < end; at += 64) __builtin_prefetch(base + std::max(at, offset));
}

// ---- readers ------------------------------------------------------------------

Result<size_t, IoError> SliceReader::read(std::span<uint8_t> buf) {
  if (position_ >= bytes_.size()) return 0;
  size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Result<uint64_t, IoError> SliceReader::seek(SeekFrom to) {
  // Past the end is allowed; only negative or unrepresentable targets fail.
  __int128 target = 0;
  switch (to.whence) {
    case SeekFrom::Whence::Start: target = to.start; break;
    case SeekFrom::Whence::End: target = static_cast<__int128>(bytes_.size()) + to.delta; break;
    case SeekFrom::Whence::Current: target = static_cast<__int128>(position_) + to.delta; break;
  }
  if (target < 0 || target > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return std::unexpected(
        io_error(IoError::Kind::InvalidInput, "invalid seek to a negative or overflowing position"));
  }
  position_ = static_cast<uint64_t>(target);
  return position_;
}

void SliceReader::prefetch(uint64_t offset, uint64_t len) { prefetch_bytes(bytes_, offset, len); }

void SpanReader::prefetch(uint64_t offset, uint64_t len) const {
  if (offset < offset_) return;
  prefetch_bytes(span_, offset - offset_, len);
}

Result<uint64_t, IoError> SpanReader::seek(SeekFrom to) {
  auto target = seek_target(to, position_, subject_len_);
  if (!target) return std::unexpected(io_error(IoError::Kind::InvalidInput, "seek outside the subject Object"));
  position_ = *target;
  return position_;
}

void SpanReader::hold_apart(uint64_t offset, ByteView chunk) {
  if (n_apart_ == apart_.size()) panic("SpanReader: more than two chunks held apart");
  apart_[n_apart_++] = Apart{offset, chunk};
}

Result<ByteView, IoError> SpanReader::read_exact_view(size_t len) {
  if (len == 0) return ByteView();
  for (size_t i = 0; i < n_apart_; ++i) {
    const Apart& a = apart_[i];
    if (position_ == a.offset && len == a.chunk.size()) {
      position_ += len;
      return a.chunk;
    }
    // A longer read over a chunk held apart is not served from the span.
    if (a.offset < position_ ? position_ - a.offset < a.chunk.size() : a.offset - position_ < len) {
      return std::unexpected(
          io_error(IoError::Kind::UnexpectedEof, "Bao requested bytes outside the supplied aligned span"));
    }
  }
  uint64_t span_end = offset_ + span_.size();
  if (position_ < offset_ || position_ >= span_end || len > span_end - position_) {
    return std::unexpected(
        io_error(IoError::Kind::UnexpectedEof, "Bao requested bytes outside the supplied aligned span"));
  }
  ByteView v = span_.subspan(position_ - offset_, len);
  position_ += len;
  return v;
}

Result<void, IoError> SpanReader::read_exact(std::span<uint8_t> out) {
  ByteView v = KV_TRY(read_exact_view(out.size()));
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
  return {};
}

namespace bao {

namespace {

using blake3_tree::full_chunk_cvs;
using blake3_tree::parent_cvs;

void chunk_cv_into(const uint8_t* data, size_t len, uint64_t index, bool is_root, uint8_t* out) {
  blake3_tree::chunk_cv(data, len, index, is_root, out);
}

void parent_cv_into(const uint8_t* node, bool is_root, uint8_t* out) { blake3_tree::parent_cv(node, is_root, out); }

// ---- encoder --------------------------------------------------------------------

// Outboards from this size on get a buffer mapped with huge pages.
constexpr uint64_t kMappedOutboard = uint64_t{4} << 20;

class Encoder {
 public:
  // Complete subtrees of up to this many chunks are hashed level by level in
  // wide batches; above it the tree is walked from the top.
  static constexpr uint64_t kBatchChunks = 64;

  Encoder(ByteView body, uint8_t* outboard)
      : data_(body.data()), n_(body.size()), chunks_(chunk_count(body.size())), ob_(outboard) {}

  void root(uint8_t* cv_out) {
    if (n_ < blake3_tree::kParallelThreshold) {
      subtree(0, chunks_, kHeaderLen, true, cv_out);
      return;
    }
    // Subtrees of up to kPieceChunks chunks are encoded on several threads
    // (each writes its own part of the outboard); the parents above them
    // follow in post-order, children before parents.
    std::vector<Piece> pieces;
    std::vector<Piece> parents;
    plan(0, chunks_, kHeaderLen, true, cv_out, pieces, parents);
    // Isolated, as in blake3_tree::hash_pieces.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size()), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
          const Piece& p = pieces[i];
          subtree(p.first, p.count, p.pos, p.is_root, p.cv_out);
        }
      });
    });
    for (const Piece& p : parents) parent_cv_into(ob_ + p.pos, p.is_root, p.cv_out);
  }

 private:
  static constexpr uint64_t kPieceChunks = 256;

  struct Piece {
    uint64_t first;
    uint64_t count;
    uint64_t pos;
    bool is_root;
    uint8_t* cv_out;
  };

  void plan(uint64_t first, uint64_t count, uint64_t pos, bool is_root, uint8_t* cv_out, std::vector<Piece>& pieces,
            std::vector<Piece>& parents) {
    if (count <= kPieceChunks) {
      pieces.push_back(Piece{first, count, pos, is_root, cv_out});
      return;
    }
    uint64_t left = left_chunks(count);
    uint8_t* node = ob_ + pos;
    plan(first, left, pos + kParentLen, false, node, pieces, parents);
    plan(first + left, count - left, pos + kParentLen * left, false, node + 32, pieces, parents);
    parents.push_back(Piece{first, count, pos, is_root, cv_out});
  }

  size_t chunk_len(uint64_t index) const { return std::min<uint64_t>(kChunkLen, n_ - index * kChunkLen); }

  void subtree(uint64_t first, uint64_t count, uint64_t pos, bool is_root, uint8_t* cv_out) {
    if (count == 1) {
      chunk_cv_into(data_ + first * kChunkLen, chunk_len(first), first, is_root, cv_out);
      return;
    }
    if (count <= kBatchChunks && std::has_single_bit(count)) {
      complete(first, count, pos, is_root, cv_out);
      return;
    }
    uint64_t left = left_chunks(count);
    uint8_t* node = ob_ + pos;
    subtree(first, left, pos + kParentLen, false, node);
    subtree(first + left, count - left, pos + kParentLen * left, false, node + 32);
    parent_cv_into(node, is_root, cv_out);
  }

  // A complete tree of 2^k chunks (2 <= 2^k <= kBatchChunks), hashed one level
  // at a time. Its node at height h covering local chunks from a sits at
  // pre-order index (a - popcount(a)) + (k - h): the nodes of the complete
  // subtrees left of it, then its ancestors.
  void complete(uint64_t first, uint64_t count, uint64_t pos, bool is_root, uint8_t* cv_out) {
    uint8_t level_a[kBatchChunks * 32];
    uint8_t level_b[kBatchChunks / 2 * 32];
    const uint8_t* inputs[kBatchChunks] = {};

    // Only the body's last chunk can be short.
    uint64_t full = count;
    if (first + count == chunks_ && chunk_len(first + count - 1) < kChunkLen) --full;
    for (uint64_t i = 0; i < full; ++i) inputs[i] = data_ + (first + i) * kChunkLen;
    full_chunk_cvs(inputs, full, first, level_a);
    if (full < count) {
      uint64_t last = first + count - 1;
      chunk_cv_into(data_ + last * kChunkLen, chunk_len(last), last, false, level_a + 32 * (count - 1));
    }

    unsigned k = static_cast<unsigned>(std::countr_zero(count));
    uint8_t* cur = level_a;
    uint8_t* next = level_b;
    uint64_t width = count;
    for (unsigned h = 1; h <= k; ++h) {
      uint64_t pairs = width / 2;
      for (uint64_t j = 0; j < pairs; ++j) {
        uint64_t a = j << h;
        uint64_t index = a - static_cast<uint64_t>(std::popcount(a)) + (k - h);
        uint8_t* dst = ob_ + pos + kParentLen * index;
        std::memcpy(dst, cur + 64 * j, 64);
        inputs[j] = dst;
      }
      if (h == k) {
        parent_cv_into(inputs[0], is_root, cv_out);
        return;
      }
      parent_cvs(inputs, pairs, next);
      std::swap(cur, next);
      width = pairs;
    }
  }

  const uint8_t* data_;
  uint64_t n_;
  uint64_t chunks_;
  uint8_t* ob_;
};

// ---- decoder --------------------------------------------------------------------

IoError hash_mismatch() { return io_error(IoError::Kind::InvalidData, "hash mismatch"); }
IoError truncated() { return io_error(IoError::Kind::UnexpectedEof, "truncated encoding"); }

Result<void, IoError> read_outboard(SeekableReader& reader, uint64_t pos, uint8_t* out, size_t len) {
  KV_TRY(reader.seek(SeekFrom::from_start(pos)));
  size_t got = 0;
  while (got < len) {
    size_t n = KV_TRY(reader.read(std::span<uint8_t>(out + got, len - got)));
    if (n == 0) return std::unexpected(truncated());
    got += n;
  }
  return {};
}

// Nodes read but not yet checked. Checks run in wide batches; their outcome is
// reported in reading order, so the first failure is the one a node-by-node
// decoder would meet.
class PendingChecks {
 public:
  static constexpr size_t kCapacity = 64;

  bool full() const { return size_ == kCapacity; }

  void add_chunk(ByteView chunk, uint64_t index, const uint8_t* expected, bool is_root) {
    Item& it = items_[size_++];
    it.is_chunk = true;
    it.is_root = is_root;
    it.index = index;
    it.chunk = chunk;
    std::memcpy(it.expected, expected, 32);
  }

  // The node's bytes stay here until checked; children take their expected
  // values from them.
  const uint8_t* add_parent(const uint8_t* node, const uint8_t* expected, bool is_root) {
    Item& it = items_[size_++];
    it.is_chunk = false;
    it.is_root = is_root;
    std::memcpy(it.node, node, 64);
    std::memcpy(it.expected, expected, 32);
    return it.node;
  }

  Result<void, IoError> check() {
    const uint8_t* full_chunks[kCapacity] = {};
    const uint8_t* parents[kCapacity] = {};
    size_t chunk_at[kCapacity];
    size_t parent_at[kCapacity];
    size_t n_chunks = 0;
    size_t n_parents = 0;
    uint64_t first_chunk = 0;
    for (size_t i = 0; i < size_; ++i) {
      Item& it = items_[i];
      if (it.is_chunk) {
        // Full chunks with consecutive indices go together; others are hashed alone.
        if (it.chunk.size() == kChunkLen && !it.is_root && (n_chunks == 0 || it.index == first_chunk + n_chunks)) {
          if (n_chunks == 0) first_chunk = it.index;
          chunk_at[n_chunks] = i;
          full_chunks[n_chunks++] = it.chunk.data();
        } else {
          chunk_cv_into(it.chunk.data(), it.chunk.size(), it.index, it.is_root, it.actual);
        }
      } else if (it.is_root) {
        parent_cv_into(it.node, true, it.actual);
      } else {
        parent_at[n_parents] = i;
        parents[n_parents++] = it.node;
      }
    }
    uint8_t out[kCapacity * 32];
    full_chunk_cvs(full_chunks, n_chunks, first_chunk, out);
    for (size_t j = 0; j < n_chunks; ++j) std::memcpy(items_[chunk_at[j]].actual, out + 32 * j, 32);
    parent_cvs(parents, n_parents, out);
    for (size_t j = 0; j < n_parents; ++j) std::memcpy(items_[parent_at[j]].actual, out + 32 * j, 32);

    size_t n = size_;
    size_ = 0;
    for (size_t i = 0; i < n; ++i) {
      if (std::memcmp(items_[i].actual, items_[i].expected, 32) != 0) return std::unexpected(hash_mismatch());
    }
    return {};
  }

 private:
  struct Item {
    bool is_chunk;
    bool is_root;
    uint64_t index;
    ByteView chunk;
    uint8_t node[64];
    uint8_t expected[32];
    uint8_t actual[32];
  };
  Item items_[kCapacity];
  size_t size_ = 0;
};

// Announces the first nodes and chunks the walk for chunks [lo, hi] will read,
// so that their cache misses overlap instead of coming one after another.
void prefetch_path(SeekableReader& outboard, const SpanReader& data, uint64_t len, uint64_t lo, uint64_t hi) {
  constexpr int kMaxHints = 64;
  struct Node {
    uint64_t first;
    uint64_t count;
    uint64_t pos;
  };
  Node stack[128];
  size_t depth = 0;
  stack[depth++] = Node{0, chunk_count(len), kHeaderLen};
  int hints = 0;
  while (depth > 0 && hints < kMaxHints) {
    Node n = stack[--depth];
    ++hints;
    if (n.count == 1) {
      uint64_t at = n.first * kChunkLen;
      data.prefetch(at, std::min<uint64_t>(kChunkLen, len - at));
      continue;
    }
    outboard.prefetch(n.pos, kParentLen);
    uint64_t left = left_chunks(n.count);
    if (depth + 2 > std::size(stack)) return;
    if (hi >= n.first + left) stack[depth++] = Node{n.first + left, n.count - left, n.pos + kParentLen * left};
    if (lo < n.first + left) stack[depth++] = Node{n.first, left, n.pos + kParentLen};
  }
}

struct Frame {
  uint64_t first;
  uint64_t count;
  uint64_t pos;
  uint8_t expected[32];
  bool is_root;
};

// Complete subtrees of up to this many chunks lying wholly inside the range
// and the data span are checked in one piece: their chunks and then each
// level of nodes hashed in wide batches, every stored node compared with the
// pair of values computed below it, and the top value with the one expected
// of it. That proves what the node-by-node walk proves, without its
// per-node steps.
constexpr uint64_t kWholeSubtreeChunks = 256;

// Room for checking one whole subtree. Each thread keeps its own, grown to
// the largest subtree it has checked (at most 28 KiB).
struct WholeSubtree {
  std::vector<uint8_t> nodes;  // the stored parent nodes, in pre-order
  std::vector<uint8_t> level;  // chaining values of the level being paired
  std::vector<uint8_t> next;
  std::vector<const uint8_t*> inputs;

  static WholeSubtree& of_this_thread() {
    thread_local WholeSubtree scratch;
    return scratch;
  }

  void reserve(uint64_t count) {
    if (inputs.size() >= count) return;
    nodes.resize(kParentLen * (count - 1));
    level.resize(32 * count);
    next.resize(32 * (count / 2));
    inputs.resize(count);
  }

  // Whether the subtree of `f` (2^k chunks, k >= 1, with `nodes` read) over
  // the bytes `data` of a subject of `len` bytes checks out.
  bool check(const Frame& f, ByteView data, uint64_t len) {
    const uint64_t count = f.count;
    // Only the subject's last chunk can be short.
    uint64_t full = count;
    if ((f.first + count) * kChunkLen > len) --full;
    for (uint64_t i = 0; i < full; ++i) inputs[i] = data.data() + i * kChunkLen;
    full_chunk_cvs(inputs.data(), full, f.first, level.data());
    if (full < count) {
      chunk_cv_into(data.data() + full * kChunkLen, data.size() - full * kChunkLen, f.first + full, false,
                    level.data() + 32 * full);
    }
    // The node at height h over local chunks from a sits at pre-order index
    // (a - popcount(a)) + (k - h), as the encoder lays them out.
    const unsigned k = static_cast<unsigned>(std::countr_zero(count));
    uint8_t* cur = level.data();
    uint8_t* nxt = next.data();
    uint64_t width = count;
    for (unsigned h = 1; h <= k; ++h) {
      const uint64_t pairs = width / 2;
      for (uint64_t j = 0; j < pairs; ++j) {
        const uint64_t a = j << h;
        const uint64_t index = a - static_cast<uint64_t>(std::popcount(a)) + (k - h);
        const uint8_t* stored = nodes.data() + kParentLen * index;
        if (std::memcmp(stored, cur + 64 * j, 64) != 0) return false;
        inputs[j] = stored;
      }
      if (h == k) {
        uint8_t top[32];
        parent_cv_into(inputs[0], f.is_root, top);
        return std::memcmp(top, f.expected, 32) == 0;
      }
      parent_cvs(inputs.data(), pairs, nxt);
      std::swap(cur, nxt);
      width = pairs;
    }
    return false;  // k >= 1: the loop returns
  }
};

// Appends the verified bytes to `out` when it is given.
Result<void, IoError> decode_into(ByteView root, SeekableReader& outboard, SpanReader& data, uint64_t start,
                                  uint64_t end, std::vector<uint8_t>* out) {
  uint8_t header[kHeaderLen];
  KV_TRY(read_outboard(outboard, 0, header, kHeaderLen));
  uint64_t len = load_le<uint64_t>(header);
  if (start >= end || start >= len) return {};
  uint64_t stop = std::min(end, len);
  uint64_t lo = start / kChunkLen;
  uint64_t hi = (stop - 1) / kChunkLen;

  prefetch_path(outboard, data, len, lo, hi);

  // Depth is at most 54 (2^54 chunks): at most one pending right sibling per
  // level plus the node in hand.
  Frame stack[128];
  size_t depth = 0;
  stack[depth] = Frame{0, chunk_count(len), kHeaderLen, {}, true};
  std::memcpy(stack[depth].expected, root.data(), 32);
  ++depth;

  PendingChecks pending;
  // A read failure is reported after the checks of what was read before it.
  auto fail_after_checks = [&](IoError e) -> Result<void, IoError> {
    KV_TRY(pending.check());
    return std::unexpected(std::move(e));
  };

  // Checks the subtree of `f` in one piece when its bytes and nodes can be
  // read whole (otherwise the walk reads them node by node and reports what
  // fails there). A mismatch is kept in `whole_failed`.
  WholeSubtree* whole = nullptr;
  bool whole_failed = false;
  auto try_whole = [&](const Frame& f) {
    const uint64_t at = f.first * kChunkLen;
    if (!data.seek(SeekFrom::from_start(at))) return false;
    auto bytes = data.read_exact_view(std::min(f.count * kChunkLen, len - at));
    if (!bytes) return false;
    if (whole == nullptr) whole = &WholeSubtree::of_this_thread();
    whole->reserve(f.count);
    if (!read_outboard(outboard, f.pos, whole->nodes.data(), kParentLen * (f.count - 1))) return false;
    whole_failed = !whole->check(f, *bytes, len);
    if (out != nullptr && !whole_failed) {
      const uint64_t from = std::max(start, at) - at;
      const uint64_t to = std::min<uint64_t>(stop, at + bytes->size()) - at;
      out->insert(out->end(), bytes->begin() + from, bytes->begin() + to);
    }
    return true;
  };

  while (depth > 0) {
    Frame f = stack[--depth];
    if (f.count == 1) {
      uint64_t at = f.first * kChunkLen;
      size_t chunk_len = std::min<uint64_t>(kChunkLen, len - at);
      auto sought = data.seek(SeekFrom::from_start(at));
      if (!sought) return fail_after_checks(std::move(sought).error());
      auto chunk = data.read_exact_view(chunk_len);
      if (!chunk) return fail_after_checks(std::move(chunk).error());
      pending.add_chunk(*chunk, f.first, f.expected, f.is_root);
      if (out != nullptr) {
        uint64_t from = std::max(start, at) - at;
        uint64_t to = std::min<uint64_t>(stop, at + chunk_len) - at;
        out->insert(out->end(), chunk->begin() + from, chunk->begin() + to);
      }
    } else if (std::has_single_bit(f.count) && f.count <= kWholeSubtreeChunks && f.first >= lo &&
               f.first + f.count - 1 <= hi && try_whole(f)) {
      // Checked in one piece (a failure there was reported); the walk goes on.
    } else {
      uint8_t node_bytes[kParentLen];
      auto read = read_outboard(outboard, f.pos, node_bytes, kParentLen);
      if (!read) return fail_after_checks(std::move(read).error());
      const uint8_t* node = pending.add_parent(node_bytes, f.expected, f.is_root);
      uint64_t left = left_chunks(f.count);
      if (depth + 2 > std::size(stack)) panic("Bao tree deeper than 64 levels");
      if (hi >= f.first + left) {
        Frame& r = stack[depth++];
        r = Frame{f.first + left, f.count - left, f.pos + kParentLen * left, {}, false};
        std::memcpy(r.expected, node + 32, 32);
      }
      if (lo < f.first + left) {
        Frame& l = stack[depth++];
        l = Frame{f.first, left, f.pos + kParentLen, {}, false};
        std::memcpy(l.expected, node, 32);
      }
    }
    if (whole_failed) return fail_after_checks(hash_mismatch());
    if (pending.full()) KV_TRY(pending.check());
  }
  return pending.check();
}

}  // namespace

ChainingValue chunk_cv(ByteView chunk, uint64_t index, bool is_root) {
  if (chunk.size() > kChunkLen) panic("Bao chunk longer than 1024 bytes");
  ChainingValue cv;
  chunk_cv_into(chunk.data(), chunk.size(), index, is_root, cv.data());
  return cv;
}

ChainingValue parent_cv(const uint8_t* node, bool is_root) {
  ChainingValue cv;
  parent_cv_into(node, is_root, cv.data());
  return cv;
}

Encoded encode_outboard(ByteView body) {
  uint64_t size = outboard_size(body.size());
  std::shared_ptr<const void> storage;
  uint8_t* ob = nullptr;
  if (size >= kMappedOutboard) {
    // Huge pages: a fresh large buffer otherwise costs one page fault per
    // 4 KiB, which can take longer than hashing the body.
    auto mapped = posix::map_buffer(static_cast<size_t>(size));
    if (!mapped) throw std::bad_alloc();
    ob = mapped->get();
    storage = std::move(*mapped);
  } else {
    std::shared_ptr<uint8_t[]> heap = std::make_shared_for_overwrite<uint8_t[]>(size);
    ob = heap.get();
    storage = std::move(heap);
  }
  store_le<uint64_t>(ob, body.size());
  Blake3Hasher::Digest digest;
  Encoder(body, ob).root(digest.data());
  return Encoded{Bytes(std::move(storage), ob, size), Multihash::from_digest(digest)};
}

Result<void, IoError> decode_range(ByteView root, SeekableReader& outboard, SpanReader& data, uint64_t start,
                                   uint64_t end, std::vector<uint8_t>& out) {
  if (root.size() != 32) panic("Bao root must be 32 bytes");
  size_t mark = out.size();
  auto r = decode_into(root, outboard, data, start, end, &out);
  if (!r) out.resize(mark);
  return r;
}

Result<void, IoError> check_range(ByteView root, SeekableReader& outboard, SpanReader& data, uint64_t start,
                                  uint64_t end) {
  if (root.size() != 32) panic("Bao root must be 32 bytes");
  return decode_into(root, outboard, data, start, end, nullptr);
}

}  // namespace bao
}  // namespace kelvora
