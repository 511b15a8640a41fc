// Dataset::append_many, the cold append: checks, anchors, then the field
// phases in a fixed order (embedding, image/audio/video, typed array,
// scalar), and the installation of the grown bindings.
#include "dataset/append/core.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "core/runtime.h"
#include "dataset/append/embedding.h"
#include "dataset/append/fragment.h"
#include "dataset/append/scalar.h"
#include "dataset/append/typed_array.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard/typed.h"
#include "dataset/hot_shard_guard.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/text.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {

namespace append {

Result<void, DatasetError> check_fragment_track_form(const ObjectIndex& index) {
  if (index.get<PagedReference>() != nullptr) return {};
  if (const auto* entries = index.get<TrackEntries>()) {
    const ObjectKind kind = entries->object_kind();
    if (kind == ObjectKind::Fragment) return {};
    return std::unexpected(DatasetError::protocol(text::cat("expected Fragment track, got ", kind.as_wire_str())));
  }
  return std::unexpected(DatasetError::protocol("Fragment field resolved to a scalar-only Track"));
}

Result<void, DatasetError> check_scalar_track_form(const ObjectIndex& index, bool btree) {
  if (const auto* entries = index.get<TrackEntries>()) {
    const auto* buckets = entries->get<std::vector<ScalarBucketEntry>>();
    if (buckets == nullptr) {
      return std::unexpected(
          DatasetError::protocol(text::cat("expected ScalarBucket track, got ", entries->object_kind().as_wire_str())));
    }
    if (btree && !buckets->empty()) {
      return std::unexpected(DatasetError::protocol("B-tree ScalarIndex has a non-empty inline Track"));
    }
    return {};
  }
  if (index.get<ScalarBTreeReference>() != nullptr) {
    if (btree) return {};
    return std::unexpected(DatasetError::protocol("bitmap ScalarIndex points at a scalar B-tree Track"));
  }
  return std::unexpected(DatasetError::protocol("scalar field points at a time-keyed pager or unresolved hot overlay"));
}

}  // namespace append

namespace {

constexpr uint64_t kNoExtent = std::numeric_limits<uint64_t>::max();
// Synthesized anchors of one batch are this many nanoseconds apart.
constexpr uint64_t kSynthesizedStep = 1000;
constexpr size_t kBlobFieldsInFlight = 32;
constexpr size_t kScalarFieldsInFlight = 64;

bool carries_array(const Sample& s) {
  for (const auto& [name, value] : s.fields) {
    if (value.kind() == SampleValue::Kind::Array) return true;
  }
  return false;
}

// One image, audio or video field's inputs.
struct BlobFieldInput {
  const SchemaField* field = nullptr;
  FieldTrack binding;
  // Payloads in sample order with their extents [anchor, anchor + 1); the
  // batch is ours, so they move out of the Samples.
  std::vector<FragmentItem> payloads;
  std::optional<ModalityTag> modality;
  std::optional<ResolvedTrackEntry> resolved;
  std::shared_ptr<const Track> track;
};

struct ScalarFieldInput {
  const SchemaField* field = nullptr;
  FieldTrack binding;
  std::vector<append::ScalarValueGroup> groups;
  std::unordered_map<std::string, size_t> group_of;
  std::optional<ScalarIndex> btree_index;
  std::optional<ModalityTag> modality;
  std::optional<ResolvedTrackEntry> resolved;
  // The cold Track the append grows (beneath a typed hot overlay, if any).
  std::shared_ptr<const Track> cold;
};

Result<ModalityTag, DatasetError> parse_modality(const std::string& modality) {
  auto parsed = ModalityTag::parse(modality);
  if (!parsed) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: ", parsed.error().display())));
  }
  return std::move(*parsed);
}

// Two Samples of one batch at one anchor would read back as one row mixing
// the fields of both.
Result<void, DatasetError> check_distinct_anchors(std::span<const uint64_t> anchors) {
  std::unordered_map<uint64_t, size_t> first_at;
  first_at.reserve(anchors.size());
  for (size_t i = 0; i < anchors.size(); ++i) {
    const auto [at, inserted] = first_at.try_emplace(anchors[i], i);
    if (inserted) continue;
    return std::unexpected(DatasetError::schema(
        text::cat("append_many: samples ", at->second, " and ", i, " both carry time_anchor ", anchors[i],
                  "; an anchor holds one sample, and reads would return one row mixing both")));
  }
  return {};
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

// A Sample sending a field at an anchor where that field already holds a
// value (scans would return one record there and the indexes both), or a
// Sample at a deleted anchor (its tombstone hides the new Sample from every
// read), is refused before anything is written; fields the anchor does not
// hold yet may be added. Only the fields the batch sends, and whose coverage
// meets its anchors, are read.
Result<void, DatasetError> check_unused_anchors(const Dataset& dataset, const std::vector<Sample>& samples,
                                                std::span<const uint64_t> anchors, const append::BatchFields& carried,
                                                std::span<const TrackEntry> active) {
  std::vector<uint64_t> sorted(anchors.begin(), anchors.end());
  std::ranges::sort(sorted);
  // Anchors are at most 2^63 - 2, so the end cannot wrap.
  const uint64_t lo = sorted.front();
  const uint64_t end = sorted.back() + 1;

  const TombstoneSet deleted = KV_TRY(dataset.tombstoned_among(sorted));
  for (size_t i = 0; i < anchors.size() && !deleted.empty(); ++i) {
    if (!deleted.contains(anchors[i])) continue;
    return std::unexpected(DatasetError::schema(
        text::cat("append_many: sample ", i, " time_anchor ", anchors[i],
                  " was deleted, and its tombstone would hide a sample appended there; append at a new anchor")));
  }

  FieldNameSet fields;
  for (const SchemaField& field : dataset.view().schema.fields()) {
    if (!carried.contains(field.name)) continue;
    const auto covered = field_coverage(dataset, field.name, active);
    if (!covered || (covered->first < end && lo < covered->second)) fields.insert(field.name);
  }
  if (fields.empty()) return {};
  const std::vector<std::pair<uint64_t, std::string>> held = KV_TRY(iter::held_anchors(dataset, lo, end, fields));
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

}  // namespace

Result<uint64_t, DatasetError> Dataset::append_many(DrainGuard& guard, std::vector<Sample> samples, AppendOrigin origin,
                                                    bool commit) {
  const uint64_t count = samples.size();
  if (samples.empty()) return 0;
  const bool flush_origin = origin == AppendOrigin::HotShardFlush;

  for (const Sample& s : samples) {
    if (flush_origin) {
      KV_TRY(view().schema.check_sample_field(s));
    } else {
      KV_TRY(view().schema.check_sample(s));
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    for (const auto& [name, value] : samples[i].fields) {
      if (value.kind() != SampleValue::Kind::Text) continue;
      const DatasetError planned = DatasetError::not_yet_implemented(
          "Phase 1.6",
          "Text Field kind in append_many \u2014 array+embedding+image+audio+video+scalar are supported today");
      return std::unexpected(DatasetError::schema(
          text::cat("sample ", i, " field `", name, "` (", value.kind_word(), "): ", planned.display())));
    }
  }
  if (!view().current_manifest) {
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
      append::ContinuityState{view().field_tracks, staged().chain, view().name_text()}, active, head.head, carried));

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

  if (!flush_origin) KV_TRY(check_distinct_anchors(anchors));
  if (origin == AppendOrigin::Plain) KV_TRY(check_unused_anchors(*this, samples, anchors, carried, active));

  FieldTrackMap working = view().field_tracks;
  std::vector<StagedTrack> pending;

  // Embedding fields, one after another.
  for (const SchemaField& field : view().schema.fields()) {
    if (field.kind.id() != FieldKindId::Embedding) continue;
    if (!carried.contains(field.name)) {
      if (field.required && !flush_origin) return std::unexpected(DatasetError::missing_field(field.name));
      continue;
    }
    auto binding = working.find(field.name);
    if (binding == working.end()) {
      return std::unexpected(DatasetError::config(
          text::cat("field `", field.name, "` has no FieldTrack \u2014 was Dataset opened correctly?")));
    }
    const auto* declaration = field.kind.get<FieldKind::Embedding>();
    const ResolvedTrackEntry bound = KV_TRY(resolved_track_entry(binding->second.track));
    const append::EmbeddingFieldResult grown = KV_TRY(append::append_embedding_field(
        *this, guard, append::EmbeddingFieldJob{field.name, *declaration, binding->second, samples, anchors}));
    binding->second = grown.field_track;
    pending.push_back(StagedTrack{field.name, grown.track, view().timeline, grown.field_track.modality,
                                  std::string(bound.track_kind.as_wire_str()), grown.coverage});
  }

  // Image, audio and video fields.
  {
    std::vector<BlobFieldInput> blobs;
    for (const SchemaField& field : view().schema.fields()) {
      const FieldKindId id = field.kind.id();
      if (id != FieldKindId::Image && id != FieldKindId::Audio && id != FieldKindId::Video) continue;
      auto binding = working.find(field.name);
      if (binding == working.end()) {
        return std::unexpected(DatasetError::config(
            text::cat("blob field `", field.name, "` has no FieldTrack \u2014 was Dataset opened correctly?")));
      }
      blobs.push_back(BlobFieldInput{&field, binding->second, {}, {}, {}, {}});
    }
    for (uint64_t i = 0; i < count && !blobs.empty(); ++i) {
      for (BlobFieldInput& blob : blobs) {
        auto value = samples[i].fields.find(blob.field->name);
        if (value == samples[i].fields.end()) {
          if (blob.field->required && !flush_origin)
            return std::unexpected(DatasetError::missing_field(blob.field->name));
          continue;
        }
        std::vector<uint8_t>* payload = nullptr;
        if (auto* image = value->second.get_mut<SampleValue::Image>()) payload = &image->payload;
        if (auto* audio = value->second.get_mut<SampleValue::Audio>()) payload = &audio->payload;
        if (auto* video = value->second.get_mut<SampleValue::Video>()) payload = &video->payload;
        if (payload == nullptr) continue;
        blob.payloads.push_back(FragmentItem{Bytes(std::move(*payload)), anchors[i], anchors[i] + 1});
      }
    }
    std::erase_if(blobs, [](const BlobFieldInput& b) { return b.payloads.empty(); });
    for (BlobFieldInput& blob : blobs) {
      blob.resolved = KV_TRY(resolved_track_entry(blob.binding.track));
      blob.modality = KV_TRY(parse_modality(blob.binding.modality));
      blob.track = KV_TRY(cached_track(blob.binding.track, *blob.modality));
      KV_TRY(append::check_fragment_track_form(blob.track->object_index));
    }
    if (!blobs.empty()) {
      // Every task finishes before any result is looked at.
      std::vector<FragmentFieldJob> jobs;
      jobs.reserve(blobs.size());
      for (BlobFieldInput& blob : blobs) {
        std::optional<uint64_t> chunk_size;
        uint32_t pack_items = 1;
        std::visit(
            [&](const auto& kind) {
              if constexpr (requires { kind.pack_items; }) {
                chunk_size = kind.chunk_size;
                pack_items = std::max<uint32_t>(kind.pack_items.value_or(1), 1);
              }
            },
            blob.field->kind.variant());
        FragmentFieldJob job{.field = blob.field->name,
                             .modality = blob.binding.modality,
                             .chunk_size = chunk_size,
                             .pack_items = pack_items,
                             .timeline = view().timeline,
                             .items = std::move(blob.payloads),
                             .resolved = *blob.resolved,
                             .object_index = blob.track->object_index,
                             .coverage = {blob.track->t_min, blob.track->t_max},
                             .connector = view().connector};
        jobs.push_back(std::move(job));
      }
      // Every task is joined before this call returns: the guard outlives them.
      auto results = map_concurrent_unordered(jobs, kBlobFieldsInFlight, [&guard](FragmentFieldJob& job) {
        return append::append_fragment_field(std::move(job), guard);
      });
      for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
      }
      for (auto& r : results) {
        if (!r->has_value()) continue;
        const FragmentFieldOutcome& grown = **r;
        const auto blob =
            std::ranges::find_if(blobs, [&](const BlobFieldInput& b) { return b.field->name == grown.field; });
        working.insert_or_assign(grown.field, grown.field_track());
        pending.push_back(StagedTrack{grown.field, grown.track, view().timeline, grown.modality,
                                      std::string(blob->resolved->track_kind.as_wire_str()), grown.coverage});
      }
    }
  }

  // Typed-array fields, one after another.
  for (const SchemaField& field : view().schema.fields()) {
    const auto* array = field.kind.get<FieldKind::Array>();
    if (array == nullptr) continue;
    std::vector<append::TypedArrayPair> pairs;
    for (uint64_t i = 0; i < count; ++i) {
      auto value = samples[i].fields.find(field.name);
      if (value == samples[i].fields.end()) continue;
      auto* payload = value->second.get_mut<SampleValue::Array>();
      if (payload == nullptr) continue;
      // The batch is ours: the payload moves into the Item, never copied.
      pairs.push_back(append::TypedArrayPair{anchors[i], Bytes(std::move(payload->payload))});
    }
    if (pairs.empty()) continue;
    auto binding = working.find(field.name);
    if (binding == working.end()) {
      return std::unexpected(DatasetError::config(text::cat("typed-array field `", field.name, "` has no FieldTrack")));
    }
    // The staged entry keeps the Track kind the registry gives the field's
    // modality: resolving the staged Track checks the two against each other.
    const ResolvedTrackEntry bound = KV_TRY(resolved_track_entry(binding->second.track));
    const append::TypedArrayFieldResult grown = KV_TRY(append::append_typed_array_field(
        *this, guard, append::TypedArrayFieldJob{field.name, array->kind, binding->second, pairs}));
    binding->second = grown.binding;
    pending.push_back(StagedTrack{field.name, grown.track, view().timeline, grown.binding.modality,
                                  std::string(bound.track_kind.as_wire_str()), grown.coverage});
  }

  // Scalar fields.
  {
    std::vector<ScalarFieldInput> scalars;
    for (const SchemaField& field : view().schema.fields()) {
      if (field.kind.id() != FieldKindId::Scalar) continue;
      auto binding = working.find(field.name);
      if (binding == working.end()) {
        return std::unexpected(DatasetError::config(text::cat("scalar field `", field.name, "` has no FieldTrack")));
      }
      scalars.push_back(ScalarFieldInput{&field, binding->second, {}, {}, {}, {}, {}, {}});
    }
    for (uint64_t i = 0; i < count && !scalars.empty(); ++i) {
      for (ScalarFieldInput& input : scalars) {
        auto value = samples[i].fields.find(input.field->name);
        if (value == samples[i].fields.end()) {
          if (input.field->required && !flush_origin) {
            return std::unexpected(DatasetError::missing_field(input.field->name));
          }
          continue;
        }
        const auto* scalar = value->second.get<SampleValue::Scalar>();
        if (scalar == nullptr) continue;
        std::vector<uint8_t> key = scalar->value.to_cbor_bytes();
        std::string lookup(key.begin(), key.end());
        auto [slot, fresh] = input.group_of.try_emplace(std::move(lookup), input.groups.size());
        if (fresh) input.groups.push_back(append::ScalarValueGroup{scalar->value, std::move(key), {}});
        input.groups[slot->second].anchors.push_back(anchors[i]);
      }
    }
    std::erase_if(scalars, [](const ScalarFieldInput& s) { return s.groups.empty(); });
    const scalar_btree::IndexContext context{working, view().schema, *view().cache, *view().connector};
    for (ScalarFieldInput& input : scalars) {
      input.resolved = KV_TRY(resolved_track_entry(input.binding.track));
      if (input.binding.index.get<FieldIndexEntry::None>() == nullptr) {
        ScalarIndex index = KV_TRY(scalar_btree::resolve_index(context, input.field->name));
        const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(index));
        if (btree != nullptr) {
          for (const append::ScalarValueGroup& group : input.groups) {
            auto key = scalar_btree::decode_key(index.algorithm, ByteView(group.key));
            if (!key) {
              return std::unexpected(
                  DatasetError::schema(text::cat("scalar field `", input.field->name, "` cannot be indexed by `",
                                                 index.algorithm, "`: ", key.error().display())));
            }
          }
          input.btree_index = std::move(index);
        }
      }
      input.modality = KV_TRY(parse_modality(input.binding.modality));
      input.cold = KV_TRY(hot_shard::active_scalar_overlay(*this, input.binding.track, *input.modality));
      KV_TRY(append::check_scalar_track_form(input.cold->object_index, input.btree_index.has_value()));
    }
    if (!scalars.empty()) {
      std::vector<append::ScalarFieldJob> jobs;
      jobs.reserve(scalars.size());
      for (ScalarFieldInput& input : scalars) {
        std::optional<append::ScalarBTreeIndex> btree;
        if (input.btree_index) {
          const BTreeParams* params = input.btree_index->params.btree();
          btree = append::ScalarBTreeIndex{input.btree_index->algorithm, params->leaf_fanout, params->internal_fanout};
        }
        jobs.push_back(append::ScalarFieldJob{input.field->name, std::move(input.groups), input.binding,
                                              *input.resolved, input.cold, std::move(btree), *input.modality,
                                              view().timeline, view().cache});
      }
      // Every task finishes before any result is looked at.
      auto results = map_concurrent_unordered(jobs, kScalarFieldsInFlight, [&guard](const append::ScalarFieldJob& job) {
        return append::append_scalar_field(job, guard);
      });
      for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r.error()));
      }
      for (auto& r : results) {
        const TrackEntry& entry = r->entry;
        const auto input =
            std::ranges::find_if(scalars, [&](const ScalarFieldInput& in) { return in.field->name == entry.field; });
        working.insert_or_assign(entry.field, r->field_track);
        pending.push_back(StagedTrack{entry.field, entry.address, view().timeline, entry.modality,
                                      std::string(input->resolved->track_kind.as_wire_str()), entry.coverage});
      }
    }
  }

  // Install: nothing of the handle changed before this point.
  StagedWrites& staging = staged();
  for (const append::ContinuityRecord& record : chain) {
    staging.chain.insert_or_assign(record.field, append::StagedFieldWork{record.cached_track, record.lineage_head});
    staging.published_bases.try_emplace(record.field, TrackBindingRecord{record.entry.timeline, record.entry.field,
                                                                         record.entry.modality, record.entry.address});
  }
  update_view([&](DatasetView& v) { v.field_tracks = std::move(working); });
  for (StagedTrack& entry : pending) {
    const std::string field = *entry.field;
    if (auto link = staging.chain.find(field); link != staging.chain.end()) link->second.track = entry.track;
    staging.tracks.insert_or_assign(field, std::move(entry));
  }

  if (commit) KV_TRY(this->commit());
  return count;
}

}  // namespace kelvora
