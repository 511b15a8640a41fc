// The payload reader of paged compaction over a real memory store: what it
// admits against the shared budget, what it refuses, and what each reader
// counts.
#include "dataset/compact/payload_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connector/memory.h"

namespace kelvora {
namespace payload_reader_test {

// Drives CompactionPayloadReader against an in-memory store and checks two things: the result of
// each call and the counters left in the PayloadReadBudget. The fixture supplies the store and one
// object; each test creates its own budget, then one or more readers over it. Reads go from reader
// to budget to store, so a refusal shows up both as an error and as unchanged usage. Usage
// initialisers list requests used, bytes used, requests reserved, bytes reserved, in that order.
constexpr std::string_view kPath = "t/m/bucket/x";
using Usage = PayloadReadBudget::Usage;

class PayloadReaderTest : public ::testing::Test {
 protected:
  // The object is 100 bytes and no range in these tests ends past 60, so a refused read of it can
  // only come from the reader or budget, not from the range.
  void SetUp() override {
    ASSERT_TRUE(store->put(kPath, Bytes::copy_from(std::vector<uint8_t>(100, 7)), PutPrecondition::none()).has_value());
  }
  std::shared_ptr<CompactionPayloadReader> reader(std::shared_ptr<PayloadReadBudget> budget) {
    return CompactionPayloadReader::create(store, std::move(budget));
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own store.
  ConnectorHandle store = MemoryConnector::create();
};

// Both limits leave ample room, so the refusals depend on the kind of operation alone.
TEST_F(PayloadReaderTest, EverythingButRangedGetsAndHeadsIsRefusedWithoutTouchingTheBudget) {
  auto budget = PayloadReadBudget::create(10, 1000);
  auto r = reader(budget);
  struct Case {
    const char* name;
    std::function<std::optional<ConnectorError>()> call;
    std::string text;
  };
  // The calls return different result types; this generic lambda reduces them to an optional
  // error, where nullopt means the call succeeded and makes the ASSERT in the loop fail.
  auto error_of = [](auto result) -> std::optional<ConnectorError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"put", [&] { return error_of(r->put("a", Bytes(), PutPrecondition::none())); },
       "paged compaction payload reads cannot write"},
      {"unranged get", [&] { return error_of(r->get(kPath, std::nullopt)); },
       "paged compaction payload reads are ranged; an unranged GET has no known cost to admit"},
      {"whole-object read", [&] { return error_of(get_all(*r, kPath, 1000)); },
       "paged compaction payload reads are ranged; an unranged GET has no known cost to admit"},
      {"list", [&] { return error_of(r->list("t/")); }, "paged compaction payload reads cannot list"},
      {"delete", [&] { return error_of(r->delete_(kPath)); }, "paged compaction payload reads cannot delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ConnectorError> error = c.call();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ConnectorError::Kind::NotSupported);
    EXPECT_NE(error->display().find(c.text), std::string::npos) << error->display();
  }
  EXPECT_EQ(budget->usage(), Usage{});
  EXPECT_FALSE(budget->exhausted());
  EXPECT_EQ(r->requests(), 0u);
  // Asks the store directly, bypassing the reader, to show that the refused delete left the object
  // in place.
  EXPECT_TRUE(store->head(kPath).has_value());
}

// Each case replays its steps in order on one budget, so a step's outcome depends on those before
// it. In the exact-bytes case 20 of 30 are used, so 11 more is refused, the refusal charges
// nothing, and 10 more still fits.
TEST_F(PayloadReaderTest, AdmissionAtTheLimits) {
  struct Step {
    bool head;
    uint64_t start, end;
    bool admitted;
  };
  struct Case {
    const char* name;
    uint64_t max_requests, max_bytes;
    // Only the first two fields are read, as the request and byte amounts passed to try_reserve.
    Usage reserved;
    // With commit set, the last case runs from 2 requests and 60 bytes reserved: 40 bytes leave 1
    // and 20 reserved; 21 bytes are charged as ordinary use, since 40 + 20 + 21 is within 100; 20
    // bytes empty the reservation. Usage is then 3 requests and 81 bytes, and the head would be a
    // fourth request.
    bool commit;
    std::vector<Step> steps;
    Usage after;
  };
  const Case cases[] = {
      {"a head costs no bytes", 3, 10, {}, false, {{false, 0, 10, true}, {true, 0, 0, true}}, {2, 10, 0, 0}},
      {"exactly the remaining bytes", 5, 30, {}, false,
       {{false, 0, 20, true}, {false, 20, 31, false}, {false, 20, 30, true}}, {2, 30, 0, 0}},
      {"the request test is strict", 2, 1000, {}, false,
       {{false, 0, 1, true}, {true, 0, 0, true}, {true, 0, 0, false}}, {2, 1, 0, 0}},
      {"reservations count as held while planning", 3, 100, {2, 60, 0, 0}, false,
       {{false, 0, 40, true}, {false, 0, 1, false}}, {1, 40, 2, 60}},
      // The third read fits the reservation although used plus reserved
      // already equals max_requests; the second does not fit what is left
      // of it and passes the ordinary test beside it.
      {"commit-time reads draw from the reservation", 3, 100, {2, 60, 0, 0}, true,
       {{false, 0, 40, true}, {false, 0, 21, true}, {false, 0, 20, true}, {true, 0, 0, false}},
       {3, 81, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = PayloadReadBudget::create(c.max_requests, c.max_bytes);
    // Reserving precedes every read, while nothing is used yet. Cases without a reservation pass
    // zeros, which must be accepted too.
    ASSERT_TRUE(budget->try_reserve(c.reserved.requests_used, c.reserved.bytes_used));
    budget->set_reservation_mode(c.commit);
    auto r = reader(budget);
    bool refused = false;
    for (const Step& s : c.steps) {
      const bool ok = s.head ? r->head(kPath).has_value() : r->get(kPath, ByteRange{s.start, s.end}).has_value();
      EXPECT_EQ(ok, s.admitted) << s.start << ".." << s.end;
      refused = refused || !s.admitted;
    }
    const Usage u = budget->usage();
    EXPECT_EQ(u.requests_used, c.after.requests_used);
    EXPECT_EQ(u.bytes_used, c.after.bytes_used);
    EXPECT_EQ(u.requests_reserved, c.after.requests_reserved);
    EXPECT_EQ(u.bytes_reserved, c.after.bytes_reserved);
    // A refusal is remembered, even after a later read fits.
    EXPECT_EQ(budget->exhausted(), refused);
  }
}

TEST_F(PayloadReaderTest, TheRefusalTextAndAFailedReadStaysCharged) {
  auto budget = PayloadReadBudget::create(2, 50);
  auto r = reader(budget);
  // The budget is charged before the store finds the object missing, and the 30 bytes are not
  // given back.
  EXPECT_FALSE(r->get("t/m/bucket/missing", ByteRange{0, 30}).has_value());
  EXPECT_EQ(budget->usage().bytes_used, 30u);
  // The request count would still fit at 2 of 2; the bytes refuse it, as 30 + 21 exceeds 50.
  // Unlike an unsupported operation, this error has kind Backend.
  auto refused = r->get(kPath, ByteRange{0, 21});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ConnectorError::Kind::Backend);
  EXPECT_NE(refused.error().display()
                .find("paged compaction payload read budget exhausted: 1 of 2 reads and 30 of 50 bytes used or "
                      "reserved, next read 21 bytes"),
            std::string::npos)
      << refused.error().display();
}

TEST_F(PayloadReaderTest, ReadersShareTheBudgetAndCountTheirOwnReads) {
  auto budget = PayloadReadBudget::create(10, 100);
  auto first = reader(budget);
  auto second = reader(budget);
  ASSERT_TRUE(first->get(kPath, ByteRange{0, 40}).has_value());
  ASSERT_TRUE(first->head(kPath).has_value());
  ASSERT_TRUE(second->get(kPath, ByteRange{10, 60}).has_value());
  // Only 10 bytes are left for either reader.
  EXPECT_FALSE(first->get(kPath, ByteRange{0, 11}).has_value());
  // The get and the head count; the refused read does not. The head adds a request but no bytes.
  EXPECT_EQ(first->requests(), 2u);
  EXPECT_EQ(first->bytes(), 40u);
  EXPECT_EQ(second->requests(), 1u);
  EXPECT_EQ(second->bytes(), 50u);
  EXPECT_EQ(budget->usage().requests_used, 3u);
  EXPECT_EQ(budget->usage().bytes_used, 90u);
}

// Starts from one charged read of 30 bytes. A refused reservation must leave usage unchanged and,
// unlike a refused read, must not mark the budget exhausted.
TEST(PayloadReadReservation, AcceptedOnlyWhenUsedPlusReservedFits) {
  auto budget = PayloadReadBudget::create(4, 100);
  ASSERT_TRUE(budget->charge(30).has_value());
  EXPECT_TRUE(budget->try_reserve(2, 50));
  EXPECT_FALSE(budget->try_reserve(2, 0));   // 1 + 2 + 2 > 4
  EXPECT_FALSE(budget->try_reserve(0, 21));  // 30 + 50 + 21 > 100
  EXPECT_TRUE(budget->try_reserve(1, 20));
  // Guards against overflow: 30 used + 70 reserved + UINT64_MAX wraps to 99 in 64 bits, which a
  // plain sum would accept as within 100.
  EXPECT_FALSE(budget->try_reserve(0, UINT64_MAX));
  EXPECT_EQ(budget->usage(), (Usage{1, 30, 3, 70}));
  EXPECT_FALSE(budget->exhausted());
}

}  // namespace payload_reader_test
}  // namespace kelvora
