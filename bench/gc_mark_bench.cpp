// Marking 10 generations of a paged Fragment index in a local-directory
// store: a tree of 100,000 entries, then 9 copy-on-write appends of 100
// entries each, so the generations share most of their pages. One run of the
// collector's paged walk over all 10 references, with its subtree memo,
// against the peer: a verified read (get and hash) of each distinct page the
// generations hold, which is the least any walk that checks what it reads
// must fetch. Prints the GETs of one run against the distinct pages and the
// distinct objects marked.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/object_read.h"
#include "core/multihash_set.h"
#include "core/object_key.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/gc/index.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "fragment_entries.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

const size_t kTreeEntries = kelvora::bench::sized<size_t>(100000, 20000);
constexpr size_t kGenerations = 10;
constexpr size_t kAppended = 100;
using bench::fragment;

struct Fixture {
  std::shared_ptr<FsConnector> fs;
  std::shared_ptr<bench::CountingStore> store;
  ConnectorHandle handle;
  ModalityTag modality = ModalityTag::parse("video.h264").value();
  Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  ResolvedTrackEntry track{
      "video.h264",          ModalityTag::parse("video.h264").value(), "continuous",        {0, 1}, Multihash::hash_bytes(as_bytes("track")), timeline,
      TrackKind::Continuous, ObjectKind::Fragment};
  std::vector<PagedReference> generations;
  // Every page written, each once: the distinct pages of all generations.
  std::vector<Multihash> pages;

  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  std::string path(const Multihash& page) const {
    return ObjectKey::track_index_page(timeline, modality, page).to_path();
  }

 private:
  void put_all(const std::vector<pager::PageBody>& written) {
    for (const pager::PageBody& p : written) {
      if (!fs->put(path(p.address), Bytes::copy_from(p.bytes), PutPrecondition::none())) std::abort();
      pages.push_back(p.address);
    }
  }

  Fixture() {
    fs = FsConnector::open_root(bench::fresh_dir(bench::run_base("kelvora-gc-mark-bench"), "store")).value();
    store = std::make_shared<bench::CountingStore>(fs);
    handle = store;
    std::vector<FragmentEntry> entries;
    for (size_t i = 0; i < kTreeEntries; ++i) entries.push_back(fragment(i));
    auto built = pager::build_fragment_index(track.modality, entries);
    if (!built) std::abort();
    put_all(built->pages);
    generations.push_back(std::get<PagedReference>(built->index.value()));
    uint64_t next = kTreeEntries;
    while (generations.size() < kGenerations) {
      std::vector<FragmentEntry> appended;
      for (size_t i = 0; i < kAppended; ++i) appended.push_back(fragment(next++));
      auto grown = pager::append_copy_on_write(*fs, track, appended, generations.back(), 256);
      if (!grown) std::abort();
      put_all(grown->pages);
      generations.push_back(grown->reference);
    }
    MultihashSet distinct;
    for (const Multihash& p : pages) distinct.insert(p);
    if (distinct.size() != pages.size()) std::abort();
    std::fprintf(stderr, "%zu generations: %llu to %llu entries, %llu pages each; %zu distinct pages\n", kGenerations,
                 static_cast<unsigned long long>(generations.front().total_items),
                 static_cast<unsigned long long>(generations.back().total_items),
                 static_cast<unsigned long long>(generations.back().page_count), pages.size());
  }
};

void mark_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  size_t marked = 0;
  uint64_t gets = 0;
  for (auto _ : state) {
    f.store->reset();
    MultihashSet reachable;
    gc::MarkState mark_state;
    const gc::Walk walk{f.handle, reachable, mark_state};
    const gc::TrackContext context{f.track, f.modality};
    for (const PagedReference& generation : f.generations) {
      auto walked = gc::walk_paged_index(walk, context, generation);
      if (!walked) {
        state.SkipWithError(walked.error().display().c_str());
        return;
      }
    }
    gets = f.store->gets();
    marked = reachable.size();
    benchmark::DoNotOptimize(reachable);
  }
  state.counters["gets"] = static_cast<double>(gets);
  static bool printed = false;
  if (printed) return;
  printed = true;
  std::fprintf(stderr,
               "one run: %llu GETs for %zu distinct pages (%.3fx, target at most 1.2x); %zu distinct objects marked "
               "(GETs %.4fx of them)\n",
               static_cast<unsigned long long>(gets), f.pages.size(),
               static_cast<double>(gets) / static_cast<double>(f.pages.size()), marked,
               static_cast<double>(gets) / static_cast<double>(marked));
}

void verified_reads_peer(benchmark::State& state) {
  Fixture& f = Fixture::get();
  for (auto _ : state) {
    for (const Multihash& page : f.pages) {
      auto got = object_read::get(*f.fs, f.path(page), page, "index page");
      if (!got) {
        state.SkipWithError("verified read failed");
        return;
      }
      benchmark::DoNotOptimize(got->size());
    }
  }
}

// The part of the collector's work no walk can skip: each distinct page
// read, checked against its address and decoded to find what it names,
// without marking anything. Printed beside the row, not a comparison.
void read_and_decode_only(benchmark::State& state) {
  Fixture& f = Fixture::get();
  for (auto _ : state) {
    for (const Multihash& page : f.pages) {
      auto got = f.fs->get(f.path(page), std::nullopt);
      if (!got) {
        state.SkipWithError("read failed");
        return;
      }
      auto decoded = fetch::page_form::track(f.track, page, *got);
      if (!decoded) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(decoded->entries);
    }
  }
}

// The floor under the walk, no target: each distinct page read, checked
// against its address and read for its payloads in place as the walk reads
// it; with `mark`, also every page and payload inserted into a reachable set
// (the walk without its cursor, memo and counts).
void read_payloads_floor(benchmark::State& state, bool mark) {
  Fixture& f = Fixture::get();
  std::vector<FragmentPayload> payloads;
  for (auto _ : state) {
    MultihashSet reachable;
    if (mark) reachable.reserve(f.pages.size() + f.generations.back().total_items);
    for (const Multihash& page : f.pages) {
      auto got = f.fs->get(f.path(page), std::nullopt);
      if (!got) {
        state.SkipWithError("read failed");
        return;
      }
      payloads.clear();
      auto decoded = fetch::page_form::track(f.track, page, *got, &payloads);
      if (!decoded) {
        state.SkipWithError("decode failed");
        return;
      }
      if (!mark) continue;
      reachable.insert(page);
      for (const FragmentPayload& payload : payloads) reachable.insert(payload.address);
    }
    benchmark::DoNotOptimize(payloads);
    benchmark::DoNotOptimize(reachable);
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("gc_mark_10_generations/kelvora", mark_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gc_mark_10_generations/peer", verified_reads_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gc_mark_10_generations_read_decode", read_and_decode_only)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gc_mark_10_generations_floor_read_payloads", read_payloads_floor, false)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gc_mark_10_generations_floor_read_payloads_insert", read_payloads_floor, true)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
