// The module's frame in an embedded interpreter: the operator-hint table,
// panics at the entry, blocking on runtimes, Dataset entries on a wrapped
// handle and the StreamBatchIter state machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "connector/connector.h"
#include "dataset/dataset.h"
#include "dataset/error.h"
#include "dataset/view.h"
#include "protocol/session/publish.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/error.h"
#include "python/stream_iter.h"
#include "support/embedding_identity_fixture.h"
#include "support/python_embedded.h"

namespace kelvora {
namespace frame_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- Operator hints ----------------------------------------------------------

TEST(OperatorHints, FirstMatchingRowWins) {
  struct Case {
    std::string_view display;
    std::string_view hint_prefix;  // empty: no hint
  };
  // Where the texts of two rows occur in one message, the earlier row gives the hint: 403 before
  // 404, 404 before CAS, CAS before the refused connection, and the spatial index before the
  // schema. The match is a bare substring search, so the CAS in a field named CASE or a ref named
  // CAS-main counts too.
  const Case cases[] = {
      {"connector: GET x: 403 Forbidden", "backend rejected the request with 403."},
      {"AccessDenied and 404 Not Found", "backend rejected the request with 403."},
      {"404 Not Found after CasFailed", "backend returned 404."},
      {"connector: NoSuchKey", "backend returned 404."},
      {"412 Precondition Failed", "CAS race — the Ref moved"},
      {"publish conflict on ref `CAS-main`: it advanced concurrently; re-open and retry", "CAS race"},
      {"field `CASE` Connection refused", "CAS race"},
      {"Connection refused (os error 111)", "couldn't reach the backend."},
      {"dns error: failed to lookup", "couldn't reach the backend."},
      {"spatial-index changed since open", "SpatialIndex hash changed"},
      {"SI hash mismatch, not declared in schema", "SpatialIndex hash changed"},
      {"field `x` not declared in schema", "sample doesn't match the Dataset's Schema."},
      {"FieldKindMismatch", "sample doesn't match the Dataset's Schema."},
      // Exact, case-sensitive substrings only.
      {"publish conflict on ref `main`: it advanced concurrently; re-open and retry", ""},
      {"field `x` is not declared in the Schema", ""},
      {"connection refused", ""},
      {"cas failed", ""},
      {"403 forbidden", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto hint = py_error::hint_for(c.display);
    if (c.hint_prefix.empty()) {
      EXPECT_FALSE(hint.has_value()) << c.display;
    } else {
      ASSERT_TRUE(hint.has_value()) << c.display;
      EXPECT_THAT(std::string(*hint), StartsWith(std::string(c.hint_prefix))) << c.display;
    }
  }
}

// A hint is joined to its message by a blank line, and a message that matches no row comes back
// unchanged. The test above compares just the beginnings of the hints, so a change of wording
// further on shows up here for the three rows spelled out.
TEST(OperatorHints, TextsAreExact) {
  EXPECT_EQ(py_error::text_with_hint("x CAS y"),
            "x CAS y\n\nhint: CAS race — the Ref moved between your read and your write. For maintenance ops: "
            "rerun. For concurrent writers: use a feature branch (`Dataset.branch(...)` + merge later), per "
            "spec/0008 §3.1.");
  EXPECT_EQ(py_error::text_with_hint("not declared in schema"),
            "not declared in schema\n\nhint: sample doesn't match the Dataset's Schema. Inspect the persisted "
            "schema with `Dataset.open(name, schema=None)` — it auto-loads from the Manifest.");
  EXPECT_EQ(py_error::text_with_hint("NoSuchKey"),
            "NoSuchKey\n\nhint: backend returned 404. Check (a) the backend URL points at the right bucket, (b) "
            "the ref name exists (try `kelvora inspect`), (c) for a fresh bucket: did you call "
            "`Dataset.create(...)` first?");
  EXPECT_EQ(py_error::text_with_hint("plain failure"), "plain failure");
  EXPECT_EQ(py_error::json_error_text("expected value", 3, 7), "expected value at line 3 column 7");
  EXPECT_EQ(py_error::json_error_text("EOF while parsing", 0, 5), "EOF while parsing");
}

// A core error's hint comes from the kinds of the errors it keeps; a lower
// failure kept as text alone is matched by the rows' texts.
TEST(OperatorHints, ToldByTheKeptErrors) {
  using E = DatasetError;
  // The status is stored next to the text, and the hint is taken from the status. missing and a
  // later backend error both say 404 Not Found in their text, but the one without with_http_status
  // gets no hint.
  const ConnectorError forbidden = ConnectorError::auth_failed("HTTP 403 Forbidden: x").with_http_status(403);
  const ConnectorError missing =
      ConnectorError::backend("HTTP 404 Not Found: <Code>NoSuchKey</Code>").with_http_status(404);
  const ConnectorError precondition = ConnectorError::backend("HTTP 412 Precondition Failed: x").with_http_status(412);
  const ConnectorError refused = ConnectorError::transient("GET: Couldn't connect to server").as_unreachable();
  struct Case {
    E error;
    std::string_view hint_prefix;  // empty: no hint
  };
  // The status is found through wrappers as well: inside a VerifiedReadError, inside a
  // PublishError, and inside the DatasetError that merge_many_partial carries. A publish conflict
  // depends on how it is kept: as PublishError::CasConflict under a connector error it brings the
  // CAS hint, while E::publish_conflict brings none, even for a ref whose name contains CAS.
  const Case cases[] = {
      {E::connector("GET x: ", forbidden), "backend rejected the request with 403."},
      {E::connector("PUT x: ", missing), "backend returned 404."},
      {dataset::connector_or_protocol_context("GET chunk", VerifiedReadError(precondition)), "CAS race"},
      {E::connector("publish: ", PublishError(ConnectorError(missing))), "backend returned 404."},
      {E::connector("publish: ", PublishError::of(PublishError::CasConflict{"main"})), "CAS race"},
      {E::connector("GET x: ", refused), "couldn't reach the backend."},
      {E::undeclared_field("x"), "sample doesn't match the Dataset's Schema."},
      {E::undeclared_field("x", "Filter::Where "), "sample doesn't match the Dataset's Schema."},
      {E::merge_many_partial({"a"}, Multihash::hash_bytes(as_bytes("t")), "b", E::connector("GET x: ", missing)),
       "backend returned 404."},
      // Causes kept as text.
      {E::connector("GET x: 404 Not Found"), "backend returned 404."},
      {E::protocol("content-addressed decided-set PUT returned CasFailed"), "CAS race"},
      // A kept error without a status or a refused connection, whatever its text.
      {E::connector("GET x: ", ConnectorError::not_found("a/b")), ""},
      {E::connector("GET x: ", ConnectorError::backend("HTTP 404 Not Found: x")), ""},
      {E::connector("GET x: ", ConnectorError::backend("PUT: Connection refused")), ""},
      // Names chosen by the caller do not bring a row's hint.
      {E::publish_conflict("CAS-main"), ""},
      {E::field_kind_mismatch("x", "Text", "Scalar"), ""},
  };
  for (const Case& c : cases) {
    auto hint = py_error::hint_for(c.error);
    if (c.hint_prefix.empty()) {
      EXPECT_FALSE(hint.has_value()) << c.error.debug();
    } else {
      ASSERT_TRUE(hint.has_value()) << c.error.debug();
      EXPECT_THAT(std::string(*hint), StartsWith(std::string(c.hint_prefix))) << c.error.debug();
    }
  }
}

// --- Argument specs ------------------------------------------------------------

TEST(ArgSpecParse, ReadsPositionalKeywordOnlyAndDefaults) {
  // $self is not counted, so three positional parameters remain, of which a alone lacks a default.
  // The bare star ends them, and d after it is a required keyword. A default of None is recorded
  // apart from other defaults.
  ArgSpec t = ArgSpec::from_text_signature("g($self, a, b=2, c=None, *, d, e=1)\n--\n\n", "Dataset");
  EXPECT_EQ(t.func_name, "g");
  EXPECT_EQ(t.full_name(), "Dataset.g()");
  ASSERT_EQ(t.positional.size(), 3u);
  EXPECT_EQ(t.required_positional, 1u);
  EXPECT_TRUE(t.positional[2].default_none);
  ASSERT_EQ(t.keyword_only.size(), 2u);
  EXPECT_FALSE(t.keyword_only[0].has_default);
  EXPECT_TRUE(t.keyword_only[1].has_default);
  ArgSpec m = ArgSpec::from_text_signature("gc(backend, dry_run=True)\n--\n\n", "");
  EXPECT_EQ(m.full_name(), "gc()");
  // A parameter without a default after one that has a default is refused, as in Python itself,
  // and so is a text without a parameter list. Both throw while the text is parsed, before a call
  // is bound. The absent end marker is not the reason: a spec without it is accepted further down.
  EXPECT_THROW(ArgSpec::from_text_signature("h($self, a=1, b)", ""), Panic);
  EXPECT_THROW(ArgSpec::from_text_signature("no signature", ""), Panic);
}

// --- Embedded interpreter ------------------------------------------------------

class Interpreter : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so the check keeps a second suite from
  // starting the interpreter again. The argument 0 leaves Python's signal handlers uninstalled.
  // The starting thread keeps the interpreter lock afterwards, which the tests rely on when they
  // call the C API directly.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void SetUp() override { globals_ = PyRef::steal(PyDict_New()); }

  // The dict takes its own reference, so the one in value can go at the end of the call; the
  // global then keeps the object alive until it is deleted or rebound.
  void bind(const char* name, PyRef value) { ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, value.get()), 0); }

  // Runs `code`; "" when it succeeds, else "TypeName: text" of what it raised.
  std::string run(const char* code) { return test::run_python(globals_.get(), code); }
  // The value of a global, as str().
  std::string global_text(const char* name) {
    PyObject* v = PyDict_GetItemString(globals_.get(), name);
    if (v == nullptr) return "<unset>";
    PyRef s = PyRef::steal(PyObject_Str(v));
    // Copies the text before s releases its buffer. The copy ends at the first NUL, so a text that
    // may contain one has to be escaped in Python first.
    return PyUnicode_AsUTF8AndSize(s.get(), nullptr);
  }

  PyRef globals_;
};

std::shared_ptr<Runtime> test_runtime() {
  static std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  return rt;
}

// This body and the next two cover three sorts of throw: the program's own Panic, a standard
// exception with a what() text, and a value that has no text at all. Each has to become a Python
// exception at the entry, since a C++ exception must not unwind through the interpreter's C
// frames.
PyResult<PyRef> throws_panic(PyObject*, const BoundArgs&) { panic("invariant broken: bucket count"); }
PyResult<PyRef> throws_bad_alloc(PyObject*, const BoundArgs&) { throw std::bad_alloc(); }
PyResult<PyRef> throws_int(PyObject*, const BoundArgs&) { throw 7; }
PyResult<PyRef> nested_block_on(PyObject*, const BoundArgs&) {
  auto rt = test_runtime();
  return py_runtime::block_on(
      rt, [&] { return py_runtime::block_on(rt, [] { return PyResult<PyRef>(PyRef::borrow(Py_None)); }); });
}
PyResult<PyRef> from_worker(PyObject*, const BoundArgs&) {
  // A task on a worker blocks on a runtime: the panic comes back through the
  // join and is rethrown here.
  auto rt = test_runtime();
  std::promise<void> started;
  auto running = started.get_future();
  auto handle = rt->spawn([rt, &started] {
    started.set_value();
    return rt->block_on([] { return 1; });
  });
  // Waiting on the future, not the join, leaves the task to a worker.
  running.wait();
  auto joined = handle.try_join();
  if (!joined) joined.error().resume();
  return PyRef::borrow(Py_None);
}
PyResult<PyRef> lock_counts(PyObject*, const BoundArgs&) {
  int outside = py_gil::held_count();
  int inside = py_runtime::block_on(test_runtime(), [] { return py_gil::held_count(); });
  int after = py_gil::held_count();
  return PyRef::steal(Py_BuildValue("(iii)", outside, inside, after));
}
// Calls of tick() from Python threads; a body that waits for one sees
// whether other Python threads ran while it blocked.
std::atomic<uint64_t> ticks{0};
// Runs as a Python call, so the thread making it has to hold the interpreter lock; the counter
// therefore stands still while another entry keeps the lock.
PyResult<PyRef> tick(PyObject*, const BoundArgs&) {
  ticks.fetch_add(1);
  return PyRef::borrow(Py_None);
}
// Blocks on the runtime until a tick arrives (True) or, when none can, a
// short while has passed (False).
PyResult<PyRef> waits_for_a_tick(PyObject*, const BoundArgs&) {
  const uint64_t seen = ticks.load();
  const bool ticked = py_runtime::block_on(test_runtime(), [&] {
    // Up to 2000 sleeps of a millisecond, so a wait with no tick takes at least about two seconds;
    // a tick ends it at the next look.
    for (int i = 0; i < 2000; ++i) {
      if (ticks.load() != seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  return PyRef::borrow(ticked ? Py_True : Py_False);
}
PyResult<PyRef> blocks_undeclared(PyObject*, const BoundArgs&) {
  return py_runtime::block_on(test_runtime(), [] { return PyResult<PyRef>(PyRef::borrow(Py_None)); });
}
PyResult<PyRef> note_on_error(PyObject*, const BoundArgs& a) {
  return std::unexpected(PyErr::value_error("bad value").with_argument_note(a.spec().param(0).name));
}
PyResult<PyRef> whole_text_error(PyObject*, const BoundArgs&) {
  // The length is given because the literal holds a NUL: built from the pointer alone, the string
  // would end after the a. The 14 bytes run from the f to the exclamation mark, with the NUL as
  // the ninth and the 0xff as the thirteenth.
  return std::unexpected(PyErr::value_error(std::string("field `a\0b` \xff!", 14)));
}

// Each row ties a signature to a body and declares what happens to the interpreter lock while the
// body blocks. The name Python sees is the part before the parenthesis, so waits_for_a_tick serves
// as both wait_released and wait_held, which differ in that declaration alone. The array is
// constexpr at namespace scope so that method_table can take it as a template argument.
constexpr MethodDef kTestFunctions[] = {
    {"throws_panic()\n--\n\n", CallKind::Args, throws_panic, LockWhileBlocking::NotBlocking},
    {"throws_bad_alloc()\n--\n\n", CallKind::Args, throws_bad_alloc, LockWhileBlocking::NotBlocking},
    {"throws_int()\n--\n\n", CallKind::Args, throws_int, LockWhileBlocking::NotBlocking},
    {"nested_block_on()\n--\n\n", CallKind::Args, nested_block_on, LockWhileBlocking::Held},
    {"from_worker()\n--\n\n", CallKind::Args, from_worker, LockWhileBlocking::NotBlocking},
    {"lock_counts()\n--\n\n", CallKind::Args, lock_counts, LockWhileBlocking::Released},
    {"note_on_error(value)\n--\n\n", CallKind::Args, note_on_error, LockWhileBlocking::NotBlocking},
    {"tick()\n--\n\n", CallKind::Args, tick, LockWhileBlocking::NotBlocking},
    {"wait_released()\n--\n\n", CallKind::Args, waits_for_a_tick, LockWhileBlocking::Released},
    {"wait_held()\n--\n\n", CallKind::Args, waits_for_a_tick, LockWhileBlocking::Held},
    {"blocks_undeclared()\n--\n\n", CallKind::Args, blocks_undeclared, LockWhileBlocking::NotBlocking},
    {"whole_text_error()\n--\n\n", CallKind::Args, whole_text_error, LockWhileBlocking::NotBlocking},
};

class Frame : public Interpreter {
 protected:
  void SetUp() override {
    Interpreter::SetUp();
    // The table ends with an entry whose name is null. PyCFunction_NewEx keeps the pointer to its
    // definition, so the table has to outlive the function objects made here.
    for (PyMethodDef* def = method_table<kTestFunctions>(""); def->ml_name != nullptr; ++def) {
      bind(def->ml_name, PyRef::steal(PyCFunction_NewEx(def, nullptr, nullptr)));
    }
  }
};

TEST_F(Frame, PanicsEscapeExceptException) {
  // outcome tries Exception first, so a panic deriving from it would be reported as swallowed; the
  // assertion in the second handler checks the same by class. The five bodies run in one script,
  // which leaves the results in globals for the checks below.
  const char* code = R"(
def outcome(f):
    try:
        f()
    except Exception as e:
        return "swallowed"
    except BaseException as e:
        t = type(e)
        assert issubclass(t, BaseException) and not issubclass(t, Exception)
        return t.__name__ + ": " + str(e)
a = outcome(throws_panic)
b = outcome(throws_bad_alloc)
c = outcome(throws_int)
d = outcome(nested_block_on)
e = outcome(from_worker)
)";
  ASSERT_EQ(run(code), "");
  EXPECT_EQ(global_text("a"), "PanicException: invariant broken: bucket count");
  EXPECT_EQ(global_text("b"), "PanicException: std::bad_alloc");
  EXPECT_EQ(global_text("c"), "PanicException: " + std::string(kPanicFallbackText));
  EXPECT_THAT(global_text("d"), StartsWith("PanicException: Cannot start a runtime from within a runtime."));
  EXPECT_THAT(global_text("e"), StartsWith("PanicException: Cannot start a runtime from within a runtime."));
  // The thread's lock count is back to zero after every entry.
  EXPECT_EQ(py_gil::held_count(), 0);
}

TEST_F(Frame, ReleasingTheLockClearsTheCountForTheCall) {
  ASSERT_EQ(run("r = lock_counts()"), "");
  // Inside the blocking call of a Released entry the count drops from 1 to 0, and it is 1 again
  // before the body goes on to build its Python result.
  EXPECT_EQ(global_text("r"), "(1, 0, 1)");
}

// The same body keeps or releases the lock as its entry declares: a Python
// thread calling tick() runs only while a releasing entry blocks. An entry
// declaring no blocking that blocks is a panic.
TEST_F(Frame, TheEntryDeclaresTheLockWhileBlocking) {
  // started.wait() makes sure that the spinner has begun before anything is measured. wait_held
  // runs out its full wait, since the spinner cannot get the lock to call tick, while
  // wait_released sees one. The join keeps the spinner from calling into a later test.
  ASSERT_EQ(run("import threading\nstop = [False]\nstarted = threading.Event()\n"
                "def spin():\n    started.set()\n    while not stop[0]:\n        tick()\n"
                "spinner = threading.Thread(target=spin)\nspinner.start()\nstarted.wait()\n"
                "held = wait_held()\nreleased = wait_released()\nstop[0] = True\nspinner.join()\n"),
            "");
  EXPECT_EQ(global_text("held"), "False");
  EXPECT_EQ(global_text("released"), "True");
  EXPECT_EQ(run("blocks_undeclared()"), "PanicException: an entry that declares no blocking blocked on a runtime");
  // wait_held and wait_released declared other policies; this thread is back at NotBlocking after
  // them, so a policy does not stay on for the next entry.
  EXPECT_EQ(py_gil::declared(), LockWhileBlocking::NotBlocking);
}

TEST_F(Frame, ArgumentNoteAndPositionalOnlyKeywords) {
  ASSERT_EQ(run("try:\n  note_on_error(1)\nexcept ValueError as e:\n  n = e.__notes__\n"), "");
  EXPECT_EQ(global_text("n"), "[\"while processing 'value'\"]");
  static const ArgSpec spec = ArgSpec::from_text_signature("p(a, b, /, c=1)", "");
  // a is passed both by position and by name. The error names a and b as positional-only arguments
  // given as keywords, and the doubled a does not get a message of its own.
  PyRef args = PyRef::steal(Py_BuildValue("(i)", 1));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:i,s:i}", "a", 1, "b", 2));
  auto r = bind_arguments(spec, args.get(), kwargs.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "p() got some positional-only arguments passed as keyword arguments: 'a' and 'b'");
}

// A NUL does not end the text; a byte that is not UTF-8 becomes U+FFFD.
TEST_F(Frame, ExceptionsCarryTheWholeText) {
  // ascii() turns the NUL and the replacement character into visible escapes, so no NUL is left to
  // cut the text short when global_text copies it.
  ASSERT_EQ(run("try:\n  whole_text_error()\nexcept ValueError as e:\n  t = ascii(str(e))\n"), "");
  EXPECT_EQ(global_text("t"), "'field `a\\x00b` \\ufffd!'");
}

TEST_F(Frame, DatasetEntriesOnAWrappedHandle) {
  auto rt = std::make_shared<Runtime>(1);
  // Watches the runtime without owning it. wrap_dataset receives the one strong share by move, so
  // when the object goes this pointer must expire.
  std::weak_ptr<Runtime> weak = rt;
  auto ds = py_dataset::wrap_dataset(nullptr, std::move(rt), nullptr);
  ASSERT_TRUE(ds.has_value());
  bind("ds", std::move(*ds));
  EXPECT_EQ(run("type(ds).__name__ == 'Dataset' or 1/0"), "");
  EXPECT_EQ(run("ds.count(1)"), "TypeError: Dataset.count() takes no arguments (1 given)");
  // A body converts its arguments before it reaches for the handle.
  EXPECT_EQ(run("ds.delete('12')"), "TypeError: Can't extract `str` to `Vec`");
  // The list converts, so this call gets as far as the missing handle and panics; the string above
  // failed earlier with a TypeError.
  EXPECT_EQ(run("ds.delete([1])"), "PanicException: Dataset object without a handle");
  EXPECT_EQ(run("ds.spatial_cell_entries('m', [], max_index_page_gets=1)"),
            "TypeError: Dataset.spatial_cell_entries() missing 1 required keyword argument: 'max_index_page_bytes'");
  EXPECT_EQ(run("ds.compact_spatial_cells('m', [])"),
            "TypeError: Dataset.compact_spatial_cells() missing 6 required keyword arguments: 'threshold', "
            "'max_index_page_gets', 'max_index_page_bytes', 'max_payload_read_requests', 'max_payload_read_bytes' "
            "and 'max_output_bytes'");
  // The limits are keyword-only, so 1 and 2 count as surplus positional arguments. The numbers
  // leave out self: 'm', the list and the two limits make four.
  EXPECT_EQ(run("ds.spatial_cell_entries('m', [], 1, 2)"),
            "TypeError: Dataset.spatial_cell_entries() takes 2 positional arguments but 4 were given");
  EXPECT_EQ(run("ds.set_meta('k')"), "TypeError: Dataset.set_meta() missing 1 required positional argument: 'value'");
  EXPECT_EQ(run("ds.merge('dev', 'ff', 1)"),
            "TypeError: Dataset.merge() takes from 1 to 2 positional arguments but 3 were given");
  EXPECT_EQ(run("Dataset = type(ds)\nDataset.create('n', None, 'memory://')"),
            "TypeError: 'None' is not an instance of 'Schema'");
  // Dropping the object drops its runtime share.
  EXPECT_FALSE(weak.expired());
  // The global holds the last reference to the object, so del destroys it at once. The name
  // Dataset bound above keeps the type alive, not the object.
  ASSERT_EQ(run("del ds"), "");
  EXPECT_TRUE(weak.expired());
}

// Two anchors, hence two cells in each column. The cells cover a value, a missing one, a vector
// and an empty vector; in Python they become 3, None, [0.5] and []. 0.5 has an exact binary form,
// so the later comparison needs no tolerance.
Batch small_batch(uint64_t anchor) {
  Batch b;
  b.anchors = {anchor, anchor + 1};
  b.columns["label"].push_back(CellValue::Scalar{ScalarValue::integer(3)});
  b.columns["label"].push_back(std::nullopt);
  b.columns["vec"].push_back(CellValue::Vector{"", {0.5f}});
  b.columns["vec"].push_back(CellValue::Vector{"", {}});
  return b;
}

TEST_F(Frame, StreamBatchIterYieldsErrorsStopsThenRefuses) {
  auto [tx, rx] = BoundedChannel<StreamMessage>::open(4);
  ASSERT_TRUE(tx.send(small_batch(10)).has_value());
  // An error in the middle of the stream: it is raised by one next() and does not end the stream,
  // so the batch behind it still arrives.
  ASSERT_TRUE(tx.send(std::unexpected(DatasetError::connector("GET x: 404 Not Found"))).has_value());
  ASSERT_TRUE(tx.send(small_batch(20)).has_value());
  // Closing the sender is what lets the iterator end; the three messages already in the channel
  // are still delivered first.
  tx.close();
  auto rt = std::make_shared<Runtime>(1);
  auto it = new_stream_batch_iter(rt, std::move(rx));
  ASSERT_TRUE(it.has_value());
  bind("it", std::move(*it));
  ASSERT_EQ(run("assert iter(it) is it\nfirst = next(it)\nkeys = list(first)"), "");
  // Dict equality ignores order, so the place of _time_anchors after the columns is checked on its
  // own.
  EXPECT_EQ(run("assert first == {'label': [3, None], 'vec': [[0.5], []], '_time_anchors': [10, 11]}\n"
                "assert keys[-1] == '_time_anchors'"),
            "");
  EXPECT_THAT(run("next(it)"),
              StartsWith("RuntimeError: connector: GET x: 404 Not Found\n\nhint: backend returned 404."));
  ASSERT_EQ(run("second = next(it)"), "");
  EXPECT_THAT(global_text("second"), HasSubstr("'_time_anchors': [20, 21]"));
  // The end is told once as StopIteration, without arguments. A further next() raises
  // RuntimeError, unlike Python's own iterators, which go on raising StopIteration.
  ASSERT_EQ(run("try:\n  next(it)\nexcept StopIteration as e:\n  stop_args = e.args\n"), "");
  EXPECT_EQ(global_text("stop_args"), "()");
  EXPECT_EQ(run("next(it)"), "RuntimeError: StreamBatchIter exhausted (channel closed)");
  EXPECT_EQ(run("type(it).__name__ == 'StreamBatchIter' or 1/0"), "");
}

TEST_F(Frame, ForLoopSeesEveryBatchThenStops) {
  auto [tx, rx] = BoundedChannel<StreamMessage>::open(2);
  auto rt = std::make_shared<Runtime>(2);
  // The producer runs on the runtime and blocks on the bounded channel while
  // Python drains it with the lock held.
  auto producer = rt->spawn([tx = std::move(tx)]() mutable {
    // The sender lives in the closure, so it goes away with the finished task, which closes the
    // channel and ends the Python loop. Each batch begins at i * 100, which gives the five numbers
    // expected below.
    for (uint64_t i = 0; i < 5; ++i) (void)tx.send(small_batch(i * 100));
  });
  auto it = new_stream_batch_iter(rt, std::move(rx));
  ASSERT_TRUE(it.has_value());
  bind("it", std::move(*it));
  ASSERT_EQ(run("seen = [b['_time_anchors'][0] for b in it]"), "");
  EXPECT_EQ(global_text("seen"), "[0, 100, 200, 300, 400]");
  ASSERT_TRUE(producer.try_join().has_value());
}

// "Type: text" of a failed conversion, or "ok: <value>".
template <class T>
std::string outcome(PyResult<T> r, std::string (*show)(const T&)) {
  if (r.has_value()) return "ok: " + show(*r);
  PyErr e = std::move(r.error());
  PyObject* t = e.type();
  std::move(e).restore();
  PyObject *pt = nullptr, *pv = nullptr, *ptb = nullptr;
  // Fetch hands over owned references and clears the error, so nothing stays pending for the next
  // case. Normalizing makes the value an exception instance, whose str() is the text Python code
  // would see.
  PyErr_Fetch(&pt, &pv, &ptb);
  PyErr_NormalizeException(&pt, &pv, &ptb);
  PyRef type = PyRef::steal(pt), value = PyRef::steal(pv), trace = PyRef::steal(ptb);
  PyRef name = PyRef::steal(PyObject_GetAttrString(t, "__name__"));
  PyRef text = PyRef::steal(PyObject_Str(value.get()));
  return std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

TEST_F(Interpreter, PlainArgumentKinds) {
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef eval = PyRef::steal(PyObject_GetAttrString(builtins.get(), "eval"));
  auto value = [&](const char* expr) {
    PyRef v = PyRef::steal(PyObject_CallFunction(eval.get(), "sO", expr, globals_.get()));
    EXPECT_TRUE(v) << expr;
    return v;
  };
  // outcome takes a plain function pointer, from which T is deduced; the unary plus at each call
  // turns the lambda into one, as deduction does not look through that conversion.
  auto num = [](const uint64_t& v) { return std::to_string(v); };
  auto num32 = [](const uint32_t& v) { return std::to_string(v); };
  auto snum = [](const int64_t& v) { return std::to_string(v); };
  auto str = [](const std::string& v) { return v; };
  auto flag = [](const bool& v) { return std::string(v ? "true" : "false"); };
  auto count = [](const std::vector<PyRef>& v) { return std::to_string(v.size()); };
  auto words = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& w : v) out += w + ";";
    return out;
  };
  // The range is tested at both ends: 2**64 - 1 passes and 2**64 does not. True passes as 1, since
  // bool is a subclass of int, while 1.0 is refused even though it has no fraction.
  const std::pair<const char*, std::string> u64_cases[] = {
      {"7", "ok: 7"},
      {"2**64 - 1", "ok: 18446744073709551615"},
      {"True", "ok: 1"},
      {"-1", "OverflowError: can't convert negative int to unsigned"},
      {"2**64", "OverflowError: int too big to convert"},
      {"1.0", "TypeError: 'float' object cannot be interpreted as an integer"},
  };
  for (const auto& [expr, expected] : u64_cases)
    EXPECT_EQ(outcome(py_convert::u64(value(expr).get()), +num), expected) << expr;
  const std::pair<const char*, std::string> u32_cases[] = {
      {"2**32 - 1", "ok: 4294967295"},
      {"2**32", "OverflowError: out of range integral type conversion attempted"},
      {"-1", "OverflowError: out of range integral type conversion attempted"},
  };
  for (const auto& [expr, expected] : u32_cases)
    EXPECT_EQ(outcome(py_convert::u32(value(expr).get()), +num32), expected) << expr;
  EXPECT_EQ(outcome(py_convert::i64(value("-2**63").get()), +snum), "ok: -9223372036854775808");
  EXPECT_EQ(outcome(py_convert::text(value("'x'").get()), +str), "ok: x");
  EXPECT_EQ(outcome(py_convert::text(value("b'x'").get()), +str),
            "TypeError: 'bytes' object is not an instance of 'str'");
  EXPECT_EQ(outcome(py_convert::boolean(value("0").get()), +flag),
            "TypeError: 'int' object is not an instance of 'bool'");
  EXPECT_EQ(outcome(py_convert::boolean(value("True").get()), +flag), "ok: true");
  EXPECT_EQ(outcome(py_convert::sequence_items(value("(1, 'a', None)").get()), +count), "ok: 3");
  // A str is a sequence in Python but is refused with a message of its own, so a single name
  // passed for a list is not split into letters. A range is accepted below, so the type need not
  // be list or tuple.
  EXPECT_EQ(outcome(py_convert::sequence_items(value("'abc'").get()), +count),
            "TypeError: Can't extract `str` to `Vec`");
  EXPECT_EQ(outcome(py_convert::sequence_items(value("{1: 2}").get()), +count),
            "TypeError: 'dict' object is not an instance of 'Sequence'");
  EXPECT_EQ(outcome(py_convert::sequence_items(value("range(4)").get()), +count), "ok: 4");
  EXPECT_EQ(outcome(py_convert::text_sequence(value("['a', 'b']").get()), +words), "ok: a;b;");
  EXPECT_EQ(outcome(py_convert::text_sequence(value("['a', 1]").get()), +words),
            "TypeError: 'int' object is not an instance of 'str'");
  EXPECT_EQ(outcome(py_convert::tuple_items(value("(1, 2)").get(), 2), +count), "ok: 2");
  // The length has to match exactly, and a list is refused even at the right length, unlike in
  // text_sequence.
  EXPECT_EQ(outcome(py_convert::tuple_items(value("(1, 2, 3)").get(), 2), +count),
            "ValueError: expected tuple of length 2, but got tuple of length 3");
  EXPECT_EQ(outcome(py_convert::tuple_items(value("[1, 2]").get(), 2), +count),
            "TypeError: 'list' object is not an instance of 'tuple'");
  auto is_dict = [](const PyRef&) { return std::string("dict"); };
  EXPECT_EQ(outcome(py_convert::dict(value("{}").get()), +is_dict), "ok: dict");
  EXPECT_EQ(outcome(py_convert::dict(value("[]").get()), +is_dict),
            "TypeError: 'list' object is not an instance of 'dict'");
}

TEST_F(Frame, SchemaBuildsTheDeclaredFields) {
  PyObject* type = *type_object(ClassId::Schema);
  PyRef schema = PyRef::steal(PyObject_CallNoArgs(type));
  ASSERT_TRUE(schema);
  PyObject* s = schema.get();
  bind("s", PyRef::borrow(s));
  auto spec = cbor::to_canonical_vec(identity_fixture::valid_spec(8));
  ASSERT_TRUE(spec.has_value());
  bind("spec", PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(spec->data()),
                                                      static_cast<Py_ssize_t>(spec->size()))));
  // A dim that disagrees with the embedding identity is refused before the compressor is
  // looked at, and nothing is inserted.
  EXPECT_EQ(run("s.add_embedding('e', 4, compressor=b'short', embed_spec=spec)"),
            "ValueError: embedding field `e` declares dim 4 but embed_spec declares dim 8");
  EXPECT_TRUE(object_value<Schema>(s).fields().empty());
  // The ten arguments go in by position, which fixes their order; the checks below read back
  // required, lsh_bits, rerank and bucket_max_bytes from places four, five, eight and nine.
  ASSERT_EQ(run("s.add_embedding('e', 8, 'kelvora.ivf-cosine', False, 12, None, None, True, 1048576, spec)\n"
                "s.add_geometry('g', 'mesh')\n"
                "s.add_video_item('v', codec='av1')\n"
                "s.add_audio('a')\n"
                "s.add_array('arr', 'u16', [2, 3], track_kind='continuous', object_kind='time-bucketed-batch')"),
            "");
  const Schema& value = object_value<Schema>(s);
  ASSERT_NE(value.embed_spec("e"), nullptr);
  EXPECT_EQ(value.embed_spec("e")->dim(), 8u);
  const SchemaField* e = value.field("e");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->required);
  const auto* emb = e->kind.get<FieldKind::Embedding>();
  ASSERT_NE(emb, nullptr);
  EXPECT_EQ(emb->algorithm, "kelvora.ivf-cosine");
  EXPECT_EQ(emb->lsh_bits, 12u);
  EXPECT_TRUE(emb->rerank);
  EXPECT_EQ(emb->bucket_max_bytes, 1048576u);
  // No required argument was given for g, v or a, so these are the defaults: geometry and video
  // items are optional, audio is required. The wav subtype further down is a default too.
  EXPECT_FALSE(value.field("g")->required);
  EXPECT_EQ(value.field("g")->kind.get<FieldKind::Geometry>()->family, GeometryFamily::Mesh);
  EXPECT_FALSE(value.field("v")->required);
  EXPECT_EQ(value.field("v")->kind.get<FieldKind::VideoItem>()->codec, "av1");
  EXPECT_TRUE(value.field("a")->required);
  EXPECT_EQ(value.field("a")->kind.get<FieldKind::Audio>()->mime_subtype, "wav");
  const auto* arr = value.field("arr")->kind.get<FieldKind::Array>();
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->kind.track_kind(), TrackKind::Continuous);
  EXPECT_EQ(arr->kind.object_kind(), ObjectKind::TimeBucketedBatch);
  ASSERT_NE(arr->kind.item_type().dense(), nullptr);
  EXPECT_EQ(arr->kind.item_type().dense()->shape, (std::vector<uint64_t>{2, 3}));

  // A Schema argument is copied under a shared borrow; anything else is a
  // conversion error naming Schema.
  auto copy = schema_from_py(s);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, value);
  auto refused = schema_from_py(Py_None);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "'NoneType' object is not an instance of 'Schema'");
  {
    auto held = Borrow::exclusive(object_borrow<Schema>(s));
    ASSERT_TRUE(held.has_value());
    auto busy = schema_from_py(s);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text(), "Already mutably borrowed");
  }
  // Works again once the borrow is dropped at the end of the block, so the refused copy left the
  // flag usable.
  EXPECT_TRUE(schema_from_py(s).has_value());
}

}  // namespace frame_test
}  // namespace kelvora
