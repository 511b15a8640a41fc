// Writes: requests with a body (upload watchdog, 307/308 redirects), the
// single conditional PUT and the multipart upload.
#include <pugixml.hpp>

#include <algorithm>

#include "connector_http/http_connector.h"
#include "connector_http/xml.h"

namespace kelvora {

using http::Clock;
using http::Exchange;
using http::HeaderList;
using http::Url;

namespace {

// Stricter than header_safe, since bytes from 0x80 up fail too; ETags read from answers are tested
// with it. An empty value passes.
bool visible(std::string_view v) {
  return std::ranges::all_of(v, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// A header value the transport accepts: no control byte but tab.
bool header_safe(std::string_view v) {
  // Bytes from 0x80 to 0xFF pass, so an ETag given in a precondition may hold them. Line breaks
  // and DEL do not.
  return std::ranges::none_of(v, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Overflow gives the largest duration, so a huge idle timeout means a very long wait and not a
// wrapped, negative one that would expire at once. Meant for non-negative input, as overflow in
// either direction gives max.
std::chrono::nanoseconds sat_mul(std::chrono::nanoseconds d, int64_t k) {
  int64_t out = 0;
  if (__builtin_mul_overflow(d.count(), k, &out)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(out);
}

std::chrono::nanoseconds sat_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(out);
}

// Takes the URL by value, so the caller's copy stays as it was. The whole query is made canonical
// again after the pair is added, which lets calls be nested, as for partNumber and uploadId.
Url with_query_pair(Url url, std::string_view name, std::string_view value) {
  std::string q = url.query.value_or("");
  http::append_query(q, name, value);
  url.query = http::canonical_query(q);
  return url;
}

// Needed for part ETags, which usually arrive in double quotes: "a1" with its quotes becomes
// &quot;a1&quot;. One pass over the input means the ampersand of a replacement is not escaped
// again.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr uint64_t kMultipartAnswerCap = 1ull << 20;

// The UploadId of a CreateMultipartUpload answer.
Result<std::string, ConnectorError> parse_upload_id(const std::string& answer) {
  pugi::xml_document doc;
  // With parse_escapes off, pugixml leaves entity references in the text as written. resolve_text
  // expands them afterwards, and its failure becomes a backend error.
  auto parsed =
      doc.load_buffer(answer.data(), answer.size(), pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(
        ConnectorError::backend("invalid CreateMultipartUpload response: " + std::string(parsed.description())));
  }
  // Searches at any depth and compares the full element name, so a default namespace does not
  // matter but a prefixed name would not match.
  pugi::xml_node id_node = doc.find_node([](pugi::xml_node n) {
    return n.type() == pugi::node_element && std::string_view(n.name()) == "UploadId";
  });
  std::string id;
  // When no element was found the node is null, the loop does not run and the empty id is refused
  // below. Text split over several nodes is joined; CDATA sections are skipped.
  for (pugi::xml_node t = id_node.first_child(); t; t = t.next_sibling()) {
    if (t.type() != pugi::node_pcdata) continue;
    auto resolved = http::xml::resolve_text(t.value());
    if (!resolved) {
      return std::unexpected(
          ConnectorError::backend("invalid CreateMultipartUpload response: " + resolved.error().display()));
    }
    id += http::xml::trim(*resolved);
  }
  if (id.empty()) {
    return std::unexpected(ConnectorError::backend(
        "invalid CreateMultipartUpload response: CreateMultipartUpload response has no UploadId"));
  }
  return id;
}

// The outcome a CompleteMultipartUpload answer reports; an ETag header, when
// the answer had one, wins over the body's.
Result<PutOutcome, ConnectorError> parse_complete_result(const std::string& result_xml,
                                                         std::optional<ETag> header_tag) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(result_xml.data(), result_xml.size(), pugi::parse_default & ~pugi::parse_escapes,
                                pugi::encoding_utf8);
  // Each refusal made here is a backend error, so put_multipart does not restart the upload
  // because of it.
  auto invalid = [](std::string t) {
    return std::unexpected(ConnectorError::backend("CompleteMultipartUpload returned an invalid result: " + t));
  };
  if (!parsed) return invalid(parsed.description());
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  if (!root) return invalid("empty CompleteMultipartUpload response");
  auto child_text = [](pugi::xml_node parent, const char* name) {
    std::string out;
    for (pugi::xml_node t = parent.child(name).first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata) out += http::xml::trim(t.value());
    }
    return out;
  };
  std::string_view root_name = root.name();
  // S3 can send a 2xx status and still report a failure in the body. This test stands before the
  // use of header_tag, so an ETag header cannot hide such an error.
  if (root_name == "Error") return invalid(child_text(root, "Code") + ": " + child_text(root, "Message"));
  // moto names the root CompleteMultipartUploadResponse.
  if (root_name != "CompleteMultipartUploadResult" && root_name != "CompleteMultipartUploadResponse") {
    return invalid("unexpected CompleteMultipartUpload root element " + std::string(root_name));
  }
  if (header_tag) return PutOutcome::written(std::move(header_tag));
  std::string body_tag = child_text(root, "ETag");
  // The root has already shown that the upload completed, so an ETag that is missing, empty or
  // cannot be resolved does not fail the write. The outcome just carries no tag.
  auto resolved = http::xml::resolve_text(body_tag);
  if (resolved && !resolved->empty()) return PutOutcome::written(etag::normalize(*resolved));
  return PutOutcome::written(std::nullopt);
}

}  // namespace

// Each pass of the loop is one attempt with its own exchange, progress record and guard. On
// success the caller gets an exchange whose headers have arrived and whose body is unread, with
// the guard still open: the caller reads the body or records the outcome. `ref_write` does not
// change the request, only how a failure is reported when the write may already have happened.
Result<HttpConnector::BodyResponse, HttpConnector::BodyFailure> HttpConnector::send_with_body(
    std::string_view method, Url url, const Bytes& body, const HeaderList& headers, bool ref_write) const {
  bool strip = false;
  int hops = 0;
  // Kept only for the refusal message. The origin test below compares each target with the hop
  // before it.
  const Url origin = url;
  while (true) {
    auto ex = assemble(method, url, headers, body, false, strip);
    // Returns before a guard exists, so a request that could not be built is not counted as an
    // attempt.
    if (!ex) return std::unexpected(BodyFailure{ex.error(), false});
    auto progress = std::make_shared<http::UploadProgress>();
    (*ex)->set_body(body, progress, stats_);
    auto guard = std::make_unique<AttemptGuard>(stats_, method, false);

    std::optional<ConnectorError> watchdog_error;
    Exchange::Wait w;
    // A caller's own client gets no watchdog here: the wait has no deadline and no progress check.
    if (caller_supplied_client_) {
      w = (*ex)->wait_headers(std::nullopt);
    } else {
      const auto I = idle_timeout_;
      // The check runs ten times per idle timeout, within bounds: 2 s gives a tick of 200 ms, 30 s
      // is cut from 3 s to 1 s, and 20 ms is raised from 2 ms to 5 ms.
      auto tick = std::clamp<std::chrono::nanoseconds>(I / 10, std::chrono::milliseconds(5), std::chrono::seconds(1));
      // The time allowed for headers once the body is out, ten idle timeouts: 30 s gives 300 s.
      const auto D = sat_mul(I, 10);
      auto last_progress = Clock::now();
      uint64_t seen = 0;
      bool nothing_sent_yet = true;
      std::optional<Clock::time_point> body_done_at;
      // Called once per tick while waiting; false ends the wait, and watchdog_error is set first
      // to say why. It has two phases: bytes must keep moving until the body is done, then the
      // headers must come within D.
      auto check = [&]() -> bool {
        auto now = Clock::now();
        if (body_done_at) {
          if (now - *body_done_at >= D) {
            std::string text = "PUT: request body sent, but no response headers within " + http::short_duration(D);
            // The server may hold the full body and have acted on it. For a ref_write the error is
            // therefore backend, which put does not repeat; otherwise it is transient.
            watchdog_error = ref_write ? ConnectorError::backend(text + std::string(http::kIndeterminateSuffix))
                                       : ConnectorError::transient(text);
            return false;
          }
          return true;
        }
        uint64_t handed = progress->bytes_handed.load(std::memory_order_relaxed);
        // Any change in the count restarts the idle clock, however few bytes moved.
        if (handed != seen) {
          seen = handed;
          last_progress = now;
          nothing_sent_yet = false;
        }
        if (progress->done.load()) {
          // D runs from the check that first sees the body done, so the real wait can be about one
          // tick longer.
          body_done_at = now;
          return true;
        }
        // Until the first byte moves, connecting may still be under way, so its timeout is added:
        // idle 30 s and connect 10 s allow 40 s, and after the first byte 30 s.
        auto limit = nothing_sent_yet ? sat_add(I, connect_timeout_) : I;
        if (now - last_progress >= limit) {
          // Transient even for a ref_write, because the body had not been fully handed over at
          // this check.
          watchdog_error =
              ConnectorError::transient("PUT: no upload progress within " + http::short_duration(limit) + " (" +
                                        std::to_string(handed) + " bytes handed to the HTTP stack)");
          return false;
        }
        return true;
      };
      w = (*ex)->wait_headers(std::nullopt, check, tick);
    }
    // Read again after the wait, so a body that finished since the last tick is seen as sent.
    bool sent = progress->done.load();
    if (w != Exchange::Wait::Ready) {
      if (guard->record_outcome()) bump(stats_->transport_errors);
      // When the watchdog ended the wait, its own message says more than the exchange's failure,
      // so it comes first.
      if (watchdog_error) return std::unexpected(BodyFailure{std::move(*watchdog_error), sent});
      return std::unexpected(BodyFailure{http::put_transport_error((*ex)->failure(), total(), sent, ref_write), sent});
    }
    long status = (*ex)->status();
    guard->count_status(status);
    // Only 307 and 308 are followed, as they require the same method and body to be sent again.
    // Any other status, 301 and 302 included, goes back to the caller.
    if (status != 307 && status != 308) return BodyResponse{std::move(*ex), std::move(guard), sent};
    auto location = (*ex)->header("location");
    // Ten redirects are followed at most. The answer after the tenth, or one with a missing or
    // unusable Location, is returned as it is, and the caller handles its 307 or 308 like any
    // other status.
    if (!location || hops >= 10) return BodyResponse{std::move(*ex), std::move(guard), sent};
    auto next = http::resolve_reference(url, *location);
    if (!next) return BodyResponse{std::move(*ex), std::move(guard), sent};
    // Signing works on the canonical path and query, so the URL to be sent is brought to that form
    // too; otherwise the server could compute another signature.
    next->path = http::canonical_path(next->path);
    if (next->query) next->query = http::canonical_query(*next->query);
    next->fragment.reset();
    // Origin is scheme, host and port. A signed request never follows
    // another origin: the signature and token would go with it.
    bool cross = !next->same_origin(url) || next->has_userinfo;
    if (cross && caller_supplied_client_) {
      guard->record_outcome();
      return std::unexpected(BodyFailure{
          ConnectorError::backend(
              "PUT: refusing to follow a cross-host redirect to " + http::display_url(next->to_string()) +
              " on a caller-supplied client. Its default headers cannot be inspected, so any credential among them "
              "would be replayed to the new host. Address the target directly, or let the connector build the "
              "client so the redirect can be followed with credential headers stripped."),
          sent});
    }
    if (cross && credentials_) {
      guard->record_outcome();
      return std::unexpected(BodyFailure{
          ConnectorError::backend("PUT: refusing to follow a redirect to " + http::display_url(next->to_string()) +
                                  ", another origin than " + http::display_url(origin.to_string()) +
                                  ": the signed request would hand its credentials to it. Address the target "
                                  "directly."),
          sent});
    }
    // This closes the redirect answer's guard before the next pass opens a new one; without it the
    // guard's destructor would count the attempt as cancelled.
    guard->record_outcome();
    bump(stats_->put_redirect_hops);
    ++hops;
    // Never reset, so headers stay stripped on later hops, even on one that leads back to the
    // first origin.
    if (cross) strip = true;
    url = std::move(*next);
  }
}

// Sends one conditional PUT, at most twice, or hands a large body to put_multipart. A lost
// precondition is a normal outcome (AlreadyExists or CasFailed); the error side is for writes that
// failed or whose result is unknown.
Result<PutOutcome, ConnectorError> HttpConnector::put(std::string_view path, Bytes body,
                                                      const PutPrecondition& precondition) {
  Url url = KV_TRY(resolve_object_url(path));
  // Refs are classified on the key the URL names, after dot segments.
  const bool ref = is_ref_key(key_of(url));
  // A body of exactly multipart_part_size_ bytes already goes to multipart. A ref stays a single
  // PUT whatever its size, so put_multipart need not deal with refs.
  if (!ref && body.size() >= multipart_part_size_) return put_multipart(url, path, body, precondition);
  // A write that may have happened is never repeated under a precondition
  // on the old version: the repeat would answer CasFailed.
  const bool indeterminate = ref || precondition.if_match.has_value();
  for (int attempt = 0;; ++attempt) {
    HeaderList headers;
    // The star matches any existing object, so the write succeeds only when the key is free.
    if (precondition.if_none_match) headers.emplace_back("if-none-match", "*");
    if (precondition.if_match) {
      std::string v = "\"" + precondition.if_match->text + "\"";
      // Tested before anything is sent, so a tag that cannot form a header costs no request.
      if (!header_safe(v))
        return std::unexpected(
            ConnectorError::backend("invalid ETag for header: " + std::string("failed to parse header value")));
      headers.emplace_back("if-match", std::move(v));
    }
    auto sent = send_with_body("PUT", url, body, headers, indeterminate);
    if (!sent) {
      // The error kind alone decides here. send_with_body was given `indeterminate`, and its
      // watchdog reports a sent body without an answer as backend in that case, so it is not
      // repeated.
      if (attempt == 0 && sent.error().error.kind() == ConnectorError::Kind::Transient) {
        bump(stats_->retries_internal);
        continue;
      }
      return std::unexpected(std::move(sent.error().error));
    }
    Exchange& ex = *sent->exchange;
    AttemptGuard& guard = *sent->guard;
    long status = ex.status();
    if (status >= 200 && status <= 299) {
      guard.record_outcome();
      std::optional<ETag> tag;
      // The write has succeeded at this point, so a missing or unprintable ETag only means that
      // the outcome has no tag.
      if (auto h = ex.raw_header("etag"); h && visible(*h)) tag = etag::normalize(*h);
      return PutOutcome::written(std::move(tag));
    }
    if (status == 412) {
      guard.record_outcome();
      // Tested first, so when both conditions are set a 412 is reported as AlreadyExists.
      if (precondition.if_none_match) return PutOutcome::already_exists();
      if (precondition.if_match) return PutOutcome::cas_failed();
      return std::unexpected(ConnectorError::backend(std::string(http::kNoPrecondition412Text)));
    }
    std::string text = read_error_text(ex, guard);
    ByteView text_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // With if-match alone, two more answers mean that the expected version is gone: a conditional
    // conflict sent as 409, and a 404 whose code is NoSuchKey. Both need the error body, which is
    // why it is read first.
    if (precondition.if_match && !precondition.if_none_match) {
      if (status == 409 && http::is_conditional_request_conflict(text_bytes)) return PutOutcome::cas_failed();
      if (status == 404 && http::s3_error_code(text_bytes) == "NoSuchKey") return PutOutcome::cas_failed();
    }
    // Must come before status_error, whose transient kind for a 5xx would suggest that the write
    // can simply be repeated.
    if (indeterminate && status >= 500 && status <= 599) {
      return std::unexpected(ConnectorError::backend("PUT: HTTP " + http::status_text(status) + ": " +
                                                     http::error_excerpt(text, 512) +
                                                     std::string(http::kIndeterminateSuffix)));
    }
    ConnectorError error = http::status_error(status, text);
    // A 429 or 5xx (SlowDown, InternalError) at a content path is written
    // again once: repeating the same create-only or unconditional body is
    // harmless, and a write that did land answers AlreadyExists.
    if (attempt == 0 && !indeterminate && error.kind() == ConnectorError::Kind::Transient) {
      bump(stats_->retries_internal);
      continue;
    }
    // Reached by a second failure, by one that is not transient, and by cases such as a 429 on a
    // ref, which is returned without a repeat.
    return std::unexpected(std::move(error));
  }
}

// Creates an upload, sends the parts in order and completes it, all inside `run`. The loop around
// it aborts an upload that did not end in a written object and starts over once, from the create
// step, after a transient error.
Result<PutOutcome, ConnectorError> HttpConnector::put_multipart(const Url& url, std::string_view, const Bytes& body,
                                                                const PutPrecondition& precondition) {
  const uint64_t len = body.size();
  // S3 takes at most 10,000 parts, so large bodies need larger ones. With 8 MiB configured,
  // 200,000,000,000 bytes give parts of 20,000,000 bytes, exactly 10,000 of them.
  uint64_t part_size = std::max<uint64_t>(multipart_part_size_, (len + 9999) / 10000);
  if (part_size > 5368709120ull) {
    return std::unexpected(ConnectorError::backend("multipart PUT of " + std::to_string(len) +
                                                   " bytes exceeds S3's 10,000-part / 5-GiB-part limit"));
  }
  // S3 refuses parts under 5 MiB, except the last. Raising the size can only lower the number of
  // parts, so the limit above still holds.
  part_size = std::max<uint64_t>(part_size, 5242880);
  // Refs do not come here, so if-match is the only condition that makes a repeat ambiguous.
  const bool indeterminate = precondition.if_match.has_value();

  // The result is dropped on purpose: a failed cleanup must not replace the outcome of the upload
  // itself.
  auto abort = [&](const std::string& upload_id) {
    (void)send_with_body("DELETE", with_query_pair(url, "uploadId", upload_id), Bytes(), {}, false);
  };
  // Reads an accepted answer's body, at most 1 MiB.
  auto read_answer = [&](BodyResponse& r, std::string_view label) -> Result<std::string, ConnectorError> {
    std::string out;
    std::string chunk;
    while (true) {
      // The deadline is worked out anew for each chunk, so it limits the silence between chunks
      // and not the time for the whole body. Without an idle timeout there is no deadline.
      auto c = r.exchange->next_chunk(
          idle() ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(*idle())) : std::nullopt,
          chunk);
      if (c == Exchange::Chunk::Data) {
        // Counted before the cap is tested, so the chunk that goes over it still shows in the
        // statistics.
        bump(stats_->response_body_bytes, chunk.size());
        // Tested before the append, so `out` never grows past the cap; an answer of exactly 1 MiB
        // is accepted.
        if (out.size() + chunk.size() > kMultipartAnswerCap) {
          r.guard->record_outcome();
          return std::unexpected(ConnectorError::backend(std::string(label) + ": response body exceeds 1 MiB"));
        }
        out += chunk;
        continue;
      }
      if (c == Exchange::Chunk::End) {
        r.guard->record_outcome();
        return out;
      }
      if (r.guard->record_outcome()) bump(stats_->body_errors);
      http::BodyReadFailure f;
      f.received = out.size();
      if (c == Exchange::Chunk::Expired) {
        f.kind = http::BodyReadFailure::Kind::Stalled;
        f.wait = *idle();
      } else {
        f.kind = r.exchange->failure().timed_out ? http::BodyReadFailure::Kind::TimedOut
                                                 : http::BodyReadFailure::Kind::Failed;
        f.chain = r.exchange->failure().chain;
      }
      return std::unexpected(http::body_read_error(f, label, total()));
    }
  };

  for (int attempt = 0;; ++attempt) {
    // Lives outside `run` so that the code after it knows, however `run` ended, whether there is
    // an upload to abort.
    std::optional<std::string> upload_id;
    // A lambda, so that its many early returns, those of KV_TRY included, still lead to the abort
    // and retry steps below.
    auto run = [&]() -> Result<PutOutcome, ConnectorError> {
      // CreateMultipartUpload.
      auto created = send_with_body("POST", with_query_pair(url, "uploads", ""), Bytes(), {}, false);
      if (!created) return std::unexpected(std::move(created.error().error));
      long status = created->exchange->status();
      if (status < 200 || status > 299) {
        return std::unexpected(http::status_error(status, read_error_text(*created->exchange, *created->guard)));
      }
      std::string answer = KV_TRY(read_answer(*created, "CreateMultipartUpload response"));
      upload_id = KV_TRY(parse_upload_id(answer));
      // Parts, one after another.
      std::string complete = "<CompleteMultipartUpload>";
      // Rounded up so that a remainder gets its own part: 12 MiB in 5 MiB parts gives 3. Part 3
      // then starts at 10 MiB and ends at min(15, 12) = 12 MiB.
      uint64_t parts = (len + part_size - 1) / part_size;
      for (uint64_t n = 1; n <= parts; ++n) {
        uint64_t start = (n - 1) * part_size;
        uint64_t end = std::min(n * part_size, len);
        Url part_url = with_query_pair(with_query_pair(url, "partNumber", std::to_string(n)), "uploadId", *upload_id);
        // The flag is false even under if-match: parts do not change the object until the upload
        // is completed, so a transient failure here may restart everything.
        auto sent = send_with_body("PUT", part_url, body.slice(start, end), {}, false);
        if (!sent) return std::unexpected(std::move(sent.error().error));
        long s = sent->exchange->status();
        if (s < 200 || s > 299) {
          return std::unexpected(http::status_error(s, read_error_text(*sent->exchange, *sent->guard)));
        }
        sent->guard->record_outcome();
        auto tag = sent->exchange->raw_header("etag");
        // Unlike in put, a missing ETag is fatal, because the completing request must list one for
        // each part. The tag goes back as received, quotes included, and is only escaped for XML.
        if (!tag || !visible(*tag)) {
          return std::unexpected(
              ConnectorError::backend("UploadPart " + std::to_string(n) + " response has no valid ETag"));
        }
        complete +=
            "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + xml_escape(*tag) + "</ETag></Part>";
      }
      complete += "</CompleteMultipartUpload>";
      // CompleteMultipartUpload, carrying the precondition.
      HeaderList headers{{"content-type", "application/xml"}};
      if (precondition.if_none_match) headers.emplace_back("if-none-match", "*");
      if (precondition.if_match) {
        std::string v = "\"" + precondition.if_match->text + "\"";
        if (!header_safe(v))
          return std::unexpected(ConnectorError::backend("invalid ETag: failed to parse header value"));
        headers.emplace_back("if-match", std::move(v));
      }
      auto done = send_with_body("POST", with_query_pair(url, "uploadId", *upload_id), Bytes::copy_from(complete),
                                 headers, indeterminate);
      if (!done) return std::unexpected(std::move(done.error().error));
      long s = done->exchange->status();
      if (s == 409) {
        // Transient, so the loop below aborts this upload and tries once more with a new id.
        return std::unexpected(
            ConnectorError::transient("CompleteMultipartUpload conflict; the multipart upload must be restarted: " +
                                      read_error_text(*done->exchange, *done->guard)));
      }
      if (s == 412) {
        done->guard->record_outcome();
        if (precondition.if_none_match) return PutOutcome::already_exists();
        if (precondition.if_match) return PutOutcome::cas_failed();
        return std::unexpected(ConnectorError::backend(std::string(http::kNoPrecondition412Text)));
      }
      if (s < 200 || s > 299) {
        std::string text = read_error_text(*done->exchange, *done->guard);
        ByteView tb(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // Only NoSuchKey means that the expected object is gone. Another 404, such as
        // NoSuchUpload, concerns the upload itself and stays an error.
        if (s == 404 && precondition.if_match && !precondition.if_none_match &&
            http::s3_error_code(tb) == "NoSuchKey") {
          return PutOutcome::cas_failed();
        }
        if (indeterminate && s >= 500 && s <= 599) {
          return std::unexpected(ConnectorError::backend("CompleteMultipartUpload: HTTP " + http::status_text(s) +
                                                         ": " + text + std::string(http::kIndeterminateSuffix)));
        }
        return std::unexpected(http::status_error(s, text));
      }
      std::optional<ETag> header_tag;
      if (auto h = done->exchange->raw_header("etag"); h && visible(*h)) header_tag = etag::normalize(*h);
      // Read even when the header gave a tag, because the body decides whether the upload really
      // completed.
      std::string result_xml = KV_TRY(read_answer(*done, "CompleteMultipartUpload response"));
      return parse_complete_result(result_xml, std::move(header_tag));
    };
    auto outcome = run();
    if (outcome) {
      // On AlreadyExists or CasFailed the parts are still stored under the upload id, so they are
      // released here; a written outcome has used them up.
      if (!outcome->is_written() && upload_id) abort(*upload_id);
      return outcome;
    }
    if (upload_id) abort(*upload_id);
    if (attempt == 0 && outcome.error().kind() == ConnectorError::Kind::Transient) {
      bump(stats_->retries_internal);
      continue;
    }
    return outcome;
  }
}

}  // namespace kelvora
