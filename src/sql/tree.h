// The PostgreSQL-dialect statement tree of one SQL text: its tokens, white
// space included, and the parser's protobuf tree. Includes the parser's
// generated header, so only the SQL layer's .cpp files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pg_query/pg_query.pb-c.h>

#include "core/result.h"
#include "sql/error.h"
#include "sql/unpack.h"

namespace kelvora::sql {

// One scanner token: bytes [start, end) of the text.
struct SqlToken {
  uint32_t start = 0;
  uint32_t end = 0;
  PgQuery__Token kind = PG_QUERY__TOKEN__NUL;
  bool keyword = false;
};

// The scanner's tokens of a text, in text order, without white space.
class SqlTokens {
 public:
  SqlTokens(std::string_view text, std::vector<SqlToken> tokens);

  std::string_view text() const { return text_; }
  size_t size() const { return tokens_.size(); }
  const SqlToken& operator[](size_t i) const { return tokens_[i]; }
  std::string_view token_text(size_t i) const;
  // The token starting at byte `offset`; none when no token starts there.
  std::optional<size_t> at(int32_t offset) const;
  // The next (previous) token after (before) i that is not a comment.
  std::optional<size_t> next(size_t i) const;
  std::optional<size_t> prev(size_t i) const;
  // The first token that is not a comment.
  std::optional<size_t> first() const;
  // The ')' closing the '(' at i, when there is one.
  std::optional<size_t> closing(size_t i) const;
  bool is(size_t i, PgQuery__Token kind) const { return i < tokens_.size() && tokens_[i].kind == kind; }

 private:
  std::string_view text_;
  std::vector<SqlToken> tokens_;
  std::vector<size_t> closing_;  // per token: the matching ')' of a '(', else size()
};

// A parsed text: the tokens and the tree of its statements.
class SqlTree {
 public:
  SqlTree(SqlTokens tokens, std::unique_ptr<TreeArena> arena, const PgQuery__ParseResult* tree);

  const SqlTokens& tokens() const { return tokens_; }
  const PgQuery__ParseResult& result() const { return *tree_; }

 private:
  SqlTokens tokens_;
  std::unique_ptr<TreeArena> arena_;
  const PgQuery__ParseResult* tree_;
};

// The most tokens a text may have, white space and comments counted.
inline constexpr size_t kMaxSqlTokens = 1024;
// The deepest parenthesis nesting the parser is given.
inline constexpr size_t kMaxSqlNesting = 50;

// Scans `text` (Parse: the scanner's message "at line {}, column {}"),
// counts its tokens (ResourceLimit "SQL token count exceeds 1024"), bounds
// the parenthesis nesting and parses it (Parse "sql parser error: " and the
// parser's message). A failed parse of a form the compiler refuses anyway is
// reported as that refusal. `text` must outlive the tree.
Result<SqlTree, SqlError> parse_sql(std::string_view text);

}  // namespace kelvora::sql
