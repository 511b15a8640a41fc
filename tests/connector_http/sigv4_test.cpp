#include "connector_http/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "connector_http/url.h"

namespace kelvora::http {
namespace sigv4_test {

const HttpCredentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt,
                               "us-east-1", "s3"};

std::chrono::system_clock::time_point at(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string hash_of(std::string_view s) {
  return payload_hash(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string authorization(const HeaderList& h) {
  for (const auto& [n, v] : h) {
    if (n == "authorization") return v;
  }
  return {};
}

// The signature examples published with S3's SigV4 documentation.
TEST(SigV4, PublishedS3Examples) {
  struct Case {
    std::string method, url;
    HeaderList headers;
    std::string body, signature;
  };
  const Case cases[] = {
      {"GET",
       "http://examplebucket.s3.amazonaws.com/test.txt",
       {{"range", "bytes=0-9"}},
       "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT",
       "http://examplebucket.s3.amazonaws.com/test%24file.text",
       {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET",
       "http://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {},
       "",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"GET",
       "http://examplebucket.s3.amazonaws.com/?lifecycle",
       {},
       "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  for (const Case& c : cases) {
    auto h = sign_request(kExample, c.method, c.url, c.headers, hash_of(c.body), at(2013, 5, 24)).value();
    EXPECT_TRUE(authorization(h).ends_with("Signature=" + c.signature)) << c.url << "\n" << authorization(h);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
    EXPECT_EQ(h[2].first, "x-amz-content-sha256");
  }
}

std::string botocore_authorization(const std::string& method, const std::string& url, const HttpCredentials& c,
                                   const HeaderList& headers, const std::string& body) {
  auto json_str = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += static_cast<char>(ch);
    }
    return out + "\"";
  };
  std::string hs = "[";
  for (const auto& [n, v] : headers) hs += (hs.size() > 1 ? "," : "") + ("[" + json_str(n) + "," + json_str(v) + "]");
  hs += "]";
  std::string spec = "{\"method\":" + json_str(method) + ",\"url\":" + json_str(url) +
                     ",\"key\":" + json_str(c.access_key_id) + ",\"secret\":" + json_str(c.secret_access_key) +
                     ",\"token\":" + (c.session_token ? json_str(*c.session_token) : "null") +
                     ",\"region\":" + json_str(c.region) + ",\"headers\":" + hs + ",\"body\":" + json_str(body) +
                     ",\"amz_date\":\"20260102T030405Z\"}";
  std::string quoted = "'";
  for (char ch : spec) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  std::string cmd = KELVORA_PEER_PYTHON;
  cmd.append(" ").append(KELVORA_HTTP_FIXTURES).append("/sigv4_botocore.py ").append(quoted);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Requests as the connector builds them (canonical paths and queries),
// signed here and by botocore.
TEST(SigV4, AgreesWithBotocore) {
  HttpCredentials plain{"AKID", "se/cr+et", std::nullopt, "eu-west-1", "s3"};
  HttpCredentials token{"AKID", "secret", "tok/en+==", "us-east-1", "s3"};
  struct Case {
    std::string method, url;
    HttpCredentials creds;
    HeaderList headers;
    std::string body;
  };
  std::string odd_key = "/b/" + uri_encode("a b%c+d=e@f~g/\xC3\xA9!*'()", false);
  std::string list_query;
  append_query(list_query, "list-type", "2");
  append_query(list_query, "prefix", "dir/with space+plus");
  append_query(list_query, "continuation-token", "1/abc==");
  const Case cases[] = {
      {"GET", "http://127.0.0.1:9000/b/k", plain, {{"range", "bytes=0-9"}}, ""},
      {"PUT", "http://127.0.0.1/b/refs/main", token, {{"if-match", "\"abc\""}}, "body"},
      {"PUT", "http://h:8080" + odd_key, plain, {{"if-none-match", "*"}}, "x"},
      {"GET", "http://h:8080/b/?" + canonical_query(list_query), plain, {}, ""},
      {"POST", "http://h/b/k?" + canonical_query("uploads="), token, {}, ""},
      {"DELETE", "http://h/b/k?" + canonical_query("uploadId=" + uri_encode("x&y/z", true)), plain, {}, ""},
  };
  for (const Case& c : cases) {
    auto h = sign_request(c.creds, c.method, c.url, c.headers, hash_of(c.body),
                          at(2026, 1, 2) + std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5))
                 .value();
    EXPECT_EQ(authorization(h), botocore_authorization(c.method, c.url, c.creds, c.headers, c.body)) << c.url;
    if (c.creds.session_token) {
      ASSERT_EQ(h.size(), 4u);
      EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"x-amz-security-token", *c.creds.session_token}));
    }
  }
}

TEST(SigV4, CanonicalFormsAreIdempotent) {
  EXPECT_EQ(canonical_path("/b/a%20b/%7e/x+y"), "/b/a%20b/~/x%2By");
  EXPECT_EQ(canonical_path(canonical_path("/b/a%20b/%7e/x+y")), "/b/a%20b/~/x%2By");
  EXPECT_EQ(canonical_query("prefix=a%2Fb&list-type=2&uploads"), "list-type=2&prefix=a%2Fb&uploads=");
  std::string q;
  append_query(q, "prefix", "a b/c");
  EXPECT_EQ(q, "prefix=a%20b%2Fc");
}

}  // namespace sigv4_test
}  // namespace kelvora::http
