// The collector's walks of registry-bound objects over a memory store:
// reference fields, GraphIndexes with a fresh graph's base, RenditionPlaylist
// bindings, text and SPLADE index bindings, and the tombstone chain, on
// writers' objects and damaged copies of them.
#include "dataset/gc/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/graph/fresh.h"
#include "dataset/record_checks.h"
#include "dataset/sample.h"
#include "dataset/text/build.h"
#include "protocol/registry/index_binding.h"
#include "protocol/track/rendition_playlist.h"
#include "protocol/vector/graph_index.h"
#include "support/dataset_fixture.h"
#include "support/gc_fixture.h"
#include "support/graph_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/video_item_publish_fixture.h"

namespace kelvora {
namespace registry_test {

using test::hash_of;

// Puts small object graphs, some of them deliberately damaged, in front of the collector's
// registry walks and compares what comes back: the hashes marked, the text of the closure gaps and
// the returned error. A fixture writes objects with the helpers of its base or of a MarkRun,
// points the MarkRun at the store that holds them, and passes `run.walk()` with a Manifest to one
// marking function. Damage ends in one of two ways, and each table of cases says which: a gap,
// where the walk still returns success, or an error that ends it. Marks and gaps pile up in a
// MarkRun, so a case needs a fresh one or a `reset()`.
CborValue bytes_value(const Multihash& m) { return CborValue::bytes(m.as_bytes()); }

// A Manifest whose registry is `registry` (Legacy form: no index bindings).
Manifest with_registry(ManifestFields registry) {
  Manifest m;
  m.registry = std::move(registry);
  // With an empty Legacy track set, the registry is the only part of this Manifest that a walk can
  // find references in.
  m.tracks = ManifestTracks::legacy({});
  return m;
}

// A typed empty vector: a bare `{}` cannot be passed to EXPECT_EQ, and the conditional expression
// in the playlist test needs both of its branches to have one type.
std::vector<std::string> no_gaps() { return {}; }

// Mixes three kinds of entry in one registry: reference fields that parse, reference fields of the
// wrong shape, and values that are no references at all. A bad field must not cost its neighbours
// their marks, so `scalar_index_hash` shares a map with two bad fields and is still expected to be
// marked.
TEST(GcRegistryReferences, KnownFieldsAreMarkedOrRecordedAsGaps) {
  const Multihash a = hash_of("a");
  const Multihash b = hash_of("b");
  const Multihash c = hash_of("c");
  test::MarkRun run;
  const Manifest m = with_registry({
      {"embedding.f32.dim=4", test::map_of({{"spatial_index_hashes", CborValue::array({bytes_value(a), bytes_value(b)})},
                                            {"vector_compressor", bytes_value(c)},
                                            {"other", bytes_value(hash_of("not a reference"))}})},
      {"scalar.i64.field=x", test::map_of({{"spatial_index_hashes", CborValue::text("x")},
                                           {"scalar_index_hash", bytes_value(hash_of("scalar"))},
                                           {"hot_shard", CborValue::bytes(std::vector<uint8_t>(32, 0x1e))}})},
      {"plain", CborValue::text("not a map")},
  });
  // The walk reports success although two fields cannot be parsed. Gaps travel in `run.state`, and
  // a caller that looked at the result alone would miss them.
  ASSERT_TRUE(gc::mark_registry_references(run.walk(), m).has_value());
  for (const Multihash& x : {a, b, c, hash_of("scalar")}) EXPECT_TRUE(run.marked(x));
  EXPECT_FALSE(run.marked(hash_of("not a reference")));
  // Compares the whole vector, so the order of the gaps counts as well as their text. Neither
  // `plain`, which is not a map, nor the unlisted field `other` may add a gap. The `hot_shard`
  // value is 32 bytes long, one short of a multihash, and is refused by its length.
  EXPECT_EQ(run.state.closure_gaps,
            (std::vector<std::string>{
                "registry `scalar.i64.field=x.spatial_index_hashes` is a known reference field but could not be parsed "
                "(expected an array, got a text string); the Objects it names could not be marked",
                "registry `scalar.i64.field=x.hot_shard` is a known reference field but could not be parsed (expected "
                "a 33-byte multihash, got 32 bytes); the Objects it names could not be marked"}));
  // Marking takes the hashes from the registry alone and reads no object. This test stores nothing
  // under `a`, `b` or `c`, and they still count as marked.
  EXPECT_EQ(run.gets(), 0U);
}

// Walks graphs that the base fixture built in its own store. `mark` sets the connector before it
// calls `run.walk()`, and uses the store beneath the fixture's wrapper, which is also where the
// damaged copies are written.
class GcGraphIndexWalk : public test::GraphFixture {
 protected:
  gc::GcResult mark(test::MarkRun& run, const Manifest& m) {
    run.connector = store->inner();
    return gc::mark_registry_references(run.walk(), m);
  }
};

TEST_F(GcGraphIndexWalk, FreshGraphReachesItsBase) {
  ASSERT_NO_FATAL_FAILURE(build(test::graph_samples(20)));
  // Taken before the update, because afterwards `index_address()` gives the fresh graph's address
  // and the raw one could no longer be asked for this way.
  const Multihash raw = index_address();
  ASSERT_TRUE(graph::update_fresh_graph(*ds, "g", {{300, {1, 0, 0, 0}}}, false).has_value());
  reopen();
  const Multihash fresh = index_address();
  // Were the two addresses equal, the marks checked below could not tell the fresh graph from its
  // base.
  ASSERT_NE(fresh, raw);
  {
    test::MarkRun run;
    ASSERT_TRUE(mark(run, head()).has_value());
    EXPECT_EQ(run.state.closure_gaps, no_gaps());
    EXPECT_TRUE(run.marked(fresh));
    EXPECT_TRUE(run.marked(raw));
  }

  // Damaged copies, each walked from the fresh graph alone.
  const std::string raw_path = ObjectKey::graph_index(raw).to_path();
  const std::string fresh_path = ObjectKey::graph_index(fresh).to_path();
  // Both originals are read before any case runs, since cases delete or overwrite these two paths
  // and the loop writes them back from here.
  const Bytes raw_bytes = store->inner()->get(raw_path, std::nullopt)->bytes;
  const Bytes fresh_bytes = store->inner()->get(fresh_path, std::nullopt)->bytes;
  GraphIndex other_raw = stored_index();
  other_raw = index_at(raw);
  // Flipping one bit of the seed keeps the copy decodable but changes its bytes, so it is stored
  // under another hash and can pose as a lineage root that does not belong to the fresh graph.
  other_raw.params.vamana()->build_seed[0] ^= 1;
  const Multihash other_root = put_index(other_raw);
  GraphIndex orphan = index_at(fresh);
  // Keeps the real base and swaps only the lineage root. The expected text is made by running
  // `check_fresh_base` against that other root, so the walk has to load the root and compare it to
  // arrive at the same message.
  const FreshVamanaParams orphan_params{index_at(fresh).params.fresh()->base, other_root, 1, 1};
  orphan.params = orphan_params;
  const Multihash mismatched = put_index(orphan);
  GraphIndex opaque = index_at(raw);
  // The object is well formed and stored under its own hash, so it passes the hash check and the
  // decoder. Only its algorithm name and opaque parameters stand between it and a walk.
  opaque.algorithm = "kelvora.other-graph";
  opaque.params = GraphIndexParams::opaque(CborValue::map({}));
  const Multihash unsupported = put_index(opaque);
  // Stored under the hash of these very bytes, so the content check passes and the failure comes
  // from the decoder.
  const std::vector<uint8_t> junk = {0x01};
  const Multihash undecodable = put_object(ObjectKey::graph_index(Multihash::hash_bytes(junk)), junk);

  // `damage` runs just before the walk. `detail` is the part of the gap that follows `GraphIndex
  // <address>: `; the loop adds that prefix itself.
  struct Case {
    std::string name;
    Multihash address;
    // Returns void, as an ASSERT macro inside the lambda requires. A failed one leaves the lambda
    // only, and the loop goes on to the walk.
    std::function<void()> damage;
    std::string detail;
  };
  // Overwriting `raw_path` is expected to be reported as a mismatch of the lineage root, so for
  // this first fresh graph the walk reads the raw graph in that role. When the fresh graph itself
  // is overwritten, the message has no such prefix.
  const Case cases[] = {
      {"base missing", fresh, [&] { ASSERT_TRUE(store->inner()->delete_(raw_path).has_value()); },
       "not found: " + raw_path},
      {"base substituted", fresh, [&] { test::put_raw(*store->inner(), raw_path, junk); },
       "lineage root content hash mismatch"},
      {"graph substituted", fresh, [&] { test::put_raw(*store->inner(), fresh_path, raw_bytes.view()); },
       "content hash mismatch"},
      {"graph missing", hash_of("nothing"), [] {}, "not found: " + ObjectKey::graph_index(hash_of("nothing")).to_path()},
      {"a lineage root of another graph", mismatched, [] {},
       orphan.check_fresh_base(index_at(other_root)).error().display()},
      {"undecodable", undecodable, [] {}, GraphIndex::decode(junk).error().display()},
      {"unsupported profile", unsupported, [] {}, "unsupported Dataset graph profile"},
  };
  for (const Case& c : cases) {
    c.damage();
    test::MarkRun run;
    run.connector = store->inner();
    gc::mark_graph_index(run.walk(), c.address);
    // Exactly one gap is expected for each case, so a failure on the base must not be reported a
    // second time for the graph that named it.
    EXPECT_EQ(run.state.closure_gaps, std::vector<std::string>{"GraphIndex " + c.address.to_base32() + ": " + c.detail})
        << c.name;
    // The address is marked even when its object is missing or cannot be decoded: being named is
    // enough, whatever the bytes turn out to be.
    EXPECT_TRUE(run.marked(c.address)) << c.name;
    // The base is marked once the fresh graph named it.
    if (c.name.starts_with("base")) {
      // Chosen by the case's name: `base missing` and `base substituted` match the prefix.
      // Renaming either one would drop this check without any failure.
      EXPECT_TRUE(run.marked(raw)) << c.name;
    }
    // Both paths are written back after each case, whichever was damaged, so that no case depends
    // on the ones before it.
    test::put_raw(*store->inner(), raw_path, raw_bytes.view());
    test::put_raw(*store->inner(), fresh_path, fresh_bytes.view());
  }
}

// Publishes two VideoItems and offers the pieces of a playlist binding separately: the playlist,
// its stored bytes and the registry value. The parts do not check each other, which lets a case
// make one of them disagree with the rest.
class GcPlaylistWalk : public test::VideoItemPublishFixture {
 protected:
  void SetUp() override {
    VideoItemPublishFixture::SetUp();
    // Both items are published with duration 1000, the duration `playlist()` declares. The last
    // part of the test shows that a different playlist duration ends the walk.
    items = {published(request(key("hi"), 0, 1000, 1)).item, published(request(key("lo"), 5000, 1000, 5)).item};
  }

  RenditionPlaylist playlist() const {
    RenditionPlaylist p;
    p.item_key = key("movie");
    p.t_start = 0;
    p.duration = 1000;
    const std::string modality(clips_tag().text());
    // `items[0]` is the item published as `hi` and `items[1]` the one published as `lo`; the order
    // in `SetUp` has to match. The local `modality` hides the member function of the same name
    // within this method.
    p.renditions = {Rendition{"hi", "avc1.64001f", 4000000, RenditionResolution{1920, 1080}, items[0], modality},
                    Rendition{"lo", "avc1.64001f", 1000000, std::nullopt, items[1], modality}};
    p.segments = {PlaylistSegment{0, 1000}};
    return p;
  }
  // Gives the modality text for a playlist of that many renditions. The count is part of the
  // storage path, so a playlist of two renditions belongs under `modality(2)` and is refused under
  // `modality(3)`.
  static std::string modality(uint64_t renditions) {
    return std::string(rendition_playlist::modality_text(renditions).value().text());
  }
  // Stores `bytes` as the playlist `address` under modality `m`.
  void put_playlist(const Multihash& address, const std::vector<uint8_t>& bytes, const std::string& m) {
    // Nothing here ties `address` to the hash of `bytes`; the cases use that to store substituted
    // content. Timeline, modality and address all enter the path, so the same bytes under two
    // modalities are two stored objects.
    test::put_raw(*store->inner(), ObjectKey::playlist(timeline(), ModalityTag::parse(m).value(), address).to_path(),
                  bytes);
  }
  // Keep `v` first: the test edits index 0 of this map when it wants another version value.
  CborValue binding(const Multihash& address, const std::string& m) const {
    return test::map_of({{"v", CborValue::integer(1)},
                         {"timeline", bytes_value(timeline())},
                         {"modality", CborValue::text(m)},
                         {"playlist", bytes_value(address)}});
  }
  // The head Manifest with one more registry entry.
  Manifest manifest_with(std::string key, CborValue value) {
    // Works on a copy of the head, so a case's entry never reaches the stored dataset or the next
    // case.
    Manifest m = head();
    m.registry.emplace_back(std::move(key), std::move(value));
    return m;
  }

  std::vector<Multihash> items;
};

// Takes a binding through each stage at which it can be refused: the shape of the registry value,
// reading the playlist, its content hash, decoding, and its modality. Each stage has its own gap
// text, and the stored objects are built to pass the stages before the one they are meant to fail.
TEST_F(GcPlaylistWalk, BindingAndPlaylistShapes) {
  const std::vector<uint8_t> good = playlist().to_canonical_cbor().value();
  const Multihash address = Multihash::hash_bytes(good);
  const std::string two = modality(2);
  put_playlist(address, good, two);
  // Differs from the good playlist in one label, so it decodes without trouble. Stored at an
  // address that is not its hash, it can be refused only by comparing hashes.
  RenditionPlaylist other = playlist();
  other.renditions[1].label = "mid";
  const std::vector<uint8_t> other_bytes = other.to_canonical_cbor().value();
  const Multihash substituted = hash_of("substituted");
  put_playlist(substituted, other_bytes, two);
  const std::vector<uint8_t> junk = {0x01};
  const Multihash undecodable = Multihash::hash_bytes(junk);
  put_playlist(undecodable, junk, two);
  // The good bytes again, at their right address but under the modality for three renditions. Hash
  // and decoding both pass, which leaves the disagreement with the two renditions inside as the
  // only ground for refusal.
  put_playlist(address, good, modality(3));
  const std::string id = address.to_base32();
  const std::string key = "kelvora.rendition_playlist.movie";
  const auto invalid = [&](const std::string& reason) {
    return "registry `" + key + "` is not a valid RenditionPlaylist binding (" + reason + ")";
  };
  // Each damaged value starts from a complete, valid binding and changes one thing, so the reason
  // in the gap can only come from that change.
  CborValue extra = binding(address, two);
  extra.as_map()->emplace_back(CborValue::text("w"), CborValue::integer(1));
  CborValue second_v = binding(address, two);
  (*second_v.as_map())[0].second = CborValue::integer(2);
  CborValue no_timeline = test::map_of({{"v", CborValue::integer(1)},
                                        {"modality", CborValue::text(two)},
                                        {"playlist", bytes_value(address)}});
  CborValue integer_key = binding(address, two);
  // Inserted at the front, ahead of all the text keys, while the extra and repeated fields are
  // appended behind a full set of valid ones.
  integer_key.as_map()->emplace(integer_key.as_map()->begin(), CborValue::integer(1), CborValue::integer(1));
  CborValue repeated = binding(address, two);
  repeated.as_map()->emplace_back(CborValue::text("v"), CborValue::integer(1));
  CborValue text_v = binding(address, two);
  (*text_v.as_map())[0].second = CborValue::text("1");
  const auto fields = [&](CborValue timeline_value, CborValue modality_value, CborValue playlist_value) {
    return test::map_of({{"v", CborValue::integer(1)},
                         {"timeline", std::move(timeline_value)},
                         {"modality", std::move(modality_value)},
                         {"playlist", std::move(playlist_value)}});
  };
  // Held in a variable because the case uses it twice: as the field's value, and as the input of
  // `decode_cbor` that produces the expected reason.
  const CborValue text_timeline = CborValue::text("x");

  // An empty `gap` means that no gap is expected. `walks_items` says whether both items and the
  // init bytes beneath them must end up marked.
  struct Case {
    std::string name;
    CborValue value;
    std::string gap;
    bool walks_items;
  };
  const Case cases[] = {
      {"a playlist of two renditions", binding(address, two), "", true},
      {"not a map", CborValue::text("x"), invalid("the value is not a map"), false},
      {"an unknown field", extra, invalid("unknown field `w`"), false},
      {"a missing field", no_timeline, invalid("missing field `timeline`"), false},
      {"version 2", second_v, invalid("field `v` is not 1"), false},
      {"an integer key", integer_key, invalid("a key is not text"), false},
      {"a repeated field", repeated, invalid("repeated field `v`"), false},
      {"a text version", text_v, invalid("field `v` is not an integer"), false},
      {"an integer modality", fields(bytes_value(timeline()), CborValue::integer(2), bytes_value(address)),
       invalid("field `modality` is not a text string"), false},
      {"a text timeline", fields(text_timeline, CborValue::text(two), bytes_value(address)),
       invalid("field `timeline`: " + multihash::decode_cbor(text_timeline, false).error().display()), false},
      {"a null playlist", fields(bytes_value(timeline()), CborValue::text(two), CborValue::null()),
       invalid("field `playlist`: expected a byte string, got null"), false},
      {"a modality of no playlist", binding(address, "text.utf8"),
       invalid(rendition_playlist::modality_tag("text.utf8").error().display()), false},
      {"missing playlist", binding(hash_of("absent"), two),
       "RenditionPlaylist " + hash_of("absent").to_base32() + " is unreadable (not found: " +
           ObjectKey::playlist(timeline(), ModalityTag::parse(two).value(), hash_of("absent")).to_path() +
           "); its VideoItem closure could not be marked",
       false},
      {"substituted playlist", binding(substituted, two),
       "RenditionPlaylist " + substituted.to_base32() + " contains bytes hashing to " +
           Multihash::hash_bytes(other_bytes).to_base32() + "; its VideoItem closure could not be trusted",
       false},
      {"undecodable playlist", binding(undecodable, two),
       "RenditionPlaylist " + undecodable.to_base32() + " cannot be decoded (" +
           RenditionPlaylist::decode(junk).error().display() + "); its VideoItem closure could not be marked",
       false},
      {"a binding that says three renditions", binding(address, modality(3)),
       "RenditionPlaylist " + id +
           " is stored under a non-canonical modality; its VideoItem closure could not be "
           "trusted",
       false},
  };
  for (const Case& c : cases) {
    test::MarkRun run;
    run.connector = store->inner();
    // Each case has a new MarkRun, since marks left by the first case, the good one, would make
    // the later ones appear to have walked the items.
    auto walked = gc::mark_rendition_playlists(run.walk(), manifest_with(key, c.value));
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    EXPECT_EQ(run.state.closure_gaps, c.gap.empty() ? no_gaps() : std::vector<std::string>{c.gap}) << c.name;
    EXPECT_EQ(run.marked(items[0]) && run.marked(items[1]), c.walks_items) << c.name;
    // The playlist does not name the init bytes; they are reached through an item. Their mark
    // shows that the walk went on from the playlist into the VideoItems and did not stop at
    // marking the items' hashes.
    EXPECT_EQ(run.marked(Multihash::hash_bytes(init_bytes())), c.walks_items) << c.name;
  }

  // A rendition whose item declares another duration ends the run.
  RenditionPlaylist longer = playlist();
  // Duration and segment change together, so the playlist agrees with itself and is stored under
  // its own hash. Only the items, still at 1000, contradict it.
  longer.duration = 2000;
  longer.segments = {PlaylistSegment{0, 2000}};
  const std::vector<uint8_t> longer_bytes = longer.to_canonical_cbor().value();
  const Multihash longer_address = Multihash::hash_bytes(longer_bytes);
  put_playlist(longer_address, longer_bytes, two);
  test::MarkRun run;
  run.connector = store->inner();
  auto walked = gc::mark_rendition_playlists(run.walk(), manifest_with(key, binding(longer_address, two)));
  // Here the walk fails outright, where an unreadable or undecodable playlist above only left a
  // gap.
  ASSERT_FALSE(walked.has_value());
  EXPECT_NE(walked.error().display().find("outer entry declares duration 2000, but VideoItem says 1000"),
            std::string::npos)
      << walked.error().display();
}

// Holds a dataset with one string field and three rows. `kCaptions` feeds both the rows and the
// documents given to the index builders, which keeps the anchors of the indexes equal to those of
// the dataset.
class GcIndexBindings : public test::DatasetFixture {
 protected:
  void SetUp() override {
    create(test::schema_of({test::scalar_field("caption", ScalarType::String, false)}),
           test::Nonce{1, 6, 1, 8, 0, 3, 3, 9, 8, 8, 7, 4, 9, 8, 9, 4});
    std::vector<Sample> rows;
    for (const auto& [anchor, caption] : kCaptions) {
      Sample s;
      s.anchor = anchor;
      s.fields.emplace("caption", SampleValue::Scalar{ScalarValue::string(caption)});
      rows.push_back(std::move(s));
    }
    auto appended = ds->append(rows);
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  gc::GcResult mark(test::MarkRun& run, const Manifest& m) {
    run.connector = store->inner();
    return gc::mark_index_bindings(run.walk(), m);
  }

  inline static const std::vector<std::pair<uint64_t, std::string>> kCaptions = {
      {1, "red apple pie"}, {2, "green apple"}, {3, "banana split"}};
};

// Puts two indexes of different formats on one field, then takes the same Manifest through four
// walks: as written, without its active tracks, with one unreadable binding, and in Legacy form.
TEST_F(GcIndexBindings, LexicalAndSpladeBindingsAreReadByTheirOwnFormat) {
  std::vector<TextDocument> docs;
  for (const auto& [anchor, caption] : kCaptions) docs.push_back({anchor, caption});
  ASSERT_TRUE(text::add_text_index(*ds, "caption", docs, 1.2f, 0.75f, 1.0f, IndexBindingAlgorithm::Bm25, false)
                  .has_value());
  // One vector per caption, paired by position. Entry 10 occurs for anchors 1 and 3 and entry 20
  // for anchor 2, so the rows share some entries but not all.
  const std::vector<std::vector<SpladeEntry>> vectors = {{{10, 1.0f}}, {{20, 0.5f}}, {{10, 2.0f}}};
  std::vector<SpladeDocument> sparse;
  for (size_t i = 0; i < vectors.size(); ++i) sparse.push_back({kCaptions[i].first, vectors[i]});
  ASSERT_TRUE(splade::add_splade_index(*ds, "caption", sparse, 4, std::nullopt).has_value());
  // Read after both indexes are added, so the registry holds one binding for each. The count of
  // two asserted below is what the later checks rely on.
  const Manifest m = head();
  const std::vector<IndexBinding> bindings = index_binding::read_bindings(m.registry).value();
  ASSERT_EQ(bindings.size(), 2U);

  test::MarkRun run;
  ASSERT_TRUE(mark(run, m).has_value());
  EXPECT_EQ(run.state.closure_gaps, no_gaps());
  // Both formats keep the address of their index root in `text_index`, so one loop covers them.
  for (const IndexBinding& b : bindings) EXPECT_TRUE(run.marked(b.text_index)) << b.key;

  // A binding over a field the Manifest no longer binds.
  Manifest unbound = m;
  // Removes the active tracks and leaves the registry alone. Both bindings still parse but now
  // point at a field without a track, which gives one gap each, in the order `read_bindings`
  // returns them.
  unbound.tracks.as_lineage()->active.clear();
  test::MarkRun second;
  ASSERT_TRUE(mark(second, unbound).has_value());
  ASSERT_EQ(second.state.closure_gaps.size(), 2U);
  EXPECT_EQ(second.state.closure_gaps[0],
            "index binding `" + bindings[0].key +
                "` is over field `caption`, which has no active binding in this Manifest; its PostingPages could not "
                "be enumerated");

  // A binding that cannot be read.
  Manifest broken = m;
  // Appended behind the two good bindings; its `text_index` is text instead of a hash.
  broken.registry.emplace_back("text.utf8.bm25_plus.field=caption",
                               test::map_of({{"algorithm", CborValue::text("kelvora.bm25-plus")},
                                             {"text_index", CborValue::text("x")},
                                             {"source_track", bytes_value(bindings[0].source_track)}}));
  test::MarkRun third;
  ASSERT_TRUE(mark(third, broken).has_value());
  // One gap stands for the whole registry: the bindings are read together, so a single unreadable
  // one also costs the two good ones.
  ASSERT_EQ(third.state.closure_gaps.size(), 1U);
  EXPECT_EQ(third.state.closure_gaps[0],
            "a Lineage-v1 index binding could not be read (" +
                index_binding::read_bindings(broken.registry).error().display() +
                "); no index root or PostingPage could be marked from the registry");

  // A Legacy Manifest carries no index bindings to walk.
  test::MarkRun legacy;
  // The registry is the same one that gave two bindings above. Only the form of the tracks
  // differs, and that alone decides that nothing is walked.
  ASSERT_TRUE(mark(legacy, with_registry(m.registry)).has_value());
  EXPECT_TRUE(legacy.reachable.empty());
}

class GcTombstoneChain : public ::testing::Test {
 protected:
  // Shared by all walks of one test. `reset()` clears what was marked and recorded but leaves the
  // stored objects in place, so a chain written once can be walked again.
  test::MarkRun run;
  const Multihash timeline = hash_of("timeline");

  gc::GcResult walk(const CborValue& value, const std::string& key = "kelvora.tombstones") {
    return gc::mark_tombstone_chain(run.walk(), with_registry({{key, value}}));
  }
  static CborValue head_value(const Multihash& head) { return test::map_of({{"head", bytes_value(head)}}); }
  // A chain of `n` lists, each naming the one before; its head.
  Multihash chain(size_t n) {
    // `n` must be at least 1: the first list has no parent, and the result is read from `parent`,
    // which stays empty if no list is written.
    std::optional<Multihash> parent;
    for (size_t i = 0; i < n; ++i) {
      parent = test::put_tombstone_list(*run.raw, {i + 1}, parent ? std::vector<Multihash>{*parent}
                                                                   : std::vector<Multihash>{});
    }
    return *parent;
  }
};

// Checks the value under the registry key before any tombstone is read. A head that cannot be
// understood is a gap and not an error, so each walk here returns success.
TEST_F(GcTombstoneChain, HeadShapesAreGaps) {
  const Multihash x = hash_of("x");
  std::vector<uint8_t> bad_tag(x.as_bytes().begin(), x.as_bytes().end());
  // Only the leading algorithm byte changes. The value keeps its 33 bytes, passes the length check
  // and is refused by `Multihash::from_bytes`.
  bad_tag[0] = 0x12;
  const std::string tail = "; the tombstone chain could not be walked and its Objects could not be marked";
  struct Case {
    std::string name;
    CborValue value;
    std::string gap;
  };
  const Case cases[] = {
      {"not a map", CborValue::integer(1), "registry `kelvora.tombstones` is present but is not a map" + tail},
      {"no head", test::map_of({{"tail", CborValue::integer(1)}}), "registry `kelvora.tombstones` has no `head` key" + tail},
      {"head not bytes", test::map_of({{"head", CborValue::text("x")}}),
       "registry `kelvora.tombstones.head` is not a byte string" + tail},
      {"head of 32 bytes", test::map_of({{"head", CborValue::bytes(std::vector<uint8_t>(32, 1))}}),
       "registry `kelvora.tombstones.head` is 32 bytes, expected 33" + tail},
      {"head of another algorithm", test::map_of({{"head", CborValue::bytes(bad_tag)}}),
       "registry `kelvora.tombstones.head` is not a valid Multihash: " +
           Multihash::from_bytes(ByteView(bad_tag)).error().display() + tail},
  };
  for (const Case& c : cases) {
    // Without the reset, the gaps of earlier cases would still be in the list compared below.
    run.reset();
    ASSERT_TRUE(walk(c.value).has_value()) << c.name;
    EXPECT_EQ(run.state.closure_gaps, std::vector<std::string>{c.gap}) << c.name;
  }
}

TEST_F(GcTombstoneChain, ChainsAndIndexesAreWalkedWithinTheirLimits) {
  // 1,000 objects are walked; the 1,001st stops the run before its fetch.
  const Multihash thousand = chain(1000);
  ASSERT_TRUE(walk(head_value(thousand)).has_value());
  EXPECT_EQ(run.reachable.size(), 1000U);
  EXPECT_EQ(run.gets(), 1000U);
  const Multihash longer = test::put_tombstone_list(*run.raw, {5000}, {thousand});
  run.reset();
  const size_t before = run.gets();
  auto over = walk(head_value(longer));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "[gc] tombstone DAG exceeded 1000 nodes from head " + longer.to_base32() + "; aborting before delete");
  // The walk starts at the newest list, so its 1,000 fetches cover `longer` and 999 lists of the
  // old chain. The oldest list is the 1,001st and is never read.
  EXPECT_EQ(run.gets() - before, 1000U);

  // Objects already reachable cost no fetch: the same head again.
  run.reset();
  ASSERT_TRUE(walk(head_value(thousand)).has_value());
  const size_t walked = run.gets();
  // There is deliberately no reset between these two walks: the marks of the first are what stop
  // the second at the head.
  ASSERT_TRUE(walk(head_value(thousand)).has_value());
  EXPECT_EQ(run.gets(), walked);

  // An index root with its pages and Timeline, over a version-2 list.
  run.reset();
  std::vector<uint64_t> anchors;
  for (uint64_t a = 1; a <= 40; ++a) anchors.push_back(a);
  // 40 anchors at 8 a leaf make 5 leaves; at 4 children a page, these need 2 internal pages, and
  // those need a root. That is 5 + 2 + 1 = 8 pages.
  const TombstoneSummary root = test::put_tombstone_tree(*run.raw, anchors, 8, 4);
  const Multihash list = test::put_tombstone_list(*run.raw, {99}, {}, timeline);
  const Multihash index = test::put_tombstone_index(*run.raw, timeline, root, {list});
  // Uses the other registry key under which a tombstone chain is accepted; the rest of this test
  // uses the default one.
  ASSERT_TRUE(walk(head_value(index), "tessal.tombstones").has_value());
  EXPECT_EQ(run.state.closure_gaps, no_gaps());
  EXPECT_TRUE(run.marked(index) && run.marked(list) && run.marked(timeline) && run.marked(root.hash));
  EXPECT_EQ(run.reachable.size(), 3U + 8U) << "index, list, Timeline, 5 leaves, 2 internal pages and their root";
}

// The outcome must not depend on which read finishes first. Pages are damaged in chosen positions,
// and the sequential walk sets the standard for the concurrent one.
TEST_F(GcTombstoneChain, PagesReadConcurrentlyFailAsInWalkOrder) {
  // 10 leaves of 4 anchors under 3 pages under a root.
  std::vector<uint64_t> anchors;
  for (uint64_t a = 1; a <= 40; ++a) anchors.push_back(a);
  const TombstoneSummary root = test::put_tombstone_tree(*run.raw, anchors, 4, 4);
  const Multihash index = test::put_tombstone_index(*run.raw, timeline, root);
  // The pages breadth first, as the walk takes them.
  std::vector<Multihash> pages{root.hash};
  // Loops by index because `pages` grows inside the body, which would invalidate the iterators of
  // a range-based loop. Leaves have no children and add nothing, and that ends the loop.
  for (size_t i = 0; i < pages.size(); ++i) {
    auto got = run.raw->get(ObjectKey::tombstones(pages[i]).to_path(), std::nullopt);
    ASSERT_TRUE(got.has_value());
    auto page = TombstonePage::decode(got->bytes.view());
    ASSERT_TRUE(page.has_value());
    if (const auto* children = page->body().children()) {
      for (const TombstoneSummary& c : *children) pages.push_back(c.hash);
    }
  }
  // The numbers in the cases rest on this layout: 0 is the root, 1 to 3 are the inner pages and 4
  // to 13 the leaves.
  ASSERT_EQ(pages.size(), 14U);
  const auto path = [&](size_t i) { return ObjectKey::tombstones(pages[i]).to_path(); };
  // A well-formed tombstone list, but not one that hashes to any page's address, so a page
  // replaced with it fails the content check.
  const std::vector<uint8_t> stranger = test::tombstone_list_bytes({3});
  const auto unreadable = [&](size_t i) {
    return "tombstone page " + pages[i].to_base32() + " is unreadable (not found: " + path(i) +
           "); its descendants could not be marked";
  };
  const auto mismatch = [&](size_t i) { return "tombstone page " + pages[i].to_base32() + ": content hash mismatch"; };

  struct Case {
    std::string name;
    std::vector<size_t> missing;
    std::vector<size_t> substituted;
    std::vector<std::string> gaps;
    std::string abort;
  };
  // Indexes are listed out of walk order on purpose. In the first case the walk meets 6 and
  // records a gap, then fails at 8, and 10 is never reported. In the third, inner page 2 comes
  // before leaf 13 although 13 is damaged first.
  const Case cases[] = {
      {"a gap, then the first of two substituted leaves", {6}, {10, 8}, {unreadable(6)}, mismatch(8)},
      {"gaps only, in walk order", {12, 6, 4}, {}, {unreadable(4), unreadable(6), unreadable(12)}, ""},
      {"an inner page ahead of a leaf", {}, {13, 2}, {}, mismatch(2)},
  };
  for (const Case& c : cases) {
    // Filled with the missing pages first and the substituted ones after them. The two restoring
    // loops at the end read it back in the same order.
    std::vector<std::optional<Bytes>> saved;
    for (size_t i : c.missing) {
      saved.push_back(run.raw->get(path(i), std::nullopt)->bytes);
      ASSERT_TRUE(run.raw->delete_(path(i)).has_value());
    }
    for (size_t i : c.substituted) {
      saved.push_back(run.raw->get(path(i), std::nullopt)->bytes);
      run.put(path(i), stranger);
    }
    // Walked on the calling thread alone, then with pages read concurrently
    // on a runtime: the same gaps, error and marks.
    std::vector<std::vector<bool>> marks;
    for (const bool concurrent : {false, true}) {
      run.reset();
      Runtime runtime(4);
      auto walked = concurrent ? runtime.block_on([&] { return walk(head_value(index)); }) : walk(head_value(index));
      const std::string mode = concurrent ? " (concurrent)" : " (sequential)";
      if (c.abort.empty()) {
        // The streamed operands are evaluated only when the check fails, so `error()` is not
        // called on a successful result.
        EXPECT_TRUE(walked.has_value()) << c.name << mode << ": " << walked.error().display();
      } else {
        ASSERT_FALSE(walked.has_value()) << c.name << mode;
        EXPECT_EQ(walked.error().display(), c.abort) << c.name << mode;
      }
      EXPECT_EQ(run.state.closure_gaps, c.gaps) << c.name << mode;
      // This reference is good only until the next `emplace_back` on `marks`, which may move the
      // elements; each round takes its own.
      std::vector<bool>& marked = marks.emplace_back();
      for (const Multihash& page : pages) marked.push_back(run.marked(page));
    }
    // Holds for the failing cases too: pages fetched ahead of the one that ends the walk must not
    // leave marks that the sequential walk would not have made.
    EXPECT_EQ(marks[0], marks[1]) << c.name;
    size_t at = 0;
    for (size_t i : c.missing) run.put(path(i), saved[at++]->view());
    for (size_t i : c.substituted) run.put(path(i), saved[at++]->view());
  }
}

// Separates damage that ends the walk from damage it records and passes over. Contradictions and
// bytes that do not match their address are errors; a parent that cannot be found is a gap.
TEST_F(GcTombstoneChain, DamagedObjectsAbortOrBecomeGaps) {
  std::vector<uint64_t> anchors;
  for (uint64_t a = 1; a <= 16; ++a) anchors.push_back(a);
  const TombstoneSummary root = test::put_tombstone_tree(*run.raw, anchors, 8, 4);
  TombstoneSummary wrong = root;
  // The index names the true hash of the root page with a count one too high. The page therefore
  // passes the content check, and only the comparison with the summary can refuse it.
  wrong.count += 1;
  const Multihash lying = test::put_tombstone_index(*run.raw, timeline, wrong);
  const Multihash missing_parent = hash_of("gone");
  const Multihash orphan = test::put_tombstone_list(*run.raw, {1}, {missing_parent});
  // Stored under its own hash and well formed, so it is refused for its kind alone: a page may
  // hang below an index but cannot head a chain.
  const Multihash page_head = test::put_tombstone_page(*run.raw, 0, std::vector<TombstoneEntry>{{7, 5, std::nullopt}});
  const Multihash substituted = hash_of("substituted");
  run.put(ObjectKey::tombstones(substituted).to_path(), test::tombstone_list_bytes({3}));

  // A case fills either `gap` or `abort`, and a non-empty `abort` selects the branch that expects
  // an error.
  struct Case {
    std::string name;
    Multihash head;
    std::string gap;
    std::string abort;
  };
  const Case cases[] = {
      {"a page that disagrees with its parent's summary", lying, "",
       "tombstone page " + root.hash.to_base32() + " does not match its parent summary"},
      {"an unreadable parent", orphan,
       "tombstone list " + missing_parent.to_base32() + " is unreadable (not found: " +
           ObjectKey::tombstones(missing_parent).to_path() + "); the rest of its chain could not be walked",
       ""},
      {"a page as head", page_head, "",
       "unknown tombstone object kind `kelvora.tombstone-page.v1` at " + page_head.to_base32()},
      {"substituted bytes", substituted, "", "tombstone " + substituted.to_base32() + ": content hash mismatch"},
  };
  for (const Case& c : cases) {
    run.reset();
    auto walked = walk(head_value(c.head));
    if (!c.abort.empty()) {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    EXPECT_EQ(run.state.closure_gaps, std::vector<std::string>{c.gap}) << c.name;
    // Fits only the unreadable parent, the one case that gets this far. The missing list is marked
    // because its child names it.
    EXPECT_TRUE(run.marked(missing_parent)) << c.name;
  }

  // Only the first tombstones entry of the registry is walked.
  run.reset();
  const Multihash first = test::put_tombstone_list(*run.raw, {1});
  const Multihash second = test::put_tombstone_list(*run.raw, {2});
  // Calls the walk directly, since the fixture's `walk` builds a registry with a single entry.
  // Both heads are valid lists, so position alone decides which of them is marked.
  ASSERT_TRUE(gc::mark_tombstone_chain(run.walk(), with_registry({{"kelvora.tombstones", head_value(first)},
                                                                    {"tessal.tombstones", head_value(second)}}))
                  .has_value());
  EXPECT_TRUE(run.marked(first));
  EXPECT_FALSE(run.marked(second));
}

}  // namespace registry_test
}  // namespace kelvora
