// Dataset::append_many, the cold append: checks, anchors, then each field
// kind's handler grows its fields in a fixed order (embedding,
// image/audio/video, typed array, scalar), and the installation of the grown
// bindings.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard/resolve.h"
#include "dataset/hot_shard_guard.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/typed_array/append.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "dataset/view_install.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"

namespace kelvora {

namespace {

constexpr uint64_t kNoExtent = std::numeric_limits<uint64_t>::max();
// Synthesized anchors of one batch are this many nanoseconds apart.
constexpr uint64_t kSynthesizedStep = 1000;

bool carries_array(const Sample& s) {
  for (const auto& [name, value] : s.fields) {
    if (value.kind() == SampleValue::Kind::Array) return true;
  }
  return false;
}

// Samples of one batch may share an anchor, and read back as one row holding
// the fields of all of them, as long as no field is sent twice there: the
// field would hold two values at one anchor. The conflict named is the one
// whose later Sample comes first in the batch.
Result<void, DatasetError> check_one_value_per_anchor(const std::vector<Sample>& samples,
                                                      std::span<const uint64_t> anchors) {
  {
    std::unordered_set<uint64_t> seen;
    seen.reserve(anchors.size());
    bool repeated = false;
    for (const uint64_t a : anchors) {
      if (!seen.insert(a).second) {
        repeated = true;
        break;
      }
    }
    if (!repeated) return {};
  }
  struct Sent {
    uint64_t anchor;
    std::string_view field;
    size_t sample;
  };
  std::vector<Sent> sent;
  for (size_t i = 0; i < samples.size(); ++i) {
    for (const auto& [name, value] : samples[i].fields) sent.push_back(Sent{anchors[i], name, i});
  }
  std::ranges::sort(sent, [](const Sent& a, const Sent& b) {
    return std::tie(a.anchor, a.field, a.sample) < std::tie(b.anchor, b.field, b.sample);
  });
  const Sent* first = nullptr;
  const Sent* again = nullptr;
  for (size_t k = 1; k < sent.size(); ++k) {
    const Sent& prev = sent[k - 1];
    const Sent& cur = sent[k];
    if (prev.anchor != cur.anchor || prev.field != cur.field) continue;
    // Only the second Sample of a run matters: it is the run's earliest repeat.
    if (k >= 2 && sent[k - 2].anchor == cur.anchor && sent[k - 2].field == cur.field) continue;
    if (again == nullptr || std::tie(cur.sample, cur.field) < std::tie(again->sample, again->field)) {
      first = &prev;
      again = &cur;
    }
  }
  if (again == nullptr) return {};
  return std::unexpected(DatasetError::schema(
      text::cat("append_many: samples ", first->sample, " and ", again->sample, " both carry field `", again->field,
                "` at time_anchor ", again->anchor, "; a field holds one value per anchor, so send it once")));
}

// The [t_min, t_max) a field's binding covers: its staged Track's, else the
// union of its entries in the parent Manifest; none when neither is known.
std::optional<std::pair<uint64_t, uint64_t>> field_coverage(const Dataset& dataset, std::string_view field,
                                                            std::span<const TrackEntry> active) {
  if (const auto staged = dataset.staged().tracks.find(field); staged != dataset.staged().tracks.end()) {
    return staged->second.coverage;
  }
  std::optional<std::pair<uint64_t, uint64_t>> covered;
  for (const TrackEntry& e : active) {
    if (e.field != field) continue;
    covered = covered ? std::pair{std::min(covered->first, e.coverage.first),
                                  std::max(covered->second, e.coverage.second)}
                      : e.coverage;
  }
  return covered;
}

// A Sample at a deleted anchor (its tombstone hides the new Sample from
// every read) is refused before anything is written.
Result<void, DatasetError> check_live_anchors(const Dataset& dataset, std::span<const uint64_t> anchors) {
  std::vector<uint64_t> sorted(anchors.begin(), anchors.end());
  std::ranges::sort(sorted);
  const TombstoneSet deleted = KV_TRY(dataset.tombstoned_among(sorted));
  for (size_t i = 0; i < anchors.size() && !deleted.empty(); ++i) {
    if (!deleted.contains(anchors[i])) continue;
    return std::unexpected(DatasetError::schema(
        text::cat("append_many: sample ", i, " time_anchor ", anchors[i],
                  " was deleted, and its tombstone would hide a sample appended there; append at a new anchor")));
  }
  return {};
}

// Adds to `held` the anchors in [lo, end) that the embedding buffers of
// `fields` in `head` hold. Typed buffers refuse cold writes on their own.
Result<void, DatasetError> buffered_anchors(const Dataset& dataset, const Manifest& head, const FieldNameSet& fields,
                                            uint64_t lo, uint64_t end,
                                            std::vector<std::pair<uint64_t, std::string>>& held) {
  const std::shared_ptr<const DatasetView> pin = dataset.view();
  for (const SchemaField& field : pin->schema.fields()) {
    if (field.kind.id() != FieldKindId::Embedding || !fields.contains(field.name)) continue;
    const auto binding = pin->field_tracks.find(field.name);
    if (binding == pin->field_tracks.end()) continue;
    const auto& tag = binding->second.modality.parsed();
    if (!tag) {
      return std::unexpected(
          DatasetError::protocol(text::cat("modality `", binding->second.modality, "`: "), tag.error()));
    }
    // Only a modality whose registry entry names a buffer is read.
    const RegistryMatch found = Registry::find(RegistryView(head.registry), tag->text());
    const CborValue::Map* entry = found.is_one() ? found.value().as_map() : nullptr;
    if (entry == nullptr || std::ranges::all_of(hot_shard::registry_hot_shard_values(*entry),
                                                [](const CborValue* v) { return v->is_null(); })) {
      continue;
    }
    const std::optional<HotShard> buffer = KV_TRY(hot_shard::resolve_registry_entry(*pin, head, *tag));
    if (!buffer) continue;
    for (const HotShardItem& item : buffer->items) {
      if (item.anchor >= lo && item.anchor < end) held.emplace_back(item.anchor, field.name);
    }
  }
  return {};
}

}  // namespace

// A second value of a field at an anchor would leave scans returning one
// record there and the indexes both. Fields the anchor does not hold yet may
// be added.
Result<void, DatasetError> Dataset::check_unheld_anchors(const Manifest& head, const std::vector<Sample>& samples,
                                                         std::span<const uint64_t> anchors, const FieldNameSet& fields,
                                                         bool buffered) const {
  if (anchors.empty() || fields.empty()) return {};
  const auto [first, last] = std::ranges::minmax(anchors);
  // A flush checks buffered anchors before the cold append refuses u64::MAX.
  const uint64_t lo = first;
  const uint64_t end = last == kNoExtent ? kNoExtent : last + 1;

  const LineageContainer* lineage = head.tracks.as_lineage();
  const std::span<const TrackEntry> active =
      lineage != nullptr ? std::span<const TrackEntry>(lineage->active) : std::span<const TrackEntry>();
  FieldNameSet read;
  const std::shared_ptr<const DatasetView> schema_pin = view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    if (!fields.contains(field.name)) continue;
    const auto covered = field_coverage(*this, field.name, active);
    if (!covered || (covered->first < end && lo < covered->second)) read.insert(field.name);
  }
  std::vector<std::pair<uint64_t, std::string>> held;
  if (!read.empty()) held = KV_TRY(iter::held_anchors(*this, lo, end, read));
  if (buffered) {
    KV_TRY(buffered_anchors(*this, head, fields, lo, end, held));
    std::ranges::sort(held);
  }
  if (held.empty()) return {};
  for (size_t i = 0; i < anchors.size(); ++i) {
    auto at = std::ranges::lower_bound(held, anchors[i], {}, &std::pair<uint64_t, std::string>::first);
    for (; at != held.end() && at->first == anchors[i]; ++at) {
      const auto value = samples[i].fields.find(at->second);
      if (value == samples[i].fields.end()) continue;
      // A typed-array field keeps its own refusal.
      if (value->second.kind() == SampleValue::Kind::Array) {
        return std::unexpected(append::repeat_held(anchors[i], at->second));
      }
      return std::unexpected(DatasetError::schema(
          text::cat("append_many: sample ", i, " time_anchor ", anchors[i], " already holds a value of field `",
                    at->second, "`; a field holds one value per anchor, so append at a new anchor")));
    }
  }
  return {};
}

Result<uint64_t, DatasetError> Dataset::append_many(DrainGuard& guard, std::vector<Sample> samples, AppendOrigin origin,
                                                    bool commit) {
  const std::shared_ptr<const DatasetView> pinned = view();
  const uint64_t count = samples.size();
  if (samples.empty()) return 0;
  const bool flush_origin = origin == AppendOrigin::HotShardFlush;

  for (const Sample& s : samples) {
    if (flush_origin) {
      KV_TRY(pinned->schema.check_sample_field(s));
    } else {
      KV_TRY(pinned->schema.check_sample(s));
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    for (const auto& [name, value] : samples[i].fields) {
      if (value.kind() != SampleValue::Kind::Text) continue;
      const DatasetError planned = DatasetError::not_yet_implemented(
          "Phase 1.6",
          "Text Field kind in append_many \u2014 array+embedding+image+audio+video+scalar are supported today");
      return std::unexpected(
          DatasetError::schema(text::cat("sample ", i, " field ", echo_quoted(name), " (", value.kind_word(), "): "), planned));
    }
  }
  if (!pinned->current_manifest) {
    return std::unexpected(DatasetError::config(
        "append: this Dataset has published no Manifest, so there is no binding to append to. Create the Space "
        "first \u2014 an append grows a published Track and does not plant one"));
  }
  const LineageHead head = KV_TRY(lineage_head("append"));
  const RegistryView registry(head.manifest->registry);
  if (origin == AppendOrigin::Plain) {
    KV_TRY(hot_shard::check_no_pending_typed(registry, "cold append"));
    auto keyed = Registry::entity_key_index(registry);
    if (!keyed) return std::unexpected(DatasetError::protocol(text::cat("invalid entity-key index: ", keyed.error())));
    if (keyed->has_value()) {
      return std::unexpected(DatasetError::config("keyed Dataset: use entity operations instead of append"));
    }
  }

  append::BatchFields carried;
  for (const Sample& s : samples) {
    for (const auto& [name, value] : s.fields) carried.emplace(name);
  }
  const LineageContainer* lineage = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      lineage != nullptr ? std::span<const TrackEntry>(lineage->active) : std::span<const TrackEntry>();
  const std::vector<append::ContinuityRecord> chain = KV_TRY(append::check_track_continuity(
      append::ContinuityState{pinned->field_tracks, staged().chain, pinned->name_text()}, active, head.head, carried));

  // Anchors, fixed for every Sample before any field runs.
  const uint64_t base = util::now_unix_nanos();
  uint64_t explicit_count = 0;
  for (const Sample& s : samples) explicit_count += s.anchor.has_value() ? 1 : 0;
  if (explicit_count != 0 && explicit_count != count) {
    return std::unexpected(DatasetError::schema(
        text::cat("append_many: ", explicit_count, " of ", count,
                  " samples carry an explicit `time_anchor`; a batch must have all-or-nothing explicit anchors (no "
                  "mixing).")));
  }
  std::vector<uint64_t> anchors(count);
  // A clock reading plus 1000 ns per sample stays far below 2^64.
  for (uint64_t i = 0; i < count; ++i)
    anchors[i] = explicit_count != 0 ? *samples[i].anchor : base + kSynthesizedStep * i;
  // No Sample may sit where reads do not reach; u64::MAX, where no kind could
  // store its value at [anchor, anchor + 1), is named as such. A flush
  // carries values the hot append checked when it buffered them, and only
  // u64::MAX is refused there.
  for (uint64_t i = 0; i < count; ++i) {
    if (anchors[i] == kNoExtent && carries_array(samples[i])) {
      return std::unexpected(DatasetError::schema(
          text::cat("sample ", i, " typed-array time_anchor is u64::MAX and cannot form a non-empty extent")));
    }
    if (flush_origin && anchors[i] != kNoExtent) continue;
    KV_TRY(sample_checks::check_readable_anchor(i, anchors[i]));
  }
  {
    std::set<uint64_t> array_anchors;
    for (uint64_t i = 0; i < count; ++i) {
      if (!carries_array(samples[i]) || array_anchors.insert(anchors[i]).second) continue;
      return std::unexpected(DatasetError::schema(text::cat("typed-array append repeats time_anchor ", anchors[i],
                                                            "; the Dataset row model cannot address two array Items "
                                                            "at one anchor")));
    }
  }

  // A field an anchor already holds, in a cold Track or a hot buffer, is
  // named as such, also when the batch sends it there twice. A flush folds
  // one value per field and anchor, its batches checked together before the
  // first is appended.
  if (origin == AppendOrigin::Plain) KV_TRY(check_live_anchors(*this, anchors));
  if (!flush_origin) KV_TRY(check_unheld_anchors(*head.manifest, samples, anchors, carried, true));
  if (!flush_origin) KV_TRY(check_one_value_per_anchor(samples, anchors));

  FieldTrackMap working = pinned->field_tracks;
  std::vector<StagedTrack> pending;
  kinds::AppendBatch batch{*this, pinned->timeline, guard, samples, anchors, carried, flush_origin, working, pending};
  for (const kinds::FieldKindHandler* handler : kinds::handlers()) {
    const std::unique_ptr<kinds::KindAppend> share = handler->begin_append(batch);
    if (!share) continue;
    for (const SchemaField& field : pinned->schema.fields()) {
      if (&kinds::handler_for(field.kind) == handler) KV_TRY(share->collect(field));
    }
    KV_TRY(share->append());
  }

  // Install: nothing of the handle changed before this point.
  StagedWrites& staging = staged();
  for (const append::ContinuityRecord& record : chain) {
    staging.chain.insert_or_assign(record.field, append::StagedFieldWork{record.cached_track, record.lineage_head});
    staging.published_bases.try_emplace(record.field, TrackBindingRecord{record.entry.timeline, record.entry.field,
                                                                         record.entry.modality, record.entry.address});
  }
  ViewInstaller::edit(*this, [&](DatasetView& v) { v.field_tracks = std::move(working); });
  for (StagedTrack& entry : pending) {
    const std::string field = *entry.field;
    if (auto link = staging.chain.find(field); link != staging.chain.end()) link->second.track = entry.track;
    staging.tracks.insert_or_assign(field, std::move(entry));
  }

  if (commit) KV_TRY(this->commit());
  return count;
}

}  // namespace kelvora
