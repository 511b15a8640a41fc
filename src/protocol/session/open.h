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
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/cache.h"
#include "protocol/session/session.h"

namespace kelvora {

class OpenError {
 public:
  // InvalidRefName comes last: a name that is not a Ref name is refused
  // before the store is touched.
  enum class Kind { RefNotFound, Connector, MalformedBody, ManifestFetch, InvalidRefName };

  // One struct per kind, in Kind order (Connector, ManifestFetch and
  // InvalidRefName hold the wrapped error itself). Names are as given to
  // open, a leading '@' included.
  struct RefNotFound {
    std::string name;
    void fmt_debug(Formatter& f) const { f.debug_tuple("RefNotFound").field(name).finish(); }
    friend bool operator==(const RefNotFound&, const RefNotFound&) = default;
  };
  struct MalformedBody {
    std::string name;
    std::string detail;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("MalformedBody").field("name", name).field("detail", detail).finish();
    }
    friend bool operator==(const MalformedBody&, const MalformedBody&) = default;
  };
  using Fields = std::variant<RefNotFound, ConnectorError, MalformedBody, SessionError, AddressError>;

  OpenError(ConnectorError e) : fields_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  OpenError(SessionError e) : fields_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  OpenError(AddressError e) : fields_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  static OpenError ref_not_found(std::string name) { return OpenError(Fields(RefNotFound{std::move(name)})); }
  static OpenError malformed_body(std::string name, std::string detail) {
    return OpenError(Fields(MalformedBody{std::move(name), std::move(detail)}));
  }

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  // The fields of kind F (ConnectorError, SessionError or AddressError for
  // the wrapping kinds); null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const OpenError&, const OpenError&) = default;

 private:
  explicit OpenError(Fields fields) : fields_(std::move(fields)) {}
  Fields fields_;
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
