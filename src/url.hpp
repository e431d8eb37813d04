// URLs as the transport reads them: checked and split the way a
// conventional URL parser reads them, before libcurl sees them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pictitle::http {

struct ParsedUrl {
  std::string scheme;  // lower-cased; empty when the URL has none
  std::string host;    // the authority's host with its port, unescaped
};

// Checks `raw` and returns its scheme and host. The query is not checked;
// the path, fragment, userinfo and host must hold only valid
// percent-escapes, the host only the bytes a host may hold and a port of
// digits. A URL without "//" after its scheme has no host ("mailto:x").
// Errors are the reason alone, as in "invalid URL escape \"%zz\"",
// "missing protocol scheme", "invalid control character in URL",
// "invalid port \":x\" after host" or "missing ']' in host".
[[nodiscard]] std::expected<ParsedUrl, std::string> parseUrl(
    std::string_view raw);

// Splits "host:port" (or "[v6]:port") into the bare host, without the
// brackets, and the port; the port is empty when there is none.
[[nodiscard]] std::pair<std::string_view, std::string_view> splitPort(
    std::string_view host);

// The port a request to `url` goes to: the one written in its host, else
// 443 for https and 80 otherwise.
[[nodiscard]] std::string portOf(const ParsedUrl& url);

// Whether `host` is `domain` itself or a name under it ("api.example.com"
// under "example.com"); both as bare, lower-cased host names.
[[nodiscard]] bool isDomainOrSubdomain(std::string_view host,
                                       std::string_view domain);

// `url` as it may be shown: a password in its authority replaced by "***";
// everything else, the user name included, unchanged.
[[nodiscard]] std::string redact(std::string_view url);

}  // namespace pictitle::http
