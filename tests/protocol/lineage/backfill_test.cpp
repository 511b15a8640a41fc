/*
 * Pins the rules for recording which ordinals of a basis have been decided. The first group
 * encodes, decodes and addresses a set of ranges, and checks that encoder and decoder refuse the
 * same lists with the same error. The second holds a claimed state against the count those ranges
 * give. The third compares a predecessor with its successor, first by binding identity and then
 * outcome by outcome, and ends with a randomized comparison against a simple reference scan. Most
 * tests are tables in which an empty error means acceptance.
 */
#include "protocol/lineage/backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "support/test_bytes.h"

namespace kelvora {

// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in the
// namespace of the types they print and not in the test namespace below.
static void PrintTo(const BackfillClaimError& e, std::ostream* os) { *os << e.debug(); }
static void PrintTo(const DecidedRange& r, std::ostream* os) { *os << debug_string(r); }

namespace backfill_test {

using B = BackfillClaimError;
using Ranges = std::vector<DecidedRange>;
using Outcomes = std::vector<DecidedOutcome>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// The wide parameter lets the tables write values just outside uint64_t, such as -1 and 2^64,
// which the decoder has to refuse.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue L(CborValue::Array items) { return CborValue::array(std::move(items)); }
// Takes a list of pairs and not a std::map, because entry order and repeated keys are what several
// decoder cases are about.
CborValue M(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map map;
  for (auto& [k, v] : pairs) map.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(map));
}
// The tree written as it is: entries in the given order, repeats kept.
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, v).has_value());
  return out;
}

// ---------------------------------------------------------------------------
// The DecidedSet object

TEST(DecidedSet, TwoRangesEncodeToTheNineteenByteObject) {
  // Encoding and decoding are both checked against one fixed byte string, so a change made to both
  // sides alike still fails here.
  const Ranges ranges = {{0, 10}, {20, 30}};
  const std::vector<uint8_t> expected = test::from_hex("a2 61 76 01 66 72 61 6e 67 65 73 82 82 00 0a 82 14 18 1e");
  auto bytes = backfill::encode_decided_set(ranges);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(backfill::decode_decided_set(expected), ranges);

  // BLAKE3 of the 19 bytes, as b3sum prints it, behind the multihash tag.
  const Multihash address = backfill::decided_set_address(expected);
  // The address is a hash of the encoded bytes, with the tag as its first byte. Any change to the
  // encoding, however small, would move stored sets to other addresses.
  EXPECT_EQ(test::to_hex(address.raw()), "1e0a99fc40b95dc81dae398eaafae0b0e387993048e7bcafc1b1b9ac4c2b57aaba");
  EXPECT_EQ(backfill::decided_set_key(address).to_path(), "backfill-decided-set/" + address.to_base32());
}

TEST(DecidedSet, RoundTripsEmptyAndWideRanges) {
  EXPECT_EQ(backfill::encode_decided_set({}), test::from_hex("a2 61 76 01 66 72 61 6e 67 65 73 80"));
  // Bounds around every head width, up to the largest end.
  const std::vector<Ranges> cases = {
      {},
      {{0, kMax}},
      {{23, 24}, {255, 256}, {65535, 65536}, {0xffffffff, 0x100000000}, {kMax - 1, kMax}},
  };
  // CBOR stores integers up to 23 in the head byte and larger ones in 1, 2, 4 or 8 following
  // bytes. The pairs 23/24, 255/256, 65535/65536 and 2^32-1/2^32 sit on either side of each step.
  for (const Ranges& ranges : cases) {
    auto bytes = backfill::encode_decided_set(ranges);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(backfill::decode_decided_set(*bytes), ranges);
  }
}

// One row of a table shared by the range check and the encoder test, so both are held to the same
// verdicts. No error means the ranges are canonical.
struct RangeCase {
  Ranges ranges;
  std::optional<B> error;
};

const std::vector<RangeCase>& range_cases() {
  // Ranges include their start and exclude their end. {0,5},{5,10} leaves no gap and must be
  // written as one range, while {0,5},{6,10} leaves 5 out and is accepted. The index in an error
  // names the later range of the offending pair. An equal start counts as overlap; only a lower
  // start, as in {10,20},{0,5}, is an ordering error.
  static const std::vector<RangeCase> cases = {
      {{}, std::nullopt},
      {{{0, 1}}, std::nullopt},
      {{{0, 5}, {6, 10}, {20, kMax}}, std::nullopt},
      {{{0, 0}}, B::empty_range(0, 0)},
      {{{5, 3}}, B::empty_range(5, 3)},
      {{{0, 5}, {7, 3}}, B::empty_range(7, 3)},  // emptiness before order
      {{{0, 5}, {5, 10}}, B::non_canonical_ranges(1, "adjacent ranges must be coalesced")},
      {{{0, 5}, {3, 10}}, B::non_canonical_ranges(1, "ranges must not overlap")},
      {{{0, 5}, {0, 10}}, B::non_canonical_ranges(1, "ranges must not overlap")},
      {{{10, 20}, {0, 5}}, B::non_canonical_ranges(1, "ranges must be strictly increasing by start")},
      {{{0, 1}, {3, 4}, {4, 6}}, B::non_canonical_ranges(2, "adjacent ranges must be coalesced")},
  };
  return cases;
}

TEST(DecidedSet, CheckRangesRefusesEmptyAndDisorderedRanges) {
  // The trace names the ranges, since rows have no label of their own.
  for (const RangeCase& c : range_cases()) {
    SCOPED_TRACE(debug_string(c.ranges));
    auto checked = backfill::check_ranges(c.ranges);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
  EXPECT_EQ(backfill::check_ranges(Ranges{{0, 5}, {5, 10}}).error().display(),
            "ranges are not canonical at index 1: adjacent ranges must be coalesced");
}

// A non-canonical set would be stored and then refused by every reader;
// the encoder refuses it instead, with the same error a reader would give.
TEST(DecidedSet, EncoderRefusesWhatReadersWouldRefuse) {
  for (const RangeCase& c : range_cases()) {
    SCOPED_TRACE(debug_string(c.ranges));
    auto bytes = backfill::encode_decided_set(c.ranges);
    if (!c.error) {
      ASSERT_TRUE(bytes.has_value());
      // An accepted list must also come back unchanged, so the encoder may not reorder or merge
      // ranges quietly.
      EXPECT_EQ(backfill::decode_decided_set(*bytes), c.ranges);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), *c.error);
      // The reader's verdict on the same ranges written out anyway.
      CborValue::Array items;
      // Writes the object by hand, since the encoder has just refused these ranges. This is how
      // the decoder gets to see them and can be compared with the encoder's error.
      for (const DecidedRange& r : c.ranges) items.push_back(L({I(r.start), I(r.end)}));
      const std::vector<uint8_t> written = raw(M({{"v", I(1)}, {"ranges", L(std::move(items))}}));
      EXPECT_EQ(backfill::decode_decided_set(written).error(), *c.error);
    }
  }
}

TEST(DecidedSet, DecoderRefusalsInRuleOrder) {
  // Builds a new array on each call because the helpers take their arguments by value and move
  // them into the tree.
  const auto good = [] { return L({L({I(0), I(5)})}); };
  // Wraps range entries in an otherwise valid version 1 object, so that a refusal can only come
  // from the entries.
  const auto v1 = [](CborValue::Array ranges) { return raw(M({{"v", I(1)}, {"ranges", L(std::move(ranges))}})); };
  // The rows fix a precedence. Within an entry, a repeated key is refused before its value is
  // looked at, so a second v holding text is a duplicate and not a type error. Once the entries
  // have been read, a missing v comes first, then an unknown version, then missing ranges: an
  // object with only v=0 is refused for its version. The single ranges are read after that, each
  // for its length, then its start, then its end.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {raw(L({})), "top level is not a map"},
      {raw(M({{"v", I(1)}, {"v", T("x")}, {"ranges", good()}})), "duplicate key `v`"},
      {raw(M({{"v", I(-1)}, {"ranges", good()}})), "`v` is not an unsigned integer"},
      {raw(M({{"v", I(__int128{1} << 64)}, {"ranges", good()}})), "`v` is not an unsigned integer"},
      {raw(M({{"v", T("1")}})), "`v` is not an unsigned integer"},
      {raw(M({{"v", I(1)}, {"ranges", good()}, {"ranges", I(0)}})), "duplicate key `ranges`"},
      {raw(M({{"v", I(1)}, {"ranges", M({})}})), "`ranges` is not an array"},
      {raw(M({{"v", I(1)}, {"ranges", good()}, {"extra", I(0)}})),
       "decided-set object is CLOSED and carries no key `extra`"},
      // Entries are judged in stored order, not in canonical key order.
      {raw(M({{"x", I(0)}, {"v", T("a")}})), "decided-set object is CLOSED and carries no key `x`"},
      {raw(M({{"ranges", T("a")}, {"v", I(1)}})), "`ranges` is not an array"},
      {raw(M({})), "missing required key `v`"},
      {raw(M({{"ranges", good()}})), "missing required key `v`"},
      {raw(M({{"v", I(2)}, {"ranges", good()}})), "unknown decided-set version 2; this revision defines only 1"},
      {raw(M({{"v", I(0)}})), "unknown decided-set version 0; this revision defines only 1"},
      {raw(M({{"v", I(1)}})), "missing required key `ranges`"},
      {v1({I(5)}), "a range is not an array"},
      {v1({L({I(0), I(5)}), L({I(1), I(2), I(3)})}), "a range has 3 elements; exactly two are required"},
      {v1({L({})}), "a range has 0 elements; exactly two are required"},
      {v1({L({I(-1), I(5)})}), "range start is not an unsigned integer"},
      {v1({L({T("0"), I(-1)})}), "range start is not an unsigned integer"},
      {v1({L({I(0), I(__int128{1} << 64)})}), "range end is not an unsigned integer"},
      // Every range is read before the list is checked.
      {v1({L({I(5), I(3)}), L({I(1)})}), "a range has 1 elements; exactly two are required"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    auto decoded = backfill::decode_decided_set(bytes);
    ASSERT_FALSE(decoded.has_value());
    // The text is part of the error's equality, so changing a message in the decoder means
    // changing its row here.
    EXPECT_EQ(decoded.error(), B::malformed_decided_set(text));
  }
  // The object also lacks ranges, which again shows the version being judged first, and the
  // display text adds a fixed lead to the detail.
  EXPECT_EQ(backfill::decode_decided_set(raw(M({{"v", I(2)}}))).error().display(),
            "decided-set object is malformed: unknown decided-set version 2; this revision defines only 1");
}

TEST(DecidedSet, DecoderCarriesTheCodecsMessage) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      test::from_hex("a2 61 76 01 66 72 61 6e 67 65 73 82 82 00 0a 82 14"),  // truncated
      // An array that declares 2^64 - 1 elements in a 21-byte object.
      test::from_hex("a2 61 76 01 66 72 61 6e 67 65 73 9b ff ff ff ff ff ff ff ff"),
      raw(M({{"v", CborValue::floating(1.0)}})),
      raw(CborValue::map({{I(1), I(1)}})),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(test::to_hex(bytes));
    // The expected message is taken from the codec itself. Rewording it there does not break this
    // test, but a decoder that replaced it with text of its own would.
    auto codec = cbor::from_canonical_slice(bytes);
    ASSERT_FALSE(codec.has_value());
    EXPECT_EQ(backfill::decode_decided_set(bytes).error(), B::malformed_decided_set(codec.error().display()));
  }
}

// ---------------------------------------------------------------------------
// Claim state against the decided set

TEST(BackfillCoverage, StateMustAgreeWithDecidedCount) {
  using S = BackfillState;
  // Shared by the two rows in which a basis of zero Items meets a state other than complete.
  const char* empty_basis = "an empty basis is `complete` and nothing else";
  struct Case {
    S state;
    Ranges ranges;
    uint64_t basis;
    std::optional<B> error;
  };
  // The decided count is the sum of end minus start. {0,4},{5,10} gives 4 + 5 = 9, so with a basis
  // of 10 it is a valid partial set and a contradiction for complete. An end equal to the basis is
  // allowed, while 11 of 10 is refused before the state is considered. Canonical order is checked
  // before counting: adding {0,kMax} twice would overflow 64 bits.
  const std::vector<Case> cases = {
      {S::Complete, {}, 0, std::nullopt},
      {S::NotStarted, {}, 0, B::state_contradiction("not-started", 0, 0, empty_basis)},
      {S::Partial, {}, 0, B::state_contradiction("partial", 0, 0, empty_basis)},
      {S::Complete, {{0, 1}}, 0, B::range_beyond_basis(1, 0)},
      {S::NotStarted, {}, 10, std::nullopt},
      {S::NotStarted, {{3, 4}}, 10,
       B::state_contradiction("not-started", 1, 10, "`not-started` requires an empty decided set")},
      {S::Partial, {{0, 3}, {5, 10}}, 10, std::nullopt},
      {S::Partial, {}, 10,
       B::state_contradiction("partial", 0, 10, "an empty decided set is `not-started`; `partial` has no empty form")},
      {S::Partial, {{0, 4}, {5, 10}}, 10, std::nullopt},
      {S::Partial, {{0, 10}}, 10,
       B::state_contradiction("partial", 10, 10, "`partial` requires some basis Item to remain undecided")},
      {S::Complete, {{0, 10}}, 10, std::nullopt},
      {S::Complete, {{0, 4}, {5, 10}}, 10,
       B::state_contradiction("complete", 9, 10, "`complete` requires every basis Item to be decided")},
      {S::Complete, {}, 10,
       B::state_contradiction("complete", 0, 10, "`complete` requires every basis Item to be decided")},
      // The range bound comes before the state.
      {S::Partial, {{0, 2}, {4, 11}}, 10, B::range_beyond_basis(11, 10)},
      {S::NotStarted, {{0, 11}}, 10, B::range_beyond_basis(11, 10)},
      {S::Complete, {{0, kMax}}, kMax, std::nullopt},
      {S::Partial, {{1, kMax}}, kMax, std::nullopt},
      // Ranges that are not canonical are refused as such, never counted.
      {S::Complete, {{0, 5}, {3, 10}}, 10, B::non_canonical_ranges(1, "ranges must not overlap")},
      {S::Complete, {{0, kMax}, {0, kMax}}, kMax, B::non_canonical_ranges(1, "ranges must not overlap")},
      {S::Partial, {{4, 4}}, 10, B::empty_range(4, 4)},
  };
  for (const Case& c : cases) {
    // State, ranges and basis together identify a row, because the same ranges appear under
    // several states.
    SCOPED_TRACE(std::string(backfill_state_text(c.state)) + " " + debug_string(c.ranges) + " of " +
                 std::to_string(c.basis));
    auto checked = backfill::check_coverage(c.state, c.ranges, c.basis);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
  // The two numbers shown are the decided count and the basis size, in that order.
  EXPECT_EQ(backfill::check_coverage(S::Partial, Ranges{{0, 10}}, 10).error().display(),
            "state `partial` contradicts the decided set (10 of 10 decided): `partial` requires some basis Item to "
            "remain undecided");
}

// ---------------------------------------------------------------------------
// Succession

BindingRef binding(std::string field, std::string_view timeline, std::string modality, std::string_view address) {
  // Timeline and address are hashes of short seed strings, so equal seeds give equal identities.
  // Target and basis share the seed "tl" and thus one timeline.
  return BindingRef{std::move(field), Multihash::hash_bytes(as_bytes(timeline)), std::move(modality),
                    Multihash::hash_bytes(as_bytes(address))};
}
const BindingRef kTarget = binding("caption", "tl", "text.utf8", "caption-track-1");
const BindingRef kBasis = binding("image", "tl", "image.jpeg", "image-track");

DecidedOutcome V(uint64_t ordinal, std::string_view bytes) {
  // Copies the bytes, so the view passed in need not outlive the outcome.
  return DecidedOutcome::value(ordinal, Bytes::copy_from(bytes));
}
DecidedOutcome A(uint64_t ordinal) { return DecidedOutcome::absent(ordinal); }

Result<void, B> succession(const Outcomes& before, const Outcomes& after, const BindingRef& target = kTarget,
                           const BindingRef& basis = kBasis) {
  // The predecessor is fixed to kTarget and kBasis; the target and basis parameters describe the
  // successor. With the defaults both identities match, and only the outcomes can cause a refusal.
  return backfill::check_succession(kTarget, target, kBasis, basis, before, after);
}

TEST(BackfillSuccession, BasisAndTargetIdentity) {
  // Works on a copy of the binding, so the shared constants stay as they are from row to row.
  auto with = [](BindingRef b, auto change) {
    change(b);
    return b;
  };
  const Multihash other = Multihash::hash_bytes(as_bytes("other"));
  const Outcomes before = {V(0, "a")};
  // Turns the value at ordinal 0 into an absence, which would be a flip on its own. Rows that pair
  // it with a changed binding show that identity is settled before outcomes are compared.
  const Outcomes conflicting = {A(0)};
  struct Case {
    std::string name;
    BindingRef target;
    BindingRef basis;
    Outcomes after;
    std::optional<B> error;
  };
  // The target may move to another address but must keep its field, modality and timeline, while
  // the basis must keep all four. When both have changed, the basis is reported.
  const std::vector<Case> cases = {
      {"unchanged", kTarget, kBasis, before, std::nullopt},
      {"target on another Track", with(kTarget, [&](auto& b) { b.address = other; }), kBasis, before, std::nullopt},
      {"target modality", with(kTarget, [](auto& b) { b.modality = "text.utf16"; }), kBasis, before,
       B::target_changed()},
      {"target field case", with(kTarget, [](auto& b) { b.field = "Caption"; }), kBasis, before, B::target_changed()},
      {"target timeline", with(kTarget, [&](auto& b) { b.timeline = other; }), kBasis, before, B::target_changed()},
      {"target changed, outcomes conflict", with(kTarget, [&](auto& b) { b.timeline = other; }), kBasis, conflicting,
       B::target_changed()},
      {"basis address", kTarget, with(kBasis, [&](auto& b) { b.address = other; }), before, B::basis_changed()},
      {"basis field", kTarget, with(kBasis, [](auto& b) { b.field = "image2"; }), before, B::basis_changed()},
      {"basis modality", kTarget, with(kBasis, [](auto& b) { b.modality = "image.png"; }), before,
       B::basis_changed()},
      {"basis timeline", kTarget, with(kBasis, [&](auto& b) { b.timeline = other; }), before, B::basis_changed()},
      {"both changed", with(kTarget, [](auto& b) { b.field = "x"; }), with(kBasis, [](auto& b) { b.field = "y"; }),
       before, B::basis_changed()},
      {"basis changed, outcomes conflict", kTarget, with(kBasis, [&](auto& b) { b.address = other; }), conflicting,
       B::basis_changed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = succession(before, c.after, c.target, c.basis);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

TEST(BackfillSuccession, DecidedOutcomesMayGrowButNotChange) {
  struct Case {
    std::string name;
    Outcomes before;
    Outcomes after;
    std::optional<B> error;
  };
  // Growth may happen anywhere: {5} may become {0,5,9}. An absence is not an empty value, so
  // swapping one for the other is a flip in either direction, and differing bytes give a flip
  // reported as Value to Value. Predecessor order decides which failure is reported: with 1
  // flipped and 2 gone, the flip at 1 wins.
  const std::vector<Case> cases = {
      {"equal", {V(0, "a"), A(1), V(2, "")}, {V(0, "a"), A(1), V(2, "")}, std::nullopt},
      {"empty predecessor", {}, {V(0, "a"), A(7)}, std::nullopt},
      {"both empty", {}, {}, std::nullopt},
      {"grew", {V(0, "a"), A(3)}, {V(0, "a"), V(1, "b"), A(3)}, std::nullopt},
      {"grew at both ends", {A(5)}, {A(0), A(5), A(9)}, std::nullopt},
      {"two empty values", {V(4, "")}, {V(4, "")}, std::nullopt},
      {"ordinal missing", {V(5, "a")}, {V(4, "a"), V(6, "a")}, B::decided_set_shrinks(5)},
      {"empty successor", {A(2), A(5)}, {}, B::decided_set_shrinks(2)},
      {"successor ends early", {A(0), A(1), A(2)}, {A(0), A(1)}, B::decided_set_shrinks(2)},
      {"value became absent", {V(4, "a")}, {A(4)}, B::ordinal_flipped(4, "Value", "Absent")},
      {"absent became value", {A(4)}, {V(4, "a")}, B::ordinal_flipped(4, "Absent", "Value")},
      {"empty value became absent", {V(4, "")}, {A(4)}, B::ordinal_flipped(4, "Value", "Absent")},
      {"absent became empty value", {A(4)}, {V(4, "")}, B::ordinal_flipped(4, "Absent", "Value")},
      {"other bytes", {V(4, "ab")}, {V(4, "ac")}, B::ordinal_flipped(4, "Value", "Value")},
      {"prefix", {V(4, "ab")}, {V(4, "abc")}, B::ordinal_flipped(4, "Value", "Value")},
      {"prefix the other way", {V(4, "abc")}, {V(4, "ab")}, B::ordinal_flipped(4, "Value", "Value")},
      {"first failure decides: flip", {V(1, "a"), A(2)}, {A(1)}, B::ordinal_flipped(1, "Value", "Absent")},
      {"first failure decides: shrink", {A(1), V(2, "a")}, {A(2)}, B::decided_set_shrinks(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = succession(c.before, c.after);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
  EXPECT_EQ(succession({V(4, "a")}, {A(4)}).error().display(), "succession flips ordinal 4: Value became Absent");
  // Uses the largest ordinal so that the message is shown to print it unsigned and in full.
  EXPECT_EQ(succession({A(kMax)}, {}).error().display(),
            "succession shrinks the decided set: ordinal 18446744073709551615 was decided and is not");
}

// Each predecessor entry matched with the first successor entry of its
// ordinal by scanning from the start: the reference for every input, in
// order or not.
Result<void, B> first_match_scan(const Outcomes& before, const Outcomes& after) {
  for (const DecidedOutcome& p : before) {
    // Scans from the start for every predecessor entry, which is slow but needs no sorted input.
    // With repeated ordinals the first match decides, and the tested function has to agree on that
    // too.
    auto it = std::find_if(after.begin(), after.end(), [&](const DecidedOutcome& s) { return s.ordinal == p.ordinal; });
    if (it == after.end()) return std::unexpected(B::decided_set_shrinks(p.ordinal));
    // Compares the whole optional, so one test catches both a change between value and absence and
    // a change of bytes.
    if (p.outcome != it->outcome) {
      return std::unexpected(B::ordinal_flipped(p.ordinal, std::string(p.word()), std::string(it->word())));
    }
  }
  return {};
}

TEST(BackfillSuccession, AgreesWithFirstMatchScanOnOrderedAndDisorderedLists) {
  // A fixed seed makes every run draw the same lists, so a failing round can be repeated.
  std::mt19937_64 rng(20240611);
  // Gives 0 to n - 1 and must not be called with 0, which is why the lambdas below test for an
  // empty list before picking an index.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Outcomes over a small alphabet so that flips and equal values both occur.
  auto outcome = [&](uint64_t ordinal) {
    switch (pick(4)) {
      case 0: return A(ordinal);
      case 1: return V(ordinal, "");
      case 2: return V(ordinal, "x");
      default: return V(ordinal, "xy");
    }
  };
  // A strictly increasing list, or (when `disorder`) one with repeats and
  // entries out of order.
  auto list = [&](bool disorder) {
    Outcomes out;
    const uint64_t n = pick(12);
    uint64_t ordinal = pick(3);
    for (uint64_t i = 0; i < n; ++i) {
      out.push_back(outcome(ordinal));
      // Steps by 1 or 2, so ordinals never repeat but gaps occur, for example 0, 1, 3. The gaps
      // leave room for a successor to add entries.
      ordinal += 1 + pick(2);
    }
    if (disorder && !out.empty()) {
      if (pick(2) == 0) {
        const DecidedOutcome repeat = out[pick(out.size())];
        out.push_back(repeat);
      }
      // Both picks may hit the same index, so a list asked to be disordered can still come out in
      // order.
      std::swap(out[pick(out.size())], out[pick(out.size())]);
    }
    return out;
  };
  // A successor that keeps, changes or drops each predecessor entry, and
  // adds entries of its own.
  auto successor_of = [&](const Outcomes& before, bool disorder) {
    Outcomes out;
    for (const DecidedOutcome& p : before) {
      const uint64_t roll = pick(10);
      if (roll == 0) continue;
      // Adds a new entry just below p only where there is room: after 3, an entry for 5 lets 4 in,
      // while an entry for 4 adds nothing. This keeps an ordered list strictly increasing. The
      // predecessor's own entry is still added afterwards.
      if (roll == 1 && p.ordinal > 0 && (out.empty() || out.back().ordinal + 1 < p.ordinal)) {
        out.push_back(outcome(p.ordinal - 1));
      }
      if (roll == 2) {
        // Draws a new outcome, which may happen to equal the old one, so this is not always a
        // flip.
        out.push_back(outcome(p.ordinal));
      } else {
        // The same outcome, its bytes in storage of their own.
        out.push_back(p.outcome ? DecidedOutcome::value(p.ordinal, Bytes::copy_from(p.outcome->view())) : A(p.ordinal));
      }
    }
    // Half of the successors also grow past their last entry. The appended ordinal is one above
    // it, or 1 when nothing was kept.
    if (pick(2) == 0) out.push_back(outcome((out.empty() ? 0 : out.back().ordinal) + 1));
    if (disorder && !out.empty()) {
      if (pick(2) == 0) {
        const DecidedOutcome repeat = out[pick(out.size())];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size())), repeat);
      }
      std::swap(out[pick(out.size())], out[pick(out.size())]);
    }
    return out;
  };
  size_t accepted = 0;
  size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    // Even rounds use ordered lists only. Odd rounds allow disorder, and the draws below choose
    // separately for predecessor and successor, so one may be ordered while the other is not.
    const bool disorder = round % 2 == 1;
    const Outcomes before = list(disorder && pick(2) == 0);
    // One successor in eight is unrelated to the predecessor; the others derive from it, since
    // unrelated lists would seldom be accepted.
    const Outcomes after = pick(8) == 0 ? list(disorder) : successor_of(before, disorder && pick(2) == 0);
    const auto expected = first_match_scan(before, after);
    (expected.has_value() ? accepted : refused) += 1;
    // Compares the complete result, including which ordinal failed and how. It stops at the first
    // mismatch and prints both lists, since a round has no other label.
    ASSERT_EQ(succession(before, after), expected)
        << "before " << debug_string(before) << "\nafter " << debug_string(after);
  }
  // Both verdicts were exercised.
  EXPECT_GT(accepted, 0u);
  // Together with the check above, guards against a change to the generator that leaves only one
  // kind of verdict, in which case the comparison would prove little.
  EXPECT_GT(refused, 0u);
}

}  // namespace backfill_test
}  // namespace kelvora
