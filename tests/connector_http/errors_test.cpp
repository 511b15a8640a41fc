/*
 * Checks how failures of the HTTP connector become ConnectorError values: statuses, transport
 * failures, failed PUTs and broken body reads are mapped to a kind and a message text. Most tests
 * walk a table of inputs, call the classifier and compare the kind along with the text that
 * `message` pulls out. The others check the helpers for excerpts, durations, XML error bodies,
 * URLs and the removal of secrets. The tests share no state and open no connection, so their order
 * does not matter.
 */
#include "connector_http/errors.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kelvora::http {
namespace errors_test {

using K = ConnectorError::Kind;

// Returns the bare text for the three kinds that store one, without the prefix that display() puts
// before it. Other kinds fall back to display(), so an unexpected kind still gives readable test
// output.
std::string message(const ConnectorError& e) {
  if (auto* t = e.get<ConnectorError::Transient>()) return t->message;
  if (auto* b = e.get<ConnectorError::Backend>()) return b->message;
  if (auto* a = e.get<ConnectorError::AuthFailed>()) return a->message;
  return e.display();
}

TEST(HttpErrors, StatusClassification) {
  // 401 and 403 are credential failures; 429 and the 5xx range are worth a retry. 599 and 600 sit
  // on either side of the upper edge, and 302 shows that a redirect arriving here is an ordinary
  // backend error.
  const std::pair<long, K> cases[] = {
      {401, K::AuthFailed}, {403, K::AuthFailed}, {402, K::Backend},   {404, K::Backend},
      {409, K::Backend},    {418, K::Backend},    {429, K::Transient}, {500, K::Transient},
      {503, K::Transient},  {599, K::Transient},  {600, K::Backend},   {302, K::Backend},
  };
  for (auto [status, kind] : cases) EXPECT_EQ(status_error(status, "x").kind(), kind) << status;
  EXPECT_EQ(message(status_error(503, "slow down")), "HTTP 503 Service Unavailable: slow down");
  // An unknown status gets a placeholder for its reason phrase, and the colon and space stay even
  // when the body is empty.
  EXPECT_EQ(message(status_error(600, "")), "HTTP 600 <unknown status code>: ");
}

// The status and whether the backend was reached are kept as values beside
// the text, and do not take part in equality.
TEST(HttpErrors, KeepStatusAndReachability) {
  for (long status : {403L, 404L, 412L, 503L, 600L}) {
    EXPECT_EQ(static_cast<long>(status_error(status, "x").http_status()), status) << status;
  }
  // The left side carries 404 and the right side 0, yet they are equal. An EXPECT_EQ on whole
  // errors therefore does not check the status; compare http_status() for that.
  EXPECT_EQ(status_error(404, "x"), ConnectorError::backend("HTTP 404 Not Found: x"));
  EXPECT_EQ(ConnectorError::backend("HTTP 404 Not Found: x").http_status(), 0);
  // A number too large to be a status is stored as 0, the same value an error made without a
  // status has.
  EXPECT_EQ(status_error(20000, "x").http_status(), 0);

  struct Case {
    TransportFailure failure;
    bool unreachable;
  };
  // The TLS failure shares its third value with the refused connection and differs in the fourth,
  // which decides reachability: a TLS handshake starts once the TCP connection exists, so the host
  // did answer.
  const Case cases[] = {
      {{"Couldn't connect to server :: Failed to connect to h port 1: Connection refused", false, true, true}, true},
      {{"Couldn't resolve host name", false, true, true}, true},
      {{"SSL connect error", false, true, false}, false},
      {{"Timeout was reached", true, false, false}, false},
  };
  for (const Case& c : cases) {
    const ConnectorError e = transport_error(c.failure, "GET");
    EXPECT_EQ(e.is_unreachable(), c.unreachable) << c.failure.chain;
    EXPECT_EQ(e.http_status(), 0) << c.failure.chain;
  }
  // The same refused connection twice, with just the third argument changed. Once the request body
  // counts as sent, the backend was reached, whatever the failure itself says.
  EXPECT_FALSE(put_transport_error(cases[0].failure, std::nullopt, true, false).is_unreachable());
  EXPECT_TRUE(put_transport_error(cases[0].failure, std::nullopt, false, false).is_unreachable());
}

TEST(HttpErrors, ExcerptCountsCharacters) {
  EXPECT_EQ(error_excerpt(std::string(2000, 'a'), 512).size(), 512u);
  std::string wide;
  // These two bytes are one character in UTF-8, so 600 rounds give 1200 bytes. A limit of 512
  // characters keeps 1024 bytes; counting bytes would keep half as much.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(error_excerpt(wide, 512), wide.substr(0, 1024));
  EXPECT_EQ(error_excerpt("ab", 512), "ab");
}

TEST(HttpErrors, TransportClassification) {
  struct Case {
    TransportFailure failure;
    K kind;
  };
  // The reset is recognised by its exact spelling: the lower-case variant is Backend. A timeout or
  // connect flag makes the failure Transient without any help from the text, and an empty chain
  // with no flag is Backend.
  const Case cases[] = {
      {{"Failure when receiving data from the peer :: Recv failure: Connection reset by peer", false, false},
       K::Transient},
      {{"failure :: connection reset by peer", false, false}, K::Backend},
      {{"Timeout was reached", true, false}, K::Transient},
      {{"Couldn't connect to server", false, true}, K::Transient},
      {{"SSL certificate problem", false, false}, K::Backend},
      {{"", false, false}, K::Backend},
  };
  for (const Case& c : cases) {
    auto e = transport_error(c.failure, "GET");
    EXPECT_EQ(e.kind(), c.kind) << c.failure.chain;
    EXPECT_EQ(message(e), "GET: " + c.failure.chain);
  }
}

TEST(HttpErrors, PutTransportErrors) {
  // In the table below this suffix appears where both `sent` and `ref` are true. For a lost
  // response, `ref` also turns the kind from Transient to Backend.
  const std::string suffix(kIndeterminateSuffix);
  TransportFailure timeout{"Timeout was reached", true, false};
  TransportFailure lost{"Empty reply :: connection closed before message completed", false, false};
  struct Case {
    TransportFailure f;
    std::optional<std::chrono::nanoseconds> total;
    bool sent, ref;
    K kind;
    std::string text;
  };
  // The same timeout is Backend when a total deadline was configured, since the caller's own limit
  // ran out, and Transient when there was none.
  const Case cases[] = {
      {timeout, std::chrono::seconds(5), false, false, K::Backend,
       "PUT: configured total deadline of 5s expired before response headers arrived; not retried automatically. "
       "Raise or unset request_timeout(). Chain: Timeout was reached"},
      {timeout, std::chrono::seconds(5), true, true, K::Backend,
       "PUT: configured total deadline of 5s expired before response headers arrived; not retried automatically. "
       "Raise or unset request_timeout(). Chain: Timeout was reached" +
           suffix},
      {timeout, std::nullopt, false, false, K::Transient, "PUT: Timeout was reached"},
      {lost, std::nullopt, true, false, K::Transient,
       "PUT: request body sent, but the response was lost: " + lost.chain},
      {lost, std::nullopt, true, true, K::Backend,
       "PUT: request body sent, but the response was lost: " + lost.chain + suffix},
  };
  for (const Case& c : cases) {
    auto e = put_transport_error(c.f, c.total, c.sent, c.ref);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(message(e), c.text);
  }
}

TEST(HttpErrors, BodyReadErrors) {
  using F = BodyReadFailure;
  struct Case {
    F f;
    std::optional<std::chrono::nanoseconds> total;
    K kind;
    std::string text;
  };
  // The last two numbers are the bytes read and the expected length, which may be unknown. A stall
  // is Transient, a timeout is Backend with or without a deadline, and a failed read depends on
  // its chain, as with transport errors.
  const Case cases[] = {
      {{F::Kind::Stalled, std::chrono::milliseconds(250), "", 10, 100},
       std::nullopt,
       K::Transient,
       "GET body: no body data for 250ms after reading 10 of 100 bytes"},
      {{F::Kind::TimedOut, {}, "Timeout", 10, std::nullopt},
       std::chrono::milliseconds(1500),
       K::Backend,
       "GET body: configured total deadline of 1.5s expired after reading 10 bytes of unknown total length; not "
       "retried automatically. Raise or unset request_timeout(), or read large objects by range. Chain: Timeout"},
      {{F::Kind::TimedOut, {}, "Timeout", 0, 5},
       std::nullopt,
       K::Backend,
       "GET body: transport reported a timeout with no deadline configured here (origin unknown) after reading 0 of "
       "5 bytes. Chain: Timeout"},
      {{F::Kind::Failed, {}, "x :: Connection reset by peer", 1, 2},
       std::nullopt,
       K::Transient,
       "GET body: body read failed after 1 of 2 bytes. Chain: x :: Connection reset by peer"},
      {{F::Kind::Failed, {}, "bad", 1, 2},
       std::nullopt,
       K::Backend,
       "GET body: body read failed after 1 of 2 bytes; not classified as retryable. Chain: bad"},
  };
  for (const Case& c : cases) {
    auto e = body_read_error(c.f, "GET body", c.total);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(message(e), c.text);
  }
}

TEST(HttpErrors, ShortDurations) {
  using namespace std::chrono;
  // The unit is the largest one that gives at least 1, with a fraction if needed: 1500ms becomes
  // 1.5s, while 250ms stays. Seconds are the top unit, so 300s is not turned into minutes.
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(30), "30s"},         {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {microseconds(10), "10\xC2\xB5s"},
      {nanoseconds(5), "5ns"},      {seconds(300), "300s"},
      {milliseconds(20), "20ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(short_duration(d), text);
}

TEST(HttpErrors, ConditionalRequestConflict) {
  // The text is borrowed, not copied. A temporary such as `deep + "..."` below lives until the end
  // of its full expression, which covers the call.
  auto b = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // The declaration, the comment and the sibling before Code are passed over, and the white space
  // around the code is trimmed.
  EXPECT_TRUE(
      is_conditional_request_conflict(b("<?xml version=\"1.0\"?><!-- c --><Error><Message>m</Message><Code>\n "
                                        "ConditionalRequestConflict \n</Code></Error>")));
  EXPECT_FALSE(is_conditional_request_conflict(b("<Other><Code>ConditionalRequestConflict</Code></Other>")));
  EXPECT_FALSE(is_conditional_request_conflict(b("<Error><Code>PreconditionFailed</Code></Error>")));
  // Code is complete here but Error is never closed, so the document does not count.
  EXPECT_FALSE(is_conditional_request_conflict(b("<Error><Code>ConditionalRequestConflict</Code>")));
  EXPECT_EQ(s3_error_code(b("<Error><Code>NoSuchKey</Code></Error>")), "NoSuchKey");
  // A document nested past the reader's bound is no error document.
  std::string deep = "<Error><Code>NoSuchKey</Code><M>";
  // With Error and M around them, these forty elements reach depth 42. Code stands before them, so
  // the nullopt below shows that a code is given out after the whole document was read, not when
  // it is first seen.
  for (int i = 0; i < 40; ++i) deep += "<a>x";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  EXPECT_EQ(s3_error_code(b(deep + "</M></Error>")), std::nullopt);
  EXPECT_EQ(s3_error_code(b("<Error><Code>NoSuchKey</Code><M><a>x</a></M></Error>")), "NoSuchKey");
}

TEST(HttpErrors, RedactionOfEchoedSecrets) {
  Redactor r({"AKIDEXAMPLE", "s3cr3t/key", "TOKEN-0123456789"});
  EXPECT_EQ(r.apply("<AWSAccessKeyId>AKIDEXAMPLE</AWSAccessKeyId><X>s3cr3t/key</X>"),
            "<AWSAccessKeyId>[redacted]</AWSAccessKeyId><X>[redacted]</X>");
  // A token cut off where the text was cut.
  EXPECT_EQ(r.apply("<Token>TOKEN-0123"), "<Token>[redacted]");
  // Three trailing characters that begin a secret are left alone, while the ten above are
  // replaced. A short match at the end is too likely to be ordinary text.
  EXPECT_EQ(r.apply("plain TOK"), "plain TOK");
  // User info, query and fragment are dropped, since they can carry credentials; host, port and
  // path stay.
  EXPECT_EQ(display_url("https://u:p@h:9/a/b?X-Amz-Security-Token=t#f"), "https://h:9/a/b");
}

// One pass over the original text: a mark is never searched again, and
// secrets that overlap or repeat give one mark.
TEST(HttpErrors, RedactionIsOnePass) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  // Overlapping matches merge: `abcab` occurs at 0 and 3 in `abcabcab`, so one mark covers all
  // eight characters. Matches that merely touch do not: `red` at 0 to 3 and `act` at 3 to 6 give
  // two marks.
  const std::vector<Case> cases = {
      {{"t"}, "injected", "injec[redacted]ed"},
      {{"t", "t"}, "injected", "injec[redacted]ed"},
      {{"red", "act"}, "redacted", "[redacted][redacted]ed"},
      {{"[redacted]", "e"}, "x[redacted]y", "x[redacted]y"},
      {{"abcab"}, "abcabcab", "[redacted]"},
      {{"t", "ted"}, "injected", "injec[redacted]"},
      {{"tt"}, "atttb", "a[redacted]b"},
      {{"SECRET-TOKEN"}, "id SECRET-T", "id [redacted]"},
      {{"ETOK", "SECRET-TOKEN"}, "SECRET-TOK", "[redacted]"},
      {{"t"}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redactor(c.secrets).apply(c.text), c.want) << c.text;
  }
}

}  // namespace errors_test
}  // namespace kelvora::http
