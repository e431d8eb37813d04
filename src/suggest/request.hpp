// The chat-completions request: its exact JSON encoding, generated while it
// is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "http/body.hpp"

namespace pictitle {

// `text` as a JSON string in double quotes: '"', '\\', \b, \f, \n, \r and \t
// as two-character escapes; other bytes below 0x20, '<', '>', '&', U+2028
// and U+2029 as \u escapes in lower-case hex; each byte that is not part of
// valid UTF-8 as \ufffd; everything else, '/' included, unchanged.
[[nodiscard]] std::string encodeJSONString(std::string_view text);

// The shortest decimal text that reads back as `value`: plain notation when
// the magnitude is zero or from 1e-6 up to below 1e21 ("0.7", "100",
// "0.000001"), otherwise with an exponent ("1e-7", "1.5e+21"). Error:
// "json: unsupported value: NaN" (or "+Inf", "-Inf") when `value` is not
// finite.
[[nodiscard]] std::expected<std::string, Error> encodeJSONNumber(double value);

// The image's bytes as the request body reads them while it is sent.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;

  // The image's length in bytes, fixed when the source was made.
  [[nodiscard]] virtual std::uint64_t size() const = 0;

  // The bytes from `offset` (a multiple of three, below size()) on: at
  // least one, at most `maxCount` (a multiple of three, or all that is
  // left), a multiple of three unless they reach the end; valid until the
  // next call. Error: a complete message ("error reading image file: ...").
  [[nodiscard]] virtual std::expected<std::span<const unsigned char>, Error>
  window(std::uint64_t offset, std::size_t maxCount) const = 0;
};

// The regular file `file`, opened as `path`, read anew for each window (so
// a body sent twice reads it twice), holding one window of 192 KiB. Errors:
// "error reading image file: read PATH: REASON", or "...: file changed size
// while being sent" when it no longer has the size it had at the open.
[[nodiscard]] std::unique_ptr<ImageBytes> imageFromFile(OpenFile file,
                                                        std::string path);

// The encoded chat-completions request for one image, generated while it is
// read: a fixed prefix, the image's Base64 text made from its bytes on
// demand, and a fixed suffix. Holds nothing of the size of its Base64 text.
// Made by encodeOpenAIRequest. readAt fails with the image's error when its
// bytes cannot be read.
class OpenAIRequestBody final : public http::Body {
 public:
  [[nodiscard]] std::uint64_t size() const override;
  [[nodiscard]] std::expected<std::size_t, Error> readAt(
      std::uint64_t offset, std::span<char> out) const override;

 private:
  friend std::expected<OpenAIRequestBody, Error> encodeOpenAIRequest(
      std::unique_ptr<ImageBytes>, std::string_view, std::string_view, double);
  OpenAIRequestBody(std::string prefix, std::unique_ptr<ImageBytes> image,
                    std::string suffix);

  // Writes Base64 text from `offset` within it; returns the count written.
  [[nodiscard]] std::expected<std::size_t, Error> readBase64(
      std::uint64_t offset, std::span<char> out) const;

  std::string prefix_;
  std::unique_ptr<ImageBytes> image_;
  std::string suffix_;
};

// Encodes the request for the image `image` with the media type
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
    std::unique_ptr<ImageBytes> image, std::string_view imageType,
    std::string_view model, double temperature);

}  // namespace pictitle
