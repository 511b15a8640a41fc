/*
 * Pins down how the HTTP connector is configured and how it turns object paths into URLs. A config
 * starts from a base URL, may take credentials from the environment, and is checked and normalised
 * when the connector is built, so bad values surface as build errors. The built connector then
 * resolves paths below that base and maps URLs back to keys. Most tests are tables of input and
 * expected text, with errors compared by their message. Environment changes are process-wide, so
 * they are scoped and undone after each case.
 */
#include "connector_http/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "connector_http/http_connector.h"

namespace kelvora {
namespace config_test {

// Sets (or, with nullptr, removes) environment variables for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may not survive setenv. An empty optional records that the variable was unset, which
  // differs from being set to an empty string. List each name once: restoring runs in the order of
  // saving, so a repeated name would end with the value set here, not the original.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpConfig, DefaultsAreTheDocumentedOnes) {
  auto c = HttpConnectorConfig::with_base_url("http://h/b");
  EXPECT_EQ(c.user_agent, "kelvora-connector-http/0.0.1");
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.idle_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(c.request_timeout);
  EXPECT_EQ(c.pool_max_idle_per_host, 256u);
  EXPECT_EQ(c.multipart_part_size, 104857600u);
  EXPECT_FALSE(c.start_after_listing);
  EXPECT_FALSE(c.credentials);
  EXPECT_FALSE(c.client);
}

TEST(HttpConfig, CredentialsFromEnvironment) {
  const char* bad_utf8 = "\xff\xfe";
  struct Case {
    const char* key;
    const char* secret;
    const char* region;
    const char* default_region;
    const char* token;
    std::optional<HttpCredentials> want;
  };
  // Both key and secret must be present, or no credentials result. A value that is not valid UTF-8
  // counts as unset, while an empty string counts as set: region "" is kept and hides eu-west-2,
  // but an undecodable region falls through to it. With neither region variable set, us-east-1 is
  // used.
  const Case cases[] = {
      {"AK", nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, "S", nullptr, nullptr, nullptr, std::nullopt},
      {bad_utf8, "S", nullptr, nullptr, nullptr, std::nullopt},
      {"AK", "S", nullptr, nullptr, nullptr, HttpCredentials{"AK", "S", std::nullopt, "us-east-1", "s3"}},
      {"AK", "", nullptr, nullptr, nullptr, HttpCredentials{"AK", "", std::nullopt, "us-east-1", "s3"}},
      {"AK", "S", nullptr, "eu-west-2", nullptr, HttpCredentials{"AK", "S", std::nullopt, "eu-west-2", "s3"}},
      {"AK", "S", "", "eu-west-2", nullptr, HttpCredentials{"AK", "S", std::nullopt, "", "s3"}},
      {"AK", "S", bad_utf8, "eu-west-2", "T", HttpCredentials{"AK", "S", "T", "eu-west-2", "s3"}},
      {"AK", "S", "ap-south-1", nullptr, bad_utf8, HttpCredentials{"AK", "S", std::nullopt, "ap-south-1", "s3"}},
  };
  for (const Case& c : cases) {
    // All five variables are set or removed for each case, so values from the machine running the
    // test cannot leak in.
    ScopedEnv env({{"AWS_ACCESS_KEY_ID", c.key},
                   {"AWS_SECRET_ACCESS_KEY", c.secret},
                   {"AWS_REGION", c.region},
                   {"AWS_DEFAULT_REGION", c.default_region},
                   {"AWS_SESSION_TOKEN", c.token}});
    auto config = HttpConnectorConfig::with_base_url("http://h/");
    // Existing credentials are planted so that the nullopt cases prove they are cleared, not
    // merely left absent.
    config.credentials = HttpCredentials{"old", "old", std::nullopt, "r", "s3"};
    EXPECT_EQ(credentials_from_env(std::move(config)).credentials, c.want)
        << (c.key ? c.key : "-") << " " << (c.secret ? c.secret : "-") << " " << (c.region ? c.region : "-");
  }
}

TEST(HttpConfig, BuildNormalisesAndRefusesBaseUrls) {
  struct Case {
    std::string base;
    std::string want;  // normalised base, or the display text of the error
  };
  // The trailing slash is added to the path, ahead of any query, so /b?x=1 becomes /b/?x=1. Hosts
  // are lowercased, a scheme's default port is dropped, and existing percent escapes are not
  // encoded again.
  const Case cases[] = {
      {"http://h:9000/bucket", "http://h:9000/bucket/"},
      {"http://h:9000/bucket/", "http://h:9000/bucket/"},
      {"http://H", "http://h/"},
      {"https://h:443/b", "https://h/b/"},
      {"http://h/b?x=1", "http://h/b/?x=1"},
      {"http://h/a%20b", "http://h/a%20b/"},
      {"http://u:p@h/b",
       "HttpConnectorConfig: invalid base_url: user info in the URL is refused; give credentials "
       "through the environment"},
      {"ftp://h/b", "HttpConnectorConfig: invalid base_url: unsupported scheme `ftp` (http or https expected)"},
      {"http://a:b:/b", "HttpConnectorConfig: invalid base_url: invalid port number"},
      {"http://a::/b", "HttpConnectorConfig: invalid base_url: invalid port number"},
      {"http://a%3A9000/b", "HttpConnectorConfig: invalid base_url: invalid domain character"},
  };
  for (const Case& c : cases) {
    auto built = HttpConnector::build(HttpConnectorConfig::with_base_url(c.base));
    std::string got = built ? (*built)->base_url().to_string() : built.error().display();
    EXPECT_EQ(got, c.want) << c.base;
  }
  HttpConnectorConfig none;
  EXPECT_EQ(HttpConnector::build(std::move(none)).error().display(), "HttpConnectorConfig: base_url is required");
}

TEST(HttpConfig, UserAgentControlBytesFailTheClientBuild) {
  // Tab is the one control byte here that is accepted. The config stores any of these strings;
  // refusal comes only at build.
  for (auto [agent, ok] : {std::pair{"kv\tagent", true}, {"kv\nagent", false}, {"kv\x7f", false}, {"kv\x01", false}}) {
    auto config = HttpConnectorConfig::with_base_url("http://h/b");
    config.user_agent = agent;
    auto built = HttpConnector::build(std::move(config));
    EXPECT_EQ(built.has_value(), ok) << agent;
    if (!ok) {
      EXPECT_EQ(built.error().kind(), HttpConnectorBuildError::Kind::ClientBuild);
    }
  }
}

TEST(HttpConfig, EtagNormalize) {
  // Outer whitespace goes first, then a W/ prefix and the space after it, then a surrounding pair
  // of quotes. A lone quote is not a pair, so it stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"\"abc\"", "abc"}, {"W/\"abc\"", "abc"}, {"  W/ \"abc\"  ", "abc"}, {"\"", "\""}, {"\"\"", ""},
      {"abc", "abc"},     {"W/", ""},           {"W/abc", "abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(etag::normalize(in).text, out) << in;
}

TEST(HttpConfig, ObjectUrlsResolveUnderTheBase) {
  auto c = HttpConnector::build(HttpConnectorConfig::with_base_url("http://h:9000/bucket/pre")).value();
  struct Case {
    std::string path;
    std::string want;  // URL, or the Backend message
  };
  const Case cases[] = {
      {"a/b", "http://h:9000/bucket/pre/a/b"},
      {"///a/b", "http://h:9000/bucket/pre/a/b"},
      {"a b%c+d", "http://h:9000/bucket/pre/a%20b%25c%2Bd"},
      {"x/./y/../z", "http://h:9000/bucket/pre/x/z"},
      {"k?v#f", "http://h:9000/bucket/pre/k%3Fv%23f"},
      {"a:b", "object path a:b is an absolute URL; paths must be relative to the connector's base URL"},
      {"/http://evil/x",
       "object path http://evil/x is an absolute URL; paths must be relative to the connector's base URL"},
      {"../other", "object path ../other escapes the connector's base path"},
      {"a/../../x", "object path a/../../x escapes the connector's base path"},
  };
  for (const Case& k : cases) {
    auto url = c->resolve_object_url(k.path);
    std::string got = url ? url->to_string() : url.error().get<ConnectorError::Backend>()->message;
    EXPECT_EQ(got, k.want) << k.path;
  }
  // Resolving and then taking the key must give back the original path, with the escapes decoded.
  EXPECT_EQ(c->key_of(c->resolve_object_url("a b%c").value()), "a b%c");
}

TEST(HttpConfig, RefKeys) {
  // A match needs the prefix with its slash at the start of the key, once leading slashes are
  // ignored; a bare refs or a nested a/refs/main does not count.
  const std::pair<std::string, bool> cases[] = {
      {"refs/main", true},         {"///refs/main", true},     {"refs", false},      {"refsx/a", false},
      {"federation-refs/x", true}, {"federation-refs", false}, {"bundles/x", false}, {"a/refs/main", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(is_ref_key(key), want) << key;
}

}  // namespace config_test
}  // namespace kelvora
