// The transport under sendJSONRequest: one HTTP POST with libcurl. This is
// the glue; the policies it carries out live beside it (url, proxy,
// redirect, headers, deadline, failure, reply_limit, gzip, trust, settings).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/settings.hpp"

namespace pictitle::http {

// The final reply.
struct Response {
  long status = 0;
  std::string body;  // decoded when the reply was gzip-encoded
};

// Posts `body` to `url` with `headers` and reads the whole final reply,
// with the proxies, trust store and limits of `settings`. Besides `headers`
// the request carries exactly Host, User-Agent ("libcurl/VERSION"),
// Content-Length (the body is never chunked) and "Accept-Encoding: gzip"
// (and Expect on the resend over HTTP/1.1 below), as requestHeaderLines
// (headers.hpp) lists them; values are sent trimmed of blanks and tabs.
// Credentials in `url` are never sent.
//
// https offers HTTP/2 and HTTP/1.1 by ALPN (TLS 1.2 or 1.3, peer and host
// name verified against the system's trust store, or settings.caFile /
// settings.caDir when set); http uses HTTP/1.1. Every request goes out on a
// fresh connection, so over HTTP/1.1 none is ever sent twice.
// The proxy is chosen per request by ProxyChoice (proxy.hpp); redirects
// follow followRedirect (redirect.hpp). Up to settings.maxInterimReplies
// interim 1xx replies are skipped; an unrequested 101 ends the exchange. A
// reply whose Content-Encoding is gzip is decoded; other encodings are
// returned as received. A non-200 status is not an error here.
//
// A final reply that arrives whole (its announced length received) while
// the body is still being sent is the reply: sending stops there. In one
// exchange at most settings.maxResends requests are sent again, each over
// HTTP/1.1 with "Expect: 100-continue", so that the server can answer
// before the body goes out again: an HTTP/2 stream the server refused
// unprocessed ("server refused the request stream (REFUSED_STREAM)" past
// the bound), and one that failed while the body was still going out,
// before any final head (libcurl loses the answer of a server that
// answered early and reset the stream). The rest of the exchange stays on
// HTTP/1.1. That resend's outcome is the exchange's, unless it could not
// reach the server or was closed without a reply: then the first failure
// is returned. The resend keeps the request's Authorization rule and
// redirect count.
//
// Limits (the fields of Settings, see deadline.hpp): connectLimit to
// resolve the host and connect to the first hop; handshakeLimit for the
// TLS handshake; the upload fails when fewer than uploadMinBytes moved in
// an uploadWindow; a proxy's answer to CONNECT, and the whole reply after
// the request's last byte, must come within replyLimit; the reply body may
// hold at most maxReplyBytes, as received and as decoded.
//
// Errors are complete messages:
//  - "error creating HTTP request: parse \"URL\": REASON" when `url` is not
//    a URL, before anything else;
//  - "error sending HTTP request: Post \"URL\": CAUSE" for every failure up
//    to the final reply's head, URL being the request that failed (after a
//    redirect, its target) shown by redact(): among them an unsupported
//    scheme, a bad proxy setting, a header value with a byte below 0x20
//    other than tab or 0x7F (before anything is sent), "stopped after 10
//    redirects", "tls: failed to verify certificate: REASON", "reply
//    header too large (a line over 100 KiB)", and the other causes of
//    describeFailure (failure.hpp);
//  - "error reading response body: CAUSE" when the head arrived but the body
//    could not be read whole: "unexpected EOF" when it was cut off, "reply
//    body too large (over 16 MiB)" as soon as it passes the cap;
//  - the error of body.readAt, unchanged, when the body could not be
//    produced (the transfer is aborted at once).
// Never logs or shows header values.
[[nodiscard]] std::expected<Response, Error> post(
    std::string_view url, const std::vector<Header>& headers, const Body& body,
    const Settings& settings);

}  // namespace pictitle::http
