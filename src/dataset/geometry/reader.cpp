#include "dataset/geometry/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "connector/bao.h"
#include "connector/direct_read.h"
#include "connector/verified_range.h"
#include "core/endian.h"
#include "core/modality.h"
#include "core/panic.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/geometry/index.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry.h"
#include "protocol/session/cache.h"
#include "protocol/track/record_order.h"
#include "protocol/track/track.h"

namespace kelvora::geometry {
namespace {

std::unexpected<DatasetError> refuse(std::string_view message) { return std::unexpected(protocol_error(message)); }
std::unexpected<DatasetError> config_error(std::string_view message) {
  return std::unexpected(DatasetError::config(text::cat("geometry: ", message)));
}
std::unexpected<DatasetError> verification(IoError::Kind kind, std::string message) {
  return std::unexpected(DatasetError::protocol(
      "geometry: ", RangeVerificationError::verification(IoError{kind, std::move(message)})));
}

std::string nonstandard_outboard(uint64_t subject, uint64_t actual, uint64_t required) {
  return text::cat("outboard for a ", subject, "-byte subject is ", actual, " bytes; standard Bao requires ", required);
}

// The content length the Item's index gives `payload`: a level's byte
// length, or the end of the last cell packed in it; none for an address the
// index does not name.
std::optional<uint64_t> indexed_length(const GeometryIndex& index, const Multihash& payload) {
  std::optional<uint64_t> length;
  if (const auto* levels = std::get_if<2>(&index.descriptor.index)) {
    for (const MeshLevel& l : *levels) {
      if (l.hash == payload) length = std::max(length.value_or(0), l.byte_length);
    }
  }
  for (const GeometryCell& c : index.cells) {
    if (c.hash == payload) length = std::max(length.value_or(0), c.offset + c.length);
  }
  return length;
}

// The outboard of `payload`, read once per reader. It is read bounded by the
// largest outboard the payload's indexed length allows, so a forged one of
// any size is refused without being held. Its bytes need no hash of their
// own: the header and size are checked here, and every parent node a range
// read uses is proven against the payload's address on the way.
Result<const GeometryItemReader::Outboard*, DatasetError> outboard_of(GeometryItemReader& reader,
                                                                      const Multihash& payload) {
  if (const auto it = reader.outboards.find(payload); it != reader.outboards.end()) return &it->second;
  const std::string path = verified_range::outboard_path(payload);
  const uint64_t indexed = indexed_length(*reader.index, payload).value_or(0);
  const uint64_t bound = bao::outboard_size(indexed);
  auto got = direct_read::get_all(*reader.connector, path, bound);
  if (got && got->size() > bound) got = std::unexpected(ConnectorError::bounded_exceeded());
  if (!got) {
    if (!got.error().is_bounded_exceeded()) return std::unexpected(DatasetError::protocol("geometry: ", got.error()));
    auto head = reader.connector->head(path);
    if (!head) return std::unexpected(DatasetError::protocol("geometry: ", head.error()));
    return verification(IoError::Kind::InvalidData, nonstandard_outboard(indexed, head->size.value_or(0), bound));
  }
  const Bytes& bytes = *got;
  if (bytes.size() < bao::kHeaderLen) {
    return verification(IoError::Kind::UnexpectedEof, "outboard is missing its 8-byte length header");
  }
  const uint64_t length = load_le<uint64_t>(bytes.data());
  if (bytes.size() != bao::outboard_size(length)) {
    return verification(IoError::Kind::InvalidData,
                        nonstandard_outboard(length, bytes.size(), bao::outboard_size(length)));
  }
  return &reader.outboards.emplace(payload, GeometryItemReader::Outboard{bytes, length}).first->second;
}

constexpr uint64_t kChunk = bao::kChunkLen;
constexpr uint64_t kMaxRun = 1048576;

using ChunkRuns = std::map<uint64_t, Bytes>;

// The cached run holding subject offset `at`, or runs.end(). Runs start on
// chunk boundaries and never overlap.
ChunkRuns::iterator run_holding(ChunkRuns& runs, uint64_t at) {
  auto it = runs.upper_bound(at);
  if (it == runs.begin()) return runs.end();
  --it;
  return at - it->first < it->second.size() ? it : runs.end();
}

// The end of the run of uncached chunks read from chunk start `c`: up to
// 1 MiB, no further than `end` needs and short of the next cached run.
uint64_t uncached_run_end(const ChunkRuns& runs, uint64_t c, uint64_t end, uint64_t length) {
  const auto next = runs.upper_bound(c);
  const uint64_t limit = next == runs.end() ? length : next->first;
  uint64_t run_end = std::min(c + kChunk, length);
  while (run_end < end && run_end - c < kMaxRun && run_end < limit) run_end = std::min(run_end + kChunk, length);
  return run_end;
}

// Reads and verifies [start, end) run by run, keeping every fetched run.
Result<Bytes, DatasetError> read_extent(GeometryItemReader& reader, const Multihash& payload, uint64_t start,
                                        uint64_t end) {
  if (start == end) return Bytes();
  const GeometryItemReader::Outboard* outboard = KV_TRY(outboard_of(reader, payload));
  const uint64_t length = outboard->length;
  if (end < start || end > length) return refuse("payload extent out of bounds");

  ChunkRuns& cached = reader.chunks[payload];
  const std::string path = ObjectKey::geometry_data(payload).to_path();
  // The runs that cover [start rounded down to a chunk, end), in order.
  std::vector<std::pair<uint64_t, Bytes>> runs;
  for (uint64_t c = start - start % kChunk; c < end;) {
    if (const auto it = run_holding(cached, c); it != cached.end()) {
      runs.emplace_back(it->first, it->second);
      c = it->first + it->second.size();
      continue;
    }
    const uint64_t run_end = uncached_run_end(cached, c, end, length);
    auto got = reader.connector->get(path, ByteRange{c, run_end});
    if (!got) return std::unexpected(DatasetError::protocol("geometry: ", got.error()));
    auto verified = verified_range::verify_in_memory(payload, outboard->bytes.view(), c, got->bytes, c, run_end);
    if (!verified) return std::unexpected(DatasetError::protocol("geometry: ", verified.error()));
    cached.emplace(c, *verified);
    runs.emplace_back(c, std::move(*verified));
    c = run_end;
  }

  // One run holding the whole extent gives it without a copy.
  const auto& [run_start, run] = runs.front();
  if (end - run_start <= run.size()) return run.slice(start - run_start, end - run_start);
  std::vector<uint8_t> out;
  out.reserve(end - start);
  for (const auto& [at, bytes] : runs) {
    const ByteView view = bytes.view();
    const uint64_t from = std::max(start, at) - at;
    const uint64_t to = std::min<uint64_t>(end, at + view.size()) - at;
    out.insert(out.end(), view.begin() + from, view.begin() + to);
  }
  return Bytes(std::move(out));
}

// An extent [start, end) of a payload being read into `dst`, which holds
// exactly its bytes.
struct ExtentTarget {
  uint64_t start;
  uint64_t end;
  std::span<uint8_t> dst;

  // Copies the part of `bytes` (at subject offset `at`) inside the extent.
  void place(uint64_t at, ByteView bytes) const {
    const uint64_t from = std::max(start, at);
    const uint64_t to = std::min<uint64_t>(end, at + bytes.size());
    if (from < to) std::memcpy(dst.data() + (from - start), bytes.data() + (from - at), to - from);
  }
};

// A whole chunk of a run that reaches outside the extent, read into a buffer
// of its own.
struct EdgeChunk {
  uint64_t at = 0;
  std::vector<uint8_t> bytes;
};

// Reads the uncached run [c, run_end) and verifies it. Its bytes inside the
// extent are read straight into their place in the target; a chunk reaching
// outside the extent is completed in a buffer of its own, checked from there
// and then cached (a cell prefix asks again only for the chunk its end falls
// in, or a neighbour's shared chunk, so keeping the rest would hold every
// delivered byte for the reader's life).
Result<void, DatasetError> read_run_into(GeometryItemReader& reader, const Multihash& payload, std::string_view path,
                                         uint64_t c, uint64_t run_end, const ExtentTarget& target) {
  const GeometryItemReader::Outboard& outboard = reader.outboards.at(payload);
  const uint64_t length = outboard.length;
  // The run meets the extent: lo < hi.
  const uint64_t lo = std::max(c, target.start);
  const uint64_t hi = std::min(run_end, target.end);
  std::vector<EdgeChunk> edges;
  if (c < lo) edges.push_back(EdgeChunk{c, std::vector<uint8_t>(std::min(c + kChunk, length) - c)});
  if (const uint64_t last = (run_end - 1) / kChunk * kChunk; hi < run_end && (edges.empty() || last != c)) {
    edges.push_back(EdgeChunk{last, std::vector<uint8_t>(run_end - last)});
  }
  const std::span<uint8_t> body = target.dst.subspan(lo - target.start, hi - lo);
  std::vector<std::span<uint8_t>> parts;
  if (c < lo) parts.push_back(std::span(edges.front().bytes).first(lo - c));
  parts.push_back(body);
  if (hi < run_end) parts.push_back(std::span(edges.back().bytes).subspan(hi - edges.back().at));
  auto got = direct_read::get_into(*reader.connector, path, c, parts);
  if (!got) return std::unexpected(DatasetError::protocol("geometry: ", got.error()));
  SpanReader data(body, length, lo);
  if (*got == run_end - c) {
    for (EdgeChunk& edge : edges) {
      const uint64_t from = std::max(edge.at, lo);
      const uint64_t to = std::min(edge.at + edge.bytes.size(), hi);
      std::memcpy(edge.bytes.data() + (from - edge.at), body.data() + (from - lo), to - from);
      data.hold_apart(edge.at, edge.bytes);
    }
  }
  // A short read fails the check on the run's length before any byte is used.
  auto checked = verified_range::check_in_memory(payload, outboard.bytes.view(), c, *got, data, c, run_end);
  if (!checked) return std::unexpected(DatasetError::protocol("geometry: ", checked.error()));
  ChunkRuns& cached = reader.chunks[payload];
  for (EdgeChunk& edge : edges) cached.emplace(edge.at, Bytes(std::move(edge.bytes)));
  return {};
}

// The verified bytes [start, end) of `payload` into `dst` (end - start
// bytes); what `dst` holds is of no use unless this succeeds.
Result<void, DatasetError> read_extent_into(GeometryItemReader& reader, const Multihash& payload, uint64_t start,
                                            uint64_t end, std::span<uint8_t> dst) {
  if (start == end) return {};
  const GeometryItemReader::Outboard* outboard = KV_TRY(outboard_of(reader, payload));
  const uint64_t length = outboard->length;
  if (end < start || end > length) return refuse("payload extent out of bounds");
  if (dst.size() != end - start) panic("read_extent_into: the destination must hold the extent");

  const ExtentTarget target{start, end, dst};
  ChunkRuns& cached = reader.chunks[payload];
  const std::string path = ObjectKey::geometry_data(payload).to_path();
  for (uint64_t c = start - start % kChunk; c < end;) {
    if (const auto it = run_holding(cached, c); it != cached.end()) {
      target.place(it->first, it->second.view());
      c = it->first + it->second.size();
      continue;
    }
    const uint64_t run_end = uncached_run_end(cached, c, end, length);
    KV_TRY(read_run_into(reader, payload, path, c, run_end, target));
    c = run_end;
  }
  return {};
}

// What an extension of cell `key` to `budget` bytes reads: the cell, its
// record width and the records [delivered, target).
struct PrefixPlan {
  const GeometryCell* cell = nullptr;
  uint64_t width = 0;
  uint64_t delivered = 0;
  uint64_t target = 0;

  uint64_t size() const { return target > delivered ? width * (target - delivered) : 0; }
};

Result<PrefixPlan, DatasetError> plan_prefix(const GeometryItemReader& reader, uint64_t key, uint64_t budget) {
  const GeometryIndex& index = *reader.index;
  const auto found = std::ranges::lower_bound(index.cells, key, {}, &GeometryCell::key);
  if (found == index.cells.end() || found->key != key) return config_error("unknown cell");
  const GeometryFamily family = index.descriptor.family;
  if (family == GeometryFamily::Mesh) return refuse("mesh has no cell prefix");
  const uint64_t width = family.record_width();
  const auto prefix = reader.prefixes.find(key);
  const uint64_t delivered = prefix != reader.prefixes.end() ? prefix->second.count : 0;
  return PrefixPlan{&*found, width, delivered, std::min(found->count, budget / width)};
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_PREFIX_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KV_PREFIX_CLONES
#endif

// Whether every key of keys[0..m) has `bits` under `mask` (its record lies in
// the cell) and each rises strictly over the one before. All lanes are
// tested without branching, so the loop is built for the vector units the
// machine has, chosen at load time.
KV_PREFIX_CLONES
bool keys_in_cell_rising(const uint64_t* keys, size_t m, uint64_t mask, uint64_t bits) {
  uint64_t bad = static_cast<uint64_t>((keys[0] & mask) != bits);
  for (size_t i = 1; i < m; ++i) {
    bad |= static_cast<uint64_t>((keys[i] & mask) != bits) | static_cast<uint64_t>(keys[i] <= keys[i - 1]);
  }
  return bad == 0;
}

// Holds the records `bytes` (following the delivered prefix, if any) to the
// cell's rules; answers the last record.
Result<ByteView, DatasetError> check_new_records(const GeometryItemReader& reader, uint64_t key, ByteView bytes) {
  const GeometryIndex& index = *reader.index;
  const GeometryFamily family = index.descriptor.family;
  const uint64_t width = family.record_width();
  if (bytes.size() % width != 0) return refuse("record suffix width");
  const uint32_t depth = index.descriptor.depth;
  // The record before the next one, in plain locals (empty before the first).
  uint64_t previous_code = 0;
  ByteView previous;
  if (const auto prefix = reader.prefixes.find(key); prefix != reader.prefixes.end() && prefix->second.count > 0) {
    previous = ByteView(prefix->second.last);
    previous_code = KV_TRY(context(check_record(previous, family))).key;
  }
  // A record is in the cell when the low 3 × depth bits of its key are the
  // cell key's bits reversed (the cell check holds the key to the depth).
  const uint64_t cell_bits = reverse_key_bits(key << (kGeometryKeyBits - 3 * depth));
  const uint64_t cell_mask = (uint64_t{1} << (3 * depth)) - 1;
  // Points have no value checks: where the machine can, one pass over all
  // the keys answers for the whole run.
  if (family == GeometryFamily::Point && !bytes.empty()) {
    const std::optional<uint64_t> before = previous.empty() ? std::nullopt : std::optional(previous_code);
    if (points_in_cell_rising(bytes, cell_mask, cell_bits, before).value_or(false)) return bytes.last(width);
  }
  // The keys of a block of records at once. A block whose records are all in
  // the cell with keys strictly increasing passes as a whole; otherwise each
  // record is checked in turn so that the first fault in record order is
  // reported.
  constexpr uint64_t kBlock = 256;
  uint64_t keys[kBlock];
  const uint64_t n = bytes.size() / width;
  for (uint64_t first = 0; first < n; first += kBlock) {
    const uint64_t m = std::min(kBlock, n - first);
    const ByteView block = bytes.subspan(first * width, m * width);
    const bool all_checked = check_record_keys(block, family, std::span(keys, m)).has_value();
    if (all_checked && (previous.empty() || keys[0] > previous_code) &&
        keys_in_cell_rising(keys, m, cell_mask, cell_bits)) {
      previous_code = keys[m - 1];
      previous = block.subspan((m - 1) * width, width);
      continue;
    }
    for (uint64_t i = 0; i < m; ++i) {
      const ByteView record = block.subspan(i * width, width);
      const uint64_t code = all_checked ? keys[i] : KV_TRY(context(check_record(record, family))).key;
      const uint64_t cell_of = depth == 0 ? 0 : cell_key(reverse_key_bits(code), depth);
      if (cell_of != key) return refuse("record outside cell");
      if (!previous.empty() &&
          (code < previous_code || (code == previous_code && std::ranges::lexicographical_compare(record, previous)))) {
        return refuse("progressive record order");
      }
      previous_code = code;
      previous = record;
    }
  }
  return previous;
}

}  // namespace

Result<Bytes, DatasetError> read_payload_extent(GeometryItemReader& reader, const Multihash& payload, uint64_t start,
                                                uint64_t end) {
  return read_extent(reader, payload, start, end);
}

Result<uint64_t, DatasetError> cell_prefix_size(const GeometryItemReader& reader, uint64_t key, uint64_t budget) {
  const PrefixPlan plan = KV_TRY(plan_prefix(reader, key, budget));
  return plan.size();
}

Result<void, DatasetError> extend_cell_prefix_into(GeometryItemReader& reader, uint64_t key, uint64_t budget,
                                                   std::span<uint8_t> dst) {
  const PrefixPlan plan = KV_TRY(plan_prefix(reader, key, budget));
  if (dst.size() != plan.size()) panic("extend_cell_prefix_into: the destination must hold the new records");
  if (plan.size() == 0) return {};
  const GeometryCell& cell = *plan.cell;
  // The cell's own rules hold (decode checked them), so these do not wrap.
  KV_TRY(read_extent_into(reader, cell.hash, cell.offset + plan.width * plan.delivered,
                          cell.offset + plan.width * plan.target, dst));
  KV_TRY(context(GeometryIndex::check_cell_list(reader.index->descriptor, std::span(&cell, 1))));
  const ByteView last = KV_TRY(check_new_records(reader, key, dst));
  reader.prefixes.insert_or_assign(key,
                                   GeometryItemReader::Prefix{plan.target, std::vector<uint8_t>(last.begin(), last.end())});
  return {};
}

Result<Bytes, DatasetError> extend_cell_prefix(GeometryItemReader& reader, uint64_t key, uint64_t budget) {
  const uint64_t n = KV_TRY(cell_prefix_size(reader, key, budget));
  if (n == 0) return Bytes();
  std::shared_ptr<uint8_t[]> storage = std::make_shared_for_overwrite<uint8_t[]>(n);
  KV_TRY(extend_cell_prefix_into(reader, key, budget, std::span(storage.get(), n)));
  const uint8_t* data = storage.get();
  return Bytes(std::shared_ptr<const void>(std::move(storage)), data, n);
}

Result<Bytes, DatasetError> read_mesh_lod(GeometryItemReader& reader, uint64_t level) {
  const auto* levels = std::get_if<2>(&reader.index->descriptor.index);
  if (levels == nullptr) return config_error("not a mesh Item");
  if (level >= levels->size()) return config_error("unknown mesh level");
  const MeshLevel l = (*levels)[level];
  const Bytes bytes = KV_TRY(read_payload_extent(reader, l.hash, 0, l.byte_length));
  const uint64_t vertices = l.vertex_count;
  const uint64_t expected = 6 * vertices + 12 * uint64_t{l.triangle_count};
  if (vertices == 0 || l.triangle_count == 0 || l.byte_length != expected || expected > kMeshLevelMaxBytes) {
    return refuse("mesh size/count");
  }
  if (bytes.size() != l.byte_length) return refuse("mesh data length");
  for (uint64_t at = 6 * vertices; at < bytes.size(); at += 4) {
    if (load_le<uint32_t>(bytes.data() + at) >= vertices) return refuse("mesh vertex index");
  }
  return bytes;
}

Result<std::optional<GeometryItemReader>, DatasetError> open_geometry_item(const Dataset& dataset,
                                                                           std::string_view field, uint64_t anchor) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const GeometryFamily family = KV_TRY(declared_family(pinned->schema, field));
  const auto binding_it = pinned->field_tracks.find(field);
  if (binding_it == pinned->field_tracks.end()) return refuse("missing field binding");
  const FieldTrack binding = binding_it->second;
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, binding.track));
  const ModalityTag tag = KV_TRY(modality_context(Result<ModalityTag, ModalityTagError>(binding.modality.parsed())));

  ObjectCache& cache = *pinned->cache;
  std::shared_ptr<const GeometryTrack> track = cache.get<GeometryTrack>(binding.track);
  if (track) {
    auto agrees = track::check_entry(entry, track->timeline, track->modality, {track->t_min, track->t_max});
    if (!agrees) return refuse(text::cat("cached Track contradicts the Manifest: ", agrees.error().display()));
  } else {
    const Bytes bytes =
        KV_TRY(check_content_hash(*pinned->connector, ObjectKey::track(pinned->timeline, tag, binding.track)));
    auto decoded = track::decode_geometry(entry, bytes.view());
    if (!decoded) return refuse(decoded.error().display());
    track = cache.insert(binding.track, std::move(*decoded), bytes.size());
  }

  if (KV_TRY(dataset.is_tombstoned(*pinned, anchor))) return std::nullopt;
  const auto item = std::ranges::lower_bound(track->items, anchor, {}, &GeometryTrackItem::anchor);
  if (item == track->items.end() || item->anchor != anchor) return std::nullopt;
  GeometryIndex index = KV_TRY(GeometryIndex::decode(pinned->connector, item->index, item->index_length));
  if (index.descriptor.family != family) return refuse("Schema/Item family mismatch");
  GeometryItemReader reader;
  reader.connector = pinned->connector;
  reader.index = std::make_shared<const GeometryIndex>(std::move(index));
  return reader;
}

}  // namespace kelvora::geometry
