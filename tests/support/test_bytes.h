// Byte helpers shared by the tests: pseudo-random fixtures, hex text with
// spaces allowed for readability, and the b3sum oracle.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/hex.h"
#include "core/panic.h"

namespace kelvora::test {

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline std::string to_hex(ByteView v) { return hex::encode(v); }

// Hex text of a fixture; spaces between digits are ignored.
inline std::vector<uint8_t> from_hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto out = hex::decode(digits);
  if (!out) panic("malformed hex fixture: " + std::string(text));
  return *out;
}

#ifdef KELVORA_B3SUM
// Digest of `data` as printed by the b3sum tool.
inline std::string b3sum_hex(ByteView data) {
  static int serial = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("kelvora-b3sum-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = KELVORA_B3SUM;
  cmd.append(" --no-names '").append(path.string()).append("'");
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
#endif

}  // namespace kelvora::test
