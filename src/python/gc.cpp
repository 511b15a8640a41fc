// The module function gc: a mark-and-sweep collection of a backend on a
// connector and runtime of its own; the collector reports on stdout/stderr.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/multihash.h"
#include "dataset/gc/run.h"
#include "python/backend.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/method_bodies.h"

namespace kelvora::py_gc {
namespace {

constexpr uint32_t kDefaultKeepManifests = 10;

// A runtime with one worker per available processor, for one call.
PyResult<std::shared_ptr<Runtime>> call_runtime() {
  return py_runtime::new_runtime(std::max<size_t>(1, std::thread::hardware_concurrency()), "the gc runtime");
}

}  // namespace

PyResult<PyRef> gc(PyObject*, const BoundArgs& args) {
  const std::string backend = KV_TRY(args.get(0, py_convert::text, "str"));
  gc::GcOptions options;
  options.keep_manifests = KV_TRY(args.get_or(1, py_convert::u32, "int", kDefaultKeepManifests));
  options.keep_since_secs = KV_TRY(args.get_or(2, py_convert::u64, "int", uint64_t{0}));
  options.dry_run = KV_TRY(args.get_or(3, py_convert::boolean, "bool", true));
  const std::optional<std::vector<std::string>> roots = KV_TRY(args.get_opt(4, py_convert::text_sequence));
  options.writers_paused = KV_TRY(args.get_or(5, py_convert::boolean, "bool", false));
  if (!options.dry_run && !options.writers_paused) {
    return std::unexpected(PyErr::value_error(
        "destructive GC requires writers_paused=True after externally fencing all writers and root changes"));
  }
  for (const std::string& text : roots.value_or(std::vector<std::string>{})) {
    auto root = Multihash::parse_base32(text);
    if (!root)
      return std::unexpected(PyErr::value_error("GC root must be a base32 Manifest hash: " + root.error().display()));
    options.roots.push_back(*root);
  }
  const ConnectorHandle connector = KV_TRY(py_backend::open_backend_connector(backend));
  // The interpreter lock stays released from before the runtime is built
  // until after it is dropped.
  PyResult<void> outcome = py_runtime::blocking([&]() -> PyResult<void> {
    std::shared_ptr<Runtime> runtime = KV_TRY(call_runtime());
    gc::GcResult result = runtime->block_on([&] { return gc::run(connector, options); });
    runtime.reset();
    if (!result) return std::unexpected(PyErr::runtime_error("gc: " + result.error().display()));
    return {};
  });
  KV_TRY(std::move(outcome));
  return PyRef::borrow(Py_None);
}

}  // namespace kelvora::py_gc
