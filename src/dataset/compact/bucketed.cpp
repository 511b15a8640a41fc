/*
 * Prepares a compaction: it finds the one field and active binding behind a modality, reads that
 * modality's bucket size limit and picks the cells with too many or too large entries. The binding
 * is resolved by comparing the handle's pinned view with the active entries the caller passes in,
 * and a mismatch ends the work before anything is planned from an outdated Track. A checked
 * counter serves the sums.
 */
#include "dataset/compact/bucketed.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::compact {

namespace {

constexpr std::string_view kOperation = "compact";

}  // namespace

// The builtin stores the wrapped sum even when it overflows: a total of 2^64 - 1 plus 1 leaves 0
// in `total` and returns the error. After a failure the counter must not be used.
Result<void, DatasetError> add_counter(uint64_t& total, uint64_t amount, std::string_view name) {
  if (__builtin_add_overflow(total, amount, &total)) {
    return std::unexpected(DatasetError::protocol(text::cat("compact: ", name, " overflows u64")));
  }
  return {};
}

// Only an absent parameter gives the default. One that is present but does not parse is a Config
// error.
Result<uint64_t, DatasetError> bucket_max_bytes(const ModalityTag& modality) {
  const std::optional<std::string_view> text = modality.param("bucket_max_bytes");
  if (!text) return schema::kDefaultBucketMaxBytes;
  auto parsed = schema::parse_bucket_max_bytes(*text);
  if (!parsed) return std::unexpected(DatasetError::config(std::move(parsed.error())));
  return *parsed;
}

Result<CompactTarget, DatasetError> resolve_field_track(const Dataset& dataset, std::span<const TrackEntry> active,
                                                        const ModalityTag& tag) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string_view modality = tag.text();
  std::vector<std::string> fields;
  for (const auto& [name, binding] : pinned->field_tracks) {
    if (binding.modality.text() == modality) fields.push_back(name);
  }
  if (fields.empty()) {
    return std::unexpected(DatasetError::config(text::cat("compact: no FieldTrack matches modality `", modality, "`")));
  }
  // Gives the error below a fixed order of names, whatever order the view's map yields them in.
  std::ranges::sort(fields);
  if (fields.size() > 1) {
    std::string joined;
    for (const std::string& f : fields) joined += (joined.empty() ? "" : ", ") + f;
    return std::unexpected(DatasetError::config(text::cat(
        "compact: modality `", modality, "` is shared by ", fields.size(), " fields (", joined,
        "); compacting a multi-field modality corrupts retrieval (issues #9/#10). Migrate the fields to distinct "
        "modalities (spec/0017 version=N) first, or compact other modalities individually.")));
  }
  const std::string& field = fields.front();
  // The name was collected from this same pinned view, so the lookup cannot miss.
  const FieldTrack& cached = pinned->field_tracks.find(field)->second;
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, kOperation));
  if (bound->address != cached.track) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "compact: field ", echo_quoted(field), " is bound to Track ", bound->address.to_base32(), " but this handle's cache names ",
        cached.track.to_base32(),
        "; compacting the cached version would replace the bound one with a compaction of different data (stale "
        "handle? reopen and retry)")));
  }
  const Multihash& timeline = pinned->timeline;
  if (bound->timeline != timeline) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "compact: field ", echo_quoted(field), " is bound on Timeline ", bound->timeline.to_base32(), " but this handle is on ",
        timeline.to_base32(), "; the compacted Track would be written under the wrong Timeline's path")));
  }
  if (bound->modality != modality) {
    return std::unexpected(DatasetError::protocol(
        text::cat("compact: field ", echo_quoted(field), " is bound to modality `", bound->modality, "` but this compaction targeted `",
                  modality, "` (stale handle? reopen and retry)")));
  }
  // Built only to learn whether the bound values make a valid entry; the result is then dropped.
  // The target carries a copy of `*bound` itself.
  auto rebuilt = TrackEntry::create(bound->timeline, bound->field, bound->modality, bound->address);
  if (!rebuilt) return std::unexpected(DatasetError::build(std::move(rebuilt.error())));
  return CompactTarget{field, *bound, std::string(modality), tag, bound->address};
}

std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> select_cells(const CellMap& cells, uint32_t threshold,
                                                                             uint64_t bucket_max_bytes) {
  std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> kept;
  for (const auto& [cell, entries] : cells) {
    const bool oversize = std::ranges::any_of(
        entries, [&](const SpatialBucketEntry& e) { return e.byte_size > bucket_max_bytes; });
    // Both limits are strict. With a threshold of 4, a cell of 4 entries within the size limit is
    // left out and one of 5 is kept, while a single entry above `bucket_max_bytes` is enough to
    // keep its cell.
    if (entries.size() > threshold || oversize) kept.emplace_back(cell, entries);
  }
  return kept;
}

}  // namespace kelvora::compact
