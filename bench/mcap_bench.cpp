// Three comparisons of the MCAP converter, peers in the same process:
//
// 1. Converting a zstd-chunked ROS1 log of compressed images (64 KiB of
//    incompressible bytes each) into a file:// store against libzstd
//    decompressing the same chunks plus BLAKE3 of every payload written to
//    its own file, fdatasync'd, the directory fsync'd at the end (target
//    >= 0.5x). Peak memory (max RSS) is printed after the conversion.
// 2. Decoding a ROS1 message holding one 1 MiB uint8[] against memcpy of
//    the same bytes into a fresh vector (target >= 0.8x).
// 3. Re-encoding a 640x480 rgb8 image as PNG against libpng alone with the
//    same settings (target >= 0.67x).
//
// KELVORA_MCAP_BENCH_MIB sets the log size in MiB (default 256); the log is
// written to KELVORA_BENCH_DIR (default /var/tmp), a real disk.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/runtime.h"
#include "mcap/convert.h"
#include "mcap/image_enc.h"
#include "mcap/ros1.h"

namespace {

using namespace kelvora;
namespace fs = std::filesystem;

// Must stay a multiple of 8, because the log writer fills payloads eight bytes at a time. The peer
// also uses it to find the payload inside a record.
constexpr size_t kPayload = 64 * 1024;
// 64 messages of 64 KiB put 4 MiB of image bytes in a full chunk.
constexpr size_t kPerChunk = 64;
constexpr uint8_t kMagic[] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// Little-endian record writer.
struct Bytes {
  std::vector<uint8_t> b;
  template <class T>
  void num(T v) {
    // Emits the lowest byte first, so a uint16_t of 0x0102 becomes 02 01. The width comes from T,
    // which is why callers spell the type out: a wrong type would shift every later field.
    for (size_t i = 0; i < sizeof v; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  }
  // Strings carry a 32-bit length in front and no terminator, the form both MCAP and ROS1 use.
  void str(std::string_view s) {
    num<uint32_t>(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void raw(const void* p, size_t n) {
    const auto* u = static_cast<const uint8_t*>(p);
    b.insert(b.end(), u, u + n);
  }
  // A record is one opcode byte, an eight-byte content length and the content. That nine-byte
  // prefix is the 9 used in the chunk offset below and in the peer's walk over the records.
  void record(uint8_t op, const Bytes& content) {
    b.push_back(op);
    num<uint64_t>(content.b.size());
    raw(content.b.data(), content.b.size());
  }
};

// The field order here must match the bytes image_log() writes for each message: seq, stamp,
// frame_id, format, then data.
constexpr std::string_view kSchema =
    "std_msgs/Header header\nstring format\nuint8[] data\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n";

// Where one compressed block lies, so the peer can read and decompress it without parsing the MCAP
// file.
struct Chunk {
  uint64_t offset;  // of the compressed records in the file
  uint64_t size;
  uint64_t uncompressed;
};

struct Log {
  std::string path;
  uint64_t bytes = 0;
  std::vector<Chunk> chunks;
};

// Text that does not start with a number parses as 0, which yields a log without messages.
uint64_t log_mib() {
  const char* v = std::getenv("KELVORA_MCAP_BENCH_MIB");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 256;
}

std::string bench_dir() {
  const char* v = std::getenv("KELVORA_BENCH_DIR");
  return v != nullptr ? v : "/var/tmp";
}

// Writes the log once per process, chunk by chunk.
const Log& image_log() {
  static const Log log = [] {
    Log l;
    // The process id keeps concurrent runs apart. remove_log() builds the same name again, so the
    // two must change together.
    l.path = bench_dir() + "/kelvora-mcap-bench-" + std::to_string(::getpid()) + ".mcap";
    std::FILE* f = std::fopen(l.path.c_str(), "wb");
    if (f == nullptr) std::abort();
    Bytes head;
    head.raw(kMagic, sizeof kMagic);
    Bytes h;
    h.str("ros1");
    h.str("kelvora bench");
    head.record(0x01, h);
    Bytes s;
    s.num<uint16_t>(1);
    s.str("sensor_msgs/CompressedImage");
    s.str("ros1msg");
    s.str(kSchema);
    head.record(0x03, s);
    Bytes c;
    c.num<uint16_t>(1);
    c.num<uint16_t>(1);
    c.str("/cam/compressed");
    c.str("ros1");
    c.num<uint32_t>(0);
    head.record(0x04, c);
    std::fwrite(head.b.data(), 1, head.b.size(), f);
    // Tracks the file offset of the next record; every write below has to be matched by an
    // addition here, or the chunk offsets go wrong.
    uint64_t at = head.b.size();
    // A fixed seed makes the payloads repeat from run to run, while random bits leave zstd nothing
    // to shrink.
    std::mt19937_64 rng(7);
    // The default 256 MiB gives 4,096 messages, which fill 64 chunks.
    const uint64_t messages = log_mib() * 1024 * 1024 / kPayload;
    std::vector<uint8_t> payload(kPayload);
    // One counter supplies the sequence number and both message times, so times rise by one per
    // message throughout the log.
    uint64_t t = 1;
    for (uint64_t done = 0; done < messages;) {
      Bytes records;
      const uint64_t first = t;
      // The last chunk may hold fewer messages when the total is not a multiple of kPerChunk.
      for (size_t i = 0; i < kPerChunk && done < messages; ++i, ++done, ++t) {
        for (size_t j = 0; j < kPayload; j += 8) {
          const uint64_t r = rng();
          std::memcpy(payload.data() + j, &r, 8);
        }
        // The MCAP message fields come first (channel, sequence, log time, publish time), followed
        // by the ROS1 body.
        Bytes m;
        m.num<uint16_t>(1);
        m.num<uint32_t>(static_cast<uint32_t>(t));
        m.num<uint64_t>(t);
        m.num<uint64_t>(t);
        m.num<uint32_t>(static_cast<uint32_t>(t));  // header.seq
        // A ROS1 time is two 32-bit numbers, seconds and nanoseconds, so the zero on the next line
        // is the second half of the stamp.
        m.num<uint32_t>(static_cast<uint32_t>(t));  // stamp
        m.num<uint32_t>(0);
        m.str("cam");
        m.str("jpeg");
        // The element count of the uint8[] field. The payload must remain the last thing in the
        // message, since the peer locates it from the record's end.
        m.num<uint32_t>(kPayload);
        m.raw(payload.data(), payload.size());
        records.record(0x05, m);
      }
      // ZSTD_compressBound gives the worst-case size, so incompressible input still fits; zn is
      // the length really used.
      std::vector<uint8_t> z(ZSTD_compressBound(records.b.size()));
      const size_t zn = ZSTD_compress(z.data(), z.size(), records.b.data(), records.b.size(), 1);
      if (ZSTD_isError(zn)) std::abort();
      Bytes chunk;
      chunk.num<uint64_t>(first);
      // t has already moved past the last message, so the chunk's end time is t - 1. A full first
      // chunk spans times 1 to 64.
      chunk.num<uint64_t>(t - 1);
      chunk.num<uint64_t>(records.b.size());
      // A zero checksum tells MCAP readers that none was computed.
      chunk.num<uint32_t>(0);
      chunk.str("zstd");
      chunk.num<uint64_t>(zn);
      // Must be taken before the compressed bytes are appended. The chunk fields so far come to 44
      // bytes (three 8-byte numbers, a 4-byte checksum, the 8-byte compression string and the
      // 8-byte length), so the block starts 53 bytes after the record does.
      const uint64_t records_at = at + 9 + chunk.b.size();
      chunk.raw(z.data(), zn);
      Bytes out;
      out.record(0x06, chunk);
      std::fwrite(out.b.data(), 1, out.b.size(), f);
      l.chunks.push_back({records_at, zn, records.b.size()});
      at += out.b.size();
    }
    Bytes tail;
    Bytes data_end;
    data_end.num<uint32_t>(0);
    tail.record(0x0F, data_end);
    Bytes footer;
    // Zero offsets in the footer mean the file has no summary section, so there is no index for a
    // reader to use.
    footer.num<uint64_t>(0);
    footer.num<uint64_t>(0);
    footer.num<uint32_t>(0);
    tail.record(0x02, footer);
    tail.raw(kMagic, sizeof kMagic);
    std::fwrite(tail.b.data(), 1, tail.b.size(), f);
    at += tail.b.size();
    std::fclose(f);
    l.bytes = at;
    std::printf("MCAP log: %llu bytes (%llu MiB of image payloads), %zu zstd chunks\n",
                static_cast<unsigned long long>(l.bytes), static_cast<unsigned long long>(log_mib()),
                l.chunks.size());
    return l;
  }();
  return log;
}

// Returns a path that does not exist yet; the callers create it. The counter gives every call its
// own name, even within one benchmark.
std::string fresh_dir(const char* what) {
  static int n = 0;
  const std::string d = bench_dir() + "/kelvora-mcap-bench-" + std::to_string(::getpid()) + "-" + what + "-" +
                        std::to_string(n++);
  fs::remove_all(d);
  return d;
}

void BM_Convert_Ours(benchmark::State& state) {
  // The log is generated on first use, before the loop, so writing it is not timed.
  const Log& log = image_log();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("store");
    fs::create_directories(dir);
    state.ResumeTiming();
    mcap::convert::ConvertOptions o{.mcap_path = log.path, .dataset_name = "drive"};
    auto store = FsConnector::open_root(dir);
    if (!store) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    // The lambda captures the options and the store by reference, which works because block_on
    // returns only once the conversion has a result. Opening the store and starting the runtime
    // both fall inside the timed part.
    Runtime runtime(4);
    auto r = runtime.block_on([&] { return mcap::convert::convert_file(std::move(o), std::move(*store)); });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  // Both sides report the log file's size per iteration, so their byte rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
  // process so far, not of the conversion alone.
  std::printf("peak RSS after the conversion: %ld MiB (log %llu MiB)\n", ru.ru_maxrss / 1024,
              static_cast<unsigned long long>(log.bytes >> 20));
}

void BM_Convert_Peer(benchmark::State& state) {
  const Log& log = image_log();
  const int in = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> z, records;
  // One context serves every chunk, which avoids setting up zstd state again each time.
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("peer");
    fs::create_directories(dir);
    state.ResumeTiming();
    for (const Chunk& c : log.chunks) {
      z.resize(c.size);
      if (::pread(in, z.data(), z.size(), static_cast<off_t>(c.offset)) != static_cast<ssize_t>(z.size())) std::abort();
      records.resize(c.uncompressed);
      // A zstd error code is a very large size_t, so the single comparison catches errors as well
      // as short output.
      if (ZSTD_decompressDCtx(dctx, records.data(), records.size(), z.data(), z.size()) != records.size()) std::abort();
      // Each message record's payload is its last kPayload bytes.
      for (size_t at = 0; at < records.size();) {
        // The record length sits right after the opcode byte.
        uint64_t len = 0;
        std::memcpy(&len, records.data() + at + 1, 8);
        // The record ends at at + 9 + len. In this log a message has 53 bytes ahead of its
        // payload, so len is 65,589 and the payload starts 62 bytes into the record.
        const uint8_t* p = records.data() + at + 9 + len - kPayload;
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, p, kPayload);
        uint8_t digest[32];
        blake3_hasher_finalize(&h, digest, sizeof digest);
        char name[65];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands at index 64, hence 65 bytes.
        for (int i = 0; i < 32; ++i) std::snprintf(name + 2 * i, 3, "%02x", digest[i]);
        const std::string path = dir + "/" + name;
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Each payload is flushed before the next one is handled, so the time includes one disk
        // sync per image.
        if (out < 0 || ::write(out, p, kPayload) != static_cast<ssize_t>(kPayload) || ::fdatasync(out) != 0) std::abort();
        ::close(out);
        at += 9 + len;
      }
    }
    // fdatasync covers a file's contents but not its name, so the directory is synced too, once
    // for all the files.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  ZSTD_freeDCtx(dctx);
  ::close(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}

// One uint8[] of 1 MiB.
std::vector<uint8_t> blob_message() {
  // A ROS1 variable-length array is a 32-bit count followed by the elements, here 4 + 1,048,576
  // bytes.
  std::vector<uint8_t> m(4 + (1u << 20));
  const uint32_t n = 1u << 20;
  std::memcpy(m.data(), &n, 4);
  std::mt19937 rng(3);
  for (size_t i = 4; i < m.size(); ++i) m[i] = static_cast<uint8_t>(rng());
  return m;
}

void BM_Ros1Blob_Ours(benchmark::State& state) {
  const std::vector<uint8_t> payload = blob_message();
  const std::string_view schema = "uint8[] data\n";
  // The schema is parsed once, ahead of the loop, so only decoding is timed.
  auto defs = mcap::ros1::parse_definitions("bench/Blob", ByteView(reinterpret_cast<const uint8_t*>(schema.data()), schema.size()));
  if (!defs) std::abort();
  for (auto _ : state) {
    auto v = mcap::ros1::decode_message(ByteView(payload.data(), payload.size()), *defs);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  // The four count bytes are included on both sides, which leaves the ratio untouched.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_Ros1Blob_Peer(benchmark::State& state) {
  const std::vector<uint8_t> payload = blob_message();
  for (auto _ : state) {
    // One allocation and one copy, no zero fill.
    std::vector<uint8_t> copy(payload.begin() + 4, payload.end());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

constexpr uint32_t kWidth = 640, kHeight = 480;

// A smooth gradient with some noise, like a camera frame.
std::vector<uint8_t> rgb8_frame() {
  std::vector<uint8_t> px(size_t{kWidth} * kHeight * 3);
  std::mt19937 rng(5);
  // Pixel x = 100, y = 50, channel 1 gives (100 + 50 * 2) / 4 = 50 plus noise of 0 to 7. Towards
  // the bottom right the sum passes 255 and the cast wraps it round.
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        px[(size_t{y} * kWidth + x) * 3 + c] = static_cast<uint8_t>((x + y * (c + 1)) / 4 + (rng() & 7));
  return px;
}

void BM_Rgb8_Ours(benchmark::State& state) {
  const std::vector<uint8_t> px = rgb8_frame();
  for (auto _ : state) {
    auto png = mcap::image_enc::reencode_raw_image(kWidth, kHeight, "rgb8", ByteView(px.data(), px.size()));
    // The result can be an error or can hold an empty value; either one means no PNG was made.
    if (!png || !*png) std::abort();
    benchmark::DoNotOptimize(png);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * px.size()));
}

// libpng calls this for each piece of output. The I/O pointer is the vector handed to
// png_set_write_fn, which must outlive the write struct.
void png_append(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
// Output goes to memory, so there is nothing to flush.
void png_no_flush(png_structp) {}

void BM_Rgb8_Peer(benchmark::State& state) {
  const std::vector<uint8_t> px = rgb8_frame();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers installed, libpng reports a failure by jumping back here, so this
    // must come before the calls that can fail.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, png_append, png_no_flush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The header must be set before this call, and the rows then follow from top to bottom, each
    // 640 * 3 = 1,920 bytes.
    png_write_info(png, info);
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, px.data() + size_t{y} * kWidth * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * px.size()));
}

// Rebuilds the path instead of asking image_log(), which would write a whole log just to delete it
// when the conversion benchmarks were not run. The error code absorbs a missing file.
void remove_log() {
  std::error_code ec;
  fs::remove(bench_dir() + "/kelvora-mcap-bench-" + std::to_string(::getpid()) + ".mcap", ec);
}
const int kCleanup = std::atexit(remove_log);

}  // namespace

// One iteration, as each pass handles the whole log. Wall time is used because the work spends
// much of its time on other threads and on the disk.
BENCHMARK(BM_Convert_Ours)
    ->Name("mcap_convert_zstd_images vs zstd + BLAKE3 + durable payload writes (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Convert_Peer)
    ->Name("mcap_convert_zstd_images vs zstd + BLAKE3 + durable payload writes (target >= 0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Ros1Blob_Ours)->Name("ros1_decode_uint8_1mib vs memcpy (target >= 0.8x)/kelvora");
BENCHMARK(BM_Ros1Blob_Peer)->Name("ros1_decode_uint8_1mib vs memcpy (target >= 0.8x)/peer");
BENCHMARK(BM_Rgb8_Ours)->Name("rgb8_png_640x480 vs libpng alone (target >= 0.67x)/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rgb8_Peer)->Name("rgb8_png_640x480 vs libpng alone (target >= 0.67x)/peer")->Unit(benchmark::kMicrosecond);
