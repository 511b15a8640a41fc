// Writes of an object together with its Bao outboard ("bao-outboard/" +
// base32 of the body's address), through any connector.
#pragma once

#include <optional>
#include <string_view>

#include "connector/bao.h"
#include "connector/connector.h"
#include "connector/write_budget.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// put_with_outboard_leased without a claim.
Result<PutOutcome, ConnectorError> put_with_outboard(Connector& connector, std::string_view path, Bytes body,
                                                     const PutPrecondition& precondition);
// put, then ensure_outboard of the body's Bao outboard; without `claim`, both
// writes lease from the connector's write_budget(). Answers the body's outcome.
Result<PutOutcome, ConnectorError> put_with_outboard_leased(Connector& connector, std::string_view path, Bytes body,
                                                            const PutPrecondition& precondition,
                                                            std::optional<LeaseClaim> claim);
// put_with_outboard_leased of a body whose Bao encoding `encoded` the caller
// already made from it: nothing is hashed again.
Result<PutOutcome, ConnectorError> put_encoded_with_outboard(Connector& connector, std::string_view path, Bytes body,
                                                             bao::Encoded encoded, const PutPrecondition& precondition,
                                                             std::optional<LeaseClaim> claim);
// Unless CasFailed, stores `outboard` create-only (staged when `staged`, as
// its body was) and returns `body_outcome`; Backend if a different one is there.
Result<PutOutcome, ConnectorError> ensure_outboard(Connector& connector, const PutOutcome& body_outcome, Bytes outboard,
                                                   const Multihash& root, std::optional<LeaseClaim> claim,
                                                   bool staged = false);

}  // namespace kelvora
