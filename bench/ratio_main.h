#pragma once

#include <string>

namespace kelvora::bench {

// Records a comparison timed outside Google Benchmark (for example against an
// external program); printed with the other ratios at the end of the run.
void report_ratio(const std::string& name, double ours_seconds, double peer_seconds);

}  // namespace kelvora::bench
