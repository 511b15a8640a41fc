// Multi-vector indexes: building one as an embedding layer of token rows,
// and exact MaxSim queries over the candidates of per-token vector queries.
#include "dataset/multivec/multivec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dataset/concept/query.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/vector/multivec.h"
#include "support/embedding_identity_fixture.h"
#include "support/layer_fixture.h"

namespace kelvora {
namespace multivec_test {

using Ranked = std::vector<std::pair<uint64_t, float>>;

std::vector<float> unit(uint32_t dim, uint32_t axis, float tilt = 0.0f) {
  std::vector<float> v(dim, 0.0f);
  v[axis % dim] = 1.0f;
  v[(axis + 1) % dim] += tilt;
  return v;
}

class MultiVectorTest : public test::LayerFixture {
 protected:
  static std::optional<Multihash> spec_id_of(const EmbeddingSpec* spec) {
    return spec != nullptr ? std::optional<Multihash>(spec->spec_id()) : std::nullopt;
  }
  Result<void, DatasetError> build(std::string name, uint32_t dim, uint32_t max_tokens,
                                   const std::vector<MultiVectorDocument>& docs, const EmbeddingSpec* spec = nullptr) {
    // Index objects exist only for a dimension of at least 1.
    const uint32_t objects_dim = std::max<uint32_t>(dim, 1);
    return multivec::add_multi_vector_index(*ds, MultiVectorIndex{name, "img", dim, max_tokens, docs,
                                                                  one_cell_index(objects_dim, spec_id_of(spec)),
                                                                  rabitq_compressor(objects_dim), spec});
  }
  Ranked query(std::string_view field, const std::vector<std::vector<float>>& tokens, uint64_t top_k, uint64_t k_tok) {
    auto got = multivec::query_multi_vector(*ds, field, tokens, top_k, k_tok, std::nullopt);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(Ranked{});
  }
  std::string modality_of(const std::string& field) { return ds->view()->field_tracks.at(field).modality.text(); }
};

TEST_F(MultiVectorTest, BuildRefusalsInOrder) {
  const std::vector<MultiVectorDocument> one = {{1, {unit(4, 0)}}};
  const std::vector<MultiVectorDocument> none;
  const Multihash head_before = *ds->view()->current_manifest;
  struct Case {
    const char* what;
    std::string name;
    uint32_t dim;
    uint32_t max_tokens;
    std::vector<MultiVectorDocument> docs;
    DatasetError expected;
  };
  const std::vector<Case> cases = {
      {"dim first", "m", 0, 0, none, DatasetError::config("multi-vector dimension must be at least 1")},
      {"then max_tokens", "m", 4, 0, none, DatasetError::config("multi-vector max_tokens must be at least 1")},
      {"then documents", "m", 4, 2, none, DatasetError::config("multi-vector index needs ≥1 document")},
      {"repeated id", "m", 4, 2, {{7, {unit(4, 0)}}, {7, {unit(4, 1)}}},
       DatasetError::config("multi-vector input repeats document id 7")},
      {"no tokens", "m", 4, 2, {{3, {}}}, DatasetError::config("doc 3 has no token vectors")},
      {"too many tokens", "m", 4, 2, {{3, {unit(4, 0), unit(4, 1), unit(4, 2)}}},
       DatasetError::config("doc 3 has 3 tokens > max_tokens 2")},
      {"token length", "m", 4, 2, {{3, {unit(4, 0), {1.0f, 2.0f}}}},
       DatasetError::schema("doc 3 token 1 dim 2 != declared dim 4")},
      {"window end past 2^63 - 1", "m", 4, 2, {{uint64_t{1} << 62, {unit(4, 0)}}},
       DatasetError::config("document id 4611686018427387904 cannot form a complete multi-vector anchor window")},
      {"layer writer refusal", "", 4, 2, one, DatasetError::config("layer field name must not be empty")},
      {"existing field", "img", 4, 2, one, DatasetError::schema("field `img` already exists in schema")},
  };
  for (const Case& c : cases) {
    auto got = build(c.name, c.dim, c.max_tokens, c.docs);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().display();
  }
  EXPECT_EQ(*ds->view()->current_manifest, head_before) << "nothing was published";
  EXPECT_EQ(ds->view()->schema.field("m"), nullptr);
}

TEST_F(MultiVectorTest, TokenRowsAndModality) {
  // Document 3 holds exactly max_tokens tokens: anchors 96 to 127.
  std::vector<std::vector<float>> full;
  for (uint32_t t = 0; t < 32; ++t) full.push_back(unit(4, t, 0.01f * static_cast<float>(t)));
  ASSERT_TRUE(build("m", 4, 32, {{3, full}, {0, {unit(4, 2)}}}).has_value());
  const std::vector<EmbeddingSample> rows = rows_of("m");
  ASSERT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows[0].anchor, 0u);
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(rows[1 + t].anchor, 96u + t);
  EXPECT_EQ(modality_of("m"), "embedding.f32.dim=4.bucketed.multivec.maxtokens=32");
  const std::shared_ptr<const DatasetView> field_pin = ds->view();
  const SchemaField* field = field_pin->schema.field("m");
  ASSERT_NE(field, nullptr);
  const auto* kind = field->kind.get<FieldKind::Embedding>();
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->rerank);
  EXPECT_EQ(kind->algorithm, "kelvora.ivf-cosine");

  // With an identity, its spec id stands between dim and the flags.
  const EmbeddingSpec spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(4)).value();
  auto with_spec = build("s", 4, 32, {{1, {unit(4, 0)}}}, &spec);
  ASSERT_TRUE(with_spec.has_value()) << with_spec.error().display();
  EXPECT_EQ(modality_of("s"), "embedding.f32.dim=4.spec=" + spec.spec_id().to_base32() +
                                  ".bucketed.multivec.maxtokens=32");
}

TEST_F(MultiVectorTest, QueryRefusals) {
  ASSERT_TRUE(build("m", 4, 4, {{1, {unit(4, 0)}}}).has_value());
  add_layer("plain", 4, std::vector<EmbeddingSample>{{1, unit(4, 0)}});
  // A multi-vector modality on a layer declared without exact vectors, and
  // one whose dimension disagrees with the Schema's.
  const std::vector<EmbeddingSample> row = {{0, unit(4, 0)}};
  const auto layer = [&](std::string name, std::string modality, bool rerank) {
    auto added = ds->add_embedding_layer(NewEmbeddingLayer{std::move(name), "img", "kelvora.ivf-cosine",
                                                           std::move(modality), 4, one_cell_index(4),
                                                           rabitq_compressor(4), rerank, row, std::nullopt});
    ASSERT_TRUE(added.has_value()) << added.error().display();
  };
  layer("norerank", "embedding.f32.dim=4.bucketed.multivec.maxtokens=2", false);
  const std::vector<std::vector<float>> q = {unit(4, 0)};
  struct Case {
    const char* what;
    std::string field;
    std::vector<std::vector<float>> tokens;
    uint64_t top_k;
    DatasetError expected;
  };
  const std::vector<Case> cases = {
      {"no token, even with top_k 0", "m", {}, 0, DatasetError::config("query needs ≥1 token vector")},
      {"top_k 0", "m", q, 0, DatasetError::config("top_k must be ≥ 1")},
      {"unbound field", "nope", q, 3, DatasetError::config("field `nope` has no FieldTrack")},
      {"not a multi-vector modality", "plain", q, 3,
       DatasetError::protocol("invalid multi-vector modality `embedding.f32.dim=4.bucketed`: multi-vector modality "
                              "does not use the canonical v1 parameter set and order")},
      {"rerank off", "norerank", q, 3,
       DatasetError::protocol("multi-vector field `norerank` has no exact-vector contract; historical rerank=false "
                              "fields must be republished from their source vectors before exact MaxSim can be "
                              "computed")},
      {"token length", "m", {unit(4, 0), {1.0f}}, 3, DatasetError::schema("query token 1 dim 1 != field dim 4")},
  };
  for (const Case& c : cases) {
    auto got = multivec::query_multi_vector(*ds, c.field, c.tokens, c.top_k, 5, std::nullopt);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().display();
  }
}

// Four documents of 8-d tokens; every document is a candidate at k_tok 100,
// so the result is brute-force MaxSim over all of them.
TEST_F(MultiVectorTest, QueriesScoreCandidatesByExactMaxSim) {
  const std::vector<MultiVectorDocument> docs = {
      {0, {unit(8, 0, 0.3f), unit(8, 1)}},
      {2, {unit(8, 2), unit(8, 3, 0.5f), unit(8, 4)}},
      {5, {unit(8, 0, 0.1f)}},
      // The same tokens as document 0: an equal score.
      {9, {unit(8, 1), unit(8, 0, 0.3f)}},
  };
  ASSERT_TRUE(build("m", 8, 4, docs).has_value());
  const std::vector<std::vector<float>> q = {unit(8, 0, 0.2f), unit(8, 3)};
  std::vector<std::vector<float>> unit_q;
  for (const auto& t : q) unit_q.push_back(vector::l2_normalize(t));
  Ranked brute;
  for (const MultiVectorDocument& d : docs) brute.emplace_back(d.id, multivec::max_sim(unit_q, d.tokens));
  logical_concept::sort_by_score(brute);
  EXPECT_EQ(query("m", q, 10, 100), brute);
  EXPECT_EQ(query("m", q, 2, 100), Ranked(brute.begin(), brute.begin() + 2));
  // Equal scores: document 0 before document 9.
  const Ranked all = query("m", q, 10, 100);
  const auto pos = [&](uint64_t id) {
    return std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.first == id; }) - all.begin();
  };
  EXPECT_EQ(all[pos(0)].second, all[pos(9)].second);
  EXPECT_EQ(pos(9), pos(0) + 1);

  // An identical token adds 1; k_tok 0 is k_tok 1: only the nearest token's
  // document is a candidate, however well the others would score.
  const Ranked exact = query("m", {unit(8, 4)}, 10, 0);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].first, 2u);
  EXPECT_NEAR(exact[0].second, 1.0f, 1e-6f);
  EXPECT_EQ(query("m", {unit(8, 4)}, 10, 1), exact);
}

TEST_F(MultiVectorTest, MaxTokensAboveTheStreamBatch) {
  // Windows of 70,000 anchors are wider than the largest stream batch: the
  // whole range is still collected.
  ASSERT_TRUE(build("m", 4, 70000, {{0, {unit(4, 0), unit(4, 1)}}, {1, {unit(4, 0, 0.5f), unit(4, 2)}}}).has_value());
  const Ranked got = query("m", {unit(4, 0), unit(4, 2)}, 10, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1u);
  EXPECT_NEAR(got[0].second, 2.0f / std::sqrt(1.25f) * 0.5f + 1.0f, 1e-5f);
  EXPECT_EQ(got[1].first, 0u);
  EXPECT_NEAR(got[1].second, 1.0f, 1e-6f);
}

TEST_F(MultiVectorTest, TombstonedTokensAreNotScored) {
  ASSERT_TRUE(build("m", 4, 4, {{0, {unit(4, 0), unit(4, 1)}}, {1, {unit(4, 2)}}}).has_value());
  ASSERT_NEAR(query("m", {unit(4, 1)}, 10, 10).at(0).second, 1.0f, 1e-6f);
  tombstone({1});
  const Ranked got = query("m", {unit(4, 1)}, 10, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, 0.0f) << "doc 0 keeps only its token along axis 0";
  EXPECT_EQ(got[1].second, 0.0f);
}

TEST(MaxSim, ZeroVectorsAndShorterLengths) {
  // A zero token scores 0; a shorter token is dotted over its own length.
  const std::vector<std::vector<float>> q = {{1.0f, 0.0f, 0.0f}};
  EXPECT_EQ(multivec::max_sim(q, std::vector<std::vector<float>>{{0.0f, 0.0f, 0.0f}}), 0.0f);
  EXPECT_EQ(multivec::max_sim(q, std::vector<std::vector<float>>{{-1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}), 0.0f);
  EXPECT_EQ(multivec::max_sim(q, std::vector<std::vector<float>>{{3.0f}}), 1.0f);
  // No token: nothing to add.
  EXPECT_EQ(multivec::max_sim(q, std::vector<std::vector<float>>{}), 0.0f);
}

}  // namespace multivec_test
}  // namespace kelvora
