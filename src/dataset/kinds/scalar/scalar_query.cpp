/*
 * Finds the anchors whose value of one scalar field meets comparisons or appears in a list, and
 * lists the entries of a scalar Track. Anchor queries check the values against the declared type,
 * resolve the field to its index and cold Track, select entries by B-tree walk or inline scan,
 * expand them through read_scalar_packs, then add matches among the typed hot values. The Track
 * readers start from a Track hash, find the field bound to it and stop at the entries. Each read
 * uses one DatasetView throughout, and pointers into a Track hold only while its shared_ptr does.
 */
#include "dataset/kinds/scalar/scalar_query.h"

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/debug.h"
#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/resolve_field.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/track/track.h"

namespace kelvora {
namespace fetch {
namespace {

// Returns the error already wrapped in std::unexpected, so a function with any Result value type
// can return it directly.
template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}
template <class... A>
std::unexpected<DatasetError> schema(A&&... args) {
  return std::unexpected(DatasetError::schema(std::forward<A>(args)...));
}

// A bare error, unlike the two helpers above: callers wrap it in std::unexpected themselves.
DatasetError value_mismatch(std::string_view field) {
  return DatasetError::schema(text::cat("Filter::Where value does not match scalar field ", echo_quoted(field), ""));
}

// Compares the two enumerations by number, so a kind and its declared type must keep the same
// numeric value.
bool matches_type(const ScalarValue& value, ScalarValueType type) {
  return static_cast<uint8_t>(value.kind()) == static_cast<uint8_t>(static_cast<ScalarType::Value>(type));
}

// The declared value type of scalar field `field`.
Result<ScalarValueType, DatasetError> scalar_field_type(const DatasetView& view, std::string_view field) {
  const SchemaField* declared = view.schema.field(field);
  // An undeclared field and a declared field of another kind are separate errors, so the null
  // check must come before the kind is read.
  if (declared == nullptr) return std::unexpected(DatasetError::undeclared_field(std::string(field), "Filter::Where "));
  const auto* scalar = declared->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) {
    return schema(
        text::cat("Filter::Where on field ", echo_quoted(field), " which is kind ", declared->kind.word(), " (not Scalar)"));
  }
  return scalar->value_type;
}

// What a query of one field reads: its modality, its index (B-tree
// parameters unset for a bitmap index) and the cold Track beneath any hot
// overlay.
struct FieldIndex {
  ModalityTag modality;
  ScalarIndex index;
  std::optional<BTreeParams> btree;
  // Owns what btree_track and bitmap_track point into, so the FieldIndex must outlive the pointers
  // they return.
  std::shared_ptr<const Track> track;
};

// Loads everything from the one view passed in, so the binding, index and Track agree with each
// other. The modality is moved into the result last, because the overlay lookup still needs it.
Result<FieldIndex, DatasetError> field_index(const Dataset& dataset, const DatasetView& view, std::string_view field) {
  ResolvedField resolved = KV_TRY(resolve_field(view, field, UnboundField::ScalarOpenDataset));
  ModalityTag modality = std::move(resolved.modality);
  ScalarIndex index = KV_TRY(scalar_btree::resolve_index(scalar_btree::IndexContext::of(view), field));
  std::shared_ptr<const Track> track =
      KV_TRY(hot_shard::active_scalar_overlay(dataset, view, resolved.binding.track, modality));
  // A null pointer is a success meaning a bitmap index, while an algorithm that cannot be read
  // leaves through KV_TRY. The parameters are copied, so the result does not depend on where they
  // are stored.
  const BTreeParams* params = KV_TRY(scalar_btree::unsupported_algorithm(index));
  std::optional<BTreeParams> btree;
  if (params != nullptr) btree = *params;
  return FieldIndex{std::move(modality), std::move(index), btree, std::move(track)};
}

// The inline ScalarBucket list of a Track, or null when its index is not
// inline; `other` is set to the entry list of another kind.
const std::vector<ScalarBucketEntry>* inline_buckets(const Track& track, const TrackEntries** other) {
  // Null here leaves `other` untouched, so callers initialise it to null and can then tell a Track
  // that is not inline from an inline one of the wrong entry kind.
  const auto* entries = track.object_index.get<TrackEntries>();
  if (entries == nullptr) return nullptr;
  const auto* buckets = entries->get<std::vector<ScalarBucketEntry>>();
  if (buckets == nullptr) *other = entries;
  return buckets;
}

// The tree a B-tree index reads, or none when the Track is still an empty
// inline list.
Result<const ScalarBTreeReference*, DatasetError> btree_track(const Track& track) {
  const TrackEntries* other = nullptr;
  if (const auto* buckets = inline_buckets(track, &other)) {
    // A B-tree field may have an inline Track only while it holds nothing. Entries found there
    // would be missed by a tree walk, so they are reported as an error.
    if (!buckets->empty()) return protocol("B-tree ScalarIndex has a non-empty inline Track");
    // Null is a success with no cold entries: callers skip the walk but still go on to the hot
    // values.
    return nullptr;
  }
  if (other != nullptr) return protocol(text::cat("B-tree ScalarIndex points at ", other->summary(), " Track"));
  if (const auto* reference = track.object_index.get<ScalarBTreeReference>()) return reference;
  return protocol("B-tree ScalarIndex points at a time-keyed paged Track");
}

// The inline list a bitmap index scans. A success is never null, so callers dereference it at
// once; an empty list is valid and selects nothing. The list belongs to `track`.
Result<const std::vector<ScalarBucketEntry>*, DatasetError> bitmap_track(const Track& track) {
  const TrackEntries* other = nullptr;
  if (const auto* buckets = inline_buckets(track, &other)) return buckets;
  if (other != nullptr) return protocol(text::cat("bitmap ScalarIndex points at ", other->summary(), " Track"));
  return protocol("bitmap ScalarIndex does not point at an inline ScalarBucket Track");
}

// Turns a value's canonical CBOR bytes into the key form the index's algorithm walks by. A value
// that cannot be such a key becomes a Schema error naming the field.
Result<std::vector<uint8_t>, DatasetError> btree_key(std::string_view algorithm, std::string_view field,
                                                     ByteView value) {
  auto key = scalar_btree::decode_key(algorithm, value);
  if (!key) return std::unexpected(scalar_predicate_context(field, key.error()));
  return std::move(*key);
}

// Applies an operator to an ordering already computed. An unordered result fails every relation
// except Ne, since `unordered != 0` is true, so callers must deal with incomparable pairs first.
// In has no single ordering to test and yields false.
bool holds(ScalarOp op, std::partial_ordering c) {
  switch (op) {
    case ScalarOp::Eq: return c == 0;
    case ScalarOp::Ne: return c != 0;
    case ScalarOp::Lt: return c < 0;
    case ScalarOp::Le: return c <= 0;
    case ScalarOp::Gt: return c > 0;
    case ScalarOp::Ge: return c >= 0;
    case ScalarOp::In: break;
  }
  return false;
}

// std::unique drops only adjacent repeats, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
// and then 3, 7.
void sort_unique(std::vector<uint64_t>& anchors) {
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
}

// Equality of two values of one kind as the value order sees it: canonical
// bytes, except that a float is keyed by its bits with both zeros alike.
// NaN, unequal to everything, is the caller's to refuse.
std::vector<uint8_t> equality_key(const ScalarValue& value) {
  if (const auto* f = value.get<ScalarValue::Float>()) {
    // 0.0 and -0.0 compare equal but differ in the sign bit, so both are keyed as zero bits. Other
    // floats keep their own bits, written low byte first: 1.0 gives six zero bytes, then F0, 3F.
    const uint64_t bits = f->value == 0.0 ? 0 : std::bit_cast<uint64_t>(f->value);
    std::vector<uint8_t> out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
  }
  return value.to_cbor_bytes();
}

// NaN is the one float unequal to itself; values of other kinds are never NaN.
bool is_nan(const ScalarValue& value) {
  const auto* f = value.get<ScalarValue::Float>();
  return f != nullptr && f->value != f->value;
}

// The standard library has no hash for a byte vector, so the bytes are hashed as a string_view.
// Its length is given explicitly, so zero bytes inside a key count.
struct ByteKeyHash {
  size_t operator()(const std::vector<uint8_t>& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};
using KeySet = std::unordered_set<std::vector<uint8_t>, ByteKeyHash>;

// Whether a bitmap index's entry meets every condition (`keys` holds the
// canonical bytes of each condition's value): equality by bytes, order by
// the decoded value; a stored value that does not decode, or cannot be
// compared, meets no order.
bool bitmap_entry_meets(const ScalarBucketEntry& entry, ScalarValueType type,
                        std::span<const ScalarCondition> conditions, const std::vector<std::vector<uint8_t>>& keys) {
  const ByteView stored = entry.value.view();
  std::optional<ScalarValue> decoded;
  // Decoding waits for the first order comparison and runs at most once per entry. The flag is
  // needed because a failed decode leaves `decoded` empty, just like one not yet tried.
  bool decode_tried = false;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const ScalarOp op = conditions[i].op;
    if (op == ScalarOp::Eq || op == ScalarOp::Ne) {
      // One test serves both operators. With equal bytes, Eq compares true with true and goes on,
      // while Ne compares true with false and rejects the entry; with different bytes the outcomes
      // swap.
      if (std::ranges::equal(stored, keys[i]) != (op == ScalarOp::Eq)) return false;
      continue;
    }
    if (!decode_tried) {
      decoded = ScalarValue::from_cbor_bytes(stored, type);
      decode_tried = true;
    }
    // Only the four order operators get here, so an unordered comparison makes `holds` return
    // false and never meets its Ne case.
    if (!decoded || !holds(op, ScalarValue::partial_cmp(*decoded, conditions[i].value))) return false;
  }
  return true;
}

}  // namespace

DatasetError scalar_predicate_context(std::string_view field, const ScalarBTreePageError& error) {
  return DatasetError::schema(text::cat("scalar predicate value is invalid for ", echo_quoted(field), ": "), error);
}

DatasetError bitmap_on_scalar_only_track_error() {
  return DatasetError::protocol("bitmap ScalarIndex points at a scalar-only Track");
}

Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, std::string_view field,
                                                               ScalarOp op, const ScalarValue& value) {
  // The view returned by dataset.view() lives until the end of this full expression, so it stays
  // pinned for the whole call.
  return query_scalar_index(dataset, *dataset.view(), field, op, value);
}

Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, const DatasetView& view,
                                                               std::string_view field, ScalarOp op,
                                                               const ScalarValue& value) {
  // The span covers this one local condition, which is enough because the result owns its anchors.
  const ScalarCondition condition{op, value};
  return query_scalar_index(dataset, view, field, std::span(&condition, 1));
}

Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, std::string_view field,
                                                               std::span<const ScalarCondition> conditions) {
  return query_scalar_index(dataset, *dataset.view(), field, conditions);
}

// Selects cold entries by index, expands them to anchors, then adds the matching hot anchors. All
// conditions apply to the same value: Gt 3 with Lt 8 keeps 5 and drops 9.
Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, const DatasetView& view,
                                                               std::string_view field,
                                                               std::span<const ScalarCondition> conditions) {
  // Without a condition nothing would reject an entry, so bitmap_entry_meets would accept them
  // all; an empty list is refused instead.
  if (conditions.empty()) return protocol("scalar query without a comparison");
  const ScalarValueType type = KV_TRY(scalar_field_type(view, field));
  // Types and operators are checked before the index or Track is loaded, so a malformed query
  // fails without reading either.
  for (const ScalarCondition& c : conditions) {
    if (!matches_type(c.value, type)) return std::unexpected(value_mismatch(field));
    if (c.op == ScalarOp::In) {
      return std::unexpected(DatasetError::not_yet_implemented(
          "Phase 2.2", "ScalarOp::In as a single clause \u2014 express as Or(Eq, \u2026)"));
    }
  }
  const FieldIndex resolved = KV_TRY(field_index(dataset, view, field));
  std::vector<std::vector<uint8_t>> keys;
  keys.reserve(conditions.size());
  // keys[i] belongs to conditions[i]; the bitmap scan and the B-tree walk below both pair them by
  // position.
  for (const ScalarCondition& c : conditions) keys.push_back(c.value.to_cbor_bytes());

  std::vector<ScalarBucketEntry> selected;
  if (resolved.btree) {
    std::vector<std::vector<uint8_t>> typed;
    typed.reserve(keys.size());
    // Keys are converted before the Track is inspected, so an invalid value is an error even when
    // the field has no cold entries.
    for (const auto& key : keys) typed.push_back(KV_TRY(btree_key(resolved.index.algorithm, field, key)));
    const ScalarBTreeReference* reference = KV_TRY(btree_track(*resolved.track));
    if (reference != nullptr) {
      std::vector<scalar_btree::KeyCondition> walked;
      for (size_t i = 0; i < conditions.size(); ++i) {
        // The operator is passed as its raw number, so ScalarOp's numbering must agree with the
        // codes the walk expects.
        walked.push_back({static_cast<uint8_t>(conditions[i].op), typed[i]});
      }
      selected = KV_TRY(scalar_btree::walk_conditions(scalar_btree::TreeSource::of(view, resolved.modality),
                                                      resolved.index.algorithm, *resolved.btree, *reference, walked));
    }
  } else {
    const std::vector<ScalarBucketEntry>& entries = *KV_TRY(bitmap_track(*resolved.track));
    for (const ScalarBucketEntry& entry : entries) {
      if (bitmap_entry_meets(entry, type, conditions, keys)) selected.push_back(entry);
    }
  }
  std::vector<uint64_t> anchors = KV_TRY(read_scalar_packs(view, resolved.modality, std::move(selected)));

  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(dataset, view, field));
  if (hot) {
    for (const auto& [anchor, hot_value] : *hot) {
      bool all = true;
      // The loop does not stop at the first failed condition: an incomparable value is an error
      // even when an earlier condition has already ruled the anchor out.
      for (const ScalarCondition& c : conditions) {
        const std::partial_ordering order = ScalarValue::partial_cmp(hot_value, c.value);
        if (order == std::partial_ordering::unordered) return protocol("incomparable typed hot scalar");
        all = all && holds(c.op, order);
      }
      if (all) anchors.push_back(anchor);
    }
  }
  // Cold and hot matches are appended independently and may name the same anchor, so the order and
  // uniqueness of the result are established here.
  sort_unique(anchors);
  return anchors;
}

Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track(const Dataset& dataset,
                                                                          const Multihash& track,
                                                                          const ModalityTag& modality) {
  // Copies the whole entry list out of the shared one; resolve_scalar_track_shared avoids that
  // copy.
  return *KV_TRY(resolve_scalar_track_shared(dataset, track, modality));
}

namespace {

// What a scalar Track holds cold, checked against the field's index: its
// inline list, or the B-tree it names with the parameters to walk it.
struct ColdScalarTrack {
  // Keeps the Track alive for the two pointers below, which point into it. Moving this struct
  // leaves them valid, because the Track itself does not move.
  std::shared_ptr<const Track> held;
  // On success exactly one of `inline_list` and `reference` is set, and readers branch on this
  // one.
  const std::vector<ScalarBucketEntry>* inline_list = nullptr;
  const ScalarBTreeReference* reference = nullptr;
  // The field bound to the Track.
  std::string field;
  ScalarIndex index;
  // Filled in only together with `reference`; an inline list needs no walk parameters.
  BTreeParams btree;
};

// Loads the Track, finds the field bound to it, then checks that the Track's shape suits that
// field's index. The field must come before the shape check, because the index is looked up by
// field name.
Result<ColdScalarTrack, DatasetError> cold_scalar_track(const Dataset& dataset, const DatasetView& view,
                                                        const Multihash& track, const ModalityTag& modality) {
  auto loaded = hot_shard::active_scalar_overlay(dataset, view, track, modality);
  // Handled without KV_TRY so that a connector failure can be rebuilt with the Track's hash in its
  // context, keeping its source. Other errors pass through unchanged.
  if (!loaded) {
    if (const auto* failed = loaded.error().get<DatasetError::Connector>()) {
      return std::unexpected(DatasetError::connector(
          text::cat("GET scalar track ", track.to_base32(), ": ", failed->context), failed->source));
    }
    return std::unexpected(std::move(loaded.error()));
  }
  ColdScalarTrack out;
  out.held = std::move(*loaded);
  const Track& cold = *out.held;

  std::optional<std::string> field = hot_shard::field_bound_to(view, track, modality);
  if (!field) {
    return protocol(text::cat("scalar Track ", track.to_base32(), " is not bound to a field in this Manifest"));
  }
  out.field = std::move(*field);
  out.index = KV_TRY(scalar_btree::resolve_index(scalar_btree::IndexContext::of(view), out.field));

  const TrackEntries* other = nullptr;
  if (const auto* buckets = inline_buckets(cold, &other)) {
    // Resolved for an inline list too, so an unsupported algorithm is refused even when no tree
    // would be walked. An empty inline list under a B-tree index is accepted and reads as no
    // entries.
    const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(out.index));
    if (btree != nullptr && !buckets->empty()) return protocol("B-tree ScalarIndex has a non-empty inline Track");
    out.inline_list = buckets;
    return out;
  }
  if (other != nullptr) return protocol(text::cat("expected ScalarBucket track, got ", other->summary()));
  if (const auto* reference = cold.object_index.get<ScalarBTreeReference>()) {
    const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(out.index));
    // A tree reference can be walked only with B-tree parameters, which a bitmap index does not
    // have.
    if (btree == nullptr) return std::unexpected(bitmap_on_scalar_only_track_error());
    out.reference = reference;
    out.btree = *btree;
    return out;
  }
  // Reached when the object index is neither an inline entry list nor a scalar B-tree reference.
  return std::unexpected(DatasetError::not_yet_implemented("Phase 2.2", "paged ScalarBucket TrackObjects"));
}

}  // namespace

Result<std::shared_ptr<const std::vector<ScalarBucketEntry>>, DatasetError> resolve_scalar_track_shared(
    const Dataset& dataset, const Multihash& track, const ModalityTag& modality) {
  return KV_TRY(resolve_scalar_track_keyed(dataset, *dataset.view(), track, modality)).entries;
}

Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track(const Dataset& dataset,
                                                                          const DatasetView& view,
                                                                          const Multihash& track,
                                                                          const ModalityTag& modality) {
  return *KV_TRY(resolve_scalar_track_keyed(dataset, view, track, modality)).entries;
}

Result<KeyedScalarEntries, DatasetError> resolve_scalar_track_keyed(const Dataset& dataset, const Multihash& track,
                                                                    const ModalityTag& modality) {
  return resolve_scalar_track_keyed(dataset, *dataset.view(), track, modality);
}

Result<KeyedScalarEntries, DatasetError> resolve_scalar_track_keyed(const Dataset& dataset, const DatasetView& view,
                                                                    const Multihash& track,
                                                                    const ModalityTag& modality) {
  using Shared = std::shared_ptr<const std::vector<ScalarBucketEntry>>;
  const ColdScalarTrack cold = KV_TRY(cold_scalar_track(dataset, view, track, modality));
  // The aliasing constructor shares ownership of the whole Track while pointing at its list, so
  // nothing is copied and the Track lives as long as the entries are held. No root is given, since
  // no tree was walked.
  if (cold.inline_list != nullptr) return KeyedScalarEntries{Shared(cold.held, cold.inline_list), std::nullopt};
  Shared entries = KV_TRY(scalar_btree::walk_whole_shared(scalar_btree::TreeSource::of(view, modality),
                                                          cold.index.algorithm, cold.btree, *cold.reference));
  // The root is copied out, because `reference` points into a Track that `cold` may be the last to
  // hold.
  return KeyedScalarEntries{std::move(entries), cold.reference->root};
}

Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track_matching(
    const Dataset& dataset, const Multihash& track, const ModalityTag& modality,
    std::span<const ScalarCondition> conditions) {
  return resolve_scalar_track_matching(dataset, *dataset.view(), track, modality, conditions);
}

// Filters the cold Track only and returns entries rather than anchors: no packs are read and no
// typed hot values are merged in.
Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track_matching(
    const Dataset& dataset, const DatasetView& view, const Multihash& track, const ModalityTag& modality,
    std::span<const ScalarCondition> conditions) {
  if (conditions.empty()) return protocol("scalar query without a comparison");
  const ColdScalarTrack cold = KV_TRY(cold_scalar_track(dataset, view, track, modality));
  std::vector<std::vector<uint8_t>> keys;
  keys.reserve(conditions.size());
  for (const ScalarCondition& c : conditions) keys.push_back(c.value.to_cbor_bytes());
  std::vector<ScalarBucketEntry> out;
  if (cold.inline_list != nullptr) {
    // The declared type is needed only here, to decode stored values for order comparisons; the
    // tree walk compares typed keys instead.
    const ScalarValueType type = KV_TRY(scalar_field_type(view, cold.field));
    for (const ScalarBucketEntry& entry : *cold.inline_list) {
      if (bitmap_entry_meets(entry, type, conditions, keys)) out.push_back(entry);
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> typed;
  typed.reserve(keys.size());
  for (const auto& key : keys) {
    auto q = scalar_btree::decode_key(cold.index.algorithm, key);
    if (!q) return std::unexpected(scalar_predicate_context(cold.field, q.error()));
    typed.push_back(std::move(*q));
  }
  std::vector<scalar_btree::KeyCondition> walked;
  for (size_t i = 0; i < conditions.size(); ++i) walked.push_back({static_cast<uint8_t>(conditions[i].op), typed[i]});
  // `reference` can be dereferenced without a check, since cold_scalar_track sets it whenever
  // `inline_list` is null.
  return scalar_btree::walk_conditions(scalar_btree::TreeSource::of(view, modality), cold.index.algorithm, cold.btree,
                                       *cold.reference, walked);
}

}  // namespace fetch

// Answers membership in a list: an anchor matches when its cold or hot value equals any of
// `values`. Unlike query_scalar_index, it removes tombstoned anchors from the result.
Result<std::vector<uint64_t>, DatasetError> Dataset::query_scalar(std::string_view field,
                                                                  std::span<const ScalarValue> values) const {
  // Pinned once and passed to every step, so the index, packs, hot values and tombstones are all
  // read against the same view.
  const std::shared_ptr<const DatasetView> pinned = view();
  if (values.empty()) {
    // An empty list matches nothing, but the tombstone lookup still runs so that its failure is
    // reported. The field name is not checked on this path.
    KV_TRY(tombstoned_among(*pinned, {}));
    return std::vector<uint64_t>();
  }
  const ScalarValueType type = KV_TRY(fetch::scalar_field_type(*pinned, field));
  for (const ScalarValue& value : values) {
    if (!fetch::matches_type(value, type)) return std::unexpected(fetch::value_mismatch(field));
  }
  // Each distinct key once, first occurrences in list order.
  std::vector<const ScalarValue*> distinct;
  std::vector<std::vector<uint8_t>> keys;
  fetch::KeySet seen;
  for (const ScalarValue& value : values) {
    std::vector<uint8_t> key = value.to_cbor_bytes();
    // The set gets a copy because the key is moved into `keys` just below. Values 3, 5, 3 leave 3
    // and 5 in `distinct` and `keys`, so no key is walked twice.
    if (!seen.insert(key).second) continue;
    distinct.push_back(&value);
    keys.push_back(std::move(key));
  }
  const fetch::FieldIndex resolved = KV_TRY(fetch::field_index(*this, *pinned, field));

  std::vector<ScalarBucketEntry> selected;
  if (resolved.btree) {
    std::vector<std::vector<uint8_t>> typed;
    typed.reserve(keys.size());
    for (const auto& key : keys) typed.push_back(KV_TRY(fetch::btree_key(resolved.index.algorithm, field, key)));
    const ScalarBTreeReference* reference = KV_TRY(fetch::btree_track(*resolved.track));
    if (reference != nullptr) {
      const scalar_btree::TreeSource source = scalar_btree::TreeSource::of(*pinned, resolved.modality);
      // One equality walk per distinct key, with the results gathered so that the packs are read
      // in a single call.
      for (const auto& q : typed) {
        std::vector<ScalarBucketEntry> found = KV_TRY(scalar_btree::walk_range_future(
            source, resolved.index.algorithm, *resolved.btree, *reference, scalar_btree::kOpEq, q));
        selected.insert(selected.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
    }
  } else {
    const std::vector<ScalarBucketEntry>& entries = *KV_TRY(fetch::bitmap_track(*resolved.track));
    for (const ScalarBucketEntry& entry : entries) {
      const ByteView stored = entry.value.view();
      // Probing the set takes one pass over the entries however long the list is. The stored bytes
      // are copied because the set can be searched only by its own key type.
      if (seen.contains(std::vector<uint8_t>(stored.begin(), stored.end()))) selected.push_back(entry);
    }
  }
  std::vector<uint64_t> anchors = KV_TRY(fetch::read_scalar_packs(*pinned, resolved.modality, std::move(selected)));

  const auto hot = KV_TRY(hot_shard::typed_values_by_anchor(*this, *pinned, field));
  // With no hot values there is nothing to compare, so a NaN in the list is refused only when at
  // least one hot value exists.
  if (hot && !hot->empty()) {
    // Every value is of the field's kind, so only NaN makes a pair
    // incomparable.
    fetch::KeySet wanted;
    for (const ScalarValue* value : distinct) {
      if (fetch::is_nan(*value)) return fetch::protocol("incomparable typed hot scalar");
      // Uses equality_key rather than the CBOR bytes in `seen`, so a requested -0.0 matches a hot
      // 0.0.
      wanted.insert(fetch::equality_key(*value));
    }
    for (const auto& [anchor, hot_value] : *hot) {
      // A value of another type would simply be absent from `wanted` and pass as a mismatch, so it
      // is refused explicitly, as NaN is.
      if (!fetch::matches_type(hot_value, type) || fetch::is_nan(hot_value)) {
        return fetch::protocol("incomparable typed hot scalar");
      }
      if (wanted.contains(fetch::equality_key(hot_value))) anchors.push_back(anchor);
    }
  }
  fetch::sort_unique(anchors);

  const TombstoneSet dead = KV_TRY(tombstoned_among(*pinned, anchors));
  // Erasing keeps the remaining anchors in the ascending order set above.
  std::erase_if(anchors, [&](uint64_t anchor) { return dead.contains(anchor); });
  return anchors;
}

}  // namespace kelvora
