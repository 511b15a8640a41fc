/*
 * Exercises reads that fetch an object from a store and hand back its bytes after checking them
 * against an expected content address. The tests drive the object_read functions over a connector
 * that wraps an in-memory store, counts gets and heads, and can break its limit, claim another
 * address or offer a read budget. Table rows each set up a fresh store, run one read, then compare
 * the outcome with the expected one, often with counters and budget usage. Together they pin the
 * order of work: budget and size limit, then decoding where asked for, then the address check.
 */
#include "connector/object_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "connector/memory.h"
#include "connector/read_budget.h"

namespace kelvora {
namespace object_read_test {

// A memory store whose get_bounded can be made to ignore its limit, which
// can claim an address for the bytes of its gets, and which can offer a
// read budget.
class LooseStore final : public Connector {
 public:
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& pre) override {
    return inner.put(path, std::move(body), pre);
  }
  // A call that get_bounded routes here under ignore_limit is counted too, and so is one that
  // fails, since the counter moves before inner is asked.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    ++gets;
    auto got = inner.get(path, range);
    // Replaces the address and leaves the bytes alone, so a test can tell whether the reader took
    // the claim or hashed the bytes itself. A failed get passes through unchanged.
    if (got && claimed) got->content_address = *claimed;
    return got;
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    // With ignore_limit the whole object comes back whatever the limit, which leaves the size
    // check to the code that asked. Otherwise the base class does the bounding.
    if (ignore_limit) return get(path, std::nullopt);
    return Connector::get_bounded(path, limit);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    ++heads;
    return inner.head(path);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner.list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner.delete_(path); }
  std::shared_ptr<PayloadReadBudget> read_budget() const override { return budget; }

  MemoryConnector inner;
  bool ignore_limit = false;
  std::optional<Multihash> claimed;
  // Stays null unless a test sets it, and then read_budget offers none.
  std::shared_ptr<PayloadReadBudget> budget;
  int gets = 0;
  int heads = 0;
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
  // The body is ten bytes, so limits 10 and 9 sit on either side of the boundary: a size equal to
  // the limit passes. The last two rows expect the same error whether the backend refuses the read
  // or answers it in full.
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
    const ConnectorError* failed = got.error().connector();
    // Among the rows that fail, those with a limit are exactly the ones that exceed it, so the
    // presence of a limit predicts the answer. A new failing row with a limit and another cause
    // would break this shortcut. The null check covers errors that hold no connector error, such
    // as an address mismatch.
    EXPECT_EQ(failed != nullptr && failed->is_bounded_exceeded(), c.limit.has_value()) << c.name;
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
  // The stored bytes do hash to the expected address, yet the read fails with the claimed one as
  // actual: without a budget the backend's address stands in for hashing. The size is still that
  // of the bytes received, 7.
  EXPECT_EQ(got.error().mismatch()->actual, *store.claimed);
  EXPECT_EQ(got.error().mismatch()->size, body.size());
  EXPECT_EQ(store.gets, 1);
}

// Builds the refusal text expected from the budget. For example, (1, 2, 0, 9, 10) reads as 1 of 2
// reads and 0 of 9 bytes used or reserved, next read 10 bytes.
std::string exhausted(uint64_t requests, uint64_t max_requests, uint64_t bytes, uint64_t max_bytes, uint64_t next) {
  return "paged compaction payload read budget exhausted: " + std::to_string(requests) + " of " +
         std::to_string(max_requests) + " reads and " + std::to_string(bytes) + " of " + std::to_string(max_bytes) +
         " bytes used or reserved, next read " + std::to_string(next) + " bytes";
}

// With a budget on the store the read becomes a head and then a get. The head is charged one
// request and no bytes. The size it reports decides whether the body is admitted, and a refusal
// there leaves gets at 0.
TEST(ObjectRead, AdmitsEachRequestAgainstTheReadBudgetBeforeIssuingIt) {
  const Bytes body = text_bytes("ten bytes!");
  const Multihash address = Multihash::hash_bytes(body.view());
  const Multihash other = Multihash::hash_bytes(text_bytes("other").view());
  using Usage = PayloadReadBudget::Usage;
  struct Case {
    const char* name;
    std::string key;
    Multihash expected;
    std::optional<uint64_t> limit;
    uint64_t max_requests;
    uint64_t max_bytes;
    std::optional<ObjectReadError> error;
    Usage usage;  // after the read
    int gets;
  };
  const auto backend = [](std::string text) {
    return ObjectReadError("obj", "thing", ConnectorError::backend(std::move(text)));
  };
  // Usage starts with the requests and the bytes charged. One byte short, traced: the head takes
  // request 1 of 2 and reports 10 bytes, 10 does not fit in 9, so usage stays at one request and
  // no bytes. A limit of 9 stops the read at the same point, before the body is charged. Bytes
  // that arrive and then fail the address check are not refunded.
  const Case cases[] = {
      {"head and body admitted", "obj", address, std::nullopt, 2, 10, std::nullopt, {2, 10, 0, 0}, 1},
      {"no request left for the head", "obj", address, std::nullopt, 0, 10, backend(exhausted(0, 0, 0, 10, 0)),
       {}, 0},
      {"no request left for the body", "obj", address, std::nullopt, 1, 10, backend(exhausted(1, 1, 0, 10, 10)),
       {1, 0, 0, 0}, 0},
      {"one byte short", "obj", address, std::nullopt, 2, 9, backend(exhausted(1, 2, 0, 9, 10)), {1, 0, 0, 0}, 0},
      {"past the limit: no bytes charged", "obj", address, 9, 2, 10,
       backend("bounded object read exceeds limit"), {1, 0, 0, 0}, 0},
      {"missing", "none", address, std::nullopt, 2, 10,
       ObjectReadError("none", "thing", ConnectorError::not_found("none")), {1, 0, 0, 0}, 0},
      {"other bytes stay charged", "obj", other, std::nullopt, 2, 10,
       ObjectReadError("obj", "thing", AddressMismatch{other, address, 10}), {2, 10, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LooseStore store;
    ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
    // A new budget for each row, so the usage compared below comes from that row's read alone.
    store.budget = PayloadReadBudget::create(c.max_requests, c.max_bytes);
    auto got = object_read::get(store, c.key, c.expected, "thing", c.limit);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().label();
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_EQ(store.budget->usage(), c.usage);
    EXPECT_EQ(store.gets, c.gets);
  }
}

// On the budgeted path the reader hashes the bytes itself, so the claim that fails an unbudgeted
// read has no effect here. An object whose head reports zero bytes needs no get at all.
TEST(ObjectRead, BudgetedReadHashesTheBytesAndReadsAnEmptyObjectWithoutAGet) {
  const Bytes body = text_bytes("payload");
  const Multihash address = Multihash::hash_bytes(body.view());
  LooseStore store;
  store.budget = PayloadReadBudget::create(10, 100);
  ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
  ASSERT_TRUE(store.put("empty", Bytes(), PutPrecondition::none()).has_value());
  // A claimed address for other bytes is not what the check takes.
  store.claimed = Multihash::hash_bytes(text_bytes("elsewhere").view());
  auto got = object_read::get(store, "obj", address, "thing");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, body);

  // Restarts the count so that the check below sees the empty read by itself.
  store.gets = 0;
  auto empty = object_read::get(store, "empty", Multihash::hash_bytes(ByteView()), "thing");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store.gets, 0);
  // Three requests: head and get for the first object, head alone for the empty one. The two puts
  // ran with the budget in place and are not charged.
  EXPECT_EQ(store.budget->usage(), (PayloadReadBudget::Usage{3, body.size(), 0, 0}));
}

// Only the reader makes VerifiedBytes: plain bytes cannot pass as checked.
static_assert(!std::is_constructible_v<VerifiedBytes, Bytes>);
// The trait is evaluated from outside the class, so a constructor that is private counts as absent
// here.
static_assert(!std::is_constructible_v<VerifiedBytes, Bytes, Multihash>);

TEST(ObjectRead, TheBudgetPolicyChoosesWhetherTheStoreBudgetIsCharged) {
  const Bytes body = text_bytes("ten bytes!");
  const Multihash address = Multihash::hash_bytes(body.view());
  const Multihash other = Multihash::hash_bytes(text_bytes("other").view());
  using Budget = ReadPolicy::Budget;
  using Usage = PayloadReadBudget::Usage;
  struct Case {
    const char* name;
    Multihash expected;
    std::optional<uint64_t> limit;
    Budget budget;
    std::optional<ObjectReadError> error;
    Usage usage;  // after the read, from a budget of no requests
    int heads;
  };
  // No row expects a head. The first is refused before its head goes out, and the unbudgeted ones
  // go straight to the body, which is why their usage stays empty as well.
  const Case cases[] = {
      {"store budget refuses the head",
       address,
       std::nullopt,
       Budget::Store,
       ObjectReadError("obj", "walk", ConnectorError::backend(exhausted(0, 0, 0, 100, 0))),
       {},
       0},
      {"unbudgeted reads with one get", address, std::nullopt, Budget::Unbudgeted, std::nullopt, {}, 0},
      {"unbudgeted keeps the limit",
       address,
       9,
       Budget::Unbudgeted,
       ObjectReadError("obj", "walk", ConnectorError::backend("bounded object read exceeds limit")),
       {},
       0},
      {"unbudgeted checks the address",
       other,
       std::nullopt,
       Budget::Unbudgeted,
       ObjectReadError("obj", "walk", AddressMismatch{other, address, 10}),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LooseStore store;
    ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
    // Zero requests means that whatever asks this budget is refused, so a successful read shows
    // that it was not asked.
    store.budget = PayloadReadBudget::create(0, 100);
    auto got = object_read::get(store, "obj", c.expected, ReadPolicy{"walk", c.limit, c.budget});
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().label();
      EXPECT_EQ(*got, body);
      EXPECT_EQ(got->address(), c.expected);
      EXPECT_EQ(store.gets, 1);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_EQ(store.budget->usage(), c.usage);
    EXPECT_EQ(store.heads, c.heads);
  }
}

// The limit comes first, then the decoder, then the address check. A caller therefore sees the
// decoder's complaint when the bytes are wrong in both ways, and a decoder must cope with bytes
// whose address is not yet checked.
TEST(ObjectRead, DecodedReadsDecodeBeforeTheAddressIsChecked) {
  const Bytes body = text_bytes("{ten bytes");
  const Multihash address = Multihash::hash_bytes(body.view());
  const Multihash other = Multihash::hash_bytes(text_bytes("other").view());
  struct Case {
    const char* name;
    Bytes stored;
    Multihash expected;
    std::optional<uint64_t> limit;
    // The decoder's own error, or the read's; neither for a read that succeeds.
    std::optional<std::string> decode_error;
    std::optional<ObjectReadError> read_error;
    int decodes;
  };
  // The junk row is wrong twice, with no opening brace and a different hash, and reports the
  // decode error. The third row decodes once and still fails, so a decoded value is dropped on a
  // mismatch.
  const Case cases[] = {
      {"decoded and checked", body, address, std::nullopt, std::nullopt, std::nullopt, 1},
      {"bytes that do not decode under another address: the decode error first", text_bytes("junk"), address,
       std::nullopt, "not an object", std::nullopt, 1},
      {"decodable bytes under another address", body, other, std::nullopt, std::nullopt,
       ObjectReadError("obj", "thing", AddressMismatch{other, address, 10}), 1},
      {"past the limit: nothing decoded", body, address, 9, std::nullopt,
       ObjectReadError("obj", "thing", ConnectorError::backend("bounded object read exceeds limit")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LooseStore store;
    ASSERT_TRUE(store.put("obj", c.stored, PutPrecondition::none()).has_value());
    int decodes = 0;
    auto got = object_read::get_decoded(store, "obj", c.expected, ReadPolicy{"thing", c.limit},
                                        [&](ByteView bytes) -> Result<std::string, std::string> {
                                          ++decodes;
                                          // The emptiness test has to come first, since an empty
                                          // view has no byte 0 to look at.
                                          if (bytes.empty() || bytes[0] != '{') return std::unexpected("not an object");
                                          return std::string(bytes.begin(), bytes.end());
                                        });
    EXPECT_EQ(decodes, c.decodes);
    if (!c.decode_error && !c.read_error) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->value, "{ten bytes");
      EXPECT_EQ(got->size, body.size());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.decode_error) {
      // The error is a variant: index 0 holds the read's own error, index 1 whatever type the
      // decoder returns, here a string.
      ASSERT_EQ(got.error().index(), 1u);
      EXPECT_EQ(std::get<1>(got.error()), *c.decode_error);
    } else {
      ASSERT_EQ(got.error().index(), 0u);
      EXPECT_EQ(std::get<0>(got.error()), *c.read_error);
    }
  }
}

// The caller already knows the size, so the range from 0 to that size is requested directly, with
// no head before it.
TEST(ObjectRead, SizedReadsAreOneRangedGetThatNoBudgetAdmits) {
  const Bytes body = text_bytes("ten bytes!");
  const Multihash address = Multihash::hash_bytes(body.view());
  struct Case {
    const char* name;
    uint64_t size;
    std::optional<ObjectReadError> error;
    // The store answers the ranged read with the whole object's address.
    bool claims_whole = false;
  };
  const ObjectReadError short_prefix("obj", "thing",
                                     AddressMismatch{address, Multihash::hash_bytes(body.view().first(9)), 9});
  // A size of 9 fetches a valid range, so nothing but the hash of those 9 bytes reveals the error.
  // In the third row the store claims the expected address for the prefix, and taking that claim
  // would let 9 bytes pass as the object. A size of 11 is refused by the store as out of bounds.
  const Case cases[] = {
      {"the object's length", 10, std::nullopt},
      {"a head one byte short: the prefix is other bytes", 9, short_prefix},
      {"a short prefix under the whole object's address is still other bytes", 9, short_prefix, true},
      {"a head one byte long", 11,
       ObjectReadError("obj", "thing", ConnectorError::range_out_of_bounds(ByteRange{0, 11}, 10))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LooseStore store;
    ASSERT_TRUE(store.put("obj", body, PutPrecondition::none()).has_value());
    // A budget of nothing at all: a read that consulted it would fail, and the usage check below
    // shows it untouched.
    store.budget = PayloadReadBudget::create(0, 0);
    if (c.claims_whole) store.claimed = address;
    auto got = object_read::get_sized(store, "obj", address, c.size, "thing");
    if (!c.error) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_EQ(store.gets, 1);
    EXPECT_EQ(store.heads, 0);
    EXPECT_EQ(store.budget->usage(), PayloadReadBudget::Usage{});
  }
}

}  // namespace object_read_test
}  // namespace kelvora
