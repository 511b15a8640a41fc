// TextIndex::search (BM25 and BM25+) and the rank order.
//
// The term table and the document-length table a search needs are built on
// the first search of an index and kept with it (TextIndexLookup), so a
// cached index pays for them once. They hold indexes into the index's own
// lists, are rebuilt when those lists were replaced since, and every match
// is confirmed against the term text itself.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "protocol/text/term_hash.h"
#include "protocol/text/text_index.h"

namespace kelvora {

class TextIndexLookup {
 public:
  explicit TextIndexLookup(const TextIndex& ix)
      : terms_data_(ix.terms.data()),
        terms_size_(ix.terms.size()),
        docs_data_(ix.doc_lens.data()),
        docs_size_(ix.doc_lens.size()) {
    size_t cap = 16;
    while (cap < ix.terms.size() * 2) cap *= 2;
    slots_.assign(cap, Slot{});
    const size_t mask = cap - 1;
    for (size_t id = 0; id < ix.terms.size(); ++id) {
      const std::string& term = ix.terms[id].term;
      const uint64_t h = text::term_hash(term);
      size_t i = static_cast<size_t>(h) & mask;
      while (slots_[i].id != 0) {
        // A repeated term text: the later entry is the one found.
        if (slots_[i].hash == h && ix.terms[slots_[i].id - 1].term == term) break;
        i = (i + 1) & mask;
      }
      slots_[i] = Slot{h, id + 1};
    }
    // Document lengths: doc_lens itself when strictly ascending, else the
    // anchors ascending once each with the length of their last entry.
    bool strictly = true;
    for (size_t i = 1; i < ix.doc_lens.size() && strictly; ++i) {
      strictly = ix.doc_lens[i - 1].anchor < ix.doc_lens[i].anchor;
    }
    if (!strictly) {
      std::vector<DocLen> sorted(ix.doc_lens);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const DocLen& a, const DocLen& b) { return a.anchor < b.anchor; });
      for (const DocLen& d : sorted) {
        if (!merged_.empty() && merged_.back().anchor == d.anchor) {
          merged_.back().length = d.length;
        } else {
          merged_.push_back(d);
        }
      }
      use_merged_ = true;
    }
  }

  // Whether the tables were built over the index's current lists.
  bool matches(const TextIndex& ix) const {
    return ix.terms.data() == terms_data_ && ix.terms.size() == terms_size_ && ix.doc_lens.data() == docs_data_ &&
           ix.doc_lens.size() == docs_size_;
  }

  const TermEntry* find(const TextIndex& ix, std::string_view term) const {
    const uint64_t h = text::term_hash(term);
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask; slots_[i].id != 0; i = (i + 1) & mask) {
      if (slots_[i].hash != h) continue;
      const size_t id = slots_[i].id - 1;
      if (id < ix.terms.size() && ix.terms[id].term == term) return &ix.terms[id];
    }
    return nullptr;
  }

  std::span<const DocLen> docs(const TextIndex& ix) const {
    return use_merged_ ? std::span<const DocLen>(merged_) : std::span<const DocLen>(ix.doc_lens);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t id = 0;  // term index + 1; 0 when empty
  };
  const void* terms_data_;
  size_t terms_size_;
  const void* docs_data_;
  size_t docs_size_;
  std::vector<Slot> slots_;
  std::vector<DocLen> merged_;
  bool use_merged_ = false;
};

std::shared_ptr<const TextIndexLookup> TextIndex::lookup() const {
  std::lock_guard lock(lookup_mutex_);
  if (!lookup_ || !lookup_->matches(*this)) lookup_ = std::make_shared<const TextIndexLookup>(*this);
  return lookup_;
}

namespace text_index {

std::weak_ordering rank_cmp(const RankedAnchor& x, const RankedAnchor& y) {
  const bool fx = std::isfinite(x.score);
  const bool fy = std::isfinite(y.score);
  if (fx && fy) {
    if (x.score > y.score) return std::weak_ordering::less;
    if (x.score < y.score) return std::weak_ordering::greater;
  } else if (fx != fy) {
    return fx ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return x.anchor <=> y.anchor;
}

}  // namespace text_index

namespace {

// Position of `anchor` in the ascending table, searched forward from
// `cursor` by galloping (postings mostly ascend) or, below it, by binary
// search; the cursor moves to the place found. Size of the table when absent.
size_t find_doc(std::span<const DocLen> docs, uint64_t anchor, size_t& cursor) {
  const auto less = [](const DocLen& d, uint64_t a) { return d.anchor < a; };
  size_t lo = 0;
  size_t hi = docs.size();
  if (cursor < docs.size() && docs[cursor].anchor <= anchor) {
    lo = cursor;
    size_t step = 1;
    while (lo + step < docs.size() && docs[lo + step].anchor < anchor) {
      lo += step;
      step *= 2;
    }
    hi = std::min(docs.size(), lo + step + 1);
  } else if (cursor < docs.size()) {
    hi = cursor;
  }
  const size_t at = static_cast<size_t>(std::lower_bound(docs.begin() + lo, docs.begin() + hi, anchor, less) - docs.begin());
  cursor = at;
  return at < docs.size() && docs[at].anchor == anchor ? at : docs.size();
}

// Adds a term's score to an anchor's, by the accumulation rule: the first
// score is taken; a later sum replaces it only when finite.
inline void accumulate(float& acc, float s) {
  if (std::isnan(acc)) {
    acc = s;
    return;
  }
  const float sum = s + acc;
  if (std::isfinite(sum)) acc = sum;
}

}  // namespace

const TermEntry* TextIndex::find_term(std::string_view term) const { return lookup()->find(*this, term); }

std::vector<RankedAnchor> TextIndex::search(std::span<const std::string> query_terms, uint64_t top_k,
                                            const std::unordered_set<uint64_t>* allowed) const {
  std::vector<RankedAnchor> out;
  if (top_k == 0 || stats.doc_count == 0) return out;
  if (allowed != nullptr && allowed->empty()) return out;

  std::vector<std::string_view> query(query_terms.begin(), query_terms.end());
  std::sort(query.begin(), query.end());
  query.erase(std::unique(query.begin(), query.end()), query.end());

  const std::shared_ptr<const TextIndexLookup> lk = lookup();
  std::vector<const TermEntry*> found;
  size_t total_postings = 0;
  for (const std::string_view q : query) {
    if (const TermEntry* e = lk->find(*this, q)) {
      found.push_back(e);
      total_postings += e->postings.size();
    }
  }
  if (found.empty()) return out;

  const float n = static_cast<float>(stats.doc_count);
  const float avgdl = stats.avg_doc_len > 0.0f ? stats.avg_doc_len : 1.0f;
  const float delta = text_index::algorithm_name(algorithm) == "bm25-plus" ? params.delta : 0.0f;
  const float k1 = params.k1;
  const float b = params.b;
  const float one_minus_b = 1.0f - b;
  const float k1_plus_1 = k1 + 1.0f;

  const std::span<const DocLen> docs = lk->docs(*this);
  const float kNone = std::numeric_limits<float>::quiet_NaN();
  // Scores by position in `docs`: a dense array when the postings cover a
  // good part of the documents, a hash table otherwise. Anchors without a
  // document length go to their own table.
  const bool dense = total_postings * 4 >= docs.size();
  std::vector<float> dense_scores;
  if (dense) dense_scores.assign(docs.size(), kNone);
  std::unordered_map<uint64_t, float> sparse_scores;
  if (!dense) sparse_scores.reserve(total_postings);
  std::unordered_map<uint64_t, float> unknown_scores;

  for (const TermEntry* e : found) {
    uint64_t df = 0;
    for (const Posting& p : e->postings) df += p.tf != 0 ? 1 : 0;
    const float dff = static_cast<float>(df);
    const float idf = std::log((((n - dff) + 0.5f) / (dff + 0.5f)) + 1.0f);
    size_t cursor = 0;
    for (const Posting& p : e->postings) {
      if (allowed != nullptr && !allowed->contains(p.anchor)) continue;
      if (p.tf == 0) continue;
      const size_t at = find_doc(docs, p.anchor, cursor);
      const float dl = at < docs.size() ? static_cast<float>(docs[at].length) : 0.0f;
      const float tf = static_cast<float>(p.tf);
      const float norm = one_minus_b + (b * dl) / avgdl;
      const float denom = k1 * norm + tf;
      const float numer = k1_plus_1 * tf;
      const float s = idf * (delta + numer / denom);
      if (!std::isfinite(s)) continue;
      if (at == docs.size()) {
        accumulate(unknown_scores.try_emplace(p.anchor, kNone).first->second, s);
      } else if (dense) {
        accumulate(dense_scores[at], s);
      } else {
        accumulate(sparse_scores.try_emplace(at, kNone).first->second, s);
      }
    }
  }

  std::vector<RankedAnchor> candidates;
  if (dense) {
    for (size_t i = 0; i < dense_scores.size(); ++i) {
      if (!std::isnan(dense_scores[i])) candidates.push_back({docs[i].anchor, dense_scores[i]});
    }
  } else {
    candidates.reserve(sparse_scores.size() + unknown_scores.size());
    for (const auto& [at, s] : sparse_scores) candidates.push_back({docs[at].anchor, s});
  }
  for (const auto& [anchor, s] : unknown_scores) candidates.push_back({anchor, s});

  const auto before = [](const RankedAnchor& x, const RankedAnchor& y) { return text_index::rank_cmp(x, y) < 0; };
  if (candidates.size() > top_k) {
    const auto cut = candidates.begin() + static_cast<ptrdiff_t>(top_k);
    std::partial_sort(candidates.begin(), cut, candidates.end(), before);
    candidates.erase(cut, candidates.end());
  } else {
    std::sort(candidates.begin(), candidates.end(), before);
  }
  return candidates;
}

}  // namespace kelvora
