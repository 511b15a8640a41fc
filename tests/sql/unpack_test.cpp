// Reading the parser's protobuf output: the structures read back must pack to
// the very bytes the parser wrote (so every member matches what protobuf-c's
// own unpack gives), on the trees and token lists of varied texts, on every
// prefix of them, and on crafted input that must be refused.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/tree.h"
#include "sql/unpack.h"

namespace kelvora::sql {
namespace unpack_test {

using Wire = std::vector<uint8_t>;

Wire packed(const ProtobufCMessage& message) {
  Wire out(protobuf_c_message_get_packed_size(&message));
  protobuf_c_message_pack(&message, out.data());
  return out;
}

// What protobuf-c's own unpack makes of `bytes`, packed again; none when it
// refuses them.
std::optional<Wire> reference(const ProtobufCMessageDescriptor& d, std::span<const uint8_t> bytes) {
  ProtobufCMessage* m = protobuf_c_message_unpack(&d, nullptr, bytes.size(), bytes.data());
  if (m == nullptr) return std::nullopt;
  Wire out = packed(*m);
  protobuf_c_message_free_unpacked(m, nullptr);
  return out;
}

std::optional<Wire> ours(const ProtobufCMessageDescriptor& d, std::span<const uint8_t> bytes) {
  TreeArena arena;
  const ProtobufCMessage* m = unpack_message(d, bytes, arena);
  if (m == nullptr) return std::nullopt;
  return packed(*m);
}

// The protobuf bytes `run` gives for `text`.
template <class R>
Wire parser_output(const std::string& text, R (*run)(const char*), PgQueryProtobuf R::*buffer, void (*release)(R)) {
  R r = run(text.c_str());
  EXPECT_EQ(r.error, nullptr) << text;
  const auto* data = reinterpret_cast<const uint8_t*>((r.*buffer).data);
  Wire out(data, data + (r.*buffer).len);
  release(r);
  return out;
}

Wire parse_tree(const std::string& text) {
  return parser_output(text, &pg_query_parse_protobuf, &PgQueryProtobufParseResult::parse_tree,
                       &pg_query_free_protobuf_parse_result);
}

Wire token_list(const std::string& text) {
  return parser_output(text, &pg_query_scan, &PgQueryScanResult::pbuf, &pg_query_free_scan_result);
}

std::string repeated(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Texts covering strings, numbers of every form, negative values, booleans,
// NULL, lists, nested expressions, table functions, clauses the compiler
// refuses, several statements, DDL with enums and repeated members, and
// deep nesting.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = {
      "SELECT a, b FROM dataset WHERE a>5 LIMIT 10",
      "SELECT _anchor, n FROM dataset WHERE n > 98999",
      "EXPLAIN SELECT * FROM dataset WHERE price >= -1.5e-3 AND size <> 7 OR NOT (a IS NULL)",
      "SELECT _anchor, _score FROM vector_search('e', $1, 10, 16)",
      "select x from text_search('title', 'caf\u00e9 ''quoted''', 5) limit all",
      "SELECT -2147483648, 9223372036854775807, -9223372036854775808, 0.0, 1e300, TRUE, FALSE, NULL",
      "SELECT U&'\\0041b', E'\\n\\t', B'1010', X'ff', $$dollar$$, 'a' || 'b'",
      "SELECT CASE WHEN a BETWEEN 1 AND 2 THEN 'x' ELSE 'y' END, a IN (1, 2, 3), (ARRAY[1, 2])[1]",
      "SELECT count(*) FILTER (WHERE a > 1) OVER (PARTITION BY b ORDER BY c DESC) FROM t GROUP BY 1 HAVING true",
      "WITH w AS (SELECT 1) SELECT * FROM w JOIN v USING (id) UNION ALL SELECT 2 ORDER BY 1 OFFSET 3 FETCH FIRST 2 ROWS ONLY",
      "SELECT 1; SELECT 2; -- trailing comment\n/* block */ SELECT 3",
      "CREATE TABLE t (id bigint PRIMARY KEY, v text[] NOT NULL DEFAULT '{}', CHECK (id > 0))",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') ON CONFLICT (a) DO UPDATE SET b = excluded.b RETURNING *",
      "SELECT a::numeric(10, 2), CAST(b AS timestamp with time zone), interval '1 day' FROM \"Quoted Table\"",
      "SELECT " + repeated("NOT ", 900) + "a FROM dataset",
      "SELECT " + repeated("a + ", 500) + "a FROM dataset",
      "SELECT " + repeated("(", 50) + "1" + repeated(")", 50),
  };
  return all;
}

TEST(SqlUnpackTest, TreesAndTokenListsPackBackToTheParsersBytes) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(text.substr(0, 80));
    const Wire tree = parse_tree(text);
    EXPECT_EQ(ours(pg_query__parse_result__descriptor, tree), std::optional<Wire>(tree));
    const Wire tokens = token_list(text);
    EXPECT_EQ(ours(pg_query__scan_result__descriptor, tokens), std::optional<Wire>(tokens));
  }
}

TEST(SqlUnpackTest, EveryPrefixIsReadAsProtobufCReadsIt) {
  for (const std::string& text : {texts()[0], texts()[2], texts()[5], texts()[11]}) {
    SCOPED_TRACE(text);
    const struct {
      const ProtobufCMessageDescriptor& d;
      Wire whole;
    } messages[] = {{pg_query__parse_result__descriptor, parse_tree(text)},
                    {pg_query__scan_result__descriptor, token_list(text)}};
    for (const auto& [d, whole] : messages) {
      for (size_t n = 0; n < whole.size(); ++n) {
        const std::span<const uint8_t> prefix(whole.data(), n);
        EXPECT_EQ(ours(d, prefix), reference(d, prefix)) << d.name << " prefix " << n;
      }
    }
  }
}

// A field header: number and wire type.
void tag(Wire& out, uint32_t number, uint32_t wire) {
  uint64_t v = (uint64_t{number} << 3) | wire;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void length_delimited(Wire& out, uint32_t number, const Wire& payload) {
  tag(out, number, 2);
  uint64_t v = payload.size();
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  out.insert(out.end(), payload.begin(), payload.end());
}

const ProtobufCFieldDescriptor& field(const ProtobufCMessageDescriptor& d, const char* name) {
  const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field_by_name(&d, name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

// A Node holding a List holding `inner` as its one item, `levels` times
// over: two messages per level.
Wire nested_lists(size_t levels) {
  const uint32_t node_list = field(pg_query__node__descriptor, "list").id;
  const uint32_t list_items = field(pg_query__list__descriptor, "items").id;
  Wire node;
  for (size_t i = 0; i < levels; ++i) {
    Wire list;
    length_delimited(list, list_items, node);
    node.clear();
    length_delimited(node, node_list, list);
  }
  return node;
}

TEST(SqlUnpackTest, CraftedInputIsRefused) {
  const ProtobufCMessageDescriptor& node = pg_query__node__descriptor;
  const uint32_t node_list = field(node, "list").id;
  const uint32_t node_integer = field(node, "integer").id;
  const uint32_t integer_ival = field(pg_query__integer__descriptor, "ival").id;
  Wire integer;
  tag(integer, integer_ival, 0);
  integer.push_back(5);

  Wire two_members;  // a oneof given twice
  length_delimited(two_members, node_integer, integer);
  length_delimited(two_members, node_integer, integer);
  Wire wrong_wire;  // a message field sent as a varint
  tag(wrong_wire, node_list, 0);
  wrong_wire.push_back(1);
  Wire group;  // an unknown field of the group wire type
  tag(group, 9999, 3);
  Wire field_zero = {0x00, 0x01};
  Wire endless_varint(11, 0xFF);
  Wire scalar_as_message;  // Integer.ival sent length-delimited
  length_delimited(scalar_as_message, node_integer, [&] {
    Wire w;
    length_delimited(w, integer_ival, {1, 2});
    return w;
  }());

  struct Case {
    const char* name;
    Wire bytes;
    bool read;
  };
  Wire unknown_skipped;  // an unknown varint field before a known one
  tag(unknown_skipped, 9999, 0);
  unknown_skipped.push_back(7);
  length_delimited(unknown_skipped, node_integer, integer);
  const Case cases[] = {
      {"a oneof given twice", two_members, false},
      {"wrong wire type", wrong_wire, false},
      {"group", group, false},
      {"field number zero", field_zero, false},
      {"varint past ten bytes", endless_varint, false},
      {"length-delimited scalar", scalar_as_message, false},
      {"unknown field skipped", unknown_skipped, true},
      {"nesting within the bound", nested_lists(kMaxTreeDepth / 2), true},
      {"nesting past the bound", nested_lists(kMaxTreeDepth / 2 + 1), false},
  };
  for (const Case& c : cases) {
    TreeArena arena;
    EXPECT_EQ(unpack_message(node, c.bytes, arena) != nullptr, c.read) << c.name;
  }
}

}  // namespace unpack_test
}  // namespace kelvora::sql
