/*
 * Stores content-addressed objects by two routes: staged entries that are written together, and
 * direct puts that go out at once. Staged entries wait in pending_ until flush takes them, runs
 * put_one on each concurrently and then flushes the connector. A direct put passes
 * check_direct_put, which arms the context's flag, before it writes. On both routes a CasFailed
 * outcome becomes an error, so the caller can stop before publishing anything that names the
 * object. Direct puts are staged as well, so their caller still owes a connector flush before
 * publishing; drain_after_failure does that flush on the error path.
 */
#include "dataset/write_queue.h"

#include <ranges>

#include "connector/bao.h"
#include "connector/outboard.h"
#include "connector/write_budget.h"
#include "core/panic.h"
#include "core/runtime.h"

namespace kelvora {

// Completes the key by dispatching on kind_. Kinds that are not per-Track need the address alone;
// the others also take the Timeline and segment given to the factory. A new factory in QueuedKey
// needs a case here too, or its keys compile and then panic when first used.
ObjectKey QueuedKey::key_for(const Multihash& address) const {
  using K = ObjectKey::Kind;
  // Called only inside the per-Track cases, so a key built without a Timeline and segment never
  // reaches this panic. The pair refers into this key's own members and copies neither.
  auto per_track = [&]() -> std::pair<const Multihash&, const ModalityTag&> {
    if (!timeline_ || !segment_) panic("queued key of a per-Track kind without its Timeline and segment");
    return {*timeline_, *segment_};
  };
  switch (kind_) {
    case K::GraphIndex: return ObjectKey::graph_index(address);
    case K::ScalarIndex: return ObjectKey::scalar_index(address);
    case K::SpatialIndex: return ObjectKey::spatial_index(address);
    case K::Tombstones: return ObjectKey::tombstones(address);
    case K::Genesis: return ObjectKey::genesis(address);
    case K::EntityKeyIndex: return ObjectKey::entity_key_index(address);
    case K::VectorCompressor: return ObjectKey::vector_compressor(address);
    case K::TextIndex: {
      auto [t, s] = per_track();
      return ObjectKey::text_index(t, s, address);
    }
    case K::GraphPage: {
      auto [t, s] = per_track();
      return ObjectKey::graph_page(t, s, address);
    }
    case K::Bucket: {
      auto [t, s] = per_track();
      return ObjectKey::bucket(t, s, address);
    }
    case K::TrackIndexPage: {
      auto [t, s] = per_track();
      return ObjectKey::track_index_page(t, s, address);
    }
    case K::Vectors: {
      auto [t, s] = per_track();
      return ObjectKey::vectors(t, s, address);
    }
    case K::ConstantValue: {
      auto [t, s] = per_track();
      return ObjectKey::constant_value(t, s, address);
    }
    case K::Track: {
      auto [t, s] = per_track();
      return ObjectKey::track(t, s, address);
    }
    case K::HotShard: {
      auto [t, s] = per_track();
      return ObjectKey::hot_shard(t, s, address);
    }
    default: break;
  }
  // Manifest and Ref kinds would end here as well. QueuedKey has no factory for them, so arriving
  // here is a programming error and not a Result the caller could handle.
  panic("the write queue has no member for this key kind");
}

Result<Multihash, DatasetError> WriteQueue::queue_put(Bytes bytes, const QueuedKey& key) {
  // The hash is taken before the bytes are moved into the entry, and it serves three times: to
  // build the key, as the entry's body address, and as the return value.
  const Multihash address = Multihash::hash_bytes(bytes);
  const ObjectKey object_key = key.key_for(address);
  std::string path = object_key.to_path();
  if (object_key.address() != address) {
    return std::unexpected(DatasetError::not_content_addressed_write(
        label_, std::move(path), "the address names a different hash than the bytes queued"));
  }
  pending_.push_back(PendingPut{std::move(path), std::move(bytes), std::nullopt, false, address});
  return address;
}

namespace {

// The result of one entry's put: nothing on success.
std::optional<DatasetError> put_one(PendingPut& entry, std::string_view label, Connector& connector) {
  // Declared outside the branches because both payload forms fill it and the put after them
  // consumes it.
  Bytes bytes;
  // Released after the put, when this function returns.
  std::shared_ptr<const void> guard;
  // Named at the connector's flush, after the data of every entry is durable.
  PutPrecondition create_only = PutPrecondition::create_only_staged();
  if (auto* deferred = std::get_if<PendingPut::Deferred>(&entry.payload)) {
    auto produced = deferred->produce();
    if (!produced) return std::move(produced.error());
    guard = std::move(produced->guard);
    // A hash supplied by the producer replaces hashing here, so a producer may set it only for
    // bytes unchanged since they were hashed.
    const Multihash actual = produced->hashed ? *produced->hashed : Multihash::hash_bytes(produced->bytes);
    // Checked before any I/O: bytes that changed since planning must not be stored under the
    // planned path, which other objects may already name.
    if (actual != deferred->planned) {
      return DatasetError::not_content_addressed_write(
          std::string(label), entry.path, "deferred bytes do not match the hash validated during planning");
    }
    // Hashed in this process: the store need not hash the bytes again.
    create_only.body_address = deferred->planned;
    bytes = std::move(produced->bytes);
  } else {
    bytes = std::move(std::get<Bytes>(entry.payload));
    // Hashed when queued: the store need not hash them again.
    create_only.body_address = entry.address;
  }
  // Destroys the producer, with whatever it captured, before the put starts. `deferred` points
  // into this payload and dangles from here on, so anything needed from it must be read above.
  entry.payload = Bytes();

  // The claim moves into the put, which holds it until the write is done.
  std::optional<LeaseClaim> claim = std::move(entry.claim);
  // A moved-from optional still counts as holding a value; the reset makes the entry truly empty.
  entry.claim.reset();
  auto outcome = entry.with_outboard
                     ? put_with_outboard_leased(connector, entry.path, std::move(bytes), create_only, std::move(claim))
                     : put_leased(connector, entry.path, std::move(bytes), create_only, std::move(claim));
  std::optional<DatasetError> error;
  if (!outcome) {
    // An errored put and a CasFailed outcome are separate cases: the second is a call that
    // completed without establishing the object, and it must stop the publish just the same.
    error = DatasetError::connector(std::string(label) + ": PUT " + entry.path + ": ", outcome.error());
  } else if (outcome->kind() == PutOutcome::Kind::CasFailed) {
    error = DatasetError::connector(std::string(label) + ": conditional PUT of " + entry.path +
                                    " did not establish the object; the Manifest that references it must not be "
                                    "published");
  }
  // Cleared only now because both error texts above are built from the path.
  entry.path = std::string();
  return error;
}

}  // namespace

Result<void, DatasetError> WriteQueue::flush(std::vector<PendingPut> pending, std::string_view label,
                                             Connector& connector) {
  // Every entry is attempted, whatever fails; results are kept in queue
  // order and each entry's bytes and claim are released as its put ends.
  std::vector<std::optional<DatasetError>> results =
      map_concurrent(pending, kMaxPutsInFlight, [&](PendingPut& entry) { return put_one(entry, label, connector); });
  // Nothing below needs the entries, since the errors carry their own text. Whatever they still
  // hold, such as the claim of an entry that failed before its put, is released before the
  // connector's flush.
  pending.clear();
  auto flushed = connector.flush();
  // Entry errors take precedence over the flush error. If entries 2 and 4 of five fail and the
  // flush fails too, the caller gets entry 2's error, whichever put finished first.
  for (auto& r : results) {
    if (r) return std::unexpected(std::move(*r));
  }
  if (!flushed) {
    return std::unexpected(DatasetError::connector(std::string(label) + ": flush before publish: ", flushed.error()));
  }
  return {};
}

namespace {

// The checks of an immediate put before any I/O: no Manifest or Ref key, and
// the key names the hash of the bytes. Arms the context's flag on success.
Result<std::string, DatasetError> check_direct_put(WriteContext& context, const ObjectKey& key,
                                                   const Multihash& address) {
  // Rendered up front because the refusals name it; on success it is handed back so the caller
  // need not render it again.
  std::string path = key.to_path();
  using K = ObjectKey::Kind;
  auto refuse = [&](std::string detail) {
    return std::unexpected(DatasetError::not_content_addressed_write(context.label, path, std::move(detail)));
  };
  // The kind is tested before the address, so a Manifest key is refused even when it names the
  // right hash.
  if (key.kind() == K::Manifest || key.kind() == K::FederationManifest) {
    return refuse("the Manifest is written by `publish`, after this queue has flushed");
  }
  if (key.kind() == K::Ref || key.kind() == K::FederationRef) {
    return refuse("a ref is a mutable pointer, not content, and `publish` owns it");
  }
  if (key.address() != address) return refuse("the address names a different hash than the bytes written");
  // Set before the put is issued, so a put that fails midway has already marked the context as
  // needing a drain. A refusal above leaves the flag as it was.
  context.direct_write.store(true, std::memory_order_seq_cst);
  return path;
}

// Gives direct puts with and without an outboard the same two failures: a connector error, and a
// conditional put that did not take effect.
Result<void, DatasetError> direct_put_outcome(const WriteContext& context, const std::string& path,
                                              const Result<PutOutcome, ConnectorError>& outcome) {
  if (!outcome) {
    return std::unexpected(DatasetError::connector(context.label + ": PUT " + path + ": ", outcome.error()));
  }
  if (outcome->kind() == PutOutcome::Kind::CasFailed) {
    return std::unexpected(DatasetError::connector(context.label + ": conditional PUT of " + path +
                                                   " did not establish the object; nothing may reference it"));
  }
  return {};
}

// The lease pays for one write: its bytes are claimed for the put, and the
// lease itself is released.
Result<std::optional<LeaseClaim>, DatasetError> claim_from(std::shared_ptr<WriteLease> lease, uint64_t size) {
  // No lease means the connector has no budget; the empty claim lets the put go ahead without
  // accounting.
  if (!lease) return std::optional<LeaseClaim>();
  auto claimed = WriteLease::claim(lease, size);
  if (!claimed) return std::unexpected(DatasetError::protocol("write budget: ", claimed.error()));
  return std::optional<LeaseClaim>(std::move(*claimed));
}

// A direct put of `bytes` with the outboard and address `encoded` made of
// them.
Result<Multihash, DatasetError> put_direct_encoded(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                   bao::Encoded encoded, std::optional<LeaseClaim> claim) {
  // Copied out first, because `encoded` is moved into the put and the address is still needed for
  // the return.
  const Multihash address = encoded.root;
  const std::string path = KV_TRY(check_direct_put(context, key, address));
  KV_TRY(direct_put_outcome(context, path,
                            put_encoded_with_outboard(*context.connector, path, std::move(bytes), std::move(encoded),
                                                      PutPrecondition::create_only_staged(), std::move(claim))));
  return address;
}

}  // namespace

Result<Multihash, DatasetError> WriteQueue::put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                       std::shared_ptr<WriteLease> lease) {
  // The size is read before the bytes are moved, and the claim is made before the encoding, so a
  // budget failure costs no hashing.
  std::optional<LeaseClaim> claim = KV_TRY(claim_from(std::move(lease), bytes.size()));
  return put_direct(context, key, std::move(bytes), std::move(claim));
}

Result<Multihash, DatasetError> WriteQueue::put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                       std::optional<LeaseClaim> claim) {
  // The Bao encoding hashes every byte: its root is the address checked.
  bao::Encoded encoded = bao::encode_outboard(bytes);
  return put_direct_encoded(context, key, std::move(bytes), std::move(encoded), std::move(claim));
}

// Only encoded.root is compared with the key; the bytes are not hashed again, so the caller must
// pass an encoding made from these same bytes.
Result<Multihash, DatasetError> WriteQueue::put_direct(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                       bao::Encoded encoded, std::shared_ptr<WriteLease> lease) {
  std::optional<LeaseClaim> claim = KV_TRY(claim_from(std::move(lease), bytes.size()));
  return put_direct_encoded(context, key, std::move(bytes), std::move(encoded), std::move(claim));
}

Result<Multihash, DatasetError> WriteQueue::put_direct_plain(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                             std::optional<LeaseClaim> claim) {
  // With no outboard to build there is no Bao root to reuse, so the address comes from a separate
  // hash of the bytes.
  const Multihash address = Multihash::hash_bytes(bytes);
  const std::string path = KV_TRY(check_direct_put(context, key, address));
  // Hashed here: the store need not hash the bytes again.
  KV_TRY(direct_put_outcome(
      context, path,
      put_leased(*context.connector, path, std::move(bytes),
                 PutPrecondition::create_only_staged().with_body_address(address), std::move(claim))));
  return address;
}

Result<Multihash, DatasetError> WriteQueue::put_direct_plain(WriteContext& context, const ObjectKey& key, Bytes bytes,
                                                             std::shared_ptr<WriteLease> lease) {
  std::optional<LeaseClaim> claim = KV_TRY(claim_from(std::move(lease), bytes.size()));
  return put_direct_plain(context, key, std::move(bytes), std::move(claim));
}

Result<std::shared_ptr<WriteLease>, DatasetError> WriteQueue::acquire_write_budget(WriteContext& context,
                                                                                   std::span<const uint64_t> sizes) {
  std::shared_ptr<WriteBudget> budget = context.connector->write_budget();
  // A null lease is a success value meaning no budget. Callers must test for it before claiming,
  // as claim_from and encode_with_claim do.
  if (!budget) return std::shared_ptr<WriteLease>();
  auto lease = WriteBudget::lease(budget, sizes);
  if (!lease) {
    return std::unexpected(DatasetError::connector(context.label + ": write budget: ", lease.error()));
  }
  return std::move(*lease);
}

Result<ClaimedBytes, DatasetError> WriteQueue::encode_with_claim(WriteContext& context, const CborValue& value,
                                                                 uint64_t encoded_size) {
  const uint64_t sizes[] = {encoded_size};
  // The budget is leased and claimed before the buffer is allocated, so memory is accounted for
  // before it is used.
  std::shared_ptr<WriteLease> lease = KV_TRY(acquire_write_budget(context, sizes));
  std::optional<LeaseClaim> claim;
  if (lease) {
    auto claimed = WriteLease::claim(lease, encoded_size);
    if (!claimed) return std::unexpected(DatasetError::protocol("write budget: ", claimed.error()));
    claim = std::move(*claimed);
  }
  // The claim keeps the lease alive; this handle is not needed any more.
  lease.reset();
  std::vector<uint8_t> out;
  // Reserving sets capacity only, so encoded_size must be the true encoded length: a longer
  // encoding would reallocate beyond what was claimed.
  out.reserve(encoded_size);
  if (auto encoded = cbor::encode_value(out, value); !encoded) {
    return std::unexpected(DatasetError::protocol("encode object: ", encoded.error()));
  }
  return ClaimedBytes{Bytes(std::move(out)), std::move(claim)};
}

// Puts issued before the failure may still be unsettled, hence the flush. If it succeeds the
// original error keeps its kind; if not, the result is a Connector error carrying both texts. Call
// it only before the Manifest is published, since that text says the ref did not move.
DatasetError WriteQueue::drain_after_failure(Connector& connector, std::string_view label, DatasetError error) {
  auto drained = connector.flush();
  if (drained) return error;
  return DatasetError::connector(std::string(label) + ": " + error.display() +
                                 "; additionally, draining the connector after that failure failed: " +
                                 drained.error().display() + ". Nothing was published and the ref did not move");
}

}  // namespace kelvora
