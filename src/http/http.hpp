// The transport under sendJSONRequest: one HTTP POST with libcurl. This is
// the glue; the policies it carries out live beside it (url, proxy,
// redirect, gzip, settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/settings.hpp"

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

// Posts `body` to `url` with `headers` and reads the whole final reply,
// with the proxies, trust store and limits of `settings`. Besides `headers`
// the request carries exactly Host, User-Agent ("libcurl/VERSION"),
// Content-Length (the body is never chunked) and "Accept-Encoding: gzip";
// header values are sent with blanks and tabs trimmed at both ends.
// Credentials in `url` are never sent.
//
// https offers HTTP/2 and HTTP/1.1 by ALPN (TLS 1.2 or 1.3, peer and host
// name verified against the system's trust store, or settings.caFile /
// settings.caDir when set); http uses HTTP/1.1. Every request goes out on a
// fresh connection, so over HTTP/1.1 none is ever sent twice (libcurl may
// send again an HTTP/2 request that the server refused unprocessed).
// The proxy is chosen per request by ProxyChoice (proxy.hpp); redirects
// follow followRedirect (redirect.hpp). Up to five interim 1xx replies are
// skipped; an unrequested 101 ends the exchange. A reply whose
// Content-Encoding is gzip is decoded; other encodings are returned as
// received. A non-200 status is not an error here.
//
// Limits (the fields of Settings): ConnectLimit to resolve the host and
// connect to the first hop; HandshakeLimit for the TLS handshake; the
// upload fails when fewer than UploadMinBytes moved in an UploadWindow; a
// proxy's answer to CONNECT, and the whole reply after the request's last
// byte, must come within ReplyLimit; the reply body may hold at most
// MaxReplyBytes, as received and as decoded.
//
// Errors are complete messages:
//  - "error creating HTTP request: parse \"URL\": REASON" when `url` is not
//    a URL, before anything else;
//  - "error sending HTTP request: Post \"URL\": CAUSE" for every failure up
//    to the final reply's head, URL being the request that failed (after a
//    redirect, its target) shown by redact(): among them an unsupported
//    scheme, a bad proxy setting, a header value with a byte below 0x20
//    other than tab or 0x7F (before anything is sent), "stopped after 10
//    redirects", "tls: failed to verify certificate: REASON", and each
//    limit's own cause;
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
