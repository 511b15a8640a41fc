// The publish verb: writes a Manifest create-only under its content address,
// makes it durable, then moves the Ref with one conditional write whose
// precondition is the version the Session last observed. A Ref moved by
// another writer in between is a conflict: nothing is retried or
// overwritten. publish::update_ref is the Ref-moving half on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connector.h"
#include "core/address.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/session/session.h"

namespace kelvora {

class PublishError {
 public:
  // InvalidRefName comes last: a name that is not a Ref name is refused
  // before the store is touched.
  enum class Kind {
    Connector,
    Encode,
    NotPublishable,
    CasConflict,
    AlreadyExists,
    FastForwardUnreadable,
    FastForwardLegacy,
    RefMismatch,
    FederationRefMalformed,
    FederationRefNotParent,
    FederationPathUnnamed,
    InvalidRefName,
  };

  // One struct per kind, in Kind order (Connector and InvalidRefName hold
  // the wrapped error itself); each renders its debug form.
  struct Encode {
    std::string text;
    void fmt_debug(Formatter& f) const { f.debug_tuple("Encode").field(text).finish(); }
    friend bool operator==(const Encode&, const Encode&) = default;
  };
  struct NotPublishable {
    std::string text;
    void fmt_debug(Formatter& f) const { f.debug_tuple("NotPublishable").field(text).finish(); }
    friend bool operator==(const NotPublishable&, const NotPublishable&) = default;
  };
  struct CasConflict {
    std::string ref_name;
    void fmt_debug(Formatter& f) const { f.debug_tuple("CasConflict").field(ref_name).finish(); }
    friend bool operator==(const CasConflict&, const CasConflict&) = default;
  };
  struct AlreadyExists {
    std::string ref_name;
    void fmt_debug(Formatter& f) const { f.debug_tuple("AlreadyExists").field(ref_name).finish(); }
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  struct FastForwardUnreadable {
    std::string target;
    std::string error;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("FastForwardUnreadable").field("target", target).field("error", error).finish();
    }
    friend bool operator==(const FastForwardUnreadable&, const FastForwardUnreadable&) = default;
  };
  struct FastForwardLegacy {
    std::string target;
    std::string ref_name;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("FastForwardLegacy").field("target", target).field("ref_name", ref_name).finish();
    }
    friend bool operator==(const FastForwardLegacy&, const FastForwardLegacy&) = default;
  };
  // The name the session is bound to (none for a bare session) and the name
  // publish was called with.
  struct RefMismatch {
    std::optional<std::string> bound;
    std::string requested;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("RefMismatch").field("bound", bound).field("requested", requested).finish();
    }
    friend bool operator==(const RefMismatch&, const RefMismatch&) = default;
  };
  struct FederationRefMalformed {
    std::string ref_name;
    std::string detail;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("FederationRefMalformed").field("ref_name", ref_name).field("detail", detail).finish();
    }
    friend bool operator==(const FederationRefMalformed&, const FederationRefMalformed&) = default;
  };
  struct FederationRefNotParent {
    std::string ref_name;
    Multihash address;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("FederationRefNotParent").field("ref_name", ref_name).field("address", address).finish();
    }
    friend bool operator==(const FederationRefNotParent&, const FederationRefNotParent&) = default;
  };
  struct FederationPathUnnamed {
    std::string path;
    Multihash address;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("FederationPathUnnamed").field("path", path).field("address", address).finish();
    }
    friend bool operator==(const FederationPathUnnamed&, const FederationPathUnnamed&) = default;
  };
  using Fields = std::variant<ConnectorError, Encode, NotPublishable, CasConflict, AlreadyExists, FastForwardUnreadable,
                              FastForwardLegacy, RefMismatch, FederationRefMalformed, FederationRefNotParent,
                              FederationPathUnnamed, AddressError>;

  PublishError(ConnectorError e) : fields_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  PublishError(AddressError e) : fields_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  // Any kind from its fields: PublishError::of(PublishError::CasConflict{"main"}).
  static PublishError of(Fields fields) { return PublishError(std::move(fields)); }

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  // The fields of kind F (ConnectorError or AddressError for the wrapping
  // kinds); null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const PublishError&, const PublishError&) = default;

 private:
  explicit PublishError(Fields fields) : fields_(std::move(fields)) {}
  Fields fields_;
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
