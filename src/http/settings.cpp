#include "http/settings.hpp"

#include <cstdlib>

namespace pictitle::http {

Settings settingsFromEnvironment(const EnvironmentLookup& lookup) {
  const auto get = [&](const char* name) -> std::string {
    const char* value = lookup ? lookup(name) : std::getenv(name);
    return value != nullptr ? value : "";
  };
  const auto firstSet = [&](const char* upper, const char* lower) {
    std::string value = get(upper);
    if (!value.empty()) return ProxyVariable{upper, std::move(value)};
    return ProxyVariable{lower, get(lower)};
  };
  Settings settings;
  settings.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  settings.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  settings.noProxy = firstSet("NO_PROXY", "no_proxy").value;
  settings.caFile = get("SSL_CERT_FILE");
  settings.caDir = get("SSL_CERT_DIR");
  return settings;
}

}  // namespace pictitle::http
