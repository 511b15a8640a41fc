// A service's XML answers: LIST pages and error documents, read in time
// linear in their size.
#include <string_view>

#include "connector_http/errors.h"
#include "connector_http/http_connector.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Gives the same bytes to the error-code reader and to the list-page parser. The error code is
// discarded, so that call only has to return. A page that parses counts as accepted, and none of
// its entries may have an empty path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)http::s3_error_code(view(data, size));
  auto page = HttpConnector::parse_list_page(body);
  if (!page) return 0;
  accepted();
  for (const ListEntry& e : page->entries) KV_FUZZ_CHECK(!e.path.empty());
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  // The page seed mixes escapes the parser has to resolve: t&amp;1 reads as t&1, p/a&#x41; as
  // p/aA, and a CDATA section holds p/b. Its second Size is not a number.
  for (std::string_view s : {
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><Prefix>p/</Prefix>"
           "<KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
           "<NextContinuationToken>t&amp;1</NextContinuationToken>"
           "<Contents><Key>p/a&#x41;</Key><Size>12</Size><ETag>W/\"abc\"</ETag>"
           "<Owner><ID>o</ID></Owner></Contents>"
           "<Contents><Key><![CDATA[p/b]]></Key><Size>x</Size></Contents>"
           "<CommonPrefixes><Prefix>p/c/</Prefix></CommonPrefixes></ListBucketResult>",
           "<Error><Code>ConditionalRequestConflict</Code><Message>m</Message></Error>",
       }) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}
