// The streaming batch iterator behind Dataset::iter_stream: the stored
// vectors of one embedding field inside a time window, pulled batch by
// batch. Bucket reads run ahead on the current runtime (at most
// kStreamReadsInFlight at once) and are taken in the order they finish, so
// rows come in stored order within a bucket but not in time order across
// buckets. Every bucket is checked against the address its Track names
// before its records are used, and a record that does not decode ends the
// stream with an error instead of being left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/batch.h"

namespace kelvora {

class Dataset;
struct VectorCompressor;

namespace iter {

// Bucket reads a stream keeps started ahead of its consumer.
inline constexpr size_t kStreamReadsInFlight = 16;

// A pull stream of batches. Each next() gives a Batch, an error (always the
// last item) or, once the stream has ended, nothing. Polled by one thread at
// a time. Dropping it abandons the reads in flight; they own what they touch
// and finish on their own.
class BatchStream {
 public:
  struct State;

  explicit BatchStream(std::unique_ptr<State> state);
  BatchStream(BatchStream&&) noexcept;
  BatchStream& operator=(BatchStream&&) noexcept;
  ~BatchStream();

  std::optional<Result<Batch, DatasetError>> next();

 private:
  std::unique_ptr<State> state_;
};

// Drains `stream`: every batch in arrival order, or the first error (the
// batches taken before it are dropped).
Result<std::vector<Batch>, DatasetError> collect(BatchStream stream);

}  // namespace iter
}  // namespace kelvora
