/*
 * Trains k-means codebooks and turns finished indexes, compressors and graphs into
 * content-addressed objects ready for a store. Training and publishing are separate steps: the
 * codebook functions return plain floats, while the publication functions encode an object, hash
 * the encoded bytes and derive the store key from that hash. For a graph, the input check comes
 * first and yields the parsed tag and spec that the publication step needs for its keys and
 * binding. Building a publication touches no store; its writes reach one only when they are handed
 * to the writer, which keeps their order and flushes last.
 */
#include "dataset/train.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <utility>

#include "core/bytes.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/kmeans.h"

namespace kelvora {

// Each case reads only the field struct of its own kind, so a new kind needs both a struct and a
// case here. Put adds no separator because its failure text already ends with one, whereas Encode
// joins its step with a colon.
std::string TrainError::display() const {
  const auto quoted = [](const std::string& modality) { return "modality `" + modality + "`"; };
  switch (kind()) {
    case Kind::EmptySample: return "sample is empty";
    case Kind::RowDim: {
      const auto& e = *get<RowDim>();
      return "sample[" + std::to_string(e.row) + "] dim " + std::to_string(e.length) + " != dim " +
             std::to_string(e.dim);
    }
    case Kind::Modality: {
      const auto& e = *get<Modality>();
      return quoted(e.modality) + ": " + e.error.display();
    }
    case Kind::SpecRequired: {
      const auto& e = *get<SpecRequired>();
      return quoted(e.modality) + " requires spec=" + e.spec + ", but no spec_id was supplied";
    }
    case Kind::SpecRepeated: return quoted(get<SpecRepeated>()->modality) + " repeats the spec= parameter";
    case Kind::SpecId: return "spec_id multihash: " + get<SpecId>()->error.display();
    case Kind::SpecOmitted: {
      const auto& e = *get<SpecOmitted>();
      return quoted(e.modality) + " omits spec=" + e.supplied + " supplied for the GraphIndex";
    }
    case Kind::SpecMismatch: {
      const auto& e = *get<SpecMismatch>();
      return quoted(e.modality) + " requires spec=" + e.required + ", but the GraphIndex was built with " + e.built;
    }
    case Kind::Encode: {
      const auto& e = *get<Encode>();
      return e.step + ": " + e.error.display();
    }
    case Kind::Put: {
      const auto& e = *get<Put>();
      return e.failure + e.error.display();
    }
    case Kind::Flush: return "flush: " + get<Flush>()->error.display();
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(TrainError)

}  // namespace kelvora

namespace kelvora::train {
namespace {

using Err = VectorCompressorError;

// The spans borrow the rows' storage, so `rows` must outlive the result and must not be resized
// meanwhile.
std::vector<std::span<const float>> spans(const Rows& rows) {
  return std::vector<std::span<const float>>(rows.begin(), rows.end());
}

// One object stored under the key its address gives.
Publication single_object(std::vector<uint8_t> bytes, ObjectKey (*key)(const Multihash&), std::string failure) {
  // The hash is taken before the bytes are moved into the write below; the key depends on it.
  Publication out{Multihash::hash_bytes(bytes), {}};
  out.writes.push_back({key(out.address).to_path(), std::move(bytes), std::move(failure)});
  return out;
}

TrainError encode_error(std::string step, ErrorValue error) {
  return TrainError(TrainError::Encode{std::move(step), std::move(error)});
}

}  // namespace

// Bytes 8 to 31 of the seed have no effect. The widening to 64 bits comes before the shift, since
// a promoted byte is only an int and cannot be shifted by up to 56. A seed starting 01 02 followed
// by zeros gives 0x0201.
uint64_t seed_state(const Seed& seed) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{seed[i]} << (8 * i);
  return v;
}

// Counts the bits of the largest cell number, k - 1: k = 256 gives 8 and k = 257 gives 9. Raising
// k to at least 2 keeps the width at 1 rather than 0 for k of 0 or 1.
uint32_t key_bits(uint32_t k) { return static_cast<uint32_t>(std::bit_width(std::max<uint32_t>(k, 2) - 1)); }

// Checks nothing itself; a refusal by train_kmeans is returned unchanged.
Result<std::vector<float>, VectorCompressorError> ivf_centroids(const Rows& rows, uint32_t dim, uint32_t k,
                                                                uint32_t iterations, uint64_t state) {
  const auto sample = spans(rows);
  return vector_compressor::train_kmeans(sample, dim, k, iterations, state);
}

Result<ImiCodebooks, VectorCompressorError> imi_codebooks(const Rows& rows, uint32_t dim, uint32_t k_sub,
                                                          uint32_t iterations, uint64_t state) {
  if (dim < 2 || dim % 2 != 0) {
    return std::unexpected(Err::invalid_pq_shape("IMI requires even dim \u2265 2 (got " + std::to_string(dim) + ")"));
  }
  // Row lengths are checked before the split because the spans below are built from raw pointers
  // and would otherwise read past a short row.
  for (const auto& row : rows) {
    if (row.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, row.size()));
  }
  const uint32_t half = dim / 2;
  std::vector<std::span<const float>> high, low;
  high.reserve(rows.size());
  low.reserve(rows.size());
  // Both halves are views into the same row, not copies: with dim = 6, `high` covers components 0
  // to 2 and `low` 3 to 5.
  for (const auto& row : rows) {
    high.emplace_back(row.data(), half);
    low.emplace_back(row.data() + half, half);
  }
  ImiCodebooks out;
  out.high = KV_TRY(vector_compressor::train_kmeans(high, half, k_sub, iterations, state));
  // The XOR gives the second run a different state from the first, yet both follow from the
  // caller's one state, so the pair stays reproducible from it.
  out.low = KV_TRY(vector_compressor::train_kmeans(low, half, k_sub, iterations, state ^ 0xA5A5A5A5A5A5A5A5ULL));
  return out;
}

Result<std::vector<float>, VectorCompressorError> pq_codebooks(const Rows& rows, uint32_t dim, uint32_t m, uint32_t k,
                                                               uint32_t iterations, const Seed& seed) {
  if (dim < 1 || m < 1 || dim % m != 0 || k < 1 || k > 256) {
    return std::unexpected(Err::invalid_pq_shape("dim=" + std::to_string(dim) + " m=" + std::to_string(m) +
                                                 " k=" + std::to_string(k) + " (require dim%m==0, m>0, 0<k<=256)"));
  }
  // There must be at least one sample row per centroid, so k = 256 needs 256 rows or more.
  if (rows.size() < k) {
    return std::unexpected(Err::invalid_pq_shape("sample size " + std::to_string(rows.size()) +
                                                 " must be \u2265 k = " + std::to_string(k)));
  }
  for (const auto& row : rows) {
    if (row.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, row.size()));
  }
  const size_t n = rows.size();
  const uint32_t dsub = dim / m;
  // The low byte is cleared to make room for a per-sub-quantizer value; the other seven bytes are
  // shared by all of them.
  const uint64_t base = seed_state(seed) & ~uint64_t{0xff};
  std::vector<float> codebooks(size_t{m} * k * dsub);
  // Each task fills its own sample buffer and writes its own slice of `codebooks`, so the tasks
  // need no lock. Anything shared that is added here must stay read-only.
  tbb::parallel_for(uint32_t{0}, m, [&](uint32_t j) {
    std::vector<float> sub(n * dsub);
    for (size_t i = 0; i < n; ++i) std::memcpy(sub.data() + i * dsub, rows[i].data() + size_t{j} * dsub, dsub * 4);
    std::vector<std::span<const float>> sample(n);
    for (size_t i = 0; i < n; ++i) sample[i] = std::span<const float>(sub.data() + i * dsub, dsub);
    // The sum wraps at 256: seed[0] = 250 with j = 10 gives a low byte of 4. Sub-quantizer 0 gets
    // exactly seed_state(seed), and the state depends on j rather than on the thread, so
    // scheduling does not change it.
    const uint64_t state = base | static_cast<uint8_t>(seed[0] + j);
    // The shape is checked above, so k-means has nothing left to refuse.
    auto centroids = vector_compressor::train_kmeans(sample, dsub, k, iterations, state);
    if (!centroids) panic("train_pq_cosine: k-means refused a checked shape");
    // Codebooks lie one after another, k * dsub floats each. With dim = 8, m = 4 and k = 16, dsub
    // is 2, a slice is 32 floats and j = 3 starts at 96 of 128.
    std::copy(centroids->begin(), centroids->end(), codebooks.begin() + static_cast<ptrdiff_t>(size_t{j} * k * dsub));
  });
  return codebooks;
}

Result<Publication, TrainError> spatial_index_publication(const SpatialIndex& index) {
  auto bytes = index.to_canonical_cbor();
  if (!bytes) return std::unexpected(encode_error("SI to_cbor", std::move(bytes.error())));
  return single_object(std::move(*bytes), &ObjectKey::spatial_index, "PUT SpatialIndex: ");
}

Result<Publication, TrainError> compressor_publication(const VectorCompressor& compressor,
                                                       std::string_view put_failure) {
  auto bytes = compressor.to_canonical_cbor();
  if (!bytes) return std::unexpected(encode_error("VC to_cbor", std::move(bytes.error())));
  return single_object(std::move(*bytes), &ObjectKey::vector_compressor, std::string(put_failure));
}

Result<GraphTarget, TrainError> check_graph_input(const Rows& rows, uint32_t dim, std::string_view modality,
                                                  const std::optional<std::vector<uint8_t>>& spec_id) {
  using E = TrainError;
  if (rows.empty()) return std::unexpected(E(E::Kind::EmptySample));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != dim) return std::unexpected(E(E::RowDim{i, rows[i].size(), dim}));
  }
  const std::string named(modality);
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(E(E::Modality{named, std::move(tag.error())}));
  std::vector<std::string_view> specs;
  for (const ModalityParam& p : tag->parameters()) {
    if (p.key() == std::string_view("spec")) specs.push_back(p.value());
  }
  // Without a spec the modality must carry no `spec=` at all; one is reported as required, several
  // as repeated.
  if (!spec_id) {
    if (specs.size() == 1) {
      return std::unexpected(E(E::SpecRequired{named, std::string(specs[0])}));
    }
    if (specs.size() > 1) return std::unexpected(E(E::SpecRepeated{named}));
    return GraphTarget{std::move(*tag), std::nullopt};
  }
  auto parsed = Multihash::from_bytes(*spec_id);
  if (!parsed) return std::unexpected(E(E::SpecId{std::move(parsed.error())}));
  // The comparison is made on text, so the parameter must be spelled exactly as to_base32 writes
  // the hash; another spelling of the same hash is a mismatch.
  const std::string text = parsed->to_base32();
  if (specs.empty()) return std::unexpected(E(E::SpecOmitted{named, text}));
  if (specs.size() > 1) return std::unexpected(E(E::SpecRepeated{named}));
  if (specs[0] != text) return std::unexpected(E(E::SpecMismatch{named, std::string(specs[0]), text}));
  return GraphTarget{std::move(*tag), *parsed};
}

// `modality` and `target.tag` should come from the same text, normally through check_graph_input:
// the first goes into the storage objects, the second into the page keys, and nothing here
// compares them.
Result<Publication, TrainError> graph_publication(const VamanaGraph& graph, std::string_view modality,
                                                  const GraphTarget& target, uint32_t page_node_count,
                                                  uint32_t l_search, uint32_t page_bytes_target) {
  auto objects = vamana::to_storage_objects(graph, modality, page_node_count, std::nullopt, std::nullopt, l_search,
                                            page_bytes_target);
  if (!objects) return std::unexpected(encode_error("vamana::to_storage_objects", std::move(objects.error())));
  GraphIndex& index = objects->index;
  // The spec and version must be set before the index is encoded, because they are part of the
  // bytes that are hashed. Changing the index after that point would leave its address, and the
  // pages naming it, wrong.
  if (target.spec) {
    index.embedding_spec_id = target.spec;
    if (VamanaParams* v = index.params.vamana()) v->version = 2;
  }
  auto index_bytes = index.to_cbor();
  if (!index_bytes) return std::unexpected(encode_error("GraphIndex::to_cbor", std::move(index_bytes.error())));
  Publication out{Multihash::hash_bytes(*index_bytes), {}};
  out.writes.reserve(objects->pages.size() + 1);
  out.writes.push_back({ObjectKey::graph_index(out.address).to_path(), std::move(*index_bytes), "PUT GraphIndex: "});
  for (GraphPage& page : objects->pages) {
    // Every page names the index as stored, spec binding included.
    page.graph_index_hash = out.address;
    // Encoding follows the assignment of the index hash, so a page's own address depends on the
    // index it belongs to. The same page content under another index therefore gets different
    // bytes and a different key.
    auto bytes = page.to_bytes();
    if (!bytes) return std::unexpected(encode_error("GraphPage::to_bytes", std::move(bytes.error())));
    const Multihash page_address = Multihash::hash_bytes(*bytes);
    out.writes.push_back(
        {ObjectKey::graph_page(out.address, target.tag, page_address).to_path(), std::move(*bytes), "PUT GraphPage: "});
  }
  return out;
}

// Consumes the writes, moving each object's bytes into its put. When a put fails, the objects
// before it have already been put, the later ones are not attempted and no flush is made.
Result<void, TrainError> write_publication(Connector& connector, std::vector<StoreWrite> writes) {
  for (StoreWrite& w : writes) {
    auto put = connector.put(w.key, Bytes(std::move(w.bytes)), PutPrecondition::none());
    if (!put) return std::unexpected(TrainError(TrainError::Put{std::move(w.failure), std::move(put.error())}));
  }
  auto flushed = connector.flush();
  if (!flushed) return std::unexpected(TrainError(TrainError::Flush{std::move(flushed.error())}));
  return {};
}

}  // namespace kelvora::train
