// Lexical and SPLADE indexes over a memory store: building and binding them
// to a source field, rebuilding after the field moved on, the ranked and
// phrase queries, the sparse query, and the hybrid query with its plan,
// gates and fusion rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/object_key.h"
#include "dataset/graph/build.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/text/build.h"
#include "dataset/text/hybrid.h"
#include "dataset/text/query.h"
#include "dataset/view.h"
#include "protocol/registry/index_binding.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"
#include "protocol/text/tokenizer.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/vector_dataset_fixture.h"

namespace kelvora {
namespace lexical_test {

using Hits = std::vector<RankedAnchor>;
using Alg = IndexBindingAlgorithm;

constexpr std::array<uint8_t, 16> kNonce = {1, 6, 1, 8, 0, 3, 3, 9, 8, 8, 7, 4, 9, 8, 9, 4};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Drops the scores and keeps the order, so comparing the result with a list checks the ranking as
// well as the membership.
std::vector<uint64_t> anchors(const Hits& hits) {
  std::vector<uint64_t> out;
  for (const RankedAnchor& h : hits) out.push_back(h.anchor);
  return out;
}

// Rows with a caption, m = anchor and an embedding.
std::vector<Sample> rows(const std::vector<std::pair<uint64_t, std::string>>& captions) {
  std::vector<Sample> out;
  for (const auto& [a, caption] : captions) {
    Sample s;
    s.anchor = a;
    s.fields.emplace("caption", SampleValue::Scalar{ScalarValue::string(caption)});
    // Because `m` equals the anchor, a scalar filter on `m` picks anchors directly: `m >= 3` over
    // the six standard captions admits 3, 4, 5 and 6.
    s.fields.emplace("m", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a))});
    s.fields.emplace("emb", SampleValue::Embedding{std::string(test::kLsh), test::stored_vector(a)});
    out.push_back(std::move(s));
  }
  return out;
}

// The ranking tests depend on these exact words. 4 and 5 have two words each and tie on "banana
// chart", 3 holds "red apple" only in reverse, and 6 holds the pair in both orders. Changing a
// caption shifts document lengths and word counts, and with them the expected orders.
const std::vector<std::pair<uint64_t, std::string>> kCaptions = {
    {1, "red apple pie"}, {2, "green apple"}, {3, "apple red"},
    {4, "banana split"},  {5, "pie chart"},   {6, "red apple red apple"},
};

// `rows` never writes `note`, so that field has no active Track; the build refusal test depends on
// this.
Schema lexical_schema() {
  return test::schema_of({test::scalar_field("caption", ScalarType::String, false),
                          test::scalar_field("m", ScalarType::Int, false), test::text_field("note", false),
                          {"emb", false, test::four_cell_embedding()}});
}

std::vector<TextDocument> documents(const std::vector<std::pair<uint64_t, std::string>>& captions) {
  std::vector<TextDocument> docs;
  for (const auto& [a, caption] : captions) docs.push_back({a, caption});
  return docs;
}

// Each test starts with the six standard rows appended and no index built. Tests call `add`
// themselves, and must do so after their last append, since an append leaves an existing index
// stale.
class LexicalTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(create(lexical_schema(), kNonce));
    append(kCaptions);
  }

  void append(const std::vector<std::pair<uint64_t, std::string>>& captions) {
    auto appended = ds->append(rows(captions));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  // The documents are indexed as given and are not read back from the field. The tests use this to
  // index anchors that have no row, or to pass the caption list extended after an append.
  Result<void, DatasetError> add(Alg alg = Alg::Bm25, bool positions = true,
                                 const std::vector<std::pair<uint64_t, std::string>>& captions = kCaptions,
                                 std::string_view field = "caption") {
    const std::vector<TextDocument> docs = documents(captions);
    return text::add_text_index(*ds, field, docs, 1.2f, 0.75f, 1.0f, alg, positions);
  }

  // A failed query is recorded as a non-fatal failure and yields no hits, so the calling test
  // keeps running and its own comparison reports as well.
  Hits query(std::string_view q, uint64_t top_k = 10) {
    auto got = text::query_text(*ds, "caption", q, top_k);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(Hits{});
  }

  // The field's bindings in the Ref's head, by key.
  std::vector<IndexBinding> bindings() { return index_binding::read_bindings(current().registry).value(); }

  // Reads through `inner()`, beneath the store whose requests the tests count, so looking at an
  // object does not disturb those counts. A missing object makes `value()` throw.
  Bytes stored(std::string_view key, const Multihash& address) {
    const ObjectKey k = ObjectKey::text_index(ds->view()->timeline, ModalityTag::parse(key).value(), address);
    return store->inner()->get(k.to_path(), std::nullopt).value().bytes;
  }
};

// Some cases carry more than one fault, and the expected error shows which check runs first. The
// first case has the wrong algorithm, no documents and a NaN `k1`, and must be refused for the
// algorithm; the third has a bad `k1` and a bad `b`, and must name `k1`.
TEST_F(LexicalTest, BuildRefusesInOrderAndPublishesNothing) {
  const std::optional<Multihash> before = test::ref_head(*store);
  struct Case {
    std::string name;
    Alg alg;
    std::vector<std::pair<uint64_t, std::string>> docs;
    std::array<float, 3> params;
    std::string field;
    DatasetError want;
  };
  const auto config = [](std::string text) { return DatasetError::config(std::move(text)); };
  const std::vector<Case> cases = {
      {"splade before empty docs", Alg::Splade, {}, {kNaN, 0, 0}, "caption",
       config("add_text_index builds a lexical index; use add_splade_index for SPLADE")},
      {"empty docs", Alg::Bm25, {}, {1.2f, 0.75f, 1.0f}, "caption", config("text index needs \u22651 document")},
      {"k1 NaN before b", Alg::Bm25, kCaptions, {kNaN, kInf, 1.0f}, "caption",
       config("text index parameter `k1` must be finite, got NaN")},
      {"b inf", Alg::Bm25Plus, kCaptions, {1.2f, kInf, 1.0f}, "caption",
       config("text index parameter `b` must be finite, got inf")},
      {"delta -inf", Alg::Bm25, kCaptions, {1.2f, 0.75f, -kInf}, "caption",
       config("text index parameter `delta` must be finite, got -inf")},
      {"text field has no Track", Alg::Bm25, kCaptions, {1.2f, 0.75f, 1.0f}, "note",
       DatasetError::source_field_has_no_active_track("add_text_index", "note")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TextDocument> docs = documents(c.docs);
    auto r = text::add_text_index(*ds, c.field, docs, c.params[0], c.params[1], c.params[2], c.alg, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.want.display());
    EXPECT_EQ(r.error().kind(), c.want.kind());
  }
  // Compared once after the whole loop: if a single refused build had moved the Ref, the head
  // would differ here.
  EXPECT_EQ(test::ref_head(*store), before);

  // Zero and negative parameters are accepted, and stored as given.
  const std::vector<TextDocument> docs = documents(kCaptions);
  ASSERT_TRUE(text::add_text_index(*ds, "caption", docs, -1.0f, 1.5f, 0.0f, Alg::Bm25, false).has_value());
  const std::vector<IndexBinding> found = bindings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, "text.utf8.bm25.field=caption");
  EXPECT_EQ(found[0].algorithm, "kelvora.bm25");
  // The binding records the address of the Track it was built from. Once the field has another
  // active Track the two no longer match, which is how an index becomes stale.
  EXPECT_EQ(found[0].source_track, test::active_binding(head(), "caption").address);
  // A successful build moves the open handle along with the Ref, so the same `ds` can query the
  // new index without being reopened.
  EXPECT_EQ(*ds->view()->current_manifest, *test::ref_head(*store));
  const TextIndex index = TextIndex::decode(stored(found[0].key, found[0].text_index).view()).value();
  EXPECT_EQ(index.params.k1, -1.0f);
  EXPECT_EQ(index.params.b, 1.5f);
  EXPECT_FALSE(index.positions);
}

// Documents holding `terms` distinct words, 1000 to a document.
std::vector<std::pair<uint64_t, std::string>> vocabulary(size_t terms) {
  // Word i goes into the document with anchor i / 1000 + 1, so w0 is in document 1 and w8190 in
  // document 9. "common" follows each word, which gives one term present in every document and
  // makes "wN common" a phrase found in exactly one.
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (size_t i = 0; i < terms; ++i) {
    if (i % 1000 == 0) docs.emplace_back(docs.size() + 1, "");
    docs.back().second += "w" + std::to_string(i) + " common ";
  }
  return docs;
}

// The same documents are indexed just below and just above the paging limit, and the answers are
// compared with an index that never went through the store. Paging may change how the index is
// laid out, but not its hits, scores or order.
TEST_F(LexicalTest, LargeVocabulariesArePagedAndAnswerAsInline) {
  struct Case {
    size_t terms;  // distinct words besides "common"
    size_t pages;
  };
  // "common" counts as a term too. 8191 words make 8192 terms, which stay inline in the root; 8192
  // words make 8193 terms, which take two pages holding 8192 and 1.
  for (const Case c : {Case{8191, 0}, Case{8192, 2}}) {
    SCOPED_TRACE(c.terms);
    // Each case gets a dataset name of its own, so the second build does not meet the index left
    // by the first.
    ASSERT_NO_FATAL_FAILURE(create(lexical_schema(), kNonce, "v" + std::to_string(c.terms)));
    append(kCaptions);
    const auto docs = vocabulary(c.terms);
    // Forgets the requests made by the create and the append, so the count below covers the build
    // alone: one put for each page and one for the root.
    store->clear();
    ASSERT_TRUE(add(Alg::Bm25, true, docs).has_value());
    EXPECT_EQ(store->count("put", ds->view()->timeline.to_base32() + "/text.utf8.bm25.field=caption/text-index/"),
              c.pages + 1);
    const IndexBinding binding = bindings().at(0);
    const TextIndex root = TextIndex::decode(stored(binding.key, binding.text_index).view()).value();
    ASSERT_EQ(root.posting_pages.size(), c.pages);
    if (c.pages == 0) {
      EXPECT_EQ(root.terms.size(), c.terms + 1);
    }
    for (size_t p = 0; p < c.pages; ++p) {
      const PostingPage page = PostingPage::decode(stored(binding.key, root.posting_pages[p]).view()).value();
      EXPECT_EQ(page.page_index, p);
      EXPECT_EQ(page.terms.size(), p == 0 ? 8192u : 1u);
    }

    const std::vector<TextDocument> in_memory = documents(docs);
    const TextIndex whole = TextIndex::build(in_memory, TextIndex::kBm25, true, 1.2f, 0.75f, 1.0f);
    // With 8191 words the last one is w8190, so w8191 is absent in the first case and present in
    // the second. The same queries therefore cover an unknown term as well as a found one.
    for (const std::string q : {"w0 w8191", "common", "w8191 common w4000"}) {
      EXPECT_EQ(query(q), whole.search(text_index::tokenize(q), 10)) << q;
    }
    // w8190 exists in both cases and lies in document 9, so the phrase has to find that document
    // whether its positions were stored inline or in a page.
    auto phrase = text::query_phrase(*ds, "caption", "w8190 common", 10);
    ASSERT_TRUE(phrase.has_value()) << phrase.error().display();
    EXPECT_EQ(anchors(*phrase), std::vector<uint64_t>{9});
  }
}

// Lets everything through except puts of index objects, so creating the dataset and appending rows
// work and only the flush of an index fails.
class FailingTextPuts : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    if (path.find("/text-index/") != std::string_view::npos) return std::unexpected(ConnectorError::backend("full"));
    return ForwardingConnector::put(path, std::move(body), precondition);
  }
};

TEST_F(LexicalTest, FailedFlushLeavesRefAndHandle) {
  // Wraps the fixture's store instead of replacing it, so the Ref written through the wrapper can
  // still be read from `store`.
  auto failing = std::make_shared<FailingTextPuts>(store);
  ds = test::create_dataset(failing, lexical_schema(), kNonce, "failing");
  ASSERT_NE(ds, nullptr);
  append(kCaptions);
  // Both heads are taken after the append. Taken earlier, they would differ at the end because of
  // the append and not because of a failed build.
  const std::optional<Multihash> before = test::ref_head(*store, "failing");
  const std::optional<Multihash> handle = ds->view()->current_manifest;
  const std::vector<TextDocument> docs = documents(kCaptions);
  EXPECT_FALSE(text::add_text_index(*ds, "caption", docs, 1.2f, 0.75f, 1.0f, Alg::Bm25, true).has_value());
  const std::vector<SpladeEntry> v = {{1, 1.0f}};
  const std::vector<SpladeDocument> sparse = {{1, v}};
  // SPLADE objects are stored under the same `/text-index/` path part, so the one connector makes
  // this build fail too.
  EXPECT_FALSE(splade::add_splade_index(*ds, "caption", sparse, 256, std::nullopt).has_value());
  EXPECT_EQ(test::ref_head(*store, "failing"), before);
  EXPECT_EQ(ds->view()->current_manifest, handle);
}

// Follows one key through its life: a second build is refused while the index is current, queries
// are refused once an append has moved the field on, and a build is then accepted again and takes
// over the entry.
TEST_F(LexicalTest, AppendMakesTheIndexStaleAndARebuildReplacesIt) {
  ASSERT_TRUE(add().has_value());
  const IndexBinding first = bindings().at(0);
  auto again = add();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), DatasetError::registry_key_already_present("add_text_index", first.key));
  // The refused build must leave the existing entry pointing at the same object.
  EXPECT_EQ(bindings().at(0).text_index, first.text_index);

  append({{7, "kiwi apple"}});
  // A stale index gives an error instead of hits from the old documents, which would silently miss
  // anchor 7.
  auto stale = text::query_text(*ds, "caption", "kiwi", 10);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DatasetError::Kind::IndexBinding);

  auto captions = kCaptions;
  captions.emplace_back(7, "kiwi apple");
  ASSERT_TRUE(add(Alg::Bm25, true, captions).has_value());
  const std::vector<IndexBinding> now = bindings();
  // Still one entry: the rebuild replaced the stale binding under its key and did not add a second
  // one.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].text_index, first.text_index);
  EXPECT_EQ(now[0].source_track, test::active_binding(head(), "caption").address);
  EXPECT_EQ(anchors(query("kiwi")), std::vector<uint64_t>{7});
}

TEST_F(LexicalTest, OneLexicalAlgorithmPerField) {
  ASSERT_TRUE(add(Alg::Bm25).has_value());
  // BM25 and BM25+ have different registry keys, so a check for the same key alone would let both
  // in. The refusal has to look at the field's other lexical key, and the error names the index
  // that is in the way.
  auto beside = add(Alg::Bm25Plus);
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error(), DatasetError::config("field `caption` already has a current `text.utf8.bm25.field=caption` "
                                                 "index; a field takes one lexical algorithm"));

  // Once the BM25 index is stale, BM25+ replaces it in the same Manifest.
  append({{7, "kiwi"}});
  auto captions = kCaptions;
  captions.emplace_back(7, "kiwi");
  ASSERT_TRUE(add(Alg::Bm25Plus, true, captions).has_value());
  const std::vector<IndexBinding> now = bindings();
  // The old BM25 key has to go in the same step that adds the BM25+ key. If both stayed, the field
  // would have two lexical entries, one of them stale.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].key, "text.utf8.bm25_plus.field=caption");
  EXPECT_EQ(anchors(query("kiwi")), std::vector<uint64_t>{7});
  EXPECT_EQ((*text::load_text_index(*ds, "caption"))->algorithm, TextIndex::kBm25Plus);
}

// Damages one page of a two-page index in two ways and checks that each gives its own kind of
// error: wrong bytes under an address are a protocol error, a missing object is a connector error.
TEST_F(LexicalTest, StoredObjectsAreCheckedAgainstTheirAddresses) {
  const auto docs = vocabulary(8192);
  ASSERT_TRUE(add(Alg::Bm25, true, docs).has_value());
  const IndexBinding binding = bindings().at(0);
  const TextIndex root = TextIndex::decode(stored(binding.key, binding.text_index).view()).value();
  ASSERT_EQ(root.posting_pages.size(), 2u);
  const ModalityTag tag = ModalityTag::parse(binding.key).value();
  const Multihash timeline = ds->view()->timeline;
  const std::string page0 = ObjectKey::text_index(timeline, tag, root.posting_pages[0]).to_path();
  const std::string page1 = ObjectKey::text_index(timeline, tag, root.posting_pages[1]).to_path();

  // A well-formed page under another page's address.
  const Bytes second = store->inner()->get(page1, std::nullopt).value().bytes;
  // The bytes of page 1 decode without trouble, so decoding cannot catch the swap; only comparing
  // them with the address they were stored under can. The error must name that address.
  test::put_raw(*store->inner(), page0, second.view());
  auto swapped = text::query_text(*ds, "caption", "common", 10);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_NE(swapped.error().display().find(root.posting_pages[0].to_base32()), std::string::npos)
      << swapped.error().display();

  ASSERT_TRUE(store->inner()->delete_(page0).has_value());
  // The same query now fails for a different reason, which shows that it went back to the store
  // and did not repeat a remembered result.
  auto missing = text::query_text(*ds, "caption", "common", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatasetError::Kind::Connector);
  EXPECT_TRUE(missing.error().display().find("GET PostingPage: ") != std::string::npos) << missing.error().display();
  // A failed load caches nothing.
  EXPECT_FALSE(ds->view()->cache->get<TextIndex>(binding.text_index));
}

TEST_F(LexicalTest, RankedAndPhraseQueries) {
  ASSERT_TRUE(add().has_value());
  const Hits apple = query("apple");
  // Repeating a query word or changing its case must not change hits or scores, so the query's
  // words are lowered and counted once.
  EXPECT_EQ(query("apple apple APPLE"), apple);

  struct Case {
    std::string name;
    bool phrase;
    std::string q;
    uint64_t top_k;
    std::vector<uint64_t> want;
  };
  // Queries without tokens, with `top_k` 0 or with an absent word succeed with no hits; they are
  // not errors. For "apple red", 3 and 6 each hold the phrase once and 6 is the longer caption,
  // yet 6 leads: it has both words twice. For "pie", both hold the word once and the shorter
  // caption 5 beats 1.
  const std::vector<Case> cases = {
      {"no tokens", false, " ,;! ", 10, {}},
      {"top_k 0", false, "apple", 0, {}},
      {"equal scores by anchor", false, "banana chart", 10, {4, 5}},
      {"phrase in order only", true, "red apple", 10, {6, 1}},
      {"reversed phrase", true, "apple red", 10, {6, 3}},
      {"absent word", true, "red kiwi", 10, {}},
      {"one word", true, "pie", 10, {5, 1}},
      {"repeated words", true, "red apple red", 10, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.phrase ? text::query_phrase(*ds, "caption", c.q, c.top_k) : text::query_text(*ds, "caption", c.q, c.top_k);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(anchors(*got), c.want);
  }

  // Served from the cache: no further GET of the index.
  const size_t gets = gets_of("/text-index/");
  query("apple");
  EXPECT_EQ(gets_of("/text-index/"), gets);

  // Two of the best three tombstoned: still three live hits.
  const std::vector<uint64_t> best = anchors(query("apple pie banana", 5));
  ASSERT_EQ(best.size(), 5u);
  // `min` and `max` pass the two anchors in ascending order, whichever of them ranks higher.
  tombstone({std::min(best[0], best[2]), std::max(best[0], best[2])});
  // Cutting to three before dropping the dead anchors would leave only `best[1]`. The filter must
  // come first, and the surviving anchors keep their earlier order.
  EXPECT_EQ(anchors(query("apple pie banana", 3)), (std::vector<uint64_t>{best[1], best[3], best[4]}));
}

// `index` with every term's postings (and their positions) in reverse order.
TextIndex reversed_postings(TextIndex index) {
  // Postings and position runs are matched by index, so both must be reversed together. The
  // offsets are running ends: with 1, 1, 1 and 2 positions per posting they are 1, 2, 3, 5, and
  // after the reversal 2, 3, 4, 5. The index must have been built with positions, since
  // `t.positions` is dereferenced unchecked.
  for (TermEntry& t : index.terms) {
    const PositionBlock old = *t.positions;
    PositionBlock block;
    // Counts down from the last posting to 0. The test happens before the decrement takes effect
    // in the body, so the unsigned index stops at 0 without wrapping.
    for (size_t p = t.postings.size(); p-- > 0;) {
      // A run starts where the previous posting's run ends; the first has no predecessor and
      // starts at 0.
      const uint64_t begin = p == 0 ? 0 : old.position_offsets[p - 1];
      block.flat_positions.insert(block.flat_positions.end(), old.flat_positions.begin() + begin,
                                  old.flat_positions.begin() + old.position_offsets[p]);
      block.position_offsets.push_back(block.flat_positions.size());
    }
    std::ranges::reverse(t.postings);
    t.positions = std::move(block);
  }
  return index;
}

TEST(PhraseMatch, PostingOrderDoesNotMatter) {
  const std::vector<TextDocument> docs = documents(kCaptions);
  const TextIndex ascending = TextIndex::build(docs, TextIndex::kBm25, true, 1.2f, 0.75f, 1.0f);
  const TextIndex descending = reversed_postings(ascending);
  // Guards the test itself: if the reversed postings were still ascending, the comparisons below
  // would hold without proving anything.
  ASSERT_FALSE(std::ranges::is_sorted(descending.find_term("apple")->postings, {}, &Posting::anchor));
  for (const std::string phrase : {"red apple", "apple red", "apple", "red apple red", "pie chart"}) {
    SCOPED_TRACE(phrase);
    const std::vector<std::string> tokens = text_index::tokenize(phrase);
    const auto want = text_index::phrase_match(ascending, tokens, 10).value();
    // Two empty results would also be equal, so each phrase must match something.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(text_index::phrase_match(descending, tokens, 10).value(), want);
  }
}

// The index builds without positions, but phrase queries on it are refused, even for a single word
// that needs no neighbour. The failure is an error, not an empty result that could be taken for
// "no match".
TEST_F(LexicalTest, PhraseNeedsPositions) {
  ASSERT_TRUE(add(Alg::Bm25, false).has_value());
  auto got = text::query_phrase(*ds, "caption", "apple", 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            DatasetError::protocol("phrase_match: ",
                                   TextIndexError::wrong_type("positions (index built without positions)"))
                .display());
}

TEST_F(LexicalTest, SpladeBuildAndQuery) {
  EXPECT_EQ(splade::add_splade_index(*ds, "caption", {}, 256, std::nullopt).error(),
            DatasetError::config("splade index needs \u22651 document"));
  // Anchor 4's vector is all zeros; 5 and 6 tie; 7 carries a NaN weight.
  const std::vector<std::vector<SpladeEntry>> vectors = {
      {{10, 1.0f}, {20, 0.5f}}, {{10, 2.0f}}, {{20, 3.0f}}, {{10, 0.0f}, {20, -0.0f}},
      {{10, 0.5f}},             {{10, 0.5f}}, {{10, kNaN}},
  };
  std::vector<SpladeDocument> docs;
  // Anchors are the vector's place plus one, so `vectors[3]`, the all-zero one, belongs to anchor
  // 4.
  for (size_t i = 0; i < vectors.size(); ++i) docs.push_back({i + 1, vectors[i]});
  // Adds a row for anchor 7 before the build; appending afterwards would make the index stale and
  // the queries below would fail.
  append({{7, "seven"}});
  ASSERT_TRUE(splade::add_splade_index(*ds, "caption", docs, 1, std::nullopt).has_value());
  auto again = splade::add_splade_index(*ds, "caption", docs, 1, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DatasetError::Kind::RegistryKeyAlreadyPresent);

  const IndexBinding binding = bindings().at(0);
  EXPECT_EQ(binding.key, "text.utf8.splade.field=caption");
  const SpladeIndex stored_index = SpladeIndex::decode(stored(binding.key, binding.text_index).view()).value();
  // Anchor 4 counts as a document although its zero weights give it no postings.
  EXPECT_EQ(stored_index.doc_count, 7u);
  EXPECT_EQ(stored_index.max_active_dims, 1u);

  auto run = [&](std::vector<SpladeEntry> q, uint64_t top_k) {
    auto got = splade::query_splade(*ds, "caption", q, top_k);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(Hits{});
  };
  EXPECT_EQ(run({}, 10), Hits{});
  EXPECT_EQ(run({{10, 1.0f}}, 0), Hits{});
  // Scores: 1 → 1.5, 2 → 2, 3 → 1.5, 5 and 6 → 0.5, 7 → NaN (last); 4 in
  // no posting list.
  const Hits all = run({{20, 1.0f}, {10, 1.0f}, {30, 9.0f}}, 10);
  EXPECT_EQ(anchors(all), (std::vector<uint64_t>{3, 2, 1, 5, 6, 7}));
  EXPECT_EQ(all[0].score, 3.0f);
  EXPECT_TRUE(std::isnan(all.back().score));
  // Tombstones do not make the index stale. The two best hits are dropped before the cut, so three
  // live ones still come back.
  tombstone({2, 3});
  EXPECT_EQ(anchors(run({{20, 1.0f}, {10, 1.0f}}, 3)), (std::vector<uint64_t>{1, 5, 6}));
}

TEST_F(LexicalTest, SpladeRebuildAfterAppend) {
  const std::vector<SpladeEntry> v = {{10, 1.0f}};
  // An index may cover only some of the field's rows: here anchor 2 alone, although six are
  // stored.
  const std::vector<SpladeDocument> docs = {{2, v}};
  ASSERT_TRUE(splade::add_splade_index(*ds, "caption", docs, 4, std::nullopt).has_value());
  append({{7, "seven"}});
  auto stale = splade::query_splade(*ds, "caption", v, 10);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DatasetError::Kind::IndexBinding);
  const std::vector<SpladeDocument> more = {{2, v}, {7, v}};
  ASSERT_TRUE(splade::add_splade_index(*ds, "caption", more, 4, std::nullopt).has_value());
  auto fresh = splade::query_splade(*ds, "caption", v, 10);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  // Both documents have the same vector and so the same score, which leaves the anchor to decide
  // the order.
  EXPECT_EQ(anchors(*fresh), (std::vector<uint64_t>{2, 7}));
  EXPECT_EQ(splade::add_splade_index(*ds, "caption", more, 4, std::nullopt).error().kind(),
            DatasetError::Kind::RegistryKeyAlreadyPresent);
}

// Stores an index whose own algorithm name differs from the registry's and points the registry at
// it. The name from the older namespace is accepted as the same algorithm; the name of a different
// algorithm is refused.
TEST_F(LexicalTest, SpladeIndexUnderTheLegacyNamespace) {
  const std::vector<SpladeEntry> v = {{10, 1.0f}};
  const std::vector<SpladeDocument> docs = {{2, v}};
  ASSERT_TRUE(splade::add_splade_index(*ds, "caption", docs, 4, std::nullopt).has_value());
  const IndexBinding binding = bindings().at(0);
  const ModalityTag tag = ModalityTag::parse(binding.key).value();
  struct Case {
    std::string algorithm;
    bool accepted;
  };
  for (const Case& c : {Case{"tessal.splade-cosine", true}, Case{"kelvora.bm25", false}}) {
    SCOPED_TRACE(c.algorithm);
    SpladeIndex legacy = SpladeIndex::build(docs, 4, std::nullopt);
    // Changed before encoding, so the address below is the hash of the altered bytes. The object
    // therefore matches its address, and the algorithm name is the only thing left to object to.
    legacy.algorithm = c.algorithm;
    const std::vector<uint8_t> bytes = legacy.to_canonical_cbor().value();
    const Multihash address =
        put_object(ObjectKey::text_index(ds->view()->timeline, tag, Multihash::hash_bytes(bytes)), bytes);
    // Swaps only the value under the existing key. The source Track is carried over unchanged,
    // because any other would make the binding stale and the query would fail before the name is
    // looked at.
    install([&](Manifest& m) {
      for (auto& [key, value] : m.registry) {
        if (key == binding.key) {
          value = IndexBinding::to_value(Alg::Splade, "caption", address, binding.source_track).value().second;
        }
      }
    });
    auto got = splade::query_splade(*ds, "caption", v, 10);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(anchors(*got), std::vector<uint64_t>{2});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(),
                DatasetError::protocol("field `caption`: SpladeIndex algorithm `kelvora.bm25` != registry "
                                       "`kelvora.splade-cosine` (spec/0015 \u00a73.7)")
                    .display());
    }
  }
}

// Runs `fuse` on hand-made lists, without a dataset, and compares scores exactly. 10 and 20 are in
// both lists, 30 only in the text list and 40 only in the vector list, so each rule meets every
// kind of membership.
TEST(HybridFusion, RulesScoreExactlyAndGate) {
  const Hits text_list = {{10, 9.0f}, {20, 5.0f}, {30, 1.0f}};
  const Hits vector_list = {{20, 0.5f}, {40, 0.5f}, {10, 0.1f}};
  const std::unordered_set<uint64_t> text_set = {10, 20, 30};
  const std::unordered_set<uint64_t> vector_set = {20, 40, 10};
  const std::unordered_set<uint64_t> no_ten = {20, 30, 40};
  // The first gate is a set of admitted anchors, null when there is no filter. The two flags say
  // whether a hit must also be in the text or the vector set; when they are off, membership in
  // those sets is not required.
  const text::HybridGates open{nullptr, false, false, &text_set, &vector_set};
  const text::HybridGates filtered{&no_ten, false, false, &text_set, &vector_set};
  const text::HybridGates both{nullptr, true, true, &text_set, &vector_set};
  // Positions count from 0, so the first place scores 1 / 61 for k = 60. The float additions are
  // kept in this order because the results are compared for equality and another grouping could
  // round differently.
  auto rrf = [](float k, size_t p) { return 1.0f / ((k + static_cast<float>(p)) + 1.0f); };
  struct Case {
    std::string name;
    Fusion fusion;
    text::HybridGates gates;
    Hits want;
  };
  // In the pareto case 10 and 20 lead one list each and neither beats the other, so both are in
  // the first front and score 1. 40 is beaten by 20 and forms the second front with 1/2, and 30
  // the third with 1/3. In the max case three anchors tie at 1 and go by anchor.
  const std::vector<Case> cases = {
      {"rrf",
       {Fusion::Kind::Rrf, 60.0f},
       open,
       {{20, rrf(60, 1) + rrf(60, 0)}, {10, rrf(60, 0) + rrf(60, 2)}, {40, rrf(60, 1)}, {30, rrf(60, 2)}}},
      // 10 is gated out at position 0; 20 keeps its text position 1.
      {"rrf gated", {Fusion::Kind::Rrf, 60.0f}, filtered, {{20, rrf(60, 1) + rrf(60, 0)}, {40, rrf(60, 1)}, {30, rrf(60, 2)}}},
      // text normalised: 10 → 1, 20 → 0.5, 30 → 0; vector: 20, 40 → 1, 10 → 0.
      {"linear",
       {Fusion::Kind::Linear, 60.0f, 2.0f, 0.5f},
       open,
       {{10, 2.0f * 1.0f + 0.5f * 0.0f}, {20, 2.0f * 0.5f + 0.5f * 1.0f}, {40, 0.5f}, {30, 0.0f}}},
      {"max", {Fusion::Kind::Max}, open, {{10, 1.0f}, {20, 1.0f}, {40, 1.0f}, {30, 0.0f}}},
      {"pareto", {Fusion::Kind::Pareto}, open, {{10, 1.0f}, {20, 1.0f}, {40, 0.5f}, {30, 1.0f / 3.0f}}},
      {"both required", {Fusion::Kind::Pareto}, both, {{10, 1.0f}, {20, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::fuse(c.fusion, text_list, vector_list, c.gates, 10), c.want);
    // A smaller `top_k` must give a prefix of the full result. Each case needs at least two wanted
    // hits, or `begin() + 2` would run past the end.
    EXPECT_EQ(text::fuse(c.fusion, text_list, vector_list, c.gates, 2), Hits(c.want.begin(), c.want.begin() + 2));
  }
  // An all-equal list normalises to 1; NaN fused scores rank last, by anchor.
  EXPECT_EQ(text::fuse({Fusion::Kind::Max}, Hits{{7, 3.0f}, {5, 3.0f}}, {}, open, 10), (Hits{{5, 1.0f}, {7, 1.0f}}));
  // Only hits from the text list pick up the NaN weight. Anchor 4 is not in that list and scores
  // 1, so an absent list must add nothing at all; even 0 × NaN would spoil the score.
  const Hits nan_linear = text::fuse({Fusion::Kind::Linear, 60.0f, kNaN, 1.0f}, Hits{{9, 1.0f}, {3, 2.0f}},
                                     Hits{{4, 1.0f}}, open, 10);
  EXPECT_EQ(anchors(nan_linear), (std::vector<uint64_t>{4, 3, 9}));
  // A required list that is empty admits nothing.
  const std::unordered_set<uint64_t> none;
  const text::HybridGates need_text{nullptr, true, false, &none, &vector_set};
  EXPECT_EQ(text::fuse({Fusion::Kind::Rrf}, {}, vector_list, need_text, 10), Hits{});
}

// Adds a default request and a planned run to the lexical fixture. The rows already carry
// embeddings in `emb`, so a test needs only a lexical index to query both sides.
class HybridTest : public LexicalTest {
 protected:
  HybridQuery request() {
    HybridQuery q;
    q.text_field = "caption";
    q.text_query = "apple";
    q.vector_field = "emb";
    q.vector_query = {2.0f, 0.0f, 0.0f, 0.0f};
    return q;
  }
  // Without a limit the plan keeps its full budgets; with one it must trim them to fit or refuse
  // the query.
  Result<HybridResult, DatasetError> run(const HybridQuery& q, std::optional<uint64_t> max_latency_ms = {}) {
    query_hybrid::HybridCostModel cost = text::default_cost_model();
    cost.max_latency_ms = max_latency_ms;
    return ds->query_hybrid_planned(q, cost);
  }
};

TEST_F(HybridTest, PlansFiltersAndFuses) {
  ASSERT_TRUE(add().has_value());
  // The worked plan: 13000 µs trimmed to 9920 within 10 ms; 1 ms is refused.
  auto planned = run(request(), 10);
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  // The costs fit 1000 µs fixed, 20 per unit of the first budget and 100 per unit of the second:
  // 1000 + 100 × 20 + 100 × 100 = 13000. With 1 and 89 it is 1000 + 20 + 8900 = 9920; one more
  // unit of the second would pass 10000. The least possible, 1 and 1, costs 1120, so a limit of 1
  // ms is refused.
  EXPECT_EQ(planned->trace, (HybridTrace{HybridPlan::NoFilter, 0, 100, 100, 1, 89, 9920, true}));
  EXPECT_EQ(planned->hits.size(), 6u);
  auto refused = run(request(), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DatasetError::config("hybrid max_latency_ms=1 cannot cover irreducible projected cost 1120us"));

  auto plain = run(request());
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(plain->trace, (HybridTrace{HybridPlan::NoFilter, 0, 100, 100, 100, 100, 13000, false}));
  // Anchor 2 is second in both lists ("apple": 6, 2, 3, 1; the vector
  // query: 1, 2, ...), which beats first and fourth.
  EXPECT_EQ(plain->hits.front(), (RankedAnchor{2, 1.0f / 62.0f + 1.0f / 62.0f}));
  // The unplanned query is the same run under the default cost model.
  auto hits = ds->query_hybrid(request());
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  EXPECT_EQ(*hits, plain->hits);

  HybridQuery filtered = request();
  filtered.scalar_filter = HybridScalarFilter{"m", ScalarOp::Ge, ScalarValue::integer(3)};
  filtered.text_required = true;
  auto pre = run(filtered);
  ASSERT_TRUE(pre.has_value()) << pre.error().display();
  // `m >= 3` matches four rows, and each match adds 1 µs to the 13000.
  EXPECT_EQ(pre->trace, (HybridTrace{HybridPlan::PreFilter, 4, 100, 100, 100, 100, 13004, false}));
  const std::vector<uint64_t> admitted = anchors(pre->hits);
  // The filter admits 3, 4, 5 and 6, and `text_required` then drops 4 and 5, whose captions lack
  // "apple".
  EXPECT_EQ(std::set<uint64_t>(admitted.begin(), admitted.end()), (std::set<uint64_t>{3, 6}));

  HybridQuery empty = request();
  empty.scalar_filter = HybridScalarFilter{"m", ScalarOp::Gt, ScalarValue::integer(1000)};
  // This field would be an error if it were looked up. The filter matches no row, so the query
  // ends before it reaches either index, with both budgets at 0 and only the fixed 1000 µs
  // projected.
  empty.text_field = "no such field";
  auto nothing = run(empty);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
  EXPECT_EQ(nothing->hits, Hits{});
  EXPECT_EQ(nothing->trace, (HybridTrace{HybridPlan::PreFilter, 0, 100, 100, 0, 0, 1000, false}));

  HybridQuery no_words = request();
  no_words.text_query = "kiwi";
  // No caption holds "kiwi", so the required text list is empty and the vector hits must not be
  // returned in its place.
  no_words.text_required = true;
  auto gated = run(no_words);
  ASSERT_TRUE(gated.has_value()) << gated.error().display();
  EXPECT_EQ(gated->hits, Hits{});
}

// Checks both sides of the limit at which the plan changes: 1024 matching rows are still filtered
// first, while 1025 are filtered after the search. The hits must obey the filter under either
// plan.
TEST_F(HybridTest, GraphFieldTakesAFilterOfAnySize) {
  std::vector<std::pair<uint64_t, std::string>> more;
  // Together with the six standard rows this gives 1030, enough for filters that match exactly
  // 1024 and 1025. They are appended before both builds so that neither index is stale when
  // queried.
  for (uint64_t a = 7; a <= 1030; ++a) more.emplace_back(a, a % 2 == 0 ? "even apple" : "odd apple");
  append(more);
  graph::GraphBuildRequest g;
  g.name = "g";
  g.parent_field = "caption";
  g.dim = 4;
  // Only the first 40 anchors are in the graph, while the lexical index below covers all 1030.
  for (uint64_t a = 1; a <= 40; ++a) g.samples.push_back({a, test::stored_vector(a)});
  g.r = 8;
  g.l_build = 24;
  ASSERT_TRUE(graph::build_graph_index(*ds, std::move(g)).has_value());
  auto captions = kCaptions;
  captions.insert(captions.end(), more.begin(), more.end());
  ASSERT_TRUE(add(Alg::Bm25, false, captions).has_value());

  for (const auto& [bound, plan] : {std::pair{1024, HybridPlan::PreFilter}, std::pair{1025, HybridPlan::PostFilter}}) {
    SCOPED_TRACE(bound);
    HybridQuery q = request();
    q.vector_field = "g";
    q.scalar_filter = HybridScalarFilter{"m", ScalarOp::Le, ScalarValue::integer(bound)};
    q.fusion.kind = Fusion::Kind::Pareto;
    // More than the number of rows, so the cut cannot hide a hit that breaks the filter.
    q.top_k = 2000;
    auto got = run(q);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->trace.plan, plan);
    EXPECT_EQ(got->trace.scalar_match_count, static_cast<uint64_t>(bound));
    for (const RankedAnchor& h : got->hits) EXPECT_LE(h.anchor, static_cast<uint64_t>(bound));
    // Without this the loop above would also pass on an empty result.
    EXPECT_FALSE(got->hits.empty());
  }
}

}  // namespace lexical_test
}  // namespace kelvora
