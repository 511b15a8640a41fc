// The dataset the vector query and filter tests share: a 4-d embedding field
// `emb` of four LSH cells (every query probes them all) beside integer
// scalars `n` (the anchor's parity) and `m` (the anchor).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "protocol/registry/embedding_identity.h"
#include "support/embedding_identity_fixture.h"

namespace kelvora::test {

inline constexpr std::string_view kLsh = "kelvora.lsh-cosine";

// A 4-d embedding of four cells under `algorithm`.
inline FieldKind::Embedding four_cell_embedding(std::string algorithm = std::string(kLsh)) {
  FieldKind::Embedding e;
  e.dim = 4;
  e.algorithm = std::move(algorithm);
  e.lsh_bits = 2;
  return e;
}

// An identity of dim 4; `checkpoint` tells two of them apart.
inline EmbeddingSpec spec_of(std::string_view checkpoint = "org/model@v1") {
  using namespace identity_fixture;
  CborValue v = valid_spec(4);
  at(at(v, "identity_basis"), "checkpoint") = T(checkpoint);
  at(at(at(v, "realization_manifest"), "basis_core"), "checkpoint") = T(checkpoint);
  recommit(v);
  return EmbeddingSpec::from_value(v).value();
}

// The vector stored at `anchor`: anchor 1 points along the query (2, 0, 0,
// 0) and larger anchors turn further away; anchors from 20 point the
// opposite way, into the cell across from the query's.
inline std::vector<float> stored_vector(uint64_t anchor) {
  const float a = static_cast<float>(anchor);
  if (anchor >= 20) return {-1.0f, -0.01f * a, 0.02f, 0.0f};
  return {1.0f, 0.1f * a, 0.05f * a, 0.0f};
}

// One committed append of `anchors` to `emb`, and with `scalars` to `n` and
// `m` too.
inline void append_vectors(Dataset& ds, const std::vector<uint64_t>& anchors, bool scalars) {
  std::vector<Sample> samples;
  for (const uint64_t a : anchors) {
    Sample s;
    s.anchor = a;
    s.fields.emplace("emb", SampleValue::Embedding{std::string(kLsh), stored_vector(a)});
    if (scalars) {
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a % 2))});
      s.fields.emplace("m", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(a))});
    }
    samples.push_back(std::move(s));
  }
  auto appended = ds.append(std::move(samples));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
}

}  // namespace kelvora::test
