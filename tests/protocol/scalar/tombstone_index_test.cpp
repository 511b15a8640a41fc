/*
 * Pins down how tombstone lists, index roots and pages are decoded, validated and encoded, down to
 * the exact error for bad input. Small builders assemble CBOR trees, raw or canonical turns a tree
 * into bytes, and the tests hand those bytes to a decoder and compare the object or the error it
 * returns. Pages and the kind probe are also run through the functions in the detail namespace,
 * which must give the same answer for the same bytes. The tests share no mutable state, so their
 * order does not matter.
 */
#include "protocol/scalar/tombstone_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/cbor_reader.h"

namespace kelvora {

// gtest finds PrintTo through the namespace of the printed type, so these overloads stay in
// kelvora; inside the nested test namespace that lookup would miss them and failures would lose
// the readable text.
static void PrintTo(const TombstoneListError& v, std::ostream* os) { *os << v.debug(); }
static void PrintTo(const TombstoneIndexError& v, std::ostream* os) { *os << v.debug(); }
static void PrintTo(const TombstonePage& v, std::ostream* os) { *os << debug_string(v); }

namespace tombstone_index_test {

using V = CborValue;
using LK = TombstoneListError::Kind;
using IK = TombstoneIndexError::Kind;

// Builds one pair with a text key. A map here is a plain sequence of pairs, so nothing at this
// stage sorts the keys or drops a repeat, which the refusal tests rely on.
V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

// Encodes a tree as it is: pairs in the given order, repeats kept.
std::vector<uint8_t> raw(const V& tree) {
  std::vector<uint8_t> out;
  (void)cbor::encode_value(out, tree);
  return out;
}
// Sorts the pairs into canonical key order, so callers may append keys in whatever order suits
// them. The value() call means it is meant for trees that must encode; trees holding repeated keys
// or floats go through raw instead.
std::vector<uint8_t> canonical(const V& tree) { return cbor::to_canonical_vec(tree).value(); }

// Writes the high four bits of a byte first, so 0xa1 becomes "a1". The random test prints its
// input this way, which lets a failing byte string be copied out of the log.
std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Gives a repeatable multihash for a short seed. The order of two hashes says nothing about the
// order of their seeds: addr("a") may sort after addr("b"), so tests that need an order compare
// the hashes themselves.
Multihash addr(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }
V addr_value(std::string_view seed) { return V::bytes(addr(seed).as_bytes()); }

// The signed parameter lets a test pass -1 to reach the range check. Anchors of 2^63 and above do
// not fit it and are built directly from a 128-bit integer.
V anchor_entry(int64_t anchor) { return V::map({e("anchor", V::integer(anchor))}); }

// Holds just the two keys a v1 list needs. A v2 list also needs a Timeline, which the caller
// appends to the returned tree.
V list_tree(std::string kind, V anchors) {
  return V::map({e("kind", V::text(std::move(kind))), e("anchors", std::move(anchors))});
}

// ---------------------------------------------------------------------------
// Tombstone lists

TEST(TombstoneListTest, KindsAndVersions) {
  // The anchors are valid and ascending, so a refusal in this test can come only from the kind or
  // the Timeline.
  const V two = V::array({anchor_entry(1), anchor_entry(2)});
  struct Case {
    std::string kind;
    // None leaves the key out of the tree altogether, which is a different case from a Timeline of
    // the wrong type.
    std::optional<V> timeline;
    std::optional<uint32_t> version;  // none: refused with `error`
    std::optional<TombstoneListError> error;
  };
  // Three spellings are read as v1, but v2 has a single accepted one. An absent Timeline and a
  // text Timeline give the same shape error, while a byte string of 32 bytes gets as far as the
  // multihash parser and fails there, because 33 are expected.
  const Case cases[] = {
      {"kelvora.tombstone-list.v1", {}, 1, {}},
      {"tessal.tombstone-list.v1", {}, 1, {}},
      {"tombstone-list.v1", {}, 1, {}},
      {"kelvora.tombstone-list.v1", addr_value("t"), 1, {}},  // a v1 Timeline is ignored
      {"kelvora.tombstone-list.v2", addr_value("t"), 2, {}},
      {"kelvora.tombstone-list.v2", {}, {}, TombstoneListError::wrong_shape("v2 requires a Timeline multihash")},
      {"kelvora.tombstone-list.v2",
       V::text("t"),
       {},
       TombstoneListError::wrong_shape("v2 requires a Timeline multihash")},
      {"kelvora.tombstone-list.v2",
       V::bytes(std::vector<uint8_t>(32, 0x1e)),
       {},
       TombstoneListError::multihash(MultihashError::wrong_length(33, 32))},
      {"tessal.tombstone-list.v2", addr_value("t"), {}, TombstoneListError::unknown_kind("tessal.tombstone-list.v2")},
      {"kelvora.tombstone-list.v3", {}, {}, TombstoneListError::unknown_kind("kelvora.tombstone-list.v3")},
  };
  for (const auto& c : cases) {
    V tree = list_tree(c.kind, two);
    if (c.timeline) tree.as_map()->push_back(e("timeline", *c.timeline));
    auto r = TombstoneList::decode(canonical(tree));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.kind;
      EXPECT_EQ(r.error(), *c.error) << c.kind << ": " << r.error().debug();
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value. The other assertions of this form depend on that too.
    ASSERT_TRUE(r.has_value()) << c.kind << ": " << r.error().debug();
    EXPECT_EQ(r->version(), *c.version);
    // Ties the Timeline to the version in both directions: v2 must expose one, and v1 must expose
    // none even in the case that supplies one.
    EXPECT_EQ(r->timeline.has_value(), *c.version == 2);
    ASSERT_EQ(r->anchors.size(), 2u);
  }
}

TEST(TombstoneListTest, EntriesDefaultsAndOpenMaps) {
  // Far beyond the 256 bytes a page allows for a reason. Lists carry no such limit, so this text
  // must come back whole.
  const std::string long_reason(10000, 'r');
  // Lists are open maps: the unknown keys "extra" and "future" are skipped. A null reason reads as
  // no reason. The third entry repeats its anchor key, and the later value, 2^63, replaces 2^62;
  // it also shows that anchors use the full unsigned 64-bit range.
  const V tree = V::map({
      e("kind", V::text("kelvora.tombstone-list.v1")),
      e("anchors",
        V::array(
            {V::map({e("anchor", V::integer(1)), e("reason", V::null()), e("extra", V::integer(9))}),
             V::map({e("anchor", V::integer(7)), e("deleted_at", V::integer(11)), e("reason", V::text(long_reason))}),
             V::map({e("anchor", V::integer(int64_t{1} << 62)), e("anchor", V::integer(__int128{1} << 63))})})),
      e("future", V::array({V::integer(1)})),
  });
  // raw is needed here because the repeated anchor key has to reach the decoder.
  auto r = TombstoneList::decode(raw(tree));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Absent parents, issued_at and timeline are not errors in a v1 list; they read as empty, 0 and
  // none.
  EXPECT_TRUE(r->parents.empty());
  EXPECT_EQ(r->issued_at, 0u);
  EXPECT_EQ(r->timeline, std::nullopt);
  // The first and third entries have no deleted_at, which reads as 0 in a list. In a page the same
  // omission is refused.
  const std::vector<TombstoneEntry> expected = {
      {1, 0, std::nullopt}, {7, 11, long_reason}, {uint64_t{1} << 63, 0, std::nullopt}};
  EXPECT_EQ(r->anchors, expected);

  // A list may be empty, whereas a leaf page must hold at least one entry.
  auto empty = TombstoneList::decode(canonical(list_tree("kelvora.tombstone-list.v1", V::array({}))));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->anchors.empty());

  // Parents as stored: repeats and any order.
  V with_parents = list_tree("kelvora.tombstone-list.v1", V::array({}));
  with_parents.as_map()->push_back(e("parents", V::array({addr_value("b"), addr_value("a"), addr_value("b")})));
  with_parents.as_map()->push_back(e("issued_at", V::integer(42)));
  auto p = TombstoneList::decode(canonical(with_parents));
  ASSERT_TRUE(p.has_value());
  // Neither sorted nor stripped of the second "b". Index roots are stricter: create sorts the
  // parents and refuses a repeat, and decode refuses parents that are not strictly ascending.
  EXPECT_EQ(p->parents, (std::vector<Multihash>{addr("b"), addr("a"), addr("b")}));
  EXPECT_EQ(p->issued_at, 42u);
}

TEST(TombstoneListTest, Refusals) {
  const std::string v1 = "kelvora.tombstone-list.v1";
  // Appends one pair to an otherwise valid empty list, so the added field is the sole cause of the
  // refusal. It encodes with raw so that a float can reach the decoder.
  auto with = [&](V::Map::value_type extra) {
    V t = list_tree(v1, V::array({}));
    t.as_map()->push_back(std::move(extra));
    return raw(t);
  };
  // Wraps a single entry in a valid v1 list, which leaves that entry as the only thing that can be
  // refused.
  auto entries = [&](V entry) { return raw(list_tree(v1, V::array({std::move(entry)}))); };
  // Canonical order puts "kind" before "anchors", so the last byte is the anchor value 1. Dropping
  // it leaves a key without its value, and the input ends in the middle of an item.
  std::vector<uint8_t> truncated = canonical(list_tree(v1, V::array({anchor_entry(1)})));
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TombstoneListError error;
  };
  // The errors also fix the order of checks: the map with an integer kind has no anchors either,
  // yet the kind is reported. Neighbours 5, 5 count as a duplicate and 6, 5 as unsorted, two
  // separate errors. deleted_at refuses null although reason accepts it, and 2^64 is the first
  // value past the unsigned 64-bit range.
  const Case cases[] = {
      {"truncated", truncated, TombstoneListError::cbor(CanonicalCborError::decode_error("truncated CBOR item"))},
      {"float", with(e("issued_at", V::floating(1.5))),
       TombstoneListError::cbor(CanonicalCborError::float_forbidden())},
      {"top-level array", raw(V::array({})), TombstoneListError::wrong_shape("top-level not a map")},
      {"no kind", raw(V::map({e("anchors", V::array({}))})), TombstoneListError::wrong_shape("missing kind")},
      {"kind not text", raw(V::map({e("kind", V::integer(1))})), TombstoneListError::wrong_shape("kind not text")},
      {"no anchors", raw(V::map({e("kind", V::text(v1))})), TombstoneListError::wrong_shape("missing anchors")},
      {"anchors not array", raw(list_tree(v1, V::map({}))), TombstoneListError::wrong_shape("anchors not array")},
      {"entry not map", entries(V::integer(1)), TombstoneListError::wrong_shape("anchor entry not map")},
      {"entry without anchor", entries(V::map({e("deleted_at", V::integer(1))})),
       TombstoneListError::wrong_shape("anchor entry missing anchor")},
      {"anchor not int", entries(V::map({e("anchor", V::text("1"))})),
       TombstoneListError::wrong_shape("anchor not int")},
      {"negative anchor", entries(anchor_entry(-1)), TombstoneListError::wrong_shape("anchor out of u64 range")},
      {"deleted_at not int", entries(V::map({e("anchor", V::integer(1)), e("deleted_at", V::null())})),
       TombstoneListError::wrong_shape("deleted_at not int")},
      {"deleted_at 2^64", entries(V::map({e("anchor", V::integer(1)), e("deleted_at", V::integer(__int128{1} << 64))})),
       TombstoneListError::wrong_shape("deleted_at out of u64 range")},
      {"reason as bytes", entries(V::map({e("anchor", V::integer(1)), e("reason", V::bytes(std::vector<uint8_t>{1}))})),
       TombstoneListError::wrong_shape("reason not text")},
      {"parents not array", with(e("parents", V::integer(1))), TombstoneListError::wrong_shape("parents not array")},
      {"parent not bytes", with(e("parents", V::array({V::text("p")}))),
       TombstoneListError::wrong_shape("parent not bytes")},
      {"parent of 32 bytes", with(e("parents", V::array({V::bytes(std::vector<uint8_t>(32, 0x1e))}))),
       TombstoneListError::multihash(MultihashError::wrong_length(33, 32))},
      {"issued_at not int", with(e("issued_at", V::text("now"))), TombstoneListError::wrong_shape("issued_at not int")},
      {"issued_at negative", with(e("issued_at", V::integer(-1))),
       TombstoneListError::wrong_shape("issued_at out of u64 range")},
      {"anchors 5, 5", raw(list_tree(v1, V::array({anchor_entry(5), anchor_entry(5)}))),
       TombstoneListError(LK::DuplicateAnchor)},
      {"anchors 6, 5", raw(list_tree(v1, V::array({anchor_entry(6), anchor_entry(5)}))),
       TombstoneListError(LK::UnsortedAnchors)},
      // A failed field ends the read even when a later repeat would replace it.
      {"bad anchors before good ones",
       raw(V::map({e("kind", V::text(v1)), e("anchors", V::integer(0)), e("anchors", V::array({}))})),
       TombstoneListError::wrong_shape("anchors not array")},
  };
  for (const auto& c : cases) {
    auto r = TombstoneList::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The whole error is compared, text included, so rewording a message in the decoder means
    // updating these tables.
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
  // The later of two valid values is kept.
  auto later = TombstoneList::decode(
      raw(V::map({e("kind", V::text(v1)), e("anchors", V::array({anchor_entry(1)})), e("anchors", V::array({}))})));
  ASSERT_TRUE(later.has_value());
  // The first array held anchor 1. An empty result shows that the later value replaces the earlier
  // one and that the two are not merged.
  EXPECT_TRUE(later->anchors.empty());
}

// ---------------------------------------------------------------------------
// Index roots

TombstoneSummary summary(uint64_t min, uint64_t max, uint64_t count, uint8_t level, std::string_view page) {
  // The last argument is a seed that gets hashed, not a page. Nothing is checked here, so the
  // refusal tests can build summaries with a zero count or with min above max.
  return TombstoneSummary{min, max, count, level, addr(page)};
}

// The wide signed parameters make it possible to encode values a real summary cannot hold, such as
// level 256 or min -1. The hash is the same in each tree, since these tests do not look at it.
V summary_tree(int64_t min, int64_t max, int64_t count, int64_t level) {
  return V::map({e("min", V::integer(min)), e("max", V::integer(max)), e("count", V::integer(count)),
                 e("level", V::integer(level)), e("hash", addr_value("page"))});
}

V root_tree(V root, V parents) {
  // RootRefusals edits this tree by position: 0 is kind, 1 is timeline and 3 is parents.
  // Reordering the pairs would make those edits damage a different field from the one their case
  // names.
  return V::map({e("kind", V::text("kelvora.tombstone-index.v1")), e("timeline", addr_value("timeline")),
                 e("root", std::move(root)), e("parents", std::move(parents)), e("issued_at", V::integer(5))});
}

TEST(TombstoneIndexTest, RootsRoundTrip) {
  auto empty = TombstoneIndex::decode(canonical(root_tree(V::null(), V::array({}))));
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  // A null root is how an index without pages is written, and it reads back as no summary. The key
  // itself is still present in the tree.
  EXPECT_EQ(empty->root(), std::nullopt);
  EXPECT_TRUE(empty->parents().empty());
  EXPECT_EQ(empty->issued_at(), 5u);
  EXPECT_EQ(empty->timeline(), addr("timeline"));

  // Parents come sorted out of create and are written in that order.
  auto index = TombstoneIndex::create(addr("t"), summary(3, 3, 1, 0, "p"), {addr("x"), addr("y"), addr("z")}, 9);
  ASSERT_TRUE(index.has_value());
  // The sort order is that of the hashes, which need not be x, y, z, so the test checks sortedness
  // and does not list an expected sequence.
  EXPECT_TRUE(std::is_sorted(index->parents().begin(), index->parents().end()));
  auto bytes = index->to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  // Reads the bytes back into a tree so that the key order on the wire can be inspected below;
  // comparing decoded objects would not show it.
  auto tree = cbor::from_canonical_slice(*bytes).value();
  // Taken from the index and not from the arguments of create, because the bytes must follow the
  // sorted order.
  V::Array parents;
  for (const auto& p : index->parents()) parents.push_back(V::bytes(p.as_bytes()));
  // The pairs are listed here in a non-canonical order on purpose of readability only; canonical
  // sorts them before the bytes are compared.
  EXPECT_EQ(*bytes, canonical(V::map({e("kind", V::text("kelvora.tombstone-index.v1")), e("timeline", addr_value("t")),
                                      e("root", tombstone_index::encode_entries(summary(3, 3, 1, 0, "p"))),
                                      e("parents", V::array(parents)), e("issued_at", V::integer(9))})));
  // Keys in canonical order, as written.
  std::vector<std::string> keys;
  for (const auto& [k, _] : *tree.as_map()) keys.push_back(*k.as_text());
  // Shorter keys come first, here with lengths 4, 4, 7, 8 and 9, and keys of equal length compare
  // by their bytes, which puts "kind" before "root".
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "root", "parents", "timeline", "issued_at"}));
  auto back = TombstoneIndex::decode(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *index);
}

TEST(TombstoneIndexTest, RootRefusals) {
  const V p = addr_value("p");
  V extra = root_tree(V::null(), V::array({}));
  extra.as_map()->push_back(e("note", V::text("x")));
  V no_timeline = root_tree(V::null(), V::array({}));
  // Position 1 is the timeline pair in root_tree.
  no_timeline.as_map()->erase(no_timeline.as_map()->begin() + 1);
  V short_timeline = root_tree(V::null(), V::array({}));
  (*short_timeline.as_map())[1].second = V::bytes(std::vector<uint8_t>(32, 0x1e));
  V page_kind = root_tree(V::null(), V::array({}));
  (*page_kind.as_map())[0].second = V::text("kelvora.tombstone-page.v1");
  V repeated = root_tree(V::null(), V::array({}));
  // Repeats the key with the same null value, so the refusal is about the repetition and not about
  // two values that disagree.
  repeated.as_map()->push_back(e("root", V::null()));
  V two_parents_desc = root_tree(V::null(), V::array({}));
  {
    // Which of the two hashes is larger cannot be told from the seeds, so max and min establish
    // the descending order that the case needs.
    auto a = addr("a"), b = addr("b");
    auto hi = std::max(a, b), lo = std::min(a, b);
    (*two_parents_desc.as_map())[3].second = V::array({V::bytes(hi.as_bytes()), V::bytes(lo.as_bytes())});
  }
  struct Case {
    const char* name;
    V tree;
    TombstoneIndexError error;
  };
  // Roots are closed maps: an unknown or repeated key is refused, where a list would skip the one
  // and keep the later value of the other. Two equal parents are reported as UnsortedParents,
  // because decoding demands a strict ascent. Level 256 is one past what a byte holds and fails as
  // a shape error before the summary is judged.
  const Case cases[] = {
      {"not a map", V::array({}), TombstoneIndexError::wrong_shape("expected map")},
      {"extra key", extra, TombstoneIndexError::unknown_field("note")},
      {"repeated key", repeated, TombstoneIndexError::duplicate_field("root")},
      {"no timeline", no_timeline, TombstoneIndexError::missing_field("timeline")},
      {"32-byte timeline", short_timeline, TombstoneIndexError::multihash(MultihashError::wrong_length(33, 32))},
      {"page kind", page_kind, TombstoneIndexError::unknown_kind("kelvora.tombstone-page.v1")},
      {"equal parents", root_tree(V::null(), V::array({p, p})), TombstoneIndexError(IK::UnsortedParents)},
      {"descending parents", two_parents_desc, TombstoneIndexError(IK::UnsortedParents)},
      {"parent not bytes", root_tree(V::null(), V::array({V::integer(1)})),
       TombstoneIndexError::wrong_shape("parent is not bytes")},
      {"parents not array", root_tree(V::null(), V::map({})),
       TombstoneIndexError::wrong_shape("array field has wrong type")},
      {"root count 0", root_tree(summary_tree(1, 2, 0, 0), V::array({})), TombstoneIndexError(IK::BadChildSummary)},
      {"root max < min", root_tree(summary_tree(3, 2, 1, 0), V::array({})), TombstoneIndexError(IK::BadChildSummary)},
      {"root level 256", root_tree(summary_tree(1, 1, 1, 256), V::array({})),
       TombstoneIndexError::wrong_shape("page level exceeds u8")},
      {"root min negative", root_tree(summary_tree(-1, 1, 1, 0), V::array({})),
       TombstoneIndexError::wrong_shape("integer is outside u64")},
      {"root not a map", root_tree(V::integer(1), V::array({})), TombstoneIndexError::wrong_shape("expected map")},
  };
  for (const auto& c : cases) {
    // raw keeps the repeated "root" pair. It also leaves the keys out of canonical order, and the
    // expected errors show that this order is not what gets reported for these inputs.
    auto r = TombstoneIndex::decode(raw(c.tree));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
  // The counterpart to the refusals: the same builders with a sound summary decode. Equal min and
  // max with count 1 is a page holding a single anchor.
  EXPECT_TRUE(TombstoneIndex::decode(canonical(root_tree(summary_tree(4, 4, 1, 0), V::array({})))).has_value());

  // The two equal parents are not neighbours in the argument, so comparing adjacent arguments as
  // given would miss them. Since create sorts its input, order is no error here and a repeat has
  // its own kind, unlike in decode.
  EXPECT_EQ(TombstoneIndex::create(addr("t"), std::nullopt, {addr("p"), addr("q"), addr("p")}, 0).error(),
            TombstoneIndexError(IK::DuplicateParent));
  // create applies the same summary rules as decode, so a root that could not be read back is
  // refused before it is written. This one has count 0, the next has max below min.
  EXPECT_EQ(TombstoneIndex::create(addr("t"), summary(1, 2, 0, 0, "p"), {}, 0).error(),
            TombstoneIndexError(IK::BadChildSummary));
  EXPECT_EQ(TombstoneIndex::create(addr("t"), summary(3, 2, 1, 0, "p"), {}, 0).error(),
            TombstoneIndexError(IK::BadChildSummary));
}

// ---------------------------------------------------------------------------
// Pages

std::vector<TombstoneEntry> leaf_entries(size_t n, uint64_t first = 10) {
  // Anchors rise in steps of two, so the result is strictly sorted. With n = 3 the anchors are 10,
  // 12, 14 and the deleted_at values 100, 101, 102, and only the first entry has a reason, as 0 is
  // the one index there divisible by 3.
  std::vector<TombstoneEntry> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({first + 2 * i, 100 + i, i % 3 == 0 ? std::optional<std::string>("gdpr") : std::nullopt});
  return out;
}

TEST(TombstonePageTest, PageShapes) {
  // A bare braced list does not say which kind of body is meant. Returning a vector of summaries
  // settles that the case is an internal page.
  auto children = [](std::initializer_list<TombstoneSummary> list) { return std::vector<TombstoneSummary>(list); };
  struct Case {
    const char* name;
    uint8_t level;
    // The loop dereferences this without a check, so a new case must supply a body, even one that
    // is meant to be refused.
    std::optional<TombstonePageBody> body;
    std::optional<TombstoneIndexError> error;
  };
  // A leaf holds 1 to 128 entries and an internal page 2 to 128 children. Children must sit
  // exactly one level below: a page at level 3 needs children at level 2, so level 1 is refused.
  // Child ranges include both ends, so 1..5 followed by 5..9 overlaps at 5, while 1..5 followed by
  // 6..9 is accepted. Pages report equal anchors as unsorted and have no separate duplicate error.
  const Case cases[] = {
      {"leaf of 128", 0, leaf_entries(128), {}},
      {"leaf of 1", 0, leaf_entries(1), {}},
      {"leaf of 129", 0, leaf_entries(129), TombstoneIndexError::wrong_shape("leaf entry count outside 1..=128")},
      {"empty leaf", 0, leaf_entries(0), TombstoneIndexError::wrong_shape("leaf entry count outside 1..=128")},
      {"reason of 256", 0, std::vector<TombstoneEntry>{{1, 0, std::string(256, 'r')}}, {}},
      {"reason of 257", 0, std::vector<TombstoneEntry>{{1, 0, std::string(257, 'r')}},
       TombstoneIndexError(IK::ReasonTooLong)},
      {"equal anchors", 0, std::vector<TombstoneEntry>{{4, 0, {}}, {4, 1, {}}},
       TombstoneIndexError(IK::UnsortedEntries)},
      {"descending anchors", 0, std::vector<TombstoneEntry>{{5, 0, {}}, {4, 1, {}}},
       TombstoneIndexError(IK::UnsortedEntries)},
      {"leaf body above level 0", 2, leaf_entries(1),
       TombstoneIndexError::wrong_shape("internal page carries entries")},
      {"internal of 2", 1, children({summary(1, 5, 3, 0, "a"), summary(6, 9, 1, 0, "b")}), {}},
      {"internal of 1", 1, children({summary(1, 5, 3, 0, "a")}),
       TombstoneIndexError::wrong_shape("internal child count outside 2..=128")},
      {"internal at level 0", 0, children({summary(1, 5, 3, 0, "a"), summary(6, 9, 1, 0, "b")}),
       TombstoneIndexError::wrong_shape("internal page has level zero")},
      {"children one level too low", 3, children({summary(1, 5, 3, 1, "a"), summary(6, 9, 1, 1, "b")}),
       TombstoneIndexError(IK::BadChildLevel)},
      {"child with count 0", 1, children({summary(1, 5, 0, 0, "a"), summary(6, 9, 1, 0, "b")}),
       TombstoneIndexError(IK::BadChildSummary)},
      {"inverted child", 1, children({summary(1, 5, 3, 0, "a"), summary(9, 6, 1, 0, "b")}),
       TombstoneIndexError(IK::BadChildSummary)},
      {"touching children", 1, children({summary(1, 5, 3, 0, "a"), summary(5, 9, 1, 0, "b")}),
       TombstoneIndexError(IK::OverlappingChildren)},
      {"children out of order", 1, children({summary(6, 9, 1, 0, "b"), summary(1, 5, 3, 0, "a")}),
       TombstoneIndexError(IK::OverlappingChildren)},
  };
  for (const auto& c : cases) {
    auto page = TombstonePage::validate(c.level, *c.body);
    if (c.error) {
      ASSERT_FALSE(page.has_value()) << c.name;
      EXPECT_EQ(page.error(), *c.error) << c.name << ": " << page.error().debug();
      continue;
    }
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().debug();
    // A page that passes validation must also encode, and decoding must accept what was written;
    // otherwise validate and decode would follow different limits.
    auto bytes = page->to_canonical_cbor();
    ASSERT_TRUE(bytes.has_value()) << c.name;
    auto back = TombstonePage::decode(*bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().debug();
    EXPECT_EQ(*back, *page) << c.name;
    // Encoding the decoded page again must give identical bytes. A difference would give one
    // logical page more than one hash.
    EXPECT_EQ(back->to_canonical_cbor().value(), *bytes) << c.name;
  }
}

TEST(TombstonePageTest, WrittenFormAndSummaries) {
  auto leaf = TombstonePage::validate(0, std::vector<TombstoneEntry>{{3, 7, std::nullopt}, {9, 8, "spam"}}).value();
  auto bytes = leaf.to_canonical_cbor().value();
  // The first entry has no reason and its key is left out entirely. Writing null in its place
  // would produce a page that the decoder refuses.
  EXPECT_EQ(
      bytes,
      canonical(V::map({e("kind", V::text("kelvora.tombstone-page.v1")), e("level", V::integer(0)),
                        e("entries", V::array({V::map({e("anchor", V::integer(3)), e("deleted_at", V::integer(7))}),
                                               V::map({e("anchor", V::integer(9)), e("reason", V::text("spam")),
                                                       e("deleted_at", V::integer(8))})}))})));
  // This is not the hash of the bytes above. summary does not compute a hash, it carries the one
  // the caller passes in.
  const auto h = addr("leaf");
  // min and max are the first and last anchors, 3 and 9, which works because the entries are
  // sorted. The count is 2 and the level is the page's own.
  EXPECT_EQ(leaf.summary(h), summary(3, 9, 2, 0, "leaf"));

  // The counts are 3 and UINT64_MAX - 2, and their sum is one more than 64 bits can hold.
  // Validation still accepts the page; the overflow shows up when the summary is taken.
  auto internal = TombstonePage::validate(
                      2, std::vector<TombstoneSummary>{summary(1, 5, 3, 1, "a"), summary(6, 9, UINT64_MAX - 2, 1, "b")})
                      .value();
  EXPECT_EQ(internal.summary(h), std::nullopt);  // the counts overflow
  auto fine =
      TombstonePage::validate(2, std::vector<TombstoneSummary>{summary(1, 5, 3, 1, "a"), summary(6, 9, 4, 1, "b")})
          .value();
  // 3 + 4 gives the count 7, and the range runs from the first child's min to the last child's
  // max. The level is 2, that of the page and not of its children.
  EXPECT_EQ(fine.summary(h), summary(1, 9, 7, 2, "leaf"));
}

TEST(TombstonePageTest, DecodeRefusals) {
  // Puts a valid kind first and leaves level and the remaining fields to the case. The pairs go
  // through raw, so repeats and floats are encoded as given.
  auto page = [](V level, std::vector<V::Map::value_type> rest) {
    V::Map m{e("kind", V::text("kelvora.tombstone-page.v1")), e("level", std::move(level))};
    for (auto& p : rest) m.push_back(std::move(p));
    return raw(V::map(std::move(m)));
  };
  auto entries = [](V entry) { return e("entries", V::array({std::move(entry)})); };
  const V ok_entry = V::map({e("anchor", V::integer(1)), e("deleted_at", V::integer(0))});
  // One byte over the limit of 65536. The content is not a map at all, so getting the size error
  // shows that the size is checked before the bytes are parsed.
  std::vector<uint8_t> too_large(65537, 0);
  // A valid page followed by bytes the item reader would otherwise ignore.
  std::vector<uint8_t> padded = page(V::integer(0), {entries(ok_entry)});
  // Keeps the valid page as a prefix and fills the rest with zeros, so the input as a whole is
  // measured and not just the item at its start.
  padded.resize(65537, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TombstoneIndexError error;
  };
  // Several inputs carry two faults and fix which one wins. The entry with "why" also lacks
  // deleted_at, and the unknown key is reported. The page with a float level has no entries, and
  // the float is reported. A leaf with children gets a shape error and not an unknown field,
  // because "children" is a valid key at other levels.
  const Case cases[] = {
      {"65537 bytes", too_large, TombstoneIndexError::page_too_large(65537)},
      {"valid page padded to 65537 bytes", padded, TombstoneIndexError::page_too_large(65537)},
      {"index kind", raw(V::map({e("kind", V::text("kelvora.tombstone-index.v1"))})),
       TombstoneIndexError::unknown_kind("kelvora.tombstone-index.v1")},
      {"no kind", raw(V::map({e("level", V::integer(0))})), TombstoneIndexError::missing_field("kind")},
      {"kind not text", raw(V::map({e("kind", V::integer(0))})), TombstoneIndexError::wrong_shape("kind is not text")},
      {"level 256", page(V::integer(256), {entries(ok_entry)}),
       TombstoneIndexError::wrong_shape("page level exceeds u8")},
      {"level as text", page(V::text("0"), {entries(ok_entry)}),
       TombstoneIndexError::wrong_shape("integer field has wrong type")},
      {"leaf with children", page(V::integer(0), {entries(ok_entry), e("children", V::array({}))}),
       TombstoneIndexError::wrong_shape("leaf page carries children")},
      {"internal with entries", page(V::integer(1), {entries(ok_entry)}),
       TombstoneIndexError::wrong_shape("internal page carries entries")},
      {"leaf without entries", page(V::integer(0), {}), TombstoneIndexError::missing_field("entries")},
      {"entries not array", page(V::integer(0), {e("entries", V::integer(1))}),
       TombstoneIndexError::wrong_shape("array field has wrong type")},
      {"reason null",
       page(V::integer(0),
            {entries(V::map({e("anchor", V::integer(1)), e("reason", V::null()), e("deleted_at", V::integer(0))}))}),
       TombstoneIndexError::wrong_shape("reason is not text")},
      {"reason of 257 bytes, one entry too many",
       page(V::integer(0), {e("entries",
                              [] {
                                V::Array a;
                                // Builds 129 entries, one too many, and makes the reason of the
                                // last one, index 128, 257 bytes long. Expecting ReasonTooLong
                                // means entries are read and checked before their number is
                                // judged.
                                for (int i = 0; i < 129; ++i) {
                                  a.push_back(V::map({e("anchor", V::integer(i)), e("deleted_at", V::integer(0)),
                                                      e("reason", V::text(std::string(i == 128 ? 257 : 1, 'r')))}));
                                }
                                return V::array(std::move(a));
                              }())}),
       TombstoneIndexError(IK::ReasonTooLong)},
      {"entry without deleted_at", page(V::integer(0), {entries(V::map({e("anchor", V::integer(1))}))}),
       TombstoneIndexError::missing_field("deleted_at")},
      {"entry extra key", page(V::integer(0), {entries(V::map({e("anchor", V::integer(1)), e("why", V::null())}))}),
       TombstoneIndexError::unknown_field("why")},
      {"page extra key", page(V::integer(0), {entries(ok_entry), e("parents", V::array({}))}),
       TombstoneIndexError::unknown_field("parents")},
      {"child summary empty",
       page(V::integer(1), {e("children", V::array({summary_tree(1, 2, 0, 0), summary_tree(3, 4, 1, 0)}))}),
       TombstoneIndexError(IK::BadChildSummary)},
      {"touching children",
       page(V::integer(1), {e("children", V::array({summary_tree(1, 2, 1, 0), summary_tree(2, 4, 1, 0)}))}),
       TombstoneIndexError(IK::OverlappingChildren)},
      {"equal anchors", page(V::integer(0), {e("entries", V::array({ok_entry, ok_entry}))}),
       TombstoneIndexError(IK::UnsortedEntries)},
      {"float", page(V::floating(0.0), {}), TombstoneIndexError::cbor(CanonicalCborError::float_forbidden())},
  };
  for (const auto& c : cases) {
    auto r = TombstonePage::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
    // The same bytes go through the reference reader, which must give the same error and not
    // merely fail. Both readers therefore have to check things in the same order.
    auto reference = tombstone_index::detail::decode_page_tree(c.bytes);
    ASSERT_FALSE(reference.has_value()) << c.name;
    EXPECT_EQ(reference.error(), c.error) << c.name << ": " << reference.error().debug();
  }
}

// The fast reading of writer-shaped pages and the field-by-field reading agree
// on every input, including damaged ones.
TEST(TombstonePageTest, FastAndReferenceReadingsAgreeOnDamagedPages) {
  // One leaf and one internal page, so the damage reaches entries as well as child summaries.
  std::vector<std::vector<uint8_t>> seeds = {
      TombstonePage::validate(0, leaf_entries(6)).value().to_canonical_cbor().value(),
      TombstonePage::validate(1, std::vector<TombstoneSummary>{summary(1, 5, 3, 0, "a"), summary(6, 9, 1, 0, "b")})
          .value()
          .to_canonical_cbor()
          .value(),
  };
  // The fixed seed makes each run produce the same inputs. The generator is shared by both seed
  // pages, so changing the number of rounds also changes what the second page receives.
  std::mt19937 rng(11);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      // Each round starts again from the intact page; otherwise damage would pile up and later
      // rounds would hold little that resembles a page.
      std::vector<uint8_t> b = seed;
      // The remainder is 0 to 2, which gives one to three edits.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        // Needs a buffer that is not empty, since a remainder by zero is undefined. The refill at
        // the end of the loop body guarantees that for the next edit.
        const size_t at = rng() % b.size();
        // Overwrites a byte, flips one bit, cuts the buffer to its first at bytes, or inserts a
        // byte before that position. An overwrite may happen to write the value already there, so
        // a round can leave the page valid.
        switch (rng() % 4) {
          case 0: b[at] = static_cast<uint8_t>(rng()); break;
          case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: b.resize(at); break;
          default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        }
        // A cut at position 0 empties the buffer. One zero byte is put back so the next edit has a
        // position to choose, which also means that empty input is not covered here.
        if (b.empty()) b.push_back(0);
      }
      auto fast = TombstonePage::decode(b);
      auto reference = tombstone_index::detail::decode_page_tree(b);
      // Agreement is checked first because the branches below read either the value or the error
      // of both results.
      ASSERT_EQ(fast.has_value(), reference.has_value()) << to_hex(b);
      if (fast) {
        ASSERT_EQ(*fast, *reference) << to_hex(b);
      } else {
        ASSERT_EQ(fast.error(), reference.error()) << to_hex(b);
      }
      // The probe is compared on the same damaged bytes. The results are compared whole, so the
      // kind text must match on success and the error on failure.
      auto kind = tombstone::read_kind(b);
      auto kind_reference = tombstone_index::detail::read_kind_tree(b);
      ASSERT_EQ(kind, kind_reference) << to_hex(b);
    }
  }
}

TEST(TombstonePageTest, DirectAndReferenceWritingsAgree) {
  // Integers and texts at every head-length boundary.
  const std::vector<uint64_t> ints = {0, 23, 24, 255, 256, 65535, 65536, 0xffffffff, 1ull << 32, UINT64_MAX};
  // The entries combine these integers with reasons whose lengths are also chosen around the
  // points where a CBOR length head grows.
  std::vector<TombstoneEntry> boundaries;
  for (size_t i = 0; i < ints.size(); ++i) {
    // Only even i keeps a reason, yet the five lengths are all used: i = 0, 2, 4, 6 and 8 select
    // 0, 24, 256, 23 and 255. Anchors take the integers in ascending order, as a leaf requires,
    // and deleted_at takes them from the other end, so the first entry is 0 with UINT64_MAX.
    const size_t reason_len = std::vector<size_t>{0, 23, 24, 255, 256}[i % 5];
    boundaries.push_back({ints[i], ints[ints.size() - 1 - i],
                          i % 2 == 0 ? std::optional<std::string>(std::string(reason_len, 'x')) : std::nullopt});
  }
  // A full internal page of 128 children. Child 0 covers 0..999 and child 1 covers 1000..1999, so
  // neighbours meet without overlapping. Counts start at 1 and grow by 977, soon exceeding the
  // 1000 anchors a range can hold; validation does not compare the two.
  std::vector<TombstoneSummary> wide;
  for (uint64_t i = 0; i < 128; ++i)
    wide.push_back({i * 1000, i * 1000 + 999, 1 + i * 977, 23, addr("c" + std::to_string(i))});
  // Levels 24 and 255 take a longer integer head than level 0 or 1. One reason holds multi-byte
  // characters and must be written, the next holds a byte that is not UTF-8 and must be refused.
  // The last child at level 1 ends at UINT64_MAX, the top of the range.
  const std::vector<std::pair<uint8_t, TombstonePageBody>> pages = {
      {0, boundaries},
      {0, leaf_entries(128)},
      {0, std::vector<TombstoneEntry>{{1, 2, "gel\xc3\xb6scht \xe2\x9c\x93"}}},
      {0, std::vector<TombstoneEntry>{{1, 2, std::string("bad \xff")}}},
      {1, std::vector<TombstoneSummary>{summary(0, 23, 24, 0, "a"), summary(24, UINT64_MAX, UINT64_MAX, 0, "b")}},
      {24, wide},
      {255, std::vector<TombstoneSummary>{summary(1, 5, 3, 254, "a"), summary(6, 9, 1, 254, "b")}},
  };
  // Counts the pages that fail to encode, so that a writer refusing more than the one bad reason
  // cannot pass unnoticed.
  size_t refused = 0;
  for (const auto& [level, body] : pages) {
    // Converted to int because an eight-bit level would be printed as a character.
    SCOPED_TRACE(int{level});
    auto validated = TombstonePage::validate(level, body);
    // This holds for the invalid UTF-8 as well: validate checks the length of a reason but leaves
    // its encoding to the writer.
    ASSERT_TRUE(validated.has_value()) << validated.error().debug();
    const TombstonePage& page = *validated;
    auto direct = page.to_canonical_cbor();
    auto reference = tombstone_index::detail::encode_page_tree(page);
    ASSERT_EQ(direct.has_value(), reference.has_value());
    if (!direct) {
      // Only the reason that is not UTF-8, refused as the reader would.
      EXPECT_EQ(direct.error(), reference.error());
      // "bad " fills positions 0 to 3, so the offending byte is at index 4.
      EXPECT_EQ(direct.error(), TombstoneIndexError::cbor(CanonicalCborError::decode_error(
                                    "invalid utf-8 sequence of 1 bytes from index 4")));
      ++refused;
      continue;
    }
    // Equal bytes are required, not just equal meaning, because a page is referred to by its hash.
    EXPECT_EQ(*direct, *reference) << to_hex(*direct);
    auto back = TombstonePage::decode(*direct);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, page);
  }
  EXPECT_EQ(refused, 1u);
}

// ---------------------------------------------------------------------------
// Kind probe and dispatch

TEST(TombstoneKindTest, ReadKind) {
  // raw keeps the given order, so the null belonging to "x" is the last byte and can be swapped
  // without moving anything else.
  std::vector<uint8_t> undefined_elsewhere = raw(V::map({e("kind", V::text("k")), e("x", V::null())}));
  undefined_elsewhere.back() = 0xf7;  // null -> undefined
  std::vector<uint8_t> deep = raw(V::map({e("kind", V::text("k")), e("x", V::null())}));
  // Removes the null so that a nested value can take its place under "x". Each 0x81 opens an array
  // of one item and the final 0x01 closes the chain with an integer; 300 levels exceed the limit
  // of 256 named in the error.
  deep.pop_back();
  for (int i = 0; i < 300; ++i) deep.push_back(0x81);
  deep.push_back(0x01);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Result<std::string, TombstoneIndexError> expected;
  };
  // The probe ignores keys other than kind but still reads the whole object, so a float after a
  // valid kind is refused. A second kind is an error even when both texts are equal, whereas a
  // list decoder would take the later one.
  const Case cases[] = {
      {"kind among other keys",
       raw(V::map({e("zz", V::array({V::map({})})), e("kind", V::text("any.kind")), e("anchors", V::integer(1))})),
       std::string("any.kind")},
      {"kind twice", raw(V::map({e("kind", V::text("a")), e("kind", V::text("a"))})),
       std::unexpected(TombstoneIndexError::duplicate_field("kind"))},
      {"no kind", raw(V::map({e("anchors", V::array({}))})),
       std::unexpected(TombstoneIndexError::missing_field("kind"))},
      {"kind not text", raw(V::map({e("kind", V::integer(1))})),
       std::unexpected(TombstoneIndexError::wrong_shape("kind is not text"))},
      {"not a map", raw(V::array({})), std::unexpected(TombstoneIndexError::wrong_shape("expected map"))},
      {"float", raw(V::map({e("kind", V::text("a")), e("t", V::floating(1.0))})),
       std::unexpected(TombstoneIndexError::cbor(CanonicalCborError::float_forbidden()))},
      // The plain reader's refusals anywhere come before the walk's findings.
      {"undefined after the kind", undefined_elsewhere,
       std::unexpected(
           TombstoneIndexError::cbor(CanonicalCborError::decode_error("unsupported CBOR simple value undefined")))},
      {"nesting past the limit", deep,
       std::unexpected(
           TombstoneIndexError::cbor(CanonicalCborError::decode_error("CBOR nesting deeper than 256 levels")))},
  };
  for (const auto& c : cases) {
    // Compares complete results, so one line covers both the cases that return a kind and those
    // that return an error.
    EXPECT_EQ(tombstone::read_kind(c.bytes), c.expected) << c.name;
    EXPECT_EQ(tombstone_index::detail::read_kind_tree(c.bytes), c.expected) << c.name;
  }
}

TEST(TombstoneKindTest, DispatchSendsEveryReadableListToTheListDecoder) {
  struct Case {
    std::string_view kind;
    TombstoneObjectKind expected;
  };
  // The older spellings are recognised for v1 lists alone. With the "tessal" prefix, a v2 list or
  // an index is Unknown, just as an unassigned version is.
  const Case cases[] = {
      {"kelvora.tombstone-list.v1", TombstoneObjectKind::List},
      {"tessal.tombstone-list.v1", TombstoneObjectKind::List},
      {"tombstone-list.v1", TombstoneObjectKind::List},
      {"kelvora.tombstone-list.v2", TombstoneObjectKind::List},
      {"tessal.tombstone-list.v2", TombstoneObjectKind::Unknown},
      {"kelvora.tombstone-index.v1", TombstoneObjectKind::Index},
      {"tessal.tombstone-index.v1", TombstoneObjectKind::Unknown},
      {"kelvora.tombstone-page.v1", TombstoneObjectKind::Page},
      {"kelvora.tombstone-list.v3", TombstoneObjectKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tombstone::object_kind(c.kind), c.expected) << c.kind;
    // Whatever the list decoder reads, the dispatch sends to it.
    V tree = list_tree(std::string(c.kind), V::array({anchor_entry(3)}));
    // Added to each tree so that v2 meets its requirement, while v1 ignores it. What remains to
    // decide whether the list decoder accepts the tree is the kind.
    tree.as_map()->push_back(e("timeline", addr_value("t")));
    const bool list_reads = TombstoneList::decode(canonical(tree)).has_value();
    // Works in both directions: a kind added to the list decoder but not to object_kind fails
    // here, and so does one added only to object_kind.
    EXPECT_EQ(list_reads, c.expected == TombstoneObjectKind::List) << c.kind;
  }

  // A legacy-namespace v1 list written by an older writer is readable as a head.
  auto head = tombstone::decode_head(canonical(list_tree("tessal.tombstone-list.v1", V::array({anchor_entry(3)}))));
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  // Asserted before std::get, which throws when the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<TombstoneList>(*head));
  EXPECT_EQ(std::get<TombstoneList>(*head).anchors.front().anchor, 3u);

  // An index with neither root nor parents is the smallest one that can be created, and it must
  // still be readable as a head.
  auto root = TombstoneIndex::create(addr("t"), std::nullopt, {}, 1).value();
  auto index_head = tombstone::decode_head(root.to_canonical_cbor().value());
  ASSERT_TRUE(index_head.has_value());
  EXPECT_EQ(std::get<TombstoneIndex>(*index_head), root);

  // object_kind recognises this kind as Page, but a page is not a head. decode_head therefore
  // refuses it as an unknown kind even though the page itself is valid.
  auto page = TombstonePage::validate(0, leaf_entries(1)).value();
  auto page_head = tombstone::decode_head(page.to_canonical_cbor().value());
  ASSERT_FALSE(page_head.has_value());
  EXPECT_EQ(page_head.error(), TombstoneHeadError::unknown_kind("kelvora.tombstone-page.v1"));
  EXPECT_EQ(page_head.error().display(), "unknown tombstone object kind: kelvora.tombstone-page.v1");
  // The name appears twice because the head error wraps an index error of the same name. The
  // display text above shows the inner message without that nesting.
  EXPECT_EQ(page_head.error().debug(), "UnknownKind(UnknownKind(\"kelvora.tombstone-page.v1\"))");

  auto bad_list = tombstone::decode_head(
      canonical(list_tree("kelvora.tombstone-list.v1", V::array({anchor_entry(5), anchor_entry(5)}))));
  ASSERT_FALSE(bad_list.has_value());
  // An error from the list decoder is passed on inside the head error, so the caller still learns
  // which rule was broken.
  EXPECT_EQ(bad_list.error(), TombstoneHeadError::list(TombstoneListError(LK::DuplicateAnchor)));
  auto no_kind = tombstone::decode_head(canonical(V::map({})));
  ASSERT_FALSE(no_kind.has_value());
  // Failing to find a kind is kept apart from finding an unknown one: the probe's error is wrapped
  // as read_kind.
  EXPECT_EQ(no_kind.error(), TombstoneHeadError::read_kind(TombstoneIndexError::missing_field("kind")));
}

TEST(TombstoneErrorTest, Texts) {
  // Holds finished strings and not the errors, which lets two unrelated error types share one
  // table.
  struct Case {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
  };
  // Takes both texts while the table is being built and pairs them with the expected ones, display
  // first and debug second.
  auto L = [](const TombstoneListError& x, std::string d, std::string g) {
    return Case{x.display(), x.debug(), std::move(d), std::move(g)};
  };
  auto I = [](const TombstoneIndexError& x, std::string d, std::string g) {
    return Case{x.display(), x.debug(), std::move(d), std::move(g)};
  };
  const auto cbor = CanonicalCborError::decode_error("truncated CBOR item");
  // The first argument is the expected length and the second the actual one, as the texts below
  // spell out.
  const auto mh = MultihashError::wrong_length(33, 32);
  // Fixes the wording of both forms. Wrapped errors add a prefix in display and nest in debug, and
  // unit kinds print just their name there.
  const Case cases[] = {
      L(TombstoneListError::cbor(cbor), "CBOR error: CBOR decode failed: truncated CBOR item",
        "Cbor(DecodeError(\"truncated CBOR item\"))"),
      L(TombstoneListError::multihash(mh), "multihash error: wrong multihash length: expected 33, got 32",
        "Multihash(WrongLength { expected: 33, actual: 32 })"),
      L(TombstoneListError::unknown_kind("k"), "unknown tombstone-list kind: k", "UnknownKind(\"k\")"),
      L(TombstoneListError::wrong_shape("missing kind"), "tombstone CBOR has wrong shape: missing kind",
        "WrongShape(\"missing kind\")"),
      L(TombstoneListError(LK::UnsortedAnchors), "tombstone anchors must be sorted ascending by raw bytes",
        "UnsortedAnchors"),
      L(TombstoneListError(LK::DuplicateAnchor), "tombstone contains duplicate anchor", "DuplicateAnchor"),
      I(TombstoneIndexError::cbor(cbor), "CBOR error: CBOR decode failed: truncated CBOR item",
        "Cbor(DecodeError(\"truncated CBOR item\"))"),
      I(TombstoneIndexError::multihash(mh), "multihash error: wrong multihash length: expected 33, got 32",
        "Multihash(WrongLength { expected: 33, actual: 32 })"),
      I(TombstoneIndexError::unknown_kind("k"), "unknown tombstone object kind: k", "UnknownKind(\"k\")"),
      I(TombstoneIndexError::unknown_field("f"), "tombstone index has unknown field `f`", "UnknownField(\"f\")"),
      I(TombstoneIndexError::duplicate_field("f"), "tombstone index repeats field `f`", "DuplicateField(\"f\")"),
      I(TombstoneIndexError::missing_field("f"), "tombstone index is missing `f`", "MissingField(\"f\")"),
      I(TombstoneIndexError::wrong_shape("expected map"), "tombstone index has wrong shape: expected map",
        "WrongShape(\"expected map\")"),
      I(TombstoneIndexError(IK::UnsortedEntries), "tombstone leaf entries must be strictly anchor-sorted",
        "UnsortedEntries"),
      I(TombstoneIndexError(IK::UnsortedParents), "tombstone index parents must be strictly hash-sorted",
        "UnsortedParents"),
      I(TombstoneIndexError(IK::DuplicateParent), "tombstone index contains a duplicate parent", "DuplicateParent"),
      I(TombstoneIndexError(IK::OverlappingChildren), "tombstone page child summaries overlap or are out of order",
        "OverlappingChildren"),
      I(TombstoneIndexError(IK::BadChildSummary), "tombstone page child summary is empty or inverted",
        "BadChildSummary"),
      I(TombstoneIndexError(IK::BadChildLevel), "tombstone page child level does not match its parent",
        "BadChildLevel"),
      I(TombstoneIndexError(IK::ReasonTooLong), "tombstone reason exceeds 256 UTF-8 bytes", "ReasonTooLong"),
      I(TombstoneIndexError::page_too_large(65537), "tombstone page is 65537 bytes, exceeding 65536",
        "PageTooLarge(65537)"),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
  // source returns the wrapped error when it has the requested type.
  EXPECT_NE(TombstoneListError::multihash(mh).source<MultihashError>(), nullptr);
  EXPECT_NE(TombstoneIndexError::cbor(cbor).source<CanonicalCborError>(), nullptr);
  // An error that wraps nothing returns null for either type, so callers must test the pointer
  // before using it.
  EXPECT_EQ(TombstoneIndexError::page_too_large(1).source<CanonicalCborError>(), nullptr);
  EXPECT_EQ(TombstoneIndexError::page_too_large(1).source<MultihashError>(), nullptr);
  // An absent reason is printed as None, which keeps it distinct from an empty text in failure
  // messages.
  EXPECT_EQ(debug_string(TombstoneEntry{4, 5, std::nullopt}),
            "TombstoneEntry { anchor: 4, deleted_at: 5, reason: None }");
}

}  // namespace tombstone_index_test
}  // namespace kelvora
