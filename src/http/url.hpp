// URLs as the transport acts on them. libcurl's URL API is the one parser:
// it splits scheme, credentials, host, port and zone, and its reasons word
// most "parse \"URL\": REASON" messages. Our own code reads only what the
// text plainly shows (whether it has a scheme and an authority) and judges
// the bytes of the parts libcurl split that no URL may hold.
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
  std::string requestUrl;
};

// Reads `raw`. A text of a scheme, "//" and an authority is read by
// libcurl (its path kept as written); the result has a host only for http
// and https. Any other text has the scheme alone, so that the caller can
// name it. Errors are the reason alone:
//  - "missing protocol scheme" for a text that begins with ':';
//  - "first path segment in URL cannot contain colon" for a text without a
//    scheme whose first segment holds ':' (a mistyped scheme);
//  - "invalid control character in URL" for a byte below 0x20 or 0x7F
//    anywhere, before libcurl sees the text;
//  - libcurl's own reason (curl_url_strerror) for what it refuses, such as
//    "Port number was not a decimal number between 0 and 65535", "Bad
//    hostname" or "Bad IPv6 address";
//  - what libcurl lets through but no URL may hold: "invalid URL escape
//    \"%zz\"" for a '%' that starts no escape (outside the query), or a
//    forbidden escape in an IPv6 zone; "invalid character \"|\" in host
//    name"; "invalid userinfo".
// A reason never quotes a byte that redact() would hide.
[[nodiscard]] std::expected<Url, std::string> parseUrl(std::string_view raw);

// The absolute URL that the reference `location` names relative to `base`
// (an http or https URL), as libcurl resolves it, spaces and bytes outside
// ASCII percent-encoded. Error: libcurl's reason.
[[nodiscard]] std::expected<std::string, std::string> resolveReference(
    std::string_view base, std::string_view location);

// `url` as it may be shown, its password as "***" and its user name shown.
// Where libcurl reads a user, the password is the one libcurl reads, so
// that "http://u:p@h/a@b" shows "http://u:***@h/a@b". Otherwise (libcurl
// refuses the text, or reads no user) the raw text decides: when the text
// after "//" holds a ':' before its last '@', everything between that ':'
// and that '@' is hidden, so that a password written with '@', '#', '/' or
// '?' as they are, which libcurl reads as a host, fragment, path or query,
// is hidden whole.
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
