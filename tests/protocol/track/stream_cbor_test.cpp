/*
 * Runs StreamCborReader over byte sources that hand out their input in runs of a chosen size, and
 * checks the value or error text it gives and how far its position moved. Inputs start as hex or
 * built byte vectors, pass through a source into the reader, and come back as strings, so one
 * table can hold successes and refusals alike. The tests build up from single heads to typed
 * reads, then to skipping whole items, then to sources that fail or read from a file. The last
 * test rebuilds whole trees from the reader's operations and compares them with what
 * cbor::from_canonical_slice makes of the same bytes.
 */
#include "protocol/track/stream_cbor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace stream_cbor_test {

using E = TrackObjectError;
using test::from_hex;

// These are complete display() texts, compared exactly, so the wrapping prefixes are under test
// too. The float refusal has no "CBOR decode failed" layer and the non-string key has no "CBOR
// error" prefix.
const std::string kIndefinite =
    "CBOR error: CBOR decode failed: Kelvora CBOR forbids indefinite-length items (per spec/0002 \u00a73.1)";
const std::string kReserved = "CBOR error: CBOR decode failed: reserved CBOR additional info";
const std::string kFloat =
    "CBOR error: Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 \u00a73.1)";
const std::string kEnd = "CBOR error: CBOR decode failed: stream read failed: unexpected end of input";
const std::string kNonString = "Track Object map contains a non-string key";

// Drops the value on success, for results where only acceptance or the exact refusal matters.
template <class V>
std::string outcome(const Result<V, E>& r) {
  return r ? "ok" : r.error().display();
}

// Renders a head as major/argument: `d8 2a` has 6 in its top three bits and 24 below, which means
// a one-byte argument follows, so it prints as "6/42".
std::string head_text(const Result<CborHead, E>& r) {
  return r ? std::to_string(r->major) + "/" + std::to_string(r->arg) : r.error().display();
}

TEST(StreamCborReader, Heads) {
  struct Case {
    std::string hex;
    std::string result;
    // Bytes consumed, success or not.
    uint64_t consumed;
  };
  // The value 5 appears in four widths because the reader accepts heads that are longer than
  // needed. A refused float still consumes its whole encoding (3, 5 or 9 bytes), while reserved
  // and indefinite heads stop after the initial byte. A cut argument leaves only the initial byte
  // consumed, so `19 00` ends at position 1.
  const Case cases[] = {
      {"05", "0/5", 1},
      {"18 05", "0/5", 2},
      {"19 0005", "0/5", 3},
      {"1b 0000000000000005", "0/5", 9},
      {"1b ffffffffffffffff", "0/18446744073709551615", 9},
      {"20", "1/0", 1},
      {"38 ff", "1/255", 2},
      {"5a 00010000", "2/65536", 5},
      {"78 03", "3/3", 2},
      {"9b 8000000000000000", "4/9223372036854775808", 9},
      {"bb ffffffffffffffff", "5/18446744073709551615", 9},
      {"d8 2a", "6/42", 2},
      {"f4", "7/20", 1},
      {"f5", "7/21", 1},
      {"f6", "7/22", 1},
      {"f8 ff", "7/255", 2},
      {"1c", kReserved, 1},
      {"1d", kReserved, 1},
      {"1e 00", kReserved, 1},
      {"fc", kReserved, 1},
      {"1f", kIndefinite, 1},
      {"5f", kIndefinite, 1},
      {"7f", kIndefinite, 1},
      {"9f", kIndefinite, 1},
      {"bf", kIndefinite, 1},
      {"ff", kIndefinite, 1},
      {"f9 0000", kFloat, 3},
      {"fa 00000000", kFloat, 5},
      {"fb 0000000000000000", kFloat, 9},
      {"", kEnd, 0},
      {"19 00", kEnd, 1},
  };
  // Byte by byte, and in one run where every head but a cut one is read
  // without crossing runs.
  for (size_t chunk : {size_t{1}, SIZE_MAX}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.hex + " in runs of " + std::to_string(chunk));
      // Nine bytes is the longest head, one initial byte and eight of argument. The cut cases have
      // the same nine taken off again below, otherwise the zeros would complete the missing
      // argument.
      const auto bytes = from_hex(c.hex + " 00 0000000000000000");
      // Bytes past the case, so over-reading would show.
      const auto input = c.result == kEnd ? ByteView(bytes).first(bytes.size() - 9) : ByteView(bytes);
      MemorySource source(input, chunk);
      StreamCborReader reader(source);
      EXPECT_EQ(head_text(reader.read_head()), c.result);
      // Checked after failures as well, since the position on refusal is part of what the table
      // fixes.
      EXPECT_EQ(reader.position(), c.consumed);
    }
  }
}

TEST(StreamCborReader, TypedReads) {
  enum class Op { U64, Text, Multihash };
  // `58 21` announces a byte string of 33 bytes: the tag 0x1e and then 32 bytes of 0xaa from the
  // 64 hex digits.
  const std::string h33 = "5821 1e" + std::string(64, 'a');
  struct Case {
    std::string name;
    Op op;
    std::vector<uint8_t> bytes;
    std::string result;
  };
  // 0x79 announces text with a two-byte length, here 0x1000 = 4096. This is the longest text
  // read_text accepts; the next vector is one byte longer and must be refused.
  std::vector<uint8_t> text4096 = {0x79, 0x10, 0x00};
  text4096.resize(3 + 4096, 'a');
  std::vector<uint8_t> text4097 = {0x79, 0x10, 0x01};
  text4097.resize(3 + 4097, 'a');
  // A negative integer is reported as out of range and not as a wrong type, while over-long text
  // and invalid UTF-8 both come back as a wrong type. A float is refused with its own error even
  // though an integer was asked for.
  const Case cases[] = {
      {"u64 of 7", Op::U64, from_hex("07"), "7"},
      {"u64 of -1", Op::U64, from_hex("20"), "integer field out of range"},
      {"u64 of text", Op::U64, from_hex("61 61"), "Track Object field `label` had wrong CBOR type"},
      {"u64 of float", Op::U64, from_hex("fa 3f800000"), kFloat},
      {"text", Op::Text, from_hex("63 616263"), "abc"},
      {"text of 4096 bytes", Op::Text, text4096, std::string(4096, 'a')},
      {"text of 4097 bytes", Op::Text, text4097, "Track Object field `label` had wrong CBOR type"},
      {"text not UTF-8", Op::Text, from_hex("62 fffe"), "Track Object field `label` had wrong CBOR type"},
      {"text of bytes", Op::Text, from_hex("41 61"), "Track Object field `label` had wrong CBOR type"},
      {"text cut short", Op::Text, from_hex("63 6162"), kEnd},
      {"multihash", Op::Multihash, from_hex(h33), "ok"},
      {"multihash of 32 bytes", Op::Multihash, from_hex("5820" + std::string(64, '1')),
       "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display()},
      {"multihash tag 0x1f", Op::Multihash, from_hex("5821 1f" + std::string(64, 'a')),
       "invalid multihash in track entry: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"multihash of text", Op::Multihash, from_hex("61 61"), "Track Object field `label` had wrong CBOR type"},
  };
  // Runs of 7 force payloads to be joined across runs: the 35-byte multihash item arrives in five
  // of them.
  for (size_t chunk : {size_t{7}, SIZE_MAX}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " in runs of " + std::to_string(chunk));
      // Trailing bytes let whole items be read within one run.
      std::vector<uint8_t> bytes = c.bytes;
      // The cut case gets no padding, because a zero byte after `63 6162` would complete the
      // three-byte text and turn the expected failure into a success.
      if (c.result != kEnd) bytes.resize(bytes.size() + 40, 0);
      MemorySource source(bytes, chunk);
      StreamCborReader reader(source);
      bool ok = false;
      switch (c.op) {
        case Op::U64: {
          const auto r = reader.read_u64("label");
          ok = r.has_value();
          EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.result);
          break;
        }
        case Op::Text: {
          const auto r = reader.read_text("label");
          ok = r.has_value();
          EXPECT_EQ(r ? *r : r.error().display(), c.result);
          break;
        }
        case Op::Multihash: {
          const auto r = reader.read_multihash("label");
          ok = r.has_value();
          EXPECT_EQ(outcome(r), c.result);
          break;
        }
      }
      // A successful read consumes exactly its item.
      if (ok) {
        EXPECT_EQ(reader.position(), c.bytes.size());
      }
    }
  }
}

TEST(StreamCborReader, RefusalsConsumeNoPayload) {
  // A too-long text and a wrong-length byte string fail before their payload.
  std::vector<uint8_t> text4097 = {0x79, 0x10, 0x01};
  // The input ends right after the head. A reader that tried to fetch the payload before checking
  // the length would report the end of input instead of the refusal.
  MemorySource long_text(text4097);
  StreamCborReader a(long_text);
  EXPECT_EQ(outcome(a.read_text("label")), "Track Object field `label` had wrong CBOR type");
  EXPECT_EQ(a.position(), 3u);
  const auto short_hash = from_hex("5820");
  MemorySource hash(short_hash);
  StreamCborReader b(hash);
  EXPECT_EQ(outcome(b.read_multihash("label")),
            "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display());
  EXPECT_EQ(b.position(), 2u);
}

TEST(StreamCborReader, SkipItem) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string result;
  };
  // Each 0x81 is an array of one item, so this is 100,000 arrays around a single 0. A skip that
  // recursed once per level could exhaust the call stack.
  std::vector<uint8_t> deep(100000, 0x81);
  deep.push_back(0x00);
  std::vector<uint8_t> deep_maps;
  // `a1 60` opens a map of one pair whose key is the empty text, so the next map is its value. The
  // final 0xf6 (null) closes the innermost pair.
  for (int i = 0; i < 100000; ++i) deep_maps.insert(deep_maps.end(), {0xa1, 0x60});
  deep_maps.push_back(0xf6);
  // The key is 4097 bytes, one more than read_text takes, yet skipping must accept it: the limit
  // does not apply to text that is passed over.
  std::vector<uint8_t> long_key = from_hex("a1 79 1001");
  long_key.resize(long_key.size() + 4097, 'k');
  long_key.push_back(0x00);
  std::vector<uint8_t> big_bytes = {0x5a, 0x00, 0x01, 0x00, 0x00};
  big_bytes.resize(5 + 65536, 7);
  // Skipping checks structure, not content, so invalid UTF-8 passes while non-string keys, floats
  // and indefinite lengths are still refused at depth. The counts of 2^64 - 1 must run into the
  // end of input; for the map that means twice as many items, more than 64 bits can count, so a
  // wrapped counter could end the skip early.
  const Case cases[] = {
      {"integer", from_hex("1b 0000000000000005"), "ok"},
      {"text not UTF-8", from_hex("62 fffe"), "ok"},
      {"bytes over the scratch buffer", big_bytes, "ok"},
      {"array nested 100,000 deep", deep, "ok"},
      {"map nested 100,000 deep", deep_maps, "ok"},
      {"map of arrays", from_hex("a2 6161 820102 6162 a1 6163 f5"), "ok"},
      {"tagged item", from_hex("d8 2a 82 01 02"), "ok"},
      {"tag of a tag", from_hex("c1 c2 41 00"), "ok"},
      {"long key", long_key, "ok"},
      {"integer key", from_hex("a1 01 02"), kNonString},
      {"integer key deep", from_hex("82 00 a1 6161 a1 01 02"), kNonString},
      {"float inside", from_hex("82 00 f9 0000"), kFloat},
      {"indefinite inside", from_hex("82 00 9f ff"), kIndefinite},
      {"reserved inside", from_hex("a1 6161 1c"), kReserved},
      {"count past the input", from_hex("9b ffffffffffffffff 00"), kEnd},
      {"length past the input", from_hex("5b ffffffffffffffff 00"), kEnd},
      {"map count past the input", from_hex("bb ffffffffffffffff 6161 00 61"), kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker after the item shows that exactly the item was consumed.
    std::vector<uint8_t> bytes = c.bytes;
    // 0x17 is the integer 23 in a single byte, which the next head read below must show as "0/23".
    bytes.push_back(0x17);
    MemorySource source(bytes, 5);
    StreamCborReader reader(source);
    // skip_item continues from a head that has already been read, so the caller reads it first.
    // The position checked afterwards therefore covers head and contents together.
    const auto head = reader.read_head();
    ASSERT_TRUE(head) << head.error().display();
    const auto skipped = reader.skip_item(*head);
    EXPECT_EQ(outcome(skipped), c.result);
    if (skipped) {
      EXPECT_EQ(reader.position(), c.bytes.size());
      EXPECT_EQ(head_text(reader.read_head()), "0/23");
    }
  }
}

// A source whose reads fail with EINTR-like interruptions between runs.
class InterruptingSource final : public ByteSource {
 public:
  // Only a view is kept, so the caller's bytes must outlive the source.
  explicit InterruptingSource(ByteView data) : data_(data) {}

 protected:
  Result<ByteView, SourceError> next_chunk() override {
    // Even-numbered calls fail and odd ones deliver up to two bytes. For the four bytes `63 61 62
    // 63` the sequence is failure, `63 61`, failure, `62 63`, so both the head and the middle of
    // the payload meet an interruption. The true flag sets this error apart from the lasting one
    // in FailingSource.
    if ((calls_++ % 2) == 0) return std::unexpected(SourceError{"interrupted", true});
    const ByteView run = data_.first(std::min<size_t>(2, data_.size()));
    data_ = data_.subspan(run.size());
    return run;
  }

 private:
  ByteView data_;
  int calls_ = 0;
};

class FailingSource final : public ByteSource {
 protected:
  Result<ByteView, SourceError> next_chunk() override {
    return std::unexpected(SourceError{"Input/output error", false});
  }
};

TEST(StreamCborReader, SourceFailures) {
  const auto bytes = from_hex("63 616263");
  InterruptingSource interrupting(bytes);
  StreamCborReader a(interrupting);
  // The text must come through whole despite the interruptions; the fallback can never equal it.
  EXPECT_EQ(a.read_text("label").value_or("failed"), "abc");

  FailingSource failing;
  StreamCborReader b(failing);
  EXPECT_EQ(outcome(b.read_head()), "CBOR error: CBOR decode failed: stream read failed: Input/output error");
}

TEST(StreamCborReader, ReadsAFile) {
  // mkstemp replaces the X characters in place, so the path has to be a writable array, and unlink
  // later uses the name it filled in.
  char path[] = "/tmp/kelvora-stream-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 30000; ++i) {
    // Keys grow from 2 to 6 characters, so item boundaries fall at shifting offsets in a stream of
    // more than 200,000 bytes.
    cbor::append_text(bytes, "k" + std::to_string(i));
    cbor::append_int(bytes, i);
  }
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write leaves the file offset at the end, so it is moved back for reading to start at the
  // first key.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  FdSource source(fd);
  StreamCborReader reader(source);
  for (int i = 0; i < 30000; ++i) {
    // The fallbacks here and below cannot match an expected value: each key starts with "k", and
    // each integer is below 30000.
    ASSERT_EQ(reader.read_text("key").value_or(""), "k" + std::to_string(i));
    ASSERT_EQ(reader.read_u64("value").value_or(~0ull), static_cast<uint64_t>(i));
  }
  EXPECT_EQ(outcome(reader.read_head()), kEnd);
  ::close(fd);
  ::unlink(path);
}

// Builds the tree of one item through the reader's operations alone, as a
// streaming decoder would see it.
Result<CborValue, E> stream_value(StreamCborReader& reader, int depth = 0) {
  // Recursion is acceptable here because the inputs nest only a few levels, unlike those given to
  // skip_item.
  if (depth > 64) ADD_FAILURE() << "test inputs are shallow";
  const CborHead head = KV_TRY(reader.read_head());
  switch (head.major) {
    case 0: return CborValue::integer(head.arg);
    // Major type 1 stores -1 - n. The wider type is needed because `3b ffffffffffffffff` stands
    // for -2^64, which does not fit in 64 bits.
    case 1: return CborValue::integer(-1 - static_cast<__int128>(head.arg));
    case 2: {
      std::vector<uint8_t> out;
      // Reads the payload one byte at a time as big-endian integers of width 1, and KV_TRY leaves
      // with the reader's error as soon as one is missing.
      for (uint64_t i = 0; i < head.arg; ++i) out.push_back(static_cast<uint8_t>(KV_TRY(reader.read_be_uint(1))));
      return CborValue::bytes(std::move(out));
    }
    case 3: return CborValue::text(KV_TRY(reader.read_payload(head.arg, "text")));
    case 4: {
      CborValue::Array items;
      for (uint64_t i = 0; i < head.arg; ++i) items.push_back(KV_TRY(stream_value(reader, depth + 1)));
      return CborValue::array(std::move(items));
    }
    case 5: {
      CborValue::Map pairs;
      for (uint64_t i = 0; i < head.arg; ++i) {
        const CborHead key = KV_TRY(reader.read_head());
        // Decided from the head alone, before the key's payload is read, so `41 00` is refused for
        // its major type.
        if (key.major != 3) return std::unexpected(E::of(E::NonStringKey{}));
        CborValue k = CborValue::text(KV_TRY(reader.read_payload(key.arg, "map key")));
        // The key was read in full by the statement above, which keeps the reads in stream order.
        // Pairs are appended without looking for repeats, so a key that occurs twice stays twice.
        pairs.emplace_back(std::move(k), KV_TRY(stream_value(reader, depth + 1)));
      }
      return CborValue::map(std::move(pairs));
    }
    case 6: return CborValue::tag(head.arg, KV_TRY(stream_value(reader, depth + 1)));
    default:
      // 20 is false and 21 is true. Any other argument becomes null, which suits inputs whose only
      // other simple value is `f6`.
      if (head.arg == 20 || head.arg == 21) return CborValue::boolean(head.arg == 21);
      return CborValue::null();
  }
}

TEST(StreamCborReader, AgreesWithTheCanonicalDecoder) {
  const Track track{
      "video.h264",
      Multihash::hash_bytes(as_bytes("timeline")),
      10,
      90,
      TrackEntries(std::vector<FragmentEntry>{{10, 20, 100, Multihash::hash_bytes(as_bytes("a")), false, std::nullopt},
                                              {20, 90, 200, Multihash::hash_bytes(as_bytes("b")), false, 4096}}),
      std::nullopt};
  // Among these are a longer head than needed (`18 05`), the lowest integer -2^64 and a map that
  // repeats a key. Both readers must accept them and build equal trees.
  const std::vector<std::vector<uint8_t>> valid = {
      from_hex("00"),
      from_hex("18 05"),
      from_hex("3b ffffffffffffffff"),
      from_hex("83 01 82 02 03 a1 6161 f6"),
      from_hex("a2 6161 f4 6162 f5"),
      from_hex("a2 6161 01 6161 02"),
      from_hex("d8 2a 63 616263"),
      from_hex("45 0102030405"),
      track.encode_with_init_segment(ObjectKind::Fragment).value(),
  };
  for (size_t chunk : {size_t{3}, SIZE_MAX}) {
    for (const auto& bytes : valid) {
      SCOPED_TRACE(test::to_hex(bytes) + " in runs of " + std::to_string(chunk));
      MemorySource source(bytes, chunk);
      StreamCborReader reader(source);
      const auto streamed = stream_value(reader);
      ASSERT_TRUE(streamed) << streamed.error().display();
      EXPECT_EQ(*streamed, cbor::from_canonical_slice(bytes).value());
      EXPECT_EQ(reader.position(), bytes.size());
    }
  }

  // Each input holds one fault; both readers refuse it, each in its own words.
  struct Case {
    std::string name;
    std::string hex;
    std::string canonical;
    std::string streamed;
  };
  // The wording differs with what each reader can know. For `82 01` the canonical decoder sees a
  // count of 2 with one byte left and refuses the array at once, while the streaming reader finds
  // the end only when it goes for the second item.
  const Case damaged[] = {
      {"cut array", "82 01", "CBOR decode failed: CBOR array length exceeds the remaining input", kEnd},
      {"cut argument", "19 01", "CBOR decode failed: truncated CBOR argument", kEnd},
      {"cut text", "63 6162", "CBOR decode failed: truncated CBOR string", kEnd},
      {"cut map value", "a1 6161", "CBOR decode failed: truncated CBOR item", kEnd},
      {"reserved head", "82 01 1c", "CBOR decode failed: reserved CBOR additional info", kReserved},
      {"indefinite array", "82 01 9f 01 ff",
       "CBOR decode failed: Kelvora CBOR forbids indefinite-length items (per spec/0002 \u00a73.1)", kIndefinite},
      {"indefinite text", "a1 6161 7f 6161 ff",
       "CBOR decode failed: Kelvora CBOR forbids indefinite-length items (per spec/0002 \u00a73.1)", kIndefinite},
      {"half float", "82 01 f9 3c00",
       "Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 \u00a73.1)", kFloat},
      {"double float in a map", "a1 6161 fb 3ff0000000000000",
       "Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 \u00a73.1)", kFloat},
      {"integer key", "a1 01 02",
       "Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 \u00a73.1)", kNonString},
      {"bytes key", "a1 41 00 02",
       "Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 \u00a73.1)", kNonString},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    const auto canonical = cbor::from_canonical_slice(bytes);
    ASSERT_FALSE(canonical);
    EXPECT_EQ(canonical.error().display(), c.canonical);
    // Runs of one byte put a run boundary at every offset, including inside heads.
    MemorySource source(bytes, 1);
    StreamCborReader reader(source);
    EXPECT_EQ(outcome(stream_value(reader)), c.streamed);
    // skip_item meets the same fault.
    MemorySource again(bytes, 2);
    StreamCborReader skipper(again);
    const auto head = skipper.read_head();
    // With `19 01` the first head itself fails, so there is nothing to skip and the head's own
    // error is compared.
    const std::string skipped = head ? outcome(skipper.skip_item(*head)) : head.error().display();
    EXPECT_EQ(skipped, c.streamed);
  }
}

}  // namespace stream_cbor_test
}  // namespace kelvora
