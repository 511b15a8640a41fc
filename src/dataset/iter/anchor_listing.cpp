/*
 * Lists time anchors by walking the Schema's fields and letting the handler of each field's kind
 * append what it finds to a shared vector. One listing merges Track and buffered anchors, removes
 * duplicates and subtracts tombstones; the other keeps each anchor paired with its field and
 * leaves tombstoned ones in. The append half works on samples in memory instead, fixing an anchor
 * for each payload in a first pass and moving the payloads out in a second.
 */
#include "dataset/iter/anchor_listing.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/kinds/handler.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"

namespace kelvora {
namespace iter {
using Window = kinds::AnchorWindow;

Result<std::vector<uint64_t>, DatasetError> list_anchors(const Dataset& dataset, int64_t start_ns, uint64_t end_ns,
                                                         const std::optional<FieldNameSet>& fields) {
  if (start_ns < 0) {
    return std::unexpected(
        DatasetError::config("TimeRange start_ns must be \u2265 0 (anchors are u64-ns since Genesis origin)"));
  }
  // The cast relies on the sign check above: a start of -1 would otherwise wrap to 2^64 - 1.
  const Window window{static_cast<uint64_t>(start_ns), end_ns};
  std::vector<uint64_t> found;
  // Fields, Track bindings and the tombstone lookup below all use this one pinned view, so they
  // agree with each other.
  const std::shared_ptr<const DatasetView> schema_pin = dataset.view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    if (fields && !fields->contains(field.name)) continue;
    const auto bound = schema_pin->field_tracks.find(field.name);
    if (bound == schema_pin->field_tracks.end()) continue;
    KV_TRY(kinds::handler_for(field.kind)
               .list_track_anchors(dataset, field, bound->second, window, fields.has_value(), found));
  }
  // Buffered scalar values count whatever the filter says.
  for (const SchemaField& field : schema_pin->schema.fields()) {
    KV_TRY(kinds::handler_for(field.kind).list_buffered_anchors(dataset, field, window, found));
  }
  // Several fields can hold the same anchor, and std::unique drops only adjacent equals, so the
  // sort must come first: 3000, 1000, 3000 becomes 1000, 3000. The set difference below needs this
  // ascending order too; with 1000 tombstoned, only 3000 is left.
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  const std::shared_ptr<const TombstoneSet> tombstoned =
      KV_TRY(dataset.tombstones_in_range(*schema_pin, window.start, window.end));
  if (tombstoned && !tombstoned->empty()) {
    std::vector<uint64_t> live;
    live.reserve(found.size());
    std::ranges::set_difference(found, tombstoned->anchors(), std::back_inserter(live));
    found = std::move(live);
  }
  return found;
}

Result<std::vector<std::pair<uint64_t, std::string>>, DatasetError> held_anchors(const Dataset& dataset, uint64_t start,
                                                                                 uint64_t end,
                                                                                 const FieldNameSet& fields) {
  const Window window{start, end};
  std::vector<std::pair<uint64_t, std::string>> held;
  std::vector<uint64_t> found;
  const std::shared_ptr<const DatasetView> schema_pin = dataset.view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    if (!fields.contains(field.name)) continue;
    const auto bound = schema_pin->field_tracks.find(field.name);
    if (bound == schema_pin->field_tracks.end()) continue;
    // Handlers append, so without this clear the anchors of earlier fields would be paired with
    // this field's name as well.
    found.clear();
    KV_TRY(kinds::handler_for(field.kind).list_track_anchors(dataset, field, bound->second, window, false, found));
    for (uint64_t a : found) held.emplace_back(a, field.name);
  }
  // Pairs order by anchor, then by field name. An anchor held by two fields stays as two entries.
  std::ranges::sort(held);
  return held;
}

}  // namespace iter

namespace append {

Result<std::vector<std::pair<uint64_t, Bytes>>, DatasetError> collect_explicit_anchors(
    std::span<Sample> samples, std::string_view field, bool use_explicit_anchors,
    std::span<const std::optional<uint64_t>> explicit_anchors, uint64_t base) {
  // Points into the sample itself, so the second pass can move the payload out. Null means the
  // field is absent or its value is of another kind, and such a sample is skipped.
  auto payload_of = [field](Sample& s) -> std::vector<uint8_t>* {
    auto value = s.fields.find(field);
    if (value == s.fields.end()) return nullptr;
    if (auto* v = value->second.get_mut<SampleValue::Array>()) return &v->payload;
    if (auto* v = value->second.get_mut<SampleValue::Image>()) return &v->payload;
    if (auto* v = value->second.get_mut<SampleValue::Audio>()) return &v->payload;
    if (auto* v = value->second.get_mut<SampleValue::Video>()) return &v->payload;
    return nullptr;
  };
  std::vector<std::pair<uint64_t, size_t>> planned;  // (anchor, position)
  for (size_t p = 0; p < samples.size(); ++p) {
    if (payload_of(samples[p]) == nullptr) continue;
    uint64_t anchor = 0;
    if (use_explicit_anchors) {
      if (p >= explicit_anchors.size() || !explicit_anchors[p]) {
        return std::unexpected(
            DatasetError::config(text::cat("sample ", p, " of field ", echo_quoted(field), " carries no explicit time anchor")));
      }
      anchor = *explicit_anchors[p];
    } else if (__builtin_mul_overflow(uint64_t{p}, iter::kSynthesizedAnchorStep, &anchor) ||
               __builtin_add_overflow(base, anchor, &anchor)) {
      return std::unexpected(
          DatasetError::config(text::cat("sample ", p, " of field ", echo_quoted(field), ": time anchor ", base, " + 1000 \u00d7 ",
                                         p, " exceeds 2^64 \u2212 1; choose a lower base anchor")));
    }
    planned.emplace_back(anchor, p);
  }
  std::vector<std::pair<uint64_t, Bytes>> out;
  out.reserve(planned.size());
  // The dereference is sound because only positions with a payload were planned, and each position
  // was planned once, so no payload is moved twice.
  for (const auto& [anchor, p] : planned) out.emplace_back(anchor, Bytes(std::move(*payload_of(samples[p]))));
  return out;
}

}  // namespace append
}  // namespace kelvora
