#include "http/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/curl_url.hpp"

namespace pictitle::http {

namespace {

constexpr unsigned kUrlFlags =
    CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// The bytes of `url` that redact() hides, as [begin, end); empty when none.
std::pair<std::size_t, std::size_t> passwordRange(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return {0, 0};
  const std::size_t start = slashes + 2;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {0, 0};
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {0, 0};
  return {colon + 1, at};
}

// The syntax checks that word the parse errors. `quoted` shows a piece of
// the text with the password's bytes hidden.
class Checker {
 public:
  explicit Checker(std::string_view raw)
      : raw_(raw), hidden_(passwordRange(raw)) {}

  // The scheme, lower-cased, and the authority, or nullopt when there is
  // none; the reason when the text is not a URL.
  struct Parts {
    std::string scheme;
    std::optional<std::string_view> authority;
  };
  [[nodiscard]] std::expected<Parts, std::string> check() const;

 private:
  enum class Component { Host, Zone, Other };

  [[nodiscard]] std::string quoted(std::string_view piece) const;
  [[nodiscard]] std::optional<std::string> checkEscapes(
      std::string_view text, Component component) const;
  [[nodiscard]] std::optional<std::string> checkHost(
      std::string_view host) const;
  [[nodiscard]] std::optional<std::string> checkPort(
      std::string_view colonPort) const;

  std::string_view raw_;
  std::pair<std::size_t, std::size_t> hidden_;
};

std::string Checker::quoted(std::string_view piece) const {
  const auto begin = static_cast<std::size_t>(piece.data() - raw_.data());
  const std::size_t end = begin + piece.size();
  const auto [hideBegin, hideEnd] = hidden_;
  if (end <= hideBegin || begin >= hideEnd) return quote(piece);
  std::string shown(raw_.substr(begin, std::max(begin, hideBegin) - begin));
  shown += "***";
  if (end > hideEnd) shown += raw_.substr(hideEnd, end - hideEnd);
  return quote(shown);
}

// Whether an ASCII byte may not appear as itself in a host.
bool invalidInHost(unsigned char c) {
  if (isAsciiAlnum(c)) return false;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~")
             .find(static_cast<char>(c)) == std::string_view::npos;
}

std::optional<std::string> Checker::checkEscapes(std::string_view text,
                                                 Component component) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const auto escape = text.substr(i, 3);
      if (escape.size() < 3 || hexDigitValue(escape[1]) < 0 ||
          hexDigitValue(escape[2]) < 0) {
        return "invalid URL escape " + quoted(escape);
      }
      const int value =
          hexDigitValue(escape[1]) * 16 + hexDigitValue(escape[2]);
      // A host may escape only non-ASCII bytes (and % itself, which starts an
      // IPv6 zone); a zone only bytes it could also hold as they are.
      const bool badInHost =
          component == Component::Host && value < 0x80 && escape != "%25";
      const bool badInZone = component == Component::Zone && escape != "%25" &&
                             value != ' ' && value < 0x80 &&
                             invalidInHost(static_cast<unsigned char>(value));
      if (badInHost || badInZone) return "invalid URL escape " + quoted(escape);
      i += 2;
      continue;
    }
    if (component != Component::Other && c < 0x80 && invalidInHost(c)) {
      return "invalid character " + quoted(text.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

std::optional<std::string> Checker::checkPort(
    std::string_view colonPort) const {
  if (colonPort.empty()) return std::nullopt;
  if (colonPort[0] == ':' &&
      std::all_of(colonPort.begin() + 1, colonPort.end(), isAsciiDigit)) {
    return std::nullopt;
  }
  return "invalid port " + quoted(colonPort) + " after host";
}

std::optional<std::string> Checker::checkHost(std::string_view host) const {
  if (!host.starts_with('[')) {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (auto problem = checkPort(host.substr(colon))) return problem;
    }
    return checkEscapes(host, Component::Host);
  }
  const auto close = host.rfind(']');
  if (close == std::string_view::npos) return "missing ']' in host";
  if (auto problem = checkPort(host.substr(close + 1))) return problem;
  const auto zone = host.substr(0, close).find("%25");
  if (zone == std::string_view::npos) {
    return checkEscapes(host, Component::Host);
  }
  if (auto problem = checkEscapes(host.substr(0, zone), Component::Host)) {
    return problem;
  }
  if (auto problem =
          checkEscapes(host.substr(zone, close - zone), Component::Zone)) {
    return problem;
  }
  return checkEscapes(host.substr(close), Component::Host);
}

// Takes the scheme off `rest` and returns it lower-cased: a letter, then
// letters, digits, '+', '-' and '.' up to ':'. Returns "" when the text has
// none, and ":" when it begins with ':'.
std::string splitScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((isAsciiDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) {
      continue;
    }
    if (c != ':') break;
    if (i == 0) return ":";
    std::string scheme = lowerAscii(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    return scheme;
  }
  return "";
}

bool validUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAsciiAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) !=
               std::string_view::npos;
  });
}

std::expected<Checker::Parts, std::string> Checker::check() const {
  if (std::any_of(raw_.begin(), raw_.end(), [](char c) {
        return isAsciiControl(static_cast<unsigned char>(c));
      })) {
    return std::unexpected("invalid control character in URL");
  }
  std::string_view rest = raw_.substr(0, raw_.find('#'));
  const std::string_view fragment =
      rest.size() < raw_.size() ? raw_.substr(rest.size() + 1) : "";
  Parts parts;
  parts.scheme = splitScheme(rest);
  if (parts.scheme == ":") return std::unexpected("missing protocol scheme");
  rest = rest.substr(0, rest.find('?'));  // the query is sent as it is
  if (!rest.starts_with('/')) {
    if (!parts.scheme.empty()) return parts;  // opaque, as in "mailto:x"
    // Guards against a mistyped scheme being read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!parts.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    rest.remove_prefix(2 + authority.size());
    const auto at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto problem = checkHost(host)) return std::unexpected(*problem);
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::unexpected("invalid userinfo");
      if (auto problem = checkEscapes(userinfo, Component::Other)) {
        return std::unexpected(*problem);
      }
    }
    parts.authority = authority;
  }
  if (auto problem = checkEscapes(rest, Component::Other)) {
    return std::unexpected(*problem);
  }
  if (auto problem = checkEscapes(fragment, Component::Other)) {
    return std::unexpected(*problem);
  }
  return parts;
}

}  // namespace

std::expected<Url, std::string> parseUrl(std::string_view raw) {
  const auto parts = Checker(raw).check();
  if (!parts) return std::unexpected(parts.error());
  Url url;
  url.scheme = parts->scheme;
  const bool spoken = url.scheme == "http" || url.scheme == "https";
  if (!spoken || !parts->authority || parts->authority->empty()) return url;

  const CurlUrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::string text(raw);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    kUrlFlags | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  std::string host = lowerAscii(urlPart(handle.get(), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return url;
  url.host = std::move(host);
  url.port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  url.wire = urlPart(handle.get(), CURLUPART_URL);
  if (url.wire.empty()) return std::unexpected("out of memory");
  return url;
}

std::expected<std::string, std::string> resolveReference(
    std::string_view base, std::string_view location) {
  const CurlUrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::string baseText(base);
  const std::string locationText(location);
  CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, baseText.c_str(), kUrlFlags);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(handle.get(), CURLUPART_URL, locationText.c_str(),
                      kUrlFlags);
  }
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  std::string resolved = urlPart(handle.get(), CURLUPART_URL);
  if (resolved.empty()) return std::unexpected("out of memory");
  return resolved;
}

std::string redact(std::string_view url) {
  const auto [begin, end] = passwordRange(url);
  if (begin == end && begin == 0) return std::string(url);
  std::string shown(url.substr(0, begin));
  shown += "***";
  shown += url.substr(end);
  return shown;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.');
}

bool isIpAddress(std::string_view host) {
  const std::string text(host);
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string hostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace pictitle::http
