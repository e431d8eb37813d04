// What the running libcurl itself says, for tests of messages that are
// libcurl's own: they compare with this rather than with one version's
// wording.
#pragma once

#include <string>
#include <string_view>

namespace pictitle::testing {

// curl_url_strerror for libcurl's reading of `text` as the transport reads
// an absolute URL (unknown schemes, spaces and a path as written taken), or
// "" when libcurl takes it.
[[nodiscard]] std::string libcurlUrlReason(std::string_view text);

// The outcome of a bare POST of "{}" to `url` with nothing else set.
struct LibcurlOutcome {
  long status = 0;    // the reply's status, 0 when the transfer failed
  std::string body;   // the reply's body
  std::string error;  // the error buffer, else curl_easy_strerror; "" if none
};
[[nodiscard]] LibcurlOutcome libcurlPost(const std::string& url);

}  // namespace pictitle::testing
