// The write queue: every object a dataset writer stores goes through here,
// under the path its key renders from the hash of exactly the bytes stored.
// Writers stage objects and flush them just before the Manifest that names
// them is published, so a failed flush leaves only unreferenced objects.
// Manifests and Refs never go through the queue. Every put here is a staged
// create-only put: on the local store the object gets its name at the
// connector's flush, behind one data barrier shared by the whole commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "connector/write_budget.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

namespace bao {
struct Encoded;
}

// The key of a queued object, complete but for the object's address. One
// factory per object type the queue writes; per-Track forms take the
// Timeline's address and the text segment.
class QueuedKey {
 public:
  static QueuedKey text_index(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::TextIndex, timeline, std::move(segment));
  }
  static QueuedKey graph_index() { return QueuedKey(ObjectKey::Kind::GraphIndex); }
  static QueuedKey graph_page(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::GraphPage, timeline, std::move(segment));
  }
  static QueuedKey scalar_index() { return QueuedKey(ObjectKey::Kind::ScalarIndex); }
  static QueuedKey spatial_index() { return QueuedKey(ObjectKey::Kind::SpatialIndex); }
  static QueuedKey bucket(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::Bucket, timeline, std::move(segment));
  }
  // Index pages, fresh or compacted.
  static QueuedKey index_page(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::TrackIndexPage, timeline, std::move(segment));
  }
  static QueuedKey vector_storage(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::Vectors, timeline, std::move(segment));
  }
  static QueuedKey tombstone_list() { return QueuedKey(ObjectKey::Kind::Tombstones); }
  static QueuedKey genesis() { return QueuedKey(ObjectKey::Kind::Genesis); }
  static QueuedKey entity_key_index() { return QueuedKey(ObjectKey::Kind::EntityKeyIndex); }
  static QueuedKey constant_object(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::ConstantValue, timeline, std::move(segment));
  }
  static QueuedKey track(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::Track, timeline, std::move(segment));
  }
  static QueuedKey hot_shard(Multihash timeline, ModalityTag segment) {
    return QueuedKey(ObjectKey::Kind::HotShard, timeline, std::move(segment));
  }
  static QueuedKey vector_compressor() { return QueuedKey(ObjectKey::Kind::VectorCompressor); }

  ObjectKey::Kind kind() const { return kind_; }
  // The object's key under `address`.
  ObjectKey key_for(const Multihash& address) const;

 private:
  explicit QueuedKey(ObjectKey::Kind kind) : kind_(kind) {}
  QueuedKey(ObjectKey::Kind kind, Multihash timeline, ModalityTag segment)
      : kind_(kind), timeline_(timeline), segment_(std::move(segment)) {}
  ObjectKey::Kind kind_;
  std::optional<Multihash> timeline_;
  std::optional<ModalityTag> segment_;
};

// Bytes a deferred put produced, with what must stay alive until their put
// has completed (the producer's reservation, if any).
struct DeferredBytes {
  DeferredBytes(Bytes b, std::shared_ptr<const void> g = nullptr,  // NOLINT(google-explicit-constructor)
                std::optional<Multihash> h = std::nullopt)
      : bytes(std::move(b)), guard(std::move(g)), hashed(h) {}
  Bytes bytes;
  std::shared_ptr<const void> guard;
  // The address these very bytes were hashed to in this process, when the
  // producer holds them unchanged since (bytes kept from planning); the put
  // then compares it with the planned one instead of hashing them again.
  // Unset for bytes read or produced anew, which the put hashes.
  std::optional<Multihash> hashed;
};

// One staged object write.
struct PendingPut {
  // Bytes produced only at flush, which must hash to `planned`. The flush
  // calls `produce` once and drops the producer and then the guard as soon
  // as the put has ended.
  struct Deferred {
    std::function<Result<DeferredBytes, DatasetError>()> produce;
    Multihash planned;
  };

  std::string path;
  std::variant<Bytes, Deferred> payload;
  // Held until the entry's put completes, or the entry is dropped.
  std::optional<LeaseClaim> claim;
  // Written with its Bao outboard; otherwise a plain create-only put.
  bool with_outboard = false;
  // The hash of a Bytes payload, as queue_put computed it: the store takes
  // it as the body's address instead of hashing the body again.
  std::optional<Multihash> address = std::nullopt;
};

// What the immediate put and the budget operations work against.
struct WriteContext {
  std::shared_ptr<Connector> connector;
  std::string label;
  // Set (sequentially consistent store) by the immediate put before it
  // writes; never cleared. Read with acquire once the writer has finished.
  std::atomic<bool> direct_write{false};

  WriteContext(std::shared_ptr<Connector> c, std::string l) : connector(std::move(c)), label(std::move(l)) {}
};

// The guard an append shares with every task it starts: the connector, the
// label "append" and the armed flag that tells the frame to drain after a
// failure.
using DrainGuard = WriteContext;

// Canonical bytes encoded under the write budget, with their claim.
struct ClaimedBytes {
  Bytes bytes;
  std::optional<LeaseClaim> claim;
};

class WriteQueue {
 public:
  // Puts in flight at once during a flush.
  static constexpr size_t kMaxPutsInFlight = 64;

  explicit WriteQueue(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  const std::vector<PendingPut>& pending() const { return pending_; }
  // For writers that stage deferred, claimed or outboard entries, having
  // validated their addresses themselves.
  void push(PendingPut put) { pending_.push_back(std::move(put)); }
  // The staged entries; the queue is empty afterwards.
  std::vector<PendingPut> take_pending() { return std::exchange(pending_, {}); }

  // Stages `bytes` under the key `key` builds from their hash; returns the
  // hash. No I/O. NotContentAddressedWrite when the key names another
  // address (nothing is staged then).
  Result<Multihash, DatasetError> queue_put(Bytes bytes, const QueuedKey& key);

  // Writes the staged entries (the queue is empty afterwards) and then the
  // connector's flush; see the static form.
  Result<void, DatasetError> flush(Connector& connector) { return flush(take_pending(), label_, connector); }

  // Writes every entry, at most kMaxPutsInFlight at once on the current
  // runtime, then awaits the connector's flush (also after failures). The
  // error is the first failed entry's in queue order; otherwise the
  // connector flush's, "{label}: flush before publish: {}".
  static Result<void, DatasetError> flush(std::vector<PendingPut> pending, std::string_view label,
                                          Connector& connector);

  // Writes one object at once with its outboard, under `key`, which must
  // name the hash of `bytes`. Manifest and Ref keys are refused before any
  // I/O, the direct-write flag untouched.
  static Result<Multihash, DatasetError> put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                    std::shared_ptr<WriteLease> lease);
  // The same for bytes already claimed (none: no budget).
  static Result<Multihash, DatasetError> put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                    std::optional<LeaseClaim> claim);
  // put_direct of bytes whose outboard and address the caller made
  // (`encoded`, of exactly `bytes`): nothing is hashed again.
  static Result<Multihash, DatasetError> put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                    bao::Encoded encoded, std::shared_ptr<WriteLease> lease);

  // put_direct without the outboard: a plain create-only put, for index
  // pages and Tracks. `claim`, if any, pays for the bytes.
  static Result<Multihash, DatasetError> put_direct_plain(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                          std::optional<LeaseClaim> claim = std::nullopt);
  // The same, paid for by `lease` (none: no budget).
  static Result<Multihash, DatasetError> put_direct_plain(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                          std::shared_ptr<WriteLease> lease);

  // A lease for the buffer sizes from the connector's budget; none when the
  // connector has no budget. "{label}: write budget: {}" on failure.
  static Result<std::shared_ptr<WriteLease>, DatasetError> acquire_write_budget(WriteContext& context,
                                                                                std::span<const uint64_t> sizes);

  // Encodes `value` canonically into a buffer of exactly `encoded_size`
  // bytes claimed against the budget first. "encode object: {}" (Protocol)
  // on an encoding failure, which releases the claim.
  static Result<ClaimedBytes, DatasetError> encode_with_claim(WriteContext& context, const CborValue& value,
                                                              uint64_t encoded_size);

  // Settles the connector after a writer failed with `error`: the error
  // unchanged when the connector's flush succeeds, else Connector naming
  // both.
  static DatasetError drain_after_failure(Connector& connector, std::string_view label, DatasetError error);

 private:
  std::string label_;
  std::vector<PendingPut> pending_;
};

}  // namespace kelvora
