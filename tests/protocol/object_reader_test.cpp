/*
 * Checks how ObjectReader works between a connector and a cache. The fixture's put stores bytes
 * and returns their hash; load asks the reader for that hash, passing callables that give the key,
 * word a read failure and decode the bytes. The tests then look at the cache statistics and, after
 * a hit, at the connector's call log.
 */
#include "protocol/object_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace object_reader_test {

struct Word {
  std::string text;
};

// Decodes any bytes but "bad" into a Word.
Result<Word, std::string> decode_word(const Bytes& bytes) {
  std::string text(bytes.as_string_view());
  if (text == "bad") return std::unexpected("undecodable");
  return Word{std::move(text)};
}

std::string read_text(const ObjectReadError& e) { return e.label() + " " + e.key(); }

class ObjectReaderTest : public ::testing::Test {
 protected:
  Multihash put(std::string key, std::string_view text) {
    const Bytes bytes = Bytes::copy_from(text);
    EXPECT_TRUE(store->put(key, bytes, PutPrecondition::none()).has_value());
    // The address comes from the bytes alone, so a test can load one key with another object's
    // address.
    return Multihash::hash_bytes(bytes.view());
  }
  Result<std::shared_ptr<const Word>, std::string> load(std::string_view key, const Multihash& address) {
    return reader.load<Word, std::string>(
        address, [&] { return std::string(key); }, address, "word", read_text, decode_word);
  }

  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(std::make_shared<MemoryConnector>());
  ObjectCache cache;
  // Must stay below store and cache: members are initialised in declaration order and this one
  // uses both.
  ObjectReader reader{*store, cache};
};

TEST_F(ObjectReaderTest, AMissReadsDecodesAndCachesAtTheStoredLengthAndAHitReadsNothing) {
  const Multihash address = put("w/1", "hello");
  auto first = load("w/1", address);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->text, "hello");
  EXPECT_EQ(cache.stats(), (CacheStats{1, 5, ObjectCache::kDefaultCapacity}));
  auto second = load("w/1", address);
  ASSERT_TRUE(second.has_value());
  // The same pointer means the hit returned the cached object without decoding again.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"put w/1", "get w/1"}));
}

TEST_F(ObjectReaderTest, FailedReadsAndDecodesAreReportedAndNothingIsCached) {
  const Multihash good = put("w/good", "hello");
  const Multihash bad = put("w/bad", "bad");
  struct Case {
    std::string key;
    Multihash address;
    std::string error;
  };
  // Bytes at w/bad that do not match the address are reported as a failed read, not as
  // undecodable; with the matching address the decoder's own error comes through.
  const Case cases[] = {
      {"w/none", good, "word w/none"},
      {"w/bad", good, "word w/bad"},
      {"w/bad", bad, "undecodable"},
  };
  for (const Case& c : cases) {
    auto got = load(c.key, c.address);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(cache.stats().entries, 0u);
}

}  // namespace object_reader_test
}  // namespace kelvora
