#include "protocol/track/geometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/endian.h"
#include "core/panic.h"
#include "protocol/track/record_order.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace kelvora {

namespace {

std::unexpected<GeometryError> fail(std::string_view message) { return std::unexpected(GeometryError(message)); }

constexpr std::string_view kFamilyNames[GeometryFamily::kCount] = {"Point", "Splat", "Mesh"};
constexpr std::string_view kFamilyWords[GeometryFamily::kCount] = {"point", "splat", "mesh"};

CborValue T(std::string_view s) { return CborValue::text(std::string(s)); }
CborValue U(uint64_t v) { return CborValue::integer(v); }
CborValue H(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

// Canonical bytes of a record map, held to the object size limit.
Result<std::vector<uint8_t>, GeometryError> encode_object(const CborValue& value) {
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return fail("CBOR");
  if (bytes->size() > kGeometryObjectMaxBytes) return fail("metadata exceeds 1 MiB");
  return std::move(*bytes);
}

CborValue cell_value(const GeometryCell& c) {
  return CborValue::array({U(c.key), U(c.count), H(c.hash), U(c.offset), U(c.length)});
}

CborValue level_value(const MeshLevel& l) {
  return CborValue::array({U(l.error_grid), U(l.vertex_count), U(l.triangle_count), H(l.hash), U(l.byte_length)});
}

CborValue f64le_triple(const std::array<double, 3>& v) {
  std::vector<uint8_t> out(24);
  for (size_t i = 0; i < 3; ++i) store_le<uint64_t>(out.data() + 8 * i, std::bit_cast<uint64_t>(v[i]));
  return CborValue::bytes(std::move(out));
}

Result<uint64_t, GeometryError> read_uint(const CborValue& value) {
  const auto v = value.as_u64();
  if (!v) return fail("uint");
  return *v;
}

// An array of exactly `size` elements; another length fails as `what`.
Result<const CborValue::Array*, GeometryError> read_tuple(const CborValue& value, size_t size, std::string_view what) {
  const CborValue::Array* t = value.as_array();
  if (t == nullptr) return fail("array");
  if (t->size() != size) return fail(what);
  return t;
}

template <class T, class F>
Result<std::vector<T>, GeometryError> read_list(const CborValue& value, F read_one) {
  const CborValue::Array* list = value.as_array();
  if (list == nullptr) return fail("array");
  std::vector<T> out;
  out.reserve(list->size());
  for (const CborValue& element : *list) out.push_back(KV_TRY(read_one(element)));
  return out;
}

bool cell_keys_increase(const std::vector<GeometryCell>& cells) {
  for (size_t i = 1; i < cells.size(); ++i) {
    if (cells[i].key <= cells[i - 1].key) return false;
  }
  return true;
}

// The cell rules of an inline index: a key of the depth, at least one record,
// and a length of exactly count whole records within the cell limit, ending
// within a u64. The product is checked for overflow: a wrapped count × width
// would let a cell declare vastly more records than its bytes hold.
bool cell_ok(const GeometryCell& c, uint32_t depth, uint64_t width) {
  if (!geometry::valid_cell_key(c.key, depth) || c.count == 0 || c.length > kGeometryCellMaxBytes) return false;
  uint64_t expected = 0;
  if (__builtin_mul_overflow(c.count, width, &expected) || expected != c.length) return false;
  uint64_t end = 0;
  return !__builtin_add_overflow(c.offset, c.length, &end);
}

bool level_ok(const MeshLevel& l) {
  if (l.vertex_count == 0 || l.triangle_count == 0) return false;
  // Both terms are below 2^36, so the u64 sum is exact.
  const uint64_t expected = 6 * uint64_t{l.vertex_count} + 12 * uint64_t{l.triangle_count};
  return l.byte_length == expected && l.byte_length <= kMeshLevelMaxBytes;
}

bool coordinates_ok(const MeshDescriptor& d) {
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(d.origin[i]) || !std::isfinite(d.step[i]) || !(d.step[i] > 0.0)) return false;
    if (!std::isfinite(d.origin[i] + d.step[i] * 65535.0)) return false;
  }
  return !d.units.empty() && d.units.size() <= 256 && d.depth <= kGeometryMaxDepth;
}

// Spreads the 16 bits of v to bits 0, 3, 6, ..., 45.
constexpr uint64_t spread3(uint64_t v) {
  v &= 0xffff;
  v = (v | (v << 16)) & 0x00ff0000ff0000ffull;
  v = (v | (v << 8)) & 0x100f00f00f00f00full;
  v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
  v = (v | (v << 2)) & 0x1249249249249249ull;
  return v;
}

constexpr uint64_t reverse64(uint64_t v) {
  v = std::byteswap(v);
  v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  return v;
}

// The record key from a little-endian word whose low 48 bits are x, y and z:
// reversing the whole word turns each coordinate around in place (x to bits
// 48-63, y to 32-47, z to 16-31), and bit k of a reversed coordinate goes to
// key bit 3k + 2 for x, 3k + 1 for y and 3k for z.
constexpr uint64_t key_from_word(uint64_t v) {
  const uint64_t r = reverse64(v);
  return (spread3(r >> 48) << 2) | (spread3(r >> 32) << 1) | spread3(r >> 16);
}

inline uint64_t key_of(const uint8_t* p) {
  return key_from_word(load_le<uint32_t>(p) | (uint64_t{load_le<uint16_t>(p + 4)} << 32));
}

// Records are checked and copied in blocks of this many, small enough to stay
// in the first-level cache between the check and the copy.
constexpr size_t kBlock = 256;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_GEOMETRY_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KV_GEOMETRY_CLONES
#endif

// Keys of `m` words at once. The loop is all shifts and masks on u64 lanes,
// so it is built for the vector units the machine has, chosen at load time.
KV_GEOMETRY_CLONES
void keys_from_words(const uint64_t* words, size_t m, uint64_t* keys) {
  for (size_t i = 0; i < m; ++i) keys[i] = key_from_word(words[i]);
}

// The key is a permutation of the word's low 48 bits, so it is the OR of
// what each of the six low bytes contributes on its own: one table of 256
// contributions per byte (12 KiB, kept in the first-level cache).
struct ByteKeys {
  std::array<std::array<uint64_t, 256>, 6> part{};
  constexpr ByteKeys() {
    for (size_t j = 0; j < 6; ++j) {
      for (uint64_t b = 0; b < 256; ++b) part[j][b] = key_from_word(b << (8 * j));
    }
  }
};
constexpr ByteKeys kByteKeys;

// Keys of `m` records of `width` (at least 8) bytes by table look-ups.
void keys_by_table(const uint8_t* p, size_t m, size_t width, uint64_t* keys) {
  const auto& t = kByteKeys.part;
  for (size_t i = 0; i < m; ++i, p += width) {
    keys[i] = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]] | t[4][p[4]] | t[5][p[5]];
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Keys with one bit deposit per coordinate: after the reversal, the bits of
// each coordinate go to every third key bit.
__attribute__((target("bmi2"))) void keys_by_pdep(const uint8_t* p, size_t m, size_t width, uint64_t* keys) {
  constexpr uint64_t kEveryThird = 0x0000249249249249ull;  // bits 0, 3, ..., 45
  for (size_t i = 0; i < m; ++i, p += width) {
    const uint64_t r = reverse64(load_le<uint64_t>(p));
    keys[i] =
        _pdep_u64(r >> 48, kEveryThird << 2) | _pdep_u64(r >> 32, kEveryThird << 1) | _pdep_u64(r >> 16, kEveryThird);
  }
}

bool have_bmi2() {
  static const bool have = __builtin_cpu_supports("bmi2");
  return have;
}

// Bit deposit is microcoded, tens of cycles, on AMD before family 19h; the
// table is faster there.
bool have_fast_pdep() {
  static const bool fast = [] {
    if (!have_bmi2()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
    if (!amd) return true;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    unsigned family = (eax >> 8) & 0xf;
    if (family == 0xf) family += (eax >> 20) & 0xff;
    return family >= 0x19;
  }();
  return fast;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_GEOMETRY_GFNI 1

// Point keys eight at a time with byte routing and bit matrices. Key byte j
// holds key bits 8j..8j+7; bit p of the key is bit 15 - p/3 of z, y or x (p
// mod 3 = 0, 1, 2), so bytes 0-2 draw on the high coordinate bytes and 3-5 on
// the low ones, with the same bit pattern for j and j + 3. The key bytes are
// built grouped by pattern, one 64-bit word per key byte over the eight
// records, so that each word takes one bit matrix: for each coordinate, a
// byte permutation puts its source byte under every key byte and one GF(2)
// affine step (a matrix per word) moves its bits into place; the three
// results are ORed and a last permutation turns the words into the eight keys.
namespace gfni {

// The matrix row of output bit t is byte 7 - t; it selects input bit b.
constexpr uint64_t key_matrix(int pattern, int coordinate) {
  uint64_t a = 0;
  for (int t = 0; t < 8; ++t) {
    const int p = 8 * pattern + t;
    if (p % 3 != coordinate) continue;
    a |= uint64_t{1} << ((15 - p / 3) % 8) << (8 * (7 - t));
  }
  return a;
}

// Word w < 6 holds key byte j = w / 2 + 3 (w % 2), of pattern w / 2.
constexpr int key_byte_of_word(int w) { return w / 2 + 3 * (w % 2); }

// Byte routes from 128 bytes (eight records of 10 bytes and what follows):
// byte q of word w takes byte 10q + the coordinate's high (key byte below 3)
// or low byte; words 6 and 7 are left empty. `keys` takes byte j of key q
// from its word, for j < 6.
struct Routes {
  alignas(64) uint8_t idx[3][64];
  alignas(64) uint8_t keys[64];
  constexpr Routes() : idx{}, keys{} {
    for (int c = 0; c < 3; ++c) {
      // Key bit code c is z, y, x for 0, 1, 2: records hold x, y, z.
      const int low = 2 * (2 - c);
      for (int w = 0; w < 6; ++w) {
        for (int q = 0; q < 8; ++q)
          idx[c][8 * w + q] = static_cast<uint8_t>(10 * q + (key_byte_of_word(w) < 3 ? low + 1 : low));
      }
    }
    for (int q = 0; q < 8; ++q) {
      for (int j = 0; j < 6; ++j) keys[8 * q + j] = static_cast<uint8_t>(8 * (2 * (j % 3) + j / 3) + q);
    }
  }
};
constexpr Routes kRoutes;

}  // namespace gfni

#define KV_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

// The routes and matrices in registers; keys() gives the keys of the eight
// records at q.
struct GfniKeys {
  __m512i route[3];
  __m512i matrix[3];
  __m512i to_keys;

  KV_GFNI_TARGET GfniKeys() {
    for (int c = 0; c < 3; ++c) {
      route[c] = _mm512_load_si512(gfni::kRoutes.idx[c]);
      const auto m = [c](int pattern) { return static_cast<long long>(gfni::key_matrix(pattern, c)); };
      matrix[c] = _mm512_set_epi64(0, 0, m(2), m(2), m(1), m(1), m(0), m(0));
    }
    to_keys = _mm512_load_si512(gfni::kRoutes.keys);
  }

  KV_GFNI_TARGET __m512i keys(const uint8_t* q) const {
    const __m512i lo = _mm512_loadu_si512(q);
    const __m512i hi = _mm512_maskz_loadu_epi8(0xffff, q + 64);
    __m512i part[3];
    for (int c = 0; c < 3; ++c) {
      part[c] = _mm512_gf2p8affine_epi64_epi8(_mm512_permutex2var_epi8(lo, route[c], hi), matrix[c], 0);
    }
    const __m512i grouped = _mm512_ternarylogic_epi64(part[0], part[1], part[2], 0xfe);
    return _mm512_maskz_permutexvar_epi8(0x3f3f3f3f3f3f3f3full, to_keys, grouped);
  }
};

KV_GFNI_TARGET void point_keys_gfni(const uint8_t* p, size_t m, uint64_t* keys) {
  const GfniKeys gfni;
  size_t i = 0;
  for (; i + 8 <= m; i += 8) _mm512_storeu_si512(keys + i, gfni.keys(p + 10 * i));
  for (; i < m; ++i) keys[i] = key_of(p + 10 * i);
}

// Whether the keys of the `m` point records at p all have `bits` under
// `mask` and rise strictly, the first above `before` when `after_before`.
// The keys stay in registers: each is compared with the one after it, which
// the group of eight after it hands on. The walk goes from the end, as the
// records were last read from the front: what is still in cache comes first.
KV_GFNI_TARGET bool point_keys_rise_gfni(const uint8_t* p, size_t m, uint64_t mask, uint64_t bits, uint64_t before,
                                         bool after_before) {
  const size_t groups = m / 8;
  bool fine = !after_before || m == 0 || key_of(p) > before;
  // The records past the last whole group.
  uint64_t next = 0;
  bool has_next = false;
  for (size_t i = m; i-- > 8 * groups;) {
    const uint64_t k = key_of(p + 10 * i);
    fine &= (k & mask) == bits && (!has_next || k < next);
    next = k;
    has_next = true;
  }
  const GfniKeys gfni;
  const __m512i mask_v = _mm512_set1_epi64(static_cast<long long>(mask));
  const __m512i bits_v = _mm512_set1_epi64(static_cast<long long>(bits));
  __m512i following = _mm512_set1_epi64(static_cast<long long>(next));
  // The last record has nothing after it.
  __mmask8 ordered = has_next ? 0xff : 0x7f;
  __mmask8 bad = 0;
  for (size_t g = groups; g-- > 0;) {
    const __m512i k = gfni.keys(p + 80 * g);
    const __m512i after = _mm512_maskz_alignr_epi64(0xff, following, k, 1);
    bad |= _mm512_mask_cmpge_epu64_mask(ordered, k, after) |
           _mm512_cmpneq_epu64_mask(_mm512_and_si512(k, mask_v), bits_v);
    ordered = 0xff;
    following = k;
  }
  return fine && bad == 0;
}

bool have_gfni_keys() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
  return have;
}
#endif

// Keys of `m` records of `width` (at least 8) bytes.
void keys_of_block(const uint8_t* p, size_t m, size_t width, uint64_t* keys) {
#ifdef KV_GEOMETRY_GFNI
  if (width == 10 && have_gfni_keys()) {
    point_keys_gfni(p, m, keys);
    return;
  }
#endif
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_fast_pdep()) {
    keys_by_pdep(p, m, width, keys);
    return;
  }
#endif
  keys_by_table(p, m, width, keys);
}

constexpr size_t kStreamBytes = size_t{4} << 20;

#if defined(__x86_64__) && defined(__GNUC__)
// The streaming copy in whole 64-byte lines, for machines with 512-bit stores.
// Copies the first k (below 64) bytes with a masked store.
__attribute__((target("avx512f,avx512bw"))) inline void partial_copy_512(uint8_t* d, const uint8_t* s, size_t k) {
  const __mmask64 mask = (__mmask64{1} << k) - 1;
  _mm512_mask_storeu_epi8(d, mask, _mm512_maskz_loadu_epi8(mask, s));
}

// Partial lines at either end go through masked stores.
__attribute__((target("avx512f,avx512bw"))) void stream_copy_512(uint8_t* dst, const uint8_t* src, size_t n) {
  const size_t head = std::min(n, (64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64);
  partial_copy_512(dst, src, head);
  size_t i = head;
  for (; i + 64 <= n; i += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i), _mm512_loadu_si512(src + i));
  partial_copy_512(dst + i, src + i, n - i);
}

bool have_avx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}
#endif

// Copies n bytes, with stores that bypass the cache when `stream` is set and
// the machine has them; stream_fence() orders such stores before returning.
inline void copy_out(uint8_t* dst, const uint8_t* src, size_t n, bool stream) {
#if defined(__SSE2__)
  if (stream) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (have_avx512()) {
      stream_copy_512(dst, src, n);
      return;
    }
#endif
    size_t i = 0;
    // Head up to a 16-byte boundary of the destination, then whole lanes.
    const size_t head = std::min(n, (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16);
    std::memcpy(dst, src, head);
    for (i = head; i + 16 <= n; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    }
    std::memcpy(dst + i, src + i, n - i);
    return;
  }
#endif
  (void)stream;
  if (n != 0) std::memcpy(dst, src, n);
}

inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

inline float f32_at(const uint8_t* p) { return std::bit_cast<float>(load_le<uint32_t>(p)); }

// Whether a 46-byte splat record passes every value check; branch-free, so a
// block of records is checked without a jump per record.
inline bool splat_ok(const uint8_t* p) {
  bool ok = true;
  for (size_t i = 0; i < 6; ++i) ok &= (load_le<uint32_t>(p + 6 + 4 * i) & 0x7f800000u) != 0x7f800000u;
  for (size_t i = 6; i < 10; ++i) {
    const float c = f32_at(p + 6 + 4 * i);
    ok &= (c >= 0.0f) & (c <= 1.0f);
  }
  const double xx = f32_at(p + 6), xy = f32_at(p + 10), xz = f32_at(p + 14);
  const double yy = f32_at(p + 18), yz = f32_at(p + 22), zz = f32_at(p + 26);
  const double minor2 = xx * yy - xy * xy;
  const double det = xx * (yy * zz - yz * yz) - xy * (xy * zz - xz * yz) + xz * (xy * yz - xz * yy);
  return ok & (xx > 0.0) & (minor2 > 0.0) & (det > 0.0);
}

// Whether `m` (at most kBlock) splat records in a row all pass. The values
// are first laid out one array per field, so the checks run on whole vector
// lanes; the loop is built like keys_from_words.
KV_GEOMETRY_CLONES
bool splat_fields_ok(const float (*v)[kBlock], size_t m) {
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  unsigned bad = 0;
  for (size_t i = 0; i < m; ++i) {
    unsigned fault = 0;
    for (size_t c = 0; c < 6; ++c) fault |= !(std::fabs(v[c][i]) <= kFloatMax);
    for (size_t c = 6; c < 10; ++c) fault |= !((v[c][i] >= 0.0f) & (v[c][i] <= 1.0f));
    const double xx = v[0][i], xy = v[1][i], xz = v[2][i], yy = v[3][i], yz = v[4][i], zz = v[5][i];
    const double minor2 = xx * yy - xy * xy;
    const double det = xx * (yy * zz - yz * yz) - xy * (xy * zz - xz * yz) + xz * (xy * yz - xz * yy);
    bad |= fault | !(xx > 0.0) | !(minor2 > 0.0) | !(det > 0.0);
  }
  return bad == 0;
}

bool splats_ok(const uint8_t* p, size_t m) {
  float v[10][kBlock];
  for (size_t i = 0; i < m; ++i) {
    for (size_t c = 0; c < 10; ++c) v[c][i] = f32_at(p + i * 46 + 6 + 4 * c);
  }
  return splat_fields_ok(v, m);
}

// The value checks of one 46-byte splat record; empty when it passes.
inline std::string_view splat_fault(const uint8_t* p) {
  if (splat_ok(p)) return {};
  for (size_t i = 0; i < 10; ++i) {
    const float v = f32_at(p + 6 + 4 * i);
    if (!std::isfinite(v) || (i >= 6 && !(v >= 0.0f && v <= 1.0f))) return "splat finite/RGBA";
  }
  return "splat covariance";
}

Result<void, GeometryError> check_width(ByteView records, GeometryFamily family) {
  if (family == GeometryFamily::Mesh) return fail("mesh has no cell prefix");
  if (records.size() % family.record_width() != 0) return fail("record width");
  return {};
}

// The value checks of `m` (at most kBlock) records of `width` bytes at
// `block`, and their keys into `keys`.
Result<void, GeometryError> check_block(const uint8_t* block, size_t m, size_t width, bool splats, uint64_t* keys) {
  if (splats && !splats_ok(block, m)) {
    size_t i = 0;
    while (splat_ok(block + i * width)) ++i;
    return fail(splat_fault(block + i * width));
  }
  keys_of_block(block, m, width, keys);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and their debug texts

Result<GeometryFamily, GeometryError> GeometryFamily::from_text(std::string_view text) {
  for (size_t i = 0; i < kCount; ++i) {
    if (text == kFamilyWords[i]) return GeometryFamily(static_cast<Value>(i));
  }
  return fail("family");
}

std::string_view GeometryFamily::as_wire_str() const { return kFamilyWords[static_cast<size_t>(value_)]; }

void GeometryFamily::fmt_debug(Formatter& f) const { f.write(kFamilyNames[static_cast<size_t>(value_)]); }

void GeometryTrack::fmt_debug(Formatter& f) const {
  f.debug_struct("GeometryTrack")
      .field("timeline", timeline)
      .field("modality", modality)
      .field("coverage", std::pair{t_min, t_max})
      .field("items", items)
      .finish();
}

// ---------------------------------------------------------------------------
// Encoders

Result<std::vector<uint8_t>, GeometryError> MeshDescriptor::to_canonical_cbor() const {
  if (!coordinates_ok(*this)) return fail("coordinate declaration");
  CborValue index_value;
  switch (form()) {
    case GeometryIndexForm::Cells: {
      const auto& cells = std::get<0>(index);
      if (family == GeometryFamily::Mesh || cells.size() > kGeometryMaxFanout) return fail("inline cells");
      if (!cell_keys_increase(cells)) return fail("cell ordering");
      for (const auto& c : cells) {
        if (!cell_ok(c, depth, family.record_width())) return fail("cell extent/count/key");
      }
      CborValue::Array list;
      list.reserve(cells.size());
      for (const auto& c : cells) list.push_back(cell_value(c));
      index_value = CborValue::map({{T("form"), T("cells-v1")}, {T("cells"), CborValue::array(std::move(list))}});
      break;
    }
    case GeometryIndexForm::PagedCells:
      if (family == GeometryFamily::Mesh) return fail("mesh has no cell prefix");
      index_value = CborValue::map({{T("form"), T("paged-cells-v1")}, {T("root"), H(std::get<1>(index))}});
      break;
    case GeometryIndexForm::MeshLevels: {
      const auto& levels = std::get<2>(index);
      if (family != GeometryFamily::Mesh || depth != 0 || levels.empty() || levels.size() > kGeometryMaxFanout) {
        return fail("mesh levels");
      }
      for (size_t i = 1; i < levels.size(); ++i) {
        if (levels[i].error_grid > levels[i - 1].error_grid) return fail("mesh levels");
      }
      for (const auto& l : levels) {
        if (!level_ok(l)) return fail("mesh size/count");
      }
      CborValue::Array list;
      list.reserve(levels.size());
      for (const auto& l : levels) list.push_back(level_value(l));
      index_value = CborValue::map({{T("form"), T("mesh-lods-v1")}, {T("levels"), CborValue::array(std::move(list))}});
      break;
    }
  }
  return encode_object(CborValue::map({
      {T("v"), U(1)},
      {T("family"), T(family.as_wire_str())},
      {T("origin_f64le"), f64le_triple(origin)},
      {T("step_f64le"), f64le_triple(step)},
      {T("units"), T(units)},
      {T("depth"), U(depth)},
      {T("index"), std::move(index_value)},
  }));
}

Result<std::vector<uint8_t>, GeometryError> CellBranchPage::to_canonical_cbor() const {
  if (const auto* children = std::get_if<0>(&content)) {
    if (children->empty() || children->size() > kGeometryMaxFanout) return fail("branch ranges");
    for (size_t i = 0; i < children->size(); ++i) {
      const CellChild& c = (*children)[i];
      if (c.lo > c.hi || (i > 0 && c.lo <= (*children)[i - 1].hi)) return fail("branch ranges");
    }
    CborValue::Array list;
    list.reserve(children->size());
    for (const auto& c : *children) list.push_back(CborValue::array({U(c.lo), U(c.hi), H(c.hash)}));
    return encode_object(
        CborValue::map({{T("form"), T("branch-v1")}, {T("children"), CborValue::array(std::move(list))}}));
  }
  const auto& cells = std::get<1>(content);
  if (!cell_keys_increase(cells)) return fail("cell ordering");
  if (cells.empty() || cells.size() > kGeometryMaxFanout) return fail("leaf fanout");
  CborValue::Array list;
  list.reserve(cells.size());
  for (const auto& c : cells) list.push_back(cell_value(c));
  return encode_object(CborValue::map({{T("form"), T("leaf-v1")}, {T("cells"), CborValue::array(std::move(list))}}));
}

// ---------------------------------------------------------------------------
// Field readers

Result<Multihash, GeometryError> GeometryIndex::read_hash_field(const CborValue& value) {
  const std::vector<uint8_t>* bytes = value.as_bytes();
  if (bytes == nullptr) return fail("hash");
  auto h = Multihash::from_bytes(*bytes);
  if (!h) return fail("hash");
  return *h;
}

Result<MeshLevel, GeometryError> GeometryIndex::read_mesh_level(const CborValue& value) {
  const CborValue::Array* t = KV_TRY(read_tuple(value, 5, "mesh tuple"));
  const uint64_t error_grid = KV_TRY(read_uint((*t)[0]));
  const uint64_t vertices = KV_TRY(read_uint((*t)[1]));
  if (vertices > UINT32_MAX) return fail("vertices");
  const uint64_t triangles = KV_TRY(read_uint((*t)[2]));
  if (triangles > UINT32_MAX) return fail("triangles");
  const Multihash hash = KV_TRY(read_hash_field((*t)[3]));
  const uint64_t byte_length = KV_TRY(read_uint((*t)[4]));
  return MeshLevel{error_grid, static_cast<uint32_t>(vertices), static_cast<uint32_t>(triangles), hash, byte_length};
}

Result<std::vector<MeshLevel>, GeometryError> GeometryIndex::read_mesh_levels(const CborValue& value) {
  return read_list<MeshLevel>(value, read_mesh_level);
}

Result<std::vector<CellChild>, GeometryError> CellBranchPage::read_child(const CborValue& value) {
  return read_list<CellChild>(value, [](const CborValue& element) -> Result<CellChild, GeometryError> {
    const CborValue::Array* t = KV_TRY(read_tuple(element, 3, "child tuple"));
    const uint64_t lo = KV_TRY(read_uint((*t)[0]));
    const uint64_t hi = KV_TRY(read_uint((*t)[1]));
    return CellChild{lo, hi, KV_TRY(GeometryIndex::read_hash_field((*t)[2]))};
  });
}

Result<GeometryCell, GeometryError> CellBranchPage::read_cell(const CborValue& value) {
  const CborValue::Array* t = KV_TRY(read_tuple(value, 5, "cell tuple"));
  const uint64_t key = KV_TRY(read_uint((*t)[0]));
  const uint64_t count = KV_TRY(read_uint((*t)[1]));
  const Multihash hash = KV_TRY(GeometryIndex::read_hash_field((*t)[2]));
  const uint64_t offset = KV_TRY(read_uint((*t)[3]));
  const uint64_t length = KV_TRY(read_uint((*t)[4]));
  return GeometryCell{key, count, hash, offset, length};
}

Result<std::vector<GeometryCell>, GeometryError> CellBranchPage::read_cells(const CborValue& value) {
  return read_list<GeometryCell>(value, read_cell);
}

// ---------------------------------------------------------------------------
// Decoders of stored index and page objects

namespace {

// A text value ("text").
Result<std::string, GeometryError> read_text(const CborValue& value) {
  const std::string* text = value.as_text();
  if (text == nullptr) return fail("text");
  return *text;
}

// The value of `name` among `entries`, or null.
const CborValue* entry_value(std::span<const cbor::TextMapEntry> entries, std::string_view name) {
  for (const cbor::TextMapEntry& e : entries) {
    if (e.key == name) return e.value;
  }
  return nullptr;
}

constexpr std::string_view kIndexForms[3] = {"cells-v1", "paged-cells-v1", "mesh-lods-v1"};
constexpr std::string_view kIndexContent[3] = {"cells", "root", "levels"};

// The "index" map: its form, then exactly the form's two keys and content.
Result<MeshDescriptor::Index, GeometryError> read_index_form(const CborValue& value) {
  auto entries = cbor::into_text_map(value);
  if (!entries) return fail("index");
  const CborValue* form_value = entry_value(*entries, "form");
  if (form_value == nullptr) return fail("index form");
  const std::string form = KV_TRY(read_text(*form_value));
  const auto* known = std::ranges::find(kIndexForms, form);
  if (known == std::end(kIndexForms)) return fail("unknown geometry index");
  const size_t which = static_cast<size_t>(known - std::begin(kIndexForms));
  const auto fields = KV_TRY(cbor::expect_closed_keys(value, {"form", kIndexContent[which]}));
  const CborValue& content = *fields[1].value;
  switch (which) {
    case 0: return MeshDescriptor::Index(std::in_place_index<0>, KV_TRY(CellBranchPage::read_cells(content)));
    case 1: return MeshDescriptor::Index(std::in_place_index<1>, KV_TRY(GeometryIndex::read_hash_field(content)));
    default: return MeshDescriptor::Index(std::in_place_index<2>, KV_TRY(GeometryIndex::read_mesh_levels(content)));
  }
}

}  // namespace

Result<MeshDescriptor, GeometryError> GeometryIndex::decode_descriptor(ByteView bytes) {
  if (bytes.size() > kGeometryObjectMaxBytes) return fail("metadata exceeds 1 MiB");
  auto root = cbor::from_canonical_slice(bytes);
  if (!root) return fail("canonical CBOR");
  const auto fields =
      KV_TRY(cbor::expect_closed_keys(*root, {"v", "family", "origin_f64le", "step_f64le", "units", "depth", "index"}));
  if (KV_TRY(read_uint(*fields[0].value)) != 1) return fail("version");
  MeshDescriptor d;
  d.index = KV_TRY(read_index_form(*fields[6].value));
  d.family = KV_TRY(GeometryFamily::from_text(KV_TRY(read_text(*fields[1].value))));
  d.origin = KV_TRY(geometry::read_f64le_triple(*fields[2].value));
  d.step = KV_TRY(geometry::read_f64le_triple(*fields[3].value));
  d.units = KV_TRY(read_text(*fields[4].value));
  const uint64_t depth = KV_TRY(read_uint(*fields[5].value));
  if (depth > 255) return fail("depth");
  d.depth = static_cast<uint8_t>(depth);
  const std::vector<uint8_t> encoded = KV_TRY(d.to_canonical_cbor());
  if (!std::ranges::equal(encoded, bytes)) return fail("canonical geometry");
  return d;
}

Result<void, GeometryError> GeometryIndex::check_cell_list(const MeshDescriptor& descriptor,
                                                           std::span<const GeometryCell> cells) {
  for (size_t i = 1; i < cells.size(); ++i) {
    if (cells[i].key <= cells[i - 1].key) return fail("cell order");
  }
  if (cells.empty()) return {};
  if (descriptor.depth > kGeometryMaxDepth) return fail("cell extent/count/key");
  for (const GeometryCell& c : cells) {
    if (!geometry::valid_cell_key(c.key, descriptor.depth) || c.count == 0 || c.length > kGeometryCellMaxBytes) {
      return fail("cell extent/count/key");
    }
    if (descriptor.family == GeometryFamily::Mesh) return fail("mesh has no cell prefix");
    if (!cell_ok(c, descriptor.depth, descriptor.family.record_width())) return fail("cell extent/count/key");
  }
  // Extents grouped by payload; within one payload none may overlap.
  std::unordered_map<Multihash, std::vector<std::pair<uint64_t, uint64_t>>> extents;
  for (const GeometryCell& c : cells) extents[c.hash].emplace_back(c.offset, c.offset + c.length);
  for (auto& [payload, list] : extents) {
    std::ranges::sort(list);
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].first < list[i - 1].second) return fail("overlapping packed cells");
    }
  }
  return {};
}

Result<CellBranchPage, GeometryError> CellBranchPage::decode(ByteView bytes) {
  if (bytes.size() > kGeometryObjectMaxBytes) return fail("metadata exceeds 1 MiB");
  auto root = cbor::from_canonical_slice(bytes);
  if (!root) return fail("canonical CBOR");
  auto entries = cbor::into_text_map(*root);
  if (!entries) return fail("page map");
  const CborValue* form_value = entry_value(*entries, "form");
  if (form_value == nullptr) return fail("page form");
  const std::string form = KV_TRY(read_text(*form_value));
  CellBranchPage page;
  if (form == "branch-v1") {
    const auto fields = KV_TRY(cbor::expect_closed_keys(*root, {"form", "children"}));
    page.content = Content(std::in_place_index<0>, KV_TRY(read_child(*fields[1].value)));
  } else if (form == "leaf-v1") {
    const auto fields = KV_TRY(cbor::expect_closed_keys(*root, {"form", "cells"}));
    page.content = Content(std::in_place_index<1>, KV_TRY(read_cells(*fields[1].value)));
  } else {
    return fail("unknown page form");
  }
  const std::vector<uint8_t> encoded = KV_TRY(page.to_canonical_cbor());
  if (!std::ranges::equal(encoded, bytes)) return fail("noncanonical page");
  return page;
}

std::pair<uint64_t, uint64_t> CellBranchPage::bounds() const {
  if (const auto* children = std::get_if<0>(&content)) return {children->front().lo, children->back().hi};
  const auto& cells = std::get<1>(content);
  return {cells.front().key, cells.back().key};
}

namespace cbor {

Result<std::vector<TextMapEntry>, GeometryError> expect_closed_keys(const CborValue& value,
                                                                    std::initializer_list<std::string_view> names) {
  auto entries = into_text_map(value);
  if (!entries) return fail("CLOSED map");
  if (entries->size() != names.size()) return fail("CLOSED keys");
  std::vector<TextMapEntry> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    const TextMapEntry* found = nullptr;
    for (const auto& e : *entries) {
      if (e.key == name) found = &e;
    }
    if (found == nullptr) return fail("CLOSED keys");
    out.push_back(*found);
  }
  return out;
}

}  // namespace cbor

// ---------------------------------------------------------------------------
// Records

namespace geometry::detail {

bool record_keys_by(KeyMethod method, const uint8_t* records, size_t m, size_t width, uint64_t* keys) {
  switch (method) {
    case KeyMethod::Shifts:
      for (size_t i = 0; i < m; i += kBlock) {
        const size_t n = std::min(kBlock, m - i);
        uint64_t words[kBlock];
        for (size_t j = 0; j < n; ++j) words[j] = load_le<uint64_t>(records + (i + j) * width);
        keys_from_words(words, n, keys + i);
      }
      return true;
    case KeyMethod::Table: keys_by_table(records, m, width, keys); return true;
    case KeyMethod::Pdep:
#if defined(__x86_64__) && defined(__GNUC__)
      if (!have_bmi2()) return false;
      keys_by_pdep(records, m, width, keys);
      return true;
#else
      return false;
#endif
  }
  return false;
}

}  // namespace geometry::detail

namespace geometry {

uint64_t morton_code(uint16_t x, uint16_t y, uint16_t z) { return spread3(x) | (spread3(y) << 1) | (spread3(z) << 2); }

uint64_t reverse_key_bits(uint64_t key48) { return reverse64(key48) >> 16; }

std::optional<bool> points_in_cell_rising(ByteView points, uint64_t mask, uint64_t bits,
                                          std::optional<uint64_t> before) {
#ifdef KV_GEOMETRY_GFNI
  if (points.size() % 10 != 0) panic("points_in_cell_rising: whole point records expected");
  if (!have_gfni_keys()) return std::nullopt;
  return point_keys_rise_gfni(points.data(), points.size() / 10, mask, bits, before.value_or(0), before.has_value());
#else
  (void)points, (void)mask, (void)bits, (void)before;
  return std::nullopt;
#endif
}

uint64_t record_key(uint16_t x, uint16_t y, uint16_t z) {
  return key_from_word(uint64_t{x} | (uint64_t{y} << 16) | (uint64_t{z} << 32));
}

Result<CheckedRecord, GeometryError> check_record(ByteView record, GeometryFamily family) {
  if (family == GeometryFamily::Mesh) return fail("mesh has no cell prefix");
  if (record.size() != family.record_width()) return fail("record width");
  if (family == GeometryFamily::Splat) {
    if (const std::string_view fault = splat_fault(record.data()); !fault.empty()) return fail(fault);
  }
  return CheckedRecord{key_of(record.data()), std::vector<uint8_t>(record.begin(), record.end())};
}

Result<void, GeometryError> check_records_into(ByteView records, GeometryFamily family, CheckedRecords& out) {
  if (auto width_ok = check_width(records, family); !width_ok) {
    out.keys.clear();
    out.bytes.clear();
    return width_ok;
  }
  const size_t width = family.record_width();
  const size_t n = records.size() / width;
  // Sized, not cleared: buffers reused at the same size are not zeroed again.
  out.keys.resize(n);
  out.bytes.resize(records.size());
  // Past the cache sizes the copies bypass the cache, as a large memcpy does.
  const bool stream = records.size() >= kStreamBytes;
  const bool splats = family == GeometryFamily::Splat;
  for (size_t first = 0; first < n; first += kBlock) {
    const size_t m = std::min(kBlock, n - first);
    const uint8_t* block = records.data() + first * width;
    // The copy first: its wide loads bring the block in for the checks.
    copy_out(out.bytes.data() + first * width, block, m * width, stream);
    uint64_t keys[kBlock];
    if (auto checked = check_block(block, m, width, splats, keys); !checked) {
      out.keys.clear();
      out.bytes.clear();
      return checked;
    }
    copy_out(reinterpret_cast<uint8_t*>(out.keys.data() + first), reinterpret_cast<const uint8_t*>(keys),
             m * sizeof(uint64_t), stream);
  }
  if (stream) stream_fence();
  return {};
}

Result<void, GeometryError> check_record_keys(ByteView records, GeometryFamily family, std::span<uint64_t> keys) {
  KV_TRY(check_width(records, family));
  const size_t width = family.record_width();
  const size_t n = records.size() / width;
  if (keys.size() < n) panic("check_record_keys: no room for the keys");
  const bool splats = family == GeometryFamily::Splat;
  for (size_t first = 0; first < n; first += kBlock) {
    KV_TRY(check_block(records.data() + first * width, std::min(kBlock, n - first), width, splats, keys.data() + first));
  }
  return {};
}

Result<CheckedRecords, GeometryError> check_records(ByteView records, GeometryFamily family) {
  CheckedRecords out;
  KV_TRY(check_records_into(records, family, out));
  return out;
}

Result<std::array<double, 3>, GeometryError> read_f64le_triple(const CborValue& value) {
  const std::vector<uint8_t>* bytes = value.as_bytes();
  if (bytes == nullptr || bytes->size() != 24) return fail("f64le triple");
  std::array<double, 3> out;
  for (size_t i = 0; i < 3; ++i) {
    out[i] = std::bit_cast<double>(load_le<uint64_t>(bytes->data() + 8 * i));
    if (!std::isfinite(out[i])) return fail("finite coordinates");
  }
  return out;
}

Result<std::vector<uint8_t>, GeometryError> check_track_type(const Multihash& timeline, std::string_view modality,
                                                             std::pair<uint64_t, uint64_t> coverage,
                                                             const std::vector<GeometryTrackItem>& items,
                                                             TrackKind track_kind, ObjectKind object_kind) {
  if (track_kind != TrackKind::Event || object_kind != ObjectKind::GeometryItem) return fail("geometry Track type");
  if (!modality.starts_with(kGeometryModalityPrefix)) return fail("geometry modality");
  KV_TRY(GeometryFamily::from_text(modality.substr(kGeometryModalityPrefix.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    const GeometryTrackItem& item = items[i];
    if (item.anchor == UINT64_MAX || item.index_length == 0 || item.index_length > kGeometryObjectMaxBytes ||
        (i > 0 && item.anchor <= items[i - 1].anchor)) {
      return fail("outer Item index");
    }
  }
  const std::pair<uint64_t, uint64_t> expected =
      items.empty() ? std::pair<uint64_t, uint64_t>{0, 1} : std::pair{items.front().anchor, items.back().anchor + 1};
  if (coverage != expected) return fail("Track coverage");

  CborValue::Array list;
  list.reserve(items.size());
  for (const auto& item : items)
    list.push_back(CborValue::array({U(item.anchor), H(item.index), U(item.index_length)}));
  return encode_object(CborValue::map({
      {T("timeline"), H(timeline)},
      {T("modality"), T(modality)},
      {T("coverage"), CborValue::array({U(coverage.first), U(coverage.second)})},
      {T("items"), CborValue::array(std::move(list))},
  }));
}

}  // namespace geometry

// ---------------------------------------------------------------------------
// The geometry Track decoder

namespace {

// Steps after the hash: size, canonical form, shape, the writer's own checks
// and a byte-exact re-encoding.
Result<GeometryTrack, GeometryError> decode_track_fields(const ResolvedTrackEntry& entry, ByteView bytes) {
  if (bytes.size() > kGeometryObjectMaxBytes) return fail("metadata exceeds 1 MiB");
  auto root = cbor::from_canonical_slice(bytes);
  if (!root) return fail("canonical CBOR");
  const auto fields = KV_TRY(cbor::expect_closed_keys(*root, {"timeline", "modality", "coverage", "items"}));
  const CborValue& timeline_v = *fields[0].value;
  const CborValue& modality_v = *fields[1].value;
  const CborValue& coverage_v = *fields[2].value;
  const CborValue& items_v = *fields[3].value;

  const CborValue::Array* coverage = KV_TRY(read_tuple(coverage_v, 2, "coverage"));
  const CborValue::Array* items = items_v.as_array();
  if (items == nullptr) return fail("array");
  std::vector<GeometryTrackItem> decoded;
  decoded.reserve(items->size());
  for (const CborValue& element : *items) {
    const CborValue::Array* t = KV_TRY(read_tuple(element, 3, "outer tuple"));
    const uint64_t anchor = KV_TRY(read_uint((*t)[0]));
    const Multihash index = KV_TRY(GeometryIndex::read_hash_field((*t)[1]));
    const uint64_t length = KV_TRY(read_uint((*t)[2]));
    decoded.push_back(GeometryTrackItem{anchor, index, length});
  }
  const Multihash timeline = KV_TRY(GeometryIndex::read_hash_field(timeline_v));
  const std::string* modality = modality_v.as_text();
  if (modality == nullptr) return fail("text");
  const uint64_t t_min = KV_TRY(read_uint((*coverage)[0]));
  const uint64_t t_max = KV_TRY(read_uint((*coverage)[1]));

  const auto encoded = KV_TRY(
      geometry::check_track_type(timeline, *modality, {t_min, t_max}, decoded, entry.track_kind, entry.object_kind));
  if (!std::ranges::equal(encoded, bytes)) return fail("canonical Track");
  return GeometryTrack{timeline, *modality, t_min, t_max, std::move(decoded)};
}

}  // namespace

namespace track {

Result<GeometryTrack, TrackResolutionError> decode_geometry_prehashed(const ResolvedTrackEntry& entry, ByteView bytes) {
  auto decoded = decode_track_fields(entry, bytes);
  if (!decoded) return std::unexpected(TrackResolutionError::track(decoded.error().display()));
  KV_TRY(check_entry(entry, decoded->timeline, decoded->modality, {decoded->t_min, decoded->t_max}));
  return std::move(*decoded);
}

Result<GeometryTrack, TrackResolutionError> decode_geometry(const ResolvedTrackEntry& entry, ByteView bytes) {
  KV_TRY(verify_address(entry.address, bytes));
  return decode_geometry_prehashed(entry, bytes);
}

}  // namespace track
}  // namespace kelvora
