#include "http/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/curl_url.hpp"

namespace pictitle::http {

namespace {

bool isMappedV4(const std::array<unsigned char, 16>& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](unsigned char b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

// The proxy schemes libcurl speaks that this program uses, each with the
// scheme handed to libcurl and its default port.
struct ProxyScheme {
  std::string_view name;
  std::string_view curlName;
  std::string_view port;
};
constexpr ProxyScheme kProxySchemes[] = {
    {"http", "http", "80"},        {"https", "https", "443"},
    {"socks4", "socks4", "1080"},  {"socks4a", "socks4a", "1080"},
    {"socks5", "socks5h", "1080"}, {"socks5h", "socks5h", "1080"},
};

}  // namespace

std::expected<Proxy, std::string> parseProxy(std::string_view value,
                                             std::string_view variable) {
  // Read as libcurl reads a proxy: a value without "://" is an http proxy.
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const CurlUrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected("invalid proxy address in " + std::string(variable) +
                           ": " + curl_url_strerror(rc));
  }
  const std::string scheme =
      lowerAscii(urlPart(handle.get(), CURLUPART_SCHEME));
  const auto known =
      std::find_if(std::begin(kProxySchemes), std::end(kProxySchemes),
                   [&](const ProxyScheme& s) { return s.name == scheme; });
  if (known == std::end(kProxySchemes)) {
    return std::unexpected("unsupported proxy scheme " + quote(scheme) +
                           " in " + std::string(variable));
  }
  Proxy proxy;
  proxy.host = lowerAscii(urlPart(handle.get(), CURLUPART_HOST));
  if (proxy.host.size() >= 2 && proxy.host.front() == '[') {
    proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  }
  proxy.port = urlPart(handle.get(), CURLUPART_PORT);
  if (proxy.port.empty()) proxy.port = known->port;
  // The port is always written out: libcurl's default is 1080 for every
  // scheme.
  const std::string curlScheme(known->curlName);
  if (curl_url_set(handle.get(), CURLUPART_SCHEME, curlScheme.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_PORT, proxy.port.c_str(), 0) !=
          CURLUE_OK) {
    return std::unexpected("out of memory");
  }
  proxy.url = urlPart(handle.get(), CURLUPART_URL);
  if (proxy.url.empty()) return std::unexpected("out of memory");
  return proxy;
}

ProxyChoice::ProxyChoice(const Settings& settings)
    : http_(settings.httpProxy), https_(settings.httpsProxy) {
  parseNoProxy(settings.noProxy);
}

std::expected<std::optional<Proxy>, std::string> ProxyChoice::forUrl(
    const Url& url) const {
  const ProxyVariable& variable = url.scheme == "https" ? https_ : http_;
  if (variable.value.empty() || !useProxy(url)) return std::nullopt;
  auto proxy = parseProxy(variable.value, variable.name);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

std::optional<ProxyChoice::Address> ProxyChoice::parseAddress(
    std::string_view text) {
  const std::string copy(text);
  Address address{};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(address.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

bool ProxyChoice::isLoopback(const Address& address) {
  if (isMappedV4(address)) return address[12] == 127;
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 1};
  return address == kV6Loopback;
}

bool ProxyChoice::inNetwork(const Address& address, const Address& network,
                            int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

std::optional<ProxyChoice::Rule> ProxyChoice::parseNetwork(
    const std::string& entry) {
  const auto slash = entry.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto network = parseAddress(std::string_view(entry).substr(0, slash));
  const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
  if (!network || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), isAsciiDigit)) {
    return std::nullopt;
  }
  const int bits = std::atoi(std::string(bitsText).c_str());
  const bool v4 = isMappedV4(*network) && entry.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Rule{Rule::Kind::kNetwork, {}, *network, v4 ? bits + 96 : bits, {}};
}

std::optional<ProxyChoice::Rule> ProxyChoice::parseHostRule(
    std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close != std::string_view::npos) {
      if (host.substr(close + 1).starts_with(':')) {
        port = host.substr(close + 2);
      }
      host = host.substr(1, close - 1);
    }
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (const auto address = parseAddress(host)) {
    return Rule{Rule::Kind::kAddress, {}, *address, 0, std::string(port)};
  }
  // "example.com", ".example.com" and "*.example.com" all stand for the
  // domain and everything under it.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return Rule{Rule::Kind::kDomain, std::string(host), {}, 0, std::string(port)};
}

void ProxyChoice::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry =
        lowerAscii(trim(list.substr(0, comma), " \t\r\n\v\f"));
    list = comma == std::string_view::npos ? std::string_view{}
                                           : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    auto rule = parseNetwork(entry);
    if (!rule) rule = parseHostRule(entry);
    if (rule) rules_.push_back(std::move(*rule));
  }
}

bool ProxyChoice::isLoopbackHost(std::string_view host) {
  if (isDomainOrSubdomain(host, "localhost")) return true;
  const auto address = parseAddress(host);
  return address && isLoopback(*address);
}

bool ProxyChoice::useProxy(const Url& url) const {
  const std::string& host = url.host;
  if (isLoopbackHost(host)) return false;
  const auto address = parseAddress(host);
  if (all_) return false;
  for (const Rule& rule : rules_) {
    if (!rule.port.empty() && rule.port != url.port) continue;
    switch (rule.kind) {
      case Rule::Kind::kDomain:
        if (isDomainOrSubdomain(host, rule.domain)) return false;
        break;
      case Rule::Kind::kAddress:
        if (address && *address == rule.address) return false;
        break;
      case Rule::Kind::kNetwork:
        if (address && inNetwork(*address, rule.address, rule.bits)) {
          return false;
        }
        break;
    }
  }
  return true;
}

}  // namespace pictitle::http
