/*
 * Creates, deletes and lists the objects that name a dataset's Manifests, and walks back from the
 * tip through the Manifests themselves. Each verb takes a single view of the handle and works from
 * it, so the name, tip and connector it uses belong together. Branching and snapshotting both
 * check the name, require a published tip and end in the same create-only write, which decides
 * between callers racing for one name. The checks on a name's form come before any store call, so
 * a malformed name leaves the store untouched.
 */
#include "dataset/refs.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "connector/fs.h"
#include "connector/object_read.h"
#include "core/address.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/object_reads.h"
#include "dataset/open.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/snapshot_tag.h"
#include "dataset/view_install.h"

namespace kelvora::snapshot {

namespace {

constexpr std::string_view kRefsPrefix = "refs/";
// Entries a history reserves before walking, at most.
constexpr uint32_t kHistoryReserve = 1024;

// Turns the tag module's refusal into a Config error, so that the three verbs taking a name from
// the caller report a reserved one alike.
Result<void, DatasetError> check_not_reserved(std::string_view name) {
  auto checked = snapshot_tag::check_not_reserved(name);
  if (!checked) return std::unexpected(DatasetError::config(std::move(checked.error())));
  return {};
}

// Writes Ref `name` holding `tip`, create-only; `what` names the verb in the
// errors ("branch", "snapshot"). Returns the new object's version.
Result<std::optional<ETag>, DatasetError> put_new_ref(Connector& connector, const RefName& name, const Multihash& tip,
                                                      std::string_view what) {
  // The Ref object's whole content is the tip's raw multihash bytes. Create-only means an existing
  // Ref is never overwritten: of two callers creating the same name, one writes and the other gets
  // the "already exists" refusal below.
  auto put = connector.put(ObjectKey::ref(name).to_path(), Bytes::copy_from(tip.as_bytes()),
                           PutPrecondition::create_only());
  if (!put) return std::unexpected(DatasetError::connector(text::cat("PUT ", what, " ref: "), std::move(put.error())));
  if (put->kind() == PutOutcome::Kind::AlreadyExists) {
    return std::unexpected(DatasetError::config(text::cat(what, " `", name.as_str(), "` already exists")));
  }
  // A create-only write has no version to mismatch.
  if (!put->is_written()) {
    return std::unexpected(DatasetError::connector(text::cat("unexpected CasFailed on ", what, " If-None-Match: *")));
  }
  return put->etag();
}

}  // namespace

// Builds the branch's complete view first, writes the Ref next and constructs the handle last. A
// failure while preparing the view therefore leaves no Ref behind, and no handle is returned for a
// Ref that was not written.
Result<std::unique_ptr<Dataset>, DatasetError> branch(const Dataset& source, std::string_view new_name) {
  if (new_name.empty()) return std::unexpected(DatasetError::config("branch name must not be empty"));
  KV_TRY(check_not_reserved(new_name));
  auto parsed = RefName::parse(new_name);
  // A name holding "@" is a snapshot, which a branch handle would move.
  if (!parsed || new_name.find('@') != std::string_view::npos) {
    return std::unexpected(DatasetError::config(
        text::cat("branch name ", echo_quoted(new_name), " is not a valid ref name (spec/0002 \u00a710)")));
  }
  const auto v = source.view();
  // The create-only write would refuse this name too if the source's Ref exists; checking here
  // gives a clearer message and needs no store call.
  if (new_name == v->name_text()) {
    return std::unexpected(DatasetError::config(text::cat("branch name `", new_name, "` collides with source ref")));
  }
  if (!v->current_manifest) {
    return std::unexpected(DatasetError::config("cannot branch a Dataset that hasn't published a Manifest yet"));
  }
  // Copying the view carries over whatever is not replaced below, such as the Schema and the
  // registry views. The source's own view is not modified.
  auto next = std::make_shared<DatasetView>(*v);
  next->name = *parsed;
  // The copied view still points at the source's cell. A new cell, filled from a snapshot taken
  // for the tip, keeps the two handles from sharing one.
  next->state = std::make_shared<ManifestCell>(v->state->snapshot(v->current_manifest));
  // With nothing staged, the copied bindings already describe the tip, and the Manifest load is
  // skipped.
  if (!source.staged().empty()) {
    // Staging moved the source's bindings past its tip; the branch starts
    // from the tip's own.
    const CurrentManifest current = KV_TRY(source.load_current_manifest(*v));
    HeadBindings bindings = KV_TRY(source.bindings_for_manifest(*current.manifest));
    next->field_tracks = std::move(bindings.bindings);
    next->compatible_with = std::move(bindings.compatible_with);
  }
  // The Ref gets the tip of the view captured above, the same one the bindings were prepared for,
  // even if the source has moved on meanwhile.
  KV_TRY(put_new_ref(*v->connector, *parsed, *v->current_manifest, "branch"));

  auto handle = std::make_unique<Dataset>(v->connector, *parsed, v->schema, v->timeline, v->current_manifest);
  // The constructor receives only the name, Schema, Timeline and tip; installing the prepared view
  // adds the bindings and the branch's own cell. The publisher and hot shard settings are taken
  // from the source separately.
  ViewInstaller::install(*handle, std::move(next));
  handle->set_publisher(source.publisher());
  handle->configure_hot_shard(source.hot_shard_policy().flush_threshold, source.hot_shard_policy().ttl_seconds);
  return handle;
}

// Accepts the bare label or the full form, reduces both to the bare label, and validates that
// before joining it to the handle's own name again.
Result<SnapshotRef, DatasetError> create(const Dataset& dataset, std::string_view label) {
  if (label.empty()) return std::unexpected(DatasetError::config("snapshot label must not be empty"));
  const auto v = dataset.view();
  if (!v->current_manifest) {
    return std::unexpected(DatasetError::config("cannot snapshot a Dataset that hasn't published a Manifest yet"));
  }
  const std::string own = v->name_text();
  // On a handle named "demo", the label "demo@v1" is longer than 4 characters and has "@" at index
  // 4, so 5 characters are dropped and "v1" remains. A label such as "other@v1" is left whole and
  // refused below for its "@".
  if (label.size() > own.size() && label.starts_with(own) && label[own.size()] == '@') {
    label.remove_prefix(own.size() + 1);
  }
  // Built after the prefix is removed, so the message quotes the bare label. It serves both the
  // label check and the later check of the joined name.
  const DatasetError invalid = DatasetError::config(
      text::cat("snapshot label ", echo_quoted(label),
                " is not a valid ref-name segment: lowercase [a-z0-9_-] (spec/0002 \u00a710)"));
  if (!ref_name::validate(label)) return std::unexpected(invalid);
  if (label.find('@') != std::string_view::npos) {
    return std::unexpected(DatasetError::config(
        text::cat("snapshot label `", label,
                  "` must not contain `@` (refs are                  `<dataset>@<label>`; pass just the label, e.g. "
                  "`v1`)")));
  }
  std::string full = text::cat(own, "@", label);
  KV_TRY(check_not_reserved(full));
  // The joined name must itself be a Ref name: a handle already on a
  // snapshot, or a name at the length limit, has no room for a label.
  auto name = RefName::parse(full);
  if (!name) return std::unexpected(invalid);
  KV_TRY(put_new_ref(*v->connector, *name, *v->current_manifest, "snapshot"));
  return SnapshotRef{std::move(full), *v->current_manifest, v->timeline};
}

// Removes only the pointer object; the Manifest it named is not touched. The name must match the
// handle's own Ref exactly to be refused as bound, so a snapshot of that Ref, such as "demo@v1"
// from a handle on "demo", can be deleted.
Result<void, DatasetError> delete_ref(const Dataset& dataset, std::string_view name) {
  if (name.empty()) return std::unexpected(DatasetError::config("ref name must not be empty"));
  KV_TRY(check_not_reserved(name));
  auto parsed = RefName::parse(name);
  if (!parsed) return std::unexpected(open_check::invalid_ref_name(name));
  const auto v = dataset.view();
  if (name == v->name_text()) {
    return std::unexpected(DatasetError::config(
        text::cat("refusing to delete ", echo_quoted(name),
                  " \u2014 it is the Ref this Dataset is bound to; open or branch a different Ref first")));
  }
  auto deleted = v->connector->delete_(ObjectKey::ref(*parsed).to_path());
  if (!deleted) {
    return std::unexpected(DatasetError::connector(text::cat("delete ref ", echo_quoted(name), ": "), std::move(deleted.error())));
  }
  return {};
}

Result<std::vector<std::string>, DatasetError> list_refs(const Dataset& dataset) {
  auto listed = dataset.view()->connector->list(kRefsPrefix);
  if (!listed) return std::unexpected(DatasetError::connector("LIST refs/: ", std::move(listed.error())));
  std::vector<std::string> names;
  for (const ListEntry& e : *listed) {
    // An entry that is just the prefix would give an empty name, so it is skipped along with paths
    // outside the prefix.
    if (!e.path.starts_with(kRefsPrefix) || e.path.size() == kRefsPrefix.size()) continue;
    // A writer killed mid-put leaves its temporary file: never a Ref.
    if (FsConnector::temp_file_etag(e.path)) continue;
    // "refs/demo@v1" becomes "demo@v1": snapshots are listed beside branches.
    names.push_back(e.path.substr(kRefsPrefix.size()));
  }
  // Sorting here makes the result independent of the order in which the connector lists entries.
  std::ranges::sort(names);
  return names;
}

Result<std::vector<HistoryEntry>, DatasetError> history(const Dataset& dataset, uint32_t max_depth) {
  const auto v = dataset.view();
  std::vector<HistoryEntry> entries;
  // The loop tests the depth only after adding an entry, so a depth of 0 has to be answered here
  // or it would return one. A handle without a published tip has an empty history, not an error.
  if (!v->current_manifest || max_depth == 0) return entries;
  // Room for a usual walk up front, so that it fills one block; a deeper one
  // grows from there.
  entries.reserve(std::min<uint32_t>(max_depth, kHistoryReserve));
  // The cursor is both the object's key and the hash its bytes are verified against. If the tip
  // itself is not found, the result is an empty list and still a success.
  Multihash cursor = *v->current_manifest;
  while (true) {
    auto got = object_read::get(*v->connector, ObjectKey::manifest(cursor).to_path(), cursor, ReadPolicy{"manifest"});
    if (!got) {
      // Collection keeps only the newest generations: a Manifest that is gone
      // ends the history.
      if (got.error().is_not_found()) break;
      return std::unexpected(fetch::read_error(got.error(), text::cat("manifest ", cursor.to_base32())));
    }
    auto manifest = Manifest::decode(got->view());
    if (!manifest) {
      return std::unexpected(
          DatasetError::protocol(text::cat("manifest ", cursor.to_base32(), ": "), std::move(manifest.error())));
    }
    // Counts bindings from what the Manifest holds inline: the active ones of a lineage, or the
    // whole legacy list. Any other form is refused, because 0 would look like a real count.
    uint64_t tracks = 0;
    if (const auto* lineage = manifest->tracks.as_lineage()) {
      tracks = lineage->active.size();
    } else if (const auto* legacy = manifest->tracks.as_legacy()) {
      tracks = legacy->size();
    } else {
      return std::unexpected(DatasetError::protocol(
          text::cat("manifest ", cursor.to_base32(),
                    " carries a paged track list; history reports a walked count and this walk needs I/O, so it "
                    "refuses rather than reporting a successful zero")));
    }
    entries.push_back(HistoryEntry{cursor, manifest->ts, std::move(manifest->writer), manifest->parents.size(), tracks});
    // Only the first parent is followed, so a merge's other parents show up in the parent count
    // but not as entries of their own through this walk.
    if (manifest->parents.empty() || entries.size() >= max_depth) break;
    cursor = manifest->parents.front();
  }
  return entries;
}

}  // namespace kelvora::snapshot
