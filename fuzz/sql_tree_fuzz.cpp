// Parse trees as the SQL layer's protobuf reader reads them: whatever it
// accepts packs to bytes that it and protobuf-c both read back to the same
// packing.
#include <pg_query.h>

#include <span>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "sql/tree.h"
#include "sql/unpack.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Reads bytes as a pg_query parse result with unpack_message, then uses protobuf-c's packing of
// that tree as the form to compare. The helper asks for the packed size first, because
// protobuf_c_message_pack writes into the buffer without checking its length.
std::vector<uint8_t> packed(const ProtobufCMessage& message) {
  std::vector<uint8_t> out(protobuf_c_message_get_packed_size(&message));
  protobuf_c_message_pack(&message, out.data());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProtobufCMessageDescriptor& d = pg_query__parse_result__descriptor;
  sql::TreeArena arena;
  const ProtobufCMessage* read = sql::unpack_message(d, std::span<const uint8_t>(data, size), arena);
  if (read == nullptr) return 0;
  accepted();
  // The input itself is not compared, since protobuf allows several encodings of one message, for
  // instance with fields in another order.
  const std::vector<uint8_t> bytes = packed(*read);
  sql::TreeArena again;
  const ProtobufCMessage* reread = sql::unpack_message(d, bytes, again);
  KV_FUZZ_CHECK(reread != nullptr);
  KV_FUZZ_CHECK(packed(*reread) == bytes);
  // The null allocator selects protobuf-c's default one, and the free below must name the same
  // allocator. The other two trees are read into arenas instead.
  ProtobufCMessage* reference = protobuf_c_message_unpack(&d, nullptr, bytes.size(), bytes.data());
  KV_FUZZ_CHECK(reference != nullptr);
  KV_FUZZ_CHECK(packed(*reference) == bytes);
  protobuf_c_message_free_unpacked(reference, nullptr);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  for (const char* text : {"SELECT a, b FROM dataset WHERE a>5 LIMIT 10",
                           "EXPLAIN SELECT _anchor, _score FROM vector_search('e', $1, 10, 16)",
                           "SELECT -1.5e-3, TRUE, NULL, 'x' || E'\\n', (ARRAY[1, 2])[1] FROM t WHERE NOT (a IS NULL)",
                           "CREATE TABLE t (id bigint PRIMARY KEY, v text[] NOT NULL DEFAULT '{}')"}) {
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(text);
    if (r.error != nullptr) fail(__FILE__, __LINE__, "seed text does not parse");
    const auto* bytes = reinterpret_cast<const uint8_t*>(r.parse_tree.data);
    // The bytes are copied into the seed before the parse result that owns them is freed.
    out.emplace_back(bytes, bytes + r.parse_tree.len);
    pg_query_free_protobuf_parse_result(r);
  }
  return out;
}
