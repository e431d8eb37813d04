#include "suggest/suggest.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/name.hpp"
#include "base/text.hpp"
#include "suggest/reply.hpp"
#include "suggest/request.hpp"

namespace pictitle {

std::string filenameFromContent(std::string_view content,
                                std::string_view originalExtension) {
  const std::string_view stem = stemOf(trimUnicodeSpace(content));
  const bool keepsExtension =
      lowerCase(stem).ends_with(lowerCase(originalExtension));
  // Made at its final size: growing a 16 MiB name by its extension would
  // double its buffer (60 MiB at the peak instead of 44, bench/reply_cap.sh).
  std::string name;
  name.reserve(stem.size() + originalExtension.size());
  name += stem;
  if (!keepsExtension) name += originalExtension;
  return name;
}

std::expected<std::string, Error> suggestionFromResponse(
    http::Response response, std::string_view originalExtension) {
  if (response.status != 200) {
    return std::unexpected(Error("API error (status " +
                                 decimal(response.status) +
                                 "): " + response.body));
  }
  auto decoded = decodeOpenAIResponse(response.body);
  // Freed before the name is made (clear() would keep the buffer): with a
  // 16 MiB reply, its content and the name alive together, the peak passes
  // the 48 MiB target (60 MiB, bench/reply_cap.sh).
  std::string().swap(response.body);
  if (!decoded) {
    return std::unexpected(
        wrap("error unmarshalling response", std::move(decoded.error())));
  }
  const std::string& content = decoded->FirstChoice.Message.Content;
  if (decoded->ChoiceCount == 0 || content.empty()) {
    return std::unexpected(Error("empty response from API"));
  }
  return filenameFromContent(content, originalExtension);
}

std::expected<Suggestion, Error> getSuggestedFilename(
    const std::string& imageFilename, const Config& config,
    const http::Settings& settings) {
  // Opened and checked before anything is sent; its bytes are read while
  // the body goes out.
  auto image = openRegularFile(imageFilename);
  if (!image) {
    return std::unexpected(
        wrap("error reading image file", std::move(image.error())));
  }
  const FileState read = fileStateOf(image->status);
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
  auto name =
      sendJSONRequest(*requestBody, originalExtension, config, settings);
  if (!name) return std::unexpected(std::move(name.error()));
  return Suggestion{std::move(*name), read};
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
  return suggestionFromResponse(std::move(*response), originalExtension);
}

}  // namespace pictitle
