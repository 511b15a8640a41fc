/*
 * Turns SQL text into tokens and a syntax tree with the pg_query library. parse_sql works in a
 * fixed order: it rejects NUL bytes, scans, counts tokens, bounds the nesting and only then
 * parses, so an oversized text is refused before the parser sees it. The tokens are kept beside
 * the tree and hold byte offsets into the caller's text, not copies of it. When parsing fails, the
 * same tokens decide whether a more specific refusal replaces the parser's message.
 */
#include "sql/tree.h"

#include <pg_query.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/echo.h"

namespace kelvora::sql {

// Pairs parentheses with a stack of open positions. In "(a(b))" the tokens are numbered 0 to 5,
// and closing_ gets 4 at index 2 and 5 at index 0. A stray ')' is ignored and an unclosed '('
// keeps the size() marker. closing_ is sized from tokens_, which relies on tokens_ being declared
// before it.
SqlTokens::SqlTokens(std::string_view text, std::vector<SqlToken> tokens)
    : text_(text), tokens_(std::move(tokens)), closing_(tokens_.size(), tokens_.size()) {
  std::vector<size_t> open;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i].kind == PG_QUERY__TOKEN__ASCII_40) {
      open.push_back(i);
    } else if (tokens_[i].kind == PG_QUERY__TOKEN__ASCII_41 && !open.empty()) {
      closing_[open.back()] = i;
      open.pop_back();
    }
  }
}

std::string_view SqlTokens::token_text(size_t i) const {
  return text_.substr(tokens_[i].start, tokens_[i].end - tokens_[i].start);
}

std::optional<size_t> SqlTokens::at(int32_t offset) const {
  // PostgreSQL gives nodes without a known position the location -1, which must not be cast to
  // unsigned.
  if (offset < 0) return std::nullopt;
  // The binary search needs tokens sorted by start, the order in which the scanner delivers them.
  auto it = std::lower_bound(tokens_.begin(), tokens_.end(), static_cast<uint32_t>(offset),
                             [](const SqlToken& t, uint32_t o) { return t.start < o; });
  if (it == tokens_.end() || it->start != static_cast<uint32_t>(offset)) return std::nullopt;
  return static_cast<size_t>(it - tokens_.begin());
}

namespace {

bool is_comment(const SqlToken& t) {
  return t.kind == PG_QUERY__TOKEN__SQL_COMMENT || t.kind == PG_QUERY__TOKEN__C_COMMENT;
}

}  // namespace

std::optional<size_t> SqlTokens::next(size_t i) const {
  for (size_t j = i + 1; j < tokens_.size(); ++j) {
    if (!is_comment(tokens_[j])) return j;
  }
  return std::nullopt;
}

std::optional<size_t> SqlTokens::prev(size_t i) const {
  // j stays one above the index examined, so the unsigned counter stops at 0 instead of wrapping;
  // prev(0) gives none.
  for (size_t j = i; j > 0; --j) {
    if (!is_comment(tokens_[j - 1])) return j - 1;
  }
  return std::nullopt;
}

std::optional<size_t> SqlTokens::first() const {
  for (size_t j = 0; j < tokens_.size(); ++j) {
    if (!is_comment(tokens_[j])) return j;
  }
  return std::nullopt;
}

std::optional<size_t> SqlTokens::closing(size_t i) const {
  if (i >= closing_.size() || closing_[i] == tokens_.size()) return std::nullopt;
  return closing_[i];
}

// `tree` is not owned separately: it was unpacked into `arena`. The arena sits behind a
// unique_ptr, so moving a SqlTree leaves its address, and the tree pointer, unchanged.
SqlTree::SqlTree(SqlTokens tokens, std::unique_ptr<TreeArena> arena, const PgQuery__ParseResult* tree)
    : tokens_(std::move(tokens)), arena_(std::move(arena)), tree_(tree) {}

namespace {

// "at line {}, column {}" of the 1-based character position `pos`.
std::string location_text(std::string_view text, size_t pos) {
  size_t line = 1;
  size_t column = 1;
  size_t chars = 1;
  for (size_t i = 0; i < text.size() && chars < pos; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte of the same character
    ++chars;
    // A CR directly before LF counts as a character but moves neither line nor column; the LF then
    // ends the line once. A lone CR ends a line by itself.
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 1;
    } else if (c != '\r') {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The character position (1-based) of byte `offset`.
size_t char_position(std::string_view text, size_t offset) {
  size_t chars = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

// The end of a U&"…" or U&'…' token at `start`, which the scanner reports
// short: past the quote that closes it (a doubled quote stands for one).
uint32_t quoted_end(std::string_view text, size_t start) {
  size_t i = start + 2;  // past U&
  if (i >= text.size()) return static_cast<uint32_t>(text.size());
  const char quote = text[i++];
  while (i < text.size()) {
    if (text[i] != quote) {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == quote) {
      i += 2;
    } else {
      return static_cast<uint32_t>(i + 1);
    }
  }
  return static_cast<uint32_t>(text.size());
}

// The scanner's or parser's message with the text it quotes ("at or near
// "…"") bounded: an unterminated string or comment runs to the statement's end.
std::string bounded_parser_message(std::string_view message) {
  constexpr std::string_view kNear = "at or near \"";
  const size_t at = message.find(kNear);
  // Searching from the back finds the closing quote even when the quoted text has quotes of its
  // own.
  const size_t end = message.rfind('"');
  if (at == std::string_view::npos || end < at + kNear.size()) return std::string(message);
  const size_t start = at + kNear.size();
  return std::string(message.substr(0, start)) + echo_bare(message.substr(start, end - start)) +
         std::string(message.substr(end));
}

Result<std::vector<SqlToken>, SqlError> scan(const std::string& text) {
  PgQueryScanResult scanned = pg_query_scan(text.c_str());
  if (scanned.error != nullptr) {
    // The message must be built before the result that owns the error is freed. cursorpos counts
    // characters from 1, and the clamp keeps zero or a negative value from becoming a huge size_t.
    std::string message = bounded_parser_message(scanned.error->message) + " " +
                          location_text(text, static_cast<size_t>(std::max(scanned.error->cursorpos, 1)));
    pg_query_free_scan_result(scanned);
    return std::unexpected(SqlError::parse(std::move(message)));
  }
  // A local arena is enough here, since the loop below copies plain numbers into SqlToken and
  // nothing returned points into it.
  TreeArena arena;
  const auto* unpacked = reinterpret_cast<const PgQuery__ScanResult*>(
      unpack_message(pg_query__scan_result__descriptor,
                     {reinterpret_cast<const uint8_t*>(scanned.pbuf.data), scanned.pbuf.len}, arena));
  pg_query_free_scan_result(scanned);
  if (!unpacked) return std::unexpected(SqlError::parse("sql parser error: unreadable token list"));
  std::vector<SqlToken> tokens;
  tokens.reserve(unpacked->n_tokens);
  for (size_t i = 0; i < unpacked->n_tokens; ++i) {
    const PgQuery__ScanToken& t = *unpacked->tokens[i];
    // Checked while the offsets are still signed; later code casts them to unsigned and slices the
    // text with them unchecked.
    if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > text.size()) {
      return std::unexpected(SqlError::parse("sql parser error: token outside the text"));
    }
    uint32_t end = static_cast<uint32_t>(t.end);
    if (t.token == PG_QUERY__TOKEN__UIDENT || t.token == PG_QUERY__TOKEN__USCONST) end = quoted_end(text, t.start);
    tokens.push_back({static_cast<uint32_t>(t.start), end, t.token, t.keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD});
  }
  return tokens;
}

// Every token counts: each white-space character is one (CR LF once), and
// a "--" comment takes the line break that ends it.
Result<void, SqlError> count_tokens(std::string_view text, const std::vector<SqlToken>& tokens) {
  size_t count = 0;
  size_t pos = 0;
  bool after_line_comment = false;
  auto gap = [&](size_t end) {
    // The line break after a "--" comment belongs to that comment, so it is stepped over
    // uncounted, CR LF as a pair.
    if (after_line_comment && pos < end) {
      if (text[pos] == '\r' && pos + 1 < end && text[pos + 1] == '\n') {
        pos += 2;
      } else if (text[pos] == '\n' || text[pos] == '\r') {
        ++pos;
      }
    }
    for (; pos < end; ++pos) {
      if (text[pos] == '\n' && pos > 0 && text[pos - 1] == '\r') continue;
      ++count;
    }
  };
  for (const SqlToken& t : tokens) {
    gap(t.start);
    ++count;
    pos = t.end;
    after_line_comment = t.kind == PG_QUERY__TOKEN__SQL_COMMENT;
    if (count > kMaxSqlTokens) break;
  }
  // White space after the last token counts too. Exactly 1024 passes and 1025 is refused.
  gap(text.size());
  if (count > kMaxSqlTokens) return std::unexpected(SqlError::resource_limit("SQL token count exceeds 1024"));
  return {};
}

bool word(const SqlToken& t) { return t.keyword || t.kind == PG_QUERY__TOKEN__IDENT; }

// Folds only A to Z, independent of locale; other bytes must match exactly. The size test comes
// first because std::equal reads as many bytes of `b` as `a` has.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The refusal a failed parse stands for when its tokens show a form the
// compiler refuses anyway; none for any other syntax error.
std::optional<SqlError> refusal_of_failed_parse(const SqlTokens& tokens) {
  static constexpr std::array kStatementWords = {
      PG_QUERY__TOKEN__SELECT, PG_QUERY__TOKEN__WITH,   PG_QUERY__TOKEN__VALUES,   PG_QUERY__TOKEN__TABLE,
      PG_QUERY__TOKEN__INSERT, PG_QUERY__TOKEN__UPDATE, PG_QUERY__TOKEN__DELETE_P, PG_QUERY__TOKEN__MERGE,
      PG_QUERY__TOKEN__CREATE, PG_QUERY__TOKEN__DECLARE, PG_QUERY__TOKEN__EXECUTE};
  if (const auto first = tokens.first()) {
    const std::string_view lead = tokens.token_text(*first);
    if (ascii_iequal(lead, "describe") || ascii_iequal(lead, "desc")) return SqlError::unsupported("EXPLAIN options");
    if (tokens.is(*first, PG_QUERY__TOKEN__EXPLAIN)) {
      if (const auto second = tokens.next(*first)) {
        if (tokens.is(*second, PG_QUERY__TOKEN__EXPLAIN)) return SqlError::unsupported("only SELECT and EXPLAIN SELECT");
        // A word after EXPLAIN that starts no statement is taken as an option, as in "EXPLAIN
        // format SELECT 1". Punctuation there is left to the later checks.
        if (word(tokens[*second]) &&
            std::find(kStatementWords.begin(), kStatementWords.end(), tokens[*second].kind) == kStatementWords.end()) {
          return SqlError::unsupported("EXPLAIN options");
        }
      }
    }
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens.is(i, PG_QUERY__TOKEN__LIMIT)) continue;
    // LIMIT a, b: a comma at the LIMIT's own nesting level before the statement ends.
    int depth = 0;
    // "LIMIT 10, 20" matches at depth 0, while the comma in "LIMIT f(1, 2)" sits at depth 1. In
    // "(SELECT a LIMIT 1), b" the ')' takes depth to -1 and ends the scan before the outer comma.
    for (size_t j = i + 1; j < tokens.size() && depth >= 0 && !tokens.is(j, PG_QUERY__TOKEN__ASCII_59); ++j) {
      if (tokens.is(j, PG_QUERY__TOKEN__ASCII_40)) ++depth;
      if (tokens.is(j, PG_QUERY__TOKEN__ASCII_41)) --depth;
      if (depth == 0 && tokens.is(j, PG_QUERY__TOKEN__ASCII_44)) return SqlError::unsupported("only LIMIT integer");
    }
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Dollar-quoted strings also begin with '$' but are string constants, so they are excluded
    // along with real $1 parameters.
    if (tokens.token_text(i).starts_with('$') && !tokens.is(i, PG_QUERY__TOKEN__PARAM) &&
        !tokens.is(i, PG_QUERY__TOKEN__SCONST)) {
      return SqlError::binding("expected $N parameter");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<SqlTree, SqlError> parse_sql(std::string_view text) {
  // pg_query takes C strings, so a terminated copy is needed, and a NUL inside the text would
  // silently cut it short.
  const std::string owned(text);
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        SqlError::parse("unexpected NUL byte " + location_text(text, char_position(text, nul))));
  }
  std::vector<SqlToken> scanned = KV_TRY(scan(owned));
  KV_TRY(count_tokens(text, scanned));
  // Built on `text`, not on `owned`, because `owned` is gone when this function returns.
  SqlTokens tokens(text, std::move(scanned));

  size_t depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The 51st parenthesis open at once is refused. `depth` grows only on '(' and, being unsigned,
    // is not lowered below 0 by a stray ')'.
    if (tokens.is(i, PG_QUERY__TOKEN__ASCII_40) && ++depth > kMaxSqlNesting) {
      return std::unexpected(SqlError::parse("sql parser error: recursion limit exceeded"));
    }
    if (tokens.is(i, PG_QUERY__TOKEN__ASCII_41) && depth > 0) --depth;
  }

  PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(owned.c_str());
  if (parsed.error != nullptr) {
    // Copied out first, since freeing the result also frees the error message.
    std::string message = "sql parser error: " + bounded_parser_message(parsed.error->message);
    pg_query_free_protobuf_parse_result(parsed);
    if (auto refusal = refusal_of_failed_parse(tokens)) return std::unexpected(std::move(*refusal));
    return std::unexpected(SqlError::parse(std::move(message)));
  }
  auto arena = std::make_unique<TreeArena>();
  const auto* tree = reinterpret_cast<const PgQuery__ParseResult*>(
      unpack_message(pg_query__parse_result__descriptor,
                     {reinterpret_cast<const uint8_t*>(parsed.parse_tree.data), parsed.parse_tree.len}, *arena));
  pg_query_free_protobuf_parse_result(parsed);
  if (tree == nullptr) return std::unexpected(SqlError::parse("sql parser error: unreadable parse tree"));
  return SqlTree(std::move(tokens), std::move(arena), tree);
}

}  // namespace kelvora::sql
