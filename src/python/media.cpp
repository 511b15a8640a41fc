#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/video_item/ingest.h"
#include "dataset/video_item/range.h"
#include "dataset/video_item/reassemble.h"
#include "dataset/video_item/write.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora::py_media {
namespace {

using py_convert::address_to_py;
using py_convert::bytes_to_py;
using py_convert::checked;
using py_convert::set_item;
using py_convert::text_to_py;
using py_convert::u64_to_py;
using py_dataset::handle_of;
using py_dataset::run_blocking;

PyResult<Borrow> borrow_shared(PyObject* self) { return Borrow::shared(object_borrow<PyDatasetValue>(self)); }
PyResult<Borrow> borrow_exclusive(PyObject* self) { return Borrow::exclusive(object_borrow<PyDatasetValue>(self)); }

PyResult<PyRef> optional_item_to_py(const std::optional<VideoItemRecord>& item) {
  if (!item) return py_dataset::none();
  return py_convert::video_item_to_py(*item);
}

// (fragment_path, t_start_ns, t_end_ns) tuples, in the caller's order.
PyResult<std::vector<CmafFragmentFile>> fragment_files(PyObject* obj) {
  return py_convert::tuples_of<CmafFragmentFile>(obj, 3, [](const std::vector<PyRef>& t) -> PyResult<CmafFragmentFile> {
    std::string path = KV_TRY(py_convert::text(t[0].get()));
    const uint64_t start = KV_TRY(py_convert::u64(t[1].get()));
    const uint64_t end = KV_TRY(py_convert::u64(t[2].get()));
    return CmafFragmentFile{std::move(path), start, end};
  });
}

// The byte arguments of one blocking call. Where lending is on, a `bytes`
// object's own buffer goes down to the call instead of a copy: the object
// cannot change, and the reference held here keeps it alive until the call
// has returned; it is dropped on the calling thread, never by the call's
// threads. Every other byte sequence is copied (a `bytearray` may change
// while the interpreter lock is released). The views share `token_`, so a
// view kept past the call shows in its count.
class LentBuffers {
 public:
  explicit LentBuffers(bool lend) : token_(lend ? std::make_shared<const char>() : nullptr) {}
  LentBuffers(const LentBuffers&) = delete;
  LentBuffers& operator=(const LentBuffers&) = delete;
  // A view kept past the call would dangle once the object is gone: its
  // objects are then never released.
  ~LentBuffers() {
    if (token_.use_count() > 1) {
      for (PyRef& held : held_) (void)held.release();
    }
  }

  // `obj`'s bytes, as py_convert::byte_sequence accepts them.
  PyResult<Bytes> bytes_of(PyObject* obj) {
    if (!token_ || !PyBytes_Check(obj)) return Bytes(KV_TRY(py_convert::byte_sequence(obj)));
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return std::unexpected(PyErr::fetch());
    held_.push_back(PyRef::borrow(obj));
    return Bytes(token_, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  }

  // After the call: no view of a lent buffer may remain.
  void check_returned() const {
    if (token_.use_count() > 1) panic("a view of a lent bytes argument outlived its call");
  }

 private:
  std::shared_ptr<const void> token_;
  std::vector<PyRef> held_;
};

// True when the dataset's store keeps nothing of a put's bytes once the put
// has returned: the local directory store writes them out within the put.
// Any other store (the in-memory one keeps the buffer it is given) gets
// copies.
bool lends_buffers(const Dataset& handle) {
  return dynamic_cast<const FsConnector*>(handle.view()->connector.get()) != nullptr;
}

// Any argument other than None, as it is.
PyResult<PyObject*> object(PyObject* obj) { return obj; }

// A `bytes` argument, refused as py_convert::bytes refuses others.
PyResult<PyObject*> bytes_object(PyObject* obj) {
  if (PyBytes_Check(obj)) return obj;
  return std::unexpected(py_convert::bytes(obj).error());
}

// (data, t_start, t_end) tuples, the data any byte sequence but a `str`.
PyResult<std::vector<PreparedFragment>> prepared_fragments(PyObject* obj, LentBuffers& lent) {
  return py_convert::tuples_of<PreparedFragment>(obj, 3, [&](const std::vector<PyRef>& t) -> PyResult<PreparedFragment> {
    Bytes data = KV_TRY(lent.bytes_of(t[0].get()));
    const uint64_t start = KV_TRY(py_convert::u64(t[1].get()));
    const uint64_t end = KV_TRY(py_convert::u64(t[2].get()));
    return PreparedFragment{std::move(data), start, end};
  });
}

PyResult<PyRef> range_to_py(const VideoItemRange& range) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict, "item", py_convert::video_item_to_py(range.item)));
  KV_TRY(set_item(dict, "range_start", u64_to_py(range.range_start)));
  KV_TRY(set_item(dict, "range_end", u64_to_py(range.range_end)));
  KV_TRY(set_item(dict, "init", bytes_to_py(range.init.view())));
  PyRef list = KV_TRY(checked(PyList_New(0)));
  for (const RangeFragment& f : range.fragments) {
    PyRef fragment = KV_TRY(checked(PyDict_New()));
    KV_TRY(set_item(fragment, "t_start", u64_to_py(f.t_start)));
    KV_TRY(set_item(fragment, "t_end", u64_to_py(f.t_end)));
    KV_TRY(set_item(fragment, "bytes", bytes_to_py(f.bytes.view())));
    if (PyList_Append(list.get(), fragment.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  KV_TRY(set_item(dict, "fragments", PyResult<PyRef>(std::move(list))));
  return dict;
}

PyResult<PyRef> ingest_report_to_py(const CmafIngestReport& r) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict, "field", text_to_py(r.field)));
  KV_TRY(set_item(dict, "modality", text_to_py(r.modality)));
  KV_TRY(set_item(dict, "init_hash", address_to_py(r.init_hash)));
  KV_TRY(set_item(dict, "fragment_count", u64_to_py(r.fragment_count)));
  KV_TRY(set_item(dict, "coverage_start_ns", u64_to_py(r.coverage_start_ns)));
  KV_TRY(set_item(dict, "coverage_end_ns", u64_to_py(r.coverage_end_ns)));
  KV_TRY(set_item(dict, "track", address_to_py(r.track)));
  KV_TRY(set_item(dict, "manifest", address_to_py(r.manifest)));
  return dict;
}

}  // namespace

PyResult<PyRef> video_item_by_key(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const ItemKey key = KV_TRY(args.get(1, py_convert::bytes, "bytes"));
  const Dataset& handle = handle_of(self);
  return optional_item_to_py(
      KV_TRY(run_blocking(self, [&] { return video_item_read::video_item_by_key(handle, field, key); })));
}

PyResult<PyRef> video_item_at(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const uint64_t anchor = KV_TRY(args.get(1, py_convert::u64, "int"));
  const Dataset& handle = handle_of(self);
  return optional_item_to_py(
      KV_TRY(run_blocking(self, [&] { return video_item_read::video_item_at(handle, field, anchor); })));
}

PyResult<PyRef> read_video_item_range(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const ItemKey key = KV_TRY(args.get(1, py_convert::bytes, "bytes"));
  const uint64_t start = KV_TRY(args.get(2, py_convert::u64, "int"));
  const uint64_t end = KV_TRY(args.get(3, py_convert::u64, "int"));
  const Dataset& handle = handle_of(self);
  const std::optional<VideoItemRange> range = KV_TRY(
      run_blocking(self, [&] { return video_item_read::read_video_item_range(handle, field, key, start, end); }));
  if (!range) return py_dataset::none();
  return range_to_py(*range);
}

PyResult<PyRef> ingest_cmaf(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_exclusive(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string init_path = KV_TRY(args.get(1, py_convert::text, "str"));
  std::vector<CmafFragmentFile> fragments = KV_TRY(args.get(2, fragment_files, "Sequence"));
  Dataset& handle = handle_of(self);
  const CmafIngestReport report = KV_TRY(
      run_blocking(self, [&] { return cmaf::ingest_cmaf_files(handle, field, init_path, std::move(fragments)); }));
  return ingest_report_to_py(report);
}

PyResult<PyRef> publish_prepared_video_item(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_exclusive(self));
  Dataset& handle = handle_of(self);
  LentBuffers lent(lends_buffers(handle));
  VideoItemPublishRequest request;
  request.field = KV_TRY(args.get(0, py_convert::text, "str"));
  request.item_key = KV_TRY(args.get(1, py_convert::bytes, "bytes"));
  request.t_start = KV_TRY(args.get(2, py_convert::u64, "int"));
  request.duration = KV_TRY(args.get(3, py_convert::u64, "int"));
  request.init = KV_TRY(lent.bytes_of(KV_TRY(args.get(4, bytes_object, "bytes"))));
  auto fragments = prepared_fragments(KV_TRY(args.get(5, object, "Sequence")), lent);
  if (!fragments) return std::unexpected(std::move(fragments.error()).with_argument_note(args.spec().param(5).name));
  request.fragments = std::move(*fragments);
  request.fragment_pack_bytes = KV_TRY(args.get_or(6, py_convert::u32, "int", uint32_t{0}));
  auto published_or =
      run_blocking(self, [&] { return video_item_write::publish_prepared_video_item(handle, std::move(request)); });
  lent.check_returned();
  const PublishedVideoItem published = KV_TRY(std::move(published_or));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict, "item", address_to_py(published.item)));
  KV_TRY(set_item(dict, "track", address_to_py(published.track)));
  KV_TRY(set_item(dict, "manifest", address_to_py(published.manifest)));
  return dict;
}

PyResult<PyRef> read_video(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  std::string out_path = KV_TRY(args.get(1, py_convert::text, "str"));
  const Dataset& handle = handle_of(self);
  const std::string written = KV_TRY(run_blocking(self, [&] { return cmaf::read_video(handle, field, out_path); }));
  return text_to_py(written);
}

}  // namespace kelvora::py_media
