/*
 * Turns connector, range-verification and verified-read errors into text, and supplies the
 * fallback behaviour of Connector operations. The fallbacks build on one another: get_all calls
 * get_bounded, which drains get_stream, which wraps the result of a plain get in a one-chunk
 * stream. Listing by keys falls back to list_after, which falls back to list. Errors are returned
 * to the caller as soon as they occur, and results gathered up to then are dropped. A
 * VerifiedReadError wraps one of the other two error types or holds a content mismatch, and its
 * text is that of what it wraps.
 */
#include "connector/connector.h"

namespace kelvora {

namespace {

constexpr const char* kNoResume = "resuming a listing: this connector returns complete listings only";

std::string range_debug(ByteRange r) { return debug_string(r); }

// Yields one chunk, the whole body, then ends.
class SingleChunkStream final : public ByteStream {
 public:
  explicit SingleChunkStream(Bytes body) : body_(std::move(body)) {}
  std::optional<Result<Bytes, ConnectorError>> next() override {
    // The flag is what ends the stream, not the body's size: an empty body is still yielded once
    // as an empty chunk. Without it a second call would hand out the moved-from body.
    if (done_) return std::nullopt;
    done_ = true;
    return Result<Bytes, ConnectorError>(std::move(body_));
  }

 private:
  Bytes body_;
  bool done_ = false;
};

}  // namespace

// ---- ConnectorError --------------------------------------------------------

namespace {

// The texts a connector and a range verification share.
template <class InvalidRange>
std::string invalid_range_text(const InvalidRange& e) {
  // Start 5 with end 5 reads "end (5) must be > start (5)": an empty range is invalid too.
  return "invalid byte range: end (" + std::to_string(e.end) + ") must be > start (" + std::to_string(e.start) + ")";
}

// A template because ConnectorError and RangeVerificationError each have their own
// RangeOutOfBounds type; only the fields requested and object_len are needed.
template <class RangeOutOfBounds>
std::string out_of_bounds_text(const RangeOutOfBounds& e) {
  return "range out of bounds: requested " + range_debug(e.requested) + " but object has only " +
         std::to_string(e.object_len) + " bytes";
}

}  // namespace

std::string ConnectorError::display() const {
  // Each case dereferences get<T>() unchecked, so the T named there must be the alternative that
  // kind() reports.
  switch (kind()) {
    case Kind::NotFound: return "not found: " + get<NotFound>()->path;
    case Kind::InvalidRange: return invalid_range_text(*get<InvalidRange>());
    case Kind::RangeOutOfBounds: return out_of_bounds_text(*get<RangeOutOfBounds>());
    case Kind::NotSupported: return "operation not supported: " + get<NotSupported>()->message;
    case Kind::AuthFailed: return "authentication failed: " + get<AuthFailed>()->message;
    case Kind::Transient: return "backend transient error: " + get<Transient>()->message;
    case Kind::Backend: return "backend error: " + get<Backend>()->message;
  }
  // Reached only if kind() yields a value outside the cases above, since each of them returns.
  return {};
}

ConnectorError::ConnectorError(const ConnectorError&) = default;
ConnectorError::ConnectorError(ConnectorError&&) noexcept = default;
ConnectorError& ConnectorError::operator=(const ConnectorError&) = default;
ConnectorError& ConnectorError::operator=(ConnectorError&&) noexcept = default;
ConnectorError::~ConnectorError() = default;
// Kind and fields only: what else is known does not make two errors differ.
bool operator==(const ConnectorError& a, const ConnectorError& b) {
  // The casts select the base class's comparison; without them this operator would call itself
  // without end. As bounded_exceeded_ is left out, bounded_exceeded() equals a plain backend error
  // with the same message.
  return static_cast<const ConnectorError::ErrorFamily&>(a) == static_cast<const ConnectorError::ErrorFamily&>(b);
}

ConnectorError ConnectorError::bounded_exceeded() {
  ConnectorError e = backend("bounded object read exceeds limit");
  // Marks the error apart from other backend errors, so that telling them apart need not rest on
  // the message text.
  e.bounded_exceeded_ = true;
  return e;
}

// ---- value types -------------------------------------------------------------

void PutOutcome::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Written: f.debug_struct("Written").field("etag", etag_).finish(); return;
    case Kind::AlreadyExists: f.write("AlreadyExists"); return;
    case Kind::CasFailed: f.write("CasFailed"); return;
  }
}

Result<ListCursor, ConnectorError> ListCursor::create(std::string prefix, std::string key) {
  // Keeps the rule that a cursor's key lies under its prefix: "a/" with "b/1" fails, while a key
  // equal to the prefix, or any key under an empty prefix, passes.
  if (!std::string_view(key).starts_with(prefix)) {
    return std::unexpected(ConnectorError::backend("list cursor key `" + key + "` is outside prefix `" + prefix + "`"));
  }
  return ListCursor(std::move(prefix), std::move(key));
}

void IoError::fmt_debug(Formatter& f) const {
  // Indexed by the numeric value of kind, so names must stay in the enumerators' order; a kind
  // above 3 would read past the array.
  static constexpr const char* kNames[] = {"UnexpectedEof", "InvalidData", "InvalidInput", "Other"};
  f.debug_struct("Custom")
      .field_with("kind", [&](Formatter& ff) { ff.write(kNames[static_cast<int>(kind)]); })
      .field("error", message)
      .finish();
}

// ---- RangeVerificationError ----------------------------------------------------

void RangeVerificationError::DataSpanMismatch::fmt_debug(Formatter& f) const {
  f.debug_struct("DataSpanMismatch")
      .field("expected_start", expected.start)
      .field("expected_end", expected.end)
      .field("actual_start", actual.start)
      .field("actual_end", actual.end)
      .finish();
}

std::string RangeVerificationError::display() const {
  switch (kind()) {
    case Kind::InvalidRange: return invalid_range_text(*get<InvalidRange>());
    case Kind::RangeOutOfBounds: return out_of_bounds_text(*get<RangeOutOfBounds>());
    case Kind::DataSpanMismatch: {
      const auto& e = *get<DataSpanMismatch>();
      // Both spans print as half-open, for example "expected [0, 2048), got [0, 1024)".
      return "aligned data span mismatch: expected [" + std::to_string(e.expected.start) + ", " +
             std::to_string(e.expected.end) + "), got [" + std::to_string(e.actual.start) + ", " +
             std::to_string(e.actual.end) + ")";
    }
    // Only the message is shown, not the IoError's kind: a failed hash check ends in "hash
    // mismatch".
    case Kind::Verification: return "Bao range verification failed: " + get<Verification>()->error.message;
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(RangeVerificationError)

// ---- VerifiedReadError -----------------------------------------------------------

VerifiedReadError::VerifiedReadError(ConnectorError e) : ErrorFamily(Connector{std::move(e)}) {}
VerifiedReadError::VerifiedReadError(RangeVerificationError e) : ErrorFamily(Verification{std::move(e)}) {}
VerifiedReadError VerifiedReadError::content_mismatch(const Multihash& expected, const Multihash& actual) {
  return VerifiedReadError(ContentMismatch{expected, actual});
}
KELVORA_ERROR_FAMILY_DEFAULTS(VerifiedReadError)

const IoError* VerifiedReadError::source() const {
  // Looks two levels down, through the range verification error to its IoError. A connector error
  // or a content mismatch gives null.
  const auto* v = source<RangeVerificationError>();
  return v != nullptr ? v->source<IoError>() : nullptr;
}

std::string VerifiedReadError::display() const {
  if (const auto* e = source<ConnectorError>()) return e->display();
  if (const auto* e = source<RangeVerificationError>()) return e->display();
  // Dereferenced unchecked: with both wrapped errors ruled out above, a content mismatch is what
  // remains.
  const auto& m = *get<ContentMismatch>();
  return "whole-object fallback content mismatch: expected " + m.expected.to_base32() + ", got " + m.actual.to_base32();
}

// ---- default operations ----------------------------------------------------------

std::shared_ptr<WriteBudget> Connector::write_budget() const { return nullptr; }

std::shared_ptr<PayloadReadBudget> Connector::read_budget() const { return nullptr; }

Result<GetStreamResult, ConnectorError> Connector::get_stream(std::string_view path) {
  // The whole object is fetched before the stream exists, so a failed get is reported here and not
  // by next().
  GetResult r = KV_TRY(get(path, std::nullopt));
  return GetStreamResult{r.size, std::move(r.etag), std::make_unique<SingleChunkStream>(std::move(r.bytes))};
}

Result<GetResult, ConnectorError> Connector::get_bounded(std::string_view path, uint64_t limit) {
  GetStreamResult s = KV_TRY(get_stream(path));
  // A size known up front rejects the object before any chunk is pulled. It may be absent, so the
  // loop enforces the limit again on the bytes that arrive.
  if (s.size && *s.size > limit) return std::unexpected(ConnectorError::bounded_exceeded());
  std::vector<uint8_t> gathered;
  while (auto item = s.stream->next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    const Bytes& chunk = **item;
    uint64_t room = limit - gathered.size();  // gathered never exceeds limit
    // Comparing with the room left avoids a sum that could overflow. With limit 10 and 8 bytes
    // gathered, a chunk of 2 fits exactly and one of 3 fails before it is copied.
    if (room < chunk.size()) return std::unexpected(ConnectorError::bounded_exceeded());
    gathered.insert(gathered.end(), chunk.begin(), chunk.end());
  }
  return GetResult{s.size, std::move(s.etag), Bytes(std::move(gathered))};
}

Result<Bytes, ConnectorError> get_all(Connector& connector, std::string_view path, uint64_t limit) {
  GetResult r = KV_TRY(connector.get_bounded(path, limit));
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the bytes would be copied as an lvalue.
  return std::move(r.bytes);
}

Result<std::vector<Bytes>, ConnectorError> Connector::get_ranges(std::string_view path,
                                                                 std::span<const ByteRange> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  // One get per range, in order, so out[i] belongs to ranges[i]. The first failure discards the
  // earlier results, and no ranges means no get at all.
  for (const ByteRange& r : ranges) {
    GetResult g = KV_TRY(get(path, r));
    out.push_back(std::move(g.bytes));
  }
  return out;
}

Result<ListPage, ConnectorError> Connector::list_after(std::string_view prefix,
                                                       const std::optional<ListCursor>& cursor) {
  // A cursor is refused rather than ignored, as ignoring it would start the listing over and
  // repeat entries the caller already has.
  if (cursor) return std::unexpected(ConnectorError::not_supported(kNoResume));
  std::vector<ListEntry> entries = KV_TRY(list(prefix));
  return ListPage{std::move(entries), std::nullopt, false};
}

Result<ListPage, ConnectorError> Connector::list_keys_after(std::string_view prefix,
                                                            const std::optional<ListCursor>& cursor) {
  // Inherits list_after's handling of the cursor, including its refusal to resume.
  return list_after(prefix, cursor);
}

ConnectorResult Connector::flush() { return {}; }

}  // namespace kelvora
