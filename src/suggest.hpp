// The name suggestion: the chat-completions request, the exchange and the
// rules that turn the model's answer into a name with the image's extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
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
// `settings` goes on to the transport.
[[nodiscard]] std::expected<std::string, Error> getSuggestedFilename(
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

// The building blocks of the two operations above.

// `text` as a JSON string in double quotes: '"' and '\\' escaped with a
// backslash; backspace, form feed, line feed, carriage return and tab as
// their two-character escapes; other bytes below 0x20 and '<', '>', '&' as
// \u00XX with lower-case hex digits; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of valid UTF-8 as \ufffd. Everything
// else, '/' and valid non-ASCII characters included, is written unchanged.
[[nodiscard]] std::string encodeJSONString(std::string_view text);

// The shortest decimal text that reads back as `value`: plain notation when
// the magnitude is zero or from 1e-6 up to below 1e21 ("0.7", "100",
// "0.000001"), otherwise with an exponent ("1e-7", "1.5e+21"). Error:
// "json: unsupported value: NaN" (or "+Inf", "-Inf") when `value` is not
// finite.
[[nodiscard]] std::expected<std::string, Error> encodeJSONNumber(double value);

// The encoded chat-completions request for one image, generated while it is
// read: a fixed prefix, the image's Base64 text made from its bytes on
// demand, and a fixed suffix. Holds the image once and nothing of the size
// of its Base64 text. Made by encodeOpenAIRequest.
class OpenAIRequestBody final : public http::Body {
 public:
  [[nodiscard]] std::uint64_t size() const override;
  std::size_t readAt(std::uint64_t offset, std::span<char> out) const override;

 private:
  friend std::expected<OpenAIRequestBody, Error> encodeOpenAIRequest(
      std::string, std::string_view, std::string_view, double);
  OpenAIRequestBody(std::string prefix, std::string imageData,
                    std::string suffix);

  // Copies Base64 text from `offset` within it; returns the count copied.
  std::size_t readBase64(std::uint64_t offset, std::span<char> out) const;

  std::string prefix_;
  std::string imageData_;
  std::string suffix_;
};

// Encodes the request for the image bytes `imageData` with the media type
// "image/" + `imageType`, the model `model` and the temperature
// `temperature`, as compact JSON:
//   {"model":M,"messages":[{"role":"user","content":[
//   {"type":"text","text":INSTRUCTION},{"type":"image_url",
//   "image_url":{"url":"data:image/TYPE;base64,BASE64"}}]}],"temperature":T}
// with "temperature" left out when it is zero (negative zero included), the
// standard Base64 alphabet with "=" padding on one line, and strings and the
// number as encodeJSONString and encodeJSONNumber write them. Error: that of
// encodeJSONNumber for a temperature that is not finite.
[[nodiscard]] std::expected<OpenAIRequestBody, Error> encodeOpenAIRequest(
    std::string imageData, std::string_view imageType, std::string_view model,
    double temperature);

// Turns the model's answer `content` (not empty) into a name: white space
// trimmed at both ends (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), its extension
// dropped; then, if it ends with `originalExtension` compared in lower case
// (ASCII text by A-Z only, other text by Unicode's simple lower-case
// mapping, bytes that are not valid UTF-8 as they are), it is returned in its
// own case, else with `originalExtension` appended as given. Content of blanks
// only gives `originalExtension`.
[[nodiscard]] std::string filenameFromContent(
    std::string_view content, std::string_view originalExtension);

// The name for the reply `response`. Errors: "API error (status N): BODY"
// for a status other than 200, with the body exactly as received;
// "error unmarshalling response: ..." with decodeOpenAIResponse's error;
// "empty response from API" when there is no choice or the first choice's
// content is empty.
[[nodiscard]] std::expected<std::string, Error> suggestionFromResponse(
    const http::Response& response, std::string_view originalExtension);

}  // namespace pictitle
