/*
 * Checks how writes are queued under the hash of their bytes and later flushed to a connector, and
 * how immediate writes and the write budget behave. Queueing computes addresses and paths without
 * I/O; a flush then tries the puts, reports one error and flushes the connector. The tests drive
 * this through a connector that wraps a memory store, injects faults by path and records what it
 * was asked to do. Faults and budget have to be set on it before the call under test, as puts may
 * overlap.
 */
#include "dataset/write_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "core/runtime.h"

namespace kelvora {
namespace write_queue_test {

// A memory store whose puts fail, or lose their precondition, at chosen
// paths, and whose flush can fail; it records what reached it.
class FaultyConnector final : public Connector {
 public:
  // Error makes the put return a backend error. CasFailed makes it return a successful Result
  // whose outcome says that the precondition was lost, so a caller that checks only for errors
  // would miss it.
  struct Fault {
    enum class Kind { Error, CasFailed } kind = Kind::Error;
    // Held before answering, to make a put finish late.
    std::chrono::milliseconds delay{0};
  };

  // Holds the objects really written. A put with a fault never gets here, which is what lets
  // stored() tell the two apart.
  std::shared_ptr<MemoryConnector> inner = MemoryConnector::create();
  // Keyed by full object path. Puts read it without the mutex, so it must not change while a flush
  // is running.
  std::map<std::string, Fault> faults;
  std::optional<ConnectorError> flush_error;
  // Null unless a test sets it, which stands for a connector without a write budget.
  std::shared_ptr<WriteBudget> budget;

  // Records the attempt first, then either answers with the fault for this path or passes the put
  // on to the memory store. An attempt is therefore counted even when it fails.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    {
      // The lock covers the recording only. Holding it through the delay below would make
      // overlapping puts wait for each other and change the order in which they fail.
      std::lock_guard lock(mutex_);
      attempted_.emplace_back(path);
      body_addresses_[std::string(path)] = precondition.body_address;
    }
    if (auto it = faults.find(std::string(path)); it != faults.end()) {
      std::this_thread::sleep_for(it->second.delay);
      {
        // Taken after the delay, so the list shows the order in which the failures finish, not the
        // order in which they started.
        std::lock_guard lock(mutex_);
        failed_order_.emplace_back(path);
      }
      if (it->second.kind == Fault::Kind::CasFailed) return PutOutcome::cas_failed();
      return std::unexpected(ConnectorError::backend("disk on fire at " + std::string(path)));
    }
    return inner->put(path, std::move(body), precondition);
  }
  std::shared_ptr<WriteBudget> write_budget() const override { return budget; }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner->delete_(path); }
  // Counts the call before failing, so a failed flush still shows in flushes(). The memory store
  // itself is not flushed.
  ConnectorResult flush() override {
    ++flushes_;
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  }

  // Asks the memory store directly; an error from head also reads as not stored.
  bool stored(std::string_view path) { return inner->head(path).has_value(); }
  int flushes() const { return flushes_; }
  std::vector<std::string> attempted() {
    std::lock_guard lock(mutex_);
    return attempted_;
  }
  std::vector<std::string> failed_order() {
    std::lock_guard lock(mutex_);
    return failed_order_;
  }
  // The address hint the last put at `path` carried.
  std::optional<Multihash> body_address(const std::string& path) {
    // The map's at() throws if no put was tried at the path, whereas an empty optional means that
    // a put came without a hint.
    std::lock_guard lock(mutex_);
    return body_addresses_.at(path);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> attempted_;
  std::vector<std::string> failed_order_;
  std::map<std::string, std::optional<Multihash>> body_addresses_;
  std::atomic<int> flushes_{0};
};

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
// Gives the path at which a body will land, so that tests can attach faults and look for objects
// by body text.
std::string scalar_index_path(std::string_view body) {
  return ObjectKey::scalar_index(Multihash::hash_bytes(as_bytes(body))).to_path();
}

TEST(WriteQueueQueuePut, AddressesPathsAndNoIo) {
  FaultyConnector store;
  WriteQueue queue("commit");
  const Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  // The returned address is the hash of the bytes alone. The key adds only the path in front of
  // it: a fixed prefix for a genesis, and the Timeline, modality and kind for a track or an index
  // page.
  auto a = queue.queue_put(bytes_of("genesis"), QueuedKey::genesis());
  auto b = queue.queue_put(bytes_of("track"), QueuedKey::track(timeline, tag));
  auto c = queue.queue_put(bytes_of("page"), QueuedKey::index_page(timeline, tag));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, Multihash::hash_bytes(as_bytes(std::string_view("genesis"))));
  ASSERT_EQ(queue.pending().size(), 3u);
  EXPECT_EQ(queue.pending()[0].path, "genesis/" + a->to_base32());
  EXPECT_EQ(queue.pending()[1].path, timeline.to_base32() + "/image.jpeg/track/" + b->to_base32());
  EXPECT_EQ(queue.pending()[2].path, timeline.to_base32() + "/image.jpeg/index/" + c->to_base32());
  EXPECT_TRUE(store.attempted().empty());

  ASSERT_TRUE(queue.flush(store).has_value());
  // The flush takes the entries out of the queue, so a second flush would not write them again.
  EXPECT_TRUE(queue.pending().empty());
  for (const auto& p : {"genesis/" + a->to_base32(), timeline.to_base32() + "/image.jpeg/track/" + b->to_base32()}) {
    EXPECT_TRUE(store.stored(p)) << p;
  }
  EXPECT_EQ(store.inner->get("genesis/" + a->to_base32(), std::nullopt)->bytes.as_string_view(), "genesis");
  EXPECT_EQ(store.flushes(), 1);
  // Each put hands the store the hash the queue took of its bytes.
  EXPECT_EQ(store.body_address("genesis/" + a->to_base32()), *a);
  EXPECT_EQ(store.body_address(timeline.to_base32() + "/image.jpeg/index/" + c->to_base32()), *c);
}

// Flushes `bodies` (scalar-index objects) on a runtime, so puts overlap.
Result<void, DatasetError> flush_on_runtime(FaultyConnector& store, std::vector<PendingPut> pending) {
  Runtime runtime(4);
  // The lambda captures by reference, which holds because block_on returns only once the flush has
  // finished.
  return runtime.block_on([&] { return WriteQueue::flush(std::move(pending), "commit", store); });
}

// Keeps the order of the bodies, and that order decides which error a flush reports.
std::vector<PendingPut> queued(const std::vector<std::string>& bodies) {
  WriteQueue queue("commit");
  for (const auto& b : bodies) EXPECT_TRUE(queue.queue_put(bytes_of(b), QueuedKey::scalar_index()).has_value());
  return queue.take_pending();
}

TEST(WriteQueueFlush, EveryEntryIsTriedAndTheEarliestErrorWins) {
  struct Case {
    std::string name;
    std::vector<std::string> bodies;
    std::map<std::string, FaultyConnector::Fault> faults;  // by body
    std::optional<std::string> error;                      // display text
    std::vector<std::string> written;
  };
  using F = FaultyConnector::Fault;
  const auto p = scalar_index_path;
  // In the second case "slow" is queued first and fails after 100 ms, while "fast" is queued third
  // and fails at once. The expected error is still that of "slow", so queue position counts and
  // not time. In the last case there is nothing to write and no error.
  const std::vector<Case> cases = {
      {"second fails, third is written",
       {"one", "two", "three"},
       {{"two", F{}}},
       "connector: commit: PUT " + p("two") + ": backend error: disk on fire at " + p("two"),
       {"one", "three"}},
      {"earlier error wins though it fails last",
       {"slow", "fine", "fast"},
       {{"slow", F{F::Kind::Error, std::chrono::milliseconds(100)}}, {"fast", F{}}},
       "connector: commit: PUT " + p("slow") + ": backend error: disk on fire at " + p("slow"),
       {"fine"}},
      {"lost precondition",
       {"one", "two"},
       {{"one", F{F::Kind::CasFailed}}},
       "connector: commit: conditional PUT of " + p("one") +
           " did not establish the object; the Manifest that references it must not be published",
       {"two"}},
      {"no entries", {}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FaultyConnector store;
    // The cases name faults by body; the connector wants them by path.
    for (const auto& [body, fault] : c.faults) store.faults[p(body)] = fault;
    auto got = flush_on_runtime(store, queued(c.bodies));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    }
    // A failure must not stop the other entries from being tried, so the number of attempts equals
    // the number of bodies.
    EXPECT_EQ(store.attempted().size(), c.bodies.size()) << c.name;
    for (const auto& w : c.written) EXPECT_TRUE(store.stored(p(w))) << c.name << ": " << w;
    EXPECT_EQ(store.flushes(), 1) << c.name << ": the connector flush runs whatever happened";
  }
  // The later entry really did fail first in the case above.
  FaultyConnector store;
  store.faults[p("slow")] = F{F::Kind::Error, std::chrono::milliseconds(100)};
  store.faults[p("fast")] = F{};
  (void)flush_on_runtime(store, queued({"slow", "fine", "fast"}));
  // This order is possible only if the puts overlap: run one after the other, "slow" would fail
  // first in spite of its delay, and the case above would not test what it claims.
  EXPECT_EQ(store.failed_order(), (std::vector<std::string>{p("fast"), p("slow")}));
}

TEST(WriteQueueFlush, ConnectorFlushAndExistingObjects) {
  FaultyConnector store;
  store.flush_error = ConnectorError::backend("fsync failed");
  // Even with no entries the connector is flushed, and its failure fails the whole call.
  auto empty = WriteQueue::flush({}, "commit", store);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), DatasetError::connector("commit: flush before publish: backend error: fsync failed"));
  EXPECT_TRUE(store.attempted().empty());

  // A put error is reported before a failed connector flush.
  store.faults[scalar_index_path("bad")] = FaultyConnector::Fault{};
  auto both = WriteQueue::flush(queued({"bad"}), "commit", store);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().display().starts_with("connector: commit: PUT ")) << both.error().display();

  // Already present counts as written.
  FaultyConnector again;
  ASSERT_TRUE(WriteQueue::flush(queued({"x"}), "commit", again).has_value());
  // The same body gives the same path, so this put meets the object written by the line above.
  ASSERT_TRUE(WriteQueue::flush(queued({"x"}), "commit", again).has_value());
}

TEST(WriteQueueFlush, DeferredEntriesAreHeldToTheirPlannedAddress) {
  FaultyConnector store;
  const Multihash planned = Multihash::hash_bytes(as_bytes(std::string_view("planned")));
  const std::string path = ObjectKey::graph_index(planned).to_path();
  // The body is captured by value because the producer runs later, during the flush. The entry
  // carries no budget claim and asks for no outboard.
  auto deferred = [&](std::string body) {
    return PendingPut{path,
                      PendingPut::Deferred{[body] { return Result<Bytes, DatasetError>(bytes_of(body)); }, planned},
                      std::nullopt, false};
  };
  std::vector<PendingPut> pending;
  pending.push_back(deferred("something else"));
  // The path was planned for the hash of "planned", but the producer yields other bytes. Writing
  // them would leave an object whose content does not match its address.
  auto mismatch = WriteQueue::flush(std::move(pending), "index", store);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), DatasetError::not_content_addressed_write(
                                  "index", path, "deferred bytes do not match the hash validated during planning"));
  EXPECT_FALSE(store.stored(path));
  // Refusing the entry does not skip the connector flush.
  EXPECT_EQ(store.flushes(), 1);

  std::vector<PendingPut> failing;
  failing.push_back(
      PendingPut{path,
                 PendingPut::Deferred{
                     [] { return Result<Bytes, DatasetError>(std::unexpected(DatasetError::config("no"))); }, planned},
                 std::nullopt, false});
  // An error from the producer comes back unchanged, without the operation name that connector
  // errors get in front.
  EXPECT_EQ(WriteQueue::flush(std::move(failing), "index", store).error(), DatasetError::config("no"));

  // The vector was moved from, which leaves its contents unspecified, so it is cleared before
  // reuse.
  pending.clear();
  pending.push_back(deferred("planned"));
  ASSERT_TRUE(WriteQueue::flush(std::move(pending), "index", store).has_value());
  EXPECT_EQ(store.inner->get(path, std::nullopt)->bytes.as_string_view(), "planned");
  EXPECT_EQ(store.body_address(path), planned);

  // Bytes a producer reports as hashed already are held to that hash, not
  // hashed again: a hash other than the planned one is refused all the same.
  const Multihash other = Multihash::hash_bytes(as_bytes(std::string_view("other")));
  const std::string other_path = ObjectKey::graph_index(other).to_path();
  // The producer returns its bytes together with a hash it states for them, which may differ from
  // both the real hash and the planned one.
  auto reported = [&](const std::string& at, const Multihash& want, std::string body, Multihash hashed) {
    return PendingPut{at,
                      PendingPut::Deferred{[body, hashed] {
                                             return Result<DeferredBytes, DatasetError>(
                                                 DeferredBytes(bytes_of(body), nullptr, hashed));
                                           },
                                           want},
                      std::nullopt, false};
  };
  pending.clear();
  // The bytes "other" do belong at this path, but the producer states the hash of "planned". The
  // refusal shows that the stated hash is what gets compared.
  pending.push_back(reported(other_path, other, "other", planned));
  auto refused = WriteQueue::flush(std::move(pending), "index", store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DatasetError::not_content_addressed_write(
                "index", other_path, "deferred bytes do not match the hash validated during planning"));
  EXPECT_FALSE(store.stored(other_path));
  pending.clear();
  pending.push_back(reported(other_path, other, "other", other));
  ASSERT_TRUE(WriteQueue::flush(std::move(pending), "index", store).has_value());
  EXPECT_EQ(store.inner->get(other_path, std::nullopt)->bytes.as_string_view(), "other");
  EXPECT_EQ(store.body_address(other_path), other);
}

TEST(WriteQueueFlush, OutboardEntriesAndClaimsAreReleased) {
  FaultyConnector store;
  store.budget = WriteBudget::create(4);
  // The deleter does nothing because the store lives on the stack. The context must not outlive
  // it, which the order of declaration ensures.
  WriteContext context(std::shared_ptr<Connector>(&store, [](Connector*) {}), "append");
  // In CBOR a text of four bytes takes one header byte and the four bytes themselves, so "abcd"
  // encodes to 5.
  const uint64_t size = 5;
  const CborValue value = CborValue::text("abcd");
  auto encoded = WriteQueue::encode_with_claim(context, value, size);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  ASSERT_TRUE(encoded->claim.has_value());
  EXPECT_EQ(encoded->claim->size(), size);
  // One of the four permits is held by the claim, though the claim covers five bytes: permits here
  // do not count bytes.
  EXPECT_EQ(store.budget->available_permits(), 3u);
  const Multihash address = Multihash::hash_bytes(encoded->bytes);
  std::vector<PendingPut> pending;
  // The claim moves into the entry, so the permit stays taken until the flush is done with it. The
  // final true asks for the outboard, which is stored under the same address as the object.
  pending.push_back(
      PendingPut{ObjectKey::tombstones(address).to_path(), encoded->bytes, std::move(encoded->claim), true});
  ASSERT_TRUE(WriteQueue::flush(std::move(pending), "append", store).has_value());
  EXPECT_TRUE(store.stored(ObjectKey::tombstones(address).to_path()));
  EXPECT_TRUE(store.stored("bao-outboard/" + address.to_base32()));
  // The permit is back although the context and the store are still alive, so it was the end of
  // the entry that released it.
  EXPECT_EQ(store.budget->available_permits(), 4u);
}

// The immediate put with its outboard and the plain one share their checks,
// texts and arming; only the first writes the outboard.
TEST(WriteQueueDirect, RefusesManifestsAndRefsBeforeAnyWrite) {
  for (const bool outboard : {true, false}) {
    SCOPED_TRACE(outboard ? "put_direct" : "put_direct_plain");
    FaultyConnector store;
    WriteContext context(std::shared_ptr<Connector>(&store, [](Connector*) {}), "video");
    // Both variants take the same key and bytes, so every check below runs once for each.
    const auto put = [&](const ObjectKey& key, const Bytes& bytes) {
      return outboard ? WriteQueue::put_direct(context, key, bytes, nullptr)
                      : WriteQueue::put_direct_plain(context, key, bytes);
    };
    const Bytes body = bytes_of("payload");
    const Multihash address = Multihash::hash_bytes(body);
    struct Case {
      ObjectKey key;
      std::string detail;
    };
    // The Manifest keys carry the correct hash of the body and are refused for their kind alone.
    // The genesis key has an allowed kind but the hash of other bytes.
    const std::vector<Case> cases = {
        {ObjectKey::manifest(address), "the Manifest is written by `publish`, after this queue has flushed"},
        {ObjectKey::federation_manifest(address), "the Manifest is written by `publish`, after this queue has flushed"},
        {ObjectKey::ref(RefName::parse("main").value()),
         "a ref is a mutable pointer, not content, and `publish` owns it"},
        {ObjectKey::genesis(Multihash::hash_bytes(as_bytes(std::string_view("other")))),
         "the address names a different hash than the bytes written"},
    };
    for (const auto& c : cases) {
      auto got = put(c.key, body);
      ASSERT_FALSE(got.has_value()) << c.key.to_path();
      EXPECT_EQ(got.error(), DatasetError::not_content_addressed_write("video", c.key.to_path(), c.detail));
    }
    EXPECT_TRUE(store.attempted().empty());
    // Refused puts must leave the flag unset; it is set once a put has gone through, as checked
    // further down.
    EXPECT_FALSE(context.direct_write.load());

    const ObjectKey key = ObjectKey::genesis(address);
    auto ok = put(key, body);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(*ok, address);
    EXPECT_TRUE(context.direct_write.load());
    EXPECT_TRUE(store.stored(key.to_path()));
    // This is the one expected difference between the variants: the plain put leaves no outboard
    // behind.
    EXPECT_EQ(store.stored("bao-outboard/" + address.to_base32()), outboard);
    // Already present: still the address.
    EXPECT_EQ(put(key, body).value(), address);

    // A key of another kind gives a new path for the same bytes, so the fault is met at a place
    // where nothing is stored yet. The address check still passes.
    const ObjectKey lost = ObjectKey::scalar_index(address);
    store.faults[lost.to_path()] = FaultyConnector::Fault{FaultyConnector::Fault::Kind::CasFailed};
    EXPECT_EQ(put(lost, body).error(),
              DatasetError::connector("video: conditional PUT of " + lost.to_path() +
                                      " did not establish the object; nothing may reference it"));
    const ObjectKey broken = ObjectKey::tombstones(address);
    store.faults[broken.to_path()] = FaultyConnector::Fault{};
    EXPECT_EQ(put(broken, body).error(),
              DatasetError::connector("video: PUT " + broken.to_path() + ": backend error: disk on fire at " +
                                      broken.to_path()));
  }
}

TEST(WriteQueueBudget, NoBudgetEncodingFailureAndDrain) {
  FaultyConnector store;
  WriteContext context(std::shared_ptr<Connector>(&store, [](Connector*) {}), "commit");
  const uint64_t sizes[] = {100};
  // Without a budget there is nothing to wait for, so the call succeeds with a null claim whatever
  // the sizes.
  EXPECT_EQ(WriteQueue::acquire_write_budget(context, sizes).value(), nullptr);
  auto plain = WriteQueue::encode_with_claim(context, CborValue::integer(7), 1);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->claim.has_value());
  // CBOR encodes integers up to 23 in a single byte, so 7 is 0x07 and the size given above is 1.
  EXPECT_EQ(plain->bytes.to_vec(), std::vector<uint8_t>{0x07});

  store.budget = WriteBudget::create(2);
  auto claimed = WriteQueue::encode_with_claim(context, CborValue::text("abc"), 4);
  ASSERT_TRUE(claimed.has_value());
  // 0x63 is the CBOR text type 0x60 plus the length 3. With the three letters that makes the 4
  // bytes that were claimed.
  EXPECT_EQ(claimed->bytes.to_vec(), (std::vector<uint8_t>{0x63, 'a', 'b', 'c'}));
  EXPECT_EQ(claimed->claim->size(), 4u);
  EXPECT_EQ(store.budget->available_permits(), 1u);
  // Assigning an error destroys the value held before, and the claim with it.
  claimed = std::unexpected(DatasetError::config("dropped"));
  EXPECT_EQ(store.budget->available_permits(), 2u) << "dropping the claim returns the permit";

  const DatasetError first = DatasetError::config("bad sample");
  // When the connector drains cleanly, the first error is returned as it was.
  EXPECT_EQ(WriteQueue::drain_after_failure(store, "append", first), first);
  store.flush_error = ConnectorError::backend("fsync failed");
  // When draining fails too, neither error may be lost: the new one quotes the first and adds the
  // connector's own.
  EXPECT_EQ(WriteQueue::drain_after_failure(store, "append", first),
            DatasetError::connector("append: config: bad sample; additionally, draining the connector after that "
                                    "failure failed: backend error: fsync failed. Nothing was published and the ref "
                                    "did not move"));
}

}  // namespace write_queue_test
}  // namespace kelvora
