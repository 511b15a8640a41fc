// Reading the parser's protobuf output into its generated C structures,
// allocated from a TreeArena. Gives the structures protobuf-c's own unpack
// gives, without its per-message walk over every declared field (a tree
// node declares over two hundred). Includes the parser's generated header,
// so only the SQL layer's .cpp files and tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <protobuf-c/protobuf-c.h>

namespace kelvora::sql {

// Memory of an unpacked tree, released at once with the arena.
class TreeArena {
 public:
  void* allocate(size_t size);

 private:
  static constexpr size_t kBlockSize = 16384;
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  size_t used_ = kBlockSize;  // bytes taken of the last block
};

// The deepest message nesting read; deeper input is refused.
inline constexpr size_t kMaxTreeDepth = 4096;

// `bytes` as a message of `descriptor`, or null when they are not one: a
// malformed or truncated field, a wire type that does not fit the declared
// field, a group, a singular message field given twice, or nesting past
// kMaxTreeDepth. Unknown fields are skipped. Everything returned lives in
// `arena`.
const ProtobufCMessage* unpack_message(const ProtobufCMessageDescriptor& descriptor, std::span<const uint8_t> bytes,
                                       TreeArena& arena);

}  // namespace kelvora::sql
