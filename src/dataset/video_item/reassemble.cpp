/*
 * Rebuilds a field's video as a single file by joining its init segment and its Fragments.
 * read_video resolves the field in a pinned view, loads and decodes the Track it is bound to, and
 * takes the inline Fragment list from it. Only then does it open the output, after which init and
 * Fragments are read, checked and appended one at a time through write_bytes. Nothing is assembled
 * in memory, so the order of the loop is the byte order of the file.
 */
#include "dataset/video_item/reassemble.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "connector/posix_file.h"
#include "core/echo.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/track_read.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/video_item/range.h"
#include "dataset/view.h"
#include "protocol/track/track.h"

namespace kelvora::cmaf {
namespace {

// `what` serves only to name the part in the error text. The descriptor is borrowed: read_video
// owns it and closes it.
Result<void, DatasetError> write_bytes(const posix::UniqueFd& fd, const Bytes& bytes, std::string_view what) {
  if (auto written = posix::write_all(fd.get(), bytes.data(), bytes.size()); !written) {
    return std::unexpected(DatasetError::connector(text::cat("write ", what, ": ", written.error().text())));
  }
  return {};
}

}  // namespace

Result<std::string, DatasetError> read_video(const Dataset& dataset, std::string_view field, std::string out_path) {
  // The shared pointer keeps this view alive for the whole read; the references taken below point
  // into it.
  const std::shared_ptr<const DatasetView> view_pin = dataset.view();
  const DatasetView& view = *view_pin;
  const auto bound = view.field_tracks.find(std::string(field));
  if (bound == view.field_tracks.end()) {
    return std::unexpected(DatasetError::schema(text::cat("read_video: field ", echo_quoted(field), " not found")));
  }
  const std::string& modality = bound->second.modality.text();
  const Result<ModalityTag, ModalityTagError> tag = bound->second.modality.parsed();
  if (!tag) return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), tag.error()));
  const Multihash& address = bound->second.track;
  Connector& connector = *view.connector;
  const fetch::TrackReadTexts texts{"GET video track", "decode video track: "};
  const Bytes track_bytes = KV_TRY(
      fetch::read_track_bytes(connector, ObjectKey::track(view.timeline, *tag, address).to_path(), address, texts));
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*view_pin, address));
  const Track track = KV_TRY(fetch::decode_read_track(entry, track_bytes.view(), texts));
  if (!track.init_segment) {
    return std::unexpected(
        DatasetError::schema(text::cat("read_video: field ", echo_quoted(field), " has no init segment (not a CMAF Track)")));
  }
  // Two nested choices must both match: the object index has to hold TrackEntries, and those have
  // to be a FragmentEntry list. A miss at either step leaves `listed` null and ends in the same
  // error.
  const TrackEntries* inline_entries = track.object_index.get<TrackEntries>();
  const std::vector<FragmentEntry>* listed =
      inline_entries != nullptr ? inline_entries->get<std::vector<FragmentEntry>>() : nullptr;
  if (listed == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("read_video: field ", echo_quoted(field), " is not a Fragment Track")));
  }
  // A copy, since the decoded Track is const. Entries with an equal start keep their listed order.
  std::vector<FragmentEntry> entries = *listed;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });

  // O_TRUNC drops the former content of the path, so the field, modality and Track checks all
  // stand above this line.
  auto fd = posix::open_path(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(DatasetError::connector(text::cat("create ", out_path, ": ", fd.error().text())));

  const Multihash& init = *track.init_segment;
  const Bytes init_bytes = KV_TRY(fetch::read_object(connector, ObjectKey::init(view.timeline, *tag, init).to_path(),
                                                     init, "init segment", "GET init segment"));
  KV_TRY(write_bytes(*fd, init_bytes, "init"));
  for (const FragmentEntry& e : entries) {
    if (e.is_manifest) {
      return std::unexpected(DatasetError::not_yet_implemented(
          "read_video", "chunked (ItemManifest) video fragments — CMAF fragments are not chunked"));
    }
    // For a packed entry the address is that of the pack, so the key locates the pack. A
    // pack_offset of 40 with a byte_size of 50 then reads bytes 40 to 89 of it; without an offset
    // the object is the Fragment itself.
    const std::string key = fragment_key(view.timeline, *tag, e.t_start, e.fragment_address).to_path();
    // A packed entry is its verified slice of the pack, not the whole pack.
    const Bytes bytes =
        e.pack_offset ? KV_TRY(read_pack_range(connector, key, e.fragment_address, *e.pack_offset, e.byte_size,
                                               "verified FragmentPack range"))
                      : KV_TRY(fetch::read_object(connector, key, e.fragment_address, "fragment", "GET fragment"));
    KV_TRY(write_bytes(*fd, bytes, "fragment"));
  }
  // Writes are unbuffered; close reports what the file system deferred.
  if (auto closed = posix::close_fd(*fd); !closed) {
    return std::unexpected(DatasetError::connector(text::cat("flush ", out_path, ": ", closed.error().text())));
  }
  return out_path;
}

}  // namespace kelvora::cmaf
