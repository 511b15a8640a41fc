/*
 * Checks three building blocks: byte slices that share storage, fixed-width integer reads and
 * writes in both byte orders, and error propagation through KV_TRY. In the Result tests check and
 * twice both call parse, so a negative input fails there and its error surfaces in the caller,
 * converted where the caller's error type differs. The move-count test works on two counters that
 * the tracked errors reach through pointers, so the counters must outlive those errors.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/panic.h"
#include "core/result.h"

namespace kelvora {
namespace bytes_test {

TEST(Bytes, SlicesShareStorage) {
  Bytes b(std::vector<uint8_t>{1, 2, 3, 4, 5});
  Bytes s = b.slice(1, 4);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.data(), b.data() + 1);
  EXPECT_TRUE(s.shares_storage_with(b));
  Bytes ss = s.slice(1, 3);
  // Offsets count from the slice, not from the storage: s starts at b's byte 1, so 1 to 3 within s
  // are b's bytes 2 and 3, holding 3 and 4.
  EXPECT_EQ(ss.to_vec(), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(b.slice(2, 2).size(), 0u);
  // An end past the size (6 of 5) and a start after the end both panic instead of being clamped.
  EXPECT_THROW((void)b.slice(3, 6), Panic);
  EXPECT_THROW((void)b.slice(4, 3), Panic);
  EXPECT_EQ(Bytes::copy_from(std::string_view("\x02\x03\x04")), s);
  EXPECT_LT(Bytes::copy_from(std::string_view("ab")), Bytes::copy_from(std::string_view("abc")));
}

TEST(Endian, ReadersAndWriters) {
  std::vector<uint8_t> out;
  put_le<uint32_t>(out, 0x01020304);
  put_be<uint16_t>(out, 0x0506);
  put_le<int64_t>(out, -2);
  // The -2 is 64-bit two's complement with its low byte first, so 0xfe leads and seven 0xff
  // follow.
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 3, 2, 1, 5, 6, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  ByteReader r(out);
  EXPECT_EQ(r.read_le<uint32_t>(), 0x01020304u);
  EXPECT_EQ(r.read_be<uint16_t>(), 0x0506);
  EXPECT_EQ(r.read_le<int64_t>(), -2);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read_le<uint8_t>(), std::nullopt);
  ByteReader short_reader(ByteView(out).first(3));
  EXPECT_EQ(short_reader.read_le<uint32_t>(), std::nullopt);
  // A failed read consumes nothing, so the three bytes are still there for a narrower read.
  EXPECT_EQ(short_reader.position(), 0u);
  EXPECT_FALSE(short_reader.take(4).has_value());
}

struct SmallError {
  int code;
};
struct BigError {
  // The added 100 makes the conversion visible: parse fails with -5 and twice reports 95.
  BigError(SmallError e) : code(e.code + 100) {}  // NOLINT
  int code;
};

Result<int, SmallError> parse(int v) {
  if (v < 0) return std::unexpected(SmallError{v});
  return v * 2;
}

Result<int, BigError> twice(int v) {
  int a = KV_TRY(parse(v));
  int b = KV_TRY(parse(a));
  return b;
}

Result<void, SmallError> check(int v) {
  KV_TRY(parse(v));
  return {};
}

TEST(Result, TryPropagatesAndConverts) {
  EXPECT_EQ(twice(3).value(), 12);
  auto e = twice(-5);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, 95);
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(-1).error().code, -1);
}

// An error that counts the moves and copies made of it.
struct TrackedError {
  std::string text;
  int* moves;
  int* copies;
  TrackedError(std::string t, int* m, int* c) : text(std::move(t)), moves(m), copies(c) {}
  TrackedError(TrackedError&& o) noexcept : text(std::move(o.text)), moves(o.moves), copies(o.copies) { ++*moves; }
  TrackedError(const TrackedError& o) : text(o.text), moves(o.moves), copies(o.copies) { ++*copies; }
  // Without assignment an error can only travel by construction, so the two counting constructors
  // see each transfer.
  TrackedError& operator=(TrackedError&&) = delete;
  TrackedError& operator=(const TrackedError&) = delete;
};
struct WrappedTracked {
  // The first move fills the parameter e and the second fills inner, hence the 2 expected for the
  // converted case.
  explicit WrappedTracked(TrackedError e) : inner(std::move(e)) {}
  TrackedError inner;
};

// The error travels from the failing Result into the caller's by one move
// (two when it is converted, through the converting constructor's
// parameter); a Result named by an lvalue is copied and keeps its error.
TEST(Result, TryMovesTheErrorOnceAndCopiesLvalues) {
  const std::string text(64, 'x');  // beyond any small-string buffer
  int moves = 0;
  int copies = 0;
  // Built in place: the counts below are KV_TRY's alone.
  const auto fail = [&]() -> Result<int, TrackedError> {
    return Result<int, TrackedError>(std::unexpect, text, &moves, &copies);
  };

  struct Case {
    const char* name;
    std::function<std::string()> run;
    int moves;
    int copies;
  };
  Result<int, TrackedError> held(std::unexpect, text, &moves, &copies);
  const std::vector<Case> cases = {
      {"same error type",
       [&] {
         auto r = [&]() -> Result<std::string, TrackedError> { return std::to_string(KV_TRY(fail())); }();
         return r.error().text;
       },
       1, 0},
      {"void result",
       [&] {
         auto r = [&]() -> Result<void, TrackedError> {
           KV_TRY(fail());
           return {};
         }();
         return r.error().text;
       },
       1, 0},
      {"converted error type",
       [&] {
         auto r = [&]() -> Result<int, WrappedTracked> { return KV_TRY(fail()); }();
         return r.error().inner.text;
       },
       2, 0},
      {"lvalue result",
       [&] {
         // The error is copied out of held, then that copy is moved into the returned Result: one
         // copy, one move.
         auto r = [&]() -> Result<int, TrackedError> { return KV_TRY(held); }();
         EXPECT_EQ(held.error().text, text);
         return r.error().text;
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int moves_before = moves;
    const int copies_before = copies;
    EXPECT_EQ(c.run(), text);
    // The counters keep growing across cases, so only the difference belongs to this run.
    EXPECT_EQ(moves - moves_before, c.moves);
    EXPECT_EQ(copies - copies_before, c.copies);
  }
}

}  // namespace bytes_test
}  // namespace kelvora
