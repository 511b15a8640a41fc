/*
 * Turns the bytes of a Source into messages that carry their channel and schema, and separately
 * collects the channels listed in the summary. MessageStream::open places the cursor after the
 * header record; next() then drains the loaded chunk before it reads another top-level record,
 * which yields a message, updates the id maps or loads a chunk. Records inside and outside chunks
 * pass through the same handle(), so they share one set of schemas and channels, and a definition
 * has to come before the record that refers to it. Definitions are copied out and shared by
 * pointer, while message data is a view into the stream's buffers. read_summary works from the end
 * of the file and shares only the parsing helpers, no state, with the stream.
 */
#include "mcap/reader.h"

#include <cerrno>
#include <cstring>

#include <limits>

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "core/checked.h"
#include "core/endian.h"
#include "mcap/text.h"

namespace kelvora::mcap {
namespace {

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr uint64_t kRecordHeader = 9;  // opcode + 64-bit length
// Two 64-bit offsets, which read_summary uses, and a 4-byte checksum: 8 + 8 + 4.
constexpr uint64_t kFooterContent = 20;

enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kDataEnd = 0x0F,
};

// Compressed bytes cost at least this fraction of their decompressed size;
// a chunk claiming more is refused before its buffer is allocated.
constexpr uint64_t kMaxCompressionRatio = uint64_t{1} << 16;

McapError fail(std::string message) { return McapError::format(std::move(message)); }

// Field readers over one record's content: `what` names the record in errors.
class Fields {
 public:
  // Keeps a view, not a copy: the content buffer must outlive this object and each view it hands
  // out.
  Fields(ByteView content, std::string what) : r_(content), what_(std::move(what)) {}

  // Each read moves the cursor forward, so callers must ask for fields in exactly the order the
  // record stores them, including the ones they discard.
  template <std::integral T>
  Result<T, McapError> num(const char* field) {
    auto v = r_.read_le<T>();
    if (!v) return std::unexpected(short_field(field));
    return *v;
  }
  Result<ByteView, McapError> bytes_u32(const char* field) {
    const uint32_t len = KV_TRY(num<uint32_t>(field));
    auto v = r_.take(len);
    if (!v) return std::unexpected(short_field(field));
    return *v;
  }
  Result<ByteView, McapError> bytes_u64(const char* field) {
    const uint64_t len = KV_TRY(num<uint64_t>(field));
    // Compared as 64-bit values before the cast, so a huge length cannot be cut down to a small
    // one where size_t is 32 bits wide.
    if (len > r_.remaining()) return std::unexpected(short_field(field));
    return *r_.take(static_cast<size_t>(len));
  }
  Result<std::string, McapError> text(const char* field) {
    const ByteView v = KV_TRY(bytes_u32(field));
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
  ByteView rest() const { return r_.rest(); }
  const std::string& what() const { return what_; }

 private:
  McapError short_field(const char* field) const {
    return fail(fmt("{}: field `{}` runs past the end of the record", what_, field));
  }
  ByteReader r_;
  std::string what_;
};

// Copies the name, encoding and data out of `content`, because the schema stays in use after the
// record's buffer has been reused.
Result<std::shared_ptr<const Schema>, McapError> parse_schema(ByteView content, std::string what) {
  Fields f(content, std::move(what));
  auto s = std::make_shared<Schema>();
  s->id = KV_TRY(f.num<uint16_t>("id"));
  s->name = KV_TRY(f.text("name"));
  s->encoding = KV_TRY(f.text("encoding"));
  const ByteView data = KV_TRY(f.bytes_u32("data"));
  s->data.assign(data.begin(), data.end());
  return s;
}

Result<std::shared_ptr<const Channel>, McapError> parse_channel(
    ByteView content, std::string what, const std::map<uint16_t, std::shared_ptr<const Schema>>& schemas) {
  Fields f(content, std::move(what));
  auto c = std::make_shared<Channel>();
  c->id = KV_TRY(f.num<uint16_t>("id"));
  c->schema_id = KV_TRY(f.num<uint16_t>("schema_id"));
  c->topic = KV_TRY(f.text("topic"));
  c->message_encoding = KV_TRY(f.text("message_encoding"));
  // The metadata is not kept, but reading it still rejects a record whose metadata length runs
  // past its end.
  std::ignore = KV_TRY(f.bytes_u32("metadata"));
  if (c->schema_id != 0) {
    auto it = schemas.find(c->schema_id);
    if (it == schemas.end())
      return std::unexpected(fail(fmt("{}: channel {} references unknown schema {}", f.what(), c->id, c->schema_id)));
    // The channel shares ownership of the schema known at this moment; a later schema record with
    // the same id does not change channels already parsed.
    c->schema = it->second;
  }
  return c;
}

struct RecordHeader {
  uint8_t opcode = 0;
  uint64_t length = 0;
};

// Reads the record header at `offset` and checks that the record ends by `end`.
Result<RecordHeader, McapError> read_header(const Source& source, uint64_t offset, uint64_t end) {
  // Needs offset <= end, or the unsigned subtraction would wrap. The callers ensure it by checking
  // the magic first or by stopping at `end`.
  if (end - offset < kRecordHeader)
    return std::unexpected(fail(fmt("truncated record header at offset {} ({} byte(s) left)", offset, end - offset)));
  uint8_t buf[kRecordHeader];
  KV_TRY(source.read_exact(offset, buf));
  RecordHeader h{buf[0], load_le<uint64_t>(buf + 1)};
  // Subtracts from the space left instead of adding to the offset, since offset + 9 + length could
  // wrap for a length near 2^64. With 50 bytes left, the largest accepted length is 41.
  if (h.length > end - offset - kRecordHeader)
    return std::unexpected(fail(fmt("record {} at offset {} declares {} byte(s) but only {} remain", hex_byte(h.opcode),
                                            offset, h.length, end - offset - kRecordHeader)));
  return h;
}

Result<std::vector<uint8_t>, McapError> read_content(const Source& source, uint64_t offset, const RecordHeader& h) {
  // `h` must come from read_header on the same source: its check against the remaining bytes is
  // what bounds this allocation.
  std::vector<uint8_t> content(static_cast<size_t>(h.length));
  KV_TRY(source.read_exact(offset + kRecordHeader, content));
  return content;
}

Result<void, McapError> check_magic(const Source& source, uint64_t offset) {
  // The size test comes first so that the subtraction cannot wrap. For a 10-byte source the last
  // offset allowed is 2.
  if (source.size() < sizeof kMagic || offset > source.size() - sizeof kMagic)
    return std::unexpected(fail("not an MCAP file: too short for its magic"));
  uint8_t buf[sizeof kMagic];
  KV_TRY(source.read_exact(offset, buf));
  if (std::memcmp(buf, kMagic, sizeof kMagic) != 0)
    return std::unexpected(fail(fmt("not an MCAP file: bad magic at offset {}", offset)));
  return {};
}

Result<void, McapError> decompress_zstd(ByteView in, std::vector<uint8_t>& out) {
  // `out` already has the declared size and serves as the output limit: more data makes zstd
  // return an error, less is caught by the comparison with `got`.
  const size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(got)) return std::unexpected(McapError::decompress(fmt("zstd: {}", ZSTD_getErrorName(got))));
  if (got != out.size())
    return std::unexpected(McapError::decompress(fmt("zstd: decompressed {} byte(s), the chunk declares {}", got, out.size())));
  return {};
}

Result<void, McapError> decompress_lz4(ByteView in, std::vector<uint8_t>& out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
    return std::unexpected(McapError::decompress("lz4: cannot create a decompression context"));
  size_t in_pos = 0, out_pos = 0;
  std::string error;
  while (in_pos < in.size()) {
    // Both lengths go in as the space available and come back as the bytes consumed and written,
    // so they are set again on every pass.
    size_t in_len = in.size() - in_pos;
    size_t out_len = out.size() - out_pos;
    const size_t r = LZ4F_decompress(ctx, out.data() + out_pos, &out_len, in.data() + in_pos, &in_len, nullptr);
    if (LZ4F_isError(r)) {
      error = fmt("lz4: {}", LZ4F_getErrorName(r));
      // Leaves the loop rather than returning, so that the context is freed on this path too.
      break;
    }
    in_pos += in_len;
    out_pos += out_len;
    // A pass that neither consumes nor writes anything would repeat forever; it arises when the
    // output is full while input remains.
    if (in_len == 0 && out_len == 0) {
      error = fmt("lz4: decompressed data exceeds the {} byte(s) the chunk declares", out.size());
      break;
    }
  }
  LZ4F_freeDecompressionContext(ctx);
  if (!error.empty()) return std::unexpected(McapError::decompress(std::move(error)));
  if (out_pos != out.size())
    return std::unexpected(McapError::decompress(fmt("lz4: decompressed {} byte(s), the chunk declares {}", out_pos, out.size())));
  return {};
}

}  // namespace

Result<void, McapError> MemorySource::read_exact(uint64_t offset, std::span<uint8_t> out) const {
  // Written as a subtraction so that a large offset plus the span's size cannot wrap past the
  // check.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
    return std::unexpected(McapError::read(fmt("short read of {} byte(s) at offset {}", out.size(), offset)));
  // An empty span may carry a null pointer, which memcpy must not get.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(McapError)

const std::string& McapError::message() const {
  switch (kind()) {
    case Kind::Read: return kind_fields<Read>(fields()).message;
    case Kind::Format: return kind_fields<Format>(fields()).message;
    case Kind::Decompress: break;
  }
  return kind_fields<Decompress>(fields()).message;
}

KELVORA_ERROR_FAMILY_DEFAULTS(FileOpenError)

std::string FileOpenError::display() const {
  if (const Map* m = get<Map>()) return fmt("mmap {}: {}", m->path, std::strerror(m->os_error));
  return std::strerror(kind_fields<Open>(fields()).os_error);
}

Result<std::unique_ptr<FileSource>, FileOpenError> FileSource::open(const std::string& path) {
  int fd = -1;
  // A signal can interrupt open before it finishes, so EINTR means try again, not failure.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileOpenError(FileOpenError::Open{errno}));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int os_error = errno;
    ::close(fd);
    return std::unexpected(FileOpenError(FileOpenError::Map{path, os_error}));
  }
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here
  // explicitly.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileOpenError(FileOpenError::Map{path, EISDIR}));
  }
  // The constructor is private, hence the plain `new`; from here on the object owns the descriptor
  // and closes it in its destructor.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

// pread may return fewer bytes than asked, so the loop continues from what is already filled. It
// takes an explicit offset and leaves the descriptor's file position alone. An empty span succeeds
// without touching the file.
Result<void, McapError> FileSource::read_exact(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    // off_t is signed: a larger offset would turn negative in the cast below.
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(McapError::read(fmt("read offset {} out of range", at)));
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(McapError::read(fmt("read at offset {}: {}", at, std::strerror(errno))));
    }
    // Zero means end of file; without this exit the loop would never finish.
    if (n == 0)
      return std::unexpected(
          McapError::read(fmt("short read at offset {}: the file ended {} byte(s) early", at, out.size() - done)));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<MessageStream, McapError> MessageStream::open(const Source& source) {
  KV_TRY(check_magic(source, 0));
  // The stream stores a pointer to `source`, which must therefore outlive it.
  MessageStream s(source);
  const RecordHeader h = KV_TRY(read_header(source, sizeof kMagic, source.size()));
  if (h.opcode != kHeader)
    return std::unexpected(fail(fmt("the first record is {}, not a header", hex_byte(h.opcode))));
  // First byte after the header record, whose content is not parsed. With 20 bytes of header
  // content this is 8 + 9 + 20 = 37.
  s.pos_ = sizeof kMagic + kRecordHeader + h.length;
  return s;
}

// `offset` counts from the start of the file for a top-level record and from the start of chunk_
// for a record inside a chunk. Opcodes without a case are skipped, as nullopt tells next() to go
// on.
Result<std::optional<Message>, McapError> MessageStream::handle(uint8_t opcode, ByteView content, uint64_t offset) {
  auto where = [&](const char* kind) {
    // An empty chunk_ marks a top-level record. This relies on next() clearing chunk_ before it
    // reads from the file again.
    return chunk_.empty() ? fmt("{} record at offset {}", kind, offset)
                          : fmt("{} record at offset {} of the chunk at offset {}", kind, offset, chunk_offset_);
  };
  switch (opcode) {
    case kSchema: {
      auto schema = KV_TRY(parse_schema(content, where("schema")));
      // A repeated id replaces the map entry; channels that hold the earlier schema keep it alive.
      schemas_[schema->id] = std::move(schema);
      return std::nullopt;
    }
    case kChannel: {
      auto channel = KV_TRY(parse_channel(content, where("channel"), schemas_));
      channels_[channel->id] = std::move(channel);
      return std::nullopt;
    }
    case kMessage: {
      Fields f(content, where("message"));
      Message m;
      const uint16_t channel_id = KV_TRY(f.num<uint16_t>("channel_id"));
      m.sequence = KV_TRY(f.num<uint32_t>("sequence"));
      m.log_time = KV_TRY(f.num<uint64_t>("log_time"));
      m.publish_time = KV_TRY(f.num<uint64_t>("publish_time"));
      auto it = channels_.find(channel_id);
      if (it == channels_.end())
        return std::unexpected(fail(fmt("{}: unknown channel {}", f.what(), channel_id)));
      m.channel = it->second;
      // What follows the fixed fields is the payload: they take 2 + 4 + 8 + 8 = 22 bytes, so a
      // 30-byte record carries 8. The view points into record_ or chunk_.
      m.data = f.rest();
      return m;
    }
    default:
      return std::nullopt;
  }
}

// Leaves chunk_ and chunk_pos_ ready for next() to walk. Both are set only once every check has
// passed, so a refused chunk leaves chunk_ empty as next() had made it.
Result<void, McapError> MessageStream::load_chunk(uint64_t record_offset, std::vector<uint8_t> content) {
  chunk_offset_ = record_offset;
  Fields f(content, fmt("chunk record at offset {}", record_offset));
  std::ignore = KV_TRY(f.num<uint64_t>("message_start_time"));
  std::ignore = KV_TRY(f.num<uint64_t>("message_end_time"));
  const uint64_t uncompressed_size = KV_TRY(f.num<uint64_t>("uncompressed_size"));
  std::ignore = KV_TRY(f.num<uint32_t>("uncompressed_crc"));
  const std::string compression = KV_TRY(f.text("compression"));
  const ByteView records = KV_TRY(f.bytes_u64("records"));
  auto refuse = [&](const std::string& why) { return std::unexpected(fail(fmt("{}: {}", f.what(), why))); };
  if (compression.empty()) {
    if (uncompressed_size != records.size())
      return refuse(fmt("uncompressed chunk declares {} byte(s) but holds {}", uncompressed_size, records.size()));
    // Must be computed before the move, which takes the buffer away from `content`. Here it is 40:
    // three 64-bit fields, the 4-byte checksum, the 4-byte length of the empty name and the 8-byte
    // records length.
    const size_t begin = static_cast<size_t>(records.data() - content.data());
    // Takes over the whole record buffer instead of copying the records out, so the chunk's own
    // fields stay in front and chunk_pos_ starts behind them. Record offsets in error texts then
    // count from the start of that buffer.
    chunk_ = std::move(content);
    // Cuts off bytes that follow the records, which next() would otherwise parse as another
    // record.
    chunk_.resize(begin + records.size());
    chunk_pos_ = begin;
    return {};
  }
  if (compression != "zstd" && compression != "lz4") return refuse(fmt("unsupported compression `{}`", compression));
  // The ratio limit rules for small chunks: 100 compressed bytes may declare at most 6,553,600.
  // From 16,384 compressed bytes on, the fixed 1 GiB cap is the tighter one. The product saturates
  // instead of wrapping, and an empty input counts as one byte.
  if (uncompressed_size > kMaxChunkUncompressed ||
      uncompressed_size > saturating_mul(std::max<uint64_t>(records.size(), 1), kMaxCompressionRatio))
    return refuse(fmt("declared uncompressed size {} is out of bounds for {} compressed byte(s)",
                              uncompressed_size, records.size()));
  std::vector<uint8_t> out(static_cast<size_t>(uncompressed_size));
  auto done = compression == "zstd" ? decompress_zstd(records, out) : decompress_lz4(records, out);
  if (!done) return std::unexpected(McapError::decompress(fmt("{}: {}", f.what(), done.error().message())));
  chunk_ = std::move(out);
  chunk_pos_ = 0;
  return {};
}

// Loops until a record yields a message, the data section ends or an error occurs; definitions and
// chunks without messages just lead to another pass.
Result<std::optional<Message>, McapError> MessageStream::next() {
  for (;;) {
    while (chunk_pos_ < chunk_.size()) {
      const uint64_t at = chunk_pos_;
      const uint64_t left = chunk_.size() - at;
      if (left < kRecordHeader)
        return std::unexpected(fail(fmt("chunk at offset {}: truncated record header at offset {}", chunk_offset_, at)));
      const uint8_t opcode = chunk_[at];
      const uint64_t len = load_le<uint64_t>(chunk_.data() + at + 1);
      // The same bound read_header applies to the file, here against the bytes left in the chunk.
      if (len > left - kRecordHeader)
        return std::unexpected(fail(fmt("chunk at offset {}: record {} at offset {} declares {} byte(s) but only {} remain",
                                                chunk_offset_, hex_byte(opcode), at, len, left - kRecordHeader)));
      // Advances before the record is handled, so a record that fails to parse is not read again
      // by a later call.
      chunk_pos_ += kRecordHeader + len;
      auto message = KV_TRY(handle(opcode, ByteView(chunk_.data() + at + kRecordHeader, len), at));
      if (message) return message;
    }
    // Reached only on the call after the chunk's last message was returned, which is why that
    // message's view stays valid until then.
    chunk_.clear();
    chunk_pos_ = 0;
    // Keeps returning nullopt on calls after the end.
    if (done_) return std::nullopt;
    // pos_ never passes the size, because read_header bounds each record; equality means the
    // records stopped without a data end or footer record.
    if (pos_ == source_->size())
      return std::unexpected(fail(fmt("the file ends at offset {} without a footer", pos_)));
    const uint64_t at = pos_;
    const RecordHeader h = KV_TRY(read_header(*source_, at, source_->size()));
    pos_ = at + kRecordHeader + h.length;
    switch (h.opcode) {
      case kFooter:
      case kDataEnd:
        // Whichever of the two comes first ends the walk, so the summary records behind a data end
        // are not read as log content.
        done_ = true;
        return std::nullopt;
      case kSchema:
      case kChannel:
      case kMessage: {
        // A member rather than a local buffer, because the returned message's data points into it.
        record_.resize(static_cast<size_t>(h.length));
        KV_TRY(source_->read_exact(at + kRecordHeader, record_));
        auto message = KV_TRY(handle(h.opcode, record_, at));
        if (message) return message;
        break;
      }
      case kChunk: {
        auto content = KV_TRY(read_content(*source_, at, h));
        // Only fills chunk_; the next pass of the outer loop hands out its messages.
        KV_TRY(load_chunk(at, std::move(content)));
        break;
      }
      default:
        break;  // indexes, attachments, metadata, statistics: not needed
    }
  }
}

Result<std::optional<Summary>, McapError> read_summary(const Source& source) {
  const uint64_t size = source.size();
  constexpr uint64_t kFooterRecord = kRecordHeader + kFooterContent;
  // Two magics and the footer record: 16 + 29 = 45 bytes. It also keeps the subtractions below
  // from wrapping.
  if (size < 2 * sizeof kMagic + kFooterRecord)
    return std::unexpected(fail(fmt("file of {} byte(s) is too short for a footer", size)));
  KV_TRY(check_magic(source, size - sizeof kMagic));
  // The footer has a fixed size, so its place follows from the file size: for 1000 bytes the
  // closing magic is at 992 and the footer at 963.
  const uint64_t footer_at = size - sizeof kMagic - kFooterRecord;
  uint8_t footer[kFooterRecord];
  KV_TRY(source.read_exact(footer_at, footer));
  if (footer[0] != kFooter || load_le<uint64_t>(footer + 1) != kFooterContent)
    return std::unexpected(fail(fmt("no footer record at offset {}", footer_at)));
  const uint64_t summary_start = load_le<uint64_t>(footer + kRecordHeader);
  const uint64_t summary_offset_start = load_le<uint64_t>(footer + kRecordHeader + 8);
  if (summary_start == 0) return std::nullopt;
  // The summary ends where the summary offset section begins or, without one, at the footer.
  const uint64_t end = summary_offset_start != 0 ? summary_offset_start : footer_at;
  // Both offsets come from the file, so their order is checked before the walk relies on it. Equal
  // start and end pass and give an empty Summary, which is distinct from nullopt.
  if (summary_start < sizeof kMagic || summary_start > end || end > footer_at)
    return std::unexpected(fail(fmt("footer points at a summary section [{}, {}) outside the file's records ending at {}",
                                            summary_start, end, footer_at)));
  // Filled from the summary alone, so a channel here needs its schema earlier in the same section.
  // The map goes away on return, but the channels share ownership of their schemas.
  std::map<uint16_t, std::shared_ptr<const Schema>> schemas;
  Summary summary;
  for (uint64_t at = summary_start; at < end;) {
    const RecordHeader h = KV_TRY(read_header(source, at, end));
    if (h.opcode == kSchema || h.opcode == kChannel) {
      const auto content = KV_TRY(read_content(source, at, h));
      if (h.opcode == kSchema) {
        auto schema = KV_TRY(parse_schema(content, fmt("summary schema record at offset {}", at)));
        schemas[schema->id] = std::move(schema);
      } else {
        auto channel = KV_TRY(parse_channel(content, fmt("summary channel record at offset {}", at), schemas));
        summary.channels[channel->id] = std::move(channel);
      }
    }
    // Moves at least 9 bytes per record and, as read_header was given `end`, never beyond it, so
    // the loop terminates exactly at `end`.
    at += kRecordHeader + h.length;
  }
  return summary;
}

}  // namespace kelvora::mcap
