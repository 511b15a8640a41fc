// Runs the registered benchmarks (several repetitions each), then prints one
// row per comparison: every pair of runs named "<case>/kelvora" and
// "<case>/peer", and every case recorded with report_ratio. A row holds the
// median of the per-repetition ratios peer time / our time (above 1 means we
// are faster), their spread (lowest-highest), the target and whether the
// median meets it. With KELVORA_BENCH_JSON set, the rows are also appended to
// that file as JSON lines, which scripts/run-bench.sh gathers into one table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ratio_main.h"
#include "targets.h"

namespace {

// Collects per-repetition times during the benchmark run and turns them into ratio rows
// afterwards. CollectingReporter sorts each run into a case and a side, while report_ratio fills a
// second, process-wide set of cases. Once the benchmarks have finished, main passes both sets
// through row_for, which pairs the samples by index and finds the target, and emit prints the rows
// and appends them as JSON. A missed target shows only in the output: it does not change the exit
// code.
constexpr std::string_view kOurs = "/kelvora";
constexpr std::string_view kPeer = "/peer";

// Entry i of `ours` is compared with entry i of `peer`, both in seconds. A non-empty `error` turns
// the whole case into an error row, whatever times it holds.
struct Samples {
  std::vector<double> ours;
  std::vector<double> peer;
  std::string error;
};

// Keyed by case name, in the order first seen.
struct Cases {
  // The map iterates alphabetically, so the order of first appearance is kept apart.
  std::vector<std::string> order;
  std::map<std::string, Samples> by_name;
  // Adds the case if it is new. The reference stays valid when further cases are added, because
  // std::map does not move its nodes.
  Samples& at(const std::string& name) {
    auto [it, added] = by_name.try_emplace(name);
    if (added) order.push_back(name);
    return it->second;
  }
};

// A function-local static, so it exists by the time the first report_ratio call needs it, even one
// made before main.
Cases& extras() {
  static Cases c;
  return c;
}

// The case a run belongs to and its side; none for a run that is neither.
struct Side {
  std::string name;
  bool ours;
};
// The suffix must end the function name. Arguments are added back to the case name, so
// "scan/kelvora" with argument 8 becomes "scan/8" and pairs only with the peer run of the same
// argument.
std::optional<Side> side_of(const benchmark::BenchmarkReporter::Run& r) {
  std::string fn = r.run_name.function_name;
  for (bool ours : {true, false}) {
    const std::string_view suffix = ours ? kOurs : kPeer;
    const size_t at = fn.rfind(suffix);
    if (at == std::string::npos || at + suffix.size() != fn.size()) continue;
    std::string name = fn.substr(0, at);
    if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
    return Side{std::move(name), ours};
  }
  return std::nullopt;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      // With several repetitions the console shows just the aggregates; failed runs stay visible.
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1 || r.error_occurred) shown.push_back(r);
      // Means and medians computed by the library must not be counted as samples.
      if (r.run_type != Run::RT_Iteration) continue;
      auto side = side_of(r);
      if (!side) continue;
      Samples& s = cases_.at(side->name);
      if (r.error_occurred) {
        s.error = r.error_message;
        continue;
      }
      // Seconds per iteration, whatever unit the benchmark prints in.
      const double t = r.iterations > 0 ? r.real_accumulated_time / static_cast<double>(r.iterations) : 0;
      (side->ours ? s.ours : s.peer).push_back(t);
    }
    ConsoleReporter::ReportRuns(shown);
  }
  Cases& cases() { return cases_; }

 private:
  Cases cases_;
};

struct Target {
  std::string text;  // as written, e.g. ">= 0.5x"
  bool at_most = false;
  double value = 0;
};

// Traced for " >= 0.5x": the space goes, the text is kept for printing, ">=" is cut, and strtod
// skips the next space and stops at the "x", giving 0.5. A bare number counts as a lower bound.
// "-", an empty text, or a value that is not a positive number means no target.
std::optional<Target> parse_target(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  Target t;
  t.text = std::string(text);
  if (text.starts_with(">=")) {
    text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    t.at_most = true;
    text.remove_prefix(2);
  }
  std::string number(text);
  char* end = nullptr;
  t.value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || t.value <= 0) return std::nullopt;
  return t;
}

struct Row {
  std::string benchmark;
  std::string peer;
  std::optional<Target> target;
  std::vector<double> ratios;
  std::string error;
};

// Splits "<what> vs <peer> (target ...)" and adds what the targets table says.
Row row_for(const std::string& program, const std::string& name, const Samples& s) {
  Row row;
  std::string what = name;
  std::string target_text;
  // For "a vs b (target >= 0.9x)", the 7 characters of "(target" are skipped to get " >= 0.9x",
  // the parenthesis is erased, and "a" and "b" remain as benchmark and peer.
  if (size_t open = what.find("(target"); open != std::string::npos) {
    size_t close = what.find(')', open);
    if (close != std::string::npos) {
      target_text = what.substr(open + 7, close - open - 7);
      what.erase(open, close + 1 - open);
    }
  }
  while (!what.empty() && what.back() == ' ') what.pop_back();
  if (size_t vs = what.find(" vs "); vs != std::string::npos) {
    row.peer = what.substr(vs + 4);
    what.resize(vs);
  }
  // The lookup uses the full, unsplit name. What the name itself says wins over the table.
  if (const kelvora::bench::CaseInfo* info = kelvora::bench::find_case(program, name)) {
    if (row.peer.empty() && info->peer != nullptr) row.peer = info->peer;
    if (target_text.empty() && info->target != nullptr) target_text = info->target;
  }
  row.benchmark = what;
  row.target = parse_target(target_text);
  row.error = s.error;
  // Samples left without a partner on the other side are dropped.
  const size_t n = std::min(s.ours.size(), s.peer.size());
  for (size_t i = 0; i < n; ++i) {
    if (s.ours[i] > 0) row.ratios.push_back(s.peer[i] / s.ours[i]);
  }
  // Guarantees that a row without an error has at least one ratio, which median and emit depend
  // on.
  if (row.error.empty() && row.ratios.empty()) row.error = "no time measured";
  // Ascending order makes front() the lowest and back() the highest ratio, and lets median index
  // directly.
  std::sort(row.ratios.begin(), row.ratios.end());
  return row;
}

// Needs a sorted, non-empty input. An even count averages the middle two: 0.4 and 0.6 give 0.5.
double median(const std::vector<double>& sorted) {
  const size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// The error check comes first because an error row may have no ratios to take a median of.
std::string status_of(const Row& row) {
  if (!row.error.empty()) return "ERROR";
  if (!row.target) return "no target";
  const double m = median(row.ratios);
  const bool met = row.target->at_most ? m <= row.target->value : m >= row.target->value;
  return met ? "met" : "MISSED";
}

// "/tmp/kelvora_bench_reencode" becomes "reencode"; 14 is the length of the prefix.
std::string program_name(const char* argv0) {
  std::string_view p(argv0);
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.starts_with("kelvora_bench_")) p.remove_prefix(14);
  return std::string(p);
}

void emit(const std::vector<Row>& rows, const std::string& program) {
  std::printf("\nratios (peer time / our time; above 1.0 means faster than the peer)\n");
  for (const Row& row : rows) {
    const std::string status = status_of(row);
    const std::string label = row.peer.empty() ? row.benchmark : row.benchmark + " vs " + row.peer;
    if (!row.error.empty()) {
      std::printf("  %-60s ERROR: %s\n", label.c_str(), row.error.c_str());
      continue;
    }
    std::printf("  %-60s %.3fx (%.3f-%.3f, %zu runs)  target %s: %s\n", label.c_str(), median(row.ratios),
                row.ratios.front(), row.ratios.back(), row.ratios.size(),
                row.target ? row.target->text.c_str() : "-", status.c_str());
  }
  const char* path = std::getenv("KELVORA_BENCH_JSON");
  if (path == nullptr || *path == '\0') return;
  // Append mode lets several benchmark programs add to one file.
  FILE* out = std::fopen(path, "a");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot append to %s: %s\n", path, std::strerror(errno));
    return;
  }
  // Three decimals: 1.23456 becomes 1235.06 after scaling and adding 0.5, is cut to 1235 and
  // returned as 1.235. Correct for the non-negative ratios used here.
  auto rounded = [](double v) { return static_cast<double>(static_cast<long long>(v * 1000 + 0.5)) / 1000; };
  for (const Row& row : rows) {
    nlohmann::ordered_json j;
    j["program"] = program;
    j["benchmark"] = row.benchmark;
    j["peer"] = row.peer;
    if (row.error.empty()) {
      j["median"] = rounded(median(row.ratios));
      j["low"] = rounded(row.ratios.front());
      j["high"] = rounded(row.ratios.back());
      j["runs"] = row.ratios.size();
    } else {
      j["error"] = row.error;
    }
    j["target"] = row.target ? row.target->text : "";
    j["status"] = status_of(row);
    if (kelvora::bench::quick()) j["quick"] = true;
    // One object per line. Invalid UTF-8, say in an error message, is replaced rather than making
    // dump throw.
    std::fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  std::fclose(out);
}

// Matches by prefix, so "--benchmark_repetitions" also finds "--benchmark_repetitions=7".
bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

namespace kelvora::bench {

// Adds to both sides at once, so the indexes stay paired. The shared cases have no lock, so calls
// must not overlap.
void report_ratio(const std::string& name, double ours_seconds, double peer_seconds) {
  Samples& s = extras().at(name);
  s.ours.push_back(ours_seconds);
  s.peer.push_back(peer_seconds);
}

// Any value but an empty one or "0" turns it on. It is read once, so the answer stays the same for
// the whole process.
bool quick() {
  static const bool q = [] {
    const char* v = std::getenv("BENCH_QUICK");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return q;
}

}  // namespace kelvora::bench

int main(int argc, char** argv) {
  // Several repetitions give the median and spread of each ratio; an explicit
  // flag wins.
  std::vector<char*> args(argv, argv + argc);
  // `args` keeps raw pointers into these two strings, so they must outlive Initialize.
  std::string repetitions = "--benchmark_repetitions=" + std::string(kelvora::bench::quick() ? "3" : "5");
  std::string min_time = "--benchmark_min_time=0.05";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions.data());
  if (kelvora::bench::quick() && !has_flag(argc, argv, "--benchmark_min_time")) args.push_back(min_time.data());
  int n = static_cast<int>(args.size());
  // Added after n is taken: the terminator belongs to the array but is not counted as an argument.
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Listing runs nothing, so there are no ratios. Initialize edited the copy in `args`, so the
  // flag is still in argv.
  if (has_flag(argc, argv, "--benchmark_list_tests")) return 0;
  const std::string program = program_name(argv[0]);
  std::vector<Row> rows;
  Cases& cases = reporter.cases();
  for (const std::string& name : cases.order) {
    // A run without its other side (filtered out, or not a comparison) is no row.
    const Samples& s = cases.by_name.at(name);
    // A case with an error is kept even when one side has no times, so the failure shows up in the
    // table.
    if (s.error.empty() && (s.ours.empty() || s.peer.empty())) continue;
    rows.push_back(row_for(program, name, s));
  }
  for (const std::string& name : extras().order) rows.push_back(row_for(program, name, extras().by_name.at(name)));
  emit(rows, program);
  return 0;
}
