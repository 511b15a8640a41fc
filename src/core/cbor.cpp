#include "core/cbor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/cbor_float.h"
#include "core/cbor_wire.h"
#include "core/debug.h"
#include "core/endian.h"
#include "core/panic.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// CborValue

std::string_view CborValue::type_name(Type t) {
  switch (t) {
    case Type::Integer: return "integer";
    case Type::Bytes: return "byte string";
    case Type::Float: return "float";
    case Type::Text: return "text string";
    case Type::Bool: return "boolean";
    case Type::Null: return "null";
    case Type::Tag: return "tag";
    case Type::Array: return "array";
    case Type::Map: return "map";
  }
  return "unknown";
}

std::optional<__int128> CborValue::as_integer() const {
  if (const __int128* v = std::get_if<__int128>(&v_)) return *v;
  return std::nullopt;
}

std::optional<uint64_t> CborValue::as_u64() const {
  const __int128* v = std::get_if<__int128>(&v_);
  if (v == nullptr || *v < 0 || *v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> CborValue::as_i64() const {
  const __int128* v = std::get_if<__int128>(&v_);
  if (v == nullptr || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*v);
}

std::optional<double> CborValue::as_float() const {
  if (const double* v = std::get_if<double>(&v_)) return *v;
  return std::nullopt;
}

std::optional<bool> CborValue::as_bool() const {
  if (const bool* v = std::get_if<bool>(&v_)) return *v;
  return std::nullopt;
}

const CborValue* CborValue::find(std::string_view key) const {
  const Map* m = as_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    const std::string* s = k.as_text();
    if (s != nullptr && *s == key) return &v;
  }
  return nullptr;
}

void CborValue::fmt_debug(Formatter& f) const {
  switch (type()) {
    case Type::Integer: f.debug_tuple("Integer").field(std::get<__int128>(v_)).finish(); break;
    case Type::Bytes: f.debug_tuple("Bytes").field(std::get<std::vector<uint8_t>>(v_)).finish(); break;
    case Type::Float: f.debug_tuple("Float").field(std::get<double>(v_)).finish(); break;
    case Type::Text: f.debug_tuple("Text").field(std::get<std::string>(v_)).finish(); break;
    case Type::Bool: f.debug_tuple("Bool").field(std::get<bool>(v_)).finish(); break;
    case Type::Null: f.write("Null"); break;
    case Type::Tag: {
      const Tagged& t = std::get<Tagged>(v_);
      f.debug_tuple("Tag").field(t.number).field(*t.value).finish();
      break;
    }
    case Type::Array: f.debug_tuple("Array").field(std::get<Array>(v_)).finish(); break;
    case Type::Map: f.debug_tuple("Map").field(std::get<Map>(v_)).finish(); break;
  }
}

void CborValue::Pair::fmt_debug(Formatter& f) const { f.debug_tuple("").field(first).field(second).finish(); }

// ---------------------------------------------------------------------------
// CanonicalCborError

namespace {
constexpr std::string_view kFloatForbiddenText =
    "Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 §3.1)";
constexpr std::string_view kNonStringMapKeyText =
    "Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 §3.1)";
constexpr std::string_view kNonDeterministicText = "CBOR encoding is non-deterministic (round-trip failed)";
}  // namespace

CanonicalCborError CanonicalCborError::encode_error(std::string text) {
  return CanonicalCborError(EncodeError{std::move(text)});
}
CanonicalCborError CanonicalCborError::decode_error(std::string text) {
  return CanonicalCborError(DecodeError{std::move(text)});
}
KELVORA_ERROR_FAMILY_DEFAULTS(CanonicalCborError)

const std::string& CanonicalCborError::text() const {
  static const std::string kNone;
  if (const auto* e = get<EncodeError>()) return e->text;
  if (const auto* e = get<DecodeError>()) return e->text;
  return kNone;
}

std::string CanonicalCborError::display() const {
  switch (kind()) {
    case Kind::EncodeError: return "CBOR encode failed: " + text();
    case Kind::DecodeError: return "CBOR decode failed: " + text();
    case Kind::FloatForbidden: return std::string(kFloatForbiddenText);
    case Kind::NonStringMapKey: return std::string(kNonStringMapKeyText);
    case Kind::NonDeterministic: return std::string(kNonDeterministicText);
  }
  return {};
}

namespace cbor {

Result<void, std::string> LengthCounter::add(uint64_t n) {
  uint64_t sum;
  if (__builtin_add_overflow(count_, n, &sum)) return std::unexpected(std::string(kOverflow));
  count_ = sum;
  return {};
}

namespace {

using Kind = CanonicalCborError::Kind;
using Map = CborValue::Map;

// ---------------------------------------------------------------------------
// Writing

// Appends to a byte vector; never fails. Writes into the vector's spare room
// (sized ahead in steps, so small writes are plain stores) and trims the
// vector to the written length when done.
class VecSink {
 public:
  explicit VecSink(std::vector<uint8_t>& out) : out_(out), len_(out.size()) {}
  ~VecSink() { out_.resize(len_); }
  VecSink(const VecSink&) = delete;
  VecSink& operator=(const VecSink&) = delete;

  void put(const uint8_t* p, size_t n) {
    if (out_.size() - len_ < n) grow(n);
    if (n != 0) std::memcpy(out_.data() + len_, p, n);
    len_ += n;
  }
  void put_byte(uint8_t b) {
    if (out_.size() == len_) grow(1);
    out_[len_++] = b;
  }
  void put_head(uint8_t major, uint64_t arg) {
    if (out_.size() - len_ >= 9) {
      len_ += encode_head(out_.data() + len_, major, arg);
      return;
    }
    // Near the end of the room: never grow for more than the head takes, so
    // a buffer reserved at the exact length is not reallocated.
    uint8_t buf[9];
    put(buf, encode_head(buf, major, arg));
  }
  size_t size() const { return len_; }

 private:
  // Makes room for n more bytes: within the current capacity by at most a
  // step more than needed (the added bytes are zero-filled), beyond it by
  // doubling.
  void grow(size_t n) {
    constexpr size_t kStep = 4096;
    const size_t need = len_ + n;
    size_t target = std::max(need, std::min(out_.capacity(), len_ + kStep));
    if (target > out_.capacity()) target = std::max(need, 2 * out_.capacity());
    out_.resize(target);
  }

  std::vector<uint8_t>& out_;
  size_t len_;
};

// Counts bytes; the first counter failure sticks.
class CountSink {
 public:
  void put(const uint8_t*, size_t n) { add(n); }
  void put_byte(uint8_t) { add(1); }
  void put_head(uint8_t major, uint64_t arg) {
    uint8_t buf[9];
    add(encode_head(buf, major, arg));
  }
  const std::optional<std::string>& failure() const { return failure_; }
  uint64_t count() const { return counter_.count(); }

 private:
  void add(size_t n) {
    if (failure_) return;
    if (auto r = counter_.add(n); !r) failure_ = std::move(r.error());
  }
  LengthCounter counter_;
  std::optional<std::string> failure_;
};

template <class Sink>
void write_head(Sink& s, uint8_t major, uint64_t arg) {
  s.put_head(major, arg);
}

template <class Sink>
void write_integer(Sink& s, __int128 n) {
  constexpr unsigned __int128 kU64Max = std::numeric_limits<uint64_t>::max();
  const bool negative = n < 0;
  // Magnitude as CBOR stores it: n, or -1 - n for negative numbers.
  const unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(n + 1)) : static_cast<unsigned __int128>(n);
  if (m <= kU64Max) {
    write_head(s, negative ? 1 : 0, static_cast<uint64_t>(m));
    return;
  }
  // Bignum: tag 2 or 3, then the big-endian magnitude without leading zeros.
  uint8_t be[16];
  for (int i = 0; i < 16; ++i) be[i] = static_cast<uint8_t>(m >> (8 * (15 - i)));
  size_t skip = 0;
  while (be[skip] == 0) ++skip;
  s.put_byte(negative ? 0xc3 : 0xc2);
  write_head(s, 2, 16 - skip);
  s.put(be + skip, 16 - skip);
}

// Floats (only reachable through encode_value) take the shortest of half,
// single and double precision that holds the value exactly.
template <class Sink>
void write_float(Sink& s, double d) {
  uint8_t buf[9];
  if (auto h = double_to_half(d)) {
    buf[0] = 0xf9;
    store_be<uint16_t>(buf + 1, *h);
    s.put(buf, 3);
  } else if (auto f = double_to_single(d)) {
    buf[0] = 0xfa;
    store_be<uint32_t>(buf + 1, *f);
    s.put(buf, 5);
  } else {
    buf[0] = 0xfb;
    store_be<uint64_t>(buf + 1, std::bit_cast<uint64_t>(d));
    s.put(buf, 9);
  }
}

// Writes a value that is not a tag, array or map.
template <class Sink>
void write_scalar(Sink& s, const CborValue& v) {
  switch (v.type()) {
    case CborValue::Type::Integer: write_integer(s, *v.as_integer()); break;
    case CborValue::Type::Bytes: {
      const auto& b = *v.as_bytes();
      write_head(s, 2, b.size());
      s.put(b.data(), b.size());
      break;
    }
    case CborValue::Type::Float: write_float(s, *v.as_float()); break;
    case CborValue::Type::Text: {
      const auto& t = *v.as_text();
      write_head(s, 3, t.size());
      s.put(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      break;
    }
    case CborValue::Type::Bool: s.put_byte(*v.as_bool() ? 0xf5 : 0xf4); break;
    case CborValue::Type::Null: s.put_byte(0xf6); break;
    case CborValue::Type::Tag:
    case CborValue::Type::Array:
    case CborValue::Type::Map: panic("write_scalar on a container");
  }
}

// Nesting levels an item opens as the reader counts them: one for an array,
// map or tag, and one for the bignum tag of an integer outside 64 bits.
size_t levels_of(const CborValue& v) {
  switch (v.type()) {
    case CborValue::Type::Tag:
    case CborValue::Type::Array:
    case CborValue::Type::Map: return 1;
    case CborValue::Type::Integer: {
      const __int128 n = *v.as_integer();
      constexpr __int128 kU64Max = std::numeric_limits<uint64_t>::max();
      return n > kU64Max || n < -1 - kU64Max ? 1 : 0;
    }
    default: return 0;
  }
}

// A container being written: `next` counts the children handed out (a map
// hands out 2n: key, value, key, ...).
struct OpenItem {
  const CborValue* v;
  size_t next;
  size_t first_key;  // CanonicalWriter: the map's entries in the key scratch
};

// The next child of an open tag, array or map in memory order; null when
// all have been handed out.
const CborValue* next_plain_child(OpenItem& f) {
  switch (f.v->type()) {
    case CborValue::Type::Tag: return f.next++ == 0 ? f.v->as_tag()->value.get() : nullptr;
    case CborValue::Type::Array: {
      const auto& a = *f.v->as_array();
      return f.next < a.size() ? &a[f.next++] : nullptr;
    }
    default: {
      const auto& m = *f.v->as_map();
      if (f.next >= 2 * m.size()) return nullptr;
      const size_t i = f.next++;
      return i % 2 == 0 ? &m[i / 2].first : &m[i / 2].second;
    }
  }
}

// Writes the tree as it is, with an explicit stack. False (with part of the
// tree written) when it nests deeper than the reader accepts.
template <class Sink>
bool write_plain(Sink& s, const CborValue& root) {
  std::vector<OpenItem> stack;
  const CborValue* v = &root;
  for (;;) {
    if (stack.size() + levels_of(*v) > kMaxNesting) return false;
    switch (v->type()) {
      case CborValue::Type::Tag:
        write_head(s, 6, v->as_tag()->number);
        stack.push_back({v, 0, 0});
        break;
      case CborValue::Type::Array:
        write_head(s, 4, v->as_array()->size());
        if (!v->as_array()->empty()) stack.push_back({v, 0, 0});
        break;
      case CborValue::Type::Map:
        write_head(s, 5, v->as_map()->size());
        if (!v->as_map()->empty()) stack.push_back({v, 0, 0});
        break;
      default: write_scalar(s, *v);
    }
    v = nullptr;
    while (!stack.empty() && (v = next_plain_child(stack.back())) == nullptr) stack.pop_back();
    if (v == nullptr) return true;
  }
}

// ---------------------------------------------------------------------------
// Key ordering

// Encoded keys of the maps being sorted, kept as a stack: a nested map's keys
// go above its parent's and are released when the nested map is done.
class KeyScratch {
 public:
  struct Entry {
    // First 16 bytes of the encoded key, big-endian, zero-padded: comparing
    // these decides most pairs without touching the key bytes.
    uint64_t head0;
    uint64_t head1;
    size_t offset;  // of the encoded key in the scratch bytes
    size_t len;
    size_t index;  // of the pair in its map
  };

  // Encodes the keys of m (two or more pairs) and sorts their entries; returns
  // the position of the first one. Release with release(first).
  size_t sort_keys(const Map& m) {
    const size_t first = entries_.size();
    entries_.reserve(first + m.size());
    {
      VecSink sink(bytes_);
      for (size_t i = 0; i < m.size(); ++i) {
        const size_t off = sink.size();
        // Key depth was checked with the tree.
        (void)write_plain(sink, m[i].first);
        entries_.push_back({0, 0, off, sink.size() - off, i});
      }
    }
    // Sixteen zero bytes after the last key let every head load read 16 bytes.
    bytes_.resize(bytes_.size() + 16);
    const uint8_t* base = bytes_.data();
    for (size_t i = first; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      const uint8_t* k = base + e.offset;
      // Bytes past the key (a following key, or the padding) are masked off.
      e.head0 = load_be<uint64_t>(k);
      e.head1 = load_be<uint64_t>(k + 8);
      if (e.len < 8) e.head0 &= ~uint64_t{0} << (8 * (8 - e.len));
      if (e.len <= 8) {
        e.head1 = 0;
      } else if (e.len < 16) {
        e.head1 &= ~uint64_t{0} << (8 * (16 - e.len));
      }
    }
    // Common prefix bytewise as unsigned; on a tie the shorter one first.
    // Zero padding keeps the head comparison consistent with that order: a
    // shorter key never compares above a longer one with the same prefix.
    auto less = [base](const Entry& a, const Entry& b) {
      if (a.head0 != b.head0) return a.head0 < b.head0;
      if (a.head1 != b.head1) return a.head1 < b.head1;
      const size_t common = std::min(a.len, b.len);
      if (common > 16) {
        const int c = std::memcmp(base + a.offset + 16, base + b.offset + 16, common - 16);
        if (c != 0) return c < 0;
      }
      return a.len < b.len;
    };
    Entry* lo = entries_.data() + first;
    Entry* hi = entries_.data() + entries_.size();
    if (std::is_sorted(lo, hi, less)) return first;
    if (hi - lo <= kInsertionSortMax) {
      insertion_sort(lo, hi, less);
      return first;
    }
    // Large maps: a stable radix sort on the 16-byte heads (comparison sorts
    // lose most of their time to mispredicted branches on shuffled keys),
    // then runs of equal heads are ordered by the rest of their bytes.
    radix_sort_heads(lo, hi);
    for (Entry* run = lo; run != hi;) {
      Entry* end = run + 1;
      while (end != hi && end->head0 == run->head0 && end->head1 == run->head1) ++end;
      if (end - run <= kInsertionSortMax) {
        insertion_sort(run, end, less);
      } else {
        // Equal keys keep their map order: ties go by pair index.
        std::sort(run, end, [&less](const Entry& a, const Entry& b) {
          if (less(a, b)) return true;
          if (less(b, a)) return false;
          return a.index < b.index;
        });
      }
      run = end;
    }
    return first;
  }

  Entry entry(size_t pos) const { return entries_[pos]; }
  const uint8_t* key_bytes(const Entry& e) const { return bytes_.data() + e.offset; }

  void release(size_t first) {
    bytes_.resize(entries_[first].offset);
    entries_.resize(first);
  }

 private:
  static constexpr ptrdiff_t kInsertionSortMax = 16;

  template <class Less>
  static void insertion_sort(Entry* lo, Entry* hi, Less less) {
    for (Entry* it = lo + 1; it < hi; ++it) {
      const Entry e = *it;
      Entry* j = it;
      while (j != lo && less(e, *(j - 1))) {
        *j = *(j - 1);
        --j;
      }
      *j = e;
    }
  }

  // Byte b (0 = most significant) of an entry's 16-byte head.
  static size_t digit(const Entry& e, int b) {
    const uint64_t word = b < 8 ? e.head0 : e.head1;
    return static_cast<size_t>((word >> (56 - 8 * (b & 7))) & 0xff);
  }

  // Stable LSD radix sort by (head0, head1); skips byte positions where all
  // keys agree.
  void radix_sort_heads(Entry* lo, Entry* hi) {
    const size_t n = static_cast<size_t>(hi - lo);
    counts_.assign(16 * 256, 0);
    for (const Entry* e = lo; e != hi; ++e) {
      for (int b = 0; b < 16; ++b) ++counts_[static_cast<size_t>(b) * 256 + digit(*e, b)];
    }
    tmp_.resize(n);
    Entry* src = lo;
    Entry* dst = tmp_.data();
    for (int b = 15; b >= 0; --b) {
      size_t* c = counts_.data() + static_cast<size_t>(b) * 256;
      if (c[digit(src[0], b)] == n) continue;
      size_t sum = 0;
      for (size_t d = 0; d < 256; ++d) {
        const size_t k = c[d];
        c[d] = sum;
        sum += k;
      }
      for (size_t i = 0; i < n; ++i) dst[c[digit(src[i], b)]++] = src[i];
      std::swap(src, dst);
    }
    if (src != lo) std::copy(src, src + n, lo);
  }

  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::vector<Entry> tmp_;
  std::vector<size_t> counts_;
};

// Writes the canonical form of a checked tree straight from the input: map
// pairs are visited in key order, nothing is copied. The tree is walked with
// an explicit stack; its depth was bounded by the check.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::vector<uint8_t>& out) : sink_(out) {}

  void write(const CborValue& root) {
    const CborValue* v = &root;
    for (;;) {
      switch (v->type()) {
        case CborValue::Type::Tag:
          write_head(sink_, 6, v->as_tag()->number);
          stack_.push_back({v, 0, 0});
          break;
        case CborValue::Type::Array:
          write_head(sink_, 4, v->as_array()->size());
          if (!v->as_array()->empty()) stack_.push_back({v, 0, 0});
          break;
        case CborValue::Type::Map: {
          const auto& m = *v->as_map();
          write_head(sink_, 5, m.size());
          if (!m.empty()) stack_.push_back({v, 0, m.size() < 2 ? 0 : keys_.sort_keys(m)});
          break;
        }
        default: write_scalar(sink_, *v);
      }
      v = nullptr;
      while (!stack_.empty() && (v = next_child(stack_.back())) == nullptr) {
        const OpenItem& done = stack_.back();
        if (done.v->is_map() && done.v->as_map()->size() >= 2) keys_.release(done.first_key);
        stack_.pop_back();
      }
      if (v == nullptr) return;
    }
  }

 private:
  static constexpr size_t kPrefetchAhead = 8;

  // Writes the key of the next map pair itself and returns its value; the
  // other containers hand out their children in order.
  const CborValue* next_child(OpenItem& f) {
    if (!f.v->is_map()) return next_plain_child(f);
    const auto& m = *f.v->as_map();
    const size_t i = f.next;
    if (i >= m.size()) return nullptr;
    ++f.next;
    if (m.size() < 2) {
      write_scalar(sink_, m[i].first);
      return &m[i].second;
    }
    // Pairs are visited out of memory order: fetch ahead.
    if (i + kPrefetchAhead < m.size()) __builtin_prefetch(&m[keys_.entry(f.first_key + i + kPrefetchAhead).index]);
    // Entries are re-read each time: nested maps may grow the scratch.
    const KeyScratch::Entry e = keys_.entry(f.first_key + i);
    sink_.put(keys_.key_bytes(e), e.len);
    return &m[e.index].second;
  }

  VecSink sink_;
  KeyScratch keys_;
  std::vector<OpenItem> stack_;
};

// Recursion is bounded by the depth check callers run first.
CborValue canonical_copy(const CborValue& v, KeyScratch& keys) {
  switch (v.type()) {
    case CborValue::Type::Tag: {
      const auto* t = v.as_tag();
      return CborValue::tag(t->number, canonical_copy(*t->value, keys));
    }
    case CborValue::Type::Array: {
      const auto& a = *v.as_array();
      CborValue::Array out;
      out.reserve(a.size());
      for (const auto& e : a) out.push_back(canonical_copy(e, keys));
      return CborValue::array(std::move(out));
    }
    case CborValue::Type::Map: {
      const auto& m = *v.as_map();
      Map out;
      out.reserve(m.size());
      if (m.size() < 2) {
        for (const auto& [k, val] : m) out.emplace_back(k, canonical_copy(val, keys));
        return CborValue::map(std::move(out));
      }
      const size_t first = keys.sort_keys(m);
      for (size_t i = 0; i < m.size(); ++i) {
        const size_t index = keys.entry(first + i).index;
        out.emplace_back(m[index].first, canonical_copy(m[index].second, keys));
      }
      keys.release(first);
      return CborValue::map(std::move(out));
    }
    default: return v;
  }
}

// ---------------------------------------------------------------------------
// Tree check

static_assert(kMaxNesting == 256, "kNestingTooDeep names the reader's limit");

CanonicalCborError too_deep() { return CanonicalCborError::encode_error(std::string(kNestingTooDeep)); }

// The first problem in depth-first order: a float, a map key that is not a
// text string (tags are looked through, keys are not descended into), or
// nesting deeper than the reader accepts for a tree written `enclosing`
// levels down; when `depth_only`, just the nesting. Walks the
// tree with an explicit stack.
std::optional<CanonicalCborError> tree_problem(const CborValue& root, bool depth_only, size_t enclosing = 0) {
  if (enclosing > kMaxNesting) return too_deep();
  const size_t room = kMaxNesting - enclosing;
  std::vector<OpenItem> stack;
  const CborValue* v = &root;
  for (;;) {
    if (stack.size() + levels_of(*v) > room) return too_deep();
    switch (v->type()) {
      case CborValue::Type::Float:
        if (!depth_only) return CanonicalCborError::float_forbidden();
        break;
      case CborValue::Type::Tag: stack.push_back({v, 0, 0}); break;
      case CborValue::Type::Array:
        if (!v->as_array()->empty()) stack.push_back({v, 0, 0});
        break;
      case CborValue::Type::Map:
        if (!v->as_map()->empty()) stack.push_back({v, 0, 0});
        break;
      default: break;
    }
    v = nullptr;
    while (!stack.empty()) {
      OpenItem& f = stack.back();
      if (f.v->is_map() && !depth_only) {
        // Keys are checked, not descended into: a text key opens nothing.
        const auto& m = *f.v->as_map();
        if (f.next < m.size()) {
          if (!m[f.next].first.is_text()) return CanonicalCborError::non_string_map_key();
          v = &m[f.next++].second;
          break;
        }
      } else if ((v = next_plain_child(f)) != nullptr) {
        break;
      }
      stack.pop_back();
    }
    if (v == nullptr) return std::nullopt;
  }
}


}  // namespace

Result<void, CanonicalCborError> check_value_tree(const CborValue& value) { return check_value_tree(value, 0); }

Result<void, CanonicalCborError> check_value_tree(const CborValue& value, size_t enclosing) {
  if (auto p = tree_problem(value, false, enclosing)) return std::unexpected(std::move(*p));
  return {};
}

Result<CborValue, CanonicalCborError> canonicalize(const CborValue& value) {
  if (auto p = tree_problem(value, true)) return std::unexpected(std::move(*p));
  KeyScratch keys;
  return canonical_copy(value, keys);
}

Result<std::vector<uint8_t>, CanonicalCborError> to_canonical_vec(const CborValue& value) {
  KV_TRY(check_value_tree(value));
  std::vector<uint8_t> out;
  out.reserve(256);
  CanonicalWriter(out).write(value);
  return out;
}

Result<CanonicalLen, CanonicalCborError> canonical_len(const CborValue& value) {
  KV_TRY(check_value_tree(value));
  KeyScratch keys;
  CborValue sorted = canonical_copy(value, keys);
  CountSink counter;
  (void)write_plain(counter, sorted);
  if (counter.failure()) return std::unexpected(CanonicalCborError::encode_error(*counter.failure()));
  return CanonicalLen{std::move(sorted), counter.count()};
}

Result<void, CanonicalCborError> encode_value(std::vector<uint8_t>& out, const CborValue& value) {
  const size_t start = out.size();
  bool written;
  {
    VecSink sink(out);
    written = write_plain(sink, value);
  }
  if (!written) {
    out.resize(start);
    return std::unexpected(too_deep());
  }
  return {};
}

void append_head(std::vector<uint8_t>& out, uint8_t major, uint64_t arg) {
  uint8_t buf[9];
  out.insert(out.end(), buf, buf + encode_head(buf, major, arg));
}

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  append_head(out, 3, text.size());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(text.data()),
             reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

void append_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
  append_head(out, 2, size);
  out.insert(out.end(), data, data + size);
}

void append_int(std::vector<uint8_t>& out, int64_t value) {
  if (value >= 0) {
    append_head(out, 0, static_cast<uint64_t>(value));
  } else {
    // -1 - value, computed without overflow for INT64_MIN.
    append_head(out, 1, ~static_cast<uint64_t>(value));
  }
}

}  // namespace cbor
}  // namespace kelvora
