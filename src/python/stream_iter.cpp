#include "python/stream_iter.h"

#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/iter/stream.h"
#include "dataset/view.h"
#include "python/convert.h"

namespace kelvora {
namespace py_dataset {

using StreamSender = BoundedChannel<StreamMessage>::Sender;

// The producer's state. One thread at a time runs it: whoever claims it
// while it is queued, which is a task on a worker of the runtime or a
// consumer that found the channel empty and would only wait otherwise.
struct StreamPump {
  StreamPump(iter::BatchStream s, StreamSender tx) : stream(std::move(s)), sender(std::move(tx)) {}

  enum class Phase : uint8_t {
    Queued,   // waiting to be claimed
    Running,  // claimed
    Parked,   // the channel was full; a consumer taking an item queues it
    Done,     // the stream ended or the receiver is gone
  };
  std::mutex mutex;
  Phase phase = Phase::Running;
  // A task that will try to claim the pump is in the runtime's queue.
  bool task_queued = false;

  // Owned by the thread that runs the pump.
  std::optional<iter::BatchStream> stream;
  std::optional<StreamSender> sender;
  // The item the full channel refused, sent first on resuming.
  std::optional<StreamMessage> held;

  bool claim_locked() {
    if (phase != Phase::Queued) return false;
    phase = Phase::Running;
    return true;
  }
};

namespace {

using Phase = StreamPump::Phase;

void run_pump(const std::shared_ptr<StreamPump>& pump, Runtime* consumer_runtime);

// Queues the pump (the caller holds its mutex) and says whether a task must
// be started for it.
bool queue_locked(StreamPump& p) {
  p.phase = Phase::Queued;
  return !std::exchange(p.task_queued, true);
}

// Starts the task that claims a queued pump. It holds the pump weakly: once
// the consumer is gone a pump that is not running is freed at once, and a
// task that finds it gone does nothing.
void start_task(Runtime& runtime, const std::shared_ptr<StreamPump>& pump) {
  runtime
      .spawn([weak = std::weak_ptr<StreamPump>(pump)] {
        std::shared_ptr<StreamPump> p = weak.lock();
        if (!p) return;
        bool claimed;
        {
          std::lock_guard lock(p->mutex);
          p->task_queued = false;
          claimed = p->claim_locked();
        }
        if (claimed) run_pump(p, nullptr);
      })
      .detach();
}

void queue_pump(Runtime& runtime, const std::shared_ptr<StreamPump>& pump) {
  bool start;
  {
    std::lock_guard lock(pump->mutex);
    start = queue_locked(*pump);
  }
  if (start) start_task(runtime, pump);
}

// Lets go of the stream and then the sending end; the channel closes.
void finish_pump(StreamPump& p) {
  {
    std::lock_guard lock(p.mutex);
    p.phase = Phase::Done;
  }
  p.held.reset();
  p.stream.reset();
  p.sender.reset();
}

// Runs a claimed pump: pulls and sends until the stream ends, the receiver
// is gone or the channel is full (then parks with the refused item held).
// Run by a consumer (`consumer_runtime` given), it stops after one item and
// queues the rest of the work on that runtime.
void run_pump(const std::shared_ptr<StreamPump>& pump, Runtime* consumer_runtime) {
  StreamPump& p = *pump;
  // A panic in the scan still closes the channel, so the consumer sees the
  // end instead of waiting for an item that never comes.
  struct FinishOnUnwind {
    StreamPump& p;
    int exceptions = std::uncaught_exceptions();
    ~FinishOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) finish_pump(p);
    }
  } guard{p};
  for (;;) {
    if (!p.held) {
      std::optional<StreamMessage> item = p.stream->next();
      if (!item) break;
      p.held = std::move(item);
    }
    std::unique_lock lock(p.mutex);
    auto sent = p.sender->try_send(std::move(*p.held));
    if (sent) {
      p.held.reset();
      if (consumer_runtime == nullptr) continue;
      const bool start = queue_locked(p);
      lock.unlock();
      if (start) start_task(*consumer_runtime, pump);
      return;
    }
    if (sent.error().kind == TrySendError<StreamMessage>::Kind::Closed) {
      lock.unlock();
      break;
    }
    // Full. Parking under the mutex pairs with StreamFeed::recv: a consumer
    // that took an item after this try_send finds the pump parked.
    p.held = std::move(sent.error().value);
    p.phase = Phase::Parked;
    return;
  }
  finish_pump(p);
}

}  // namespace

StreamFeed::StreamFeed(std::shared_ptr<StreamPump> pump, StreamReceiver receiver)
    : pump_(std::move(pump)), receiver_(std::move(receiver)) {}
StreamFeed::StreamFeed(StreamReceiver receiver) : receiver_(std::move(receiver)) {}
StreamFeed::StreamFeed(StreamFeed&&) noexcept = default;
StreamFeed& StreamFeed::operator=(StreamFeed&&) noexcept = default;
StreamFeed::~StreamFeed() = default;

std::optional<StreamMessage> StreamFeed::recv(Runtime& runtime) {
  std::optional<StreamMessage> item = py_runtime::blocking([&] {
    return runtime.block_on([&]() -> std::optional<StreamMessage> {
      for (;;) {
        Result<StreamMessage, TryRecvError> ready = receiver_.try_recv();
        if (ready) return std::move(*ready);
        if (ready.error() == TryRecvError::Closed) return std::nullopt;
        // Never wait for a pump that is only queued: run it here.
        if (!pump_) break;
        bool claimed;
        {
          std::lock_guard lock(pump_->mutex);
          claimed = pump_->claim_locked();
        }
        if (!claimed) break;
        run_pump(pump_, &runtime);
      }
      return receiver_.recv();
    });
  });
  if (item && pump_) {
    bool start = false;
    {
      std::lock_guard lock(pump_->mutex);
      if (pump_->phase == Phase::Parked) start = queue_locked(*pump_);
    }
    if (start) start_task(runtime, pump_);
  }
  return item;
}

StreamFeed iter_stream_producer(Runtime& runtime, std::shared_ptr<const Dataset> dataset, size_t capacity,
                                int64_t start_ns, int64_t end_ns, uint64_t batch_size,
                                std::optional<StreamFieldSet> fields) {
  auto [sender, receiver] = BoundedChannel<StreamMessage>::open(capacity);
  auto pump = std::make_shared<StreamPump>(
      Dataset::iter_stream(std::move(dataset), Filter::time_range(start_ns, end_ns), batch_size, std::move(fields)),
      std::move(sender));
  queue_pump(runtime, pump);
  return StreamFeed(std::move(pump), std::move(receiver));
}

PyResult<PyRef> iter_stream(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const uint64_t batch_size = KV_TRY(args.get_or(0, py_convert::u64, "int", uint64_t{256}));
  std::optional<StreamFieldSet> fields = KV_TRY(args.get_opt(1, py_convert::field_name_set));
  const uint64_t channel_buffer = KV_TRY(args.get_or(2, py_convert::u64, "int", uint64_t{8}));
  const int64_t start_ns = KV_TRY(args.get_or(3, py_convert::i64, "int", int64_t{0}));
  const int64_t end_ns = KV_TRY(args.get_or(4, py_convert::i64, "int", INT64_MAX));
  if (channel_buffer >= kStreamChannelLimit) {
    return std::unexpected(PyErr::value_error("channel_buffer must be below 2^61"));
  }
  const auto& value = object_value<PyDatasetValue>(self);
  std::shared_ptr<const Dataset> clone = handle_of(self).working_copy();
  std::shared_ptr<Runtime> runtime = value.runtime;
  const size_t capacity = channel_buffer == 0 ? 1 : static_cast<size_t>(channel_buffer);
  StreamFeed feed =
      iter_stream_producer(*runtime, std::move(clone), capacity, start_ns, end_ns, batch_size, std::move(fields));
  return new_stream_batch_iter(std::move(runtime), std::move(feed));
}

}  // namespace py_dataset

namespace {

PyObject* stream_iter(PyObject* self) {
  return guarded([&]() -> PyResult<PyRef> {
    Borrow borrow = KV_TRY(Borrow::shared(object_borrow<StreamBatchIterValue>(self)));
    return PyRef::borrow(self);
  });
}

PyResult<PyRef> stream_next(PyObject* self) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<StreamBatchIterValue>(self)));
  StreamBatchIterValue& v = object_value<StreamBatchIterValue>(self);
  if (!v.feed) return std::unexpected(PyErr::runtime_error("StreamBatchIter exhausted (channel closed)"));
  std::optional<StreamMessage> message = v.feed->recv(*v.runtime);
  if (!message) {
    v.feed.reset();
    return std::unexpected(PyErr::stop_iteration());
  }
  if (!message->has_value()) return std::unexpected(py_error::runtime_error_with_hint(message->error()));
  return py_convert::batch_to_py(**message);
}

constexpr SlotDef kStreamNext{stream_next, LockWhileBlocking::Held};

}  // namespace

ClassSpec stream_batch_iter_class_spec() {
  return ClassSpec{"builtins.StreamBatchIter",
                   "A true streaming iterator over a dataset's batches: a background task on the\n"
                   "dataset's runtime feeds a bounded channel, and each next() takes one batch from it.\n"
                   "Batches come in the order their bucket reads finish. Memory stays bounded by the\n"
                   "batch size times the channel buffer.",
                   static_cast<int>(sizeof(PyObj<StreamBatchIterValue>)),
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<StreamBatchIterValue>)},
                       {Py_tp_iter, reinterpret_cast<void*>(&stream_iter)},
                       {Py_tp_iternext, reinterpret_cast<void*>(&slot_entry<kStreamNext>)},
                   }};
}

PyResult<PyRef> new_stream_batch_iter(std::shared_ptr<Runtime> runtime, py_dataset::StreamFeed feed) {
  auto type = type_object(ClassId::StreamBatchIter);
  if (!type) panic("failed to create type object for `StreamBatchIter`");
  return alloc_object(*type, StreamBatchIterValue{std::move(runtime), std::move(feed)});
}

PyResult<PyRef> new_stream_batch_iter(std::shared_ptr<Runtime> runtime, StreamReceiver receiver) {
  return new_stream_batch_iter(std::move(runtime), py_dataset::StreamFeed(std::move(receiver)));
}

}  // namespace kelvora
