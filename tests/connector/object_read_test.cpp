#include "connector/object_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connector/memory.h"

namespace kelvora {
namespace {

// A memory store whose get_bounded can be made to ignore its limit, and
// which can claim an address for the bytes of its whole gets.
class LooseStore final : public Connector {
 public:
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& pre) override {
    return inner.put(path, std::move(body), pre);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    ++gets;
    auto got = inner.get(path, range);
    if (got && claimed) got->content_address = *claimed;
    return got;
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    if (ignore_limit) return get(path, std::nullopt);
    return Connector::get_bounded(path, limit);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner.head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner.list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner.delete_(path); }

  MemoryConnector inner;
  bool ignore_limit = false;
  std::optional<Multihash> claimed;
  int gets = 0;
};

Bytes text_bytes(std::string_view s) { return Bytes::copy_from(s); }

TEST(ObjectRead, ReturnsBytesHashingToTheirAddressAndNamesEveryFailure) {
  const Bytes body = text_bytes("ten bytes!");
  const Multihash address = Multihash::hash_bytes(body.view());
  const Multihash other = Multihash::hash_bytes(text_bytes("other").view());
  struct Case {
    const char* name;
    std::string key;
    Multihash expected;
    std::optional<uint64_t> limit;
    bool ignore_limit;
    std::optional<ObjectReadError> error;
  };
  const Case cases[] = {
      {"whole", "obj", address, std::nullopt, false, std::nullopt},
      {"at the limit", "obj", address, 10, false, std::nullopt},
      {"missing", "none", address, std::nullopt, false,
       ObjectReadError("none", "thing", ConnectorError::not_found("none"))},
      {"other bytes", "obj", other, std::nullopt, false,
       ObjectReadError("obj", "thing", AddressMismatch{other, address, 10})},
      {"past the limit", "obj", address, 9, false,
       ObjectReadError("obj", "thing", ConnectorError::backend("bounded object read exceeds limit"))},
      {"backend answering past the limit", "obj", address, 9, true,
       ObjectReadError("obj", "thing", ConnectorError::backend("bounded object read exceeds limit"))},
  };
  for (const Case& c : cases) {
    LooseStore store;
    ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
    store.ignore_limit = c.ignore_limit;
    auto got = object_read::get(store, c.key, c.expected, "thing", c.limit);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, body) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), *c.error) << c.name;
  }
}

TEST(ObjectRead, TakesTheAddressTheBackendHashedWhileReading) {
  const Bytes body = text_bytes("payload");
  const Multihash address = Multihash::hash_bytes(body.view());
  LooseStore store;
  ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
  // The backend's own address of the bytes is what gets compared.
  store.claimed = Multihash::hash_bytes(text_bytes("elsewhere").view());
  auto got = object_read::get(store, "obj", address, "thing");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().mismatch(), nullptr);
  EXPECT_EQ(got.error().mismatch()->actual, *store.claimed);
  EXPECT_EQ(got.error().mismatch()->size, body.size());
  EXPECT_EQ(store.gets, 1);
}

}  // namespace
}  // namespace kelvora
