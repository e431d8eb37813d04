/*
 * Obtains a file name for an image from a chat-completions endpoint. The image is opened and
 * encoded into a request body, the body is posted with a bearer token, and the reply's first
 * choice is trimmed, stripped of its own extension and given the image's extension. Each stage
 * returns a std::expected, so the first failure ends the chain and its error travels back to the
 * caller. The original extension is passed along beside the request because the reply is not
 * relied on to repeat it.
 */
#include "suggest.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "file.hpp"
#include "filename.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "text.hpp"

namespace pictitle {
namespace {

bool isTrimmedSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    // An invalid sequence counts as content, so it stops the trimming and stays in the result.
    if (ch.Valid && isTrimmedSpace(ch.CodePoint)) {
      pos += ch.Length;
      continue;
    }
    // The minimum fixes begin at the first kept character, while end moves past every later one,
    // so inner blanks survive: "  a b " gives begin 2 and end 5, hence "a b".
    begin = std::min(begin, pos);
    pos += ch.Length;
    end = pos;
  }
  // Text of blanks alone, or empty text, leaves begin at the size and end at 0, which this test
  // turns into an empty view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// `text` lower-cased for comparison: ASCII text by A-Z alone, other text
// character by character by the simple mapping; bytes that are not valid
// UTF-8 stay as they are.
std::string lowerForComparison(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (ascii) return lowerAscii(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (ch.Valid) {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(
                          static_cast<utf8proc_int32_t>(ch.CodePoint))));
    } else {
      out += text[pos];
    }
    pos += ch.Length;
  }
  return out;
}

}  // namespace

std::string filenameFromContent(std::string_view content,
                                std::string_view originalExtension) {
  const std::string_view stem = stemOf(trimSpace(content));
  // Only the comparison is lower-cased; the name keeps its own case. An empty extension matches
  // every stem, so nothing is appended then.
  if (lowerForComparison(stem).ends_with(
          lowerForComparison(originalExtension))) {
    return std::string(stem);
  }
  std::string name(stem);
  name += originalExtension;
  return name;
}

std::expected<std::string, Error> suggestionFromResponse(
    const http::Response& response, std::string_view originalExtension) {
  // The status is tested before decoding, so an error reply need not be JSON to be reported.
  if (response.status != 200) {
    return std::unexpected(Error("API error (status " +
                                 std::to_string(response.status) +
                                 "): " + response.body));
  }
  auto decoded = decodeOpenAIResponse(response.body);
  if (!decoded) {
    return std::unexpected(
        wrap("error unmarshalling response", std::move(decoded.error())));
  }
  // The emptiness test must come first, since front() on an empty vector is undefined. Content
  // made only of blanks passes here and ends up as the bare extension.
  if (decoded->Choices.empty() ||
      decoded->Choices.front().Message.Content.empty()) {
    return std::unexpected(Error("empty response from API"));
  }
  return filenameFromContent(decoded->Choices.front().Message.Content,
                             originalExtension);
}

std::expected<std::string, Error> getSuggestedFilename(
    const std::string& imageFilename, const Config& config) {
  // Opened and checked before anything is sent; its bytes are read while
  // the body goes out.
  auto image = openRegularFile(imageFilename);
  if (!image) {
    return std::unexpected(
        wrap("error reading image file", std::move(image.error())));
  }
  const std::string_view originalExtension = extensionOf(imageFilename);
  // Drops the leading dot, so ".png" gives "png"; substr(1) on an empty view would throw, hence
  // the test.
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
  return sendJSONRequest(*requestBody, originalExtension, config);
}

std::expected<std::string, Error> sendJSONRequest(
    const http::Body& requestBody, std::string_view originalExtension,
    const Config& config) {
  const std::vector<http::Header> headers{
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + config.APIKey},
  };
  auto response = http::post(config.Endpoint, headers, requestBody);
  // Transport errors go back without added context, unlike those wrapped in getSuggestedFilename.
  if (!response) return std::unexpected(std::move(response.error()));
  return suggestionFromResponse(*response, originalExtension);
}

}  // namespace pictitle
