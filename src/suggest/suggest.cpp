#include "suggest/suggest.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "rename/filename.hpp"
#include "suggest/reply.hpp"
#include "suggest/request.hpp"

namespace pictitle {

std::string filenameFromContent(std::string_view content,
                                std::string_view originalExtension) {
  const std::string_view stem = stemOf(trimUnicodeSpace(content));
  if (lowerCase(stem).ends_with(lowerCase(originalExtension))) {
    return std::string(stem);
  }
  std::string name(stem);
  name += originalExtension;
  return name;
}

std::expected<std::string, Error> suggestionFromResponse(
    const http::Response& response, std::string_view originalExtension) {
  if (response.status != 200) {
    return std::unexpected(Error("API error (status " +
                                 decimal(response.status) +
                                 "): " + response.body));
  }
  auto decoded = decodeOpenAIResponse(response.body);
  if (!decoded) {
    return std::unexpected(
        wrap("error unmarshalling response", std::move(decoded.error())));
  }
  if (decoded->Choices.empty() ||
      decoded->Choices.front().Message.Content.empty()) {
    return std::unexpected(Error("empty response from API"));
  }
  return filenameFromContent(decoded->Choices.front().Message.Content,
                             originalExtension);
}

std::expected<std::string, Error> getSuggestedFilename(
    const std::string& imageFilename, const Config& config,
    const http::Settings& settings) {
  // Opened and checked before anything is sent; its bytes are read while
  // the body goes out.
  auto image = openRegularFile(imageFilename);
  if (!image) {
    return std::unexpected(
        wrap("error reading image file", std::move(image.error())));
  }
  const std::string_view originalExtension = extensionOf(imageFilename);
  const std::string_view imageType = originalExtension.empty()
                                         ? originalExtension
                                         : originalExtension.substr(1);
  auto requestBody =
      encodeOpenAIRequest(imageFromFile(std::move(*image), imageFilename),
                          imageType, config.Model, config.Temperature);
  if (!requestBody) {
    return std::unexpected(
        wrap("error marshalling request data", std::move(requestBody.error())));
  }
  return sendJSONRequest(*requestBody, originalExtension, config, settings);
}

std::expected<std::string, Error> sendJSONRequest(
    const http::Body& requestBody, std::string_view originalExtension,
    const Config& config, const http::Settings& settings) {
  const std::vector<http::Header> headers{
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + config.APIKey},
  };
  auto response = http::post(config.Endpoint, headers, requestBody, settings);
  if (!response) return std::unexpected(std::move(response.error()));
  return suggestionFromResponse(*response, originalExtension);
}

}  // namespace pictitle
