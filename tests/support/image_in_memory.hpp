// Image bytes held in memory, and the request made from them, for the tests
// of the request's encoding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "suggest/request.hpp"

namespace pictitle::testing {

class ImageInMemory final : public ImageBytes {
 public:
  explicit ImageInMemory(std::string bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }

  [[nodiscard]] std::expected<std::span<const unsigned char>, Error> window(
      std::uint64_t offset, std::size_t maxCount) const override {
    const auto first = static_cast<std::size_t>(offset);
    return std::span(reinterpret_cast<const unsigned char*>(bytes_.data()),
                     bytes_.size())
        .subspan(first, std::min(maxCount, bytes_.size() - first));
  }

 private:
  std::string bytes_;
};

// pictitle::encodeOpenAIRequest for the image bytes `imageData`.
[[nodiscard]] inline std::expected<OpenAIRequestBody, Error>
encodeOpenAIRequest(std::string imageData, std::string_view imageType,
                    std::string_view model, double temperature) {
  return pictitle::encodeOpenAIRequest(
      std::make_unique<ImageInMemory>(std::move(imageData)), imageType, model,
      temperature);
}

}  // namespace pictitle::testing
