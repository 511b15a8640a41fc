// The objects the index-training module functions publish, read back from a
// local store with the protocol decoders: fields, bits and versions, the
// seed rules of each trainer (checked against the k-means routines called
// directly), RaBitQ code lengths, and Vamana pages naming the stored index.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/multihash.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/kmeans.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"
#include "python/classes.h"
#include "python/entry.h"
#include "support/python_embedded.h"
#include "support/train_rows.h"

namespace kelvora {
namespace train_test {

using Rows = std::vector<std::vector<float>>;

using test::make_rows;

// Publishes trained indexes and compressors through the Python module functions and checks the
// bytes that land in a local file store. The Train fixture gives each test a fresh directory and
// its own dictionary of Python globals; publish runs one call and returns the 33-byte address it
// leaves, and the decoding helpers fetch the object stored under that address. Expected centroids
// and graphs come from calling the C++ routines directly with the state taken from the same seed,
// so training has to be deterministic. The spans made here are views into the rows, which must
// outlive them.
std::vector<std::span<const float>> spans(const Rows& rows) { return {rows.begin(), rows.end()}; }

// Bytes 0 to 7 give the k-means state 0x0807060504030201; the rest vary.
std::array<uint8_t, 32> test_seed() {
  // Bytes run from 1 to 32, so a trainer that reads the wrong part of the seed gets another state
  // and other centroids.
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  seed[0] = 0xfe;  // sub-quantizer states wrap past 0xff
  return seed;
}
// Bytes 0 to 7 of test_seed read in little-endian order: fe 02 03 04 05 06 07 08 gives
// 0x08070605040302fe. It has to change together with test_seed.
constexpr uint64_t kTestState = 0x08070605040302feULL;

// Holds what a test needs to call the module functions as a Python script would: a store directory
// and a dictionary of globals. The helpers use EXPECT and return a fallback value, because gtest's
// ASSERT macros cannot be used in functions that return something.
class Train : public ::testing::Test {
 protected:
  // The interpreter belongs to the whole process and may already be running, hence the check. The
  // argument 0 leaves Python's signal handlers uninstalled, so signals keep reaching the test
  // program in the usual way.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  // Fills the globals with the module functions and the shared arguments. A fatal failure here
  // makes gtest skip the test body, so tests can rely on these names being set.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-train-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    globals_ = PyRef::steal(PyDict_New());
    // The table ends at an entry whose name is null. The function objects keep pointers to their
    // table entries, so the table has to outlive them.
    for (PyMethodDef* def = module_function_table(); def->ml_name != nullptr; ++def) {
      PyRef fn = PyRef::steal(PyCFunction_NewEx(def, nullptr, nullptr));
      ASSERT_TRUE(fn);
      // The dictionary takes a reference of its own, so fn can release its one at the end of the
      // round.
      ASSERT_EQ(PyDict_SetItemString(globals_.get(), def->ml_name, fn.get()), 0);
    }
    // dir_ is an absolute path, so the URL has three slashes after the scheme. The stored helper
    // reads from the same store directory.
    set_text("backend", "file://" + dir_ + "/store");
    const auto seed = test_seed();
    set_bytes("seed", seed.data(), seed.size());
    // The spec address is offered in two forms: raw bytes for the spec_id argument and base32 text
    // for building a modality name.
    const Multihash spec = Multihash::hash_bytes(as_bytes(std::string_view("an embedding spec")));
    set_bytes("spec", spec.as_bytes().data(), spec.as_bytes().size());
    set_text("spec_text", spec.to_base32());
  }
  // The globals go first, which drops this test's references to its Python objects before the
  // directory is deleted.
  void TearDown() override {
    globals_ = PyRef();
    std::filesystem::remove_all(dir_);
  }

  void set_text(const char* name, const std::string& text) {
    PyRef v = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, v.get()), 0);
  }
  // The explicit size matters because hash and seed bytes may contain zeros, which would end a C
  // string.
  void set_bytes(const char* name, const uint8_t* data, size_t size) {
    PyRef v =
        PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, v.get()), 0);
  }
  // Builds a Python list of lists of floats. Widening a float to Python's double is exact, so the
  // trainer can get back the same f32 values that the direct k-means calls use.
  void set_rows(const char* name, const Rows& rows) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
      // A plain pointer, because PyList_SetItem below takes over the reference. An owning PyRef
      // here would release the row a second time.
      PyObject* row = PyList_New(static_cast<Py_ssize_t>(rows[i].size()));
      for (size_t t = 0; t < rows[i].size(); ++t) {
        // The new float's reference passes to the row, so nothing is released here.
        PyList_SetItem(row, static_cast<Py_ssize_t>(t), PyFloat_FromDouble(rows[i][t]));
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, list.get()), 0);
  }

  // Runs `code`, which leaves the published address in `out`; the address.
  Multihash publish(const std::string& code) {
    // An empty string from run_python means success; otherwise the text is shown along with the
    // code that failed.
    EXPECT_EQ(test::run_python(globals_.get(), ("out = " + code).c_str()), "") << code;
    // A borrowed reference: the dictionary owns the object, so it must not be released here, and
    // it stays valid while out keeps its value.
    PyObject* out = PyDict_GetItemString(globals_.get(), "out");
    if (out == nullptr || !PyBytes_Check(out) || PyBytes_Size(out) != 33) {
      ADD_FAILURE() << "no 33-byte address from " << code;
      // The hash of no bytes is a placeholder that lets the caller go on after the failure is
      // recorded.
      return Multihash::hash_bytes({});
    }
    auto parsed = Multihash::from_bytes(
        ByteView(reinterpret_cast<const uint8_t*>(PyBytes_AsString(out)), static_cast<size_t>(PyBytes_Size(out))));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : Multihash::hash_bytes({});
  }

  // The object under `key`, checked to be stored under its own address.
  std::vector<uint8_t> stored(const std::string& key, const Multihash& address) {
    std::ifstream f(dir_ + "/store/" + key, std::ios::binary);
    EXPECT_TRUE(f.good()) << key;
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Multihash::hash_bytes(bytes), address) << key;
    return bytes;
  }
  // Decodes the index found under its base32 address. On failure the test is marked failed and a
  // default index comes back, so callers still have an object to inspect.
  SpatialIndex spatial_index(const Multihash& address) {
    auto index = SpatialIndex::decode(stored("spatial-index/" + address.to_base32(), address));
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().display());
    return index ? *index : SpatialIndex{};
  }
  VectorCompressor compressor(const Multihash& address) {
    auto c = VectorCompressor::decode(stored("vector-compressor/" + address.to_base32(), address));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
    return c ? *c : VectorCompressor{};
  }

  // Root of this test's temporary files; the store is a subdirectory of it.
  std::string dir_;
  PyRef globals_;
};

// The arguments after sample are dimension 6, 5 centroids and 3 iterations, the same numbers that
// go to train_kmeans below. Five centroids need 3 bits, since 2 bits number only four.
TEST_F(Train, IvfIndexHoldsTheSeededCentroidsBitsAndSpec) {
  const Rows rows = make_rows(40, 6, 1);
  set_rows("sample", rows);
  const Multihash plain = publish("train_and_publish_ivf_centroids(backend, sample, 6, 5, 3, seed)");
  const SpatialIndex ivf = spatial_index(plain);
  EXPECT_EQ(ivf.algorithm, "kelvora.ivf-cosine");
  EXPECT_EQ(ivf.metric, "cosine");
  EXPECT_EQ(ivf.dim, 6u);
  EXPECT_EQ(ivf.bits, 3u);
  EXPECT_FALSE(ivf.embedding_spec_id.has_value());
  EXPECT_TRUE(ivf.parents.empty());
  ASSERT_NE(ivf.params.ivf_cosine(), nullptr);
  EXPECT_EQ(ivf.params.ivf_cosine()->version, 1u);
  EXPECT_EQ(ivf.params.ivf_cosine()->k, 5u);
  // The centroids are compared for exact float equality, so the published run must use the same
  // rows, order, iterations and starting state as this call.
  auto expected = vector_compressor::train_kmeans(spans(rows), 6, 5, 3, kTestState);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(ivf.params.ivf_cosine()->centroids, *expected);

  // Adding a spec must raise the params version to 2 and record the address while leaving the
  // centroids as they were.
  const Multihash bound = publish("train_and_publish_ivf_centroids(backend, sample, 6, 5, 3, seed, spec_id=spec)");
  const SpatialIndex with_spec = spatial_index(bound);
  EXPECT_EQ(with_spec.embedding_spec_id, Multihash::hash_bytes(as_bytes(std::string_view("an embedding spec"))));
  EXPECT_EQ(with_spec.params.ivf_cosine()->version, 2u);
  EXPECT_EQ(with_spec.params.ivf_cosine()->centroids, *expected);

  // bits = ⌈log2(max(k, 2))⌉.
  for (auto [k, bits] : {std::pair{1u, 1u}, {2u, 1u}, {4u, 2u}, {5u, 3u}, {17u, 5u}}) {
    // Iterations and seed are left to their defaults, as bits depends on k alone: k 1 is treated
    // as 2 and gives 1 bit, while 17 is just past 16 and needs 5.
    const Multihash h = publish("train_and_publish_ivf_centroids(backend, sample, 6, " + std::to_string(k) + ")");
    EXPECT_EQ(spatial_index(h).bits, bits) << "k " << k;
  }
}

// With 3 centroids per half, each half needs 2 bits, so the index reports 4. Here the spec is
// passed by position and not by keyword, and it still selects version 2.
TEST_F(Train, ImiIndexTrainsEachHalfWithItsOwnState) {
  const Rows rows = make_rows(30, 8, 2);
  set_rows("sample", rows);
  const Multihash h = publish("train_and_publish_imi_centroids(backend, sample, 8, 3, 4, seed, spec)");
  const SpatialIndex imi = spatial_index(h);
  EXPECT_EQ(imi.algorithm, "kelvora.imi-cosine");
  EXPECT_EQ(imi.metric, "cosine");
  EXPECT_EQ(imi.dim, 8u);
  EXPECT_EQ(imi.bits, 4u);
  ASSERT_NE(imi.params.imi_cosine(), nullptr);
  const ImiCosineParams& p = *imi.params.imi_cosine();
  EXPECT_EQ(p.version, 2u);
  EXPECT_TRUE(imi.embedding_spec_id.has_value());
  EXPECT_EQ(p.k_sub, 3u);
  Rows high, low;
  // Each row of 8 is cut in the middle: columns 0 to 3 make the high half, columns 4 to 7 the low
  // half.
  for (const auto& row : rows) {
    high.emplace_back(row.begin(), row.begin() + 4);
    low.emplace_back(row.begin() + 4, row.end());
  }
  auto want_high = vector_compressor::train_kmeans(spans(high), 4, 3, 4, kTestState);
  // The low half starts from the seed state with a fixed pattern XORed in, so the two halves do
  // not begin from the same state. Leaving out the XOR, or applying it to the other half, changes
  // the centroids.
  auto want_low = vector_compressor::train_kmeans(spans(low), 4, 3, 4, kTestState ^ 0xa5a5a5a5a5a5a5a5ULL);
  ASSERT_TRUE(want_high && want_low);
  EXPECT_EQ(p.centroids_high, *want_high);
  EXPECT_EQ(p.centroids_low, *want_low);

  // Bits are twice the width of one half: k_sub 1 and 2 both give 2 × 1, and 5 gives 2 × 3 = 6.
  for (auto [k_sub, bits] : {std::pair{1u, 2u}, {2u, 2u}, {5u, 6u}}) {
    const Multihash a = publish("train_and_publish_imi_centroids(backend, sample, 8, " + std::to_string(k_sub) + ")");
    const SpatialIndex plain = spatial_index(a);
    EXPECT_EQ(plain.bits, bits) << "k_sub " << k_sub;
    EXPECT_EQ(plain.params.imi_cosine()->version, 1u);
    EXPECT_FALSE(plain.embedding_spec_id.has_value());
  }
}

// Eight dimensions split over 4 sub-quantizers leave 2 columns each, and a code takes one byte per
// sub-quantizer. Each sub-quantizer's codebook must match a k-means run over its own columns with
// its own state.
TEST_F(Train, PqCodebooksFollowTheSubQuantizerStates) {
  const Rows rows = make_rows(300, 8, 3);
  set_rows("sample", rows);
  const auto seed = test_seed();
  // Zero iterations must publish the initial centroids untouched, three must publish the trained
  // ones.
  for (uint32_t iterations : {0u, 3u}) {
    SCOPED_TRACE(iterations);
    const Multihash h =
        publish("train_and_publish_pq_compressor(backend, sample, 8, 4, 6, " + std::to_string(iterations) + ", seed)");
    const VectorCompressor pq = compressor(h);
    EXPECT_EQ(pq.algorithm, "kelvora.pq-cosine");
    EXPECT_EQ(pq.metric, "cosine");
    EXPECT_EQ(pq.dim, 8u);
    EXPECT_EQ(pq.code_bytes, 4u);
    EXPECT_TRUE(pq.supports_decode);
    ASSERT_NE(pq.params.pq(), nullptr);
    const PqParams& p = *pq.params.pq();
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.m, 4u);
    EXPECT_EQ(p.k, 6u);
    EXPECT_EQ(p.training_seed, seed);
    // 4 sub-quantizers × 6 centroids × 2 columns = 48 floats. This has to be an ASSERT because the
    // slices below index up to that size.
    ASSERT_EQ(p.codebooks.size(), 4u * 6u * 2u);
    for (uint32_t j = 0; j < 4; ++j) {
      Rows sub;
      // Sub-quantizer j takes columns 2j and 2j + 1, so j = 3 reads columns 6 and 7.
      for (const auto& row : rows) sub.emplace_back(row.begin() + 2 * j, row.begin() + 2 * j + 2);
      // Lowest byte (byte 0 + j) mod 256: 0xfe, 0xff, 0x00, 0x01.
      const uint64_t state = (kTestState & ~uint64_t{0xff}) | ((0xfeu + j) & 0xffu);
      const std::vector<float> want = iterations == 0 ? vector_compressor::kmeans_init(spans(sub), 6, state)
                                                      : *vector_compressor::train_kmeans(spans(sub), 2, 6, 3, state);
      // Each sub-quantizer owns 12 consecutive floats, 6 centroids of 2; j = 1 covers positions 12
      // to 23.
      const std::vector<float> got(p.codebooks.begin() + j * 12, p.codebooks.begin() + (j + 1) * 12);
      EXPECT_EQ(got, want) << "sub-quantizer " << j;
    }
  }
  // 256 centroids is the largest count whose codes still fit one byte, so 8 sub-quantizers give 8
  // bytes. The 300 sample rows are enough for that many centroids.
  const Multihash full = publish("train_and_publish_pq_compressor(backend, sample, 8, 8, 256)");
  EXPECT_EQ(compressor(full).code_bytes, 8u);
  EXPECT_EQ(compressor(full).params.pq()->k, 256u);
}

// A code holds dim × bits_per_dim bits rounded up to whole bytes, plus 4 bytes when correction
// factors are on. So 512 gives 64 + 4 = 68, 9 gives 2 + 4 = 6, and 10 dimensions of 2 bits take 20
// bits, or 3 bytes.
TEST_F(Train, RabitqCodeLengths) {
  struct Case {
    const char* args;
    uint32_t code_bytes, bits;
    bool correction;
  };
  for (const Case& c :
       {Case{"512", 68, 1, true}, Case{"512, bits_per_dim=8, with_correction_factors=False", 512, 8, false},
        Case{"10, bits_per_dim=2, with_correction_factors=False", 3, 2, false}, Case{"9", 6, 1, true},
        Case{"2048", 260, 1, true}}) {
    SCOPED_TRACE(c.args);
    // The seed goes last as a keyword because some of the argument texts already contain keywords,
    // and Python allows no positional argument after one.
    const VectorCompressor r =
        compressor(publish(std::string("publish_rabitq_compressor(backend, ") + c.args + ", seed=seed)"));
    EXPECT_EQ(r.algorithm, "kelvora.rabitq-cosine");
    EXPECT_EQ(r.metric, "cosine");
    EXPECT_EQ(r.code_bytes, c.code_bytes);
    EXPECT_TRUE(r.supports_decode);
    ASSERT_NE(r.params.rabitq(), nullptr);
    EXPECT_EQ(r.params.rabitq()->version, 1u);
    EXPECT_EQ(r.params.rabitq()->bits_per_dim, c.bits);
    EXPECT_EQ(r.params.rabitq()->with_correction_factors, c.correction);
    EXPECT_EQ(r.params.rabitq()->rotation_seed, test_seed());
  }
}

// The index and its pages, read back: pages in page order, each stored under
// "<index>/<modality>/graph-page/<its address>".
struct StoredGraph {
  // Empty when the index could not be decoded, in which case no pages are read.
  std::optional<GraphIndex> index;
  std::vector<GraphPage> pages;
};

// Publishes one graph without and one with a spec, then compares both with a graph built directly
// from the same rows. Since pages carry the address of their index, the test also proves that this
// address is the one the index was stored under.
TEST_F(Train, VamanaPagesNameTheStoredIndex) {
  const Rows rows = make_rows(600, 8, 4);
  set_rows("sample", rows);
  auto read_graph = [&](const Multihash& address, const std::string& modality) {
    StoredGraph g;
    auto index = GraphIndex::decode(stored("graph-index/" + address.to_base32(), address));
    EXPECT_TRUE(index.has_value());
    if (!index) return g;
    g.index = *index;
    // Pages are decoded against the layout of their index, so the index has to be read first.
    const GraphLayout layout = index->graph_layout;
    const std::string prefix = address.to_base32() + "/" + modality + "/graph-page/";
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/store/" + prefix)) {
      // The file name is the page's base32 address, and the stored helper then checks that the
      // content hashes to it.
      const auto page_address = Multihash::parse_base32(entry.path().filename().string());
      EXPECT_TRUE(page_address.has_value());
      auto page = GraphPage::decode_in_graph(stored(prefix + page_address->to_base32(), *page_address), layout);
      EXPECT_TRUE(page.has_value());
      if (page) g.pages.push_back(*page);
    }
    // A directory listing comes in no set order, so pages are sorted before the checks by
    // position.
    std::sort(g.pages.begin(), g.pages.end(), [](const auto& a, const auto& b) { return a.page_index < b.page_index; });
    return g;
  };

  // The same graph built here, to check the parameters handed to the build.
  VamanaBuildParams params{test_seed(), 12, 1.25f, 40, 2};
  // The build is deterministic for a given seed, which is what allows comparing the adjacency
  // lists exactly. The search width of 70 is not among these parameters; it is only recorded in
  // the index.
  auto built = vamana::build(rows, params);
  ASSERT_TRUE(built.has_value());

  const std::string plain_modality = "embedding.f32.dim=8";
  set_text("plain_modality", plain_modality);
  auto spec_text = PyDict_GetItemString(globals_.get(), "spec_text");
  // The UTF-8 buffer belongs to the Python string; the concatenation copies it, so bound_modality
  // does not depend on that object.
  const std::string bound_modality = plain_modality + ".spec=" + PyUnicode_AsUTF8AndSize(spec_text, nullptr);
  set_text("bound_modality", bound_modality);

  struct Case {
    const char* name;
    std::string call;
    // A reference to one of the two modality strings declared above, which outlive the cases.
    const std::string& modality;
    bool bound;
  };
  const std::string args = "backend, sample, 8, %s, r=12, alpha=1.25, l_build=40, l_search=70, seed=seed";
  auto call = [&](const char* modality, const char* extra) {
    std::string a = args;
    // Replaces the placeholder with the name of a Python variable, not its value; the script looks
    // the modality up in the globals.
    a.replace(a.find("%s"), 2, modality);
    return "train_and_publish_vamana_graph(" + a + extra + ")";
  };
  for (const Case& c : {Case{"without spec", call("plain_modality", ""), plain_modality, false},
                        Case{"with spec", call("bound_modality", ", spec_id=spec"), bound_modality, true}}) {
    SCOPED_TRACE(c.name);
    const Multihash address = publish(c.call);
    const StoredGraph g = read_graph(address, c.modality);
    ASSERT_TRUE(g.index.has_value());
    const GraphIndex& index = *g.index;
    EXPECT_EQ(index.algorithm, "kelvora.vamana-cosine");
    EXPECT_EQ(index.dim, 8u);
    EXPECT_EQ(index.graph_layout.node_count, 600u);
    EXPECT_EQ(index.graph_layout.page_node_count, 256u);
    EXPECT_EQ(index.graph_layout.page_bytes_target, 65536u);
    EXPECT_EQ(index.graph_layout.r, 12u);
    EXPECT_EQ(index.graph_layout.entry_point, built->entry_point);
    ASSERT_NE(index.params.vamana(), nullptr);
    const VamanaParams& vp = *index.params.vamana();
    EXPECT_EQ(vp.version, c.bound ? 2u : 1u);
    EXPECT_EQ(vp.alpha, 1.25f);
    EXPECT_EQ(vp.build_seed, test_seed());
    EXPECT_EQ(vp.l_build, 40u);
    EXPECT_EQ(vp.l_search, 70u);
    // The call names no pass count, so 2 comes from the trainer itself and has to agree with the
    // direct build above.
    EXPECT_EQ(vp.build_passes, 2u);
    EXPECT_EQ(index.embedding_spec_id.has_value(), c.bound);

    // 600 nodes at 256 per page fill two pages and leave 88 for the third.
    ASSERT_EQ(g.pages.size(), 3u);
    const size_t sizes[] = {256, 256, 88};
    for (size_t i = 0; i < 3; ++i) {
      const GraphPage& page = g.pages[i];
      EXPECT_EQ(page.page_index, i);
      EXPECT_EQ(page.first_node_id, 256 * i);
      EXPECT_EQ(page.nodes.size(), sizes[i]);
      EXPECT_EQ(page.graph_index_hash, address) << "page " << i << " names an index that is not stored";
      for (size_t k = 0; k < page.nodes.size(); ++k) {
        // Node ids run on across pages, so entry 10 of page 2 is node 512 + 10 = 522. Neighbor
        // order counts as well, and the ids are widened to the page's 64-bit type for the
        // comparison.
        const auto& want = built->adjacency[page.first_node_id + k];
        ASSERT_EQ(page.nodes[k].neighbors, std::vector<uint64_t>(want.begin(), want.end()));
      }
    }
  }
}

}  // namespace train_test
}  // namespace kelvora
