// URLs as the transport acts on them. libcurl's URL API is the one parser of
// scheme, host, port and credentials; the checks in front of it exist only
// to word the reasons of "parse \"URL\": REASON" messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pictitle::http {

struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  // The host as libcurl normalises it (IPv4 numbers in any form written as
  // dotted quads), lower-cased, without brackets, zone or a final dot;
  // empty when the URL has no authority or its scheme is not http or https.
  std::string host;
  std::string port;  // as written, else the scheme's default port
  // What libcurl requests: the normalised URL without user or password;
  // empty whenever host is.
  std::string wire;
};

// Reads `raw`. Only http and https URLs with an authority are handed to
// libcurl (with their path kept as written); for any other text the result
// has the scheme alone, so that the caller can name it. Errors are the reason
// alone, as in "missing protocol scheme", "first path segment in URL cannot
// contain colon", "invalid URL escape \"%zz\"", "invalid port \":x\" after
// host", "missing ']' in host" or libcurl's own wording. A reason never
// quotes a byte that redact() would hide.
[[nodiscard]] std::expected<Url, std::string> parseUrl(std::string_view raw);

// The absolute URL that the reference `location` names relative to `base`
// (an http or https URL), as libcurl resolves it, spaces and bytes outside
// ASCII percent-encoded. Error: libcurl's reason.
[[nodiscard]] std::expected<std::string, std::string> resolveReference(
    std::string_view base, std::string_view location);

// `url` as it may be shown: when the text after "//" holds a ':' before its
// last '@', everything between that ':' and that '@' becomes "***". This is
// judged on the raw text, so a password that holds '#', '/', '?' or a bad
// escape is hidden whole, even when the URL does not parse; the user name
// is shown.
[[nodiscard]] std::string redact(std::string_view url);

// Whether `host` is `domain` itself or a name under it ("api.example.com"
// under "example.com"); both bare and lower-cased, as in Url::host.
[[nodiscard]] bool isDomainOrSubdomain(std::string_view host,
                                       std::string_view domain);

// Whether `host` is an IPv4 or IPv6 address rather than a name.
[[nodiscard]] bool isIpAddress(std::string_view host);

// "host:port", with an IPv6 host in brackets.
[[nodiscard]] std::string hostPort(std::string_view host,
                                   std::string_view port);

}  // namespace pictitle::http
