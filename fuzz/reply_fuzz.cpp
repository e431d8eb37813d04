// Any bytes as the body of a 200 reply, under each of the four image
// extensions. The reply either gives a name that keeps the image's extension
// or fails with one of the exchange's own messages; the decoded content and
// the texts that explain a missing answer are always valid UTF-8, those
// within their bound; and the body, masked as an error line is, holds no
// occurrence of the key.
#include "suggest/reply.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "http/http.hpp"
#include "output/key_mask.hpp"
#include "suggest/suggest.hpp"

namespace {

using pictitle::fuzz::require;

constexpr std::array<std::string_view, 4> kExtensions = {".jpg", ".JPEG",
                                                         ".Png", ".gif"};

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const pictitle::Utf8Char c = pictitle::decodeUtf8(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  text.remove_prefix(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(text[i]) != lower(end[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  // A body is printed in an error line with the key masked: no occurrence
  // of the key, as itself or with its slash escaped, is left, and masking
  // never makes the line longer.
  constexpr std::string_view kKey = "sk-fuzz/Key+0123";
  const std::string masked = pictitle::maskSecret(body, kKey);
  require(masked.size() <= body.size(), "masking never lengthens a line");
  require(masked.find(kKey) == std::string::npos &&
              masked.find("sk-fuzz\\/Key+0123") == std::string::npos,
          "no occurrence of the key is left");

  const auto decoded = pictitle::decodeOpenAIResponse(body);
  if (decoded) {
    require(isValidUtf8(decoded->FirstChoice.Message.Content),
            "decoded content is valid UTF-8");
    require(decoded->ChoiceCount > 0 ||
                decoded->FirstChoice.Message.Content.empty(),
            "only a choice has content");
    const pictitle::ResponseChoice& choice = decoded->FirstChoice;
    for (const std::string* text :
         {&choice.Message.Refusal, &choice.ErrorMessage, &decoded->ErrorMessage,
          &choice.FinishReason}) {
      require(isValidUtf8(*text), "an explanation is valid UTF-8");
      require(text->size() <= pictitle::kMaxExplanationBytes,
              "an explanation is kept within its bound");
    }
    require(isValidUtf8(choice.FilteredCategories),
            "a filter's verdict is valid UTF-8");
  } else {
    require(!decoded.error().message().empty(), "an error has a message");
  }

  for (const std::string_view extension : kExtensions) {
    pictitle::http::Response response;
    response.status = 200;
    response.body = body;
    const auto name =
        pictitle::suggestionFromResponse(std::move(response), extension);
    if (!name) {
      const std::string& message = name.error().message();
      const bool noName = message == "empty response from API" ||
                          message.starts_with("incomplete response from API: ");
      require(noName || message.starts_with("error unmarshalling response: "),
              "a failure is an empty or partial reply or a decoding error");
      require(decoded.has_value() == noName,
              "only a reply that decodes can be empty or partial");
      require(isValidUtf8(name.error().detail()),
              "what the reply held instead is valid UTF-8");
      continue;
    }
    require(decoded.has_value(), "a name comes only from a reply that decodes");
    require(isValidUtf8(*name), "the name is valid UTF-8");
    // Non-ASCII text is compared by Unicode's lower-case mapping, which an
    // ASCII comparison cannot restate.
    if (isAscii(*name)) {
      require(endsWithIgnoringAsciiCase(*name, extension),
              "the name ends with the image's extension");
    }
  }
  return 0;
}
