// Dataset.iter_stream and the StreamBatchIter it returns: a producer on the
// Dataset object's runtime pulls the streaming batch iterator and feeds a
// bounded channel; each __next__ takes one item from it.
//
// The producer never blocks a worker while the channel is full: it keeps the
// refused item and parks, and the consumer queues it again after taking an
// item. A consumer that finds the channel empty while the producer is only
// queued runs it on its own thread rather than wait. So any number of open
// iterators share the runtime's fixed pool, and none waits for a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/sync.h"
#include "python/classes.h"

namespace kelvora {

// The channel capacity, a count of items, must stay below this.
inline constexpr uint64_t kStreamChannelLimit = uint64_t{1} << 61;

// One item of a stream: a batch or the error that ended it.
using StreamMessage = Result<Batch, DatasetError>;
using StreamReceiver = BoundedChannel<StreamMessage>::Receiver;
using StreamFieldSet = std::set<std::string, std::less<>>;

namespace py_dataset {

struct StreamPump;

// The consuming side of a started producer. Destroying it closes the
// channel; the producer then ends at its next send, or at once when parked.
class StreamFeed {
 public:
  StreamFeed(std::shared_ptr<StreamPump> pump, StreamReceiver receiver);
  // A channel that some other sender feeds.
  explicit StreamFeed(StreamReceiver receiver);
  StreamFeed(StreamFeed&&) noexcept;
  StreamFeed& operator=(StreamFeed&&) noexcept;
  ~StreamFeed();

  // Waits, on `runtime`, for the next item; nullopt once every item was
  // taken and the producer has ended. The interpreter lock is kept or
  // released as the running entry declares.
  std::optional<StreamMessage> recv(Runtime& runtime);

 private:
  std::shared_ptr<StreamPump> pump_;
  StreamReceiver receiver_;
};

// Starts the producer of one stream on `runtime`: the streaming batch
// iterator of `dataset` over [start_ns, end_ns) in batches of `batch_size`
// (limited to `fields` when given), through a channel of `capacity` items
// (at least 1). It needs no interpreter lock.
StreamFeed iter_stream_producer(Runtime& runtime, std::shared_ptr<const Dataset> dataset, size_t capacity,
                                int64_t start_ns, int64_t end_ns, uint64_t batch_size,
                                std::optional<StreamFieldSet> fields);

// Dataset.iter_stream(batch_size=256, fields=None, channel_buffer=8,
// start_ns=0, end_ns=2^63-1): a new StreamBatchIter.
PyResult<PyRef> iter_stream(PyObject* self, const BoundArgs& args);

}  // namespace py_dataset

struct StreamBatchIterValue {
  std::shared_ptr<Runtime> runtime;
  std::optional<py_dataset::StreamFeed> feed;  // none once the end was seen
};

// A new StreamBatchIter draining `feed` (or a channel fed by another sender)
// on `runtime`.
PyResult<PyRef> new_stream_batch_iter(std::shared_ptr<Runtime> runtime, py_dataset::StreamFeed feed);
PyResult<PyRef> new_stream_batch_iter(std::shared_ptr<Runtime> runtime, StreamReceiver receiver);

}  // namespace kelvora
