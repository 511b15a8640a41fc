// Our side of the whole-process comparisons in stream_bench: every stored
// vector of embedding field FIELD of dataset "main" in a local-directory
// store, pulled through Dataset::iter_stream in batches of BATCH rows, in a
// process of its own, the way `cat` and the h5py reader run as processes of
// their own.
//
//   kelvora_stream_read ROOT FIELD BATCH
//
// Prints the number of rows and the peak resident set in KiB to standard
// error; exits 0 on success.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "connector/fs.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/stream.h"
#include "dataset/view.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT FIELD BATCH\n", argv[0]);
    return 2;
  }
  auto root = FsConnector::open_root(argv[1]);
  if (!root) {
    std::fprintf(stderr, "bad root\n");
    return 2;
  }
  const uint64_t batch = std::strtoull(argv[3], nullptr, 10);
  auto opened = Dataset::open("main", std::nullopt, *root);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  std::shared_ptr<const Dataset> ds(std::move(*opened));
  Runtime rt(4);
  uint64_t rows = 0;
  double checksum = 0;
  const bool ok = rt.block_on([&] {
    iter::BatchStream s = Dataset::iter_stream(ds, Filter::time_range(0, std::numeric_limits<int64_t>::max()), batch,
                                               std::set<std::string, std::less<>>{argv[2]});
    while (auto item = s.next()) {
      if (!item->has_value()) {
        std::fprintf(stderr, "%s\n", item->error().display().c_str());
        return false;
      }
      rows += (*item)->anchors.size();
      // Touch one component per batch so the rows are not dead.
      const Column& column = (*item)->columns.begin()->second;
      checksum += column.front()->get<CellValue::Vector>()->values.front();
    }
    return true;
  });
  if (!ok) return 1;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "rows %llu max_rss_kib %ld checksum %g\n", static_cast<unsigned long long>(rows),
               usage.ru_maxrss, checksum);
  return 0;
}
