#include "http/reply_limit.hpp"

#include <curl/curl.h>

#include "base/text.hpp"

namespace pictitle::http {

static_assert(kMaxHeaderLineBytes == CURL_MAX_HTTP_HEADER,
              "the header line bound is libcurl's");

std::string tooLargeCause(std::uint64_t limit) {
  return "reply body too large (over " + sizeText(limit) + ")";
}

std::string headerTooLargeCause() {
  return "reply header too large (a line over " +
         decimal(kMaxHeaderLineBytes / 1024) + " KiB)";
}

}  // namespace pictitle::http
