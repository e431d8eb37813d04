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

constexpr std::string_view kCutShort = "length";
constexpr std::string_view kFiltered = "content_filter";

std::string finishReasonText(std::string_view reason) {
  return "(finish_reason \"" + std::string(reason) + "\")";
}

}  // namespace

std::string explainEmptyReply(const OpenAIResponse& response) {
  const ResponseChoice& choice = response.FirstChoice;
  const ResponseMessage& message = choice.Message;
  const std::string& error = !response.ErrorMessage.empty()
                                 ? response.ErrorMessage
                                 : choice.ErrorMessage;
  if (!error.empty()) return "the server's error: " + error;
  if (!message.Refusal.empty()) return "the model refused: " + message.Refusal;
  if (!choice.FilteredCategories.empty()) {
    return "a content filter withheld the answer: " + choice.FilteredCategories;
  }
  if (choice.FinishReason == kFiltered) {
    return "a content filter withheld the answer " +
           finishReasonText(kFiltered);
  }
  const std::string cut = choice.FinishReason == kCutShort
                              ? ", cut short " + finishReasonText(kCutShort)
                              : "";
  if (message.HasToolCalls) {
    return "the model called tools instead of answering" + cut;
  }
  if (message.HasReasoning)
    return "the model returned only its reasoning" + cut;
  if (!cut.empty()) {
    return "the answer was cut short before any text " +
           finishReasonText(kCutShort);
  }
  return {};
}

std::string filenameFromContent(std::string_view content,
                                std::string_view originalExtension) {
  const std::string_view stem = stemOf(trimUnicodeSpace(content));
  const bool keepsExtension =
      lowerCase(stem).ends_with(lowerCase(originalExtension));
  // Made at its final size: growing a long name by its extension would
  // double its buffer.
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
  // Freed before the name is made (clear() would keep the buffer), so that
  // a long reply, its content and the name are never alive together.
  std::string().swap(response.body);
  if (!decoded) {
    return std::unexpected(
        wrap("error unmarshalling response", std::move(decoded.error())));
  }
  const ResponseChoice& choice = decoded->FirstChoice;
  const std::string& content = choice.Message.Content;
  if (decoded->ChoiceCount == 0 || content.empty()) {
    return std::unexpected(Error("empty response from API")
                               .withDetail(explainEmptyReply(*decoded)));
  }
  // A partial answer is no name, however plausible it reads.
  if (choice.FinishReason == kCutShort) {
    return std::unexpected(
        Error("incomplete response from API: the answer was cut short " +
              finishReasonText(kCutShort)));
  }
  if (choice.FinishReason == kFiltered) {
    std::string detail;
    if (!choice.FilteredCategories.empty()) {
      detail = "the content filter's verdict: " + choice.FilteredCategories;
    }
    return std::unexpected(
        Error("incomplete response from API: a content filter withheld the "
              "rest of the answer " +
              finishReasonText(kFiltered))
            .withDetail(std::move(detail)));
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
