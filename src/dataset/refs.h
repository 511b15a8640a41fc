// The verbs on a dataset's mutable names: branching the handle onto a new
// Ref, pinning the tip under a snapshot Ref, deleting and listing Refs, and
// walking the first-parent history of the tip. They work on the store
// through the handle's connector and write no Manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

// A snapshot as created: its full Ref name ("<ref>@<label>"), the Manifest
// it pins and the handle's Timeline.
struct SnapshotRef {
  std::string name;
  Multihash manifest;
  Multihash timeline;
  friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

// One Manifest of the first-parent history: its address, timestamp
// (nanoseconds), writer text, number of parents and of Track bindings.
struct HistoryEntry {
  Multihash manifest;
  uint64_t ts_ns = 0;
  std::string writer;
  uint64_t parents_count = 0;
  uint64_t tracks_count = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

namespace snapshot {

// Creates Ref `new_name` at the handle's tip (create-only) and returns a
// handle bound to it: the source's Timeline, Schema, published bindings and
// registry views, none of its staged work. Writes through it move only the
// new Ref. A name holding "@" is refused: such a Ref is a snapshot.
Result<std::unique_ptr<Dataset>, DatasetError> branch(const Dataset& source, std::string_view new_name);

// Pins the tip under "<ref>@<label>", created once; `label` may also be
// given in that full form. The handle stays bound to its own Ref.
Result<SnapshotRef, DatasetError> create(const Dataset& dataset, std::string_view label);

// Deletes Ref `name` (the pointer only); the handle's own Ref and the tag
// namespace are refused.
Result<void, DatasetError> delete_ref(const Dataset& dataset, std::string_view name);

// Every Ref name in the store, ascending by bytes.
Result<std::vector<std::string>, DatasetError> list_refs(const Dataset& dataset);

// The first-parent history of the tip, newest first, at most `max_depth`
// entries. Every Manifest is read verified; one that is not found (collected)
// ends the history, any other failed read is an error.
Result<std::vector<HistoryEntry>, DatasetError> history(const Dataset& dataset, uint32_t max_depth = 50);

}  // namespace snapshot
}  // namespace kelvora
