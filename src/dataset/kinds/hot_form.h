// What a hot append checks a field's values against: the declared
// parameters of a kind that takes hot appends, and the embedding identity
// the Schema binds the field to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/multihash.h"
#include "protocol/track/hot_shard/typed.h"

namespace kelvora::kinds {

struct HotForm {
  struct Embedding {
    uint32_t dim = 0;
    std::string algorithm;
  };
  struct Scalar {
    ScalarType value_type = ScalarType::Int;
  };

  std::variant<Embedding, Scalar> kind;
  std::optional<Multihash> identity;
};

}  // namespace kelvora::kinds
