// Backfill decided sets and claim checks: the DecidedSet object (encoding,
// decoding, canonical ranges, address and store key), the agreement of a
// claim's state with its decided set, and the succession check between a
// claim and the claim that carries it on. Every refusal is a
// BackfillClaimError (protocol/lineage.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {

// The half-open basis ordinal interval start <= ordinal < end; valid only
// with start < end.
struct DecidedRange {
  uint64_t start = 0;
  uint64_t end = 0;

  KELVORA_DEBUG_STRUCT(DecidedRange, start, end);
};

// What the target holds at one decided basis ordinal: a record with these
// bytes (Value, possibly empty), or nothing (Absent).
struct DecidedOutcome {
  uint64_t ordinal = 0;
  // The record's bytes for Value; none for Absent.
  std::optional<Bytes> outcome;

  static DecidedOutcome value(uint64_t ordinal, Bytes bytes) { return {ordinal, std::move(bytes)}; }
  static DecidedOutcome absent(uint64_t ordinal) { return {ordinal, std::nullopt}; }

  bool is_absent() const { return !outcome.has_value(); }
  // "Value" or "Absent".
  std::string_view word() const { return outcome ? "Value" : "Absent"; }

  // DecidedOutcome { ordinal: 4, outcome: Value([1, 2]) } / ... Absent }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const DecidedOutcome&, const DecidedOutcome&) = default;
};

namespace backfill {

// The only version written and read.
inline constexpr uint64_t kDecidedSetVersion = 1;

// Canonical when every range has start < end and each range starts strictly
// after the previous one ends. Otherwise EmptyRange for the first empty or
// inverted range met, or NonCanonicalRanges at the index of the later of two
// ranges out of order, overlapping or touching; a range's own emptiness is
// tested before its order.
Result<void, BackfillClaimError> check_ranges(std::span<const DecidedRange> ranges);

// The canonical bytes of the DecidedSet object {"v": 1, "ranges": [[start,
// end], ...]}, ranges in the given order. Ranges that are not canonical are
// refused with check_ranges' error, so no object every reader would refuse is
// ever produced; an encoder failure is MalformedDecidedSet with the encoder's
// message.
Result<std::vector<uint8_t>, BackfillClaimError> encode_decided_set(std::span<const DecidedRange> ranges);

// The ranges of a DecidedSet object whose bytes have already been checked
// against its address. Structural refusals are MalformedDecidedSet; ranges
// that are not canonical fail with check_ranges' error.
Result<std::vector<DecidedRange>, BackfillClaimError> decode_decided_set(ByteView bytes);

// The object's address: the Multihash of its bytes.
inline Multihash decided_set_address(ByteView bytes) { return Multihash::hash_bytes(bytes); }
// Its store key, "backfill-decided-set/" followed by the address's base32 text.
inline ObjectKey decided_set_key(const Multihash& address) { return ObjectKey::backfill_decided_set(address); }

// Whether a claim's state agrees with its decided ranges over a basis of
// `basis_count` Items. The ranges are first held to check_ranges (their
// error is returned as is), so the decided count never exceeds the last
// range's end. Then RangeBeyondBasis when the last range ends beyond the
// basis, and StateContradiction (state word, decided count, basis count,
// reason) when the state disagrees with the decided count: an empty basis is
// "complete" with nothing decided; "not-started" decides nothing; "partial"
// decides some but not all; "complete" decides all.
Result<void, BackfillClaimError> check_coverage(BackfillState state, std::span<const DecidedRange> ranges,
                                                uint64_t basis_count);

// Whether a successor claim may follow its predecessor: the same basis
// binding (all four members), the same target timeline, field and modality
// (the target's address may change), and every ordinal the predecessor
// decided still decided with the same outcome. Refusals, first failing step
// first: BasisChanged, TargetChanged, then for the first predecessor entry
// (in list order) that fails, DecidedSetShrinks when the successor lacks its
// ordinal and OrdinalFlipped (ordinal, word before, word after) when the
// outcome changed.
//
// Both lists are expected strictly increasing by ordinal; they are then
// walked together once. On lists that break that order the result is still
// that of matching each predecessor entry with the first successor entry of
// its ordinal, found by scanning.
//
// Allocates nothing unless it refuses.
Result<void, BackfillClaimError> check_succession(const BindingRef& predecessor_target,
                                                  const BindingRef& successor_target,
                                                  const BindingRef& predecessor_basis,
                                                  const BindingRef& successor_basis,
                                                  std::span<const DecidedOutcome> predecessor_outcomes,
                                                  std::span<const DecidedOutcome> successor_outcomes);

}  // namespace backfill
}  // namespace kelvora
