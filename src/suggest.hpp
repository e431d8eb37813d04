// The name suggestion: the chat-completions request, the exchange and the
// rules that turn the model's answer into a name with the image's extension.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "http.hpp"

namespace pictitle {

// Asks the configured model for a name for the image at `imageFilename`
// (used exactly as typed). Returns a name that ends, compared without regard
// to case, with the image's extension, or an error with a complete message:
// "error reading image file: ...", "error marshalling request data: ...",
// or any error of sendJSONRequest. Only reads the image; never prints.
[[nodiscard]] std::expected<std::string, Error> getSuggestedFilename(
    const std::string& imageFilename, const Config& config);

// Posts `requestBody` to config.Endpoint with the bearer token
// config.APIKey, accepts only status 200 and turns the first choice's
// message content into a name ending in `originalExtension` (the image's
// extension with its dot, as typed). Errors: those of http::post,
// "API error (status N): BODY", "error unmarshalling response: ..." and
// "empty response from API".
[[nodiscard]] std::expected<std::string, Error> sendJSONRequest(
    const http::Body& requestBody, std::string_view originalExtension,
    const Config& config);

}  // namespace pictitle
