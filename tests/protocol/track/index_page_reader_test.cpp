// IndexPage::decode reads pages in place; the tree decoder it replaced is the
// reference. Every input runs through both under every Object kind, and the
// outcomes must be equal: the same page, or the same error (variant and
// fields, hence the same text).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/object_graph.h"
#include "protocol/track/index_page.h"
#include "support/index_page_reference.h"

namespace kelvora {
namespace index_page_reader_test {

// Builds CBOR index pages, sound and malformed, and holds the in-place decoder, the tree decoder
// and the read that collects Fragment payloads to the same outcome. Short factories build
// CborValue trees, leaf() and internal() wrap entries in the five-key page map, and raw() writes
// the tree out as bytes. Those bytes go to expect_same(), which loops over the Object kinds, runs
// expect_same_payloads() for each and returns how many kinds both decoders accepted. Tests use
// that count where acceptance matters, because two decoders that refused everything would also
// agree. The tests share constants and builders but no mutable state, so they can run in any
// order.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kVideoItem = "ai.morvane.media.video_item.h264.version=1";
// Serves both the time batch and the unbucketed pages below, so for those leaves the Object kind,
// not the modality, picks the entry layout.
const std::string kUser = "com.example.lab.lidar.raw";
const std::string kSpatial = "embedding.f32.dim=512.bucketed";

// The same number gives the same address, so an expected value can be rebuilt anywhere by its
// number instead of being passed around.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }
// value() needs a valid base 2 string; bad keys go into pages as plain text through T() instead.
SpatialKey SK(std::string_view s) { return SpatialKey::from_base2(s).value(); }
ItemKey K(std::string_view s) { return ItemKey(s.begin(), s.end()); }
CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// The 128-bit parameter takes both -1 and kMax (2^64 - 1) without wrapping, which the range cases
// rely on.
CborValue I(__int128 v) { return CborValue::integer(v); }
// An address as it is stored in an entry: a CBOR byte string over the bytes of H(i).
CborValue HB(int i) { return CborValue::bytes(H(i).as_bytes()); }
CborValue A(CborValue::Array a) { return CborValue::array(std::move(a)); }
CborValue M(CborValue::Map m) { return CborValue::map(std::move(m)); }
CborValue B(std::vector<uint8_t> b) { return CborValue::bytes(std::move(b)); }
CborValue Tag(uint64_t n, CborValue v) { return CborValue::tag(n, std::move(v)); }

// The tree as it is: keys in the given order, repeats kept.
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  // A failed encode marks the test as failed but does not stop it; the caller still gets the bytes
  // written so far.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

CborValue page(std::string type, CborValue modality, CborValue t_min, CborValue t_max, CborValue entries) {
  // The map order differs from the parameter order: t_max is written before t_min. Keys run from
  // short to long and then bytewise ("type", "t_max", "t_min", "entries", "modality"), the order
  // of canonical CBOR, and raw() does not sort them, so cases that need another order spell out
  // their own map.
  return M({{T("type"), T(std::move(type))},
            {T("t_max"), std::move(t_max)},
            {T("t_min"), std::move(t_min)},
            {T("entries"), std::move(entries)},
            {T("modality"), std::move(modality)}});
}
// The default t_min is 100 and not 0, so a delta or duration of kMax added to it passes 64 bits:
// 100 + (2^64 - 1). Cases about the page's own range pass their own bounds.
CborValue leaf(std::string modality, CborValue entries, __int128 t_min = 100, __int128 t_max = 200) {
  return page("leaf", T(std::move(modality)), I(t_min), I(t_max), std::move(entries));
}
CborValue internal(CborValue entries) { return page("internal", T(kUser), I(0), I(10), std::move(entries)); }

// A canonical bignum.
CborValue big(uint64_t tag, std::vector<uint8_t> magnitude) { return Tag(tag, B(std::move(magnitude))); }
// `levels` arrays nested around an integer.
CborValue nested(int levels) {
  // nested(2) is [[1]] and nested(0) the bare integer. Each level encodes as one 0x81 byte, which
  // the "too deep" case relies on to find and lengthen the run.
  CborValue v = I(1);
  for (int i = 0; i < levels; ++i) v = A({std::move(v)});
  return v;
}

// Used for failure messages. An accepted page shows just its entry count, so two different pages
// may print alike; the equality checks do not go through this text.
std::string describe(const Result<IndexPage, IndexPageError>& r) {
  return r ? "page of " + std::to_string(r->size()) : r.error().display();
}

// The edges of `payloads` past the first `skip`, as named() gives a
// Fragment list's.
object_graph::Edges payload_edges(const std::vector<FragmentPayload>& payloads, size_t skip) {
  object_graph::Edges out;
  // Numbering restarts at 0 after the skipped payloads: with skip 1 and three payloads, the edges
  // are numbered 0 and 1. Without that, a payload listed before the read would shift each position
  // away from what named() gives.
  for (size_t i = skip; i < payloads.size(); ++i) {
    out.push_back({payloads[i].address,
                   payloads[i].is_manifest ? object_graph::Named::ItemManifest : object_graph::Named::Object, i - skip});
  }
  return out;
}

// The read for payloads against decode(): the same error with the payloads
// already listed left alone, or a page of the same kind and fields that,
// with the payloads it added, names the same addresses.
void expect_same_payloads(ByteView bytes, ObjectKind kind, const std::string& name) {
  // H(999) is used by no page here, so this element can't be mistaken for a payload of the page. A
  // read that cleared or overwrote the caller's list would show at index 0.
  const FragmentPayload earlier{H(999), true};
  std::vector<FragmentPayload> payloads{earlier};
  const auto got = IndexPage::decode(bytes, kind, payloads);
  const auto want = IndexPage::decode(bytes, kind);
  // This has to stop the function: the lines below take error() or the page from both results,
  // which needs both on the same side. It returns from this helper only, and the caller goes on
  // with the next check.
  ASSERT_EQ(got.has_value(), want.has_value()) << name << ": " << describe(got) << " vs " << describe(want);
  ASSERT_FALSE(payloads.empty()) << name;
  EXPECT_EQ(payloads[0].address, earlier.address) << name;
  if (!want) {
    EXPECT_TRUE(got.error() == want.error()) << name << ": " << describe(got) << " vs " << describe(want);
    // One element means just the earlier payload: whatever was appended before the error has been
    // taken off again.
    EXPECT_EQ(payloads.size(), 1U) << name;
    return;
  }
  // The pages can't be compared whole, since a page read in place hands its entries over as
  // payloads and stays empty. The variant's index still has to show the right entry layout.
  EXPECT_EQ(got->entries.index(), want->entries.index()) << name;
  EXPECT_EQ(std::tie(got->modality, got->t_min, got->t_max), std::tie(want->modality, want->t_min, want->t_max))
      << name;
  // Either source may be the empty one. For the three-entry Fragment leaf the page names nothing
  // and the payloads supply edges 0, 1 and 2; for a page decoded whole the page names its edges
  // and no payloads are added. The joined list must match in both cases, order and positions
  // included.
  object_graph::Edges edges = object_graph::named(*got);
  for (const object_graph::Edge& e : payload_edges(payloads, 1)) edges.push_back(e);
  EXPECT_TRUE(edges == object_graph::named(*want)) << name;
}

// Both decoders, and the read for payloads, under every Object kind;
// returns how many accepted.
int expect_same(ByteView bytes, const std::string& name) {
  int accepted = 0;
  // The bytes do not say which kind they were written for, so a page is also read under kinds it
  // does not fit, which compares the refusals too.
  for (size_t k = 0; k < ObjectKind::kCount; ++k) {
    const ObjectKind kind(static_cast<ObjectKind::Value>(k));
    expect_same_payloads(bytes, kind, name + " (payloads) kind " + std::to_string(k));
    const auto got = IndexPage::decode(bytes, kind);
    const auto want = testing::decode_index_page_tree(bytes, kind);
    EXPECT_EQ(got.has_value(), want.has_value()) << name << " kind " << k << ": " << describe(got) << " vs "
                                                 << describe(want);
    // The mixed case, one accepting and one refusing, falls through both branches because the
    // check above has already reported it; it is not counted.
    if (got && want) {
      EXPECT_EQ(*got, *want) << name << " kind " << k;
      ++accepted;
    } else if (!got && !want) {
      // Compares the error itself and not its text, so when a page has several faults both
      // decoders must settle on the same one.
      EXPECT_TRUE(got.error() == want.error()) << name << " kind " << k << ": " << describe(got) << " vs "
                                           << describe(want);
    }
  }
  return accepted;
}

// Valid pages of every leaf layout and of both levels.
std::vector<std::pair<std::string, IndexPage>> valid_pages() {
  // FragmentPayloadsReadInPlace picks pages by position (0, 1, 4 and 7), so add new pages at the
  // end. Entries may run past the page's t_max: a bucket ends at 300 and a batch at kMax on pages
  // that end at 200. The video items instead fill their page exactly, 100 + 50 and then 150 + 50.
  // The three fragments cover a plain object, a manifest and an object with an offset.
  return {
      {"fragment",
       {std::vector<FragmentEntry>{{100, 110, 7, H(1), false, std::nullopt},
                                   {110, 150, 8, H(2), true, std::nullopt},
                                   {150, 151, 9, H(3), false, 4096}},
        "video.h264", 100, 200}},
      {"empty fragment leaf", {std::vector<FragmentEntry>{}, "video.h264", 0, 1}},
      {"video item",
       {std::vector<VideoItemEntry>{{K("a"), 100, 50, H(1)}, {K("b"), 150, 50, H(2)}}, kVideoItem, 100, 200}},
      {"spatial bucket",
       {std::vector<SpatialBucketEntry>{{SK("01"), 100, 120, 64, H(1), std::nullopt, std::nullopt},
                                        {SK(""), 100, 101, 1, H(2), 7, std::nullopt},
                                        {SK("1"), 105, 300, 2, H(3), 3, H(4)}},
        kSpatial, 100, 200}},
      {"time batch", {std::vector<TimeBatchEntry>{{100, 160, 3, H(1)}, {160, kMax, 4, H(2)}}, kUser, 100, 200}},
      {"unbucketed", {std::vector<UnbucketedEntry>{{H(1), 100}, {H(2), kMax}}, kUser, 100, 200}},
      {"graph page", {std::vector<Multihash>{H(1), H(2)}, "embedding.f32.dim=8.graph", 0, 10}},
      {"internal",
       {std::vector<IndexChild>{{std::nullopt, std::nullopt, 5, 10, 3, H(1)}, {SK("0"), SK("011"), 0, 1, 0, H(2)}},
        "not a tag at all", 0, 1}},
      {"internal spatial", {std::vector<IndexChild>{{SK(""), SK("1111"), 0, kMax, kMax, H(3)}}, kSpatial, 0, kMax}},
  };
}

TEST(IndexPageReader, ValidPagesAndEveryTruncation) {
  for (const auto& [name, p] : valid_pages()) {
    const std::vector<uint8_t> bytes = p.encode().value();
    // At least one, not exactly one, because the same bytes may decode under more than one kind.
    EXPECT_GE(expect_same(bytes, name), 1) << name;
    // Starts with empty input and stops one byte short of the full page. A proper prefix of a
    // definite-length CBOR item is never complete, so the count must be 0 for each cut.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(expect_same(ByteView(bytes).first(n), name + " cut at " + std::to_string(n)), 0);
    }
    // Bytes after the page's item are not read.
    std::vector<uint8_t> trailing = bytes;
    // These bytes would trip a decoder that read on: 0xff is a break with nothing open, and 0x61
    // announces a byte of text that does not follow.
    trailing.insert(trailing.end(), {0xff, 0x00, 0x61});
    EXPECT_GE(expect_same(trailing, name + " trailing bytes"), 1);
  }
}

// Every byte of each valid page replaced by values that change a head's type,
// width, length or meaning.
// Which pages the read for payloads takes in place: a Fragment leaf stored
// as writers store it, and nothing else. (expect_same holds every page to
// decode(); this shows the in-place read is the one taken.)
TEST(IndexPageReader, FragmentPayloadsReadInPlace) {
  // The short form of an entry, four positions, with the manifest flag and the offset left out.
  const CborValue frag = A({I(0), I(1), I(1), HB(1)});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    ObjectKind kind;
    // Payloads read in place; none when the page is decoded whole.
    std::optional<size_t> in_place;
  };
  // The cases without a count are still valid pages, as the has_value() check below requires; they
  // are decoded whole, not refused. The bignum t_max, for one, is 9 written with leading zeros (00
  // 00 09), and the repeated t_max ends on a usable 9.
  const std::vector<Case> cases = {
      {"fragment leaf", valid_pages()[0].second.encode().value(), ObjectKind::Fragment, 3},
      {"empty fragment leaf", valid_pages()[1].second.encode().value(), ObjectKind::Fragment, 0},
      {"fragment leaf, extra positions", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), I(5), M({{T("x"), A({I(1)})}}), T("y")})}))),
       ObjectKind::Fragment, 1},
      {"repeated key", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(0)}, {T("t_max"), I(9)}, {T("t_min"), I(0)},
                              {T("entries"), A({frag})}, {T("modality"), T("video.h264")}})),
       ObjectKind::Fragment, std::nullopt},
      {"bignum t_max", raw(page("leaf", T("video.h264"), I(0), big(2, {0, 0, 9}), A({frag}))), ObjectKind::Fragment,
       std::nullopt},
      {"time batch leaf", valid_pages()[4].second.encode().value(), ObjectKind::TimeBucketedBatch, std::nullopt},
      {"internal page", valid_pages()[7].second.encode().value(), ObjectKind::Fragment, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<FragmentPayload> payloads;
    const auto got = IndexPage::decode(c.bytes, c.kind, payloads);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got);
    // Tests whether a count is present, not whether it is nonzero: the empty leaf holds 0 and
    // belongs in this branch.
    if (c.in_place) {
      // Entries read in place go to the payload list and are not kept in the page as well.
      EXPECT_EQ(got->size(), 0U) << c.name;
      EXPECT_EQ(payloads.size(), *c.in_place) << c.name;
    } else {
      EXPECT_TRUE(payloads.empty()) << c.name;
      // With no payloads taken out, the page must equal the plain decode in full.
      EXPECT_EQ(*got, IndexPage::decode(c.bytes, c.kind).value()) << c.name;
    }
  }
  // The payloads keep the entries' order and flags.
  std::vector<FragmentPayload> payloads;
  // Starts from an empty list, hence the skip of 0 below.
  ASSERT_TRUE(IndexPage::decode(cases[0].bytes, ObjectKind::Fragment, payloads).has_value());
  EXPECT_TRUE(payload_edges(payloads, 0) ==
              object_graph::named(IndexPage::decode(cases[0].bytes, ObjectKind::Fragment).value()));
}

// A page read in place and then refused for its modality leaves no payloads
// behind, and is refused as without them.
TEST(IndexPageReader, PayloadsOfARefusedModalityAreDropped) {
  // The page's modality is video.h264 while the caller asks for video.h265, so the page itself
  // decodes and the refusal comes from the modality.
  const std::vector<uint8_t> bytes = valid_pages()[0].second.encode().value();
  // The page holds H(1) to H(3), so H(7) can be told apart from anything the read appended.
  std::vector<FragmentPayload> payloads{{H(7), false}};
  const auto got = IndexPage::decode_hash_checked(ObjectKind::Fragment, "video.h265", bytes, &payloads);
  const auto want = IndexPage::decode_hash_checked(ObjectKind::Fragment, "video.h265", bytes);
  ASSERT_FALSE(got.has_value());
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(got.error().display(), want.error().display());
  // Must stop the test if it fails, as the next line indexes the list. Size 1 shows that the
  // page's three payloads are gone, and the address shows that the one left is the caller's.
  ASSERT_EQ(payloads.size(), 1U);
  EXPECT_EQ(payloads[0].address, H(7));
}

TEST(IndexPageReader, ByteMutations) {
  const uint8_t kValues[] = {0x00, 0x01, 0x17, 0x18, 0x19, 0x1b, 0x1f, 0x20, 0x40, 0x41, 0x5f, 0x60, 0x61,
                             0x7f, 0x80, 0x81, 0x84, 0x9f, 0xa0, 0xa1, 0xbf, 0xc2, 0xc3, 0xd8, 0xf4, 0xf5,
                             0xf6, 0xf7, 0xf8, 0xf9, 0xfb, 0xff, 0x14, 0x1c};
  for (const auto& [name, p] : valid_pages()) {
    const std::vector<uint8_t> bytes = p.encode().value();
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (uint8_t v : kValues) {
        // Writing the same value back would just repeat the valid page, which has its own test.
        if (bytes[at] == v) continue;
        // A fresh copy each time, so that exactly one byte differs from the valid page.
        std::vector<uint8_t> m = bytes;
        m[at] = v;
        // The count is ignored because a changed page may still be valid: a new byte inside an
        // address digest gives another well-formed address. What matters here is that the decoders
        // agree.
        expect_same(m, name + " byte " + std::to_string(at) + " = " + std::to_string(v));
      }
    }
  }
}

TEST(IndexPageReader, MalformedPages) {
  const CborValue frag = A({I(0), I(1), I(1), HB(1)});
  // The stored order is begin, end, address, count, with the two optional spatial keys last;
  // IndexChild instead puts the keys first.
  const CborValue child = A({I(0), I(1), HB(1), I(2)});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // A name tells what is unusual, not that the page is refused: "fragment extra positions" and
  // "internal with children" are among those that can decode. Some cases hold two errors, such as
  // a zero duration with an empty address, to pin which one is reported. Numbers sit on the edges:
  // the nine-byte bignum 01 00 .. 00 is 2^64, one past u64; sixteen bytes of 0x7f still fit a
  // signed 128-bit integer while seventeen bytes do not; 2^32 is one past a u32 offset.
  std::vector<Case> cases = {
      // The map and its fields.
      {"not a map", raw(A({}))},
      {"integer root", raw(I(5))},
      {"empty map", raw(M({}))},
      {"non-text key", raw(M({{I(1), I(1)}}))},
      {"tagged key", raw(M({{Tag(7, T("type")), T("leaf")}}))},
      {"keys out of order", raw(M({{T("modality"), T("video.h264")},
                                   {T("entries"), A({frag})},
                                   {T("t_min"), I(0)},
                                   {T("t_max"), I(9)},
                                   {T("type"), T("leaf")}}))},
      {"unknown key first", raw(M({{T("version"), I(1)}, {T("type"), T("leaf")}}))},
      {"unknown key last", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("t_min"), I(0)},
                                  {T("entries"), A({})}, {T("modality"), T("video.h264")}, {T("zz"), I(0)}}))},
      {"duplicate key, last good", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(0)}, {T("t_max"), I(9)},
                                          {T("t_min"), I(0)}, {T("entries"), A({})},
                                          {T("modality"), T("video.h264")}}))},
      {"duplicate key, last bad", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("t_max"), T("9")}}))},
      {"duplicate entries, first bad", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("t_min"), I(0)},
                                              {T("entries"), A({I(1)})}, {T("entries"), A({frag})},
                                              {T("modality"), T("video.h264")}}))},
      {"duplicate type", raw(M({{T("type"), T("internal")}, {T("type"), T("leaf")}, {T("t_max"), I(9)},
                                {T("t_min"), I(0)}, {T("entries"), A({frag})}, {T("modality"), T("video.h264")}}))},
      {"missing type", raw(M({{T("t_max"), I(9)}, {T("t_min"), I(0)}, {T("entries"), A({})}}))},
      {"missing entries", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("t_min"), I(0)},
                                 {T("modality"), T("video.h264")}}))},
      {"missing t_max", raw(M({{T("type"), T("leaf")}, {T("t_min"), I(0)}, {T("modality"), T("m")}}))},
      {"type integer", raw(M({{T("type"), I(1)}}))},
      {"type branch", raw(M({{T("type"), T("branch")}}))},
      {"type leaf tagged", raw(M({{T("type"), Tag(1, T("leaf"))}}))},
      {"modality bytes", raw(page("leaf", B({0x61}), I(0), I(1), A({})))},
      {"modality malformed", raw(leaf("video..h264", A({})))},
      {"modality user-defined", raw(leaf(kUser, A({})))},
      {"t_min negative", raw(page("leaf", T("video.h264"), I(-1), I(1), A({})))},
      {"t_min text", raw(page("leaf", T("video.h264"), T("0"), I(1), A({})))},
      {"t_min bool", raw(page("leaf", T("video.h264"), CborValue::boolean(false), I(1), A({})))},
      {"t_min null", raw(page("leaf", T("video.h264"), CborValue::null(), I(1), A({})))},
      {"t_max past u64 as bignum", raw(page("leaf", T("video.h264"), I(0), big(2, {1, 0, 0, 0, 0, 0, 0, 0, 0}), A({})))},
      {"t_max bignum in range", raw(page("leaf", T("video.h264"), I(0), big(2, {0, 0, 9}), A({frag})))},
      {"t_min negative bignum", raw(page("leaf", T("video.h264"), big(3, {0}), I(9), A({})))},
      {"t_max bignum past 128 bits", raw(page("leaf", T("video.h264"), I(0), big(2, std::vector<uint8_t>(17, 1)), A({})))},
      {"t_max bignum of 16 bytes", raw(page("leaf", T("video.h264"), I(0), big(2, std::vector<uint8_t>(16, 0x7f)), A({})))},
      {"t_max tag 2 on text", raw(page("leaf", T("video.h264"), I(0), Tag(2, T("9")), A({})))},
      {"t_max nested bignum", raw(page("leaf", T("video.h264"), I(0), Tag(2, big(2, {9})), A({})))},
      {"empty range", raw(leaf("video.h264", A({}), 5, 5))},
      {"reversed range", raw(leaf("video.h264", A({}), 6, 5))},
      {"entries map", raw(leaf("video.h264", M({})))},
      {"entries tagged", raw(leaf("video.h264", Tag(4, A({frag}))))},
      {"entries null", raw(leaf("video.h264", CborValue::null()))},
      {"float in an ignored position", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), I(2), CborValue::floating(1.5)})})))},
      {"tag in an ignored position", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), Tag(7, I(1))})})))},
      {"non-text key in an ignored position", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), M({{I(1), I(2)}})})})))},
      {"non-ascii text in an ignored position", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), T("\xc3\xa9t\xc3\xa9")})})))},
      {"t_min after entries", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("entries"), A({frag})},
                                     {T("t_min"), I(0)}, {T("modality"), T("video.h264")}}))},
      {"type after entries", raw(M({{T("t_max"), I(9)}, {T("t_min"), I(0)}, {T("entries"), A({child})},
                                    {T("modality"), T("video.h264")}, {T("type"), T("internal")}}))},
      {"modality first", raw(M({{T("modality"), T("video.h264")}, {T("type"), T("leaf")}, {T("t_max"), I(9)},
                                {T("t_min"), I(0)}, {T("entries"), A({frag})}}))},
      {"duplicate modality, last good", raw(M({{T("type"), T("leaf")}, {T("t_max"), I(9)}, {T("t_min"), I(0)},
                                               {T("entries"), A({frag})}, {T("modality"), T("geometry.wkb")},
                                               {T("modality"), T("video.h264")}}))},
      {"deep value in an ignored position", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), nested(250)})})))},
      {"geometry leaf", raw(leaf("geometry.wkb", A({})))},
      {"scalar leaf", raw(leaf("scalar.i64", A({})))},
      {"constant leaf", raw(leaf("constant.i64", A({})))},

      // Fragment entries.
      {"fragment not an array", raw(leaf("video.h264", A({I(1)})))},
      {"fragment short", raw(leaf("video.h264", A({A({I(0), I(1), I(1)})})))},
      {"fragment delta text", raw(leaf("video.h264", A({A({T("0"), I(1), I(1), HB(1)})})))},
      {"fragment delta negative", raw(leaf("video.h264", A({A({I(-1), I(1), I(1), HB(1)})})))},
      {"fragment zero duration", raw(leaf("video.h264", A({A({I(0), I(0), I(1), HB(1)})})))},
      {"fragment overflow", raw(leaf("video.h264", A({A({I(kMax), I(1), I(1), HB(1)})})))},
      {"fragment end overflow", raw(leaf("video.h264", A({A({I(0), I(kMax), I(1), HB(1)})})))},
      {"fragment address text", raw(leaf("video.h264", A({A({I(0), I(1), I(1), T("h")})})))},
      {"fragment address bad", raw(leaf("video.h264", A({A({I(0), I(1), I(1), B({0x1e, 0x20, 1})})})))},
      {"fragment address bignum", raw(leaf("video.h264", A({A({I(0), I(1), I(1), big(2, {1})})})))},
      {"fragment manifest integer", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(1), I(5)})})))},
      {"fragment manifest and offset", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(true), I(-5)})})))},
      {"fragment offset past u32", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), I(uint64_t{1} << 32)})})))},
      {"fragment offset text", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), T("5")})})))},
      {"fragment offset bignum", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), big(2, {5})})})))},
      {"fragment extra positions", raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(false), I(5), M({{T("x"), A({I(1)})}}), T("y")})})))},
      {"fragment second entry bad", raw(leaf("video.h264", A({frag, A({I(0), I(1), I(1)})})))},
      {"fragment time error after address error", raw(leaf("video.h264", A({A({I(0), I(0), I(1), B({})})})))},

      // SpatialBucket entries.
      {"bucket short", raw(leaf(kSpatial, A({A({T("0"), I(0), I(1), I(1)})})))},
      {"bucket key integer", raw(leaf(kSpatial, A({A({I(0), I(0), I(1), I(1), HB(1)})})))},
      {"bucket key bad", raw(leaf(kSpatial, A({A({T("012"), I(0), I(1), I(1), HB(1)})})))},
      {"bucket table past u32", raw(leaf(kSpatial, A({A({T("0"), I(0), I(1), I(1), HB(1), I(kMax)})})))},
      {"bucket table null", raw(leaf(kSpatial, A({A({T("0"), I(0), I(1), I(1), HB(1), CborValue::null()})})))},
      {"bucket rerank text", raw(leaf(kSpatial, A({A({T("0"), I(0), I(1), I(1), HB(1), I(0), T("r")})})))},
      {"bucket rerank and extra", raw(leaf(kSpatial, A({A({T("0"), I(0), I(1), I(1), HB(1), I(0), HB(2), A({})})})))},
      {"bucket zero duration", raw(leaf(kSpatial, A({A({T("1"), I(0), I(0), I(1), HB(1)})})))},

      // TimeBatch, Unbucketed and GraphPage entries.
      {"batch short", raw(leaf(kUser, A({A({I(0), I(1), I(1)})})))},
      {"batch bucket negative", raw(leaf(kUser, A({A({I(0), I(1), I(-2), HB(1)})})))},
      {"unbucketed short", raw(leaf(kUser, A({A({HB(1)})})))},
      {"unbucketed hash and delta bad", raw(leaf(kUser, A({A({T("h"), T("d")})})))},
      {"unbucketed hash bad", raw(leaf(kUser, A({A({T("h"), I(0)})})))},
      {"unbucketed overflow", raw(leaf(kUser, A({A({HB(1), I(kMax)})})))},
      {"unbucketed extra", raw(leaf(kUser, A({A({HB(1), I(3), A({I(1), I(2)})})})))},
      {"graph page empty entry", raw(leaf("embedding.f32.dim=8.graph", A({A({})})))},
      {"graph page hash integer", raw(leaf("embedding.f32.dim=8.graph", A({A({I(1)})})))},
      {"graph page extra", raw(leaf("embedding.f32.dim=8.graph", A({A({HB(1), I(1)})})))},

      // VideoItem entries.
      {"video item entry short", raw(leaf(kVideoItem, A({A({I(0), I(100), B({0x61})})})))},
      {"video item out of coverage", raw(leaf(kVideoItem, A({A({I(0), I(50), B({0x61}), HB(1)})})))},
      {"video item tagged delta", raw(leaf(kVideoItem, A({A({big(2, {0}), I(100), B({0x61}), HB(1)})})))},
      {"video item bad modality", raw(leaf("ai.morvane.media.video_item.h264.version=2", A({})))},

      // Internal entries.
      {"child not an array", raw(internal(A({T("c")})))},
      {"child short", raw(internal(A({A({I(0), I(1), HB(1)})})))},
      {"child empty extent", raw(internal(A({A({I(1), I(1), HB(1), I(2)})})))},
      {"child count negative", raw(internal(A({A({I(0), I(1), HB(1), I(-2)})})))},
      {"child address integer", raw(internal(A({A({I(0), I(1), I(1), I(2)})})))},
      {"child one key", raw(internal(A({A({I(0), I(1), HB(1), I(2), T("0")})})))},
      {"child empty extent and one key", raw(internal(A({A({I(2), I(1), HB(1), I(2), T("0")})})))},
      {"child key integer", raw(internal(A({A({I(0), I(1), HB(1), I(2), I(0), T("1")})})))},
      {"child key not base 2", raw(internal(A({A({I(0), I(1), HB(1), I(2), T("0"), T("2")})})))},
      {"child keys and extra", raw(internal(A({A({I(0), I(1), HB(1), I(2), T("0"), T("1"), I(-1)})})))},
      {"internal entries map", raw(internal(M({{T("a"), child}})))},
      {"internal with fragment entries", raw(internal(A({frag})))},
      {"internal with children", raw(internal(A({child, child})))},
  };

  // Byte-level forms the value tree cannot express.
  const std::vector<uint8_t> good = raw(leaf("video.h264", A({frag}), 0, 9));
  // Swaps the first match in a copy of `good`, so the cases stay independent and the two byte
  // strings may differ in length. Being first matters for short patterns: 0xa5 hits the root map's
  // head because that is byte 0.
  const auto replaced = [&](std::vector<uint8_t> from, std::vector<uint8_t> to) {
    std::vector<uint8_t> out = good;
    const auto at = std::search(out.begin(), out.end(), from.begin(), from.end());
    EXPECT_NE(at, out.end());
    // Without a match there is nothing to erase, and erasing from the end would be undefined. The
    // failure is already recorded above.
    if (at == out.end()) return out;
    // Kept as an offset because erase and insert invalidate iterators.
    const auto pos = at - out.begin();
    out.erase(out.begin() + pos, out.begin() + pos + static_cast<long>(from.size()));
    out.insert(out.begin() + pos, to.begin(), to.end());
    return out;
  };
  // The key with its text head, 0x65 for five bytes. Searching for it together with the value
  // keeps the swap away from any other 0x09 in the page.
  const std::vector<uint8_t> t_max_key = {0x65, 't', '_', 'm', 'a', 'x'};
  // Relies on `good` having a t_max of 9, which is the single byte 0x09. The key is put back
  // unchanged, so the given bytes stand exactly where the value was.
  const auto with_t_max = [&](std::vector<uint8_t> value) {
    std::vector<uint8_t> from = t_max_key;
    from.push_back(0x09);
    std::vector<uint8_t> to = t_max_key;
    to.insert(to.end(), value.begin(), value.end());
    return replaced(from, to);
  };
  {
    // 250 arrays deep in an ignored position read; 260 exceed the nesting
    // bound.
    std::vector<uint8_t> deep = raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), nested(250)})})));
    // The run can't start early: the outer entries array is also 0x81, but the seven-position
    // entry head 0x87 follows it. Nor can an address hold 250 equal bytes.
    const auto at = std::search_n(deep.begin(), deep.end(), 250, uint8_t{0x81});
    ASSERT_NE(at, deep.end());
    // Each added 0x81 is a one-element array around the next, so the item stays well formed and
    // depth is the one thing that changes: 250 + 10 = 260.
    deep.insert(at, 10, uint8_t{0x81});
    cases.push_back({"too deep", deep});
  }
  {
    // Text in an ignored position is checked too.
    std::vector<uint8_t> bad_text = raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), I(0), I(0), T("zz")})})));
    const std::vector<uint8_t> zz = {0x62, 'z', 'z'};
    const auto at = std::search(bad_text.begin(), bad_text.end(), zz.begin(), zz.end());
    ASSERT_NE(at, bad_text.end());
    // 0xc3 opens a two-byte UTF-8 sequence, and the 'z' after it is no continuation byte. The
    // length stays 2, so the CBOR framing is intact and the text alone is wrong.
    at[1] = 0xc3;
    cases.push_back({"invalid utf-8 in an ignored position", bad_text});
  }
  // This and the next case still mean 9, but in a longer head than the value needs.
  cases.push_back({"t_max with a two-byte head", with_t_max({0x18, 0x09})});
  cases.push_back({"t_max with an eight-byte head", with_t_max({0x1b, 0, 0, 0, 0, 0, 0, 0, 0x09})});
  // 0x4880 is the half float 9.0, the right number in the wrong type.
  cases.push_back({"t_max half float", with_t_max({0xf9, 0x48, 0x80})});
  cases.push_back({"t_max undefined", with_t_max({0xf7})});
  // False is simple value 20 (0x14) and has a one-byte form, 0xf4; CBOR does not allow the
  // two-byte form for simple values below 32.
  cases.push_back({"t_max two-byte false", with_t_max({0xf8, 0x14})});
  cases.push_back({"t_max simple 16", with_t_max({0xf0})});
  cases.push_back({"t_max reserved info", with_t_max({0x1c})});
  cases.push_back({"t_max break", with_t_max({0xff})});
  cases.push_back({"t_max indefinite bytes", with_t_max({0x5f, 0x41, 0x09, 0xff})});
  cases.push_back({"type as indefinite text", replaced({0x64, 'l', 'e', 'a', 'f'}, {0x7f, 0x64, 'l', 'e', 'a', 'f', 0xff})});
  // 0xc3 wants a continuation byte and gets 'a'; the length is still 4, so nothing after the text
  // moves.
  cases.push_back({"type invalid utf-8", replaced({0x64, 'l', 'e', 'a', 'f'}, {0x64, 'l', 0xc3, 'a', 'f'})});
  cases.push_back({"key with a long head", replaced({0x64, 't', 'y', 'p', 'e'}, {0x78, 0x04, 't', 'y', 'p', 'e'})});
  // No break is added, so after the one entry the "modality" key and its value are read as further
  // elements, and then the input ends.
  cases.push_back({"entries indefinite", replaced({0x81, 0x84}, {0x9f, 0x84})});
  // Claims 65535 entries where one is present.
  cases.push_back({"entries overlong", replaced({0x81, 0x84}, {0x99, 0xff, 0xff, 0x84})});
  cases.push_back({"entries count past the input", replaced({0x81, 0x84}, {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x84})});
  // The count is 2^63 + 5. Doubled for keys and values it wraps in 64 bits to 10, just what a true
  // five-pair map gives, so a decoder must not rely on the doubled number.
  cases.push_back({"map overlong", replaced({0xa5}, {0xbb, 0x80, 0, 0, 0, 0, 0, 0, 5})});
  // The map now ends after "entries", which leaves the modality pair as unread bytes behind the
  // page.
  cases.push_back({"map count one short", replaced({0xa5}, {0xa4})});
  // A sixth key is promised, but the input ends after the fifth pair.
  cases.push_back({"map count one over", replaced({0xa5}, {0xa6})});
  cases.push_back({"text length past the input", replaced({0x6a, 'v', 'i'}, {0x7a, 0x7f, 0xff, 0xff, 0xff, 'v', 'i'})});

  // The returned count is dropped, since the list mixes pages that decode with pages that do not.
  for (const Case& c : cases) expect_same(c.bytes, c.name);
  // A manifest entry's offset takes no part, whatever its width.
  EXPECT_GE(expect_same(raw(leaf("video.h264", A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(true), I(kMax)})}))),
                        "fragment manifest, offset past u32"),
            1);
}

}  // namespace index_page_reader_test
}  // namespace kelvora
