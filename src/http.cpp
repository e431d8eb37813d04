#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <utf8proc.h>
#include <zlib.h>

namespace pictitle::http {

namespace {

using Clock = std::chrono::steady_clock;

// Requests in one exchange, the first one included.
constexpr int kMaxRequests = 10;
// Informational 1xx replies skipped before the final one.
constexpr int kMaxInterimReplies = 5;
// Name resolution and connecting share one budget; the TLS handshake has its
// own. libcurl's connect timeout covers all three together, so it is set to
// their sum as a backstop and the split is enforced from the progress
// callback: the TCP connection (and a proxy's CONNECT tunnel) counts as
// standing once the TLS library is handed the connection (the SSL context
// callback), the handshake as done once libcurl reports the connect time.
// Where the TLS library offers no such callback, https has only the
// backstop.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A server that accepted the request may take long to answer (a vision
// model on a large image), but one that moves no byte in either direction
// for this long is taken to be gone.
constexpr auto kIdleLimit = std::chrono::seconds(600);

// ---------------------------------------------------------------------------
// Text

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string decimal(long long value) { return std::to_string(value); }

// Decodes one UTF-8 sequence at the start of `text`; returns the code point
// and its length, or nullopt when the first byte does not begin a valid one.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(
    std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  return std::pair{cp, length};
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xf];
  }
}

// `text` in double quotes with backslash escapes: printable characters as
// they are, the usual C escapes, \xNN for bytes that are not UTF-8 and
// \uNNNN or \UNNNNNNNN for other code points.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (!isControl(c)) {
        out += static_cast<char>(c);
      } else {
        static constexpr std::string_view kEscapes = "\aa\bb\ff\nn\rr\tt\vv";
        const auto at = kEscapes.find(static_cast<char>(c));
        if (at != std::string_view::npos && at % 2 == 0) {
          out += '\\';
          out += kEscapes[at + 1];
        } else {
          out += "\\x";
          appendHex(out, c, 2);
        }
      }
      continue;
    }
    const auto decoded = decodeUtf8(text.substr(i));
    if (!decoded) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    const auto [cp, length] = *decoded;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO) {
      out.append(text.substr(i, length));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += length;
  }
  out += '"';
  return out;
}

// A library message as a cause: its first letter lower-cased unless it
// starts an acronym ("Could not resolve" but "CONNECT tunnel failed").
std::string asCause(std::string_view message) {
  std::string out(trim(message, " \t\r\n"));
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' &&
      (out[1] < 'A' || out[1] > 'Z')) {
    out[0] = lowerAscii(out[0]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// URLs, parsed the way a conventional URL parser reads them

struct ParsedUrl {
  std::string scheme;  // lower-cased; empty when the URL has none
  std::string host;    // the authority's host with its port, unescaped
};

enum class Component { Host, Zone, Path, UserPassword, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Whether an ASCII byte may not appear as itself in a host.
bool invalidInHost(unsigned char c) {
  if (isAlnum(c)) return false;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~")
             .find(static_cast<char>(c)) == std::string_view::npos;
}

// Checks the percent-escapes (and for hosts the bytes) of one component and
// returns it unescaped.
std::expected<std::string, std::string> unescape(std::string_view text,
                                                 Component component) {
  const bool inHost =
      component == Component::Host || component == Component::Zone;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return std::unexpected("invalid URL escape " +
                               quote(text.substr(i, 3)));
      }
      const auto escape = text.substr(i, 3);
      const int value = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
      // A host may escape only non-ASCII bytes (and % itself, which starts an
      // IPv6 zone); a zone only bytes it could also hold as they are.
      if (component == Component::Host && value < 0x80 && escape != "%25") {
        return std::unexpected("invalid URL escape " + quote(escape));
      }
      if (component == Component::Zone && escape != "%25" && value != ' ' &&
          value < 0x80 && invalidInHost(static_cast<unsigned char>(value))) {
        return std::unexpected("invalid URL escape " + quote(escape));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if (inHost && c < 0x80 && invalidInHost(c)) {
      return std::unexpected("invalid character " + quote(text.substr(i, 1)) +
                             " in host name");
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::string, std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::unexpected("missing ']' in host");
    }
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected("invalid port " + quote(colonPort) +
                             " after host");
    }
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Component::Host);
      if (!address) return address;
      auto zoneId = unescape(host.substr(zone, close - zone), Component::Zone);
      if (!zoneId) return zoneId;
      auto tail = unescape(host.substr(close), Component::Host);
      if (!tail) return tail;
      return *address + *zoneId + *tail;
    }
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected("invalid port " + quote(colonPort) +
                             " after host");
    }
  }
  return unescape(host, Component::Host);
}

bool validUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) !=
               std::string_view::npos;
  });
}

// Splits off the scheme: letters, digits, '+', '-' and '.' before the first
// ':', beginning with a letter. Anything else means the URL has none.
std::expected<std::pair<std::string_view, std::string_view>, std::string>
splitScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      return std::pair{url.substr(0, i), url.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, url};
}

std::expected<ParsedUrl, std::string> parseUrl(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return isControl(static_cast<unsigned char>(c));
      })) {
    return std::unexpected("invalid control character in URL");
  }
  std::string_view rest = raw;
  std::string_view fragment;
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    rest = raw.substr(0, hash);
  }
  const auto split = splitScheme(rest);
  if (!split) return std::unexpected(split.error());
  ParsedUrl url;
  url.scheme = lowerAscii(split->first);
  rest = split->second;
  rest = rest.substr(0, rest.find('?'));  // the query is sent as it is

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) return url;  // opaque, as in "mailto:x"
    // Guards against a mistyped scheme being read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{}
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    const auto at = authority.rfind('@');
    auto host = parseHost(
        at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) {
        return std::unexpected("invalid userinfo");
      }
      const auto colon = userinfo.find(':');
      if (auto user =
              unescape(userinfo.substr(0, colon), Component::UserPassword);
          !user) {
        return std::unexpected(user.error());
      }
      if (colon != std::string_view::npos) {
        if (auto password =
                unescape(userinfo.substr(colon + 1), Component::UserPassword);
            !password) {
          return std::unexpected(password.error());
        }
      }
    }
  }
  if (auto path = unescape(rest, Component::Path); !path) {
    return std::unexpected(path.error());
  }
  if (auto anchor = unescape(fragment, Component::Fragment); !anchor) {
    return std::unexpected(anchor.error());
  }
  return url;
}

// Splits "host:port" (or "[v6]:port") into the bare host and the port.
std::pair<std::string_view, std::string_view> splitPort(std::string_view host) {
  std::string_view port;
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos &&
      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// `url` as it may be shown: a password in it replaced by "***".
std::string redact(std::string_view url) {
  std::string_view rest = url.substr(0, url.find('#'));
  if (const auto split = splitScheme(rest)) rest = split->second;
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::string(url);
  const std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::size_t passwordStart =
      static_cast<std::size_t>(authority.data() - url.data()) + colon + 1;
  const std::size_t passwordEnd =
      static_cast<std::size_t>(authority.data() - url.data()) + at;
  std::string shown(url.substr(0, passwordStart));
  shown += "***";
  shown += url.substr(passwordEnd);
  return shown;
}

// ---------------------------------------------------------------------------
// IP addresses

using Address = std::array<unsigned char, 16>;  // IPv4 as IPv4-mapped IPv6

std::optional<Address> parseAddress(std::string_view text) {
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

// ---------------------------------------------------------------------------
// Proxies from the environment

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first of the two variables that is set and not empty, with its name.
std::pair<std::string, std::string> firstSet(const char* upper,
                                             const char* lower) {
  std::string value = environment(upper);
  if (!value.empty()) return {upper, std::move(value)};
  return {lower, environment(lower)};
}

struct Proxy {
  std::string url;   // for libcurl
  std::string host;  // bare host, for messages
  std::string port;
  bool http = false;  // an http:// proxy, whose default port libcurl differs on
};

class ProxyEnvironment {
 public:
  static ProxyEnvironment read() {
    ProxyEnvironment env;
    env.http_ = firstSet("HTTP_PROXY", "http_proxy");
    env.https_ = firstSet("HTTPS_PROXY", "https_proxy");
    env.parseNoProxy(firstSet("NO_PROXY", "no_proxy").second);
    return env;
  }

  // The proxy for a request to `url`; nullopt for a direct connection.
  [[nodiscard]] std::expected<std::optional<Proxy>, std::string> forUrl(
      const ParsedUrl& url) const {
    const auto& [variable, value] = url.scheme == "https" ? https_ : http_;
    if (value.empty() || !useProxy(url)) return std::nullopt;
    return parseProxy(value, variable);
  }

 private:
  struct Rule {
    enum class Kind { Domain, Address, Network } kind;
    std::string domain;
    Address address{};
    int bits = 0;
    std::string port;  // empty for any port
  };

  void parseNoProxy(std::string_view list) {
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
      if (const auto slash = entry.find('/'); slash != std::string::npos) {
        const auto network = parseAddress(entry.substr(0, slash));
        const std::string_view whole = entry;
        const std::string_view bitsText = whole.substr(slash + 1);
        int bits = -1;
        if (!bitsText.empty() && bitsText.size() <= 3 &&
            std::all_of(bitsText.begin(), bitsText.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
          bits = std::atoi(std::string(bitsText).c_str());
        }
        if (network) {
          const bool v4 =
              isMappedV4(*network) && entry.find(':') == std::string::npos;
          if (v4 && bits >= 0 && bits <= 32) {
            rules_.push_back(
                {Rule::Kind::Network, {}, *network, bits + 96, {}});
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

  [[nodiscard]] bool useProxy(const ParsedUrl& url) const {
    const auto [bareHost, explicitPort] = splitPort(url.host);
    std::string host = lowerAscii(bareHost);
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return false;
    const auto address = parseAddress(host);
    if (address && isLoopback(*address)) return false;
    if (all_) return false;
    const std::string port = !explicitPort.empty()   ? std::string(explicitPort)
                             : url.scheme == "https" ? "443"
                                                     : "80";
    for (const Rule& rule : rules_) {
      if (!rule.port.empty() && rule.port != port) continue;
      switch (rule.kind) {
        case Rule::Kind::Domain:
          if (host == rule.domain ||
              (host.size() > rule.domain.size() &&
               host.ends_with(rule.domain) &&
               host[host.size() - rule.domain.size() - 1] == '.')) {
            return false;
          }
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

  // A proxy value without a (known) scheme is an http proxy's address.
  static std::expected<std::optional<Proxy>, std::string> parseProxy(
      const std::string& value, std::string_view variable) {
    std::string text = value;
    auto parsed = parseUrl(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" &&
                    parsed->scheme != "socks5")) {
      auto withScheme = parseUrl("http://" + value);
      if (withScheme) {
        text = "http://" + value;
        parsed = std::move(withScheme);
      }
    }
    if (!parsed) {
      return std::unexpected("invalid proxy address in " +
                             std::string(variable) + ": " + parsed.error());
    }
    if (parsed->scheme != "http" && parsed->scheme != "https" &&
        parsed->scheme != "socks5") {
      return std::unexpected("unsupported proxy scheme " +
                             quote(parsed->scheme));
    }
    Proxy proxy;
    const auto [host, port] = splitPort(parsed->host);
    proxy.host = host;
    proxy.port = port;
    proxy.http = parsed->scheme == "http";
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

  std::pair<std::string, std::string> http_;  // variable name, value
  std::pair<std::string, std::string> https_;
  bool all_ = false;
  std::vector<Rule> rules_;
};

// ---------------------------------------------------------------------------
// libcurl handles

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class HeaderList {
 public:
  [[nodiscard]] bool append(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list_) list_.reset(head);  // later appends keep the same head
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The URL as libcurl should request it: spaces escaped, credentials left
// out (the request carries its own Authorization header).
std::expected<std::string, std::string> requestUrl(CURLU* url) {
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, CurlFree> owned(text);
  if (rc != CURLUE_OK) return std::unexpected(asCause(curl_url_strerror(rc)));
  return std::string(text);
}

constexpr unsigned kUrlFlags =
    CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// ---------------------------------------------------------------------------
// gzip

class GzipDecoder {
 public:
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  GzipDecoder(GzipDecoder&&) = delete;
  GzipDecoder& operator=(GzipDecoder&&) = delete;
  ~GzipDecoder() {
    if (initialized_) inflateEnd(&stream_);
  }

  // Decodes the next piece of the stream into `out`; concatenated gzip
  // members are read one after the other.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view data,
                                                      std::string& out) {
    if (data.empty()) return {};
    if (!initialized_) {
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected("gzip: cannot initialise decoder");
      }
      initialized_ = true;
      inMember_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> buffer;
    for (;;) {
      if (!inMember_) {
        if (stream_.avail_in == 0) break;
        inflateReset(&stream_);
        inMember_ = true;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = buffer.size() - stream_.avail_out;
      out.append(buffer.data(), produced);
      if (rc == Z_STREAM_END) {
        inMember_ = false;
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && produced == 0) {
          return std::unexpected("flate: corrupt input");
        }
        continue;
      }
      return std::unexpected(describe(rc));
    }
    return {};
  }

  // Checks that the stream ended where a member ended.
  [[nodiscard]] std::expected<void, std::string> finish() const {
    if (initialized_ && inMember_) return std::unexpected("unexpected EOF");
    return {};
  }

 private:
  std::string describe(int rc) const {
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    const std::string_view message = stream_.msg != nullptr ? stream_.msg : "";
    if (message == "incorrect data check" ||
        message == "incorrect length check") {
      return "gzip: invalid checksum";
    }
    if (message.starts_with("incorrect header check") ||
        message.starts_with("unknown compression method") ||
        message.starts_with("unknown header flags") ||
        message.starts_with("invalid window size")) {
      return "gzip: invalid header";
    }
    return "flate: corrupt input";
  }

  z_stream stream_{};
  bool initialized_ = false;
  bool inMember_ = false;
};

// ---------------------------------------------------------------------------
// One request of the exchange

enum class Method { Post, Get };

// What the callbacks of one transfer see and record.
struct Transfer {
  CURL* curl = nullptr;
  const Body* body = nullptr;
  std::uint64_t offset = 0;
  bool decodeGzip = false;        // Accept-Encoding: gzip was sent
  bool handshakeVisible = false;  // the SSL context callback is available
  bool secure = false;

  Clock::time_point start;
  std::optional<Clock::time_point> tlsStart;
  bool connected = false;
  Clock::time_point lastActivity;
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;

  int interimReplies = 0;
  bool inInterim = false;
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  bool headComplete = false;
  bool stoppedForRedirect = false;
  bool gzip = false;
  GzipDecoder decoder;
  std::string received;

  std::optional<std::string> failure;  // why a callback stopped the transfer
  bool connectTimedOut = false;

  void touch() { lastActivity = Clock::now(); }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.touch();
  if (t.headComplete) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  try {
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      t.status = status;
      t.location.reset();
      t.contentEncoding.reset();
      t.inInterim = status >= 100 && status < 200;
      if (t.inInterim && ++t.interimReplies > kMaxInterimReplies) {
        t.failure = "too many 1xx informational responses";
        return 0;
      }
    } else if (line.empty()) {
      if (t.inInterim || t.status == 0) return length;
      t.headComplete = true;
      if (isRedirect(t.status) && t.location && !t.location->empty()) {
        // The body of a redirect that is followed is of no use.
        t.stoppedForRedirect = true;
        return 0;
      }
      t.gzip = t.decodeGzip && t.contentEncoding &&
               equalFold(*t.contentEncoding, "gzip");
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      const auto value = trim(line.substr(colon + 1), " \t");
      if (equalFold(name, "location") && !t.location) {
        t.location = std::string(value);
      } else if (equalFold(name, "content-encoding") && !t.contentEncoding) {
        t.contentEncoding = std::string(value);
      }
    }
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.touch();
  try {
    if (!t.gzip) {
      t.received.append(data, length);
      return length;
    }
    if (auto fed = t.decoder.feed({data, length}, t.received); !fed) {
      t.failure = fed.error();
      return 0;
    }
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
  return length;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.touch();
  try {
    const std::size_t copied =
        t.body->readAt(t.offset, std::span<char>(buffer, size * count));
    t.offset += copied;
    return copied;
  } catch (...) {
    t.failure = "cannot produce the request body";
    return CURL_READFUNC_ABORT;
  }
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t.body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

CURLcode onTlsStart(CURL* /*curl*/, void* /*context*/, void* user) {
  static_cast<Transfer*>(user)->tlsStart = Clock::now();
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t.connected) {
    curl_off_t connectTime = 0;
    curl_off_t appConnectTime = 0;
    curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &appConnectTime);
    if (connectTime == 0 && appConnectTime == 0) {
      if (t.tlsStart) {
        if (now - *t.tlsStart > kHandshakeLimit) {
          t.failure = "TLS handshake timeout";
          return 1;
        }
      } else if ((!t.secure || t.handshakeVisible) &&
                 now - t.start > kConnectLimit) {
        t.connectTimedOut = true;
        return 1;
      }
      return 0;
    }
    t.connected = true;
    t.lastActivity = now;
  }
  if (downloaded != t.lastDownloaded || uploaded != t.lastUploaded) {
    t.lastDownloaded = downloaded;
    t.lastUploaded = uploaded;
    t.lastActivity = now;
  }
  if (now - t.lastActivity > kIdleLimit) {
    t.failure = (t.headComplete ? "no data from the server for "
                                : "no reply from the server for ") +
                decimal(std::chrono::seconds(kIdleLimit).count()) + " seconds";
    return 1;
  }
  return 0;
}

const std::string& userAgent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

// ---------------------------------------------------------------------------
// The exchange

Error sendError(std::string_view url, std::string cause) {
  return wrap("error sending HTTP request",
              wrap("Post " + quote(redact(url)), Error(std::move(cause))));
}

Error readError(std::string cause) {
  return wrap("error reading response body", Error(std::move(cause)));
}

// The Authorization header may go to `host` only if it is the endpoint's
// host or lies under it.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  if (host.find(':') != std::string_view::npos) return false;  // IPv6
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

std::string bareHost(const ParsedUrl& url) {
  return lowerAscii(splitPort(url.host).first);
}

std::string hostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::string(port);
}

struct Request {
  std::string url;   // as configured or resolved, for messages
  std::string wire;  // as libcurl requests it
  ParsedUrl parsed;
  Method method = Method::Post;
  bool withAuthorization = true;
};

class Exchange {
 public:
  // Reads the proxy and trust-store variables once for the whole exchange.
  Exchange(const std::vector<Header>& headers, const Body& body)
      : headers_(headers),
        body_(body),
        proxies_(ProxyEnvironment::read()),
        caFile_(environment("SSL_CERT_FILE")),
        caDir_(environment("SSL_CERT_DIR")) {}

  [[nodiscard]] std::expected<Response, Error> run(Request request);

 private:
  // Performs one request; returns the transfer's record, or the error of
  // the whole exchange.
  [[nodiscard]] std::expected<void, Error> perform(const Request& request,
                                                   Transfer& transfer);
  [[nodiscard]] std::string failureCause(const Request& request,
                                         const std::optional<Proxy>& proxy,
                                         const Transfer& transfer,
                                         CURLcode rc) const;

  const std::vector<Header>& headers_;
  const Body& body_;
  ProxyEnvironment proxies_;
  // The usual OpenSSL variables, so that a test CA can be trusted without
  // touching the system's store.
  std::string caFile_;
  std::string caDir_;
  CurlHandle curl_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

std::string Exchange::failureCause(const Request& request,
                                   const std::optional<Proxy>& proxy,
                                   const Transfer& transfer,
                                   CURLcode rc) const {
  const auto [host, explicitPort] = splitPort(request.parsed.host);
  const std::string port = !explicitPort.empty() ? std::string(explicitPort)
                           : request.parsed.scheme == "https" ? "443"
                                                              : "80";
  const std::string prefix = proxy ? "proxyconnect tcp: " : "";
  const std::string dialHost = proxy ? proxy->host : std::string(host);
  const std::string dialAddress =
      proxy ? hostPort(proxy->host, proxy->port) : hostPort(host, port);
  if (transfer.failure) return *transfer.failure;
  if (transfer.connectTimedOut) {
    return prefix + "dial tcp " + dialAddress + ": i/o timeout";
  }
  const std::string_view detail = errorBuffer_.data();
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return prefix + "dial tcp: lookup " + dialHost + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &err);
      if (err != 0) {
        return prefix + "dial tcp " + dialAddress +
               ": connect: " + systemReason(static_cast<int>(err));
      }
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!transfer.connected) {
        if (transfer.tlsStart) return "TLS handshake timeout";
        return prefix + "dial tcp " + dialAddress + ": i/o timeout";
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string_view reason = detail;
      for (std::string_view libraryPrefix :
           {"SSL certificate problem: ", "SSL: "}) {
        if (reason.starts_with(libraryPrefix)) {
          reason.remove_prefix(libraryPrefix.size());
        }
      }
      if (reason.empty()) reason = curl_easy_strerror(rc);
      return "tls: failed to verify certificate: " + std::string(reason);
    }
    case CURLE_GOT_NOTHING:
      return "server closed the connection without a reply";
    default:
      break;
  }
  return asCause(detail.empty() ? curl_easy_strerror(rc) : detail);
}

std::expected<void, Error> Exchange::perform(const Request& request,
                                             Transfer& transfer) {
  auto proxy = proxies_.forUrl(request.parsed);
  if (!proxy) return std::unexpected(sendError(request.url, proxy.error()));

  CURL* curl = curl_.get();
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';

  HeaderList headers;
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  bool ok = true;
  for (const Header& header : headers_) {
    if (equalFold(header.name, "authorization") && !request.withAuthorization) {
      continue;
    }
    if (equalFold(header.name, "content-type")) {
      if (request.method == Method::Get) continue;
      hasContentType = true;
    }
    if (equalFold(header.name, "accept-encoding")) hasAcceptEncoding = true;
    const auto value = trim(header.value, " \t");
    // "Name;" is libcurl's form for a header with an empty value.
    ok =
        ok && headers.append(header.name +
                             (value.empty() ? ";" : ": " + std::string(value)));
  }
  ok = ok && headers.append("Accept:") && headers.append("Expect:");
  if (request.method == Method::Post && !hasContentType) {
    ok = ok && headers.append("Content-Type:");
  }
  if (!hasAcceptEncoding) ok = ok && headers.append("Accept-Encoding: gzip");
  HeaderList proxyHeaders;
  ok = ok && proxyHeaders.append("Proxy-Connection:");
  if (!ok) return std::unexpected(sendError(request.url, "out of memory"));

  transfer.curl = curl;
  transfer.body = &body_;
  transfer.decodeGzip = !hasAcceptEncoding;
  transfer.secure = request.parsed.scheme == "https";

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.wire.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A fresh connection per request, so that libcurl never resends a request
  // on a reused connection that the server had closed.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  constexpr long kTlsVersions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, kTlsVersions);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
#if defined(__APPLE__) && defined(CURLSSLOPT_NATIVE_CA)
  if (caFile_.empty() && caDir_.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
  }
#endif
  // The proxy is always set, empty for none, so that libcurl never falls
  // back on its own reading of the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, *proxy ? (*proxy)->url.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (*proxy && (*proxy)->http) {
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, 80L);  // libcurl assumes 1080
  }
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyHeaders.get());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Decoded here, gzip only: libcurl would also undo deflate, br and zstd.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (request.method == Method::Post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  transfer.handshakeVisible =
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTlsStart) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer) == CURLE_OK;
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kConnectLimit + kHandshakeLimit).count()));

  transfer.start = Clock::now();
  transfer.lastActivity = transfer.start;
  const CURLcode rc = curl_easy_perform(curl);
  if (transfer.stoppedForRedirect) return {};
  if (rc == CURLE_OK) {
    // libcurl takes a connection closed inside the head for a reply.
    if (transfer.headComplete) return {};
    return std::unexpected(sendError(
        request.url, "connection closed before the reply head was complete"));
  }
  const std::string cause = failureCause(request, *proxy, transfer, rc);
  if (!transfer.headComplete) {
    return std::unexpected(sendError(request.url, cause));
  }
  return std::unexpected(
      readError(rc == CURLE_PARTIAL_FILE ? "unexpected EOF" : cause));
}

std::expected<Response, Error> Exchange::run(Request request) {
  curl_.reset(curl_easy_init());
  if (!curl_) {
    return std::unexpected(
        sendError(request.url, "cannot create an HTTP client handle"));
  }
  const std::string endpointHost = bareHost(request.parsed);
  const bool startedOnHttps = request.parsed.scheme == "https";
  for (int sent = 1;; ++sent) {
    Transfer transfer;
    if (auto done = perform(request, transfer); !done) {
      return std::unexpected(done.error());
    }
    if (!transfer.stoppedForRedirect) {
      if (transfer.gzip) {
        if (auto finished = transfer.decoder.finish(); !finished) {
          return std::unexpected(readError(finished.error()));
        }
      }
      return Response{transfer.status, std::move(transfer.received)};
    }

    // Resolve the Location against the URL just requested.
    const UrlHandle next(curl_url());
    if (!next) {
      return std::unexpected(sendError(request.url, "out of memory"));
    }
    CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, request.wire.c_str(),
                                kUrlFlags);
    if (rc == CURLUE_OK) {
      rc = curl_url_set(next.get(), CURLUPART_URL, transfer.location->c_str(),
                        kUrlFlags);
    }
    char* resolvedText = nullptr;
    if (rc == CURLUE_OK) {
      rc = curl_url_get(next.get(), CURLUPART_URL, &resolvedText, 0);
    }
    const std::unique_ptr<char, CurlFree> resolved(resolvedText);
    std::expected<ParsedUrl, std::string> parsed =
        std::unexpected(asCause(curl_url_strerror(rc)));
    if (rc == CURLUE_OK) parsed = parseUrl(resolved.get());
    if (!parsed) {
      return std::unexpected(sendError(
          request.url, "failed to parse Location header " +
                           quote(*transfer.location) + ": " + parsed.error()));
    }
    Request following;
    following.url = resolved.get();
    following.parsed = std::move(*parsed);
    if (sent >= kMaxRequests) {
      return std::unexpected(
          sendError(following.url,
                    "stopped after " + decimal(kMaxRequests) + " redirects"));
    }
    if (following.parsed.scheme != "http" &&
        following.parsed.scheme != "https") {
      return std::unexpected(sendError(
          following.url,
          "unsupported protocol scheme " + quote(following.parsed.scheme)));
    }
    if (following.parsed.host.empty()) {
      return std::unexpected(
          sendError(following.url, "http: no Host in request URL"));
    }
    auto wire = requestUrl(next.get());
    if (!wire) return std::unexpected(sendError(following.url, wire.error()));
    following.wire = std::move(*wire);
    following.method = transfer.status == 307 || transfer.status == 308
                           ? request.method
                           : Method::Get;
    // Once dropped the key stays dropped; it never goes in the clear after
    // the exchange began over TLS.
    following.withAuthorization =
        request.withAuthorization &&
        isDomainOrSubdomain(bareHost(following.parsed), endpointHost) &&
        !(startedOnHttps && following.parsed.scheme == "http");
    request = std::move(following);
  }
}

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) !=
               std::string_view::npos;
  });
}

}  // namespace

std::size_t StringBody::readAt(std::uint64_t offset,
                               std::span<char> out) const {
  if (offset >= text_.size()) return 0;
  const std::size_t count =
      std::min<std::uint64_t>(out.size(), text_.size() - offset);
  std::memcpy(out.data(), text_.data() + offset, count);
  return count;
}

std::expected<Response, Error> post(std::string_view url,
                                    const std::vector<Header>& headers,
                                    const Body& body) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    return std::unexpected(
        wrap("error creating HTTP request",
             wrap("parse " + quote(redact(url)), Error(parsed.error()))));
  }
  const bool isHttp = parsed->scheme == "http" || parsed->scheme == "https";
  if (isHttp) {
    for (const Header& header : headers) {
      if (!isToken(header.name)) {
        return std::unexpected(
            sendError(url, "invalid header field name " + quote(header.name)));
      }
      // The value itself is never shown: it may be the API key.
      if (std::any_of(header.value.begin(), header.value.end(), [](char c) {
            return c != '\t' && isControl(static_cast<unsigned char>(c));
          })) {
        return std::unexpected(sendError(
            url, "invalid header field value for " + quote(header.name)));
      }
    }
  }
  if (!isHttp) {
    return std::unexpected(
        sendError(url, "unsupported protocol scheme " + quote(parsed->scheme)));
  }
  if (parsed->host.empty()) {
    return std::unexpected(sendError(url, "http: no Host in request URL"));
  }

  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return std::unexpected(
        sendError(url, asCause(curl_easy_strerror(initialized))));
  }

  const UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(sendError(url, "out of memory"));
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    kUrlFlags | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return std::unexpected(sendError(url, asCause(curl_url_strerror(rc))));
  }
  auto wire = requestUrl(handle.get());
  if (!wire) return std::unexpected(sendError(url, wire.error()));

  Request request;
  request.url = text;
  request.wire = std::move(*wire);
  request.parsed = std::move(*parsed);
  Exchange exchange(headers, body);
  return exchange.run(std::move(request));
}

}  // namespace pictitle::http
