// Ten appends against one, from Python: each repetition calls the script's
// ours_once() and ours_batches(), each returning (seconds, count), and
// peer_batches(), returning seconds; it reports the ten appends' time and
// count against the one append's, and the peer's time against the ten
// appends'.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "py_peer.h"
#include "ratio_main.h"

namespace kelvora::bench {

// (seconds, count) of a side that returns a pair, or seconds alone.
inline bool call_timed(const PyScript& script, const char* name, double& seconds, double* count) {
  PyRef r = PyRef::steal(PyObject_CallNoArgs(script.get(name)));
  if (!r) {
    PyErr_Print();
    return false;
  }
  if (count == nullptr) {
    seconds = PyFloat_AsDouble(r.get());
  } else {
    seconds = PyFloat_AsDouble(PyTuple_GetItem(r.get(), 0));
    *count = PyFloat_AsDouble(PyTuple_GetItem(r.get(), 1));
  }
  return !PyErr_Occurred();
}

// `count` names what the second element counts in the counters (files,
// objects).
inline void run_appends_vs_one(benchmark::State& state, const PyScript& script, const std::string& time_row,
                               const std::string& count_row, const std::string& peer_row, const std::string& count) {
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (int rep = 0; rep < sized(3, 1); ++rep) {
      double once = 0, once_count = 0, batches = 0, batches_count = 0, peer = 0;
      if (!call_timed(script, "ours_once", once, &once_count) ||
          !call_timed(script, "ours_batches", batches, &batches_count) ||
          !call_timed(script, "peer_batches", peer, nullptr)) {
        state.SkipWithError("call failed");
        return;
      }
      state.counters["one_batch_s"] = once;
      state.counters["ten_batches_s"] = batches;
      state.counters["sqlite_s"] = peer;
      state.counters["one_batch_" + count] = once_count;
      state.counters["ten_batches_" + count] = batches_count;
      report_ratio(time_row, batches, once);
      report_ratio(count_row, batches_count, once_count);
      report_ratio(peer_row, batches, peer);
    }
  }
}

}  // namespace kelvora::bench
