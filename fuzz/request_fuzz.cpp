// Any model name, temperature and image bytes through the request encoder.
// The body it streams must be JSON that reads back as the same model,
// temperature and image, whatever offsets and chunk sizes it is read with.
#include "suggest/request.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "image_in_memory.hpp"

#include <nlohmann/json.hpp>

namespace {

using pictitle::fuzz::require;

// `text` with each byte that is not part of valid UTF-8 as U+FFFD, which is
// what the encoder promises to send.
std::string withReplacements(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const pictitle::Utf8Char c = pictitle::decodeUtf8(text, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += c.length;
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// Input layout: 8 bytes of temperature, 1 byte of chunk size, 1 byte of
// model length, the model, then the image.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 10) return 0;
  double temperature = 0;
  std::memcpy(&temperature, data, sizeof temperature);
  const std::size_t chunk = data[8] + 1U;
  const std::size_t modelLength = std::min<std::size_t>(data[9], size - 10);
  const std::string model(reinterpret_cast<const char*>(data) + 10,
                          modelLength);
  const std::string image(
      reinterpret_cast<const char*>(data) + 10 + modelLength,
      size - 10 - modelLength);

  const auto body =
      pictitle::testing::encodeOpenAIRequest(image, "jpg", model, temperature);
  if (!std::isfinite(temperature)) {
    require(!body.has_value(), "a temperature that is not finite fails");
    return 0;
  }
  require(body.has_value(), "a finite temperature encodes");

  // Read it back in chunks, as the transport does.
  std::string text;
  std::string buffer(chunk, '\0');
  for (;;) {
    const auto read = body->readAt(text.size(), buffer);
    require(read.has_value(), "a body in memory always reads");
    const std::size_t got = *read;
    if (got == 0) break;
    text.append(buffer, 0, got);
  }
  require(text.size() == body->size(), "the body is as long as announced");

  const auto json = nlohmann::json::parse(text, nullptr, false);
  require(!json.is_discarded(), "the body is valid JSON");
  require(json["model"] == withReplacements(model), "the model reads back");
  if (temperature == 0) {
    require(!json.contains("temperature"), "a zero temperature is left out");
  } else {
    require(json["temperature"].get<double>() == temperature,
            "the temperature reads back as the same double");
  }
  const std::string url =
      json["messages"][0]["content"][1]["image_url"]["url"].get<std::string>();
  constexpr std::string_view kPrefix = "data:image/jpg;base64,";
  require(url.starts_with(kPrefix), "the data URL names the media type");
  require(base64Decode(std::string_view(url).substr(kPrefix.size())) == image,
          "the data URL holds the image");
  return 0;
}
