// The MCAP reader: the message stream and the summary over arbitrary bytes.
#include "fuzz_util.h"
#include "mcap/reader.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Reads the input as an MCAP file twice over one source: first message by message, then for its
// summary. Each message needs a channel and a payload no longer than the whole input. The seed is
// a complete small file, with a chunk of nested records, a repeated schema and channel as the
// summary, and a footer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mcap::MemorySource source(view(data, size));
  if (auto stream = mcap::MessageStream::open(source)) {
    for (;;) {
      auto m = stream->next();
      // A failed read and an empty result both end the loop, and the summary is still tried
      // afterwards.
      if (!m || !*m) break;
      accepted();
      KV_FUZZ_CHECK((*m)->channel != nullptr);
      KV_FUZZ_CHECK((*m)->data.size() <= size);
    }
  }
  if (auto summary = mcap::read_summary(source); summary && *summary) accepted();
  return 0;
}

namespace {

// Frames content as opcode, 64-bit little-endian length and bytes, so the four-byte 0x0F record
// takes 1 + 8 + 4 = 13 bytes.
void record(Seed& out, uint8_t opcode, const Seed& content) {
  out.push_back(opcode);
  put_le<uint64_t>(out, content.size());
  put_bytes(out, content);
}

void text(Seed& out, std::string_view s) {
  put_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, as_bytes(s));
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  Seed schema, channel, message, chunk, records, header, footer;
  put_le<uint16_t>(schema, 1);
  text(schema, "std_msgs/String");
  text(schema, "ros1msg");
  text(schema, "string data\n");
  put_le<uint16_t>(channel, 1);
  put_le<uint16_t>(channel, 1);
  text(channel, "/chatter");
  text(channel, "ros1");
  put_le<uint32_t>(channel, 0);
  put_le<uint16_t>(message, 1);
  put_le<uint32_t>(message, 0);
  put_le<uint64_t>(message, 1000);
  put_le<uint64_t>(message, 1000);
  // A ROS1 string is also a 32-bit length and its bytes, so text() writes a valid std_msgs/String
  // body.
  text(message, "hello");
  record(records, 0x03, schema);
  record(records, 0x04, channel);
  record(records, 0x05, message);
  put_le<uint64_t>(chunk, 1000);
  put_le<uint64_t>(chunk, 1000);
  // The records go in as they are, so this size and the stored length below are equal.
  put_le<uint64_t>(chunk, records.size());
  put_le<uint32_t>(chunk, 0);
  text(chunk, "");
  put_le<uint64_t>(chunk, records.size());
  put_bytes(chunk, records);
  text(header, "ros1");
  text(header, "seed");

  const Seed magic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  Seed log = magic;
  record(log, 0x01, header);
  record(log, 0x06, chunk);
  record(log, 0x0F, {0, 0, 0, 0});
  // Taken before the summary records are appended, because the footer must give the offset of the
  // first one.
  const uint64_t summary_start = log.size();
  record(log, 0x03, schema);
  record(log, 0x04, channel);
  put_le<uint64_t>(footer, summary_start);
  put_le<uint64_t>(footer, 0);
  put_le<uint32_t>(footer, 0);
  record(log, 0x02, footer);
  put_bytes(log, magic);
  return {log};
}
