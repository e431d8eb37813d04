#include "http/credentials.hpp"

#include <span>

#include <curl/curl.h>

#include "base/base64.hpp"
#include "http/curl_url.hpp"

namespace pictitle::http {

namespace {

std::string base64Of(std::string_view text) {
  std::string out(base64Length(text.size()), '\0');
  const std::span<const unsigned char> bytes(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  out.resize(encodeBase64(bytes, out.data()));
  return out;
}

// The password as the text shows it, for a text libcurl refuses.
std::string writtenPassword(std::string_view url) {
  const auto slashes = url.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {};
  return std::string(url.substr(colon + 1, at - colon - 1));
}

}  // namespace

std::vector<std::string> credentialSecrets(std::string_view url) {
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::vector<std::string> secrets;
  const CurlUrlHandle handle(curl_url());
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                             CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const std::string password =
        urlPart(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (!password.empty()) {
      const std::string userPassword =
          urlPart(handle.get(), CURLUPART_USER, CURLU_URLDECODE) + ":" +
          password;
      secrets = {password, userPassword, base64Of(userPassword)};
    }
    return secrets;
  }
  std::string written = writtenPassword(text);
  if (!written.empty()) secrets.push_back(std::move(written));
  return secrets;
}

}  // namespace pictitle::http
