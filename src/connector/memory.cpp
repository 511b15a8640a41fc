/*
 * Keeps whole objects in an ordered map from path to tag, bytes and modification time, guarded by
 * one reader-writer lock. A put hashes the body first, then tests its preconditions and stores the
 * object under the exclusive lock. Reads and listings share the lock and look paths up in the same
 * map, whose byte order puts paths with a common prefix next to each other. A streamed read takes
 * its hold on the bytes under the lock and then cuts chunks without it.
 */
#include "connector/memory.h"

#include <chrono>
#include <limits>
#include <mutex>

namespace kelvora {

namespace {

// Whole seconds and the remainder are converted separately and fractions of a millisecond are
// dropped: 1.2345 s gives 1 * 1000 + 234500000 / 1000000 = 1234. A clock set before the epoch
// gives 0, since a negative count would wrap when cast to unsigned.
uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000;
}

bool has_prefix(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

// Chunks of kStreamChunk bytes over a shared buffer; none for an empty one.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::optional<Result<Bytes, ConnectorError>> next() override {
    if (offset_ == bytes_.size()) return std::nullopt;
    // The last chunk is whatever remains: 150000 bytes come out as 65536, 65536 and 18928.
    size_t end = offset_ + std::min(bytes_.size() - offset_, MemoryConnector::kStreamChunk);
    Bytes chunk = bytes_.slice(offset_, end);
    offset_ = end;
    return Result<Bytes, ConnectorError>(std::move(chunk));
  }

 private:
  Bytes bytes_;
  size_t offset_ = 0;
};

}  // namespace

Result<PutOutcome, ConnectorError> MemoryConnector::put(std::string_view path, Bytes body,
                                                        const PutPrecondition& precondition) {
  // The tag depends only on the bytes: compute it before taking the lock so
  // readers are not held up by hashing a large object.
  ETag etag{Multihash::hash_bytes(body).to_base32()};
  // Held from the lookup to the store, so no other put or delete can come between a precondition's
  // test and the write it permits.
  std::unique_lock guard(lock_);
  auto it = objects_.find(path);
  // A missing object fails if_match too. With both conditions set nothing is ever written: a
  // missing object or a different tag stops here, a matching one at the next test.
  if (precondition.if_match && (it == objects_.end() || it->second.etag != *precondition.if_match)) {
    return PutOutcome::cas_failed();
  }
  if (precondition.if_none_match && it != objects_.end()) return PutOutcome::already_exists();

  uint64_t counter = put_counter_.fetch_add(1);
  uint64_t now = wall_clock_ms();
  // Only puts that passed their preconditions are counted. The first million add 0 ms to the
  // clock, the next million 1 ms, and the sum saturates instead of wrapping.
  uint64_t offset = counter / 1000000;
  uint64_t modified = now > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                          : now + offset;
  MemoryObject object{etag, std::move(body), modified};
  if (it != objects_.end()) {
    it->second = std::move(object);
  } else {
    objects_.emplace(std::string(path), std::move(object));
  }
  return PutOutcome::written(std::move(etag));
}

Result<GetResult, ConnectorError> MemoryConnector::get(std::string_view path, std::optional<ByteRange> range) {
  std::shared_lock guard(lock_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(ConnectorError::not_found(std::string(path)));
  const MemoryObject& object = it->second;
  uint64_t len = object.bytes.size();
  if (!range) return GetResult{len, object.etag, object.bytes};
  // Ranges are half-open, so an empty one such as [5, 5) is refused, and an empty object can
  // satisfy no range. A ranged answer still reports the whole object's length beside the slice.
  if (range->start >= range->end) return std::unexpected(ConnectorError::invalid_range(range->start, range->end));
  if (range->end > len) return std::unexpected(ConnectorError::range_out_of_bounds(*range, len));
  return GetResult{len, object.etag, object.bytes.slice(range->start, range->end)};
}

Result<GetStreamResult, ConnectorError> MemoryConnector::get_stream(std::string_view path) {
  Bytes bytes;
  ETag etag;
  {
    std::shared_lock guard(lock_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::unexpected(ConnectorError::not_found(std::string(path)));
    bytes = it->second.bytes;
    etag = it->second.etag;
  }
  uint64_t size = bytes.size();
  return GetStreamResult{size, std::move(etag), std::make_unique<MemoryStream>(std::move(bytes))};
}

Result<ObjectHead, ConnectorError> MemoryConnector::head(std::string_view path) {
  std::shared_lock guard(lock_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(ConnectorError::not_found(std::string(path)));
  return ObjectHead{it->second.bytes.size(), it->second.last_modified_ms, it->second.etag};
}

Result<std::vector<ListEntry>, ConnectorError> MemoryConnector::list(std::string_view prefix) {
  std::shared_lock guard(lock_);
  std::vector<ListEntry> out;
  // Starts at the first path not below the prefix and stops at the first that lacks it, since no
  // match can follow. An empty prefix lists everything.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && has_prefix(it->first, prefix); ++it) {
    out.push_back(ListEntry{it->second.bytes.size(), it->first, it->second.etag});
  }
  return out;
}

Result<ListPage, ConnectorError> MemoryConnector::list_after(std::string_view prefix,
                                                             const std::optional<ListCursor>& cursor) {
  if (cursor && cursor->prefix() != prefix) {
    return std::unexpected(ConnectorError::backend("list cursor for prefix `" + cursor->prefix() +
                                                   "` used to list `" + std::string(prefix) + "`"));
  }
  std::shared_lock guard(lock_);
  // Resumes strictly after the last path handed out, which works even if that object has been
  // deleted since.
  auto it = cursor ? objects_.upper_bound(cursor->key()) : objects_.lower_bound(prefix);
  ListPage page;
  page.paged = true;
  for (; it != objects_.end() && has_prefix(it->first, prefix) && page.entries.size() < kListPageSize; ++it) {
    page.entries.push_back(ListEntry{it->second.bytes.size(), it->first, it->second.etag});
  }
  // A full page gets a cursor only when another match follows: exactly 1000 matches make one final
  // page, 1001 make two.
  if (page.entries.size() == kListPageSize && it != objects_.end() && has_prefix(it->first, prefix)) {
    auto next = ListCursor::create(std::string(prefix), page.entries.back().path);
    if (!next) return std::unexpected(std::move(next).error());
    page.next = std::move(*next);
  }
  return page;
}

ConnectorResult MemoryConnector::delete_(std::string_view path) {
  std::unique_lock guard(lock_);
  auto it = objects_.find(path);
  // Deleting a path that holds no object succeeds as well.
  if (it != objects_.end()) objects_.erase(it);
  return {};
}

}  // namespace kelvora
