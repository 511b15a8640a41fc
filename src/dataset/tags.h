// Snapshot tags: a create-only tag object that pins a view's current
// Manifest under a label.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

struct DatasetView;

namespace tags {

// The most bytes read back from a tag's path. A tag object is 74 bytes;
// anything far larger is not one and is not read whole.
inline constexpr uint64_t kTagReadLimit = 4096;

// Tags the view's current Manifest as `label`, after a verified read of
// that Manifest. A tag already there is accepted when it names the same
// Manifest and refused when it names another; nothing is ever overwritten.
Result<void, DatasetError> create_tag(const DatasetView& view, std::string_view label);

}  // namespace tags
}  // namespace kelvora
