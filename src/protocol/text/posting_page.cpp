// PostingPage: the byte form and decoder of one page of a paged text index,
// and the join of a root with its pages.
#include <algorithm>

#include "core/cbor.h"
#include "protocol/text/text_index.h"
#include "protocol/text/text_index_reader.h"

namespace kelvora {

namespace {

// Nine bytes hold the longest CBOR head: one initial byte and an eight-byte argument.
void put_head(std::vector<uint8_t>& out, uint8_t major, uint64_t arg) {
  uint8_t buf[9];
  out.insert(out.end(), buf, buf + cbor::encode_head(buf, major, arg));
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  // Major type 3 is a text string, whose length counts bytes, not characters.
  put_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Result<std::vector<uint8_t>, TextIndexError> PostingPage::to_canonical_cbor() const {
  std::vector<uint8_t> out;
  out.reserve(64 + terms.size() * 16);
  // Opens a map of three pairs. The count must match the keys written below, which stand in
  // ascending text order.
  put_head(out, 5, 3);
  put_text(out, "page_index");
  put_head(out, 0, page_index);
  put_text(out, "positions");
  out.push_back(positions ? 0xf5 : 0xf4);
  put_text(out, "terms");
  KV_TRY(text_index::write_terms(out, terms, positions));
  return out;
}

Result<PostingPage, TextIndexError> PostingPage::decode(ByteView bytes) {
  using cbor::Token;
  text_index::Reader r(bytes);
  PostingPage page;
  text_index::RangeFlags flags;
  text_index::Span page_index, positions;
  bool seen_terms = false;
  KV_TRY(text_index::read_top_map(
      r, text_index::kShapePageMap, [&](std::string_view key, const Token& value) -> Result<void, TextIndexError> {
        // Only the first "terms" entry is parsed into the page; a repeat would fall through and be
        // skipped like an unknown key.
        if (key == "terms" && !seen_terms) {
          seen_terms = true;
          return text_index::read_terms(r, value, 2, page.terms, flags);
        }
        text_index::Span* keep = key == "page_index" ? &page_index : key == "positions" ? &positions : nullptr;
        // The value's head is already consumed, so its span starts at the token's offset and ends
        // where skip leaves the reader. The scalar fields are interpreted from these spans after
        // the whole map is read, so a malformed map is reported before a missing page_index.
        const size_t begin = value.offset;
        KV_TRY(r.skip(value, 2, text_index::kShapePageMap));
        if (keep != nullptr && !keep->present) *keep = text_index::Span{begin, r.position(), true};
        return {};
      }));
  if (!page_index.present) return std::unexpected(TextIndexError::missing_field("page_index"));
  const auto index = text_index::span_integer(bytes, page_index);
  if (!index) return std::unexpected(TextIndexError::wrong_type("page_index"));
  const auto value = index->as_u64();
  // 4294967295 is the largest index accepted; 4294967296 is out of range and would be cut to 0 by
  // the cast below.
  if (!value || *value > UINT32_MAX) return std::unexpected(TextIndexError::out_of_range("page_index"));
  // Range failures noted while reading the terms are reported only once page_index itself has
  // proved valid.
  if (auto e = text_index::range_failure(flags)) return std::unexpected(std::move(*e));
  page.page_index = static_cast<uint32_t>(*value);
  page.positions = text_index::span_bool(bytes, positions).value_or(false);
  return page;
}

TextIndex TextIndex::attach_pages(TextIndex root, std::vector<PostingPage> pages) {
  // Pages may arrive in any order: 2, 0, 1 are joined as 0, 1, 2. Pages with equal indexes keep
  // their input order.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const PostingPage& a, const PostingPage& b) { return a.page_index < b.page_index; });
  size_t total = 0;
  for (const PostingPage& p : pages) total += p.terms.size();
  std::vector<TermEntry> terms;
  terms.reserve(total);
  for (PostingPage& p : pages) std::move(p.terms.begin(), p.terms.end(), std::back_inserter(terms));
  // Replaces whatever terms the root held; they are not merged with those of the pages.
  root.terms = std::move(terms);
  // Lookup tables built over the root's own terms no longer apply.
  root.lookup_.reset();
  return root;
}

}  // namespace kelvora
