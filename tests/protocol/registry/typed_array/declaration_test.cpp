/*
 * Tests how a typed-array declaration moves between its CBOR map, its in-memory form, its modality
 * tag and a registry entry, for the dense, ragged and sparse CSR families. Map builders supply
 * valid inputs, and most tests walk a local table of cases that bend one of them and compare the
 * exact error text. The helpers that build declarations directly skip the map decoder, so they can
 * hold shapes the decoder would refuse. When an input has two faults, the expected text also pins
 * which check runs first. The tests share just these builders and keep no state between them.
 */
#include "protocol/registry/typed_array/declaration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/embedding_identity_fixture.h"

namespace kelvora {
namespace declaration_test {

using namespace kelvora::identity_fixture;

// Squaring this gives 2^64, one more than the largest u64, so two such extents overflow even with
// one-byte items. Replacing one of them by its half gives 2^63, which still fits.
constexpr uint64_t k2to32 = uint64_t{1} << 32;

// The element type is __int128 because the cases need both -1 and 2^64-1 as extents, and no 64-bit
// type holds both. An empty list gives an empty CBOR array, which is the shape of a scalar.
CborValue dims(std::vector<__int128> values) {
  CborValue::Array out;
  for (auto v : values) out.push_back(U(v));
  return CborValue::array(std::move(out));
}

// A valid dense declaration that the other builders and most cases start from. The four free texts
// differ from one another, so a decoder or encoder that swapped two of them would show up in the
// debug text and in the bytes.
CborValue dense_map() {
  return M({
      {"family", T("dense-array")},
      {"version", U(1)},
      {"dtype", T("f32")},
      {"shape", dims({2, 3})},
      {"endianness", T("little")},
      {"layout", T("c")},
      {"codec", T("raw")},
      {"codec_version", U(1)},
      {"semantic_type", T("image")},
      {"units", T("m")},
      {"frame", T("camera")},
      {"axis_order", T("hw")},
  });
}

// Derives a valid structured map from the dense one. Sparse keeps `shape` and gains `index_dtype`,
// while ragged trades `shape` for `inner_shape`. The fields that are not touched, such as version
// 1 and layout "c", are valid for the structured families too, so a change to the dense map
// reaches these as well.
CborValue structured_map(bool sparse) {
  CborValue m = dense_map();
  at(m, "family") = T(sparse ? "sparse-csr" : "ragged-array");
  at(m, "codec") = T(sparse ? "raw" : "offsets-values");
  if (sparse) {
    add(m, "index_dtype", T("u64"));
  } else {
    erase(m, "shape");
    add(m, "inner_shape", dims({3}));
  }
  return m;
}

// For maps that are expected to decode. Refusals go through from_value directly so that the error
// can be inspected.
TypedArrayDeclaration decode(const CborValue& v) { return TypedArrayDeclaration::from_value(v).value(); }

// Sets just dtype and shape and leaves the rest at the descriptor's defaults. Nothing is checked
// here: an overflowing shape is accepted and reported later, when the declaration is encoded.
TypedArrayDeclaration dense(std::vector<uint64_t> shape, Dtype dtype = Dtype::F32) {
  DenseArrayDescriptor d;
  d.dtype = dtype;
  d.shape = std::move(shape);
  return d;
}

// The shape given is that of one row item; the varying row length is not part of it. An empty list
// therefore means rows of scalars.
TypedArrayDeclaration ragged(std::vector<uint64_t> inner, Dtype dtype = Dtype::F32) {
  return TypedArrayDeclaration::Ragged{std::move(inner), ArraySemantics{dtype, ByteOrder::Little, "", "", "", ""}};
}

// Default semantics mean f32, little endian and four empty texts, as the tag and debug tests below
// spell out.
TypedArrayDeclaration sparse(uint64_t rows, uint64_t cols) {
  return TypedArrayDeclaration::SparseCsr{{rows, cols}, ArraySemantics{}};
}

// ---------------------------------------------------------------------------
// Map form

TEST(TypedArrayDeclaration, RoundTripsEveryFamily) {
  CborValue scalar = dense_map();
  at(scalar, "shape") = dims({});
  CborValue big_sparse = structured_map(true);
  // Rows times columns is far beyond u64 here, yet the declaration must be accepted, because the
  // byte length check does not apply to the sparse family.
  at(big_sparse, "shape") = dims({~uint64_t{0}, ~uint64_t{0} - 1});
  CborValue scalar_rows = structured_map(false);
  at(scalar_rows, "inner_shape") = dims({});
  for (const CborValue& input :
       {dense_map(), scalar, structured_map(false), scalar_rows, structured_map(true), big_sparse}) {
    auto decl = TypedArrayDeclaration::from_value(input);
    ASSERT_TRUE(decl) << decl.error().display();
    const auto back = decl->to_value();
    ASSERT_TRUE(back);
    // Both sides are compared as canonical CBOR, so the order in which the builders list the keys
    // has no influence. What counts is that no field is lost, added or altered on the way through
    // the decoder and encoder.
    EXPECT_EQ(cbor::to_canonical_vec(*back).value(), cbor::to_canonical_vec(input).value());
    // The identity is the hash of the canonical map. Any change to the encoded bytes therefore
    // changes identities, and with them the modality tags that end in one.
    EXPECT_EQ(decl->item_identity().value(), Multihash::hash_bytes(cbor::to_canonical_vec(input).value()));
    // A dense declaration can be addressed through its descriptor as well, and both routes must
    // name the same hash.
    if (decl->dense() != nullptr) {
      EXPECT_EQ(decl->dense()->address().value(), decl->item_identity().value());
    }
  }

  const auto d = decode(dense_map());
  ASSERT_NE(d.dense(), nullptr);
  EXPECT_EQ(d.dense()->shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(d.dense()->units, "m");
  // The product over an empty shape is 1, so a scalar f32 takes 1 x 4 = 4 bytes, not 0.
  EXPECT_EQ(decode(scalar).dense()->byte_length().value(), 4u);
  EXPECT_EQ(decode(big_sparse).sparse_csr()->shape[0], ~uint64_t{0});
}

TEST(TypedArrayDeclaration, RefusalTexts) {
  using Edit = std::function<void(CborValue&)>;
  // The base is a function rather than a map so that each case edits a fresh copy and cannot see
  // the changes of an earlier one.
  struct Case {
    std::string name;
    std::function<CborValue()> base;
    Edit edit;
    std::string text;
  };
  const auto D = [] { return dense_map(); };
  const auto R = [] { return structured_map(false); };
  const auto S = [] { return structured_map(true); };
  // The structured families answer a wrong version, layout, codec or codec_version with this one
  // text, whereas the dense family names the offending field. A version that is not an integer
  // still gets the wrong-type text.
  const std::string rule = "invalid typed-array declaration value for `structured family version/layout/codec`";
  const Case cases[] = {
      {"not a map", D, [](CborValue& m) { m = CborValue::array({}); }, "typed-array declaration must be a map"},
      {"non-text key", D, [](CborValue& m) { m.as_map()->emplace_back(U(1), U(1)); },
       "typed-array declaration keys must be text"},
      {"repeated key", D, [](CborValue& m) { add(m, "units", T("m")); },
       "duplicate typed-array declaration field `units`"},
      {"no family", D, [](CborValue& m) { erase(m, "family"); }, "missing typed-array declaration field `family`"},
      {"family not text", D, [](CborValue& m) { at(m, "family") = U(1); },
       "typed-array declaration field `family` has the wrong type"},
      {"unknown family", D, [](CborValue& m) { at(m, "family") = T("dense"); },
       "invalid typed-array declaration value for `family`"},
      // Dense.
      {"first unknown key in key order", D,
       [](CborValue& m) {
         // The keys are added with "zz" first, but the empty key is the one reported. The choice
         // follows key order and not the order of insertion, which keeps the message stable for
         // equal maps.
         add(m, "zz", U(1));
         add(m, "", U(1));
       },
       "unknown typed-array declaration field ``"},
      {"dense index_dtype", D, [](CborValue& m) { add(m, "index_dtype", T("u64")); },
       "unknown typed-array declaration field `index_dtype`"},
      {"unknown key before a bad version", D,
       [](CborValue& m) {
         // Both faults are present and the unknown key wins, so the key set is checked before
         // field values are judged.
         at(m, "version") = U(2);
         add(m, "inner_shape", dims({}));
       },
       "unknown typed-array declaration field `inner_shape`"},
      {"version 2", D, [](CborValue& m) { at(m, "version") = U(2); },
       "invalid typed-array declaration value for `version`"},
      {"negative version", D, [](CborValue& m) { at(m, "version") = U(-1); },
       "typed-array declaration field `version` has the wrong type"},
      {"version before dtype", D,
       [](CborValue& m) {
         // A missing version is reported ahead of the unsupported dtype, which fixes the order of
         // these two checks.
         erase(m, "version");
         at(m, "dtype") = T("f16");
       },
       "missing typed-array declaration field `version`"},
      {"capital dtype", D, [](CborValue& m) { at(m, "dtype") = T("F32"); }, "unsupported typed-array dtype `F32`"},
      {"empty dtype", D, [](CborValue& m) { at(m, "dtype") = T(""); }, "unsupported typed-array dtype ``"},
      {"negative extent", D,
       [](CborValue& m) {
         // A negative extent counts as a wrong type and not as an invalid value, the same as a
         // negative version.
         at(m, "shape") = dims({2, -1});
       },
       "typed-array declaration field `shape` has the wrong type"},
      {"shape not an array", D, [](CborValue& m) { at(m, "shape") = U(6); },
       "typed-array declaration field `shape` has the wrong type"},
      {"capital endianness", D, [](CborValue& m) { at(m, "endianness") = T("Little"); },
       "invalid typed-array declaration value for `endianness`"},
      {"capital layout", D, [](CborValue& m) { at(m, "layout") = T("C"); },
       "invalid typed-array declaration value for `layout`"},
      {"codec", D, [](CborValue& m) { at(m, "codec") = T("offsets-values"); },
       "invalid typed-array declaration value for `codec`"},
      {"codec_version", D, [](CborValue& m) { at(m, "codec_version") = U(0); },
       "invalid typed-array declaration value for `codec_version`"},
      {"free text missing", D, [](CborValue& m) { erase(m, "axis_order"); },
       "missing typed-array declaration field `axis_order`"},
      {"free text not text", D, [](CborValue& m) { at(m, "frame") = CborValue::null(); },
       "typed-array declaration field `frame` has the wrong type"},
      {"dense overflow", D,
       [](CborValue& m) {
         // 2^32 x 2^32 x 8 bytes does not fit in u64, so decoding itself refuses the map and no
         // later step has to meet it.
         at(m, "dtype") = T("u64");
         at(m, "shape") = dims({k2to32, k2to32});
       },
       "typed-array shape byte length overflows u64"},
      // Ragged and sparse.
      {"ragged shape", R, [](CborValue& m) { add(m, "shape", dims({1})); },
       "unknown typed-array declaration field `shape`"},
      {"ragged index_dtype", R, [](CborValue& m) { add(m, "index_dtype", T("u64")); },
       "unknown typed-array declaration field `index_dtype`"},
      {"sparse inner_shape", S, [](CborValue& m) { add(m, "inner_shape", dims({})); },
       "unknown typed-array declaration field `inner_shape`"},
      {"ragged version 2", R, [](CborValue& m) { at(m, "version") = U(2); }, rule},
      {"ragged layout f", R, [](CborValue& m) { at(m, "layout") = T("f"); }, rule},
      {"ragged raw codec", R, [](CborValue& m) { at(m, "codec") = T("raw"); }, rule},
      {"sparse npy codec", S, [](CborValue& m) { at(m, "codec") = T("npy"); }, rule},
      {"ragged version not an integer", R, [](CborValue& m) { at(m, "version") = T("1"); },
       "typed-array declaration field `version` has the wrong type"},
      {"codec rule before index_dtype", S,
       [](CborValue& m) {
         // Both values are wrong; the shared codec rule is checked first, so its text appears
         // instead of the one for `index_dtype`.
         at(m, "codec_version") = U(2);
         at(m, "index_dtype") = T("u32");
       },
       rule},
      {"index_dtype u32", S, [](CborValue& m) { at(m, "index_dtype") = T("u32"); },
       "invalid typed-array declaration value for `index_dtype`"},
      {"index_dtype missing", S, [](CborValue& m) { erase(m, "index_dtype"); },
       "missing typed-array declaration field `index_dtype`"},
      {"sparse shape of three", S,
       [](CborValue& m) {
         // A sparse shape is exactly rows and columns. Three extents are well-typed integers, so
         // this is an invalid value and not a wrong type.
         at(m, "shape") = dims({2, 3, 4});
       },
       "invalid typed-array declaration value for `shape`"},
      {"shape type before shape length", S,
       [](CborValue& m) {
         // The dtype fault is reported although the shape also has three extents, so the length of
         // the shape is judged after the dtype has been parsed.
         at(m, "shape") = dims({2, 3, 4});
         at(m, "dtype") = T("c64");
       },
       "unsupported typed-array dtype `c64`"},
      {"ragged inner shape type", R, [](CborValue& m) { at(m, "inner_shape") = T("3"); },
       "typed-array declaration field `inner_shape` has the wrong type"},
      {"ragged overflow", R,
       [](CborValue& m) {
         // 2^32 x 2^31 is 2^63 and fits; the two bytes of u16 bring it to 2^64, one past the
         // limit. The case fails if the item size is left out of the overflow check.
         at(m, "dtype") = T("u16");
         at(m, "inner_shape") = dims({k2to32, k2to32 / 2});
       },
       "typed-array shape byte length overflows u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CborValue m = c.base();
    c.edit(m);
    auto r = TypedArrayDeclaration::from_value(m);
    // An ASSERT leaves the whole test, so cases after an input that is wrongly accepted do not
    // run. It has to come first, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(TypedArrayDeclaration, EncoderChecksOverflowOfDenseAndRaggedOnly) {
  // These declarations were built without the decoder, so the encoder must repeat the overflow
  // check. The one-byte dtype shows that the extents alone are enough to overflow.
  EXPECT_EQ(dense({k2to32, k2to32}, Dtype::U8).to_value().error().kind(), TypedArrayError::Kind::ShapeOverflow);
  EXPECT_EQ(ragged({k2to32, k2to32}).to_value().error().kind(), TypedArrayError::Kind::ShapeOverflow);
  // Two maximal extents encode without error. In CSR form the storage depends on the stored
  // entries, not on rows times columns.
  EXPECT_TRUE(sparse(~uint64_t{0}, ~uint64_t{0}).to_value());
  // Both sides of the limit for the same shape: 2^63 bytes with one-byte items fits, while
  // two-byte items need 2^64 and must be refused.
  EXPECT_EQ(typed_array::byte_length(std::vector<uint64_t>{k2to32, k2to32 / 2}, Dtype::U8).value(),
            k2to32 * (k2to32 / 2));
  EXPECT_EQ(typed_array::byte_length(std::vector<uint64_t>{k2to32, k2to32 / 2}, Dtype::U16).error().kind(),
            TypedArrayError::Kind::ShapeOverflow);
  // A zero extent makes the length 0 even next to 2^64-1 with eight-byte items. Multiplying the
  // non-zero extents on their own would report an overflow for this empty array.
  EXPECT_EQ(typed_array::byte_length(std::vector<uint64_t>{0, ~uint64_t{0}}, Dtype::U64).value(), 0u);
}

TEST(TypedArrayDeclaration, ParsersOfTheWireWords) {
  for (std::string_view name : {"f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"}) {
    const auto d = Dtype::parse(name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name(), name);
    // The digits after the first letter are the width in bits: "f32" gives 32, which must equal 4
    // bytes x 8.
    EXPECT_EQ(d->item_size() * 8, std::stoull(std::string(name.substr(1))));
  }
  EXPECT_EQ(Dtype::parse("u128").error().display(), "unsupported typed-array dtype `u128`");
  EXPECT_EQ(ByteOrder::parse("big").value(), ByteOrder::Big);
  EXPECT_EQ(ByteOrder::parse("BIG").error().display(), "invalid typed-array declaration value for `endianness`");
  EXPECT_EQ(ArrayCodec::parse("npy").value(), ArrayCodec::Npy);
  EXPECT_EQ(ArrayCodec::parse("NPY").error().display(), "invalid typed-array declaration value for `codec`");
}

// ---------------------------------------------------------------------------
// Modality tags

TEST(TypedArrayDeclaration, ProjectsToModalityTags) {
  struct Case {
    std::string name;
    TypedArrayDeclaration decl;
    TrackKind track_kind;
    ObjectKind object_kind;
    std::string prefix;
  };
  // The shape word has its own forms: "0d" for an empty dense shape, "r" for ragged rows of
  // scalars and "rx2x4" for rows of 2x4 items. Sparse uses rows and columns like a dense matrix,
  // so the item identity is what tells the two apart.
  const Case cases[] = {
      {"dense event", dense({3, 4}), TrackKind::Event, ObjectKind::Unbucketed,
       "array.f32.kind=event.storage=unbucketed.shape=3x4.item="},
      {"dense 0-d constant", dense({}, Dtype::I16), TrackKind::Constant, ObjectKind::Constant,
       "array.i16.kind=constant.storage=constant.shape=0d.item="},
      {"ragged scalars", ragged({}, Dtype::U8), TrackKind::Continuous, ObjectKind::TimeBucketedBatch,
       "array.u8.kind=continuous.storage=time_batch.shape=r.item="},
      {"ragged 2x4", ragged({2, 4}), TrackKind::Event, ObjectKind::Unbucketed,
       "array.f32.kind=event.storage=unbucketed.shape=rx2x4.item="},
      {"sparse", sparse(5, 7), TrackKind::Event, ObjectKind::Unbucketed,
       "array.f32.kind=event.storage=unbucketed.shape=5x7.item="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tag = c.decl.modality_tag(c.track_kind, c.object_kind);
    ASSERT_TRUE(tag) << tag.error().display();
    // The prefix is readable text taken from the declaration and the pair of kinds; the base32
    // identity at the end ties the tag to the full declaration, including fields the prefix does
    // not show.
    EXPECT_EQ(tag->text(), c.prefix + c.decl.item_identity().value().to_base32());
    EXPECT_EQ(tag->track_kind(), c.track_kind);
    EXPECT_EQ(tag->object_kind(), c.object_kind);
    EXPECT_TRUE(c.decl.check_modality(tag->text())) << c.decl.check_modality(tag->text()).error().display();
  }

  // Only the three pairs are legal.
  for (auto [t, o] : {std::pair{TrackKind::Event, ObjectKind::TimeBucketedBatch},
                      std::pair{TrackKind::Continuous, ObjectKind::Unbucketed},
                      std::pair{TrackKind::Constant, ObjectKind::Fragment}}) {
    EXPECT_EQ(dense({3}).modality_tag(t, o).error().display(), "illegal typed-array track/storage combination");
  }
  // The pair is checked before the declaration is encoded.
  EXPECT_EQ(dense({k2to32, k2to32}).modality_tag(TrackKind::Event, ObjectKind::Fragment).error().kind(),
            TypedArrayError::Kind::InvalidKindStorage);
  // The same shape with a legal pair gets as far as encoding, which the item identity needs, and
  // fails there on the overflow.
  EXPECT_EQ(dense({k2to32, k2to32}).modality_tag(TrackKind::Event, ObjectKind::Unbucketed).error().kind(),
            TypedArrayError::Kind::ShapeOverflow);
  // A shape word that pushes the tag past 256 bytes.
  EXPECT_EQ(
      dense(std::vector<uint64_t>(110, 1)).modality_tag(TrackKind::Event, ObjectKind::Unbucketed).error().display(),
      "invalid typed-array modality");

  // Declarations that differ only in a free text are different modalities.
  DenseArrayDescriptor meters = *dense({3}).dense();
  // The descriptor was copied out of a temporary declaration, so it can be edited freely. Units do
  // not appear in the readable part of the tag, so the two tags can differ just in the item
  // identity.
  meters.units = "m";
  DenseArrayDescriptor feet = meters;
  feet.units = "ft";
  EXPECT_NE(TypedArrayDeclaration(meters).modality_tag(TrackKind::Event, ObjectKind::Unbucketed)->text(),
            TypedArrayDeclaration(feet).modality_tag(TrackKind::Event, ObjectKind::Unbucketed)->text());
  EXPECT_EQ(typed_array::shape_text(std::vector<uint64_t>{3, 224, 224}), "3x224x224");
}

TEST(TypedArrayDeclaration, ChecksAModalityAgainstItself) {
  const TypedArrayDeclaration decl = dense({3, 4});
  const std::string item = decl.item_identity().value().to_base32();
  // A well-formed identity that belongs to another declaration. It gets past base32 parsing and so
  // reaches the final comparison, unlike the "abc" case.
  const std::string other_item = dense({3, 4}, Dtype::F64).item_identity().value().to_base32();
  const std::string ok = "array.f32.kind=event.storage=unbucketed.shape=3x4.item=" + item;
  // The unmodified tag must pass first; otherwise the refusals below could stem from a mistake in
  // the shared text.
  ASSERT_TRUE(decl.check_modality(ok));

  struct Case {
    std::string modality;
    std::string text;
  };
  // The cases go from the tag's syntax to its meaning. A wrong dtype or shape is refused even
  // though the item identity is right, so the readable part is checked in its own right. A base32
  // identity has 53 characters, so "abc" is reported with length 3. An unknown kind word gets the
  // same answer as an illegal pair of known ones.
  const Case cases[] = {
      {"array..f32", "invalid typed-array modality"},
      {"scalar.f32.kind=event.storage=unbucketed.shape=3x4.item=" + item, "invalid typed-array modality"},
      {"array.f32.storage=unbucketed.kind=event.shape=3x4.item=" + item,
       "typed-array modality must contain kind, storage, shape, item exactly once in order"},
      {ok + ".extra", "typed-array modality must contain kind, storage, shape, item exactly once in order"},
      {"array.f32.kind=event.storage=unbucketed.shape=3x4",
       "typed-array modality must contain kind, storage, shape, item exactly once in order"},
      {"array.f64.kind=event.storage=unbucketed.shape=3x4.item=" + item,
       "typed-array modality projection disagrees with its declaration"},
      {"array.f32.kind=event.storage=unbucketed.shape=4x3.item=" + item,
       "typed-array modality projection disagrees with its declaration"},
      {"array.f32.kind=event.storage=unbucketed.shape=3x4.item=abc",
       "typed-array item identity: " + MultihashError::wrong_base32_length(53, 3).display()},
      {"array.f32.kind=event.storage=unbucketed.shape=3x4.item=" + other_item,
       "typed-array modality item identity does not name its declaration"},
      {"array.f32.kind=event.storage=time_batch.shape=3x4.item=" + item,
       "illegal typed-array track/storage combination"},
      {"array.f32.kind=sometimes.storage=unbucketed.shape=3x4.item=" + item,
       "illegal typed-array track/storage combination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modality);
    auto r = decl.check_modality(c.modality);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// ---------------------------------------------------------------------------
// Registry resolution

TEST(TypedArrayDeclaration, ResolvesFromTheRegistry) {
  // The item part "x" is no valid identity, and the lookup still succeeds. Resolution matches the
  // key as given; comparing a tag with its declaration is the job of check_modality.
  const std::string key = "array.f32.kind=event.storage=unbucketed.shape=2x3.item=x";
  const CborValue entry = M({{"item_type", dense_map()}});
  struct Case {
    std::string name;
    RegistryEntries registry;
    std::string text;  // empty: resolves
  };
  // Repeats of a key are tolerated while their values are equal, and two different values are
  // refused with their count. Entries under other keys may have any form, as the integer under
  // "other" shows. A bad `item_type` passes on the decoder's own error text without naming the
  // key.
  const Case cases[] = {
      {"one entry", {{key, entry}}, ""},
      {"identical repeats", {{key, entry}, {"other", U(1)}, {key, entry}}, ""},
      {"other keys beside item_type", {{key, M({{"note", T("x")}, {"item_type", dense_map()}})}}, ""},
      {"absent", {{"other", entry}}, "typed-array modality `" + key + "` has no registry entry"},
      {"differing repeats",
       {{key, entry}, {key, M({{"item_type", structured_map(true)}})}},
       "typed-array modality `" + key + "` has 2 differing registry entries"},
      {"not a map", {{key, T("x")}}, "typed-array registry entry for `" + key + "` is not a map"},
      {"no item_type",
       {{key, M({{"kind", T("event")}})}},
       "typed-array registry entry for `" + key + "` is missing `item_type`"},
      {"item_type twice",
       {{key, M({{"item_type", dense_map()}, {"item_type", dense_map()}})}},
       "typed-array registry entry for `" + key + "` repeats `item_type`"},
      {"bad declaration", {{key, M({{"item_type", U(1)}})}}, "typed-array declaration must be a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedRegistry resolved = ResolvedRegistry::build(c.registry);
    // The raw entries and the prebuilt registry go through the same expectations, so both
    // overloads must agree on results and on error texts.
    for (const auto& r :
         {TypedArrayDeclaration::from_registry(c.registry, key), TypedArrayDeclaration::from_registry(resolved, key)}) {
      if (c.text.empty()) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, decode(dense_map()));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Debug texts

TEST(TypedArrayDeclaration, DebugTexts) {
  // These strings are compared character by character, so renaming or reordering a printed field
  // breaks them. The dense form prints layout and codec; the structured forms leave them out and
  // nest the common fields under `semantics`.
  EXPECT_EQ(debug_string(decode(dense_map())),
            "Dense(DenseArrayType { dtype: F32, shape: [2, 3], endianness: Little, layout: C, codec: Raw, "
            "semantic_type: \"image\", units: \"m\", frame: \"camera\", axis_order: \"hw\" })");
  EXPECT_EQ(debug_string(sparse(2, 3)),
            "SparseCsr { shape: [2, 3], semantics: ArraySemantics { dtype: F32, endianness: Little, semantic_type: "
            "\"\", units: \"\", frame: \"\", axis_order: \"\" } }");
  EXPECT_EQ(debug_string(ragged({}, Dtype::U64)),
            "Ragged { inner_shape: [], semantics: ArraySemantics { dtype: U64, endianness: Little, semantic_type: "
            "\"\", units: \"\", frame: \"\", axis_order: \"\" } }");

  // The same error has two texts: debug gives the variant and its contents, display gives a
  // sentence. A change to one does not carry over to the other, so both are pinned.
  EXPECT_EQ(TypedArrayError::structured(StructuredPayloadError::OffsetOrder).debug(), "Structured(OffsetOrder)");
  EXPECT_EQ(TypedArrayError::structured(StructuredPayloadError::OffsetOrder).display(),
            "structured array: OffsetOrder");
  // An error from the CBOR layer is wrapped by the constructor, and debug shows the layer's name
  // around the inner variant. The Multihash case at the end works the same way.
  EXPECT_EQ(TypedArrayError(CanonicalCborError::float_forbidden()).debug(), "Cbor(FloatForbidden)");
  EXPECT_EQ(TypedArrayError::payload_length(24, 23).debug(), "PayloadLength { expected: 24, actual: 23 }");
  EXPECT_EQ(TypedArrayError::payload_length(24, 23).display(),
            "typed-array payload length mismatch: expected 24, got 23");
  EXPECT_EQ(TypedArrayError::registry_entry_ambiguous("m", 2).debug(),
            "RegistryEntryAmbiguous { modality: \"m\", distinct: 2 }");
  // Text payloads are printed in quotes, while a variant without a payload, as in the next line,
  // prints its bare name with no parentheses.
  EXPECT_EQ(TypedArrayError::unknown_field("x").debug(), "UnknownField(\"x\")");
  EXPECT_EQ(TypedArrayError::shape_overflow().debug(), "ShapeOverflow");
  EXPECT_EQ(TypedArrayError::codec_is_not_raw().display(), "typed-array declaration does not use the raw codec");
  EXPECT_EQ(TypedArrayError::codec_is_not_npy().display(), "typed-array declaration does not use the npy codec");
  EXPECT_EQ(TypedArrayError(MultihashError::base32_malformed()).debug(), "Multihash(Base32Malformed)");
}

}  // namespace declaration_test
}  // namespace kelvora
