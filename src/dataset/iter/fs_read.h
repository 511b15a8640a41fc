// Whole-file reads of local media that refuse a file whose size changed
// between the stat and the read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "connector/posix_file.h"
#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::fs_read {

// An open file, what it holds ("init segment"), its path, and the size its
// metadata reported when it was opened.
struct OpenFile {
  posix::UniqueFd fd;
  std::string label;
  std::string path;
  uint64_t size = 0;
};

// Bytes already in memory, or a file to read.
using Source = std::variant<Bytes, OpenFile>;

// Opens `path` for reading and takes its size from its metadata; Connector
// "read {label} {path}: {os error}" on failure.
Result<OpenFile, DatasetError> open(std::string label, std::string path);

// Held bytes come back as they are. A file is read to exactly its reported
// size and then probed for one more byte; a file that shrank or grew, or a
// read failure, is Connector. The file is closed on every outcome.
Result<Bytes, DatasetError> read_exact_checked(Source source);

}  // namespace kelvora::fs_read
