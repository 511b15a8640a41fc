/*
 * Checks which anchors a text search returns, in which order and with which scores. Most scores
 * are compared as float bits, either with constants or with a formula worked out here, so the
 * order of the float operations is part of what is tested. Some indexes are built from documents;
 * others are written or altered by hand to reach states such as unsorted postings, repeated
 * entries or extreme parameters. The last tests cover state kept between searches and the join of
 * a paged index, which must search like the whole one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/text/text_index.h"
#include "protocol/text/tokenizer.h"

namespace kelvora {
namespace search_test {

using Terms = std::vector<std::string>;

TextIndex two_documents(std::string_view algorithm) {
  const std::vector<TextDocument> docs{{1, "a b"}, {2, "a"}};
  return TextIndex::build(docs, algorithm, false, 1.2f, 0.75f, 1.0f);
}

// Comparing bits tells apart values that == treats as equal, such as 0.0 and -0.0, and allows no
// rounding difference.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

struct Hit {
  uint64_t anchor;
  uint32_t score_bits;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> hits(const std::vector<RankedAnchor>& r) {
  std::vector<Hit> out;
  for (const auto& x : r) out.push_back({x.anchor, bits(x.score)});
  return out;
}

TEST(TextIndexSearch, ExampleScoresAsExactBits) {
  // idf = ln 1.2 (f32 0x3e3ab283); anchor 2 (dl 1) before anchor 1 (dl 2).
  EXPECT_EQ(hits(two_documents("kelvora.bm25").search(Terms{"a"}, 10)),
            (std::vector<Hit>{{2, 0x3e582d03}, {1, 0x3e244b2c}}));
  EXPECT_EQ(hits(two_documents("kelvora.bm25-plus").search(Terms{"a"}, 10)),
            (std::vector<Hit>{{2, 0x3ec96fc2}, {1, 0x3eaf7ed7}}));
  // A BM25 index ignores its stored delta of 1.0.
  TextIndex zero = two_documents("kelvora.bm25");
  zero.params.delta = 0.0f;
  EXPECT_EQ(hits(zero.search(Terms{"a"}, 10)), hits(two_documents("kelvora.bm25").search(Terms{"a"}, 10)));
  // A legacy namespace scores as BM25+.
  TextIndex legacy = two_documents("kelvora.bm25-plus");
  // Set after the build, because build would store the kelvora name; this way search itself has to
  // recognise the old one.
  legacy.algorithm = "tessal.bm25-plus";
  EXPECT_EQ(hits(legacy.search(Terms{"a"}, 10)), (std::vector<Hit>{{2, 0x3ec96fc2}, {1, 0x3eaf7ed7}}));
}

TEST(TextIndexSearch, EmptyResults) {
  const TextIndex ix = two_documents("kelvora.bm25");
  const std::unordered_set<uint64_t> none;
  TextIndex no_docs = ix;
  no_docs.stats.doc_count = 0;
  EXPECT_TRUE(ix.search(Terms{"a"}, 0).empty());
  EXPECT_TRUE(no_docs.search(Terms{"a"}, 10).empty());
  EXPECT_TRUE(ix.search(Terms{}, 10).empty());
  EXPECT_TRUE(ix.search(Terms{"zzz", "c"}, 10).empty());
  // An empty allowed set admits no anchor, unlike a null pointer, which means no filter.
  EXPECT_TRUE(ix.search(Terms{"a"}, 10, &none).empty());
}

TEST(TextIndexSearch, QueryTermsCountOnceInByteOrder) {
  const std::vector<TextDocument> docs{{1, "cat dog"}, {2, "cat cat"}, {3, "dog bird"}, {4, "fish"}};
  const TextIndex ix = TextIndex::build(docs, "kelvora.bm25", false, 1.2f, 0.75f, 1.0f);
  EXPECT_EQ(hits(ix.search(Terms{"cat", "cat"}, 10)), hits(ix.search(Terms{"cat"}, 10)));
  const auto both = hits(ix.search(Terms{"dog", "cat"}, 10));
  EXPECT_EQ(both, hits(ix.search(Terms{"cat", "dog", "cat"}, 10)));
  // Anchor 1 scores cat + dog, accumulated in the order cat, dog.
  const float cat = ix.search(Terms{"cat"}, 10, nullptr)[1].score;  // anchor 1 ranks second for cat
  const auto dog = ix.search(Terms{"dog"}, 10);
  const float dog1 = dog[0].anchor == 1 ? dog[0].score : dog[1].score;
  ASSERT_EQ(ix.search(Terms{"cat"}, 10)[1].anchor, 1u);
  const auto it = std::find_if(both.begin(), both.end(), [](const Hit& h) { return h.anchor == 1; });
  ASSERT_NE(it, both.end());
  // Float addition of two values gives the same bits either way round, so dog1 + cat matches cat +
  // dog. With three or more terms the grouping can change the last bit, which is why a fixed term
  // order matters.
  EXPECT_EQ(it->score_bits, bits(dog1 + cat));
}

TEST(TextIndexSearch, AllowedNarrowsCandidatesNotIdf) {
  const TextIndex ix = two_documents("kelvora.bm25");
  const std::unordered_set<uint64_t> only1{1};
  // The bits are those of the unfiltered search. Had df been counted over the allowed anchors
  // only, it would be 1 and idf would be ln 2 instead of ln 1.2.
  EXPECT_EQ(hits(ix.search(Terms{"a"}, 10, &only1)), (std::vector<Hit>{{1, 0x3e244b2c}}));
}

TEST(TextIndexSearch, TiesRankSmallerAnchorFirstAndTopKCuts) {
  const std::vector<TextDocument> docs{{30, "x"}, {10, "x"}, {20, "x"}};
  const TextIndex ix = TextIndex::build(docs, "kelvora.bm25", false, 1.2f, 0.75f, 1.0f);
  // Three equal scores and a limit of 2: the cut must follow the tie order too, so it is anchor 30
  // that drops out.
  const auto r = ix.search(Terms{"x"}, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].anchor, 10u);
  EXPECT_EQ(r[1].anchor, 20u);
  EXPECT_EQ(r[0].score, r[1].score);
  EXPECT_EQ(ix.search(Terms{"x"}, 100).size(), 3u);
}

// An index written by hand: postings out of order, an anchor without a
// document length, tf 0, doc_lens repeated and unsorted, a term twice.
TextIndex odd_index() {
  TextIndex ix;
  ix.algorithm = "kelvora.bm25";
  ix.tokenizer_id = "kelvora.utf8-words";
  ix.params = {1, 1.2f, 0.75f, 0.0f};
  ix.stats = {4, 8, 2.0f};
  ix.doc_lens = {{7, 9}, {3, 1}, {7, 2}, {5, 4}};
  ix.terms = {
      {"t", {{7, 1}, {3, 1}, {99, 1}, {5, 0}}, std::nullopt},
      {"u", {{3, 5}}, std::nullopt},
      {"u", {{5, 1}}, std::nullopt},
  };
  return ix;
}

// Scores computed from the formula step by step, for the odd index.
float bm25(float idf, float tf, float dl, float avgdl) {
  // Keep this grouping: the results are compared bit for bit, and an algebraically equal form may
  // round differently. The 0.0f below is the delta of the odd index.
  const float norm = (1.0f - 0.75f) + (0.75f * dl) / avgdl;
  return idf * (0.0f + ((1.2f + 1.0f) * tf) / (1.2f * norm + tf));
}
// The + 1.0f keeps the logarithm positive as long as df does not exceed n, even for a term found
// in every document.
float idf(float n, float df) { return std::log((((n - df) + 0.5f) / (df + 0.5f)) + 1.0f); }

TEST(TextIndexSearch, HandWrittenIndexRules) {
  const TextIndex ix = odd_index();
  // t: df 3 (the tf-0 posting does not count); anchor 7 has length 2 (its
  // last entry), anchor 99 none (length 0); anchor 5's posting is skipped.
  const float i = idf(4.0f, 3.0f);
  const auto r = ix.search(Terms{"t"}, 10);
  // avgdl is 2, so the lengths 0, 1 and 2 give norms 0.25, 0.625 and 1.0 and factors of about
  // 1.69, 1.26 and 1.0. The shortest length therefore ranks first, and the anchor without one
  // leads.
  EXPECT_EQ(hits(r), (std::vector<Hit>{{99, bits(bm25(i, 1, 0, 2))}, {3, bits(bm25(i, 1, 1, 2))},
                                       {7, bits(bm25(i, 1, 2, 2))}}));
  // The later of two entries for "u" is the one found.
  EXPECT_EQ(hits(ix.search(Terms{"u"}, 10)), (std::vector<Hit>{{5, bits(bm25(idf(4, 1), 1, 4, 2))}}));
  // avg_doc_len 0 normalises with 1.0.
  TextIndex zero = ix;
  zero.stats.avg_doc_len = 0.0f;
  EXPECT_EQ(hits(zero.search(Terms{"u"}, 10)), (std::vector<Hit>{{5, bits(bm25(idf(4, 1), 1, 4, 1))}}));
}

TEST(TextIndexSearch, NonFiniteContributionsAreDropped) {
  TextIndex ix = odd_index();
  // Values at the float limit make the steps in between overflow: for anchor 99, with length 0,
  // norm is about the float maximum and k1 * norm is infinite. Whatever is returned must still
  // have a finite score.
  ix.params.k1 = std::numeric_limits<float>::max();
  ix.params.b = -std::numeric_limits<float>::max();
  for (const auto& h : ix.search(Terms{"t", "u"}, 10)) EXPECT_TRUE(std::isfinite(h.score)) << h.anchor;
}

TEST(TextIndexSearch, SelectionAgreesAcrossHeapAndSort) {
  std::vector<std::string> texts;
  std::vector<TextDocument> docs;
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < n; ++k) t += (rng() % 3 == 0) ? "q " : "z ";
    // The closing "q" puts the term into each text, so a search for it can return all 1000
    // documents. Lengths run from 2 to 21 tokens, which gives many ties.
    texts.push_back(t + "q");
  }
  // Anchors fall as the documents go on, so input order cannot pass for the tie order by chance.
  for (int i = 0; i < 1000; ++i) docs.push_back({static_cast<uint64_t>(1000 - i), texts[static_cast<size_t>(i)]});
  const TextIndex ix = TextIndex::build(docs, "kelvora.bm25", false, 1.2f, 0.75f, 1.0f);
  const auto all = ix.search(Terms{"q"}, 1000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const RankedAnchor& x, const RankedAnchor& y) {
    return text_index::rank_cmp(x, y) < 0;
  }));
  // Whatever the limit, the result must be a prefix of the full ranking, ties included.
  for (const uint64_t k : {100u, 200u, 999u}) {
    const auto top = ix.search(Terms{"q"}, k);
    ASSERT_EQ(top.size(), k);
    EXPECT_TRUE(std::equal(top.begin(), top.end(), all.begin()));
  }
  // One allowed anchor keeps its score.
  const std::unordered_set<uint64_t> one{all[500].anchor};
  EXPECT_EQ(hits(ix.search(Terms{"q"}, 10, &one)), (std::vector<Hit>{{all[500].anchor, bits(all[500].score)}}));
}

TEST(TextIndexSearch, RankOrderIsTotalWithNonFiniteScores) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<RankedAnchor> v = {{5, nan}, {1, 0.5f}, {2, inf}, {3, -0.0f}, {4, 0.0f}, {0, -inf},
                                 {9, 2.0f}, {8, nan}, {7, 0.5f}, {6, -1.0f}};
  // Finite scores come first, from high to low, with -0.0 and 0.0 tied and ordered by anchor.
  // Infinities and NaN follow, ordered by anchor alone: 0, 2, 5, 8. A plain < on scores would not
  // do, as std::sort needs a strict weak ordering and NaN breaks it.
  const std::vector<uint64_t> expected{9, 1, 7, 3, 4, 6, 0, 2, 5, 8};
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(v.begin(), v.end(), rng);
    std::sort(v.begin(), v.end(), [](const RankedAnchor& x, const RankedAnchor& y) {
      return text_index::rank_cmp(x, y) < 0;
    });
    std::vector<uint64_t> order;
    for (const auto& r : v) order.push_back(r.anchor);
    ASSERT_EQ(order, expected);
  }
  EXPECT_EQ(text_index::rank_cmp({1, nan}, {1, inf}), std::weak_ordering::equivalent);
  EXPECT_EQ(text_index::rank_cmp({2, 1.0f}, {1, nan}), std::weak_ordering::less);
}

TEST(TextIndexSearch, LookupFollowsChangedTermsAndSurvivesCopies) {
  TextIndex ix = two_documents("kelvora.bm25");
  // This first search matters: it gives any lookup kept inside the index the chance to be filled
  // from the old terms before they are replaced.
  ASSERT_EQ(ix.search(Terms{"b"}, 10).size(), 1u);
  // Replacing the terms after a search is seen by the next one.
  ix.terms = {{"c", {{2, 1}}, std::nullopt}};
  EXPECT_TRUE(ix.search(Terms{"b"}, 10).empty());
  ASSERT_EQ(ix.search(Terms{"c"}, 10).size(), 1u);
  // A copy, and a moved index, search the same.
  const TextIndex copy = ix;
  EXPECT_EQ(hits(copy.search(Terms{"c"}, 10)), hits(ix.search(Terms{"c"}, 10)));
  const TextIndex moved = std::move(ix);
  EXPECT_EQ(hits(moved.search(Terms{"c"}, 10)), hits(copy.search(Terms{"c"}, 10)));
}

TEST(TextIndexSearch, PagedIndexSearchesLikeTheWholeOne) {
  std::vector<std::string> texts;
  std::vector<TextDocument> docs;
  for (int i = 0; i < 300; ++i) texts.push_back("w" + std::to_string(i % 37) + " v" + std::to_string(i % 11) + " common");
  for (int i = 0; i < 300; ++i) docs.push_back({static_cast<uint64_t>(i * 3), texts[static_cast<size_t>(i)]});
  const TextIndex ix = TextIndex::build(docs, "kelvora.bm25-plus", true, 1.5f, 0.6f, 0.5f);
  // 37 "w" terms, 11 "v" terms and "common" make 49 terms, so five per page gives ten pages.
  auto paged = ix.paginate(5);
  // A search on the root alone finds nothing; after the join, everything.
  const Terms q = text_index::tokenize("W3 v7 COMMON");
  // Has to run before the join, which moves the root away.
  EXPECT_TRUE(paged.root.search(q, 10).empty());
  const TextIndex joined = TextIndex::attach_pages(std::move(paged.root), std::move(paged.pages));
  EXPECT_EQ(hits(joined.search(q, 20)), hits(ix.search(q, 20)));
  EXPECT_EQ(ix.search(q, 20).size(), 20u);
}

}  // namespace search_test
}  // namespace kelvora
