#include "dataset/iter/filtered_vector.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/hot_filter.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/hot_shard/resolve.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/iter/hit_rows.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/open.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/session/open.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/vector_compressor.h"
#include "dataset/view_install.h"

namespace kelvora::iter {
namespace {

constexpr std::string_view kLabel = "Filter::Vector";
constexpr uint64_t kDefaultProbes = 32;
// The second probe parameter of the partition assigners.
constexpr uint32_t kMaxHammingDistance = 2;

using Anchors = std::vector<uint64_t>;

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

// Whether a TimeRange is reachable from the root through And, Or and Not.
bool holds_time_range(const Filter& filter) {
  std::vector<const Filter*> pending = {&filter};
  while (!pending.empty()) {
    const Filter* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case Filter::Kind::TimeRange: return true;
      case Filter::Kind::Not: pending.push_back(node->get<Filter::Not>()->child.get()); break;
      case Filter::Kind::And:
        for (const Filter& child : node->get<Filter::And>()->children) pending.push_back(&child);
        break;
      case Filter::Kind::Or:
        for (const Filter& child : node->get<Filter::Or>()->children) pending.push_back(&child);
        break;
      default: break;
    }
  }
  return false;
}

// Moves `out` onto a read state of `manifest`, built the way an open builds
// a handle's: field bindings, compatibility lists, Track handles, metadata
// entries and fresh tombstone holders. Shares the connector and object
// cache of the handle's view `out` pinned.
Result<void, DatasetError> read_state_at(const Dataset& handle, const Multihash& address,
                                         std::shared_ptr<const Manifest> manifest, FilteredVectorHits& out) {
  const std::shared_ptr<const DatasetView> own_pin = out.view;
  const DatasetView& own = *own_pin;
  RecoveredBindings recovered = KV_TRY(Dataset::recover_bindings(own.schema, *manifest));
  auto state = std::make_shared<Dataset>(own.connector, own.name, own.schema, recovered.timeline, address);
  state->set_publisher(handle.publisher());
  state->configure_hot_shard(handle.hot_shard_policy().flush_threshold, handle.hot_shard_policy().ttl_seconds);
  ViewInstaller::edit(*state, [&](DatasetView& v) {
    v.cache = own.cache;
    v.compatible_with = schema::compatibility_lists(manifest->registry, recovered.bindings);
    v.field_tracks = std::move(recovered.bindings);
    meta::fill_entries(v, manifest->registry);
  });
  out.view = state->view();
  KV_TRY(Dataset::refresh_current_manifest(*out.view, address, manifest));
  out.reader = std::move(state);
  return {};
}

bool holds(const Anchors& sorted, uint64_t anchor) { return std::ranges::binary_search(sorted, anchor); }

// The anchors both ascending lists hold: the smaller is walked, each of its
// anchors kept when the other holds it.
Anchors intersect(const Anchors& a, const Anchors& b) {
  const Anchors& walked = a.size() <= b.size() ? a : b;
  const Anchors& other = a.size() <= b.size() ? b : a;
  Anchors out;
  for (const uint64_t anchor : walked) {
    if (holds(other, anchor)) out.push_back(anchor);
  }
  return out;
}

// The anchor set of each distinct Where leaf, ascending, under its key.
using LeafSets = std::unordered_map<WhereKey, Anchors, WhereKeyHash, WhereKeyEq>;

// The filter tree as a postfix program over the leaf sets, evaluated per
// anchor without walking the tree or re-encoding a leaf's value.
class TreeVisibility {
 public:
  // Every Where leaf of `filter` must have a set in `leaves`.
  TreeVisibility(const Filter& filter, const LeafSets& leaves) {
    struct Pending {
      const Filter* node;
      bool expanded;
    };
    std::vector<Pending> pending = {{&filter, false}};
    while (!pending.empty()) {
      const Pending p = pending.back();
      pending.pop_back();
      const Filter& node = *p.node;
      const std::vector<Filter>* children = nullptr;
      Kind combine = Kind::And;
      switch (node.kind()) {
        case Filter::Kind::Where: {
          const Filter::Where& leaf = *node.get<Filter::Where>();
          const auto it = leaves.find(WhereKey::of(leaf));
          program_.push_back(it == leaves.end() ? Op{Kind::False, 0, nullptr} : Op{Kind::Leaf, 0, &it->second});
          continue;
        }
        case Filter::Kind::Not:
          if (p.expanded) {
            program_.push_back(Op{Kind::Not, 0, nullptr});
          } else {
            pending.push_back({p.node, true});
            pending.push_back({node.get<Filter::Not>()->child.get(), false});
          }
          continue;
        case Filter::Kind::And: children = &node.get<Filter::And>()->children; break;
        case Filter::Kind::Or:
          children = &node.get<Filter::Or>()->children;
          combine = Kind::Or;
          break;
        default:
          // Vector, TimeRange, sampling clauses and the empty filter.
          program_.push_back(Op{Kind::True, 0, nullptr});
          continue;
      }
      if (p.expanded) {
        program_.push_back(Op{combine, children->size(), nullptr});
        continue;
      }
      pending.push_back({p.node, true});
      for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back({&*it, false});
    }
  }

  // Not reentrant: one caller at a time.
  bool operator()(uint64_t anchor) const {
    stack_.clear();
    for (const Op& op : program_) {
      switch (op.kind) {
        case Kind::True: stack_.push_back(1); break;
        case Kind::False: stack_.push_back(0); break;
        case Kind::Leaf: stack_.push_back(holds(*op.set, anchor) ? 1 : 0); break;
        case Kind::Not: stack_.back() = stack_.back() != 0 ? 0 : 1; break;
        case Kind::And:
        case Kind::Or: {
          const auto first = stack_.end() - static_cast<ptrdiff_t>(op.count);
          const bool value = op.kind == Kind::And ? std::all_of(first, stack_.end(), [](uint8_t v) { return v != 0; })
                                                  : std::any_of(first, stack_.end(), [](uint8_t v) { return v != 0; });
          stack_.erase(first, stack_.end());
          stack_.push_back(value ? 1 : 0);
          break;
        }
      }
    }
    return stack_.back() != 0;
  }

 private:
  enum class Kind : uint8_t { True, False, Leaf, Not, And, Or };
  struct Op {
    Kind kind;
    size_t count;
    const Anchors* set;
  };
  std::vector<Op> program_;
  mutable std::vector<uint8_t> stack_;
};

}  // namespace

Result<FilteredVectorHits, DatasetError> filtered_vector_hits(const Dataset& dataset,
                                                              const FilteredVectorRequest& request) {
  const Filter& filter = *request.filter;
  const Filter::Vector& clause = *request.plan->vector;
  const FieldKind::Embedding& declared = *request.declaration;
  const std::string_view field = clause.field;

  // The road would ignore a time range: refused before anything is read.
  if (request.plan->time_range || holds_time_range(filter)) {
    return std::unexpected(DatasetError::config("TimeRange cannot be combined with a Vector clause"));
  }

  // One pin for the whole read: the handle's view, or the view of a read
  // state at the Ref's head when the handle is anchored elsewhere.
  FilteredVectorHits out;
  out.view = request.view != nullptr ? request.view : dataset.view();
  if (declared.compressor) out.compressor = KV_TRY(fetch::load_vector_compressor(*out.view, *declared.compressor));
  if (clause.query.size() != declared.dim) {
    return std::unexpected(
        DatasetError::schema(text::cat("Filter::Vector query dim ", clause.query.size(), " != schema dim ",
                                       declared.dim, " for field ", echo_quoted(field), "")));
  }
  const ModalityTag modality = KV_TRY(resolve_field(*out.view, field, UnboundField::FieldOpened)).modality;

  // Everything below reads the Manifest the Ref names now, through a read
  // state of that Manifest when the handle is anchored elsewhere.
  const OpenedSession opened = KV_TRY(open_ref_head(*out.view));
  const Session& session = *opened.session;
  const Manifest& manifest = *opened.manifest;
  const Multihash address = *session.current_manifest();
  if (out.view->current_manifest != address) {
    KV_TRY(read_state_at(dataset, address, opened.manifest, out));
  }
  const Dataset& reader = out.read_state(dataset);
  const DatasetView& view = *out.view;

  KV_TRY(check_spatial_index_identity(manifest, view, field, modality, kLabel));

  auto records = query_resolved::query_resolved_filtered(
      session, view.timeline, modality, clause.query, 0, std::numeric_limits<uint64_t>::max(),
      static_cast<size_t>(request.nprobe.value_or(kDefaultProbes)), kMaxHammingDistance, 0, nullptr);
  if (!records) return protocol("query_vectors_resolved: ", records.error());
  out.cold = cold_candidates(std::move(*records));
  records->clear();
  out.hot = hot_candidates(KV_TRY(hot_shard::load_for_query(view, manifest, modality, declared.dim)));

  const bool l2 = modality.param("metric") == std::optional<std::string_view>("l2");
  const std::vector<float> scoring_query =
      l2 ? std::vector<float>(clause.query.begin(), clause.query.end()) : vector::l2_normalize(clause.query);
  std::optional<PreparedQuery> prepared;
  if (out.compressor) {
    auto built = out.compressor->prepare_query(scoring_query);
    if (!built) return protocol("compressor.build_query_lut: ", built.error());
    prepared = std::move(*built);
  }

  // Predicates, one request at a time.
  std::optional<Anchors> allowed;
  LeafSets leaves;
  // Compound: an Or or a Not at the root or below And nodes only.
  if (!filter.has_or_or_not()) {
    for (const Filter::Where* where : request.plan->where_clauses) {
      Anchors found = KV_TRY(fetch::query_scalar_index(reader, view, where->field, where->op, where->value));
      allowed = allowed ? intersect(*allowed, found) : std::move(found);
    }
  } else {
    for (const Filter::Where* where : filter.collect_where_clauses()) {
      WhereKey key = WhereKey::of(*where);
      if (leaves.contains(key)) continue;
      Anchors found = KV_TRY(fetch::query_scalar_index(reader, view, where->field, where->op, where->value));
      leaves.emplace(std::move(key), std::move(found));
    }
  }

  // Tombstones: the handle's cached set at its own Manifest; elsewhere only
  // the candidates are looked up.
  std::shared_ptr<const TombstoneSet> tombstones;
  if (!out.reader) {
    tombstones = KV_TRY(Dataset::tombstones(view));
  } else {
    Anchors candidates;
    candidates.reserve(out.cold.size() + out.hot.size());
    for (const VectorCandidate& c : out.cold) candidates.push_back(c.anchor);
    for (const VectorCandidate& c : out.hot) candidates.push_back(c.anchor);
    std::ranges::sort(candidates);
    const auto [first, last] = std::ranges::unique(candidates);
    candidates.erase(first, last);
    TombstoneSet found;
    if (!candidates.empty()) found = KV_TRY(Dataset::tombstoned_among(view, candidates));
    tombstones = std::make_shared<const TombstoneSet>(std::move(found));
  }

  std::optional<TreeVisibility> tree;
  if (!leaves.empty()) tree.emplace(filter, leaves);
  ScoreRequest scoring;
  scoring.prepared = prepared ? &*prepared : nullptr;
  scoring.cold = out.cold;
  scoring.hot = out.hot;
  scoring.query = scoring_query;
  scoring.visible = [&](TimeAnchor anchor) {
    if (tombstones->contains(anchor)) return false;
    if (tree) return (*tree)(anchor);
    return !allowed || holds(*allowed, anchor);
  };
  scoring.pool = request.pool;
  scoring.compressor = out.compressor.get();
  scoring.modality = &modality;
  scoring.dim = declared.dim;
  scoring.rerank_mode = request.rerank_mode;
  scoring.field_rerank = declared.rerank;
  scoring.dataset = &reader;
  out.hits = KV_TRY(score_candidates(scoring));
  if (out.hits.size() > clause.top_k) out.hits.resize(static_cast<size_t>(clause.top_k));
  return out;
}

Result<std::vector<Batch>, DatasetError> query_filtered_vector(
    const Dataset& dataset, const FilteredVectorRequest& request, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields) {
  const FilteredVectorHits hits = KV_TRY(filtered_vector_hits(dataset, request));
  return materialise_hits(hits.read_state(dataset), *hits.view, hits.hits, request.plan->vector->field,
                          hits.compressor.get(), batch_size, fields);
}

}  // namespace kelvora::iter
