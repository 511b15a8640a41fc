// Paths of the MCAP logs written by scripts/mcap-fixtures before the tests run.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcap/reader.h"

namespace kelvora::mcap::testing {

inline std::string fixture_path(const std::string& name) {
  const char* dir = std::getenv("KELVORA_MCAP_FIXTURES");
  if (dir == nullptr) {
    ADD_FAILURE() << "KELVORA_MCAP_FIXTURES is not set: run through ctest, which writes the logs first";
    return name;
  }
  return std::string(dir) + "/" + name;
}

inline std::vector<uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Calls fn with every message of a fixture log in file order; a reader
// failure fails the test.
template <class F>
void for_each_message(const std::string& name, F&& fn) {
  auto source = FileSource::open(fixture_path(name));
  ASSERT_TRUE(source) << source.error().display();
  auto stream = MessageStream::open(**source);
  ASSERT_TRUE(stream) << stream.error().display();
  for (;;) {
    auto m = stream->next();
    ASSERT_TRUE(m) << m.error().display();
    if (!*m) return;
    fn(**m);
  }
}

}  // namespace kelvora::mcap::testing
