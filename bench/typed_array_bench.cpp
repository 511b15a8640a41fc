// typed_array::check_payload on 64 MiB payloads against memcpy of the same
// bytes. The structured layouts are the work cases: every offset (and, for
// CSR, every column index) is read; dense payloads only have their length or
// NPY header checked.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/registry/typed_array/structured.h"

namespace {

using kelvora::ArraySemantics;
using kelvora::Dtype;
using kelvora::TypedArrayDeclaration;

constexpr uint64_t kSize = uint64_t{64} << 20;

struct Case {
  TypedArrayDeclaration declaration;
  std::vector<uint8_t> payload;
};

ArraySemantics u8() { return ArraySemantics{Dtype::U8, kelvora::ByteOrder::Little, "", "", "", ""}; }

// CSR of u8 values: 2^20 rows of about six entries each, columns 0, 1, 2 ...
Case csr() {
  constexpr uint64_t rows = uint64_t{1} << 20;
  // The header takes 32 bytes (magic, version, three 8-byte counts) and the row offsets 8 * (rows
  // + 1); each entry then costs 9 bytes, an 8-byte column and a 1-byte value. That gives
  // 58,720,216 / 9 = 6,524,468 entries, 4 bytes short of 64 MiB in total.
  const uint64_t entries = (kSize - 32 - 8 * (rows + 1)) / 9;
  Case c{TypedArrayDeclaration::SparseCsr{{rows, rows}, u8()}, {}};
  auto& p = c.payload;
  p.reserve(kSize);
  kelvora::put_bytes(p, kelvora::as_bytes("CSR1"));
  kelvora::put_be(p, uint32_t{1});
  kelvora::put_be(p, rows);
  kelvora::put_be(p, rows);
  kelvora::put_be(p, entries);
  // Multiplying before dividing spreads the remainder over the rows: offsets start at 0, do not
  // decrease and end exactly at entries. Rows hold six or seven entries; row 4 runs from 24 to 31.
  for (uint64_t r = 0; r <= rows; ++r) kelvora::put_be(p, entries * r / rows);
  for (uint64_t r = 0; r < rows; ++r) {
    // Must be the same formula as the offsets above, or the column lists would not line up with
    // them.
    const uint64_t n = entries * (r + 1) / rows - entries * r / rows;
    for (uint64_t k = 0; k < n; ++k) kelvora::put_be(p, k);
  }
  p.resize(p.size() + entries, 1);
  return c;
}

// Ragged u8 scalars: 2^22 rows, the rest element bytes.
Case ragged() {
  constexpr uint64_t rows = uint64_t{1} << 22;
  // After a 24-byte header and the offsets, 33,554,400 element bytes remain, filling 64 MiB
  // exactly. The offsets below give rows of seven or eight elements.
  const uint64_t total = kSize - 24 - 8 * (rows + 1);
  Case c{TypedArrayDeclaration::Ragged{{}, u8()}, {}};
  auto& p = c.payload;
  p.reserve(kSize);
  kelvora::put_bytes(p, kelvora::as_bytes("RAG1"));
  kelvora::put_be(p, uint32_t{1});
  kelvora::put_be(p, rows);
  kelvora::put_be(p, total);
  for (uint64_t r = 0; r <= rows; ++r) kelvora::put_be(p, total * r / rows);
  p.resize(p.size() + total, 2);
  return c;
}

// Dense f32 4096 x 4096 in an NPY 1.0 file.
Case npy() {
  kelvora::DenseArrayDescriptor d;
  d.shape = {4096, 4096};
  d.codec = kelvora::ArrayCodec::Npy;
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (4096, 4096), }";
  while ((header.size() + 11) % 64 != 0) header.push_back(' ');
  // The 11 bytes counted in the padding are the 8-byte magic and version, the 2-byte length and
  // this newline. The 65-character text gets 52 spaces, so the data starts at byte 128.
  header.push_back('\n');
  Case c{d, {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0}};
  kelvora::put_le(c.payload, static_cast<uint16_t>(header.size()));
  kelvora::put_bytes(c.payload, kelvora::as_bytes(header));
  // 4096 * 4096 floats of 4 bytes are exactly kSize, so the data matches the declared shape.
  c.payload.resize(c.payload.size() + kSize, 3);
  return c;
}

// The payload is checked once before timing, since a refused one could return early and look fast.
void check(benchmark::State& state, const Case& c) {
  if (!kelvora::typed_array::check_payload(c.declaration, c.payload)) {
    state.SkipWithError("fixture payload refused");
    return;
  }
  for (auto _ : state) {
    auto r = kelvora::typed_array::check_payload(c.declaration, c.payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.payload.size()));
}

// The target buffer is allocated outside the loop, and ClobberMemory keeps the copy from being
// optimised away.
void copy(benchmark::State& state, const Case& c) {
  std::vector<uint8_t> out(c.payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), c.payload.data(), c.payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.payload.size()));
}

const bool registered = [] {
  // Static because the registered lambdas keep references to these cases and run after this
  // function has returned. The names below follow the same order.
  static const Case cases[] = {csr(), ragged(), npy()};
  static const char* names[] = {"check_payload_csr_64mib", "check_payload_ragged_64mib", "check_payload_npy_64mib"};
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    benchmark::RegisterBenchmark((std::string(names[i]) + "/kelvora").c_str(), [&c](benchmark::State& s) {
      check(s, c);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(names[i]) + "/peer").c_str(), [&c](benchmark::State& s) {
      copy(s, c);
    })->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
