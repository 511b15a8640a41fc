// Shared pieces of the vector benchmarks: seeded unit and clustered rows,
// f32 files a Python peer reads, and the peer script run as a child process
// that prints its seconds.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvora::bench {

inline void normalise_row(float* v, size_t dim) {
  float s = 0.0f;
  for (size_t t = 0; t < dim; ++t) s += v[t] * v[t];
  const float norm = std::sqrt(s);
  for (size_t t = 0; t < dim; ++t) v[t] /= norm;
}

// `count` unit rows of normal draws.
inline std::vector<float> unit_rows(std::mt19937& rng, std::normal_distribution<float>& g, size_t count, size_t dim) {
  std::vector<float> out(count * dim);
  for (size_t i = 0; i < count; ++i) {
    float* c = out.data() + i * dim;
    for (size_t t = 0; t < dim; ++t) c[t] = g(rng);
    normalise_row(c, dim);
  }
  return out;
}

// Each row is a centroid picked at random plus `noise` times a normal draw
// per component, normalised when asked.
inline std::vector<float> clustered_rows(std::mt19937& rng, std::normal_distribution<float>& g,
                                         const std::vector<float>& centroids, size_t count, size_t dim, float noise,
                                         bool normalise) {
  std::uniform_int_distribution<size_t> pick(0, centroids.size() / dim - 1);
  std::vector<float> out(count * dim);
  for (size_t j = 0; j < count; ++j) {
    const float* c = centroids.data() + pick(rng) * dim;
    float* v = out.data() + j * dim;
    for (size_t t = 0; t < dim; ++t) v[t] = c[t] + noise * g(rng);
    if (normalise) normalise_row(v, dim);
  }
  return out;
}

inline void write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// A peer script beside the benchmark source `source_file` (its __FILE__).
// __FILE__ may be relative to the build directory (ccache base
// directories), so also beside the source tree of the running program.
inline std::filesystem::path peer_script(const char* source_file, const std::string& name) {
  const auto beside = std::filesystem::path(source_file).parent_path() / name;
  if (std::filesystem::exists(beside)) return beside;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / std::filesystem::path(source_file).parent_path() / name;
}

// Runs `python3 script args` with `threads` OpenMP and BLAS threads; returns
// the seconds it prints first, or a negative value when it fails.
// Runs the peer script command `cmd` and hands each output line to `row`,
// which returns true for a result line; the other lines are printed as they
// come. False when the command cannot start, fails or gives no result.
template <class Row>
bool run_row_script(const std::string& cmd, Row&& row) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  int rows = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (row(line)) {
      ++rows;
    } else {
      std::fputs(line, stdout);
    }
  }
  return ::pclose(p) == 0 && rows > 0;
}

inline double run_python_peer(const std::filesystem::path& script, const std::string& args, int threads) {
  const std::string t = std::to_string(threads);
  const std::string cmd =
      "OMP_NUM_THREADS=" + t + " OPENBLAS_NUM_THREADS=" + t + " /usr/bin/python3 '" + script.string() + "' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  if (::pclose(p) != 0) return -1;
  return seconds;
}

}  // namespace kelvora::bench
