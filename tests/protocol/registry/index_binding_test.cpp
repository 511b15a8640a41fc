/*
 * Tests the registry entries that tie a text field to its index. binding_key builds a modality-tag
 * key from an algorithm and a field, to_value adds the map stored under it, read_bindings turns a
 * whole registry back into bindings or refuses it, and resolve_text_binding picks the one for a
 * field and index family. A binding states its algorithm twice, in the key and in the value, and
 * the refusals cover a clash between the two as well as faults in either. The last test pins the
 * error texts.
 */
#include "protocol/registry/index_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {

// GoogleTest finds PrintTo by argument-dependent lookup, so these sit in the namespace of the
// types and not in the test namespace below. They make a failed comparison show the debug text
// instead of raw bytes.
static void PrintTo(const IndexBindingError& v, std::ostream* os) { *os << v.debug(); }
static void PrintTo(const IndexBinding& v, std::ostream* os) { *os << debug_string(v); }

namespace index_binding_test {

using V = CborValue;
using A = IndexBindingAlgorithm;
using Registry = std::vector<std::pair<std::string, CborValue>>;

V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

Multihash addr(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }

// The keys stand in canonical CBOR order: an encoded key starts with its length, so algorithm (9
// characters) comes before text_index (10) and source_track (12). With the default arguments two
// calls give equal values, while another index string gives a value that differs in its hash; the
// cases for repeated and ambiguous keys rest on this.
V binding_value(std::string algorithm, std::string_view index = "index", std::string_view track = "track") {
  return V::map({e("algorithm", V::text(std::move(algorithm))), e("text_index", V::bytes(addr(index).as_bytes())),
                 e("source_track", V::bytes(addr(track).as_bytes()))});
}

TEST(IndexBindingTest, BindingKeys) {
  struct Case {
    IndexBindingAlgorithm algorithm;
    std::string field;
    Result<std::string, IndexBindingError> expected;
  };
  // The built key is parsed again and its field compared with the one asked for. A dot starts a
  // new segment, so a.b comes back as a; a trailing dot leaves an empty segment and a hyphen is
  // not legal in a value, so those two fail to parse at all. An empty field is refused as a failed
  // round trip, although both names in the error are empty.
  const Case cases[] = {
      {A::Bm25Plus, "title", std::string("text.utf8.bm25_plus.field=title")},
      {A::Splade, "body", std::string("text.utf8.splade.field=body")},
      {A::Bm25, "Caption_2", std::string("text.utf8.bm25.field=Caption_2")},
      {A::Bm25, "a.b",
       std::unexpected(IndexBindingError::field_does_not_round_trip("text.utf8.bm25.field=a.b", "a.b", "a"))},
      {A::Bm25, "", std::unexpected(IndexBindingError::field_does_not_round_trip("text.utf8.bm25.field=", "", ""))},
      {A::Bm25, "a-b",
       std::unexpected(
           IndexBindingError::unparseable_key("text.utf8.bm25.field=a-b", "invalid parameter value 'a-b'"))},
      {A::Bm25, "x.",
       std::unexpected(
           IndexBindingError::unparseable_key("text.utf8.bm25.field=x.", "modality tag has empty segment"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_binding::binding_key(c.algorithm, c.field), c.expected) << c.field;
  }
}

TEST(IndexBindingTest, ToValueWritesTheCanonicalMap) {
  const auto index = addr("I"), track = addr("T");
  // to_value returns the key and the map as a pair, the same shape as a registry entry, which is
  // why *r can go straight into a registry below.
  auto r = IndexBinding::to_value(A::Bm25, "caption", index, track);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->first, "text.utf8.bm25.field=caption");
  EXPECT_EQ(r->second, binding_value("kelvora.bm25", "I", "T"));
  // Already in canonical key order.
  const auto bytes = cbor::to_canonical_vec(r->second).value();
  EXPECT_EQ(cbor::from_canonical_slice(bytes).value(), r->second);

  // And a reader finds it again.
  const Registry registry = {*r};
  auto bindings = index_binding::read_bindings(registry);
  ASSERT_TRUE(bindings.has_value()) << bindings.error().display();
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ(bindings->front(), (IndexBinding{"text.utf8.bm25.field=caption", "caption", "kelvora.bm25", index, track}));

  for (A a : {A::Bm25, A::Bm25Plus, A::Splade}) {
    auto v = IndexBinding::to_value(a, "f", index, track);
    ASSERT_TRUE(v.has_value());
    // The tag in the value is not the segment in the key: bm25_plus in the key stands beside
    // kelvora.bm25-plus in the value. from_tag must undo tag for the three algorithms.
    EXPECT_EQ(*v->second.find("algorithm")->as_text(), a.tag());
    EXPECT_EQ(A::from_tag(a.tag()), a);
  }
  // from_tag gives nothing for this tessal tag, although read_bindings accepts a value tagged
  // tessal.bm25-plus and keeps it as written.
  EXPECT_EQ(A::from_tag("tessal.bm25"), std::nullopt);
  EXPECT_EQ(IndexBinding::to_value(A::Splade, "a.b", index, track).error().kind(),
            IndexBindingError::Kind::FieldDoesNotRoundTrip);
}

TEST(IndexBindingTest, ReadBindingsRefusals) {
  auto with = [](std::vector<V::Map::value_type> pairs) { return V::map(std::move(pairs)); };
  const V idx = V::bytes(addr("index").as_bytes()), trk = V::bytes(addr("track").as_bytes());
  // The length of 33 is right, so this gets past the length check and fails on its first byte,
  // 0x07 where 0x1e is expected.
  std::vector<uint8_t> wrong_tag(33, 7);
  const std::string k = "text.utf8.bm25.field=x";
  // The later cases turn on the key. An algorithm counts when it is a bare segment, so bm25=1 is a
  // parameter and leaves none; bm25.bm25 counts as two although both are the same. field= with
  // nothing after it is treated like a missing field.
  struct Case {
    const char* name;
    Registry registry;
    IndexBindingError error;
  };
  // Several values have more than one fault, which fixes the order of the checks. The "legacy
  // object_kind" entry has no algorithm either, but the legacy field is reported; the integer
  // algorithm comes without source_track, and the type error wins; a bad text_index is reported
  // before a missing source_track. A tag around the bytes is not looked through, so source_track
  // under tag 42 is a wrong type.
  const Case cases[] = {
      {"legacy kind",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("text_index", idx), e("source_track", trk),
                  e("kind", V::text("text-index"))})}},
       IndexBindingError::legacy_shape(k, "kind")},
      {"legacy object_kind",
       {{k, with({e("source_track", trk), e("object_kind", V::text("x"))})}},
       IndexBindingError::legacy_shape(k, "object_kind")},
      {"no algorithm",
       {{k, with({e("text_index", idx), e("source_track", trk)})}},
       IndexBindingError::missing(k, "algorithm")},
      {"algorithm as integer",
       {{k, with({e("algorithm", V::integer(1)), e("text_index", idx)})}},
       IndexBindingError::wrong_type(k, "algorithm", "an integer", "a text string")},
      {"no text_index",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("source_track", trk)})}},
       IndexBindingError::missing(k, "text_index")},
      {"text_index as text",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("text_index", V::text("i"))})}},
       IndexBindingError::wrong_type(k, "text_index", "a text string", "a byte string")},
      {"text_index of 32 bytes",
       {{k,
         with({e("algorithm", V::text("kelvora.bm25")), e("text_index", V::bytes(std::vector<uint8_t>(32, 0x1e)))})}},
       IndexBindingError::bad_hash(k, "text_index", "expected 33 bytes, got 32")},
      {"text_index with another tag",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("text_index", V::bytes(wrong_tag))})}},
       IndexBindingError::bad_hash(k, "text_index",
                                   "unknown multihash algorithm tag: 0x07 (Kelvora v0 expects 0x1e for BLAKE3-256)")},
      {"source_track missing",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("text_index", idx)})}},
       IndexBindingError::missing(k, "source_track")},
      {"source_track as tag",
       {{k, with({e("algorithm", V::text("kelvora.bm25")), e("text_index", idx), e("source_track", V::tag(42, trk))})}},
       IndexBindingError::wrong_type(k, "source_track", "a tagged value", "a byte string")},
      {"unparseable key",
       {{"Text.Utf8", binding_value("kelvora.bm25")}},
       IndexBindingError::unparseable_key("Text.Utf8", ModalityTag::parse("Text.Utf8").error().display())},
      {"no algorithm segment",
       {{"text.utf8.field=x", binding_value("kelvora.bm25")}},
       IndexBindingError::no_algorithm_in_key("text.utf8.field=x", "bm25, bm25_plus, splade")},
      {"algorithm as a parameter",
       {{"text.utf8.bm25=1.field=x", binding_value("kelvora.bm25")}},
       IndexBindingError::no_algorithm_in_key("text.utf8.bm25=1.field=x", "bm25, bm25_plus, splade")},
      {"algorithm twice",
       {{"text.utf8.bm25.bm25.field=x", binding_value("kelvora.bm25")}},
       IndexBindingError::multiple_algorithms_in_key("text.utf8.bm25.bm25.field=x", "2: kelvora.bm25, kelvora.bm25")},
      {"two algorithms",
       {{"text.utf8.bm25.splade.field=x", binding_value("kelvora.bm25")}},
       IndexBindingError::multiple_algorithms_in_key("text.utf8.bm25.splade.field=x",
                                                     "2: kelvora.bm25, kelvora.splade-cosine")},
      {"key and value disagree",
       {{k, binding_value("kelvora.bm25-plus")}},
       IndexBindingError::algorithm_mismatch(k, "kelvora.bm25", "kelvora.bm25-plus")},
      {"no field parameter",
       {{"text.utf8.bm25", binding_value("kelvora.bm25")}},
       IndexBindingError::no_field_param("text.utf8.bm25")},
      {"empty field",
       {{"text.utf8.bm25.field=", binding_value("kelvora.bm25")}},
       IndexBindingError::no_field_param("text.utf8.bm25.field=")},
      {"one key, two values",
       {{k, binding_value("kelvora.bm25")}, {"other", V::integer(1)}, {k, binding_value("kelvora.bm25", "other")}},
       IndexBindingError::ambiguous(k, 2)},
      // Every entry of the key counts, including a first one that is no binding.
      {"a non-binding value under a binding key",
       {{k, V::text("note")}, {k, binding_value("kelvora.bm25")}},
       IndexBindingError::ambiguous(k, 2)},
  };
  // The last two cases count different values under one key, wherever the entries stand: an
  // unrelated entry in between does not matter, and a text note counts as one of the two.
  for (const auto& c : cases) {
    auto r = index_binding::read_bindings(c.registry);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
}

TEST(IndexBindingTest, ReadAndResolve) {
  // Seven entries give four bindings. kelvora.schema and not.a.binding are passed over without an
  // error, and the identical repeat of field=x folds into the first. The y key has a further
  // segment and parameter, which do not disturb its field. The values tagged tessal.bm25-plus and
  // plain bm25 agree with their keys even without the kelvora prefix.
  const Registry registry = {
      {"kelvora.schema", V::map({e("fields", V::array({}))})},
      {"text.utf8.bm25.field=x", binding_value("kelvora.bm25", "i1")},
      {"not.a.binding", V::map({e("algorithm", V::text("kelvora.bm25"))})},
      {"text.utf8.bm25_plus.field=x", binding_value("tessal.bm25-plus", "i2")},
      {"text.utf8.bm25.field=x", binding_value("kelvora.bm25", "i1")},  // identical repeat
      {"text.utf8.splade.field=y.extra.opt=1", binding_value("kelvora.splade-cosine", "i3")},
      {"text.utf8.bm25.field=z", binding_value("bm25", "i4")},
  };
  auto all = index_binding::read_bindings(registry);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  // Flattened into three lists so that order is checked too: bindings come in the order in which
  // their keys first occur, not sorted.
  std::vector<std::string> keys, fields, algorithms;
  for (const auto& b : *all) {
    keys.push_back(b.key);
    fields.push_back(b.field);
    algorithms.push_back(b.algorithm);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"text.utf8.bm25.field=x", "text.utf8.bm25_plus.field=x",
                                            "text.utf8.splade.field=y.extra.opt=1", "text.utf8.bm25.field=z"}));
  EXPECT_EQ(fields, (std::vector<std::string>{"x", "x", "y", "z"}));
  EXPECT_EQ(algorithms,
            (std::vector<std::string>{"kelvora.bm25", "tessal.bm25-plus", "kelvora.splade-cosine", "bm25"}));

  struct Case {
    std::string field;
    TextIndexFamily family;
    Result<std::optional<std::string>, IndexBindingError> expected;  // the key found
  };
  // BM25 and BM25+ share the lexical family, so x has two candidates and is refused instead of one
  // being preferred. No match is a normal result, an empty optional, as for x under Splade. Field
  // names are case-sensitive, so X does not find x.
  const Case cases[] = {
      {"x", TextIndexFamily::Lexical,
       std::unexpected(IndexBindingError::ambiguous_for_field("x", "lexical (BM25 / BM25+)", 2,
                                                              "text.utf8.bm25.field=x, text.utf8.bm25_plus.field=x"))},
      {"x", TextIndexFamily::Splade, std::optional<std::string>()},
      {"y", TextIndexFamily::Splade, std::optional<std::string>("text.utf8.splade.field=y.extra.opt=1")},
      {"y", TextIndexFamily::Lexical, std::optional<std::string>()},
      {"z", TextIndexFamily::Lexical, std::optional<std::string>("text.utf8.bm25.field=z")},
      {"X", TextIndexFamily::Lexical, std::optional<std::string>()},
  };
  for (const auto& c : cases) {
    auto r = index_binding::resolve_text_binding(registry, c.field, c.family);
    if (!c.expected) {
      ASSERT_FALSE(r.has_value()) << c.field;
      EXPECT_EQ(r.error(), c.expected.error()) << c.field;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.field << ": " << r.error().display();
    EXPECT_EQ(r->has_value(), c.expected->has_value()) << c.field;
    if (r->has_value()) {
      EXPECT_EQ((*r)->key, **c.expected);
    }
  }

  // The legacy namespace is kept and counts in its family.
  const Registry legacy = {{"text.utf8.bm25_plus.field=t", binding_value("tessal.bm25-plus")}};
  auto found = index_binding::resolve_text_binding(legacy, "t", TextIndexFamily::Lexical);
  // Two layers to test before the dereference below: the read succeeded, and it found a binding.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->algorithm, "tessal.bm25-plus");

  // An empty registry is not an error: reading gives an empty list and resolving gives no binding.
  const Registry empty;
  EXPECT_TRUE(index_binding::read_bindings(empty)->empty());
  EXPECT_EQ(index_binding::resolve_text_binding(empty, "x", TextIndexFamily::Splade).value(), std::nullopt);
}

TEST(IndexBindingTest, ErrorTexts) {
  struct Case {
    IndexBindingError error;
    std::string display;
  };
  // The arguments are short fillers that the factories accept as they are, since k is no real
  // registry key and T no hash; the cases pin the wording around them. In
  // multiple_algorithms_in_key the count is part of the text passed in, while ambiguous and
  // ambiguous_for_field take it as a number.
  const Case cases[] = {
      {IndexBindingError::legacy_shape("k", "kind"),
       "registry key `k` carries `kind`, which `spec/0015` §3.7 removed. A Lineage-v1 Manifest may not carry the "
       "Legacy index-binding shape; migrate the Space rather than republishing the old entry"},
      {IndexBindingError::missing("k", "algorithm"), "registry key `k` binds a text index but has no `algorithm`"},
      {IndexBindingError::wrong_type("k", "f", "an integer", "a text string"),
       "registry key `k`: `f` is an integer, expected a text string"},
      {IndexBindingError::bad_hash("k", "f", "d"), "registry key `k`: `f` is not a Multihash (d)"},
      {IndexBindingError::unparseable_key("k", "d"), "registry key `k` is not a modality tag: d"},
      {IndexBindingError::unknown_algorithm("bm25"),
       "`bm25` is not an index algorithm this format binds; expected one of kelvora.bm25, kelvora.bm25-plus, "
       "kelvora.splade-cosine"},
      {IndexBindingError::field_does_not_round_trip("k", "a.b", "a"),
       "key `k` was built for field `a.b` but parses back as `a`; a field name that does not round-trip through a "
       "modality tag cannot be bound"},
      {IndexBindingError::no_field_param("k"),
       "registry key `k` has no `field=` parameter. `spec/0015` §3.7 requirement 2 makes an index binding per-field: "
       "without it two fields indexed with the same algorithm collide and the second silently displaces the first"},
      {IndexBindingError::ambiguous("k", 2),
       "registry key `k` occurs with 2 different values; there is no basis for choosing between them"},
      {IndexBindingError::no_algorithm_in_key("k", "e"),
       "registry key `k` carries no algorithm segment (one of e). The algorithm is what selects the decoder, and "
       "guessing it is how a SPLADE index gets scored as BM25"},
      {IndexBindingError::multiple_algorithms_in_key("k", "2: a, b"),
       "registry key `k` carries more than one algorithm segment (2: a, b)"},
      {IndexBindingError::algorithm_mismatch("k", "a", "b"),
       "registry key `k` declares algorithm `a` but its entry says `b`. One of the two is wrong and there is no "
       "basis for choosing; a reader that trusted either would decode the index with the wrong scorer"},
      {IndexBindingError::ambiguous_for_field("x", "SPLADE", 3, "k1, k2, k3"),
       "field `x` has 3 SPLADE index bindings (k1, k2, k3); which one a query should read is not recorded, so it "
       "cannot be answered"},
      {IndexBindingError::source_track_not_in_manifest("k", "x", "T"),
       "the index bound at `k` names source Track T, but field `x` has no active Track in this Manifest. "
       "`spec/0015` §3.7 requirement 5: a reader that finds `source_track` absent from the Manifest MUST raise an "
       "error rather than serve results from a stale index"},
      {IndexBindingError::source_track_stale("k", "x", "T", "U"),
       "the index bound at `k` was built from Track T, but field `x` is now at U. The index is stale; rebuild it "
       "rather than querying it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);

  EXPECT_EQ(IndexBindingError::source_track_stale("k", "x", "T", "U").debug(),
            "SourceTrackStale { key: \"k\", field: \"x\", source_track: \"T\", actual: \"U\" }");
  EXPECT_EQ(IndexBindingError::ambiguous_for_field("x", "SPLADE", 3, "k1").debug(),
            "AmbiguousForField { field: \"x\", kind: \"SPLADE\", count: 3, keys: \"k1\" }");
  // distinct counts different values, not entries, which is why identical repeats of an entry do
  // not lead to this error.
  EXPECT_EQ(IndexBindingError::ambiguous("k", 2).debug(), "Ambiguous { key: \"k\", distinct: 2 }");
  EXPECT_EQ(IndexBindingError::no_field_param("k").debug(), "NoFieldParam { key: \"k\" }");
}

}  // namespace index_binding_test
}  // namespace kelvora
