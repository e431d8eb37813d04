// libcurl's URL API as the URL and proxy readers use it: an owned handle
// and the text of one part.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace pictitle::http {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The text of `part` of `url` (curl_url_get with `flags`), or nullopt when
// the part is absent or cannot be had. A part can be present and empty, as
// the user of "http://:pw@host/".
[[nodiscard]] inline std::optional<std::string> urlPartIfAny(
    CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &text, flags);
  const std::unique_ptr<char, CurlFree> owned(text);
  if (rc != CURLUE_OK || text == nullptr) return std::nullopt;
  return std::string(text);
}

// As above, empty when the part is absent.
[[nodiscard]] inline std::string urlPart(CURLU* url, CURLUPart part,
                                         unsigned flags = 0) {
  return urlPartIfAny(url, part, flags).value_or("");
}

}  // namespace pictitle::http
