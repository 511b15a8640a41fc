// Runs the registered benchmarks, then prints one line per pair of runs named
// "<case>/kelvora" and "<case>/peer": the peer's time over ours (above 1 means
// we are faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_main.h"

namespace {

struct Extra {
  std::string name;
  double ours_seconds;
  double peer_seconds;
};

std::vector<Extra>& extras() {
  static std::vector<Extra> e;
  return e;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

namespace kelvora::bench {

void report_ratio(const std::string& name, double ours_seconds, double peer_seconds) {
  extras().push_back({name, ours_seconds, peer_seconds});
}

}  // namespace kelvora::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratios (peer time / our time; above 1.0 means faster than the peer)\n");
  const std::string ours_suffix = "/kelvora";
  for (const auto& [name, t] : reporter.times()) {
    auto pos = name.find(ours_suffix);
    if (pos == std::string::npos) continue;
    std::string peer = name;
    peer.replace(pos, ours_suffix.size(), "/peer");
    auto it = reporter.times().find(peer);
    if (it == reporter.times().end() || t <= 0) continue;
    std::printf("  %-48s %.3fx\n", name.substr(0, pos).append(name.substr(pos + ours_suffix.size())).c_str(),
                it->second / t);
  }
  for (const auto& e : extras()) {
    if (e.ours_seconds > 0) std::printf("  %-48s %.3fx\n", e.name.c_str(), e.peer_seconds / e.ours_seconds);
  }
  return 0;
}
