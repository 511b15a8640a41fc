// Lexical text indexes: the TextIndex object (BM25 or BM25+ postings of one
// text field), the PostingPage objects a large index keeps its term entries
// in, their byte forms and lenient decoders, the index build and pagination,
// and the BM25/BM25+ search.
//
// Both objects are CBOR maps whose keys are written in a fixed order of their
// own (not the canonical sorted order); f32 values travel as 4-byte
// little-endian byte strings.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/text/text_index_records.h"

namespace kelvora {

struct TextIndexParams {
  uint32_t version = 1;
  float k1 = 1.2f;
  float b = 0.75f;
  float delta = 1.0f;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TextIndexParams&, const TextIndexParams&) = default;
};

struct TextIndexStats {
  uint32_t doc_count = 0;
  uint64_t total_tokens = 0;
  float avg_doc_len = 0.0f;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TextIndexStats&, const TextIndexStats&) = default;
};

// A document's anchor and its score in a ranked result.
struct RankedAnchor {
  uint64_t anchor = 0;
  float score = 0.0f;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RankedAnchor&, const RankedAnchor&) = default;
};

// A document given to the build: its time anchor and UTF-8 text.
struct TextDocument {
  uint64_t anchor = 0;
  std::string_view text;
};

struct PostingPage;

// The lookup tables a search needs, built from an index's terms and doc_lens
// on its first search and kept with it (search.cpp).
class TextIndexLookup;

// The decoded (or built) text index. Immutable once shared; the loader keeps
// it in the object cache, together with its lookup tables.
struct TextIndex {
  static constexpr std::string_view kBm25 = "kelvora.bm25";
  static constexpr std::string_view kBm25Plus = "kelvora.bm25-plus";
  static constexpr std::string_view kTokenizerId = "kelvora.utf8-words";
  // Terms per PostingPage when the builder pages an index.
  static constexpr uint64_t kDefaultPageTerms = 8192;

  std::string algorithm;
  std::string tokenizer_id;
  TextIndexParams params;
  TextIndexStats stats;
  bool positions = false;
  std::vector<DocLen> doc_lens;
  std::vector<TermEntry> terms;
  // Addresses of the index's PostingPages in page order; empty for an index
  // kept whole.
  std::vector<Multihash> posting_pages;

  TextIndex() = default;
  // A copy starts without lookup tables; a move keeps them (the tables refer
  // to terms and doc_lens, whose storage moves along).
  TextIndex(const TextIndex& other);
  TextIndex(TextIndex&& other) noexcept;
  TextIndex& operator=(const TextIndex& other);
  TextIndex& operator=(TextIndex&& other) noexcept;
  ~TextIndex();

  // The object's bytes, or NotFinite for the first of avg_doc_len, k1, b,
  // delta that is infinite or NaN, or Cbor for a position block that breaks
  // its invariants (offsets that decrease or pass the end of the positions).
  Result<std::vector<uint8_t>, TextIndexError> to_canonical_cbor() const;
  static Result<TextIndex, TextIndexError> decode(ByteView bytes);
  // The bytes the object cache charges for the decoded index.
  uint64_t approx_bytes() const;

  // Joins a root and its pages (one per posting_pages entry, in that order):
  // the pages' terms in ascending page_index (stable), replacing the root's.
  static TextIndex attach_pages(TextIndex root, std::vector<PostingPage> pages);

  // Builds an index from documents in the caller's order. `algorithm` chooses
  // BM25+ when its part after the namespace is exactly "bm25-plus".
  static TextIndex build(std::span<const TextDocument> documents, std::string_view algorithm, bool positions, float k1,
                         float b, float delta);
  // Cuts the terms into pages of `page_terms` terms (1 when 0). The root
  // keeps every other field, with empty terms and posting_pages.
  struct Paginated;
  Paginated paginate(uint64_t page_terms) const;

  // The best `top_k` anchors for the distinct query terms, in rank order;
  // with `allowed`, postings of other anchors are skipped.
  std::vector<RankedAnchor> search(std::span<const std::string> query_terms, uint64_t top_k,
                                   const std::unordered_set<uint64_t>* allowed = nullptr) const;
  // The entry of `term` (of repeated term texts, the later), through the
  // lookup tables search builds; null when the index lacks the term.
  const TermEntry* find_term(std::string_view term) const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TextIndex& a, const TextIndex& b);

 private:
  // The lookup tables, built once on the first search.
  std::shared_ptr<const TextIndexLookup> lookup() const;
  mutable std::mutex lookup_mutex_;
  mutable std::shared_ptr<const TextIndexLookup> lookup_;
};

// One page of a paged index's term entries.
struct PostingPage {
  uint32_t page_index = 0;
  // The index's positions flag when the page was cut; it governs only how
  // empty position ranges are written.
  bool positions = false;
  std::vector<TermEntry> terms;

  Result<std::vector<uint8_t>, TextIndexError> to_canonical_cbor() const;
  static Result<PostingPage, TextIndexError> decode(ByteView bytes);

  KELVORA_DEBUG_STRUCT(PostingPage, page_index, positions, terms);
};

struct TextIndex::Paginated {
  TextIndex root;
  std::vector<PostingPage> pages;
};

namespace text_index {

// Appends the CBOR array of a list of term entries; a posting whose position
// range is empty gets an empty byte string when `positions` is true and no
// third element otherwise. Fails (Cbor) on a position block whose offsets
// decrease or pass the end of its positions.
Result<void, TextIndexError> write_terms(std::vector<uint8_t>& out, std::span<const TermEntry> terms, bool positions);

// Rank order: finite scores first, higher first, equal scores by ascending
// anchor; non-finite scores (infinities, NaN) after all finite ones, by
// ascending anchor. A total order.
std::weak_ordering rank_cmp(const RankedAnchor& x, const RankedAnchor& y);

// The algorithm tag's part after its namespace: the text behind the first
// ".", or the whole tag without one.
std::string_view algorithm_name(std::string_view tag);

}  // namespace text_index
}  // namespace kelvora
