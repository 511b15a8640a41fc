// Our side of the whole-process comparison in fragment_stream_bench: the
// Fragment entries of one range of a Track of dataset "main" in a
// local-directory store, read through the historical Fragment stream in a
// process of its own, the way `cat | b3sum` runs as processes of their own.
//
//   kelvora_fragment_stream_read ROOT TRACK T_MIN T_MAX START END
//
// TRACK (base32) is bound to field "cam" as staged work over [T_MIN, T_MAX).
// Prints the number of entries found and the peak resident set in KiB to
// standard error; exits 0 on success.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/view.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ROOT TRACK T_MIN T_MAX START END\n", argv[0]);
    return 2;
  }
  auto root = FsConnector::open_root(argv[1]);
  auto track = Multihash::parse_base32(argv[2]);
  if (!root || !track) {
    std::fprintf(stderr, "bad root or address\n");
    return 2;
  }
  const auto number = [](const char* text) { return std::strtoull(text, nullptr, 10); };
  auto ds = Dataset::open("main", std::nullopt, *root);
  if (!ds) {
    std::fprintf(stderr, "%s\n", ds.error().display().c_str());
    return 1;
  }
  (*ds)->staged().tracks.insert_or_assign(
      "cam",
      StagedTrack{
          "cam", *track, (*ds)->view()->timeline, "image.jpeg", "continuous", {number(argv[3]), number(argv[4])}});
  Runtime rt(4);
  auto found = rt.block_on([&] {
    return fetch::stream_fragment_track(**ds, number(argv[5]), number(argv[6]), *track,
                                        ModalityTag::parse("image.jpeg").value());
  });
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().display().c_str());
    return 1;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "entries %zu max_rss_kib %ld\n", found->entries.size(), usage.ru_maxrss);
  return 0;
}
