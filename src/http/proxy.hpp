// The proxy for a request, chosen from the proxy settings.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/settings.hpp"
#include "http/url.hpp"

namespace pictitle::http {

struct Proxy {
  std::string url;   // for libcurl, always with its scheme and port
  std::string host;  // as libcurl normalises it, for messages
  std::string port;
};

// The proxy settings of one exchange.
class ProxyChoice {
 public:
  explicit ProxyChoice(const Settings& settings);

  // The proxy for a request to `url` (a parsed http or https URL): the https
  // variable for https, the http one otherwise; nullopt for a direct
  // connection, which localhost, its subdomains, loopback addresses and the
  // hosts, domains, addresses and networks (with an optional port) listed
  // in NO_PROXY ("*" for all) always get. Hosts are judged as libcurl
  // normalises them, so "127.1" is loopback.
  //
  // A value without "://" is an http proxy's address. The schemes spoken are
  // http, https, socks4, socks4a, socks5 and socks5h; socks5 is taken as
  // socks5h, so that the proxy resolves the endpoint's name as the http ones
  // do. Errors, before anything is sent: "invalid proxy address in
  // VARIABLE: REASON" or "unsupported proxy scheme \"SCHEME\" in VARIABLE".
  [[nodiscard]] std::expected<std::optional<Proxy>, std::string> forUrl(
      const Url& url) const;

  // Whether `host` (as a parsed URL holds it) is localhost, one of its
  // subdomains or a loopback address: this machine, never proxied.
  [[nodiscard]] static bool isLoopbackHost(std::string_view host);

 private:
  // An IP address; IPv4 addresses are held as IPv4-mapped IPv6 ones.
  using Address = std::array<unsigned char, 16>;
  struct Rule {
    enum class Kind { kDomain, kAddress, kNetwork } kind;
    std::string domain;
    Address address{};
    int bits = 0;
    std::string port;  // empty for any port
  };

  static std::optional<Address> parseAddress(std::string_view text);
  static bool isLoopback(const Address& address);
  static bool inNetwork(const Address& address, const Address& network,
                        int bits);
  // One NO_PROXY entry: "ADDRESS/BITS", or a host, address or domain with
  // an optional ":PORT"; nullopt for an entry that names nothing.
  static std::optional<Rule> parseNetwork(const std::string& entry);
  static std::optional<Rule> parseHostRule(std::string_view host);
  void parseNoProxy(std::string_view list);
  [[nodiscard]] bool useProxy(const Url& url) const;

  ProxyVariable http_;
  ProxyVariable https_;
  bool all_ = false;
  std::vector<Rule> rules_;
};

// Reads the proxy value `value` of the variable `variable` as libcurl will
// use it; see ProxyChoice::forUrl for the schemes and errors.
[[nodiscard]] std::expected<Proxy, std::string> parseProxy(
    std::string_view value, std::string_view variable);

}  // namespace pictitle::http
