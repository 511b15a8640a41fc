// Dataset lifecycle entries seen from the core side: what backend selection
// hands over, the identity and runtime of the objects create and open make,
// and writes through their handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "connector/fs.h"
#include "connector_http/http_connector.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/meta.h"
#include "dataset/view.h"
#include "mcap/error.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "python/backend.h"
#include "python/classes.h"
#include "python/method_blocks.h"
#include "support/python_store_fixture.h"

namespace kelvora {
namespace lifecycle_test {

using ::testing::HasSubstr;

// Checks how a backend URL becomes a connector, and how Dataset objects made from Python behave
// when used through their C++ handles. The BackendSelection tests call the selection functions
// directly and need no Python objects. The Lifecycle tests create and open Datasets in Python,
// then inspect handles, manifests and error texts. Both sides meet in the store directory `dir_`:
// Python writes there through its backend and C++ opens the same path with FsConnector, so each
// sees what the other has published.
TEST(BackendSelection, RedactsUserInfo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"s3://key:secret@bucket/p", "s3://***@bucket/p"},
      {"s3://a@b@bucket?x=@", "s3://***@bucket?x=@"},
      {"x://@host", "x://***@host"},
      {"s3://bucket/user@x", "s3://bucket/user@x"},
      {"s3://bucket#frag@x", "s3://bucket#frag@x"},
      {"user:secret@host", "user:secret@host"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(py_backend::redact_user_info(text), want) << text;
}

TEST(BackendSelection, HttpCarriesTheConnectorsOwnCountersOthersNone) {
  // Building the HTTP connector performs no I/O: no server is needed here.
  auto http = py_backend::open_backend("http://127.0.0.1:9/bucket");
  ASSERT_TRUE(http.has_value());
  // The cast reaches stats() and base_url(), which the checks below need, and gives null if
  // another kind of connector was opened.
  auto* connector = dynamic_cast<HttpConnector*>(http->connector.get());
  ASSERT_NE(connector, nullptr);
  // Both sides must be the same counters object, so that requests counted by the connector are
  // visible through http_stats.
  EXPECT_EQ(http->http_stats, connector->stats());
  // The base URL gains a trailing slash that the input did not have.
  EXPECT_EQ(connector->base_url().to_string(), "http://127.0.0.1:9/bucket/");

  for (std::string_view text : {"memory", "memory://"}) {
    auto mem = py_backend::open_backend(text);
    ASSERT_TRUE(mem.has_value());
    EXPECT_EQ(mem->http_stats, nullptr);
  }
  auto a = py_backend::open_backend_connector("memory://");
  auto b = py_backend::open_backend_connector("memory://");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Each open of a memory URL makes a new connector, so two opens do not share one store object.
  EXPECT_NE(a->get(), b->get());
}

// convert_mcap's own backend rules: a store that outlives the call, or its
// refusal in the converter's words.
TEST(BackendSelection, ConverterStores) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-mcap-store-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer, and `tmpl`
  // holds the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string nested = tmpl + "/a/b";
  auto fs = py_backend::open_mcap_backend("file://" + nested);
  ASSERT_TRUE(fs.has_value()) << fs.error().display();
  EXPECT_NE(dynamic_cast<FsConnector*>(fs->get()), nullptr);
  // Neither "a" nor "a/b" existed before, so opening the backend has to create the whole chain.
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  auto http = py_backend::open_mcap_backend("http://127.0.0.1:9/bucket");
  ASSERT_TRUE(http.has_value()) << http.error().display();
  EXPECT_NE(dynamic_cast<HttpConnector*>(http->get()), nullptr);
  std::filesystem::remove_all(tmpl);

  const std::string memory_refusal =
      "memory:// is not usable here: the converter would create a private in-process store and drop it when this call "
      "returns, leaving the returned Manifest hash unopenable. Use file:// (a temp directory works) or an http(s):// "
      "backend.";
  // Pins the length of the text joined from the literals above, where a space lost at a seam is
  // easy to overlook.
  EXPECT_EQ(memory_refusal.size(), 229u);
  using E = McapConvertError;
  const struct {
    std::string_view url;
    E::Kind kind;
    std::string display;
  } refused[] = {
      {"memory://", E::Kind::MemoryStore, "connector: " + memory_refusal},
      {"memory:x", E::Kind::MemoryStore, "connector: " + memory_refusal},
      // "memory" alone is no memory store here: an unknown prefix.
      {"memory", E::Kind::UnsupportedBackend, "connector: unsupported backend URL: memory"},
      {"ftp://x", E::Kind::UnsupportedBackend, "connector: unsupported backend URL: ftp://x"},
      {"http:/x", E::Kind::UnsupportedBackend, "connector: unsupported backend URL: http:/x"},
      {"http://[::1", E::Kind::HttpStore, "connector: bad backend URL: "},
  };
  for (const auto& c : refused) {
    auto r = py_backend::open_mcap_backend(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url;
    EXPECT_TRUE(r.error().display().starts_with(c.display)) << r.error().display();
    // For HttpStore only the start of the text is fixed here, as the detail after it varies with
    // the parse error; the other kinds must match to the last character.
    if (c.kind != E::Kind::HttpStore) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  // A store directory that cannot be made keeps the connector's own error.
  auto blocked = py_backend::open_mcap_backend("file:///proc/kelvora-no-such-dir");
  // Directories cannot be created under /proc, even by root, so this fails whatever user runs the
  // test.
  ASSERT_FALSE(blocked.has_value());
  // The typed cause must still be reachable, and the display is that cause's own text behind a
  // fixed prefix.
  const FsRootError* cause = blocked.error().source<FsRootError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(blocked.error().display(), "connector: FsConnector: " + cause->display());
}

// --- Objects made by the Python entries --------------------------------------

class Lifecycle : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    // Stops here if the base fixture failed, because run() depends on what it sets up.
    if (HasFatalFailure()) return;
    backend_ = "file://" + dir_;
    // Only the schema is made here; each test creates its own Dataset and chooses how to open it.
    ASSERT_EQ(run("s = Schema()\ns.add_scalar_int('n')\n"), "");
  }

  // Calls the builtin `fn` with `code` and the test's globals as its two arguments. When the call
  // raises, the result is an empty PyRef and the Python error stays set, so the caller has to
  // clear it.
  PyRef call_builtin(const char* fn, const std::string& code) {
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef f = PyRef::steal(PyObject_GetAttrString(builtins.get(), fn));
    return PyRef::steal(PyObject_CallFunction(f.get(), "sO", code.c_str(), globals_.get()));
  }
  PyDatasetValue& value(const char* global) {
    PyObject* obj = PyDict_GetItemString(globals_.get(), global);
    // Panics on a missing name, so that a null object never reaches object_value. The returned
    // reference is valid while the global stays bound to the object.
    if (obj == nullptr) panic("no such global");
    return object_value<PyDatasetValue>(obj);
  }
  // Evaluates `expr` and returns str() of the result, or "<error>" when it raises.
  std::string text(const std::string& expr) {
    PyRef r = call_builtin("eval", expr);
    if (!r) {
      // A pending exception would disturb the next call into Python, so it is cleared before
      // returning.
      PyErr_Clear();
      return "<error>";
    }
    PyRef s = PyRef::steal(PyObject_Str(r.get()));
    // The UTF-8 buffer belongs to `s`; the returned string copies it before `s` is released.
    return PyUnicode_AsUTF8AndSize(s.get(), nullptr);
  }
  // Loads the manifest that `ds` currently points at from a freshly opened store and returns its
  // writer text. A failed load ends in value(), so `ds` must already have a published manifest.
  std::string writer_of(const Dataset& ds) {
    auto fs = FsConnector::open_root(dir_).value();
    return fetch::load_manifest(*fs, *ds.view()->current_manifest).value().writer;
  }

  std::string backend_;
};

TEST_F(Lifecycle, HandlesCarryThePythonIdentityIntoWriterTexts) {
  ASSERT_EQ(run("made = Dataset.create('main', s, backend)\nopened = Dataset.open('main', backend=backend)\n"
                "given = Dataset.open('main', s, backend)\n"),
            "");
  // The first manifest is written by create itself, so its writer text carries that verb.
  EXPECT_EQ(writer_of(*value("made").handle), Publisher::python_package().writer_string("create"));
  // Covers create, open with the persisted schema and open with an explicit one. All three use the
  // file backend, so none has HTTP counters.
  for (const char* g : {"made", "opened", "given"}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(value(g).handle->publisher(), Publisher::python_package());
    EXPECT_EQ(value(g).http_stats, nullptr);
  }
  // A write through an opened handle names the Python package, and the
  // accessors follow the handle.
  Dataset& opened = *value("opened").handle;
  ASSERT_TRUE(py_blocks::set_meta_py(opened, "kelvora.description", "x").has_value());
  ASSERT_TRUE(meta::set_meta(opened, "kelvora.count", CborValue::integer(3)).has_value());
  // Read after both writes, so it describes the last one, which went through the core's set_meta
  // and still names the Python package. The "/" in the package name appears as %2F.
  const std::string writer = writer_of(opened);
  EXPECT_EQ(writer.find("kelvora-writer/1;sdk=python%2Fkelvora;version=0.0.16;"), 0u) << writer;
  // The integer stored under kelvora.count does not appear in meta(), which shows only the text
  // entry here.
  EXPECT_EQ(text("opened.meta()"), "{'kelvora.description': 'x'}");
  // The handle has moved on twice since it was opened, and repr must show the manifest it points
  // at now.
  EXPECT_EQ(text("repr(opened)"),
            "Dataset(ref_name=main, manifest=Some(\"" + opened.view()->current_manifest->to_base32() + "\"))");
  EXPECT_EQ(text("opened.timeline() == made.timeline()"), "True");
}

TEST_F(Lifecycle, AnchorListingMethodsShareOneListing) {
  ASSERT_EQ(run("d = Dataset.create('main', s, backend)\n"), "");
  EXPECT_EQ(text("(d.list_anchors(), d.count(), d.distinct_anchors())"), "([], 0, [])");
  // A layer over the (empty) scalar field gives three anchors; the listing
  // reads the Python object's own handle.
  const ScalarLayerSample samples[] = {
      {20, ScalarValue::integer(1)}, {5, ScalarValue::integer(2)}, {10, ScalarValue::integer(2)}};
  // The samples are added in the order 20, 5, 10, while the listings below are ascending.
  ASSERT_TRUE(value("d").handle->add_scalar_layer("lyr", "n", ScalarValueType::Int, samples).has_value());
  // The time range is half-open: (5, 20) keeps 5 and 10 but drops 20, and (10, 10) is empty. A
  // negative end also gives an empty list. An empty `fields` selects nothing, unlike leaving it
  // out, and repeated or unknown names neither duplicate anchors nor raise.
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"d.list_anchors()", "[5, 10, 20]"},
      {"d.count()", "3"},
      {"d.distinct_anchors()", "[5, 10, 20]"},
      {"d.distinct_anchors(5, 20)", "[5, 10]"},
      {"d.distinct_anchors(start_ns=10, end_ns=10)", "[]"},
      {"d.distinct_anchors(0, -1)", "[]"},
      {"d.distinct_anchors(fields=[])", "[]"},
      {"d.distinct_anchors(fields=['n'])", "[]"},
      {"d.distinct_anchors(fields=('lyr', 'lyr', 'nope'))", "[5, 10, 20]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.expr), c.want) << c.expr;
  // A negative start is an error, in contrast to the negative end above.
  EXPECT_EQ(run("d.distinct_anchors(-1)"),
            "RuntimeError: config: TimeRange start_ns must be \u2265 0 (anchors are u64-ns since Genesis origin)");
  // Argument conversion errors name the argument in a note.
  ASSERT_EQ(run("def err(f):\n"
                "  try:\n    f()\n  except Exception as e:\n"
                "    return type(e).__name__ + ': ' + str(e) + ' ' + repr(getattr(e, '__notes__', []))\n"),
            "");
  // 2**63 is one past the largest signed 64-bit integer. A plain str is refused for `fields` even
  // though Python could iterate over it.
  const struct {
    const char* call;
    const char* want;
  } refusals[] = {
      {"d.distinct_anchors(fields='lyr')",
       "TypeError: Can't extract `str` to `Vec` [\"while processing 'fields'\"]"},
      {"d.distinct_anchors(fields=[1])",
       "TypeError: 'int' object is not an instance of 'str' [\"while processing 'fields'\"]"},
      {"d.distinct_anchors(2**63)", "OverflowError: int too big to convert [\"while processing 'start_ns'\"]"},
      {"d.distinct_anchors(0, 'x')",
       "TypeError: 'str' object cannot be interpreted as an integer [\"while processing 'end_ns'\"]"},
  };
  // err() catches the exception inside Python because text() would reduce it to "<error>" and lose
  // the type and the notes.
  for (const auto& c : refusals) EXPECT_EQ(text(std::string("err(lambda: ") + c.call + ")"), c.want) << c.call;
}

TEST_F(Lifecycle, ObjectsOwnSeparateRuntimes) {
  ASSERT_EQ(run("a = Dataset.create('main', s, backend)\nb = Dataset.open('main', backend=backend)\n"), "");
  std::shared_ptr<Runtime> b_runtime = value("b").runtime;
  // Held weakly so that the test does not itself keep the runtime of `a` alive; the runtime of `b`
  // is held strongly on purpose.
  std::weak_ptr<Runtime> a_runtime = value("a").runtime;
  EXPECT_NE(a_runtime.lock(), b_runtime);
  ASSERT_EQ(run("del a"), "");
  // CPython frees `a` as soon as its last reference goes, so the runtime must be gone right after
  // the del.
  EXPECT_TRUE(a_runtime.expired());
  // The runtime of `b` still runs work after the one of `a` has been destroyed.
  EXPECT_EQ(b_runtime->block_on([] { return 7; }), 7);
  b_runtime.reset();
  ASSERT_EQ(run("c = Dataset.open('main', backend=backend)\nr = repr(c)\n"), "");
}

TEST_F(Lifecycle, DetachedHandleRefusesWriters) {
  ASSERT_EQ(run("made = Dataset.create('main', s, backend)\n"), "");
  // Taken before anything else is written, so it serves both to open the detached view and to
  // check at the end that nothing moved.
  const std::string address = value("made").handle->view()->current_manifest->to_base32();
  ASSERT_EQ(run("view = Dataset.open_by_manifest('" + address + "', backend)\n"), "");
  Dataset& view = *value("view").handle;
  EXPECT_EQ(view.publisher(), Publisher::python_package());
  // A handle opened by manifest has no Ref name, so its name is "@" followed by the address.
  EXPECT_EQ(view.view()->name_text(), "@" + address);
  auto refused = py_blocks::set_meta_py(view, "kelvora.description", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().display(), HasSubstr("has no Ref to publish to; open it by name to write"));
  // The Ref is where it was.
  ASSERT_EQ(run("again = Dataset.open('main', backend=backend)\n"), "");
  // Opened anew by name, so the check reads the stored Ref and not a value cached in `made`.
  EXPECT_EQ(value("again").handle->view()->current_manifest->to_base32(), address);
}

TEST_F(Lifecycle, ManifestWithoutPersistedSchema) {
  ASSERT_EQ(run("made = Dataset.create('main', s, backend)\n"), "");
  // Drop the persisted Schema from the registry in a child Manifest.
  ConnectorHandle fs = FsConnector::open_root(dir_).value();
  auto opened = verbs::open(fs, "main", std::make_shared<ObjectCache>()).value();
  // Copied out of the session, because the same address is needed to verify the parent manifest in
  // the next step.
  const Multihash head = *opened.session->current_manifest();
  auto builder = LineageBuilder::from_parent(Manifest::verify_address(opened.manifest, head).value(), "test", 7);
  // The empty first list adds nothing, and the second names the entry to remove, so the child
  // loses just the schema entry of the registry.
  auto child = std::move(*builder)
                   .apply_registry_patch(RegistryPatch::create({}, {"kelvora.schema"}).value())
                   .value()
                   .finish()
                   .value();
  // Publishing moves `main` to the child; until then an open by name would still find the parent
  // with its schema.
  ASSERT_TRUE(verbs::publish(*opened.session, "main", std::move(child)).has_value());

  // Opening without a schema relies on the persisted one, so it is refused with advice on what to
  // pass.
  EXPECT_EQ(run("Dataset.open('main', backend=backend)"),
            "RuntimeError: schema mismatch: Manifest has no persisted Schema and none was supplied. Pass an explicit "
            "Schema to Dataset::open, or use a Manifest created with a kelvora-dataset/0.1+ writer.");
  // The same manifest opens once the caller supplies the schema.
  EXPECT_EQ(run("bare = Dataset.open('main', s, backend)\n"), "");
}

}  // namespace lifecycle_test
}  // namespace kelvora
