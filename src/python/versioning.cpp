/*
 * Exposes a dataset's branches, refs, history, merges, deletions and compaction to Python. Each
 * method first borrows the Python object, then converts its arguments, runs the library call
 * through `run_blocking` and only afterwards builds the Python result. The borrow is a local, so
 * it lasts until the method returns and covers the blocking call and the conversion of its result.
 * Methods that pass the handle on as mutable take the exclusive borrow; `snapshot` takes it too,
 * though its handle is const.
 */
#include "python/method_bodies.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/refs.h"
#include "dataset/tombstone/delete.h"
#include "dataset/tombstone/set.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora::py_versioning {
namespace {

using py_convert::address_to_py;
using py_convert::checked;
using py_convert::set_item;
using py_convert::text_to_py;
using py_convert::u64_to_py;
using py_dataset::handle_of;
using py_dataset::run_blocking;

constexpr uint32_t kDefaultHistoryDepth = 50;
constexpr uint32_t kDefaultCompactThreshold = 1;
// Goes through `parse_strategy` like a word from the caller, so it must stay one of the words
// accepted there; otherwise every merge without a strategy would fail.
constexpr std::string_view kDefaultStrategy = "fast-forward";

// The flag belongs to the Python object, so all methods called on one object test the same flag.
BorrowFlag& borrow_of(PyObject* self) { return object_borrow<PyDatasetValue>(self); }

// The strategy a merge word names, matched byte for byte; none for another
// word.
std::optional<MergeStrategy> parse_strategy(std::string_view word) {
  // There is no trimming or case folding: "ff" is accepted and "FF" is not. The third strategy has
  // no short form.
  if (word == "fast-forward" || word == "ff") return MergeStrategy::FastForward;
  if (word == "union-tracks" || word == "union") return MergeStrategy::UnionTracks;
  if (word == "refuse-on-si-conflict") return MergeStrategy::RefuseOnSiConflict;
  return std::nullopt;
}

// The history as a list of dicts {"manifest", "ts_ns", "writer",
// "parents_count", "tracks_count"}. The keys are made once for the list, and
// a writer text equal to the previous entry's shares its str.
PyResult<PyRef> history_to_py(std::span<const HistoryEntry> entries) {
  // The order here fixes the slots of `values` below: a key added or moved needs the same change
  // to the numbered assignments.
  static constexpr const char* kKeys[] = {"manifest", "ts_ns", "writer", "parents_count", "tracks_count"};
  PyRef keys[std::size(kKeys)];
  for (size_t k = 0; k < std::size(kKeys); ++k) keys[k] = KV_TRY(checked(PyUnicode_InternFromString(kKeys[k])));
  PyRef writer;
  // Points into `entries`, so the caller must keep them alive and in place until the list is done.
  const std::string* last_writer = nullptr;
  auto entry_to_py = [&](const HistoryEntry& entry) -> PyResult<PyRef> {
    // Compares only with the entry converted just before: writers a, a, b, a make three strings,
    // not two. If entries were visited in another order, fewer strings would be shared but each
    // dict would still get its own writer.
    if (last_writer == nullptr || *last_writer != entry.writer) {
      writer = KV_TRY(text_to_py(entry.writer));
      last_writer = &entry.writer;
    }
    PyRef values[std::size(kKeys)];
    values[0] = KV_TRY(address_to_py(entry.manifest));
    values[1] = KV_TRY(u64_to_py(entry.ts_ns));
    values[2] = PyRef::borrow(writer.get());
    values[3] = KV_TRY(u64_to_py(entry.parents_count));
    values[4] = KV_TRY(u64_to_py(entry.tracks_count));
    PyRef dict = KV_TRY(checked(PyDict_New()));
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      // The dict takes its own references to key and value, so `writer` can be replaced by a later
      // entry while earlier dicts keep the old text.
      if (PyDict_SetItem(dict.get(), keys[k].get(), values[k].get()) != 0) return std::unexpected(PyErr::fetch());
    }
    return dict;
  };
  return py_convert::list_to_py(entries, entry_to_py);
}

}  // namespace

PyResult<PyRef> branch(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  const std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& source = handle_of(self);
  // The lambda refers to `source` and `name` in this frame, and both outlive the call. The borrow
  // keeps `self` claimed meanwhile.
  std::unique_ptr<Dataset> made = KV_TRY(run_blocking(self, [&] { return snapshot::branch(source, name); }));
  const PyDatasetValue& value = object_value<PyDatasetValue>(self);
  // The new Python object is given the runtime and the HTTP statistics of the dataset it was
  // branched from, rather than fresh ones.
  return py_dataset::wrap_dataset(std::move(made), value.runtime, value.http_stats);
}

PyResult<PyRef> snapshot(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  const std::string label = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  // Lookup of a name before `::` ignores functions, so `snapshot::create` reaches the outer scope
  // of that name although this very function is called `snapshot` too.
  const SnapshotRef made = KV_TRY(run_blocking(self, [&] { return snapshot::create(handle, label); }));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  // The label is the name the library returned, not the argument. Each conversion is handed to
  // `set_item` still as a result, so one KV_TRY covers both a failed conversion and a failed
  // insertion.
  KV_TRY(set_item(dict.get(), "label", text_to_py(made.name)));
  KV_TRY(set_item(dict.get(), "manifest", address_to_py(made.manifest)));
  KV_TRY(set_item(dict.get(), "timeline", address_to_py(made.timeline)));
  return dict;
}

PyResult<PyRef> history(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  const uint32_t max_depth = KV_TRY(args.get_or(0, py_convert::u32, "int", kDefaultHistoryDepth));
  const Dataset& handle = handle_of(self);
  // Kept in a local until the conversion ends, because `history_to_py` holds a pointer to a writer
  // text inside it.
  const std::vector<HistoryEntry> walked =
      KV_TRY(run_blocking(self, [&] { return snapshot::history(handle, max_depth); }));
  return history_to_py(walked);
}

PyResult<PyRef> list_refs(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  const Dataset& handle = handle_of(self);
  const std::vector<std::string> names = KV_TRY(run_blocking(self, [&] { return snapshot::list_refs(handle); }));
  return py_convert::text_list_to_py(names);
}

PyResult<PyRef> delete_ref(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  const std::string name = KV_TRY(args.get(0, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  KV_TRY(run_blocking(self, [&] { return snapshot::delete_ref(handle, name); }));
  return py_dataset::none();
}

PyResult<PyRef> merge(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string source = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string word = KV_TRY(args.get_or(1, py_convert::text, "str", std::string(kDefaultStrategy)));
  // Parsed before the library is called, so an unknown word raises ValueError and the dataset is
  // not touched.
  const std::optional<MergeStrategy> strategy = parse_strategy(word);
  if (!strategy) {
    return std::unexpected(
        PyErr::value_error("unknown merge strategy `" + word + "` \u2014 expected fast-forward | union-tracks"));
  }
  Dataset& handle = handle_of(self);
  // The lambda moves `source` out, so it can do its work only once; a second run would find a
  // moved-from name. The same holds for `branches` in `merge_many` and `modality` in `compact`.
  const Multihash tip =
      KV_TRY(run_blocking(self, [&] { return py_blocks::merge_py(handle, std::move(source), *strategy); }));
  return address_to_py(tip);
}

PyResult<PyRef> merge_many(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::vector<std::string> branches = KV_TRY(args.get(0, py_convert::text_sequence, "Sequence"));
  // An empty sequence converts without error, so it is refused here, before the merge is started.
  if (branches.empty()) return std::unexpected(PyErr::value_error("merge_many requires at least one branch"));
  Dataset& handle = handle_of(self);
  const Multihash tip =
      KV_TRY(run_blocking(self, [&] { return py_blocks::merge_many_py(handle, std::move(branches)); }));
  return address_to_py(tip);
}

PyResult<PyRef> tombstone_set(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  const Dataset& handle = handle_of(self);
  // The shared pointer keeps this set alive while its anchors are copied into the list, even if
  // the dataset no longer holds it.
  const std::shared_ptr<const TombstoneSet> set = KV_TRY(run_blocking(self, [&] { return handle.tombstones(); }));
  return py_convert::u64_list_to_py(set->anchors());
}

PyResult<PyRef> delete_anchors(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  const std::vector<uint64_t> anchors = KV_TRY(args.get(0, py_convert::u64_sequence, "Sequence"));
  const std::optional<std::string> reason = KV_TRY(args.get_opt(1, py_convert::text));
  Dataset& handle = handle_of(self);
  // The anchors are passed on as given, neither sorted nor stripped of duplicates here, and an
  // empty sequence is not refused as in `merge_many`.
  const Multihash published =
      KV_TRY(run_blocking(self, [&] { return tombstone::delete_anchors(handle, anchors, reason); }));
  return address_to_py(published);
}

PyResult<PyRef> compact(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  // An absent modality is passed on as nullopt, not as an empty string, so the library can tell
  // the two apart.
  std::optional<std::string> modality = KV_TRY(args.get_opt(0, py_convert::text));
  const uint32_t threshold = KV_TRY(args.get_or(1, py_convert::u32, "int", kDefaultCompactThreshold));
  const uint32_t max_cells = KV_TRY(args.get_or(2, py_convert::u32, "int", uint32_t{0}));
  Dataset& handle = handle_of(self);
  const CompactReport report = KV_TRY(
      run_blocking(self, [&] { return py_blocks::compact_py(handle, std::move(modality), threshold, max_cells); }));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict.get(), "cells_examined", u64_to_py(report.cells_examined)));
  KV_TRY(set_item(dict.get(), "cells_compacted", u64_to_py(report.cells_compacted)));
  KV_TRY(set_item(dict.get(), "fragments_collapsed", u64_to_py(report.fragments_collapsed)));
  // The key is present in every report, with None when there is no manifest, so callers can read
  // it without testing for it. The explicit PyResult gives both branches of the conditional the
  // same type.
  KV_TRY(set_item(dict.get(), "manifest",
                  report.manifest ? address_to_py(*report.manifest) : PyResult<PyRef>(py_dataset::none())));
  return dict;
}

}  // namespace kelvora::py_versioning
