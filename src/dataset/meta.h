// Metadata writers: free-form `kelvora.` keys of the Manifest registry, each
// write published as its own Manifest.
#pragma once

#include <string>
#include <string_view>

#include "core/cbor.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace meta {

// Sets `key` (which must start with "kelvora." and not name structural
// state) to `value` and publishes the result with the operation "set_meta";
// a legacy "tessal." entry of the same key is moved to the "kelvora." form.
// Key refusals happen before the Ref is read; a failure leaves the handle
// unchanged.
Result<void, DatasetError> set_meta(Dataset& dataset, std::string_view key, CborValue value);
// set_meta of "kelvora.description" to `text` as a CBOR text string.
Result<void, DatasetError> set_description(Dataset& dataset, std::string_view text);

}  // namespace meta
}  // namespace kelvora
