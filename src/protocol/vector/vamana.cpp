#include "protocol/vector/vamana.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include "core/chacha.h"
#include "core/endian.h"
#include "core/panic.h"
#include "protocol/vector/kernels.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form
  // ("-1.2345e+20"); they are then laid out positionally, padded with zeros.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string VamanaParamsError::display() const {
  switch (kind()) {
    case Kind::InvalidR: return "Vamana params.r must be \u2265 1";
    case Kind::InvalidAlpha:
      return std::string("Vamana params.alpha must be \u2265 1.0; got ")
          .append(format_f32_plain(get<InvalidAlpha>()->alpha));
    case Kind::InvalidInputs: return "invalid Vamana inputs: " + get<InvalidInputs>()->message;
  }
  return {};
}

void VamanaParamsErrorSpec::InvalidAlpha::fmt_debug(Formatter& f) const {
  f.debug_tuple("InvalidAlpha")
      .field_with([&](Formatter& g) {
        // Debug floats keep one digit after the point when whole: 1.0.
        std::string text = format_f32_plain(alpha);
        if (std::isfinite(alpha) && text.find('.') == std::string::npos) text += ".0";
        g.write(text);
      })
      .finish();
}

KELVORA_ERROR_FAMILY_DEFAULTS(VamanaParamsError)
VamanaParamsError VamanaParamsError::invalid_r() { return VamanaParamsError(Kind::InvalidR); }
VamanaParamsError VamanaParamsError::invalid_alpha(float alpha) { return VamanaParamsError(InvalidAlpha{alpha}); }
VamanaParamsError VamanaParamsError::invalid_inputs(std::string message) {
  return VamanaParamsError(InvalidInputs{std::move(message)});
}

}  // namespace kelvora

// ---------------------------------------------------------------------------
// Graph construction

namespace kelvora {
namespace vamana {
namespace {

using Vectors = std::vector<std::vector<float>>;
using Adjacency = std::vector<std::vector<uint32_t>>;

using kernels::dot;
using kernels::kBlockLanes;

void dot_many(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
  kernels::dot_rows(q, n, rows, count, out);
}

// The distance order as one integer key: (distance, id) ascending, a NaN
// after every number, -0 equal to 0, equal distances by ascending id.
uint64_t distance_key(float d, uint32_t id) {
  uint32_t key;
  if (std::isnan(d)) {
    key = 0xffffffffu;
  } else {
    const uint32_t bits = d == 0.0f ? 0u : std::bit_cast<uint32_t>(d);
    key = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  }
  return (uint64_t{key} << 32) | id;
}

// The distance a key was made from (a NaN stays a NaN).
float distance_of(uint64_t key) {
  const uint32_t k = static_cast<uint32_t>(key >> 32);
  if (k == 0xffffffffu) return std::numeric_limits<float>::quiet_NaN();
  return std::bit_cast<float>((k & 0x80000000u) != 0 ? k & 0x7fffffffu : ~k);
}

struct Candidate {
  float sim;
  uint32_t id;
  bool expanded;
};

bool closer(const Candidate& a, const Candidate& b) {
  const bool an = std::isnan(a.sim), bn = std::isnan(b.sim);
  if (an != bn) return bn;
  if (!an && a.sim != b.sim) return a.sim > b.sim;
  return a.id < b.id;
}

// Search and prune state reused across the calls of one operation.
class Engine {
 public:
  Engine(const Vectors& vectors, const Adjacency& adjacency)
      : vectors_(vectors), adjacency_(adjacency), stamp_(vectors.size(), 0) {
    row_.reserve(vectors.size());
    for (const auto& v : vectors) row_.push_back(v.data());
  }

  // Makes room for the nodes added to the graph since construction.
  void grow() {
    if (stamp_.size() < vectors_.size()) stamp_.resize(vectors_.size(), 0);
    for (size_t x = row_.size(); x < vectors_.size(); ++x) row_.push_back(vectors_[x].data());
  }

  // Visited nodes in the order met; valid until the next search.
  const std::vector<uint32_t>& search(uint32_t start, std::span<const float> q, uint32_t l) {
    next_epoch();
    visited_.clear();
    visited_sims_.clear();
    list_.clear();
    list_.reserve(size_t{l} + 1);
    const size_t dim = q.size();
    stamp_[start] = epoch_;
    visited_.push_back(start);
    visited_sims_.push_back(similarity_of(start, q));
    list_.push_back({visited_sims_.back(), start, false});
    // Every entry before `open` is expanded.
    size_t open = 0;
    while (true) {
      size_t at = open;
      while (at < list_.size() && list_[at].expanded) ++at;
      open = at;
      if (at == list_.size()) break;
      list_[at].expanded = true;
      const uint32_t node = list_[at].id;
      // The list of the node likely expanded next is fetched meanwhile.
      for (size_t j = at + 1; j < list_.size(); ++j) {
        if (list_[j].expanded) continue;
        const auto& next = adjacency_[list_[j].id];
        for (size_t b = 0; b < next.size(); b += 16) __builtin_prefetch(next.data() + b);
        break;
      }
      fresh_.clear();
      rows_.clear();
      // The neighbours' stamps and row addresses are fetched together, then
      // the rows of those not met yet.
      for (const uint32_t x : adjacency_[node]) {
        __builtin_prefetch(&stamp_[x]);
        __builtin_prefetch(&row_[x]);
      }
      const size_t row_bytes = 4 * dim;
      for (const uint32_t x : adjacency_[node]) {
        if (stamp_[x] == epoch_) continue;
        stamp_[x] = epoch_;
        visited_.push_back(x);
        fresh_.push_back({0.0f, x, false});
        const float* row = row_[x];
        for (size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(row) + b);
        rows_.push_back(row);
      }
      if (fresh_.empty() && list_.size() <= l) continue;
      sims_.resize(rows_.size());
      batch(q.data(), dim, sims_.data());
      visited_sims_.insert(visited_sims_.end(), sims_.begin(), sims_.end());
      for (size_t i = 0; i < fresh_.size(); ++i) fresh_[i].sim = sims_[i];
      // A full list takes only what comes before its last entry.
      if (l > 0 && list_.size() >= l) {
        const Candidate last = list_[l - 1];
        std::erase_if(fresh_, [&last](const Candidate& c) { return !closer(c, last); });
        if (fresh_.empty()) continue;
      }
      std::sort(fresh_.begin(), fresh_.end(), closer);
      // The merge keeps the old entries before the best fresh one in place.
      if (!fresh_.empty()) {
        const auto first = std::lower_bound(list_.begin(), list_.end(), fresh_[0], closer);
        open = std::min(open, static_cast<size_t>(first - list_.begin()));
      }
      merged_.clear();
      std::merge(list_.begin(), list_.end(), fresh_.begin(), fresh_.end(), std::back_inserter(merged_), closer);
      if (merged_.size() > l) merged_.resize(l);
      std::swap(list_, merged_);
    }
    return visited_;
  }

  bool visited(uint32_t x) const { return stamp_[x] == epoch_; }
  // The similarity of each visited node to the last search's query, in the
  // order of search()'s list.
  const std::vector<float>& visited_similarities() const { return visited_sims_; }
  // The closest ids of the last search's final list, best first.
  std::vector<uint32_t> best(size_t k) const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < list_.size() && i < k; ++i) out.push_back(list_[i].id);
    return out;
  }

  // `known` holds the similarity to p of the first candidates, as
  // similarity() gives it; the others are computed. `kept_sims`, when
  // given, receives the similarity of each id returned.
  std::vector<uint32_t> prune(uint32_t p, std::span<const uint32_t> candidates, uint32_t r, float alpha,
                              std::span<const float> known = {}, std::vector<float>* kept_sims = nullptr) {
    std::vector<uint32_t> selected = prune_ids(p, candidates, r, alpha, known, alpha_kept_);
    if (kept_sims != nullptr) {
      if (sim_of_.size() < vectors_.size()) sim_of_.resize(vectors_.size());
      for (size_t i = 0; i < candidates.size(); ++i) sim_of_[candidates[i]] = sims_[i];
      kept_sims->clear();
      for (const uint32_t c : selected) kept_sims->push_back(sim_of_[c]);
    }
    return selected;
  }

  // How many ids of the last prune's list the alpha rule kept (the rest
  // are its fill).
  size_t alpha_kept() const { return alpha_kept_; }
  // For each fill id of the last prune's list, in order, a kept id that
  // rejected it.
  const std::vector<uint32_t>& fill_rejecters() const { return fill_rejecters_; }

  // prune(p, list) where list[0, from_prune) is what a prune of p with the
  // same r and alpha returned, `kept` of them kept by the alpha rule and
  // the fill after them each rejected by the id of `by` at its place, and
  // the ids after those were added since (distinct, none of them earlier in
  // the list); sims[i] is the similarity of list[i] to p. The list, sims,
  // kept count and rejecters become the new prune's.
  //
  // A prune's list replays itself: walking it alone keeps exactly the ids
  // the alpha rule kept (each of them passed every id kept before it, and
  // each fill id was rejected by one of those) and the walk stops where it
  // stopped. So the walk is known up to the first added id. After it, an id
  // the old prune kept can only be rejected by an added or fill id kept
  // now; a fill id whose rejecter is still kept stays rejected; the others
  // are checked against every id kept.
  void prune_adding(uint32_t p, std::vector<uint32_t>& list, std::vector<float>& sims, size_t& kept,
                    std::vector<uint32_t>& by, size_t from_prune, uint32_t r, float alpha) {
    const size_t dim = vectors_[p].size();
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    const auto item = [&](size_t i, uint8_t from, uint32_t rejecter) {
      return Item{distance_key(1.0f - sims[i], list[i]), sims[i], list[i], rejecter, from};
    };
    // The candidates in the prune's order: the kept ids and the fill ids
    // are each in that order already.
    items_.clear();
    items_.reserve(list.size());
    for (size_t a = 0, b = kept; a < kept || b < from_prune;) {
      if (b == from_prune ||
          (a < kept && distance_key(1.0f - sims[a], list[a]) < distance_key(1.0f - sims[b], list[b]))) {
        items_.push_back(item(a, kFromKept, kNone));
        ++a;
      } else {
        items_.push_back(item(b, kFromFill, by[b - kept]));
        ++b;
      }
    }
    const ptrdiff_t old_count = static_cast<ptrdiff_t>(items_.size());
    for (size_t i = from_prune; i < list.size(); ++i) items_.push_back(item(i, kFromNew, kNone));
    std::sort(items_.begin() + old_count, items_.end(), by_key);
    std::inplace_merge(items_.begin(), items_.begin() + old_count, items_.end(), by_key);

    // Up to the first added id the walk keeps the old kept ids.
    next_mark();
    selected_.clear();
    size_t at = 0;
    while (at < items_.size() && items_[at].from != kFromNew) {
      if (items_[at].from == kFromKept) {
        selected_.push_back(at);
        mark_[items_[at].id] = mark_epoch_;
      }
      ++at;
    }
    if (at < items_.size() && selected_.size() < r) {
      kept_rows_.clear();
      kept_ids_.clear();
      for (const size_t i : selected_) {
        kept_rows_.push_back(row_[items_[i].id]);
        kept_ids_.push_back(items_[i].id);
      }
      fill_rows_.clear();
      fill_ids_.clear();
      // The first added id against every later one in one call, once it is
      // kept: usually it is the only one added.
      Item& x = items_[at];
      bool x_kept = false;
      for (size_t i = at; i < items_.size() && selected_.size() < r; ++i) {
        Item& c = items_[i];
        const float dc = distance_of(c.key);
        const float* vc = row_[c.id];
        if (i > at && x_kept && alpha * (1.0f - x_sims_[i - at - 1]) < dc) {
          c.by = x.id;
          continue;
        }
        if (c.from == kFromFill && c.by != kNone && mark_[c.by] == mark_epoch_) continue;
        const bool old_kept = c.from == kFromKept;
        const size_t hit = rejected_by(vc, dim, old_kept ? fill_rows_ : kept_rows_, dc, alpha);
        if (hit != kNoHit) {
          c.by = old_kept ? fill_ids_[hit] : kept_ids_[hit];
          continue;
        }
        selected_.push_back(i);
        mark_[c.id] = mark_epoch_;
        if (i == at) {
          x_kept = true;
          peers_.clear();
          for (size_t j = at + 1; j < items_.size(); ++j) peers_.push_back(row_[items_[j].id]);
          x_sims_.resize(peers_.size());
          dot_many(row_[x.id], dim, peers_.data(), peers_.size(), x_sims_.data());
          continue;
        }
        kept_rows_.push_back(vc);
        kept_ids_.push_back(c.id);
        if (!old_kept) {
          fill_rows_.push_back(vc);
          fill_ids_.push_back(c.id);
        }
      }
    }
    kept = selected_.size();
    list.clear();
    sims.clear();
    by.clear();
    taken_.assign(items_.size(), 0);
    for (const size_t i : selected_) {
      list.push_back(items_[i].id);
      sims.push_back(items_[i].sim);
      taken_[i] = 1;
    }
    // Fewer than r kept means the walk met and rejected every other id.
    for (size_t i = 0; i < items_.size() && list.size() < r; ++i) {
      if (taken_[i]) continue;
      list.push_back(items_[i].id);
      sims.push_back(items_[i].sim);
      by.push_back(items_[i].by);
    }
  }

 private:
  static constexpr uint8_t kFromKept = 0, kFromFill = 1, kFromNew = 2;
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  static constexpr size_t kNoHit = std::numeric_limits<size_t>::max();
  // A candidate of prune_adding: its order key, similarity to the pruned
  // node, id, a kept id that rejected it and where it came from.
  struct Item {
    uint64_t key;
    float sim;
    uint32_t id;
    uint32_t by;
    uint8_t from;
  };

  void next_mark() {
    if (mark_.size() < row_.size()) mark_.resize(row_.size(), 0);
    if (++mark_epoch_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      mark_epoch_ = 1;
    }
  }

  // The index of one of `rows` that rejects the candidate `v` at distance
  // `d` from the pruned node, kNoHit if none does. The rows are taken a
  // kernel's width at a time, the closest first: one of the first usually
  // rejects.
  static size_t rejected_by(const float* v, size_t dim, std::span<const float* const> rows, float d, float alpha) {
    constexpr size_t kStep = kBlockLanes;
    for (size_t j = 0; j < rows.size(); j += kStep) {
      const size_t count = std::min(kStep, rows.size() - j);
      float sims[kStep];
      dot_many(v, dim, rows.data() + j, count, sims);
      for (size_t k = 0; k < count; ++k) {
        if (alpha * (1.0f - sims[k]) < d) return j + k;
      }
    }
    return kNoHit;
  }

  std::vector<uint32_t> prune_ids(uint32_t p, std::span<const uint32_t> candidates, uint32_t r, float alpha,
                                  std::span<const float> known, size_t& alpha_kept) {
    std::vector<uint32_t> selected;
    alpha_kept = 0;
    fill_rejecters_.clear();
    if (candidates.empty()) return selected;
    const std::vector<float>& vp = vectors_[p];
    const size_t dim = vp.size();
    const size_t given = std::min(known.size(), candidates.size());
    rows_.clear();
    for (size_t i = given; i < candidates.size(); ++i) rows_.push_back(row_[candidates[i]]);
    sims_.resize(candidates.size());
    std::copy_n(known.begin(), given, sims_.begin());
    batch(vp.data(), dim, sims_.data() + given);
    keys_.clear();
    for (size_t i = 0; i < candidates.size(); ++i) keys_.push_back(distance_key(1.0f - sims_[i], candidates[i]));
    // The keys are distinct (ids break ties), so ordering them a prefix at
    // a time, each prefix twice the last, gives the order a full sort gives
    // while the selection below reads only as far as it needs.
    order_.clear();
    size_t ordered = 0;
    const auto order_upto = [&](size_t want) {
      if (want <= ordered) return;
      const size_t upto = std::min(keys_.size(), std::max({want, ordered * 2, size_t{2} * r}));
      if (upto < keys_.size()) {
        std::nth_element(keys_.begin() + static_cast<ptrdiff_t>(ordered), keys_.begin() + static_cast<ptrdiff_t>(upto),
                         keys_.end());
      }
      std::sort(keys_.begin() + static_cast<ptrdiff_t>(ordered), keys_.begin() + static_cast<ptrdiff_t>(upto));
      for (size_t i = ordered; i < upto; ++i) order_.emplace_back(distance_of(keys_[i]), static_cast<uint32_t>(keys_[i]));
      ordered = upto;
    };

    selected.reserve(std::min<size_t>(r, keys_.size()));
    taken_.assign(keys_.size(), 0);
    rejecter_.resize(keys_.size());
    // A candidate is kept when no id selected before it rejects it; which
    // pair is looked at first does not change that. Candidates are taken in
    // blocks of sixteen laid out by element: the open members of a block are
    // checked against four selected ids at a time, then the block is
    // settled in order, each member also checked against the members kept
    // before it.
    constexpr size_t kBlock = kBlockLanes;
    constexpr size_t kGroup = kernels::kMaxBlockQueries;
    block_.resize(dim * kBlock);
    size_t next = 0;
    while (next < keys_.size() && selected.size() < r) {
      const size_t block = std::min(kBlock, keys_.size() - next);
      order_upto(next + block);
      const size_t before = selected.size();
      bool rejected[kBlock] = {};
      if (block > 1) {
        const float* members[kBlock];
        for (size_t k = 0; k < block; ++k) members[k] = row_[order_[next + k].second];
        kernels::transpose_block(members, block, dim, block_.data());
      }
      size_t open = block;
      if (block == 1 && before > 0) {
        // A lone member against every selected id in one call: one lane of
        // a block would carry it a call per four ids.
        peers_.clear();
        for (size_t j = 0; j < before; ++j) peers_.push_back(row_[selected[j]]);
        peer_sims_.resize(before);
        dot_many(row_[order_[next].second], dim, peers_.data(), before, peer_sims_.data());
        for (size_t j = 0; j < before && open > 0; ++j) {
          if (alpha * (1.0f - peer_sims_[j]) < order_[next].first) {
            rejected[0] = true;
            rejecter_[next] = selected[j];
            open = 0;
          }
        }
      }
      for (size_t s = 0; s < before && open > 0 && block > 1; s += kGroup) {
        const size_t g = std::min(kGroup, before - s);
        const float* q[kGroup];
        for (size_t j = 0; j < g; ++j) q[j] = row_[selected[s + j]];
        float d[kGroup * kBlock];
        kernels::dot_block(block_.data(), dim, q, g, d);
        for (size_t j = 0; j < g; ++j) {
          for (size_t k = 0; k < block; ++k) {
            if (!rejected[k] && alpha * (1.0f - d[j * kBlock + k]) < order_[next + k].first) {
              rejected[k] = true;
              rejecter_[next + k] = selected[s + j];
              --open;
            }
          }
        }
      }
      // within[m * kBlock + k]: member k against open member m, the rows of
      // every open member computed up front, four members at a time (one
      // member a call would leave the kernel's lanes a single chain).
      float within[kBlock * kBlock];
      if (block > 1 && open > 0) {
        size_t members[kBlock];
        size_t count = 0;
        for (size_t k = 0; k < block; ++k) {
          if (!rejected[k]) members[count++] = k;
        }
        for (size_t s = 0; s < count; s += kGroup) {
          const size_t g = std::min(kGroup, count - s);
          const float* q[kGroup];
          for (size_t j = 0; j < g; ++j) q[j] = vectors_[order_[next + members[s + j]].second].data();
          float d[kGroup * kBlock];
          kernels::dot_block(block_.data(), dim, q, g, d);
          for (size_t j = 0; j < g; ++j) std::copy_n(d + j * kBlock, kBlock, within + members[s + j] * kBlock);
        }
      }
      // The block indexes of the members kept so far.
      size_t kept_members[kBlock];
      for (size_t k = 0; k < block && selected.size() < r; ++k) {
        if (rejected[k]) continue;
        const auto [dc, c] = order_[next + k];
        const size_t kept = selected.size() - before;
        bool out = false;
        for (size_t j = 0; j < kept && !out; ++j) {
          out = alpha * (1.0f - within[kept_members[j] * kBlock + k]) < dc;
          if (out) rejecter_[next + k] = order_[next + kept_members[j]].second;
        }
        if (out) continue;
        selected.push_back(c);
        taken_[next + k] = 1;
        kept_members[kept] = k;
      }
      next += block;
    }
    alpha_kept = selected.size();
    for (size_t i = 0; i < keys_.size() && selected.size() < r; ++i) {
      order_upto(i + 1);
      if (taken_[i]) continue;
      // The walk ended before r ids were kept, so it rejected this one.
      selected.push_back(order_[i].second);
      fill_rejecters_.push_back(rejecter_[i]);
    }
    return selected;
  }

  float similarity_of(uint32_t x, std::span<const float> q) const {
    return dot(vectors_[x].data(), q.data(), std::min(vectors_[x].size(), q.size()));
  }
  void batch(const float* q, size_t dim, float* out) { dot_many(q, dim, rows_.data(), rows_.size(), out); }
  void next_epoch() {
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
  }

  const Vectors& vectors_;
  const Adjacency& adjacency_;
  std::vector<uint32_t> stamp_;
  // row_[x]: vectors_[x]'s values.
  std::vector<const float*> row_;
  uint32_t epoch_ = 0;
  std::vector<uint32_t> visited_;
  std::vector<float> visited_sims_;
  std::vector<float> sim_of_;
  std::vector<Candidate> list_, fresh_, merged_;
  std::vector<const float*> rows_, peers_;
  std::vector<float> sims_, block_, peer_sims_;
  std::vector<uint64_t> keys_;
  std::vector<std::pair<float, uint32_t>> order_;
  std::vector<uint8_t> taken_;
  size_t alpha_kept_ = 0;
  std::vector<Item> items_;
  std::vector<size_t> selected_;
  std::vector<float> x_sims_;
  std::vector<const float*> kept_rows_, fill_rows_;
  // rejecter_[i]: a kept id that rejected the i-th candidate in order.
  std::vector<uint32_t> rejecter_, fill_rejecters_;
  // The ids of kept_rows_ and fill_rows_.
  std::vector<uint32_t> kept_ids_, fill_ids_;
  // mark_[x] == mark_epoch_: prune_adding keeps x so far.
  std::vector<uint32_t> mark_;
  uint32_t mark_epoch_ = 0;
};

VamanaError invalid(std::string text) { return VamanaError::invalid_inputs(std::move(text)); }

bool all_finite(std::span<const float> v) {
  for (const float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

bool contains(const std::vector<uint32_t>& list, uint32_t x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// The node whose vector has the greatest dot product with the sum of all
// vectors; the lowest index on a tie, 0 when every product is NaN.
uint32_t entry_point(const Vectors& vectors) {
  const size_t n = vectors.size();
  if (n == 1) return 0;
  const size_t dim = vectors[0].size();
  std::vector<float> sum(dim, 0.0f);
  for (const auto& v : vectors) {
    for (size_t i = 0; i < dim; ++i) sum[i] += v[i];
  }
  // Each product is independent; the maximum is taken in index order below.
  std::vector<float> dots(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i < range.end(); ++i) dots[i] = dot(vectors[i].data(), sum.data(), dim);
  });
  return spatial_math::first_max(dots);
}

}  // namespace

float similarity(std::span<const float> a, std::span<const float> b) { return dot(a.data(), b.data(), a.size()); }

void similarity_many(std::span<const float> q, const float* const* rows, size_t count, float* out) {
  dot_many(q.data(), q.size(), rows, count, out);
}

float distance(std::span<const float> a, std::span<const float> b) { return 1.0f - similarity(a, b); }

std::vector<uint32_t> greedy_search(const Vectors& vectors, const Adjacency& adjacency, uint32_t start,
                                    std::span<const float> q, uint32_t l) {
  Engine engine(vectors, adjacency);
  return engine.search(start, q, l);
}

struct Searcher::State {
  State(const VamanaGraph& g) : graph(g), engine(g.vectors, g.adjacency) {}
  const VamanaGraph& graph;
  Engine engine;
};

Searcher::Searcher(const VamanaGraph& graph) : state_(std::make_unique<State>(graph)) {}
Searcher::~Searcher() = default;

std::vector<uint32_t> Searcher::nearest(std::span<const float> q, uint32_t l, size_t k) {
  state_->engine.search(state_->graph.entry_point, q, l);
  return state_->engine.best(k);
}

std::vector<uint32_t> robust_prune(const Vectors& vectors, uint32_t p, std::vector<uint32_t> candidates, uint32_t r,
                                   float alpha) {
  static const Adjacency kNoEdges;
  Engine engine(vectors, kNoEdges);
  return engine.prune(p, candidates, r, alpha);
}

Result<VamanaGraph, VamanaError> build(Vectors vectors, const VamanaBuildParams& params) {
  if (vectors.empty()) return std::unexpected(invalid("vectors slice is empty"));
  if (params.r == 0) return std::unexpected(VamanaError::invalid_r());
  if (!(params.alpha >= 1.0f)) return std::unexpected(VamanaError::invalid_alpha(params.alpha));
  const size_t dim = vectors[0].size();
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != dim) {
      return std::unexpected(invalid("vector " + std::to_string(i) + " dim " + std::to_string(vectors[i].size()) +
                                     " != first-vector dim " + std::to_string(dim)));
    }
  }
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!all_finite(vectors[i])) {
      return std::unexpected(invalid("vector " + std::to_string(i) + " has a NaN or infinite component"));
    }
  }
  if (vectors.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(invalid("more than 4294967295 vectors"));
  }

  const uint32_t n = static_cast<uint32_t>(vectors.size());
  VamanaGraph graph{.adjacency = Adjacency(n), .vectors = std::move(vectors), .params = params, .entry_point = 0};
  graph.entry_point = entry_point(graph.vectors);

  // Initial graph: min(r, n - 1) distinct random out-edges per node.
  if (n > 1) {
    ChaCha20Stream stream = ChaCha20Stream::from_seed(params.build_seed);
    const uint32_t degree = std::min(params.r, n - 1);
    for (uint32_t u = 0; u < n; ++u) {
      auto& list = graph.adjacency[u];
      list.reserve(degree);
      while (list.size() < degree) {
        const uint32_t x = static_cast<uint32_t>(stream.next_u64() % n);
        if (x != u && !contains(list, x)) list.push_back(x);
      }
    }
  }
  if (params.build_passes == 0) return graph;

  std::vector<float> factors;
  if (params.build_passes == 1) {
    factors.push_back(params.alpha);
  } else {
    factors.assign(params.build_passes, params.alpha);
    factors[0] = 1.0f;
  }

  Engine engine(graph.vectors, graph.adjacency);
  std::vector<uint32_t> candidates;
  std::vector<float> known;
  // The similarity of each node to each of its out-neighbours, in list
  // order, for the lists a prune made (and what was added to them since):
  // similarity is symmetric bit for bit, so the back-edge prunes compute
  // none again.
  std::vector<std::vector<float>> link_sims(n);
  std::vector<uint8_t> links_known(n, 0);
  // For the lists pruned in the current pass: how many ids the prune gave
  // (those appended since follow them) and how many of those the alpha
  // rule kept. A list pruned again gets only its appended ids looked at.
  std::vector<uint32_t> pruned_in(n, 0), pruned_size(n, 0), pruned_kept(n, 0);
  // A kept id that rejected each fill id of those prunes.
  std::vector<std::vector<uint32_t>> pruned_by(n);
  std::vector<float> kept;
  std::vector<float> back_kept;
  uint32_t pass = 0;
  for (const float alpha : factors) {
    ++pass;
    for (uint32_t u = 0; u < n; ++u) {
      const auto& visited = engine.search(graph.entry_point, graph.vectors[u], params.l_build);
      // The search's query is u's vector: its similarities are the prune's.
      const auto& sims = engine.visited_similarities();
      candidates.clear();
      known.clear();
      for (size_t i = 0; i < visited.size(); ++i) {
        if (visited[i] == u) continue;
        candidates.push_back(visited[i]);
        known.push_back(sims[i]);
      }
      for (const uint32_t x : graph.adjacency[u]) {
        if (!engine.visited(x) && x != u) candidates.push_back(x);
      }
      graph.adjacency[u] = engine.prune(u, candidates, params.r, alpha, known, &kept);
      link_sims[u] = kept;
      links_known[u] = 1;
      pruned_in[u] = pass;
      pruned_size[u] = static_cast<uint32_t>(graph.adjacency[u].size());
      pruned_kept[u] = static_cast<uint32_t>(engine.alpha_kept());
      pruned_by[u] = engine.fill_rejecters();
      for (size_t k = 0; k < graph.adjacency[u].size(); ++k) {
        const uint32_t w = graph.adjacency[u][k];
        auto& back = graph.adjacency[w];
        if (!contains(back, u)) {
          back.push_back(u);
          if (links_known[w]) link_sims[w].push_back(kept[k]);
        }
        if (back.size() > params.r) {
          if (pruned_in[w] == pass) {
            size_t alpha_kept = pruned_kept[w];
            engine.prune_adding(w, back, link_sims[w], alpha_kept, pruned_by[w], pruned_size[w], params.r, alpha);
            pruned_kept[w] = static_cast<uint32_t>(alpha_kept);
          } else {
            const std::vector<uint32_t> current = back;
            back = engine.prune(w, current, params.r, alpha,
                                links_known[w] ? std::span<const float>(link_sims[w]) : std::span<const float>(),
                                &back_kept);
            link_sims[w] = back_kept;
            links_known[w] = 1;
            pruned_in[w] = pass;
            pruned_kept[w] = static_cast<uint32_t>(engine.alpha_kept());
            pruned_by[w] = engine.fill_rejecters();
          }
          pruned_size[w] = static_cast<uint32_t>(back.size());
        }
      }
    }
  }
  return graph;
}

// What a prune of one node's list established, kept while the list stays
// as that prune left it.
struct PrunedList {
  std::vector<uint32_t> list;
  // The similarity of each id of `list` to the node.
  std::vector<float> sims;
  // How many ids of `list` the alpha rule kept.
  size_t kept = 0;
  // A kept id that rejected each id of `list` after those.
  std::vector<uint32_t> by;
};

struct Inserter::State {
  explicit State(VamanaGraph& g) : graph(g), engine(g.vectors, g.adjacency), r(g.params.r), alpha(g.params.alpha) {}
  VamanaGraph& graph;
  Engine engine;
  // The parameters the lists below were pruned with.
  uint32_t r;
  float alpha;
  std::vector<std::unique_ptr<PrunedList>> pruned;
  std::vector<uint32_t> with_new, old, dropped;
  std::vector<float> sims;
  // mark[x] == stamp: x is in the list last marked.
  std::vector<uint32_t> mark;
  uint32_t stamp = 0;

  void mark_all(std::span<const uint32_t> ids) {
    if (mark.size() < graph.vectors.size()) mark.resize(graph.vectors.size(), 0);
    if (++stamp == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      stamp = 1;
    }
    for (const uint32_t x : ids) mark[x] = stamp;
  }
  bool marked(uint32_t x) const { return mark[x] == stamp; }
};

Inserter::Inserter(VamanaGraph& graph) : state_(std::make_unique<State>(graph)) {}
Inserter::~Inserter() = default;

Result<uint32_t, VamanaError> Inserter::insert(std::vector<float> v) {
  State& st = *state_;
  VamanaGraph& graph = st.graph;
  const size_t n = graph.vectors.size();
  if (n == 0 || n > 4294967294u || v.size() != graph.vectors[0].size() || !all_finite(v)) {
    return std::unexpected(invalid("invalid incremental vector"));
  }
  const uint32_t id = static_cast<uint32_t>(n);
  const uint32_t r = graph.params.r;
  const float alpha = graph.params.alpha;
  if (r != st.r || std::bit_cast<uint32_t>(alpha) != std::bit_cast<uint32_t>(st.alpha)) {
    st.pruned.clear();
    st.r = r;
    st.alpha = alpha;
  }

  // The new node has no in-edges yet, so the search never meets it.
  graph.vectors.push_back(std::move(v));
  graph.adjacency.emplace_back();
  Engine& engine = st.engine;
  engine.grow();
  if (st.pruned.size() < graph.vectors.size()) st.pruned.resize(graph.vectors.size());
  // The search's query is the new vector: its similarities are the prune's,
  // and the prune's result does not depend on the order of its candidates.
  const std::vector<uint32_t>& visited = engine.search(graph.entry_point, graph.vectors[id], graph.params.l_build);
  const std::vector<uint32_t> pruned = engine.prune(id, visited, r, alpha, engine.visited_similarities(), &st.sims);
  // sims[k]: the similarity of pruned[k] and the new node, either way round.
  const std::vector<float> link_sims = st.sims;
  graph.adjacency[id] = pruned;

  std::vector<uint32_t>& dropped = st.dropped;
  dropped.clear();
  bool linked = false;
  for (size_t k = 0; k < pruned.size(); ++k) {
    const uint32_t w = pruned[k];
    st.old = graph.adjacency[w];
    std::unique_ptr<PrunedList>& known = st.pruned[w];
    if (known && known->list == st.old) {
      known->list.push_back(id);
      known->sims.push_back(link_sims[k]);
      engine.prune_adding(w, known->list, known->sims, known->kept, known->by, st.old.size(), r, alpha);
      graph.adjacency[w] = known->list;
    } else {
      st.with_new = st.old;
      st.with_new.push_back(id);
      std::sort(st.with_new.begin(), st.with_new.end());
      st.with_new.erase(std::unique(st.with_new.begin(), st.with_new.end()), st.with_new.end());
      if (!known) known = std::make_unique<PrunedList>();
      known->list = engine.prune(w, st.with_new, r, alpha, {}, &known->sims);
      known->kept = engine.alpha_kept();
      known->by = engine.fill_rejecters();
      graph.adjacency[w] = known->list;
    }
    st.mark_all(graph.adjacency[w]);
    // Only the lists rewritten here can hold the new id.
    linked = linked || st.marked(id);
    for (const uint32_t x : st.old) {
      if (!st.marked(x)) dropped.push_back(x);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  st.mark_all(dropped);
  for (size_t i = 0; i < pruned.size() && dropped.size() < r; ++i) {
    if (!st.marked(pruned[i])) dropped.push_back(pruned[i]);
  }
  graph.adjacency[id] = dropped;

  if (!linked) {
    auto& entry = graph.adjacency[graph.entry_point];
    if (entry.size() < r) {
      entry.push_back(id);
    } else {
      const uint32_t c = entry.back();
      entry.back() = id;
      auto& own = graph.adjacency[id];
      if (!contains(own, c)) {
        if (own.size() >= r) own.pop_back();
        own.push_back(c);
      }
    }
  }
  return id;
}

Result<uint32_t, VamanaError> insert(VamanaGraph& graph, std::vector<float> v) {
  return Inserter(graph).insert(std::move(v));
}

Result<void, VamanaError> consolidate(VamanaGraph& graph, std::span<const uint32_t> ids,
                                      std::span<const uint32_t> deleted) {
  const size_t n = graph.vectors.size();
  for (const uint32_t p : ids) {
    if (p >= n) return std::unexpected(invalid("consolidation node outside graph"));
  }
  for (const uint32_t p : deleted) {
    if (p >= n) return std::unexpected(invalid("consolidation node outside graph"));
  }
  std::vector<uint8_t> is_deleted(n, 0);
  for (const uint32_t p : deleted) is_deleted[p] = 1;

  std::vector<std::vector<uint32_t>> lists(ids.size());
  {
    Engine engine(graph.vectors, graph.adjacency);
    std::vector<uint32_t> set;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t p = ids[i];
      if (is_deleted[p]) continue;
      set = engine.search(graph.entry_point, graph.vectors[p], graph.params.l_build);
      for (const uint32_t c : graph.adjacency[p]) {
        set.push_back(c);
        if (is_deleted[c]) set.insert(set.end(), graph.adjacency[c].begin(), graph.adjacency[c].end());
      }
      std::erase_if(set, [&](uint32_t x) { return x == p || is_deleted[x]; });
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      lists[i] = engine.prune(p, set, graph.params.r, graph.params.alpha);
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) graph.adjacency[ids[i]] = std::move(lists[i]);

  if (deleted.empty()) return {};
  for (size_t k = 0; k < n; ++k) {
    if (is_deleted[k]) {
      graph.adjacency[k].clear();
    } else {
      std::erase_if(graph.adjacency[k], [&](uint32_t x) { return is_deleted[x] != 0; });
    }
  }
  if (is_deleted[graph.entry_point]) {
    for (size_t k = 0; k < n; ++k) {
      if (!is_deleted[k]) {
        graph.entry_point = static_cast<uint32_t>(k);
        break;
      }
    }
  }
  return {};
}

Result<GraphStorageObjects, VamanaError> to_storage_objects(const VamanaGraph& graph, std::string_view modality,
                                                            uint32_t page_node_count,
                                                            std::optional<std::span<const uint64_t>> ids,
                                                            std::optional<Multihash> compressor_hash, uint32_t l_search,
                                                            uint32_t page_bytes_target) {
  const size_t n = graph.vectors.size();
  if (n == 0) return std::unexpected(invalid("empty graph"));
  if (page_node_count == 0) return std::unexpected(invalid("page_node_count must be at least 1"));
  if (ids && ids->size() != n) panic("to_storage_objects: one id per node expected");
  if (graph.adjacency.size() != n) panic("to_storage_objects: one adjacency list per vector expected");
  if (n > std::numeric_limits<uint32_t>::max()) panic("to_storage_objects: more nodes than u32 ids");

  const size_t dim = graph.vectors[0].size();
  const uint32_t record_bytes =
      dim >= (size_t{1} << 30) ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(4 * dim);
  const VamanaBuildParams& p = graph.params;
  GraphIndex index{
      .algorithm = std::string(kVamanaCosineAlgorithm),
      .dim = static_cast<uint32_t>(std::min<size_t>(dim, std::numeric_limits<uint32_t>::max())),
      .metric = "cosine",
      .params = VamanaParams{1, p.alpha, p.build_seed, p.l_build, l_search, p.build_passes},
      .graph_layout =
          GraphLayout{
              .r = p.r,
              .page_node_count = page_node_count,
              .page_bytes_target = page_bytes_target,
              .entry_point = graph.entry_point,
              .node_count = static_cast<uint32_t>(n),
              .vector_layout = VectorLayout{record_bytes, compressor_hash},
          },
      .embedding_spec_id = std::nullopt,
      .shard_routing = std::nullopt,
  };
  auto address = index.object_hash();
  if (!address) return std::unexpected(invalid("GraphIndexObject::object_hash: " + address.error().display()));

  std::vector<GraphPage> pages;
  pages.reserve((n + page_node_count - 1) / page_node_count);
  for (size_t first = 0, page = 0; first < n; first += page_node_count, ++page) {
    const size_t last = std::min(n, first + page_node_count);
    GraphPage out{
        .page_index = static_cast<uint32_t>(page),
        .first_node_id = first,
        .r = p.r,
        .vector_record_bytes = record_bytes,
        .graph_index_hash = *address,
        .modality = std::string(modality),
        .nodes = std::vector<GraphNode>(last - first),
    };
    for (size_t k = first; k < last; ++k) {
      GraphNode& node = out.nodes[k - first];
      node.id = ids ? (*ids)[k] : 0;
      const auto& v = graph.vectors[k];
      node.vector_record.resize(4 * v.size());
      for (size_t i = 0; i < v.size(); ++i) store_le(node.vector_record.data() + 4 * i, std::bit_cast<uint32_t>(v[i]));
      node.neighbors.assign(graph.adjacency[k].begin(), graph.adjacency[k].end());
    }
    pages.push_back(std::move(out));
  }
  return GraphStorageObjects{std::move(index), std::move(pages)};
}

}  // namespace vamana
}  // namespace kelvora
