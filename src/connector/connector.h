// The storage interface: every backend presents an object store as a flat
// namespace of paths, each naming one immutable byte object with an entity
// tag. Operations are blocking, thread-safe calls returning results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

class WriteBudget;
class PayloadReadBudget;

// Half-open range [start, end) of byte offsets; valid only when end > start.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool is_valid() const { return end > start; }
  // Only for valid ranges.
  uint64_t len() const { return end - start; }
  uint64_t last_inclusive() const { return end - 1; }

  void fmt_debug(Formatter& f) const { f.debug_struct("ByteRange").field("start", start).field("end", end).finish(); }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct ConnectorErrorSpec {
  KELVORA_ERROR_KINDS(NotFound, InvalidRange, RangeOutOfBounds, NotSupported, AuthFailed, Transient, Backend);
  // Debug forms: NotFound { path: "…" }, Backend("…").
  KELVORA_ERROR_KIND_STRUCT(NotFound, (std::string, path));
  KELVORA_ERROR_KIND_STRUCT(InvalidRange, (uint64_t, start, 0), (uint64_t, end, 0));
  KELVORA_ERROR_KIND_STRUCT(RangeOutOfBounds, (ByteRange, requested), (uint64_t, object_len, 0));
  KELVORA_ERROR_KIND_TUPLE(NotSupported, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(AuthFailed, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Transient, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Backend, (std::string, message));
  using Fields = std::variant<std::monostate, NotFound, InvalidRange, RangeOutOfBounds, NotSupported, AuthFailed,
                              Transient, Backend>;
};

class ConnectorError : public ErrorFamily<ConnectorError, ConnectorErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static ConnectorError not_found(std::string path) { return ConnectorError(NotFound{std::move(path)}); }
  static ConnectorError invalid_range(uint64_t start, uint64_t end) { return ConnectorError(InvalidRange{start, end}); }
  static ConnectorError range_out_of_bounds(ByteRange requested, uint64_t object_len) {
    return ConnectorError(RangeOutOfBounds{requested, object_len});
  }
  static ConnectorError not_supported(std::string text) { return ConnectorError(NotSupported{std::move(text)}); }
  static ConnectorError auth_failed(std::string text) { return ConnectorError(AuthFailed{std::move(text)}); }
  static ConnectorError transient(std::string text) { return ConnectorError(Transient{std::move(text)}); }
  static ConnectorError backend(std::string text) { return ConnectorError(Backend{std::move(text)}); }
  // A bounded read refused past its limit: Backend "bounded object read
  // exceeds limit", told by is_bounded_exceeded().
  static ConnectorError bounded_exceeded();

  // What is known of the failure beyond its kind and text. Neither display,
  // debug form nor equality include it.
  // The HTTP status the server answered with; 0 when the error is not a
  // server's answer.
  uint16_t http_status() const { return http_status_; }
  ConnectorError with_http_status(uint16_t status) && {
    http_status_ = status;
    return std::move(*this);
  }
  // The backend could not be reached: its name did not resolve or the
  // connection was refused.
  bool is_unreachable() const { return unreachable_; }
  ConnectorError as_unreachable() && {
    unreachable_ = true;
    return std::move(*this);
  }
  bool is_bounded_exceeded() const { return bounded_exceeded_; }

  bool is_not_found() const { return kind() == Kind::NotFound; }
  std::string display() const;
  KELVORA_ERROR_FAMILY(ConnectorError);

 private:
  uint16_t http_status_ = 0;
  bool unreachable_ = false;
  bool bounded_exceeded_ = false;
};

// Opaque entity tag; equal when the texts are equal byte for byte.
struct ETag {
  std::string text;

  void fmt_debug(Formatter& f) const { f.debug_tuple("ETag").field(text).finish(); }
  friend bool operator==(const ETag&, const ETag&) = default;
};

struct PutPrecondition {
  // Store only if an object exists at the path with this tag.
  std::optional<ETag> if_match;
  // Store only if no object exists at the path (create-only).
  bool if_none_match = false;
  // With if_none_match, for an object whose path names its content: the
  // backend may give the name only at the next flush, which makes the data
  // of every such put durable behind one barrier before any of them is
  // named (fs). Until then the object reads back through this connector
  // only. Backends that stage nothing treat it as a plain create-only put.
  bool staged = false;

  // Hints to the backend; only the local-directory one reads them, every
  // other backend (and any wrapper, which forwards the whole precondition)
  // may ignore them. Neither changes what the put stores.
  //
  // The address of exactly `body`, set only by our own writers that have
  // just hashed those very bytes: the local backend takes it as the object's
  // tag instead of hashing the body again. A wrong address would give the
  // object a wrong tag, so it never comes from outside input.
  std::optional<Multihash> body_address = std::nullopt;
  // With staged: the name is given only once every other object staged for
  // the same barrier is durably named (a Manifest staged beside the objects
  // it names).
  bool name_last = false;

  static PutPrecondition none() { return {}; }
  static PutPrecondition create_only() { return {std::nullopt, true}; }
  static PutPrecondition create_only_staged() { return {std::nullopt, true, true}; }
  static PutPrecondition matching(ETag tag) { return {std::move(tag), false}; }

  // This precondition with the body's address hint.
  PutPrecondition with_body_address(const Multihash& address) const {
    PutPrecondition hinted = *this;
    hinted.body_address = address;
    return hinted;
  }

  void fmt_debug(Formatter& f) const {
    auto s = f.debug_struct("PutPrecondition");
    s.field("if_match", if_match).field("if_none_match", if_none_match);
    if (staged) s.field("staged", staged);
    if (body_address) s.field("body_address", *body_address);
    if (name_last) s.field("name_last", name_last);
    s.finish();
  }
  friend bool operator==(const PutPrecondition&, const PutPrecondition&) = default;
};

// What a write did. A failed precondition is an outcome, never an error.
class PutOutcome {
 public:
  enum class Kind { Written, AlreadyExists, CasFailed };

  // The tag is absent when the backend reported none (an S3 answer without an etag header).
  static PutOutcome written(std::optional<ETag> etag) { return PutOutcome(Kind::Written, std::move(etag)); }
  static PutOutcome already_exists() { return PutOutcome(Kind::AlreadyExists, std::nullopt); }
  static PutOutcome cas_failed() { return PutOutcome(Kind::CasFailed, std::nullopt); }

  Kind kind() const { return kind_; }
  bool is_written() const { return kind_ == Kind::Written; }
  // Written only; absent when the backend reported no tag.
  const std::optional<ETag>& etag() const { return etag_; }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const PutOutcome&, const PutOutcome&) = default;

 private:
  PutOutcome(Kind kind, std::optional<ETag> etag) : kind_(kind), etag_(std::move(etag)) {}
  Kind kind_;
  std::optional<ETag> etag_;
};

struct GetResult {
  // Length of the whole object when known, also for a ranged read.
  std::optional<uint64_t> size;
  std::optional<ETag> etag;
  Bytes bytes;
  // The address of exactly `bytes`, when the backend hashed them in this
  // process while reading them (the local-directory backend's whole reads);
  // never taken from stored or remote metadata. Readers that check an
  // object against its address may use it instead of hashing again.
  std::optional<Multihash> content_address = std::nullopt;

  // The address of `bytes`: the one taken while reading, else hashed now.
  Multihash address() const { return content_address ? *content_address : Multihash::hash_bytes(bytes.view()); }
};

// Pull iterator over an object's bytes: each item is the next chunk or an
// error, after which the stream is abandoned; nullopt ends it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::optional<Result<Bytes, ConnectorError>> next() = 0;
};

struct GetStreamResult {
  std::optional<uint64_t> size;
  std::optional<ETag> etag;
  std::unique_ptr<ByteStream> stream;
};

struct ObjectHead {
  std::optional<uint64_t> size;
  std::optional<uint64_t> last_modified_ms;
  std::optional<ETag> etag;

  void fmt_debug(Formatter& f) const {
    f.debug_struct("ObjectHead")
        .field("size", size)
        .field("last_modified_ms", last_modified_ms)
        .field("etag", etag)
        .finish();
  }
  friend bool operator==(const ObjectHead&, const ObjectHead&) = default;
};

struct ListEntry {
  std::optional<uint64_t> size;
  std::string path;
  std::optional<ETag> etag;

  void fmt_debug(Formatter& f) const {
    f.debug_struct("ListEntry").field("size", size).field("path", path).field("etag", etag).finish();
  }
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

// Where a paged listing resumes; belongs to the prefix it was made for.
class ListCursor {
 public:
  // Fails when `key` does not begin with `prefix` byte for byte.
  static Result<ListCursor, ConnectorError> create(std::string prefix, std::string key);

  const std::string& prefix() const { return prefix_; }
  const std::string& key() const { return key_; }

  void fmt_debug(Formatter& f) const {
    f.debug_struct("ListCursor").field("prefix", prefix_).field("key", key_).finish();
  }
  friend bool operator==(const ListCursor&, const ListCursor&) = default;

 private:
  ListCursor(std::string prefix, std::string key) : prefix_(std::move(prefix)), key_(std::move(key)) {}
  std::string prefix_;
  std::string key_;
};

struct ListPage {
  std::vector<ListEntry> entries;
  std::optional<ListCursor> next;
  // Set when the page comes from a listing that honours cursors.
  bool paged = false;
};

// An I/O failure as the verified-read decoder reports it: a kind and a message.
struct IoError {
  enum class Kind { UnexpectedEof, InvalidData, InvalidInput, Other };
  Kind kind;
  std::string message;

  std::string display() const { return message; }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

struct RangeVerificationErrorSpec {
  KELVORA_ERROR_KINDS(InvalidRange, RangeOutOfBounds, DataSpanMismatch, Verification);
  KELVORA_ERROR_KIND_STRUCT(InvalidRange, (uint64_t, start, 0), (uint64_t, end, 0));
  KELVORA_ERROR_KIND_STRUCT(RangeOutOfBounds, (ByteRange, requested), (uint64_t, object_len, 0));
  // DataSpanMismatch { expected_start: …, expected_end: …, actual_start: …,
  // actual_end: … }
  struct DataSpanMismatch {
    static constexpr Kind kKind = Kind::DataSpanMismatch;
    ByteRange expected;
    ByteRange actual;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const DataSpanMismatch&, const DataSpanMismatch&) = default;
  };
  // Verification(IoError { … }): also the error's cause.
  KELVORA_ERROR_KIND_TUPLE(Verification, (IoError, error));
  using Fields = std::variant<std::monostate, InvalidRange, RangeOutOfBounds, DataSpanMismatch, Verification>;
};

class RangeVerificationError : public ErrorFamily<RangeVerificationError, RangeVerificationErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static RangeVerificationError invalid_range(uint64_t start, uint64_t end) {
    return RangeVerificationError(InvalidRange{start, end});
  }
  static RangeVerificationError range_out_of_bounds(ByteRange requested, uint64_t object_len) {
    return RangeVerificationError(RangeOutOfBounds{requested, object_len});
  }
  static RangeVerificationError data_span_mismatch(uint64_t expected_start, uint64_t expected_end,
                                                   uint64_t actual_start, uint64_t actual_end) {
    return RangeVerificationError(DataSpanMismatch{{expected_start, expected_end}, {actual_start, actual_end}});
  }
  static RangeVerificationError verification(IoError error) {
    return RangeVerificationError(Verification{std::move(error)});
  }

  std::string display() const;
  KELVORA_ERROR_FAMILY(RangeVerificationError);
};

struct VerifiedReadErrorSpec {
  KELVORA_ERROR_KINDS(Connector, Verification, ContentMismatch);
  // The wrapped errors themselves, and the two addresses of a mismatch.
  KELVORA_ERROR_KIND_TUPLE(Connector, (ConnectorError, error));
  KELVORA_ERROR_KIND_TUPLE(Verification, (RangeVerificationError, error));
  KELVORA_ERROR_KIND_STRUCT(ContentMismatch, (Multihash, expected), (Multihash, actual));
  using Fields = std::variant<std::monostate, Connector, Verification, ContentMismatch>;
};

class VerifiedReadError : public ErrorFamily<VerifiedReadError, VerifiedReadErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  VerifiedReadError(ConnectorError e);          // NOLINT(google-explicit-constructor)
  VerifiedReadError(RangeVerificationError e);  // NOLINT(google-explicit-constructor)
  static VerifiedReadError content_mismatch(const Multihash& expected, const Multihash& actual);
  // The cause: the I/O error under a failed range verification; none
  // otherwise. source<E>() gives the wrapped connector or range error.
  const IoError* source() const;
  using ErrorFamily::source;

  std::string display() const;
  KELVORA_ERROR_FAMILY(VerifiedReadError);
};

using ConnectorResult = Result<void, ConnectorError>;

// The storage interface, in its operation order. Backends supply put, get,
// head, list and delete_; the rest have defaults written against those,
// which a backend may replace. Leased writes (write_budget.h), writes with a
// Bao outboard (outboard.h) and verified range reads (verified_range.h) are
// free functions over this interface.
class Connector {
 public:
  virtual ~Connector() = default;

  // Stores `body` at `path` when `precondition` holds: Written with the new tag, else AlreadyExists or CasFailed.
  virtual Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                                 const PutPrecondition& precondition) = 0;
  // The budget this connector's writes are accounted against; null by default (memory and fs offer none).
  virtual std::shared_ptr<WriteBudget> write_budget() const;
  // The budget this connector's whole-object reads are charged to; null by default.
  virtual std::shared_ptr<PayloadReadBudget> read_budget() const;
  // The object or [start, end) of it: NotFound, InvalidRange, RangeOutOfBounds (fs: start >= size; cuts the end).
  virtual Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) = 0;
  // The object as a stream of chunks (default: one chunk from get; memory and fs: 64 KiB); NotFound if absent.
  virtual Result<GetStreamResult, ConnectorError> get_stream(std::string_view path);
  // The whole object with size and tag (default: through get_stream); Backend past `limit` bytes; NotFound if absent.
  virtual Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit);
  // The bytes of each range in order (default: a get each); the first failure; no ranges: empty, nothing read.
  virtual Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                                std::span<const ByteRange> ranges);
  // Size, modification time and tag without the bytes (fs tag: "len-<size>"); NotFound if absent.
  virtual Result<ObjectHead, ConnectorError> head(std::string_view path) = 0;
  // Every object whose path starts with `prefix`, ascending by path; empty when none (fs entries carry no tag).
  virtual Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) = 0;
  // A page of list after `cursor` (memory: 1000 entries); default: the whole listing unpaged, NotSupported on a cursor.
  virtual Result<ListPage, ConnectorError> list_after(std::string_view prefix, const std::optional<ListCursor>& cursor);
  // list_after for callers that need only the paths: entries may carry no size where a size costs a
  // request per entry (fs). Default: list_after.
  virtual Result<ListPage, ConnectorError> list_keys_after(std::string_view prefix,
                                                           const std::optional<ListCursor>& cursor);
  // Removes the object at `path`; succeeds when there is none.
  virtual ConnectorResult delete_(std::string_view path) = 0;
  // Barrier after object writes: makes the plain and staged puts so far durable and names the staged
  // ones (fs); a no-op by default.
  virtual ConnectorResult flush();
  // True when a request costs about a system call (fs): verified reads then fetch only the outboard
  // nodes they need, on the calling thread. False by default (requests are worth batching).
  virtual bool cheap_requests() const { return false; }
};

using ConnectorHandle = std::shared_ptr<Connector>;

// The whole object's bytes via get_bounded; ConnectorError::bounded_exceeded() past `limit` bytes.
Result<Bytes, ConnectorError> get_all(Connector& connector, std::string_view path, uint64_t limit);

}  // namespace kelvora
