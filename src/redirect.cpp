/*
 * Works out the request that follows a response, without sending anything itself. Each step takes
 * the current request and yields the next one, nothing when the response is final, or a failure
 * with the URL to show. The request count and the permission to send the key travel inside the
 * request, so a chain must be built from each result in turn.
 */
#include "redirect.hpp"

#include <utility>

#include "text.hpp"

namespace pictitle::http {

namespace {

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

Request firstRequest(std::string shown, Url target) {
  Request request;
  request.Shown = std::move(shown);
  request.Target = std::move(target);
  return request;
}

// Returns the problem, or nullopt when the URL can be requested.
std::optional<std::string> unusableTarget(const Url& url) {
  if (url.Scheme != "http" && url.Scheme != "https") {
    return "unsupported protocol scheme " + quote(url.Scheme);
  }
  if (url.Host.empty()) return "http: no Host in request URL";
  return std::nullopt;
}

bool mayCarryAuthorization(std::string_view host,
                           std::string_view endpointHost) {
  // Names below an IP address mean nothing, so only the identical host qualifies.
  if (isIpAddress(endpointHost)) return host == endpointHost;
  return isDomainOrSubdomain(host, endpointHost);
}

std::expected<std::optional<Request>, RedirectFailure> followRedirect(
    const Request& current, long status,
    const std::optional<std::string>& location, std::string_view endpointHost) {
  // A redirect status without a usable Location is no failure: the response counts as final.
  if (!isRedirect(status) || !location || location->empty()) {
    return std::nullopt;
  }
  const auto fail = [](std::string shown, std::string cause) {
    return std::unexpected(RedirectFailure{std::move(shown), std::move(cause)});
  };
  const auto resolved = resolveReference(current.Target.Wire, *location);
  std::expected<Url, std::string> target =
      resolved
          ? parseUrl(*resolved)
          : std::expected<Url, std::string>(std::unexpected(resolved.error()));
  if (!target) {
    return fail(current.Shown, "failed to parse Location header " +
                                   quote(*location) + ": " + target.error());
  }
  Request next;
  // From here on failures show the refused URL; an unparsable one is reported under the request
  // that led to it.
  next.Shown = *resolved;
  next.Number = current.Number + 1;
  if (next.Number > kMaxRequests) {
    return fail(next.Shown,
                "stopped after " + std::to_string(kMaxRequests) + " redirects");
  }
  if (auto problem = unusableTarget(*target)) {
    return fail(next.Shown, *problem);
  }
  next.Target = std::move(*target);
  // 307 and 308 repeat the method; after 301, 302 and 303 the next request is a GET.
  next.Verb = status == 307 || status == 308 ? current.Verb : Method::Get;
  // Once dropped the key stays dropped; it never goes in the clear after a
  // request over TLS.
  next.WithAuthorization =
      current.WithAuthorization &&
      mayCarryAuthorization(next.Target.Host, endpointHost) &&
      !(current.Target.Scheme == "https" && next.Target.Scheme == "http");
  return std::optional<Request>(std::move(next));
}

}  // namespace pictitle::http
