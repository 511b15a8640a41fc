// The open verb: a name becomes a Session standing on a verified Manifest.
// A Ref name reads "refs/<name>" and binds the session to that Ref and the
// version read; "@<base32 address>" opens that Manifest with no Ref bound.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connector.h"
#include "core/address.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/cache.h"
#include "protocol/session/session.h"

namespace kelvora {

struct OpenErrorSpec {
  // InvalidRefName comes last: a name that is not a Ref name is refused
  // before the store is touched.
  KELVORA_ERROR_KINDS(RefNotFound, Connector, MalformedBody, ManifestFetch, InvalidRefName);

  // One struct per kind, in Kind order (Connector, ManifestFetch and
  // InvalidRefName hold the wrapped error itself). Names are as given to
  // open, a leading '@' included.
  KELVORA_ERROR_KIND_TUPLE(RefNotFound, (std::string, name));
  KELVORA_ERROR_KIND_STRUCT(MalformedBody, (std::string, name), (std::string, detail));
  KELVORA_ERROR_KIND_TUPLE(Connector, (ConnectorError, error));
  KELVORA_ERROR_KIND_TUPLE(ManifestFetch, (SessionError, error));
  KELVORA_ERROR_KIND_TUPLE(InvalidRefName, (AddressError, error));
  using Fields = std::variant<std::monostate, RefNotFound, Connector, MalformedBody, ManifestFetch, InvalidRefName>;
};

class OpenError : public ErrorFamily<OpenError, OpenErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  OpenError(ConnectorError e) : ErrorFamily(Connector{std::move(e)}) {}     // NOLINT(google-explicit-constructor)
  OpenError(SessionError e) : ErrorFamily(ManifestFetch{std::move(e)}) {}   // NOLINT(google-explicit-constructor)
  OpenError(AddressError e) : ErrorFamily(InvalidRefName{std::move(e)}) {}  // NOLINT(google-explicit-constructor)
  static OpenError ref_not_found(std::string name) { return OpenError(RefNotFound{std::move(name)}); }
  static OpenError malformed_body(std::string name, std::string detail) {
    return OpenError(MalformedBody{std::move(name), std::move(detail)});
  }

  std::string display() const;
  KELVORA_ERROR_FAMILY(OpenError);
};

// A new Session and the Manifest it stands on.
struct OpenedSession {
  std::shared_ptr<Session> session;
  std::shared_ptr<const Manifest> manifest;
};

namespace verbs {

// Opens `name`: "@<address>" or a Ref name (checked with ref_name::validate
// before any store access). The Manifest is loaded and verified through the
// session; only then is the session's current Manifest set. A failed open
// leaves no session behind. The Ref is read once; its body must be exactly
// the 33 bytes of a Multihash.
Result<OpenedSession, OpenError> open(ConnectorHandle connector, std::string_view name,
                                      std::shared_ptr<ObjectCache> cache);
// open of a checked Ref name.
Result<OpenedSession, OpenError> open(ConnectorHandle connector, const RefName& ref,
                                      std::shared_ptr<ObjectCache> cache);
// open of the Manifest at `address`, with no Ref bound.
Result<OpenedSession, OpenError> open_detached(ConnectorHandle connector, const Multihash& address,
                                               std::shared_ptr<ObjectCache> cache);

}  // namespace verbs
}  // namespace kelvora
