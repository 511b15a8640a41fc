/*
 * Answers lexical, phrase and sparse-vector queries over the index bound to a field. A query first
 * locates the index address, then takes the decoded index from the view's object cache or reads
 * and decodes it, scores documents, and removes tombstoned ones last. Since removal comes after
 * ranking, scoring asks for as many extra hits as there are tombstones. Phrase matching finds the
 * documents by token positions and only then ranks them as a bag of words. Decoded indexes in the
 * cache are shared between queries, keyed by content address.
 */
#include "dataset/text/query.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/echo.h"
#include "core/hash_mix.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/text/build.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/session/cache.h"
#include "protocol/text/tokenizer.h"

namespace kelvora {

namespace {

using text::AnchorHash;

bool ranks_before(const RankedAnchor& a, const RankedAnchor& b) { return text_index::rank_cmp(a, b) < 0; }

// `hits` in rank order, cut to the first `k`.
void rank_and_cut(std::vector<RankedAnchor>& hits, uint64_t k) {
  // With k below the hit count only the front is put in order: for 1000 hits and k 10, the ten
  // best are sorted and the other 990 dropped. Neither sort is stable, so hits equal under
  // rank_cmp have no fixed order.
  if (k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), ranks_before);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), ranks_before);
  }
}

// One phrase token's term: the positions of its posting for an anchor. Of
// several postings of one anchor the last counts; a posting with term
// frequency 0, or whose offsets do not delimit a range of the positions,
// holds none. Postings in ascending anchor order (as the build writes them)
// are searched in place; others go through a table.
class PhraseTerm {
 public:
  // Keeps a pointer into the index, so the entry must outlive the term. The table gets only
  // postings that hold positions, so a later empty posting of an anchor does not displace an
  // earlier usable one; positions_of keeps the same rule for sorted postings by scanning back.
  explicit PhraseTerm(const TermEntry& entry) : entry_(&entry) {
    const std::vector<Posting>& postings = entry.postings;
    sorted_ = std::ranges::is_sorted(postings, {}, &Posting::anchor);
    if (sorted_) return;
    by_anchor_.reserve(postings.size());
    for (size_t p = 0; p < postings.size(); ++p) {
      if (!positions_at(p).empty()) by_anchor_.insert_or_assign(postings[p].anchor, p);
    }
  }

  const TermEntry& entry() const { return *entry_; }

  bool sorted() const { return sorted_; }

  // `cursor` (sorted postings only) is where the previous lookup ended: the
  // search gallops on from there, so ascending lookups walk the list once.
  std::span<const uint32_t> positions_of(uint64_t anchor, size_t& cursor) const {
    if (!sorted_) {
      const auto it = by_anchor_.find(anchor);
      return it == by_anchor_.end() ? std::span<const uint32_t>() : positions_at(it->second);
    }
    const std::vector<Posting>& postings = entry_->postings;
    const size_t n = postings.size();
    size_t lo = std::min(cursor, n);
    size_t step = 1;
    // Doubles the stride until the posting one stride ahead is no longer below the anchor. For
    // anchors 10 to 80 in tens, cursor 0 and anchor 60, lo goes 0, 1, 3 and step 1, 2, 4; the
    // posting at 7 holds 80, so the binary search covers indexes 3 to 7 and finds 5.
    while (lo + step < n && postings[lo + step].anchor < anchor) {
      lo += step;
      step *= 2;
    }
    const auto from = postings.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto to = postings.begin() + static_cast<std::ptrdiff_t>(std::min(lo + step + 1, n));
    size_t first = static_cast<size_t>(std::ranges::lower_bound(from, to, anchor, {}, &Posting::anchor) - postings.begin());
    // Left on the first posting not below this anchor, not after it, so asking for the same anchor
    // again still works. A smaller anchor later could be missed, as the search does not go back.
    cursor = first;
    size_t last = first;
    while (last < n && postings[last].anchor == anchor) ++last;
    for (size_t p = last; p > first;) {
      const std::span<const uint32_t> found = positions_at(--p);
      if (!found.empty()) return found;
    }
    return {};
  }

 private:
  // Offsets are running ends: with offsets 3 and 5, posting 0 owns positions [0, 3) and posting 1
  // owns [3, 5). Offsets that do not fit give an empty span instead of an out-of-range read, and
  // callers treat empty as the anchor not holding the token.
  std::span<const uint32_t> positions_at(size_t p) const {
    if (!entry_->positions || entry_->postings[p].tf == 0) return {};
    const std::vector<uint32_t>& flat = entry_->positions->flat_positions;
    const std::vector<uint64_t>& offsets = entry_->positions->position_offsets;
    if (p >= offsets.size()) return {};
    const uint64_t begin = p == 0 ? 0 : offsets[p - 1];
    const uint64_t end = offsets[p];
    if (begin > end || end > flat.size()) return {};
    return std::span<const uint32_t>(flat).subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  }

  const TermEntry* entry_;
  bool sorted_ = false;
  std::unordered_map<uint64_t, size_t, AnchorHash> by_anchor_;
};

// Where a field's index lives and the algorithm its registry records.
struct IndexLocation {
  Multihash address;
  ModalityTag modality;
  std::optional<std::string> algorithm;
};

// The field's binding of `family`, or, in a Manifest without lineage
// bindings, the index its FieldTrack names (a lexical one under a built-in
// text modality).
Result<IndexLocation, DatasetError> locate(const Dataset& dataset, std::string_view field, TextIndexFamily family) {
  if (auto bound = KV_TRY(fetch::resolve_text_index_binding(dataset, field, family))) {
    return IndexLocation{bound->binding.text_index, std::move(bound->key), std::move(bound->binding.algorithm)};
  }
  const std::shared_ptr<const DatasetView> tracks_pin = dataset.view();
  const FieldTrackMap& tracks = tracks_pin->field_tracks;
  const auto it = tracks.find(field);
  if (it == tracks.end()) return std::unexpected(DatasetError::config(text::cat("field ", echo_quoted(field), " has no FieldTrack")));
  const Multihash address = KV_TRY(schema::field_index_entry(it->second.index, field));
  const std::string& modality = it->second.modality.text();
  const Result<ModalityTag, ModalityTagError> tag = it->second.modality.parsed();
  if (!tag) return std::unexpected(splade::parse_modality_context(modality, tag.error()));
  if (family == TextIndexFamily::Lexical && tag->family() != ModalityFamily::Text) {
    return std::unexpected(DatasetError::config(
        text::cat("field ", echo_quoted(field), " has non-text modality `", modality,
                  "`; the text query path requires a built-in text modality. `spatial_index` is a shared slot and "
                  "this field's entry is not a text index")));
  }
  std::optional<std::string> algorithm =
      KV_TRY(fetch::registry_text_index_algorithm(dataset, field, tag->text(), address));
  return IndexLocation{address, *tag, std::move(algorithm)};
}

Result<std::shared_ptr<const TextIndex>, DatasetError> load_located(const Dataset& dataset, std::string_view field,
                                                                    const IndexLocation& at) {
  // The cache, connector and timeline below are references into this view, so it must stay pinned
  // until the function returns.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  ObjectCache& cache = *pinned->cache;
  // This function inserts an index only after its pages are attached. The identity check runs on
  // hits too: the cache is keyed by address alone, while the expected algorithm comes from the
  // field being queried.
  if (auto hit = cache.get<TextIndex>(at.address)) {
    KV_TRY(text::check_text_index_identity(field, *hit, at.algorithm));
    return hit;
  }
  Connector& connector = *pinned->connector;
  const Multihash& timeline = pinned->timeline;
  const Bytes root_bytes =
      KV_TRY(fetch::read_object(connector, ObjectKey::text_index(timeline, at.modality, at.address).to_path(),
                                at.address, "TextIndex", "GET TextIndex"));
  auto root = TextIndex::decode(root_bytes.view());
  if (!root) return std::unexpected(DatasetError::protocol("decode TextIndex: ", root.error()));
  // Checked before the pages are read, so a mismatch costs one read and caches nothing.
  KV_TRY(text::check_text_index_identity(field, *root, at.algorithm));

  std::vector<PostingPage> pages;
  pages.reserve(root->posting_pages.size());
  for (const Multihash& page : root->posting_pages) {
    const Bytes bytes =
        KV_TRY(fetch::read_object(connector, ObjectKey::text_index(timeline, at.modality, page).to_path(), page,
                                  "PostingPage", "GET PostingPage"));
    auto decoded = PostingPage::decode(bytes.view());
    if (!decoded) return std::unexpected(DatasetError::protocol("decode PostingPage: ", decoded.error()));
    pages.push_back(std::move(*decoded));
  }
  TextIndex index = pages.empty() ? std::move(*root) : TextIndex::attach_pages(std::move(*root), std::move(pages));
  // Measured in a statement of its own: argument evaluation order is unspecified, so measuring
  // inside the call could see an index already moved from.
  const uint64_t size = index.approx_bytes();
  return cache.insert<TextIndex>(at.address, std::move(index), size);
}

}  // namespace

namespace text_index {

Result<std::vector<RankedAnchor>, TextIndexError> phrase_match(const TextIndex& index,
                                                               std::span<const std::string> tokens, uint64_t k) {
  // Checked before the empty cases, so an index without positions is an error even for an empty
  // phrase.
  if (!index.positions) return std::unexpected(TextIndexError::wrong_type("positions (index built without positions)"));
  std::vector<RankedAnchor> out;
  if (tokens.empty() || k == 0 || index.stats.doc_count == 0) return out;

  std::vector<PhraseTerm> terms;
  terms.reserve(tokens.size());
  // One entry per token, repeats included, since the slot in `terms` is also the token's offset
  // within the phrase.
  for (const std::string& token : tokens) {
    const TermEntry* found = index.find_term(token);
    if (found == nullptr) return out;
    terms.emplace_back(*found);
  }

  // The candidates are token 0's documents; walking the term with the
  // fewest postings finds the documents holding every token sooner.
  const PhraseTerm* driver = &*std::ranges::min_element(
      terms, {}, [](const PhraseTerm& t) { return t.entry().postings.size(); });
  // In anchor order the candidates come once each and the cursors only
  // move forward; otherwise each lookup starts at the front.
  const bool ascending = driver->sorted();
  std::vector<size_t> cursors(terms.size(), 0);
  std::unordered_set<uint64_t, AnchorHash> seen;
  std::optional<uint64_t> previous;
  std::vector<uint64_t> matched;
  std::vector<std::span<const uint32_t>> positions(terms.size());
  for (const Posting& candidate : driver->entry().postings) {
    const uint64_t anchor = candidate.anchor;
    // Skips an anchor already handled. Sorted postings put repeats side by side, so comparing with
    // the previous one is enough; unsorted ones need the set.
    if (ascending ? previous == anchor : !seen.insert(anchor).second) continue;
    previous = anchor;
    if (!ascending) std::ranges::fill(cursors, 0);
    bool all = true;
    // Stops at the first token without positions here, leaving later spans stale from an earlier
    // candidate; they are not read because the candidate is dropped.
    for (size_t i = 0; i < terms.size() && all; ++i) {
      positions[i] = terms[i].positions_of(anchor, cursors[i]);
      all = !positions[i].empty();
    }
    if (!all) continue;
    // Tests each position of token 0 as the start of the phrase. With token 0 at 4 and 9 and token
    // 1 at 7 and 10, start 4 wants 5 and fails, start 9 wants 10 and matches. The binary search
    // relies on ascending positions within a posting. A one-token phrase matches at its first
    // position.
    const bool hit = std::ranges::any_of(positions[0], [&](uint32_t p) {
      for (size_t i = 1; i < terms.size(); ++i) {
        const uint64_t want = uint64_t{p} + i;
        // The sum is 64-bit so that 4294967295 + 1 shows as too large; cast to 32 bits it would
        // wrap to 0 and could match the start of the document.
        if (want > std::numeric_limits<uint32_t>::max()) return false;
        if (!std::ranges::binary_search(positions[i], static_cast<uint32_t>(want))) return false;
      }
      return true;
    });
    if (hit) matched.push_back(anchor);
  }
  if (matched.empty()) return out;

  // A document's ranked score for the tokens as a bag of terms does not
  // depend on which other documents are scored: only the matched ones are.
  const std::unordered_set<uint64_t> allowed(matched.begin(), matched.end());
  std::unordered_map<uint64_t, float, AnchorHash> scores;
  for (const RankedAnchor& r : index.search(tokens, matched.size(), &allowed)) scores.emplace(r.anchor, r.score);
  out.reserve(matched.size());
  for (const uint64_t anchor : matched) {
    const auto s = scores.find(anchor);
    out.push_back(RankedAnchor{anchor, s == scores.end() ? 0.0f : s->second});
  }
  rank_and_cut(out, k);
  return out;
}

}  // namespace text_index

namespace text {

size_t AnchorHash::operator()(uint64_t anchor) const { return static_cast<size_t>(seeded_mix64(anchor)); }

// With top_k 10 and 3 tombstones the depth is 13: even if three of 13 hits are deleted, ten live
// ones remain. A wrapped sum would be a tiny depth, hence the maximum on overflow.
uint64_t scoring_depth(uint64_t top_k, const TombstoneSet& tombstones) {
  uint64_t k = 0;
  if (__builtin_add_overflow(top_k, static_cast<uint64_t>(tombstones.size()), &k)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return k;
}

std::vector<RankedAnchor> drop_tombstoned(std::vector<RankedAnchor> hits, const TombstoneSet& tombstones,
                                          uint64_t top_k) {
  // Deleted hits go before the cut; cutting first could return fewer than top_k although live hits
  // rank further down.
  std::erase_if(hits, [&](const RankedAnchor& h) { return tombstones.contains(h.anchor); });
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

Result<std::shared_ptr<const TextIndex>, DatasetError> load_text_index(const Dataset& dataset, std::string_view field) {
  const IndexLocation at = KV_TRY(locate(dataset, field, TextIndexFamily::Lexical));
  return load_located(dataset, field, at);
}

Result<std::vector<RankedAnchor>, DatasetError> query_text(const Dataset& dataset, std::string_view field,
                                                           std::string_view query, uint64_t top_k) {
  const std::shared_ptr<const TextIndex> index = KV_TRY(load_text_index(dataset, field));
  const std::vector<std::string> tokens = text_index::tokenize(query);
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones());
  std::vector<RankedAnchor> hits = index->search(tokens, scoring_depth(top_k, *tombstones));
  return drop_tombstoned(std::move(hits), *tombstones, top_k);
}

Result<std::vector<RankedAnchor>, DatasetError> query_phrase(const Dataset& dataset, std::string_view field,
                                                             std::string_view phrase, uint64_t top_k) {
  const std::shared_ptr<const TextIndex> index = KV_TRY(load_text_index(dataset, field));
  const std::vector<std::string> tokens = text_index::tokenize(phrase);
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones());
  auto matched = text_index::phrase_match(*index, tokens, scoring_depth(top_k, *tombstones));
  if (!matched) return std::unexpected(DatasetError::protocol("phrase_match: ", matched.error()));
  return drop_tombstoned(std::move(*matched), *tombstones, top_k);
}

}  // namespace text

namespace splade {

std::vector<RankedAnchor> score(const SpladeIndex& index, std::span<const SpladeEntry> query, uint64_t depth) {
  std::vector<RankedAnchor> out;
  if (query.empty() || depth == 0 || index.doc_count == 0) return out;
  std::unordered_map<uint32_t, const SpladeTerm*> terms;
  terms.reserve(index.terms.size());
  // If a term id occurs twice in the index, the later entry replaces the earlier one. The table
  // points into `index.terms`, which stays unchanged during scoring.
  for (const SpladeTerm& t : index.terms) terms.insert_or_assign(t.term_id, &t);
  std::vector<SpladeEntry> sorted(query.begin(), query.end());
  // Float sums depend on the order of addition, so terms are added by ascending id and the
  // caller's order of distinct terms does not alter a score. A term id given twice is counted
  // twice, in the order given.
  std::ranges::stable_sort(sorted, {}, &SpladeEntry::term_id);

  std::unordered_map<uint64_t, float, AnchorHash> scores;
  for (const SpladeEntry& q : sorted) {
    const auto found = terms.find(q.term_id);
    if (found == terms.end()) continue;
    // A new anchor starts at 0. Posting weights 0.5 and 0.25 against query weights 2 and 4 give 1
    // + 1 = 2.
    for (const SpladePosting& p : found->second->postings) scores[p.doc_anchor] += p.weight * q.weight;
  }
  out.reserve(scores.size());
  for (const auto& [anchor, s] : scores) out.push_back(RankedAnchor{anchor, s});
  rank_and_cut(out, depth);
  return out;
}

Result<std::vector<RankedAnchor>, DatasetError> query_splade(const Dataset& dataset, std::string_view field,
                                                             std::span<const SpladeEntry> query, uint64_t top_k) {
  const IndexLocation at = KV_TRY(locate(dataset, field, TextIndexFamily::Splade));
  const std::shared_ptr<const DatasetView> cache_pin = dataset.view();
  ObjectCache& cache = *cache_pin->cache;
  std::shared_ptr<const SpladeIndex> index = cache.get<SpladeIndex>(at.address);
  if (!index) {
    const Bytes bytes = KV_TRY(fetch::get_verified_object(
        *cache_pin->connector, ObjectKey::text_index(cache_pin->timeline, at.modality, at.address).to_path(),
        at.address, "SpladeIndex"));
    auto decoded = SpladeIndex::decode(bytes.view());
    if (!decoded) return std::unexpected(DatasetError::protocol("decode SpladeIndex: ", decoded.error()));
    const uint64_t size = decoded->heap_size();
    index = cache.insert<SpladeIndex>(at.address, std::move(*decoded), size);
  }
  // Runs after the cache step so that cached and freshly read indexes are both checked; a mismatch
  // leaves the index cached but returns no hits.
  if (at.algorithm && !algorithm_name_eq(index->algorithm, *at.algorithm)) {
    return std::unexpected(DatasetError::protocol(text::cat("field ", echo_quoted(field), ": SpladeIndex algorithm `",
                                                            index->algorithm, "` != registry `", *at.algorithm,
                                                            "` (spec/0015 \u00a73.7)")));
  }
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones(*cache_pin));
  return text::drop_tombstoned(score(*index, query, text::scoring_depth(top_k, *tombstones)), *tombstones, top_k);
}

}  // namespace splade
}  // namespace kelvora
