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
  // exist, and returns how many were copied (0 at or past the end).
  virtual std::size_t readAt(std::uint64_t offset,
                             std::span<char> out) const = 0;
};

// A body held in memory; for small bodies and tests.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::uint64_t size() const override { return text_.size(); }
  std::size_t readAt(std::uint64_t offset,
                     std::span<char> out) const override;

 private:
  std::string text_;
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::string body;  // decoded when the reply was gzip-encoded
};

// Posts `body` to `url` with `headers` (besides Host, User-Agent,
// Content-Length and "Accept-Encoding: gzip", which the transport adds) and
// reads the whole reply. Follows redirects itself; proxies come from the
// environment. A non-200 status is not an error here.
//
// Errors are complete messages:
//  - "error creating HTTP request: parse \"URL\": REASON" when `url` is not
//    a URL, before anything else;
//  - "error sending HTTP request: Post \"URL\": CAUSE" for every failure of
//    the exchange, the URL's password shown as "***"; a header value with a
//    control byte fails so before anything is sent;
//  - "error reading response body: CAUSE" when the reply's head arrived but
//    its body could not be read whole.
// Never logs or shows header values.
[[nodiscard]] std::expected<Response, Error> post(
    std::string_view url, const std::vector<Header>& headers,
    const Body& body);

}  // namespace pictitle::http
