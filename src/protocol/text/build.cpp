// TextIndex::build and TextIndex::paginate.
//
// The build groups the documents by anchor first (a stable sort of their
// indexes), so the documents of one anchor are counted one after another:
// each term's postings then come out ascending by anchor, and its positions
// grouped by posting in that order, without a per-term anchor table or a
// sort at the end. The result is the one the counting tables of the format
// give.
#include <algorithm>
#include <numeric>

#include "protocol/text/term_hash.h"
#include "protocol/text/text_index.h"
#include "protocol/text/tokenizer.h"

namespace kelvora {

namespace {

uint32_t saturate_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

struct TermAcc {
  std::string term;
  uint64_t hash = 0;
  std::vector<Posting> postings;
  std::vector<uint32_t> flat;
};

// Term text to its accumulator: open addressing with linear probing over
// term ids, at most half full.
class TermTable {
 public:
  TermTable() : slots_(1024, 0) {}

  TermAcc& find_or_add(std::string_view term) {
    const uint64_t h = text::term_hash(term);
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (true) {
      const uint32_t s = slots_[i];
      if (s == 0) break;
      TermAcc& t = terms_[s - 1];
      if (t.hash == h && t.term == term) return t;
      i = (i + 1) & mask;
    }
    terms_.push_back(TermAcc{std::string(term), h, {}, {}});
    slots_[i] = static_cast<uint32_t>(terms_.size());
    if (terms_.size() * 2 > slots_.size()) grow();
    return terms_.back();
  }

  std::vector<TermAcc>& terms() { return terms_; }

 private:
  void grow() {
    std::vector<uint32_t> next(slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (size_t id = 0; id < terms_.size(); ++id) {
      size_t i = static_cast<size_t>(terms_[id].hash) & mask;
      while (next[i] != 0) i = (i + 1) & mask;
      next[i] = static_cast<uint32_t>(id + 1);
    }
    slots_ = std::move(next);
  }

  std::vector<uint32_t> slots_;
  std::vector<TermAcc> terms_;
};

}  // namespace

TextIndex TextIndex::build(std::span<const TextDocument> documents, std::string_view algorithm, bool positions,
                           float k1, float b, float delta) {
  // Document indexes by ascending anchor, equal anchors in input order.
  std::vector<uint32_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto by_anchor = [&](uint32_t x, uint32_t y) { return documents[x].anchor < documents[y].anchor; };
  if (!std::is_sorted(order.begin(), order.end(), by_anchor)) std::stable_sort(order.begin(), order.end(), by_anchor);

  TextIndex index;
  index.doc_lens.reserve(documents.size());
  TermTable table;
  uint64_t total_tokens = 0;
  for (const uint32_t d : order) {
    const uint64_t anchor = documents[d].anchor;
    uint64_t count = 0;
    text_index::for_each_token(documents[d].text, [&](std::string_view token) {
      TermAcc& t = table.find_or_add(token);
      if (t.postings.empty() || t.postings.back().anchor != anchor) t.postings.push_back({anchor, 0});
      Posting& p = t.postings.back();
      if (p.tf != UINT32_MAX) ++p.tf;
      if (positions) t.flat.push_back(saturate_u32(count));
      ++count;
    });
    index.doc_lens.push_back({anchor, saturate_u32(count)});
    total_tokens += count;
  }

  std::vector<TermAcc>& accs = table.terms();
  std::vector<uint32_t> ids(accs.size());
  std::iota(ids.begin(), ids.end(), 0u);
  std::sort(ids.begin(), ids.end(), [&](uint32_t x, uint32_t y) { return accs[x].term < accs[y].term; });
  index.terms.reserve(accs.size());
  for (const uint32_t id : ids) {
    TermAcc& a = accs[id];
    TermEntry e{std::move(a.term), std::move(a.postings), std::nullopt};
    if (positions) {
      PositionBlock block;
      block.position_offsets.reserve(e.postings.size());
      uint64_t end = 0;
      for (const Posting& p : e.postings) {
        end += p.tf;
        block.position_offsets.push_back(end);
      }
      block.flat_positions = std::move(a.flat);
      e.positions = std::move(block);
    }
    index.terms.push_back(std::move(e));
  }

  index.algorithm = text_index::algorithm_name(algorithm) == "bm25-plus" ? kBm25Plus : kBm25;
  index.tokenizer_id = kTokenizerId;
  index.params = {1, k1, b, delta};
  index.stats.doc_count = saturate_u32(documents.size());
  index.stats.total_tokens = total_tokens;
  index.stats.avg_doc_len =
      documents.empty() ? 0.0f : static_cast<float>(total_tokens) / static_cast<float>(index.stats.doc_count);
  index.positions = positions;
  return index;
}

TextIndex::Paginated TextIndex::paginate(uint64_t page_terms) const {
  const uint64_t size = page_terms == 0 ? 1 : page_terms;
  Paginated out;
  out.root.algorithm = algorithm;
  out.root.tokenizer_id = tokenizer_id;
  out.root.params = params;
  out.root.stats = stats;
  out.root.positions = positions;
  out.root.doc_lens = doc_lens;
  out.pages.reserve(static_cast<size_t>((terms.size() + size - 1) / size));
  for (uint64_t start = 0, page = 0; start < terms.size(); start += size, ++page) {
    const uint64_t end = std::min<uint64_t>(terms.size(), start + size);
    PostingPage p;
    p.page_index = saturate_u32(page);
    p.positions = positions;
    p.terms.assign(terms.begin() + static_cast<ptrdiff_t>(start), terms.begin() + static_cast<ptrdiff_t>(end));
    out.pages.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelvora
