// The Manifest load through a view's connector (the verified reader's
// connector forms are in dataset/object_reads.h). Nothing here goes through
// an ObjectCache.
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

// load_manifest through the view's connector.
Result<Manifest, DatasetError> get_manifest(const DatasetView& view, const Multihash& address);

}  // namespace fetch
}  // namespace kelvora
