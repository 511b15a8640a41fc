// The snapshot transport over a memory store: the pinned Ref, refusals,
// budgets and the failure latch, under concurrent reads and across resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "core/runtime.h"
#include "sql/transport.h"
#include "support/counting_connector.h"
#include "support/forwarding_connector.h"

namespace kelvora {

// Drives the snapshot transport, which stands between a SQL query and its store, and watches three
// things: what the caller gets, what the usage counters charge and how many calls reach the store.
// The first failure of a query is latched; it stops later requests and is what check_deadline
// reports until reset_budget starts the next query. Reads of the pinned Ref are exempt from all of
// this. Connectors that count, delay or hold calls sit behind the transport, so that budgets and
// resets can also be tested with reads in flight. This printer makes usage readable in failure
// messages.
void PrintTo(const SqlSnapshotTransport::Usage& u, std::ostream* os) {
  *os << "{requests " << u.requests << ", returned_bytes " << u.returned_bytes << "}";
}

namespace transport_test {

using test::CountingConnector;

// The bodies of Ref "main" are ten bytes long too, so pinning it is also charged as ten.
constexpr size_t kObjectSize = 10;

// Sets no deadline. Every call builds a new SqlLimits, so a test that cancels one does not cancel
// those made for other tests or later resets.
SqlLimits limits(uint64_t max_requests = SqlLimits::kDefaultMaxRequests,
                 uint64_t max_bytes = SqlLimits::kDefaultMaxBytes) {
  SqlLimits l;
  l.max_requests = max_requests;
  l.max_bytes = max_bytes;
  return l;
}

Bytes bytes_of(std::string_view text) { return Bytes::copy_from(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

// "ok" or the display text of a connector call's error.
template <class T>
std::string outcome(const Result<T, ConnectorError>& r) {
  return r ? "ok" : r.error().display();
}
// Asks for the state of the query without making a read: a latched failure, a cancel or a passed
// deadline comes back as text.
std::string checked(const SqlSnapshotTransport& t) {
  auto r = sql::check_deadline(t);
  return r ? "ok" : r.error().display();
}

// A memory store holding Ref "main" and objects obj/0 … obj/255 of ten
// bytes each, behind a counting connector, and a transport for "main".
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put("refs/main", "manifest-a");
    // The fill letter follows the number, so obj/0 holds only 'a' and obj/1 only 'b'; the expected
    // chunks of ranged reads rest on this.
    for (int i = 0; i < 256; ++i) put("obj/" + std::to_string(i), std::string(kObjectSize, char('a' + i % 26)));
    transport = std::make_shared<SqlSnapshotTransport>("main", counting, limits());
  }
  void put(const std::string& path, std::string_view body) {
    // Writes go straight to the store, past the counting connector and the read-only transport, so
    // preparing a test does not change its counts.
    ASSERT_TRUE(store->put(path, bytes_of(body), PutPrecondition::none()).has_value());
  }

  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  // Built from store, which must therefore be declared before it.
  std::shared_ptr<CountingConnector> counting = std::make_shared<CountingConnector>(store);
  std::shared_ptr<SqlSnapshotTransport> transport;
};

TEST_F(TransportTest, PinnedRefIsFreeAndStaysWhereItWas) {
  EXPECT_EQ(transport->ref_key(), "refs/main");
  ASSERT_TRUE(transport->pin_ref().has_value());
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{1, 10}));
  // Taken while the Ref still holds "manifest-a", to have the old etag for comparison after the
  // Ref has moved.
  const ObjectHead stored = store->head("refs/main").value();

  // The Ref moves in storage; the query's budgets are spent, the latch is
  // filled and the deadline has passed.
  put("refs/main", "manifest-b");
  SqlLimits spent = limits(1);
  // A deadline of now has passed by the time the next call checks it.
  spent.deadline = SqlClock::now();
  transport->reset_budget(spent);
  // Fills the latch. The error names the deadline and not the missing object, so the limits were
  // checked before the store was asked.
  EXPECT_EQ(outcome(transport->get("obj/missing", std::nullopt)), "backend error: deadline exceeded");
  const size_t backend_calls = counting->count();

  for (int i = 0; i < 2; ++i) {
    auto got = transport->get("refs/main", std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->bytes, bytes_of("manifest-a"));
    EXPECT_EQ(got->etag, stored.etag);
  }
  // get_all reaches the pinned copy as well, and the unchanged count below proves that none of the
  // three reads went to the store.
  EXPECT_EQ(get_all(*transport, "refs/main", 1024).value(), bytes_of("manifest-a"));
  EXPECT_EQ(counting->count(), backend_calls);
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{0, 0}));
}

TEST_F(TransportTest, RefusalsChargeNothingAndLatchARead) {
  ASSERT_TRUE(transport->pin_ref().has_value());
  // Must outlive the table, because the get_ranges case captures it by reference.
  const std::vector<ByteRange> one = {{0, 4}};
  const struct {
    const char* name;
    std::function<std::string(Connector&)> call;
    std::string error;
  } cases[] = {
      {"put", [](Connector& c) { return outcome(c.put("obj/new", bytes_of("x"), PutPrecondition::none())); },
       "operation not supported: SQL is read-only"},
      {"create-only put",
       [](Connector& c) { return outcome(c.put("obj/new", bytes_of("x"), PutPrecondition::create_only())); },
       "operation not supported: SQL is read-only"},
      {"put of the Ref", [](Connector& c) { return outcome(c.put("refs/main", bytes_of("x"), PutPrecondition::none())); },
       "operation not supported: SQL is read-only"},
      {"delete", [](Connector& c) { return outcome(c.delete_("obj/0")); }, "operation not supported: SQL is read-only"},
      {"list", [](Connector& c) { return outcome(c.list("obj/")); }, "operation not supported: SQL does not list storage"},
      {"list_after without cursor", [](Connector& c) { return outcome(c.list_after("", std::nullopt)); },
       "operation not supported: SQL does not list storage"},
      {"get of another Ref", [](Connector& c) { return outcome(c.get("refs/other", std::nullopt)); },
       "operation not supported: SQL snapshot Ref only"},
      {"get below the Ref", [](Connector& c) { return outcome(c.get("refs/main/x", std::nullopt)); },
       "operation not supported: SQL snapshot Ref only"},
      {"ranged get of the Ref", [](Connector& c) { return outcome(c.get("refs/main", ByteRange{0, 4})); },
       "operation not supported: SQL snapshot Ref only"},
      {"get_ranges of the Ref", [&](Connector& c) { return outcome(c.get_ranges("refs/main", one)); },
       "operation not supported: SQL snapshot Ref only"},
      {"get_ranges of no range of a Ref", [](Connector& c) { return outcome(c.get_ranges("refs/x", {})); },
       "operation not supported: SQL snapshot Ref only"},
      {"head of the Ref", [](Connector& c) { return outcome(c.head("refs/main")); },
       "operation not supported: SQL Ref HEAD"},
      {"head of another Ref", [](Connector& c) { return outcome(c.head("refs/x")); },
       "operation not supported: SQL Ref HEAD"},
  };
  // Counted after the pin, whose read did reach the store; from here to the end of the loop the
  // number must not grow.
  const size_t backend_calls = counting->count();
  for (const auto& c : cases) {
    // Clears the latch of the case before, which would otherwise be reported in place of this one.
    transport->reset_budget(limits());
    EXPECT_EQ(c.call(*transport), c.error) << c.name;
    EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{0, 0})) << c.name;
    EXPECT_EQ(checked(*transport), "SQL read: " + c.error) << c.name;
    // A later refusal does not replace the first.
    EXPECT_EQ(outcome(transport->list("")), "operation not supported: SQL does not list storage");
    EXPECT_EQ(checked(*transport), "SQL read: " + c.error) << c.name;
  }
  EXPECT_EQ(counting->count(), backend_calls);
  EXPECT_FALSE(transport->write_budget());

  // Resuming a listing is the interface's own refusal: nothing is latched.
  transport->reset_budget(limits());
  EXPECT_EQ(outcome(transport->list_after("obj/", ListCursor::create("obj/", "obj/1").value())),
            "operation not supported: resuming a listing: this connector returns complete listings only");
  // Shows that an unsupported call need not fail the query: the same check after a refused list()
  // reports an error.
  EXPECT_EQ(checked(*transport), "ok");
  // "refs" alone is no Ref path: it is forwarded, and its not-found latched.
  EXPECT_EQ(outcome(transport->get("refs", std::nullopt)), "not found: refs");
  // Forwarded, so it is charged although it failed; the refusals above were charged nothing.
  EXPECT_EQ(transport->usage().requests, 1u);
  EXPECT_EQ(checked(*transport), "SQL read: not found: refs");
}

TEST_F(TransportTest, RequestBudgetLatchesItsFailureUntilReset) {
  transport->reset_budget(limits(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(transport->get("obj/" + std::to_string(i), std::nullopt)), "ok");
  EXPECT_EQ(checked(*transport), "ok");
  // Repeated to show that a refused call changes nothing: the usage stays at 3 requests and 30
  // bytes, and the store has still seen 3 calls.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(transport->head("obj/0")), "backend error: SQL request budget exceeded");
    EXPECT_EQ(checked(*transport), "SQL resource limit: SQL request budget exceeded");
  }
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{3, 30}));
  EXPECT_EQ(counting->count(), 3u);

  // A budget of zero is a real limit and does not mean unlimited. The reset itself succeeds and
  // clears the latch; the first read is what fails.
  transport->reset_budget(limits(0));
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{0, 0}));
  EXPECT_EQ(checked(*transport), "ok");
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "backend error: SQL request budget exceeded");
  EXPECT_EQ(counting->count(), 3u);
}

TEST_F(TransportTest, RangesCostOneRequestEachAndAreChargedBeforeTheBackend) {
  const std::vector<ByteRange> three = {{0, 2}, {2, 5}, {9, 10}};
  // The budget of 5 is spent over the whole test: three ranges, then none for the empty list, then
  // the two charged before the last call is refused.
  transport->reset_budget(limits(5));
  auto chunks = transport->get_ranges("obj/1", three);
  ASSERT_TRUE(chunks.has_value());
  // Ranges exclude their end, so the chunks are 2, 3 and 1 bytes long, six in all.
  EXPECT_EQ(*chunks, (std::vector<Bytes>{bytes_of("bb"), bytes_of("bbb"), bytes_of("b")}));
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{3, 6}));

  // No range: nothing charged, and the backend still asked.
  EXPECT_EQ(transport->get_ranges("obj/1", {}).value(), std::vector<Bytes>{});
  EXPECT_EQ(transport->usage().requests, 3u);
  EXPECT_EQ(counting->count("get_ranges"), 2u);

  // Two of three charged before the budget runs out: they stay counted and
  // the backend is not asked.
  EXPECT_EQ(outcome(transport->get_ranges("obj/1", three)), "backend error: SQL request budget exceeded");
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{5, 6}));
  EXPECT_EQ(counting->count("get_ranges"), 2u);
}

TEST_F(TransportTest, ReturnedBytesUpToTheBudgetPassAndPastItFail) {
  // Two objects fill the budget of 20 exactly, which is still allowed. One more byte makes 21, and
  // that read fails.
  transport->reset_budget(limits(10, 2 * kObjectSize));
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "ok");
  EXPECT_EQ(outcome(transport->get("obj/1", std::nullopt)), "ok");
  EXPECT_EQ(checked(*transport), "ok");
  EXPECT_EQ(outcome(transport->get("obj/2", ByteRange{0, 1})), "backend error: SQL returned-byte budget exceeded");
  // The bytes came over before they were refused.
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{3, 21}));
  EXPECT_EQ(checked(*transport), "SQL resource limit: SQL returned-byte budget exceeded");
  EXPECT_EQ(outcome(transport->get("obj/3", std::nullopt)), "backend error: SQL returned-byte budget exceeded");
  // Still three: the fourth read was stopped by the latch before it was charged as a request.
  EXPECT_EQ(transport->usage().requests, 3u);

  // Every chunk of a ranged read is charged: past the budget all are dropped.
  const std::vector<ByteRange> two = {{0, 5}, {5, 10}};
  // The first chunk of 5 bytes would fit into 7, but both are charged, making 10, and the caller
  // receives neither.
  transport->reset_budget(limits(10, 7));
  EXPECT_EQ(outcome(transport->get_ranges("obj/4", two)), "backend error: SQL returned-byte budget exceeded");
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{2, 10}));
}

TEST_F(TransportTest, CancelAndDeadlineStopRequestsAndChecks) {
  SqlLimits cancelled = limits();
  // The transport keeps a copy of the limits, but the cancel flag is shared between the copies, so
  // setting it later still reaches the running query.
  transport->reset_budget(cancelled);
  EXPECT_EQ(checked(*transport), "ok");
  cancelled.cancel->store(true);  // through the copy the caller kept
  EXPECT_EQ(checked(*transport), "SQL resource limit: cancelled");
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "backend error: cancelled");
  EXPECT_EQ(transport->usage().requests, 0u);

  // A deadline that passes during a read is reported by the next check.
  SqlLimits soon = limits();
  // Long enough for the one read from memory below to finish before it passes; that read is
  // expected to succeed.
  soon.deadline = SqlClock::now() + std::chrono::milliseconds(30);
  transport->reset_budget(soon);
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "ok");
  // Waits for the exact moment instead of a fixed time, so the check that follows is certain to be
  // late.
  std::this_thread::sleep_until(*soon.deadline);
  const auto late = sql::check_deadline(*transport);
  EXPECT_EQ(late.error(), SqlError::resource_limit("deadline exceeded"));
  EXPECT_EQ(late.error().display(), "SQL resource limit: deadline exceeded");
  EXPECT_EQ(outcome(transport->head("obj/0")), "backend error: deadline exceeded");
}

TEST_F(TransportTest, BackendFailureLatchesAReadAndStopsLaterRequests) {
  EXPECT_EQ(outcome(transport->get("obj/missing", std::nullopt)), "not found: obj/missing");
  EXPECT_EQ(checked(*transport), "SQL read: not found: obj/missing");
  // Later calls carry the text of the latched failure inside a backend error, although obj/0
  // itself exists. The check keeps reporting the failure in its first form.
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "backend error: not found: obj/missing");
  EXPECT_EQ(outcome(transport->head("obj/0")), "backend error: not found: obj/missing");
  // The failed read counts as one request without bytes; the two calls stopped by the latch are
  // not counted.
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{1, 0}));
  EXPECT_EQ(checked(*transport), "SQL read: not found: obj/missing");

  transport->reset_budget(limits());
  EXPECT_EQ(checked(*transport), "ok");
  EXPECT_EQ(outcome(transport->get("obj/0", std::nullopt)), "ok");
  EXPECT_EQ(transport->usage(), (SqlSnapshotTransport::Usage{1, 10}));
}

// A body stored without an outboard is read whole by the verified reads: the
// outboard's not-found is theirs to answer. A missing body, or any other
// failure of an outboard read, is a failed read.
TEST_F(TransportTest, VerifiedReadOfABodyWithoutOutboardIsNoFailure) {
  // The different fill letters give the two bodies different addresses. An outboard is looked up
  // by address, so the one stored for the second body cannot serve the first.
  const struct {
    const char* key;
    char fill;
    bool outboard;
  } bodies[] = {{"bucket/plain", 'p', false}, {"bucket/outboard", 'o', true}};
  for (const auto& b : bodies) {
    const Bytes body = bytes_of(std::string(3000, b.fill));
    const Multihash address = Multihash::hash_bytes(body);
    if (b.outboard) {
      ASSERT_TRUE(put_with_outboard(*store, b.key, body, PutPrecondition::none()).has_value());
    } else {
      ASSERT_TRUE(store->put(b.key, body, PutPrecondition::none()).has_value());
    }
    // Confirms the setup: without this, a plain body that had an outboard after all would pass the
    // reads below without testing the fallback.
    EXPECT_EQ(store->head(verified_range::outboard_path(address)).has_value(), b.outboard) << b.key;

    transport->reset_budget(limits());
    auto one = verified_range::get_verified_range(*transport, b.key, address, ByteRange{100, 200});
    ASSERT_TRUE(one.has_value()) << b.key << ": " << one.error().display();
    EXPECT_EQ(*one, body.slice(100, 200)) << b.key;
    const std::vector<ByteRange> two = {{0, 10}, {2500, 2600}};
    auto many = verified_range::read_verified(*transport, b.key, address, two, body.size());
    ASSERT_TRUE(many.has_value()) << b.key << ": " << many.error().display();
    EXPECT_EQ(*many, (std::vector<Bytes>{body.slice(0, 10), body.slice(2500, 2600)})) << b.key;
    // For the plain body the transport did see a not-found, that of the outboard, and yet must not
    // have latched it.
    EXPECT_EQ(checked(*transport), "ok") << b.key;
  }

  transport->reset_budget(limits());
  const Multihash gone = Multihash::hash_bytes(bytes_of("gone"));
  EXPECT_FALSE(verified_range::get_verified_range(*transport, "bucket/gone", gone, ByteRange{0, 1}).has_value());
  // Here neither object exists, and the failure reported is that of the body and not that of its
  // outboard.
  EXPECT_EQ(checked(*transport), "SQL read: not found: bucket/gone");

  transport->reset_budget(limits());
  // The same content as the second body above, hence the same address, whose outboard is in the
  // store. The read below therefore fails on its range and not on a missing object.
  const Multihash stored = Multihash::hash_bytes(bytes_of(std::string(3000, 'o')));
  auto past_end = transport->get(verified_range::outboard_path(stored), ByteRange{1000, 2000});
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(checked(*transport), "SQL read: " + past_end.error().display());
}

// Counts every get that reaches the store while others are in flight, each
// held a moment so that they overlap.
class OverlapProbe final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    const int now = ++in_flight_;
    int peak = peak_.load();
    // A failed exchange loads the current peak into the variable, so the loop ends either when
    // this thread has stored its number or when another has stored one at least as high.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = ForwardingConnector::get(path, range);
    // Lowered only after the inner get has returned, so the whole call counts as in flight.
    --in_flight_;
    return r;
  }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> in_flight_ = 0;
  std::atomic<int> peak_ = 0;
};

TEST_F(TransportTest, CountsAreExactUnderConcurrentReads) {
  auto probe = std::make_shared<OverlapProbe>(store);
  // 256 reads compete for 150 requests, so exactly 106 must fail, whatever the order in which they
  // run.
  auto shared = std::make_shared<SqlSnapshotTransport>("main", probe, limits(150));
  std::vector<int> items(256);
  std::iota(items.begin(), items.end(), 0);
  std::atomic<int> succeeded = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  Runtime runtime(4);
  runtime.block_on([&] {
    for_each_concurrent(items, 64, [&](int i) {
      auto got = shared->get("obj/" + std::to_string(i), std::nullopt);
      if (got) {
        ++succeeded;
      } else {
        // The vector is shared by all running tasks and needs the lock; the success counter is
        // atomic and does not.
        std::lock_guard lock(mutex);
        failures.push_back(got.error().display());
      }
    });
  });
  // Without any overlap, the exact counts below would prove nothing about concurrency.
  EXPECT_GT(probe->peak(), 1);
  EXPECT_EQ(succeeded.load(), 150);
  EXPECT_EQ(shared->usage(), (SqlSnapshotTransport::Usage{150, 150 * kObjectSize}));
  ASSERT_EQ(failures.size(), 106u);
  for (const std::string& f : failures) EXPECT_EQ(f, "backend error: SQL request budget exceeded");

  // The returned-byte budget under the same load: every read is charged.
  shared->reset_budget(limits(1000, 100 * kObjectSize));
  runtime.block_on([&] { for_each_concurrent(items, 64, [&](int i) { (void)shared->get("obj/" + std::to_string(i), std::nullopt); }); });
  EXPECT_EQ(checked(*shared), "SQL resource limit: SQL returned-byte budget exceeded");
  const auto usage = shared->usage();
  // How many reads were already under way when the budget ran out varies, so no exact total is
  // expected. Each charged request must still account for its ten bytes.
  EXPECT_GT(usage.returned_bytes, 100 * kObjectSize);
  EXPECT_EQ(usage.returned_bytes, usage.requests * kObjectSize);
}

// Holds each get of one path until released.
class Gate final : public test::ForwardingConnector {
 public:
  Gate(ConnectorHandle inner, std::string path) : ForwardingConnector(std::move(inner)), path_(std::move(path)) {}
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (path == path_) {
      std::unique_lock lock(mutex_);
      // Set under the mutex and announced before waiting, so wait_entered returns once a read is
      // held here. Waiting releases the mutex, which lets open() take it.
      entered_ = true;
      cv_.notify_all();
      // The condition is tested first, so a get that comes after open() passes at once; the gate
      // does not close again.
      cv_.wait(lock, [&] { return open_; });
    }
    return ForwardingConnector::get(path, range);
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// A read issued under one query's budgets and finished after the next
// query's reset charges nothing to the next query and latches nothing in it.
TEST_F(TransportTest, ReadsFinishingAfterAResetBelongToTheirOwnQuery) {
  // One path ends in bytes and the other in a failure, so both a late charge and a late latch
  // would be noticed.
  for (const char* path : {"obj/7", "obj/missing"}) {
    auto gate = std::make_shared<Gate>(store, path);
    auto t = std::make_shared<SqlSnapshotTransport>("main", gate, limits());
    std::thread late([&] { (void)t->get(path, std::nullopt); });
    // Without this the read might start only after the reset and rightly belong to the second
    // query.
    gate->wait_entered();
    // With a budget of no bytes, a single byte charged to the wrong query would also latch a
    // failure.
    t->reset_budget(limits(1, 0));
    gate->open();
    // Joined before the checks, so the late read has finished all its accounting.
    late.join();
    EXPECT_EQ(t->usage(), (SqlSnapshotTransport::Usage{0, 0})) << path;
    EXPECT_EQ(checked(*t), "ok") << path;
  }
}

// Within one query the returned-byte failure replaces an earlier latched
// failure: it is what stopped the reads.
TEST_F(TransportTest, ByteBudgetFailureReplacesAnEarlierLatch) {
  auto gate = std::make_shared<Gate>(store, "obj/7");
  // Five bytes are fewer than the object's ten, so the held read is bound to exceed the budget
  // once it returns.
  auto t = std::make_shared<SqlSnapshotTransport>("main", gate, limits(10, 5));
  std::string slow;
  // The thread writes the string and the test reads it only after the join, so it needs no lock.
  std::thread reader([&] { slow = outcome(t->get("obj/7", std::nullopt)); });
  gate->wait_entered();
  // Fails while the other read is still held, so its not-found is latched first. The held read had
  // passed the latch check before that, which is why it can still finish and replace it.
  EXPECT_EQ(outcome(t->get("obj/missing", std::nullopt)), "not found: obj/missing");
  EXPECT_EQ(checked(*t), "SQL read: not found: obj/missing");
  gate->open();
  reader.join();
  EXPECT_EQ(slow, "backend error: SQL returned-byte budget exceeded");
  EXPECT_EQ(checked(*t), "SQL resource limit: SQL returned-byte budget exceeded");
}

}  // namespace transport_test
}  // namespace kelvora
