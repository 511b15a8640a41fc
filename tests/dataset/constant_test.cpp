// Constants: Global Constants and Constant typed arrays, written with their
// field and Track in one publish and read back verified.
#include "dataset/constant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace constant_test {

using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

ByteView view_of(std::string_view s) { return as_bytes(s); }

// A dense little-endian f32 array of `n` elements stored constant/constant.
ArrayFieldKind dense_f32(uint64_t n, TrackKind track = TrackKind::Constant, ObjectKind object = ObjectKind::Constant) {
  // The payload for this declaration is 4 * n bytes, so 12 bytes fit n = 3 and not n = 2. The
  // other two parameters let a test declare a storage pair that the Constant writer and reader
  // must refuse.
  DenseArrayDescriptor d;
  d.shape = {n};
  return ArrayFieldKind::create(TypedArrayDeclaration(d), track, object).value();
}

std::string array_modality(const ArrayFieldKind& kind) {
  // The tag is always built for the constant/constant pair, whatever pair `kind` itself was
  // created with.
  return kind.item_type().modality_tag(TrackKind::Constant, ObjectKind::Constant).value().to_string();
}

class ConstantTest : public test::DatasetFixture {
 protected:
  // The Schema starts empty, so the fields a test later finds in this dataset come from its own
  // writes.
  void SetUp() override { create(Schema{}, kNonce); }
  // The Constant Object the field's Track names, and its store path.
  std::pair<Multihash, std::string> object_of(std::string_view field) {
    // The pin keeps this view alive while `bound` refers into it. From there the path runs from
    // the field's binding to the Track's store path, from the Track's bytes to its decoded index,
    // and from the index to the Constant Object's address.
    const std::shared_ptr<const DatasetView> bound_pin = ds->view();
    const FieldTrack& bound = bound_pin->field_tracks.at(std::string(field));
    const ModalityTag tag = ModalityTag::parse(bound.modality).value();
    const std::string track_key = ObjectKey::track(bound_pin->timeline, tag, bound.track).to_path();
    // Reading from the inner connector goes around the recording wrapper, so this lookup adds
    // nothing to the calls that tests inspect.
    const Bytes bytes = store->inner()->get(track_key, std::nullopt).value().bytes;
    const Track track = Track::decode_verified(ds->resolved_track_entry(bound.track).value(), bytes.view()).value();
    // This works for a Track whose index holds its entries directly as one Multihash, which is how
    // a Constant Track names its single Object. Neither step is checked, so call it for Constant
    // fields alone.
    const Multihash object = *track.object_index.get<TrackEntries>()->get<Multihash>();
    return {object, ObjectKey::constant_value(bound_pin->timeline, tag, object).to_path()};
  }
  // Publishes a child of the head binding `field` to a Track of `modality`
  // that this Schema does not declare, as another writer might.
  Multihash bind_behind_the_schema(std::string field, std::string modality) {
    // A second session with its own cache works on the same store, so `ds` hears nothing of the
    // publish. Its view stays on the old head until the test calls reopen(), and some tests rely
    // on that gap.
    auto opened = verbs::open(store, "main", std::make_shared<ObjectCache>()).value();
    const Multihash head = *opened.session->current_manifest();
    const VerifiedParent parent = Manifest::verify_address(opened.manifest, head).value();
    // The address is the hash of a label and no Track is stored under it here. That is enough for
    // tests about bindings, but reading this field's value could not succeed.
    const Multihash track = test::hash_of("stray track");
    // The entry covers the whole uint64 range from 0, as a constant has no anchors of its own to
    // bound it.
    TrackEntry entry = TrackEntry::create(ds->view()->timeline, std::move(field), std::move(modality), track)
                           .value()
                           .with_kind("constant", 0, std::numeric_limits<uint64_t>::max())
                           .value();
    auto builder = LineageBuilder::from_parent(parent, "test", 7).value();
    builder = lineage::layer_role(std::move(builder), std::move(entry)).value();
    // This moves the `main` Ref to the child Manifest. The Schema is left as it was, which is what
    // makes the new binding undeclared.
    verbs::publish(*opened.session, "main", std::move(builder).finish().value()).value();
    return track;
  }
};

TEST_F(ConstantTest, GlobalConstantIsPublishedWithItsFieldAndReadBackExactly) {
  const Multihash before = *ds->view()->current_manifest;
  const std::string value = "A dataset of \x00 binary \xff title";
  ASSERT_TRUE(constant::add_global_constant(*ds, "title", "title.text", view_of(value)).has_value());
  EXPECT_NE(*ds->view()->current_manifest, before);

  const Manifest m = current();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("add_constant"));
  // The pinned view owns the Schema that `field` points into, so it has to outlive the checks on
  // that pointer.
  const std::shared_ptr<const DatasetView> field_pin = ds->view();
  const SchemaField* field = field_pin->schema.field("title");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->required);
  EXPECT_EQ(field->kind, FieldKind(FieldKind::Constant{"title.text"}));
  // The Schema began empty, so the first active entry is the one this write added. Its address
  // must equal the one in the handle's memory, because readers compare the two and fail when they
  // differ.
  const TrackEntry& bound = m.tracks.as_lineage()->active.at(0);
  EXPECT_EQ(bound.field, "title");
  EXPECT_EQ(bound.kind, "constant");
  EXPECT_EQ(bound.address, field_pin->field_tracks.at("title").track);

  auto got = constant::get_constant(*ds, "title");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->as_string_view(), value);

  // A reopened handle reads the same bytes.
  reopen();
  got = constant::get_constant(*ds, "title");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->as_string_view(), value);

  // An empty value is a value.
  ASSERT_TRUE(constant::add_global_constant(*ds, "licence", "license.text", {}).has_value());
  got = constant::get_constant(*ds, "licence");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->size(), 0u);
}

TEST_F(ConstantTest, SizeLimitIsCheckedBeforeTheRefIsRead) {
  // The limit is inclusive: a payload of exactly 1048576 bytes is written and read back, and one
  // byte more is refused.
  const std::vector<uint8_t> at_limit(constant::kMaxConstantBytes, 0x5a);
  ASSERT_TRUE(constant::add_global_constant(*ds, "big", "source.bin", at_limit).has_value());
  auto got = constant::get_constant(*ds, "big");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(std::ranges::equal(got->view(), at_limit));

  const std::vector<uint8_t> over(constant::kMaxConstantBytes + 1, 0x5a);
  const Multihash before = *ds->view()->current_manifest;
  // Emptying the call log just before the write lets the later check on calls() show that the
  // refusal reached no connector operation, neither a read of the Ref nor a put.
  store->clear();
  auto refused = constant::add_global_constant(*ds, "bigger", "author.bin", over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DatasetError::config("Constant `bigger` is 1048577 bytes; `spec/0007` \u00a74 caps a Constant Object at "
                                 "1048576 bytes and requires a writer to refuse a larger one. Store the payload as a "
                                 "Fragment or out of band and keep a `source.uri` Constant pointing at it"));
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(*ds->view()->current_manifest, before);
  EXPECT_EQ(ds->view()->schema.field("bigger"), nullptr);
}

TEST_F(ConstantTest, ModalityClassChecks) {
  auto not_constant = [](std::string_view modality, std::string_view maps_to) {
    return DatasetError::schema(text::cat("modality `", modality, "` is not a Global Constant: its class maps to ",
                                          maps_to,
                                          ". The Constant classes are `title`, `author`, `license`, `source` and "
                                          "`description` (`spec/0002` \u00a75.2)"));
  };
  // The reason is taken from the parser itself, so the test fixes how the error is wrapped and
  // leaves the parser's wording free to change.
  auto parse_error = [](std::string_view modality) {
    return DatasetError::protocol(
        text::cat("modality `", modality, "`: ", ModalityTag::parse(modality).error().display()));
  };
  const std::string namespaced_reason =
      "a namespaced (reverse-DNS) modality takes its Track and Object kinds from the Manifest's TrackTypeRegistry "
      "(`spec/0002` \u00a75.4). This API resolves kinds from the tag alone, so it has nowhere to read them from";
  struct Case {
    std::string modality;
    std::optional<DatasetError> error;
  };
  // An empty `error` marks a tag that must be accepted. The two array tags fail at different
  // stages: `array.f32` has no built-in Track kind, while adding `.kind=constant` supplies the
  // Track kind and then fails for lack of a matching Object kind.
  const std::vector<Case> cases = {
      {"title.text", std::nullopt},
      {"description.markdown", std::nullopt},
      {"image.png", not_constant("image.png", "continuous")},
      {"text.plain", not_constant("text.plain", "event")},
      {"array.f32", not_constant("array.f32", "no built-in Track kind")},
      {"array.f32.kind=constant",
       DatasetError::unsupported_modality("array.f32.kind=constant",
                                          "its class declares a Constant Track but not a Constant Object kind; the "
                                          "built-in kind tables disagree")},
      {"com.example.lab.notes.md", DatasetError::unsupported_modality("com.example.lab.notes.md", namespaced_reason)},
      {"", parse_error("")},
      {"title..text", parse_error("title..text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modality);
    auto got = constant::modality_class_kinds(c.modality);
    // Accepted tags stop at the class check and are not written, so the dataset stays without
    // fields for the refusals that follow.
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->text(), c.modality);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *c.error) << got.error().display();
    // The writer refuses the same way, before anything is read.
    store->clear();
    // Field `f` is never created, as each of these writes is refused, so the name cannot be the
    // cause and the modality alone is tested.
    auto written = constant::add_global_constant(*ds, "f", c.modality, view_of("v"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), *c.error);
    EXPECT_TRUE(store->calls().empty());
  }
}

TEST_F(ConstantTest, NameAndModalityAreTakenOnce) {
  ASSERT_TRUE(constant::add_global_constant(*ds, "a", "title.text", view_of("first")).has_value());
  // The same kind is used for `cal` and later for `cal2`. Equal declarations give equal modality
  // tags, and that is how two arrays collide.
  const ArrayFieldKind calibration = dense_f32(2);
  const std::vector<uint8_t> payload(8, 0);
  ASSERT_TRUE(constant::add_array_constant(*ds, "cal", calibration, payload).has_value());
  const Multihash before = *ds->view()->current_manifest;

  struct Case {
    std::string what;
    // The write is held as a callable so that it runs inside the loop, after the call log has been
    // emptied and not while the table is being built.
    std::function<Result<void, DatasetError>()> write;
    DatasetError error;
  };
  // Each case repeats one thing: `a` comes back with an unused modality, `b` is a new name with a
  // used modality, and `cal2` is a new name with the modality of `cal`. The message calls `cal` a
  // Global Constant although it is a typed array.
  const std::vector<Case> cases = {
      {"field name", [&] { return constant::add_global_constant(*ds, "a", "author.text", view_of("x")); },
       DatasetError::schema("add_constant: field `a` already exists")},
      {"modality of a Global Constant",
       [&] { return constant::add_global_constant(*ds, "b", "title.text", view_of("second")); },
       DatasetError::schema("add_constant: modality `title.text` is already the Global Constant of field `a`. A "
                            "Constant Track is addressed by (timeline, modality), so a second one under the same "
                            "modality would be unaddressable")},
      {"modality of a typed array", [&] { return constant::add_array_constant(*ds, "cal2", calibration, payload); },
       DatasetError::schema(text::cat("add_array_constant: modality `", array_modality(calibration),
                                      "` is already the Global Constant of field `cal`. A Constant Track is addressed "
                                      "by (timeline, modality), so a second one under the same modality would be "
                                      "unaddressable"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store->clear();
    auto got = c.write();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    // The conflict is found in the view the handle already holds, so no connector call is needed
    // to refuse.
    EXPECT_TRUE(store->calls().empty());
    EXPECT_EQ(*ds->view()->current_manifest, before);
  }
  // The refused write of `second` under the same modality must not have replaced the stored value.
  auto first = constant::get_constant(*ds, "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->as_string_view(), "first");
}

TEST_F(ConstantTest, BindingsTheSchemaDoesNotDeclareAreRefused) {
  const Multihash stray = bind_behind_the_schema("ghost", "title.text");
  // The handle still holds the head from before the stray publish. Without reopening, it would not
  // know of `ghost` and the checks below would meet a moved Ref instead.
  reopen();
  ASSERT_EQ(ds->view()->schema.field("ghost"), nullptr);
  const Multihash before = *ds->view()->current_manifest;
  // `author.text` is unused, so the name is the one conflict here. The next write turns this
  // round, with the unused name `t` and the taken modality `title.text`.
  auto by_field = constant::add_global_constant(*ds, "ghost", "author.text", view_of("x"));
  ASSERT_FALSE(by_field.has_value());
  EXPECT_EQ(by_field.error(), DatasetError::schema(text::cat(
                                  "add_constant: the Manifest already binds field `ghost` to Track ", stray.to_base32(),
                                  " (modality `title.text`), even though this Schema does not declare it. "
                                  "One field, one Track: a second binding would make every read of `ghost` "
                                  "ambiguous")));
  auto by_modality = constant::add_global_constant(*ds, "t", "title.text", view_of("x"));
  ASSERT_FALSE(by_modality.has_value());
  EXPECT_EQ(by_modality.error(),
            DatasetError::schema(text::cat("add_constant: the Manifest already carries a Track for modality "
                                           "`title.text` (field `ghost`, address ",
                                           stray.to_base32(),
                                           "), even though this Schema does not declare it. A Constant Track is "
                                           "addressed by (timeline, modality), so a second one would be "
                                           "unaddressable")));
  EXPECT_EQ(*ds->view()->current_manifest, before);
  EXPECT_EQ(ds->view()->schema.field("t"), nullptr);
}

TEST_F(ConstantTest, AlteredConstantObjectFailsItsAddress) {
  ASSERT_TRUE(constant::add_global_constant(*ds, "a", "author.text", view_of("Ada")).has_value());
  const auto [object, path] = object_of("a");
  // The new bytes go under the old address with no precondition, so the put overwrites. `Bob` is
  // as long as `Ada`, so a length check would not notice; the reader has to hash what it fetched
  // and compare that with the address in the Track.
  ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(std::string_view("Bob")), PutPrecondition::none()));
  auto got = constant::get_constant(*ds, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::protocol(text::cat("field `a`: Constant Object ", object.to_base32(),
                                                          " hashes to ", test::hash_of("Bob").to_base32())));

  // A missing object is reported as a connector failure, unlike altered bytes, which are a
  // protocol error. The message is searched for the part that names the object, so text around it
  // may vary.
  ASSERT_TRUE(store->inner()->delete_(path));
  got = constant::get_constant(*ds, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::Connector);
  EXPECT_NE(got.error().display().find(text::cat("GET constant object ", object.to_base32(), ": not found")),
            std::string::npos)
      << got.error().display();
}

TEST_F(ConstantTest, AlteredConstantTrackFailsItsAddress) {
  ASSERT_TRUE(constant::add_global_constant(*ds, "a", "author.text", view_of("Ada")).has_value());
  // The binding is copied, not referenced, because the view returned here is held by a temporary
  // that ends with the statement.
  const FieldTrack bound = ds->view()->field_tracks.at("a");
  const ModalityTag tag = ModalityTag::parse(bound.modality).value();
  const std::string track_key = ObjectKey::track(ds->view()->timeline, tag, bound.track).to_path();
  // These bytes are not a Track at all, yet the expected error is the address mismatch. The hash
  // is therefore checked before decoding, and unverified bytes never reach the decoder's result.
  ASSERT_TRUE(store->inner()->put(track_key, Bytes::copy_from(std::string_view("junk")), PutPrecondition::none()));
  auto got = constant::get_constant(*ds, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::protocol(
                             "decode constant track: " +
                             TrackResolutionError::address(bound.track.to_base32(), test::hash_of("junk").to_base32())
                                 .display()));

  // With the Track gone the reader fails one step earlier than for a missing Constant Object, and
  // the error carries both the Track's address and the store path that was looked up.
  ASSERT_TRUE(store->inner()->delete_(track_key));
  got = constant::get_constant(*ds, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::connector(text::cat("GET constant track ", bound.track.to_base32(), ": ",
                                                           ConnectorError::not_found(track_key).display())));
}

TEST_F(ConstantTest, TypedArrayConstants) {
  const ArrayFieldKind calibration = dense_f32(3);
  // Twelve bytes make three f32 elements. The same payload is reused below against a two-element
  // declaration to provoke a size mismatch.
  const std::vector<uint8_t> payload = {0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64};
  ASSERT_TRUE(constant::add_array_constant(*ds, "cal", calibration, payload).has_value());
  const Manifest m = current();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("add_array_constant"));
  const std::string modality = array_modality(calibration);
  EXPECT_EQ(ds->view()->field_tracks.at("cal").modality, modality);
  // Unlike a Global Constant with a built-in tag, the array's declaration is published as a
  // registry entry in the same Manifest. Exactly one entry may match the modality, and its
  // canonical CBOR must equal what the declaration encodes to.
  const RegistryMatch entry = Registry::find(m.registry, modality);
  ASSERT_TRUE(entry.is_one());
  EXPECT_EQ(cbor::to_canonical_vec(entry.value()).value(),
            cbor::to_canonical_vec(RegistryEntry::typed_array_value(calibration.item_type()).value()).value());
  auto got = constant::get_array_constant(*ds, "cal");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(std::ranges::equal(got->view(), payload));

  const Multihash before = *ds->view()->current_manifest;
  // Refusals on write, all before the Ref is read.
  const std::string mismatch = typed_array::check_payload(dense_f32(2).item_type(), payload).error().display();
  struct WriteCase {
    std::string field;
    ArrayFieldKind kind;
    DatasetError error;
  };
  // `short` has the right storage pair and the wrong size. `events` has the right size, three
  // elements in 12 bytes, so its refusal is due to the storage pair alone.
  const std::vector<WriteCase> writes = {
      {"short", dense_f32(2),
       DatasetError::schema("add_array_constant: field `short` does not match its "
                            "declaration: " +
                            mismatch)},
      {"events", dense_f32(3, TrackKind::Event, ObjectKind::Unbucketed),
       DatasetError::schema("add_array_constant: field `events` must use the constant/constant storage pair")},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.field);
    store->clear();
    auto refused = constant::add_array_constant(*ds, c.field, c.kind, payload);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_TRUE(store->calls().empty());
    EXPECT_EQ(*ds->view()->current_manifest, before);
  }

  // A payload that bypassed the writer's check is refused on read.
  const ArrayFieldKind pair = dense_f32(2);
  const std::string pair_modality = array_modality(pair);
  // add_constant is the lower-level step and does not compare the payload with the declaration, so
  // the caller passes the field kind, tag, payload and registry entry ready made. The 12 bytes are
  // stored under their true address, so hashing accepts them and the reader's own declaration
  // check has to catch the size.
  ASSERT_TRUE(
      constant::add_constant(
          *ds, {FieldKind::Array{pair}, "planted", pair_modality, ModalityTag::parse(pair_modality).value(), payload,
                RegistryItem{pair_modality, RegistryEntry::typed_array_value(pair.item_type()).value()},
                "add_array_constant"})
          .has_value());
  auto planted = constant::get_array_constant(*ds, "planted");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error(), DatasetError::protocol("get_array_constant: field `planted` contains a payload that "
                                                    "does not match its declaration: " +
                                                    mismatch));
}

TEST_F(ConstantTest, ReadersRefuseFieldsOfAnotherKind) {
  // The event array and the scalar are declared when the dataset is created, since the Constant
  // writers cannot add fields of those kinds.
  Schema schema;
  ASSERT_TRUE(
      schema.add_field({"events", false, FieldKind::Array{dense_f32(3, TrackKind::Event, ObjectKind::Unbucketed)}})
          .has_value());
  ASSERT_TRUE(schema.add_field({"score", false, FieldKind::Scalar{ScalarType::Int}}).has_value());
  // This replaces the dataset made in SetUp, and `ds` refers to the new one from here on.
  create(std::move(schema), kNonce, "kinds");
  ASSERT_NE(ds, nullptr);
  ASSERT_TRUE(constant::add_global_constant(*ds, "title", "title.text", view_of("t")).has_value());
  ASSERT_TRUE(constant::add_array_constant(*ds, "cal", dense_f32(1), std::vector<uint8_t>(4, 0)).has_value());

  struct Case {
    std::string what;
    std::function<Result<Bytes, DatasetError>()> read;
    DatasetError error;
  };
  // The readers treat a missing field differently: get_constant gives the same answer as for a
  // field of the wrong kind, while get_array_constant has a message of its own. It also tests the
  // field kind before the storage pair, so `events` gets past the first check.
  const std::vector<Case> cases = {
      {"get_constant on a typed array", [&] { return constant::get_constant(*ds, "cal"); },
       DatasetError::schema("get_constant: field `cal` is not a Global Constant")},
      {"get_constant on a missing field", [&] { return constant::get_constant(*ds, "nope"); },
       DatasetError::schema("get_constant: field `nope` is not a Global Constant")},
      {"get_array_constant on a Global Constant", [&] { return constant::get_array_constant(*ds, "title"); },
       DatasetError::schema("get_array_constant: field `title` is not a typed array")},
      {"get_array_constant on a scalar", [&] { return constant::get_array_constant(*ds, "score"); },
       DatasetError::schema("get_array_constant: field `score` is not a typed array")},
      {"get_array_constant on a missing field", [&] { return constant::get_array_constant(*ds, "nope"); },
       DatasetError::schema("get_array_constant: no field `nope` in this Schema")},
      {"get_array_constant on an event array", [&] { return constant::get_array_constant(*ds, "events"); },
       DatasetError::schema("get_array_constant: field `events` does not use the constant/constant storage pair")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }

  // The handle's memory disagreeing with its Manifest.
  const FieldTrack held = ds->view()->field_tracks.at("title");
  // The change is made in the handle's memory alone. The Manifest still names the old Track, and
  // the reader must report both addresses and not follow either one.
  test::rebind_track(*ds, "title", test::hash_of("elsewhere"));
  auto moved = constant::read_constant(*ds, "title", "title.text");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            DatasetError::protocol(text::cat("field `title`: Manifest binds it to Track ", held.track.to_base32(),
                                             ", in-memory state says ", test::hash_of("elsewhere").to_base32())));
  test::bind_field(*ds, "title", held);
  // With the binding restored, the Track agrees again. read_constant takes the declared modality
  // as an argument, so passing another one stands in for a Schema that disagrees with the Manifest
  // entry.
  auto other_modality = constant::read_constant(*ds, "title", "author.text");
  ASSERT_FALSE(other_modality.has_value());
  EXPECT_EQ(other_modality.error(),
            DatasetError::protocol("field `title`: Schema declares modality `author.text`, the Manifest entry says "
                                   "`title.text`"));
  // Passing the right modality again leaves the absent binding as the one disagreement.
  test::unbind_field(*ds, "title");
  auto unbound = constant::read_constant(*ds, "title", "title.text");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error(), DatasetError::protocol("field `title` is declared a Constant but has no Track binding; "
                                                    "the Manifest and Schema disagree"));
}

TEST_F(ConstantTest, FailedPublishLeavesTheHandleAlone) {
  const Multihash before = *ds->view()->current_manifest;
  // Another writer moves the Ref.
  bind_behind_the_schema("other", "source.text");
  auto got = constant::add_global_constant(*ds, "t", "title.text", view_of("x"));
  ASSERT_FALSE(got.has_value());
  // The Manifest address, the Schema and the Track bindings have to change together or not at all.
  // If one were updated before the publish succeeded, the handle would describe a field that no
  // published Manifest holds.
  EXPECT_EQ(*ds->view()->current_manifest, before);
  EXPECT_EQ(ds->view()->schema.field("t"), nullptr);
  EXPECT_FALSE(ds->view()->field_tracks.contains("t"));
}

}  // namespace constant_test
}  // namespace kelvora
