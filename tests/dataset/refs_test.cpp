// The Ref verbs over datasets made by Dataset::create on a memory store and a
// directory store: branch, snapshot, delete_ref and list_refs with their
// refusals, the first-parent history, and handles on snapshot Refs, which
// never move.
#include "dataset/refs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/meta.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "support/ref_store_fixture.h"

namespace kelvora {
namespace refs_test {

using test::Backend;
using test::outcome;

// Checks the Ref verbs by comparing their results as text: outcome() gives `<ok>` for a success
// and the error's message otherwise. The tests work on the handle `ds`, bound to the Ref of the
// same name, and look at what is stored through `inner`, so a fault armed in `faults` disturbs the
// verb under test and not the check. `store` records the calls made to it. A commit moves one Ref
// to a new Manifest, and the tests follow that by comparing Refs, the handles' views and the
// first-parent history.
const std::string kReserved = "config: snapshot tag: refs/tags/ is reserved for create-only snapshot tags";
const std::string kSnapshotMoves = "config: ref `ds@v1` is a snapshot and never moves; branch from it to write";

class RefsTest : public test::RefStoreTest {
 public:
  // A commit through `handle` (one metadata entry); returns the new tip.
  Multihash commit(Dataset& handle, std::string note) {
    // A metadata entry is enough to publish a Manifest, so tests get a new tip without adding
    // samples. set_meta updates the handle's view, from which the tip is read.
    auto set = meta::set_meta(handle, "kelvora.note", CborValue::text(std::move(note)));
    EXPECT_TRUE(set.has_value()) << outcome(set);
    return *handle.view()->current_manifest;
  }
  std::unique_ptr<Dataset> branch(std::string_view name) {
    auto b = snapshot::branch(*ds, name);
    EXPECT_TRUE(b.has_value()) << outcome(b);
    return b ? std::move(*b) : nullptr;
  }
  // The Ref names in the store, read past the faults.
  std::vector<std::string> stored_refs() {
    std::vector<std::string> names;
    const std::vector<ListEntry> listed = inner->list("refs/").value();
    // Drops the five characters of `refs/`, so `refs/b/x` becomes `b/x`. Sorting makes the result
    // independent of the store's listing order.
    for (const ListEntry& e : listed) names.push_back(e.path.substr(5));
    std::ranges::sort(names);
    return names;
  }
  std::unique_ptr<Dataset> unpublished() {
    // Same Schema and Timeline as `ds` but no Manifest, the state in which branch and snapshot
    // have nothing to point a new Ref at.
    return test::handle_on(store, ds->view()->schema, ds->view()->timeline, std::nullopt);
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, RefsTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

// Every refusal of the four verbs, and the create-only outcomes, on the
// handle bound to "ds". A refusal leaves no new Ref behind.
TEST_P(RefsTest, RefusalsAndCreateOnlyOutcomes) {
  // The injected failure must show up inside the verb's message after its own prefix, so the
  // operation and the cause are both reported.
  const std::string injected = test::FailingStore::failure().display();
  struct Case {
    const char* name;
    std::function<std::string(RefsTest&)> run;
    std::string expected;
    // The Refs the store holds afterwards.
    std::vector<std::string> refs = {"ds"};
  };
  const std::vector<Case> cases = {
      {"branch empty", [](RefsTest& t) { return outcome(snapshot::branch(*t.ds, "")); },
       "config: branch name must not be empty"},
      {"branch reserved", [](RefsTest& t) { return outcome(snapshot::branch(*t.ds, "tags/v1")); }, kReserved},
      {"branch invalid", [](RefsTest& t) { return outcome(snapshot::branch(*t.ds, "Main")); },
       "config: branch name `Main` is not a valid ref name (spec/0002 \u00a710)"},
      {"branch onto a snapshot name", [](RefsTest& t) { return outcome(snapshot::branch(*t.ds, "ds@v1")); },
       "config: branch name `ds@v1` is not a valid ref name (spec/0002 \u00a710)"},
      {"branch own Ref", [](RefsTest& t) { return outcome(snapshot::branch(*t.ds, "ds")); },
       "config: branch name `ds` collides with source ref"},
      {"branch unpublished", [](RefsTest& t) { return outcome(snapshot::branch(*t.unpublished(), "b")); },
       "config: cannot branch a Dataset that hasn't published a Manifest yet"},
      {"branch twice",
       [](RefsTest& t) {
         EXPECT_EQ(outcome(snapshot::branch(*t.ds, "b")), "<ok>");
         return outcome(snapshot::branch(*t.ds, "b"));
       },
       "config: branch `b` already exists", {"b", "ds"}},
      {"branch answered CasFailed",
       [](RefsTest& t) {
         // The store answers CasFailed to a create-only put, an answer branch does not take for an
         // existing Ref: compare `already exists` in the case above.
         t.store->create_only_cas_fails = true;
         return outcome(snapshot::branch(*t.ds, "b"));
       },
       "connector: unexpected CasFailed on branch If-None-Match: *"},
      {"branch put fails",
       [](RefsTest& t) {
         t.faults->op = "put";
         return outcome(snapshot::branch(*t.ds, "b"));
       },
       "connector: PUT branch ref: " + injected},
      {"snapshot empty", [](RefsTest& t) { return outcome(snapshot::create(*t.ds, "")); },
       "config: snapshot label must not be empty"},
      {"snapshot unpublished", [](RefsTest& t) { return outcome(snapshot::create(*t.unpublished(), "v1")); },
       "config: cannot snapshot a Dataset that hasn't published a Manifest yet"},
      {"snapshot invalid", [](RefsTest& t) { return outcome(snapshot::create(*t.ds, "V1")); },
       "config: snapshot label `V1` is not a valid ref-name segment: lowercase [a-z0-9_-] (spec/0002 \u00a710)"},
      {"snapshot label with @", [](RefsTest& t) { return outcome(snapshot::create(*t.ds, "a@b")); },
       "config: snapshot label `a@b` must not contain `@` (refs are" + std::string(18, ' ') +
           "`<dataset>@<label>`; pass just the label, e.g. `v1`)"},
      {"snapshot bare then full form",
       [](RefsTest& t) {
         // The bare label and the full `ds@nightly` name the same Ref, so the second call collides
         // whichever form came first; the next case swaps them.
         EXPECT_EQ(outcome(snapshot::create(*t.ds, "nightly")), "<ok>");
         return outcome(snapshot::create(*t.ds, "ds@nightly"));
       },
       "config: snapshot `ds@nightly` already exists", {"ds", "ds@nightly"}},
      {"snapshot full then bare form",
       [](RefsTest& t) {
         EXPECT_EQ(outcome(snapshot::create(*t.ds, "ds@nightly")), "<ok>");
         return outcome(snapshot::create(*t.ds, "nightly"));
       },
       "config: snapshot `ds@nightly` already exists", {"ds", "ds@nightly"}},
      {"snapshot answered CasFailed",
       [](RefsTest& t) {
         t.store->create_only_cas_fails = true;
         return outcome(snapshot::create(*t.ds, "v1"));
       },
       "connector: unexpected CasFailed on snapshot If-None-Match: *"},
      {"snapshot put fails",
       [](RefsTest& t) {
         t.faults->op = "put";
         return outcome(snapshot::create(*t.ds, "v1"));
       },
       "connector: PUT snapshot ref: " + injected},
      {"delete empty", [](RefsTest& t) { return outcome(snapshot::delete_ref(*t.ds, "")); },
       "config: ref name must not be empty"},
      {"delete reserved", [](RefsTest& t) { return outcome(snapshot::delete_ref(*t.ds, "tags/v1")); }, kReserved},
      {"delete invalid", [](RefsTest& t) { return outcome(snapshot::delete_ref(*t.ds, "a//b")); },
       "config: ref name `a//b` is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 chars "
       "(spec/0002 \u00a710)"},
      {"delete bound Ref", [](RefsTest& t) { return outcome(snapshot::delete_ref(*t.ds, "ds")); },
       "config: refusing to delete `ds` \u2014 it is the Ref this Dataset is bound to; open or branch a different Ref "
       "first"},
      {"delete fails",
       [](RefsTest& t) {
         t.faults->op = "delete";
         return outcome(snapshot::delete_ref(*t.ds, "b"));
       },
       "connector: delete ref `b`: " + injected},
      {"list fails",
       [](RefsTest& t) {
         t.faults->op = "list";
         return outcome(snapshot::list_refs(*t.ds));
       },
       "connector: LIST refs/: " + injected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp for the test and will run TearDown after it, so tearing
    // down first keeps the pairs matched. The new fixture also drops the Refs and armed faults of
    // the case before.
    TearDown();
    SetUp();
    const Multihash tip = *ds->view()->current_manifest;
    EXPECT_EQ(c.run(*this), c.expected);
    EXPECT_EQ(ref("ds"), tip);
    EXPECT_EQ(stored_refs(), c.refs);
  }
}

// A branch handle starts at the tip with the source's Timeline and Schema,
// and its commits move only the new Ref; the source's commits move only its
// own.
TEST_P(RefsTest, BranchWritesIndependentlyOfItsSource) {
  const Multihash tip = *ds->view()->current_manifest;
  auto b = branch("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->view()->name_text(), "b");
  EXPECT_EQ(b->view()->current_manifest, tip);
  EXPECT_EQ(b->view()->timeline, ds->view()->timeline);
  EXPECT_EQ(b->view()->field_tracks, ds->view()->field_tracks);
  EXPECT_EQ(ref("b"), tip);

  const Multihash on_branch = commit(*b, "branch");
  EXPECT_EQ(ref("b"), on_branch);
  EXPECT_EQ(ref("ds"), tip);
  EXPECT_EQ(ds->view()->current_manifest, tip);
  auto walked = snapshot::history(*b);
  ASSERT_TRUE(walked.has_value()) << outcome(walked);
  // The branch's history runs on into its source: its own commit, then the tip it was made from.
  ASSERT_EQ(walked->size(), 2u);
  EXPECT_EQ((*walked)[0].manifest, on_branch);
  EXPECT_EQ((*walked)[1].manifest, tip);

  const Multihash on_source = commit(*ds, "source");
  EXPECT_EQ(ref("ds"), on_source);
  EXPECT_EQ(ref("b"), on_branch);
}

// Work staged on the source and not committed stays with the source: the
// branch starts from the bindings of the published tip.
TEST_P(RefsTest, BranchLeavesStagedWorkBehind) {
  // A copy, not a reference, so it keeps the published bindings when the append below changes the
  // view.
  const auto published = ds->view()->field_tracks;
  auto staged = ds->append({test::int_sample(1), test::int_sample(2)}, {.commit = false});
  ASSERT_TRUE(staged.has_value()) << outcome(staged);
  // Makes sure the uncommitted append really changed the source's bindings; otherwise the
  // comparison with the branch would prove nothing.
  ASSERT_NE(ds->view()->field_tracks, published);

  auto b = branch("b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->staged().empty());
  EXPECT_EQ(b->view()->field_tracks, published);
  // Nothing is staged on the branch, so its commit writes nothing; the
  // source still commits its own work.
  EXPECT_EQ(outcome(b->commit()), "<ok>");
  EXPECT_EQ(ref("b"), ref("ds"));
  EXPECT_EQ(outcome(ds->commit()), "<ok>");
  EXPECT_NE(ref("ds"), ref("b"));
}

// A snapshot pins the tip under "<ref>@<label>" and stays there while the
// handle writes on; deleting it removes only the Ref.
TEST_P(RefsTest, SnapshotPinsTheTipAndDeletesAlone) {
  const Multihash tip = *ds->view()->current_manifest;
  auto made = snapshot::create(*ds, "nightly");
  ASSERT_TRUE(made.has_value()) << outcome(made);
  // The result names the Ref in full, `ds@nightly`, though just the label was passed in, and the
  // handle stays bound to `ds`.
  EXPECT_EQ(*made, (SnapshotRef{"ds@nightly", tip, ds->view()->timeline}));
  EXPECT_EQ(ds->view()->name_text(), "ds");

  const Multihash next = commit(*ds, "after");
  EXPECT_EQ(ref("ds"), next);
  EXPECT_EQ(ref("ds@nightly"), tip);

  // Clears the record so that it holds the delete alone. One recorded call shows that the verb
  // neither looks the Ref up first nor removes objects; the pinned Manifest is then still loaded
  // from the store.
  store->clear();
  ASSERT_EQ(outcome(snapshot::delete_ref(*ds, "ds@nightly")), "<ok>");
  EXPECT_EQ(store->calls(), std::vector<std::string>{"delete refs/ds@nightly"});
  EXPECT_EQ(ref("ds@nightly"), std::nullopt);
  EXPECT_TRUE(fetch::load_manifest(*inner, tip).has_value());
  EXPECT_EQ(ref("ds"), next);
}

TEST_P(RefsTest, ListRefsInByteOrder) {
  ASSERT_NE(branch("main"), nullptr);
  ASSERT_NE(branch("b/x"), nullptr);
  ASSERT_TRUE(snapshot::create(*ds, "nightly").has_value());
  // This key lacks the `refs/` prefix and must stay out of the listing.
  test::put_raw(*inner, "manifests-not-a-ref", std::vector<uint8_t>{1});
  auto names = snapshot::list_refs(*ds);
  ASSERT_TRUE(names.has_value()) << outcome(names);
  // Plain string order: `ds` comes before `ds@nightly`, being its prefix, and a slash inside a
  // name is kept.
  EXPECT_EQ(*names, (std::vector<std::string>{"b/x", "ds", "ds@nightly", "main"}));
}

// The temporary files a writer killed mid-put leaves beside a Ref (empty,
// or holding the whole body) are no Refs: not listed, and no verb takes
// their name.
TEST_P(RefsTest, LeftoverTemporaryFilesAreNoRefs) {
  ASSERT_NE(branch("b/x"), nullptr);
  const Multihash tip = *ds->view()->current_manifest;
  const std::string etag = tip.to_base32();
  // The temporary name is built from the last segment of the Ref name, so the one for `b/x` sits
  // under `b/`. One file is empty and the other holds the tip's raw bytes, so neither size nor
  // content can be what rules it out.
  const std::string empty = FsConnector::temp_file_name("ds", etag, 4242, 0);
  const std::string whole = "b/" + FsConnector::temp_file_name("x", etag, 4242, 1);
  test::put_raw(*inner, "refs/" + empty, std::vector<uint8_t>{});
  test::put_raw(*inner, "refs/" + whole, tip.as_bytes());
  auto names = snapshot::list_refs(*ds);
  ASSERT_TRUE(names.has_value()) << outcome(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b/x", "ds"}));
  for (const std::string& name : {empty, whole}) {
    EXPECT_FALSE(snapshot::delete_ref(*ds, name).has_value()) << name;
    EXPECT_FALSE(snapshot::branch(*ds, name).has_value()) << name;
  }
  // Both files are still in the store: listing skips them and the refused verbs leave them alone.
  EXPECT_EQ(stored_refs(), (std::vector<std::string>{"b/x", whole, "ds", empty}));
}

// A handle opened on a snapshot Ref refuses every write before writing
// anything, and the snapshot keeps its Manifest; a branch from it writes.
TEST_P(RefsTest, SnapshotHandleNeverMoves) {
  ASSERT_TRUE(snapshot::create(*ds, "v1").has_value());
  const Multihash pinned = *ref("ds@v1");
  // Moves `ds` ahead of the snapshot, so opening `ds@v1` must give the pinned Manifest and not the
  // newer tip.
  commit(*ds, "moved on");
  auto opened = Dataset::open("ds@v1", std::nullopt, store);
  ASSERT_TRUE(opened.has_value()) << outcome(opened);
  Dataset& pin = **opened;
  ASSERT_EQ(pin.view()->current_manifest, pinned);

  struct Case {
    const char* name;
    std::function<std::string(Dataset&)> run;
  };
  const std::vector<Case> cases = {
      {"commit",
       [](Dataset& d) {
         // Goes to commit_staged directly, without the append and metadata verbs, to show that the
         // refusal holds there too. The patch gives it something to publish, since a commit with
         // nothing staged succeeds without writing.
         WriteQueue queue("commit");
         RegistryPatch patch = RegistryPatch::create({{"kelvora.note", CborValue::text("x")}}, {}).value();
         return outcome(d.commit_staged("commit", &patch, queue, std::nullopt));
       }},
      {"append_many", [](Dataset& d) { return outcome(d.append({test::int_sample(1)})); }},
      {"set_meta", [](Dataset& d) { return outcome(meta::set_meta(d, "kelvora.note", CborValue::text("x"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the record for each case, so the count of 0 writes below covers just this call; the
    // refusal must come before objects or a Ref are written.
    store->clear();
    EXPECT_EQ(c.run(pin), kSnapshotMoves);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(ref("ds@v1"), pinned);
    EXPECT_EQ(pin.view()->current_manifest, pinned);
  }

  auto fork = snapshot::branch(pin, "from-v1");
  ASSERT_TRUE(fork.has_value()) << outcome(fork);
  const Multihash forked = commit(**fork, "fork");
  EXPECT_EQ(ref("from-v1"), forked);
  EXPECT_EQ(ref("ds@v1"), pinned);
}

// --- History ------------------------------------------------------------------

TEST_P(RefsTest, HistoryFollowsFirstParents) {
  // A limit of 0 and a handle without a Manifest both give an empty history, not an error.
  EXPECT_EQ(snapshot::history(*ds, 0).value(), std::vector<HistoryEntry>{});
  EXPECT_EQ(snapshot::history(*unpublished()).value(), std::vector<HistoryEntry>{});

  const Multihash m1 = *ds->view()->current_manifest;
  const Multihash m2 = commit(*ds, "two");
  const Multihash m3 = commit(*ds, "three");
  // Builds the expected entry from the Manifest as stored, so each field is checked against the
  // published object. It needs a lineage track list, whose active tracks are counted.
  auto entry = [&](const Multihash& at) {
    const Manifest m = fetch::load_manifest(*inner, at).value();
    return HistoryEntry{at, m.ts, m.writer, m.parents.size(), m.tracks.as_lineage()->active.size()};
  };
  auto walked = snapshot::history(*ds);
  ASSERT_TRUE(walked.has_value()) << outcome(walked);
  EXPECT_EQ(*walked, (std::vector<HistoryEntry>{entry(m3), entry(m2), entry(m1)}));
  EXPECT_EQ(walked->back().parents_count, 0u);
  EXPECT_EQ(walked->front().tracks_count, 1u);
  EXPECT_EQ(snapshot::history(*ds, 2).value(), (std::vector<HistoryEntry>{entry(m3), entry(m2)}));

  // A merge Manifest counts both parents and the walk goes on with the first.
  auto b = branch("b");
  const Multihash side = commit(*b, "side");
  Manifest merge = fetch::load_manifest(*inner, m3).value();
  // The first parent is m2 and the second the branch's tip, so the walk goes merge, m2, m1: three
  // entries, with neither `side` nor m3 among them.
  merge.parents = {m2, side};
  merge.ts += 1;
  const Multihash merged = test::put_manifest(*inner, merge);
  auto at_merge = test::handle_on(store, ds->view()->schema, ds->view()->timeline, merged);
  auto from_merge = snapshot::history(*at_merge);
  ASSERT_TRUE(from_merge.has_value()) << outcome(from_merge);
  ASSERT_EQ(from_merge->size(), 3u);
  EXPECT_EQ((*from_merge)[0].parents_count, 2u);
  EXPECT_EQ((*from_merge)[1], entry(m2));
  EXPECT_EQ((*from_merge)[2], entry(m1));

  // Collection removed the oldest Manifest: the history ends before it.
  ASSERT_TRUE(inner->delete_(ObjectKey::manifest(m1).to_path()).has_value());
  EXPECT_EQ(snapshot::history(*ds).value(), (std::vector<HistoryEntry>{entry(m3), entry(m2)}));
}

// A Manifest that cannot be read as itself fails the history rather than
// shortening it; a paged track list is refused.
TEST_P(RefsTest, HistoryRefusesWhatItCannotRead) {
  const Multihash m1 = *ds->view()->current_manifest;
  // m2 sits in the middle, so the tip loads and the walk fails on its second step.
  const Multihash m2 = commit(*ds, "two");
  commit(*ds, "three");
  const std::string m2_key = ObjectKey::manifest(m2).to_path();
  const std::vector<uint8_t> m1_bytes = inner->get(ObjectKey::manifest(m1).to_path(), std::nullopt)->bytes.to_vec();

  struct Case {
    const char* name;
    std::function<std::string(RefsTest&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"transport error",
       [&](RefsTest& t) {
         t.faults->op = "get";
         // The prefix limits the fault to m2's key, so the read of the tip goes through and the
         // error names m2.
         t.faults->prefix = m2_key;
         return outcome(snapshot::history(*t.ds));
       },
       "connector: manifest " + m2.to_base32() + ": " + test::FailingStore::failure().display()},
      {"substituted bytes",
       [&](RefsTest& t) {
         // m1's bytes are a valid Manifest stored under m2's key. Decoding would succeed, so it
         // takes the content hash to see that they are not m2; the error carries both the hash
         // found, m1, and the one asked for, m2.
         test::put_raw(*t.inner, m2_key, m1_bytes);
         return outcome(snapshot::history(*t.ds));
       },
       fetch::content_mismatch("manifest", m2_key, m1_bytes.size(), m1, m2).display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved because the cases share one store and one of them overwrites this object. The fault is
    // disarmed and the bytes put back before the next case.
    const std::vector<uint8_t> kept = inner->get(m2_key, std::nullopt)->bytes.to_vec();
    EXPECT_EQ(c.run(*this), c.expected);
    faults->op.clear();
    test::put_raw(*inner, m2_key, kept);
  }

  // The paged list makes history refuse the whole call, though the Manifest's parent m1 is intact
  // in the store.
  const Multihash paged = test::put_manifest_bytes(*inner, test::read_only_manifest(test::paged_tracks(), {m1}, 5));
  EXPECT_EQ(outcome(snapshot::history(*test::handle_on(store, ds->view()->schema, ds->view()->timeline, paged))),
            "protocol: manifest " + paged.to_base32() +
                " carries a paged track list; history reports a walked count and this walk needs I/O, so it refuses "
                "rather than reporting a successful zero");
  // A Legacy list is counted inline.
  const Multihash legacy = test::put_manifest_bytes(*inner, test::read_only_manifest(test::legacy_tracks(), {}, 6));
  auto walked = snapshot::history(*test::handle_on(store, ds->view()->schema, ds->view()->timeline, legacy));
  ASSERT_TRUE(walked.has_value()) << outcome(walked);
  EXPECT_EQ(*walked, (std::vector<HistoryEntry>{{legacy, 6, "w", 0, 0}}));
}

}  // namespace refs_test
}  // namespace kelvora
