#include "http/redirect.hpp"

#include <utility>

#include "base/text.hpp"

namespace pictitle::http {

namespace {

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

Request firstRequest(std::string displayUrl, Url target) {
  Request request;
  request.displayUrl = std::move(displayUrl);
  request.target = std::move(target);
  return request;
}

std::optional<std::string> unusableTarget(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme " + quote(url.scheme);
  }
  if (url.host.empty()) return "http: no Host in request URL";
  return std::nullopt;
}

bool mayCarryAuthorization(std::string_view host,
                           std::string_view endpointHost) {
  if (isIpAddress(endpointHost)) return host == endpointHost;
  return isDomainOrSubdomain(host, endpointHost);
}

std::expected<std::optional<Request>, RedirectFailure> followRedirect(
    const Request& current, long status,
    const std::optional<std::string>& location, std::string_view endpointHost,
    int maxRequests) {
  if (!isRedirect(status) || !location || location->empty()) {
    return std::nullopt;
  }
  const auto fail = [](std::string displayUrl, std::string cause) {
    return std::unexpected(
        RedirectFailure{std::move(displayUrl), std::move(cause)});
  };
  const auto resolved = resolveReference(current.target.requestUrl, *location);
  std::expected<Url, std::string> target =
      resolved
          ? parseUrl(*resolved)
          : std::expected<Url, std::string>(std::unexpected(resolved.error()));
  if (!target) {
    return fail(current.displayUrl, "failed to parse Location header " +
                                        quote(*location) + ": " +
                                        target.error());
  }
  Request next;
  next.displayUrl = *resolved;
  next.number = current.number + 1;
  if (next.number > maxRequests) {
    return fail(next.displayUrl,
                "stopped after " + decimal(maxRequests) + " redirects");
  }
  if (auto problem = unusableTarget(*target)) {
    return fail(next.displayUrl, *problem);
  }
  next.target = std::move(*target);
  next.verb = status == 307 || status == 308 ? current.verb : Method::kGet;
  // Once dropped the key stays dropped; it never goes in the clear after a
  // request over TLS.
  next.withAuthorization =
      current.withAuthorization &&
      mayCarryAuthorization(next.target.host, endpointHost) &&
      !(current.target.scheme == "https" && next.target.scheme == "http");
  return std::optional<Request>(std::move(next));
}

}  // namespace pictitle::http
