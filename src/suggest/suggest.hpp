// The name suggestion: reading the image, the exchange, and the rule that
// turns the model's answer into a name with the image's extension.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "config/config.hpp"
#include "http/http.hpp"

namespace pictitle {

// A suggested name, and the image's state as it was opened to be read: the
// rename checks that the entry it moves is still that file.
struct Suggestion {
  std::string name;
  FileState image;
};

// Asks the configured model for a name for the image at `imageFilename`
// (used exactly as typed). Returns a name that ends, compared without regard
// to case, with the image's extension, or an error with a complete message:
// "error reading image file: ..." (when the image cannot be opened, is not
// a regular file, or cannot be read or changes size while it is being sent;
// an open failure stops everything before a byte is sent), "error
// marshalling request data: ...", or any error of sendJSONRequest. Reads
// the image while the request is sent, never holding it whole. Only reads
// the image; never prints.
// `settings` goes on to the transport.
[[nodiscard]] std::expected<Suggestion, Error> getSuggestedFilename(
    const std::string& imageFilename, const Config& config,
    const http::Settings& settings);

// Posts `requestBody` to config.Endpoint with the bearer token
// config.APIKey, accepts only status 200 and turns the first choice's
// message content into a name ending in `originalExtension` (the image's
// extension with its dot, as typed). Errors: those of http::post,
// "API error (status N): BODY", "error unmarshalling response: ..." and
// "empty response from API".
[[nodiscard]] std::expected<std::string, Error> sendJSONRequest(
    const http::Body& requestBody, std::string_view originalExtension,
    const Config& config, const http::Settings& settings);

// Turns the model's answer `content` (not empty) into a name: white space
// trimmed at both ends (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), its extension
// dropped; then, if it ends with `originalExtension` compared in lower case
// (ASCII text by A-Z only, other text by Unicode's simple lower-case
// mapping, bytes that are not valid UTF-8 as they are), it is returned in its
// own case, else with `originalExtension` appended as given. Content of blanks
// only gives `originalExtension`. The name is made in `content`'s own
// buffer, so a long answer costs no copy.
[[nodiscard]] std::string filenameFromContent(
    std::string content, std::string_view originalExtension);

// The name for the reply `response`. Errors: "API error (status N): BODY"
// for a status other than 200, with the body exactly as received;
// "error unmarshalling response: ..." with decodeOpenAIResponse's error;
// "empty response from API" when there is no choice or the first choice's
// content is empty. The body is dropped as soon as it has been read, so
// that it is never held beside the name made from it.
[[nodiscard]] std::expected<std::string, Error> suggestionFromResponse(
    http::Response response, std::string_view originalExtension);

}  // namespace pictitle
