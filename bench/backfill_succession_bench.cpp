// The backfill succession check over a predecessor of 1,000,000 decided
// outcomes and a successor that decided a quarter more ordinals, every
// outcome carried on unchanged (the accepting path, which examines every
// entry). Against the least any check pays: the same outcome comparisons
// with each successor entry found by its index, no search. For scale, the
// lookup that scans the successor from its start for each entry, on 20,000
// outcomes. Each reports its cost per predecessor outcome.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/lineage/backfill.h"

namespace {

using kelvora::BindingRef;
using kelvora::Bytes;
using kelvora::DecidedOutcome;
using kelvora::Multihash;

constexpr size_t kRecordBytes = 16;

struct Lists {
  std::vector<DecidedOutcome> predecessor;
  std::vector<DecidedOutcome> successor;  // successor[i].ordinal == i
};

// The successor decides ordinals 0 .. n * 5 / 4; the predecessor all of
// them but every fifth. Every seventh ordinal is Absent; the records of the
// two lists have equal bytes in separate storage.
Lists make_lists(size_t predecessor_count) {
  const size_t successor_count = predecessor_count / 4 * 5;
  auto records = [&] {
    std::vector<uint8_t> all(successor_count * kRecordBytes);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 131 + i / kRecordBytes);
    return Bytes(std::move(all));
  };
  const Bytes before = records();
  const Bytes after = records();
  auto outcome = [](const Bytes& storage, uint64_t ordinal) {
    if (ordinal % 7 == 3) return DecidedOutcome::absent(ordinal);
    return DecidedOutcome::value(ordinal, storage.slice(ordinal * kRecordBytes, (ordinal + 1) * kRecordBytes));
  };
  Lists lists;
  lists.predecessor.reserve(predecessor_count);
  lists.successor.reserve(successor_count);
  for (uint64_t ordinal = 0; ordinal < successor_count; ++ordinal) {
    lists.successor.push_back(outcome(after, ordinal));
    if (ordinal % 5 != 4) lists.predecessor.push_back(outcome(before, ordinal));
  }
  return lists;
}

const Lists& million() {
  static const Lists lists = make_lists(1'000'000);
  return lists;
}

BindingRef binding(const char* field) {
  return BindingRef{field, Multihash::hash_bytes(kelvora::as_bytes("timeline")), "text.utf8",
                    Multihash::hash_bytes(kelvora::as_bytes(field))};
}

void report(benchmark::State& state, size_t outcomes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * outcomes));
  state.counters["per_outcome"] = benchmark::Counter(
      static_cast<double>(outcomes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Succession_Ours(benchmark::State& state) {
  const Lists& lists = million();
  const BindingRef target = binding("caption");
  const BindingRef basis = binding("image");
  for (auto _ : state) {
    auto checked =
        kelvora::backfill::check_succession(target, target, basis, basis, lists.predecessor, lists.successor);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
    benchmark::DoNotOptimize(checked);
  }
  report(state, lists.predecessor.size());
}

// The outcome comparisons alone: each predecessor entry against the
// successor entry at its ordinal's index.
void BM_Succession_Floor(benchmark::State& state) {
  const Lists& lists = million();
  for (auto _ : state) {
    bool same = true;
    for (const DecidedOutcome& before : lists.predecessor) {
      const DecidedOutcome& after = lists.successor[before.ordinal];
      same &= after.ordinal == before.ordinal && before.outcome == after.outcome;
    }
    if (!same) state.SkipWithError("lists differ");
    benchmark::DoNotOptimize(same);
  }
  report(state, lists.predecessor.size());
}

// Each predecessor entry looked up by scanning the successor from its start.
void BM_ScanFromStart(benchmark::State& state) {
  static const Lists lists = make_lists(20'000);
  for (auto _ : state) {
    bool same = true;
    for (const DecidedOutcome& before : lists.predecessor) {
      const DecidedOutcome* after = nullptr;
      for (const DecidedOutcome& s : lists.successor) {
        if (s.ordinal == before.ordinal) {
          after = &s;
          break;
        }
      }
      same &= after != nullptr && before.outcome == after->outcome;
    }
    if (!same) state.SkipWithError("lists differ");
    benchmark::DoNotOptimize(same);
  }
  report(state, lists.predecessor.size());
}

}  // namespace

BENCHMARK(BM_Succession_Ours)->Name("succession_1m_outcomes/kelvora")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Succession_Floor)->Name("succession_1m_outcomes/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFromStart)->Name("scan_from_start_20k_outcomes")->Unit(benchmark::kMillisecond);
