#include "protocol/session/publish.h"

#include <memory>

#include "connector/write_budget.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "protocol/session/snapshot_tag.h"

namespace kelvora {

std::string PublishError::display() const {
  switch (kind()) {
    case Kind::Connector: return "connector error: " + get<Connector>()->error.display();
    case Kind::Encode: return "manifest encode error: " + get<Encode>()->text;
    case Kind::NotPublishable: return "manifest is not publishable: " + get<NotPublishable>()->text;
    case Kind::CasConflict:
      return "ref CAS conflict: " + get<CasConflict>()->ref_name + " was modified since last observation";
    case Kind::AlreadyExists: return "ref already exists: " + get<AlreadyExists>()->ref_name;
    case Kind::FastForwardUnreadable: {
      const auto& e = *get<FastForwardUnreadable>();
      return "fast-forward target " + e.target + " is unreadable: " + e.error;
    }
    case Kind::FastForwardLegacy: {
      const auto& e = *get<FastForwardLegacy>();
      return "fast-forward target " + e.target + " is a Legacy Manifest, which has no writer; advancing `" +
             e.ref_name + "` onto it would leave the Space uncontinuable";
    }
    case Kind::RefMismatch: {
      const auto& e = *get<RefMismatch>();
      return "ref mismatch: session is bound to " + debug_string(e.bound) + ", but publish was called with " +
             e.requested;
    }
    case Kind::FederationRefMalformed: {
      const auto& e = *get<FederationRefMalformed>();
      return "federation ref `" + e.ref_name + "` is malformed: " + e.detail;
    }
    case Kind::FederationRefNotParent: {
      const auto& e = *get<FederationRefNotParent>();
      return "federation ref `" + e.ref_name + "` is at " + e.address.to_base32() + ", which is not a direct parent";
    }
    case Kind::FederationPathUnnamed: {
      const auto& e = *get<FederationPathUnnamed>();
      return "federation manifest path " + e.path + " contains bytes not named by " + e.address.to_base32();
    }
    case Kind::InvalidRefName: return get<InvalidRefName>()->error.display();
  }
  return {};
}

namespace {

std::unexpected<PublishError> not_publishable(std::string text) {
  return std::unexpected(PublishError::of(PublishError::NotPublishable{std::move(text)}));
}

std::unexpected<PublishError> encode_error(std::string text) {
  return std::unexpected(PublishError::of(PublishError::Encode{std::move(text)}));
}

// Writes `manifest` and moves `ref` to it; its address.
Result<Multihash, PublishError> publish_value(Session& session, const RefName& ref, const Manifest& manifest);
// The first half of publish_value: the checks, and the staged write.
Result<verbs::StagedManifest, PublishError> stage_value(Session& session, const RefName& ref, const Manifest& manifest);
// The second half: the flush, the Ref and the cache.
Result<Multihash, PublishError> finish_staged(Session& session, const RefName& ref, verbs::StagedManifest& staged);

}  // namespace

KELVORA_ERROR_FAMILY_DEFAULTS(PublishError)

namespace verbs {

Result<Multihash, PublishError> publish(Session& session, std::string_view name, Manifest manifest) {
  const RefName ref = KV_TRY(RefName::parse(name));
  return publish(session, ref, std::move(manifest));
}

Result<Multihash, PublishError> publish(Session& session, const RefName& ref, Manifest manifest) {
  return publish_value(session, ref, manifest);
}

Result<VerifiedParent, PublishError> publish_verified(Session& session, const RefName& ref, Manifest manifest) {
  auto published = std::make_shared<const Manifest>(std::move(manifest));
  const Multihash address = KV_TRY(publish_value(session, ref, *published));
  // The stored bytes are this value's encoding and hash to `address`.
  return VerifiedParent{std::move(published), address};
}

Result<StagedManifest, PublishError> stage(Session& session, const RefName& ref, Manifest manifest) {
  auto value = std::make_shared<const Manifest>(std::move(manifest));
  StagedManifest staged = KV_TRY(stage_value(session, ref, *value));
  staged.value = std::move(value);
  return staged;
}

Result<VerifiedParent, PublishError> publish_staged(Session& session, const RefName& ref, StagedManifest staged) {
  KV_TRY(finish_staged(session, ref, staged));
  // The stored bytes are this value's encoding and hash to its address.
  return VerifiedParent{std::move(staged.value), staged.address};
}

}  // namespace verbs

namespace {

Result<Multihash, PublishError> publish_value(Session& session, const RefName& ref, const Manifest& manifest) {
  verbs::StagedManifest staged = KV_TRY(stage_value(session, ref, manifest));
  return finish_staged(session, ref, staged);
}

Result<verbs::StagedManifest, PublishError> stage_value(Session& session, const RefName& ref,
                                                        const Manifest& manifest) {
  const std::optional<BoundRef> expected = session.bound_ref();
  const std::string& name = ref.str();
  if (expected && expected->name != name) {
    return std::unexpected(PublishError::of(PublishError::RefMismatch{expected->name, std::string(name)}));
  }

  std::vector<uint8_t> buffer;
  std::optional<LeaseClaim> claim;
  if (auto budget = session.connector()->write_budget()) {
    // The lease covers the buffer from before it is filled until the write
    // has finished, so its exact length is computed first.
    auto canonical = Manifest::to_canonical_bytes(manifest);
    if (!canonical) return encode_error("canonical CBOR encoding failed: " + canonical.error());
    auto& [value, length] = *canonical;
    const uint64_t sizes[] = {length};
    auto lease = KV_TRY(WriteBudget::lease(budget, sizes));
    claim = KV_TRY(WriteLease::claim(lease, length));
    buffer.reserve(length);
    if (auto written = cbor::encode_value(buffer, value); !written) return encode_error(written.error().display());
  } else {
    // No budget to account to: the direct canonical writer, which gives the
    // same bytes without building the value tree.
    auto encoded = manifest.encode();
    if (!encoded) return encode_error(encoded.error().display());
    buffer = std::move(*encoded);
  }
  // What readers will get from these bytes; bytes that do not read back as
  // a Manifest are never written, so no Ref can come to name them.
  auto decoded = Manifest::decode(buffer);
  if (!decoded) return not_publishable("encoded Manifest does not decode: " + decoded.error().display());

  const Multihash address = Multihash::hash_bytes(buffer);
  const std::string key = ObjectKey::manifest(address).to_path();
  const Bytes bytes(std::move(buffer));
  // Staged: the next flush makes it durable with the objects it names, and
  // names it only after them. Hashed just above: the address is the body's.
  PutPrecondition staged = PutPrecondition::create_only_staged().with_body_address(address);
  staged.name_last = true;
  const PutOutcome outcome = KV_TRY(put_leased(*session.connector(), key, bytes, staged, std::move(claim)));
  switch (outcome.kind()) {
    case PutOutcome::Kind::Written: break;
    case PutOutcome::Kind::CasFailed:
      return std::unexpected(
          PublishError(ConnectorError::backend("Connector returned CasFailed for an If-None-Match: * PUT")));
    case PutOutcome::Kind::AlreadyExists: {
      const GetResult existing = KV_TRY(session.connector()->get(key, std::nullopt));
      if (existing.bytes != bytes) {
        return not_publishable("existing Manifest " + address.to_base32() + " differs from publication bytes");
      }
      break;
    }
  }
  return verbs::StagedManifest{address, bytes.size(), std::move(*decoded), nullptr, expected};
}

Result<Multihash, PublishError> finish_staged(Session& session, const RefName& ref, verbs::StagedManifest& staged) {
  KV_TRY(session.connector()->flush());
  KV_TRY(publish::update_ref(session, ref, staged.address, staged.expected));
  session.cache()->insert(staged.address, std::move(staged.decoded), staged.size);
  return staged.address;
}

}  // namespace

namespace publish {

namespace {

Result<void, PublishError> move_ref(Session& session, const RefName& ref, const Multihash& address,
                                    const std::optional<BoundRef>& expected) {
  const std::string& name = ref.str();
  const PutPrecondition precondition = expected && expected->version
                                           ? PutPrecondition::matching(ETag{*expected->version})
                                           : PutPrecondition::create_only();
  const PutOutcome outcome = KV_TRY(
      session.connector()->put(ObjectKey::ref(ref).to_path(), Bytes::copy_from(address.as_bytes()), precondition));
  switch (outcome.kind()) {
    case PutOutcome::Kind::Written:
      // A created Ref, unlike a moved one, may become durable only at the
      // connector's next flush.
      if (precondition.if_none_match) KV_TRY(session.connector()->flush());
      // The current Manifest is set before the new version is bound: a
      // publisher that reads this version then always finds the Manifest it
      // names (or a newer one) current, never an older one it would build on
      // and then swap over the newer state.
      session.set_current_manifest(address);
      // A backend that reports no tag leaves the Ref bound without a version.
      session.bind_ref(BoundRef{std::string(name),
                                outcome.etag() ? std::optional<std::string>(outcome.etag()->text) : std::nullopt});
      return {};
    case PutOutcome::Kind::CasFailed:
      return std::unexpected(PublishError::of(PublishError::CasConflict{std::string(name)}));
    case PutOutcome::Kind::AlreadyExists:
      return std::unexpected(PublishError::of(PublishError::AlreadyExists{std::string(name)}));
  }
  return {};
}

}  // namespace

Result<void, PublishError> update_ref(Session& session, std::string_view name, const Multihash& address,
                                      const std::optional<BoundRef>& expected) {
  if (auto ok = snapshot_tag::check_not_reserved(name); !ok) return not_publishable(ok.error().display());
  const RefName ref = KV_TRY(RefName::parse(name));
  return move_ref(session, ref, address, expected);
}

Result<void, PublishError> update_ref(Session& session, const RefName& ref, const Multihash& address,
                                      const std::optional<BoundRef>& expected) {
  if (auto ok = snapshot_tag::check_not_reserved(ref.as_str()); !ok) return not_publishable(ok.error().display());
  return move_ref(session, ref, address, expected);
}

}  // namespace publish
}  // namespace kelvora
