// Value conversions inside an embedded interpreter: sample dicts against a
// Schema of every field kind, read batches, vectors, sparse vectors, token
// matrices, scalar values, VideoItem dicts and spatial-cell rows.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dataset/compact/subset.h"
#include "dataset/batch.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/sample.h"
#include "protocol/track/track.h"
#include "python/convert.h"
#include "support/python_embedded.h"

namespace kelvora {
namespace convert_test {

// Each case builds its input as a live Python object with value() or exec(), hands it to a
// py_convert function, and compares the result as one string. outcome() puts success and failure
// in the same form, so a table can list both side by side, exception type and message included.
class Convert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The guard matters because an interpreter lasts for the whole process and another suite may
    // have started one already. Passing 0 skips Python's signal handlers, so the test runner keeps
    // its own.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void SetUp() override {
    // A fresh dict for each test, so a name that one test defines, such as Idx or L, is not
    // visible to the next.
    globals_ = PyRef::steal(PyDict_New());
    // PyEval_GetBuiltins returns a borrowed reference and PyDict_SetItemString takes its own, so
    // nothing here has to be released.
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
  }

  static PyRef builtin(const char* name) {
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    // The attribute comes back as a new reference, so it stays valid after the module reference
    // above is dropped.
    return PyRef::steal(PyObject_GetAttrString(builtins.get(), name));
  }
  // The value of a Python expression.
  PyRef value(const std::string& expr) {
    // With no separate locals, eval uses globals_ for both scopes. That is how an expression sees
    // the imports and classes that an earlier exec() defined.
    PyRef r = PyRef::steal(PyObject_CallFunction(builtin("eval").get(), "sO", expr.c_str(), globals_.get()));
    // ASSERT_TRUE needs a function returning void, so a failed expression is recorded here and a
    // null PyRef goes back to the caller. PyErr_Print also clears the exception, which would
    // otherwise still be pending during the next Python call.
    EXPECT_TRUE(r) << expr;
    if (!r) PyErr_Print();
    return r;
  }
  void exec(const char* code) {
    PyRef r = PyRef::steal(PyObject_CallFunction(builtin("exec").get(), "sO", code, globals_.get()));
    // A failure returns from this helper alone; the calling test is marked failed but runs on.
    ASSERT_TRUE(r) << code;
  }
  // repr() of an object.
  static std::string repr(PyObject* obj) {
    PyRef s = PyRef::steal(PyObject_Repr(obj));
    // The UTF-8 buffer belongs to the str object. The returned std::string copies it before s
    // releases that object.
    return PyUnicode_AsUTF8AndSize(s.get(), nullptr);
  }
  // "Type: text" of a failed conversion, or "ok: " and `show` of its value.
  template <class T, class Show>
  static std::string outcome(PyResult<T> r, Show show) {
    if (r.has_value()) return "ok: " + show(*r);
    // The error is moved out of the result and made the interpreter's pending exception again,
    // which is where pending_python_error() reads it. `show` is not called on this path.
    std::move(r.error()).restore();
    return test::pending_python_error();
  }

  PyRef globals_;
};

// Short text for comparing floats exactly: std::to_string gives six decimals, then trailing zeros
// and a bare point are cut. 2.5 goes from "2.500000" to "2.5", and 1 from "1.000000" through "1."
// to "1". Infinity prints as "inf" and passes through unchanged.
std::string floats(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    std::string n = std::to_string(v[i]);
    // The point stops the search for trailing zeros, so 10 becomes "10." and then "10", not "1".
    n.erase(n.find_last_not_of('0') + 1);
    if (n.back() == '.') n.pop_back();
    out += n;
  }
  return out + "]";
}

// "anchor=N; name=value; ..." in field-name order.
std::string describe(const Sample& s) {
  std::string out = s.anchor ? "anchor=" + std::to_string(*s.anchor) : "anchor=none";
  for (const auto& [name, v] : s.fields) {
    out += "; " + name + "=";
    // Embeddings, text, scalars and arrays have their own form; other kinds fall through to the
    // kind word and payload size at the end. Text is quoted so that an empty string still shows,
    // as txt=''.
    if (const auto* e = v.get<SampleValue::Embedding>()) {
      out += floats(e->vector) + "@" + e->algorithm;
    } else if (const auto* t = v.get<SampleValue::Text>()) {
      out += "'" + t->value + "'";
    } else if (const auto* sc = v.get<SampleValue::Scalar>()) {
      out += sc->value.debug();
    } else if (const auto* a = v.get<SampleValue::Array>()) {
      out += "array " + std::to_string(a->payload.size());
    } else {
      // The explicit reference return type keeps the payload from being copied; the result points
      // into the Sample, which outlives this use.
      const auto& payload = std::visit(
          [](const auto& x) -> const std::vector<uint8_t>& {
            if constexpr (requires { x.payload; }) {
              return x.payload;
            } else {
              // Alternatives without a payload member still need something to refer to after the
              // lambda returns, so this vector is static. They print with size 0.
              static const std::vector<uint8_t> none;
              return none;
            }
          },
          v.variant());
      out += std::string(v.kind_word()) + " " + std::to_string(payload.size());
    }
  }
  return out;
}

// One field for each kind the tests use. The names are repeated in the expected strings, so
// renaming a field or changing its parameters means updating the tables too.
Schema every_kind_schema() {
  Schema s;
  auto add = [&](std::string name, FieldKind kind) {
    // The lambda returns void, which ASSERT_TRUE requires and a function returning Schema could
    // not offer. A failed add leaves the lambda only, and the remaining fields are still added.
    ASSERT_TRUE(s.add_field({std::move(name), false, std::move(kind)}));
  };
  add("img", FieldKind::Image{"png", {}, {}});
  add("aud", FieldKind::Audio{"wav", {}, {}});
  add("vid", FieldKind::Video{"mp4", {}, {}});
  add("txt", FieldKind::Text{});
  // The dimension and algorithm come back in the results: four numbers give "vector dim 4 !=
  // schema dim 3", and a good vector prints with "@kelvora.lsh-cosine" after it.
  FieldKind::Embedding emb;
  emb.dim = 3;
  emb.algorithm = "kelvora.lsh-cosine";
  add("emb", emb);
  py_convert::ArrayDescriptorArgs arr;
  arr.dtype = "u8";
  arr.shape = {2};
  // The descriptor result is dereferenced without a check, so these arguments must stay ones that
  // array_descriptor_from_args accepts.
  add("arr", *py_convert::array_descriptor_from_args(arr));
  // `const`, `clip` and `geo` are declared so that the refusals can be tested: a sample dict
  // naming one of them is an error even though the Schema knows the field.
  add("const", FieldKind::Constant{"com.example.calib"});
  add("clip", FieldKind::VideoItem{"avc1"});
  add("geo", FieldKind::Geometry{});
  add("i", FieldKind::Scalar{ScalarType::Int});
  add("f", FieldKind::Scalar{ScalarType::Float});
  add("b", FieldKind::Scalar{ScalarType::Bool});
  add("s", FieldKind::Scalar{ScalarType::String});
  add("c", FieldKind::Scalar{ScalarType::Categorical});
  add("ts", FieldKind::Scalar{ScalarType::Timestamp});
  return s;
}

TEST_F(Convert, SampleDicts) {
  const Schema schema = every_kind_schema();
  // Idx has nothing but __index__, which shows that anchors, integer scalars and embedding
  // elements accept the index protocol and not just int. Str shows that a subclass of str works as
  // a key.
  exec("import numpy as np\nclass Idx:\n  def __index__(self): return 9\nclass Str(str): pass\n");
  struct Case {
    std::string expr;
    std::string expected;
  };
  // The limits sit on both sides of each range. An anchor of 2**64 - 1 passes and 2**64 fails; a
  // signed scalar takes 2**63 - 1 and refuses 2**63. In embeddings, 1e39 is beyond the float range
  // and becomes inf, while 1e-50 becomes 0. Bool is strict about plain integers: 1 is refused,
  // though np.bool_ is accepted.
  const Case cases[] = {
      // The anchor.
      {"{'_anchor': 5, 'txt': 'hi'}", "ok: anchor=5; txt='hi'"},
      {"{'txt': 'hi'}", "ok: anchor=none; txt='hi'"},
      {"{'_anchor': Idx()}", "ok: anchor=9"},
      {"{'_anchor': 2**64 - 1}", "ok: anchor=18446744073709551615"},
      {"{'_anchor': -1}", "ValueError: field `_anchor`: expected u64 nanoseconds since UNIX epoch"},
      {"{'_anchor': 2**64}", "ValueError: field `_anchor`: expected u64 nanoseconds since UNIX epoch"},
      {"{'_anchor': 1.0}", "ValueError: field `_anchor`: expected u64 nanoseconds since UNIX epoch"},
      {"{}", "ok: anchor=none"},
      // Dict and keys.
      {"[('txt', 'hi')]", "TypeError: 'list' object is not an instance of 'dict'"},
      {"{1: 'x'}", "TypeError: 'int' object is not an instance of 'str'"},
      {"{Str('txt'): 'hi'}", "ok: anchor=none; txt='hi'"},
      {"{'txt': 'a', 'nope': 1, 'other': 2}", "ValueError: field `nope` not in schema"},
      {"{'other': 1, 'nope': 2}", "ValueError: field `other` not in schema"},
      {"{'TXT': 'a'}", "ValueError: field `TXT` not in schema"},
      // Payload kinds take bytes only.
      {"{'img': b'\\x89PNG', 'aud': b'RIFF', 'vid': b'', 'arr': b'\\x01\\x02'}",
       "ok: anchor=none; arr=array 2; aud=audio 4; img=image 4; vid=video 0"},
      {"{'img': bytearray(b'x')}", "ValueError: field `img`: Image expects bytes"},
      {"{'img': memoryview(b'x')}", "ValueError: field `img`: Image expects bytes"},
      {"{'aud': 'x'}", "ValueError: field `aud`: Audio expects bytes"},
      {"{'vid': None}", "ValueError: field `vid`: Video expects bytes"},
      {"{'arr': [1, 2]}", "ValueError: field `arr`: Array expects encoded bytes from the Python SDK"},
      {"{'txt': b'hi'}", "ValueError: field `txt`: Text expects str"},
      {"{'txt': ''}", "ok: anchor=none; txt=''"},
      // Embeddings: a list of numbers of the declared dimension.
      {"{'emb': [1, 2.5, 3]}", "ok: anchor=none; emb=[1,2.5,3]@kelvora.lsh-cosine"},
      {"{'emb': [np.float32(1), Idx(), True]}", "ok: anchor=none; emb=[1,9,1]@kelvora.lsh-cosine"},
      {"{'emb': (1, 2.5, 3)}", "ValueError: field `emb`: Embedding expects list[float]"},
      {"{'emb': np.zeros(3)}", "ValueError: field `emb`: Embedding expects list[float]"},
      {"{'emb': [1, 2, 3, 4]}", "ValueError: field `emb`: vector dim 4 != schema dim 3"},
      {"{'emb': []}", "ValueError: field `emb`: vector dim 0 != schema dim 3"},
      {"{'emb': [1, 'a', 3]}", "TypeError: must be real number, not str"},
      {"{'emb': [1e39, -1e39, 1e-50]}", "ok: anchor=none; emb=[inf,-inf,0]@kelvora.lsh-cosine"},
      // Kinds without a sample value.
      {"{'const': b'x'}",
       "ValueError: field `const` is a Global Constant (`com.example.calib`): it is not a per-sample field. Write "
       "it once with `add_constant`"},
      {"{'clip': b'x'}",
       "ValueError: field `clip`: this build has no Python conversion for schema kind VideoItem { codec: \"avc1\" }"},
      {"{'geo': b'x'}",
       "ValueError: field `geo`: this build has no Python conversion for schema kind Geometry { family: Point }"},
      // Scalars by declared type; their errors are the plain kinds'.
      {"{'i': -3, 'ts': 2**63 - 1, 'f': 2, 'b': True, 's': 'x', 'c': 'cat'}",
       "ok: anchor=none; b=Bool(true); c=Categorical(\"cat\"); f=Float(2.0); i=Int(-3); s=String(\"x\"); "
       "ts=Timestamp(9223372036854775807)"},
      {"{'i': Idx(), 'f': 0.5, 'b': np.bool_(False)}", "ok: anchor=none; b=Bool(false); f=Float(0.5); i=Int(9)"},
      {"{'i': 1.5}", "TypeError: 'float' object cannot be interpreted as an integer"},
      {"{'i': 2**63}", "OverflowError: int too big to convert"},
      {"{'ts': '2024'}", "TypeError: 'str' object cannot be interpreted as an integer"},
      {"{'f': 'x'}", "TypeError: must be real number, not str"},
      {"{'b': 1}", "TypeError: 'int' object is not an instance of 'bool'"},
      {"{'s': 1}", "TypeError: 'int' object is not an instance of 'str'"},
      {"{'c': b'x'}", "TypeError: 'bytes' object is not an instance of 'str'"},
      // The first failure in dict order wins.
      {"{'txt': b'x', '_anchor': -1}", "ValueError: field `txt`: Text expects str"},
      {"{'_anchor': -1, 'txt': b'x'}", "ValueError: field `_anchor`: expected u64 nanoseconds since UNIX epoch"},
  };
  for (const Case& c : cases) {
    PyRef obj = value(c.expr);
    // Stops the test before a null object could reach the converter.
    ASSERT_TRUE(obj);
    EXPECT_EQ(outcome(py_convert::sample_from_py(obj.get(), schema), describe), c.expected) << c.expr;
  }
}

TEST_F(Convert, SampleListsStopAtTheFirstBadItem) {
  const Schema schema = every_kind_schema();
  auto count = [](const std::vector<Sample>& v) { return std::to_string(v.size()) + " samples"; };
  // In the fourth case the unknown field at index 1 is reported, not the bad anchor at index 2, so
  // the walk ends at its first error. Only a list is accepted as the outer container, not a tuple.
  const std::pair<const char*, const char*> cases[] = {
      {"[{'_anchor': 1}, {'txt': 'x'}]", "ok: 2 samples"},
      {"[]", "ok: 0 samples"},
      {"({'_anchor': 1},)", "TypeError: 'tuple' object is not an instance of 'list'"},
      {"[{'_anchor': 1}, {'nope': 1}, {'_anchor': -1}]", "ValueError: field `nope` not in schema"},
      {"[{'_anchor': 1}, 7]", "TypeError: 'int' object is not an instance of 'dict'"},
  };
  for (const auto& [expr, expected] : cases) {
    PyRef obj = value(expr);
    EXPECT_EQ(outcome(py_convert::samples_from_py(obj.get(), schema), count), expected) << expr;
  }
  // A conversion that shrinks the list ends the walk instead of reading past it.
  exec(
      "L = []\nclass Shrink:\n  def __index__(self):\n    del L[1:]\n    return 1\nL.extend([{'_anchor': Shrink()}, "
      "{}, {}])\n");
  // L starts with three dicts. Converting the first anchor calls __index__, which deletes the
  // other two, so the length must be read again before each step. The walk then finds one item and
  // ends with one sample.
  EXPECT_EQ(outcome(py_convert::samples_from_py(value("L").get(), schema), count), "ok: 1 samples");
  // So does one that grows the dict being converted.
  exec("D = {}\nclass Grow:\n  def __index__(self):\n    D['x'] = 1\n    return 1\nD['_anchor'] = Grow()\n");
  // D has one key when the walk starts, and __index__ adds 'x' while the anchor is being
  // converted. The size change is reported before 'x' could be rejected as a field missing from
  // the Schema.
  EXPECT_EQ(outcome(py_convert::sample_from_py(value("D").get(), schema), describe),
            "RuntimeError: dictionary changed size during iteration");
}

TEST_F(Convert, ScalarFieldTypes) {
  const Schema schema = every_kind_schema();
  auto word = [](const ScalarValueType& t) { return std::string(t.as_wire_str()); };
  EXPECT_EQ(outcome(py_convert::scalar_field_type(schema, "ts"), word), "ok: timestamp");
  EXPECT_EQ(outcome(py_convert::scalar_field_type(schema, "c"), word), "ok: categorical");
  // An undeclared name and a declared field of another kind give different messages.
  EXPECT_EQ(outcome(py_convert::scalar_field_type(schema, "zz"), word),
            "ValueError: field `zz` is not declared in the Schema");
  EXPECT_EQ(outcome(py_convert::scalar_field_type(schema, "txt"), word),
            "ValueError: field `txt` is not a scalar field");
}

TEST_F(Convert, BatchesBecomeFieldListsWithAnchorsLast) {
  Batch empty;
  // Out of order on purpose: anchors keep the batch's order and are not sorted. With no columns
  // the dict still has its anchor list.
  empty.anchors = {7, 2};
  PyResult<PyRef> d = py_convert::batch_to_py(empty);
  ASSERT_TRUE(d);
  EXPECT_EQ(repr(d->get()), "{'_time_anchors': [7, 2]}");

  Batch b;
  // The largest u64 must arrive as a positive Python int, not as -1. Each column below has two
  // cells, one for each anchor.
  b.anchors = {1, 18446744073709551615ull};
  b.columns["img"] = {CellValue::Image{Bytes(std::vector<uint8_t>{1, 2})}, std::nullopt};
  // An empty payload must stay b'' and remain distinct from the missing cell beside it, which
  // becomes None. The empty vector in `vec` likewise stays [].
  b.columns["arr"] = {CellValue::TypedArrayItem{Bytes(std::vector<uint8_t>{})}, std::nullopt};
  b.columns["txt"] = {std::nullopt, CellValue::Text{"é"}};
  // The tag is not carried into the Python value, just the list of numbers. 0.5 and -1.0 are exact
  // in binary, so their repr has no rounding digits.
  b.columns["vec"] = {CellValue::Vector{"tag", {0.5f, -1.0f}}, CellValue::Vector{"tag", {}}};
  b.columns["sc"] = {CellValue::Scalar{ScalarValue::floating(1.5)}, CellValue::Scalar{ScalarValue::boolean(true)}};
  // Scalars convert cell by cell, so one column can give a str and an int.
  b.columns["st"] = {CellValue::Scalar{ScalarValue::categorical("k")}, CellValue::Scalar{ScalarValue::timestamp(-4)}};
  d = py_convert::batch_to_py(b);
  ASSERT_TRUE(d);
  PyDict_SetItemString(globals_.get(), "d", d->get());
  // Sorting makes the comparison independent of column order. Keys are unique, so the lists
  // themselves are not compared, and the underscore sorts before lowercase letters, which puts the
  // anchors first here.
  EXPECT_EQ(repr(value("sorted(d.items())").get()),
            "[('_time_anchors', [1, 18446744073709551615]), ('arr', [b'', None]), ('img', [b'\\x01\\x02', None]), "
            "('sc', [1.5, True]), ('st', ['k', -4]), ('txt', [None, 'é']), ('vec', [[0.5, -1.0], []])]");
  // Dicts keep insertion order, so this checks what the sorted view above hides: the anchors are
  // added after the columns.
  EXPECT_EQ(repr(value("list(d)[-1]").get()), "'_time_anchors'");
}

TEST_F(Convert, FloatVectorsAndEmbeddingSamples) {
  exec("import numpy as np\n");
  auto shown = [](const std::vector<float>& v) { return floats(v); };
  // A bare vector must be a list; the tuple is refused here, although the embedding samples below
  // accept one.
  const std::pair<const char*, const char*> vectors[] = {
      {"[1, 2.5, np.float64(-3)]", "ok: [1,2.5,-3]"},
      {"[]", "ok: []"},
      {"(1.0,)", "TypeError: 'tuple' object is not an instance of 'list'"},
      {"[1, None]", "TypeError: must be real number, not NoneType"},
  };
  // The temporary from value() lives until the end of the full expression, so the borrowed pointer
  // stays valid for the whole conversion.
  for (const auto& [expr, expected] : vectors)
    EXPECT_EQ(outcome(py_convert::f32_vector_from_py(value(expr).get()), shown), expected) << expr;

  auto pairs = [](const std::vector<py_convert::EmbeddingSample>& v) {
    std::string out;
    for (const auto& [a, vec] : v) out += std::to_string(a) + ":" + floats(vec) + " ";
    return out;
  };
  // The outer pair must be a real tuple of length 2, but the vector inside may be a list, tuple or
  // NumPy array. A str is refused explicitly even though it is a sequence. A negative anchor
  // raises OverflowError here, where a sample dict's `_anchor` raises ValueError.
  const std::pair<const char*, const char*> samples[] = {
      {"[(1, [0.5, 1]), (2, np.array([3, 4], dtype=np.float32)), (3, (5,))]", "ok: 1:[0.5,1] 2:[3,4] 3:[5] "},
      {"[]", "ok: "},
      {"[[1, [0.5]]]", "ValueError: each sample must be (anchor, embedding) tuple"},
      {"[(1,)]", "ValueError: each sample tuple must have len 2"},
      {"[(1, [1], 2)]", "ValueError: each sample tuple must have len 2"},
      {"[(-1, [1])]", "OverflowError: can't convert negative int to unsigned"},
      {"[(1, 'ab')]", "TypeError: Can't extract `str` to `Vec`"},
      {"[(1, np.array(['a']))]", "TypeError: must be real number, not str"},
      {"[(1, 5)]", "TypeError: 'int' object is not an instance of 'Sequence'"},
  };
  for (const auto& [expr, expected] : samples)
    EXPECT_EQ(outcome(py_convert::embedding_samples_from_py(value(expr).get()), pairs), expected) << expr;
}

TEST_F(Convert, SparseVectors) {
  auto shown = [](const std::vector<py_convert::SparseEntry>& v) {
    std::string out;
    // Reusing floats() for a single weight is what puts brackets in the expected text: term 1 with
    // weight 0.5 prints as "1=[0.5] ".
    for (const auto& [id, w] : v) out += std::to_string(id) + "=" + floats({w}) + " ";
    return out;
  };
  // Repeated term ids in a list are kept in order, neither merged nor refused: (3, 1), (3, 2)
  // gives two entries. Ids are unsigned 32-bit, so 2**32 - 1 passes while 2**32 and -1 overflow.
  const std::pair<const char*, const char*> cases[] = {
      {"{1: 0.5, 2: 1}", "ok: 1=[0.5] 2=[1] "},
      {"[(1, 0.5), (2, 1)]", "ok: 1=[0.5] 2=[1] "},
      {"[(3, 1), (3, 2)]", "ok: 3=[1] 3=[2] "},
      {"{}", "ok: "},
      {"[]", "ok: "},
      {"[(1,)]", "ValueError: each sparse entry must have len 2"},
      {"[[1, 0.5]]", "ValueError: each sparse entry must be a (term_id, weight) tuple"},
      {"((1, 0.5),)", "ValueError: sparse vector must be a list of (term_id, weight) or a dict"},
      {"[(-1, 0.5)]", "OverflowError: out of range integral type conversion attempted"},
      {"{2**32: 0.5}", "OverflowError: out of range integral type conversion attempted"},
      {"[(2**32 - 1, 0.5)]", "ok: 4294967295=[0.5] "},
      {"[(1.0, 0.5)]", "TypeError: 'float' object cannot be interpreted as an integer"},
      {"{1: 'x'}", "TypeError: must be real number, not str"},
  };
  for (const auto& [expr, expected] : cases)
    EXPECT_EQ(outcome(py_convert::sparse_vector_from_py(value(expr).get()), shown), expected) << expr;
}

TEST_F(Convert, TokenMatrices) {
  exec("import numpy as np\n");
  auto shown = [](const std::vector<std::vector<float>>& m) {
    std::string out;
    for (const auto& row : m) out += floats(row);
    return out;
  };
  // Rows may differ in length or be empty, so no rectangular shape is enforced on lists. Rows may
  // be tuples, but the outer container may not. An array of shape (0, 4) is still two-dimensional
  // and gives no rows, while a one-dimensional array is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"np.array([[1, 2], [3, 4]], dtype=np.float32)", "ok: [1,2][3,4]"},
      {"[np.array([1, 2]), np.array([3])]", "ok: [1,2][3]"},
      {"[[1, 2.5], (3,), []]", "ok: [1,2.5][3][]"},
      {"[]", "ok: "},
      {"np.zeros((0, 4))", "ok: "},
      {"'ab'", "ValueError: token matrix must be a 2D ndarray or list of rows"},
      {"((1, 2),)", "ValueError: token matrix must be a 2D ndarray or list of rows"},
      {"np.array([1, 2])", "ValueError: token matrix must be a 2D ndarray or list of rows"},
      {"['ab']", "TypeError: Can't extract `str` to `Vec`"},
      {"[[1], 2]", "TypeError: 'int' object is not an instance of 'Sequence'"},
      {"[[1, 'x']]", "TypeError: must be real number, not str"},
  };
  for (const auto& [expr, expected] : cases)
    EXPECT_EQ(outcome(py_convert::token_matrix_from_py(value(expr).get()), shown), expected) << expr;
}

TEST_F(Convert, VideoItemDictsAndSpatialRows) {
  const Multihash item = Multihash::hash_bytes(as_bytes(std::string_view("item")));
  const Multihash init = Multihash::hash_bytes(as_bytes(std::string_view("init")));
  // The key begins with a zero byte, so it must be passed with its length; read as a C string it
  // would come out empty. The duration is the largest u64, to catch a signed conversion.
  py_convert::VideoItemRecord record{"video.h264", {0, 'k'}, 5, 18446744073709551615ull, item, init};
  PyResult<PyRef> d = py_convert::video_item_to_py(record);
  ASSERT_TRUE(d);
  EXPECT_EQ(repr(d->get()),
            "{'modality': 'video.h264', 'item_key': b'\\x00k', 't_start': 5, 'duration': "
            "18446744073709551615, 'item_address': '" +
                item.to_base32() + "', 'init_address': '" + init.to_base32() + "'}");

  const uint8_t bits[] = {1, 0, 1};
  // The two empty trailing members are the optional ones, and both must come out as None.
  SpatialBucketEntry plain{SpatialKey::from_bits(bits), 1, 18446744073709551615ull, 40, item, {}, {}};
  // A copy that differs in just the table id and rerank hash, so the two expected tuples show how
  // those members are rendered. 4294967295 is the largest unsigned 32-bit value and must not turn
  // negative.
  SpatialBucketEntry reranked = plain;
  reranked.table_id = 4294967295u;
  reranked.rerank_storage_hash = init;
  std::vector<py_convert::SpatialCellEntries> cells;
  // The bits 1, 0, 1 render as '101', both on the cell and on each of its entries.
  cells.push_back({SpatialKey::from_bits(bits), std::nullopt, {plain, reranked}});
  // A cell with no entries still gives a row, with an empty list, and a key without bits renders
  // as ''.
  cells.push_back({SpatialKey(), 2, {}});
  PyResult<PyRef> rows = py_convert::spatial_cell_entries_to_rows(cells);
  ASSERT_TRUE(rows);
  const std::string a = item.to_base32(), i = init.to_base32();
  EXPECT_EQ(repr(rows->get()), "[('101', None, [('101', None, 1, 18446744073709551615, 40, '" + a +
                                   "', None), ('101', 4294967295, 1, 18446744073709551615, 40, '" + a + "', '" + i +
                                   "')]), ('', 2, [])]");
}

}  // namespace convert_test
}  // namespace kelvora
