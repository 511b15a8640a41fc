/*
 * Builds Manifests in memory and checks the bytes they encode to, the address check over those
 * bytes, the screening of open fields and the walk over track entries. The writer tests reach the
 * same bytes by two routes, encode() straight from the model and the generic CBOR encoder over
 * to_value(), and the results must match down to the error text. decoded() reads written bytes
 * back, so a test sees what was stored instead of the model. The iteration tests share a Manifest
 * through a shared_ptr, ask for its visible or retained entries and drain the iterator. Each test
 * builds its own Manifest, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace manifest_test {

using test::from_hex;

// Equal words give equal hashes, so a test can name a track, timeline or parent by a short word
// and compute the same hash again when it checks the result.
Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// Both results are dereferenced without a check, so the arguments must be ones that create() and
// with_kind() accept. with_kind() is called on the moved entry and its result assigned back, which
// makes e usable again before role is set.
TrackEntry binding(std::string field, std::string modality = "video.h264", std::string_view track = "t") {
  TrackEntry e = *TrackEntry::create(hash_of("timeline"), std::move(field), std::move(modality), hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = "base";
  return e;
}

// Keys of a map in encoded order.
std::vector<std::string> keys_of(const CborValue& map) {
  // Every key must be text, since as_text() is dereferenced as it comes.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *map.as_map()) keys.push_back(*k.as_text());
  return keys;
}

CborValue decoded(const Manifest& m) {
  // EXPECT_TRUE records a failed encode but does not stop the helper, so callers should pass a
  // Manifest that can be encoded.
  auto bytes = m.encode();
  EXPECT_TRUE(bytes.has_value());
  return *cbor::from_canonical_slice(*bytes);
}

TEST(ManifestWriter, EmptyManifestBytesAndRoundTrip) {
  const Manifest m;
  const auto expected = from_hex(
      "a6 62747300"
      "66747261636b73 a4 64666f726d 6a6c696e656167652d7631 656564676573 80 66616374697665 80 676c696e65616765 80"
      "66777269746572 60"
      "67706172656e7473 80"
      "6872656769737472 79 a0"
      "6974696d656c696e6573 80");
  auto bytes = m.encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
  // canonicalize() puts the value tree into canonical form first, so this comparison does not
  // depend on the order in which to_value() lists its pairs.
  EXPECT_EQ(*cbor::from_canonical_slice(*bytes), *cbor::canonicalize(*m.to_value()));

  auto shared = std::make_shared<const Manifest>(m);
  auto verified = Manifest::verify_address(shared, Multihash::hash_bytes(expected));
  ASSERT_TRUE(verified.has_value());
  // This compares pointers: the verified result must hold the very Manifest passed in, not an
  // equal copy.
  EXPECT_EQ(verified->manifest, shared);
  EXPECT_EQ(verified->address, Multihash::hash_bytes(expected));
}

TEST(ManifestWriter, TopLevelKeysInCanonicalOrder) {
  Manifest m;
  m.parents = {hash_of("p")};
  m.extensions = {{"zz", CborValue::integer(1)}, {"a", CborValue::text("x")}, {"zzzzzzzzzz", CborValue::null()}};
  m.registry = {{"b.key", CborValue::integer(1)}, {"a", CborValue::integer(2)}, {"b.key", CborValue::integer(3)}};
  CborValue value = decoded(m);
  // Shorter keys come first and equal lengths compare by bytes, with open fields merged among the
  // fixed ones: "a" has 1 byte, "ts" and "zz" 2, "tracks" and "writer" 6, and the ten z's come
  // last. space_config is missing because it was not set.
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"a", "ts", "zz", "tracks", "writer", "parents", "registry",
                                                      "timelines", "zzzzzzzzzz"}));
  // A repeated registry key is written twice, in stored order.
  const CborValue& reg = *value.find("registry");
  // Stored as b.key=1, a=2, b.key=3, the registry is written as a=2, b.key=1, b.key=3. The sort
  // has to be stable, or the two values of b.key could change places.
  ASSERT_EQ(reg.as_map()->size(), 3u);
  EXPECT_EQ(*(*reg.as_map())[0].first.as_text(), "a");
  EXPECT_EQ((*reg.as_map())[1].second, CborValue::integer(1));
  EXPECT_EQ((*reg.as_map())[2].second, CborValue::integer(3));
  EXPECT_EQ(value.find("parents")->as_array()->size(), 1u);
}

// encode() writes the model directly; its bytes must be those of the
// generic canonical encoder over to_value().
TEST(ManifestWriter, EncodeMatchesGenericEncoderOfValue) {
  for (LineageForm form : {LineageForm::V1, LineageForm::V2, LineageForm::V4, LineageForm::V5}) {
    Manifest m;
    m.parents = {hash_of("p1"), hash_of("p0")};
    m.timelines = {hash_of("t")};
    // The sizes are picked to need CBOR heads of different widths. This ts takes an eight-byte
    // argument, the 300-byte writer a two-byte length, and the 30-byte and 24-byte keys below a
    // one-byte length, because only 0 to 23 fit in the head itself.
    m.ts = 1ull << 60;
    m.writer = std::string(300, 'w');
    // The keys are out of order, one is repeated, and the inner map holds "b" before "a", so the
    // direct writer has to sort nested maps as well as the registry itself.
    m.registry = {{"zeta", CborValue::integer(-1)},
                  {std::string(30, 'k'), CborValue::map({{CborValue::text("b"), CborValue::null()},
                                                         {CborValue::text("a"), CborValue::boolean(true)}})},
                  {"alpha", CborValue::text("x")},
                  {"zeta", CborValue::integer(2)}};
    m.space_config = CborValue::map({{CborValue::text("crs"), CborValue::text("epsg:4326")}});
    m.extensions = {{"zz", CborValue::integer(1)}, {std::string(24, 'e'), CborValue::bytes(std::vector<uint8_t>(70))}};
    LineageContainer c;
    c.form = form;
    // The 260-byte field is past 255 and so needs a two-byte length inside the container too.
    c.active = {binding("a"), binding(std::string(260, 'f'), "text.utf8")};
    c.lineage = {binding("l")};
    c.edges = {LayerEdge{binding("a").ref(), binding("l").ref()}};
    c.backfill_claims = {BackfillClaim{binding("a").ref(), binding("l").ref(), BackfillState::Complete, hash_of("d")}};
    c.origins = {OriginClaim{binding("a").ref(), binding("l").ref()}};
    m.tracks = c;
    auto generic = cbor::to_canonical_vec(*m.to_value());
    ASSERT_TRUE(generic.has_value());
    EXPECT_EQ(*m.encode(), *generic) << form_text(form);
    // LineageContainer::encode() yields a length here, not bytes. It has to equal the canonical
    // length of the same container's value tree.
    EXPECT_EQ(*LineageContainer::encode(m), cbor::canonical_len(c.to_value())->len);
  }
  // The first unencodable open value is reported as the generic encoder does.
  Manifest bad;
  // Two values cannot be encoded, a float in the registry and an integer map key in an extension,
  // so the writer must also pick the same one to report. Clearing the registry below leaves the
  // extension as the sole cause.
  bad.registry = {{"r", CborValue::floating(1.5)}};
  bad.extensions = {{"a", CborValue::map({{CborValue::integer(1), CborValue::null()}})}};
  EXPECT_EQ(bad.encode().error().detail(), cbor::to_canonical_vec(*bad.to_value()).error().display());
  bad.registry.clear();
  EXPECT_EQ(bad.encode().error().detail(), cbor::to_canonical_vec(*bad.to_value()).error().display());
}

TEST(ManifestWriter, SpaceConfigOnlyWhenPresent) {
  Manifest m;
  EXPECT_EQ(decoded(m).find("space_config"), nullptr);
  // An empty map still counts as present, so it must be written instead of dropped.
  m.space_config = CborValue::map({});
  ASSERT_NE(decoded(m).find("space_config"), nullptr);
  // find() points into the temporary that decoded() returns, which lives until the end of the full
  // expression. The pointer can be compared here but not kept for a later line.
  EXPECT_EQ(*decoded(m).find("space_config"), CborValue::map({}));
}

TEST(ManifestWriter, VerifyAddressRefusals) {
  auto m = std::make_shared<Manifest>();
  m->writer = "kelvora/test";
  const Multihash wrong = hash_of("elsewhere");
  auto mismatch = Manifest::verify_address(m, wrong);
  ASSERT_FALSE(mismatch.has_value());
  // The error names the requested address first and the address computed from the bytes second,
  // both in base32.
  EXPECT_EQ(mismatch.error(),
            LineageError::parent_hash_mismatch(wrong.to_base32(), Multihash::hash_bytes(*m->encode()).to_base32()));

  // Both faults are present now, a wrong address and a float. The encode error wins because
  // without bytes there is no hash to compare.
  m->registry = {{"k", CborValue::floating(0.5)}};
  auto unencodable = Manifest::verify_address(m, wrong);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error().kind(), LineageError::Kind::Encode);
  EXPECT_EQ(unencodable.error().display(),
            "canonical CBOR encoding failed: Kelvora CBOR forbids floating-point values in hashable fields (per "
            "spec/0002 §3.1)");
}

TEST(ManifestWriter, ReadOnlyFormsAreNeverWritten) {
  // Aggregate initialisation runs no checks, so the entry can hold "../../etc" as its modality and
  // a coverage going from 3 back to 1.
  LegacyTrackEntry legacy{hash_of("a"), hash_of("t"), "../../etc", "event", "base", {3, 1}, std::nullopt, {}};
  PagedTracksRoot paged{hash_of("root"), 1, 2, 1, 16, {}};
  for (ManifestTracks tracks : {ManifestTracks::legacy({legacy}), ManifestTracks::paged(paged)}) {
    auto m = std::make_shared<Manifest>();
    m->tracks = tracks;
    EXPECT_FALSE(m->to_value().has_value());
    EXPECT_FALSE(m->encode().has_value());
    auto verified = Manifest::verify_address(m, hash_of("x"));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind(), LineageError::Kind::Encode);
    // The container's own encode() must refuse as well, but with a CheckpointError instead of a
    // LineageError.
    auto len = LineageContainer::encode(*m);
    ASSERT_FALSE(len.has_value());
    EXPECT_EQ(len.error().kind(), CheckpointError::Kind::Encoding);
  }
}

TEST(ManifestWriter, OpenFields) {
  const ManifestFields ok = {{"zeta", CborValue::integer(1)}, {"alpha", CborValue::text("x")}};
  // The fields come back in the order given, "zeta" before "alpha"; sorting is left to the writer.
  EXPECT_EQ(*Manifest::open_fields(ok), ok);
  for (std::string_view key : {"parents", "ts", "timelines", "registry", "tracks", "writer", "space_config"}) {
    // A harmless key stands first, so the check has to look past the first pair to find the
    // reserved one.
    auto r = Manifest::open_fields({{"a", CborValue::null()}, {std::string(key), CborValue::null()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LineageError::known_key_as_extension(std::string(key)));
  }
  // The two "x" keys are not neighbours, so comparing adjacent pairs would miss the repeat.
  auto twice = Manifest::open_fields({{"x", CborValue::null()}, {"y", CborValue::null()}, {"x", CborValue::null()}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "manifest open fields carries the key `x` twice");
}

// Iteration

std::shared_ptr<const Manifest> legacy_manifest(std::vector<LegacyTrackEntry> entries) {
  auto m = std::make_shared<Manifest>();
  m->tracks = ManifestTracks::legacy(std::move(entries));
  return m;
}

// The parameters run kind, role, modality, but the struct is filled as modality, kind, role; all
// are strings, so a swapped pair would still compile. hash_of(field) runs before field is moved
// because a braced list is evaluated left to right.
LegacyTrackEntry legacy(std::string kind, std::string role, std::string modality, std::string field = "f") {
  return LegacyTrackEntry{hash_of(field), hash_of("t"), std::move(modality), std::move(kind), std::move(role),
                          {0, 1}, std::move(field), {}};
}

// Drains the iterator, showing an entry without a field as "-" so that it still takes a place in
// the list.
std::vector<std::string> fields(TrackEntryIter it) {
  std::vector<std::string> out;
  while (auto item = it.next()) out.push_back(std::string(item->view.field.value_or("-")));
  return out;
}

TEST(ManifestIteration, DerivedTextModality) {
  struct Case {
    std::string kind, modality, role;
    std::optional<std::string_view> source;
  };
  // A source is found when kind is exactly "discrete" and the role prefix fits the modality:
  // "text-of:" with the two bm25 ones, "splade-of:" with splade. The rest of the role is trimmed,
  // so " body\t" gives "body", and a blank rest gives no source.
  const std::vector<Case> cases = {
      {"discrete", "text.utf8.bm25", "text-of:title", "title"},
      {"discrete", "text.utf8.bm25_plus", "text-of: body\t", "body"},
      {"discrete", "text.utf8.bm25", "text-of:   ", std::nullopt},
      {"discrete", "text.utf8.splade", "text-of:title", std::nullopt},
      {"discrete", "text.utf8.splade", "splade-of:body", "body"},
      {"discrete", "text.utf8.bm25", "splade-of:body", std::nullopt},
      {"Discrete", "text.utf8.bm25", "text-of:title", std::nullopt},
      {"discrete", "text.utf8.bm25", "text-of:\xE2\x80\x83x\xE3\x80\x80", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineage::is_derived_text_modality(c.kind, c.modality, c.role), c.source) << c.role;
  }
}

TEST(ManifestIteration, LegacyVisibleSkipsDerivedEntries) {
  auto m = legacy_manifest({legacy("discrete", "text-of:title", "text.utf8.bm25", "d1"),
                            legacy("discrete", "splade-of:x", "text.utf8.splade", "d2"),
                            legacy("event", "base", "video.h264", "a"), legacy("event", "base", "image.png", "b"),
                            legacy("event", "base", "image.png", "c")});
  EXPECT_EQ(fields(*Manifest::visible_entries(m)), (std::vector<std::string>{"a", "b", "c"}));
  auto retained = *Manifest::retained_entries(m);
  // Retained entries are not filtered, so the lower bound is the full count, including the two
  // derived entries.
  EXPECT_EQ(retained.size_hint().lower, 5u);
  size_t n = 0;
  while (auto item = retained.next()) {
    EXPECT_EQ(item->origin, BindingOrigin::Legacy);
    ++n;
  }
  EXPECT_EQ(n, 5u);

  auto skip2 = *Manifest::visible_entries(m);
  // advance_by() returns the number of steps it could not take. With three visible entries, 2
  // steps leave 0 over and land before "c", while 4 steps leave 1 over and exhaust the iterator.
  EXPECT_EQ(skip2.advance_by(2), 0u);
  EXPECT_EQ(skip2.next()->view.field, "c");
  auto skip4 = *Manifest::visible_entries(m);
  EXPECT_EQ(skip4.advance_by(4), 1u);
  EXPECT_FALSE(skip4.next().has_value());
  auto ahead = *Manifest::visible_entries(m);
  // nth() counts from zero, so it drops "a" and returns "b". One raw entry is then left, and since
  // it might still be filtered out, the bounds are 0 and 1.
  EXPECT_EQ(ahead.nth(1)->view.field, "b");
  EXPECT_EQ(ahead.size_hint().lower, 0u);
  EXPECT_EQ(ahead.size_hint().upper, 1u);
}

TEST(ManifestIteration, LineageActiveThenRetained) {
  auto m = std::make_shared<Manifest>();
  LineageContainer c;
  c.active = {binding("a1"), binding("a2")};
  c.lineage = {binding("l1"), binding("l2"), binding("l3")};
  m->tracks = c;
  std::shared_ptr<const Manifest> shared = m;
  EXPECT_EQ(fields(*Manifest::visible_entries(shared)), (std::vector<std::string>{"a1", "a2"}));
  auto retained = *Manifest::retained_entries(shared);
  // Nothing is filtered in this form, so both bounds are exact: 2 active plus 3 lineage entries.
  EXPECT_EQ(retained.size_hint().lower, 5u);
  EXPECT_EQ(retained.size_hint().upper, 5u);
  std::vector<BindingOrigin> origins;
  std::vector<TrackEntryView> views;
  while (auto item = retained.next()) {
    origins.push_back(item->origin);
    views.push_back(item->view);
  }
  EXPECT_EQ(origins, (std::vector<BindingOrigin>{BindingOrigin::Active, BindingOrigin::Active, BindingOrigin::Lineage,
                                                 BindingOrigin::Lineage, BindingOrigin::Lineage}));
  EXPECT_EQ(binding_origin_word(BindingOrigin::Lineage), "retained (lineage-only)");
  // Views keep the Manifest alive after every other handle is gone.
  m.reset();
  shared.reset();
  // Index 4 is the third lineage entry, after two active ones, and its address is the hash of
  // binding()'s default track word.
  EXPECT_EQ(views[4].field, "l3");
  EXPECT_EQ(*views[4].address, hash_of("t"));
  EXPECT_EQ(views[4].kind, "continuous");
}

TEST(ManifestIteration, PagedHasNoEntries) {
  auto m = std::make_shared<Manifest>();
  m->tracks = ManifestTracks::paged(PagedTracksRoot{hash_of("root"), 1, 2, 1, 16, {}});
  // Paged tracks are refused outright. An empty iterator would look like a Manifest that has no
  // tracks.
  EXPECT_FALSE(Manifest::visible_entries(m).has_value());
  EXPECT_FALSE(Manifest::retained_entries(m).has_value());
}

}  // namespace manifest_test
}  // namespace kelvora

namespace kelvora {
namespace manifest_test {}  // namespace manifest_test
}  // namespace kelvora
