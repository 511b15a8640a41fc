/*
 * Builds a patch that names each key once, then applies it either into a new list or in place,
 * reusing storage. Both ways first run the same check, which indexes the patch by key and counts
 * matches in the registry, so an error is returned before any entry is rewritten. That index then
 * drives the rewrite: matched upserts replace values where they stand, matched removals drop out,
 * and upserts with a zero count go at the end.
 */
#include "protocol/lineage/registry_patch.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace kelvora {

namespace {

// What a patch says about one key, and how often the registry carries it.
struct Named {
  uint64_t count = 0;
  // Position in the patch's upserts; unset for a removed key.
  std::optional<size_t> upsert;
  bool removed = false;
};

// Keys borrow from the patch; std::string_view orders bytewise.
using NameMap = std::map<std::string_view, Named>;

Result<NameMap, LineageError> check_against(RegistryView registry, const RegistryPatch& patch) {
  NameMap names;
  for (size_t i = 0; i < patch.upserts().size(); ++i) names[patch.upserts()[i].first].upsert = i;
  for (const std::string& key : patch.removals()) names[key].removed = true;
  if (names.empty()) return names;
  for (const auto& [key, value] : registry) {
    if (auto it = names.find(key); it != names.end()) ++it->second.count;
  }
  // Repeats get a full pass of their own, so a repeated "z" is reported ahead of a missed removal
  // of "a".
  for (const auto& [key, n] : names) {
    if (n.count > 1) return std::unexpected(LineageError::registry_patch_ambiguous_key(std::string(key), n.count));
  }
  for (const auto& [key, n] : names) {
    if (n.removed && n.count == 0) {
      return std::unexpected(LineageError::registry_patch_removal_missed(std::string(key)));
    }
  }
  return names;
}

}  // namespace

Result<RegistryPatch, LineageError> RegistryPatch::create(RegistryEntries upserts, std::vector<std::string> removals) {
  std::set<std::string_view> upserted;
  for (const auto& [key, value] : upserts) {
    if (!upserted.insert(key).second) return std::unexpected(LineageError::registry_patch_duplicate_upsert(key));
  }
  std::set<std::string_view> removed;
  for (const std::string& key : removals) {
    if (!removed.insert(key).second) return std::unexpected(LineageError::registry_patch_duplicate_removal(key));
    if (upserted.contains(key)) return std::unexpected(LineageError::registry_patch_upsert_and_remove(key));
  }
  return RegistryPatch(std::move(upserts), std::move(removals));
}

Result<RegistryEntries, LineageError> RegistryPatch::apply(RegistryView registry, const RegistryPatch& patch) {
  const NameMap names = KV_TRY(check_against(registry, patch));
  RegistryEntries out;
  out.reserve(registry.size() + patch.upserts().size());
  for (const auto& entry : registry) {
    auto it = names.find(entry.first);
    if (it == names.end()) {
      out.push_back(entry);
    } else if (it->second.upsert) {
      out.emplace_back(entry.first, patch.upserts()[*it->second.upsert].second);
    }
  }
  for (const auto& upsert : patch.upserts()) {
    // The lookup cannot miss, because check_against entered every upserted key.
    if (names.find(upsert.first)->second.count == 0) out.push_back(upsert);
  }
  return out;
}

Result<RegistryEntries, LineageError> RegistryPatch::apply(RegistryEntries registry, RegistryPatch patch) {
  const NameMap names = KV_TRY(check_against(registry, patch));
  if (names.empty()) return registry;
  // Next write slot, never past i. With entries a, b, c and b removed, c moves from slot 2 to slot
  // 1 and two entries remain.
  size_t kept = 0;
  for (size_t i = 0; i < registry.size(); ++i) {
    auto it = names.find(registry[i].first);
    if (it != names.end() && !it->second.upsert) continue;
    // Moves only the value: names borrows the key, and the pass that fills fresh looks it up
    // again.
    if (it != names.end()) registry[i].second = std::move(patch.upserts_[*it->second.upsert].second);
    if (kept != i) registry[kept] = std::move(registry[i]);
    ++kept;
  }
  registry.resize(kept);
  // The name map borrows the patch's keys: decide before moving any out.
  std::vector<bool> fresh(patch.upserts_.size());
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = names.find(patch.upserts_[i].first)->second.count == 0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i]) registry.push_back(std::move(patch.upserts_[i]));
  }
  return registry;
}

}  // namespace kelvora
