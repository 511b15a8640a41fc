/*
 * Collects the FragmentEntry values of one Track that start inside a half-open time range.
 * stream_fragment_track resolves the Track's entry first, then takes the decoded Track from the
 * view's cache or has stream_track spool, hash and decode the stored object. The decoded index
 * decides the rest: inline entries are filtered in place, while a paged index goes to walk_paged,
 * which reads pages through a cursor. The order inside stream_track matters: the content hash has
 * to match before any spooled byte reaches the decoder, and the spool is rewound in between.
 */
#include "dataset/kinds/media/fragment_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

#include "connector/object_read.h"
#include "connector/posix_file.h"
#include "core/hasher.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/fragment_spool.h"

namespace kelvora::fetch {

namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}
template <class... A>
DatasetError connector_error(A&&... args) {
  return DatasetError::connector(std::forward<A>(args)...);
}

// An unset TMPDIR and one set to an empty string both fall back to /tmp; without the second test
// the spool path would begin at the root directory.
std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// An anonymous read-write file of mode 0600 in the temporary directory: an
// O_TMPFILE where the file system offers it, else a named file unlinked at
// once.
posix::SysResult<posix::UniqueFd> create_spool() {
  const std::string dir = temp_dir();
  // O_TMPFILE takes the directory itself as the path and creates no name in it, so nothing has to
  // be unlinked and the storage goes away with the last descriptor.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) return posix::UniqueFd(fd);
  // These codes can mean that the kernel or file system lacks O_TMPFILE, so the named file is
  // tried. Others, such as EACCES or EMFILE, are returned at once. A directory that does not exist
  // also yields ENOENT and then fails again in mkostemp, so the error still reaches the caller.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return std::unexpected(posix::SysError{errno});
  }
  std::string name = dir + "/kelvora-spool-XXXXXX";
  // mkostemp replaces the trailing six X characters in place, which is why it gets the mutable
  // buffer; the unlink below relies on the rewritten name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::SysError{errno});
  // Ownership is taken before the unlink, so the descriptor is closed even when the unlink fails.
  // After a successful unlink the data stays reachable through this descriptor alone.
  posix::UniqueFd file(fd);
  if (::unlink(name.c_str()) != 0) return std::unexpected(posix::SysError{errno});
  return file;
}

// Decoders run here, on the pool's threads, never on a runtime worker that
// a caller blocks: tasks are enqueued and no caller joins the arena.
tbb::task_arena& decoder_arena() {
  static tbb::task_arena arena;
  return arena;
}

// Hands the spool to the arena and blocks the calling thread on a future until the decoder has
// answered. Connector failures keep their class; other decoding errors and thrown exceptions come
// back as protocol errors.
Result<std::shared_ptr<const Track>, DatasetError> decode_on_pool(FragmentSpool spool) {
  struct Job {
    FragmentSpool spool;
    std::promise<Result<std::shared_ptr<const Track>, DatasetError>> done;
  };
  // The job sits behind a shared_ptr because the spool and the promise are move-only while an
  // enqueued task must be copyable. The shared ownership also keeps the promise alive until the
  // task is done with it.
  auto job = std::make_shared<Job>(Job{std::move(spool), {}});
  auto answer = job->done.get_future();
  decoder_arena().enqueue([job] {
    // Nothing may escape the task: the waiting caller learns of a failure only through the
    // promise, so each path, exceptions included, sets a value.
    try {
      auto decoded = track::decode_fragment_spool(std::move(job->spool));
      if (decoded) {
        job->done.set_value(std::move(*decoded));
      } else if (decoded.error().kind() == FragmentSpoolError::Kind::Connector) {
        job->done.set_value(std::unexpected(connector_error(decoded.error().text())));
      } else {
        job->done.set_value(std::unexpected(protocol(decoded.error().text())));
      }
    } catch (const std::exception& e) {
      job->done.set_value(std::unexpected(protocol(text::cat("Fragment Track decoder task failed: ", e.what()))));
    } catch (...) {
      job->done.set_value(std::unexpected(protocol("Fragment Track decoder task failed: unknown panic")));
    }
  });
  return answer.get();
}

// Streams the stored Track through the hash into a spool and decodes it.
Result<std::shared_ptr<const Track>, DatasetError> stream_track(const Dataset& dataset, const ResolvedTrackEntry& entry,
                                                                const Multihash& address, const ModalityTag& modality,
                                                                uint64_t start, uint64_t end) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string path = ObjectKey::track(pinned->timeline, modality, address).to_path();
  auto opened = pinned->connector->get_stream(path);
  if (!opened) return std::unexpected(connector_error("stream historical Fragment Track: ", opened.error()));
  auto created = create_spool();
  if (!created) return std::unexpected(connector_error("create Fragment Track spool: " + created.error().text()));
  posix::UniqueFd file = std::move(*created);

  VerifiedStream verified(address);
  // next() yields an empty optional at the end of the object, and otherwise a chunk or an error.
  // Each chunk is hashed and then written, so the digest covers the same bytes the spool holds.
  while (auto chunk = opened->stream->next()) {
    if (!*chunk) {
      return std::unexpected(connector_error("stream historical Fragment Track: ", chunk->error()));
    }
    const Bytes& bytes = **chunk;
    verified.update(bytes.view());
    if (auto written = posix::write_all(file.get(), bytes.data(), bytes.size()); !written) {
      return std::unexpected(connector_error("write Fragment Track spool: " + written.error().text()));
    }
  }
  // The store's stream is released here, before the decoding that may take a while.
  opened->stream.reset();
  // The length is read before finish() closes the hash; the decoder receives it along with the
  // file.
  const uint64_t length = verified.size();
  if (auto checked = verified.finish(); !checked) {
    return std::unexpected(
        protocol(text::cat("historical Fragment Track at ", path, " does not match its content address: expected ",
                           address.to_base32(), ", got ", checked.error().actual.to_base32())));
  }
  // Writes went straight to the file; only the position needs resetting.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(connector_error("rewind Fragment Track spool: " + posix::SysError{errno}.text()));
  }
  FragmentSpool spool{std::move(file), length, entry,         entry.track_kind, entry.object_kind,
                      start,           end,    pinned->cache, address};
  return decode_on_pool(std::move(spool));
}

// Only the start counts. For the range [10, 20) an entry starting at 10 is kept, one starting at
// 20 is not, and one spanning 8 to 12 is left out although it overlaps.
bool in_range(const FragmentEntry& e, uint64_t start, uint64_t end) { return start <= e.t_start && e.t_start < end; }

Result<std::vector<FragmentEntry>, DatasetError> walk_paged(const Dataset& dataset, const PagedReference& reference,
                                                            const Multihash& track, const ModalityTag& modality,
                                                            uint64_t start, uint64_t end) {
  // The pinned view keeps the connector alive for as long as the cursor reads pages through it.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, track));
  fetch::Descent descent{.order = fetch::Descent::Order::BreadthFirst,
                         .over_budget =
                             [](const PagedReference& r) {
                               return protocol(text::cat(
                                   "paged Fragment range walk exceeded its declared page_count=", r.page_count));
                             },
                         .too_wide = fetch::lookup_too_wide,
                         .descend = [&](const fetch::PageVisit&, const IndexChild& child) -> Result<bool, DatasetError> {
                           // Half-open overlap test. For the range [10, 20) a child covering [0,
                           // 10) is skipped because 10 < 10 is false, while one covering [15, 30)
                           // is descended into.
                           return child.t_start < end && start < child.t_end;
                         }};
  fetch::PageCursor cursor(reference, std::move(descent),
                           fetch::page_source::bounded_track(*pinned->connector, pinned->timeline, modality, entry));
  std::vector<FragmentEntry> out;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    const auto* leaf = fetch::leaf_entries<FragmentEntry>(*visit);
    if (leaf == nullptr) return std::unexpected(protocol("expected Fragment leaf or Internal page, got Leaf"));
    for (const FragmentEntry& e : *leaf) {
      // Descending only requires an overlap, so a leaf at either edge can hold entries that start
      // outside the range; each one is tested again.
      if (in_range(e, start, end)) out.push_back(e);
    }
  }
  return out;
}

}  // namespace

// The returned pointer refers into `index` and is valid only as long as that index lives. Null is
// a successful answer that sends the caller to the page walk, not an error.
Result<const std::vector<FragmentEntry>*, DatasetError> inline_fragment_entries(const ObjectIndex& index) {
  switch (index.form()) {
    case ObjectIndex::Form::ScalarBTree:
    case ObjectIndex::Form::HotOverlay:
      return std::unexpected(protocol("Fragment field resolved to a scalar-only Track"));
    case ObjectIndex::Form::Inline: {
      const TrackEntries& entries = *index.get<TrackEntries>();
      const auto* fragments = entries.get<std::vector<FragmentEntry>>();
      if (fragments == nullptr) return std::unexpected(protocol("expected Fragment track, got " + entries.summary()));
      return fragments;
    }
    case ObjectIndex::Form::Paged: break;
  }
  return nullptr;
}

Result<FragmentStream, DatasetError> stream_fragment_track(const Dataset& dataset, uint64_t start, uint64_t end,
                                                           const Multihash& track, const ModalityTag& modality) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, track));
  std::shared_ptr<const Track> decoded = pinned->cache->get<Track>(track);
  if (decoded) {
    // The cache is keyed by address alone, so a hit is still compared with this view's entry:
    // timeline, modality and time bounds must agree before its entries are used.
    auto agrees = track::check_entry(entry, decoded->timeline, decoded->modality, {decoded->t_min, decoded->t_max});
    if (!agrees) {
      return std::unexpected(
          protocol(text::cat("cached track ", track.to_base32(), " contradicts the Manifest: "), agrees.error()));
    }
  } else {
    decoded = KV_TRY(stream_track(dataset, entry, track, modality, start, end));
  }

  FragmentStream out;
  out.has_init_segment = decoded->init_segment.has_value();
  const ObjectIndex& index = decoded->object_index;
  // `fragments` points into the Track that `decoded` keeps alive, so `decoded` must stay in scope
  // until the loop below has copied the entries.
  const std::vector<FragmentEntry>* fragments = KV_TRY(inline_fragment_entries(index));
  if (fragments == nullptr) {
    out.entries = KV_TRY(walk_paged(dataset, *index.get<PagedReference>(), track, modality, start, end));
    return out;
  }
  // A cached Track may hold entries from its whole time span, so the filter is needed here;
  // entries decoded from a spool were already narrowed to the range and simply pass again.
  for (const FragmentEntry& e : *fragments) {
    if (in_range(e, start, end)) out.entries.push_back(e);
  }
  return out;
}

}  // namespace kelvora::fetch
