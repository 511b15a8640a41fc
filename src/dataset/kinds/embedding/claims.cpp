/*
 * Gives each embedding field of one create its own modality tag, because layer objects are
 * addressed by the modality alone. `claim` reads the tag's version through `version_param`, then
 * looks the tag up among those recorded so far. A repeat with an explicit version is refused; a
 * repeat without one gets a higher version. The outcome therefore depends on the order in which
 * the fields claim.
 */
#include "dataset/kinds/embedding/claims.h"

#include <algorithm>
#include <cstdint>

#include "dataset/modality_version.h"
#include "dataset/text_cat.h"

namespace kelvora {

namespace create {

Result<std::optional<uint32_t>, DatasetError> version_param(std::string_view modality) {
  // The first "version=" segment of the dot-separated text.
  std::optional<std::string_view> value;
  // At the last segment `dot` is clamped to size(), so `start` becomes size() + 1 and the loop
  // ends. A trailing dot yields one more, empty segment.
  for (size_t start = 0; start <= modality.size();) {
    const size_t dot = std::min(modality.find('.', start), modality.size());
    const std::string_view segment = modality.substr(start, dot - start);
    if (segment.starts_with("version=")) {
      value = segment.substr(8);
      break;
    }
    start = dot + 1;
  }
  if (!value) return std::optional<uint32_t>();
  auto refuse = [&] {
    return std::unexpected(DatasetError::schema(text::cat("modality `", modality, "`: `version=", *value,
                                                          "` is not an unsigned integer (spec/0017 \u00a72.1)")));
  };
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  uint64_t n = 0;
  // `n` is at most UINT32_MAX before each step, so the next digit cannot overflow 64 bits. "+7"
  // gives 7; "+" alone was refused above.
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return refuse();
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

Result<std::string, DatasetError> EmbeddingClaims::claim(const std::string& modality, std::string_view field) {
  const std::optional<uint32_t> explicit_version = KV_TRY(version_param(modality));
  std::string final_tag = modality;
  const auto same = std::find_if(claims_.begin(), claims_.end(), [&](const auto& c) { return c.first == modality; });
  if (same != claims_.end()) {
    if (explicit_version) {
      return std::unexpected(DatasetError::schema(text::cat(
          "modality `", modality, "` (explicitly versioned) is already claimed by field `", same->second,
          "`; layer objects are addressed by modality alone (issue #9), so the two fields would silently share "
          "storage. Pass a different `version=N`, or omit the version to auto-assign the next free one (spec/0017 "
          "\u00a72.1).")));
    }
    const std::string stripped = index_binding::strip_version_segment(modality);
    uint32_t highest = 0;
    // Takes the highest version among claimed tags that differ only in version. If it is 3, the
    // new tag ends in version=4.
    for (const auto& [tag, owner] : claims_) {
      if (index_binding::strip_version_segment(tag) == stripped)
        highest = std::max(highest, modality::version_param(tag));
    }
    // In 32 bits `highest + 1` would wrap to 0 here.
    if (highest == UINT32_MAX) {
      return std::unexpected(DatasetError::schema(text::cat("modality `", modality, "`: version ", highest,
                                                            " is the maximum, so no free version remains for a new "
                                                            "field of this shape")));
    }
    final_tag = text::cat(stripped, ".version=", highest + 1);
  }
  // Reached only on success, so a refused claim leaves the list unchanged.
  claims_.emplace_back(final_tag, std::string(field));
  return final_tag;
}

}  // namespace create

}  // namespace kelvora
