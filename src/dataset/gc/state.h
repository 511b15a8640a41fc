// The records of one garbage-collection run: the error that ends a run, the
// reachable set with the MarkState every mark walk shares, the sweep's
// counters, and the Walk handle the mark functions receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/error_value.h"
#include "core/multihash.h"
#include "core/multihash_set.h"
#include "core/result.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class DatasetError;

namespace gc {

// What ends a run before anything is deleted: a text of the collector's own
// or the display text of the lower layer's error, which is kept as `source`.
class GcError {
 public:
  static GcError abort(std::string message) { return GcError(std::move(message), {}); }
  template <class E>
    requires ErrorFamilyValue<E>
  static GcError from(const E& error) {
    return GcError(error.display(), ErrorValue(error));
  }
  // A Protocol error reads as its own text, without the "protocol: " prefix.
  static GcError from_dataset(const DatasetError& error);

  const std::string& display() const { return message_; }
  const ErrorValue& source() const { return source_; }
  friend bool operator==(const GcError&, const GcError&) = default;

 private:
  GcError(std::string message, ErrorValue source) : message_(std::move(message)), source_(std::move(source)) {}
  std::string message_;
  ErrorValue source_;
};

using GcResult = Result<void, GcError>;

// a + b, or the largest u32 when that overflows.
uint32_t saturating_add(uint32_t a, uint32_t b);
// Adds `n` to `total`, failing with `overflow` past 64 bits.
GcResult add_count(uint64_t& total, uint64_t n, std::string_view overflow);

// Hashes for the memo keys; addresses come from stored bytes, so they go
// through the seeded hash the reachable set uses.
using AddressHash = MultihashSet::Hash;
struct AddressPairHash {
  size_t operator()(const std::pair<Multihash, Multihash>& p) const noexcept;
};

// The Track form paged subtrees were walked under.
struct PagedTreeKey {
  ObjectKind object_kind;
  TrackKind track_kind;
  Multihash timeline;
  friend bool operator==(const PagedTreeKey&, const PagedTreeKey&) = default;
};
struct PagedTreeKeyHash {
  size_t operator()(const PagedTreeKey& k) const noexcept;
};
struct SubtreeTotals {
  uint64_t pages = 0;
  uint64_t items = 0;
  // A leaf has height 1.
  uint32_t height = 1;
};

// A Track walked completely: the resolved entry and the role it was bound
// with.
struct WalkedTrack {
  ResolvedTrackEntry entry;
  std::string role;
};

struct MarkState {
  // Parts of the reachable set that could not be established, in order.
  std::vector<std::string> closure_gaps;
  // Track address -> the resolved entries it was walked completely under.
  std::unordered_map<Multihash, std::vector<WalkedTrack>, AddressHash> walked_tracks;
  // Modality text -> Track form -> subtree root page -> totals of the
  // complete subtree.
  using PagedSubtrees = std::unordered_map<Multihash, SubtreeTotals, AddressHash>;
  std::unordered_map<std::string, std::unordered_map<PagedTreeKey, PagedSubtrees, PagedTreeKeyHash>> paged_subtrees;
  // SpatialBucket store path -> declared byte_size.
  std::unordered_map<std::string, uint64_t> bucket_sizes;
  // Modality text -> (Timeline, VideoItem address) -> duration.
  std::unordered_map<std::string, std::unordered_map<std::pair<Multihash, Multihash>, uint64_t, AddressPairHash>>
      completed_video_items;

  // Listed Refs and federation refs that were gone when read: deleted since
  // the listing, so no roots.
  uint64_t vanished_refs = 0;

  void add_gap(std::string text) { closure_gaps.push_back(std::move(text)); }
};

// The sweep's counters, all 0 when it starts.
struct SweepCounters {
  uint64_t listed = 0;
  uint64_t live = 0;
  uint64_t skipped_refs = 0;
  uint64_t skipped_non_hash = 0;
  uint64_t skipped_other_shard = 0;
  uint64_t head_candidates = 0;
  uint64_t head_unknown = 0;
  uint64_t skipped_recent = 0;
  uint64_t deletable = 0;
  uint64_t deleted = 0;
  uint64_t delete_errors = 0;
  // Temporary files left by interrupted writes: those modified at or before
  // the cut-off (deleted, or only counted in a dry run), those deleted, and
  // those kept as younger (a writer may be filling them).
  uint64_t temp_old = 0;
  uint64_t temp_deleted = 0;
  uint64_t temp_recent = 0;
  // How the sweep listing was paged; none before its first accepted page.
  enum class ListingMode { Whole, Keyset };
  std::optional<ListingMode> listing_mode;

  // "none", "whole" or "keyset".
  std::string_view listing_mode_text() const;
};

// What every mark function receives: the run's store, its reachable set and
// its MarkState.
struct Walk {
  const ConnectorHandle& connector;
  MultihashSet& reachable;
  MarkState& state;

  // Marks `address`; true when it was marked before.
  bool mark(const Multihash& address) const { return reachable.insert(address); }
  void gap(std::string text) const { state.add_gap(std::move(text)); }
  size_t gap_count() const { return state.closure_gaps.size(); }
  // The body of a Ref or snapshot tag: named objects, not content-addressed,
  // read whole as stored.
  Result<GetResult, ConnectorError> read_named(std::string_view key) const { return connector->get(key, std::nullopt); }
  // The whole object at `path`, which must hash to `address`, through the
  // verified reader; no read budget is charged, as the collector reads every
  // object it marks.
  Result<VerifiedBytes, ObjectReadError> read(std::string_view path, const Multihash& address) const;
  // read(), where a store failure ends the run with the store's error and
  // other bytes with `mismatch`.
  Result<VerifiedBytes, GcError> get_checked(std::string_view path, const Multihash& address,
                                             std::string_view mismatch) const;
  // read() of an object a Track reaches (a Track, index page or VideoItem),
  // where a store failure ends the run with the store's error and other
  // bytes with the Address error the Track decoders give them.
  Result<VerifiedBytes, GcError> read_track_object(std::string_view path, const Multihash& address) const;
};

}  // namespace gc
}  // namespace kelvora
