// The embedding modality claims a create keeps while it provisions fields,
// and the version parameter they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::create {

// The `version=` parameter of an embedding modality tag: none without one;
// an unsigned 32-bit decimal, an optional leading "+" accepted; Schema
// "modality `{}`: `version={}` is not an unsigned integer (spec/0017 §2.1)"
// otherwise.
Result<std::optional<uint32_t>, DatasetError> version_param(std::string_view modality);

// The embedding modalities earlier fields of one create claimed, in order.
class EmbeddingClaims {
 public:
  // The final tag of a field whose built tag is `modality`: the tag itself
  // when unclaimed; else, without an explicit version, the stripped tag with
  // the next free version; an explicit version already claimed is refused.
  // The result is recorded as claimed by `field`.
  Result<std::string, DatasetError> claim(const std::string& modality, std::string_view field);

 private:
  std::vector<std::pair<std::string, std::string>> claims_;
};

}  // namespace kelvora::create
