// The options of a filtered iteration and the Batch of rows it returns with
// its cell values, beside the Filter it runs. Nothing here is persisted: a
// Batch lives for one call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_value.h"

namespace kelvora {

// Options of a filtered iteration, passed beside the Filter.
struct IterOptions {
  // Rows per batch; at least 1.
  uint64_t batch_size = 0;
  // The field projection: when present, only the named fields get a column
  // (an empty set names none).
  std::optional<std::set<std::string, std::less<>>> fields;
  // Partitions probed per table by a partition-index vector query; 32 when
  // absent.
  std::optional<uint64_t> nprobe;
  // Candidates kept for reranking; 5 x top_k when absent.
  std::optional<uint64_t> rerank_pool_size;
  RerankMode rerank_mode = RerankMode::Inherit;
  friend bool operator==(const IterOptions&, const IterOptions&) = default;
};

// One value of a Batch column.
class CellValue {
 public:
  struct TypedArrayItem {
    Bytes bytes;
  };
  struct Image {
    Bytes bytes;
  };
  struct Audio {
    Bytes bytes;
  };
  struct Video {
    Bytes bytes;
  };
  struct Text {
    std::string text;
  };
  // `tag` is the index algorithm the vector was served under; never shown to
  // Python.
  struct Vector {
    std::string tag;
    std::vector<float> values;
  };
  struct Scalar {
    ScalarValue value;
  };
  enum class Kind : uint8_t { TypedArrayItem, Image, Audio, Video, Text, Vector, Scalar };
  using Value = std::variant<TypedArrayItem, Image, Audio, Video, Text, Vector, Scalar>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> CellValue(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Value& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

 private:
  Value v_;
};

// A column: one entry per row, absent where the row has no value.
using Column = std::vector<std::optional<CellValue>>;

// The rows of one batch of a filtered read.
struct Batch {
  // The rows' time anchors, in row order.
  std::vector<uint64_t> anchors;
  // One column per field the batch carries, parallel to `anchors`. The
  // iteration order is unspecified.
  std::unordered_map<std::string, Column> columns;
};

}  // namespace kelvora
