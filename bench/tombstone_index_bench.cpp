// Reading the tombstone set of a paged tombstone index of 1,000,000 anchors
// from the memory backend: each object fetched, checked against its address,
// decoded and checked against its parent's summary, the anchors collected in
// order. Against the BLAKE3 check alone of the same objects, the least any
// verified read pays. Both report entries per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "protocol/scalar/tombstone_index.h"
#include "ratio_main.h"

namespace {

using kelvora::Multihash;
using kelvora::TombstoneEntry;
using kelvora::TombstoneIndex;
using kelvora::TombstonePage;
using kelvora::TombstoneSummary;

// The benchmarks count their items in these anchors, not in objects, so their rates can be
// compared directly. With 1,000,000 anchors and a fanout of 128, the tree has 7,813 leaves, 62
// pages above them, one top page and the root object: 7,877 objects.
const uint64_t kAnchors = kelvora::bench::sized<uint64_t>(1'000'000, 100'000);
constexpr size_t kFanout = TombstonePage::kMaxFanout;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tombstone bench: %s\n", what.c_str());
  std::abort();
}

struct Store {
  std::shared_ptr<kelvora::MemoryConnector> connector = kelvora::MemoryConnector::create();
  Multihash head = Multihash::hash_bytes({});
  std::vector<Multihash> objects;  // every object, root last
};

// Stores the bytes under a path derived from their own hash, which is what lets get_verified check
// them later. The hash must be taken before the vector is moved into the connector call.
Multihash put(Store& store, std::vector<uint8_t> bytes) {
  const Multihash h = Multihash::hash_bytes(bytes);
  auto r = store.connector->put(kelvora::ObjectKey::tombstones(h).to_path(), kelvora::Bytes(std::move(bytes)), {});
  if (!r) die("put failed");
  store.objects.push_back(h);
  return h;
}

// A full tree: leaves of 128 anchors (every third with a reason), internal
// pages of up to 128 children, and the root object over the top page.
const Store& store() {
  // Built by the first caller and shared by the benchmarks after that. They call store() ahead of
  // their timing loops, so the build is not measured.
  static const Store s = [] {
    Store st;
    std::vector<TombstoneSummary> level;
    for (uint64_t first = 0; first < kAnchors; first += kFanout) {
      std::vector<TombstoneEntry> entries;
      for (uint64_t a = first; a < std::min(kAnchors, first + kFanout); ++a) {
        // Anchors rise by 7 from 3 (3, 10, 17, ...), so entries are ascending within a leaf and
        // from one leaf to the next.
        entries.push_back({a * 7 + 3, 1'700'000'000'000'000'000 + a,
                           a % 3 == 0 ? std::optional<std::string>("gdpr request") : std::nullopt});
      }
      auto page = TombstonePage::validate(0, std::move(entries));
      if (!page) die(page.error().display());
      const Multihash h = put(st, page->to_canonical_cbor().value());
      level.push_back(*page->summary(h));
    }
    // Each pass packs one level's summaries into parents until a single summary is left: 7,813,
    // then 62, then 1. If everything fits in one leaf the loop is skipped and that leaf is the top
    // page.
    for (uint8_t height = 1; level.size() > 1; ++height) {
      std::vector<TombstoneSummary> up;
      for (size_t i = 0; i < level.size(); i += kFanout) {
        std::vector<TombstoneSummary> children(
            level.begin() + static_cast<std::ptrdiff_t>(i),
            level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + kFanout)));
        auto page = TombstonePage::validate(height, std::move(children));
        if (!page) die(page.error().display());
        const Multihash h = put(st, page->to_canonical_cbor().value());
        up.push_back(*page->summary(h));
      }
      level = std::move(up);
    }
    auto root = TombstoneIndex::create(Multihash::hash_bytes(kelvora::as_bytes("timeline")), level.front(), {}, 1);
    if (!root) die(root.error().display());
    // The root must be the last object stored, because BM_DecodePages leaves out the last element
    // of objects.
    st.head = put(st, root->to_canonical_cbor().value());
    return st;
  }();
  return s;
}

kelvora::Bytes get_verified(kelvora::Connector& c, const Multihash& h) {
  auto r = c.get(kelvora::ObjectKey::tombstones(h).to_path(), std::nullopt);
  if (!r) die("get failed");
  if (Multihash::hash_bytes(r->bytes) != h) die("content hash mismatch");
  return std::move(r->bytes);
}

// The head walk of a dataset read: root, then pages breadth first, each page
// checked against the summary its parent recorded.
std::vector<uint64_t> read_all(kelvora::Connector& c, const Multihash& head) {
  const kelvora::Bytes root_bytes = get_verified(c, head);
  // The kind is read from the bytes first, so an object of another kind stops here instead of
  // reaching the index decoder.
  auto kind = kelvora::tombstone::read_kind(root_bytes);
  if (!kind || kelvora::tombstone::object_kind(*kind) != kelvora::TombstoneObjectKind::Index) die("not an index");
  auto root = TombstoneIndex::decode(root_bytes);
  if (!root) die(root.error().display());
  std::vector<uint64_t> anchors;
  if (!root->root()) return anchors;
  anchors.reserve(root->root()->count);
  std::deque<TombstoneSummary> queue{*root->root()};
  while (!queue.empty()) {
    // Copied rather than bound by reference, since pop_front destroys the element while s is still
    // needed below.
    const TombstoneSummary s = queue.front();
    queue.pop_front();
    auto page = TombstonePage::decode(get_verified(c, s.hash));
    if (!page) die(page.error().display());
    // The summary is recomputed from the decoded page. The hash is passed in and was already
    // checked by get_verified, so only min, max, count and level are left to compare.
    auto again = page->summary(s.hash);
    if (!again || again->min != s.min || again->max != s.max || again->count != s.count || again->level != s.level) {
      die("page does not match its parent summary");
    }
    if (const auto* entries = page->body().entries()) {
      // Children are queued left to right and the leaves all sit at the same depth, so the queue
      // reaches them in anchor order and no sort is needed.
      for (const auto& e : *entries) anchors.push_back(e.anchor);
    } else {
      for (const auto& child : *page->body().children()) queue.push_back(child);
    }
  }
  return anchors;
}

void BM_ReadSet_Ours(benchmark::State& state) {
  const Store& st = store();
  for (auto _ : state) {
    auto anchors = read_all(*st.connector, st.head);
    if (anchors.size() != kAnchors) die("wrong anchor count");
    benchmark::DoNotOptimize(anchors);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnchors));
}

// Fetches and hashes the same objects as read_all, root included, but decodes nothing and compares
// no summaries.
void BM_ReadSet_Peer(benchmark::State& state) {
  const Store& st = store();
  for (auto _ : state) {
    for (const Multihash& h : st.objects) benchmark::DoNotOptimize(get_verified(*st.connector, h));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnchors));
}

// Decoding alone, objects already in hand.
void BM_DecodePages(benchmark::State& state) {
  const Store& st = store();
  std::vector<kelvora::Bytes> pages;
  // Stops one short of the end to leave out the root, which is a TombstoneIndex and not a
  // TombstonePage. Fetching and hashing happen here, outside the timed loop.
  for (size_t i = 0; i + 1 < st.objects.size(); ++i) pages.push_back(get_verified(*st.connector, st.objects[i]));
  for (auto _ : state) {
    for (const auto& b : pages) benchmark::DoNotOptimize(TombstonePage::decode(b));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnchors));
}

}  // namespace

BENCHMARK(BM_ReadSet_Ours)->Name("read_set_1m_anchors/kelvora")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSet_Peer)->Name("read_set_1m_anchors/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePages)->Name("decode_pages_1m_anchors")->Unit(benchmark::kMillisecond);
