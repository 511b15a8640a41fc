// The fuzz targets as plain programs: each argument is an input file or a
// folder of them (a missing folder is skipped), run once through the target.
// `--write-seeds DIR` writes the target's seeds into DIR instead, each named
// by its digest, and fails if the target's decoder refuses one.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hex.h"
#include "fuzz_util.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Regular files of `dir`, sorted; false when `dir` is not a folder.
bool list_folder(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return true;
}

int write_seeds(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  int refused = 0;
  const auto seeds = kelvora::fuzz::seeds();
  for (const auto& seed : seeds) {
    const uint64_t before = kelvora::fuzz::accepted_count();
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    if (kelvora::fuzz::accepted_count() == before) {
      std::fprintf(stderr, "seed of %zu bytes is refused by the target\n", seed.size());
      ++refused;
      continue;
    }
    const kelvora::Multihash digest = kelvora::Multihash::hash_bytes(seed);
    const std::string path = dir + "/" + kelvora::hex::encode(digest.digest().first(10));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size() - refused, dir.c_str());
  return refused == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) return write_seeds(argv[2]);
  size_t runs = 0;
  std::vector<uint8_t> input;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files;
    struct stat st {};
    if (stat(argv[i], &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_folder(argv[i], files);
    } else {
      files.emplace_back(argv[i]);
    }
    for (const auto& path : files) {
      if (!read_file(path, input)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", path.c_str());
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
