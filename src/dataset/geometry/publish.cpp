/*
 * Turns point-like records or mesh levels into content-addressed objects and binds them to a field
 * by publishing a new Manifest. The two input functions check and lay out their data as a prepared
 * Item, and both end in the common publish step. That step adds the Item to the field's current
 * Track, builds a child Manifest around the rewritten Track, and has the objects staged in
 * dependency order. The dataset's view is edited only after the Manifest is published, so a
 * failure on the way leaves the view as it was.
 */
#include "dataset/geometry/publish.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "core/endian.h"
#include "core/modality.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/geometry/index.h"
#include "dataset/staged.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"
#include "dataset/view_install.h"

namespace kelvora::geometry {
namespace {

constexpr std::string_view kLabel = "geometry publish";
// The page walk in index.cpp has the same limit, so the two must change together.
constexpr uint32_t kMaxPageLevels = 8;
// How many records ahead the payload gather prefetches.
constexpr size_t kGatherAhead = 16;

std::unexpected<DatasetError> config_error(std::string_view message) {
  return std::unexpected(DatasetError::config(text::cat("geometry: ", message)));
}
std::unexpected<DatasetError> refuse(std::string_view message) { return std::unexpected(protocol_error(message)); }

// The geometry family the installed Schema declares for `field`
// (declared_family).
Result<GeometryFamily, DatasetError> schema_family(const Dataset& dataset, std::string_view field) {
  // The pin keeps the view, and the Schema inside it, alive while the family is looked up.
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  return declared_family(declared_pin->schema, field);
}

// The address is taken from the very bytes that are stored beside it, so later steps can use the
// pair without hashing again.
GeometryObject hashed(std::vector<uint8_t> bytes) {
  Bytes shared(std::move(bytes));
  const Multihash address = Multihash::hash_bytes(shared.view());
  return {address, std::move(shared)};
}

// One level of pages over `items` (cells or children), 256 to a page, the
// last holding the rest; one child per page, covering its first and last key.
template <class T, class Lo, class Hi>
Result<std::vector<CellChild>, DatasetError> page_level(const std::vector<T>& items, Lo lo, Hi hi,
                                                        std::vector<GeometryObject>& pages) {
  // 600 items give pages of 256, 256 and 88 and so three children. The items must already be in
  // key order, since each child's bounds are read from the first and last item of its page.
  std::vector<CellChild> children;
  for (size_t first = 0; first < items.size(); first += kGeometryMaxFanout) {
    const size_t n = std::min(kGeometryMaxFanout, items.size() - first);
    CellBranchPage page{std::vector<T>(items.begin() + first, items.begin() + first + n)};
    GeometryObject object = hashed(KV_TRY(context(page.to_canonical_cbor())));
    children.push_back(CellChild{lo(items[first]), hi(items[first + n - 1]), object.first});
    // Pages are appended as they are built, so lower levels stand ahead of the pages that name
    // them, and the later writes keep that order.
    pages.push_back(std::move(object));
  }
  return children;
}

// The pages over `cells` (more than 256): leaves, then branch levels until
// one page remains, which is the root.
Result<Multihash, DatasetError> build_pages(const std::vector<GeometryCell>& cells, std::vector<GeometryObject>& pages) {
  const auto key = [](const GeometryCell& c) { return c.key; };
  std::vector<CellChild> children = KV_TRY(page_level(cells, key, key, pages));
  for (uint32_t levels = 1; children.size() > 1; ++levels) {
    // `levels` counts the levels already built, leaves included. 70,000 cells give 274 leaves,
    // then 2 branch pages, then 1 root: three levels, well inside the limit. The refusal comes
    // only when the last permitted level still has more than one page.
    if (levels == kMaxPageLevels) return refuse("hierarchy depth");
    children = KV_TRY(page_level(
        children, [](const CellChild& c) { return c.lo; }, [](const CellChild& c) { return c.hi; }, pages));
  }
  // Needs at least one cell, or there would be no child to take the root from; the caller pages
  // only lists too long to be inlined.
  return children.front().hash;
}

// A record's place in the Item: its cell, its progressive code and where
// its bytes are in the input.
struct Placed {
  uint64_t cell = 0;
  uint64_t code = 0;
  // Position among the checked records, not a byte offset; multiply by the record width to find
  // the bytes.
  uint32_t index = 0;
};

}  // namespace

Result<Multihash, DatasetError> publish_geometry_cells(Dataset& dataset, std::string_view field, uint64_t anchor,
                                                       const std::array<double, 3>& origin,
                                                       const std::array<double, 3>& step, std::string units,
                                                       uint8_t depth, ByteView records) {
  const GeometryFamily family = KV_TRY(schema_family(dataset, field));
  // A mesh is published by levels through publish_geometry_mesh, and has no records to group into
  // cells.
  if (family == GeometryFamily::Mesh) return refuse("mesh has no cell prefix");
  const uint64_t width = family.record_width();
  if (depth > kGeometryMaxDepth || records.size() % width != 0) return refuse("record width/depth");
  const CheckedRecords checked = KV_TRY(context(check_records(records, family)));
  const size_t n = checked.keys.size();
  // Positions are stored in 32 bits, so a larger count would be cut short in the cast below.
  if (n > UINT32_MAX) return refuse("record width/depth");

  // Records by (cell key, progressive code, bytes): each cell's records
  // together, in the order readers take prefixes in.
  std::vector<Placed> placed(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t code = checked.keys[i];
    // The cell is derived from the code with its bits reversed, cut to the requested depth. At
    // depth 0 all records share cell 0.
    const uint64_t cell = depth == 0 ? 0 : cell_key(reverse_key_bits(code), depth);
    placed[i] = Placed{cell, code, static_cast<uint32_t>(i)};
  }
  const uint8_t* bytes = checked.bytes.data();
  // Comparing the whole record last leaves only identical records tied, so the payload bytes, and
  // with them the addresses, do not depend on the order the records arrived in.
  std::ranges::sort(placed, [bytes, width](const Placed& a, const Placed& b) {
    if (a.cell != b.cell) return a.cell < b.cell;
    if (a.code != b.code) return a.code < b.code;
    return std::memcmp(bytes + a.index * width, bytes + b.index * width, width) < 0;
  });

  // Cells in key order, packed into payloads of at most 4 MiB.
  struct Packed {
    uint64_t key, count, pack, offset, length;
  };
  // Division rounds down, so a full cell never passes the byte limit. With records of 16 bytes, 1
  // MiB holds 65,536 of them.
  const uint64_t max_records = kGeometryCellMaxBytes / width;
  std::vector<Packed> packed;
  std::vector<std::vector<uint8_t>> packs;
  for (size_t first = 0; first < n;) {
    size_t end = first + 1;
    while (end < n && placed[end].cell == placed[first].cell) ++end;
    const uint64_t count = end - first;
    if (count > max_records) return refuse("cell exceeds 1 MiB; choose finer depth or smaller Item");
    const uint64_t length = count * width;
    // A cell is never split between payloads. If 3.5 MiB are filled and the next cell takes 0.75
    // MiB, a new payload starts and the cell sits at its offset 0. A cell is at most 1 MiB, so it
    // fits in an empty payload.
    if (packs.empty() || packs.back().size() + length > kPayloadMaxBytes) {
      // Reserves the smaller of the payload cap and the bytes still to place, which is enough for
      // all that this payload can receive, so the resizing below need not reallocate.
      packs.emplace_back().reserve(std::min<uint64_t>(kPayloadMaxBytes, (n - first) * width));
    }
    std::vector<uint8_t>& pack = packs.back();
    packed.push_back(Packed{placed[first].cell, count, packs.size() - 1, pack.size(), length});
    // A gather from scattered records: each is fetched a few records ahead.
    const size_t at = pack.size();
    pack.resize(at + length);
    uint8_t* out = pack.data() + at;
    for (size_t i = first; i < end; ++i, out += width) {
      // The bound keeps the lookahead inside `placed`; it may run on into the next cell, whose
      // records are copied next.
      if (i + kGatherAhead < n) __builtin_prefetch(bytes + placed[i + kGatherAhead].index * width);
      std::memcpy(out, bytes + placed[i].index * width, width);
    }
    first = end;
  }

  PreparedGeometryItem item;
  item.field = std::string(field);
  item.anchor = anchor;
  // Payloads keep the order of the packs, so the pack number stored with each cell also finds its
  // payload's address below.
  for (std::vector<uint8_t>& pack : packs) item.payloads.push_back(hashed(std::move(pack)));
  std::vector<GeometryCell> cells;
  cells.reserve(packed.size());
  for (const Packed& p : packed) {
    cells.push_back(GeometryCell{p.key, p.count, item.payloads[p.pack].first, p.offset, p.length});
  }

  MeshDescriptor& d = item.descriptor;
  d.family = family;
  d.origin = origin;
  d.step = step;
  d.units = std::move(units);
  d.depth = depth;
  // Up to 256 cells are stored in the descriptor itself; from 257 on it holds just the root
  // address of a page tree.
  if (cells.size() <= kGeometryMaxFanout) {
    d.index = std::move(cells);
  } else {
    d.index = KV_TRY(build_pages(cells, item.pages));
  }
  // The encoded bytes are dropped: this call brings out descriptor errors before the publish step
  // starts to read the lineage. That step encodes the descriptor again for the index object.
  KV_TRY(context(d.to_canonical_cbor()));
  return publish_geometry(dataset, std::move(item));
}

Result<Multihash, DatasetError> publish_geometry_mesh(Dataset& dataset, std::string_view field, uint64_t anchor,
                                                      const std::array<double, 3>& origin,
                                                      const std::array<double, 3>& step, std::string units,
                                                      std::vector<MeshLevelInput> levels) {
  PreparedGeometryItem item;
  item.field = std::string(field);
  item.anchor = anchor;
  std::vector<MeshLevel> mesh_levels;
  mesh_levels.reserve(levels.size());
  for (MeshLevelInput& level : levels) {
    // Hashed before the level's bytes are moved into the payload list further down.
    const Multihash address = Multihash::hash_bytes(level.bytes.view());
    const uint64_t vertices = level.vertex_count;
    // Each vertex takes 6 bytes and each triangle three 4-byte indices, so 100 vertices and 50
    // triangles need 600 + 600 = 1200 bytes. The sum is done in 64 bits so that 32-bit counts
    // cannot wrap it.
    const uint64_t expected = 6 * vertices + 12 * uint64_t{level.triangle_count};
    if (vertices == 0 || level.triangle_count == 0 || level.bytes.size() != expected ||
        expected > kMeshLevelMaxBytes) {
      return refuse("mesh size/count");
    }
    const ByteView triangles = level.bytes.view().subspan(6 * vertices);
    // The size check above leaves a multiple of 12 bytes here, so each 4-byte load stays inside.
    // With 100 vertices the valid indices are 0 to 99.
    for (size_t at = 0; at < triangles.size(); at += 4) {
      if (load_le<uint32_t>(triangles.data() + at) >= vertices) return refuse("mesh vertex index");
    }
    mesh_levels.push_back(MeshLevel{level.error_grid, level.vertex_count, level.triangle_count, address, expected});
    item.payloads.emplace_back(address, std::move(level.bytes));
  }
  // The Schema is not consulted here; the publish step refuses the Item if its field is not
  // declared as a mesh.
  MeshDescriptor& d = item.descriptor;
  d.family = GeometryFamily::Mesh;
  d.origin = origin;
  d.step = step;
  d.units = std::move(units);
  d.depth = 0;
  d.index = std::move(mesh_levels);
  return publish_geometry(dataset, std::move(item));
}

Result<Multihash, DatasetError> publish_geometry(Dataset& dataset, PreparedGeometryItem item) {
  // One pinned view serves the whole call for the Schema, Timeline, connector and Track binding,
  // so these agree with each other even if the dataset installs a newer view meanwhile.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!dataset.staged().empty()) return config_error("commit staged Samples first");
  const LineageHead head = KV_TRY(dataset.lineage_head(kLabel));
  auto entity_keys = Registry::entity_key_index(head.manifest->registry);
  // Two layers: an error means the registry could not be read for this, while a present value
  // means that an entity key index exists, which this path does not handle.
  if (!entity_keys) return refuse(entity_keys.error());
  if (entity_keys->has_value()) return config_error("entity-key geometry publication is not supported");

  const auto binding_it = pinned->field_tracks.find(item.field);
  if (binding_it == pinned->field_tracks.end()) return config_error("missing geometry field");
  const FieldTrack binding = binding_it->second;
  const Result<GeometryFamily, DatasetError> declared = declared_family(pinned->schema, item.field);
  // A failed lookup and a different family are reported alike, so the lookup's own error is not
  // passed on.
  if (!declared || *declared != item.descriptor.family) {
    return config_error("field/Item family mismatch");
  }
  const ModalityTag tag = KV_TRY(modality_context(Result<ModalityTag, ModalityTagError>(binding.modality.parsed())));
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, binding.track));
  const Multihash timeline = pinned->timeline;
  // The existing Track is read in full because the new one repeats its Items; its bytes are
  // checked against the bound address first.
  const Bytes track_bytes =
      KV_TRY(check_content_hash(*pinned->connector, ObjectKey::track(timeline, tag, binding.track)));
  auto decoded = track::decode_geometry(entry, track_bytes.view());
  if (!decoded) return refuse(decoded.error().display());
  std::vector<GeometryTrackItem> items = std::move(decoded->items);

  // An anchor identifies one Item in a Track, so publishing again at a used anchor is refused
  // rather than replacing what is there.
  if (std::ranges::any_of(items, [&](const GeometryTrackItem& i) { return i.anchor == item.anchor; })) {
    return config_error("duplicate geometry anchor");
  }
  // The coverage end is the last anchor plus one, which would wrap to zero for this value.
  if (item.anchor == UINT64_MAX) return config_error("geometry anchor overflow");
  GeometryObject index = hashed(KV_TRY(context(item.descriptor.to_canonical_cbor())));

  // The exact size of the index object is recorded with its address; GeometryIndex::decode refuses
  // an object whose size differs from the length it is given.
  items.push_back(GeometryTrackItem{item.anchor, index.first, index.second.size()});
  std::ranges::stable_sort(items, {}, &GeometryTrackItem::anchor);
  // Relies on the sort just above. Adding anchor 15 to Items at 10 and 20 gives a coverage of 10
  // to 21, the end lying one past the last anchor. The list holds at least the new Item, so front
  // and back exist.
  const std::pair<uint64_t, uint64_t> coverage{items.front().anchor, items.back().anchor + 1};
  GeometryObject track = hashed(KV_TRY(context(check_track_type(timeline, binding.modality.text(), coverage, items,
                                                                entry.track_kind, entry.object_kind))));

  const LineageContainer* container = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* old = KV_TRY(schema::find_active_binding(active, item.field, kLabel));
  // The Item list came from the Track in the pinned view. If the head's Manifest now binds another
  // Track, going on would drop the Items added there, so the call is refused.
  if (old->address != binding.track) return refuse("stale geometry binding");

  // Grouped in a lambda because these steps fail with a lineage error, which is turned into a
  // dataset error in one place below. The new entry keeps the old one's kind and takes the new
  // coverage.
  auto child = [&]() -> Result<Manifest, LineageError> {
    TrackEntry next = KV_TRY(TrackEntry::create(timeline, item.field, binding.modality.text(), track.first));
    next = KV_TRY(std::move(next).with_kind(old->kind, coverage.first, coverage.second));
    const VerifiedParent parent = KV_TRY(head.parent());
    LineageBuilder builder =
        KV_TRY(lineage::child_replacing_binding(parent, old->ref(), std::move(next), std::nullopt,
                                                dataset.publisher().writer_string("geometry"), util::now_unix_nanos()));
    return std::move(builder).finish();
  }();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  WriteContext write(pinned->connector, std::string(kLabel));
  // The key is built from the Track's address before the Track object is moved into the staged
  // set.
  ObjectKey track_key = ObjectKey::track(timeline, tag, track.first);
  const StagedGeometryObjects objects{std::move(index), std::move(track), std::move(track_key)};
  auto published = stage_geometry_objects(dataset, write, item, objects, head, std::move(*child));
  if (!published) {
    // If the context has recorded a direct write, the failure goes through the queue's drain and
    // the error that comes back is returned; otherwise the error is passed on as it is.
    if (write.direct_write.load()) {
      return std::unexpected(WriteQueue::drain_after_failure(*pinned->connector, kLabel, std::move(published.error())));
    }
    return std::unexpected(std::move(published.error()));
  }
  const Multihash track_address = objects.track.first;
  // Track and Manifest change in one edit. The next publish takes its binding from this view and
  // compares it with the head, so updating just one of them would make that comparison fail or
  // mislead.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.field_tracks.at(item.field).track = track_address;
    v.current_manifest = *published;
  });
  // The caller receives the address of the index object, not that of the Manifest or the Track.
  return objects.index.first;
}

Result<Multihash, DatasetError> stage_geometry_objects(const Dataset& dataset, WriteContext& context,
                                                       const PreparedGeometryItem& item,
                                                       const StagedGeometryObjects& objects, const LineageHead& head,
                                                       Manifest child) {
  // Objects are put before those that name them: payloads, pages, index object, Track. An error in
  // any put returns at once, before the Manifest is published.
  for (const auto& [address, bytes] : item.payloads) {
    KV_TRY(WriteQueue::put_direct(context, ObjectKey::geometry_data(address), bytes, nullptr));
  }
  for (const auto& [address, bytes] : item.pages) {
    KV_TRY(WriteQueue::put_direct_plain(context, ObjectKey::geometry_page(address), bytes));
  }
  KV_TRY(WriteQueue::put_direct_plain(context, ObjectKey::geometry_item(objects.index.first), objects.index.second));
  KV_TRY(WriteQueue::put_direct_plain(context, objects.track_key, objects.track.second));
  // The objects and the Manifest share one flush.
  const auto flush = [&]() -> Result<void, DatasetError> {
    if (auto flushed = context.connector->flush(); !flushed) {
      return std::unexpected(DatasetError::protocol("geometry: ", flushed.error()));
    }
    return {};
  };
  // The flush is handed over as a callback, so it runs as part of publishing the Manifest, and a
  // flush error comes back through this result. The address returned is the one the caller
  // installs as the current Manifest.
  return dataset.publish_manifest(*head.session, kLabel, std::move(child), flush);
}

}  // namespace kelvora::geometry
