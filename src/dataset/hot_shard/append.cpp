/*
 * Takes samples into per-field hot buffers and decides which buffers are ready to be folded into
 * the cold Tracks. The Dataset entry points run the work on a private copy and adopt it only on
 * success. There, append_or_flush checks the samples, joins each hot field's new items to what is
 * already buffered and makes one plan per field, which write_out carries out together. Embedding
 * and scalar fields take different paths: scalar values are checked against the cold Track's
 * extent and merged to one per anchor, while embeddings are checked against the cold anchors after
 * planning. A flush is the same run with no samples and every non-empty buffer due.
 */
#include "dataset/hot_shard/append.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/endian.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard/resolve.h"
#include "dataset/kinds/embedding/identities.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/handler.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/registry/registry.h"

namespace kelvora {

namespace {

constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNanosPerSecond = 1000000000;

// Whether a cold scalar Track holds any value: an inline index with no
// entries holds none; every other form is taken to hold some.
bool has_cold_entries(const Track& track) {
  const TrackEntries* entries = track.object_index.get<TrackEntries>();
  if (entries == nullptr) return true;
  const auto* list = entries->get<std::vector<ScalarBucketEntry>>();
  return list == nullptr || !list->empty();
}

}  // namespace

// --- The handle's entry points ------------------------------------------------

void Dataset::configure_hot_shard(uint32_t flush_threshold, uint32_t ttl_seconds) {
  // A threshold of 0 becomes 1, which makes a buffer due as soon as it holds one item.
  hot_shard_policy_ = HotShardPolicy{std::max<uint32_t>(flush_threshold, 1), ttl_seconds};
}

Result<uint64_t, DatasetError> Dataset::append_hot_with_spec_id(std::vector<Sample> samples, const Multihash& spec_id) {
  // Keeps the view alive for the whole call, since the field pointer below points into its Schema.
  const std::shared_ptr<const DatasetView> pinned = view();
  const SchemaField* only = nullptr;
  size_t count = 0;
  for (const SchemaField& field : pinned->schema.fields()) {
    if (field.kind.id() != FieldKindId::Embedding) continue;
    // Remembers the first embedding field but goes on counting, so that none, one and several can
    // be told apart below.
    if (count++ == 0) only = &field;
  }
  if (count == 0) return std::unexpected(DatasetError::schema("hot append requires an embedding field"));
  if (count > 1) {
    return std::unexpected(
        DatasetError::config("the legacy single HotShard identity is ambiguous for multiple embedding fields; use "
                             "append_hot_with_embedding_specs"));
  }
  if (!pinned->field_tracks.contains(only->name)) {
    return std::unexpected(
        DatasetError::config(text::cat("embedding field `", only->name, "` has no track \u2014 open first")));
  }
  const IdentityMap identities{{only->name, spec_id}};
  return append_hot(&identities, std::move(samples), false);
}

Result<uint64_t, DatasetError> Dataset::append_hot_with_embedding_specs(std::vector<Sample> samples,
                                                                        const IdentityMap& embedding_specs) {
  return append_hot(&embedding_specs, std::move(samples), false);
}

Result<void, DatasetError> Dataset::flush_hot() {
  // The flush flag is what carries an empty batch past the early return in append_or_flush. No
  // identities are needed because no sample names a field.
  KV_TRY(append_hot(nullptr, {}, true));
  return {};
}

Result<uint64_t, DatasetError> Dataset::append_hot(const IdentityMap* identities, std::vector<Sample> samples,
                                                   bool flush) {
  // Checked before the copy is made, so a refusal leaves the staged writes as they were.
  if (!staged().tracks.empty()) {
    return std::unexpected(DatasetError::config("commit staged cold writes before append_hot/flush_hot"));
  }
  // Everything from here on changes the copy, not this handle, so an early return needs no
  // undoing.
  std::unique_ptr<Dataset> copy = working_copy();
  const LineageHead head = KV_TRY(copy->lineage_head("append_hot"));
  auto keyed = Registry::entity_key_index(RegistryView(head.manifest->registry));
  if (!keyed) return std::unexpected(DatasetError::protocol(text::cat("invalid entity-key index: ", keyed.error())));
  if (keyed->has_value()) {
    return std::unexpected(DatasetError::config("keyed Dataset requires entity operations, not HotShard append/flush"));
  }
  const uint64_t count = KV_TRY(hot_shard::append_or_flush(*copy, identities, std::move(samples), flush));
  // Reached only when append_or_flush succeeded; this is the one step that changes the handle.
  adopt(*copy);
  return count;
}

namespace hot_shard {

std::vector<uint8_t> scalar_payload(const ScalarValue& value) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The signed value is stored as its two's complement bits: 258 gives 02 01 followed by six
        // zero bytes, and -1 gives eight ff bytes.
        if constexpr (std::is_same_v<V, ScalarValue::Int> || std::is_same_v<V, ScalarValue::Timestamp>) {
          put_le<uint64_t>(out, std::bit_cast<uint64_t>(v.value));
        } else if constexpr (std::is_same_v<V, ScalarValue::Float>) {
          // The bit pattern is kept as it is. As merge_typed compares payload bytes, 0.0 and -0.0
          // at one anchor count as different values.
          put_le<uint64_t>(out, std::bit_cast<uint64_t>(v.value));
        } else if constexpr (std::is_same_v<V, ScalarValue::Bool>) {
          out.push_back(v.value ? 1 : 0);
        } else {
          out.assign(v.value.begin(), v.value.end());
        }
      },
      value.variant());
  return out;
}

Result<std::vector<HotField>, DatasetError> hot_fields(const Dataset& copy) {
  const std::shared_ptr<const DatasetView> pinned = copy.view();
  std::vector<HotField> out;
  for (const SchemaField& field : pinned->schema.fields()) {
    // A kind that returns no form takes no hot appends, so the field is passed over and does not
    // need a Track.
    std::optional<kinds::HotForm> form = kinds::handler_for(field.kind).hot_form(pinned->schema, field);
    if (!form) continue;
    const auto binding = pinned->field_tracks.find(field.name);
    if (binding == pinned->field_tracks.end()) {
      return std::unexpected(
          DatasetError::config(text::cat("embedding field `", field.name, "` has no track \u2014 open first")));
    }
    for (const HotField& earlier : out) {
      if (earlier.modality != binding->second.modality) continue;
      return std::unexpected(DatasetError::protocol(
          text::cat("HotShard fields `", earlier.name, "` and `", field.name, "` share modality `", earlier.modality,
                    "`; the registry is addressed by modality and cannot keep their buffers field-qualified")));
    }
    out.push_back(HotField{field.name, binding->second.modality, std::move(form->kind), form->identity});
  }
  if (out.empty()) return std::unexpected(DatasetError::schema("hot append requires an embedding or scalar field"));
  return out;
}

namespace {

// The new items of an embedding field, checked as the cold append would
// check them, so that a buffered value can always be folded.
Result<std::vector<HotItem>, DatasetError> embedding_items(const HotField& field, const std::vector<Sample>& samples) {
  // Needs an embedding field: the pointer is null for a scalar one. append_or_flush picks the
  // function by the same test.
  const HotField::Embedding& declared = *field.embedding();
  std::vector<HotItem> out;
  for (uint64_t i = 0; i < samples.size(); ++i) {
    const auto value = samples[i].fields.find(field.name);
    // A sample may leave the field out; it then adds no item, so the result can be shorter than
    // the batch.
    if (value == samples[i].fields.end()) continue;
    const auto* embedding = value->second.get<SampleValue::Embedding>();
    if (embedding == nullptr) continue;
    if (embedding->vector.size() != declared.dim) {
      return std::unexpected(DatasetError::schema(
          text::cat("hot append: embedding field `", field.name, "` is declared dim ", declared.dim,
                    ", but a sample carries ", embedding->vector.size(), " values")));
    }
    // A sample may name the algorithm by the declared spelling or by the registry's other spelling
    // of it; anything else is refused.
    if (embedding->algorithm != declared.algorithm &&
        registry::other_spelling(declared.algorithm) != std::optional<std::string>(embedding->algorithm)) {
      return std::unexpected(
          DatasetError::schema(text::cat("hot append: embedding field `", field.name, "` is declared algorithm `",
                                         declared.algorithm, "`, but a sample carries `", embedding->algorithm, "`")));
    }
    KV_TRY(sample_checks::check_finite_vector(field.name, i, embedding->vector));
    // On an append, append_or_flush has already refused samples without an anchor, so the optional
    // holds a value here.
    const uint64_t anchor = *samples[i].anchor;
    if (anchor == kMaxAnchor) return std::unexpected(sample_checks::anchor_max_error(i));
    out.push_back(HotItem{anchor, vector::f32_to_le_bytes(embedding->vector)});
  }
  return out;
}

// Unlike embedding_items this cannot fail: the anchor limits of scalar values are checked in
// held_items, where the cold Track is known.
std::vector<HotItem> scalar_items(const HotField& field, const std::vector<Sample>& samples) {
  std::vector<HotItem> out;
  for (const Sample& s : samples) {
    const auto value = s.fields.find(field.name);
    if (value == s.fields.end()) continue;
    const auto* scalar = value->second.get<SampleValue::Scalar>();
    if (scalar == nullptr) continue;
    out.push_back(HotItem{*s.anchor, scalar_payload(scalar->value)});
  }
  return out;
}

// Sorts merged typed items by anchor (stable) and keeps one per anchor:
// a byte-equal repeat is dropped, a differing one refused.
Result<void, DatasetError> merge_typed(std::vector<HotItem>& items) {
  // Buffered items are placed before new ones, and the stable sort keeps that order among equal
  // anchors. With 5:A and 7:B buffered, a new 5:A gives 5:A, 5:A, 7:B and is reduced to 5:A, 7:B;
  // a new 5:C fails the merge instead.
  std::stable_sort(items.begin(), items.end(), [](const HotItem& a, const HotItem& b) { return a.anchor < b.anchor; });
  std::vector<HotItem> unique;
  unique.reserve(items.size());
  for (HotItem& item : items) {
    if (!unique.empty() && unique.back().anchor == item.anchor) {
      if (unique.back().payload != item.payload) {
        return std::unexpected(DatasetError::protocol("conflicting typed hot values for one anchor"));
      }
      continue;
    }
    unique.push_back(std::move(item));
  }
  items = std::move(unique);
  return {};
}

}  // namespace

// What a field's hot store holds before this call: its items, when they were
// first published, and the Track the overlay rebinds. A typed field's fresh
// items must lie beyond its cold base Track.
struct HeldItems {
  Multihash track;
  std::vector<HotItem> items;
  // Empty when the field has no stored buffer. This is distinct from a stored buffer without
  // items, and append_or_flush relies on the difference.
  std::optional<uint64_t> published_at;
};

// An embedding field gets its buffer from the registry entry of its modality; a scalar field gets
// it from the overlay bound to its name. Only the scalar path looks at the fresh items, and it
// does so before it hands out the buffered ones.
Result<HeldItems, DatasetError> held_items(Dataset& copy, const Manifest& manifest, const HotField& field,
                                           const ModalityTag& tag, const std::vector<HotItem>& fresh) {
  const std::shared_ptr<const DatasetView> pinned = copy.view();
  const DatasetView& view = *pinned;
  HeldItems held{view.field_tracks.at(field.name).track, {}, std::nullopt};
  if (field.embedding() != nullptr) {
    std::optional<HotShard> existing = KV_TRY(resolve_registry_entry(view, manifest, tag));
    if (existing) {
      held.items = std::move(existing->items);
      held.published_at = existing->published_at;
    }
    return held;
  }
  auto overlay = resolve_typed_overlay(copy, view, field.name);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  TypedOverlay* const held_overlay = overlay->has_value() ? &**overlay : nullptr;
  // With an overlay in place, the cold Track is the one the overlay was written over. The plan
  // must name that base, or the next overlay would be stacked on the present one.
  if (held_overlay != nullptr) held.track = held_overlay->base_track;
  const Track base = KV_TRY(overlay_cold_base(view, held.track, tag));
  const bool occupied = has_cold_entries(base);
  for (const HotItem& item : fresh) {
    // An anchor equal to t_max passes: with t_max 100, 99 is refused and 100 is accepted. If the
    // base holds no entries its t_max is not consulted, and only the largest anchor value is
    // refused.
    if (item.anchor == kMaxAnchor || (occupied && item.anchor < base.t_max)) {
      return std::unexpected(DatasetError::schema(
          "typed hot append is append-only beyond the cold Track extent; it is not a scalar upsert"));
    }
  }
  if (held_overlay != nullptr) {
    held.items.reserve(held_overlay->items.size());
    for (TypedHotShardItem& item : held_overlay->items) {
      held.items.push_back(HotItem{item.anchor, std::move(item.payload)});
    }
    held.published_at = held_overlay->published_at;
  }
  return held;
}

Result<uint64_t, DatasetError> append_or_flush(Dataset& copy, const IdentityMap* identities,
                                               std::vector<Sample> samples, bool flush) {
  const std::shared_ptr<const DatasetView> pinned = copy.view();
  const uint64_t count = samples.size();
  // An empty append succeeds without looking at the Schema, so it does not fail even where no
  // field takes hot values.
  if (samples.empty() && !flush) return 0;
  const std::vector<HotField> fields = KV_TRY(hot_fields(copy));

  const std::string_view operation = flush ? "flush_hot" : "append_hot";
  // The whole batch is checked before any field is planned, so one bad sample refuses all of them.
  if (!flush) {
    for (uint64_t i = 0; i < count; ++i) {
      const Sample& s = samples[i];
      KV_TRY(pinned->schema.check_sample(s));
      if (!s.anchor) {
        return std::unexpected(DatasetError::config("hot append requires an explicit time_anchor per sample (v1)"));
      }
      // u64::MAX is refused with each field kind's own text below.
      if (*s.anchor != kMaxAnchor) KV_TRY(sample_checks::check_readable_anchor(i, *s.anchor));
      for (const auto& [name, value] : s.fields) {
        const SampleValue::Kind kind = value.kind();
        if (kind == SampleValue::Kind::Embedding || kind == SampleValue::Kind::Scalar) continue;
        return std::unexpected(DatasetError::not_yet_implemented(
            "0016 HotShard v1",
            "hot payloads support embeddings and typed scalars/text; media, arrays and legacy Text are not hot field "
            "kinds"));
      }
    }
  }
  {
    // Collects each field name in the batch once. The call matters only for its refusal; what it
    // resolves is not kept.
    append::BatchFields carried;
    for (const Sample& s : samples) {
      for (const auto& [name, value] : s.fields) carried.emplace(name);
    }
    KV_TRY(append::resolve_embedding_identities(pinned->schema, carried, identities));
  }

  // Head, clock and policy are read once, so every field is planned against the same Manifest and
  // the same moment.
  const LineageHead head = KV_TRY(copy.lineage_head(operation));
  const uint64_t clock = util::now_unix_nanos();
  const HotShardPolicy policy = copy.hot_shard_policy();

  std::vector<HotFieldPlan> plans;
  for (const HotField& field : fields) {
    std::vector<HotItem> fresh;
    if (field.embedding() != nullptr) {
      fresh = KV_TRY(embedding_items(field, samples));
    } else {
      fresh = scalar_items(field, samples);
    }
    auto tag = field.modality.parsed();
    if (!tag) {
      return std::unexpected(DatasetError::protocol(text::cat("modality `", field.modality, "`: "), tag.error()));
    }

    HeldItems held = KV_TRY(held_items(copy, *head.manifest, field, *tag, fresh));
    const Multihash track = held.track;
    std::vector<HotItem> items = std::move(held.items);
    const std::optional<uint64_t> published_at = held.published_at;
    // Leaves out a field with neither a stored buffer nor new items. A stored buffer without items
    // stays, but can never become due.
    if (items.empty() && fresh.empty() && !published_at) continue;

    // Set from the batch, not from the merged result: a repeat that merge_typed drops still counts
    // as added.
    const bool added = !fresh.empty();
    items.reserve(items.size() + fresh.size());
    for (HotItem& item : fresh) items.push_back(std::move(item));
    // Embedding items are not merged here. Repeats of an anchor stay in the list, older before
    // newer, and count towards the threshold.
    if (field.scalar() != nullptr && items.size() > 1) KV_TRY(merge_typed(items));

    // The age runs from the first publication of the buffer, so later additions do not restart it.
    // A new buffer starts at age 0.
    const uint64_t since = published_at.value_or(clock);
    // If the clock reads earlier than the publication time the age is 0; the plain unsigned
    // difference would wrap to a huge value and make the buffer due.
    const uint64_t age = clock >= since ? clock - since : 0;
    const uint64_t n = items.size();
    bool due = false;
    if (n == 0) {
      due = false;
    } else if (flush || n >= std::max<uint32_t>(policy.flush_threshold, 1)) {
      // The threshold counts old and new items together: with a threshold of 100, 90 buffered and
      // 10 new embeddings are due at once.
      due = true;
    } else {
      // Whole seconds are compared, rounded down: with a limit of 60, an age of 59.9 seconds gives
      // 59 and is not due. A limit of 0 makes any non-empty buffer due. The test covers each
      // planned field, so an append can fold an old buffer that it adds nothing to.
      due = age / kNanosPerSecond >= policy.ttl_seconds;
    }
    plans.push_back(HotFieldPlan{field, track, std::move(items), added, since, due});
  }
  // A new embedding value may not land where the cold Track holds one; typed
  // values already lie beyond the cold extent, and a buffered anchor sent
  // again is kept as the latest.
  if (!flush) {
    // Only embedding names are collected, as held_items has already checked the scalar anchors. A
    // failure here still comes before write_out.
    FieldNameSet sent;
    for (const Sample& s : samples) {
      for (const auto& [name, value] : s.fields) {
        if (value.kind() == SampleValue::Kind::Embedding) sent.insert(name);
      }
    }
    std::vector<uint64_t> anchors;
    anchors.reserve(samples.size());
    // One anchor per sample in the same order, so both lists share their index.
    for (const Sample& s : samples) anchors.push_back(*s.anchor);
    KV_TRY(copy.check_unheld_anchors(*head.manifest, samples, anchors, sent, false));
  }

  // A flush without buffered items, or a batch that adds nothing while no buffer is due, ends here
  // without reaching write_out.
  const bool work = std::ranges::any_of(plans, [](const HotFieldPlan& p) { return p.added || p.due; });
  if (!work) return count;
  // All plans are handed over, including those neither added to nor due, so that one call covers
  // every field.
  return write_out(std::move(plans), copy, head, operation, count);
}

}  // namespace hot_shard
}  // namespace kelvora
