#include "protocol/lineage/backfill.h"

#include <string>

#include "core/cbor.h"
#include "protocol/cbor_record.h"

namespace kelvora {

void DecidedOutcome::fmt_debug(Formatter& f) const {
  f.debug_struct("DecidedOutcome")
      .field("ordinal", ordinal)
      .field_with("outcome",
                  [this](Formatter& g) {
                    if (outcome) {
                      g.debug_tuple("Value").field(outcome->view()).finish();
                    } else {
                      g.write("Absent");
                    }
                  })
      .finish();
}

namespace backfill {
namespace {

BackfillClaimError malformed(std::string detail) {
  return BackfillClaimError::malformed_decided_set(std::move(detail));
}

}  // namespace

Result<void, BackfillClaimError> check_ranges(std::span<const DecidedRange> ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    const DecidedRange& r = ranges[i];
    if (r.start >= r.end) return std::unexpected(BackfillClaimError::empty_range(r.start, r.end));
    if (i == 0) continue;
    const DecidedRange& p = ranges[i - 1];
    if (r.start < p.start) {
      return std::unexpected(
          BackfillClaimError::non_canonical_ranges(i, "ranges must be strictly increasing by start"));
    }
    if (r.start < p.end) return std::unexpected(BackfillClaimError::non_canonical_ranges(i, "ranges must not overlap"));
    if (r.start == p.end) {
      return std::unexpected(BackfillClaimError::non_canonical_ranges(i, "adjacent ranges must be coalesced"));
    }
  }
  return {};
}

Result<std::vector<uint8_t>, BackfillClaimError> encode_decided_set(std::span<const DecidedRange> ranges) {
  KV_TRY(check_ranges(ranges));
  CborValue::Array items;
  items.reserve(ranges.size());
  for (const DecidedRange& r : ranges) {
    items.push_back(CborValue::array({CborValue::integer(r.start), CborValue::integer(r.end)}));
  }
  CborValue::Map map;
  map.emplace_back(CborValue::text("v"), CborValue::integer(kDecidedSetVersion));
  map.emplace_back(CborValue::text("ranges"), CborValue::array(std::move(items)));
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(map)));
  if (!bytes) return std::unexpected(malformed(bytes.error().display()));
  return std::move(*bytes);
}

Result<std::vector<DecidedRange>, BackfillClaimError> decode_decided_set(ByteView bytes) {
  auto root = cbor::from_canonical_slice(bytes);
  if (!root) return std::unexpected(malformed(root.error().display()));
  const CborValue::Map* map = root->as_map();
  if (map == nullptr) return std::unexpected(malformed("top level is not a map"));

  std::optional<uint64_t> version;
  const CborValue::Array* items = nullptr;
  // Text keys, each once, none unknown.
  static constexpr cbor::RecordRules<BackfillClaimError> kRecord{
      .non_string_key = [] { return malformed("non-text map key"); },
      .unknown =
          [](const std::string& key) {
            return malformed("decided-set object is CLOSED and carries no key `" + key + "`");
          },
      .duplicate = [](const std::string& key) { return malformed("duplicate key `" + key + "`"); },
      .missing = [](const std::string& key) { return malformed("missing required key `" + key + "`"); },
  };
  const auto take_version = [](const CborValue& value) -> Result<uint64_t, BackfillClaimError> {
    const auto v = value.as_u64();
    if (!v) return std::unexpected(malformed("`v` is not an unsigned integer"));
    return *v;
  };
  const auto take_ranges = [](const CborValue& value) -> Result<const CborValue::Array*, BackfillClaimError> {
    if (!value.is_array()) return std::unexpected(malformed("`ranges` is not an array"));
    return value.as_array();
  };
  auto rec = cbor::record(kRecord, cbor::field("v", version, take_version), cbor::field("ranges", items, take_ranges));
  KV_TRY(rec.read(*map));
  KV_TRY(rec.require("v"));
  if (*version != kDecidedSetVersion) {
    return std::unexpected(malformed("unknown decided-set version " + std::to_string(*version) +
                                     "; this revision defines only " + std::to_string(kDecidedSetVersion)));
  }
  KV_TRY(rec.require("ranges"));

  // The tree is already in memory, so its element count is bounded by the
  // bytes it was decoded from.
  std::vector<DecidedRange> ranges;
  ranges.reserve(items->size());
  for (const CborValue& item : *items) {
    const CborValue::Array* pair = item.as_array();
    if (pair == nullptr) return std::unexpected(malformed("a range is not an array"));
    if (pair->size() != 2) {
      return std::unexpected(
          malformed("a range has " + std::to_string(pair->size()) + " elements; exactly two are required"));
    }
    const std::optional<uint64_t> start = (*pair)[0].as_u64();
    if (!start) return std::unexpected(malformed("range start is not an unsigned integer"));
    const std::optional<uint64_t> end = (*pair)[1].as_u64();
    if (!end) return std::unexpected(malformed("range end is not an unsigned integer"));
    ranges.push_back({*start, *end});
  }
  KV_TRY(check_ranges(ranges));
  return ranges;
}

Result<void, BackfillClaimError> check_coverage(BackfillState state, std::span<const DecidedRange> ranges,
                                                uint64_t basis_count) {
  KV_TRY(check_ranges(ranges));
  if (!ranges.empty() && ranges.back().end > basis_count) {
    return std::unexpected(BackfillClaimError::range_beyond_basis(ranges.back().end, basis_count));
  }
  // Canonical ranges are disjoint and increasing, so the count is at most
  // the last end: the sum cannot overflow.
  uint64_t decided = 0;
  for (const DecidedRange& r : ranges) decided += r.end - r.start;

  const char* reason = nullptr;
  if (basis_count == 0) {
    if (state != BackfillState::Complete) reason = "an empty basis is `complete` and nothing else";
  } else {
    switch (state) {
      case BackfillState::NotStarted:
        if (decided != 0) reason = "`not-started` requires an empty decided set";
        break;
      case BackfillState::Partial:
        if (decided == 0) {
          reason = "an empty decided set is `not-started`; `partial` has no empty form";
        } else if (decided == basis_count) {
          reason = "`partial` requires some basis Item to remain undecided";
        }
        break;
      case BackfillState::Complete:
        if (decided != basis_count) reason = "`complete` requires every basis Item to be decided";
        break;
    }
  }
  if (reason != nullptr) {
    return std::unexpected(
        BackfillClaimError::state_contradiction(std::string(backfill_state_text(state)), decided, basis_count, reason));
  }
  return {};
}

namespace {

// The refusal for one predecessor entry, given the first successor entry of
// its ordinal (null when there is none): the ordinal is missing, or its
// outcome changed (Value against Absent either way, or other bytes).
std::optional<BackfillClaimError> judge(const DecidedOutcome& before, const DecidedOutcome* after) {
  if (after == nullptr) return BackfillClaimError::decided_set_shrinks(before.ordinal);
  if (before.outcome == after->outcome) return std::nullopt;
  return BackfillClaimError::ordinal_flipped(before.ordinal, std::string(before.word()), std::string(after->word()));
}

// Each predecessor entry against the first successor entry of its ordinal,
// found by scanning from the start. For lists out of order only.
Result<void, BackfillClaimError> check_by_scanning(std::span<const DecidedOutcome> predecessor,
                                                   std::span<const DecidedOutcome> successor) {
  for (const DecidedOutcome& before : predecessor) {
    const DecidedOutcome* after = nullptr;
    for (const DecidedOutcome& s : successor) {
      if (s.ordinal == before.ordinal) {
        after = &s;
        break;
      }
    }
    if (auto refusal = judge(before, after)) return std::unexpected(std::move(*refusal));
  }
  return {};
}

bool strictly_increasing(std::span<const DecidedOutcome> outcomes) {
  for (size_t i = 1; i < outcomes.size(); ++i) {
    if (outcomes[i].ordinal <= outcomes[i - 1].ordinal) return false;
  }
  return true;
}

}  // namespace

Result<void, BackfillClaimError> check_succession(const BindingRef& predecessor_target,
                                                  const BindingRef& successor_target,
                                                  const BindingRef& predecessor_basis,
                                                  const BindingRef& successor_basis,
                                                  std::span<const DecidedOutcome> pred,
                                                  std::span<const DecidedOutcome> succ) {
  if (predecessor_basis != successor_basis) return std::unexpected(BackfillClaimError::basis_changed());
  if (predecessor_target.timeline != successor_target.timeline || predecessor_target.field != successor_target.field ||
      predecessor_target.modality != successor_target.modality) {
    return std::unexpected(BackfillClaimError::target_changed());
  }

  // One cursor into the successor's list, moved forward only, past entries
  // below the current predecessor ordinal. While the predecessor's ordinals
  // do not decrease, every entry before the cursor is below the current one,
  // so the cursor stops on the first entry of that ordinal if there is one;
  // when it stops past it, the ordinal is missing provided the rest of the
  // list is in order. Lists out of order hand their remaining entries to the
  // scan from the start, so every input gets the scan's answer.
  size_t j = 0;
  for (size_t i = 0; i < pred.size(); ++i) {
    const DecidedOutcome& before = pred[i];
    if (i > 0 && before.ordinal < pred[i - 1].ordinal) return check_by_scanning(pred.subspan(i), succ);
    while (j < succ.size() && succ[j].ordinal < before.ordinal) ++j;
    const DecidedOutcome* after = nullptr;
    if (j < succ.size() && succ[j].ordinal == before.ordinal) {
      if (before.outcome == succ[j].outcome) [[likely]] continue;
      after = &succ[j];
    } else if (j < succ.size() && !strictly_increasing(succ.subspan(j))) {
      return check_by_scanning(pred.subspan(i), succ);
    }
    if (auto refusal = judge(before, after)) return std::unexpected(std::move(*refusal));
  }
  return {};
}

}  // namespace backfill
}  // namespace kelvora
