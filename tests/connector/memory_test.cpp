/*
 * Drives `MemoryConnector` through puts, reads, streams, listings and deletes, and pins exact
 * outcomes, page and chunk sizes and error texts. Expected tags are computed from the stored
 * content by hashing it, so they follow the body rather than the path or the time of writing. The
 * fixture gives each test an empty store of its own, but steps inside a test build on each other:
 * a put, refusal or delete sets up what the next check reads.
 */
#include "connector/memory.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kelvora {
namespace memory_test {

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }

std::string tag_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)).to_base32(); }

class MemoryConnectorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so keys such as "k" or "missing" can't
  // leak from one test into another.
  MemoryConnector store;
};

TEST_F(MemoryConnectorTest, PreconditionsAndOutcomes) {
  ASSERT_EQ(store.put("k", bytes_of("v1"), {}).value(), PutOutcome::written(ETag{tag_of("v1")}));
  auto head_before = store.head("k").value();
  const ETag v1{tag_of("v1")};
  // The tag of content that is never stored here, so it can't match "k".
  const ETag other{tag_of("zz")};

  struct Case {
    const char* name;
    const char* path;
    PutPrecondition pre;
    PutOutcome expected;
  };
  // With both conditions set, the tag is judged first: a missing path or a differing tag gives
  // `cas_failed`, and only a matching tag goes on to fail as `already_exists`.
  const Case cases[] = {
      {"create-only on existing", "k", PutPrecondition::create_only(), PutOutcome::already_exists()},
      {"if-match on missing", "missing", PutPrecondition::matching(v1), PutOutcome::cas_failed()},
      {"if-match with other tag", "k", PutPrecondition::matching(other), PutOutcome::cas_failed()},
      {"both, missing path", "missing", {v1, true}, PutOutcome::cas_failed()},
      {"both, tag differs", "k", {other, true}, PutOutcome::cas_failed()},
      {"both, tag matches", "k", {v1, true}, PutOutcome::already_exists()},
  };
  for (const auto& c : cases) {
    // The cases share one store and each must be refused. If one did write, later cases would run
    // against the wrong body under "k".
    EXPECT_EQ(store.put(c.path, bytes_of("new"), c.pre).value(), c.expected) << c.name;
  }
  // Refusals change nothing.
  EXPECT_EQ(store.head("k").value(), head_before);
  EXPECT_EQ(store.get("k", std::nullopt).value().bytes, bytes_of("v1"));
  EXPECT_TRUE(store.head("missing").error().is_not_found());

  // A tag differing in one character fails; the stored tag succeeds.
  std::string near = v1.text;
  // Picks a replacement that is sure to differ: a final 'a' becomes 'c', anything else becomes
  // 'a'. The length stays the same, so a comparison of length or leading characters alone would
  // wrongly accept it.
  near.back() = near.back() == 'a' ? 'c' : 'a';
  EXPECT_EQ(store.put("k", bytes_of("v2"), PutPrecondition::matching(ETag{near})).value(), PutOutcome::cas_failed());
  EXPECT_EQ(store.put("k", bytes_of("v2"), PutPrecondition::matching(v1)).value(),
            PutOutcome::written(ETag{tag_of("v2")}));
  // Rewriting identical bytes keeps the tag, so the old tag still matches.
  EXPECT_EQ(store.put("k", bytes_of("v2"), {}).value(), PutOutcome::written(ETag{tag_of("v2")}));
  EXPECT_TRUE(store.put("k", bytes_of("v2"), PutPrecondition::matching(ETag{tag_of("v2")})).value().is_written());
  // The empty path is an ordinary key.
  EXPECT_TRUE(store.put("", bytes_of("e"), PutPrecondition::create_only()).value().is_written());
  EXPECT_EQ(store.get("", std::nullopt).value().bytes, bytes_of("e"));
}

// The put hints are the local store's: here a hinted put is an ordinary
// one. Its tag is the body's hash, not the hinted address, and a staged put
// hinted to be named last is there at once.
TEST_F(MemoryConnectorTest, PutHintsChangeNothing) {
  // The hinted address is the hash of a different body, so a store that used it as the tag would
  // fail the next check.
  PutPrecondition hinted =
      PutPrecondition::create_only_staged().with_body_address(Multihash::hash_bytes(as_bytes("another body")));
  hinted.name_last = true;
  EXPECT_EQ(store.put("m/1", bytes_of("body"), hinted).value(), PutOutcome::written(ETag{tag_of("body")}));
  EXPECT_EQ(store.get("m/1", std::nullopt).value().bytes, bytes_of("body"));
  EXPECT_EQ(store.put("m/1", bytes_of("body"), hinted).value(), PutOutcome::already_exists());
  EXPECT_TRUE(store.put("m/1", bytes_of("v2"), PutPrecondition::matching(ETag{tag_of("body")})).value().is_written());
}

TEST_F(MemoryConnectorTest, StoresTheCallersBufferAndSharesViews) {
  Bytes body = Bytes::copy_from(std::string(1000, 'x'));
  ASSERT_TRUE(store.put("obj", body, {}).has_value());
  auto whole = store.get("obj", std::nullopt).value();
  // Equal pointers show that neither the put nor the get copied the bytes. `body` stays alive
  // throughout, so its address can't be reused by another buffer.
  EXPECT_EQ(whole.bytes.data(), body.data());
  auto part = store.get("obj", ByteRange{10, 20}).value();
  EXPECT_EQ(part.bytes.data(), body.data() + 10);
  EXPECT_EQ(part.size, 1000u);  // the whole object's length, not the slice's
  EXPECT_EQ(part.etag->text, whole.etag->text);
  // `tag_of` uses the same encoder as the check below, so only this literal length would notice a
  // change in the encoding's size.
  ASSERT_EQ(whole.etag->text.size(), 53u);
  EXPECT_EQ(whole.etag->text, Multihash::hash_bytes(body).to_base32());
}

TEST_F(MemoryConnectorTest, RangeRules) {
  ASSERT_TRUE(store.put("four", bytes_of("abcd"), {}).has_value());
  ASSERT_TRUE(store.put("empty", bytes_of(""), {}).has_value());
  struct Case {
    const char* path;
    ByteRange range;
    // Empty when the read must fail; `error` then holds the full expected text.
    std::optional<std::string> bytes;
    std::string error;
  };
  // Ranges are half-open, so {1, 3} of "abcd" is "bc". An end past the object is an error and
  // isn't clamped: {0, 5} on four bytes returns nothing.
  const Case cases[] = {
      {"four", {0, 4}, "abcd", ""},
      {"four", {1, 3}, "bc", ""},
      {"four", {2, 2}, std::nullopt, "invalid byte range: end (2) must be > start (2)"},
      {"four", {3, 1}, std::nullopt, "invalid byte range: end (1) must be > start (3)"},
      {"four", {0, 10}, std::nullopt,
       "range out of bounds: requested ByteRange { start: 0, end: 10 } but object has only 4 bytes"},
      {"four", {4, 10}, std::nullopt,
       "range out of bounds: requested ByteRange { start: 4, end: 10 } but object has only 4 bytes"},
      {"four", {0, 5}, std::nullopt,
       "range out of bounds: requested ByteRange { start: 0, end: 5 } but object has only 4 bytes"},
      {"empty", {0, 1}, std::nullopt,
       "range out of bounds: requested ByteRange { start: 0, end: 1 } but object has only 0 bytes"},
      {"empty", {0, 0}, std::nullopt, "invalid byte range: end (0) must be > start (0)"},
      // A missing object is reported before the range is looked at.
      {"missing", {5, 1}, std::nullopt, "not found: missing"},
  };
  for (const auto& c : cases) {
    auto r = store.get(c.path, c.range);
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << c.path << " " << debug_string(c.range);
      EXPECT_EQ(r->bytes.as_string_view(), *c.bytes);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path << " " << debug_string(c.range);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Drains the stream until `next()` returns an empty optional, so the stream has nothing left for
// the caller afterwards.
std::vector<size_t> chunk_sizes(ByteStream& s) {
  std::vector<size_t> sizes;
  while (auto item = s.next()) sizes.push_back(item->value().size());
  return sizes;
}

TEST_F(MemoryConnectorTest, StreamChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // Chunks hold at most 65536 bytes and only the last may be shorter: 200000 = 3 * 65536 + 3392.
  // An empty object yields no chunk at all, and an exact multiple has no empty chunk after it.
  const Case cases[] = {{0, {}}, {65536, {65536}}, {65537, {65536, 1}}, {200000, {65536, 65536, 65536, 3392}}};
  for (const auto& c : cases) {
    std::string path = "s" + std::to_string(c.size);
    ASSERT_TRUE(store.put(path, Bytes::copy_from(std::string(c.size, 'q')), {}).has_value());
    auto s = store.get_stream(path).value();
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(chunk_sizes(*s.stream), c.chunks) << c.size;
  }
  // A stream opened before a delete still yields the old content in full.
  ASSERT_TRUE(store.put("gone", bytes_of("old content"), {}).has_value());
  auto s = store.get_stream("gone").value();
  ASSERT_TRUE(store.delete_("gone").has_value());
  auto chunk = s.stream->next();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->value().as_string_view(), "old content");
  EXPECT_FALSE(s.stream->next().has_value());
  EXPECT_EQ(store.get_stream("gone").error(), ConnectorError::not_found("gone"));
}

// Keeps the listing's order, so comparing the result checks order as well as membership.
std::vector<std::string> paths_of(const std::vector<ListEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST_F(MemoryConnectorTest, ListingOrderAndPrefix) {
  // Inserted out of order on purpose. Keys sort by unsigned byte: '/' (0x2f) comes before '0'
  // (0x30), and 0xc3 comes after 'b', where a signed char comparison would put it first.
  for (const char* p : {"b", "a0", "a/b", "a", "\xc3\xa9"}) ASSERT_TRUE(store.put(p, bytes_of(p), {}).has_value());
  EXPECT_EQ(paths_of(store.list("").value()), (std::vector<std::string>{"a", "a/b", "a0", "b", "\xc3\xa9"}));
  // A prefix is matched as plain text, not as a directory, so "a" also finds "a0".
  EXPECT_EQ(paths_of(store.list("a").value()), (std::vector<std::string>{"a", "a/b", "a0"}));
  EXPECT_TRUE(store.list("zz").value().empty());
  auto entries = store.list("a/").value();
  ASSERT_EQ(entries.size(), 1u);
  // Each body is its own path, hence size 3 for "a/b".
  EXPECT_EQ(entries[0], (ListEntry{3, "a/b", ETag{tag_of("a/b")}}));
  // delete of a missing path succeeds; head after delete is NotFound.
  EXPECT_TRUE(store.delete_("nothing-here").has_value());
  ASSERT_TRUE(store.delete_("a").has_value());
  EXPECT_TRUE(store.head("a").error().is_not_found());
}

TEST_F(MemoryConnectorTest, PagedListing) {
  char name[32];
  for (int i = 0; i < 2500; ++i) {
    // Zero padding makes byte order agree with numeric order, which the page boundaries below rely
    // on.
    std::snprintf(name, sizeof name, "p/%05d", i);
    ASSERT_TRUE(store.put(name, bytes_of("x"), {}).has_value());
  }
  // Sorts directly after the "p/" keys, so a listing that ran past its prefix would pick it up.
  ASSERT_TRUE(store.put("q", bytes_of("x"), {}).has_value());

  std::vector<size_t> sizes;
  std::optional<ListCursor> cursor;
  std::vector<std::string> all;
  do {
    auto page = store.list_after("p/", cursor).value();
    EXPECT_TRUE(page.paged);
    sizes.push_back(page.entries.size());
    for (auto& e : page.entries) all.push_back(e.path);
    if (page.next) {
      // The cursor names the last key already returned, and the next page starts strictly after
      // it. Starting at it would repeat a key and change the page sizes.
      EXPECT_EQ(page.next->key(), page.entries.back().path);
      EXPECT_EQ(page.next->prefix(), "p/");
    }
    cursor = page.next;
  } while (cursor);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(all.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  // Exactly 1,000 entries: one page, no cursor.
  auto first = store.list_after("p/00", std::nullopt).value();
  // "p/00" covers p/00000 to p/00999. A full page alone doesn't produce a cursor; more matching
  // keys must remain.
  EXPECT_EQ(first.entries.size(), 1000u);
  EXPECT_FALSE(first.next.has_value());

  // A cursor whose key was deleted still resumes after that key.
  auto page1 = store.list_after("p/", std::nullopt).value();
  // The deleted key is p/00999, the last of the first page.
  ASSERT_TRUE(store.delete_(page1.next->key()).has_value());
  auto page2 = store.list_after("p/", page1.next).value();
  EXPECT_EQ(page2.entries.front().path, "p/01000");

  // A cursor made for another prefix is refused.
  auto foreign = ListCursor::create("p/0", "p/00001").value();
  // The key p/00001 also lies under "p/", so the refusal rests on the prefix recorded in the
  // cursor.
  EXPECT_EQ(store.list_after("p/", foreign).error().display(),
            "backend error: list cursor for prefix `p/0` used to list `p/`");
  EXPECT_EQ(ListCursor::create("p/", "q").error().display(), "backend error: list cursor key `q` is outside prefix `p/`");
}

TEST_F(MemoryConnectorTest, HeadAndModificationTime) {
  // Read before the put, in whole milliseconds. Both times may fall in the same millisecond, hence
  // the greater-or-equal check.
  auto before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ASSERT_TRUE(store.put("h", bytes_of("12345"), {}).has_value());
  auto head = store.head("h").value();
  EXPECT_EQ(head.size, 5u);
  EXPECT_EQ(head.etag, ETag{tag_of("12345")});
  ASSERT_TRUE(head.last_modified_ms.has_value());
  EXPECT_GE(*head.last_modified_ms, before);
  EXPECT_EQ(store.write_budget(), nullptr);
}

TEST_F(MemoryConnectorTest, ConcurrentCreateOnlyPutsHaveOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new path, since a create-only put can win just once per key.
    std::string path = "race/" + std::to_string(round);
    std::barrier start(kThreads);
    std::atomic<int> written{0}, exists{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds each thread until all eight have arrived, so the puts overlap as closely as
        // possible.
        start.arrive_and_wait();
        auto r = store.put(path, bytes_of("writer " + std::to_string(t)), PutPrecondition::create_only());
        (r->is_written() ? written : exists)++;
      });
    }
    // Joining comes before the counts are read and before the barrier and counters, captured by
    // reference, go out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(exists.load(), kThreads - 1);
  }
}

}  // namespace memory_test
}  // namespace kelvora
