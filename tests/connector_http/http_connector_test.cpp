// Reads, HEAD, DELETE and listings, against moto and a scripted server.
#include "connector_http/http_connector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/runtime.h"

#include "connector_http/peers.h"
#include "connector_http/stats_support.h"

namespace kelvora {
namespace http_connector_test {

using testing_http::Conn;
using testing_http::Deltas;
using testing_http::MotoPeer;
using testing_http::Request;
using testing_http::ScriptedServer;
using testing_http::StatsWatch;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
std::string str(const Bytes& b) { return std::string(b.as_string_view()); }

// Returns null if moto did not start, so callers must check before use. The peer is shared by the
// tests of one mode in this program; the key prefix keeps their objects apart.
std::shared_ptr<HttpConnector> moto_connector(bool auth, const std::string& key_prefix = "", bool start_after = false) {
  // Set before the connector is built, so that a proxy named in the environment is not asked to
  // reach the loopback peer.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  MotoPeer& peer = MotoPeer::get(auth);
  if (!peer.ok()) return nullptr;
  auto config = HttpConnectorConfig::with_base_url(peer.base_url(key_prefix));
  if (auth) config.credentials = HttpCredentials{peer.key_id(), peer.secret(), std::nullopt, "us-east-1", "s3"};
  config.start_after_listing = start_after;
  return HttpConnector::build(std::move(config)).value();
}

// A long idle timeout unless a test is about stalls: a loaded machine must not
// turn a prompt answer into a timeout.
std::shared_ptr<HttpConnector> scripted_connector(const ScriptedServer& server, std::chrono::nanoseconds idle = 30s) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  auto config = HttpConnectorConfig::with_base_url(server.url());
  config.idle_timeout = idle;
  return HttpConnector::build(std::move(config)).value();
}

class MotoReads : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, which is why the tests below use `conn_`
  // without a null check.
  void SetUp() override {
    conn_ = moto_connector(true, "reads/");
    if (!conn_) GTEST_SKIP() << "moto did not start";
  }
  std::shared_ptr<HttpConnector> conn_;
};

TEST_F(MotoReads, RangesAreClippedAtTheObjectsEnd) {
  std::string body;
  // The letters repeat after 26, so a read that starts a few bytes off returns different text and
  // is noticed.
  for (int i = 0; i < 100; ++i) body += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(conn_->put("obj", bytes_of(body), {}).value().is_written());
  struct Case {
    std::optional<ByteRange> range;
    std::string want;  // bytes, or the error's display
  };
  // Ranges are half open. {90, 120} overruns the 100 bytes and is cut to the last ten; {100, 120}
  // starts at the end and has nothing to give, so it is an error; {5, 5} is empty and refused as
  // invalid.
  const Case cases[] = {
      {std::nullopt, body},
      {ByteRange{10, 20}, body.substr(10, 10)},
      {ByteRange{90, 120}, body.substr(90)},
      {ByteRange{0, 1}, body.substr(0, 1)},
      // moto's 416 names no total.
      {ByteRange{100, 120}, ConnectorError::range_out_of_bounds({100, 120}, 0).display()},
      {ByteRange{5, 5}, ConnectorError::invalid_range(5, 5).display()},
  };
  for (const Case& c : cases) {
    auto r = conn_->get("obj", c.range);
    // Success and failure are folded into one string, so an error where bytes were expected shows
    // its text in the test output.
    EXPECT_EQ(r ? str(r->bytes) : r.error().display(), c.want);
    if (r) {
      // The size is that of the whole object, also when a range of ten bytes was read.
      EXPECT_EQ(r->size, 100u);
      EXPECT_TRUE(r->etag);
    }
  }
  auto missing = conn_->get("absent", std::nullopt);
  // The error names the path as the caller gave it, without the `reads/` prefix of the connector.
  EXPECT_EQ(missing.error(), ConnectorError::not_found("absent"));
}

TEST_F(MotoReads, StreamsAndMultiRangeReads) {
  std::string body(300000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero and non-ASCII included, before it
  // repeats. The body is also larger than four pieces of 65536 bytes, so the stream has to be put
  // together from several.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(conn_->put("big", bytes_of(body), {}).value().is_written());
  auto s = conn_->get_stream("big").value();
  EXPECT_EQ(s.size, body.size());
  std::string got;
  // An empty optional means the end of the stream; an item that is present can still hold an
  // error, hence the second check inside the loop.
  while (auto item = s.stream->next()) {
    ASSERT_TRUE(*item) << item->error().display();
    EXPECT_LE((*item)->size(), 65536u);
    got += str(**item);
  }
  EXPECT_EQ(got, body);
  // Asking again after the end is allowed and gives the end again.
  EXPECT_FALSE(s.stream->next());

  // Out of order, with a duplicate and with one range at the very end of the object. Parts come
  // back one for each entry, in the order asked, not sorted or merged.
  std::vector<ByteRange> ranges{{200000, 200010}, {5, 9}, {5, 9}, {299990, 300000}};
  auto parts = conn_->get_ranges("big", ranges).value();
  ASSERT_EQ(parts.size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(str(parts[i]), body.substr(ranges[i].start, ranges[i].len())) << i;
  }
  StatsWatch watch(*conn_->stats());
  EXPECT_TRUE(conn_->get_ranges("big", {}).value().empty());
  // An empty list of ranges is answered without any request, so no counter moves.
  EXPECT_EQ(watch.deltas(), Deltas{});
  std::vector<ByteRange> bad{{0, 1}, {3, 3}};
  // One bad range fails the whole call, and the error names that range, not the valid one before
  // it.
  EXPECT_EQ(conn_->get_ranges("big", bad).error(), ConnectorError::invalid_range(3, 3));
  std::vector<ByteRange> two{{0, 1}, {1, 2}};
  EXPECT_EQ(conn_->get_ranges("absent", two).error(), ConnectorError::not_found("absent"));
}

TEST_F(MotoReads, HeadAndDelete) {
  ASSERT_TRUE(conn_->put("h", bytes_of("twelve bytes"), {}).value().is_written());
  auto h = conn_->head("h").value();
  EXPECT_EQ(h.size, 12u);
  EXPECT_TRUE(h.etag);
  EXPECT_TRUE(h.last_modified_ms);
  EXPECT_EQ(h.etag, conn_->get("h", std::nullopt).value().etag);
  // Taken after the put, head and get above, so the counts below cover just the three calls that
  // follow.
  StatsWatch watch(*conn_->stats());
  EXPECT_TRUE(conn_->delete_("h"));
  // The doubled slash is kept in the error's path as given.
  EXPECT_EQ(conn_->head("//h").error(), ConnectorError::not_found("//h"));
  // Deleting an absent key succeeds, so a delete can be repeated without harm. The 404 of the HEAD
  // between the two is still a completed attempt, which gives three completed, two 2xx and one
  // 4xx.
  EXPECT_TRUE(conn_->delete_("h"));
  EXPECT_EQ(watch.deltas(), (Deltas{{"attempts_started", 3},
                                    {"attempts_completed", 3},
                                    {"requests_delete", 2},
                                    {"requests_head", 1},
                                    {"status_2xx", 2},
                                    {"status_4xx", 1}}));
}

TEST(HttpHead, HeadersAreReadStrictly) {
  struct Case {
    std::vector<std::string> headers;
    ObjectHead want;
  };
  // A malformed header leaves its field empty and does not fail the HEAD. `+12` is accepted, `12a`
  // is not, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The date one second
  // after the epoch becomes 1000 milliseconds, and an ETag loses its `W/` and quotes.
  const Case cases[] = {
      {{"Content-Length: 0"}, {0, std::nullopt, std::nullopt}},
      {{"Content-Length: +12", "Last-Modified: Thu, 01 Jan 1970 00:00:01 GMT", "ETag: W/\"abc\""},
       {12, 1000, ETag{"abc"}}},
      {{"Content-Length: 12a", "Last-Modified: yesterday", "ETag: \"a\x80\""},
       {std::nullopt, std::nullopt, std::nullopt}},
      {{"Content-Length: 18446744073709551616"}, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Headers are sent raw because `respond` would add a Content-Length of its own. The handler
    // borrows `c`; the server's destructor joins its threads before the iteration ends.
    ScriptedServer server([&](const Request&, Conn& conn, int) {
      std::string out = "HTTP/1.1 200 OK\r\n";
      for (const auto& h : c.headers) out += h + "\r\n";
      conn.send(out + "\r\n");
    });
    auto got = scripted_connector(server)->head("k");
    EXPECT_EQ(got ? debug_string(*got) : got.error().display(), debug_string(c.want)) << c.headers[0];
  }
}

// Services that answer ranges wrongly.
TEST(HttpReads, RangeAnswersAreChecked) {
  const std::string object(100, 'z');
  struct Case {
    std::string name;
    std::string answer;
    ByteRange range;
    std::string want;
  };
  // Content-Length is taken from the real body, so in the 206 cases it is the Content-Range, or
  // its mismatch with the body, that is wrong and not the framing.
  auto response = [](std::string head, std::string body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // A 200 carries the whole object, so the wanted span is cut out of it: {10, 20} takes ten bytes,
  // and {100, 120} lies past the 100 received. A 206 must match the request in both span and
  // length; otherwise the wrong bytes would pass as the right ones. In the texts, {10, 20} appears
  // as 10-19 because HTTP ranges include their last byte. A 416 gives its total if it names one,
  // else 0.
  const std::vector<Case> cases = {
      {"ignored range: read stops at its end",
       response("HTTP/1.1 200 OK\r\n", std::string(100, 'a')),
       {10, 20},
       std::string(10, 'a')},
      {"ignored range past the end",
       response("HTTP/1.1 200 OK\r\n", std::string(100, 'a')),
       {100, 120},
       ConnectorError::range_out_of_bounds({100, 120}, 100).display()},
      {"206 clipped at the end",
       response("HTTP/1.1 206 Partial\r\nContent-Range: bytes 90-99/100\r\n", std::string(10, 'b')),
       {90, 120},
       std::string(10, 'b')},
      {"206 for another span",
       response("HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/100\r\n", std::string(10, 'b')),
       {10, 20},
       "backend error: GET: server answered 206 with content-range `bytes 0-9/100` to bytes=10-19 (k)"},
      {"206 without content-range",
       response("HTTP/1.1 206 Partial\r\n", std::string(10, 'b')),
       {10, 20},
       "backend error: GET: server answered 206 with content-range `` to bytes=10-19 (k)"},
      {"206 longer than its span",
       response("HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-19/100\r\n", std::string(50, 'b')),
       {10, 20},
       "backend error: GET: server answered 206 with content-range `bytes 10-19/100` to bytes=10-19 (k)"},
      {"416 names the total",
       "HTTP/1.1 416 X\r\nContent-Range: bytes */1234\r\nContent-Length: 0\r\n\r\n",
       {2000, 2001},
       ConnectorError::range_out_of_bounds({2000, 2001}, 1234).display()},
      {"416 without a total",
       "HTTP/1.1 416 X\r\nContent-Length: 0\r\n\r\n",
       {2000, 2001},
       ConnectorError::range_out_of_bounds({2000, 2001}, 0).display()},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const Request&, Conn& conn, int) {
      conn.send(c.answer);
      // Ends the connection after this answer, so bytes the client left unread cannot be mixed up
      // with a later response.
      conn.close_now();
    });
    auto r = scripted_connector(server)->get("k", c.range);
    EXPECT_EQ(r ? str(r->bytes) : r.error().display(), c.want) << c.name;
  }
}

// A multi-range read overlaps its gets up to 256, also on a one-worker
// runtime: the service holds every answer until 256 requests wait at once.
TEST(HttpReads, ManyRangesOverlapUpToTheLimit) {
  const std::string object = [] {
    std::string o(4000, '\0');
    // 23 and 4 share no factor, so the contents of the 4-byte ranges repeat after 23 ranges; a
    // part returned in a nearby wrong place is noticed.
    for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<char>('a' + i % 23);
    return o;
  }();
  // Guards the three variables below, which the server's connection threads share. They are
  // declared before the server because its destructor joins those threads, which may still use
  // them.
  std::mutex m;
  std::condition_variable cv;
  size_t waiting = 0, peak = 0;
  bool released = false;
  ScriptedServer server([&](const Request& r, Conn& conn, int) {
    {
      // The lock is held for the count and the wait, and its block ends before the answer is sent,
      // so one slow send does not hold up the others.
      std::unique_lock lock(m);
      peak = std::max(peak, ++waiting);
      // The 256th request opens the gate for good. Later requests find `released` set and pass at
      // once, so the remaining ranges need not fill a group of 256; the last group would have just
      // 232.
      if (waiting >= 256) released = true;
      cv.notify_all();
      // Past the guard time, give up holding: the peak tells what happened.
      if (!cv.wait_for(lock, 20s, [&] { return released; })) released = true;
      cv.notify_all();
      --waiting;
    }
    uint64_t first = 0, last = 0;
    if (std::sscanf(r.header("range").c_str(), "bytes=%lu-%lu", &first, &last) != 2) {
      conn.respond(400, "no range");
      return;
    }
    // The header's last position is inclusive, hence the + 1: `bytes=0-3` means four bytes.
    conn.respond(206, object.substr(first, last - first + 1),
                 {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                  std::to_string(object.size())});
  });
  // Descending, 1000 ranges of 4 bytes.
  std::vector<ByteRange> ranges;
  // The test comes before the decrement, so the unsigned counter stops at 0 without wrapping. The
  // first range is {3996, 4000} and the last is {0, 4}, so results sorted by offset would fail the
  // comparison.
  for (uint64_t i = 1000; i-- > 0;) ranges.push_back({i * 4, i * 4 + 4});
  auto conn = scripted_connector(server);
  // With a single worker, gets that blocked it while waiting for an answer could not overlap, and
  // the peak would stay at 1.
  Runtime rt(1);
  auto parts = rt.block_on([&] { return conn->get_ranges("k", ranges); });
  ASSERT_TRUE(parts) << parts.error().display();
  ASSERT_EQ(parts->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    ASSERT_EQ(str((*parts)[i]), object.substr(ranges[i].start, 4)) << i;
  }
  // The server is still alive here, so its counters are read under the lock.
  std::lock_guard lock(m);
  EXPECT_TRUE(released) << "never more than " << peak << " requests in flight";
  // An exact match catches a limit that is too low, and also one that is too high.
  EXPECT_EQ(peak, 256u);
}

TEST(HttpReads, StreamPiecesStallsAndDrops) {
  // Slightly more than three times 65536 bytes, so at least four pieces are needed.
  std::string big(200000, 'q');
  ScriptedServer server([&](const Request& r, Conn& conn, int) {
    if (r.target.ends_with("/stall")) {
      // Promises ten bytes and sends three, then holds the connection open, so the client sees
      // silence and not a closed connection.
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      conn.stall_until_client_closes();
      return;
    }
    conn.respond(200, big);
  });
  auto conn = scripted_connector(server);
  // The short idle timeout is confined to this connector; the other one keeps the long default, so
  // a slow machine cannot make its reads fail.
  auto impatient = scripted_connector(server, 100ms);
  auto s = conn->get_stream("k").value();
  std::vector<size_t> sizes;
  while (auto item = s.stream->next()) sizes.push_back(item->value().size());
  size_t total = 0;
  for (size_t n : sizes) {
    EXPECT_LE(n, 65536u);
    total += n;
  }
  EXPECT_EQ(total, big.size());

  StatsWatch watch(*impatient->stats());
  auto stalled = impatient->get_stream("stall").value();
  // Bytes that arrived before the stall are handed out first; the error comes with the next call.
  EXPECT_EQ(str(stalled.stream->next()->value()), "abc");
  auto err = stalled.stream->next();
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(err->error(), ConnectorError::transient("GET body: no body data for 100ms after reading 3 of 10 bytes"));
  // An error ends the stream: the following call reports the end and does not repeat the error.
  EXPECT_FALSE(stalled.stream->next());
  EXPECT_EQ(watch.delta("body_errors"), 1u);

  StatsWatch drop_watch(*conn->stats());
  {
    // Leaving this scope destroys the stream after one piece, with most of the body unread. That
    // counts as cancelled and not as a body error, while the attempt is still completed with a 2xx
    // because its status had arrived.
    auto dropped = conn->get_stream("k").value();
    ASSERT_TRUE(dropped.stream->next());
  }
  EXPECT_EQ(drop_watch.deltas(), (Deltas{{"attempts_started", 1},
                                         {"attempts_completed", 1},
                                         {"cancelled", 1},
                                         {"requests_get", 1},
                                         {"status_2xx", 1}}));
}

// ---- listings ---------------------------------------------------------------------

TEST(HttpList, ParsesPages) {
  struct Case {
    std::string xml;
    std::string want;  // "key|size|etag;..." then "#token#truncated", or the error
  };
  // A Contents entry under `depth` - 2 wrapping elements: its Key at `depth`.
  auto nested = [](size_t depth) {
    std::string out;
    // Counting starts at 2 because Contents and Key add two levels. nested(32) opens 30 wrappers,
    // which puts Key exactly on the limit; nested(33) is one too deep.
    for (size_t i = 2; i < depth; ++i) out += "<a>";
    out += "<Contents><Key>k</Key><Size>1</Size></Contents>";
    for (size_t i = 2; i < depth; ++i) out += "</a>";
    return out;
  };
  // Elements opened in text, 128 Ki deep, closed in the end.
  std::string deep;
  // The reader has to give up at level 33. One that recursed through the whole input could exhaust
  // its stack.
  for (int i = 0; i < 131072; ++i) deep += "<a>x";
  for (int i = 0; i < 131072; ++i) deep += "</a>";
  // A dash marks an absent value, so a missing size or token is not confused with zero or an empty
  // text.
  auto render = [](const Result<HttpConnector::ParsedListPage, http::XmlError>& p) {
    if (!p) return p.error().display();
    std::string out;
    for (const auto& e : p->entries) {
      out += e.path + "|" + (e.size ? std::to_string(*e.size) : "-") + "|" + (e.etag ? e.etag->text : "-") + ";";
    }
    return out + "#" + p->continuation_token.value_or("-") + "#" + (p->truncated ? "T" : "F");
  };
  // Entries with an empty Key are dropped, and an unreadable Size or empty ETag is left out
  // without failing the page. Bad entities, bad UTF-8, mismatched tags and excess depth do fail
  // it, even after a good entry was read. The expected `A` stands in its own literal because it is
  // a hex digit and would otherwise be taken into the escape before it.
  const Case cases[] = {
      {"<ListBucketResult><IsTruncated>True</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
       "<Contents><Key>a&amp;b</Key><Size>12</Size><ETag>W/\"abc\"</ETag></Contents>"
       "<Contents><Key></Key><Size>1</Size></Contents>"
       "<Contents><Key>c</Key><Size>x</Size><ETag>\"\"</ETag></Contents>"
       "<Contents><Key> d </Key><ETag/></Contents></ListBucketResult>",
       "a&b|12|abc;c|-|;d|-|-;#t1#T"},
      {"<ListBucketResult><IsTruncated>1</IsTruncated></ListBucketResult>", "#-#T"},
      {"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", "#-#F"},
      {"<Other><Thing>x</Thing></Other>", "#-#F"},
      {"<L><Contents><Key>a&bogus;</Key></Contents></L>", "non-UTF-8 in XML text: unknown entity `&bogus;`"},
      {"<L><Contents><Key>&#233;&#x41;</Key></Contents></L>",
       "\xC3\xA9"
       "A|-|-;#-#F"},
      {"<L><Contents><Key>\xff</Key></Contents></L>",
       "non-UTF-8 in XML text: cannot decode input using UTF-8: invalid byte at offset 0"},
      {"<L><Contents><Key>a</Key></L>", "XML parse: Start-end tags mismatch"},
      {nested(32), "k|1|-;#-#F"},
      {nested(33), "XML parse: elements nested more than 32 deep"},
      {"<L><Contents><Key>k</Key></Contents>" + nested(33) + "</L>", "XML parse: elements nested more than 32 deep"},
      {deep, "XML parse: elements nested more than 32 deep"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(HttpConnector::parse_list_page(c.xml)), c.want) << c.xml;
  }
}

TEST(HttpList, MotoListingsUnderAKeyPrefix) {
  // moto refuses signatures of listings whose prefix holds "/": list unsigned.
  auto conn = moto_connector(false, "pre/fix/", true);
  if (!conn) GTEST_SKIP() << "moto did not start";
  // Space, percent and plus are characters that a wrong URL encoding would change. `e/x` lies
  // outside the listed prefix and must not appear.
  for (std::string k : {"d/a", "d/b c", "d/c%", "d/e+f", "e/x"}) {
    auto r = conn->put(k, bytes_of(k), {});
    ASSERT_TRUE(r) << r.error().display();
  }
  auto listed = conn->list("d/");
  ASSERT_TRUE(listed) << listed.error().display();
  auto all = *listed;
  std::vector<std::string> keys;
  for (const auto& e : all) keys.push_back(e.path);
  // Paths come back relative to the connector, without `pre/fix/`, so they can be passed to its
  // other calls as they are.
  EXPECT_EQ(keys, (std::vector<std::string>{"d/a", "d/b c", "d/c%", "d/e+f"}));
  EXPECT_EQ(all[0].size, 3u);
  EXPECT_TRUE(all[0].etag);
  // The cursor is exclusive: resuming at `d/b c` leaves out that key and the one before it, and
  // two entries remain.
  auto paged = conn->list_after("d/", ListCursor::create("d/", "d/b c").value());
  ASSERT_TRUE(paged) << paged.error().display();
  auto page = *paged;
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].path, "d/c%");
  EXPECT_TRUE(page.paged);
  // A cursor belongs to the prefix it was created for. Using it on another would resume from an
  // unrelated position, so it is refused.
  EXPECT_EQ(conn->list_after("e/", ListCursor::create("d/", "d/a").value()).error(),
            ConnectorError::backend("list cursor for prefix `d/` used to list `e/`"));
}

TEST(HttpList, ScriptedListingFailures) {
  // The token is also part of the key, so the result shows which pages were read. An empty token
  // leaves its element out altogether.
  auto page = [](std::string token, bool truncated) {
    return "<ListBucketResult><Contents><Key>k" + token + "</Key></Contents><IsTruncated>" +
           (truncated ? "true" : "false") + "</IsTruncated>" +
           (token.empty() ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>") +
           "</ListBucketResult>";
  };
  struct Case {
    std::string name;
    std::function<std::string(int)> answer;
    std::string want;
  };
  // The argument is the server's running request number, so the first case can answer its second
  // request differently. In the last case every page is truncated with the same token; without the
  // check for repeats the listing would never end.
  const std::vector<Case> cases = {
      {"two pages", [&](int i) { return i == 0 ? page("t1", true) : page("", false); }, "kt1,k,"},
      {"truncated without token", [&](int) { return page("", true); },
       "backend error: LIST: IsTruncated=true but no NextContinuationToken"},
      {"repeated token", [&](int) { return page("same", true); },
       "backend error: LIST: the service repeated a NextContinuationToken"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const Request&, Conn& conn, int i) { conn.respond(200, c.answer(i)); });
    auto conn = scripted_connector(server);
    auto r = conn->list("");
    std::string got;
    if (r) {
      for (const auto& e : *r) got += e.path + ",";
    } else {
      got = r.error().display();
    }
    EXPECT_EQ(got, c.want) << c.name;
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    // The first request has no continuation token; the second must send back the one it was given.
    EXPECT_EQ(reqs[0].target, "/bucket/?list-type=2&prefix=") << c.name;
    if (c.name == "two pages") {
      EXPECT_EQ(reqs[1].target, "/bucket/?continuation-token=t1&list-type=2&prefix=");
    }
  }
  ScriptedServer busy([](const Request&, Conn& conn, int) { conn.respond(503, "slow"); });
  auto conn = scripted_connector(busy);
  StatsWatch watch(*conn->stats());
  EXPECT_EQ(conn->list("").error(), ConnectorError::transient("HTTP 503 Service Unavailable: slow"));
  // One attempt means the connector does not retry a 503 by itself; the Transient kind leaves that
  // choice to the caller.
  EXPECT_EQ(watch.delta("attempts_started"), 1u);
  // `scripted_connector` does not turn on start_after_listing, so a matching cursor is refused as
  // well.
  EXPECT_EQ(conn->list_after("", ListCursor::create("", "a").value()).error(),
            ConnectorError::not_supported("resuming a listing: start-after listing is not enabled"));
}

}  // namespace http_connector_test
}  // namespace kelvora
