// The filtered vector road over a dataset in a memory store: predicates and
// boolean trees narrowing the ranked hits, probes that predicates do not
// widen, refusals in order, each distinct leaf read once, probed buckets
// read once while the handle's cache holds them, and the Manifest
// the road reads when another handle has published since this one opened.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/iter/filtered_vector.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/tombstone_publish.h"
#include "support/dataset_fixture.h"
#include "support/vector_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace filtered_vector_test {

constexpr std::array<uint8_t, 16> kNonce = {6, 1, 8, 0, 3, 3, 9, 8, 8, 7, 4, 9, 8, 9, 4, 8};
constexpr uint32_t kDim = 4;
// Its length is 2, not 1, so the score check has to normalise it before comparing.
const std::vector<float> kQuery = {2.0f, 0.0f, 0.0f, 0.0f};

using test::four_cell_embedding;
using test::kLsh;
using test::stored_vector;

// Builds integer leaves only, which fits n and m, both Int fields. The wrong-type case goes to
// Filter::where directly, since it needs a string value.
Filter where(std::string field, ScalarOp op, int64_t value) {
  return Filter::where(std::move(field), op, ScalarValue::integer(value));
}
Filter eq(std::string field, int64_t value) { return where(std::move(field), ScalarOp::Eq, value); }

class FilteredVectorTest : public test::DatasetFixture {
 protected:
  // `main` with anchors 1 to 8 and 20, 21; n is the anchor's parity and m
  // the anchor.
  void SetUp() override {
    // A fatal assertion inside create only returns from create. The wrapper stops SetUp as well,
    // before the append dereferences ds.
    ASSERT_NO_FATAL_FAILURE(create(test::schema_of({{"emb", false, four_cell_embedding()},
                                                    {"n", false, FieldKind::Scalar{ScalarType::Int}},
                                                    {"m", false, FieldKind::Scalar{ScalarType::Int}}}),
                                   kNonce));
    // All ten anchors go in with one append. The jump from 8 to 20 matters: 20 and 21 lie far from
    // the query and serve the probe test.
    append(*ds, {1, 2, 3, 4, 5, 6, 7, 8, 20, 21});
  }

  // Takes the handle as an argument so that a test can write through a second handle while the one
  // under test stays as it was opened.
  static void append(Dataset& handle, const std::vector<uint64_t>& anchors) {
    test::append_vectors(handle, anchors, true);
  }
  // Each call gives another handle over the same store, so edits to one handle's view do not show
  // in the next.
  std::unique_ptr<Dataset> open() { return test::open_dataset(store); }
  // Publishes, as another writer would, a child of the Ref's head whose
  // tombstone head lists `anchors`.
  void delete_elsewhere(const std::vector<uint64_t>& anchors) {
    test::publish_deletes_elsewhere(store, *store->inner(), "main", anchors);
  }

  // The road's hits for `query` beside `rest` (an And of them, or the
  // Vector clause alone).
  Result<iter::FilteredVectorHits, DatasetError> run(const Dataset& handle, std::vector<Filter> rest,
                                                     uint64_t top_k = 3, std::optional<uint64_t> nprobe = std::nullopt,
                                                     std::vector<float> query = kQuery) {
    Filter vector = Filter::vector("emb", std::move(query), top_k);
    // With no companions the root of the filter is the Vector clause itself, so both root shapes,
    // bare clause and And, go through the same helper.
    if (rest.empty()) {
      filter = std::move(vector);
    } else {
      rest.insert(rest.begin(), std::move(vector));
      filter = Filter::all_of(std::move(rest));
    }
    // The plan check comes first and may refuse by itself. Its error is returned in the same form
    // as the road's, so a test sees one error whichever step refused.
    auto checked = iter::check_filter_plan(filter);
    if (!checked) return std::unexpected(checked.error());
    plan = std::move(*checked);
    iter::FilteredVectorRequest r;
    // The request holds plain pointers to filter and plan. Both are fixture members so that they
    // outlive this function, and each run overwrites them.
    r.filter = &filter;
    r.plan = &plan;
    // Five candidates per wanted hit: the default top_k of 3 asks for 15, more than the ten
    // anchors SetUp stores.
    r.pool = 5 * top_k;
    // The declaration is taken from the handle's own schema, and the field lookup is dereferenced
    // unchecked, so the dataset must declare emb as an embedding.
    r.declaration = handle.view()->schema.field("emb")->kind.get<FieldKind::Embedding>();
    r.nprobe = nprobe;
    return iter::filtered_vector_hits(handle, r);
  }
  // Reduces the hits to their anchors in rank order. The anchors are copied out while the hits are
  // alive, because each hit only points at its candidate.
  Result<std::vector<TimeAnchor>, DatasetError> ranked(const Dataset& handle, std::vector<Filter> rest,
                                                       uint64_t top_k = 3,
                                                       std::optional<uint64_t> nprobe = std::nullopt) {
    auto hits = run(handle, std::move(rest), top_k, nprobe);
    if (!hits) return std::unexpected(hits.error());
    std::vector<TimeAnchor> out;
    for (const iter::ScoredCandidate& s : hits->hits) out.push_back(s.candidate->anchor);
    return out;
  }

  // Storage behind the pointers of the request built in run; they are replaced by the next run, so
  // requests must not be kept across runs.
  Filter filter;
  iter::FilterPlan plan;
};

TEST_F(FilteredVectorTest, PredicatesAndTreesNarrowTheHits) {
  struct Case {
    const char* name;
    std::vector<Filter> rest;
    std::vector<TimeAnchor> expected;
    // Three by default, so most expectations are the three best matches and not every match.
    uint64_t top_k = 3;
  };
  // The nested case works out by hand as not (n = 1 or not (m > 5)), which is n = 0 and m > 5.
  // That admits 6, 8 and 20, three hits although four are wanted. In the joined case m <= 4 meets
  // (n = 0 or m = 3), leaving 2, 3 and 4. For n = 0 with m = 3 each predicate matches something
  // alone, but 3 is odd, so their intersection is empty.
  const std::vector<Case> cases = {
      {"vector alone", {}, {1, 2, 3}},
      {"one predicate", {eq("n", 1)}, {1, 3, 5}},
      {"two predicates intersect", {eq("n", 1), where("m", ScalarOp::Ge, 4)}, {5, 7, 21}},
      {"a predicate matching nothing", {eq("n", 5)}, {}},
      {"predicates matching nothing together", {eq("n", 0), eq("m", 3)}, {}},
      {"or admits either", {Filter::any_of({eq("m", 6), eq("m", 2)})}, {2, 6}},
      {"not admits the rest", {Filter::negate(eq("n", 1))}, {2, 4, 6}},
      {"a top-level predicate joins a compound tree",
       {where("m", ScalarOp::Le, 4), Filter::any_of({eq("n", 0), eq("m", 3)})},
       {2, 3, 4}},
      {"nested not and or",
       {Filter::negate(Filter::any_of({eq("n", 1), Filter::negate(where("m", ScalarOp::Gt, 5))}))},
       {6, 8, 20},
       4},
      {"a compound filter without a Where leaf admits all", {Filter::negate(Filter::empty())}, {1, 2, 3}},
      {"an empty or, without a Where leaf, admits all", {Filter::any_of({})}, {1, 2, 3}},
      {"more wanted than match", {eq("n", 0)}, {2, 4, 6, 8, 20}, 10},
  };
  for (const Case& c : cases) {
    auto got = ranked(*ds, c.rest, c.top_k);
    // The assertion's message is evaluated only when it fails, so calling error() there does not
    // touch a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.name;
  }

  // Scores are the cosine of each hit against the normalised query.
  auto hits = run(*ds, {eq("n", 0)});
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  // No other handle has published, so the road had no newer state to open and the reader stays
  // null.
  EXPECT_EQ(hits->reader, nullptr);
  const std::vector<float> q = vector::l2_normalize(kQuery);
  for (const iter::ScoredCandidate& s : hits->hits) {
    // Exact equality holds because the expected score is computed from the same little-endian f32
    // bytes that the anchor's vector is stored as; no tolerance is needed.
    EXPECT_EQ(s.score, vector::cosine_to_record(
                           q, Bytes::copy_from(vector::f32_to_le_bytes(stored_vector(s.candidate->anchor))).view()));
  }
}

TEST_F(FilteredVectorTest, PredicatesDoNotWidenTheProbe) {
  // 21 and 20 sit in the cell across from the query's: one probe misses
  // them although they match, and the answer falls short of top_k.
  const std::vector<Filter> far = {where("m", ScalarOp::Ge, 20)};
  // Without an nprobe both far anchors are found, which shows that the predicate itself matches
  // them.
  auto all = ranked(*ds, far, 3);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(*all, (std::vector<TimeAnchor>{21, 20}));
  auto one = ranked(*ds, far, 3, 1);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  // Falling short is a success with no hits, not an error.
  EXPECT_EQ(*one, std::vector<TimeAnchor>{});
  // The control for the case above: a single probe does find matches in the query's own cell, so
  // the empty answer came from where the far anchors sit.
  auto near = ranked(*ds, {eq("n", 1)}, 3, 1);
  ASSERT_TRUE(near.has_value()) << near.error().display();
  EXPECT_EQ(near->front(), 1u);
}

TEST_F(FilteredVectorTest, RefusalsInOrder) {
  const std::string kTimeRange = "config: TimeRange cannot be combined with a Vector clause";
  struct Case {
    const char* name;
    std::vector<Filter> rest;
    // Applied to the opened handle before the run; null leaves the handle as opened.
    std::function<void(Dataset&)> edit;
    // The whole expected message, or only its beginning when the text ends in a colon and a space.
    std::string display;
    // When set, the refusal must come before a single store call. When false, nothing is checked
    // about the calls.
    bool before_reads = false;
    std::optional<uint64_t> nprobe = std::nullopt;
    std::vector<float> query = kQuery;
  };
  // Cases with two faults fix the order: a time range beside a one-element query reports the time
  // range, not the dimension. An undeclared field gives the same message as a top-level predicate
  // and as a leaf under a not.
  const std::vector<Case> cases = {
      {"a time range beside the vector", {Filter::time_range(0, 10)}, nullptr, kTimeRange, true},
      {"a time range inside an or",
       {Filter::any_of({Filter::time_range(0, 10), eq("n", 1)})},
       nullptr,
       kTimeRange,
       true},
      {"a time range under a not", {Filter::negate(Filter::time_range(0, 10))}, nullptr, kTimeRange, true},
      {"a time range before a bad query",
       {Filter::time_range(0, 10)},
       nullptr,
       kTimeRange,
       true,
       std::nullopt,
       std::vector<float>{1.0f}},
      {"query of another dim",
       {},
       nullptr,
       "schema mismatch: Filter::Vector query dim 3 != schema dim 4 for field `emb`",
       true,
       std::nullopt,
       std::vector<float>{1.0f, 0.0f, 0.0f}},
      {"no FieldTrack",
       {},
       [](Dataset& d) { test::unbind_field(d, "emb"); },
       "config: field `emb` has no FieldTrack \u2014 was Dataset opened correctly?",
       true},
      {"modality that does not parse",
       {},
       [](Dataset& d) { test::set_bound_modality(d, "emb", "x"); },
       text::cat("protocol: modality `x`: ", ModalityTag::parse("x").error().display()),
       true},
      {"Ref gone",
       {},
       [](Dataset& d) { test::rename_handle(d, RefName::parse("gone").value()); },
       "connector: open ref: " + OpenError::ref_not_found("gone").display()},
      {"registry entry missing",
       {},
       [](Dataset& d) {
         // Unlike `x` in the case above, this modality gets past the parse, so the refusal comes
         // from a later step and carries another prefix.
         test::set_bound_modality(d, "emb", "embedding.f32.dim=4.other");
       },
       "protocol: Filter::Vector: "},
      {"nprobe 0", {}, nullptr, "protocol: query_vectors_resolved: ", false, 0},
      {"a predicate on an undeclared field",
       {eq("zz", 1)},
       nullptr,
       "schema mismatch: Filter::Where field `zz` not declared in schema"},
      {"a leaf on an undeclared field",
       {Filter::negate(eq("zz", 1))},
       nullptr,
       "schema mismatch: Filter::Where field `zz` not declared in schema"},
      {"a predicate of the wrong type",
       {Filter::where("n", ScalarOp::Eq, ScalarValue::string("1"))},
       nullptr,
       "schema mismatch: Filter::Where value does not match scalar field `n`"},
  };
  for (const Case& c : cases) {
    // A fresh handle per case keeps one case's edit out of the next, since the edits change the
    // handle's view.
    auto handle = open();
    ASSERT_NE(handle, nullptr);
    if (c.edit) c.edit(*handle);
    // Opening the handle makes store calls of its own. Clearing here leaves only those of the run
    // to be checked.
    store->clear();
    auto got = run(*handle, c.rest, 3, c.nprobe, c.query);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string display = got.error().display();
    if (c.display.ends_with(": ")) {
      EXPECT_TRUE(display.starts_with(c.display)) << c.name << ": " << display;
    } else {
      EXPECT_EQ(display, c.display) << c.name;
    }
    // An empty optional never equals 0, so this holds only for the case that sets nprobe to 0, and
    // not for those that leave it out.
    if (c.nprobe == uint64_t{0}) {
      EXPECT_NE(display.find("probe_count must be \u2265 1"), std::string::npos) << display;
    }
    if (c.before_reads) {
      // Comparing with an empty list, and not just counting, prints the unexpected calls when it
      // fails.
      EXPECT_EQ(store->calls(), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(FilteredVectorTest, EachDistinctLeafIsReadOnce) {
  // With the object cache off, scalar buckets are read from the store on
  // every evaluation, so reads count evaluations. Every filter is run twice
  // and the second run counted.
  ds->view()->cache->set_capacity(0);
  // Uses EXPECT and not ASSERT because a fatal assertion needs a function returning void, and this
  // one returns the count.
  auto gets = [&](std::vector<Filter> rest) -> size_t {
    auto first = ranked(*ds, rest);
    EXPECT_TRUE(first.has_value()) << first.error().display();
    // The first run absorbs reads that happen only once per handle, so the second shows the steady
    // cost of the filter.
    store->clear();
    auto second = ranked(*ds, rest);
    EXPECT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(*first, *second);
    return store->count("get");
  };
  // The cost of the vector part alone: this tree is compound but has no Where leaf, so no scalar
  // bucket is needed.
  const size_t base = gets({Filter::negate(Filter::empty())});
  const size_t one = gets({Filter::negate(eq("n", 1))});
  const size_t two = gets({Filter::negate(Filter::any_of({eq("n", 1), eq("m", 3)}))});
  // These two comparisons give the counts their meaning. If a leaf added no reads, the equalities
  // below would hold however often leaves were evaluated.
  ASSERT_GT(one, base);
  ASSERT_GT(two, one);
  struct Case {
    const char* name;
    std::vector<Filter> rest;
    size_t expected;
  };
  // The second case names n = 1 four times, once as a top-level predicate, and must cost as much
  // as naming it once. The third has four leaves but two distinct ones, so it must cost as much as
  // the two-leaf filter.
  const std::vector<Case> cases = {
      {"the same leaf twice in an or", {Filter::any_of({eq("n", 1), eq("n", 1)})}, one},
      {"the same leaf under and, or and not",
       {eq("n", 1), Filter::any_of({Filter::negate(eq("n", 1)), Filter::all_of({eq("n", 1), eq("n", 1)})})},
       one},
      {"two leaves, each twice",
       {Filter::any_of({eq("m", 3), eq("n", 1), Filter::negate(eq("m", 3)), eq("n", 1)})},
       two},
  };
  for (const Case& c : cases) EXPECT_EQ(gets(c.rest), c.expected) << c.name;
}

TEST_F(FilteredVectorTest, ARepeatedQueryReadsNoBucketAgain) {
  // Bucket objects sit at "<timeline>/<modality>/<cell bits>/<hash>"; the
  // cells here are two bits wide.
  auto bucket_gets = [&] {
    size_t n = 0;
    for (const std::string& call : store->calls()) {
      if (!call.starts_with("get ")) continue;
      std::vector<std::string> parts;
      // Starts at 4 to step over the "get " prefix, then cuts the path at each slash. The piece
      // after the last slash is kept before the loop ends.
      for (size_t at = 4;;) {
        const size_t slash = call.find('/', at);
        parts.push_back(call.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      // A path such as t/m/01/h counts. One whose third part is a word like `bucket` does not, as
      // that part must be two characters, each 0 or 1.
      if (parts.size() == 4 && parts[2].size() == 2 && parts[2].find_first_not_of("01") == std::string::npos) ++n;
    }
    return n;
  };
  // With the cache off every query fetches its probed buckets.
  const uint64_t capacity = ds->view()->cache->capacity();
  ds->view()->cache->set_capacity(0);
  auto uncached = ranked(*ds, {});
  ASSERT_TRUE(uncached.has_value()) << uncached.error().display();
  store->clear();
  ASSERT_TRUE(ranked(*ds, {}).has_value());
  // Proves that the counter recognises bucket reads. Without it, the zeros expected later could
  // mean that no path ever matched.
  ASSERT_GT(bucket_gets(), 0u);

  ds->view()->cache->set_capacity(capacity);
  for (const char* pass : {"first", "repeated"}) {
    // Cleared at the start of each pass, so the count taken after the loop covers the repeated
    // pass alone.
    store->clear();
    auto hits = ranked(*ds, {eq("n", 1)});
    ASSERT_TRUE(hits.has_value()) << hits.error().display();
    EXPECT_EQ(*hits, (std::vector<TimeAnchor>{1, 3, 5})) << pass;
    // Wrapped in a string_view to compare the text; comparing the two character pointers would
    // compare addresses.
    if (std::string_view(pass) == "first") {
      EXPECT_GT(bucket_gets(), 0u);
    }
  }
  EXPECT_EQ(bucket_gets(), 0u);
  // Another query probing the same cells reads none either.
  store->clear();
  auto other = ranked(*ds, {});
  ASSERT_TRUE(other.has_value()) << other.error().display();
  // The hits served from cached buckets must equal those found with the cache off, so the saved
  // reads do not change the answer.
  EXPECT_EQ(*other, *uncached);
  EXPECT_EQ(bucket_gets(), 0u);
}

TEST_F(FilteredVectorTest, EverythingComesFromTheRefsCurrentManifest) {
  // A handle opened before another one appended anchor 0 (parity 0, the best
  // match) and before a delete elsewhere: candidates, predicates and
  // tombstones are those of the Ref's head.
  auto reader = open();
  // A second writer on the same Ref: its append moves the head, while reader still holds the
  // Manifest it opened with.
  auto writer = open();
  append(*writer, {0});
  struct Case {
    const char* name;
    std::vector<Filter> rest;
    std::vector<TimeAnchor> after_append;
    std::vector<TimeAnchor> after_delete;
  };
  // Deleting 0 and 2 lets the next ranks move up: the vector alone goes from 0, 1, 2 to 1, 3, 4.
  // The or names only 0, 2 and 7, so nothing can fill the gaps and 7 remains alone.
  const std::vector<Case> cases = {
      {"vector alone", {}, {0, 1, 2}, {1, 3, 4}},
      {"a predicate", {eq("n", 0)}, {0, 2, 4}, {4, 6, 8}},
      {"a compound tree", {Filter::negate(eq("n", 1))}, {0, 2, 4}, {4, 6, 8}},
      {"an or", {Filter::any_of({eq("m", 0), eq("m", 2), eq("m", 7)})}, {0, 2, 7}, {7}},
  };
  for (const Case& c : cases) {
    // Calls run and not ranked, because the reader kept beside the hits is checked below.
    auto got = run(*reader, c.rest);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    std::vector<TimeAnchor> anchors;
    for (const iter::ScoredCandidate& s : got->hits) anchors.push_back(s.candidate->anchor);
    EXPECT_EQ(anchors, c.after_append) << c.name;
    // Rows are read at the head too.
    ASSERT_NE(got->reader, nullptr) << c.name;
    // read_state has to yield the state at the head, not the older handle passed to it, so its
    // Manifest is the one the writer published.
    EXPECT_EQ(got->read_state(*reader).view()->current_manifest, writer->view()->current_manifest) << c.name;
    // The append gave n another Track. Rows read through the old binding would miss the values
    // written with anchor 0.
    EXPECT_NE(got->read_state(*reader).view()->field_tracks.at("n").track, reader->view()->field_tracks.at("n").track)
        << c.name;
  }
  // Goes on top of the writer's append. The reader is still not reopened, so the tombstones can
  // only reach it through the head.
  delete_elsewhere({0, 2});
  for (const Case& c : cases) {
    auto got = ranked(*reader, c.rest);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.after_delete) << c.name;
  }
  // The rows of the whole road hold the head's values: anchor 30, appended
  // elsewhere, is in no Track the reader's Manifest binds.
  {
    iter::FilteredVectorRequest r;
    Filter f = Filter::all_of({Filter::vector("emb", kQuery, 3), eq("m", 30)});
    auto checked = iter::check_filter_plan(f);
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    r.filter = &f;
    // Points into the local result, so checked must stay alive until the query has run; the same
    // goes for f.
    r.plan = &*checked;
    r.pool = 15;
    r.declaration = reader->view()->schema.field("emb")->kind.get<FieldKind::Embedding>();
    // Published after the request was built from the reader's view, so neither the plan nor the
    // declaration can have seen anchor 30.
    append(*open(), {30});
    auto batches = iter::query_filtered_vector(*reader, r, 2, std::set<std::string, std::less<>>{"m"});
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    ASSERT_EQ(batches->size(), 1u);
    const Batch& b = batches->front();
    ASSERT_EQ(b.anchors, std::vector<uint64_t>{30});
    // The projection names only m; the vector column comes along regardless.
    ASSERT_TRUE(b.columns.contains("emb"));
    const auto& m = b.columns.at("m");
    ASSERT_EQ(m.size(), 1u);
    ASSERT_TRUE(m[0].has_value());
    EXPECT_EQ(m[0]->get<CellValue::Scalar>()->value, ScalarValue::integer(30));
  }
  // The handle itself is left where it was.
  EXPECT_NE(reader->view()->current_manifest, writer->view()->current_manifest);
  // A handle opened after the delete reads its own state.
  auto fresh = open();
  auto own = run(*fresh, {eq("n", 0)});
  ASSERT_TRUE(own.has_value()) << own.error().display();
  // Opened at the head, this handle needs no second state, so the reader is null again, as in the
  // first test.
  EXPECT_EQ(own->reader, nullptr);
  ASSERT_EQ(own->hits.size(), 3u);
  // With 0 and 2 deleted, 4 is the nearest even anchor left.
  EXPECT_EQ(own->hits[0].candidate->anchor, 4u);
}

}  // namespace filtered_vector_test
}  // namespace kelvora
