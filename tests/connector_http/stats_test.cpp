// Attempts, waits, retries and counters, against a scripted server.
#include "connector_http/stats.h"

#include <gtest/gtest.h>

#include "connector_http/http_connector.h"
#include "connector_http/peers.h"
#include "connector_http/stats_support.h"

namespace kelvora {
namespace stats_test {

using testing_http::Conn;
using testing_http::Deltas;
using testing_http::Request;
using testing_http::ScriptedServer;
using testing_http::StatsWatch;
using namespace std::chrono_literals;

// A long idle timeout unless a case is about stalls: a loaded machine must not
// turn a prompt answer into a timeout.
std::shared_ptr<HttpConnector> connector_for(const ScriptedServer& server, std::chrono::nanoseconds idle = 30s,
                                             std::optional<HttpCredentials> creds = std::nullopt) {
  // Requests go to a loopback server, so a proxy named in the environment must not catch them. The
  // last argument, 1, replaces a NO_PROXY already set, and the value stays for the rest of the
  // process.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  auto config = HttpConnectorConfig::with_base_url(server.url());
  config.idle_timeout = idle;
  config.credentials = std::move(creds);
  return HttpConnector::build(std::move(config)).value();
}

std::string text_of(const ConnectorError& e) { return e.display(); }

// One GET per row: the scripted answers of its attempts and what the
// caller and the counters see.
TEST(HttpAttempts, GetRetriesOnceAfterTransientFailures) {
  // The script runs on the server side and gets the attempt's index, 0 for the first, so a row can
  // fail attempt 0 and answer attempt 1.
  struct Case {
    std::string name;
    std::function<void(const Request&, Conn&, int)> script;
    std::string result;  // body, or the error's display text
    // Compared as a whole map: a counter that moves but is not listed fails the row, and one that
    // must stay still is left out rather than listed as 0.
    Deltas deltas;
    // Stalling cases: the client gives up after this; the server holds on
    // until it does, so only the order of events matters, not the clock.
    std::chrono::nanoseconds idle = 30s;
  };
  // Far longer than the 512 bytes an error text keeps. It lives outside the table because the 403
  // script captures it by reference and runs later, in the loop below.
  const std::string big_error(10000, 'e');
  const std::vector<Case> cases = {
      {"headers late, then ok",
       [](const Request&, Conn& c, int i) {
         // No byte of an answer arrives, so this attempt adds to transport_errors and to no status
         // counter. It still counts as started and completed, which gives 2 and 2 for the one get.
         if (i == 0) {
           c.stall_until_client_closes();
         } else {
           c.respond(200, "hello");
         }
       },
       "hello",
       {{"attempts_started", 2},
        {"attempts_completed", 2},
        {"retries_internal", 1},
        {"transport_errors", 1},
        {"status_2xx", 1},
        {"requests_get", 2}},
       1s},
      {"503 twice",
       [](const Request&, Conn& c, int) { c.respond(503, "busy"); },
       "backend transient error: HTTP 503 Service Unavailable: busy",
       {{"attempts_started", 2},
        {"attempts_completed", 2},
        {"retries_internal", 1},
        {"status_5xx", 2},
        {"requests_get", 2}}},
      {"404 is not retried",
       [](const Request&, Conn& c, int) { c.respond(404, "<Error/>"); },
       "not found: k",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"status_4xx", 1}, {"requests_get", 1}}},
      {"403 body cut at 512 bytes",
       [&](const Request&, Conn& c, int) { c.respond(403, big_error); },
       "authentication failed: HTTP 403 Forbidden: " + std::string(512, 'e'),
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"status_4xx", 1}, {"requests_get", 1}}},
      {"connection closed without an answer, then ok",
       [](const Request&, Conn& c, int i) {
         // A connection dropped before the status line counts just as the stall in the first row
         // does: one transport error, one retry, no status for attempt 0.
         if (i == 0) {
           c.close_now();
         } else {
           c.respond(200, "again");
         }
       },
       "again",
       {{"attempts_started", 2},
        {"attempts_completed", 2},
        {"retries_internal", 1},
        {"transport_errors", 1},
        {"status_2xx", 1},
        {"requests_get", 2}}},
      {"body stalls, then ok",
       [](const Request&, Conn& c, int i) {
         // The 200 status line arrives before the stall, so this attempt adds to status_2xx and
         // body_errors, not to transport_errors. With the good second attempt, status_2xx ends at
         // 2 for a single successful get.
         if (i == 0) {
           c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
           c.stall_until_client_closes();
         } else {
           c.respond(200, "helloworld");
         }
       },
       "helloworld",
       {{"attempts_started", 2},
        {"attempts_completed", 2},
        {"retries_internal", 1},
        {"body_errors", 1},
        {"status_2xx", 2},
        {"requests_get", 2}},
       1s},
      {"body stalls twice",
       [](const Request&, Conn& c, int) {
         // Five of the ten announced bytes are sent on both attempts. The caller gets the error
         // after the second one: retries_internal stays at 1, so there is no third attempt.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
         c.stall_until_client_closes();
       },
       "backend transient error: GET body: no body data for 1s after reading 5 of 10 bytes",
       {{"attempts_started", 2},
        {"attempts_completed", 2},
        {"retries_internal", 1},
        {"body_errors", 2},
        {"status_2xx", 2},
        {"requests_get", 2}},
       1s},
      {"unranged 416 is Backend",
       [](const Request&, Conn& c, int) { c.respond(416, ""); },
       "backend error: server answered 416 Range Not Satisfiable to a GET that carried no Range header (k)",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"status_4xx", 1}, {"requests_get", 1}}},
  };
  // Each row builds its own server and connector, so no scripted answer or open connection carries
  // over from the row before.
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    auto conn = connector_for(server, c.idle);
    // The constructor takes the "before" snapshot, so the watch has to exist before get runs. It
    // keeps a reference to the connector's stats, so conn is declared first and outlives it.
    StatsWatch watch(*conn->stats());
    auto r = conn->get("k", std::nullopt);
    // Success and failure fold into one string: the body or the error text. A row that expects a
    // body therefore also fails, with a readable message, when get returns an error.
    std::string got = r ? std::string(r->bytes.as_string_view()) : text_of(r.error());
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(watch.deltas(), c.deltas) << c.name;
  }
}

TEST(HttpAttempts, EchoedSecretsAreRedacted) {
  HttpCredentials creds{"AKIDECHOED", "very/secret+key", "SESSION-TOKEN-VALUE", "us-east-1", "s3"};
  // The 512-byte cut falls inside the token.
  std::string head = "<Error><AWSAccessKeyId>AKIDECHOED</AWSAccessKeyId><Secret>very/secret+key</Secret>";
  // Padding brings the text to 503 bytes, so the 512-byte cut keeps the token's first 9 bytes,
  // "SESSION-T". Searching the already cut text for the whole token would miss that piece.
  std::string body = head + std::string(512 - 9 - head.size(), 'p') + "SESSION-TOKEN-VALUE</Error>";
  ScriptedServer server([&](const Request&, Conn& c, int) { c.respond(400, body); });
  auto conn = connector_for(server, 30s, creds);
  auto r = conn->get("k", std::nullopt);
  ASSERT_FALSE(r);
  std::string text = r.error().display();
  EXPECT_EQ(text.find("AKIDECHOED"), std::string::npos) << text;
  EXPECT_EQ(text.find("very/secret"), std::string::npos) << text;
  // Looks for the 9-byte piece, since the full token could not appear in the cut text whether or
  // not it was redacted.
  EXPECT_EQ(text.find("SESSION-T"), std::string::npos) << text;
  // Without this, an error text that dropped the body altogether would pass the three checks
  // above.
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(HttpAttempts, RequestsCarryDefaultHeadersAndSignatureHeaders) {
  ScriptedServer server([](const Request&, Conn& c, int) { c.respond(200, std::string(30, 'x')); });
  auto config = HttpConnectorConfig::with_base_url(server.url());
  config.default_headers["x-team"] = {"a"};
  config.default_headers["x-bin"] = {"\x80"};
  // Built from a copy, because config is reused below with credentials added.
  auto unsigned_conn = HttpConnector::build(config).value();
  ASSERT_TRUE(unsigned_conn->get("k", ByteRange{10, 20}));
  config.credentials = HttpCredentials{"AK", "SK", std::nullopt, "us-east-1", "s3"};
  auto signed_conn = HttpConnector::build(config).value();
  ASSERT_TRUE(signed_conn->get("k", ByteRange{10, 20}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // ByteRange excludes its end while the HTTP header includes it, so {10, 20} goes out as 10-19.
  EXPECT_EQ(reqs[0].header("range"), "bytes=10-19");
  EXPECT_EQ(reqs[0].header("x-team"), "a");
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[0].header("x-amz-content-sha256"), "");
  EXPECT_EQ(reqs[0].header("user-agent"), "kelvora-connector-http/0.0.1");
  const std::string auth = reqs[1].header("authorization");
  // The text runs from "SignedHeaders=" to the closing comma, so it pins the complete list in
  // sorted order. The non-ASCII x-bin is not in it, yet the check below shows that it is still
  // sent.
  EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;x-team,"), std::string::npos) << auth;
  EXPECT_EQ(reqs[1].header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(reqs[1].header("x-bin"), "\x80");
}

TEST(HttpAttempts, HostHeaderCarriesTheNonDefaultPort) {
  ScriptedServer server([](const Request&, Conn& c, int) { c.respond(200, "ok"); });
  auto conn = connector_for(server, 30s, HttpCredentials{"AK", "SK", std::nullopt, "us-east-1", "s3"});
  ASSERT_TRUE(conn->get("k", std::nullopt));
  // The host header is part of the signature, so the value sent, port included, has to be the one
  // that was signed.
  EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace stats_test
}  // namespace kelvora
