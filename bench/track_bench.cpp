// Track reading. Track::decode of a 1 MiB inline Fragment Track (parse, key
// walk, per-entry checks and records) against the canonical parse of the same
// bytes alone; and the streaming CBOR reader walking every Fragment entry of a
// 256 MiB Track file (heads, integers and addresses read one by one) against a
// plain read() loop over the same file with the same buffer size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/session/fragment_spool.h"
#include "protocol/track/stream_cbor.h"
#include "protocol/track/track.h"

namespace {

using kelvora::FragmentEntry;
using kelvora::Multihash;
using kelvora::ObjectKind;

constexpr uint64_t kT0 = 1700000000000000000ull;
constexpr uint64_t kStep = 33'000'000ull;

FragmentEntry entry(size_t i) {
  const uint64_t start = kT0 + i * kStep;
  return FragmentEntry{start, start + kStep, 40000 + i % 100000,
                       Multihash::hash_bytes(kelvora::as_bytes("fragment " + std::to_string(i % 4096))), false,
                       std::nullopt};
}

const std::vector<uint8_t>& inline_bytes() {
  static const std::vector<uint8_t> b = [] {
    std::vector<FragmentEntry> entries;
    for (size_t i = 0; i < 17700; ++i) entries.push_back(entry(i));
    const uint64_t t_max = kT0 + entries.size() * kStep;
    kelvora::Track track{"video.h264", Multihash::hash_bytes(kelvora::as_bytes("timeline")), kT0, t_max,
                         kelvora::TrackEntries(std::move(entries)), std::nullopt};
    return track.encode_with_init_segment(ObjectKind::Fragment).value();
  }();
  return b;
}

void decode_ours(benchmark::State& state) {
  const auto& b = inline_bytes();
  for (auto _ : state) {
    auto decoded = kelvora::Track::decode(b, ObjectKind::Fragment);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}

void decode_peer(benchmark::State& state) {
  const auto& b = inline_bytes();
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(b);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}

// The 256 MiB Track file, written in slices so the writer stays small.
constexpr uint64_t kStreamBytes = 256ull << 20;

const std::string& stream_path() {
  static const std::string path = [] {
    const std::string p =
        (std::filesystem::temp_directory_path() / ("kelvora-track-bench-" + std::to_string(::getpid()))).string();
    const size_t per_entry = 59;  // array head, three integers, a 33-byte address
    const uint64_t count = kStreamBytes / per_entry;
    std::vector<uint8_t> out;
    using kelvora::cbor::append_head;
    using kelvora::cbor::append_text;
    append_head(out, 5, 4);
    append_text(out, "coverage");
    append_head(out, 4, 2);
    append_head(out, 0, kT0);
    append_head(out, 0, kT0 + count * kStep);
    append_text(out, "modality");
    append_text(out, "video.h264");
    append_text(out, "timeline");
    kelvora::cbor::append_bytes(out, Multihash::hash_bytes(kelvora::as_bytes("timeline")).as_bytes());
    append_text(out, "object_index");
    append_head(out, 4, count);
    FILE* f = std::fopen(p.c_str(), "wb");
    for (uint64_t i = 0; i < count; ++i) {
      const FragmentEntry e = entry(i);
      append_head(out, 4, 4);
      append_head(out, 0, e.t_start);
      append_head(out, 0, e.t_end);
      append_head(out, 0, e.byte_size);
      kelvora::cbor::append_bytes(out, e.fragment_address.as_bytes());
      if (out.size() >= (1 << 20)) {
        std::fwrite(out.data(), 1, out.size(), f);
        out.clear();
      }
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    return p;
  }();
  // Registered once `path` is complete, so the removal runs before `path`
  // is destroyed at exit (a handler registered while it was being built ran
  // after, read a destroyed string, and left the 256 MiB file behind).
  static const int removal = std::atexit([] { std::filesystem::remove(stream_path()); });
  (void)removal;
  return path;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Walks the Track with the streaming Fragment decoder's entry reader,
// keeping no entry.
bool stream_walk(int fd, uint64_t& sum) {
  kelvora::FdSource source(fd);
  kelvora::StreamCborReader r(source);
  auto map = r.read_head();
  if (!map || map->major != 5) return false;
  for (uint64_t k = 0; k < map->arg; ++k) {
    auto key_head = r.read_head();
    if (!key_head || key_head->major != 3) return false;
    auto key = r.read_payload(key_head->arg, "map key");
    if (!key) return false;
    if (*key != "object_index") {
      auto h = r.read_head();
      if (!h || !r.skip_item(*h)) return false;
      continue;
    }
    auto list = r.read_head();
    if (!list || list->major != 4) return false;
    for (uint64_t i = 0; i < list->arg; ++i) {
      auto e = kelvora::track::read_fragment_entry(r);
      if (!e) return false;
      sum += e->byte_size + e->fragment_address.raw()[1];
    }
  }
  return true;
}

void stream_ours(benchmark::State& state) {
  const std::string& path = stream_path();
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t sum = 0;
    if (!stream_walk(fd, sum)) state.SkipWithError("stream walk failed");
    benchmark::DoNotOptimize(sum);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::fprintf(stderr, "streaming walk: peak RSS growth %ld KiB over a %llu-byte file\n", peak_rss_kib() - rss_before,
               static_cast<unsigned long long>(std::filesystem::file_size(path)));
}

void stream_peer(benchmark::State& state) {
  const std::string& path = stream_path();
  std::vector<uint8_t> buffer(kelvora::FdSource::kBufferSize);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(n);
    benchmark::DoNotOptimize(total);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

const int registered = [] {
  benchmark::RegisterBenchmark("track_stream_256mib/peer", stream_peer)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("track_stream_256mib/kelvora", stream_ours)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("track_decode_1mib/kelvora", decode_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("track_decode_1mib/peer", decode_peer)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
