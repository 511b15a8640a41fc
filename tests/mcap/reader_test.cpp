/*
 * Reads logs through `MessageStream` and `read_summary` and compares messages, topics and the
 * texts of faults. `read_all` drains a stream into `Seen` copies, which lets the tests compare the
 * same log stored in different chunk forms. Faults come from prepared files, from a file cut while
 * it is open, and from bytes laid out by hand with `Log` and `chunk`. Each test opens a source
 * first and keeps it for as long as its stream reads from it.
 */
#include "mcap/reader.h"

#include <cerrno>
#include <filesystem>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/endian.h"
#include "mcap/fixtures.h"
#include "mcap/text.h"

namespace kelvora::mcap {
namespace reader_test {

using ::testing::HasSubstr;
using testing::fixture_bytes;
using testing::fixture_path;

struct Seen {
  std::string topic;
  // Empty when the channel has no schema.
  std::string schema;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  std::vector<uint8_t> data;
};

// The first error ends the loop and discards the messages read before it, so a log damaged near
// its end gives just the error.
Result<std::vector<Seen>, McapError> read_all(const Source& source) {
  auto stream = KV_TRY(MessageStream::open(source));
  std::vector<Seen> out;
  for (;;) {
    auto m = KV_TRY(stream.next());
    // `next` has three outcomes: an error, a message, or an empty value at the end of the log.
    if (!m) return out;
    out.push_back({m->channel->topic, m->channel->schema ? m->channel->schema->name : "", m->log_time, m->publish_time,
                   std::vector<uint8_t>(m->data.begin(), m->data.end())});
  }
}

// A 32-bit little-endian length and then the characters, without a terminator: "hello 0" starts
// with 07 00 00 00. MCAP strings have the same layout, so the hand-made records below use this
// too.
std::vector<uint8_t> ros1_string(const std::string& s) {
  std::vector<uint8_t> out;
  put_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, as_bytes(s));
  return out;
}

// The same log written plainly, in zstd and LZ4 chunks and without chunks
// yields the same messages in file order, and its summary lists both channels.
TEST(McapReader, EveryChunkFormReadsTheSameMessages) {
  const struct {
    const char* file;
    // Whether the file has a summary section. The stream has to read the log either way.
    bool summary;
  } cases[] = {{"ros1-plain.mcap", true},      {"ros1-zstd.mcap", true},        {"ros1-lz4.mcap", true},
               {"ros1-unchunked.mcap", true},  {"ros1-no-summary.mcap", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = FileSource::open(fixture_path(c.file));
    ASSERT_TRUE(source) << source.error().display();
    auto seen = read_all(**source);
    ASSERT_TRUE(seen) << seen.error().display();
    std::vector<std::string> chatter;
    size_t complex = 0;
    for (const auto& s : *seen) {
      if (s.topic == "/chatter") {
        // The index of the message gives the expected times and text, so a lost, repeated or
        // reordered message fails at once.
        const size_t i = chatter.size();
        EXPECT_EQ(s.schema, "std_msgs/String");
        EXPECT_EQ(s.log_time, 1000 + i);
        EXPECT_EQ(s.publish_time, 2000 + i);
        EXPECT_EQ(s.data, ros1_string(fmt("hello {}", i)));
        chatter.push_back(s.topic);
      } else {
        EXPECT_EQ(s.topic, "/complex");
        EXPECT_EQ(s.schema, "test_msgs/Complex");
        EXPECT_EQ(s.log_time, 1500 + 3 * complex);
        ++complex;
      }
    }
    EXPECT_EQ(chatter.size(), 10u);
    EXPECT_EQ(complex, 4u);
    // File order: the /complex message of a log_time follows its /chatter message.
    ASSERT_GE(seen->size(), 2u);
    // This one has log time 1500 and comes before the /chatter message of 1001, so the stream does
    // not sort by time.
    EXPECT_EQ((*seen)[1].topic, "/complex");

    auto summary = read_summary(**source);
    ASSERT_TRUE(summary) << summary.error().display();
    // A log without a summary is no error: the read succeeds with an empty value.
    ASSERT_EQ(summary->has_value(), c.summary);
    if (c.summary) {
      std::vector<std::string> topics;
      for (const auto& [id, ch] : (*summary)->channels) {
        topics.push_back(ch->topic);
        ASSERT_TRUE(ch->schema);
      }
      EXPECT_THAT(topics, ::testing::ElementsAre("/chatter", "/complex"));
    }
  }
}

// Damaged logs: the stream or the summary read fails with a text naming the fault.
TEST(McapReader, DamagedLogsFail) {
  // The stream and the summary fail independently. A truncated log has lost its closing magic, so
  // the summary read fails, while the stream gets as far as a record that declares more bytes than
  // are left. The logs with a bad chunk still have a readable summary, because it can be read
  // without unpacking the chunks.
  const struct {
    const char* file;
    const char* stream_error;   // nullptr: the stream reads to its end
    const char* summary_error;  // nullptr: the summary reads
  } cases[] = {
      {"truncated.mcap", "only", "bad magic"},
      {"short-chunk.mcap", "zstd: ", nullptr},
      {"unknown-compression.mcap", "unsupported compression `brotli`", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = FileSource::open(fixture_path(c.file));
    ASSERT_TRUE(source) << source.error().display();
    auto seen = read_all(**source);
    ASSERT_FALSE(seen);
    EXPECT_THAT(seen.error().display(), HasSubstr(c.stream_error));
    auto summary = read_summary(**source);
    if (c.summary_error == nullptr) {
      EXPECT_TRUE(summary) << summary.error().display();
    } else {
      ASSERT_FALSE(summary);
      EXPECT_THAT(summary.error().display(), HasSubstr(c.summary_error));
    }
  }
}

TEST(McapReader, SummaryKeepsItsOwnTopics) {
  auto source = FileSource::open(fixture_path("summary-disagrees.mcap"));
  ASSERT_TRUE(source);
  auto seen = read_all(**source);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->front().topic, "/chatter");
  auto summary = read_summary(**source);
  ASSERT_TRUE(summary && summary->has_value());
  std::vector<std::string> topics;
  for (const auto& [id, ch] : (*summary)->channels) topics.push_back(ch->topic);
  // The summary spells the first topic "/chatteX" and the messages say "/chatter". Each reader
  // reports what its own part of the file holds, and neither corrects the other.
  EXPECT_THAT(topics, ::testing::ElementsAre("/chatteX", "/complex"));
}

TEST(McapReader, FileOpenErrors) {
  auto missing = FileSource::open("/nonexistent/dir/x.mcap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FileOpenError(FileOpenError::Open{ENOENT}));
  EXPECT_EQ(missing.error().display(), "No such file or directory");
  auto dir = FileSource::open("/tmp");
  ASSERT_FALSE(dir);
  // A directory can be opened for reading, so the failure comes one step later, at the mapping,
  // and the error names that step and the path.
  EXPECT_EQ(dir.error(), FileOpenError(FileOpenError::Map{"/tmp", EISDIR}));
  EXPECT_EQ(dir.error().display(), "mmap /tmp: Is a directory");
}

// A file cut short by another process after it was opened gives a read
// error, not a crash.
TEST(McapReader, FileTruncatedWhileOpenIsAnError) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / fmt("kelvora-mcap-{}.mcap", ::getpid());
  // Without chunks each message is a record of its own, so later ones still have to come from the
  // file after it is cut.
  std::filesystem::copy_file(fixture_path("ros1-unchunked.mcap"), path, std::filesystem::copy_options::overwrite_existing);
  auto source = FileSource::open(path.string());
  ASSERT_TRUE(source);
  auto stream = MessageStream::open(**source);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->next());
  std::filesystem::resize_file(path, 200);
  std::optional<McapError> error;
  // The bound keeps the loop finite. A clean end also leaves it, and then `error` stays empty and
  // the test fails below.
  for (int i = 0; i < 100 && !error; ++i) {
    auto m = stream->next();
    if (!m) error = m.error();
    else if (!*m) break;
  }
  // Removed before the assertions, since a failed ASSERT returns from the test.
  std::filesystem::remove(path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), McapError::Kind::Read);
  EXPECT_THAT(error->display(), HasSubstr("short read"));
}

// Hand-made records for faults the writer cannot produce.
struct Log {
  // The magic that opens a log. No footer or closing magic is ever added, so a log that is sound
  // so far still ends with the "without a footer" error.
  std::vector<uint8_t> bytes = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  // A record is an opcode byte, a 64-bit little-endian length and the content.
  void record(uint8_t opcode, const std::vector<uint8_t>& content) {
    bytes.push_back(opcode);
    put_le<uint64_t>(bytes, content.size());
    put_bytes(bytes, content);
  }
  // Writes a length with no content behind it, for records that promise more than they hold.
  void raw_header(uint8_t opcode, uint64_t length) {
    bytes.push_back(opcode);
    put_le<uint64_t>(bytes, length);
  }
};

// Lays out the content of a chunk record: start time, end time, uncompressed size, checksum,
// compression name, then the records behind their length. `uncompressed` is written as given, so a
// test can declare a false size.
std::vector<uint8_t> chunk(const std::string& compression, uint64_t uncompressed, const std::vector<uint8_t>& records) {
  std::vector<uint8_t> c;
  put_le<uint64_t>(c, 0);
  put_le<uint64_t>(c, 0);
  put_le<uint64_t>(c, uncompressed);
  // A checksum of zero means that there is none to verify, so the tests reach the fault they are
  // after.
  put_le<uint32_t>(c, 0);
  put_bytes(c, ros1_string(compression));
  put_le<uint64_t>(c, records.size());
  put_bytes(c, records);
  return c;
}

TEST(McapReader, CraftedFaults) {
  const std::vector<uint8_t> header = [] {
    std::vector<uint8_t> h = ros1_string("p");
    put_bytes(h, ros1_string("l"));
    return h;
  }();
  // Channel id, sequence number, log time and publish time, with no data after them.
  std::vector<uint8_t> message_unknown_channel;
  put_le<uint16_t>(message_unknown_channel, 7);
  put_le<uint32_t>(message_unknown_channel, 0);
  put_le<uint64_t>(message_unknown_channel, 0);
  put_le<uint64_t>(message_unknown_channel, 0);
  // Channel id 1 with schema id 9, topic, message encoding and an empty metadata map.
  std::vector<uint8_t> channel_unknown_schema;
  put_le<uint16_t>(channel_unknown_schema, 1);
  put_le<uint16_t>(channel_unknown_schema, 9);
  put_bytes(channel_unknown_schema, ros1_string("/t"));
  put_bytes(channel_unknown_schema, ros1_string("ros1"));
  put_le<uint32_t>(channel_unknown_schema, 0);
  // A message opcode with a declared length of 1,000,000 and nothing after it. The chunk around it
  // is sound, so the inner record has to be checked against the end of the chunk.
  std::vector<uint8_t> inner_overrun;
  inner_overrun.push_back(0x05);
  put_le<uint64_t>(inner_overrun, 1'000'000);

  // Each row breaks one thing. 1 << 30 is the 1073741824 in the text, with eight bytes really
  // there. 1 << 40 is 1099511627776 for three compressed bytes, refused by the declared size
  // alone. In "field past record" the topic claims 0xffff bytes, and schema id 0 means no schema,
  // so the topic is what fails.
  const struct {
    const char* name;
    std::function<void(Log&)> build;
    const char* open_error;  // nullptr: opens, and the first next() fails
    const char* error;
    McapError::Kind kind = McapError::Kind::Format;
  } cases[] = {
      {"bad magic", [](Log& l) { l.bytes[1] = 'X'; }, "bad magic", nullptr},
      {"no header", [](Log& l) { l.record(0x0F, {0, 0, 0, 0}); }, "not a header", nullptr},
      {"record past end", [&](Log& l) { l.record(0x01, header); l.raw_header(0x05, 1u << 30); l.bytes.resize(l.bytes.size() + 8); },
       nullptr, "declares 1073741824 byte(s) but only 8 remain"},
      {"header cut", [&](Log& l) { l.record(0x01, header); l.bytes.push_back(0x05); }, nullptr, "truncated record header"},
      {"no footer", [&](Log& l) { l.record(0x01, header); }, nullptr, "without a footer"},
      {"unknown channel", [&](Log& l) { l.record(0x01, header); l.record(0x05, message_unknown_channel); }, nullptr,
       "unknown channel 7"},
      {"unknown schema", [&](Log& l) { l.record(0x01, header); l.record(0x04, channel_unknown_schema); }, nullptr,
       "references unknown schema 9"},
      {"field past record", [&](Log& l) { l.record(0x01, header); l.record(0x04, {1, 0, 0, 0, 0xff, 0xff, 0, 0}); }, nullptr,
       "field `topic` runs past the end of the record"},
      {"inflated chunk size", [&](Log& l) { l.record(0x01, header); l.record(0x06, chunk("zstd", uint64_t{1} << 40, {1, 2, 3})); },
       nullptr, "declared uncompressed size 1099511627776 is out of bounds for 3 compressed byte(s)"},
      {"plain chunk size", [&](Log& l) { l.record(0x01, header); l.record(0x06, chunk("", 10, {1, 2, 3})); }, nullptr,
       "uncompressed chunk declares 10 byte(s) but holds 3"},
      {"record inside chunk past its end",
       [&](Log& l) { l.record(0x01, header); l.record(0x06, chunk("", inner_overrun.size(), inner_overrun)); }, nullptr,
       "declares 1000000 byte(s) but only 0 remain"},
      {"lz4 garbage", [&](Log& l) { l.record(0x01, header); l.record(0x06, chunk("lz4", 16, {1, 2, 3, 4, 5, 6, 7, 8})); },
       nullptr, "lz4: ", McapError::Kind::Decompress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    c.build(log);
    MemorySource source(log.bytes);
    // Opening checks the magic and the header record; faults in later records show up at the first
    // `next`.
    auto stream = MessageStream::open(source);
    if (c.open_error != nullptr) {
      ASSERT_FALSE(stream);
      EXPECT_THAT(stream.error().display(), HasSubstr(c.open_error));
      EXPECT_EQ(stream.error().kind(), c.kind);
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().display();
    auto m = stream->next();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().display(), HasSubstr(c.error));
    EXPECT_EQ(m.error().kind(), c.kind);
  }
}

}  // namespace reader_test
}  // namespace kelvora::mcap
