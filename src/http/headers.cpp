#include "http/headers.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace pictitle::http {

namespace {

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) !=
               std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> invalidHeader(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (!isToken(header.name)) {
      return "invalid header field name " + quote(header.name);
    }
    if (std::any_of(header.value.begin(), header.value.end(), [](char c) {
          return c != '\t' && isAsciiControl(static_cast<unsigned char>(c));
        })) {
      return "invalid header field value for " + quote(header.name);
    }
  }
  return std::nullopt;
}

HeaderLines requestHeaderLines(const std::vector<Header>& headers,
                               const Request& request, Expect expect) {
  HeaderLines out;
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  for (const Header& header : headers) {
    if (equalFold(header.name, "authorization") && !request.withAuthorization) {
      continue;
    }
    if (equalFold(header.name, "content-type")) {
      if (request.verb == Method::kGet) continue;
      hasContentType = true;
    }
    if (equalFold(header.name, "accept-encoding")) hasAcceptEncoding = true;
    const auto value = trim(header.value, " \t");
    out.lines.emplace_back(header.name +
                           (value.empty() ? ";" : ": " + std::string(value)));
  }
  out.lines.emplace_back("Accept:");
  if (expect == Expect::kContinue && request.verb == Method::kPost) {
    out.lines.emplace_back("Expect: 100-continue");
  }
  if (request.verb == Method::kPost && !hasContentType) {
    out.lines.emplace_back("Content-Type:");
  }
  if (!hasAcceptEncoding) out.lines.emplace_back("Accept-Encoding: gzip");
  out.decodeGzip = !hasAcceptEncoding;
  return out;
}

}  // namespace pictitle::http
