// The transport under sendJSONRequest: one HTTP POST with libcurl, with
// proxies, redirects, TLS and limits as a careful client handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pictitle::http {

// A request body of known length that can be produced more than once, so
// that a 307 or 308 redirect can send it again. Implementations generate it
// on demand instead of holding it whole.
class Body {
 public:
  virtual ~Body() = default;

  // The body's total length in bytes, sent in advance as Content-Length.
  [[nodiscard]] virtual std::uint64_t size() const = 0;

  // Copies the body's bytes from `offset` on into `out`, as many as fit and
  // exist, and returns how many were copied (0 at or past the end), or the
  // error that kept the body from being produced (a complete message, such
  // as a failed read of the file it comes from).
  [[nodiscard]] virtual std::expected<std::size_t, Error> readAt(
      std::uint64_t offset, std::span<char> out) const = 0;
};

// A body held in memory; for small bodies and tests.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::uint64_t size() const override { return text_.size(); }
  [[nodiscard]] std::expected<std::size_t, Error> readAt(
      std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string text_;
};

struct Header {
  std::string name;
  std::string value;
};

// The final reply.
struct Response {
  long status = 0;
  std::string body;  // decoded when the reply was gzip-encoded
};

// Posts `body` to `url` with `headers` and reads the whole final reply.
// Besides `headers` the request carries exactly Host, User-Agent
// ("libcurl/VERSION"), Content-Length (the body is never chunked) and
// "Accept-Encoding: gzip"; header values are sent with blanks and tabs
// trimmed at both ends. Credentials in `url` are never sent.
//
// https offers HTTP/2 and HTTP/1.1 by ALPN (TLS 1.2 or 1.3, peer and host
// name verified against the system's trust store, or SSL_CERT_FILE /
// SSL_CERT_DIR when set); http uses HTTP/1.1. Every request goes out on a
// fresh connection, so over HTTP/1.1 none is ever sent twice (libcurl may
// send again an HTTP/2 request that the server refused unprocessed).
//
// Proxies come from HTTPS_PROXY / https_proxy (for https), HTTP_PROXY /
// http_proxy (for http) and NO_PROXY / no_proxy, read once per call;
// loopback hosts are always reached directly.
//
// Redirects are followed here: 301, 302 and 303 with a GET without body or
// Content-Type, 307 and 308 with the same POST and body; a redirect without
// Location is the reply; at most 10 requests in all. A header called
// Authorization goes only to the endpoint's host and its subdomains, and
// once dropped (leaving them, or going from https to http) it is never sent
// again. Up to five interim 1xx replies are skipped. A reply whose
// Content-Encoding is gzip is decoded; other encodings are returned as
// received. A non-200 status is not an error here.
//
// Limits: 30 s to resolve and connect, 10 s for the TLS handshake, and 600 s
// without a byte moving in either direction once connected.
//
// Errors are complete messages:
//  - "error creating HTTP request: parse \"URL\": REASON" when `url` is not
//    a URL, before anything else;
//  - "error sending HTTP request: Post \"URL\": CAUSE" for every failure up
//    to the final reply's head, URL being the request that failed (after a
//    redirect, its target) with any password shown as "***": among them an
//    unsupported scheme, a header value with a byte below 0x20 other than
//    tab or 0x7F (before anything is sent), "stopped after 10 redirects",
//    "tls: failed to verify certificate: REASON";
//  - "error reading response body: CAUSE" when the head arrived but the body
//    could not be read whole ("unexpected EOF" when it was cut off);
//  - the error of body.readAt, unchanged, when the body could not be
//    produced (the transfer is aborted at once).
// Never logs or shows header values.
[[nodiscard]] std::expected<Response, Error> post(
    std::string_view url, const std::vector<Header>& headers, const Body& body);

}  // namespace pictitle::http
