/*
 * Turns a backend text into an open connector by testing its prefix, with one set of rules for
 * datasets and another for MCAP conversion. Directory backends get their path created first, and
 * HTTP ones are built from the URL. The two entry points differ in error type and in how they
 * treat memory stores.
 */
#include "python/backend.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "connector/fs.h"
#include "connector/memory.h"
#include "connector_http/backend_url.h"
#include "connector_http/http_connector.h"
#include "connector_http/url.h"
#include "mcap/error.h"

namespace kelvora::py_backend {
namespace {

// mkdir -p with mode 0777 (less the umask); failures are left to the
// connector's open, which reports them.
void make_directories(const std::string& path) {
  // Starts at 1 so a leading slash is never taken as an empty prefix: "/a/b" makes "/a" at i = 2
  // and "/a/b" at i = 4. A prefix that already exists just fails its mkdir, which is ignored.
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
  // Bounds the search to the authority, so an '@' in a path or query is not mistaken for the end
  // of user info.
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
  if (is_http_backend(backend)) {
    auto built = build_backend_http_connector(backend);
    if (!built)
      return std::unexpected(built.error().kind == BackendUrlError::Kind::BadUrl ? PyErr::value_error(built.error().text)
                                                                                 : PyErr::runtime_error(built.error().text));
    // Taken before the connector is moved into the result, after which *built no longer holds it.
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

Result<ConnectorHandle, McapConvertError> open_mcap_backend(std::string_view url) {
  using E = McapConvertError;
  if (url.starts_with("file://")) {
    const std::string path(url.substr(7));
    make_directories(path);
    auto fs = FsConnector::open_root(path);
    if (!fs) return std::unexpected(E(E::OpenStore{std::move(fs.error())}));
    return ConnectorHandle(std::move(*fs));
  }
  // Only texts longer than "memory" itself get the MemoryStore error; the bare word goes on to the
  // checks below.
  if (url.starts_with("memory") && url.size() > 6) return std::unexpected(E(E::Kind::MemoryStore));
  if (is_http_backend(url)) {
    auto built = build_backend_http_connector(url);
    if (!built) return std::unexpected(E(E::HttpStore{std::move(built.error().text)}));
    return ConnectorHandle(std::move(*built));
  }
  return std::unexpected(E(E::UnsupportedBackend{std::string(url)}));
}

}  // namespace kelvora::py_backend
