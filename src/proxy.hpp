// The proxy for a request, chosen from the environment's proxy variables.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url.hpp"

namespace pictitle::http {

// An IP address; IPv4 addresses are held as IPv4-mapped IPv6 ones.
using Address = std::array<unsigned char, 16>;

struct Proxy {
  std::string url;   // for libcurl
  std::string host;  // bare host, for messages
  std::string port;
  bool http = false;  // an http:// proxy, whose default port libcurl differs on
};

// The value of the environment variable `name`; empty when it is not set.
[[nodiscard]] std::string environment(const char* name);

// HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy and NO_PROXY /
// no_proxy as read at one moment (the upper-case name wins when set and not
// empty).
class ProxyEnvironment {
 public:
  [[nodiscard]] static ProxyEnvironment read();

  // The proxy for a request to `url`: the https variable for https, the
  // http one otherwise; nullopt for a direct connection, which localhost,
  // its subdomains, loopback addresses and the hosts, domains, addresses
  // and networks (with an optional port) listed in NO_PROXY ("*" for all)
  // always get. A proxy value without an http, https or socks5 scheme is an
  // http proxy's address; socks5 proxies resolve the target's name. Errors
  // read "invalid proxy address in VARIABLE: REASON" or "unsupported proxy
  // scheme \"SCHEME\"".
  [[nodiscard]] std::expected<std::optional<Proxy>, std::string> forUrl(
      const ParsedUrl& url) const;

 private:
  struct Rule {
    enum class Kind { Domain, Address, Network } kind;
    std::string domain;
    Address address{};
    int bits = 0;
    std::string port;  // empty for any port
  };

  void parseNoProxy(std::string_view list);
  [[nodiscard]] bool useProxy(const ParsedUrl& url) const;
  [[nodiscard]] static std::expected<std::optional<Proxy>, std::string>
  parseProxy(const std::string& value, std::string_view variable);

  std::pair<std::string, std::string> http_;  // variable name, value
  std::pair<std::string, std::string> https_;
  bool all_ = false;
  std::vector<Rule> rules_;
};

}  // namespace pictitle::http
