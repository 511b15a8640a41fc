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
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora::mcap {

// A reader failure. The kind tells what failed: reading the input's bytes,
// the record structure, or a chunk's decompression; the text names the
// offset and the record at fault.
struct McapErrorSpec {
  KELVORA_ERROR_KINDS(Read, Format, Decompress);
  KELVORA_ERROR_KIND_TUPLE(Read, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Format, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Decompress, (std::string, message));
  using Fields = std::variant<std::monostate, Read, Format, Decompress>;
};

class McapError : public ErrorFamily<McapError, McapErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static McapError read(std::string message) { return McapError(Read{std::move(message)}); }
  static McapError format(std::string message) { return McapError(Format{std::move(message)}); }
  static McapError decompress(std::string message) { return McapError(Decompress{std::move(message)}); }

  const std::string& message() const;
  std::string display() const { return message(); }
  KELVORA_ERROR_FAMILY(McapError);
};

// Why a log file could not be opened for reading.
struct FileOpenErrorSpec {
  KELVORA_ERROR_KINDS(Open, Map);
  // The open failed (errno).
  KELVORA_ERROR_KIND_STRUCT(Open, (int, os_error));
  // The file's size could not be taken, or it is a directory.
  KELVORA_ERROR_KIND_STRUCT(Map, (std::string, path), (int, os_error));
  using Fields = std::variant<std::monostate, Open, Map>;
};

class FileOpenError : public ErrorFamily<FileOpenError, FileOpenErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // The operating system's text alone for Open; "mmap {path}: {text}" for Map.
  std::string display() const;
  KELVORA_ERROR_FAMILY(FileOpenError);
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
  // Opens `path`; a directory is refused like a file whose size cannot be taken.
  static Result<std::unique_ptr<FileSource>, FileOpenError> open(const std::string& path);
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
