// Writing a video field back into one fragmented MP4 file: its init segment
// followed by every Fragment in start order, each verified against its
// address and held in memory only until it is written.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace cmaf {

// Writes the CMAF Fragment Track of `field` to `out_path` (created or
// truncated); returns `out_path`. Field and Track errors come before the
// file is touched; a later failure leaves what was written so far.
Result<std::string, DatasetError> read_video(const Dataset& dataset, std::string_view field, std::string out_path);

}  // namespace cmaf
}  // namespace kelvora
