/*
 * Replaces approximate scores with cosine scores computed from full vectors. rerank_pool checks
 * that every entry has an exact source, groups the cold entries by the VS object holding their
 * vectors, and scores hot entries from their own payload. request_for turns an entry into a byte
 * range, and rescore_group plans, reads and checks the ranges of one object. Results carry the
 * entry's pool index, so groups may finish in any order before the final sort. match_items and
 * check_rerank_pool stand apart from that path.
 */
#include "dataset/iter/rerank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "connector/connector.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/range_plan.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/vector/vector_storage.h"

namespace kelvora::rerank {

void match_items(std::span<RerankItem> items, std::span<const RecordIdentity> candidates) {
  for (size_t n = 0; n < candidates.size(); ++n) {
    // Items [A, B] and candidates [B, A, B] give A match 1 and B match 2. Where two items share an
    // identity, only the first is found and the other stays as it was.
    auto it = std::ranges::find_if(items, [&](const RerankItem& item) { return item.identity == candidates[n]; });
    if (it != items.end()) it->match = n;
  }
}

}  // namespace kelvora::rerank

namespace kelvora::iter {
namespace {

constexpr size_t kGroupsInFlight = 16;
constexpr uint64_t kHeader = kVectorStorageHeaderSize;

// One record to read: `entry` is its index in the pool, and `reference` marks an offset taken from
// a compressed record, which is checked against the object's header before its bytes are scored.
struct ExactRequest {
  std::optional<uint64_t> expected_len;
  size_t entry = 0;
  uint64_t offset = 0;
  uint32_t ordinal = 0;
  bool reference = false;
};

struct Group {
  Multihash vs;
  std::vector<ExactRequest> requests;
};

struct Rescored {
  size_t entry;
  float score;
};

bool wants_rerank(const RerankRequest& r) {
  switch (r.mode) {
    case RerankMode::Inherit: return r.field_rerank;
    case RerankMode::Approximate: return false;
    // With neither a compressor nor a declared rerank, score_candidates has already scored full
    // vectors, so exact mode has nothing to redo.
    case RerankMode::Exact: return r.has_compressor || r.field_rerank;
  }
  return false;
}

bool has_exact_source(const ScoredCandidate& c) {
  return c.hot || c.candidate->aligned.has_value() || c.candidate->reference.has_value();
}

// The VS object's length when exactly one bucket header size (160 or 200
// bytes) fits the bucket's length and holds record `position`.
std::optional<uint64_t> expected_vs_len(const AlignedExactSource& a, uint64_t record_size) {
  // Keeps the addition of 8 from wrapping; the sum is then at least 8, so the modulo below never
  // divides by zero.
  if (a.payload_len > std::numeric_limits<uint64_t>::max() - 8) return std::nullopt;
  const uint64_t r = a.payload_len + 8;
  std::optional<uint64_t> count;
  int consistent = 0;
  // With a payload of 92 bytes a record takes 100: a bucket of 1160 bytes fits header 160 with 10
  // records and leaves a remainder of 60 under header 200, so the count is 10. With 20-byte
  // records a bucket of 400 bytes fits both (12 and 10 records), and the length stays unknown for
  // a position below 10.
  for (uint64_t header : {uint64_t{160}, uint64_t{200}}) {
    if (a.bucket_len < header || (a.bucket_len - header) % r != 0) continue;
    const uint64_t n = (a.bucket_len - header) / r;
    if (n > std::numeric_limits<uint32_t>::max() || a.position >= n) continue;
    ++consistent;
    count = n;
  }
  if (consistent != 1) return std::nullopt;
  // The product plus the header must fit in 64 bits, or the returned length would wrap.
  if (*count != 0 && record_size > (std::numeric_limits<uint64_t>::max() - kHeader) / *count) return std::nullopt;
  return kHeader + *count * record_size;
}

// Needs a cold entry that has a reference or an aligned source, and a non-zero `rs`; rerank_pool
// ensures both. A reference wins when both are present, the same choice rerank_pool makes when it
// picks the VS object.
Result<ExactRequest, DatasetError> request_for(const ScoredCandidate& c, size_t entry, uint64_t rs) {
  const VectorCandidate& v = *c.candidate;
  if (v.reference) {
    const uint64_t b = v.reference->offset;
    if (b < kHeader || (b - kHeader) % rs != 0) {
      return std::unexpected(DatasetError::protocol(
          text::cat("compressed reference at anchor ", v.anchor, " has unaligned exact-vector offset ", b)));
    }
    const uint64_t ordinal = (b - kHeader) / rs;
    if (ordinal > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(DatasetError::protocol(
          text::cat("compressed reference at anchor ", v.anchor, " has exact-vector ordinal outside u32")));
    }
    return ExactRequest{std::nullopt, entry, b, static_cast<uint32_t>(ordinal), true};
  }
  const AlignedExactSource& a = *v.aligned;
  auto range = VectorStorage::record_range(a.position, rs);
  if (!range) return std::unexpected(DatasetError::protocol(range.error()));
  return ExactRequest{expected_vs_len(a, rs), entry, range->first, a.position, false};
}

// Reads one VS object's requested records and scores them.
Result<std::vector<Rescored>, DatasetError> rescore_group(Group& group, const RerankRequest& req, uint64_t rs) {
  const Dataset& dataset = *req.dataset;
  // Holds the view, and with it the connector behind the reference below, for as long as the reads
  // run.
  const std::shared_ptr<const DatasetView> connector_pin = dataset.view();
  Connector& connector = *connector_pin->connector;
  const std::string vs = group.vs.to_base32();
  const std::string key = ObjectKey::vectors(connector_pin->timeline, *req.modality, group.vs).to_path();
  std::ranges::stable_sort(group.requests, {}, &ExactRequest::offset);

  // One reference is enough to read the header for the whole group, since its offset comes from a
  // stored record and has to be checked against the object's declared layout.
  const bool needs_header = std::ranges::any_of(group.requests, &ExactRequest::reference);
  std::optional<uint64_t> object_len;
  if (needs_header) {
    auto head = connector.head(key);
    if (!head) {
      return std::unexpected(DatasetError::connector(text::cat("HEAD exact-vector VS `", vs, "`: "), head.error()));
    }
    if (!head->size) {
      return std::unexpected(
          DatasetError::connector(text::cat("HEAD exact-vector VS `", vs, "` returned no content length")));
    }
    if (*head->size < kHeader) {
      return std::unexpected(DatasetError::protocol(text::cat("exact-vector VS `", vs, "` is only ", *head->size,
                                                              " bytes, shorter than its ", kHeader, "-byte header")));
    }
    object_len = head->size;
  } else {
    const std::optional<uint64_t> first = group.requests.front().expected_len;
    // The derived length is used only when all requests agree on it; otherwise it is left unset
    // and the read below goes without one.
    if (first && std::ranges::all_of(group.requests, [&](const ExactRequest& r) { return r.expected_len == first; })) {
      object_len = first;
    }
  }

  range_plan::RangeSet planned;
  for (const ExactRequest& r : group.requests) {
    if (r.offset > std::numeric_limits<uint64_t>::max() - rs) {
      return std::unexpected(DatasetError::protocol(text::cat("exact-vector byte range overflows for VS `", vs, "`")));
    }
    // Alignment is not asked of these ranges: a range whose end cannot be
    // aligned is too close to 2^64 for any object.
    if (!planned.add(ByteRange{r.offset, r.offset + rs})) {
      return std::unexpected(DatasetError::protocol(text::cat("exact-vector byte range overflows for VS `", vs, "`")));
    }
  }
  const std::vector<ByteRange> record_ranges = planned.ranges();
  std::vector<ByteRange> ranges;
  ranges.reserve(record_ranges.size() + 1);
  // The header range comes first, so chunk 0 is the header and record ranges shift by one;
  // first_record_range carries that shift into the lookup below.
  if (needs_header) ranges.push_back(ByteRange{0, kHeader});
  ranges.insert(ranges.end(), record_ranges.begin(), record_ranges.end());
  const size_t first_record_range = needs_header ? 1 : 0;

  auto chunks = object_len ? verified_range::read_verified(connector, key, group.vs, ranges, *object_len)
                           : verified_range::get_verified_ranges(connector, key, group.vs, ranges);
  if (!chunks) {
    return std::unexpected(
        dataset::connector_or_protocol_context(text::cat("rerank VS verified multi-range `", vs, "`"), chunks.error()));
  }
  if (chunks->size() != ranges.size()) {
    return std::unexpected(DatasetError::protocol(text::cat("rerank VS `", vs, "`: multi-range returned ",
                                                            chunks->size(), " chunks for ", ranges.size(), " ranges")));
  }

  if (needs_header) {
    if (chunks->empty()) {
      return std::unexpected(DatasetError::protocol(text::cat("rerank VS `", vs, "` returned no validated header")));
    }
    auto header = VectorStorage::parse_header((*chunks)[0].view(), *object_len);
    if (!header) {
      return std::unexpected(
          DatasetError::protocol(text::cat("exact-vector VS `", vs, "` has an invalid layout: "), header.error()));
    }
    if (header->record_size != rs) {
      return std::unexpected(DatasetError::protocol(text::cat("exact-vector VS `", vs, "` stores ", header->record_size,
                                                              "-byte records but the field requires ", rs)));
    }
    const std::string_view text = req.modality->text();
    const std::string_view expected = text.substr(0, std::min<size_t>(text.size(), 32));
    if (header->modality != expected) {
      return std::unexpected(DatasetError::protocol(text::cat("exact-vector VS `", vs, "` declares modality `",
                                                              header->modality, "`, expected `", expected, "`")));
    }
    for (const ExactRequest& r : group.requests) {
      // request_for checked only that a reference's offset is aligned and its ordinal fits;
      // whether the record exists is known once the header gives the record count.
      if (!r.reference) continue;
      const auto range = VectorStorage::record_range(r.ordinal, rs);
      if (r.ordinal >= header->record_count || !range || range->first != r.offset || range->second != r.offset + rs) {
        return std::unexpected(DatasetError::protocol(text::cat("compressed reference names byte offset ", r.offset,
                                                                " outside the declared records of VS `", vs, "`")));
      }
    }
  }

  std::vector<Rescored> out;
  out.reserve(group.requests.size());
  for (const ExactRequest& r : group.requests) {
    // Every request's start lies inside the range planned for it.
    const size_t index = first_record_range + *range_plan::locate(record_ranges, r.offset);
    const Bytes& chunk = (*chunks)[index];
    // A planned range may start before the record: a range from 1000 and a record at 1512 give
    // `at` = 512, and the chunk must hold 512 + rs bytes.
    const uint64_t at = r.offset - ranges[index].start;
    const uint64_t needed = at + rs;
    if (chunk.size() < needed) {
      return std::unexpected(DatasetError::protocol(
          text::cat("rerank VS `", vs, "`: chunk ", index, " too short (", chunk.size(), " < ", needed, ")")));
    }
    out.push_back(Rescored{r.entry, vector::cosine_to_record(req.query, chunk.view().subspan(at, rs))});
  }
  return out;
}

}  // namespace

void sort_scored(std::vector<ScoredCandidate>& list, bool by_anchor) {
  std::ranges::stable_sort(list, [by_anchor](const ScoredCandidate& a, const ScoredCandidate& b) {
    const bool na = std::isnan(a.score);
    const bool nb = std::isnan(b.score);
    // When just one is NaN, `a` comes first exactly if `b` is the NaN. Handling NaN before
    // comparing scores keeps the ordering consistent, which a sort requires.
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    return by_anchor && a.candidate->anchor < b.candidate->anchor;
  });
}

Result<std::vector<ScoredCandidate>, DatasetError> rerank_pool(std::vector<ScoredCandidate> pool,
                                                               const RerankRequest& request) {
  const size_t t = pool.size();
  if (t == 0 || !wants_rerank(request)) return pool;

  const size_t k = static_cast<size_t>(std::ranges::count_if(pool, has_exact_source));
  // Coverage is checked before any exact vector is read, so a refused pool costs no I/O here. A
  // gap is a protocol error when the field declares rerank and a config error when only the query
  // asked for it.
  if (k < t) {
    const std::string message = text::cat(
        request.field_rerank ? "field declares rerank" : "query requests exact ranking",
        ", but exact-vector coverage over the ", t, " selected candidates is ", k > 0 ? "partial" : "none", " (", k,
        " of them have an exact source). An exact ranking cannot be produced from a mixture, and returning "
        "one scored partly by approximation would be indistinguishable from an exact answer");
    return std::unexpected(request.field_rerank ? DatasetError::protocol(message) : DatasetError::config(message));
  }

  // A record size of zero would be a divisor in request_for.
  if (request.dim == 0) {
    return std::unexpected(DatasetError::protocol("cannot rerank a field whose published dimension is zero"));
  }
  const uint64_t rs = uint64_t{request.dim} * 4;

  std::vector<Group> groups;
  std::unordered_map<Multihash, size_t> by_vs;
  for (size_t i = 0; i < t; ++i) {
    if (pool[i].hot) continue;
    const ExactRequest r = KV_TRY(request_for(pool[i], i, rs));
    const VectorCandidate& v = *pool[i].candidate;
    const Multihash& vs = v.reference ? v.reference->vs : v.aligned->vs;
    auto [at, created] = by_vs.try_emplace(vs, groups.size());
    if (created) groups.push_back(Group{vs, {}});
    groups[at->second].requests.push_back(r);
  }

  for (ScoredCandidate& c : pool) {
    if (c.hot) c.score = vector::cosine_to_record(request.query, c.candidate->payload.view());
  }

  auto rescored =
      try_map_concurrent_unordered(groups, kGroupsInFlight, [&](Group& g) { return rescore_group(g, request, rs); });
  if (!rescored) return std::unexpected(std::move(rescored.error()));
  for (const std::vector<Rescored>& group : *rescored) {
    // Every cold entry made exactly one request, so no approximate score is left when the pool is
    // sorted again.
    for (const Rescored& r : group) pool[r.entry].score = r.score;
  }
  sort_scored(pool, false);
  return pool;
}

}  // namespace kelvora::iter

namespace kelvora::query {

Result<uint64_t, DatasetError> check_rerank_pool(std::optional<uint64_t> requested, uint64_t top_k) {
  if (!requested) {
    // Comparing with kMax / 5 first avoids an overflow in the product. A top_k of 10 gives 50 and
    // a top_k of 0 gives 0, while an explicit 0 is refused below.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return top_k > kMax / 5 ? kMax : top_k * 5;
  }
  if (*requested == 0 || *requested < top_k) {
    return std::unexpected(DatasetError::config("rerank_pool_size must be positive and at least top_k"));
  }
  return *requested;
}

}  // namespace kelvora::query
