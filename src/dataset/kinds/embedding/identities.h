// The embedding identities an append supplies, checked against the
// identities the Schema binds its embedding fields to.
#pragma once

#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"

namespace kelvora::append {

// The embedding identities of an append ("append"): every embedding field
// the batch carries against its bound spec, then every supplied identity
// must name a declared embedding field that the batch carries.
Result<void, DatasetError> resolve_embedding_identities(const Schema& schema, const BatchFields& batch,
                                                        const IdentityMap* supplied);

}  // namespace kelvora::append
