// Our side of the whole-process comparison in dataset_bench: one verified
// read of a whole object from a local-directory store, in a process of its
// own, the way `cat | b3sum` runs as processes of their own.
//
//   kelvora_verified_read ROOT KEY ADDRESS
//
// Exits 0 when the object at KEY hashes to ADDRESS (base32).
#include <cstdio>

#include "connector/fs.h"
#include "dataset/fetch/verified.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT KEY ADDRESS\n", argv[0]);
    return 2;
  }
  auto root = FsConnector::open_root(argv[1]);
  auto expected = Multihash::parse_base32(argv[3]);
  if (!root || !expected) {
    std::fprintf(stderr, "bad root or address\n");
    return 2;
  }
  auto bytes = fetch::get_verified_object(**root, argv[2], *expected, "object");
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
    return 1;
  }
  return 0;
}
