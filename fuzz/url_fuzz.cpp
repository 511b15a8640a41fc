// URLs: a base URL text and a reference resolved against it. The first byte
// is the length of the base text; the rest is the base, then the reference.
// Every URL accepted, or resolved, writes back as the same origin and path.
#include <algorithm>
#include <string_view>

#include "connector_http/url.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

void check_round_trip(const http::Url& url) {
  const std::string text = url.to_string();
  auto again = http::parse_absolute_url(text);
  KV_FUZZ_CHECK(again.has_value());
  KV_FUZZ_CHECK(again->scheme == url.scheme && again->host == url.host && again->port == url.port);
  KV_FUZZ_CHECK(again->path == url.path && again->query == url.query);
  KV_FUZZ_CHECK(again->to_string() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = std::min<size_t>(data[0], rest.size());
  const std::string_view base_text = rest.substr(0, split);
  const std::string_view reference = rest.substr(split);
  auto base = http::parse_absolute_url(base_text);
  if (auto alone = http::parse_absolute_url(reference)) check_round_trip(*alone);
  if (!base) return 0;
  accepted();
  check_round_trip(*base);
  if (auto resolved = http::resolve_reference(*base, reference)) check_round_trip(*resolved);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  for (std::string_view base : {"http://h:9000/bucket/", "https://[::1]/b/k?x=1", "http://u@host:81/a/../b"}) {
    for (std::string_view ref : {"/other", "moved?y=2", "//peer:82/k", "http://[fe80::1]:1/"}) {
      Seed s{static_cast<uint8_t>(base.size())};
      s.insert(s.end(), base.begin(), base.end());
      s.insert(s.end(), ref.begin(), ref.end());
      out.push_back(std::move(s));
    }
  }
  return out;
}
