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

namespace {

// Whether `text`, lower-cased as lowerCase does, ends with `suffix` lowered
// the same way. Lowering maps character by character, and each character
// lowers to at least one byte, so only the tail of `text` that holds as many
// characters as the lowered suffix has bytes is lowered: four bytes for each
// hold them, from a byte that starts a character (any but a continuation
// byte, since no character read from before it can run past it).
bool endsWithLowered(std::string_view text, std::string_view suffix) {
  const std::string lowered = lowerCase(suffix);
  std::size_t start =
      text.size() > 4 * lowered.size() ? text.size() - 4 * lowered.size() : 0;
  while (start > 0 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return lowerCase(text.substr(start)).ends_with(lowered);
}

}  // namespace

std::string filenameFromContent(std::string content,
                                std::string_view originalExtension) {
  const std::string_view stem = stemOf(trimUnicodeSpace(content));
  const bool keepsExtension = endsWithLowered(stem, originalExtension);
  // The name is cut out of the content in place: a long answer is not
  // copied.
  if (stem.empty()) {
    content.clear();
  } else {
    const auto begin = static_cast<std::size_t>(stem.data() - content.data());
    content.resize(begin + stem.size());
    content.erase(0, begin);
  }
  if (!keepsExtension) content += originalExtension;
  return content;
}

std::expected<std::string, Error> suggestionFromResponse(
    http::Response response, std::string_view originalExtension) {
  if (response.status != 200) {
    std::string message =
        "API error (status " + decimal(response.status) + "): ";
    message.reserve(message.size() + response.body.size());
    message += response.body;
    return std::unexpected(Error(std::move(message)));
  }
  auto decoded = decodeOpenAIResponse(response.body);
  // Freed before the name is made from the content, so that a long reply
  // and its content are not held beside the name.
  std::string().swap(response.body);
  if (!decoded) {
    return std::unexpected(
        wrap("error unmarshalling response", std::move(decoded.error())));
  }
  std::string& content = decoded->FirstChoice.Message.Content;
  if (decoded->ChoiceCount == 0 || content.empty()) {
    return std::unexpected(Error("empty response from API"));
  }
  return filenameFromContent(std::move(content), originalExtension);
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
