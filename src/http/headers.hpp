// Which request headers may be sent and which go out on each request of the
// exchange: pure functions of the caller's headers and the request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/redirect.hpp"

namespace pictitle::http {

struct Header {
  std::string name;
  std::string value;
};

// Why `headers` cannot be sent, or nullopt when they can: "invalid header
// field name \"NAME\"" for a name that is not a token, "invalid header
// field value for \"NAME\"" for a value holding a byte below 0x20 other
// than tab, or 0x7F. Never shows a value, which may be the API key.
[[nodiscard]] std::optional<std::string> invalidHeader(
    const std::vector<Header>& headers);

// The header lines of one request, in libcurl's form ("Name: value",
// "Name;" for an empty value, "Name:" to suppress one libcurl would add).
struct HeaderLines {
  std::vector<std::string> lines;
  // "Accept-Encoding: gzip" is ours, so a gzip reply is decoded here.
  bool decodeGzip = false;
};

// Whether a POST asks the server before its body goes out.
enum class Expect {
  // libcurl's rule: "Expect: 100-continue" over HTTP/1.1 for a body over
  // 1 MiB, so that a server that refuses the request at its head answers
  // before the body goes out (libcurl reads a reply only between sends,
  // and one that comes with the connection's close is lost to a failed
  // send)
  kOverAMiB,
  kContinue,  // "Expect: 100-continue" whatever the size: for the resend
              // after an HTTP/2 server answered early, so that it can
              // answer again before the body is sent a second time
};

// The caller's `headers` as `request` sends them: values trimmed of blanks
// and tabs at both ends; Authorization only while the request carries it;
// Content-Type only with a POST; libcurl's own Accept suppressed, its
// Content-Type too on a POST without one; "Expect: 100-continue" as
// `expect` says (a POST only); and "Accept-Encoding: gzip" unless the
// caller set an Accept-Encoding.
[[nodiscard]] HeaderLines requestHeaderLines(const std::vector<Header>& headers,
                                             const Request& request,
                                             Expect expect = Expect::kOverAMiB);

}  // namespace pictitle::http
