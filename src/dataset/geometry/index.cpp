/*
 * Loads a geometry Item's index, checking what it reads against content addresses and the rules of
 * the format. Decoding reads the index object first and then follows the form it finds: inline
 * cells are copied, mesh levels are recorded, and a page tree is walked until its leaves have
 * supplied the cells. Addresses gather in one visited set, which also guards the walk against
 * repeated pages, while an optional collector receives the matching store paths. Payload objects
 * are named but not read.
 */
#include "dataset/geometry/index.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/text_cat.h"

namespace kelvora {
namespace geometry {

DatasetError protocol_error(std::string_view message) { return DatasetError::protocol(text::cat("geometry: ", message)); }

DatasetError context(const GeometryError& error) { return protocol_error(error.message()); }

DatasetError modality_context(const ModalityTagError& error) { return DatasetError::protocol("geometry: ", error); }

Result<GeometryFamily, DatasetError> declared_family(const Schema& schema, std::string_view field) {
  const SchemaField* declared = schema.field(field);
  // A missing field and a field of another kind both end as a null pointer, so one test covers
  // them.
  const auto* geometry = declared != nullptr ? declared->kind.get<FieldKind::Geometry>() : nullptr;
  if (geometry == nullptr) return std::unexpected(DatasetError::config("geometry: field is not Geometry"));
  return geometry->family;
}

Result<Bytes, DatasetError> check_content_hash(Connector& connector, const ObjectKey& key, uint64_t limit,
                                               std::string_view oversize) {
  // The key must carry an address, because it is dereferenced here as the hash to expect.
  auto bytes = object_read::get(connector, key.to_path(), *key.address(), ReadPolicy{"geometry", limit});
  if (bytes) return std::move(*bytes);
  if (const ConnectorError* e = bytes.error().connector()) {
    // Tested ahead of the general case, or an oversized object would be reported as a plain store
    // failure instead of with the caller's rule text.
    if (e->is_bounded_exceeded()) return std::unexpected(protocol_error(oversize));
    return std::unexpected(DatasetError::protocol("geometry: ", *e));
  }
  return std::unexpected(protocol_error("content hash mismatch"));
}

}  // namespace geometry

namespace {

// The page builder in publish.cpp stops at the same number; raising it there alone could produce
// trees that this walk refuses.
constexpr uint32_t kMaxPageLevels = 8;

void collect(std::set<std::string>* collector, const ObjectKey& key) {
  if (collector != nullptr) collector->insert(key.to_path());
}

// Walks the page tree from `root` depth first, appending the leaves' cells
// to `out` in tree order. A page met before, the index object among them,
// is refused.
Result<void, DatasetError> walk_pages(Connector& connector, const Multihash& root, GeometryIndex& out,
                                      std::set<std::string>* collector) {
  using Cursor = fetch::TreeCursor<fetch::GeometryPageForm, DatasetError>;
  const auto refused = [] { return geometry::protocol_error("repeated or too-deep geometry page"); };
  Cursor::Descent descent{
      .order = fetch::TreeOrder::DepthFirst,
      .levels = kMaxPageLevels,
      .too_deep = [&](const Multihash&, uint32_t) { return refused(); },
      .revisit = fetch::Revisit::Refuse,
      .revisited = [&](const Multihash&) { return refused(); },
      .check = [](const Cursor::Visit& page) -> Result<void, DatasetError> {
        // A child entry that promises keys 5 to 9 must lead to a page whose own bounds are 5 and
        // 9. A page reached without such an entry has nothing to compare with.
        if (page.descriptor && page.page->bounds() != std::pair{page.descriptor->lo, page.descriptor->hi}) {
          return std::unexpected(geometry::protocol_error("page bounds mismatch"));
        }
        return {};
      }};
  Cursor cursor(root, std::nullopt, std::move(descent),
                [&](const Multihash& address, uint32_t,
                    const std::optional<CellChild>&) -> Result<std::shared_ptr<const CellBranchPage>, DatasetError> {
                  const ObjectKey key = ObjectKey::geometry_page(address);
                  // Noted before the read, so the collector also holds a page whose read or
                  // decoding then fails.
                  collect(collector, key);
                  const Bytes bytes = KV_TRY(geometry::check_content_hash(connector, key));
                  return std::make_shared<const CellBranchPage>(
                      KV_TRY(geometry::context(fetch::GeometryPageForm::decode(bytes.view()))));
                });
  // Tells the cursor about addresses recorded before the walk, so a page that points back to the
  // index object is refused as a repeat.
  for (const Multihash& address : out.visited) cursor.met(address);
  while (const Cursor::Visit* page = KV_TRY(cursor.next())) {
    out.visited.insert(page->address);
    // Leaves hold the cells; a branch page adds its address to the set and nothing else.
    if (const auto* cells = std::get_if<1>(&page->page->content)) {
      out.cells.insert(out.cells.end(), cells->begin(), cells->end());
    }
  }
  return {};
}

}  // namespace

Result<GeometryIndex, DatasetError> GeometryIndex::decode(const ConnectorHandle& connector, const Multihash& address,
                                                          uint64_t length, std::set<std::string>* collector) {
  // An object past 1 MiB is refused unread: its length differs from any the
  // Track may record, or is itself past the limit.
  const ObjectKey key = ObjectKey::geometry_item(address);
  const Bytes bytes = KV_TRY(geometry::check_content_hash(
      *connector, key, kGeometryObjectMaxBytes,
      length <= kGeometryObjectMaxBytes ? "descriptor size mismatch" : "metadata exceeds 1 MiB"));
  // The read only caps the size. A recorded length of 500 with an object of 480 bytes is refused
  // here, before any decoding.
  if (bytes.size() != length) return std::unexpected(geometry::protocol_error("descriptor size mismatch"));

  GeometryIndex out;
  out.descriptor = KV_TRY(geometry::context(decode_descriptor(bytes.view())));
  // Must precede the page walk, which takes the addresses it has already met from this set.
  out.visited.insert(address);
  collect(collector, key);
  switch (out.descriptor.form()) {
    case GeometryIndexForm::Cells: out.cells = std::get<0>(out.descriptor.index); break;
    case GeometryIndexForm::MeshLevels:
      for (const MeshLevel& level : std::get<2>(out.descriptor.index)) {
        out.visited.insert(level.hash);
        collect(collector, ObjectKey::geometry_data(level.hash));
      }
      break;
    case GeometryIndexForm::PagedCells:
      KV_TRY(walk_pages(*connector, std::get<1>(out.descriptor.index), out, collector));
      break;
  }
  // Runs once the cells are in place, whatever the form, so paged cells are held to the same list
  // rules as inline ones. For mesh levels the list is empty.
  KV_TRY(geometry::context(check_cell_list(out.descriptor, out.cells)));
  for (const GeometryCell& cell : out.cells) {
    out.visited.insert(cell.hash);
    // Several cells may lie in one payload; the collector is a set, so that payload's path appears
    // once.
    collect(collector, ObjectKey::geometry_data(cell.hash));
  }
  return out;
}

}  // namespace kelvora
