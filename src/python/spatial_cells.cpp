// Dataset.spatial_cell_entries, Dataset.merge_spatial_entries and
// Dataset.compact_spatial_cells: cells of a SpatialBucket index named by
// (key text, table) pairs, their entries as 7-tuples, the merge of counted
// subsets of those entries and the compaction of named cells under limits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/spatial_key.h"
#include "dataset/compact/paged.h"
#include "dataset/compact/subset.h"
#include "dataset/dataset.h"
#include "dataset/pager/spatial_maintenance.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora::py_spatial_cells {
namespace {

using py_convert::checked;
using py_dataset::handle_of;
using py_dataset::run_blocking;

// The lengths given to tuples_of must match the highest index that cell_text and entry_text read,
// 1 and 6; a new tuple item needs both changed.
constexpr size_t kCellTupleLength = 2;
constexpr size_t kEntryTupleLength = 7;

// Each of the three entry points takes its borrow through this flag, shared for the read and
// exclusive for the two calls that change the dataset.
BorrowFlag& borrow_of(PyObject* self) { return object_borrow<PyDatasetValue>(self); }

// None gives an empty optional and not an error; anything else must pass the u32 conversion, whose
// failure goes back to the caller. So 0 stays a table of its own, distinct from None.
PyResult<std::optional<uint32_t>> optional_u32(PyObject* obj) {
  if (obj == Py_None) return std::optional<uint32_t>();
  return std::optional<uint32_t>(KV_TRY(py_convert::u32(obj)));
}

PyResult<std::optional<std::string>> optional_text(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::string>();
  return std::optional<std::string>(KV_TRY(py_convert::text(obj)));
}

// A (key text, table or None) selector, its key still text.
struct CellText {
  std::string key;
  std::optional<uint32_t> table;
};

// Reads items by position, so the caller must hand over at least kCellTupleLength of them. The key
// stays text here because parsing it is left to parse_cells, which runs after all arguments have
// been converted.
PyResult<CellText> cell_text(const std::vector<PyRef>& items) {
  CellText cell;
  cell.key = KV_TRY(py_convert::text(items[0].get()));
  cell.table = KV_TRY(optional_u32(items[1].get()));
  return cell;
}

PyResult<std::vector<CellText>> cell_texts(PyObject* obj) {
  return py_convert::tuples_of<CellText>(obj, kCellTupleLength, cell_text);
}

// An entry tuple's items, converted but not yet parsed.
struct EntryText {
  std::string key;
  std::optional<uint32_t> table;
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t byte_size = 0;
  std::string bucket_address;
  std::optional<std::string> rerank_storage_hash;
};

// Converts the seven items from left to right, so the first one that fails decides the error. Key
// and addresses are only checked to be text; entry_from_py parses them later.
PyResult<EntryText> entry_text(const std::vector<PyRef>& items) {
  EntryText e;
  e.key = KV_TRY(py_convert::text(items[0].get()));
  e.table = KV_TRY(optional_u32(items[1].get()));
  e.t_start = KV_TRY(py_convert::u64(items[2].get()));
  e.t_end = KV_TRY(py_convert::u64(items[3].get()));
  e.byte_size = KV_TRY(py_convert::u64(items[4].get()));
  e.bucket_address = KV_TRY(py_convert::text(items[5].get()));
  e.rerank_storage_hash = KV_TRY(optional_text(items[6].get()));
  return e;
}

PyResult<std::vector<EntryText>> entry_texts(PyObject* obj) {
  return py_convert::tuples_of<EntryText>(obj, kEntryTupleLength, entry_text);
}

// Keeps the nesting of the argument: an outer sequence of two subsets gives two vectors, and an
// empty outer sequence gives none. One entry that fails to convert ends the whole conversion.
PyResult<std::vector<std::vector<EntryText>>> subset_texts(PyObject* obj) {
  // A Python str is itself a sequence, of its characters, so it is refused before it can be read
  // as a list of subsets.
  if (PyUnicode_Check(obj)) return std::unexpected(PyErr::type_error("Can't extract `str` to `Vec`"));
  const std::vector<PyRef> items = KV_TRY(py_convert::sequence_items(obj));
  std::vector<std::vector<EntryText>> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(KV_TRY(entry_texts(item.get())));
  return out;
}

// Puts the offending text into the ValueError, so a caller who passed many keys can tell which one
// was refused.
PyResult<SpatialKey> parse_key(const std::string& text) {
  auto key = SpatialKey::from_base2(text);
  if (!key) return std::unexpected(PyErr::value_error("spatial key `" + text + "`: " + key.error().display()));
  return std::move(*key);
}

PyResult<Multihash> parse_address(const std::string& text) {
  auto address = Multihash::parse_base32(text);
  if (!address) return std::unexpected(PyErr::value_error("hash `" + text + "`: " + address.error().display()));
  return std::move(*address);
}

// The parse order fixes which error wins: key, then bucket address, then rerank hash. The
// aggregate's order is not the tuple's: table is second in the tuple but sixth here, after the
// bucket address.
PyResult<SpatialBucketEntry> entry_from_py(const EntryText& e) {
  SpatialKey key = KV_TRY(parse_key(e.key));
  const Multihash bucket = KV_TRY(parse_address(e.bucket_address));
  std::optional<Multihash> rerank;
  // None leaves rerank empty, while text that is present must parse or the entry is refused.
  if (e.rerank_storage_hash) rerank = KV_TRY(parse_address(*e.rerank_storage_hash));
  return SpatialBucketEntry{std::move(key), e.t_start, e.t_end, e.byte_size, bucket, e.table, rerank};
}

// The selectors' keys parsed in order; the first bad key ends it.
PyResult<std::vector<CellId>> parse_cells(const std::vector<CellText>& texts) {
  std::vector<CellId> cells;
  cells.reserve(texts.size());
  // Nothing is sorted or dropped, so a selector named twice is passed on twice, in the caller's
  // order.
  for (const CellText& t : texts) cells.push_back(CellId{KV_TRY(parse_key(t.key)), t.table});
  return cells;
}

}  // namespace

// Converts every argument before it parses any key. With a bad key in the selectors and a
// max_bytes that is no integer, the caller therefore sees the max_bytes error.
PyResult<PyRef> spatial_cell_entries(PyObject* self, const BoundArgs& args) {
  // Held until the function returns, so it covers the blocking call as well as the argument
  // handling.
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
  std::string modality = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::vector<CellText> texts = KV_TRY(args.get(1, cell_texts, "Sequence"));
  const uint64_t max_gets = KV_TRY(args.get(2, py_convert::u64, "int"));
  const uint64_t max_bytes = KV_TRY(args.get(3, py_convert::u64, "int"));
  std::vector<CellId> cells = KV_TRY(parse_cells(texts));
  Dataset& handle = handle_of(self);
  // The lambda refers to locals of this frame, which is sound because run_blocking hands back the
  // result before they go. It moves cells out, so it may run only once.
  const std::vector<SpatialCellEntries> found = KV_TRY(run_blocking(
      self, [&] { return handle.spatial_cell_entries(modality, std::move(cells), max_gets, max_bytes); }));
  return py_convert::spatial_cell_entries_to_rows(found);
}

// Follows the same steps as spatial_cell_entries but under an exclusive borrow, then reports the
// outcome as a dict. Conversion errors and bad keys end the call before the dataset is reached.
PyResult<PyRef> compact_spatial_cells(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string modality = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::vector<CellText> texts = KV_TRY(args.get(1, cell_texts, "Sequence"));
  const uint32_t threshold = KV_TRY(args.get(2, py_convert::u32, "int"));
  // Arguments 3 to 7 fill the limits one by one; all five are u64 and would swap without a compile
  // error, so the indices must follow the Python signature.
  CompactLimits limits;
  limits.max_index_page_gets = KV_TRY(args.get(3, py_convert::u64, "int"));
  limits.max_index_page_bytes = KV_TRY(args.get(4, py_convert::u64, "int"));
  limits.max_payload_read_requests = KV_TRY(args.get(5, py_convert::u64, "int"));
  limits.max_payload_read_bytes = KV_TRY(args.get(6, py_convert::u64, "int"));
  limits.max_output_bytes = KV_TRY(args.get(7, py_convert::u64, "int"));
  std::vector<CellId> cells = KV_TRY(parse_cells(texts));
  Dataset& handle = handle_of(self);
  const PagedCompactReport report = KV_TRY(run_blocking(
      self, [&] { return handle.compact_spatial_cells(modality, std::move(cells), threshold, limits); }));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  using py_convert::set_item;
  using py_convert::u64_to_py;
  // The report may carry no manifest; the key is still set, with None, so callers can read it
  // without testing for its presence.
  KV_TRY(set_item(dict, "manifest", report.manifest ? py_convert::address_to_py(*report.manifest) : py_dataset::none()));
  KV_TRY(set_item(dict, "compacted", py_convert::cell_ids_to_py(report.compacted)));
  KV_TRY(set_item(dict, "complete", py_convert::cell_ids_to_py(report.complete)));
  KV_TRY(set_item(dict, "absent", py_convert::cell_ids_to_py(report.absent)));
  KV_TRY(set_item(dict, "deferred", py_convert::cell_ids_to_py(report.deferred)));
  // None when the report gives no stop reason, otherwise the reason's text from as_str.
  KV_TRY(set_item(dict, "stopped",
                  report.stopped ? py_convert::text_to_py(as_str(*report.stopped)) : py_dataset::none()));
  KV_TRY(set_item(dict, "fragments_collapsed", u64_to_py(report.fragments_collapsed)));
  // These five counters are named after the five limits above, so a caller can set index_page_gets
  // beside max_index_page_gets and so on.
  KV_TRY(set_item(dict, "index_page_gets", u64_to_py(report.index_page_gets)));
  KV_TRY(set_item(dict, "index_page_bytes", u64_to_py(report.index_page_bytes)));
  KV_TRY(set_item(dict, "payload_read_requests", u64_to_py(report.payload_read_requests)));
  KV_TRY(set_item(dict, "payload_read_bytes", u64_to_py(report.payload_read_bytes)));
  KV_TRY(set_item(dict, "output_bytes", u64_to_py(report.output_bytes)));
  return dict;
}

// Parses all entries of all subsets before the dataset is called, so one bad key or address
// anywhere means that no merge is started.
PyResult<PyRef> merge_spatial_entries(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string modality = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::vector<std::vector<EntryText>> texts = KV_TRY(args.get(1, subset_texts, "Sequence"));
  const uint64_t max_gets = KV_TRY(args.get(2, py_convert::u64, "int"));
  const uint64_t max_bytes = KV_TRY(args.get(3, py_convert::u64, "int"));
  std::vector<std::vector<SpatialBucketEntry>> subsets;
  subsets.reserve(texts.size());
  // The grouping survives the parsing: subsets of 3 and 1 entries arrive as vectors of 3 and 1,
  // and an empty subset stays as an empty vector in its place.
  for (const std::vector<EntryText>& subset : texts) {
    std::vector<SpatialBucketEntry> entries;
    entries.reserve(subset.size());
    for (const EntryText& e : subset) entries.push_back(KV_TRY(entry_from_py(e)));
    subsets.push_back(std::move(entries));
  }
  Dataset& handle = handle_of(self);
  const SpatialMergeResult merged = KV_TRY(run_blocking(
      self, [&] { return handle.merge_spatial_entries(modality, std::move(subsets), max_gets, max_bytes); }));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(py_convert::set_item(dict.get(), "manifest", py_convert::address_to_py(merged.manifest)));
  // Uses the same row converter as spatial_cell_entries, so merged rows have the shape that call
  // returns. Unlike in compact_spatial_cells, the manifest here is not optional.
  KV_TRY(py_convert::set_item(dict.get(), "merged", py_convert::spatial_cell_entries_to_rows(merged.merged)));
  KV_TRY(py_convert::set_item(dict.get(), "entries_replaced", py_convert::u64_to_py(merged.entries_replaced)));
  return dict;
}

}  // namespace kelvora::py_spatial_cells
