#pragma once

#include <string>

namespace kelvora::bench {

// Records one sample of a comparison timed outside Google Benchmark (for
// example against an external program); several calls with one name give
// several samples. Printed with the other ratios at the end of the run.
void report_ratio(const std::string& name, double ours_seconds, double peer_seconds);

// Quick mode (BENCH_QUICK=1 in the environment): fewer repetitions and, where
// a program asks through `sized`, smaller inputs and fewer iterations.
bool quick();
template <class T>
T sized(T full, T quick_value) {
  return quick() ? quick_value : full;
}

}  // namespace kelvora::bench
