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

// Posts `body` to `url` with `headers` and reads the whole final reply, with
// the proxies, trust store and limits of `settings`. Besides `headers` the
// request carries Host, User-Agent ("libcurl/VERSION"), Content-Length and
// what requestHeaderLines (headers.hpp) adds; credentials in `url` are never
// sent, header values never logged. Redirects follow followRedirect; a gzip
// reply is decoded; a non-200 status is not an error here. At most
// settings.maxResends requests are sent again (exchange_rules.hpp).
// Errors are complete messages, each URL shown by redact():
//  - "error creating HTTP request: parse \"URL\": REASON" for no URL;
//  - "error sending HTTP request: Post \"URL\": CAUSE" up to the final
//    head, URL being the request that failed (describeFailure, failure.hpp);
//  - "error reading response body: CAUSE" once the head arrived;
//  - body.readAt's own error, unchanged, when the body cannot be produced.
[[nodiscard]] std::expected<Response, Error> post(
    std::string_view url, const std::vector<Header>& headers, const Body& body,
    const Settings& settings);

}  // namespace pictitle::http
