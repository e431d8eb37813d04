// The secrets that a URL's credentials give away: what to mask wherever a
// line may echo what was sent to the endpoint or to a proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pictitle::http {

// For a URL with a password, as libcurl reads it (a text without "://" as
// an http URL, as a proxy variable is read): the password and
// "user:password" as libcurl sends them (escapes undone), and the Base64 of
// "user:password" that Basic credentials carry. Where libcurl refuses the
// text, the bytes between the first ':' after "//" and the last '@', as
// they are written. Empty when there is no password.
[[nodiscard]] std::vector<std::string> credentialSecrets(std::string_view url);

}  // namespace pictitle::http
