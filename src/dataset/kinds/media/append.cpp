/*
 * Appends new items to one Fragment field and returns the address of the resulting Track object.
 * append_fragment_field groups the items into units, writes the units concurrently as plain
 * objects, packs or chunked items, and gathers a FragmentEntry for each item. grow_index then
 * merges those entries with the existing index, whose new pages are written before the Track that
 * refers to them. That order is essential: an address is passed on only after its object is
 * established, and an error on the way returns before any Track address is handed out. The
 * DrainGuard is shared by all the concurrent writes.
 */
#include "dataset/kinds/media/append.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <ranges>
#include <utility>

#include "connector/bao.h"
#include "connector/outboard.h"
#include "connector/write_budget.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/kinds/index_pages.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/text_cat.h"
#include "dataset/writer_util.h"
#include "protocol/track/item_manifest.h"

namespace kelvora::append {

namespace {

// Units (payloads or packs) of one field in flight at once.
constexpr size_t kUnitsInFlight = 64;
// Chunk writes of one payload in flight at once.
constexpr size_t kChunkWritesInFlight = 4;
// Fan-out of copy-on-write appends to a paged Fragment index.
constexpr uint32_t kCopyOnWriteFanout = 256;

using KeyOf = std::function<ObjectKey(const Multihash&)>;

// Used when the connector answered but the outcome was CasFailed, so there is no ConnectorError to
// attach; put_failed covers the case where there is one.
DatasetError not_established(const DrainGuard& guard, const std::string& path) {
  return DatasetError::connector(
      text::cat(guard.label, ": conditional PUT of ", path, " did not establish the object; nothing may reference it"));
}

DatasetError put_failed(const DrainGuard& guard, const std::string& path, const ConnectorError& error) {
  return DatasetError::connector(text::cat(guard.label, ": PUT ", path, ": "), error);
}

// A create-only put of `bytes` under the key of their own hash, armed
// first. Written and already present establish the object; CasFailed does
// not. A connector error is reported through `on_error`.
Result<Multihash, DatasetError> put_create_only(
    DrainGuard& guard, Connector& connector, Bytes bytes, const KeyOf& key_of,
    const std::function<DatasetError(const std::string&, const ConnectorError&)>& on_error,
    std::optional<LeaseClaim> claim = std::nullopt) {
  // The key derives from the content, so identical bytes map to the same path and an object
  // already present there serves as well as a fresh write.
  const Multihash address = Multihash::hash_bytes(bytes.view());
  const std::string path = key_of(address).to_path();
  // Set before the put is attempted, so the guard already shows a direct write while the put is in
  // flight and also when it fails.
  guard.direct_write.store(true, std::memory_order_seq_cst);
  auto outcome =
      put_leased(connector, path, std::move(bytes), PutPrecondition::create_only_staged(), std::move(claim));
  if (!outcome) return std::unexpected(on_error(path, outcome.error()));
  if (outcome->kind() == PutOutcome::Kind::CasFailed) return std::unexpected(not_established(guard, path));
  return address;
}

// The claims of one object written with its outboard: both sizes declared
// to the connector's budget, each claimed before the write.
struct OutboardClaims {
  // Both stay empty when no lease is handed out, and the puts then go ahead without a claim.
  std::optional<LeaseClaim> body;
  std::optional<LeaseClaim> outboard;
};

Result<OutboardClaims, DatasetError> claim_with_outboard(DrainGuard& guard, uint64_t body_size) {
  // The outboard's size follows from the body size alone, so both amounts can be claimed before
  // anything is encoded.
  const uint64_t sizes[] = {body_size, bao::outboard_size(body_size)};
  std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
  OutboardClaims claims;
  if (!lease) return claims;
  // The order matches `sizes`: index 0 is the body, index 1 the outboard.
  for (int i = 0; i < 2; ++i) {
    auto claimed = WriteLease::claim(lease, sizes[i]);
    if (!claimed) return std::unexpected(DatasetError::protocol("write budget: ", claimed.error()));
    (i == 0 ? claims.body : claims.outboard) = std::move(*claimed);
  }
  return claims;
}

// A create-only put of `body` with its Bao outboard under the key of its
// address. The outboard encoder hashes every byte once and yields the
// address with the outboard, so the key always names these very bytes.
Result<Multihash, DatasetError> put_with_outboard(DrainGuard& guard, Connector& connector, Bytes body,
                                                  const KeyOf& key_of, OutboardClaims claims) {
  // Must run before the put, which moves the body away.
  bao::Encoded encoded = bao::encode_outboard(body.view());
  const std::string path = key_of(encoded.root).to_path();
  guard.direct_write.store(true, std::memory_order_seq_cst);
  auto written =
      put_leased(connector, path, std::move(body), PutPrecondition::create_only_staged(), std::move(claims.body));
  if (!written) return std::unexpected(put_failed(guard, path, written.error()));
  // The outboard follows the body and is given the result of the body's write. The address is
  // returned only once this second step has succeeded too.
  auto outcome = ensure_outboard(connector, *written, std::move(encoded.outboard), encoded.root,
                                 std::move(claims.outboard), true);
  if (!outcome) return std::unexpected(put_failed(guard, path, outcome.error()));
  if (outcome->kind() == PutOutcome::Kind::CasFailed) return std::unexpected(not_established(guard, path));
  return encoded.root;
}

// The returned function borrows the timeline and modality instead of copying them, so both must
// outlive every call to it.
KeyOf fragment_key(const Multihash& timeline, const ModalityTag& modality) {
  return [&](const Multihash& address) { return ObjectKey::fragment(timeline, modality, 0, address); };
}

// The first error of `results` (in their order), else nothing.
template <class T>
std::optional<DatasetError> first_error(std::vector<Result<T, DatasetError>>& results) {
  // Moves the error out of its slot, so the vector should not be read for errors again afterwards.
  for (auto& r : results) {
    if (!r) return std::move(r.error());
  }
  return std::nullopt;
}

// One chunk written, with its position in the payload.
struct WrittenChunk {
  // Needed because chunks finish in any order, while the manifest must list them in payload order.
  size_t index = 0;
  ItemChunk chunk;
};

// Stores the payload as separate chunk objects and then an item manifest listing them. The
// returned entry carries the manifest's address, not that of any payload bytes.
Result<FragmentEntry, DatasetError> write_chunked(const FragmentItem& item, uint64_t chunk_size,
                                                  const Multihash& timeline, const ModalityTag& modality,
                                                  Connector& connector, DrainGuard& guard) {
  // A chunk size of 0 is treated as 1, which keeps the division below defined.
  const uint64_t c = std::max<uint64_t>(chunk_size, 1);
  const uint64_t length = item.payload.size();
  const KeyOf key_of = fragment_key(timeline, modality);
  ItemManifest manifest{length, {}};
  // An empty payload still gets one chunk of length 0, so a manifest written here never has an
  // empty chunk list.
  if (length == 0) {
    const Multihash empty =
        KV_TRY(put_create_only(guard, connector, Bytes(), key_of, [](const std::string&, const ConnectorError& e) {
          return DatasetError::connector("PUT empty chunk: ", e);
        }));
    manifest.chunks.push_back(ItemChunk{0, empty});
  } else {
    // Rounds up without adding to `length`, which could overflow. For 10 bytes in chunks of 4 this
    // gives 2 + 1 = 3 chunks: [0, 4), [4, 8) and [8, 10).
    const uint64_t count = length / c + (length % c != 0 ? 1 : 0);
    auto results = map_concurrent_unordered(
        std::views::iota(uint64_t{0}, count), kChunkWritesInFlight,
        [&](uint64_t i) -> Result<WrittenChunk, DatasetError> {
          const uint64_t start = i * c;
          const uint64_t end = std::min(start + c, length);
          Bytes slice = item.payload.slice(start, end);
          const Multihash address = KV_TRY(put_create_only(
              guard, connector, std::move(slice), key_of,
              [](const std::string&, const ConnectorError& e) { return DatasetError::connector("PUT chunk: ", e); }));
          return WrittenChunk{static_cast<size_t>(i), ItemChunk{end - start, address}};
        });
    // Has to precede the sort, whose comparison dereferences every result.
    if (auto error = first_error(results)) return std::unexpected(std::move(*error));
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a->index < b->index; });
    manifest.chunks.reserve(results.size());
    for (auto& r : results) manifest.chunks.push_back(r->chunk);
  }
  auto encoded = manifest.to_canonical_cbor();
  if (!encoded) return std::unexpected(DatasetError::protocol("manifest encode: ", encoded.error()));
  // The manifest goes out after all of its chunks, and under an items key where the chunks use
  // fragment keys.
  const Multihash address = KV_TRY(put_create_only(
      guard, connector, Bytes(std::move(*encoded)),
      [&](const Multihash& h) { return ObjectKey::items(timeline, modality, h); },
      [](const std::string&, const ConnectorError& e) { return DatasetError::connector("PUT item manifest: ", e); }));
  // The length is that of the whole payload. The true flag sets this entry apart from plain and
  // packed ones, whose address names the payload bytes directly.
  return FragmentEntry{item.t_start, item.t_end, length, address, true, std::nullopt};
}

// One pack: the run's payloads concatenated, written with its outboard.
Result<std::vector<FragmentEntry>, DatasetError> write_pack(std::span<const FragmentItem> run,
                                                            const Multihash& timeline, const ModalityTag& modality,
                                                            Connector& connector, DrainGuard& guard) {
  uint64_t total = 0;
  for (const FragmentItem& item : run) total += item.payload.size();
  // The buffer is claimed before it is allocated.
  OutboardClaims claims = KV_TRY(claim_with_outboard(guard, total));
  std::vector<uint8_t> buffer;
  // Reserving the full total keeps the inserts below from reallocating and copying the buffer.
  buffer.reserve(total);
  std::vector<uint32_t> offsets;
  offsets.reserve(run.size());
  for (const FragmentItem& item : run) {
    // Taken before the payload is added, so it is where that payload starts: sizes 4, 5 and 3 get
    // offsets 0, 4 and 9.
    offsets.push_back(static_cast<uint32_t>(buffer.size()));
    buffer.insert(buffer.end(), item.payload.begin(), item.payload.end());
  }
  const Multihash address = KV_TRY(put_with_outboard(guard, connector, Bytes(std::move(buffer)),
                                                     fragment_key(timeline, modality), std::move(claims)));
  std::vector<FragmentEntry> entries;
  entries.reserve(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    // All entries of a pack share one address and differ by offset and length. A pack of one item
    // still records offset 0, unlike a plain object, which has none.
    entries.push_back(FragmentEntry{run[i].t_start, run[i].t_end, run[i].payload.size(), address, false, offsets[i]});
  }
  return entries;
}

// The items [first, first + count) of the job, handled by one concurrent task; count is 1 unless
// the field is packed.
struct Unit {
  size_t first = 0;
  size_t count = 0;
};

// The index form to put in the Track, the pages that have to be written before that Track, and the
// time range covered by old and new entries together.
struct GrownIndex {
  ObjectIndex index;
  std::vector<pager::PageBody> pages;
  ResolvedTrackEntry::Coverage coverage;
};

// Expects at least one added entry, since the range starts out inverted (UINT64_MAX, 0); the
// caller returns early when there are no items.
Result<GrownIndex, DatasetError> grow_index(const FragmentFieldJob& job, std::vector<FragmentEntry> added) {
  uint64_t t_min = UINT64_MAX, t_max = 0;
  for (const FragmentEntry& e : added) {
    t_min = std::min(t_min, e.t_start);
    t_max = std::max(t_max, e.t_end);
  }
  // A paged index is extended by copy-on-write without listing its old entries here. The old range
  // therefore comes from the job: (100, 200) extended by items spanning 180 to 260 becomes (100,
  // 260).
  if (const auto* paged = job.object_index.get<PagedReference>()) {
    pager::CopyOnWriteAppend grown =
        KV_TRY(pager::append_copy_on_write(*job.connector, job.resolved, std::move(added), *paged, kCopyOnWriteFanout));
    return GrownIndex{grown.reference,
                      std::move(grown.pages),
                      {std::min(job.coverage.first, t_min), std::max(job.coverage.second, t_max)}};
  }
  const auto* inline_entries = job.object_index.get<TrackEntries>();
  const auto* existing = inline_entries != nullptr ? inline_entries->get<std::vector<FragmentEntry>>() : nullptr;
  if (existing == nullptr) {
    // The caller hands on only inline Fragment lists and paged trees.
    return std::unexpected(DatasetError::protocol("Fragment field resolved to a scalar-only Track"));
  }
  // An inline index is rebuilt from all entries. The old ones are copied, because they belong to
  // the job, and the added ones are moved.
  std::vector<FragmentEntry> all;
  all.reserve(existing->size() + added.size());
  all.insert(all.end(), existing->begin(), existing->end());
  all.insert(all.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // Added entries arrive in completion order, so sorting is required. Stability keeps an existing
  // entry ahead of an added one with the same start.
  std::stable_sort(all.begin(), all.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });
  // Here the range is taken from the entries themselves and not from job.coverage.
  for (const FragmentEntry& e : all) {
    t_min = std::min(t_min, e.t_start);
    t_max = std::max(t_max, e.t_end);
  }
  // The form is chosen anew from the merged list, and any pages that choice produces travel along
  // to be written.
  pager::BuiltIndex built = KV_TRY(pager::choose_index_form(job.modality, all));
  return GrownIndex{std::move(built.index), std::move(built.pages), {t_min, t_max}};
}

}  // namespace

// Splits the sizes greedily into consecutive runs and returns their lengths, which add up to
// sizes.size(). With sizes 4, 5, 3, 20, 1, at most 3 items and a limit of 10, the runs are 2, 1,
// 1, 1: 4 + 5 fits, 3 would make 12, and 20 stands alone.
std::vector<size_t> plan_pack_runs(std::span<const uint64_t> sizes, uint32_t pack_items, uint64_t byte_limit) {
  std::vector<size_t> runs;
  // At least one item per run, or the outer loop would not advance.
  const size_t per_pack = std::max<uint32_t>(pack_items, 1);
  size_t i = 0;
  while (i < sizes.size()) {
    size_t count = 1;
    // The first item is taken whatever its size, so an item above the limit gets a run to itself.
    uint64_t total = sizes[i];
    // total <= byte_limit is tested before the subtraction that relies on it. Comparing with the
    // room left, instead of adding first, also avoids overflow.
    while (i + count < sizes.size() && count < per_pack && total <= byte_limit &&
           sizes[i + count] <= byte_limit - total) {
      total += sizes[i + count];
      ++count;
    }
    runs.push_back(count);
    i += count;
  }
  return runs;
}

Result<void, DatasetError> write_index_pages(std::vector<pager::PageBody> pages, const Multihash& timeline,
                                             const ModalityTag& modality, DrainGuard& guard) {
  return put_index_pages(IndexPageTree::Fragment, std::move(pages), timeline, modality, guard);
}

Result<FragmentEntry, DatasetError> write_fragment_item(const FragmentItem& item, std::optional<uint64_t> chunk_size,
                                                        const Multihash& timeline, const ModalityTag& modality,
                                                        Connector& connector, DrainGuard& guard) {
  // A chunked item takes no write budget claim here; the plain path below claims for body and
  // outboard before writing.
  if (chunk_size) return write_chunked(item, *chunk_size, timeline, modality, connector, guard);
  OutboardClaims claims = KV_TRY(claim_with_outboard(guard, item.payload.size()));
  const Multihash address =
      KV_TRY(put_with_outboard(guard, connector, item.payload, fragment_key(timeline, modality), std::move(claims)));
  return FragmentEntry{item.t_start, item.t_end, item.payload.size(), address, false, std::nullopt};
}

// Takes the job by value and moves the field name out at the end. An empty result means there was
// nothing to append and nothing was written.
Result<std::optional<FragmentFieldOutcome>, DatasetError> append_fragment_field(FragmentFieldJob job,
                                                                                DrainGuard& guard) {
  const auto& parsed = job.modality.parsed();
  if (!parsed) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", job.modality, "`: "), parsed.error()));
  }
  // Refers into the job, as do the spans given to the tasks, so the job must stay in place until
  // the writes are done.
  const ModalityTag& modality = *parsed;
  if (job.items.empty()) return std::optional<FragmentFieldOutcome>();
  Connector& connector = *job.connector;

  // Chunking wins over packing.
  const bool packed = !job.chunk_size && job.pack_items >= 2;
  std::vector<Unit> units;
  if (packed) {
    std::vector<uint64_t> sizes;
    sizes.reserve(job.items.size());
    for (const FragmentItem& item : job.items) sizes.push_back(item.payload.size());
    // Runs are consecutive and cover every item, so a running start index is enough to turn
    // lengths into units.
    size_t first = 0;
    for (size_t count :
         plan_pack_runs(sizes, job.pack_items, std::min(job.pack_byte_limit, FragmentFieldJob::kMaxPackBytes))) {
      units.push_back(Unit{first, count});
      first += count;
    }
  } else {
    units.reserve(job.items.size());
    for (size_t i = 0; i < job.items.size(); ++i) units.push_back(Unit{i, 1});
  }

  // Every unit runs to its end; results arrive in completion order.
  auto results = map_concurrent_unordered(
      units, kUnitsInFlight, [&](const Unit& unit) -> Result<std::vector<FragmentEntry>, DatasetError> {
        // `count` is never 0, which run.front() below depends on.
        std::span<const FragmentItem> run(job.items.data() + unit.first, unit.count);
        if (packed) return write_pack(run, job.timeline, modality, connector, guard);
        FragmentEntry entry =
            KV_TRY(write_fragment_item(run.front(), job.chunk_size, job.timeline, modality, connector, guard));
        return std::vector<FragmentEntry>{std::move(entry)};
      });
  // Results stand in completion order, so when several units fail the one that finished first is
  // reported. Nothing has touched the index yet.
  if (auto error = first_error(results)) return std::unexpected(std::move(*error));
  std::vector<FragmentEntry> added;
  added.reserve(job.items.size());
  // Entries of one pack stay together, but the units themselves are in no fixed order; the inline
  // branch of grow_index sorts them.
  for (auto& r : results) {
    for (FragmentEntry& e : *r) added.push_back(std::move(e));
  }
  results.clear();

  GrownIndex grown = KV_TRY(grow_index(job, std::move(added)));

  // The pages must be in place before the Track is written, because its index refers to them.
  KV_TRY(write_index_pages(std::move(grown.pages), job.timeline, modality, guard));

  Track track{job.modality,          job.timeline,           grown.coverage.first,
              grown.coverage.second, std::move(grown.index), std::nullopt};
  // Holds the new Track against the entry resolved for the old one, before anything is encoded or
  // written.
  auto checked = Track::check_modality_and_index(job.resolved, track);
  if (!checked) return std::unexpected(DatasetError::protocol("encode track: ", checked.error()));
  ClaimedBytes encoded = KV_TRY(WriteQueue::encode_with_claim(guard, checked->value, checked->len));
  const Multihash address = KV_TRY(WriteQueue::put_direct_plain(
      guard, ObjectKey::track(job.timeline, modality, Multihash::hash_bytes(encoded.bytes)), std::move(encoded.bytes),
      std::move(encoded.claim)));

  // Reached only after the Track has been written. Its coverage is the merged range of old and new
  // items, not that of the appended items alone.
  return std::optional<FragmentFieldOutcome>(
      FragmentFieldOutcome{std::move(job.field), address, job.timeline, job.modality,
                           kelvora::modality::default_track_kind(modality), "base", grown.coverage});
}

}  // namespace kelvora::append
