// Our side of the whole-process comparison with `b3sum FILE` in
// multihash_bench: the address of one file, read the way b3sum reads a file
// argument (a read-only memory map), hashed by Multihash::hash_bytes.
//
//   kelvora_hash_file FILE
//
// Prints the BLAKE3 digest in hex, as b3sum does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/hex.h"
#include "core/multihash.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const uint8_t* data = nullptr;
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    data = static_cast<const uint8_t*>(map);
  }
  const Multihash address = Multihash::hash_bytes(ByteView(data, size));
  std::printf("%s  %s\n", hex::encode(address.digest()).c_str(), argv[1]);
  return 0;
}
