// Registry patches: the one way writers change a Manifest's registry. A patch
// lists upserts and removals by key; it is checked on its own when built and
// against the registry it is applied to.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class RegistryPatch {
 public:
  // Refuses a key upserted twice (RegistryPatchDuplicateUpsert), removed
  // twice (RegistryPatchDuplicateRemoval) or both upserted and removed
  // (RegistryPatchUpsertAndRemove). Both lists keep the caller's order.
  static Result<RegistryPatch, LineageError> create(RegistryEntries upserts, std::vector<std::string> removals);
  // A patch of upserts only.
  static Result<RegistryPatch, LineageError> upserts(RegistryEntries upserts) {
    return create(std::move(upserts), {});
  }

  // The patched registry; `registry` is not changed. A key the patch names
  // that the registry carries more than once is RegistryPatchAmbiguousKey
  // (smallest such key), then a removal the registry does not carry is
  // RegistryPatchRemovalMissed (smallest such key). Upserted keys keep their
  // position; new keys are appended in the patch's order. The result is not
  // validated: callers that keep it run Registry::validate.
  static Result<RegistryEntries, LineageError> apply(RegistryView registry, const RegistryPatch& patch);
  // The same, reusing the registry's and the patch's storage.
  static Result<RegistryEntries, LineageError> apply(RegistryEntries registry, RegistryPatch patch);

  const RegistryEntries& upserts() const { return upserts_; }
  const std::vector<std::string>& removals() const { return removals_; }
  bool empty() const { return upserts_.empty() && removals_.empty(); }

  friend bool operator==(const RegistryPatch&, const RegistryPatch&) = default;

 private:
  RegistryPatch(RegistryEntries upserts, std::vector<std::string> removals)
      : upserts_(std::move(upserts)), removals_(std::move(removals)) {}

  RegistryEntries upserts_;
  std::vector<std::string> removals_;
};

}  // namespace kelvora
