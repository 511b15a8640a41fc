/*
 * Exercises the CMAF path of a dataset from local files to stored objects and back. Ingest tests
 * write init and fragment files to a per-test temporary directory, run ingest_cmaf_files on a
 * dataset, and check the report, the bound Track's entries, the recorded puts or the manifest.
 * Read tests compare the file read_video wrote with the init followed by the fragments, some after
 * rebinding the Track or overwriting stored objects. Many refusals are matched on their exact
 * text, so rewording a message means changing it here too. The tests need a Linux host: some cases
 * read /proc, and the last one runs ffmpeg and ffprobe.
 */
#include "dataset/video_item/ingest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/outboard.h"
#include "connector/write_budget.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/view.h"
#include "dataset/video_item/reassemble.h"
#include "support/dataset_fixture.h"
#include "support/fragment_fixture.h"
#include "support/init_segment_fixture.h"
#include "support/schema_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace ingest_test {

// One minute in nanoseconds, the unit of fragment times. Stored fragments are keyed by the minute
// they start in, so adding kMinute to a start moves a fragment under another minute.
constexpr uint64_t kMinute = 60'000'000'000;

// Gives a test a dataset with two Video fields that an ingest can target, plus a text and a
// VideoItem field that it has to refuse, and a directory of its own for input and output files.
class CmafIngest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    create(test::schema_of({SchemaField{"movie", false, FieldKind::Video{"h264", {}, {}}},
                            SchemaField{"hevc_movie", false, FieldKind::Video{"hevc", {}, {}}},
                            test::text_field("caption", false),
                            {"clips", false, FieldKind::VideoItem{"h264"}}}),
           test::Nonce{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    // mkdtemp replaces the six X characters in place, so the template has to be a mutable string,
    // and `dir` is taken from it only after the call succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-cmaf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes `bytes` to the file `name` in the test directory; its path.
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. A file already there under that name is
    // truncated.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::vector<uint8_t> fill(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }
  // The bytes are the same under whatever name is given, which lets a test show that inits are
  // matched by content and not by path.
  std::string init_file(const std::string& name = "init.mp4") { return file(name, test::init_segment::good_h264()); }

  Result<CmafIngestReport, DatasetError> ingest(const std::string& init, std::vector<CmafFragmentFile> fragments,
                                                std::string_view field = "movie") {
    return cmaf::ingest_cmaf_files(*ds, field, init, std::move(fragments));
  }
  // For ingests that are expected to succeed: an error is recorded as a test failure with its
  // text, so callers can use the report directly.
  CmafIngestReport ingested(const std::string& init, std::vector<CmafFragmentFile> fragments) {
    auto out = ingest(init, std::move(fragments));
    if (!out) ADD_FAILURE() << out.error().display();
    return std::move(out.value());
  }
  // The Fragment entries of the Track "movie" is bound to, and its init.
  std::vector<FragmentEntry> movie_entries() {
    // Looks the Track up again on each call, so the result reflects the latest ingest or rebind.
    // Both dereferences rely on the Track holding its entries inline and on their being Fragment
    // entries.
    const Track t = *test::field_track(*ds, "movie");
    return *t.object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>();
  }

  std::string dir;
};

TEST_F(CmafIngest, RefusalsBeforeAnyWrite) {
  const std::string init = init_file();
  const std::string a = file("a.m4s", fill(1, 10));
  // 16 MiB is 16777216 bytes; one more is the smallest size over the limit and gives the 16777217
  // in the expected error.
  const std::string big = file("big.mp4", fill(0, (16u << 20) + 1));
  struct Case {
    const char* name;
    std::string field;
    std::string init;
    std::vector<CmafFragmentFile> fragments;
    std::string error;
  };
  // A case has one fault, except that the empty extent also names a file that does not exist. That
  // its error is about the extent shows extents are checked before fragment files are opened. The
  // extent 5..5 shows that t_end has to be greater than t_start, not merely equal.
  const Case cases[] = {
      {"unknown field", "nope", init, {{a, 0, 1}}, "schema mismatch: ingest_cmaf: field `nope` not in schema"},
      {"text field",
       "caption",
       init,
       {{a, 0, 1}},
       "schema mismatch: ingest_cmaf: field `caption` is not a Video field"},
      {"VideoItem field",
       "clips",
       init,
       {{a, 0, 1}},
       "schema mismatch: ingest_cmaf: field `clips` is not a Video field"},
      {"no fragments", "movie", init, {}, "schema mismatch: ingest_cmaf: no fragments supplied"},
      {"empty extent names index and path",
       "movie",
       init,
       {{a, 0, 1}, {dir + "/missing.m4s", 5, 5}},
       "schema mismatch: fragment 1 (" + dir + "/missing.m4s) has t_end <= t_start (5..5)"},
      {"init absent",
       "movie",
       dir + "/none.mp4",
       {{a, 0, 1}},
       "connector: read init segment " + dir + "/none.mp4: No such file or directory (os error 2)"},
      {"oversized init",
       "movie",
       big,
       {{a, 0, 1}},
       "connector: read init segment " + big + ": 16777217 bytes exceeds the 16 MiB limit of an init segment"},
      // Its metadata reports 0 bytes, its reads return more.
      {"init that grows while read",
       "movie",
       "/proc/self/status",
       {{a, 0, 1}},
       "connector: read init segment /proc/self/status: file grew past the 0 bytes its metadata reported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Drops the calls recorded so far, so the put count below belongs to this ingest alone.
    store->clear();
    auto out = ingest(k.init, k.fragments, k.field);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
    EXPECT_EQ(store->count("put"), 0u);
  }
}

TEST_F(CmafIngest, ClipsMergeIntoTheFieldTrack) {
  const std::string init = init_file();
  const std::string a = file("a.m4s", fill(1, 10)), b = file("b.m4s", fill(2, 20)), c = file("c.m4s", fill(3, 30));
  // Given out of order; b and c start in the same minute.
  const CmafIngestReport first =
      ingested(init, {{c, kMinute + 50, kMinute + 90}, {a, 0, 100}, {b, kMinute, kMinute + 50}});
  EXPECT_EQ(first.field, "movie");
  EXPECT_EQ(first.modality, tag("movie").text());
  EXPECT_EQ(first.init_hash, Multihash::hash_bytes(test::init_segment::good_h264()));
  EXPECT_EQ(first.fragment_count, 3u);
  // Coverage runs from the lowest start to the highest end, whatever the order given: 0 comes from
  // `a`, the second fragment passed, and kMinute + 90 from `c`, the first.
  EXPECT_EQ(first.coverage_start_ns, 0u);
  EXPECT_EQ(first.coverage_end_ns, kMinute + 90);
  // The handle that ran the ingest already shows the new manifest and Track, with no reopen in
  // between.
  EXPECT_EQ(*ds->view()->current_manifest, first.manifest);
  EXPECT_EQ(ds->view()->field_tracks.at("movie").track, first.track);
  EXPECT_EQ(test::field_track(*ds, "movie")->init_segment, first.init_hash);
  std::vector<uint64_t> starts;
  for (const FragmentEntry& e : movie_entries()) {
    starts.push_back(e.t_start);
    // The ingest stores a fragment as an object of its own, so an entry has no offset into a pack.
    EXPECT_EQ(e.pack_offset, std::nullopt);
    EXPECT_FALSE(e.is_manifest);
    // Stored under the minute it starts in, with its outboard for range reads.
    const std::string path =
        cmaf::fragment_key(ds->view()->timeline, tag("movie"), e.t_start, e.fragment_address).to_path();
    // Reads from the store behind the recording one, at a path rebuilt from the entry alone:
    // Timeline, modality, start and address have to be enough to find the object.
    const auto got = store->inner()->get(path, std::nullopt);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(got->bytes.size(), e.byte_size);
  }
  // The input order was c, a, b. The entries come back sorted by start, which also puts `b` before
  // `c` inside their shared minute.
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, kMinute, kMinute + 50}));

  // A second clip with the same init: the re-ingested fragment is kept
  // once, the same bytes at another start give a second entry.
  const std::string copy = init_file("copy.mp4");
  // The count is that of the whole Track, not of this call: three entries were there, {a, 0, 100}
  // is already among them and {a, 200, 300} is new, which makes 4. The copied init file is
  // accepted because its bytes hash to the init the Track already has.
  const CmafIngestReport second = ingested(copy, {{a, 0, 100}, {a, 200, 300}});
  EXPECT_EQ(second.fragment_count, 4u);
  starts.clear();
  for (const FragmentEntry& e : movie_entries()) starts.push_back(e.t_start);
  // Start 200 lies in the first minute, so the new entry is merged between 0 and kMinute instead
  // of being appended.
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 200, kMinute, kMinute + 50}));

  // Another init is refused before anything is written.
  std::vector<uint8_t> other = test::init_segment::good_h264();
  // One extra byte is enough to give the init another hash.
  other.push_back(0);
  const std::string other_init = file("other.mp4", other);
  store->clear();
  auto refused = ingest(other_init, {{b, 400, 500}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("differs from the track's existing init"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(store->count("put"), 0u);
  // The refusal leaves the handle on the manifest of the second ingest.
  EXPECT_EQ(*ds->view()->current_manifest, second.manifest);
}

TEST_F(CmafIngest, StaleHandlesAreRefusedBeforeAnyWrite) {
  const std::string init = init_file();
  const std::string a = file("a.m4s", fill(1, 10));
  // The field has to be bound by a first ingest, or there would be no stored binding for the
  // handle's edited view to disagree with.
  ingested(init, {{a, 0, 100}});
  const FieldTrack bound = ds->view()->field_tracks.at("movie");
  const Multihash timeline = ds->view()->timeline;
  // Hashing the Timeline's own bytes gives a well-formed address that differs from it. The
  // timeline and track cases both use it.
  const Multihash other = Multihash::hash_bytes(ByteView(timeline.as_bytes()));
  const std::string modality = bound.modality.text();
  std::string renamed = modality;
  // Only the codec part of the modality text changes, so the renamed modality still has the form
  // of a real one.
  renamed.replace(renamed.find("h264"), 4, "h265");
  struct Case {
    const char* name;
    std::function<void(DatasetView&)> edit;
    std::string error;
  };
  // An edit changes one part of what the handle believes, while the stored manifest keeps the true
  // binding. The expected texts quote the stored value first and the handle's second, so swapping
  // them in a message fails the case.
  const Case cases[] = {
      {"modality", [&](DatasetView& v) { v.field_tracks.at("movie").modality = BindingModality(renamed); },
       "protocol: CMAF ingest: field `movie` is bound to modality `" + modality + "` but this ingest targets `" +
           renamed + "` (stale handle? reopen and retry)"},
      {"timeline", [&](DatasetView& v) { v.timeline = other; },
       "protocol: CMAF ingest: field `movie` is bound on Timeline " + timeline.to_base32() + " but this handle is on " +
           other.to_base32() + "; the fragments would be written under the wrong Timeline's path"},
      {"track", [&](DatasetView& v) { v.field_tracks.at("movie").track = other; },
       "protocol: CMAF ingest: field `movie` is bound to Track " + bound.track.to_base32() +
           " but this handle's cache names " + other.to_base32() +
           "; growing the cached version would replace the bound one with an ingest over different fragments "
           "(stale handle? reopen and retry)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts the case from a fresh handle; otherwise the edit of the case before would still be in
    // its view and could be the one reported.
    reopen();
    test::install_edited_view(*ds, k.edit);
    store->clear();
    // The extent is new to the Track, so the ingest has something to add and cannot succeed merely
    // because the fragment is already there.
    auto out = ingest(init, {{a, 100, 200}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
    EXPECT_EQ(store->count("put"), 0u);
  }
}

TEST_F(CmafIngest, AFragmentThatCannotBeReadStopsTheIngest) {
  const std::string init = init_file();
  const std::string a = file("a.m4s", fill(1, 10));
  // The manifest the dataset had before any ingest; a failed one must leave it in place.
  const Multihash before = *ds->view()->current_manifest;
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir + "/gone.m4s", "connector: read fragment " + dir + "/gone.m4s: No such file or directory (os error 2)"},
      {"/proc/self/status",
       "connector: read fragment /proc/self/status: file grew past the 0 bytes its metadata reported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The readable fragment comes first, so the failure occurs partway through the list. The
    // number of puts is not checked here: the rule is that the manifest does not move, not that
    // nothing was written.
    auto out = ingest(init, {{a, 0, 100}, {k.path, 100, 200}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
    EXPECT_EQ(*ds->view()->current_manifest, before);
    // The handle's view and the head ref in the store are checked separately, as either could have
    // advanced without the other.
    EXPECT_EQ(test::ref_head(*store->inner()), before);
  }
}

// A Track the ingest cannot grow is refused before anything is written.
TEST_F(CmafIngest, TrackFormsThatCannotGrow) {
  const std::string init = init_file();
  const std::string a = file("a.m4s", fill(1, 10));
  const CmafIngestReport first = ingested(init, {{a, 0, 100}});
  const Track stored = *test::field_track(*ds, "movie");
  // An address to fill the references with; no object is stored under it by this test.
  const Multihash some = Multihash::hash_bytes(ByteView());
  struct Case {
    const char* name;
    ObjectIndex index;
    std::string error;
  };
  // The forms fall into three groups: Tracks with only scalar data, paged Fragment Tracks whose
  // growth is not implemented, and inline entries of another kind, which an ingest would otherwise
  // replace.
  const Case cases[] = {
      {"scalar B-tree", ScalarBTreeReference{some, 1, 1, 1}, "protocol: CMAF field resolved to a scalar-only Track"},
      {"hot overlay", ObjectIndex::HotOverlay{some, some}, "protocol: CMAF field resolved to a scalar-only Track"},
      {"paged", PagedReference{some, 1, 1, 0, 2},
       "not yet implemented (planned for CMAF ingest): paged Fragment tracks — growing one means re-emitting every "
       "leaf and the pages above it"},
      {"another inline kind", TrackEntries(std::vector<SpatialBucketEntry>{}),
       "protocol: CMAF ingest: field `movie` is not a Fragment track (SpatialBucket); ingesting into it would replace "
       "its contents with CMAF fragments"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Only the index is replaced; the modality and init stay those of the real Track, so the
    // refusal can only come from its form.
    Track edited = stored;
    edited.object_index = k.index;
    // The edited Track is cached under the address the manifest already names. The binding still
    // agrees with the handle, so the ingest gets past the stale-handle checks and meets the edited
    // form. A later case inserts under the same address and takes its place.
    ds->view()->cache->insert<Track>(first.track, std::move(edited), 100);
    store->clear();
    auto out = ingest(init, {{a, 100, 200}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), k.error);
    EXPECT_EQ(store->count("put"), 0u);
  }
}

// The buffer of a file is claimed against its lease before it is read.
TEST_F(CmafIngest, FileBuffersAreClaimedBeforeTheRead) {
  const std::string a = file("a.m4s", fill(1, 10));
  // Admits several leases at once, so a case depends on the size its lease declares and not on
  // waiting for another.
  const std::shared_ptr<WriteBudget> budget = WriteBudget::create(4);
  struct Case {
    uint64_t declared;
    std::string error;  // empty: read and claimed
  };
  // The file has 10 bytes. Declaring 10 leaves 0 unclaimed and declaring 16 leaves 6, so a lease
  // may declare more than it uses. Declaring 5 cannot cover the buffer and is refused.
  const Case cases[] = {
      {10, ""},
      {16, ""},
      {5,
       "connector: CMAF ingest: backend error: write lease declared 5 bytes with 5 unclaimed, but a 10-byte buffer "
       "was claimed against it; declare every buffer the producer holds when the lease is taken"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.declared);
    const uint64_t sizes[] = {k.declared};
    const std::shared_ptr<WriteLease> lease = WriteBudget::lease(budget, sizes).value();
    // The file is opened first, because its size is what gets claimed, and the claim comes before
    // the buffer is filled. The last argument is the prefix that shows up in the error text after
    // "connector: ".
    auto got = cmaf::read_claimed(fs_read::open("fragment", a).value(), lease, "CMAF ingest: ");
    if (k.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->bytes.size(), 10u);
      // The claim is returned together with the bytes, so its lifetime can follow that of the
      // buffer.
      ASSERT_TRUE(got->claim.has_value());
      EXPECT_EQ(lease->unclaimed_bytes(), k.declared - 10);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), k.error);
      // A refused claim takes nothing: all 5 declared bytes are still unclaimed.
      EXPECT_EQ(lease->unclaimed_bytes(), k.declared);
    }
  }
  // Without a budget nothing is claimed.
  auto plain = cmaf::read_claimed(fs_read::open("fragment", a).value(), nullptr, "CMAF ingest: ");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->claim.has_value());
}

// On a connector whose budget admits one lease at a time, the init and every
// fragment are written under a lease of their own: the fragment's declares
// its bytes and its outboard, claimed before the file is read.
TEST_F(CmafIngest, EachFileIsWrittenUnderItsOwnLease) {
  auto budgeted = std::make_shared<test::FaultConnector>();
  // The budget is set before the dataset is created, so the connector has it from the first write
  // on.
  budgeted->budget = WriteBudget::create(1);
  auto bds = test::create_dataset(budgeted, test::schema_of({{"movie", false, FieldKind::Video{"h264", {}, {}}}}),
                                  test::Nonce{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  ASSERT_NE(bds, nullptr);
  // The two sizes are far apart, so a declaration computed for one file and reused for the other
  // would not match.
  const std::string a = file("a.m4s", fill(1, 100'000)), b = file("b.m4s", fill(2, 20));
  auto report = cmaf::ingest_cmaf_files(*bds, "movie", init_file(), {{a, 0, 100}, {b, 100, 200}});
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const Track t = *test::field_track(*bds, "movie");
  const auto& entries = *t.object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>();
  ASSERT_EQ(entries.size(), 2u);
  const ModalityTag movie = test::field_tag(*bds, "movie");
  std::vector<std::string> paths;
  // Puts are recorded by path, so the paths are rebuilt here to tell the fragments' puts from the
  // others; paths[i] belongs to entries[i].
  for (const FragmentEntry& e : entries) {
    paths.push_back(cmaf::fragment_key(bds->view()->timeline, movie, e.t_start, e.fragment_address).to_path());
  }
  const std::string init_path = ObjectKey::init(bds->view()->timeline, movie, report->init_hash).to_path();
  size_t seen = 0;
  // Leased puts at other paths are skipped, as only the init and the fragments are under test.
  for (const test::FaultConnector::LeasedPut& put : budgeted->leased()) {
    if (put.path == init_path) {
      // The init's lease declares just its own bytes, with nothing added for an outboard.
      EXPECT_EQ(put.declared, put.size);
      ++seen;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (put.path != paths[i]) continue;
      EXPECT_EQ(put.size, entries[i].byte_size);
      EXPECT_EQ(put.declared, put.size + bao::outboard_size(put.size));
      ++seen;
    }
  }
  // One init and two fragments make 3. Without the count the test would pass if no path matched,
  // and a fragment put twice under a lease would bring it to 4.
  EXPECT_EQ(seen, 3u);
}

// Adds helpers for reading a field back into a file and comparing that file byte for byte.
class CmafReadVideo : public CmafIngest {
 protected:
  static std::vector<uint8_t> contents(const std::string& path) {
    // The stream-buffer iterators copy raw bytes without skipping whitespace. A file that cannot
    // be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::string read_error(std::string_view field, const std::string& out) {
    // Runs a full read, so on failure `out` may hold what was written before the error; tests that
    // look at partial output depend on this.
    auto got = cmaf::read_video(*ds, field, out);
    EXPECT_FALSE(got.has_value());
    return got.has_value() ? "no error" : got.error().display();
  }
};

TEST_F(CmafReadVideo, RefusalsBeforeTheFileIsCreated) {
  const std::string out = dir + "/out.mp4";
  EXPECT_EQ(read_error("nope", out), "schema mismatch: read_video: field `nope` not found");
  // "movie" is in the schema, but nothing was ingested into it in this test, so it has no init to
  // start the file with.
  EXPECT_EQ(read_error("movie", out),
            "schema mismatch: read_video: field `movie` has no init segment (not a CMAF Track)");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CmafReadVideo, InitThenFragmentsInStartOrder) {
  const std::string a = file("a.m4s", fill(1, 10)), b = file("b.m4s", fill(2, 20)), c = file("c.m4s", fill(3, 30));
  // `b` is left for a second ingest although it sorts between `a` and `c`, so the order of the
  // output cannot come from the order of the ingests.
  ingested(init_file(), {{c, kMinute + 50, kMinute + 90}, {a, 0, 100}});
  ingested(init_file("again.mp4"), {{b, kMinute, kMinute + 50}});
  // An existing longer file is overwritten from its start and truncated.
  const std::string out = file("out.mp4", fill(9, 4096));
  auto got = cmaf::read_video(*ds, "movie", out);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, out);
  std::vector<uint8_t> expected = test::init_segment::good_h264();
  for (const auto& part : {fill(1, 10), fill(2, 20), fill(3, 30)})
    expected.insert(expected.end(), part.begin(), part.end());
  // Comparing the whole contents also catches bytes of the old 4096-byte file left behind the new
  // end.
  EXPECT_EQ(contents(out), expected);
}

TEST_F(CmafReadVideo, SubstitutedObjectsAreRefused) {
  const std::string a = file("a.m4s", fill(1, 10)), b = file("b.m4s", fill(2, 20));
  const CmafIngestReport r = ingested(init_file(), {{a, 0, 100}, {b, 100, 200}});
  const std::vector<FragmentEntry> entries = movie_entries();
  const std::string out = dir + "/out.mp4";
  // The second Fragment's key holds other bytes: the init and the first
  // Fragment stay in the file.
  const std::string second =
      cmaf::fragment_key(ds->view()->timeline, tag("movie"), 100, entries[1].fragment_address).to_path();
  // The replacement has the 20 bytes of the original, so the size in the entry still fits and only
  // the content disagrees with the address.
  test::put_raw(*store->inner(), second, fill(7, 20));
  // The streamed call runs only if the expectation fails; on success there has been a single read,
  // and its partial file is checked next.
  EXPECT_TRUE(read_error("movie", out).starts_with("protocol: ")) << read_error("movie", out);
  std::vector<uint8_t> partial = test::init_segment::good_h264();
  // Ten bytes of value 1, the contents of a.m4s.
  partial.insert(partial.end(), 10, 1);
  EXPECT_EQ(contents(out), partial);
  // Another init under the init key.
  test::put_raw(*store->inner(), ObjectKey::init(ds->view()->timeline, tag("movie"), r.init_hash).to_path(), fill(0, 8));
  EXPECT_TRUE(read_error("movie", out).starts_with("protocol: ")) << read_error("movie", out);
  // A missing Fragment keeps the text of a failed get.
  ASSERT_TRUE(store->inner()->delete_(second).has_value());
  // The genuine init is put back first, or the read would stop at the init again and not reach the
  // missing Fragment.
  test::put_raw(*store->inner(), ObjectKey::init(ds->view()->timeline, tag("movie"), r.init_hash).to_path(),
                test::init_segment::good_h264());
  EXPECT_TRUE(read_error("movie", out).starts_with("connector: GET fragment: ")) << read_error("movie", out);
}

TEST_F(CmafReadVideo, PackedSlicesAndChunkedFragments) {
  const std::string a = file("a.m4s", fill(1, 10)), b = file("b.m4s", fill(2, 20));
  ingested(init_file(), {{a, 0, 100}, {b, 100, 200}});
  // Kept before the Track is rebound. The objects stay in the store, so the last part of the test
  // can name them again.
  const std::vector<FragmentEntry> ingested_entries = movie_entries();
  // A pack of two members, 30 and 40 bytes, stored with its outboard.
  std::vector<uint8_t> pack_bytes = fill(5, 30);
  // The members have different fill bytes and lengths, so a slice taken at a wrong offset or
  // length changes the output.
  pack_bytes.insert(pack_bytes.end(), 40, 6);
  const Multihash pack = Multihash::hash_bytes(pack_bytes);
  // The pack is keyed with start 0. The entries that use it start at 0 and 100, both in the first
  // minute, so both lead to this same path.
  const std::string pack_path = cmaf::fragment_key(ds->view()->timeline, tag("movie"), 0, pack).to_path();
  ASSERT_TRUE(
      put_with_outboard(*store->inner(), pack_path, Bytes(std::vector<uint8_t>(pack_bytes)), PutPrecondition::none())
          .has_value());
  // Rebinds "movie" to a Track like its own holding `entries`.
  const auto bind = [&](std::vector<FragmentEntry> entries) {
    // Starts from the bound Track so that its init is kept, and replaces only the entries. The new
    // Track is encoded, stored under the hash of its bytes, and then installed in the manifest in
    // place of the old one.
    Track t = *test::field_track(*ds, "movie");
    t.object_index = ObjectIndex(TrackEntries(std::move(entries)));
    const std::vector<uint8_t> bytes = ds->encode_track(t).value();
    TrackEntry active = active_entry("movie");
    active.address =
        put_object(ObjectKey::track(ds->view()->timeline, tag("movie"), Multihash::hash_bytes(bytes)), bytes);
    install("movie", active, {}, [](ManifestFields&) {});
  };
  std::vector<uint8_t> expected = test::init_segment::good_h264();
  const std::string out = dir + "/out.mp4";

  // The first entry takes bytes 0 to 30 of the pack and the second the 40 bytes from offset 30, so
  // together they give back the pack whole.
  bind({{0, 100, 30, pack, false, 0}, {100, 200, 40, pack, false, 30}});
  auto got = cmaf::read_video(*ds, "movie", out);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Works on a copy, as `expected` has to stay the bare init for the chunked case below.
  std::vector<uint8_t> packed = expected;
  packed.insert(packed.end(), pack_bytes.begin(), pack_bytes.end());
  EXPECT_EQ(contents(out), packed);

  // A chunked Fragment is refused after what sorts before it was written.
  bind({{100, 200, 20, ingested_entries[1].fragment_address, true, std::nullopt}, ingested_entries[0]});
  EXPECT_NE(read_error("movie", out).find("chunked (ItemManifest) video fragments — CMAF fragments are not chunked"),
            std::string::npos);
  // The chunked entry was listed first but starts at 100, so the plain Fragment at 0 had been
  // written by the time of the refusal.
  expected.insert(expected.end(), 10, 1);
  EXPECT_EQ(contents(out), expected);
}

// Clips cut by ffmpeg's CMAF muxer come back as one file ffprobe reads whole.
TEST_F(CmafReadVideo, FfmpegClipsRoundTrip) {
  struct Case {
    const char* field;
    const char* encoder;
  };
  // The encoder has to produce the codec its field declares: h264 for "movie", hevc for
  // "hevc_movie".
  const Case cases[] = {{"movie", "libx264"}, {"hevc_movie", "libx265"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.encoder);
    const std::string out = dir + "/" + k.encoder;
    std::filesystem::create_directories(out);
    // 30 frames at 10 per second last 3 seconds. With -g 10 a keyframe comes at least every 10
    // frames, so segments of 1 second can start on one and the muxer cuts three. The output goes
    // to a log file in the same directory.
    const std::string cut = "cd '" + out +
                            "' && ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 "
                            "-frames:v 30 -pix_fmt yuv420p -c:v " +
                            k.encoder +
                            " -g 10 -f dash -dash_segment_type mp4 -movflags +cmaf -seg_duration 1 "
                            "-init_seg_name init.m4s -media_seg_name 'frag-$Number$.m4s' out.mpd >log 2>&1";
    ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
    std::vector<CmafFragmentFile> fragments;
    std::vector<uint8_t> expected = contents(out + "/init.m4s");
    // Segment numbers start at 1, and the loop ends at the first number without a file.
    for (int i = 1; std::filesystem::exists(out + "/frag-" + std::to_string(i) + ".m4s"); ++i) {
      const std::string path = out + "/frag-" + std::to_string(i) + ".m4s";
      const std::vector<uint8_t> bytes = contents(path);
      // The expected bytes are gathered in playing order, while the list of fragments is built in
      // reverse, so the ingest has to sort them.
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      // Given last first.
      fragments.insert(fragments.begin(), {path, uint64_t(i - 1) * 1'000'000'000, uint64_t(i) * 1'000'000'000});
    }
    ASSERT_EQ(fragments.size(), 3u);
    auto report = cmaf::ingest_cmaf_files(*ds, k.field, out + "/init.m4s", fragments);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    const std::string whole = out + "/whole.mp4";
    auto got = cmaf::read_video(*ds, k.field, whole);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The file read back is the plain concatenation of the init and the segments, with no box
    // rewritten.
    EXPECT_EQ(contents(whole), expected);
    // With -count_frames ffprobe reads the stream through and counts the frames it gets, instead
    // of relying on a number in the headers.
    const std::string probe =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        whole + "' > '" + out + "/frames'";
    ASSERT_EQ(std::system(probe.c_str()), 0) << probe;
    std::ifstream frames(out + "/frames");
    // If ffprobe printed nothing the count stays 0 and the comparison fails.
    int count = 0;
    frames >> count;
    EXPECT_EQ(count, 30);
  }
}

}  // namespace ingest_test
}  // namespace kelvora
