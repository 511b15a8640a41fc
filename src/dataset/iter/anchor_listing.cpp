#include "dataset/iter/anchor_listing.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "connector/verified_range.h"
#include "core/debug.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/kinds/track_forms.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/graph/nodes.h"
#include "dataset/graph/query.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/iter/field_anchors.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/pager.h"
#include "dataset/pager/video_item.h"
#include "dataset/record_checks.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/track/index_page.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora {
namespace iter {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

using Window = kinds::AnchorWindow;

Result<ModalityTag, DatasetError> checked_tag(const Result<ModalityTag, ModalityTagError>& tag, auto&& context) {
  if (!tag) return std::unexpected(protocol(context(), tag.error()));
  return *tag;
}

Result<ModalityTag, DatasetError> parse_tag(std::string_view text, auto&& describe) {
  return checked_tag(ModalityTag::parse(text), describe);
}

}  // namespace

Result<void, DatasetError> array_anchors(const Dataset& dataset, const SchemaField& field, const ArrayFieldKind& kind,
                                         const FieldTrack& binding, Window window, std::vector<uint64_t>& out) {
  ModalityTag tag = KV_TRY(checked_tag(
      binding.modality.parsed(), [&] { return text::cat("parse typed-array modality for `", field.name, "`: "); }));
  std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(binding.track, tag));
  const ArrayFieldTrack resolved{field.name, kind, binding, std::move(tag), std::move(track)};
  const ArrayTrackItems items = KV_TRY(array_track_items(dataset, resolved, std::nullopt));
  for (const ArrayItemRef& item : items.items) {
    if (window.holds(item.anchor)) out.push_back(item.anchor);
  }
  return {};
}

Result<void, DatasetError> media_anchors(const Dataset& dataset, const SchemaField& field, std::string_view mime,
                                         const FieldTrack& binding, Window window, std::vector<uint64_t>& out) {
  const ModalityTag tag = KV_TRY(parse_tag(text::cat(field.kind.word(), ".", mime),
                                           [&] { return text::cat("parse modality for `", field.name, "`: "); }));
  const fetch::FragmentStream stream =
      KV_TRY(fetch::stream_fragment_track(dataset, window.start, window.end, binding.track, tag));
  for (const FragmentEntry& e : stream.entries) {
    if (window.holds(e.t_start)) out.push_back(e.t_start);
  }
  return {};
}

namespace {

// The breadth-first walk of a paged VideoItem time index, bounded by its
// declared page count; every page is checked against the Track or its
// parent's descriptor before its entries or children are used.
Result<void, DatasetError> walk_video_time_pages(const Dataset& dataset, const fetch::VideoItemTrack& resolved,
                                                 const ModalityTag& tag, const PagedReference& reference, Window window,
                                                 std::vector<uint64_t>& out) {
  const KeyedTrack& track = *resolved.track;
  fetch::Descent descent{
      .order = fetch::Descent::Order::BreadthFirst,
      .over_budget = [](const PagedReference&) { return protocol("VideoItem time range walk exceeded page_count"); },
      .too_wide =
          [](const Multihash& page, size_t, const PagedReference& r) {
            return protocol(text::cat("VideoItem time page ", page.to_base32(), " exceeds fanout=", r.fanout));
          },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        return pager::check_video_item_time_page(*visit.page, visit.address, track, reference, visit.descriptor);
      },
      // A child's t_end is exclusive.
      .descend = [&](const fetch::PageVisit&, const IndexChild& c) -> Result<bool, DatasetError> {
        return c.t_start < window.end && c.t_end > window.start;
      }};
  fetch::PageCursor cursor(reference, std::move(descent),
                           fetch::page_source::video_item_time(dataset.view(), tag, resolved.entry));
  std::vector<VideoItemEntry> collected;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    const auto* leaf = fetch::leaf_entries<VideoItemEntry>(*visit);
    if (leaf == nullptr) return std::unexpected(protocol("VideoItem time index reached Leaf leaf"));
    collected.insert(collected.end(), leaf->begin(), leaf->end());
  }
  std::ranges::sort(collected, {}, &VideoItemEntry::t_start);
  for (size_t i = 0; i < collected.size(); ++i) {
    uint64_t end = 0;
    if (__builtin_add_overflow(collected[i].t_start, collected[i].duration, &end) ||
        (i + 1 < collected.size() && end > collected[i + 1].t_start)) {
      return std::unexpected(protocol("VideoItem time pages contain overlapping entries"));
    }
  }
  for (const VideoItemEntry& e : collected) {
    if (window.holds(e.t_start)) out.push_back(e.t_start);
  }
  return {};
}

}  // namespace

Result<void, DatasetError> video_item_anchors(const Dataset& dataset, const SchemaField& field,
                                              const FieldTrack& binding, Window window, std::vector<uint64_t>& out) {
  const ModalityTag tag = KV_TRY(checked_tag(
      binding.modality.parsed(), [&] { return text::cat("parse VideoItem modality for `", field.name, "`: "); }));
  const fetch::VideoItemTrack resolved = KV_TRY(fetch::video_item_track(dataset, binding.track, tag));
  if (const auto* list = std::get_if<std::vector<VideoItemEntry>>(&resolved.track->time_index)) {
    for (const VideoItemEntry& e : *list) {
      if (window.holds(e.t_start)) out.push_back(e.t_start);
    }
    return {};
  }
  return walk_video_time_pages(dataset, resolved, tag, std::get<PagedReference>(resolved.track->time_index), window,
                               out);
}

namespace {

// The anchors of one SpatialBucket, read whole and checked against its
// address.
Result<std::vector<uint64_t>, DatasetError> bucket_anchors(Connector& connector, const std::string& key,
                                                           const Multihash& address) {
  const Bytes bytes = KV_TRY(fetch::read_object(connector, key, address, "bucket", text::cat("fetch bucket ", key)));
  auto bucket = SpatialBucket::decode(bytes);
  if (!bucket) return std::unexpected(protocol("decode bucket: ", bucket.error()));
  std::vector<uint64_t> anchors;
  anchors.reserve(bucket->records.size());
  for (const BucketRecord& r : bucket->records) anchors.push_back(r.time_anchor);
  return anchors;
}

}  // namespace

Result<void, DatasetError> embedding_anchors(const Dataset& dataset, const SchemaField& field,
                                             const FieldTrack& binding, Window window, std::vector<uint64_t>& out) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  // A graph field's Track lists GraphPages: its anchors are its nodes'.
  if (graph::is_graph_algorithm(field.kind.get<FieldKind::Embedding>()->algorithm)) {
    const std::vector<graph::PageNodes> pages =
        KV_TRY(graph::window_nodes(dataset, field.name, window.start, window.end, graph::NodeValues::AnchorsOnly));
    for (const graph::PageNodes& page : pages) out.insert(out.end(), page.anchors.begin(), page.anchors.end());
    return {};
  }
  const ModalityTag tag = KV_TRY(checked_tag(binding.modality.parsed(), [&] {
    return text::cat("parse stored modality `", binding.modality, "` for `", field.name, "`: ");
  }));
  std::vector<SpatialBucketEntry> entries = KV_TRY(fetch::walk_spatial_track(dataset, binding.track, tag));
  // A leaf entry's t_end counts as inclusive here.
  std::erase_if(entries,
                [&](const SpatialBucketEntry& e) { return !(e.t_end >= window.start && e.t_start < window.end); });
  if (entries.empty()) return {};
  // Buckets of a time-partitioned modality live under their partition.
  std::optional<uint64_t> partition;
  if (auto bucket = tag.param("bucket")) {
    auto duration = query_resolved::parse_bucket_duration(*bucket);
    if (!duration) {
      return std::unexpected(protocol(text::cat("field `", field.name, "` bucket parameter: ", duration.error())));
    }
    partition = *duration;
  }
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const SpatialBucketEntry& e : entries) {
    keys.push_back(partition
                       ? ObjectKey::timed_spatial_bucket(pinned->timeline, tag, e.spatial_key, e.t_start / *partition,
                                                         e.bucket_address)
                             .to_path()
                       : ObjectKey::spatial_bucket(pinned->timeline, tag, e.spatial_key, e.bucket_address).to_path());
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  Connector& connector = *pinned->connector;
  // Completion order: the first failure to finish is the one returned.
  auto results = map_concurrent_unordered(order, kBucketReadsInFlight, [&](size_t i) {
    return bucket_anchors(connector, keys[i], entries[i].bucket_address);
  });
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& r : results) {
    for (uint64_t a : *r) {
      if (window.holds(a)) out.push_back(a);
    }
  }
  return {};
}

namespace {

// The ScalarBucket entries of a scalar field: the inline list of its cold
// Track, or every leaf entry of its B-tree.
Result<std::vector<ScalarBucketEntry>, DatasetError> scalar_entries(const Dataset& dataset, const SchemaField& field,
                                                                    const FieldTrack& binding, const ModalityTag& tag) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::shared_ptr<const Track> cold = KV_TRY(hot_shard::active_scalar_overlay(dataset, binding.track, tag));
  if (const auto* reference = cold->object_index.get<ScalarBTreeReference>()) {
    const ScalarIndex index = KV_TRY(scalar_btree::resolve_index(scalar_btree::IndexContext::of(*pinned), field.name));
    const BTreeParams* params = KV_TRY(scalar_btree::unsupported_algorithm(index));
    KV_TRY(append::check_scalar_track_form(cold->object_index, params != nullptr));
    return scalar_btree::walk_future(scalar_btree::TreeSource::of(*pinned, tag), index.algorithm, *params, *reference);
  }
  KV_TRY(append::check_scalar_track_form(cold->object_index, false));
  return *cold->object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
}

// A whole scalar bucket, checked against its address.
Result<Bytes, DatasetError> whole_scalar_bucket(const Dataset& dataset, const ModalityTag& tag,
                                                const Multihash& address) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string key = ObjectKey::bucket(pinned->timeline, tag, address).to_path();
  return fetch::read_object(*pinned->connector, key, address, "scalar bucket", text::cat("fetch scalar bucket ", key));
}

bool has_pack_range(const ScalarBucketEntry& e) { return e.pack_offset && e.byte_size && *e.byte_size != 0; }

// The payload of one scalar entry: its verified pack range, or the whole
// bucket checked against its address.
Result<Bytes, DatasetError> scalar_payload(const Dataset& dataset, const ModalityTag& tag, const ScalarBucketEntry& e) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!has_pack_range(e)) return whole_scalar_bucket(dataset, tag, e.bucket_address);
  const std::string key = ObjectKey::bucket(pinned->timeline, tag, e.bucket_address).to_path();
  const uint64_t begin = *e.pack_offset;
  const uint64_t end = begin + *e.byte_size;  // two u32 values: no overflow
  return dataset::connector_or_protocol_context(
      text::cat("verified scalar bucket range ", e.bucket_address.to_base32()),
      verified_range::get_verified_range(*pinned->connector, key, e.bucket_address, ByteRange{begin, end}));
}

// The anchors of one payload in the window; an empty payload lists nothing,
// anything else must read as postings.
Result<void, DatasetError> add_postings(ByteView payload, Window window, std::vector<uint64_t>& out) {
  if (payload.empty()) return {};
  const std::vector<uint64_t> anchors = KV_TRY(scalar_bitmap::decode(payload));
  for (uint64_t a : anchors) {
    if (window.holds(a)) out.push_back(a);
  }
  return {};
}

}  // namespace

Result<void, DatasetError> scalar_anchors(const Dataset& dataset, const SchemaField& field, const FieldTrack& binding,
                                          Window window, std::vector<uint64_t>& out) {
  const auto* scalar = field.kind.get<FieldKind::Scalar>();
  const ModalityTag tag = KV_TRY(parse_tag(scalar::field_modality(scalar->value_type, field.name), [&] {
    return text::cat("parse scalar modality for `", field.name, "`: ");
  }));
  const std::vector<ScalarBucketEntry> entries = KV_TRY(scalar_entries(dataset, field, binding, tag));
  // The entries of one bucket are read together, one bucket after another:
  // a bucket that several packs share is read and checked once, a bucket
  // with one pack is read as that verified range.
  std::unordered_map<Multihash, size_t> group_of;
  std::vector<std::pair<size_t, const ScalarBucketEntry*>> order;
  for (const ScalarBucketEntry& e : entries) {
    if (!(e.t_end >= window.start && e.t_start < window.end)) continue;
    order.emplace_back(group_of.try_emplace(e.bucket_address, group_of.size()).first->second, &e);
  }
  std::ranges::stable_sort(order, {}, &std::pair<size_t, const ScalarBucketEntry*>::first);
  for (size_t at = 0; at < order.size();) {
    size_t end = at + 1;
    while (end < order.size() && order[end].first == order[at].first) ++end;
    if (end - at == 1) {
      const Bytes payload = KV_TRY(scalar_payload(dataset, tag, *order[at].second));
      KV_TRY(add_postings(payload.view(), window, out));
    } else {
      const Bytes whole = KV_TRY(whole_scalar_bucket(dataset, tag, order[at].second->bucket_address));
      for (size_t k = at; k < end; ++k) {
        const ScalarBucketEntry& e = *order[k].second;
        ByteView pack = whole.view();
        if (has_pack_range(e)) {
          const uint64_t begin = *e.pack_offset;
          const uint64_t stop = begin + *e.byte_size;  // two u32 values: no overflow
          if (stop > pack.size()) {
            return std::unexpected(protocol(
                text::cat("scalar pack slice [", begin, "..", stop, "] out of bounds (len ", pack.size(), ")")));
          }
          pack = pack.subspan(begin, stop - begin);
        }
        KV_TRY(add_postings(pack, window, out));
      }
    }
    at = end;
  }
  return {};
}

namespace {

// The image, audio or video subtype a media field's payloads are encoded as.
std::string_view media_mime(const FieldKind& kind) {
  std::string_view mime;
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.mime_subtype; }) mime = k.mime_subtype;
      },
      kind.variant());
  return mime;
}

// Adds to `out` the anchors in `window` that the field's Track `binding`
// holds, by the field's kind. A kind without time anchors adds nothing, or
// is Config when `named` (the caller asked for the field by name).
Result<void, DatasetError> track_anchors(const Dataset& dataset, const SchemaField& field, const FieldTrack& binding,
                                         Window window, bool named, std::vector<uint64_t>& out) {
  switch (field.kind.id()) {
    case FieldKindId::Embedding: return embedding_anchors(dataset, field, binding, window, out);
    case FieldKindId::Image:
    case FieldKindId::Audio:
    case FieldKindId::Video: return media_anchors(dataset, field, media_mime(field.kind), binding, window, out);
    case FieldKindId::Scalar: return scalar_anchors(dataset, field, binding, window, out);
    case FieldKindId::VideoItem: return video_item_anchors(dataset, field, binding, window, out);
    case FieldKindId::Array: {
      const ArrayFieldKind& kind = field.kind.get<FieldKind::Array>()->kind;
      if (kind.object_kind() != ObjectKind::Constant) return array_anchors(dataset, field, kind, binding, window, out);
      if (!named) return {};
      return std::unexpected(DatasetError::config(
          text::cat("field `", field.name, "` is a Constant typed array: it has no time anchors")));
    }
    case FieldKindId::Geometry:
      if (named) return std::unexpected(DatasetError::config("geometry fields require open_geometry_item"));
      return {};
    case FieldKindId::Constant:
      if (!named) return {};
      return std::unexpected(DatasetError::config(
          text::cat("field `", field.name,
                    "` is a Global Constant: it has no time anchors and cannot be projected here. Read it with "
                    "`get_constant`.")));
    case FieldKindId::Text: return {};
  }
  return {};
}

}  // namespace

Result<std::vector<uint64_t>, DatasetError> list_anchors(const Dataset& dataset, int64_t start_ns, uint64_t end_ns,
                                                         const std::optional<FieldNameSet>& fields) {
  if (start_ns < 0) {
    return std::unexpected(
        DatasetError::config("TimeRange start_ns must be \u2265 0 (anchors are u64-ns since Genesis origin)"));
  }
  const Window window{static_cast<uint64_t>(start_ns), end_ns};
  std::vector<uint64_t> found;
  const std::shared_ptr<const DatasetView> schema_pin = dataset.view();
  for (const SchemaField& field : schema_pin->schema.fields()) {
    if (fields && !fields->contains(field.name)) continue;
    const auto bound = schema_pin->field_tracks.find(field.name);
    if (bound == schema_pin->field_tracks.end()) continue;
    KV_TRY(track_anchors(dataset, field, bound->second, window, fields.has_value(), found));
  }
  // Buffered scalar values count whatever the filter says.
  for (const SchemaField& field : schema_pin->schema.fields()) {
    KV_TRY(kinds::handler_for(field.kind).list_buffered_anchors(dataset, field, window, found));
  }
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
    found.clear();
    KV_TRY(track_anchors(dataset, field, bound->second, window, false, found));
    for (uint64_t a : found) held.emplace_back(a, field.name);
  }
  std::ranges::sort(held);
  return held;
}

}  // namespace iter

namespace append {

Result<std::vector<std::pair<uint64_t, Bytes>>, DatasetError> collect_explicit_anchors(
    std::span<Sample> samples, std::string_view field, bool use_explicit_anchors,
    std::span<const std::optional<uint64_t>> explicit_anchors, uint64_t base) {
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
  for (const auto& [anchor, p] : planned) out.emplace_back(anchor, Bytes(std::move(*payload_of(samples[p]))));
  return out;
}

}  // namespace append
}  // namespace kelvora
