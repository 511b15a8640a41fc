#include "dataset/graph/query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>

#include "core/divider.h"
#include "core/endian.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/graph/load.h"
#include "dataset/graph/rerank.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

namespace {

constexpr std::string_view kIdentityLabel = "graph query index";

DatasetError non_finite_score() { return DatasetError::protocol("non-finite graph score"); }

struct Scored {
  float score;
  uint32_t node;
};

// Higher score first, then the smaller node id. Scores are finite here, so
// this is a strict weak order.
bool better(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.node < b.node;
}
struct Worse {
  bool operator()(const Scored& a, const Scored& b) const { return better(b, a); }
};

// How many anchors of `set` lie in [lo, hi).
uint64_t tombstoned_within(const TombstoneSet& set, uint64_t lo, uint64_t hi) {
  if (lo >= hi) return 0;
  const auto& anchors = set.anchors();
  const auto first = std::lower_bound(anchors.begin(), anchors.end(), lo);
  const auto last = std::lower_bound(first, anchors.end(), hi);
  return static_cast<uint64_t>(last - first);
}

// Reads the cache lines of `bytes` ahead of use.
void prefetch(const void* data, size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

// One best-first beam search over a field's graph, with the query's own
// pages, visited nodes and scratch space.
class Search {
 public:
  Search(const DatasetView& view, const NodeSource& source, const VectorCompressor* compressor,
         const PreparedQuery* prepared, std::span<const float> query, size_t width)
      : view_(view),
        source_(source),
        compressor_(compressor),
        prepared_(prepared),
        query_(query),
        width_(width),
        node_count_(source.index->graph_layout.node_count),
        page_node_count_(source.index->graph_layout.page_node_count),
        per_page_(page_node_count_),
        slots_(source.pages.size()) {}

  Result<std::vector<Scored>, DatasetError> run() {
    const uint32_t entry = source_.index->graph_layout.entry_point;
    const Node first = KV_TRY(discover(entry));
    const float score = KV_TRY(score_node(compressor_, prepared_, query_, first.page->record(first.offset)));
    heap_.push({score, entry});
    beam_.push_back({score, entry});

    std::vector<Scored> fresh;
    while (!heap_.empty()) {
      const Scored c = heap_.top();
      heap_.pop();
      if (beam_.size() >= width_ && c.score < beam_.back().score) break;
      fresh.clear();
      const Node n = node(c.node);
      // The list of the node likely expanded next is fetched meanwhile.
      if (!heap_.empty()) {
        const Node next = node(heap_.top().node);
        const std::span<const uint32_t> list = next.page->neighbours_of(next.offset);
        prefetch(list.data(), list.size_bytes());
      }
      KV_TRY(expand(n.page->neighbours_of(n.offset), fresh));
      // With the beam full, a node scoring below its last entry can neither
      // enter it nor, once popped, do anything but end the walk: the last
      // entry never scores lower later, and what is popped after that node
      // scores no higher.
      if (beam_.size() >= width_ && !beam_.empty()) {
        const float last = beam_.back().score;
        std::erase_if(fresh, [last](const Scored& s) { return s.score < last; });
      }
      // Each survivor goes to its place in the beam (the order is total:
      // scores are finite and ids distinct), the beam cut back to width.
      for (const Scored& s : fresh) {
        heap_.push(s);
        const auto at = std::upper_bound(beam_.begin(), beam_.end(), s, better);
        if (static_cast<size_t>(at - beam_.begin()) >= width_) continue;
        beam_.insert(at, s);
        if (beam_.size() > width_) beam_.pop_back();
      }
    }
    return std::move(beam_);
  }

  // A discovered node.
  struct Node {
    const PackedGraphPage* page;
    size_t offset;
  };
  Node node(uint32_t id) const {
    const uint32_t p = per_page_.divide(id);
    return {slots_[p].page, id - p * page_node_count_};
  }

 private:
  // A page the search has entered, with the first word of its visited bits.
  struct Slot {
    const PackedGraphPage* page = nullptr;
    size_t bits = 0;
  };

  // Whether `id` was discovered; `id` lies in the graph. Page p starts at
  // node p × page_node_count (the page checks hold it to that).
  bool visited(uint32_t id) const {
    const uint32_t p = per_page_.divide(id);
    const Slot& slot = slots_[p];
    if (slot.page == nullptr) return false;
    const uint32_t k = id - p * page_node_count_;
    return (visited_[slot.bits + k / 64] >> (k % 64) & 1) != 0;
  }

  // Loads `id` and marks it visited; its neighbours must lie in the graph.
  Result<Node, DatasetError> discover(uint32_t id) {
    const uint32_t p = KV_TRY(page_of(id));
    const Slot& slot = slots_[p];
    const PackedGraphPage& page = *slot.page;
    const size_t offset = KV_TRY(packed_offset(page, id));
    if (page.max_neighbour >= node_count_) {
      for (const uint32_t x : page.neighbours_of(offset)) {
        if (x >= node_count_) return std::unexpected(DatasetError::protocol("graph adjacency is outside node_count"));
      }
    }
    visited_[slot.bits + offset / 64] |= uint64_t{1} << (offset % 64);
    return Node{&page, offset};
  }

  // The index of the page holding `id`, entering it on first use. Pages of
  // a call never change and its GraphIndex is fixed, so a page held against
  // it on entry holds for every node.
  Result<uint32_t, DatasetError> page_of(uint32_t id) {
    const uint32_t p = per_page_.divide(id);
    if (page_node_count_ != 0 && p < slots_.size() && slots_[p].page != nullptr) return p;
    std::shared_ptr<const PackedGraphPage> page = KV_TRY(packed_page(view_, source_, id));
    slots_[p] = Slot{page.get(), visited_.size()};
    visited_.resize(visited_.size() + (page->node_count() + 63) / 64);
    held_.push_back(std::move(page));
    return p;
  }

  // Discovers and scores every unvisited neighbour, in stored order. Raw
  // records are scored several at once; a failure is reported as the
  // neighbour-by-neighbour walk would meet it.
  Result<void, DatasetError> expand(std::span<const uint32_t> neighbours, std::vector<Scored>& out) {
    // The records of unvisited nodes on entered pages are read below; fetch
    // them together.
    for (const uint32_t id : neighbours) {
      const uint32_t p = per_page_.divide(id);
      const Slot& slot = slots_[p];
      if (slot.page == nullptr || visited(id)) continue;
      const ByteView record = slot.page->record(id - p * page_node_count_);
      prefetch(record.data(), record.size());
    }
    std::optional<DatasetError> load_failure;
    records_.clear();
    for (const uint32_t id : neighbours) {
      if (visited(id)) continue;
      auto found = discover(id);
      if (!found) {
        load_failure = std::move(found.error());
        break;
      }
      out.push_back({0.0f, id});
      records_.push_back(found->page->record(found->offset));
    }
    if (compressor_ == nullptr && !records_.empty()) {
      const size_t dim = query_.size();
      rows_.resize(records_.size());
      if constexpr (std::endian::native == std::endian::little) {
        // Packed raw records are aligned f32 values already.
        for (size_t j = 0; j < records_.size(); ++j) rows_[j] = reinterpret_cast<const float*>(records_[j].data());
      } else {
        floats_.resize(records_.size() * dim);
        for (size_t j = 0; j < records_.size(); ++j) {
          float* row = floats_.data() + j * dim;
          const uint8_t* bytes = records_[j].data();
          for (size_t i = 0; i < dim; ++i) row[i] = std::bit_cast<float>(load_le<uint32_t>(bytes + 4 * i));
          rows_[j] = row;
        }
      }
      scores_.resize(records_.size());
      vamana::similarity_many(query_, rows_.data(), rows_.size(), scores_.data());
      for (size_t j = 0; j < out.size(); ++j) {
        if (!std::isfinite(scores_[j])) return std::unexpected(non_finite_score());
        out[j].score = scores_[j];
      }
    } else {
      for (size_t j = 0; j < out.size(); ++j) {
        out[j].score = KV_TRY(score_node(compressor_, prepared_, query_, records_[j]));
      }
    }
    if (load_failure) return std::unexpected(std::move(*load_failure));
    return {};
  }

  const DatasetView& view_;
  const NodeSource& source_;
  const VectorCompressor* compressor_;
  const PreparedQuery* prepared_;
  std::span<const float> query_;
  size_t width_;
  uint64_t node_count_;
  uint32_t page_node_count_;
  Divider per_page_;

  // One slot per listed page; the pages entered are held in held_.
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<const PackedGraphPage>> held_;
  std::vector<uint64_t> visited_;
  std::priority_queue<Scored, std::vector<Scored>, Worse> heap_;
  std::vector<Scored> beam_;
  std::vector<ByteView> records_;
  std::vector<float> floats_, scores_;
  std::vector<const float*> rows_;
};

}  // namespace

bool is_graph_algorithm(std::string_view algorithm) {
  return algorithm_name_eq(algorithm, kVamanaCosineAlgorithm) ||
         algorithm_name_eq(algorithm, kFreshVamanaCosineAlgorithm);
}

Result<float, DatasetError> score_node(const VectorCompressor* compressor, const PreparedQuery* prepared,
                                       std::span<const float> query, ByteView record) {
  float score = 0.0f;
  if (compressor != nullptr && prepared != nullptr) {
    auto adc = compressor->adc_score(*prepared, record);
    if (!adc) return std::unexpected(DatasetError::protocol("graph ADC: ", adc.error()));
    score = *adc;
  } else {
    const std::vector<float> v = KV_TRY(decode_vector(compressor, record));
    score = vamana::similarity(v, query);
  }
  if (!std::isfinite(score)) return std::unexpected(non_finite_score());
  return score;
}

Result<std::vector<GraphCandidate>, DatasetError> query_graph(const Dataset& dataset, std::string_view field,
                                                              std::span<const float> query, uint64_t top_k) {
  const auto view = dataset.view();
  const auto bound = view->field_tracks.find(field);
  if (bound == view->field_tracks.end()) {
    return std::unexpected(DatasetError::config(text::cat("field `", field, "` has no FieldTrack")));
  }
  const FieldTrack& field_track = bound->second;
  const Multihash index_address = KV_TRY(schema::field_index_entry(field_track.index, field));
  const auto& parsed = field_track.modality.parsed();
  if (!parsed) {
    return std::unexpected(
        DatasetError::protocol(text::cat("parse modality `", field_track.modality.text(), "`: "), parsed.error()));
  }
  const ModalityTag& modality = *parsed;

  const std::shared_ptr<const GraphIndex> index = KV_TRY(load_graph_index(*view, index_address));
  KV_TRY(embedding_identity::check_bound(view->schema.embed_specs(), field, index->embedding_spec_id, kIdentityLabel));
  KV_TRY(validate_layout(*view, field, *index));

  if (query.size() != index->dim || !std::ranges::all_of(query, [](float x) { return std::isfinite(x); })) {
    return std::unexpected(DatasetError::config("graph query dimension or finite-value mismatch"));
  }
  const std::vector<float> unit = vector::l2_normalize(query);

  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(*view, field_track.track, modality));
  const std::optional<PageSource> source = page_source(track->object_index);
  const InlinePages* listed = source ? std::get_if<InlinePages>(&*source) : nullptr;
  if (listed == nullptr) {
    return std::unexpected(DatasetError::protocol(text::cat("graph field `", field, "` track is not a page-hash list")));
  }
  const GraphLayout& layout = index->graph_layout;
  const uint64_t page_count = (uint64_t{layout.node_count} + layout.page_node_count - 1) / layout.page_node_count;
  if (listed->pages.size() != page_count) {
    return std::unexpected(DatasetError::protocol("graph Track page count disagrees with snapshot"));
  }

  // The beam leaves room for every tombstoned anchor the graph can hold, so
  // that dropping them after the search still leaves top_k candidates.
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones(*view));
  const uint64_t dropped = tombstoned_within(*tombstones, track->t_min, track->t_max);
  uint64_t wanted = 0;
  if (__builtin_add_overflow(top_k, dropped, &wanted)) wanted = std::numeric_limits<uint64_t>::max();
  const uint64_t width = std::min<uint64_t>(std::max<uint64_t>(l_search(*index), wanted), layout.node_count);

  const VamanaParams* params = index->params.vamana();
  const bool exact = params != nullptr && params->version == 4;
  std::vector<GraphCandidate> out;
  if (top_k > 0) {
    const NodeSource nodes{listed->pages, &modality, index.get(), KV_TRY(page_binding(*index))};
    std::shared_ptr<const VectorCompressor> compressor;
    std::optional<PreparedQuery> prepared;
    if (layout.vector_layout.compressor_hash) {
      compressor = KV_TRY(fetch::load_vector_compressor(*view, *layout.vector_layout.compressor_hash));
      if (compressor->params.form() != VectorCompressorParams::Form::RawF32) {
        auto lut = compressor->prepare_query(unit);
        if (!lut) return std::unexpected(DatasetError::protocol("graph ADC LUT: ", lut.error()));
        prepared = std::move(*lut);
      }
    }

    Search search(*view, nodes, compressor.get(), prepared ? &*prepared : nullptr, unit,
                  static_cast<size_t>(width));
    const std::vector<Scored> beam = KV_TRY(search.run());
    out.reserve(exact ? beam.size() : std::min<uint64_t>(beam.size(), top_k));
    for (const Scored& s : beam) {
      // An exact graph reorders every live candidate before the cut.
      if (!exact && out.size() == top_k) break;
      const Search::Node node = search.node(s.node);
      const uint64_t anchor = node.page->ids[node.offset];
      if (tombstones->contains(anchor)) continue;
      const ByteView record = node.page->record(node.offset);
      out.push_back(GraphCandidate{anchor, KV_TRY(decode_vector(compressor.get(), record)), s.score, s.node});
    }
  }

  if (exact) KV_TRY(rerank_exact(dataset, *index, field, unit, out));
  if (out.size() > top_k) out.resize(static_cast<size_t>(top_k));
  return out;
}

}  // namespace kelvora::graph
