#include "python/backend.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "connector/fs.h"
#include "connector/memory.h"
#include "connector_http/config.h"
#include "connector_http/http_connector.h"
#include "connector_http/url.h"

namespace kelvora::py_backend {
namespace {

// mkdir -p with mode 0777 (less the umask); failures are left to the
// connector's open, which reports them.
void make_directories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string prefix = path.substr(0, i);
      ::mkdir(prefix.c_str(), 0777);
    }
  }
}

}  // namespace

std::string redact_user_info(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(start + at);
  return out;
}

PyResult<SelectedBackend> open_backend(std::string_view backend) {
  if (backend.size() > 6 && backend.starts_with("file://")) {
    std::string path(backend.substr(7));
    if (!path.empty()) make_directories(path);
    auto fs = FsConnector::open_root(path);
    if (!fs) return std::unexpected(PyErr::runtime_error("FsConnector: " + fs.error().display()));
    return SelectedBackend{std::move(*fs), nullptr};
  }
  if (backend.starts_with("memory")) {
    return SelectedBackend{MemoryConnector::create(), nullptr};
  }
  if ((backend.size() > 6 && backend.starts_with("http://")) ||
      (backend.size() > 7 && backend.starts_with("https://"))) {
    auto url = http::parse_absolute_url(backend);
    if (!url) return std::unexpected(PyErr::value_error("bad backend URL: " + url.error()));
    HttpConnectorConfig config = HttpConnectorConfig::with_base_url(std::string(backend));
    config.connect_timeout = std::chrono::seconds(30);
    config.idle_timeout = std::chrono::seconds(30);
    config.request_timeout.reset();
    config.pool_max_idle_per_host = 256;
    config.multipart_part_size = 104857600;
    config.start_after_listing = false;
    config = credentials_from_env(std::move(config));
    auto built = HttpConnector::build(std::move(config));
    if (!built) return std::unexpected(PyErr::runtime_error("HttpConnector: " + built.error().display()));
    std::shared_ptr<HttpStats> stats = (*built)->stats();
    return SelectedBackend{std::move(*built), std::move(stats)};
  }
  return std::unexpected(PyErr::value_error("unknown backend `" + redact_user_info(backend) +
                                            "` — supported: file://, memory://, http(s)://"));
}

PyResult<ConnectorHandle> open_backend_connector(std::string_view backend) {
  SelectedBackend selected = KV_TRY(open_backend(backend));
  return std::move(selected.connector);
}

}  // namespace kelvora::py_backend
