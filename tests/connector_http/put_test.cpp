// Writes: single conditional PUTs, body attempts, redirects, multipart.
#include <gtest/gtest.h>

#include "connector_http/http_connector.h"
#include "connector_http/peers.h"
#include "connector_http/stats_support.h"

namespace kelvora {
namespace put_test {

using testing_http::Conn;
using testing_http::Deltas;
using testing_http::MotoPeer;
using testing_http::Request;
using testing_http::ScriptedServer;
using testing_http::StatsWatch;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }

std::shared_ptr<HttpConnector> moto_writer(uint64_t part_size = 104857600) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  MotoPeer& peer = MotoPeer::get(true);
  if (!peer.ok()) return nullptr;
  auto config = HttpConnectorConfig::with_base_url(peer.base_url("writes/"));
  config.credentials = HttpCredentials{peer.key_id(), peer.secret(), std::nullopt, "us-east-1", "s3"};
  config.multipart_part_size = part_size;
  return HttpConnector::build(std::move(config)).value();
}

std::string outcome_text(const Result<PutOutcome, ConnectorError>& r) {
  if (!r) return r.error().display();
  switch (r->kind()) {
    case PutOutcome::Kind::Written: return "Written";
    case PutOutcome::Kind::AlreadyExists: return "AlreadyExists";
    case PutOutcome::Kind::CasFailed: return "CasFailed";
  }
  return {};
}

TEST(HttpPut, MotoPreconditions) {
  auto conn = moto_writer();
  if (!conn) GTEST_SKIP() << "moto did not start";
  EXPECT_EQ(outcome_text(conn->put("c/once", bytes_of("a"), PutPrecondition::create_only())), "Written");
  EXPECT_EQ(outcome_text(conn->put("c/once", bytes_of("b"), PutPrecondition::create_only())), "AlreadyExists");
  auto first = conn->put("refs/main", bytes_of("v1"), {}).value();
  ASSERT_TRUE(first.etag());
  ETag v1 = *first.etag();
  auto second = conn->put("refs/main", bytes_of("v2"), PutPrecondition::matching(v1));
  EXPECT_EQ(outcome_text(second), "Written");
  EXPECT_EQ(outcome_text(conn->put("refs/main", bytes_of("v3"), PutPrecondition::matching(v1))), "CasFailed");
  EXPECT_EQ(outcome_text(conn->put("refs/missing", bytes_of("v"), PutPrecondition::matching(v1))), "CasFailed");
  EXPECT_EQ(conn->get("refs/main", std::nullopt).value().bytes, bytes_of("v2"));
  EXPECT_EQ(conn->put("refs/x", bytes_of("v"), PutPrecondition::matching(ETag{"a\nb"})).error(),
            ConnectorError::backend("invalid ETag for header: failed to parse header value"));
}

// The put hints are the local store's: a hinted create-only put is an
// ordinary one, and the tag the store answers is its own.
TEST(HttpPut, MotoIgnoresPutHints) {
  auto conn = moto_writer();
  if (!conn) GTEST_SKIP() << "moto did not start";
  const Multihash hint = Multihash::hash_bytes(as_bytes("another body"));
  PutPrecondition hinted = PutPrecondition::create_only_staged().with_body_address(hint);
  hinted.name_last = true;
  const auto first = conn->put("h/once", bytes_of("a"), hinted);
  ASSERT_EQ(outcome_text(first), "Written");
  ASSERT_TRUE(first->etag());
  EXPECT_NE(first->etag()->text, hint.to_base32());
  EXPECT_EQ(outcome_text(conn->put("h/once", bytes_of("b"), hinted)), "AlreadyExists");
  EXPECT_EQ(conn->get("h/once", std::nullopt).value().bytes, bytes_of("a"));
}

TEST(HttpPut, MotoMultipartInFiveMiBParts) {
  auto conn = moto_writer(1 << 20);
  if (!conn) GTEST_SKIP() << "moto did not start";
  std::string body(11 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 20));
  StatsWatch watch(*conn->stats());
  auto r = conn->put("bundles/big", bytes_of(body), PutPrecondition::create_only());
  ASSERT_EQ(outcome_text(r), "Written");
  // Create, three parts (5 + 5 + 1 MiB), Complete.
  EXPECT_EQ(watch.delta("requests_post"), 2u);
  EXPECT_EQ(watch.delta("requests_put"), 3u);
  EXPECT_EQ(watch.delta("request_body_bytes") >= body.size(), true);
  EXPECT_EQ(conn->get("bundles/big", ByteRange{(5 << 20) - 2, (5 << 20) + 2}).value().bytes,
            bytes_of(body.substr((5 << 20) - 2, 4)));
  EXPECT_EQ(outcome_text(conn->put("bundles/big", bytes_of(body), PutPrecondition::create_only())), "AlreadyExists");
  // A ref is one PUT whatever its size.
  StatsWatch ref_watch(*conn->stats());
  EXPECT_EQ(outcome_text(conn->put("refs/big", bytes_of(body), {})), "Written");
  EXPECT_EQ(ref_watch.delta("requests_put"), 1u);
  EXPECT_EQ(ref_watch.delta("requests_post"), 0u);
}

// Long timeouts unless a test is about stalls: a loaded machine must not turn
// a prompt answer into a timeout.
std::shared_ptr<HttpConnector> scripted_writer(const ScriptedServer& server, std::optional<HttpCredentials> creds = {},
                                               std::string base = "", std::chrono::nanoseconds idle = 30s) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  auto config = HttpConnectorConfig::with_base_url(base.empty() ? server.url() : base);
  config.idle_timeout = idle;
  config.connect_timeout = idle;
  config.credentials = std::move(creds);
  config.default_headers["cookie"] = {"session=1"};
  return HttpConnector::build(std::move(config)).value();
}

TEST(HttpPut, ScriptedAnswers) {
  const std::string suffix(http::kIndeterminateSuffix);
  struct Case {
    std::string name;
    std::string path;
    PutPrecondition pre;
    std::function<void(const Request&, Conn&, int)> script;
    std::string want;
    Deltas deltas;
    // Stalling cases: the client gives up after ten times this once the body
    // is sent; the server holds on until it does.
    std::chrono::nanoseconds idle = 30s;
  };
  auto conflict = "<Error><Code>ConditionalRequestConflict</Code></Error>";
  // Two attempts of one PUT, and the counters of their answers.
  auto retried = [](Deltas answers) {
    answers.insert({{"attempts_started", 2}, {"attempts_completed", 2}, {"requests_put", 2}, {"retries_internal", 1}});
    return answers;
  };
  const std::vector<Case> cases = {
      {"written without etag",
       "b/x",
       {},
       [](const Request&, Conn& c, int) { c.respond(200, ""); },
       "Written",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_2xx", 1}}},
      {"412 both preconditions",
       "b/x",
       {ETag{"e"}, true},
       [](const Request&, Conn& c, int) { c.respond(412, ""); },
       "AlreadyExists",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_4xx", 1}, {"status_412", 1}}},
      {"412 without precondition",
       "b/x",
       {},
       [](const Request&, Conn& c, int) { c.respond(412, ""); },
       "backend error: server returned 412 with no precondition supplied",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_4xx", 1}, {"status_412", 1}}},
      {"409 conflict under if_match",
       "b/x",
       PutPrecondition::matching(ETag{"e"}),
       [&](const Request&, Conn& c, int) { c.respond(409, conflict); },
       "CasFailed",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_4xx", 1}}},
      {"409 conflict create-only",
       "b/x",
       PutPrecondition::create_only(),
       [&](const Request&, Conn& c, int) { c.respond(409, conflict); },
       std::string("backend error: HTTP 409 Conflict: ") + conflict,
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_4xx", 1}}},
      {"503 content path, twice",
       "b/x",
       {},
       [](const Request&, Conn& c, int) { c.respond(503, "busy"); },
       "backend transient error: HTTP 503 Service Unavailable: busy",
       retried({{"status_5xx", 2}})},
      {"503 content path, then written", "b/x", PutPrecondition::create_only(),
       [](const Request&, Conn& c, int i) { c.respond(i == 0 ? 503 : 200, i == 0 ? "<Code>SlowDown</Code>" : ""); },
       "Written", retried({{"status_2xx", 1}, {"status_5xx", 1}})},
      {"500 content path, then already there", "b/x", PutPrecondition::create_only(),
       [](const Request&, Conn& c, int i) { c.respond(i == 0 ? 500 : 412, ""); }, "AlreadyExists",
       retried({{"status_4xx", 1}, {"status_412", 1}, {"status_5xx", 1}})},
      {"429 content path, then written",
       "b/x",
       {},
       [](const Request&, Conn& c, int i) { c.respond(i == 0 ? 429 : 200, ""); },
       "Written",
       retried({{"status_2xx", 1}, {"status_4xx", 1}})},
      {"503 under if_match is indeterminate",
       "b/x",
       PutPrecondition::matching(ETag{"e"}),
       [](const Request&, Conn& c, int i) { c.respond(i == 0 ? 503 : 200, "busy"); },
       "backend error: PUT: HTTP 503 Service Unavailable: busy" + suffix,
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_5xx", 1}}},
      {"503 ref path",
       "x/../refs/main",
       {},
       [](const Request&, Conn& c, int i) { c.respond(i == 0 ? 503 : 200, "busy"); },
       "backend error: PUT: HTTP 503 Service Unavailable: busy" + suffix,
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_5xx", 1}}},
      {"lost response, content path, retried",
       "b/x",
       {},
       [](const Request&, Conn& c, int i) {
         if (i == 0) {
           c.close_now();
         } else {
           c.respond(200, "", {"ETag: W/\"abc\""});
         }
       },
       "Written",
       retried({{"status_2xx", 1}, {"transport_errors", 1}})},
      {"lost response under if_match is indeterminate",
       "b/x",
       PutPrecondition::matching(ETag{"e"}),
       [](const Request&, Conn& c, int) { c.close_now(); },
       "backend error: PUT: request body sent, but the response was lost: Server returned nothing (no headers, no "
       "data) :: Empty reply from server :: connection closed before message completed" +
           suffix,
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"transport_errors", 1}}},
      {"no response headers after the body",
       "b/x",
       {},
       [](const Request&, Conn& c, int) { c.stall_until_client_closes(); },
       "backend transient error: PUT: request body sent, but no response headers within 2s",
       retried({{"transport_errors", 2}}),
       200ms},
      {"301 is returned",
       "b/x",
       {},
       [](const Request&, Conn& c, int) { c.respond(301, "", {"Location: /elsewhere"}); },
       "backend error: HTTP 301 Moved Permanently: ",
       {{"attempts_started", 1}, {"attempts_completed", 1}, {"requests_put", 1}, {"status_3xx", 1}}},
      {"eleven 308s",
       "b/x",
       {},
       [](const Request& r, Conn& c, int) { c.respond(308, "", {"Location: " + r.target + "x"}); },
       "backend error: HTTP 308 Permanent Redirect: ",
       {{"attempts_started", 11},
        {"attempts_completed", 11},
        {"requests_put", 11},
        {"put_redirect_hops", 10},
        {"status_3xx", 11}}},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    auto conn = scripted_writer(server, std::nullopt, "", c.idle);
    StatsWatch watch(*conn->stats());
    EXPECT_EQ(outcome_text(conn->put(c.path, bytes_of("body"), c.pre)), c.want) << c.name;
    EXPECT_EQ(watch.deltas(), c.deltas) << c.name;
    // Every attempt sends the whole body and the same preconditions.
    for (const Request& r : server.requests()) {
      EXPECT_EQ(r.body, "body") << c.name;
      EXPECT_EQ(r.header("if-match"), c.pre.if_match ? "\"" + c.pre.if_match->text + "\"" : "") << c.name;
      EXPECT_EQ(r.header("if-none-match"), c.pre.if_none_match ? "*" : "") << c.name;
    }
  }
}

TEST(HttpPut, RedirectsKeepTheirOrigin) {
  ScriptedServer target([](const Request&, Conn& c, int) { c.respond(200, "", {"ETag: \"t\""}); });
  ScriptedServer source([&](const Request& r, Conn& c, int) {
    if (r.target.starts_with("/bucket/same")) {
      c.respond(307, "", {"Location: /bucket/moved"});
    } else if (r.target == "/bucket/moved") {
      c.respond(200, "", {"ETag: \"s\""});
    } else {
      c.respond(307, "", {"Location: " + target.url("/other")});
    }
  });
  HttpCredentials creds{"AK", "SK", std::nullopt, "us-east-1", "s3"};
  // Same origin, signed: followed and signed again.
  auto signed_conn = scripted_writer(source, creds);
  EXPECT_EQ(outcome_text(signed_conn->put("same", bytes_of("b"), {})), "Written");
  auto reqs = source.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].header("authorization"), "");
  // Another origin, signed: refused, nothing reaches it.
  auto refused = signed_conn->put("cross", bytes_of("b"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "backend error: PUT: refusing to follow a redirect to " + target.url("/other") + ", another origin than " +
                source.url("/bucket/cross") +
                ": the signed request would hand its credentials to it. Address the target directly.");
  EXPECT_TRUE(target.requests().empty());
  // Another origin, unsigned: followed without the credential headers.
  auto plain = scripted_writer(source);
  EXPECT_EQ(outcome_text(plain->put("cross", bytes_of("b"), {})), "Written");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].header("cookie"), "");
  EXPECT_EQ(target.requests()[0].body, "b");
}

TEST(HttpPut, UploadWatchdogCutsStalledUploads) {
  // A server that never reads: the kernel buffers fill and the upload stops moving.
  ScriptedServer server([](const Request&, Conn& c, int) { c.respond(200, ""); });
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 4);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto conn =
      scripted_writer(server, std::nullopt, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/b/", 100ms);
  StatsWatch watch(*conn->stats());
  auto r = conn->put("b/x", Bytes(std::vector<uint8_t>(64 << 20, 7)), {});
  close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Transient);
  EXPECT_TRUE(r.error().display().starts_with("backend transient error: PUT: no upload progress within 100ms ("))
      << r.error().display();
  EXPECT_EQ(watch.delta("attempts_started"), 2u);
  EXPECT_EQ(watch.delta("transport_errors"), 2u);
}

// Multipart sequences against a scripted service: what the caller gets and
// the requests the service saw (C create, P part, M complete, A abort).
TEST(HttpPut, ScriptedMultipart) {
  struct Case {
    std::string name;
    PutPrecondition pre;
    // Answer to the complete request of the given attempt (0, 1).
    std::function<void(Conn&, int)> complete;
    bool part_etag = true;
    std::string want;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"written",
       {},
       [](Conn& c, int) {
         c.respond(200, "<CompleteMultipartUploadResult><ETag>\"body-tag\"</ETag></CompleteMultipartUploadResult>");
       },
       true,
       "Written",
       "CPPM"},
      {"409 then written",
       {},
       [](Conn& c, int attempt) {
         if (attempt == 0) {
           c.respond(409, "<Error><Code>OperationAborted</Code></Error>");
         } else {
           c.respond(200, "<CompleteMultipartUploadResult/>");
         }
       },
       true,
       "Written",
       "CPPMACPPM"},
      {"412 create-only", PutPrecondition::create_only(), [](Conn& c, int) { c.respond(412, ""); }, true,
       "AlreadyExists", "CPPMA"},
      {"error document in a 200",
       {},
       [](Conn& c, int) { c.respond(200, "<Error><Code>InternalError</Code><Message>oops</Message></Error>"); },
       true,
       "backend error: CompleteMultipartUpload returned an invalid result: InternalError: oops",
       "CPPMA"},
      {"part without etag",
       {},
       [](Conn& c, int) { c.respond(200, ""); },
       false,
       "backend error: UploadPart 1 response has no valid ETag",
       "CPA"},
      {"if_match Complete lost after its body", PutPrecondition::matching(ETag{"e"}),
       [](Conn& c, int) { c.close_now(); }, true, "", "CPPMA"},
  };
  for (const Case& k : cases) {
    std::mutex m;
    std::string seen;
    int completes = 0;
    ScriptedServer server([&](const Request& r, Conn& c, int) {
      std::lock_guard lock(m);
      if (r.method == "POST" && r.target.ends_with("?uploads=")) {
        seen += 'C';
        c.respond(200, "<InitiateMultipartUploadResult><UploadId>u&amp;1/2</UploadId></InitiateMultipartUploadResult>");
      } else if (r.method == "PUT") {
        seen += 'P';
        EXPECT_NE(r.target.find("uploadId=u%261%2F2"), std::string::npos) << r.target;
        c.respond(200, "", k.part_etag ? std::vector<std::string>{"ETag: \"p&<\""} : std::vector<std::string>{});
      } else if (r.method == "POST") {
        seen += 'M';
        EXPECT_EQ(
            r.body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;p&amp;&lt;&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;p&amp;&lt;&quot;</ETag></Part></CompleteMultipartUpload>");
        k.complete(c, completes++);
      } else if (r.method == "DELETE") {
        seen += 'A';
        c.respond(204, "");
      }
    });
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto config = HttpConnectorConfig::with_base_url(server.url());
    config.multipart_part_size = 5242880;
    auto conn = HttpConnector::build(std::move(config)).value();
    auto r = conn->put("bundles/x", Bytes(std::vector<uint8_t>(5242880 + 10, 1)), k.pre);
    std::string got = outcome_text(r);
    if (k.want.empty()) {
      EXPECT_TRUE(got.starts_with("backend error: PUT: request body sent, but the response was lost")) << got;
    } else {
      EXPECT_EQ(got, k.want) << k.name;
    }
    std::lock_guard lock(m);
    EXPECT_EQ(seen, k.seen) << k.name;
  }
}

}  // namespace put_test
}  // namespace kelvora
