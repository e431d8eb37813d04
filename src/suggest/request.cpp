// The JSON of the request is written by hand: its shape is fixed, and no
// JSON library at hand writes exactly this form (the escapes of '<', '>',
// '&', U+2028 and U+2029, invalid UTF-8 as \ufffd, the number layout), nor
// lets the Base64 text be produced while the body is being sent.
#include "suggest/request.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace pictitle {
namespace {

constexpr std::string_view kInstruction =
    "Suggest a useful, descriptive, and unique filename for this image, "
    "considering its content and context. Only provide the filename, no "
    "other text or explanation. Do not include the file extension.";

// Appends the escaped characters of `text`, without the quotes.
void appendJSONStringContent(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const Utf8Char ch = decodeUtf8(text, pos);
      if (!ch.valid) {
        out += "\\ufffd";
      } else if (ch.codePoint == 0x2028) {
        out += "\\u2028";
      } else if (ch.codePoint == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(text.substr(pos, ch.length));
      }
      pos += ch.length;
      continue;
    }
    ++pos;
    if (const char letter = jsonEscapeLetter(static_cast<char>(c))) {
      out += '\\';
      out += letter;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string encodeJSONString(std::string_view text) {
  std::string out = "\"";
  appendJSONStringContent(out, text);
  out += '"';
  return out;
}

std::expected<std::string, Error> encodeJSONNumber(double value) {
  if (std::isnan(value)) {
    return std::unexpected(Error("json: unsupported value: NaN"));
  }
  if (std::isinf(value)) {
    return std::unexpected(Error(value > 0 ? "json: unsupported value: +Inf"
                                           : "json: unsupported value: -Inf"));
  }

  // The shortest round-trip digits come from to_chars in scientific form,
  // as in "-1.5e-07"; the layout around them is ours.
  char buffer[64];
  const std::to_chars_result result = std::to_chars(
      buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integerDigits) {
        out += digits;
        out.append(integerDigits - digits.size(), '0');
      } else {
        out.append(digits, 0, integerDigits);
        out += '.';
        out.append(digits, integerDigits);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += decimal(std::abs(exponent));
  return out;
}

namespace {

class ImageFile final : public ImageBytes {
 public:
  ImageFile(OpenFile file, std::string path)
      : descriptor_(std::move(file.descriptor)),
        size_(static_cast<std::uint64_t>(file.status.st_size)),
        path_(std::move(path)) {}

  [[nodiscard]] std::uint64_t size() const override { return size_; }

  [[nodiscard]] std::expected<std::span<const unsigned char>, Error> window(
      std::uint64_t offset, std::size_t maxCount) const override {
    const std::uint64_t left = size_ - offset;
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(maxCount, kWindow), left));
    // The read that reaches the end asks for one byte more, which only a
    // file that has grown can supply.
    const bool reachesEnd = count == left;
    const std::size_t wanted = count + (reachesEnd ? 1 : 0);
    if (!scratch_) {
      // Left uninitialised: pread fills what is used.
      scratch_.reset(new unsigned char[static_cast<std::size_t>(
          std::min<std::uint64_t>(kWindow, size_) + 1)]);
    }

    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t n = ::pread(descriptor_.get(), scratch_.get() + got,
                                wanted - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failure(systemReason(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Shorter where a window ends, or longer where the image's end is read.
    if (got != count) {
      return std::unexpected(failure("file changed size while being sent"));
    }
    return std::span<const unsigned char>(scratch_.get(), count);
  }

 private:
  // A multiple of three (whole Base64 groups) that stays in the L2 cache
  // between the read and the encoding.
  static constexpr std::size_t kWindow = 3 * 64 * 1024;
  static_assert(kWindow % 3 == 0);

  [[nodiscard]] Error failure(std::string_view reason) const {
    return wrap("error reading image file", osError("read", path_, reason));
  }

  FileDescriptor descriptor_;
  std::uint64_t size_;
  std::string path_;
  // The body is read by one transfer at a time; the window is reused. As
  // large as a window or the image and one byte.
  mutable std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace

std::unique_ptr<ImageBytes> imageFromFile(OpenFile file, std::string path) {
  return std::make_unique<ImageFile>(std::move(file), std::move(path));
}

OpenAIRequestBody::OpenAIRequestBody(std::string prefix,
                                     std::unique_ptr<ImageBytes> image,
                                     std::string suffix)
    : prefix_(std::move(prefix)),
      image_(std::move(image)),
      suffix_(std::move(suffix)) {}

std::uint64_t OpenAIRequestBody::size() const {
  return prefix_.size() + base64Length(image_->size()) + suffix_.size();
}

std::expected<std::size_t, Error> OpenAIRequestBody::readBase64(
    std::uint64_t offset, std::span<char> out) const {
  const std::uint64_t imageSize = image_->size();
  std::size_t written = 0;
  while (written < out.size() && offset < base64Length(imageSize)) {
    // The groups that the rest of `out` needs, from the one `offset` is in.
    const std::uint64_t first = offset / 4 * 3;
    const std::size_t skip = static_cast<std::size_t>(offset % 4);
    const std::uint64_t groups = (skip + (out.size() - written) + 3) / 4;
    const auto maxCount = static_cast<std::size_t>(
        std::min<std::uint64_t>(groups * 3, imageSize - first));
    auto bytes = image_->window(first, maxCount);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::size_t count =
        encodeBase64At(*bytes, skip, out.subspan(written));
    if (count == 0) break;
    written += count;
    offset += count;
  }
  return written;
}

std::expected<std::size_t, Error> OpenAIRequestBody::readAt(
    std::uint64_t offset, std::span<char> out) const {
  std::size_t written = 0;
  // Copies from the fixed part `part` that starts at `start` in the body.
  auto copyFixed = [&](std::string_view part, std::uint64_t start) {
    if (written == out.size() || offset < start ||
        offset >= start + part.size()) {
      return;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
        out.size() - written, start + part.size() - offset));
    std::memcpy(out.data() + written, part.data() + (offset - start), count);
    written += count;
    offset += count;
  };

  copyFixed(prefix_, 0);
  const std::uint64_t base64Start = prefix_.size();
  const std::uint64_t base64End = base64Start + base64Length(image_->size());
  if (written < out.size() && offset >= base64Start && offset < base64End) {
    auto count = readBase64(offset - base64Start, out.subspan(written));
    if (!count) return std::unexpected(std::move(count.error()));
    written += *count;
    offset += *count;
  }
  copyFixed(suffix_, base64End);
  return written;
}

std::expected<OpenAIRequestBody, Error> encodeOpenAIRequest(
    std::unique_ptr<ImageBytes> image, std::string_view imageType,
    std::string_view model, double temperature) {
  std::string prefix = "{\"model\":";
  prefix += encodeJSONString(model);
  prefix += R"(,"messages":[{"role":"user","content":[{"type":"text","text":)";
  prefix += encodeJSONString(kInstruction);
  prefix += R"(},{"type":"image_url","image_url":{"url":")";
  appendJSONStringContent(prefix, "data:image/");
  appendJSONStringContent(prefix, imageType);
  appendJSONStringContent(prefix, ";base64,");

  std::string suffix = "\"}}]}]";
  if (temperature != 0) {
    const auto number = encodeJSONNumber(temperature);
    if (!number) return std::unexpected(number.error());
    suffix += ",\"temperature\":";
    suffix += *number;
  }
  suffix += '}';
  return OpenAIRequestBody(std::move(prefix), std::move(image),
                           std::move(suffix));
}

}  // namespace pictitle
