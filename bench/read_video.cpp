// Our side of the whole-process comparison in cmaf_bench: one video field of
// dataset "bench" in a local-directory store written back into one MP4 file,
// in a process of its own, the way `ffmpeg -c copy` runs as one.
//
//   kelvora_read_video ROOT FIELD OUT
//
// Exits 0 on success.
#include <cstdio>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/video_item/reassemble.h"
#include "dataset/view.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT FIELD OUT\n", argv[0]);
    return 2;
  }
  auto root = FsConnector::open_root(argv[1]);
  if (!root) {
    std::fprintf(stderr, "bad root\n");
    return 2;
  }
  auto ds = Dataset::open("bench", std::nullopt, *root);
  if (!ds) {
    std::fprintf(stderr, "%s\n", ds.error().display().c_str());
    return 1;
  }
  Runtime rt(4);
  auto written = rt.block_on([&] { return cmaf::read_video(**ds, argv[2], argv[3]); });
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}
