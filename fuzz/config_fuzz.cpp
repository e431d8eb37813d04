// Any bytes as the configuration file. decodeConfig must give either a
// record or an error whose message starts with "yaml: "; a record must come
// out the same when the text is decoded again, and when it is written back
// as YAML and decoded from that.
#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

namespace {

using pictitle::Config;
using pictitle::fuzz::require;

bool sameTemperature(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool sameConfig(const Config& a, const Config& b) {
  return a.APIKey == b.APIKey && a.Model == b.Model &&
         a.Endpoint == b.Endpoint &&
         sameTemperature(a.Temperature, b.Temperature);
}

// The code point of the UTF-8 sequence at text[i], advancing i past it, or
// nothing when the bytes there are not well-formed UTF-8.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Sequence length, the lead byte's payload and the smallest code point
  // that needs that length (anything below is an overlong form).
  std::size_t length = 4;
  char32_t value = lead & 0x07;
  char32_t minimum = 0x10000;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead < 0xF0 || lead > 0xF4) {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  i += length;
  return value;
}

// `text` as a YAML double-quoted scalar: printable ASCII as itself, every
// other character as an 8-digit \U escape. Nothing when `text` is not UTF-8.
std::optional<std::string> quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = nextCodePoint(text, i);
    if (!c) return std::nullopt;
    if (*c >= 0x20 && *c < 0x7F && *c != '"' && *c != '\\') {
      out += static_cast<char>(*c);
      continue;
    }
    char hex[9];
    for (int k = 7; k >= 0; --k) {
      hex[k] = "0123456789abcdef"[(*c >> (4 * (7 - k))) & 0xF];
    }
    out += "\\U";
    out.append(hex, 8);
  }
  out += '"';
  return out;
}

// A YAML number that reads back as `value`: 17 significant digits always
// identify a double; the dot and the signed exponent fit every YAML float form.
std::string number(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific, 17);
  return std::string(buffer, result.ptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto first = pictitle::decodeConfig(text);
  if (!first) {
    require(first.error().message().starts_with("yaml: "),
            "a decoding error's message starts with \"yaml: \"");
    return 0;
  }

  const auto again = pictitle::decodeConfig(text);
  require(again.has_value(), "text that decoded once decodes again");
  require(sameConfig(*first, *again), "decoding twice gives the same record");

  const auto apiKey = quoted(first->APIKey);
  const auto model = quoted(first->Model);
  const auto endpoint = quoted(first->Endpoint);
  require(apiKey && model && endpoint, "decoded text is valid UTF-8");

  const std::string written =
      "apikey: " + *apiKey + "\nmodel: " + *model + "\nendpoint: " + *endpoint +
      "\ntemperature: " + number(first->Temperature) + "\n";
  const auto reread = pictitle::decodeConfig(written);
  require(reread.has_value(), "a record written back as YAML decodes");
  require(sameConfig(*first, *reread),
          "a record written back as YAML decodes to the same record");
  return 0;
}
