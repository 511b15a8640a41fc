// Dataset.append_hot with a bound embedding identity: each way of naming it
// from Python reaches the core as the same identity, and a missing or wrong
// one is refused there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/entry.h"
#include "support/embedding_identity_fixture.h"
#include "support/python_embedded.h"

namespace kelvora {
namespace hot_test {

// Runs short Python snippets against an in-memory Dataset whose `vec` field is bound to an
// embedding spec, and checks both the text of what they raise and the state of the C++ object
// behind `d`. SetUp puts the classes, the encoded spec and its identifier into one globals dict,
// where a first snippet then defines `s`, `d` and the helper `one`. Tests go through run() for
// Python and handle() for core state. Calls within a test build on each other because they share
// `d`; the next test gets a new dict and a new Dataset.
class HotIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Another suite in the same process may have started the interpreter already. The argument 0
    // leaves Python's signal handlers uninstalled.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void SetUp() override {
    globals_ = PyRef::steal(PyDict_New());
    auto dataset = type_object(ClassId::Dataset);
    auto schema = type_object(ClassId::Schema);
    ASSERT_TRUE(dataset.has_value() && schema.has_value());
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "Dataset", *dataset), 0);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "Schema", *schema), 0);
    // The 4 agrees with the dimension given to add_embedding below and with the four floats in
    // each row from one().
    const CborValue spec = identity_fixture::valid_spec(4);
    auto encoded = cbor::to_canonical_vec(spec);
    ASSERT_TRUE(encoded.has_value());
    spec_id_ = identity_fixture::spec_id_of(spec);
    set_bytes("spec", *encoded);
    set_bytes("sid", std::vector<uint8_t>(spec_id_.raw().begin(), spec_id_.raw().end()));
    ASSERT_EQ(run("s = Schema()\n"
                  "s.add_embedding('vec', 4, required=False, embed_spec=spec)\n"
                  "s.add_scalar_int('n', required=False)\n"
                  "d = Dataset.create('main', s, 'memory://')\n"
                  "d.configure_hot_shard(1000, 3600)\n"
                  "def one(a):\n"
                  "    return [{'_anchor': a, 'vec': [1.0, 0.5, 0.25, 0.0]}]\n"),
              "");
  }
  // Drops the dict, and with it the test's hold on `d`, before the fixture itself is destroyed.
  void TearDown() override { globals_ = PyRef(); }

  void set_bytes(const char* name, const std::vector<uint8_t>& bytes) {
    PyRef b = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    // The dict takes its own reference, so `b` can release its one on return.
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, b.get()), 0);
  }

  // Runs `code`; "" when it succeeds, else "TypeName: text" of what it raised.
  std::string run(const std::string& code) { return test::run_python(globals_.get(), code.c_str()); }
  // The lookup gives a borrowed reference, so the result is valid only while the global `d` stays
  // bound to the same object.
  Dataset& handle() { return *object_value<PyDatasetValue>(PyDict_GetItemString(globals_.get(), "d")).handle; }

  PyRef globals_;
  // SetUp replaces this before a test body runs; tests use it to build the identifier text
  // expected in messages.
  Multihash spec_id_ = Multihash::hash_bytes({});
};

TEST_F(HotIdentity, EveryFormNamesTheBoundIdentity) {
  // Calls that succeed: the legacy single form (also with an empty dict) and
  // the field-qualified one with the identifier as bytes, bytearray, list or
  // tuple of ints.
  for (const char* code :
       {"assert d.append_hot(one(1), sid) == 1", "assert d.append_hot(one(2), spec_id=sid, embedding_specs={}) == 1",
        "assert d.append_hot(one(3), embedding_specs={'vec': sid}) == 1",
        "assert d.append_hot(one(4), embedding_specs={'vec': list(sid)}) == 1",
        "assert d.append_hot(one(5), embedding_specs={'vec': bytearray(sid)}) == 1",
        "assert d.append_hot(one(6), embedding_specs={'vec': tuple(sid)}) == 1"}) {
    // Each snippet asserts the returned row count itself, so a wrong count shows up here as an
    // AssertionError text instead of "".
    EXPECT_EQ(run(code), "") << code;
  }
  // Without an identity the bound field is refused; an identity for a field
  // the batch does not carry too.
  const std::string missing = run("d.append_hot(one(7))");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(missing.rfind("RuntimeError: ", 0), 0u) << missing;
  EXPECT_NE(missing.find(spec_id_.to_base32()), std::string::npos) << missing;
  // The identifier is the right one for `vec`; the call is refused because row 8 carries only `n`.
  EXPECT_EQ(run("d.append_hot([{'_anchor': 8, 'n': 1}], embedding_specs={'vec': sid})"),
            "RuntimeError: config: append embedding identity for `vec` was supplied, but the batch contains no value "
            "for that field (" +
                spec_id_.to_base32() + ")");
  // An empty batch needs no identity, although the schema has a bound field.
  EXPECT_EQ(run("assert d.append_hot([]) == 0"), "");
  EXPECT_TRUE(handle().staged().tracks.empty());
}

TEST_F(HotIdentity, AnotherIdentityIsRefusedByTheCore) {
  // The doubled backslash leaves the `\x1e` escape for Python to decode.
  const std::string got = run("d.append_hot(one(1), b'\\x1e' + bytes(32))");
  EXPECT_EQ(got.rfind("RuntimeError: ", 0), 0u) << got;
  EXPECT_NE(got.find("vec"), std::string::npos) << got;
  // The entry for `vec` is correct, so the undeclared name alone is enough to refuse the whole
  // call.
  const std::string other = run("d.append_hot(one(1), embedding_specs={'vec': sid, 'other': sid})");
  EXPECT_EQ(other, "RuntimeError: schema mismatch: append embedding identity names undeclared field `other`");
}

TEST_F(HotIdentity, ConfigureHotShardStoresBothFieldsOrNeither) {
  EXPECT_EQ(handle().hot_shard_policy(), (HotShardPolicy{1000, 3600}));
  // (call, raised or "", policy afterwards)
  const struct {
    const char* code;
    std::string raised;
    // After a refused call this repeats the policy of the row before it.
    HotShardPolicy policy;
  } cases[] = {
      {"d.configure_hot_shard(0, 0)", "", {1, 0}},
      {"d.configure_hot_shard(1, 5)", "", {1, 5}},
      {"d.configure_hot_shard(0, 5)", "", {1, 5}},
      {"d.configure_hot_shard(4294967295, 4294967295)", "", {4294967295u, 4294967295u}},
      {"d.configure_hot_shard(7, 4294967296)",
       "OverflowError: out of range integral type conversion attempted",
       {4294967295u, 4294967295u}},
      {"d.configure_hot_shard(4294967296, 7)",
       "OverflowError: out of range integral type conversion attempted",
       {4294967295u, 4294967295u}},
      {"d.configure_hot_shard(False, True)", "", {1, 1}},
      {"d.configure_hot_shard(9, 10.0)", "TypeError: 'float' object cannot be interpreted as an integer", {1, 1}},
  };
  // The rows run in order on one `d`. A first argument of 0 is stored as 1, while the second may
  // be 0. 4294967295 is the largest 32-bit value and one more overflows; then the valid 7 beside
  // it is not stored either, whichever position it has.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.code), c.raised) << c.code;
    EXPECT_EQ(handle().hot_shard_policy(), c.policy) << c.code;
  }
  // Another object starts from the defaults.
  ASSERT_EQ(run("d2 = Dataset.create('main', s, 'memory://')"), "");
  // `d2` has the same name, schema and URL as `d`, so this shows that the policy belongs to the
  // object and not to any of those.
  EXPECT_EQ(object_value<PyDatasetValue>(PyDict_GetItemString(globals_.get(), "d2")).handle->hot_shard_policy(),
            (HotShardPolicy{10000, 30}));
}

}  // namespace hot_test
}  // namespace kelvora
