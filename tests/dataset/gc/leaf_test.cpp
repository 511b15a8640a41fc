// The collector's leaf walks over a memory store: text and SPLADE index
// objects, ItemManifests, VideoItems with inline and paged Fragment indexes,
// and SpatialBuckets of both storage modes, each with the gaps and aborts
// that damaged copies give.
#include "dataset/gc/leaf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"
#include "protocol/track/index_page.h"
#include "protocol/track/item_manifest.h"
#include "protocol/vector/reference_bucket.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/gc_fixture.h"
#include "support/video_item_publish_fixture.h"

namespace kelvora {
namespace leaf_test {

// Runs the collector's leaf-level marking on single objects and checks marks, gaps and refusals.
// The kinds differ in how they fail: a text index that is missing, altered or undecodable adds a
// line to closure_gaps and the run goes on; an ItemManifest is a gap when missing but an error
// when wrong; the VideoItem and SpatialBucket failures tested here are errors. Objects are stored
// under keys built from an address, so storing other bytes there imitates damage. Tests of the
// memos keep one run across calls, and the others start each case with a new or reset run.
const Multihash kTimeline = Multihash::hash_bytes(std::vector<uint8_t>{'t', 'l'});

// The cast only views the characters as bytes, without a copy; the view is used within this call
// and does not outlive the string.
Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

// A paged BM25 index over two captions, one term per page.
TextIndex::Paginated paged_text_index() {
  // The captions share "apple" and differ in the other word, so at one term per page the index has
  // more than one page to mark.
  const std::vector<TextDocument> docs = {{1, "red apple"}, {2, "green apple"}};
  TextIndex::Paginated paged = TextIndex::build(docs, TextIndex::kBm25, false, 1.2f, 0.75f, 1.0f).paginate(1);
  for (const PostingPage& page : paged.pages) {
    // The pages are named by the hash of their canonical encoding. The list must be filled before
    // the root is encoded, since the root's own address depends on it.
    paged.root.posting_pages.push_back(Multihash::hash_bytes(page.to_canonical_cbor().value()));
  }
  return paged;
}

TEST(GcTextIndexWalk, MarksPagesOrRecordsWhyNot) {
  const ModalityTag bm25 = ModalityTag::parse("text.utf8.bm25.field=caption").value();
  const ModalityTag splade = ModalityTag::parse("text.utf8.splade.field=caption").value();
  const TextIndex::Paginated paged = paged_text_index();
  const std::vector<uint8_t> root = paged.root.to_canonical_cbor().value();
  // An index that was never paginated names no pages. It also serves below as the wrong content
  // for the paged root's address.
  const std::vector<uint8_t> whole = TextIndex::build(std::vector<TextDocument>{{1, "a"}}, TextIndex::kBm25, false,
                                                      1.2f, 0.75f, 1.0f)
                                         .to_canonical_cbor()
                                         .value();
  const std::vector<SpladeEntry> vector = {{10, 1.0f}};
  const std::vector<uint8_t> sparse =
      SpladeIndex::build(std::vector<SpladeDocument>{{1, vector}}, 4, std::nullopt).to_canonical_cbor().value();
  // A single CBOR integer: well-formed, but not the map a text index must be.
  const std::vector<uint8_t> not_a_map = {0x01};
  // With a single page the first case could not tell marking the whole list from marking its first
  // element.
  ASSERT_GE(paged.root.posting_pages.size(), 2U);

  struct Case {
    std::string name;
    // A reference to one of the tags above, which outlive the table.
    const ModalityTag& tag;
    // Stored under `address`'s text index key; none: nothing stored.
    std::optional<std::vector<uint8_t>> stored;
    Multihash address;
    bool splade;
    // Empty: no gap.
    std::string gap;
    std::vector<Multihash> marked;
  };
  const Multihash root_address = Multihash::hash_bytes(root);
  const std::string root_path = ObjectKey::text_index(kTimeline, bm25, root_address).to_path();
  // In the substituted case the stored bytes decode as a whole index without pages, so without the
  // hash check the real pages would go unmarked and nothing would say so. The undecodable bytes
  // are filed under their own hash, which gets them past that check and on to the decoder.
  const Case cases[] = {
      {"paged index marks its PostingPages", bm25, root, root_address, false, "", paged.root.posting_pages},
      {"index kept whole marks nothing further", bm25, whole, Multihash::hash_bytes(whole), false, "", {}},
      {"missing", bm25, std::nullopt, root_address, false,
       "text index " + root_address.to_base32() + " is unreadable at " + root_path + " (not found: " + root_path +
           "); its PostingPages could not be enumerated",
       {}},
      {"substituted bytes hide the real pages", bm25, whole, root_address, false,
       "text index " + root_address.to_base32() + " returned bytes hashing to " +
           Multihash::hash_bytes(whole).to_base32() + "; its PostingPages could not be enumerated",
       {}},
      {"undecodable", bm25, not_a_map, Multihash::hash_bytes(not_a_map), false,
       "text index " + Multihash::hash_bytes(not_a_map).to_base32() +
           " is present but undecodable (text-index: not a CBOR map); its PostingPages could not be enumerated",
       {}},
      {"SPLADE index is read as one", splade, sparse, Multihash::hash_bytes(sparse), true, "", {}},
      {"SPLADE walk of a lexical index is a gap", splade, root, root_address, true,
       "text index " + root_address.to_base32() + " is present but undecodable (" +
           SpladeIndex::decode(root).error().display() + "); its PostingPages could not be enumerated",
       {}},
  };
  for (const Case& c : cases) {
    test::MarkRun run;
    // The key uses the address under test and not the hash of the bytes, which is what makes
    // substitution possible.
    if (c.stored) run.put(ObjectKey::text_index(kTimeline, c.tag, c.address).to_path(), *c.stored);
    if (c.splade) {
      gc::mark_splade_index(run.walk(), kTimeline, c.tag, c.address);
    } else {
      gc::mark_text_index(run.walk(), kTimeline, c.tag, c.address);
    }
    // The whole list is compared, so a second or unexpected gap fails the case as well as a
    // missing one.
    EXPECT_EQ(run.state.closure_gaps, c.gap.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.gap})
        << c.name;
    // The count catches extra marks. It also shows that these functions mark what the index refers
    // to and leave the index's own address to the caller.
    EXPECT_EQ(run.reachable.size(), c.marked.size()) << c.name;
    for (const Multihash& m : c.marked) EXPECT_TRUE(run.marked(m)) << c.name;
  }
}

// Here the modality arrives as text and decides which reader is used; the test covers the SPLADE
// choice and a text that does not parse.
TEST(GcTextIndexWalk, DerivedEntryChoosesItsReaderByModality) {
  const std::vector<SpladeEntry> vector = {{10, 1.0f}};
  const std::vector<uint8_t> sparse =
      SpladeIndex::build(std::vector<SpladeDocument>{{1, vector}}, 4, std::nullopt).to_canonical_cbor().value();
  const Multihash address = Multihash::hash_bytes(sparse);
  test::MarkRun run;
  run.put(ObjectKey::text_index(kTimeline, ModalityTag::parse("text.utf8.splade").value(), address).to_path(), sparse);
  gc::mark_text_index_entry(run.walk(), kTimeline, "text.utf8.splade", address);
  // The message is evaluated only when the assertion fails, that is when the list has an element,
  // so front() is not called on an empty list.
  EXPECT_TRUE(run.state.closure_gaps.empty()) << run.state.closure_gaps.front();

  // The object is stored and readable, but without a tag no key can be built for it, so the result
  // is a gap and not an error.
  gc::mark_text_index_entry(run.walk(), kTimeline, "Text..bad", address);
  ASSERT_EQ(run.state.closure_gaps.size(), 1U);
  EXPECT_EQ(run.state.closure_gaps[0], "text index " + address.to_base32() +
                                           " has an unparseable modality `Text..bad`; its PostingPages could not be "
                                           "enumerated");
}

TEST(GcItemManifestWalk, GapWhenMissingAbortWhenWrong) {
  const ModalityTag tag = ModalityTag::parse("image.jpeg").value();
  // The total of 12 is the sum of the chunk sizes, 5 + 7, and equals the size given in the
  // Fragment entry below.
  const ItemManifest manifest{12, {{5, hash_of("chunk a")}, {7, hash_of("chunk b")}}};
  const std::vector<uint8_t> good = manifest.to_canonical_cbor().value();
  const Multihash address = Multihash::hash_bytes(good);
  // A valid manifest of another item; stored under the first one's address it can be told apart by
  // its hash alone.
  const std::vector<uint8_t> other = ItemManifest{5, {{5, hash_of("chunk c")}}}.to_canonical_cbor().value();
  const std::vector<uint8_t> garbage = {0x01};
  const std::string path = ObjectKey::items(kTimeline, tag, address).to_path();
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> stored;
    Multihash address;
    std::string gap;
    std::string abort;
  };
  // `gap` and `abort` are exclusive: a missing manifest lets the walk succeed with a note, while
  // bytes that are present but wrong end it. The garbage is stored under its own hash, so the
  // decoder's error is the one that comes back.
  const Case cases[] = {
      {"chunks are marked", good, address, "", ""},
      {"missing", std::nullopt, address,
       "ItemManifest " + address.to_base32() + " is unreadable (not found: " + path +
           "); the chunk Objects of that item could not be marked",
       ""},
      {"substituted", other, address, "", "[gc] ItemManifest " + address.to_base32() + " failed hash verification"},
      {"undecodable", garbage, Multihash::hash_bytes(garbage), "",
       ItemManifest::decode(garbage).error().display()},
  };
  for (const Case& c : cases) {
    test::MarkRun run;
    if (c.stored) run.put(ObjectKey::items(kTimeline, tag, c.address).to_path(), *c.stored);
    // The `true` marks the Fragment as chunked, which makes its address that of an ItemManifest
    // instead of a payload.
    const FragmentEntry entry{0, 10, 12, c.address, true, std::nullopt};
    bool chunked = false;
    // A span over one local entry. The flag starts out false so that the check below sees the walk
    // set it.
    auto walked = gc::mark_fragment_payloads(run.walk(), kTimeline, tag, std::span(&entry, 1), &chunked);
    if (!c.abort.empty()) {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    // Reported even when the manifest was missing, so the caller learns that the entry needed a
    // manifest whether or not it could be read.
    EXPECT_TRUE(chunked) << c.name;
    EXPECT_EQ(run.state.closure_gaps, c.gap.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.gap})
        << c.name;
    // The manifest's address is known from the entry and is marked in both cases. The chunk hashes
    // stand inside the manifest, so they are marked just when it could be read.
    EXPECT_TRUE(run.marked(c.address)) << c.name;
    EXPECT_EQ(run.marked(manifest.chunks[0].hash), c.gap.empty()) << c.name;
    EXPECT_EQ(run.marked(manifest.chunks[1].hash), c.gap.empty()) << c.name;
  }
}

// Walks of VideoItems, either published through the fixture or put together by hand with a
// Fragment index of chosen depth and declared shape.
class GcVideoItemWalk : public test::VideoItemPublishFixture {
 protected:
  // The resolved entry of "clips" in the head Manifest.
  ResolvedTrackEntry clips_entry() {
    const Manifest m = head();
    return ResolvedTrackEntry::from_entry(m.registry, test::active_binding(m, "clips")).value();
  }

  // A VideoItem of duration 100 whose Fragment index is a chain of `levels`
  // internal pages above one leaf holding one Fragment, declared with
  // `tree_height` and `total_items`. Returns its address.
  Multihash put_chained_item(uint32_t levels, uint32_t tree_height, uint64_t total_items) {
    const std::string modality(clips_tag().text());
    // The one Fragment covers the item's full 100 ticks. Its payload address is the hash of ten
    // bytes of value 4, which the tests recompute to look for the mark.
    const IndexPage leaf{std::vector<FragmentEntry>{{0, 100, 10, Multihash::hash_bytes(std::vector<uint8_t>(10, 4)), false, std::nullopt}},
                         modality, 0, 100};
    Multihash page = put_time_page(leaf);
    // Each turn wraps the previous page, so with levels = 3 the leaf ends up at depth 3 and `page`
    // is left holding the root.
    for (uint32_t i = 0; i < levels; ++i) {
      const IndexPage internal{std::vector<IndexChild>{{std::nullopt, std::nullopt, 0, 100, 1, page}}, modality, 0,
                               100};
      page = put_time_page(internal);
    }
    // page_count is levels + 1, the true number of pages, so a case can misstate just the height
    // and the item count.
    const VideoItem item{modality, 100, Multihash::hash_bytes(init_bytes()),
                         PagedReference{page, levels + 1, total_items, tree_height, 256}};
    const std::vector<uint8_t> bytes = item.encode().value();
    return put_object(ObjectKey::video_item(timeline(), clips_tag(), Multihash::hash_bytes(bytes)), bytes);
  }

  // `walked` is the table of items already referenced by this caller. It is separate from the memo
  // inside the run, and the tests vary the two independently.
  gc::GcResult walk_item(test::MarkRun& run, const Multihash& item, uint64_t duration, gc::WalkedVideoItems& walked) {
    const ResolvedTrackEntry entry = clips_entry();
    const ModalityTag t = clips_tag();
    return gc::mark_video_item(run.walk(), gc::TrackContext{entry, t}, item, duration, walked);
  }
};

TEST_F(GcVideoItemWalk, MarksAPublishedItemOnceAndRefusesOtherDurations) {
  const PublishedVideoItem item = published(request(key("a"), 0, 1000));
  test::MarkRun run;
  // The three connectors lead to the same dataset store. Reads have to pass through the counting
  // wrapper, or run.gets() would not see them. The cast assumes that the fixture's store is a
  // MemoryConnector.
  run.raw = std::static_pointer_cast<MemoryConnector>(store->inner());
  run.counting = std::make_shared<test::CountingConnector>(store->inner());
  run.connector = run.counting;

  gc::WalkedVideoItems walked;
  ASSERT_TRUE(walk_item(run, item.item, 1000, walked).has_value());
  // Decoded directly from the inner store, so this read is not counted and the list of expected
  // marks does not depend on the walk.
  const VideoItem decoded = [&] {
    const auto got = store->inner()->get(ObjectKey::video_item(timeline(), clips_tag(), item.item).to_path(),
                                         std::nullopt);
    return VideoItem::decode_verified(clips_entry(), item.item, 1000, got.value().bytes.view()).value();
  }();
  EXPECT_TRUE(run.marked(item.item));
  EXPECT_TRUE(run.marked(decoded.init));
  for (const FragmentEntry& f : std::get<std::vector<FragmentEntry>>(decoded.fragments)) {
    EXPECT_TRUE(run.marked(f.fragment_address));
  }
  const size_t gets = run.gets();

  // The same table: a second reference with the same duration reads nothing.
  ASSERT_TRUE(walk_item(run, item.item, 1000, walked).has_value());
  EXPECT_EQ(run.gets(), gets);
  // The table remembers 1000 from the first reference, so 999 is refused as a conflict between two
  // references.
  auto conflict = walk_item(run, item.item, 999, walked);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(),
            "[gc] VideoItem " + item.item.to_base32() + " is referenced with conflicting durations 1000 and 999");

  // Another table: the completed-item memo answers without a read.
  gc::WalkedVideoItems other;
  ASSERT_TRUE(walk_item(run, item.item, 1000, other).has_value());
  EXPECT_EQ(run.gets(), gets);
  gc::WalkedVideoItems third;
  // With an empty table there is no earlier reference to disagree with. The memo knows the
  // duration from the item itself, hence the different text, which sets the outer entry's 5
  // against the VideoItem's 1000.
  auto memo_conflict = walk_item(run, item.item, 5, third);
  ASSERT_FALSE(memo_conflict.has_value());
  EXPECT_EQ(memo_conflict.error().display(),
            "[gc] VideoItem " + item.item.to_base32() + ": outer entry declares duration 5, but VideoItem says 1000");
}

TEST_F(GcVideoItemWalk, PagedFragmentIndexIsBoundedByItsDeclaredShape) {
  struct Case {
    std::string name;
    uint32_t levels;
    uint32_t tree_height;
    uint64_t total_items;
    std::string abort;
  };
  // The limit is the declared height plus 2: three levels put the leaf at depth 3 and pass, four
  // put it at depth 4 and fail. In the last case one level above the leaf gives 2 pages, as
  // declared, but 1 item against 2.
  const Case cases[] = {
      {"pages at depth 3 under tree_height 1", 3, 1, 1, ""},
      {"a page at depth 4 under tree_height 1", 4, 1, 1,
       "[gc] VideoItem Fragment index exceeded declared tree_height=1 +2 safety margin"},
      {"one item fewer than declared", 1, 1, 2,
       "[gc] VideoItem Fragment index walk is incomplete: visited 2 pages / 1 items, declared page_count=2 "
       "total_items=2"},
  };
  for (const Case& c : cases) {
    const Multihash item = put_chained_item(c.levels, c.tree_height, c.total_items);
    // The chains share their lower pages, so a run carried over from one case could answer from
    // what it had already walked.
    test::MarkRun run;
    run.connector = store->inner();
    gc::WalkedVideoItems walked;
    auto walked_item = walk_item(run, item, 100, walked);
    if (c.abort.empty()) {
      ASSERT_TRUE(walked_item.has_value()) << c.name << ": " << walked_item.error().display();
      EXPECT_TRUE(run.marked(Multihash::hash_bytes(std::vector<uint8_t>(10, 4)))) << c.name;
    } else {
      ASSERT_FALSE(walked_item.has_value()) << c.name;
      EXPECT_EQ(walked_item.error().display(), c.abort) << c.name;
    }
  }
}

// A VideoItem and a page of its Fragment index read back as other bytes
// end the run naming both addresses; one the store lost ends it with the
// store's error.
TEST_F(GcVideoItemWalk, ObjectsReadAsOtherBytesOrLostEndTheRun) {
  const std::string modality(clips_tag().text());
  const Multihash payload = Multihash::hash_bytes(std::vector<uint8_t>(10, 4));
  const Multihash page = put_time_page(
      IndexPage{std::vector<FragmentEntry>{{0, 100, 10, payload, false, std::nullopt}}, modality, 0, 100});
  // The Fragment index is a single page, so page and item are the two objects that can be damaged
  // on the way to the payload.
  const VideoItem object{modality, 100, Multihash::hash_bytes(init_bytes()), PagedReference{page, 1, 1, 1, 256}};
  const std::vector<uint8_t> object_bytes = object.encode().value();
  const Multihash item =
      put_object(ObjectKey::video_item(timeline(), clips_tag(), Multihash::hash_bytes(object_bytes)), object_bytes);
  const std::string item_path = ObjectKey::video_item(timeline(), clips_tag(), item).to_path();
  const std::string page_path = ObjectKey::track_index_page(timeline(), clips_tag(), page).to_path();
  const std::vector<uint8_t> other = {1, 2, 3};
  // The same wording is used for an item and for a page; the address at the end tells which object
  // was wrong.
  const auto hash_text = [&](const Multihash& address) {
    return "Track bytes hash to " + Multihash::hash_bytes(other).to_base32() + " but the Manifest entry addressed " +
           address.to_base32();
  };
  struct Case {
    std::string name;
    std::string path;
    // Bytes stored instead; none deletes the object.
    std::optional<std::vector<uint8_t>> stored;
    std::string abort;
  };
  const Case cases[] = {
      {"the VideoItem with other bytes", item_path, other, hash_text(item)},
      {"its Fragment page with other bytes", page_path, other, hash_text(page)},
      {"its Fragment page lost", page_path, std::nullopt, "not found: " + page_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the damage is done and written back straight after the walk, ahead of the
    // assertions, so the next case starts from intact objects.
    const Bytes kept = store->inner()->get(c.path, std::nullopt)->bytes;
    if (c.stored) {
      test::put_raw(*store->inner(), c.path, *c.stored);
    } else {
      ASSERT_TRUE(store->inner()->delete_(c.path).has_value());
    }
    test::MarkRun run;
    run.connector = store->inner();
    gc::WalkedVideoItems walked;
    auto walked_item = walk_item(run, item, 100, walked);
    test::put_raw(*store->inner(), c.path, kept.view());
    ASSERT_FALSE(walked_item.has_value());
    EXPECT_EQ(walked_item.error().display(), c.abort);
    // The payload's address stands in the Fragment page, so a walk that cannot trust the item or
    // the page must not have marked it.
    EXPECT_FALSE(run.marked(payload));
  }
  // After the restores the same item walks cleanly, which ties the three failures to the damage
  // and not to how the item was built.
  test::MarkRun run;
  run.connector = store->inner();
  gc::WalkedVideoItems walked;
  ASSERT_TRUE(walk_item(run, item, 100, walked).has_value());
  EXPECT_TRUE(run.marked(payload));
}

// SpatialBuckets of modality "embedding.test": 8-byte anchors with 4-byte
// vectors.
class GcSpatialBucketWalk : public ::testing::Test {
 protected:
  const ModalityTag tag = ModalityTag::parse("embedding.test").value();
  const Multihash index = hash_of("spatial index");
  const Multihash compressor = hash_of("compressor");
  const Multihash sidecar = hash_of("sidecar");
  test::MarkRun run;

  // A record takes 12 bytes, 8 for the anchor and 4 for the vector. The inputs are views of one
  // local vector, which must live until encode() returns.
  std::vector<uint8_t> inline_bucket(size_t records) {
    std::vector<uint8_t> vector = {1, 2, 3, 4};
    std::vector<BucketRecordInput> in;
    for (size_t i = 0; i < records; ++i) in.emplace_back(ByteView(vector), i);
    return SpatialBucket::encode("embedding.test", 12, index, compressor, in).value();
  }
  // byte_size is passed in apart from the bytes so that a test can declare a wrong size for an
  // intact object.
  SpatialBucketEntry entry(const Multihash& address, uint64_t byte_size) {
    return SpatialBucketEntry{SpatialKey::from_base2("01").value(), 0, 10, byte_size, address, std::nullopt, sidecar};
  }
  // Has to use the same spatial key as entry(), "01", or the walk would look for the bucket at
  // another path.
  std::string path(const Multihash& address) {
    return ObjectKey::spatial_bucket(kTimeline, tag, SpatialKey::from_base2("01").value(), address).to_path();
  }
  Multihash put(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(bytes);
    run.put(path(address), bytes);
    return address;
  }
};

TEST_F(GcSpatialBucketWalk, HeaderChecksAndMarks) {
  const std::vector<uint8_t> good = inline_bucket(25);
  // The 25 records make up 300 of the 500 bytes. The sizes in the table below are written for this
  // total.
  ASSERT_EQ(good.size(), 500U);
  // Each copy differs from the good bucket in one byte and is stored under its own hash, so the
  // refusal is about the header field and not about the address.
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] = 'X';
  std::vector<uint8_t> bad_mode = good;
  bad_mode[85] = 7;
  const Multihash good_address = put(good);
  const Multihash magic_address = put(bad_magic);
  const Multihash mode_address = put(bad_mode);
  struct Case {
    std::string name;
    Multihash address;
    uint64_t byte_size;
    std::string abort;
  };
  // 488 is 500 less one 12-byte record, so it is a plausible size that contradicts the header. 159
  // is refused earlier, as too short to hold a header at all.
  const Case cases[] = {
      {"an inline bucket", good_address, 500, ""},
      {"byte_size 159", good_address, 159, "SpatialBucket " + path(good_address) + ": declared size is shorter than its header"},
      {"byte_size other than the object's", good_address, 488,
       SpatialBucket::parse_header(good, 488).error().display()},
      {"magic", magic_address, 500, bucket_header::check_prefix(bad_magic, BucketRecordMode::Inline).error().display()},
      {"mode", mode_address, 500, bucket_header::check_prefix(bad_mode, BucketRecordMode::Inline).error().display()},
  };
  for (const Case& c : cases) {
    run.reset();
    auto walked = gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(c.address, c.byte_size));
    if (!c.abort.empty()) {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
    // The index and compressor addresses come from the bucket's header and the sidecar from the
    // entry, so the marks cover both sources.
    for (const Multihash& m : {c.address, index, compressor, sidecar}) EXPECT_TRUE(run.marked(m)) << c.name;
  }
  // The two cases above take their expected text from the same function; this makes sure that a
  // wrong magic and a wrong mode are told apart.
  EXPECT_NE(bucket_header::check_prefix(bad_magic, BucketRecordMode::Inline).error().display(),
            bucket_header::check_prefix(bad_mode, BucketRecordMode::Inline).error().display());

  // The memo: the same path again reads nothing; another size conflicts.
  run.reset();
  ASSERT_TRUE(gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(good_address, 500)).has_value());
  const size_t gets = run.gets();
  ASSERT_TRUE(gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(good_address, 500)).has_value());
  EXPECT_EQ(run.gets(), gets);
  // The object really has 500 bytes, but that is not what is reported: the memo holds the size
  // from the first reference and finds that 501 disagrees with it.
  auto conflict = gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(good_address, 501));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "SpatialBucket " + path(good_address) + ": conflicting byte_size");
}

TEST_F(GcSpatialBucketWalk, ReferenceBucketMarksItsVectorStores) {
  const Multihash vs_a = hash_of("vs a");
  const Multihash vs_b = hash_of("vs b");
  // The nullopt leaves out the compressor, unlike the inline buckets above.
  ReferenceBucket bucket{"embedding.test", index, std::nullopt, 0, {}};
  // Even records name the first vector store and odd ones the second, so each is named twice and
  // both have to be found among the records.
  for (uint64_t i = 0; i < 4; ++i) bucket.records.push_back(ReferenceRecord{i, i % 2 == 0 ? vs_a : vs_b, i * 16, {}});
  const std::vector<uint8_t> bytes = bucket.encode().value();
  const Multihash address = put(bytes);

  auto walked = gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(address, bytes.size()));
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  // The vector stores are bare hashes with no object stored, so they are marked from the records
  // without being read.
  for (const Multihash& m : {address, index, vs_a, vs_b, sidecar}) EXPECT_TRUE(run.marked(m));
  // This bucket names no compressor, so the fixture's address must stay unmarked.
  EXPECT_FALSE(run.marked(compressor));

  // Clears both the marks and the memo. With the memo kept, the longer size would be refused as
  // conflicting with the first reference before the content was looked at.
  run.reset();
  auto longer = gc::mark_spatial_bucket(run.walk(), kTimeline, tag, entry(address, bytes.size() + 1));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().display(), "SpatialBucket " + path(address) + ": content/length mismatch");
  // The vector stores are known only from the records, and a bucket whose length does not match
  // must not contribute any marks from them.
  EXPECT_FALSE(run.marked(vs_a));
}

}  // namespace leaf_test
}  // namespace kelvora
