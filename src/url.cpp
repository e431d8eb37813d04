#include "url.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"

namespace pictitle::http {

namespace {

enum class Component { Host, Zone, Path, UserPassword, Fragment };

// Whether an ASCII byte may not appear as itself in a host.
bool invalidInHost(unsigned char c) {
  if (isAsciiAlnum(c)) return false;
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
      if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
          hexDigitValue(text[i + 2]) < 0) {
        return std::unexpected("invalid URL escape " +
                               quote(text.substr(i, 3)));
      }
      const auto escape = text.substr(i, 3);
      const int value =
          hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]);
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
  return std::all_of(port.begin() + 1, port.end(), isAsciiDigit);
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
    return isAsciiAlnum(static_cast<unsigned char>(c)) ||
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
    if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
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

}  // namespace

std::expected<ParsedUrl, std::string> parseUrl(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return isAsciiControl(static_cast<unsigned char>(c));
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

std::string portOf(const ParsedUrl& url) {
  const std::string_view port = splitPort(url.host).second;
  if (!port.empty()) return std::string(port);
  return url.scheme == "https" ? "443" : "80";
}

bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.');
}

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

}  // namespace pictitle::http
