// Introspection entries over handle state the Python surface cannot write yet
// (legacy and non-text description entries, constants, compatible_with lists,
// arbitrary binding modalities), and the logical-concept matching rules.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "connector/fs.h"
#include "core/cbor.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/meta.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "python/classes.h"
#include "python/dataset_info.h"
#include "python/method_blocks.h"
#include "support/python_store_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace dataset_info_test {

using py_dataset_info::BoundEmbedding;
using py_dataset_info::concept_fields;
using py_dataset_info::concept_match;
using py_dataset_info::ConceptField;

constexpr std::string_view kBase = "embedding.f32.dim=4.bucketed";

// A member has nothing after the base, or .version= followed by decimal digits that may carry one
// leading plus and leading zeros and must fit 32 bits: 4294967295 is taken, 4294967296 is not.
// Anything after the digits, a space included, makes the modality a non-member instead of a member
// without a version.
TEST(ConceptMatch, VersionSuffixRules) {
  const struct {
    std::string suffix;  // appended to the base
    bool member;
    // Empty both for the bare base and for a non-member, so a caller has to read member before it
    // draws anything from a missing version.
    std::optional<uint32_t> version;
  } cases[] = {
      {"", true, std::nullopt},
      {".version=2", true, 2},
      {".version=10", true, 10},
      {".version=0", true, 0},
      {".version=+7", true, 7},
      {".version=007", true, 7},
      {".version=4294967295", true, 4294967295u},
      {".version=4294967296", false, std::nullopt},
      {".version=99999999999999999999", false, std::nullopt},
      {".version=x", false, std::nullopt},
      {".version=+", false, std::nullopt},
      {".version=-1", false, std::nullopt},
      {".version=++1", false, std::nullopt},
      {".version= 1", false, std::nullopt},
      {".version=1 ", false, std::nullopt},
      {".version=2.bucketed", false, std::nullopt},
      {".version=", false, std::nullopt},
      {".version", false, std::nullopt},
      {".Version=2", false, std::nullopt},
      {"-other", false, std::nullopt},
      {".bucket_max_bytes=1048576", false, std::nullopt},
      {"0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string modality = std::string(kBase) + c.suffix;
    const auto m = concept_match(modality, kBase);
    EXPECT_EQ(m.member, c.member) << modality;
    EXPECT_EQ(m.version, c.version) << modality;
  }
  // The base must lead the modality byte for byte.
  EXPECT_FALSE(concept_match("embedding.f32.dim=4", kBase).member);
  EXPECT_FALSE(concept_match("x" + std::string(kBase), kBase).member);
  EXPECT_TRUE(concept_match("", "").member);
  // An empty base goes through the same rule: the remainder a is neither empty nor a version
  // suffix, so an empty base does not match everything.
  EXPECT_FALSE(concept_match("a", "").member);
}

TEST(ConceptMatch, FieldsSortStablyByVersion) {
  const std::string b(kBase);
  const std::string m0 = b + ".version=0", m2 = b + ".version=2", m10 = b + ".version=10";
  const std::string mx = b + ".version=x", other = b + "-other";
  // In field-name order, as the Schema walk gives them.
  const std::vector<BoundEmbedding> bound = {
      {"a_ten", m10}, {"b_base", b}, {"c_x", mx}, {"d_two", m2}, {"e_zero", m0}, {"f_other", other}, {"g_base", b},
  };
  // A field without a version ranks as 0, so b_base, e_zero and g_base tie and keep their input
  // order, which a sort that is not stable could lose. Versions compare as numbers: as text, 10
  // would come before 2. c_x and f_other are no members and drop out.
  const std::vector<ConceptField> want = {
      {"b_base", std::nullopt}, {"e_zero", 0}, {"g_base", std::nullopt}, {"d_two", 2}, {"a_ten", 10},
  };
  EXPECT_EQ(concept_fields(bound, kBase), want);
  EXPECT_TRUE(concept_fields(bound, "embedding").empty());
  EXPECT_TRUE(concept_fields({}, kBase).empty());
}

// --- Python objects over handles written from the core --------------------------

class Introspection : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the script below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\ns.add_scalar_int('n')\ns.add_embedding('a', 4)\ns.add_embedding('b', 4)\n"
                  "s.add_embedding('c', 4)\ns.add_embedding('d', 4)\ns.add_embedding('e', 4)\n"
                  "d = Dataset.create('main', s, backend)\n"),
              "");
  }

  // The builtin receives globals_ as its namespace, so the code sees the names that run() has
  // bound. When it raises, the result is a null PyRef and the Python error is still pending; the
  // caller has to clear it.
  PyRef call_builtin(const char* fn, const std::string& code) {
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef f = PyRef::steal(PyObject_GetAttrString(builtins.get(), fn));
    return PyRef::steal(PyObject_CallFunction(f.get(), "sO", code.c_str(), globals_.get()));
  }
  // repr() of the expression's value; "<error>" when it raised.
  std::string repr(const std::string& expr) {
    PyRef r = call_builtin("eval", expr);
    if (!r) {
      // Prints the error and also clears it; left pending, it would disturb the next call into the
      // interpreter.
      PyErr_Print();
      return "<error>";
    }
    PyRef s = PyRef::steal(PyObject_Repr(r.get()));
    return PyUnicode_AsUTF8AndSize(s.get(), nullptr);
  }
  // Gives the C++ handle inside the Python object without going through the object's borrow flag.
  // The reference is good while the global keeps the object alive, so a script that rebinds the
  // name can end it.
  Dataset& handle(const char* global = "d") {
    PyObject* obj = PyDict_GetItemString(globals_.get(), global);
    if (obj == nullptr) panic("no such global");
    return *object_value<PyDatasetValue>(obj).handle;
  }
  static std::string quoted(const Multihash& address) { return "'" + address.to_base32() + "'"; }
};

// The steps run in order on one dataset, so each starts from the metadata the previous one left.
// Empty text is a description and comes back as ''; an absent or non-text entry comes back as
// None. The last step writes a key that merely begins with the description's key, and its text
// must not be picked up.
TEST_F(Introspection, DescriptionFollowsTheMetadataEntries) {
  Dataset& ds = handle();
  const struct {
    const char* step;
    // A plain function pointer, which lambdas without captures convert to; null marks the step
    // that reads the fresh dataset without writing.
    Result<void, DatasetError> (*write)(Dataset&);
    const char* want;
  } steps[] = {
      {"fresh", nullptr, "None"},
      {"empty text", [](Dataset& d) { return meta::set_description(d, ""); }, "''"},
      {"text", [](Dataset& d) { return meta::set_description(d, "caf\u00e9 \u2014 v2"); }, "'caf\u00e9 \u2014 v2'"},
      {"not a text", [](Dataset& d) { return meta::set_meta(d, "kelvora.description", CborValue::integer(3)); },
       "None"},
      {"other key", [](Dataset& d) { return py_blocks::set_meta_py(d, "kelvora.descriptions", "no"); }, "None"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const std::optional<Multihash> before = ds.view()->current_manifest;
    if (s.write != nullptr) {
      ASSERT_TRUE(s.write(ds).has_value());
      // Each write is a new Manifest, which the object reports.
      EXPECT_NE(ds.view()->current_manifest, before);
    }
    EXPECT_EQ(repr("d.description()"), s.want);
    EXPECT_EQ(repr("d.current_manifest()"), quoted(*ds.view()->current_manifest));
  }
}

TEST_F(Introspection, LegacyDescriptionIsFoundUnderItsNewName) {
  ConnectorHandle fs = FsConnector::open_root(dir_).value();
  // A second session with its own ObjectCache, apart from the handle behind d. It gives the
  // lineage builder a parent for an entry under the old key.
  auto opened = verbs::open(fs, "main", std::make_shared<ObjectCache>()).value();
  const Multihash head = *opened.session->current_manifest();
  auto builder = LineageBuilder::from_parent(Manifest::verify_address(opened.manifest, head).value(), "test", 7);
  auto patch = RegistryPatch::create({{"tessal.description", CborValue::text("from before")}}, {}).value();
  auto child = std::move(*builder).apply_registry_patch(std::move(patch)).value().finish().value();
  // Moves main past the manifest that d was created with, so the two objects in the checks below
  // stand at different heads.
  ASSERT_TRUE(verbs::publish(*opened.session, "main", std::move(child)).has_value());

  ASSERT_EQ(run("old = Dataset.open('main', backend=backend)\n"), "");
  EXPECT_EQ(repr("old.description()"), "'from before'");
  EXPECT_EQ(repr("old.meta()"), "{'kelvora.description': 'from before'}");
  // The object made before the write still reports its own Manifest.
  EXPECT_EQ(repr("d.description()"), "None");
}

TEST_F(Introspection, ConstantFieldsAndTheirTracks) {
  Dataset& ds = handle();
  const std::array<uint8_t, 3> value = {'a', 'b', 'c'};
  ASSERT_TRUE(constant::add_global_constant(ds, "title", "title.text", value).has_value());
  // The two lookups keep field kinds apart: a constant has a modality but no embedding dim, and
  // the scalar field n has no constant modality. The answer is then None, not an error.
  EXPECT_EQ(repr("d.constant_modality('title')"), "'title.text'");
  EXPECT_EQ(repr("d.embedding_dim('title')"), "None");
  EXPECT_EQ(repr("d.constant_modality('n')"), "None");
  // Kept as text to compare after the append and after reopening. The next line ties it to the
  // Track in the view, so the later checks cannot pass on two equal None results.
  const std::string track = repr("d.field_track_hash('title')");
  ASSERT_EQ(track, quoted(ds.view()->field_tracks.at("title").track));
  // An append that does not touch the constant leaves its Track where it was.
  const ScalarLayerSample samples[] = {{5, ScalarValue::integer(1)}, {9, ScalarValue::integer(2)}};
  ASSERT_TRUE(ds.add_scalar_layer("lyr", "n", ScalarValueType::Int, samples).has_value());
  EXPECT_EQ(repr("d.field_track_hash('title')"), track);
  EXPECT_NE(repr("d.field_track_hash('lyr')"), "None");
  // A reopened object reads the same from the store.
  ASSERT_EQ(run("again = Dataset.open('main', backend=backend)\n"), "");
  EXPECT_EQ(repr("again.constant_modality('title')"), "'title.text'");
  EXPECT_EQ(repr("again.field_track_hash('title')"), track);
  EXPECT_EQ(repr("again.current_manifest() == d.current_manifest()"), "True");
}

TEST_F(Introspection, CompatibleWithListsInStoredOrder) {
  Dataset& ds = handle();
  const Multihash transform = ds.view()->timeline;
  test::install_edited_view(ds, [&](DatasetView& v) {
    v.compatible_with["b"] = {
        CompatibleWithEntry{"embedding.f32.dim=4.bucketed", "supersedes", "partial", transform},
        CompatibleWithEntry{"embedding.f32.dim=8.bucketed", "derived-from", "complete", std::nullopt},
    };
  });
  // The entry's initializer gives coverage before the transform, while the dict puts transform_ref
  // before coverage. Dicts keep insertion order, so the expected text fixes the order of the keys
  // as well as of the entries.
  EXPECT_EQ(repr("d.compatible_with_of('b')"),
            "[{'modality': 'embedding.f32.dim=4.bucketed', 'relationship': 'supersedes', 'transform_ref': " +
                quoted(transform) +
                ", 'coverage': 'partial'}, {'modality': 'embedding.f32.dim=8.bucketed', 'relationship': "
                "'derived-from', 'transform_ref': None, 'coverage': 'complete'}]");
  EXPECT_EQ(repr("list(d.compatible_with_of('b')[0])"), "['modality', 'relationship', 'transform_ref', 'coverage']");
  EXPECT_EQ(repr("d.compatible_with_of('a')"), "[]");
}

TEST_F(Introspection, LogicalConceptsReadTheBindingsModalities) {
  Dataset& ds = handle();
  const std::string b(kBase);
  // The Schema declares five fields of one shape; their bindings say what
  // the concept is made of.
  test::set_bound_modality(ds, "a", b + ".version=10");
  test::set_bound_modality(ds, "b", b);
  test::set_bound_modality(ds, "c", b + ".version=x");
  test::set_bound_modality(ds, "d", b + ".version=0");
  test::set_bound_modality(ds, "e", b + "-other");
  const std::string base = "'" + b + "'";
  // c and e do not match the base. b has no version and ties with d at 0, so the order of the
  // field names decides between them, and a follows with 10.
  EXPECT_EQ(repr("d.logical_concept_fields(" + base + ")"), "[('b', None), ('d', 0), ('a', 10)]");
  // An unbound embedding field is passed over, and so is a bound field of
  // another kind even at the base modality.
  test::unbind_field(ds, "b");
  test::set_bound_modality(ds, "n", b);
  EXPECT_EQ(repr("d.logical_concept_fields(" + base + ")"), "[('d', 0), ('a', 10)]");
  test::set_field_bindings(ds, {});
  EXPECT_EQ(repr("d.logical_concept_fields(" + base + ")"), "[]");
}

TEST_F(Introspection, LoweringTheCapacityEvictsLeastRecentlyUsedFirst) {
  // Holding the view keeps the cache reference below valid whatever happens to the handle's own
  // view.
  const std::shared_ptr<const DatasetView> cache_pin = handle().view();
  ObjectCache& cache = *cache_pin->cache;
  // The tuple is the number of entries, the sum of their sizes and the capacity, which starts at
  // 2**30.
  ASSERT_EQ(repr("d.semantic_cache_stats()"), "(0, 0, 1073741824)");
  auto address = [](char c) { return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(&c), 1)); };
  // Sizes whose sums tell which entries remain.
  cache.insert(address('a'), std::string("a"), 100);
  cache.insert(address('b'), std::string("b"), 200);
  cache.insert(address('c'), std::string("c"), 400);
  ASSERT_NE(cache.get<std::string>(address('a')), nullptr);  // least recent now: b, then c, then a
  EXPECT_EQ(repr("d.semantic_cache_stats()"), "(3, 700, 1073741824)");
  // Each call returns the size it freed, not the number of entries. The total may equal the
  // capacity, so 700 frees nothing; 550 drops b (200) and leaves 500; 150 drops c (400) and leaves
  // 100; 99 drops a too. Raising the capacity in between frees nothing and brings nothing back.
  const struct {
    const char* call;
    const char* returned;
    const char* stats;
  } steps[] = {
      {"d.set_semantic_cache_capacity(700)", "0", "(3, 700, 700)"},
      {"d.set_semantic_cache_capacity(550)", "200", "(2, 500, 550)"},  // b
      {"d.set_semantic_cache_capacity(2**40)", "0", "(2, 500, 1099511627776)"},
      {"d.set_semantic_cache_capacity(150)", "400", "(1, 100, 150)"},  // c
      {"d.set_semantic_cache_capacity(99)", "100", "(0, 0, 99)"},      // a, larger than the capacity alone
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.call);
    EXPECT_EQ(repr(s.call), s.returned);
    EXPECT_EQ(repr("d.semantic_cache_stats()"), s.stats);
  }
  for (char c : {'a', 'b', 'c'}) EXPECT_EQ(cache.get<std::string>(address(c)), nullptr) << c;
  // A value larger than the capacity is not kept.
  cache.insert(address('d'), std::string("d"), 100);
  EXPECT_EQ(repr("d.semantic_cache_stats()"), "(0, 0, 99)");
}

TEST_F(Introspection, SharedBorrowsAreRefusedWhileAnExclusiveOneIsHeld) {
  BorrowFlag& flag = object_borrow<PyDatasetValue>(PyDict_GetItemString(globals_.get(), "d"));
  const char* calls[] = {
      "d.current_manifest()",
      "d.http_stats()",
      "d.description()",
      "d.embedding_dim('a')",
      "d.field_track_hash('a')",
      "d.constant_modality('a')",
      "d.compatible_with_of('a')",
      "d.logical_concept_fields('x')",
      "d.semantic_cache_stats()",
      "d.semantic_cache_capacity()",
      "d.set_semantic_cache_capacity(5)",
  };
  // Turns an exception into text that repr() can return; called bare, a raising entry would come
  // back as <error> without its type or message.
  ASSERT_EQ(run("def outcome(f):\n  try:\n    return repr(f())\n  except Exception as e:\n"
                "    return type(e).__name__ + ': ' + str(e)\n"),
            "");
  {
    auto exclusive = Borrow::exclusive(flag);
    ASSERT_TRUE(exclusive.has_value());
    for (const char* call : calls) {
      EXPECT_EQ(repr(std::string("outcome(lambda: ") + call + ")"), "'RuntimeError: Already mutably borrowed'") << call;
    }
    // Refused before the argument is read: nothing changed.
    EXPECT_EQ(handle().view()->cache->capacity(), ObjectCache::kDefaultCapacity);
  }
  // Zero means that the exclusive borrow is gone and that no refused call left a count behind.
  EXPECT_EQ(flag.state.load(), 0);
  // Under other shared borrows they run, and each lets its own go, also when
  // its argument is refused.
  auto shared = Borrow::shared(flag);
  ASSERT_TRUE(shared.has_value());
  for (const char* call : calls) EXPECT_NE(repr(call), "<error>") << call;
  EXPECT_EQ(repr("outcome(lambda: d.embedding_dim(1))"), "\"TypeError: 'int' object is not an instance of 'str'\"");
  // Skips the opening quote and compares the 14 characters of the type name and colon; the rest of
  // the message is left open.
  EXPECT_EQ(repr("outcome(lambda: d.set_semantic_cache_capacity(-1))").substr(1, 14), "OverflowError:");
  EXPECT_EQ(flag.state.load(), 1);
}

}  // namespace dataset_info_test
}  // namespace kelvora
