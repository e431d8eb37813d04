// Which request follows a reply: the redirect policy of the exchange, as a
// pure function of values (no sockets, no libcurl handle).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/settings.hpp"
#include "http/url.hpp"

namespace pictitle::http {

enum class Method { kPost, kGet };

// One request of the exchange.
struct Request {
  std::string displayUrl;  // the URL for messages: as configured, or resolved
  Url target;              // an http or https URL with a host
  Method verb = Method::kPost;
  bool withAuthorization = true;  // the Authorization header goes along
  int number = 1;                 // 1 for the first request
};

// Why the exchange cannot go on: the request's URL (for the message) and
// the cause.
struct RedirectFailure {
  std::string displayUrl;
  std::string cause;
};

// The first request: a POST of the endpoint `displayUrl`, parsed as `target`.
[[nodiscard]] Request firstRequest(std::string displayUrl, Url target);

// What follows the final head of a reply to `current` with `status` and
// `location` (the Location header's value, if the reply had one), for an
// exchange whose endpoint has the host `endpointHost` (as in Url::host).
//
// Returns nullopt when the reply is the exchange's reply: any status but
// 301, 302, 303, 307 and 308, and a redirect without Location or with an
// empty one. Otherwise returns the next request: the Location resolved
// against the current URL; for 307 and 308 the same method (and so the same
// body), else a GET without body; the Authorization header only while it
// still went along, the target is the endpoint's host or, for a host name,
// one of its subdomains (an IP address has none), and the step is not from
// https to http. Fails with "stopped after N redirects" when the request
// would be number N + 1 (N is `maxRequests`), with "unsupported protocol scheme
// \"S\"" or "http: no Host in request URL" for a target that is not spoken, and
// with "failed to parse Location header \"L\": REASON".
[[nodiscard]] std::expected<std::optional<Request>, RedirectFailure>
followRedirect(const Request& current, long status,
               const std::optional<std::string>& location,
               std::string_view endpointHost, int maxRequests = kMaxRequests);

// Why a request cannot go to `url`, or nullopt when it can: only http and
// https with a host are spoken.
[[nodiscard]] std::optional<std::string> unusableTarget(const Url& url);

// Whether the Authorization header may go to `host` in an exchange whose
// endpoint is `endpointHost`: the same host, or a name under an endpoint
// that is a name.
[[nodiscard]] bool mayCarryAuthorization(std::string_view host,
                                         std::string_view endpointHost);

}  // namespace pictitle::http
