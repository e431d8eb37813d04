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
#include "suggest/reply.hpp"

namespace pictitle {

// A suggested name, and the image's state as it was opened to be read: the
// rename checks that the entry it moves is still that file.
struct Suggestion {
  std::string name;
  FileState image;
};

// Asks the configured model for a name for the image at `imageFilename`
// (used exactly as typed), read while the request is sent; `settings` goes
// on to the transport. Returns a name that ends, compared without regard to
// case, with the image's extension, and the image's state as it was opened.
// Errors: "error reading image file: ..." (before anything is sent when it
// cannot be opened or is not a regular file), "error marshalling request
// data: ...", and sendJSONRequest's.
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

// Turns the model's answer `content` into a name: trimmed as
// trimUnicodeSpace does and its extension dropped, then kept in its own case
// if it ends with `originalExtension` when both are lowered as lowerCase
// does, else with `originalExtension` appended. Blanks give the extension.
[[nodiscard]] std::string filenameFromContent(
    std::string_view content, std::string_view originalExtension);

// The name for the reply `response`. Errors: "API error (status N): BODY"
// for a status other than 200, with the body exactly as received;
// "error unmarshalling response: ..." with decodeOpenAIResponse's error;
// "empty response from API" when there is no choice or the first choice's
// content is empty, with explainEmptyReply's line as its detail;
// "incomplete response from API: ..." when the first choice's finish_reason
// is "length" or "content_filter", naming it, with a filter's verdict as
// the detail.
[[nodiscard]] std::expected<std::string, Error> suggestionFromResponse(
    http::Response response, std::string_view originalExtension);

// What a reply without an answer held instead, as one line: the error of
// the top level or of the first choice, the refusal, a content filter's
// verdict, tool calls only or reasoning only (and whether it was cut short);
// empty when it held none of these.
[[nodiscard]] std::string explainEmptyReply(const OpenAIResponse& response);

}  // namespace pictitle
