#include "libcurl_says.hpp"

#include <memory>

#include <curl/curl.h>

namespace pictitle::testing {

std::string libcurlUrlReason(std::string_view text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(
      curl_url(), &curl_url_cleanup);
  const std::string copy(text);
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE |
                       CURLU_URLENCODE | CURLU_PATH_AS_IS);
  return rc == CURLUE_OK ? "" : curl_url_strerror(rc);
}

LibcurlOutcome libcurlPost(const std::string& url) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(
      curl_easy_init(), &curl_easy_cleanup);
  LibcurlOutcome outcome;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  auto write = +[](char* data, size_t, size_t size, void* out) {
    static_cast<std::string*>(out)->append(data, size);
    return size;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &outcome.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    outcome.error =
        errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return outcome;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  return outcome;
}

}  // namespace pictitle::testing
