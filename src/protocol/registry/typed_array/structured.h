// Typed-array payloads held against their declaration: dense raw bytes, NPY
// files (versions 1.0, 2.0 and 3.0), ragged "RAG1" and sparse "CSR1"
// payloads. The check accepts a payload only when its framing and length
// agree exactly with the declaration; element bytes are never read.
#pragma once

#include "core/bytes.h"
#include "core/result.h"
#include "protocol/registry/typed_array/declaration.h"

namespace kelvora::typed_array {

// Nothing when the payload matches the declaration, else the first refusal
// in the order of the checks. Allocates nothing; structured offsets and
// column indices are read in place.
Result<void, TypedArrayError> check_payload(const TypedArrayDeclaration& declaration, ByteView payload);

}  // namespace kelvora::typed_array
