/*
 * Turns one query vector into the list of SpatialBucket entries worth reading. query_vector picks
 * the Tracks of one timeline and modality out of the current Manifest, orders them by address and
 * walks each in turn: walk_inline looks keys up in a cached sort order, walk_paged goes through
 * index pages breadth-first. One Probe (the cells wanted) and one Matcher (time range, table,
 * buckets already emitted) serve all the walks, so a bucket listed by two Tracks comes out once,
 * where it was first met. The Probe is made only after the first Track has loaded and passed its
 * kind check. An error ends the call without partial results.
 */
#include "protocol/vector/session_query_vector.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/object_key.h"
#include "core/runtime.h"
#include "protocol/session/object_load.h"
#include "protocol/track/index_page.h"
#include "protocol/vector/spatial_index_load.h"

namespace kelvora {

// Fields are dereferenced without a null test because kind() has already chosen the case. The
// switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added without a text.
std::string VectorQueryError::display() const {
  switch (kind()) {
    case Kind::CannotResolveTrackType: {
      const auto& e = *get<CannotResolveTrackType>();
      return "cannot resolve a Track type for modality `" + e.modality + "`: " + e.detail;
    }
    case Kind::SessionFailed: return "session error: " + get<SessionFailed>()->error.display();
    case Kind::NoCurrentManifest: return "no current manifest on session \u2014 call open or resolve first";
    case Kind::PagedManifestTracks: return "paged manifest tracks field not yet supported by v0 vector query";
    case Kind::LeafKindMismatch:
      return "paged index leaf kind mismatch \u2014 expected spatial-bucket, found " + get<LeafKindMismatch>()->found;
    case Kind::DescentExceeded:
      return "paged-tree descent exceeded " + std::to_string(get<DescentExceeded>()->limit) + " pages (defective tree)";
    case Kind::TrackNotFound: {
      const auto& e = *get<TrackNotFound>();
      return "track not found in manifest: timeline=" + e.timeline + ", modality=" + e.modality;
    }
    case Kind::NotSpatialBucketTrack:
      return "vector query requires a SpatialBucket-kind track; found " + get<NotSpatialBucketTrack>()->found;
    case Kind::UnsupportedAlgorithm:
      return "unsupported spatial-index algorithm: " + get<UnsupportedAlgorithm>()->algorithm;
    case Kind::DimMismatch: {
      const auto& e = *get<DimMismatch>();
      return "dim mismatch: spatial index expects dim=" + std::to_string(e.dim) +
             ", query vector has len=" + std::to_string(e.len);
    }
    case Kind::SpatialAlgorithm: return "spatial-algorithm error: " + get<SpatialAlgorithm>()->text;
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(VectorQueryError)
VectorQueryError::VectorQueryError(SessionError e) : ErrorFamily(SessionFailed{std::move(e)}) {}

namespace query_vector {
namespace {

using E = VectorQueryError;

// Given both to the loader and to the address mismatch error, so the two name the object alike.
constexpr std::string_view kIndexPageLabel = "index page";

// Approximate heap size of an assigner, for the cache's accounting.
uint64_t assigner_bytes(const SpatialKeyAssigner& a) {
  // Held in 64 bits so the products below are computed in 64 bits too. An Lsh assigner with dim
  // 768 and 16 bits counts as 768 * 16 * 4 + 64 = 49216 bytes.
  const uint64_t dim = a.dim();
  switch (a.kind()) {
    case SpatialKeyAssigner::Kind::L2: return dim * sizeof(double) + 64;
    case SpatialKeyAssigner::Kind::Lsh: return dim * a.lsh()->bits() * sizeof(float) + 64;
    case SpatialKeyAssigner::Kind::Ivf: return dim * a.ivf()->k() * sizeof(float) + 64;
    case SpatialKeyAssigner::Kind::Imi: return dim * a.imi()->k_sub() * sizeof(float) + 64;
  }
  return 64;
}

// "l2" only for a tag whose metric parameter is exactly that; every other
// tag (none included) is cosine.
std::string_view modality_metric(const ModalityTag& modality) {
  // Comparing with an optional makes an absent parameter simply unequal, which selects cosine. The
  // match is exact, so "L2" gives cosine as well. The returned view points at a literal and stays
  // valid.
  return modality.param("metric") == std::optional<std::string_view>("l2") ? "l2" : "cosine";
}

// An index page of the Track `binding` names: cached under the page address
// with the binding's type context (the leaf layout depends on it), fetched,
// verified against the address and decoded on a miss.
Result<std::shared_ptr<const IndexPage>, SessionError> load_index_page(const Session& session,
                                                                       const ResolvedBinding& binding,
                                                                       const Multihash& address) {
  const ResolvedTrackEntry& entry = binding.entry;
  const Multihash cache_key = Session::track_cache_key(address, entry.modality, entry.track_kind, entry.object_kind);
  // Other bytes are refused as the page decode refuses them.
  const auto on_read = [](const ObjectReadError& e) {
    // A mismatch becomes a decode error that carries both addresses in base32; other read failures
    // keep the session's own mapping.
    if (const AddressMismatch* m = e.mismatch()) {
      return SessionError::decode(
          std::string(kIndexPageLabel),
          TrackResolutionError::address(m->expected.to_base32(), m->actual.to_base32()).display());
    }
    return session::read_error(e);
  };
  // Two identities are passed: cache_key finds the decoded page, while the plain page address is
  // what the fetched bytes are checked against. Swapping them would make every fetched page fail
  // its check.
  return session::load_object<IndexPage>(
      session, cache_key, [&] { return ObjectKey::track_index_page(entry.timeline, binding.tag, address).to_path(); },
      address, kIndexPageLabel, on_read,
      [&](const Bytes& bytes) { return IndexPage::decode_hash_checked(entry, bytes); });
}

// A Track entry of either Manifest form as the binding resolver takes it.
TrackEntry entry_of(const TrackEntryView& v) {
  // The view's texts are copied into owned strings, and an absent field becomes an empty one.
  // timeline and address are dereferenced unchecked, so the view must carry both.
  return TrackEntry{v.field ? std::string(*v.field) : std::string(),
                    *v.timeline,
                    std::string(v.modality),
                    *v.address,
                    std::string(v.kind),
                    std::string(v.role),
                    v.coverage};
}

// The probe keys of one call, with what the walks ask of them.
class Probe {
 public:
  // count_ is the number of keys given, repeats included, so it is larger than every position and
  // can stand for "absent". Keys B, A, B give ranked_ (A,1), (B,0) and count 3; rank(B) is then 0
  // and rank(C) is 3.
  explicit Probe(std::vector<SpatialKey> keys) : count_(keys.size()) {
    ranked_.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ranked_.emplace_back(std::move(keys[i]), i);
    // By key, then by probe position: the first of equal keys is the one a
    // walk in probe order meets first.
    std::sort(ranked_.begin(), ranked_.end());
    // unique keeps the first of each run, which after the sort is the lowest probe position.
    // Without the sort before it, equal keys that are not neighbours would both stay.
    ranked_.erase(
        std::unique(ranked_.begin(), ranked_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        ranked_.end());
  }

  size_t count() const { return count_; }
  // Each distinct key with its position, in key order.
  template <class F>
  void each_key(F&& f) const {
    // Visits in key order, not probe order, so a caller that needs probe order has to sort by the
    // position it is handed.
    for (const auto& [key, rank] : ranked_) f(key, rank);
  }
  // Position of `k` in probe order (its first occurrence); count() when absent.
  size_t rank(const SpatialKey& k) const {
    auto it = lower(k);
    return it != ranked_.end() && it->first == k ? it->second : count_;
  }
  bool contains(const SpatialKey& k) const { return rank(k) < count_; }
  // Some key k with lo <= k <= hi. Keys compare as their base-2 texts: bit
  // by bit, a proper prefix first, which is SpatialKey's own order.
  bool any_within(const SpatialKey& lo, const SpatialKey& hi) const {
    // The first key not below lo is the only one that needs testing: if it is above hi, so are all
    // later ones. With keys 001, 010 and 110, the range 011 to 101 finds 110 and answers false.
    auto it = lower(lo);
    return it != ranked_.end() && it->first <= hi;
  }

 private:
  using Ranked = std::vector<std::pair<SpatialKey, size_t>>;
  // Compares keys alone and ignores positions, which suffices because ranked_ holds each key once.
  // It relies on ranked_ staying sorted after construction.
  Ranked::const_iterator lower(const SpatialKey& k) const {
    return std::lower_bound(ranked_.begin(), ranked_.end(), k,
                            [](const auto& entry, const SpatialKey& key) { return entry.first < key; });
  }
  size_t count_;
  Ranked ranked_;
};

// Time, table and emission rules shared by both walks.
class Matcher {
 public:
  Matcher(uint64_t start, uint64_t end, std::optional<uint32_t> table) : start_(start), end_(end), table_(table) {}

  // Both ranges are half-open, so extents that only touch do not overlap: an entry [10, 20) fails
  // against a query [20, 30) because 20 > 20 is false.
  bool overlaps(uint64_t t_start, uint64_t t_end) const { return t_start < end_ && t_end > start_; }
  bool table_matches(const SpatialBucketEntry& e) const {
    // Asking for table 0 is narrower than asking for no table: an entry without a table id differs
    // from an explicit 0 and is left out here, while the line below accepts it.
    if (table_) return e.table_id == table_;
    return !e.table_id || *e.table_id == 0;
  }
  bool matches(const SpatialBucketEntry& e) const { return overlaps(e.t_start, e.t_end) && table_matches(e); }
  // Appends e unless its bucket was emitted before.
  void emit(const SpatialBucketEntry& e, std::vector<SpatialBucketEntry>& out) {
    // insert reports true only for an address not seen before, so the order of calls decides which
    // of two entries for one bucket is kept. Time, table and key are not tested here; callers
    // filter first.
    if (emitted_.insert(e.bucket_address).second) out.push_back(e);
  }

 private:
  struct HashOf {
    size_t operator()(const Multihash& h) const {
      size_t v = 0;
      // Takes the bytes that follow the first one; memcpy is used because that offset may not be
      // aligned for a size_t. Equality still compares the whole Multihash, so a collision costs
      // time and not correctness.
      std::memcpy(&v, h.as_bytes().data() + 1, sizeof(v));
      return v;
    }
  };
  uint64_t start_;
  uint64_t end_;
  std::optional<uint32_t> table_;
  // Lives as long as the Matcher, which is one query_vector call across all its Tracks.
  std::unordered_set<Multihash, HashOf> emitted_;
};

// The entry indexes of an inline Track sorted by (key, index), cached beside
// the Track under its cache key, so a probe looks its keys up instead of
// walking every entry.
struct InlineKeyOrder {
  // A permutation of 0 to n - 1. It holds indexes and not pointers, so it means something only
  // next to the entries it was built from.
  std::vector<size_t> by_key;
};

std::shared_ptr<const InlineKeyOrder> inline_key_order(const Session& session, const ResolvedBinding& binding,
                                                       const std::vector<SpatialBucketEntry>& entries) {
  const ResolvedTrackEntry& entry = binding.entry;
  const Multihash key = Session::track_cache_key(entry.address, entry.modality, entry.track_kind, entry.object_kind);
  // The length test guards the indexes: an order of another length could point past the end of
  // entries or leave some out, so it is rebuilt instead of used.
  if (auto hit = session.cache()->get<InlineKeyOrder>(key); hit && hit->by_key.size() == entries.size()) return hit;
  InlineKeyOrder order;
  order.by_key.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.by_key[i] = i;
  // Starting from ascending indexes, a stable sort leaves equal keys in Track order. Keys B, A, B
  // give 1, 0, 2.
  std::stable_sort(order.by_key.begin(), order.by_key.end(),
                   [&](size_t a, size_t b) { return entries[a].spatial_key < entries[b].spatial_key; });
  const uint64_t size = entries.size() * sizeof(size_t) + 64;
  return session.cache()->insert(key, std::move(order), size);
}

// Inline entries: probe order first, then Track order. Each entry has one
// key, so it belongs to the first probe position holding that key. Without
// a cache to keep the key order, every entry is walked.
void walk_inline(const Session& session, const ResolvedBinding& binding, const std::vector<SpatialBucketEntry>& entries,
                 const Probe& probe, Matcher& matcher, std::vector<SpatialBucketEntry>& out) {
  std::vector<std::pair<size_t, size_t>> hits;  // (probe rank, entry index)
  // Both branches gather the same set of hits and differ only in cost: sorting the entries for one
  // call would be wasted work if the order could not be kept. The sort after them settles the
  // final order either way.
  if (session.cache()->capacity() == 0) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const SpatialBucketEntry& e = entries[i];
      // The cheap time and table tests come before the binary search that rank performs.
      if (!matcher.matches(e)) continue;
      const size_t r = probe.rank(e.spatial_key);
      if (r < probe.count()) hits.emplace_back(r, i);
    }
  } else {
    const std::shared_ptr<const InlineKeyOrder> order = inline_key_order(session, binding, entries);
    const std::vector<size_t>& by_key = order->by_key;
    probe.each_key([&](const SpatialKey& key, size_t rank) {
      // Searches the indexes by the key each one refers to. The entries sharing a key form one
      // unbroken run, so the loop below may stop at the first different key.
      auto at = std::lower_bound(by_key.begin(), by_key.end(), key,
                                 [&](size_t i, const SpatialKey& k) { return entries[i].spatial_key < k; });
      for (; at != by_key.end() && entries[*at].spatial_key == key; ++at) {
        if (matcher.matches(entries[*at])) hits.emplace_back(rank, *at);
      }
    });
  }
  // Pairs sort by probe rank, then entry index: (1,0), (0,5), (0,2) become (0,2), (0,5), (1,0).
  // Emitting only afterwards means a bucket found under several keys keeps its best-ranked entry.
  std::sort(hits.begin(), hits.end());
  for (const auto& [r, i] : hits) matcher.emit(entries[i], out);
}

std::string_view leaf_kind_name(const PageEntries& entries) {
  // Goes by the position of each alternative in PageEntries, so reordering that variant would
  // change these names without a compile error.
  switch (entries.index()) {
    case 0: return "fragment";
    case 1: return "video-item";
    case 2: return "spatial-bucket";
    case 3: return "time-batch";
    case 4: return "unbucketed";
    case 5: return "graph-page";
    default: return "internal";
  }
}

Result<void, VectorQueryError> walk_paged(const Session& session, const ResolvedBinding& binding, const Multihash& root,
                                          const Probe& probe, Matcher& matcher, std::vector<SpatialBucketEntry>& out) {
  std::vector<Multihash> frontier{root};
  uint64_t scheduled = 0;
  while (!frontier.empty()) {
    // Counted before the level is loaded, and a page reached by two parents counts twice. Levels
    // of 1, 400 and 99599 pages just fit the limit of 100000; one more fails. This bound also ends
    // the walk if a child points back at an ancestor. Each paged Track starts again from zero.
    scheduled += frontier.size();
    if (scheduled > kMaxPages) return std::unexpected(E::DescentExceeded{kMaxPages});
    auto pages = map_concurrent(frontier, kPageLoadsInFlight,
                                [&](const Multihash& address) { return load_index_page(session, binding, address); });
    std::vector<Multihash> next;
    for (auto& loaded : pages) {
      // Pages are examined in frontier order, so the leftmost failure of a level is the one
      // reported, even if others failed too.
      if (!loaded) return std::unexpected(VectorQueryError(std::move(loaded.error())));
      const IndexPage& page = **loaded;
      if (const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries)) {
        for (const IndexChild& c : *children) {
          // A subtree is dropped by its time extent alone, so that extent has to cover everything
          // beneath it. The table is not tested until the leaves.
          if (!matcher.overlaps(c.t_start, c.t_end)) continue;
          // A child lacking either key bound cannot be ruled out by key and is followed.
          if (c.min_key && c.max_key && !probe.any_within(*c.min_key, *c.max_key)) continue;
          next.push_back(c.child_address);
        }
      } else if (const auto* leaves = std::get_if<std::vector<SpatialBucketEntry>>(&page.entries)) {
        for (const SpatialBucketEntry& e : *leaves) {
          if (matcher.matches(e) && probe.contains(e.spatial_key)) matcher.emit(e, out);
        }
      } else {
        // A paged Track's leaf kind is learned only on reaching a leaf, unlike an inline one,
        // whose kind is checked before the walk.
        return std::unexpected(E::LeafKindMismatch{std::string(leaf_kind_name(page.entries))});
      }
    }
    frontier = std::move(next);
  }
  return {};
}

}  // namespace

// index is used only on a miss, so it must be the SpatialIndex stored at address; a hit returns
// the assigner already kept there. A failed build is not cached and is tried again on the next
// call.
Result<std::shared_ptr<const SpatialKeyAssigner>, VectorQueryError> cached_assigner(const Session& session,
                                                                                    const Multihash& address,
                                                                                    const SpatialIndex& index) {
  if (auto hit = session.cache()->get<SpatialKeyAssigner>(address)) return hit;
  auto built = SpatialKeyAssigner::from_index(index);
  if (!built) {
    if (const auto* u = built.error().get<SpatialKeyAssignerError::Unsupported>()) {
      return std::unexpected(E::UnsupportedAlgorithm{u->algorithm});
    }
    return std::unexpected(E::SpatialAlgorithm{built.error().display()});
  }
  // Measured first, because the insert below moves the assigner away.
  const uint64_t size = assigner_bytes(*built);
  return session.cache()->insert(address, std::move(*built), size);
}

Result<std::vector<SpatialBucketEntry>, VectorQueryError> query_vector(
    const Session& session, const Multihash& timeline, const ModalityTag& modality, const Multihash& spatial_index,
    std::span<const float> query, uint64_t start, uint64_t end, std::optional<uint32_t> table, size_t probe_count,
    uint32_t max_hamming_distance) {
  const std::optional<Multihash> current = session.current_manifest();
  if (!current) return std::unexpected(E(E::Kind::NoCurrentManifest));
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(session, *current));
  auto entries = Manifest::visible_entries(manifest);
  if (!entries) return std::unexpected(E(E::Kind::PagedManifestTracks));

  std::vector<ResolvedBinding> matched;
  while (auto item = entries->next()) {
    const TrackEntryView& v = item->view;
    // Filtering comes before resolving, so a Track of another timeline or modality whose type
    // cannot be resolved does no harm, while a wanted one fails the whole call.
    if (*v.timeline != timeline || v.modality != modality.text()) continue;
    auto resolved = ResolvedTrackEntry::resolve_with_tag(manifest->registry, entry_of(v));
    if (!resolved) {
      return std::unexpected(E::CannotResolveTrackType{std::string(v.modality), resolved.error().display()});
    }
    matched.push_back(std::move(*resolved));
  }
  // Means that no such Track exists. A Track that exists but has no matching entry gives an empty
  // list instead.
  if (matched.empty()) return std::unexpected(E::TrackNotFound{timeline.to_base32(), std::string(modality.text())});
  // Makes the result independent of the order of Manifest entries, and also settles which Track's
  // entry is kept when two list the same bucket.
  std::stable_sort(matched.begin(), matched.end(), [](const ResolvedBinding& a, const ResolvedBinding& b) {
    return a.entry.address < b.entry.address;
  });

  std::optional<Probe> probe;
  Matcher matcher(start, end, table);
  std::vector<SpatialBucketEntry> out;
  for (const ResolvedBinding& binding : matched) {
    const std::shared_ptr<const Track> track = KV_TRY(Session::load_track(session, binding));
    const ObjectIndex& index = track->object_index;
    if (const auto* inline_entries = index.get<TrackEntries>()) {
      // Tested before the index is loaded, so on the first Track a wrong kind is reported ahead of
      // any problem with the index or the query.
      if (inline_entries->object_kind() != ObjectKind::SpatialBucket) {
        return std::unexpected(E::NotSpatialBucketTrack{std::string(inline_entries->object_kind().as_wire_str())});
      }
    }

    // Runs for the first Track only; later ones reuse the same keys, since these depend on the
    // query and the index and not on the Track.
    if (!probe) {
      const std::shared_ptr<const SpatialIndex> si = KV_TRY(session::load_spatial_index(session, spatial_index));
      // A plain modality tag counts as cosine, so pairing it with an "l2" index stops here instead
      // of probing cells chosen under another metric.
      if (si->metric != modality_metric(modality)) {
        return std::unexpected(E::SpatialAlgorithm{"SpatialIndex/modality metric mismatch"});
      }
      // Must precede probe_keys, which is handed the raw span. An index of dim 768 and a query of
      // 384 floats stop here.
      if (si->dim != query.size()) return std::unexpected(E::DimMismatch{si->dim, query.size()});
      const std::shared_ptr<const SpatialKeyAssigner> assigner = KV_TRY(cached_assigner(session, spatial_index, *si));
      auto keys = assigner->probe_keys(query, probe_count, max_hamming_distance);
      if (!keys) return std::unexpected(E::SpatialAlgorithm{keys.error().display()});
      probe.emplace(std::move(*keys));
    }

    switch (index.form()) {
      case ObjectIndex::Form::Inline:
        // Both dereferences rest on the object kind check above, which let only SpatialBucket
        // entries through.
        walk_inline(session, binding, *index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>(), *probe,
                    matcher, out);
        break;
      case ObjectIndex::Form::Paged:
        KV_TRY(walk_paged(session, binding, index.get<PagedReference>()->root, *probe, matcher, out));
        break;
      case ObjectIndex::Form::ScalarBTree: return std::unexpected(E::NotSpatialBucketTrack{"scalar-btree-v1"});
      case ObjectIndex::Form::HotOverlay: return std::unexpected(E::NotSpatialBucketTrack{"hot-overlay-v1"});
    }
  }
  return out;
}

}  // namespace query_vector
}  // namespace kelvora
