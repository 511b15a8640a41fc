/*
 * Reads the Tracks that backfill claims refer to and checks the claims against them. A claim's
 * basis Track supplies anchors, whose positions in ascending order are the ordinals that the
 * decided ranges speak of; its target Track supplies the records found at those anchors. Joining
 * the two gives one outcome, a value or an absence, for each decided ordinal. For a parent and
 * child Manifest, the outcomes of both sides are computed this way and then compared for
 * succession. No state is kept between calls: objects are fetched through the Connector, and the
 * first failure ends the work.
 */
#include "dataset/backfill.h"

#include <algorithm>
#include <map>
#include <string>

#include "connector/object_read.h"
#include "connector/verified_range.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/id_list.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/text_cat.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/track.h"
#include "protocol/track/verified_decode.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora::backfill {
namespace {

// First argument of the not-yet-implemented errors for Track shapes that are not read here.
constexpr std::string_view kPlan = "backfill";

DatasetError claim_error(const BackfillClaimError& e, std::string_view prefix) {
  return DatasetError::protocol(text::cat(prefix), e);
}

// A failed verified range read: Connector for the store's own failure,
// Protocol for bytes that do not prove against the address.
DatasetError range_read_error(const VerifiedReadError& e) {
  return dataset::connector_or_protocol_context("verified backfill FragmentPack range", e);
}

// Appends one item per entry, in entry order. A payload comes from a range of a pack, from an item
// manifest that is reassembled, or from an object of its own; a pack offset takes precedence over
// the manifest flag.
Result<void, DatasetError> read_fragments(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                                          const std::vector<FragmentEntry>& entries, std::vector<ClaimItem>& out) {
  for (const FragmentEntry& e : entries) {
    const std::string path = ObjectKey::fragment(timeline, tag, 0, e.fragment_address).to_path();
    Bytes bytes;
    if (e.pack_offset) {
      uint64_t end = 0;
      // Offset and size come from the Track, so their sum is checked before it serves as the
      // range's exclusive end: offset 100 and size 20 read [100, 120).
      if (__builtin_add_overflow(uint64_t{*e.pack_offset}, e.byte_size, &end)) {
        return std::unexpected(DatasetError::protocol("backfill FragmentPack range overflowed"));
      }
      // An empty payload is packed as an empty range: nothing to read.
      if (e.byte_size != 0) {
        auto got =
            verified_range::get_verified_range(connector, path, e.fragment_address, ByteRange{*e.pack_offset, end});
        if (!got) return std::unexpected(range_read_error(got.error()));
        bytes = std::move(*got);
      }
    } else if (e.is_manifest) {
      bytes = KV_TRY(item_manifest::fetch_and_reassemble(connector, timeline, tag, e.fragment_address));
    } else {
      bytes = KV_TRY(fetch::get_verified_object(connector, path, e.fragment_address, "backfill Fragment"));
    }
    // Verification ties the bytes to an address, not to the size the entry declares, so that is
    // compared separately for all three sources. A packed empty payload passes, as `bytes` was
    // left empty.
    if (bytes.size() != e.byte_size) {
      return std::unexpected(DatasetError::protocol(text::cat("backfill Fragment at ", e.t_start, " declares ",
                                                              e.byte_size, " bytes but resolves to ", bytes.size())));
    }
    out.push_back(ClaimItem{e.t_start, std::move(bytes)});
  }
  return {};
}

// Each bucket holds its own records, so the items come out bucket by bucket and not in overall
// anchor order. Callers that need order must sort.
Result<void, DatasetError> read_spatial_buckets(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                                                const std::vector<SpatialBucketEntry>& entries,
                                                std::vector<ClaimItem>& out) {
  for (const SpatialBucketEntry& e : entries) {
    const std::string path = ObjectKey::spatial_bucket(timeline, tag, e.spatial_key, e.bucket_address).to_path();
    const Bytes bytes = KV_TRY(fetch::get_verified_object(connector, path, e.bucket_address, "backfill SpatialBucket"));
    auto bucket = SpatialBucket::decode(bytes);
    if (!bucket) {
      return std::unexpected(DatasetError::protocol("decode claim bucket: ", bucket.error()));
    }
    for (BucketRecord& r : bucket->records) out.push_back(ClaimItem{r.time_anchor, std::move(r.payload)});
  }
  return {};
}

// A bucket lists only anchors. The value they share stands in the Track entry, so each anchor is
// paired with `e.value`.
Result<void, DatasetError> read_scalar_buckets(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                                               const std::vector<ScalarBucketEntry>& entries,
                                               std::vector<ClaimItem>& out) {
  for (const ScalarBucketEntry& e : entries) {
    const std::string path = ObjectKey::bucket(timeline, tag, e.bucket_address).to_path();
    // For a packed bucket this is the whole pack, verified against its address before the slice is
    // cut out.
    Bytes bytes = KV_TRY(fetch::get_verified_object(connector, path, e.bucket_address, "backfill ScalarBucket"));
    if (e.pack_offset) {
      // The size is optional in an entry, but without it a slice of a pack has no end.
      if (!e.byte_size) return std::unexpected(DatasetError::protocol("packed backfill ScalarBucket has no byte_size"));
      const uint64_t start = *e.pack_offset;
      const uint64_t end = start + *e.byte_size;  // two 32-bit values: no overflow
      // Testing the end is enough, since start cannot exceed it. Start 40 with size 16 gives end
      // 56, which a pack of 50 bytes refuses.
      if (end > bytes.size()) {
        return std::unexpected(DatasetError::protocol(
            text::cat("backfill ScalarBucketPack slice [", start, "..", end, "] exceeds ", bytes.size(), " bytes")));
      }
      bytes = bytes.slice(start, end);
    }
    for (uint64_t anchor : id_list::decode(bytes.view())) out.push_back(ClaimItem{anchor, e.value});
  }
  return {};
}

}  // namespace

// Fetches the set by its address and hands the bytes to the overload that decodes them. Failures
// of the store, the hash check and the decoding are all reported as Protocol errors, told apart by
// their text.
Result<std::vector<DecidedRange>, DatasetError> decode_decided_set(Connector& connector, const Multihash& address) {
  auto got = object_read::get(connector, ObjectKey::backfill_decided_set(address).to_path(), address,
                              ReadPolicy{"decided set"});
  if (!got) {
    // A non-null connector error means the fetch itself failed; otherwise the failure is reported
    // as a content-hash mismatch.
    if (const ConnectorError* e = got.error().connector()) {
      return std::unexpected(DatasetError::protocol(text::cat("fetch decided set ", address.to_base32(), ": "), *e));
    }
    return std::unexpected(
        DatasetError::protocol(text::cat("decided set ", address.to_base32(), " failed content-hash verification")));
  }
  auto ranges = decode_decided_set(got->view());
  if (!ranges) return std::unexpected(claim_error(ranges.error(), "decode decided set: "));
  return std::move(*ranges);
}

// Searches the active entries first and then the lineage, so a claim may still refer to a binding
// that is no longer active. The result points into `container`, which must outlive it.
Result<const TrackEntry*, DatasetError> find_claim_binding(const LineageContainer& container, const BindingRef& ref) {
  for (const auto* list : {&container.active, &container.lineage}) {
    for (const TrackEntry& e : *list) {
      if (e.same_binding(ref)) return &e;
    }
  }
  return std::unexpected(DatasetError::protocol("claim binding is not reachable"));
}

// Returns the first entry with this field name, as a pointer into the storage behind `bindings`. A
// missing field is a Config error here, while an unreachable claim binding is a Protocol error.
Result<const TrackEntry*, DatasetError> field_binding(std::span<const TrackEntry> bindings, std::string_view field) {
  for (const TrackEntry& e : bindings) {
    if (e.field == field) return &e;
  }
  return std::unexpected(DatasetError::config(text::cat("field ", echo_quoted(field), " has no active binding")));
}

// Resolves the binding through the registry of `manifest`, fetches and decodes its Track, then
// reads the items in the way its entry type requires. Items keep the order of the Track's entries,
// and anchors may repeat; sorting and duplicate checks are left to check_coverage.
Result<std::vector<ClaimItem>, DatasetError> read_claim_items(const Manifest& manifest, const TrackEntry& binding,
                                                              Connector& connector) {
  auto tag = ModalityTag::parse(binding.modality);
  if (!tag) return std::unexpected(DatasetError::protocol("claim modality: ", tag.error()));
  auto resolved = ResolvedTrackEntry::from_entry(manifest.registry, binding, *tag);
  if (!resolved) {
    return std::unexpected(DatasetError::protocol("bind claim Track: ", resolved.error()));
  }
  // Refused before the Track is fetched, so an unsupported kind costs no read.
  if (resolved->object_kind == ObjectKind::VideoItem) {
    return std::unexpected(
        DatasetError::not_yet_implemented(std::string(kPlan), "VideoItem Tracks as a backfill basis or target"));
  }
  const VerifiedBytes bytes =
      KV_TRY(fetch::get_verified_object(connector, ObjectKey::track(binding.timeline, *tag, binding.address).to_path(),
                                        binding.address, "backfill Track"));
  auto track = track::decode(*resolved, bytes);
  if (!track) return std::unexpected(DatasetError::protocol("decode claim Track: ", track.error()));
  // Null when the index does not hold its entries directly; nothing below can then walk it.
  const TrackEntries* entries = track->object_index.get<TrackEntries>();
  if (entries == nullptr) {
    return std::unexpected(
        DatasetError::not_yet_implemented(std::string(kPlan), "paged Track indexes as a backfill basis or target"));
  }

  std::vector<ClaimItem> out;
  if (const auto* fragments = entries->get<std::vector<FragmentEntry>>()) {
    KV_TRY(read_fragments(connector, binding.timeline, *tag, *fragments, out));
  } else if (const auto* buckets = entries->get<std::vector<SpatialBucketEntry>>()) {
    KV_TRY(read_spatial_buckets(connector, binding.timeline, *tag, *buckets, out));
  } else if (const auto* scalars = entries->get<std::vector<ScalarBucketEntry>>()) {
    KV_TRY(read_scalar_buckets(connector, binding.timeline, *tag, *scalars, out));
  } else if (const auto* items = entries->get<std::vector<UnbucketedEntry>>()) {
    out.reserve(items->size());
    for (const UnbucketedEntry& e : *items) {
      // The item's hash stands in for its payload, which is not fetched. Later comparisons of such
      // items therefore compare hashes.
      out.push_back(ClaimItem{e.time_anchor, Bytes::copy_from(e.item_hash.as_bytes())});
    }
  } else if (entries->get<Multihash>() != nullptr) {
    return std::unexpected(
        DatasetError::config("a Constant Track has no Item anchors and cannot be a backfill binding"));
  } else {
    return std::unexpected(DatasetError::not_yet_implemented(
        std::string(kPlan), "TimeBatch or GraphPage Tracks as a backfill basis or target"));
  }
  return out;
}

// Joins basis anchors, decided ranges and target records. Basis anchors 30, 10, 20 sort to 10, 20,
// 30 with ordinals 0, 1, 2. If the ranges are [0, 2) and the target holds a record only at 10, the
// result is a value for ordinal 0 and an absence for 1; a record at 30 would be an error, as
// ordinal 2 is undecided.
Result<std::vector<DecidedOutcome>, DatasetError> check_coverage(const Manifest& manifest, const BackfillClaim& claim,
                                                                 std::span<const DecidedRange> ranges,
                                                                 Connector& connector) {
  const LineageContainer* container = manifest.tracks.as_lineage();
  if (container == nullptr) return std::unexpected(DatasetError::protocol("claim binding is not reachable"));
  const TrackEntry* basis = KV_TRY(find_claim_binding(*container, claim.basis));
  const TrackEntry* target = KV_TRY(find_claim_binding(*container, claim.target));

  std::vector<uint64_t> anchors;
  {
    // Only the anchors of the basis are needed, so the block releases its payloads before the
    // target is read.
    std::vector<ClaimItem> items = KV_TRY(read_claim_items(manifest, *basis, connector));
    anchors.reserve(items.size());
    for (const ClaimItem& i : items) anchors.push_back(i.anchor);
  }
  std::sort(anchors.begin(), anchors.end());
  // Equal anchors are adjacent only after the sort. A repeat would give one anchor two ordinals,
  // and the ranges could then decide it both ways.
  if (auto dup = std::adjacent_find(anchors.begin(), anchors.end()); dup != anchors.end()) {
    return std::unexpected(claim_error(BackfillClaimError::duplicate_basis_anchor(*dup), "backfill basis: "));
  }
  // Calls the overload that takes the claim's state and the anchor count. It runs before the
  // target is read, so a claim refused here costs no further fetches.
  if (auto ok = check_coverage(claim.state, ranges, anchors.size()); !ok) {
    return std::unexpected(claim_error(ok.error(), "backfill claim: "));
  }

  // A multimap keeps repeated records at one anchor, so that they can be compared below instead of
  // one silently winning.
  std::multimap<uint64_t, Bytes> records;
  for (ClaimItem& i : KV_TRY(read_claim_items(manifest, *target, connector))) {
    records.emplace(i.anchor, std::move(i.bytes));
  }
  std::vector<DecidedOutcome> out;
  // This index only moves forward, so the walk relies on ranges that ascend and do not overlap.
  size_t r = 0;  // the first range that may hold the current ordinal
  for (uint64_t ordinal = 0; ordinal < anchors.size(); ++ordinal) {
    while (r < ranges.size() && ranges[r].end <= ordinal) ++r;
    // Ranges that end at or before the ordinal have been skipped, so only the start is left to
    // test. With [0, 2) and [5, 6), ordinal 2 moves on to the second range and is undecided, since
    // 5 is above 2.
    const bool decided = r < ranges.size() && ranges[r].start <= ordinal;
    const auto [first, last] = records.equal_range(anchors[ordinal]);
    if (!decided) {
      // An undecided ordinal may not have a target record. Without one it adds nothing to the
      // result, which keeps it distinct from a decided absence.
      if (first != last) {
        return std::unexpected(claim_error(BackfillClaimError::undecided_target_record(ordinal), "backfill read: "));
      }
      continue;
    }
    if (first == last) {
      out.push_back(DecidedOutcome::absent(ordinal));
      continue;
    }
    // Repeated records are accepted when their bytes are identical. The sizes are compared first
    // because std::equal reads as many bytes from the second range as the first one holds.
    for (auto it = std::next(first); it != last; ++it) {
      if (!(it->second.view().size() == first->second.view().size() &&
            std::equal(it->second.begin(), it->second.end(), first->second.begin()))) {
        return std::unexpected(
            claim_error(BackfillClaimError::conflicting_target_records(anchors[ordinal]), "backfill read: "));
      }
    }
    out.push_back(DecidedOutcome::value(ordinal, first->second));
  }
  return out;
}

// The decided set is fetched by the address in the claim, while both bindings are looked up in
// `manifest`, so the claim must be paired with the Manifest that carries it.
Result<std::vector<DecidedOutcome>, DatasetError> claim_outcomes(const Manifest& manifest, const BackfillClaim& claim,
                                                                 Connector& connector) {
  const std::vector<DecidedRange> ranges = KV_TRY(decode_decided_set(connector, claim.decided_ref));
  return check_coverage(manifest, claim, ranges, connector);
}

// Each outcome list must belong to the claim on its own side, as claim_outcomes returns it;
// nothing is recomputed here.
Result<void, DatasetError> check_claim_succession(const BackfillClaim& before, const BackfillClaim& after,
                                                  std::span<const DecidedOutcome> before_outcomes,
                                                  std::span<const DecidedOutcome> after_outcomes) {
  auto ok = check_succession(before.target, after.target, before.basis, after.basis, before_outcomes, after_outcomes);
  if (!ok) return std::unexpected(DatasetError::protocol("backfill succession: ", ok.error()));
  return {};
}

// Requires that each parent claim whose target field the child still reaches is carried on and is
// a valid succession. `skip` is matched by address, so it must point at an element of the parent's
// own claim list; null exempts none. If either Manifest has no lineage container, the check
// succeeds at once.
Result<void, DatasetError> check_carried_claims(const Manifest& parent, const Multihash& parent_address,
                                                const Manifest& child, const BackfillClaim* skip,
                                                Connector& connector) {
  const LineageContainer* before_container = parent.tracks.as_lineage();
  const LineageContainer* container = child.tracks.as_lineage();
  if (before_container == nullptr || container == nullptr) return {};
  // Goes by field name alone, over active and lineage entries. A claim whose field is in neither
  // list may disappear from the child.
  auto reachable = [&](std::string_view field) {
    for (const auto* list : {&container->active, &container->lineage}) {
      for (const TrackEntry& e : *list) {
        if (e.field == field) return true;
      }
    }
    return false;
  };
  for (const BackfillClaim& before : before_container->backfill_claims) {
    if (&before == skip || !reachable(before.target.field)) continue;
    // The same logical target: Timeline, field and modality.
    const auto carried = std::ranges::find_if(container->backfill_claims, [&](const BackfillClaim& c) {
      return c.target.field == before.target.field && c.target.timeline == before.target.timeline &&
             c.target.modality == before.target.modality;
    });
    if (carried == container->backfill_claims.end()) {
      // Serves the message only. A child that fails to encode is hashed as empty bytes, so the
      // dropped claim is still what gets reported.
      const Multihash child_address = Multihash::hash_bytes(child.encode().value_or(std::vector<uint8_t>{}));
      return std::unexpected(DatasetError::protocol(
          text::cat("backfill continuity: child ", child_address.to_base32(), " drops the claim for reachable field `",
                    before.target.field, "` from parent ", parent_address.to_base32())));
    }
    // Each side is read through its own Manifest, whose registry and bindings may differ. Every
    // carried claim costs a full read of its decided set, basis and target on both sides.
    const std::vector<DecidedOutcome> was = KV_TRY(claim_outcomes(parent, before, connector));
    const std::vector<DecidedOutcome> is = KV_TRY(claim_outcomes(child, *carried, connector));
    KV_TRY(check_claim_succession(before, *carried, was, is));
  }
  return {};
}

}  // namespace kelvora::backfill
