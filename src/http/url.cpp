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

// The bytes of a text that redact() hides, as [begin, end).
struct Hidden {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The scheme and what follows its ':', as the text plainly shows them: a
// letter, then letters, digits, '+', '-' and '.' up to ':'. The scheme is
// lower-cased, and empty when the text has none.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

SchemeSplit splitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((isAsciiDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) {
      continue;
    }
    if (c != ':' || i == 0) break;
    return {lowerAscii(text.substr(0, i)), text.substr(i + 1)};
  }
  return {"", text};
}

// Whether `split` is a scheme, "//" and an authority that is not empty: the
// only form handed to libcurl, which reads absolute URLs alone (and would
// take "http:///v1" for the host "v1").
bool hasAuthority(const SchemeSplit& split) {
  return !split.scheme.empty() && split.rest.size() > 2 &&
         split.rest.starts_with("//") &&
         std::string_view("/?#").find(split.rest[2]) == std::string_view::npos;
}

// libcurl's reading of `text`: the handle, or libcurl's reason.
std::expected<CurlUrlHandle, std::string> readWithLibcurl(
    std::string_view text) {
  CurlUrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::string copy(text);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(),
                                    kUrlFlags | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return handle;
}

// The password as the text itself shows it, for text that libcurl does not
// split into a user and a password: everything between the first ':' after
// "//" and the last '@'. A password written with '#', '/', '?' or '@' as
// they are makes libcurl read a port, a path or a host instead, or refuse
// the text; this hides all of it.
std::optional<Hidden> rawPasswordRange(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t start = slashes + 2;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return Hidden{colon + 1, at};
}

// The password's bytes in `text`: where libcurl reads a user, its split
// decides (the userinfo right after "//", up to the first '@'); otherwise
// the raw rule above.
std::optional<Hidden> passwordRange(std::string_view text,
                                    const SchemeSplit& split, CURLU* parsed) {
  if (parsed != nullptr) {
    if (const auto user = urlPartIfAny(parsed, CURLUPART_USER)) {
      const auto password = urlPartIfAny(parsed, CURLUPART_PASSWORD);
      if (!password) return std::nullopt;
      const std::size_t start = text.size() - split.rest.size() + 2;
      const std::string userinfo = *user + ":" + *password + "@";
      if (text.substr(start).starts_with(userinfo)) {
        const std::size_t begin = start + user->size() + 1;
        return Hidden{begin, begin + password->size()};
      }
    }
  }
  return rawPasswordRange(text);
}

std::optional<Hidden> passwordRange(std::string_view text) {
  const SchemeSplit split = splitScheme(text);
  if (!hasAuthority(split)) return rawPasswordRange(text);
  const auto parsed = readWithLibcurl(text);
  return passwordRange(text, split, parsed ? parsed->get() : nullptr);
}

// `text[begin, begin + size)` quoted, with the bytes in `hidden` as "***".
std::string quoteShown(std::string_view text, std::size_t begin,
                       std::size_t size, const std::optional<Hidden>& hidden) {
  const std::size_t end = begin + size;
  if (!hidden || end <= hidden->begin || begin >= hidden->end) {
    return quote(text.substr(begin, size));
  }
  std::string shown(text.substr(begin, std::max(begin, hidden->begin) - begin));
  shown += "***";
  if (end > hidden->end) shown += text.substr(hidden->end, end - hidden->end);
  return quote(shown);
}

// Whether an ASCII byte may not appear as itself in a host.
bool invalidInHost(unsigned char c) {
  if (isAsciiAlnum(c)) return false;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~")
             .find(static_cast<char>(c)) == std::string_view::npos;
}

// The byte that the escape "%HH" at text[at] stands for, or -1 when none
// starts there.
int escapedByte(std::string_view text, std::size_t at) {
  if (text.size() - at < 3 || text[at] != '%') return -1;
  const int high = hexDigitValue(text[at + 1]);
  const int low = hexDigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The first '%' in `text` that does not start an escape, or npos.
std::size_t badEscape(std::string_view text) {
  for (auto at = text.find('%'); at != std::string_view::npos;
       at = text.find('%', at + 1)) {
    if (escapedByte(text, at) < 0) return at;
  }
  return std::string_view::npos;
}

// libcurl takes any '%' as it is; an escape that is not one fails here, in
// the whole text but its query (which is sent as it is). The escape is
// quoted as redact() shows it.
std::optional<std::string> checkEscapes(std::string_view text,
                                        const std::optional<Hidden>& hidden) {
  const std::size_t fragment = std::min(text.find('#'), text.size());
  const std::size_t query = std::min(text.find('?'), fragment);
  for (const auto& [begin, end] :
       {std::pair{std::size_t{0}, query}, std::pair{fragment, text.size()}}) {
    const auto at = badEscape(text.substr(begin, end - begin));
    if (at != std::string_view::npos) {
      const std::size_t size = std::min<std::size_t>(3, end - begin - at);
      return "invalid URL escape " + quoteShown(text, begin + at, size, hidden);
    }
  }
  return std::nullopt;
}

// The bytes libcurl lets through in a host and in an IPv6 zone that no URL
// may hold there: any ASCII byte outside the host's set, and in a zone an
// escape of one of those too (a zone may escape only a byte it could hold
// as it is, or a byte outside ASCII). `at` is where `part` lies in
// `text` (npos when libcurl decoded it), so that a quoted piece never shows
// a byte that redact() hides.
std::optional<std::string> checkHostBytes(std::string_view text, std::size_t at,
                                          std::string_view part, bool zone,
                                          const std::optional<Hidden>& hidden) {
  const auto quoted = [&](std::size_t i, std::size_t size) {
    size = std::min(size, part.size() - i);
    return at == std::string_view::npos
               ? quote(part.substr(i, size))
               : quoteShown(text, at + i, size, hidden);
  };
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (zone && c == '%') {
      const int value = escapedByte(part, i);
      if (value < 0 || (value != '%' && value < 0x80 &&
                        invalidInHost(static_cast<unsigned char>(value)))) {
        return "invalid URL escape " + quoted(i, 3);
      }
      i += 2;
      continue;
    }
    if (c < 0x80 && invalidInHost(c)) {
      return "invalid character " + quoted(i, 1) + " in host name";
    }
  }
  return std::nullopt;
}

// The zone of a bracketed host as the text writes it ("[fe80::1%25ZONE]"),
// judged as checkHostBytes judges a zone.
std::optional<std::string> checkZoneAsWritten(std::string_view text,
                                              const SchemeSplit& split) {
  const std::size_t authority = text.size() - split.rest.size() + 2;
  const std::size_t end =
      std::min(text.find_first_of("/?#", authority), text.size());
  const std::size_t open = text.find('[', authority);
  if (open >= end) return std::nullopt;
  const std::size_t close = text.find(']', open);
  const std::size_t zone = text.find("%25", open);
  if (close >= end || zone >= close) return std::nullopt;
  const std::size_t at = zone + 3;
  return checkHostBytes(text, at, text.substr(at, close - at), true,
                        rawPasswordRange(text));
}

// The host as the text writes it, for a text libcurl refused: after the
// authority's last '@', without a port; judged as checkHostBytes judges a
// host, escapes left to libcurl, so that a byte no host may hold is named
// the same whichever libcurl refused it.
std::optional<std::string> checkHostAsWritten(
    std::string_view text, const SchemeSplit& split,
    const std::optional<Hidden>& hidden) {
  const std::size_t authority = text.size() - split.rest.size() + 2;
  const std::size_t end =
      std::min(text.find_first_of("/?#", authority), text.size());
  std::size_t begin = authority;
  if (const auto at = text.rfind('@', end);
      at != std::string_view::npos && at >= authority) {
    begin = at + 1;
  }
  std::string_view host = text.substr(begin, end - begin);
  if (host.starts_with('[')) return std::nullopt;
  host = host.substr(0, host.find(':'));
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  return checkHostBytes(text, begin, host, false, hidden);
}

bool validUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAsciiAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) !=
               std::string_view::npos;
  });
}

// What libcurl accepts but no URL may hold: a userinfo byte outside its
// set, a bad byte in the host or its zone.
std::optional<std::string> checkParts(std::string_view text,
                                      const SchemeSplit& split, CURLU* parsed,
                                      const std::optional<Hidden>& hidden) {
  const std::size_t authority = text.size() - split.rest.size() + 2;
  std::size_t hostAt = authority;
  if (const auto user = urlPartIfAny(parsed, CURLUPART_USER)) {
    const auto password = urlPartIfAny(parsed, CURLUPART_PASSWORD);
    if (!validUserinfo(*user) || (password && !validUserinfo(*password))) {
      return "invalid userinfo";
    }
    hostAt = text.find('@', authority) + 1;
  }
  const std::string host = urlPart(parsed, CURLUPART_HOST);
  if (!host.starts_with('[')) {
    return checkHostBytes(text, text.find(host, hostAt), host, false, hidden);
  }
  const auto zone = urlPartIfAny(parsed, CURLUPART_ZONEID);
  if (!zone) return std::nullopt;
  return checkHostBytes(text, text.find(*zone + "]", hostAt), *zone, true,
                        hidden);
}

}  // namespace

std::expected<Url, std::string> parseUrl(std::string_view raw) {
  // Refused here, whatever the running libcurl would make of it: some
  // versions take a line break in a path.
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return isAsciiControl(static_cast<unsigned char>(c));
      })) {
    return std::unexpected("invalid control character in URL");
  }
  const SchemeSplit split = splitScheme(raw);
  Url url;
  url.scheme = split.scheme;
  if (!hasAuthority(split)) {
    if (raw.starts_with(':')) return std::unexpected("missing protocol scheme");
    // Guards against a mistyped scheme being read as a relative path.
    if (split.scheme.empty() &&
        raw.substr(0, raw.find_first_of("/?#")).find(':') !=
            std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
    // Opaque, as in "mailto:x", is taken as it is.
    if (!split.scheme.empty() && !split.rest.starts_with('/')) return url;
    if (auto problem = checkEscapes(raw, rawPasswordRange(raw))) {
      return std::unexpected(*problem);
    }
    return url;
  }

  // An IPv6 zone's escapes are judged before libcurl reads the text, since
  // libcurls differ on an escaped blank there.
  if (auto problem = checkZoneAsWritten(raw, split)) {
    return std::unexpected(*problem);
  }
  const auto parsed = readWithLibcurl(raw);
  if (!parsed) {
    if (auto problem = checkHostAsWritten(raw, split, rawPasswordRange(raw))) {
      return std::unexpected(*problem);
    }
    return std::unexpected(parsed.error());
  }
  CURLU* const handle = parsed->get();
  const auto hidden = passwordRange(raw, split, handle);
  if (auto problem = checkParts(raw, split, handle, hidden)) {
    return std::unexpected(*problem);
  }
  if (auto problem = checkEscapes(raw, hidden)) {
    return std::unexpected(*problem);
  }
  if (url.scheme != "http" && url.scheme != "https") return url;
  std::string host = lowerAscii(urlPart(handle, CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return url;
  url.host = std::move(host);
  url.port = urlPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(handle, CURLUPART_USER, nullptr, 0);
  curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0);
  url.requestUrl = urlPart(handle, CURLUPART_URL);
  if (url.requestUrl.empty()) return std::unexpected("out of memory");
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
  const auto hidden = passwordRange(url);
  if (!hidden) return std::string(url);
  std::string shown(url.substr(0, hidden->begin));
  shown += "***";
  shown += url.substr(hidden->end);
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
