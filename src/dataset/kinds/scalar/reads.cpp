/*
 * Serves two window reads over a scalar field: the list of anchors present, and a column pairing
 * anchors with values. The anchor list gathers entries from an inline list or a B-tree, groups
 * them by bucket and decodes each checked payload. The column read gets one pick per anchor from
 * the pack reader and merges hot-shard values over them in anchor order. Column values are indexes
 * into a pool, so anchors served by the same entry share one stored value. The column spec
 * supplies the modality and field name that this read works from.
 */
#include "dataset/kinds/scalar/reads.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "connector/verified_range.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/proof_packs.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/kinds/track_forms.h"
#include "dataset/record_checks.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"

namespace kelvora::kinds {
namespace {

using column::ColumnSpec;
using column::ScalarColumn;
using column::WindowColumn;

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// The ScalarBucket entries of a scalar field: the inline list of its cold
// Track, or every leaf entry of its B-tree.
Result<std::vector<ScalarBucketEntry>, DatasetError> scalar_entries(const Dataset& dataset, const SchemaField& field,
                                                                    const FieldTrack& binding, const ModalityTag& tag) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::shared_ptr<const Track> cold = KV_TRY(hot_shard::active_scalar_overlay(dataset, binding.track, tag));
  // A tree reference alone is not enough to walk the leaves: the algorithm and parameters come
  // from the field's index, which is resolved first.
  if (const auto* reference = cold->object_index.get<ScalarBTreeReference>()) {
    const ScalarIndex index = KV_TRY(scalar_btree::resolve_index(scalar_btree::IndexContext::of(*pinned), field.name));
    const BTreeParams* params = KV_TRY(scalar_btree::unsupported_algorithm(index));
    // Compares the stored form with what the index calls for. It must precede the walk, which
    // dereferences params.
    KV_TRY(append::check_scalar_track_form(cold->object_index, params != nullptr));
    return scalar_btree::walk_future(scalar_btree::TreeSource::of(*pinned, tag), index.algorithm, *params, *reference);
  }
  // Must precede the return, which dereferences both lookups without testing them.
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

// A size of zero counts as no range, so such an entry is served by its whole bucket.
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
Result<void, DatasetError> add_postings(ByteView payload, AnchorWindow window, std::vector<uint64_t>& out) {
  if (payload.empty()) return {};
  const std::vector<uint64_t> anchors = KV_TRY(scalar_bitmap::decode(payload));
  for (uint64_t a : anchors) {
    if (window.holds(a)) out.push_back(a);
  }
  return {};
}

}  // namespace

// The field must be of scalar kind. Anchors are appended to out bucket by bucket, neither sorted
// nor deduplicated here, and a failure can leave those of earlier buckets in it.
Result<void, DatasetError> scalar_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window,
                                                std::vector<uint64_t>& out) {
  const auto* scalar = field.kind.get<FieldKind::Scalar>();
  const ModalityTag tag = KV_TRY(declared_tag(scalar::field_modality(scalar->value_type, field.name), [&] {
    return text::cat("parse scalar modality for `", field.name, "`: ");
  }));
  const std::vector<ScalarBucketEntry> entries = KV_TRY(scalar_entries(dataset, field, binding, tag));
  // The entries of one bucket are read together, one bucket after another:
  // a bucket that several packs share is read and checked once, a bucket
  // with one pack is read as that verified range.
  std::unordered_map<Multihash, size_t> group_of;
  std::vector<std::pair<size_t, const ScalarBucketEntry*>> order;
  for (const ScalarBucketEntry& e : entries) {
    // The test keeps an entry whose t_end equals the window start; its anchors are then dropped
    // one by one in add_postings.
    if (!(e.t_end >= window.start && e.t_start < window.end)) continue;
    // The size is taken before the insertion, so a new address gets the next free number and a
    // known one keeps its own: addresses P, Q, P are numbered 0, 1, 0.
    order.emplace_back(group_of.try_emplace(e.bucket_address, group_of.size()).first->second, &e);
  }
  // Puts entries of one bucket side by side, which the loop below relies on to find each group's
  // end. Being stable, it keeps entry order within a bucket.
  std::ranges::stable_sort(order, {}, &std::pair<size_t, const ScalarBucketEntry*>::first);
  for (size_t at = 0; at < order.size();) {
    size_t end = at + 1;
    while (end < order.size() && order[end].first == order[at].first) ++end;
    // A lone entry can fetch just its own range, while several entries share one whole read and
    // are sliced from it in memory.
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
          // subspan does no bounds check, so the end is tested first: offset 100 with size 50 ends
          // at 150 and is refused in a 140-byte bucket.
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

// Gives nothing for a field of another kind, or when column_under yields no spec.
std::optional<ColumnSpec> scalar_column_spec(const SchemaField& field) {
  const auto* s = field.kind.get<FieldKind::Scalar>();
  if (s == nullptr) return std::nullopt;
  std::optional<ColumnSpec> spec = column_under(field, scalar::field_modality(s->value_type, field.name));
  if (!spec) return std::nullopt;
  spec->cell_kind = CellValue::Kind::Scalar;
  spec->value_type = s->value_type;
  return spec;
}

Result<WindowColumn, DatasetError> read_scalar_column(const Dataset& dataset, const DatasetView& view,
                                                      const ColumnSpec& spec, const FieldTrack& binding,
                                                      AnchorWindow window) {
  // Picks refer to entries by position, so the list they were made from is held here until the
  // values are taken from it.
  const std::shared_ptr<const std::vector<ScalarBucketEntry>> shared =
      KV_TRY(fetch::resolve_scalar_track_keyed(dataset, view, binding.track, spec.modality)).entries;
  const std::vector<ScalarBucketEntry>& entries = *shared;
  const std::vector<scalar_packs::AnchorPick> picks = KV_TRY(scalar_packs::read_proof_backed_picks(
      *view.connector, view.timeline, spec.modality, entries, window.start, window.end));
  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, view, spec.name));
  ScalarColumn column;
  column.values.reserve(picks.size());
  // The pool holds the picked entries' values only, each once: a window
  // over a long Track does not copy every entry's value. Picks of one entry
  // mostly come in runs, so the map is asked once per run.
  std::unordered_map<uint64_t, size_t> pooled;
  std::optional<std::pair<uint64_t, size_t>> last;
  // Returns the pool slot of an entry's value, adding it on first use. The slot number is the pool
  // size before the push. Picks of entries 4, 4, 9, 4 give slots 0, 0, 1, 0, and the second one is
  // answered from last without asking the map.
  const auto pool_index = [&](uint64_t entry) {
    if (last && last->first == entry) return last->second;
    const auto [it, added] = pooled.try_emplace(entry, column.pool.size());
    if (added) column.pool.push_back(entries[entry].value);
    last = std::pair(entry, it->second);
    return it->second;
  };
  auto pick = picks.begin();
  // Stops short of an equal anchor, leaving that pick for the hot loop to discard.
  const auto take_picks_before = [&](uint64_t anchor) {
    for (; pick != picks.end() && pick->anchor < anchor; ++pick) {
      column.values.emplace_back(pick->anchor, pool_index(pick->entry));
    }
  };
  // Hot-shard values override the packs' for the same anchor.
  if (hot) {
    // Merges two ascending sequences, so the column comes out ordered by anchor. With picks at 3,
    // 5, 9 and hot values at 5 and 7, the result is 3 from its pick, 5 and 7 from the hot shard,
    // then 9 from the closing loop.
    for (auto it = hot->lower_bound(window.start); it != hot->end() && it->first < window.end; ++it) {
      take_picks_before(it->first);
      // One step is enough, as picks hold an anchor once. The overridden pick never reaches
      // pool_index, so it adds no value to the pool.
      if (pick != picks.end() && pick->anchor == it->first) ++pick;
      // The index is recorded before the push, so it names the slot filled next. Each hot value
      // gets a slot of its own.
      column.values.emplace_back(it->first, column.pool.size());
      column.pool.push_back(Bytes::copy_from(it->second.to_cbor_bytes()));
    }
  }
  // Takes the picks beyond the last hot anchor, or all of them when there are no hot values in the
  // window.
  for (; pick != picks.end(); ++pick) column.values.emplace_back(pick->anchor, pool_index(pick->entry));
  return WindowColumn(std::move(column));
}

}  // namespace kelvora::kinds
