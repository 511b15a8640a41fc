// The publish verb: writes a Manifest create-only under its content address,
// makes it durable, then moves the Ref with one conditional write whose
// precondition is the version the Session last observed. A Ref moved by
// another writer in between is a conflict: nothing is retried or
// overwritten. publish::update_ref is the Ref-moving half on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connector.h"
#include "core/address.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/session.h"

namespace kelvora {

struct PublishErrorSpec {
  // InvalidRefName comes last: a name that is not a Ref name is refused
  // before the store is touched.
  KELVORA_ERROR_KINDS(Connector, Encode, NotPublishable, CasConflict, AlreadyExists, FastForwardUnreadable,
                      FastForwardLegacy, RefMismatch, FederationRefMalformed, FederationRefNotParent,
                      FederationPathUnnamed, InvalidRefName);

  // One struct per kind, in Kind order (Connector and InvalidRefName hold
  // the wrapped error itself); each renders its debug form.
  KELVORA_ERROR_KIND_TUPLE(Encode, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(NotPublishable, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(CasConflict, (std::string, ref_name));
  KELVORA_ERROR_KIND_TUPLE(AlreadyExists, (std::string, ref_name));
  KELVORA_ERROR_KIND_STRUCT(FastForwardUnreadable, (std::string, target), (std::string, error));
  KELVORA_ERROR_KIND_STRUCT(FastForwardLegacy, (std::string, target), (std::string, ref_name));
  // The name the session is bound to (none for a bare session) and the name
  // publish was called with.
  KELVORA_ERROR_KIND_STRUCT(RefMismatch, (std::optional<std::string>, bound), (std::string, requested));
  KELVORA_ERROR_KIND_STRUCT(FederationRefMalformed, (std::string, ref_name), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(FederationRefNotParent, (std::string, ref_name), (Multihash, address));
  KELVORA_ERROR_KIND_STRUCT(FederationPathUnnamed, (std::string, path), (Multihash, address));
  KELVORA_ERROR_KIND_TUPLE(Connector, (ConnectorError, error));
  KELVORA_ERROR_KIND_TUPLE(InvalidRefName, (AddressError, error));
  using Fields = std::variant<std::monostate, Connector, Encode, NotPublishable, CasConflict, AlreadyExists,
                              FastForwardUnreadable, FastForwardLegacy, RefMismatch, FederationRefMalformed,
                              FederationRefNotParent, FederationPathUnnamed, InvalidRefName>;
};

class PublishError : public ErrorFamily<PublishError, PublishErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  PublishError(ConnectorError e) : ErrorFamily(Connector{std::move(e)}) {}     // NOLINT(google-explicit-constructor)
  PublishError(AddressError e) : ErrorFamily(InvalidRefName{std::move(e)}) {}  // NOLINT(google-explicit-constructor)
  // Any kind from its fields: PublishError::of(PublishError::CasConflict{"main"}).
  template <class F>
  static PublishError of(F fields) {
    return PublishError(std::move(fields));
  }

  std::string display() const;
  KELVORA_ERROR_FAMILY(PublishError);
};

namespace verbs {

// Publishes `manifest` as the new state of Ref `name` and returns its
// address. The name must be a Ref name and, on a bound session, the bound
// one. The canonical bytes must decode as a Manifest before anything is
// written; they are written create-only (an existing object must hold the
// same bytes), flushed, and only then is the Ref moved. The cache then holds
// the Manifest as decoding the written bytes gives it.
Result<Multihash, PublishError> publish(Session& session, std::string_view name, Manifest manifest);
// publish on a checked Ref name.
Result<Multihash, PublishError> publish(Session& session, const RefName& ref, Manifest manifest);
// publish on a checked Ref name, returning the published Manifest with its
// address: the very value whose encoding was stored, so a writer may build
// on it without encoding and hashing it again.
Result<VerifiedParent, PublishError> publish_verified(Session& session, const RefName& ref, Manifest manifest);

// A Manifest written create-only and staged, not yet published: the next
// flush of the connector makes it durable together with whatever else is
// staged.
struct StagedManifest {
  Multihash address;
  uint64_t size = 0;
  // What readers get from the stored bytes.
  Manifest decoded;
  // The value whose encoding was stored.
  std::shared_ptr<const Manifest> value;
  // The Ref version the session had observed when staging.
  std::optional<BoundRef> expected;
};

// publish_verified in two steps, for a writer that stages the Manifest
// before flushing its other objects, so that one flush covers both: stage
// runs the checks and the staged write; publish_staged flushes and moves
// the Ref. Together they are publish_verified, with its errors.
Result<StagedManifest, PublishError> stage(Session& session, const RefName& ref, Manifest manifest);
Result<VerifiedParent, PublishError> publish_staged(Session& session, const RefName& ref, StagedManifest staged);

}  // namespace verbs

namespace publish {

// Moves Ref `name` to `address` with one conditional write: If-Match on the
// version of `expected`, create-only when it has none. Refuses the
// snapshot-tag namespace and names that are not Ref names. On success the
// session stands on `address`, bound to the Ref at its new version.
Result<void, PublishError> update_ref(Session& session, std::string_view name, const Multihash& address,
                                      const std::optional<BoundRef>& expected);
Result<void, PublishError> update_ref(Session& session, const RefName& ref, const Multihash& address,
                                      const std::optional<BoundRef>& expected);

}  // namespace publish
}  // namespace kelvora
