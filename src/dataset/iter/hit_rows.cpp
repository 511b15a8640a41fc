/*
 * Turns ranked vector hits into batches of rows, keeping the rank order. materialise_hits first
 * gathers what the rows need into maps keyed by anchor: media locations, scalar values,
 * typed-array items and the media slices that share packs. It then walks the hits and fills one
 * cell per column and row from those maps, reading the remaining media records and the array items
 * as it goes. The lookups take the same DatasetView, so the caller decides which state the rows
 * show. A record missing from the store becomes an absent cell, while damaged data fails the whole
 * call.
 */
#include "dataset/iter/hit_rows.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "connector/connector.h"
#include "connector/verified_range.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/kinds/media/reads.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/object_reads.h"
#include "dataset/record_checks.h"
#include "dataset/resolve_field.h"
#include "dataset/scalar_value.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "protocol/vector/vector_compressor.h"
#include "connector/object_read.h"

namespace kelvora::iter {
namespace {

using column::ColumnSpec;
using column::MediaFieldRefs;
using column::ScalarColumn;
using column::WindowColumn;

using AnchorSet = std::set<uint64_t>;

// Gives the bare error, so callers wrap it in std::unexpected themselves.
template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// The label of a whole media object's verified read.
constexpr std::string_view kPayloadLabel = "Fragment payload";

// ---------------------------------------------------------------- projection

struct MediaField {
  std::string name;
  CellValue::Kind kind = CellValue::Kind::Image;
};

struct ScalarField {
  std::string name;
  ScalarType type = ScalarType::Int;
};

// materialise_hits keeps one location map per media entry and one value map per scalar entry,
// matched by index, so the order here must not change afterwards.
struct Projection {
  std::vector<MediaField> media;
  std::vector<ScalarField> scalars;
};

// The served media and scalar fields in name order, as their kinds' columns
// (typed-array fields come from the item maps, a hit's vector from the hit).
// A field whose tag does not parse gets no column.
Projection project(const DatasetView& view, const std::optional<std::set<std::string, std::less<>>>& fields) {
  Projection out;
  for (const SchemaField& f : view.schema.fields()) {
    // An absent set selects every field; a set that is present but empty selects none.
    if (fields && !fields->contains(f.name)) continue;
    const kinds::FieldKindHandler& handler = kinds::handler_for(f.kind);
    const std::optional<ColumnSpec> spec = handler.column_spec(view, f);
    if (!spec) continue;
    // The column's form tells how its cells are read here.
    const WindowColumn form = handler.empty_column(*spec);
    if (std::holds_alternative<MediaFieldRefs>(form)) {
      out.media.push_back(MediaField{f.name, spec->cell_kind});
    } else if (std::holds_alternative<ScalarColumn>(form)) {
      out.scalars.push_back(ScalarField{f.name, spec->value_type});
    }
  }
  return out;
}

// ---------------------------------------------------------------- media

using MediaLocations = std::unordered_map<uint64_t, FragmentEntry>;

// The Fragment entry of each hit anchor that has one (the first met).
Result<MediaLocations, DatasetError> media_locations(const Dataset& dataset, const DatasetView& view,
                                                     const FieldTrack& binding, const ModalityTag& modality,
                                                     const AnchorSet& anchors) {
  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(view, binding.track, modality));
  MediaLocations out;
  const auto take = [&](const std::vector<FragmentEntry>& entries) {
    for (const FragmentEntry& e : entries) {
      // Only an entry that starts exactly at the anchor counts: a hit at 150 is not matched by an
      // entry with t_start 100, even if that entry runs past 150.
      if (anchors.contains(e.t_start)) out.try_emplace(e.t_start, e);
    }
  };
  const ObjectIndex& index = track->object_index;
  // Null without an error means the entries are not inline, and the paged lookup below takes over.
  const std::vector<FragmentEntry>* inline_entries = KV_TRY(fetch::inline_fragment_entries(index));
  if (inline_entries != nullptr) {
    take(*inline_entries);
    return out;
  }
  const std::vector<IndexPage> leaves =
      KV_TRY(fetch::paged_track_lookup(view, *track, modality, *index.get<PagedReference>(), anchors));
  for (const IndexPage& leaf : leaves) {
    const auto* fragments = std::get_if<std::vector<FragmentEntry>>(&leaf.entries);
    if (fragments == nullptr) return std::unexpected(protocol("expected Fragment leaf or Internal page, got Leaf"));
    take(*fragments);
  }
  return out;
}

bool is_not_found(const ConnectorError& e) { return e.kind() == ConnectorError::Kind::NotFound; }

// Separates a pack that is gone from one that cannot be read. Callers turn the first into an
// absent value, so a verification failure, which carries no NotFound from the connector, must
// answer false here and stay an error.
bool pack_missing(const VerifiedReadError& e) {
  const auto* failed = e.source<ConnectorError>();
  return failed != nullptr && is_not_found(*failed);
}

// A failed verified read of the pack at `key`: Connector for a failed
// request, Protocol for bytes that do not verify.
DatasetError pack_error(std::string_view key, const VerifiedReadError& e) {
  return dataset::connector_or_protocol_context(text::cat("verified FragmentPack range `", key, "`"), e);
}

// [offset, offset + length) of the entry's pack; refused when the end does
// not fit 64 bits.
Result<ByteRange, DatasetError> pack_range(const FragmentEntry& entry) {
  // The caller must have checked that pack_offset is set.
  const uint64_t offset = *entry.pack_offset;
  uint64_t end = 0;
  // With offset 2^64 - 10 and byte_size 20 the sum would wrap to 10, an end below the start.
  if (__builtin_add_overflow(offset, entry.byte_size, &end)) {
    return std::unexpected(protocol(text::cat("fragment entry at anchor ", entry.t_start, " overflows its pack")));
  }
  return ByteRange{offset, end};
}

}  // namespace

// Asks the handle for its view on each call. A caller that needs several records from one state
// should hold a view and use the other overload.
Result<std::optional<Bytes>, DatasetError> read_media_record(const Dataset& dataset, const ModalityTag& modality,
                                                             const FragmentEntry& entry) {
  return read_media_record(*dataset.view(), modality, entry);
}

// Takes one of three roads by the shape of the entry: chunks joined through an ItemManifest, a
// slice of a pack, or a whole object. An empty optional means the record is not in the store; an
// optional holding zero bytes is a real, empty payload, and callers must keep the two apart.
Result<std::optional<Bytes>, DatasetError> read_media_record(const DatasetView& view, const ModalityTag& modality,
                                                             const FragmentEntry& entry) {
  Connector& connector = *view.connector;
  if (entry.is_manifest) {
    auto joined = item_manifest::fetch_and_reassemble(connector, view.timeline, modality, entry.fragment_address);
    if (joined) return std::optional<Bytes>(std::move(*joined));
    // Only a missing ItemManifest means the record is gone; a missing chunk
    // of a present one is damage.
    if (joined.error().get<DatasetError::Connector>() != nullptr) {
      const std::string key = ObjectKey::items(view.timeline, modality, entry.fragment_address).to_path();
      // When this head succeeds, or fails for a reason other than NotFound, the error of the join
      // goes back and that of the head is dropped.
      auto head = connector.head(key);
      if (!head && is_not_found(head.error())) return std::optional<Bytes>();
    }
    return std::unexpected(std::move(joined.error()));
  }

  // For a packed entry fragment_address names the pack, otherwise the payload's own object; the
  // key is built the same way for both.
  const std::string key = ObjectKey::fragment(view.timeline, modality, 0, entry.fragment_address).to_path();
  if (entry.pack_offset) {
    const ByteRange range = KV_TRY(pack_range(entry));
    // An empty payload is packed as an empty range.
    if (entry.byte_size == 0) return std::optional<Bytes>(Bytes());
    auto got = verified_range::get_verified_range(connector, key, entry.fragment_address, range);
    if (got) return std::optional<Bytes>(std::move(*got));
    if (pack_missing(got.error())) return std::optional<Bytes>();
    return std::unexpected(pack_error(key, got.error()));
  }

  auto got = object_read::get(connector, key, entry.fragment_address, ReadPolicy{kPayloadLabel});
  if (!got) {
    if (got.error().is_not_found()) return std::optional<Bytes>();
    return std::unexpected(fetch::read_error(got.error(), text::cat("GET ", kPayloadLabel, " ", key)));
  }
  return std::optional<Bytes>(std::move(*got));
}

namespace {

// The non-empty pack slices among `entries`, read with one verified request
// per pack (in order of first appearance), by anchor; none for the slices
// of a pack missing from the store. Other records are left to
// read_media_record.
Result<std::unordered_map<uint64_t, std::optional<Bytes>>, DatasetError> read_pack_slices(
    const DatasetView& view, const ModalityTag& modality, std::span<const FragmentEntry* const> entries) {
  // anchors[i] and ranges[i] describe the same slice. The reply is matched to them by index, so
  // the two must grow together.
  struct Pack {
    Multihash address;
    std::vector<uint64_t> anchors;
    std::vector<ByteRange> ranges;
  };
  std::vector<Pack> packs;
  // Maps a pack's address to its index in packs; the vector keeps the order of first appearance,
  // which a hash map would lose.
  std::unordered_map<Multihash, size_t> pack_of;
  std::unordered_map<uint64_t, std::optional<Bytes>> out;
  for (const FragmentEntry* e : entries) {
    // The last test drops repeats: when two hits share an anchor, its range is requested once.
    if (e->is_manifest || !e->pack_offset || e->byte_size == 0 || out.contains(e->t_start)) continue;
    const ByteRange range = KV_TRY(pack_range(*e));
    // packs.size() is the index a new pack will get, so the push has to follow before the next
    // lookup. Slices from packs P, Q, P get indexes 0, 1, 0 and cost two requests.
    auto [it, inserted] = pack_of.try_emplace(e->fragment_address, packs.size());
    if (inserted) packs.push_back(Pack{e->fragment_address, {}, {}});
    packs[it->second].anchors.push_back(e->t_start);
    packs[it->second].ranges.push_back(range);
    // Registers the anchor with no bytes yet. If the pack proves missing the entry stays that way,
    // and its presence keeps materialise_hits from trying the same read again through
    // read_media_record.
    out.try_emplace(e->t_start);
  }
  for (const Pack& pack : packs) {
    const std::string key = ObjectKey::fragment(view.timeline, modality, 0, pack.address).to_path();
    auto got = verified_range::get_verified_ranges(*view.connector, key, pack.address, pack.ranges);
    if (!got) {
      if (pack_missing(got.error())) continue;
      return std::unexpected(pack_error(key, got.error()));
    }
    // The loop below indexes the reply by range position and would run past the end of a shorter
    // one.
    if (got->size() != pack.ranges.size()) {
      return std::unexpected(protocol(text::cat("verified FragmentPack range `", key, "`: ", got->size(),
                                                " chunks for ", pack.ranges.size(), " ranges")));
    }
    for (size_t i = 0; i < pack.anchors.size(); ++i) out[pack.anchors[i]] = std::move((*got)[i]);
  }
  return out;
}

// field points into the projection's media vector, which must stay alive and unchanged while the
// column is used.
struct MediaColumn {
  const MediaField* field = nullptr;
  // Null when the field has no FieldTrack: every cell is absent.
  std::unique_ptr<ModalityTag> modality;
  MediaLocations locations;
};

// ---------------------------------------------------------------- scalars

// A hit anchor's value: the Track position of the entry that gave it (later
// entries win), and the value when it decodes as the field's type.
struct ScalarSlot {
  // Counted over the whole resolved entry list, not within one bucket's group, so that entries
  // from different buckets compare correctly.
  size_t ordinal = 0;
  // Empty when the winning bytes did not decode. Such a slot still replaces an older value, so the
  // cell reads as absent and not as outdated data.
  std::optional<ScalarValue> value;
};
using ScalarValues = std::unordered_map<uint64_t, ScalarSlot>;

// The anchor list `entry` names inside `bucket`: the whole object, or its
// packed byte range.
Result<ByteView, DatasetError> entry_postings(const ScalarBucketEntry& entry, ByteView bucket) {
  // It takes both numbers to name a slice; with either one absent the whole object is the list.
  if (!entry.pack_offset || !entry.byte_size) return bucket;
  const uint64_t begin = *entry.pack_offset;
  const uint64_t end = begin + *entry.byte_size;  // two u32: no overflow
  // In a 50-byte bucket, begin 40 with size 10 ends at 50 and passes, while size 20 ends at 60 and
  // is refused.
  if (end > bucket.size()) {
    return std::unexpected(protocol(
        text::cat("scalar postings: pack slice [", begin, "..", end, "] out of bounds (len ", bucket.size(), ")")));
  }
  return bucket.subspan(begin, end - begin);
}

// Whether [lo, hi] holds a hit anchor.
bool holds_any(const AnchorSet& anchors, uint64_t lo, uint64_t hi) {
  // The first anchor at or above lo decides. With anchors 10 and 30, the range 12 to 25 finds 30
  // and answers no, while 12 to 30 answers yes because both ends are inclusive.
  const auto it = anchors.lower_bound(lo);
  return it != anchors.end() && *it <= hi;
}

// The cold values of the hit anchors, every bucket object read verified and
// once, then the typed hot overlay on top.
Result<ScalarValues, DatasetError> scalar_values(const Dataset& dataset, const DatasetView& view,
                                                 const ScalarField& field, const FieldTrack& binding,
                                                 const AnchorSet& anchors) {
  const ModalityTag modality = KV_TRY(bound_modality(binding));
  const std::vector<ScalarBucketEntry> entries =
      KV_TRY(fetch::resolve_scalar_track(dataset, view, binding.track, modality));

  // Entries that can hold a hit, grouped by object in order of first
  // appearance; Track order within a group.
  std::unordered_map<Multihash, size_t> group_of;
  // Each group holds indexes into entries, not copies, so the Track position is still at hand when
  // two entries compete for an anchor.
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < entries.size(); ++i) {
    // This test sees only the entry's range. An entry that passes may still list no hit, which
    // shows once its postings are decoded.
    if (!holds_any(anchors, entries[i].t_start, entries[i].t_end)) continue;
    auto [it, inserted] = group_of.try_emplace(entries[i].bucket_address, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  ScalarValues out;
  for (const std::vector<size_t>& group : groups) {
    // The postings below are views into these bytes, so they must not be kept past this group.
    const Bytes bucket = KV_TRY(fetch::get_scalar_bucket(view, modality, entries[group.front()].bucket_address));
    for (const size_t i : group) {
      const ScalarBucketEntry& entry = entries[i];
      const ByteView postings = KV_TRY(entry_postings(entry, bucket.view()));
      if (postings.empty()) continue;
      const std::vector<uint64_t> listed = KV_TRY(scalar_bitmap::decode(postings));
      std::optional<ScalarValue> value;
      // A separate flag is needed because a failed decode also leaves the value empty. With it the
      // value is decoded at most once per entry, and not at all for an entry that lists no hit.
      bool decoded = false;
      for (const uint64_t anchor : listed) {
        if (!anchors.contains(anchor)) continue;
        if (!decoded) {
          value = ScalarValue::from_cbor_bytes(entry.value.view(), field.type);
          decoded = true;
        }
        auto [it, inserted] = out.try_emplace(anchor, ScalarSlot{i, value});
        // Groups run object by object, not in Track order, so the position has to decide. Say
        // entries 0 and 2 share bucket A and entry 1 uses bucket B: A is read first, and an anchor
        // listed by 2 and 1 gets position 2. When entry 1 comes up, 2 <= 1 is false and the later
        // entry's value stays.
        if (!inserted && it->second.ordinal <= i) it->second = ScalarSlot{i, value};
      }
    }
  }

  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, view, field.name));
  if (hot) {
    // Anchors the overlay lacks keep their cold value. The position given to a hot slot is one
    // past the last cold entry, so it ranks above every cold one, and a hot value that does not
    // decode still hides the cold value beneath it.
    for (const uint64_t anchor : anchors) {
      const auto it = hot->find(anchor);
      if (it == hot->end()) continue;
      // A hot value of another kind reads as no value of this field.
      out.insert_or_assign(
          anchor, ScalarSlot{entries.size(), ScalarValue::from_cbor_bytes(it->second.to_cbor_bytes(), field.type)});
    }
  }
  return out;
}

// ---------------------------------------------------------------- vectors

Result<CellValue, DatasetError> vector_cell(const ScoredCandidate& hit, const VectorCompressor* compressor) {
  const Bytes& payload = hit.candidate->payload;
  // Hot payloads are read as plain little-endian floats even when the field has a compressor; only
  // cold ones are codes to decode.
  if (compressor == nullptr || hit.hot) {
    return CellValue::Vector{std::string(kHitVectorTag), vector::f32_from_le_bytes(payload.view())};
  }
  auto decoded = compressor->decode_code(payload.view());
  if (!decoded) return std::unexpected(protocol("compressor.decode: ", decoded.error()));
  return CellValue::Vector{std::string(kHitVectorTag), std::move(*decoded)};
}

}  // namespace

Result<std::vector<Batch>, DatasetError> materialise_hits(
    const Dataset& dataset, std::span<const ScoredCandidate> hits, std::string_view field,
    const VectorCompressor* compressor, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields) {
  return materialise_hits(dataset, *dataset.view(), hits, field, compressor, batch_size, fields);
}

Result<std::vector<Batch>, DatasetError> materialise_hits(
    const Dataset& dataset, const DatasetView& view, std::span<const ScoredCandidate> hits, std::string_view field,
    const VectorCompressor* compressor, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields) {
  // Zero would divide by zero in the reserve below and leave the batch loop without progress. The
  // check precedes the one for empty hits, so a bad size is refused even when there is nothing to
  // return.
  if (batch_size == 0) return std::unexpected(DatasetError::config("batch_size must be ≥ 1"));
  std::vector<Batch> batches;
  // No hits give an empty list, not one batch without rows.
  if (hits.empty()) return batches;

  const Projection projection = project(view, fields);
  // As a set this looks up a repeated anchor once, though each hit on it still gets its own row.
  AnchorSet anchors;
  for (const ScoredCandidate& hit : hits) anchors.insert(hit.candidate->anchor);

  std::vector<MediaColumn> media;
  media.reserve(projection.media.size());
  for (const MediaField& f : projection.media) {
    MediaColumn column{&f, nullptr, {}};
    if (const auto binding = view.field_tracks.find(f.name); binding != view.field_tracks.end()) {
      column.modality = std::make_unique<ModalityTag>(KV_TRY(bound_modality(binding->second)));
      column.locations = KV_TRY(media_locations(dataset, view, binding->second, *column.modality, anchors));
    }
    media.push_back(std::move(column));
  }

  std::vector<ScalarValues> scalars;
  scalars.reserve(projection.scalars.size());
  for (const ScalarField& f : projection.scalars) {
    ScalarValues values;
    // Without a binding the map stays empty and the field's cells come out absent. The push below
    // runs either way, which keeps scalars[i] in step with projection.scalars[i].
    if (const auto binding = view.field_tracks.find(f.name); binding != view.field_tracks.end()) {
      values = KV_TRY(scalar_values(dataset, view, f, binding->second, anchors));
    }
    scalars.push_back(std::move(values));
  }

  const std::vector<ArrayFieldItems> arrays = KV_TRY(array_item_maps(std::nullopt, dataset, view, fields));

  // Pack slices of every hit (the call returns all rows at once anyway): a
  // request per pack and field.
  std::vector<std::unordered_map<uint64_t, std::optional<Bytes>>> slices;
  slices.reserve(media.size());
  for (const MediaColumn& c : media) {
    // Points into c.locations, which must not change until the slices are read. Hits without an
    // entry are left out.
    std::vector<const FragmentEntry*> located;
    for (const ScoredCandidate& hit : hits) {
      const auto it = c.locations.find(hit.candidate->anchor);
      if (it != c.locations.end()) located.push_back(&it->second);
    }
    // A field without a binding has a null modality and also no locations, so the empty test must
    // come before the modality is dereferenced.
    slices.push_back(located.empty() ? std::unordered_map<uint64_t, std::optional<Bytes>>()
                                     : KV_TRY(read_pack_slices(view, *c.modality, located)));
  }

  const std::string vector_field(field);
  // Rounds up: 10 hits in batches of 4 give 2 + 1 = 3. Adding batch_size - 1 before dividing could
  // overflow for a very large batch_size.
  batches.reserve(static_cast<size_t>(hits.size() / batch_size + (hits.size() % batch_size != 0 ? 1 : 0)));
  for (size_t start = 0; start < hits.size();) {
    // The last batch takes what is left: 10 hits in batches of 4 give 4, 4 and 2 rows.
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(batch_size, hits.size() - start));
    Batch batch;
    batch.anchors.reserve(rows);
    // Indexing by name creates the column, so a batch carries each projected field even when all
    // its cells are absent.
    for (const MediaColumn& c : media) batch.columns[c.field->name].reserve(rows);
    for (const ScalarField& f : projection.scalars) batch.columns[f.name].reserve(rows);
    for (const ArrayFieldItems& c : arrays) batch.columns[c.field.name].reserve(rows);
    // Taken after the other columns exist. The row loop looks up only names already present, so it
    // inserts nothing that could disturb this reference.
    Column& vectors = batch.columns[vector_field];
    vectors.reserve(rows);

    // Each pass must add exactly one cell to each column, an empty one where there is no value. A
    // skipped cell would shift the later rows of that column against batch.anchors.
    for (size_t row = start; row < start + rows; ++row) {
      const ScoredCandidate& hit = hits[row];
      const uint64_t anchor = hit.candidate->anchor;
      batch.anchors.push_back(anchor);
      vectors.emplace_back(KV_TRY(vector_cell(hit, compressor)));

      for (size_t m = 0; m < media.size(); ++m) {
        const MediaColumn& c = media[m];
        Column& column = batch.columns[c.field->name];
        const auto located = c.locations.find(anchor);
        if (located == c.locations.end()) {
          column.emplace_back();
          continue;
        }
        std::optional<Bytes> bytes;
        if (const auto sliced = slices[m].find(anchor); sliced != slices[m].end()) {
          // Copied, not moved out, since a later hit on the same anchor reads the same slice.
          bytes = sliced->second;
        } else {
          // Reached by ItemManifest records, whole objects and empty pack ranges, which
          // read_pack_slices leaves out. These are read one at a time, and again for a repeated
          // anchor.
          bytes = KV_TRY(read_media_record(view, *c.modality, located->second));
        }
        if (bytes) {
          column.emplace_back(kinds::media_cell(c.field->kind, std::move(*bytes)));
        } else {
          column.emplace_back();
        }
      }
      for (size_t i = 0; i < projection.scalars.size(); ++i) {
        Column& column = batch.columns[projection.scalars[i].name];
        const auto it = scalars[i].find(anchor);
        // A slot without a value counts as absent, just like an anchor with no slot.
        if (it != scalars[i].end() && it->second.value) {
          column.emplace_back(CellValue::Scalar{*it->second.value});
        } else {
          column.emplace_back();
        }
      }
      for (const ArrayFieldItems& c : arrays) {
        Column& column = batch.columns[c.field.name];
        // The item maps only locate the arrays; the bytes are read here, anchor by anchor, and a
        // failed read drops the batches already built.
        std::optional<Bytes> bytes = KV_TRY(read_array_item(view, c.field, c.items, anchor));
        if (bytes) {
          column.emplace_back(CellValue::TypedArrayItem{std::move(*bytes)});
        } else {
          column.emplace_back();
        }
      }
    }
    batches.push_back(std::move(batch));
    start += rows;
  }
  return batches;
}

}  // namespace kelvora::iter
