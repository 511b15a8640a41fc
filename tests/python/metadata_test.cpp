// Dataset writers of versioning and metadata seen from the core side: what
// commit publishes from staged work, the writer texts an application
// identity puts into later Manifests, and borrow refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/sample.h"
#include "dataset/scalar_value.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/entry.h"
#include "support/python_store_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace metadata_test {

class Metadata : public test::PythonStoreTest {
 protected:
  void SetUp() override {
    PythonStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("s = Schema()\ns.add_scalar_int('n')\nd = Dataset.create('main', s, backend)\n"), "");
  }

  Dataset& handle(const char* global) { return *object_value<PyDatasetValue>(object(global)).handle; }
  Manifest manifest_at(const Multihash& address) {
    auto fs = FsConnector::open_root(dir_).value();
    return fetch::load_manifest(*fs, address).value();
  }
  std::string writer_of(const char* global) { return manifest_at(*handle(global).view()->current_manifest).writer; }
  // Every file of the store with its size, one a line, sorted.
  std::string listing() {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) lines.push_back(e.path().string() + " " + std::to_string(e.file_size()) + "\n");
    }
    std::ranges::sort(lines);
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
  }
};

std::vector<Sample> scalar_samples(std::initializer_list<uint64_t> anchors) {
  std::vector<Sample> out;
  for (uint64_t a : anchors) {
    Sample s;
    s.anchor = a;
    s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a))});
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(Metadata, CommitPublishesStagedAppendsAsOneManifest) {
  Dataset& d = handle("d");
  const Multihash created = *d.view()->current_manifest;
  ASSERT_TRUE(d.append(scalar_samples({5, 6}), {.commit = false}).has_value());
  ASSERT_TRUE(d.append(scalar_samples({7}), {.commit = false}).has_value());
  EXPECT_EQ(*d.view()->current_manifest, created);

  ASSERT_EQ(run("r = d.commit()\nassert r is None\n"), "");
  ASSERT_NE(*d.view()->current_manifest, created);
  const Manifest published = manifest_at(*d.view()->current_manifest);
  EXPECT_EQ(published.writer, Publisher::python_package().writer_string("commit"));
  // The one new Manifest sits directly on the created one.
  ASSERT_EQ(published.parents.size(), 1u);
  EXPECT_EQ(published.parents[0], created);
  ASSERT_EQ(run("again = Dataset.open('main', backend=backend)\nassert again.list_anchors() == [5, 6, 7]\n"
                "assert d.list_anchors() == [5, 6, 7]\n"),
            "");
  // Nothing left staged: a second commit publishes nothing.
  const Multihash committed = *d.view()->current_manifest;
  ASSERT_EQ(run("d.commit()"), "");
  EXPECT_EQ(*d.view()->current_manifest, committed);
}

TEST_F(Metadata, CommitOfStagedWorkAfterTheRefMovedIsRefused) {
  Dataset& d = handle("d");
  const Multihash before = *d.view()->current_manifest;
  ASSERT_TRUE(d.append(scalar_samples({1}), {.commit = false}).has_value());
  ASSERT_EQ(run("other = Dataset.open('main', backend=backend)\nother.set_meta('kelvora.owner', 'other')\n"), "");
  const Multihash head = *handle("other").view()->current_manifest;
  // The conflict text carries no hint; the staging stays for a retry on a
  // re-opened handle, and the Ref stays at the other writer's Manifest.
  EXPECT_EQ(run("d.commit()"),
            "RuntimeError: publish conflict on ref `main`: it advanced concurrently; re-open and retry");
  EXPECT_EQ(*d.view()->current_manifest, before);
  EXPECT_FALSE(d.staged().tracks.empty());
  ASSERT_EQ(run("head = Dataset.open('main', backend=backend)\n"), "");
  EXPECT_EQ(*handle("head").view()->current_manifest, head);
  EXPECT_EQ(run("assert head.list_anchors() == []"), "");
}

TEST_F(Metadata, DetachedHandleRefusesCommitBeforeAnyWrite) {
  const std::string address = handle("d").view()->current_manifest->to_base32();
  ASSERT_EQ(run("view = Dataset.open_by_manifest('" + address + "', backend)\n"), "");
  const std::string refusal = "this Dataset was opened by Manifest address (`@" + address +
                              "`) and has no Ref to publish to; open it by name to write";
  // Staging is refused on the view itself.
  auto staged = handle("view").append(scalar_samples({1}), {.commit = false});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().display(), "config: append: " + refusal);

  // Work staged under the Ref, then carried by a handle without one: the
  // commit stops at the lineage head, before the flush and the publish.
  Dataset& d = handle("d");
  ASSERT_TRUE(d.append(scalar_samples({1, 2}), {.commit = false}).has_value());
  const std::string files = listing();
  test::rename_handle(d, dataset_name::parse("@" + address).value());
  EXPECT_EQ(run("d.commit()"), "RuntimeError: config: commit: " + refusal);
  EXPECT_EQ(listing(), files);
  EXPECT_EQ(d.view()->current_manifest->to_base32(), address);
  EXPECT_FALSE(d.staged().tracks.empty());
}

TEST_F(Metadata, ApplicationIdentityGoesIntoThisObjectsLaterWriterTexts) {
  ASSERT_EQ(run("other = Dataset.open('main', backend=backend)\n"), "");
  Publisher expected = Publisher::python_package();
  ASSERT_TRUE(expected.set_application("lab tool/\u00e9", "r1;x=2").has_value());

  ASSERT_EQ(run("d.set_application('lab tool/\u00e9', 'r1;x=2')\nd.set_meta('kelvora.a', '1')\n"), "");
  EXPECT_EQ(writer_of("d"), expected.writer_string("set_meta"));
  EXPECT_NE(writer_of("d").find(";operation=set_meta;application=lab%20tool%2F%C3%A9;application-revision=r1%3Bx%3D2"),
            std::string::npos)
      << writer_of("d");
  // A refused revision keeps the previous pair, and a description names it.
  EXPECT_EQ(run("d.set_application('next', 'bad\\x7f')"),
            "RuntimeError: config: publisher components must be 1..128 UTF-8 bytes without control characters");
  EXPECT_EQ(handle("d").publisher(), expected);
  ASSERT_EQ(run("d.set_description('about')"), "");
  EXPECT_EQ(writer_of("d"), expected.writer_string("set_meta"));
  // A later call replaces the pair.
  ASSERT_TRUE(expected.set_application("next", "2").has_value());
  ASSERT_EQ(run("d.set_application('next', '2')\nd.set_meta('kelvora.a', '2')\n"), "");
  EXPECT_EQ(writer_of("d"), expected.writer_string("set_meta"));

  // Another object on the same dataset, and one opened later, have none.
  ASSERT_EQ(run("other = Dataset.open('main', backend=backend)\nother.set_meta('kelvora.b', '1')\n"
                "later = Dataset.open('main', backend=backend)\n"),
            "");
  EXPECT_EQ(writer_of("other"), Publisher::python_package().writer_string("set_meta"));
  EXPECT_EQ(handle("later").publisher(), Publisher::python_package());
}

TEST_F(Metadata, WritersRefuseABorrowedObjectAndLeaveItAlone) {
  const Multihash before = *handle("d").view()->current_manifest;
  const char* calls[] = {"d.commit()", "d.set_meta('kelvora.a', '1')", "d.set_description('x')",
                         "d.set_application('app', '1')"};
  {
    auto shared = Borrow::shared(object_borrow<PyDatasetValue>(object("d")));
    ASSERT_TRUE(shared.has_value());
    for (const char* call : calls) EXPECT_EQ(run(call), "RuntimeError: Already borrowed") << call;
  }
  {
    auto exclusive = Borrow::exclusive(object_borrow<PyDatasetValue>(object("d")));
    ASSERT_TRUE(exclusive.has_value());
    for (const char* call : calls) EXPECT_EQ(run(call), "RuntimeError: Already borrowed") << call;
    EXPECT_EQ(run("d.meta()"), "RuntimeError: Already mutably borrowed");
  }
  EXPECT_EQ(*handle("d").view()->current_manifest, before);
  EXPECT_FALSE(handle("d").publisher().application().has_value());
  // Released, the same calls go through.
  for (const char* call : calls) EXPECT_EQ(run(call), "") << call;
}

}  // namespace metadata_test
}  // namespace kelvora
