#include "connector/outboard.h"

#include <string>
#include <utility>

#include "connector/bao.h"
#include "connector/verified_range.h"

namespace kelvora {

Result<PutOutcome, ConnectorError> put_with_outboard(Connector& connector, std::string_view path, Bytes body,
                                                     const PutPrecondition& precondition) {
  return put_with_outboard_leased(connector, path, std::move(body), precondition, std::nullopt);
}

namespace {

// A connector with a budget of its own accounts for both writes, unless the
// caller already holds a claim: a second lease from the same budget could
// wait forever on the permits that claim keeps. Answers the outboard's claim.
Result<std::optional<LeaseClaim>, ConnectorError> lease_both(Connector& connector, uint64_t body_size,
                                                             std::optional<LeaseClaim>& claim) {
  std::optional<LeaseClaim> outboard_claim;
  if (!claim) {
    if (auto budget = connector.write_budget()) {
      const uint64_t sizes[] = {body_size, bao::outboard_size(body_size)};
      auto lease = KV_TRY(WriteBudget::lease(budget, sizes));
      claim = KV_TRY(WriteLease::claim(lease, sizes[0]));
      outboard_claim = KV_TRY(WriteLease::claim(lease, sizes[1]));
    }
  }
  return outboard_claim;
}

Result<PutOutcome, ConnectorError> put_both(Connector& connector, std::string_view path, Bytes body,
                                            bao::Encoded encoded, const PutPrecondition& precondition,
                                            std::optional<LeaseClaim> claim, std::optional<LeaseClaim> outboard_claim) {
  // The root is the body's address, hashed from these bytes just before:
  // the store need not hash them again.
  PutOutcome outcome = KV_TRY(
      put_leased(connector, path, std::move(body), precondition.with_body_address(encoded.root), std::move(claim)));
  return ensure_outboard(connector, outcome, std::move(encoded.outboard), encoded.root, std::move(outboard_claim),
                         precondition.staged && precondition.if_none_match && !precondition.if_match);
}

}  // namespace

Result<PutOutcome, ConnectorError> put_with_outboard_leased(Connector& connector, std::string_view path, Bytes body,
                                                            const PutPrecondition& precondition,
                                                            std::optional<LeaseClaim> claim) {
  std::optional<LeaseClaim> outboard_claim = KV_TRY(lease_both(connector, body.size(), claim));
  bao::Encoded encoded = bao::encode_outboard(body);
  return put_both(connector, path, std::move(body), std::move(encoded), precondition, std::move(claim),
                  std::move(outboard_claim));
}

Result<PutOutcome, ConnectorError> put_encoded_with_outboard(Connector& connector, std::string_view path, Bytes body,
                                                             bao::Encoded encoded, const PutPrecondition& precondition,
                                                             std::optional<LeaseClaim> claim) {
  std::optional<LeaseClaim> outboard_claim = KV_TRY(lease_both(connector, body.size(), claim));
  return put_both(connector, path, std::move(body), std::move(encoded), precondition, std::move(claim),
                  std::move(outboard_claim));
}

Result<PutOutcome, ConnectorError> ensure_outboard(Connector& connector, const PutOutcome& body_outcome, Bytes outboard,
                                                   const Multihash& root, std::optional<LeaseClaim> claim,
                                                   bool staged) {
  // A body that was not written gets no outboard.
  if (body_outcome.kind() == PutOutcome::Kind::CasFailed) return body_outcome;
  const std::string key = verified_range::outboard_path(root);
  const uint64_t expected_len = outboard.size();
  // The copy is a further hold on the caller's claim; `claim` itself is held
  // until this call returns.
  const PutPrecondition create_only = staged ? PutPrecondition::create_only_staged() : PutPrecondition::create_only();
  PutOutcome written = KV_TRY(put_leased(connector, key, outboard, create_only, claim));
  switch (written.kind()) {
    case PutOutcome::Kind::Written: return body_outcome;
    case PutOutcome::Kind::CasFailed:
      return std::unexpected(ConnectorError::backend("conditional PUT did not establish Bao outboard " + key));
    case PutOutcome::Kind::AlreadyExists: break;
  }
  Bytes existing = KV_TRY(get_all(connector, key, expected_len));
  if (existing != outboard) {
    return std::unexpected(
        ConnectorError::backend("existing Bao outboard does not match deterministic bytes at " + key));
  }
  return body_outcome;
}

}  // namespace kelvora
