// Backfill decided sets read from a store, and the coverage check of a claim
// over Fragment Tracks held in a memory store.
#include "dataset/backfill.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/address.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/backfill.h"
#include "protocol/track/item_manifest.h"
#include "protocol/track/track.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace backfill_test {

using test::hash_of;

// CborValue::integer is given a signed value, so the cast keeps the number only up to INT64_MAX;
// the values used here are far below that.
CborValue u(uint64_t n) { return CborValue::integer(static_cast<int64_t>(n)); }
// A pair stands for the half-open range [a, b), so range(0, 5) covers ordinals 0 to 4 and range(3,
// 3) covers none.
CborValue range(uint64_t a, uint64_t b) { return CborValue::array({u(a), u(b)}); }
// Builds the object by hand because encode_decided_set takes ranges alone and refuses
// non-canonical ones, so it could not produce the malformed objects needed here.
CborValue decided(std::vector<std::pair<std::string, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

TEST(DecidedSet, ReadsOnlyCanonicalVersionOneObjects) {
  struct Case {
    std::string name;
    CborValue value;
    std::optional<std::vector<DecidedRange>> ranges;
    std::string error;
  };
  const std::string bad = "protocol error: decode decided set: ";
  // Canonical ranges are non-empty, increasing and separated by a gap. [0, 5) with [5, 9) must be
  // written as [0, 9), [3, 9) starts inside [0, 5), and [0, 2) after [4, 6) goes backwards. In
  // these three cases index 1 names the second range, where the rule is first broken. The map
  // itself is closed: a missing key, an extra key or another version is refused.
  const std::vector<Case> cases = {
      {"empty", decided({{"v", u(1)}, {"ranges", CborValue::array({})}}), std::vector<DecidedRange>{}, ""},
      {"two ranges", decided({{"v", u(1)}, {"ranges", CborValue::array({range(0, 5), range(7, 9)})}}),
       std::vector<DecidedRange>{{0, 5}, {7, 9}}, ""},
      {"version 2", decided({{"v", u(2)}, {"ranges", CborValue::array({})}}), std::nullopt,
       "decided-set object is malformed: unknown decided-set version 2; this revision defines only 1"},
      {"third key", decided({{"v", u(1)}, {"ranges", CborValue::array({})}, {"x", u(0)}}), std::nullopt,
       "decided-set object is malformed: decided-set object is CLOSED and carries no key `x`"},
      {"no ranges", decided({{"v", u(1)}}), std::nullopt,
       "decided-set object is malformed: missing required key `ranges`"},
      {"touching", decided({{"v", u(1)}, {"ranges", CborValue::array({range(0, 5), range(5, 9)})}}), std::nullopt,
       "ranges are not canonical at index 1: adjacent ranges must be coalesced"},
      {"overlapping", decided({{"v", u(1)}, {"ranges", CborValue::array({range(0, 5), range(3, 9)})}}), std::nullopt,
       "ranges are not canonical at index 1: ranges must not overlap"},
      {"out of order", decided({{"v", u(1)}, {"ranges", CborValue::array({range(4, 6), range(0, 2)})}}), std::nullopt,
       "ranges are not canonical at index 1: ranges must be strictly increasing by start"},
      {"empty range", decided({{"v", u(1)}, {"ranges", CborValue::array({range(3, 3)})}}), std::nullopt,
       "range [3, 3) is empty or inverted; every range needs start < end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = MemoryConnector::create();
    const std::vector<uint8_t> bytes = cbor::to_canonical_vec(c.value).value();
    // Storing each object under its own hash lets it pass the content check, so a refusal comes
    // from decoding.
    const Multihash at = Multihash::hash_bytes(bytes);
    ASSERT_TRUE(store->put(ObjectKey::backfill_decided_set(at).to_path(), Bytes::copy_from(ByteView(bytes)),
                           PutPrecondition::none()));
    auto got = backfill::decode_decided_set(*store, at);
    if (c.ranges) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.ranges);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), DatasetError::protocol("decode decided set: " + c.error));
    }
  }

  // Other bytes under the address, and no object at all.
  auto store = MemoryConnector::create();
  // These bytes are a valid empty set, so when they are stored under another address the hash
  // check is the one thing left that can refuse them.
  const std::vector<uint8_t> empty =
      cbor::to_canonical_vec(decided({{"v", u(1)}, {"ranges", CborValue::array({})}})).value();
  const Multihash named = hash_of("another set");
  ASSERT_TRUE(store->put(ObjectKey::backfill_decided_set(named).to_path(), Bytes::copy_from(ByteView(empty)),
                         PutPrecondition::none()));
  auto forged = backfill::decode_decided_set(*store, named);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error(),
            DatasetError::protocol("decided set " + named.to_base32() + " failed content-hash verification"));
  // Nothing is stored for this hash. The expected error keeps the connector's own not-found text,
  // with the path, behind the decided-set address.
  const Multihash missing = hash_of("missing");
  auto absent = backfill::decode_decided_set(*store, missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(
      absent.error(),
      DatasetError::protocol("fetch decided set " + missing.to_base32() + ": " +
                             ConnectorError::not_found(ObjectKey::backfill_decided_set(missing).to_path()).display()));
}

// --- Coverage ----------------------------------------------------------------------

constexpr std::string_view kModality = "image.jpeg";

// Builds stored test data from the bottom up: the entry helpers store payloads and return Fragment
// entries, track() stores a Track over such entries and returns its binding, and manifest()
// collects bindings. The Manifest itself is not stored, since the checks take it as a value and
// use the store for what it refers to.
class CoverageTest : public ::testing::Test {
 protected:
  // Must be declared before `store`, which is initialised from it. Both handles share one
  // connector, so calls made through `store` show up in the recording.
  std::shared_ptr<test::RecordingConnector> recording =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  ConnectorHandle store = recording;
  const Multihash timeline = hash_of("timeline");
  const ModalityTag tag = ModalityTag::parse(kModality).value();

  void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    // ASSERT leaves only this helper when it fails; the calling helper still goes on and returns
    // its entry, while the test is marked as failed.
    ASSERT_TRUE(store->put(path, Bytes::copy_from(ByteView(bytes)), PutPrecondition::none()));
  }
  // The path varies with the hash alone, so equal payloads at different anchors share one stored
  // object.
  std::string fragment_path(const Multihash& h) { return ObjectKey::fragment(timeline, tag, 0, h).to_path(); }

  // A Fragment entry at `anchor` whose payload is stored whole.
  FragmentEntry whole(uint64_t anchor, const std::vector<uint8_t>& payload) {
    // The entry covers [anchor, anchor + 1) and is addressed by the hash of its own payload.
    const Multihash h = Multihash::hash_bytes(payload);
    put(fragment_path(h), payload);
    return FragmentEntry{anchor, anchor + 1, payload.size(), h, false, std::nullopt};
  }
  // A Fragment entry for `length` bytes at `offset` of the pack `pack`.
  FragmentEntry packed(uint64_t anchor, const std::vector<uint8_t>& pack, uint32_t offset, uint64_t length) {
    // The hash is that of the whole pack, not of the slice, so several entries can point into one
    // stored object and differ by offset and length.
    const Multihash h = Multihash::hash_bytes(pack);
    put(fragment_path(h), pack);
    return FragmentEntry{anchor, anchor + 1, length, h, false, offset};
  }
  // A Fragment entry whose payload is stored as an ItemManifest of two chunks.
  FragmentEntry chunked(uint64_t anchor, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // The entry carries the hash of the ItemManifest, and the `true` flag marks it as such. Its
    // length is still that of the joined payload: chunks of 3 and 2 bytes give 5, whatever the
    // size of the manifest object.
    ItemManifest m;
    m.total_size = a.size() + b.size();
    m.chunks = {{a.size(), Multihash::hash_bytes(a)}, {b.size(), Multihash::hash_bytes(b)}};
    put(fragment_path(Multihash::hash_bytes(a)), a);
    put(fragment_path(Multihash::hash_bytes(b)), b);
    const std::vector<uint8_t> bytes = m.to_canonical_cbor().value();
    const Multihash h = Multihash::hash_bytes(bytes);
    put(ObjectKey::items(timeline, tag, h).to_path(), bytes);
    return FragmentEntry{anchor, anchor + 1, m.total_size, h, true, std::nullopt};
  }
  // Stores a Fragment Track over `entries` and returns its binding.
  TrackEntry track(std::string field, std::vector<FragmentEntry> entries) {
    // The bounds 0 to 100 take in the anchors used in these tests, the highest being 27, and the
    // same bounds are repeated on the binding below.
    Track t{.modality = std::string(kModality),
            .timeline = timeline,
            .t_min = 0,
            .t_max = 100,
            .object_index = TrackEntries(std::move(entries)),
            .init_segment = std::nullopt};
    const std::vector<uint8_t> bytes = t.encode_with_init_segment(ObjectKind::Fragment).value();
    const Multihash h = Multihash::hash_bytes(bytes);
    put(ObjectKey::track(timeline, tag, h).to_path(), bytes);
    TrackEntry e = TrackEntry::create(timeline, std::move(field), std::string(kModality), h).value();
    return std::move(e).with_kind("continuous", 0, 100).value();
  }
  Manifest manifest(std::vector<TrackEntry> bindings) {
    auto m = test::root(std::move(bindings)).finish();
    // The function returns a value, so ASSERT is not available; the builder's error text is
    // recorded before value() is called on the failed result.
    if (!m) ADD_FAILURE() << m.error().display();
    return std::move(m).value();
  }
};

// Payloads are two bytes long and differ for i below 256. Target records use i from 100 up, so
// their bytes cannot be mistaken for those of a basis Item.
std::vector<uint8_t> payload(uint64_t i) { return {static_cast<uint8_t>(i), 0x5a}; }

// Target records are tied to basis Items by anchor, and decided ranges count basis ordinals. A
// decided ordinal with a record becomes a value, a decided one without a record becomes absent,
// and a record at an undecided ordinal is an error.
TEST_F(CoverageTest, StateDecidedSetAndTargetRecordsMustAgree) {
  std::vector<FragmentEntry> basis_entries;
  // Anchors go up in steps of 3, so ordinal 4 sits at anchor 12. Code that confused anchors with
  // ordinals would fail these cases.
  for (uint64_t i = 0; i < 10; ++i) basis_entries.push_back(whole(i * 3, payload(i)));
  const TrackEntry basis = track("src", basis_entries);
  const TrackEntry empty_basis = track("none", {});

  // Target records at the basis anchors of ordinals 0 to 4.
  std::vector<FragmentEntry> first_five;
  // These records sit at anchors 0, 3, 6, 9 and 12, which are ordinals 0 to 4 of the basis.
  for (uint64_t i = 0; i < 5; ++i) first_five.push_back(whole(i * 3, payload(100 + i)));
  const TrackEntry target = track("dst", first_five);
  std::vector<FragmentEntry> conflicting = first_five;
  // Adds a second record at anchor 0 with other bytes, which leaves no single value for ordinal 0.
  conflicting.push_back(whole(0, payload(200)));
  const TrackEntry target_conflict = track("dst", conflicting);
  std::vector<FragmentEntry> same_twice = first_five;
  // Repeats the record at anchor 0 with the same bytes, which is accepted and yields one outcome.
  same_twice.push_back(whole(0, payload(100)));
  const TrackEntry target_same = track("dst", same_twice);

  // Gives the expected outcomes for ordinals 0 up to up_to: those below n_values hold the target
  // payload and the rest are absent. With (5, 10), ordinals 0 to 4 are values and 5 to 9 are
  // absent.
  auto outcomes = [](uint64_t n_values, uint64_t up_to) {
    std::vector<DecidedOutcome> out;
    for (uint64_t i = 0; i < up_to; ++i) {
      const std::vector<uint8_t> p = payload(100 + i);
      out.push_back(i < n_values ? DecidedOutcome::value(i, Bytes::copy_from(ByteView(p))) : DecidedOutcome::absent(i));
    }
    return out;
  };
  const std::string claim = "backfill claim: state ";
  struct Case {
    std::string name;
    TrackEntry basis;
    TrackEntry target;
    BackfillState state;
    std::vector<DecidedRange> ranges;
    std::optional<std::vector<DecidedOutcome>> outcomes;
    std::string error;
  };
  // The state must fit the count of decided ordinals. With ten basis Items, [0, 10) rules out
  // partial and [0, 1) rules out not-started, while [0, 11) runs past the basis. [0, 4) leaves
  // ordinal 4 undecided although a record exists there. An empty basis has nothing left to decide,
  // so 0 of 0 counts as complete; the target's five records then match no basis Item and cause no
  // refusal.
  const std::vector<Case> cases = {
      {"partial with all decided",
       basis,
       target,
       BackfillState::Partial,
       {{0, 10}},
       std::nullopt,
       claim + "`partial` contradicts the decided set (10 of 10 decided): `partial` requires some basis Item to "
               "remain undecided"},
      {"complete: records, then absent", basis, target, BackfillState::Complete, {{0, 10}}, outcomes(5, 10), ""},
      {"partial over the records", basis, target, BackfillState::Partial, {{0, 5}}, outcomes(5, 5), ""},
      {"range beyond the basis",
       basis,
       target,
       BackfillState::Complete,
       {{0, 11}},
       std::nullopt,
       "backfill claim: decided range end 11 exceeds basis item count 10"},
      {"not-started with decisions",
       basis,
       target,
       BackfillState::NotStarted,
       {{0, 1}},
       std::nullopt,
       claim + "`not-started` contradicts the decided set (1 of 10 decided): `not-started` requires an empty decided "
               "set"},
      {"record at an undecided ordinal",
       basis,
       target,
       BackfillState::Partial,
       {{0, 4}},
       std::nullopt,
       "backfill read: a target record exists at ordinal 4, which the claim leaves undecided"},
      {"two different records at one anchor",
       basis,
       target_conflict,
       BackfillState::Partial,
       {{0, 5}},
       std::nullopt,
       "backfill read: two target records at anchor 0 carry different bytes"},
      {"identical records count once", basis, target_same, BackfillState::Partial, {{0, 5}}, outcomes(5, 5), ""},
      {"empty basis complete", empty_basis, target, BackfillState::Complete, {}, std::vector<DecidedOutcome>{}, ""},
      {"empty basis not-started",
       empty_basis,
       target,
       BackfillState::NotStarted,
       {},
       std::nullopt,
       claim + "`not-started` contradicts the decided set (0 of 0 decided): an empty basis is `complete` and nothing "
               "else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifest m = manifest({c.basis, c.target});
    // The decided address names no stored object. The ranges are handed to check_coverage
    // directly, and the accepted cases show that it does not need to fetch them.
    const BackfillClaim bc{c.target.ref(), c.basis.ref(), c.state, hash_of("decided")};
    auto got = backfill::check_coverage(m, bc, c.ranges, *store);
    if (c.outcomes) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.outcomes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), DatasetError::protocol(c.error)) << got.error().display();
    }
  }

  // A binding the Manifest does not hold.
  const Manifest m = manifest({basis});
  // The target Track is in the store, but the Manifest binds the basis alone. Being stored is not
  // enough for a claim to use a binding.
  auto unreachable = backfill::check_coverage(
      m, BackfillClaim{target.ref(), basis.ref(), BackfillState::Complete, hash_of("d")}, {}, *store);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), DatasetError::protocol("claim binding is not reachable"));
}

TEST_F(CoverageTest, EmptyPackedAndChunkedFragmentsReadBack) {
  const std::vector<uint8_t> pack = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> a = {7, 8, 9};
  const std::vector<uint8_t> b = {10, 11};
  // The first entry takes 3 bytes from offset 2 of the pack, giving 3, 4, 5. The second has length
  // 0 at offset 6, just past the last byte, and is a valid empty payload. The third joins its two
  // chunks in manifest order.
  const TrackEntry binding = track("f", {packed(0, pack, 2, 3), packed(1, pack, 6, 0), chunked(2, a, b)});
  const Manifest m = manifest({binding});
  auto items = backfill::read_claim_items(m, binding, *store);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  const std::vector<backfill::ClaimItem> expected = {
      {0, Bytes::copy_from(ByteView(std::vector<uint8_t>{3, 4, 5}))},
      {1, Bytes{}},
      {2, Bytes::copy_from(ByteView(std::vector<uint8_t>{7, 8, 9, 10, 11}))},
  };
  EXPECT_EQ(*items, expected);

  // A claim whose target holds such records is decided with their bytes.
  std::vector<FragmentEntry> basis_entries = {whole(0, payload(0)), whole(1, payload(1)), whole(2, payload(2))};
  // The basis has the same anchors 0, 1 and 2 as the binding, so each of its ordinals meets one
  // record.
  const TrackEntry basis = track("src", basis_entries);
  const Manifest both = manifest({basis, binding});
  auto outcomes =
      backfill::check_coverage(both, BackfillClaim{binding.ref(), basis.ref(), BackfillState::Complete, hash_of("d")},
                               std::vector<DecidedRange>{{0, 3}}, *store);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().display();
  ASSERT_EQ(outcomes->size(), 3u);
  // An empty record is still a value. Treating it as absent would change what the claim says about
  // ordinal 1.
  EXPECT_EQ((*outcomes)[1], DecidedOutcome::value(1, Bytes{}));
  EXPECT_EQ((*outcomes)[2], DecidedOutcome::value(2, expected[2].bytes));

  // A Fragment whose stored length differs from its entry.
  const TrackEntry short_one = track("s", {FragmentEntry{0, 1, 9, Multihash::hash_bytes(payload(0)), false, {}}});
  auto refused = backfill::read_claim_items(manifest({short_one}), short_one, *store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DatasetError::protocol("backfill Fragment at 0 declares 9 bytes but resolves to 2"));
}

// --- Commit with a backfill step ------------------------------------------------

class BackfillCommitTest : public CoverageTest {
 protected:
  // Basis Items at anchors 0, 3, 6, 9.
  TrackEntry src =
      track("src", {whole(0, payload(0)), whole(3, payload(1)), whole(6, payload(2)), whole(9, payload(3))});
  // A second field that could serve as a basis, used to try to move a claim away from `src`. These
  // member initializers write to the store, which works because the base class and its connector
  // are constructed first.
  TrackEntry alt = track("alt", {whole(0, payload(5))});
  // Target versions: no records, records at ordinals 0 and 1, at ordinal 0
  // only, and at every ordinal.
  TrackEntry dst0 = track("dst", {});
  // Versions that have a record at an ordinal agree on its bytes, so moving from this one to dst4
  // adds records without changing a decided value.
  TrackEntry dst2 = track("dst", {whole(0, payload(100)), whole(3, payload(101))});
  TrackEntry dst1 = track("dst", {whole(0, payload(100))});
  TrackEntry dst4 =
      track("dst", {whole(0, payload(100)), whole(3, payload(101)), whole(6, payload(102)), whole(9, payload(103))});
  // A second target field, whose claim is carried along by commits that name `dst`.
  TrackEntry aux2 = track("aux", {whole(0, payload(110)), whole(3, payload(111))});
  // Differs from aux2 at ordinal 0 alone, where the payload changes from 110 to 119.
  TrackEntry aux_flip = track("aux", {whole(0, payload(119)), whole(3, payload(111))});

  // Null until publish() runs, so a test must publish before it stages, commits or reads the
  // current Manifest.
  std::unique_ptr<Dataset> ds;

  // Stores a decided set and returns its address.
  Multihash decided_set(std::vector<DecidedRange> ranges) {
    // Takes canonical ranges only, because value() is called on the encoder's result; bad ranges
    // are tested through a BackfillStep instead.
    const std::vector<uint8_t> bytes = backfill::encode_decided_set(ranges).value();
    const Multihash at = Multihash::hash_bytes(bytes);
    put(ObjectKey::backfill_decided_set(at).to_path(), bytes);
    return at;
  }
  BackfillClaim claim(const TrackEntry& target, BackfillState state, std::vector<DecidedRange> ranges) {
    // The basis is `src` in each claim made here, and the decided set is written to the store as a
    // side effect.
    return BackfillClaim{target.ref(), src.ref(), state, decided_set(std::move(ranges))};
  }
  // Publishes a root Manifest over `bindings` with `claims` on Ref "main" and
  // opens a handle on it.
  void publish(std::vector<TrackEntry> bindings, std::vector<BackfillClaim> claims = {}) {
    LineageBuilder b = test::root(std::move(bindings));
    // The builder is moved into the call and the returned one replaces it, so the claims are added
    // one after another in the order given.
    for (BackfillClaim& c : claims) b = lineage::backfill_succession(std::move(b), std::move(c)).value();
    const std::vector<uint8_t> bytes = std::move(b).finish().value().encode().value();
    const Multihash at = Multihash::hash_bytes(bytes);
    put(ObjectKey::manifest(at).to_path(), bytes);
    // The Ref object holds the raw bytes of the Manifest address. It is written without a
    // precondition, so a later publish can point "main" at a new root.
    put(ObjectKey::ref(RefName::parse("main").value()).to_path(),
        std::vector<uint8_t>(at.as_bytes().begin(), at.as_bytes().end()));
    // Replacing the handle also discards whatever was staged on the previous one, which lets table
    // cases publish in turn.
    ds = std::make_unique<Dataset>(store, RefName::parse("main").value(), Schema{}, timeline, at);
  }
  // Stages `track` for its field over the published `base`.
  void stage(const TrackEntry& base, const TrackEntry& track) {
    // Only the address comes from the new version; the other fields are copied from the published
    // binding, so the staged track stays the same field with other contents.
    ds->staged().tracks.insert_or_assign(
        base.field, StagedTrack{base.field, track.address, base.timeline, base.modality, base.kind, {0, 100}});
    // Records the published version that the staged track was built from, next to the staged track
    // itself.
    ds->staged().published_bases.insert_or_assign(
        base.field, TrackBindingRecord{base.timeline, base.field, base.modality, base.address});
  }
  Result<void, DatasetError> commit(const BackfillStep& step) {
    // The queue lives for this one commit, so no pending write carries over to a retry.
    WriteQueue queue("backfill");
    return ds->commit_staged("backfill", nullptr, queue, std::nullopt, &step);
  }
  // Reads the Manifest back from the store at the address in the view, so tests see what was
  // written and not the commit's working copy.
  Manifest current() { return fetch::load_manifest(*store, *ds->view()->current_manifest).value(); }
  BackfillStep step(std::vector<DecidedRange> ranges, BackfillState state, std::string field = "dst") {
    return BackfillStep{std::move(field), src.ref(), std::move(ranges), state};
  }
};

TEST_F(BackfillCommitTest, RecordsTheClaimAndWritesItsDecidedSet) {
  publish({src, dst2});
  // Copies the address, because the commit replaces the view it is read from.
  const Multihash before = *ds->view()->current_manifest;
  // Nothing is staged for this commit, so the claim alone has to produce a new Manifest.
  auto done = commit(step({{0, 2}}, BackfillState::Partial));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  ASSERT_NE(*ds->view()->current_manifest, before);
  const Manifest m = current();
  // This reference points into `m`, which has to stay alive while it is used.
  const std::vector<BackfillClaim>& claims = m.tracks.as_lineage()->backfill_claims;
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].target, dst2.ref());
  EXPECT_EQ(claims[0].basis, src.ref());
  EXPECT_EQ(claims[0].state, BackfillState::Partial);
  // Following decided_ref shows that the set was stored at the address the claim names.
  auto ranges = backfill::decode_decided_set(*store, claims[0].decided_ref);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().display();
  EXPECT_EQ(*ranges, (std::vector<DecidedRange>{{0, 2}}));

  // The next commit grows the field and the claim follows the staged
  // version of its target.
  stage(dst2, dst4);
  // The decided set grows from [0, 2) to [0, 4). Ordinals 0 and 1 keep their bytes, and ordinals 2
  // and 3 go from undecided to values, so the succession holds and 4 of 4 makes the state
  // complete.
  done = commit(step({{0, 4}}, BackfillState::Complete));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const Manifest grown = current();
  const std::vector<BackfillClaim>& next = grown.tracks.as_lineage()->backfill_claims;
  // The new claim replaces the earlier one for the field and is not added beside it.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].target.address, dst4.address);
  EXPECT_EQ(next[0].state, BackfillState::Complete);
  // A successful commit empties the staging area; the refused commits in the next test leave it as
  // it was.
  EXPECT_TRUE(ds->staged().tracks.empty());
}

TEST_F(BackfillCommitTest, RefusalsPublishNothing) {
  const std::string flips = "backfill succession: succession flips ordinal 0: ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    BackfillStep step;
    DatasetError error;
  };
  // The arrange functions run in the loop below and not while the table is built, because each one
  // replaces the dataset handle and the Ref. The steps themselves only hold values and write
  // nothing.
  const std::vector<Case> cases = {
      {"no binding for the field",
       [&] {
         publish({src, dst2});
       },
       step({{0, 2}}, BackfillState::Partial, "nope"), DatasetError::config("field `nope` has no active binding")},
      {"the parent's claim has another basis field",
       [&] {
         // The step would cover its own basis, as `alt` has a single Item at anchor 0. It is
         // refused because the claim for `dst` already has `src` as its basis.
         publish({src, alt, dst2}, {claim(dst2, BackfillState::Partial, {{0, 2}})});
       },
       BackfillStep{"dst", alt.ref(), {{0, 1}}, BackfillState::Complete},
       DatasetError::config("claim for `dst` is already bound to basis field `src`")},
      {"state contradicts the decided set",
       [&] {
         // With a record at each of the four ordinals and [0, 4) decided, nothing is left
         // undecided for a partial claim.
         publish({src, dst4});
       },
       step({{0, 4}}, BackfillState::Partial),
       DatasetError::protocol("backfill claim: state `partial` contradicts the decided set (4 of 4 decided): "
                              "`partial` requires some basis Item to remain undecided")},
      {"ranges that are not canonical",
       [&] {
         // [0, 1) and [1, 2) cover the same ordinals as [0, 2), but the encoder accepts a single
         // form for a set.
         publish({src, dst2});
       },
       step({{0, 1}, {1, 2}}, BackfillState::Partial),
       DatasetError::protocol("encode decided set: ranges are not canonical at index 1: adjacent ranges must be "
                              "coalesced")},
      {"the decided set shrinks",
       [&] {
         publish({src, dst2}, {claim(dst2, BackfillState::Partial, {{0, 2}})});
         // With dst1 staged, the step's [0, 1) agrees with its one record, so the claim is sound
         // alone. The refusal comes from comparing it with the parent, where ordinal 1 was
         // decided.
         stage(dst2, dst1);
       },
       step({{0, 1}}, BackfillState::Partial),
       DatasetError::protocol("backfill succession: succession shrinks the decided set: ordinal 1 was decided and "
                              "is not")},
      {"a decided ordinal flips",
       [&] {
         // The parent target holds no records, so its complete claim over [0, 4) says that all
         // four ordinals are absent. Staging dst4 would turn them into values.
         publish({src, dst0}, {claim(dst0, BackfillState::Complete, {{0, 4}})});
         stage(dst0, dst4);
       },
       step({{0, 4}}, BackfillState::Complete), DatasetError::protocol(flips + "Absent became Value")},
      {"another claim carried on breaks succession",
       [&] {
         publish({src, dst2, aux2}, {claim(aux2, BackfillState::Partial, {{0, 2}})});
         // The step concerns `dst` and is valid, but the carried claim on `aux` follows the staged
         // version, where ordinal 0 holds other bytes. Claims that the step does not name are thus
         // held to succession as well.
         stage(aux2, aux_flip);
       },
       step({{0, 2}}, BackfillState::Partial), DatasetError::protocol(flips + "Value became Value")},
      {"the parent's decided set is missing",
       [&] {
         BackfillClaim c = claim(dst2, BackfillState::Partial, {{0, 2}});
         // Points the parent's claim at an address where nothing is stored. Publishing does not
         // look it up, so the gap shows when the commit needs the parent's set for comparison.
         c.decided_ref = hash_of("nowhere");
         publish({src, dst2}, {c});
       },
       step({{0, 2}}, BackfillState::Partial),
       DatasetError::protocol(
           "fetch decided set " + hash_of("nowhere").to_base32() + ": " +
           ConnectorError::not_found(ObjectKey::backfill_decided_set(hash_of("nowhere")).to_path()).display())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Multihash before = *ds->view()->current_manifest;
    const size_t staged = ds->staged().tracks.size();
    // Clears the puts made by arrange, so the check below sees the commit's own calls.
    recording->clear();
    auto got = commit(c.step);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error) << got.error().display();
    EXPECT_EQ(*ds->view()->current_manifest, before);
    EXPECT_EQ(ds->staged().tracks.size(), staged);
    // rfind with position 0 matches at the start of the string alone, so this rejects calls that
    // begin with "put ". Not even the decided set may be written, which means the refusal has to
    // come before the first write.
    for (const std::string& call : recording->calls()) EXPECT_NE(call.rfind("put ", 0), 0u) << call;
  }
}

TEST_F(BackfillCommitTest, DecidedSetWriteThatEstablishesNothingIsRefused) {
  publish({src, dst2});
  const Multihash before = *ds->view()->current_manifest;
  // Makes a create-only put report a lost compare-and-swap. The commit must stop there, since a
  // Manifest naming the set could otherwise refer to an object that was not stored.
  recording->create_only_cas_fails = true;
  auto got = commit(step({{0, 2}}, BackfillState::Partial));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::protocol("content-addressed decided-set PUT returned CasFailed"));
  EXPECT_EQ(*ds->view()->current_manifest, before);
  recording->create_only_cas_fails = false;
  // The same step succeeds on the same handle once puts work again, so the failed commit left
  // nothing behind that blocks a retry.
  auto retried = commit(step({{0, 2}}, BackfillState::Partial));
  EXPECT_TRUE(retried.has_value()) << retried.error().display();
}

// A commit builds its child from the parent, and the builder carries every
// parent claim on (following a replaced target), so no commit input drops
// one: the check that refuses such a child is exercised on hand-built pairs.
TEST_F(BackfillCommitTest, ChildMustCarryEveryClaimOnAReachableField) {
  // Builds a Manifest without storing it. The decided sets of its claims are in the store already,
  // because claim() wrote them.
  auto sealed = [](std::vector<TrackEntry> bindings, std::vector<BackfillClaim> claims) {
    LineageBuilder b = test::root(std::move(bindings));
    for (BackfillClaim& c : claims) b = lineage::backfill_succession(std::move(b), std::move(c)).value();
    return std::move(b).finish().value();
  };
  const BackfillClaim on_dst2 = claim(dst2, BackfillState::Partial, {{0, 2}});
  const BackfillClaim on_aux2 = claim(aux2, BackfillState::Partial, {{0, 2}});
  const Manifest parent = sealed({src, dst2, aux2}, {on_dst2, on_aux2});
  const Multihash parent_address = Multihash::hash_bytes(parent.encode().value());
  // The skipped claim is passed as a pointer into the parent's own list, so `parent` must outlive
  // the cases that use it.
  const BackfillClaim* parent_dst = nullptr;
  for (const BackfillClaim& c : parent.tracks.as_lineage()->backfill_claims) {
    if (c.target == dst2.ref()) parent_dst = &c;
  }
  // A null skip means that no claim is exempt, so a failed lookup would quietly turn the
  // replacement case into an ordinary dropped claim.
  ASSERT_NE(parent_dst, nullptr);
  // The message names the child by the hash of its encoding, so the expected text has to be
  // computed for each child.
  auto dropped = [&](const Manifest& child, std::string_view field) {
    return DatasetError::protocol(
        text::cat("backfill continuity: child ", Multihash::hash_bytes(child.encode().value()).to_base32(),
                  " drops the claim for reachable field `", field, "` from parent ", parent_address.to_base32()));
  };

  struct Case {
    std::string name;
    Manifest child;
    const BackfillClaim* skip;
    std::optional<std::string> dropped_field;
  };
  std::vector<Case> cases;
  cases.push_back({"both claims carried", sealed({src, dst2, aux2}, {on_dst2, on_aux2}), nullptr, std::nullopt});
  cases.push_back({"aux claim dropped, aux still bound", sealed({src, dst2, aux2}, {on_dst2}), nullptr, "aux"});
  cases.push_back({"dst claim dropped, dst still bound", sealed({src, dst2, aux2}, {on_aux2}), nullptr, "dst"});
  // The same child as in the case above passes here, because the skipped claim is the one the
  // commit is about to replace.
  cases.push_back(
      {"dropped claim is the one the commit replaces", sealed({src, dst2, aux2}, {on_aux2}), parent_dst, std::nullopt});
  // Without a binding for `dst`, its claim has nothing left to describe and may go.
  cases.push_back({"dst no longer bound at all", sealed({src, aux2}, {on_aux2}), nullptr, std::nullopt});
  // A claim counts as carried by its field, not by the exact target version. Here dst4 keeps
  // ordinals 0 and 1 and decides two more, so the succession also holds.
  cases.push_back({"carried onto a grown version",
                   sealed({src, dst4, aux2}, {claim(dst4, BackfillState::Complete, {{0, 4}}), on_aux2}), nullptr,
                   std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = backfill::check_carried_claims(parent, parent_address, c.child, c.skip, *store);
    if (!c.dropped_field) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), dropped(c.child, *c.dropped_field));
  }

  // A carried claim is still held to succession.
  const Manifest regressed = sealed({src, dst1, aux2}, {claim(dst1, BackfillState::Partial, {{0, 1}}), on_aux2});
  auto got = backfill::check_carried_claims(parent, parent_address, regressed, nullptr, *store);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
  // Only the prefix is compared, which is enough to tell a succession error from a continuity one.
  EXPECT_NE(got.error().display().find("backfill succession: "), std::string::npos) << got.error().display();
}

}  // namespace backfill_test
}  // namespace kelvora
