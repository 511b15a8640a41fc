// Our MCAP log reader: a linear walk over the data section in file order
// (plain, zstd and LZ4 chunks decompressed one at a time) and the summary
// section found through the footer. Input bytes come from a `Source` by
// positioned reads; every length read from the file is checked against the
// bytes that remain before anything is allocated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::mcap {

// A reader failure; the text names the offset and the record at fault.
struct McapError {
  std::string message;
  std::string display() const { return message; }
};

// Where the log's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; a short read is an error.
  virtual Result<void, McapError> read_exact(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Bytes in memory (tests, fuzzing).
class MemorySource final : public Source {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<void, McapError> read_exact(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  ByteView bytes_;
};

// A local file read with pread (EINTR retried). The size is taken once at
// open; a file that shrinks afterwards gives short reads, which are errors.
class FileSource final : public Source {
 public:
  // Opens `path`: the operating system's text when the open fails, and
  // "mmap {path}: {text}" when the size cannot be queried.
  static Result<std::unique_ptr<FileSource>, std::string> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  Result<void, McapError> read_exact(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

struct Schema {
  uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::vector<uint8_t> data;
};

struct Channel {
  uint16_t id = 0;
  uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  // Absent when the channel declares schema id 0.
  std::shared_ptr<const Schema> schema;
};

// One message; `data` stays valid until the stream's next call.
struct Message {
  std::shared_ptr<const Channel> channel;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  ByteView data;
};

// The linear message stream over the data section.
class MessageStream {
 public:
  // Checks the leading magic and the header record.
  static Result<MessageStream, McapError> open(const Source& source);

  // The next message in file order, or nullopt at the end of the data section.
  Result<std::optional<Message>, McapError> next();

 private:
  explicit MessageStream(const Source& source) : source_(&source) {}
  Result<void, McapError> load_chunk(uint64_t record_offset, std::vector<uint8_t> content);
  // Handles a schema, channel or message record; returns a message when it is one.
  Result<std::optional<Message>, McapError> handle(uint8_t opcode, ByteView content, uint64_t offset);

  const Source* source_;
  uint64_t pos_ = 0;
  bool done_ = false;
  std::vector<uint8_t> record_;  // the current out-of-chunk message record
  std::vector<uint8_t> chunk_;   // the current chunk's records, decompressed
  size_t chunk_pos_ = 0;
  uint64_t chunk_offset_ = 0;
  std::map<uint16_t, std::shared_ptr<const Schema>> schemas_;
  std::map<uint16_t, std::shared_ptr<const Channel>> channels_;
};

struct Summary {
  std::map<uint16_t, std::shared_ptr<const Channel>> channels;
};

// The summary section: nullopt when the footer declares none.
Result<std::optional<Summary>, McapError> read_summary(const Source& source);

// Largest chunk the reader decompresses.
inline constexpr uint64_t kMaxChunkUncompressed = uint64_t{1} << 30;

}  // namespace kelvora::mcap
