/*
 * Exercises the two planners that shrink a Manifest's lineage into a checkpoint:
 * check_plain_eligibility, whose result is a parentless lineage-v1 root, and plan_indexed, whose
 * result is a lineage-v5 child that still records the origin of each IVF layer. Fixtures build
 * Manifests with LineageBuilder, pair each with the address of its encoding as a Source, and hand
 * both to a planner with a fixed stamp. Plans that succeed go through expect_sound, while refusals
 * are pinned by exact error text in tables. The last test compares the planners' short path over
 * sorted lists with the builder and with the general path.
 */
#include "protocol/lineage/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/panic.h"
#include "protocol/lineage/backfill.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/track/video_item.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace checkpoint_test {

using checkpoint::check_plain_eligibility;
using checkpoint::plan_indexed;
using checkpoint::WriterStamp;
using test::fresh;
using test::hash_of;
using test::map_of;
using test::text;

// The refusal table further down spells this key out in full in an expected message, so a change
// in how it is composed shows up there as well.
const std::string kVideo = video_item::modality_for_codec("h264");
// Two different scalar modalities are needed: speed and count can then stand for two fields, and
// one test moves a field from one modality to the other to provoke a refusal.
const char* const kSpeed = "scalar.f64";
const char* const kCount = "scalar.i64";
const char* const kClip = "embedding.f32.dim=4.bucketed";

// Registry hashes are CBOR byte strings holding the address bytes, not text.
CborValue hash_value(std::string_view s) { return CborValue::bytes(hash_of(s).as_bytes()); }
CborValue hashes(std::vector<std::string_view> names) {
  CborValue::Array out;
  for (auto n : names) out.push_back(hash_value(n));
  return CborValue::array(std::move(out));
}

// Every scalar entry made here names the same index hash. That is accepted as long as each
// modality has one active field; two active fields sharing one indexed modality are a case of
// their own in the last test.
CborValue scalar_entry() {
  return map_of(
      {{"kind", text("event")}, {"object_kind", text("scalar-bucket")}, {"scalar_index_hash", hash_value("idx")}});
}
CborValue video_entry() { return map_of({{"kind", text("continuous")}, {"object_kind", text("video-item")}}); }
// The algorithm is a parameter so that tests can swap in another spelling or another algorithm
// while the rest of the entry stays admissible.
CborValue ivf_entry(std::string algorithm = "kelvora.ivf-cosine") {
  return map_of({{"algorithm", text(std::move(algorithm))}, {"spatial_index", hashes({"ivf"})}});
}

// The track name is what gives the entry its address, as hash_of(track). Calling a helper again
// with the same name therefore yields the same ref, and tests use this to name an earlier binding
// without keeping it, as in speed("speed-v0").ref().
TrackEntry speed(std::string_view track) { return fresh("speed", track, kSpeed, "timeline", "event"); }
TrackEntry count(std::string_view track) { return fresh("count", track, kCount, "timeline", "event"); }
TrackEntry camera(std::string_view track) { return fresh("camera", track, kVideo); }
TrackEntry clip(std::string_view track) { return fresh("clip", track, kClip); }

// A Manifest as the ingest side holds it: read back from its stored bytes.
struct Source {
  // Held by shared_ptr because the planners take the source Manifest that way.
  std::shared_ptr<const Manifest> manifest;
  Multihash address;
  // Dereferences as_lineage() without a check, so a Source must hold a lineage Manifest. The test
  // for legacy and paged forms passes bare pointers instead.
  const LineageContainer& container() const { return *manifest->tracks.as_lineage(); }
};

// The address is taken from the bytes first written, not from encoding the decoded Manifest again,
// so a planner that encodes the source to check its address also proves that decoding and encoding
// round-trip.
Source stored(const Manifest& m) {
  auto bytes = m.encode();
  EXPECT_TRUE(bytes.has_value());
  auto read = Manifest::decode(*bytes);
  EXPECT_TRUE(read.has_value()) << read.error().display();
  return Source{std::make_shared<const Manifest>(std::move(*read)), Multihash::hash_bytes(*bytes)};
}

// A Manifest held only in memory under the address of its encoding; its
// container need not be one the decoder accepts.
Source unchecked(Manifest m) {
  // Must be computed before the Manifest is moved into the shared_ptr on the next line.
  const Multihash address = Multihash::hash_bytes(m.encode().value());
  return Source{std::make_shared<const Manifest>(std::move(m)), address};
}

// The order of the entries matters to callers that edit by position: slot 1 is kSpeed and slot 2
// is kCount.
ManifestFields scalar_registry(std::string schema_key = "kelvora.schema") {
  return {{std::move(schema_key), text("schema")}, {kSpeed, scalar_entry()}, {kCount, scalar_entry()}};
}

// speed (v1 active, v0 kept as lineage through a same-series edge) and count.
Manifest scalar_manifest(ManifestFields registry = scalar_registry()) {
  // Replacing speed-v0 takes it off the active list, keeps it in the lineage list and adds an edge
  // from speed-v1 to it. The result has two active bindings, one lineage binding and one edge,
  // which are the counts the tests expect.
  LineageBuilder b = test::root({speed("speed-v0"), count("count-v0")}, std::move(registry));
  b = std::move(b).replace_active_binding(speed("speed-v0").ref(), speed("speed-v1"), speed("speed-v0").ref()).value();
  Manifest m = std::move(b).finish().value();
  return m;
}

ManifestFields video_registry() {
  // Tests edit these by position: slot 1 is the VideoItem entry and slot 2 the embedding entry.
  return {{"kelvora.schema", text("schema")}, {kVideo, video_entry()}, {kClip, ivf_entry()}, {kSpeed, scalar_entry()}};
}

// Leaves out the VideoItem entry for a source that has no camera, because a registry key that
// belongs to no binding is refused in its own right and would hide the refusal under test.
ManifestFields ivf_registry() {
  return {{"kelvora.schema", text("schema")}, {kClip, ivf_entry()}, {kSpeed, scalar_entry()}};
}

// camera v1 (base, active) over camera v0 (lineage); clip v1 (an IVF layer of
// camera v0, active) over clip v0 (lineage); speed (base scalar, active).
// camera v0 is the layer's origin and is only in the lineage list.
Manifest video_manifest(ManifestFields registry = video_registry()) {
  // Three edges result: clip-v0 to cam-v0 from the layer, clip-v1 to clip-v0 and cam-v1 to cam-v0
  // from the replacements. The clip is layered while cam-v0 is still the camera, so its origin
  // stays cam-v0 after cam-v1 takes over.
  LineageBuilder b = test::root({camera("cam-v0"), speed("speed-v0")}, std::move(registry));
  b = lineage::layer_role(std::move(b), clip("clip-v0"), camera("cam-v0")).value();
  b = std::move(b).replace_active_binding(clip("clip-v0").ref(), clip("clip-v1"), clip("clip-v0").ref()).value();
  b = std::move(b).replace_active_binding(camera("cam-v0").ref(), camera("cam-v1"), camera("cam-v0").ref()).value();
  return std::move(b).finish().value();
}

// expect_sound repeats these two values literally, so both places must change together. Each call
// makes a new stamp because the planners take it by value.
WriterStamp stamp() { return WriterStamp{"kelvora/test ingest-checkpoint", 42}; }

using Planner = std::function<Result<LineageCheckpoint, CheckpointError>(
    std::shared_ptr<const Manifest>, const Multihash&, WriterStamp, const ResolvedRegistry*)>;
// Wrapped in a lambda because check_plain_eligibility has a further, defaulted parameter for
// resolved entries, and a call through std::function cannot fill in defaults. For the same reason
// callers of a Planner must pass the registry argument explicitly, as nullptr when there is none.
const Planner kPlain = [](std::shared_ptr<const Manifest> m, const Multihash& source, WriterStamp stamp,
                          const ResolvedRegistry* registry) {
  return check_plain_eligibility(std::move(m), source, std::move(stamp), registry);
};
const Planner kIndexed = plan_indexed;

// What every plan must hold: the bytes are the Manifest's encoding and read
// back as it, the addresses and sizes are those of the bytes, and every binding
// the read path sees in the source is still active.
void expect_sound(const LineageCheckpoint& cp, const Source& src) {
  // Expects a plan made with stamp(). It holds for both planners, so what differs between them,
  // such as form, parents, origins and released bindings, is left to each test.
  EXPECT_EQ(cp.source, src.address);
  EXPECT_EQ(cp.checkpoint, Multihash::hash_bytes(cp.manifest_bytes));
  EXPECT_EQ(cp.manifest_bytes, cp.manifest.encode().value());
  auto read = Manifest::decode(cp.manifest_bytes);
  // ASSERT leaves this helper and not the calling test, which goes on with its own checks.
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, cp.manifest);
  const LineageContainer& before = src.container();
  const LineageContainer& after = *cp.manifest.tracks.as_lineage();
  // The two sizes cover the canonical CBOR of the track container alone. Registry, parents and
  // writer do not count towards them.
  EXPECT_EQ(cp.source_container_bytes, cbor::to_canonical_vec(before.to_value()).value().size());
  EXPECT_EQ(cp.checkpoint_container_bytes, cbor::to_canonical_vec(after.to_value()).value().size());
  EXPECT_EQ(cp.source_edges, before.edges.size());
  // Compares the lists element by element, so the order of the active bindings must survive too,
  // not just the set.
  EXPECT_EQ(after.active, before.active);
  EXPECT_EQ(cp.manifest.writer, "kelvora/test ingest-checkpoint");
  EXPECT_EQ(cp.manifest.ts, 42u);
  // The registry is carried over as it stands, including whichever spelling of the schema key the
  // source used.
  EXPECT_EQ(cp.manifest.registry, src.manifest->registry);
}

// ---------------------------------------------------------------------------
// Schema key

TEST(ProductKey, MatchesAfterTheFirstDot) {
  // Only what follows the first dot is compared, and a key without a dot counts whole. So "schema"
  // matches, "a.b.schema" leaves "b.schema" and does not, and "kelvoraschema" has no dot to cut at
  // and does not either.
  EXPECT_TRUE(product_key::matches_unprefixed("kelvora.schema", "kelvora.schema"));
  EXPECT_TRUE(product_key::matches_unprefixed("tessal.schema", "kelvora.schema"));
  EXPECT_TRUE(product_key::matches_unprefixed("schema", "kelvora.schema"));
  EXPECT_FALSE(product_key::matches_unprefixed("kelvora.schemas", "kelvora.schema"));
  EXPECT_FALSE(product_key::matches_unprefixed("a.b.schema", "kelvora.schema"));
  EXPECT_FALSE(product_key::matches_unprefixed("kelvoraschema", "kelvora.schema"));
}

// ---------------------------------------------------------------------------
// Accepted sources

TEST(IngestCheckpoint, ScalarSourceUnderEitherSchemaSpellingPassesBothPlanners) {
  for (const char* schema : {"kelvora.schema", "tessal.schema"}) {
    SCOPED_TRACE(schema);
    const Source src = stored(scalar_manifest(scalar_registry(schema)));
    // Guards the fixture: without a lineage binding to drop, the release count and the size
    // comparison below would prove nothing.
    ASSERT_EQ(src.container().lineage.size(), 1u);

    auto plain = check_plain_eligibility(src.manifest, src.address, stamp());
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    expect_sound(*plain, src);
    // A plain checkpoint starts a new root. Its link to the source is the plan's source field and
    // is not written into the Manifest.
    EXPECT_TRUE(plain->manifest.parents.empty());
    const LineageContainer& p = *plain->manifest.tracks.as_lineage();
    EXPECT_EQ(p.form, LineageForm::V1);
    EXPECT_TRUE(p.lineage.empty());
    EXPECT_TRUE(p.edges.empty());
    EXPECT_EQ(plain->released_lineage_bindings, 1u);
    EXPECT_EQ(plain->source_edges, 1u);
    // Strictly smaller, because the speed-v0 binding and its edge are gone while the active list
    // is unchanged.
    EXPECT_LT(plain->checkpoint_container_bytes, plain->source_container_bytes);

    auto indexed = plan_indexed(src.manifest, src.address, stamp());
    ASSERT_TRUE(indexed.has_value()) << indexed.error().display();
    expect_sound(*indexed, src);
    // Unlike the plain one, the indexed checkpoint names its source as its sole parent, so its
    // bytes depend on the source's address.
    EXPECT_EQ(indexed->manifest.parents, std::vector<Multihash>{src.address});
    const LineageContainer& i = *indexed->manifest.tracks.as_lineage();
    EXPECT_EQ(i.form, LineageForm::V5);
    EXPECT_TRUE(i.lineage.empty());
    // With no layer among the active bindings there is no origin to record, and so no reason to
    // keep speed-v0 either.
    EXPECT_TRUE(i.origins.empty());
    EXPECT_EQ(indexed->released_lineage_bindings, 1u);
  }
}

TEST(IngestCheckpoint, PlainKeepsBaseVideoItemBindings) {
  // No clip here, since the plain planner refuses layer roles. The one released binding is cam-v0,
  // which no active binding needs as an origin.
  LineageBuilder b = test::root({camera("cam-v0"), speed("speed-v0")},
                                {{"kelvora.schema", text("s")}, {kVideo, video_entry()}, {kSpeed, scalar_entry()}});
  b = std::move(b).replace_active_binding(camera("cam-v0").ref(), camera("cam-v1"), camera("cam-v0").ref()).value();
  const Source src = stored(std::move(b).finish().value());
  auto cp = check_plain_eligibility(src.manifest, src.address, stamp());
  ASSERT_TRUE(cp.has_value()) << cp.error().display();
  expect_sound(*cp, src);
  EXPECT_EQ(cp->released_lineage_bindings, 1u);
}

// Traces the release rule. The lineage list holds cam-v0 and clip-v0; cam-v0 is the origin of the
// active clip-v1 and stays, while clip-v0 was a mere step on the way and goes, so one binding is
// released.
TEST(IngestCheckpoint, IndexedKeepsTheVideoItemOriginOfEachLayer) {
  const Source src = stored(video_manifest());
  ASSERT_EQ(src.container().lineage.size(), 2u);  // camera v0, clip v0
  auto cp = plan_indexed(src.manifest, src.address, stamp());
  ASSERT_TRUE(cp.has_value()) << cp.error().display();
  expect_sound(*cp, src);
  const LineageContainer& c = *cp->manifest.tracks.as_lineage();
  EXPECT_EQ(c.form, LineageForm::V5);
  ASSERT_EQ(c.lineage.size(), 1u);
  EXPECT_EQ(c.lineage[0].address, hash_of("cam-v0"));
  EXPECT_TRUE(c.edges.empty());
  // The chain clip-v1 to clip-v0 to cam-v0 collapses into a single origin record, which is what
  // allows the edge list to be empty.
  ASSERT_EQ(c.origins.size(), 1u);
  EXPECT_EQ(c.origins[0].child.address, hash_of("clip-v1"));
  EXPECT_EQ(c.origins[0].ancestor, camera("cam-v0").ref());
  EXPECT_EQ(cp->released_lineage_bindings, 1u);
  EXPECT_EQ(cp->source_edges, 3u);

  // Handed the source's registry indexed already, both planners write the
  // same bytes as when they index it themselves.
  const ResolvedRegistry registry = ResolvedRegistry::build(src.manifest->registry);
  auto given = plan_indexed(src.manifest, src.address, stamp(), &registry);
  ASSERT_TRUE(given.has_value()) << given.error().display();
  EXPECT_EQ(given->manifest_bytes, cp->manifest_bytes);
  // A scalar source takes the place of the video one for the plain planner, which would refuse the
  // clip's layer role.
  const Source plain_src = stored(scalar_manifest());
  const ResolvedRegistry plain_registry = ResolvedRegistry::build(plain_src.manifest->registry);
  auto plain = check_plain_eligibility(plain_src.manifest, plain_src.address, stamp());
  auto plain_given = check_plain_eligibility(plain_src.manifest, plain_src.address, stamp(), &plain_registry);
  ASSERT_TRUE(plain.has_value() && plain_given.has_value());
  EXPECT_EQ(plain_given->manifest_bytes, plain->manifest_bytes);

  // The lineage-v5 checkpoint is itself a source for the next one.
  const Source again = stored(cp->manifest);
  // Encoding the planned Manifest again must give the very bytes that the plan hashed, or the
  // checkpoint could not be found under its own address.
  EXPECT_EQ(again.address, cp->checkpoint);
  auto next = plan_indexed(again.manifest, again.address, stamp());
  ASSERT_TRUE(next.has_value()) << next.error().display();
  expect_sound(*next, again);
  // The second source has no edges left to follow, so the origins have to be carried over from its
  // origins list.
  EXPECT_EQ(next->manifest.tracks.as_lineage()->origins, c.origins);
  // The one lineage binding left is cam-v0, still needed by the clip, so a second checkpoint has
  // nothing to release.
  EXPECT_EQ(next->released_lineage_bindings, 0u);
}

TEST(IngestCheckpoint, IndexedAdmitsLegacyAlgorithmSpellingAndEmptyCompatibleWith) {
  // The second entry also carries a vector_compressor hash, which is admitted. Its compatible_with
  // list is accepted because it is empty; the refusal tests hold the same property with one
  // element.
  const std::vector<CborValue> entries = {
      ivf_entry("tessal.ivf-cosine"),
      map_of({{"algorithm", text("kelvora.ivf-cosine")},
              {"spatial_index", hashes({"ivf"})},
              {"vector_compressor", hash_value("pq")},
              {"compatible_with", CborValue::array({})}}),
  };
  for (const CborValue& entry : entries) {
    ManifestFields registry = video_registry();
    // Slot 2 of video_registry is the embedding entry. It is replaced before the Manifest is
    // built, so the address covers the change.
    registry[2].second = entry;
    const Source src = stored(video_manifest(std::move(registry)));
    auto cp = plan_indexed(src.manifest, src.address, stamp());
    ASSERT_TRUE(cp.has_value()) << cp.error().display();
    expect_sound(*cp, src);
  }
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  // Shown through SCOPED_TRACE, so that a failure in the shared loop says which case it belongs
  // to.
  const char* name;
  // A function and not a ready Source, so that each fixture is built inside the loop, under the
  // trace of its own case.
  std::function<Source()> source;
  // Both texts leave out the common prefix "unsupported ingest checkpoint: ", which
  // expect_refusals puts in front before it compares.
  const char* plain;    // null: the plain planner is not asked
  const char* indexed;  // null: the indexed planner is not asked
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const Source src = c.source();
    // Here text is the expected message and hides the text() helper for the length of the loop
    // body.
    for (const auto& [planner, text] : {std::pair(&kPlain, c.plain), std::pair(&kIndexed, c.indexed)}) {
      if (text == nullptr) continue;
      // Indexing the registry in the planner or handing it one indexed
      // already refuses alike.
      const ResolvedRegistry registry = ResolvedRegistry::build(src.manifest->registry);
      // The cast gives both elements of the braced list one type; a bare nullptr next to &registry
      // would leave the list's type undeducible.
      for (const ResolvedRegistry* given : {static_cast<const ResolvedRegistry*>(nullptr), &registry}) {
        auto r = (*planner)(src.manifest, src.address, stamp(), given);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), CheckpointError::Kind::Unsupported) << r.error().display();
        // The whole message is compared, so rewording a refusal in a planner means changing these
        // tables too.
        EXPECT_EQ(r.error().display(), std::string("unsupported ingest checkpoint: ") + text);
      }
    }
  }
}

// Edits a finished Manifest, past the builder's own checks. Callers wrap the result in stored() or
// unchecked() afterwards, so the address already covers the edit.
Manifest with(Manifest m, const std::function<void(Manifest&)>& edit) {
  edit(m);
  return m;
}

// A source built by `steps` on a child of a root of `entries`.
Source built(
    std::vector<TrackEntry> entries, ManifestFields registry,
    const std::function<LineageBuilder(LineageBuilder)>& steps = [](LineageBuilder b) { return b; }) {
  // The entries are sealed into a root first and the steps then run on a child of it. Sources made
  // here are therefore not roots themselves, and the steps act on bindings inherited from a
  // parent.
  const VerifiedParent parent = test::sealed_parent(test::root(std::move(entries), std::move(registry)));
  return stored(steps(LineageBuilder::from_parent(parent, "kelvora/test step", 9).value()).finish().value());
}

// The active bindings' entries as a handle resolves them, in list order.
std::vector<ResolvedTrackEntry> resolved_entries(const Manifest& m) {
  // Entries that do not resolve are left out, so the result can be shorter than the active list. A
  // caller that pairs the two by index has to compare the sizes first.
  const ResolvedRegistry registry = ResolvedRegistry::build(m.registry);
  std::vector<ResolvedTrackEntry> out;
  for (const TrackEntry& e : m.tracks.as_lineage()->active) {
    if (auto entry = ResolvedTrackEntry::from_entry(registry, e)) out.push_back(std::move(*entry));
  }
  return out;
}

TEST(IngestCheckpoint, PlainTakesResolvedActiveEntriesAsItsOwnResolution) {
  struct Case {
    const char* name;
    std::function<Source()> source;
  };
  const auto video = [] {
    return built({camera("cam-v0"), speed("speed-v0")},
                 {{"kelvora.schema", text("s")}, {kVideo, video_entry()}, {kSpeed, scalar_entry()}});
  };
  // Out of key order: sealing sorts the bindings with their kinds.
  const auto video_reversed = [&video] {
    // Works on a copy, as the Source holds its Manifest const. The result goes through unchecked()
    // because the reversed list is not the sorted layout the decoder yields.
    Manifest m = *video().manifest;
    std::vector<TrackEntry>& active = m.tracks.as_lineage()->active;
    std::reverse(active.begin(), active.end());
    return unchecked(std::move(m));
  };
  {
    const Source in_order = video(), out_of_order = video_reversed();
    const auto sorted = check_plain_eligibility(in_order.manifest, in_order.address, stamp());
    ASSERT_TRUE(sorted.has_value()) << sorted.error().display();
    const std::vector<ResolvedTrackEntry> entries = resolved_entries(*out_of_order.manifest);
    // Given in the order of the source's own active list, here the reversed one. The planner has
    // to move each entry along with its binding when it sorts; otherwise the camera would be
    // sealed with the kind of speed and speed with that of the camera.
    const std::vector<const ResolvedTrackEntry*> given = {&entries[0], &entries[1]};
    const auto unsorted = check_plain_eligibility(out_of_order.manifest, out_of_order.address, stamp(), nullptr, given);
    ASSERT_TRUE(unsorted.has_value()) << unsorted.error().display();
    // Equal bytes are possible although the two sources have different addresses, because a plain
    // checkpoint names no parent.
    EXPECT_EQ(unsorted->manifest_bytes, sorted->manifest_bytes);
  }
  // The first three sources are accepted and the others are refused by the plain planner. Both
  // outcomes matter: handing over entries must change neither a plan nor the error of a refusal.
  const Case cases[] = {
      {"scalar fields with history", [] { return stored(scalar_manifest()); }},
      {"base VideoItem bindings", video},
      {"base VideoItem bindings out of key order", video_reversed},
      {"a fragment video binding", [] { return built({fresh("raw", "raw")}, {{"kelvora.schema", text("s")}}); }},
      {"an unbucketed embedding",
       [] { return built({fresh("e", "e", "embedding.f32.dim=4")}, {{"kelvora.schema", text("s")}}); }},
      {"a registry key of no binding",
       [] {
         return stored(with(scalar_manifest(), [](Manifest& m) { m.registry.emplace_back("scalar.u8", scalar_entry()); }));
       }},
      {"an IVF layer", [] { return stored(video_manifest()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Source src = c.source();
    const std::vector<ResolvedTrackEntry> entries = resolved_entries(*src.manifest);
    // Makes sure that entry i belongs to active binding i, which the lists built below rely on.
    ASSERT_EQ(entries.size(), src.container().active.size());
    const size_t n = entries.size();
    // Each binding's own entry; none; the next binding's (another
    // modality, which the planner resolves itself).
    std::vector<std::vector<const ResolvedTrackEntry*>> givens(3);
    for (size_t i = 0; i < n; ++i) {
      givens[0].push_back(&entries[i]);
      givens[1].push_back(nullptr);
      // Rotates the entries by one. With three bindings the indexes become 1, 2, 0, so none
      // matches its own binding; with a single one (0 + 1) % 1 is 0 again and this list equals the
      // first.
      givens[2].push_back(&entries[(i + 1) % n]);
    }
    const ResolvedRegistry registry = ResolvedRegistry::build(src.manifest->registry);
    // The reference result: the same registry index, but no entries handed over.
    const auto alone = check_plain_eligibility(src.manifest, src.address, stamp(), &registry);
    for (size_t g = 0; g < givens.size(); ++g) {
      SCOPED_TRACE(g);
      const auto with_entries = check_plain_eligibility(src.manifest, src.address, stamp(), &registry, givens[g]);
      ASSERT_EQ(with_entries.has_value(), alone.has_value());
      // For a refused source the error itself has to be equal, and there is no plan to compare.
      if (!alone) {
        EXPECT_EQ(with_entries.error(), alone.error()) << with_entries.error().display();
        continue;
      }
      EXPECT_EQ(with_entries->manifest_bytes, alone->manifest_bytes);
      EXPECT_EQ(with_entries->manifest, alone->manifest);
    }
  }
}

TEST(IngestCheckpoint, RefusesFormsAndExtensions) {
  // The plain planner answers every other lineage form with one text, but names extensions and
  // space_config separately. The indexed planner folds all of these into its single message.
  const char* plain = "only plain lineage-v1 is supported";
  const char* indexed = "indexed checkpoint requires plain v1/v5 without extensions";
  expect_refusals({
      {"lineage-v2",
       [] {
         // The backfill claim is what lifts this source to lineage-v2; its bindings and registry
         // alone would be admissible.
         return built({speed("a"), count("c")}, scalar_registry(), [](LineageBuilder b) {
           return lineage::backfill_succession(std::move(b), BackfillClaim{count("c").ref(), speed("a").ref(),
                                                                           BackfillState::NotStarted, hash_of("set")})
               .value();
         });
       },
       plain, indexed},
      {"lineage-v4",
       [] {
         ManifestFields registry = scalar_registry();
         return built({speed("a")}, registry,
                      [](LineageBuilder b) { return lineage::entity_key_mode(std::move(b), hash_of("keys")).value(); });
       },
       plain, indexed},
      {"lineage-v5",
       [] {
         // The source is itself the result of the indexed planner. That planner accepts its own
         // form, as the test of repeated checkpoints shows, so it is not asked here.
         const Source src = stored(scalar_manifest());
         return stored(plan_indexed(src.manifest, src.address, stamp()).value().manifest);
       },
       plain, nullptr},
      {"open field",
       [] { return stored(with(scalar_manifest(), [](Manifest& m) {
              // The field is set before stored() encodes the Manifest, so it passes through the
              // decoder and reaches the planner as part of a well-formed source.
              m.extensions = {{"note", text("x")}};
            })); },
       "unknown Manifest extensions", indexed},
      {"space_config",
       [] {
         return stored(with(scalar_manifest(), [](Manifest& m) { m.space_config = map_of({{"cells", text("x")}}); }));
       },
       "space_config is not yet supported", indexed},
  });
}

// The ingest side refuses only Legacy sources before planning, so a Paged
// one reaches the planners; neither form can be re-encoded by the lineage
// writer, and both are refused with the form text rather than an encoder or
// builder failure.
TEST(IngestCheckpoint, RefusesLegacyAndPagedSourcesByForm) {
  // Both Manifests are passed with hash_of("stored"), which is not the address of either. The form
  // text is expected all the same, so these forms have to be turned away before the address is
  // compared.
  Manifest paged;
  paged.tracks = ManifestTracks::paged(PagedTracksRoot{hash_of("root"), 1, 1, 1, 2, {}});
  Manifest legacy;
  legacy.tracks = ManifestTracks::legacy(
      {LegacyTrackEntry{hash_of("t"), hash_of("timeline"), "video.h264", "continuous", "base", {0, 1}, "camera", {}}});
  for (const Manifest& m : {paged, legacy}) {
    auto source = std::make_shared<const Manifest>(m);
    auto p = check_plain_eligibility(source, hash_of("stored"), stamp());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), CheckpointError::unsupported("only plain lineage-v1 is supported"));
    auto i = plan_indexed(source, hash_of("stored"), stamp());
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error(), CheckpointError::unsupported("indexed checkpoint requires plain v1/v5 without extensions"));
  }
}

TEST(IngestCheckpoint, RefusesBindingsAndRegistryEntriesOutsideTheClasses) {
  auto registry_with = [](std::string key, CborValue value) {
    // Captures by value because the returned function runs later, inside expect_refusals, when the
    // parameters of the helper are gone. The inner lambda may capture by reference since it runs
    // at once.
    return [key, value] {
      return stored(with(scalar_manifest(), [&](Manifest& m) { m.registry.emplace_back(key, value); }));
    };
  };
  // The slot counts within video_registry: 1 is the VideoItem entry, 2 the embedding entry.
  // Sources made this way contain a layer, which the plain planner refuses for that reason alone,
  // so their plain text is null.
  auto registry_replacing = [](size_t at, CborValue value) {
    return [at, value] {
      ManifestFields registry = video_registry();
      registry[at].second = value;
      return stored(video_manifest(std::move(registry)));
    };
  };
  const char* cold = "only cold, single-index IVF-cosine buckets are admitted";
  expect_refusals({
      {"a layer role",
       [] {
         // The count binding becomes a layer of speed. It is a scalar, so even the indexed
         // planner, which admits IVF layers, has no policy for its origin.
         return built({speed("a")}, scalar_registry(), [](LineageBuilder b) {
           return lineage::layer_role(std::move(b), count("smooth"), speed("a")).value();
         });
       },
       "layer roles require a separate dependency policy", "only IVF layers have an admitted origin policy"},
      {"an IVF layer", [] { return stored(video_manifest()); }, "layer roles require a separate dependency policy",
       nullptr},
      {"a fragment video binding",
       [] {
         // The default modality of fresh() is the plain "video.h264", as the expected text shows.
         // It is not the VideoItem modality in kVideo, which both planners could classify.
         return built({fresh("raw", "raw")}, {{"kelvora.schema", text("s")}});
       },
       "unclassified modality video.h264", "unclassified indexed modality video.h264"},
      {"an unbucketed embedding",
       [] {
         return built({fresh("e", "e", "embedding.f32.dim=4")}, {{"kelvora.schema", text("s")}});
       },
       "unclassified modality embedding.f32.dim=4", "unclassified indexed modality embedding.f32.dim=4"},
      {"an IVF entry with two indexes",
       registry_replacing(2,
                          map_of({{"algorithm", text("kelvora.ivf-cosine")}, {"spatial_index", hashes({"a", "b"})}})),
       nullptr, cold},
      {"an IVF entry with a hot shard",
       registry_replacing(2, map_of({{"algorithm", text("kelvora.ivf-cosine")},
                                     {"spatial_index", hashes({"a"})},
                                     {"hot_shard", hash_value("hot")}})),
       nullptr, cold},
      {"an LSH entry", registry_replacing(2, ivf_entry("kelvora.lsh-cosine")), nullptr, cold},
      {"an embedding without an entry",
       [] {
         ManifestFields registry = video_registry();
         // Removes slot 2, the embedding entry, while the clip bindings stay, so a modality in use
         // has no entry to classify it by.
         registry.erase(registry.begin() + 2);
         return stored(video_manifest(std::move(registry)));
       },
       nullptr, "no registry entry for modality: embedding.f32.dim=4.bucketed"},
      {"an unclassified registry key", registry_with("kelvora.description", text("cars")),
       "unclassified registry key kelvora.description", "unclassified registry key kelvora.description"},
      {"a registry key of no binding", registry_with("scalar.u8", scalar_entry()),
       "unclassified registry key scalar.u8", "unclassified registry key scalar.u8"},
      {"a registry entry that is not a map",
       [] {
         ManifestFields registry = scalar_registry();
         // Slot 1 is the entry of kSpeed. The two planners word this refusal differently: the
         // plain one names the key and the indexed one does not.
         registry[1].second = text("x");
         return stored(scalar_manifest(std::move(registry)));
       },
       "registry entry scalar.f64 is not a map", "registry entry is not a map"},
      {"a scalar entry with an extra property",
       [] {
         ManifestFields registry = scalar_registry();
         // One property beyond the known ones is enough to refuse, even though the entry is
         // otherwise a valid scalar entry.
         registry[1].second.as_map()->emplace_back(text("dim"), CborValue::integer(4));
         return stored(scalar_manifest(std::move(registry)));
       },
       "unclassified registry property in scalar.f64", "unclassified registry property in scalar.f64"},
      {"a video entry with a scalar property",
       registry_replacing(1, map_of({{"kind", text("continuous")},
                                     {"object_kind", text("video-item")},
                                     {"scalar_index_hash", hash_value("idx")}})),
       nullptr, "unclassified registry property in ai.morvane.media.video_item.h264.version=1"},
      {"a non-empty compatible_with",
       registry_replacing(2, map_of({{"algorithm", text("kelvora.ivf-cosine")},
                                     {"spatial_index", hashes({"ivf"})},
                                     {"compatible_with", CborValue::array({map_of({{"modality", text(kClip)}})})}})),
       nullptr, "unclassified registry property in embedding.f32.dim=4.bucketed"},
  });
}

// A replacement has to derive from the same field in the same modality, and a layer from a base
// VideoItem. Each case breaks one of these rules while its registry entries stay admissible, so
// the derivation is what gets refused.
TEST(IngestCheckpoint, RefusesDerivationsOutsideTheAdmittedPolicies) {
  expect_refusals({
      {"a base scalar derived from another field",
       [] {
         return built({speed("a"), count("c")}, scalar_registry(), [](LineageBuilder b) {
           // The new speed binding replaces speed "a" but names count "c" as its parent, so the
           // edge crosses from one field to another.
           return std::move(b).replace_active_binding(speed("a").ref(), speed("a2"), count("c").ref()).value();
         });
       },
       "cross-field or cross-modality derivation", "unclassified derivation dependency"},
      {"a base scalar derived from another modality",
       [] {
         return built({speed("a")}, scalar_registry(), [](LineageBuilder b) {
           // Field and replaced binding are the same as before, but the modality changes from
           // scalar.f64 to scalar.i64.
           TrackEntry next = fresh("speed", "a2", kCount, "timeline", "event");
           return std::move(b).replace_active_binding(speed("a").ref(), next, speed("a").ref()).value();
         });
       },
       "cross-field or cross-modality derivation", "unclassified derivation dependency"},
      {"an IVF layer of a scalar",
       [] {
         return built({speed("a")}, ivf_registry(), [](LineageBuilder b) {
           return lineage::layer_role(std::move(b), clip("clip"), speed("a")).value();
         });
       },
       nullptr, "unclassified derivation dependency"},
      {"an IVF layer of a lineage IVF binding",
       [] {
         ManifestFields registry = {{"kelvora.schema", text("schema")}, {kClip, ivf_entry()}};
         // Indexes refer to the entry list: {1} makes clip-v1 the active binding and {1, 0} is an
         // edge from child clip-v1 to parent clip-v0. The chain therefore ends at another
         // embedding and never reaches a camera.
         auto seed = LineageSeed::create({hash_of("timeline")}, std::move(registry), {}, std::nullopt,
                                         {clip("clip-v0"), clip("clip-v1")}, {1}, {{1, 0}});
         return stored(LineageBuilder::from_seed(std::move(seed).value(), "w", 1).value().finish().value());
       },
       nullptr, "layer origin must be a base VideoItem binding"},
  });
}

// Roles the decoder would refuse reach the planner only from memory; they
// are refused, never walked without bound.
TEST(IngestCheckpoint, RefusesLayerOriginsOutsideTheClosure) {
  // Each source starts from a new video_manifest(), so an edit in one case cannot leak into the
  // next.
  auto edited = [](std::function<void(LineageContainer&)> edit) {
    return [edit] {
      Manifest m = video_manifest();
      edit(*m.tracks.as_lineage());
      return unchecked(std::move(m));
    };
  };
  // The explicit reference return type matters: with a deduced one the lambda would return a copy,
  // and the edits would never reach the container.
  auto active_clip = [](LineageContainer& c) -> TrackEntry& {
    for (TrackEntry& e : c.active) {
      if (e.field == "clip") return e;
    }
    // Throwing makes a changed fixture fail loudly, where falling off the end of the function
    // would be undefined behaviour.
    throw std::logic_error("the fixture has no active clip");
  };
  // The first role lacks the layer form, and the second has the prefix but no valid address after
  // it. The last two are well formed but name an address that the walk along the edges never
  // meets.
  expect_refusals({
      {"a role that is no layer", edited([&](LineageContainer& c) { active_clip(c).role = "derived"; }), nullptr,
       "invalid layer origin"},
      {"a layer of no address", edited([&](LineageContainer& c) { active_clip(c).role = "layer-of:cam-v0"; }), nullptr,
       "invalid layer origin"},
      {"a layer of an unreached Track",
       edited([&](LineageContainer& c) { active_clip(c).role = test::layer_of("elsewhere"); }), nullptr,
       "layer origin is not in current closure"},
      {"a derivation cycle", edited([&](LineageContainer& c) {
         // The edge of clip-v0 is turned from cam-v0 back to clip-v1, which gives clip-v1,
         // clip-v0, clip-v1 and so on. As the role names an address outside this loop, reaching
         // the origin cannot end the walk; the planner has to notice the repetition.
         active_clip(c).role = test::layer_of("elsewhere");
         for (LayerEdge& e : c.edges) {
           if (e.child == clip("clip-v0").ref()) e.exact_parent = active_clip(c).ref();
         }
       }),
       nullptr, "layer origin is not in current closure"},
  });
}

TEST(IngestCheckpoint, RefusesASourceThatIsNotStoredUnderItsAddress) {
  const Source src = stored(scalar_manifest());
  const Multihash other = hash_of("another manifest");
  for (const Planner* planner : {&kPlain, &kIndexed}) {
    auto r = (*planner)(src.manifest, other, stamp(), nullptr);
    ASSERT_FALSE(r.has_value());
    // The error carries the address the caller claimed first and the one the Manifest really
    // encodes to second.
    EXPECT_EQ(r.error(),
              CheckpointError(LineageError::parent_hash_mismatch(other.to_base32(), src.address.to_base32())));
  }
  // A registry value that does not encode fails the address check as the
  // encoder reports it, with or without open fields.
  for (const bool extended : {false, true}) {
    CborValue deep = text("x");
    // Wraps the text in 300 nested arrays, which makes a value that encode() turns down; the
    // ASSERT on the encoder's result below confirms it.
    for (int i = 0; i < 300; ++i) deep = CborValue::array({std::move(deep)});
    Manifest broken = scalar_manifest();
    broken.registry.emplace_back("kelvora.note", std::move(deep));
    if (extended) broken.extensions = {{"note", text("x")}};
    // Taken before the Manifest is moved away. The encoder's own error is the reference, so the
    // test does not depend on its wording.
    auto expected = broken.encode();
    ASSERT_FALSE(expected.has_value());
    const auto source = std::make_shared<const Manifest>(std::move(broken));
    for (const Planner* planner : {&kPlain, &kIndexed}) {
      auto r = (*planner)(source, other, stamp(), nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CheckpointError(LineageError::encode(expected.error())));
    }
  }
  // Before any other test: an open field is not reported.
  const Source extended = stored(with(scalar_manifest(), [](Manifest& m) { m.extensions = {{"note", text("x")}}; }));
  auto r = check_plain_eligibility(extended.manifest, other, stamp());
  ASSERT_FALSE(r.has_value());
  // The kind tells the two reasons apart: a wrong address is a Lineage error, whereas the open
  // field would have been reported as Unsupported.
  EXPECT_EQ(r.error().kind(), CheckpointError::Kind::Lineage);
}

// Edges and claims of a decoded container name its own bindings. A container
// built in memory that breaks this stops the indexed planner with an
// internal error naming the endpoint, never with a plan.
TEST(IngestCheckpoint, BrokenEndpointsAreInternalErrors) {
  // The parent's address goes into the clip's role and the whole ref into its edge, so the two
  // agree with each other and the endpoint itself is all that is wrong.
  struct Case {
    const char* name;
    BindingRef parent;
    const char* message;
  };
  // The second case reuses the existing address cam-v0 under a modality no binding has, so the
  // lookup must fail on the modality; the other two use a known modality with an unknown address.
  const Case cases[] = {
      {"a VideoItem parent that is no binding", camera("cam-ghost").ref(), "names no binding of the container"},
      {"a parent of a modality no binding has", fresh("camera", "cam-v0", "video.h265").ref(),
       "is not the modality of any binding"},
      {"a same-series parent that is no binding", clip("clip-ghost").ref(), "names no binding of the container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = video_manifest();
    LineageContainer& container = *m.tracks.as_lineage();
    for (TrackEntry& e : container.active) {
      // Without this the role would still name cam-v0 and no longer fit the edge changed below.
      if (e.field == "clip") e.role = lineage::layer_of(c.parent.address);
    }
    for (LayerEdge& e : container.edges) {
      if (e.child.address == hash_of("clip-v1")) e.exact_parent = c.parent;
    }
    const Source src = unchecked(std::move(m));
    try {
      (void)plan_indexed(src.manifest, src.address, stamp());
      // Reached whenever the planner returns at all, so an ordinary refusal fails the test just as
      // a plan would.
      ADD_FAILURE() << "planned";
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find(c.message), std::string::npos) << p.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Sorted sources and the general path

// The plain checkpoint as a LineageBuilder seals it: a new root of the
// source's active bindings.
Result<Manifest, LineageError> plain_by_builder(const Manifest& m) {
  // Rebuilds each entry through the checked constructors, so a bad one surfaces as the builder's
  // own error. KV_TRY hands the first error back at once, which means entries are judged before
  // the registry and the registry before the seed.
  std::vector<TrackEntry> entries;
  std::vector<size_t> active;
  for (const TrackEntry& e : m.tracks.as_lineage()->active) {
    TrackEntry entry = KV_TRY(TrackEntry::create(e.timeline, e.field, e.modality, e.address));
    entries.push_back(KV_TRY(std::move(entry).with_kind(e.kind, e.coverage.first, e.coverage.second)));
    // Pushes the current size, giving 0, 1, 2 and so on: every entry is active and none is
    // lineage. Roles are not copied, so this mirrors sources with base bindings only.
    active.push_back(active.size());
  }
  ManifestFields registry = KV_TRY(Registry::validate(m.registry));
  // The empty list at the end is the edge list; a plain checkpoint has none.
  LineageSeed seed = KV_TRY(LineageSeed::create(m.timelines, std::move(registry), {}, std::nullopt, std::move(entries),
                                                std::move(active), {}));
  LineageBuilder b = KV_TRY(LineageBuilder::from_seed(std::move(seed), stamp().writer, stamp().ts));
  return std::move(b).finish();
}

// Every list of the container in reverse: no longer in key order, so the
// indexed planner takes its general path, whose maps do not depend on the
// order of the lists.
Manifest reversed(Manifest m) {
  // Every source in the test below has at least two active bindings, so the reversal really does
  // change the order.
  LineageContainer& c = *m.tracks.as_lineage();
  std::reverse(c.active.begin(), c.active.end());
  std::reverse(c.lineage.begin(), c.lineage.end());
  std::reverse(c.edges.begin(), c.edges.end());
  std::reverse(c.origins.begin(), c.origins.end());
  return m;
}

// A source whose container is sorted (the decoder's layout) is planned over
// sorted lists and sealed without a builder; the plain checkpoint must be the
// builder's, byte for byte, and the indexed one that of the general path,
// refusals included.
TEST(IngestCheckpoint, SortedSourcesSealAsTheBuilderDoes) {
  // Hands the callback the Manifest and its container together, since some cases change both.
  auto edit = [](Manifest m, std::function<void(Manifest&, LineageContainer&)> f) {
    f(m, *m.tracks.as_lineage());
    return m;
  };
  auto active_named = [](LineageContainer& c, std::string_view field) -> TrackEntry& {
    for (TrackEntry& e : c.active) {
      if (e.field == field) return e;
    }
    throw std::logic_error("no such active binding");
  };
  auto many = [] {
    std::vector<TrackEntry> entries;
    // With i from 0 to 11, the numbers 0, 3, 6 and 9 become cameras and the other eight become
    // scalars.
    for (int i = 0; i < 12; ++i) {
      const std::string n = std::to_string(i);
      entries.push_back(i % 3 == 0 ? camera("cam" + n) : fresh("s" + n, "s" + n, kSpeed, "timeline", "event"));
      // camera() gives every entry the field "camera", so the field is overwritten to make the
      // twelve distinct.
      entries.back().field = (i % 3 == 0 ? "camera" : "speed") + n;
    }
    // Built-in scalars need no entry; one shared with an index would refuse.
    ManifestFields registry = {{"kelvora.schema", text("schema")}, {kVideo, video_entry()}};
    return test::root(std::move(entries), std::move(registry)).finish().value();
  };
  struct Case {
    const char* name;
    std::function<Manifest()> source;
  };
  const Case cases[] = {
      {"scalar fields with history", [] { return scalar_manifest(); }},
      {"a layer whose origin is only in the lineage list", [] { return video_manifest(); }},
      {"a lineage-v5 checkpoint",
       [] {
         const Source src = stored(video_manifest());
         return plan_indexed(src.manifest, src.address, stamp()).value().manifest;
       }},
      {"many fields", many},
      {"a kind the registry does not resolve to",
       [&] {
         return edit(scalar_manifest(), [&](Manifest&, LineageContainer& c) { active_named(c, "count").kind = "constant"; });
       }},
      {"a Timeline not listed",
       [&] { return edit(scalar_manifest(), [](Manifest& m, LineageContainer&) { m.timelines = {hash_of("other")}; }); }},
      {"two active fields on one indexed modality",
       [&] {
         return edit(scalar_manifest(), [&](Manifest& m, LineageContainer& c) {
           active_named(c, "count").modality = kSpeed;
           // Slot 2 is the kCount entry. No binding uses it once count has moved to kSpeed, and
           // left in place it would be refused as a key of no binding.
           m.registry.erase(m.registry.begin() + 2);
         });
       }},
      {"two active versions of one field",
       [&] {
         return edit(scalar_manifest(), [&](Manifest&, LineageContainer& c) {
           // A copy and not a reference, because push_back may reallocate the list and leave a
           // reference into it dangling.
           TrackEntry other = active_named(c, "speed");
           other.address = hash_of("speed-other");
           c.active.push_back(other);
           // Restores key order after the append. An unsorted source would take the general path
           // on both sides, and the comparison would say nothing about the sorted one.
           std::sort(c.active.begin(), c.active.end(), [](const TrackEntry& a, const TrackEntry& b) {
             return BindingKeyLess()(BindingOrderKey::of(a), BindingOrderKey::of(b));
           });
         });
       }},
      {"a field holding a NUL byte",
       [&] {
         return edit(scalar_manifest(), [&](Manifest&, LineageContainer& c) {
           // The explicit length of 6 keeps the part after the NUL; built from the pointer alone
           // the string would end at "co".
           active_named(c, "count").field = std::string("co\0unt", 6);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept as a value of its own, because the same Manifest feeds the planner, the builder and the
    // reversed copy.
    const Manifest m = c.source();
    const Source src = unchecked(m);

    // The builder is compared from the plain planner's sealing on; the
    // classes it refuses before are tested above.
    auto plain = check_plain_eligibility(src.manifest, src.address, stamp());
    auto built = plain_by_builder(m);
    // Unsupported refusals are passed over, as the builder knows nothing of the admitted classes.
    // A Lineage error, by contrast, must be the same one that the builder reports.
    if (plain) {
      ASSERT_TRUE(built.has_value()) << built.error().display();
      EXPECT_EQ(plain->manifest_bytes, built->encode().value());
      EXPECT_EQ(plain->manifest, *built);
    } else if (plain.error().kind() == CheckpointError::Kind::Lineage) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(plain.error(), CheckpointError(built.error()));
    }

    // Reversing the lists changes the encoding, so this source has another address than src.
    const Source general = unchecked(reversed(m));
    auto fast = plan_indexed(src.manifest, src.address, stamp());
    auto slow = plan_indexed(general.manifest, general.address, stamp());
    ASSERT_EQ(fast.has_value(), slow.has_value()) << (fast ? slow.error().display() : fast.error().display());
    if (!fast) {
      EXPECT_EQ(fast.error(), slow.error());
      continue;
    }
    EXPECT_EQ(fast->manifest.parents, std::vector<Multihash>{src.address});
    // The parent is the source's address, the one thing in which the two results may differ. It is
    // aligned before the comparison.
    slow->manifest.parents = fast->manifest.parents;
    EXPECT_EQ(fast->manifest, slow->manifest);
    // Encodes the slow Manifest again instead of using its manifest_bytes, which were written with
    // the other parent.
    EXPECT_EQ(fast->manifest_bytes, slow->manifest.encode().value());
    EXPECT_EQ(fast->source_container_bytes, slow->source_container_bytes);
    // The container sizes can be compared directly, because the parent lies outside the container
    // and the order of the lists does not change their length.
    EXPECT_EQ(fast->checkpoint_container_bytes, slow->checkpoint_container_bytes);
    EXPECT_EQ(fast->released_lineage_bindings, slow->released_lineage_bindings);
    EXPECT_EQ(fast->source_edges, slow->source_edges);
  }
}

}  // namespace checkpoint_test
}  // namespace kelvora
