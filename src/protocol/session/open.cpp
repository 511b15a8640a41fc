/*
 * Turns a name or a Manifest address into a Session with its Manifest loaded. A leading '@' leads
 * to open_detached, while any other name is parsed as a RefName and its stored body supplies the
 * address. Both paths create a Session, bind its Ref state and end in stand_on. Failures return as
 * OpenError, whose display picks the text by kind.
 */
#include "protocol/session/open.h"


#include "core/object_key.h"

namespace kelvora {

std::string OpenError::display() const {
  switch (kind()) {
    case Kind::RefNotFound: return "ref not found: " + get<RefNotFound>()->name;
    case Kind::Connector: return "connector error resolving ref: " + get<Connector>()->error.display();
    case Kind::MalformedBody: {
      const auto& e = *get<MalformedBody>();
      return "ref " + e.name + " has malformed body: " + e.detail;
    }
    case Kind::ManifestFetch: return "manifest fetch error: " + get<ManifestFetch>()->error.display();
    case Kind::InvalidRefName: return get<InvalidRefName>()->error.display();
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(OpenError)

namespace verbs {

namespace {

// Loads the Manifest through a fresh session; only a loaded Manifest becomes
// the current one.
Result<OpenedSession, OpenError> stand_on(std::shared_ptr<Session> session, const Multihash& address) {
  // On failure the session is dropped with this function's pointer, so the caller gets only the
  // error.
  auto manifest = Session::load_manifest(*session, address);
  if (!manifest) return std::unexpected(OpenError(std::move(manifest.error())));
  session->set_current_manifest(address);
  return OpenedSession{std::move(session), std::move(*manifest)};
}

}  // namespace

Result<OpenedSession, OpenError> open(ConnectorHandle connector, std::string_view name,
                                      std::shared_ptr<ObjectCache> cache) {
  if (name.starts_with('@')) {
    auto address = Multihash::parse_base32(name.substr(1));
    if (!address) {
      return std::unexpected(
          OpenError::malformed_body(std::string(name), "detached manifest ref: " + address.error().display()));
    }
    return open_detached(std::move(connector), *address, std::move(cache));
  }
  // A parse failure returns here as InvalidRefName, through OpenError's converting constructor.
  const RefName ref = KV_TRY(RefName::parse(name));
  return open(std::move(connector), ref, std::move(cache));
}

Result<OpenedSession, OpenError> open_detached(ConnectorHandle connector, const Multihash& address,
                                               std::shared_ptr<ObjectCache> cache) {
  auto session = std::make_shared<Session>(std::move(connector), std::move(cache));
  // With nothing bound, a later publish skips the name comparison and moves its Ref create-only.
  session->bind_ref(std::nullopt);
  return stand_on(std::move(session), address);
}

Result<OpenedSession, OpenError> open(ConnectorHandle connector, const RefName& ref,
                                      std::shared_ptr<ObjectCache> cache) {
  const std::string& name = ref.str();
  auto got = connector->get(ObjectKey::ref(ref).to_path(), std::nullopt);
  if (!got) {
    if (got.error().is_not_found()) return std::unexpected(OpenError::ref_not_found(name));
    return std::unexpected(OpenError(std::move(got.error())));
  }
  std::optional<std::string> version;
  // Without an etag the version stays empty, and move_ref then uses a create-only write instead of
  // a match.
  if (got->etag) version = std::move(got->etag->text);
  const Bytes& body = got->bytes;
  // Checked before parsing so the error can give both sizes: a 32-byte body reports "expected 33
  // bytes, got 32".
  if (body.size() != Multihash::kLength) {
    return std::unexpected(OpenError::malformed_body(
        name, "expected " + std::to_string(Multihash::kLength) + " bytes, got " + std::to_string(body.size())));
  }
  auto address = Multihash::from_bytes(body);
  if (!address) return std::unexpected(OpenError::malformed_body(name, address.error().display()));

  // The connector is moved away here, so the Ref read above has to come first.
  auto session = std::make_shared<Session>(std::move(connector), std::move(cache));
  // Binds the version that came with this address, so a publish after another writer moved the Ref
  // fails its precondition.
  session->bind_ref(BoundRef{name, std::move(version)});
  return stand_on(std::move(session), *address);
}

}  // namespace verbs
}  // namespace kelvora
