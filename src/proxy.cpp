/*
 * Decides from a snapshot of the environment whether a request goes through a proxy, and through
 * which. Reading keeps both proxy values with the names of their variables and turns the no-proxy
 * list into rules. Each later query picks a value by the URL's scheme, tests the host against the
 * loopback names and the rules, and only then parses the value, so a malformed one surfaces at the
 * query and not at the read. Addresses of both families are compared in one 16-byte form.
 */
#include "proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "text.hpp"

namespace pictitle::http {

namespace {

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton reads up to a NUL, which a view does not promise.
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

bool isMappedV4(const Address& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](unsigned char b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

bool isLoopback(const Address& address) {
  if (isMappedV4(address)) return address[12] == 127;
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 1};
  return address == kV6Loopback;
}

bool inNetwork(const Address& address, const Address& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// The first of the two variables that is set and not empty, with its name.
std::pair<std::string, std::string> firstSet(const char* upper,
                                             const char* lower) {
  std::string value = environment(upper);
  if (!value.empty()) return {upper, std::move(value)};
  // With neither variable set the value is empty, which forUrl takes as "no proxy" before it uses
  // the name.
  return {lower, environment(lower)};
}

}  // namespace

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

ProxyEnvironment ProxyEnvironment::read() {
  ProxyEnvironment env;
  env.http_ = firstSet("HTTP_PROXY", "http_proxy");
  env.https_ = firstSet("HTTPS_PROXY", "https_proxy");
  env.parseNoProxy(firstSet("NO_PROXY", "no_proxy").second);
  return env;
}

std::expected<std::optional<Proxy>, std::string> ProxyEnvironment::forUrl(
    const ParsedUrl& url) const {
  const auto& [variable, value] = url.scheme == "https" ? https_ : http_;
  // A host that bypasses the proxy gets its direct connection even when the proxy value could not
  // be parsed.
  if (value.empty() || !useProxy(url)) return std::nullopt;
  return parseProxy(value, variable);
}

void ProxyEnvironment::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry =
        lowerAscii(trim(list.substr(0, comma), " \t\r\n\v\f"));
    // The last entry has no comma: npos + 1 would wrap to 0 and read the same list forever.
    list = comma == std::string_view::npos ? std::string_view{}
                                           : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto network = parseAddress(entry.substr(0, slash));
      const std::string_view whole = entry;
      const std::string_view bitsText = whole.substr(slash + 1);
      int bits = -1;
      // Three digits at most keep atoi within range. Other text leaves -1, which both range checks
      // below refuse, and the entry is then read as a host.
      if (!bitsText.empty() && bitsText.size() <= 3 &&
          std::all_of(bitsText.begin(), bitsText.end(), isAsciiDigit)) {
        bits = std::atoi(std::string(bitsText).c_str());
      }
      if (network) {
        const bool v4 =
            isMappedV4(*network) && entry.find(':') == std::string::npos;
        if (v4 && bits >= 0 && bits <= 32) {
          rules_.push_back({Rule::Kind::Network, {}, *network, bits + 96, {}});
          continue;
        }
        if (!v4 && bits >= 0 && bits <= 128) {
          rules_.push_back({Rule::Kind::Network, {}, *network, bits, {}});
          continue;
        }
      }
    }
    std::string_view host = entry;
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
      // Reached only with exactly one colon: "example.com:8080" is split, while a bare "::1" stays
      // whole and needs brackets to carry a port.
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) continue;
    if (const auto address = parseAddress(host)) {
      rules_.push_back(
          {Rule::Kind::Address, {}, *address, 0, std::string(port)});
      continue;
    }
    // "example.com", ".example.com" and "*.example.com" all stand for the
    // domain and everything under it.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.starts_with('.')) host.remove_prefix(1);
    if (host.empty()) continue;
    rules_.push_back(
        {Rule::Kind::Domain, std::string(host), {}, 0, std::string(port)});
  }
}

bool ProxyEnvironment::useProxy(const ParsedUrl& url) const {
  std::string host = lowerAscii(splitPort(url.host).first);
  if (host.ends_with('.')) host.pop_back();
  // Local targets are settled before the list is consulted, so they go direct whatever NO_PROXY
  // holds.
  if (isDomainOrSubdomain(host, "localhost")) return false;
  const auto address = parseAddress(host);
  if (address && isLoopback(*address)) return false;
  if (all_) return false;
  const std::string port = portOf(url);
  for (const Rule& rule : rules_) {
    if (!rule.port.empty() && rule.port != port) continue;
    switch (rule.kind) {
      case Rule::Kind::Domain:
        if (isDomainOrSubdomain(host, rule.domain)) return false;
        break;
      case Rule::Kind::Address:
        if (address && *address == rule.address) return false;
        break;
      case Rule::Kind::Network:
        if (address && inNetwork(*address, rule.address, rule.bits)) {
          return false;
        }
        break;
    }
  }
  return true;
}

// A value without a (known) scheme is an http proxy's address.
std::expected<std::optional<Proxy>, std::string> ProxyEnvironment::parseProxy(
    const std::string& value, std::string_view variable) {
  const auto isProxyScheme = [](std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5";
  };
  std::string text = value;
  auto parsed = parseUrl(text);
  if (!parsed || !isProxyScheme(parsed->scheme)) {
    auto withScheme = parseUrl("http://" + value);
    if (withScheme) {
      text = "http://" + value;
      parsed = std::move(withScheme);
    }
  }
  if (!parsed) {
    return std::unexpected("invalid proxy address in " + std::string(variable) +
                           ": " + parsed.error());
  }
  if (!isProxyScheme(parsed->scheme)) {
    return std::unexpected("unsupported proxy scheme " + quote(parsed->scheme));
  }
  Proxy proxy;
  const auto [host, port] = splitPort(parsed->host);
  proxy.host = host;
  proxy.port = port;
  proxy.http = parsed->scheme == "http";
  // The default goes into `port` alone; `url` is not given one.
  if (proxy.port.empty()) {
    proxy.port = parsed->scheme == "http"    ? "80"
                 : parsed->scheme == "https" ? "443"
                                             : "1080";
  }
  // The SOCKS proxy resolves the target's name, as the http ones do.
  if (parsed->scheme == "socks5") {
    text = "socks5h" + text.substr(text.find(':'));
  }
  proxy.url = std::move(text);
  return proxy;
}

}  // namespace pictitle::http
