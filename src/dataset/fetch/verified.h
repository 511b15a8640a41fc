// Verified reads through a view's connector (the connector forms are in
// dataset/object_reads.h). Nothing here goes through an ObjectCache.
#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/object_reads.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {

struct DatasetView;

namespace fetch {

// get_verified_object through the view's connector.
Result<Bytes, DatasetError> get_verified(const DatasetView& view, std::string_view key, const Multihash& expected,
                                         std::string_view label);
// load_manifest through the view's connector.
Result<Manifest, DatasetError> get_manifest(const DatasetView& view, const Multihash& address);

}  // namespace fetch
}  // namespace kelvora
