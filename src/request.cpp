// The JSON of the request is written by hand: its shape is fixed, and no
// JSON library at hand writes exactly this form (the escapes of '<', '>',
// '&', U+2028 and U+2029, invalid UTF-8 as \ufffd, the number layout), nor
// lets the Base64 text be produced while the body is being sent.
#include "request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "text.hpp"

namespace pictitle {
namespace {

constexpr std::string_view kInstruction =
    "Suggest a useful, descriptive, and unique filename for this image, "
    "considering its content and context. Only provide the filename, no "
    "other text or explanation. Do not include the file extension.";

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three bytes, four characters each, padding included: 0 bytes give
// 0, 1 byte gives 4, 4 bytes give 8.
constexpr std::uint64_t base64Size(std::uint64_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Appends the escaped characters of `text`, without the quotes.
void appendJSONStringContent(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // Multi-byte characters are decoded before the ASCII cases. An invalid byte has Length 1, so
    // the loop always advances and each bad byte yields its own replacement escape.
    if (c >= 0x80) {
      const Utf8Char ch = decodeUtf8(text, pos);
      if (!ch.Valid) {
        out += "\\ufffd";
      } else if (ch.CodePoint == 0x2028) {
        out += "\\u2028";
      } else if (ch.CodePoint == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(text.substr(pos, ch.Length));
      }
      pos += ch.Length;
      continue;
    }
    ++pos;
    // Inside this switch, continue goes on to the next character of the loop; only characters
    // without a short escape reach the test below it.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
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

// Fails for NaN and the infinities, which JSON cannot express. Otherwise the value is split into
// sign, digits and decimal exponent, then laid out in plain or exponent form by magnitude.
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
  // The longest double in this form, such as -1.7976931348623157e+308, takes 24 characters, so the
  // buffer cannot overflow.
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
  // Starts after the 'e' and its sign, because from_chars does not accept a leading '+'; the sign
  // is applied separately.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  const double magnitude = std::fabs(value);
  // Zero needs its own test, being below 1e-6: it prints as "0", and negative zero as "-0".
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    // For 1.5e-04 the digits are "15" and the exponent is -4, so three zeros follow the point:
    // 0.00015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
      // 1.5e+03 has two digits but four integer places, so two zeros are added: 1500. With
      // 1.25e+01 the point falls after two digits: 12.5.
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
  // Printing the parsed integer drops the zero padding of to_chars, so 1.5e-07 comes out as
  // 1.5e-7.
  out += std::to_string(std::abs(exponent));
  return out;
}

OpenAIRequestBody::OpenAIRequestBody(std::string prefix, std::string imageData,
                                     std::string suffix)
    : prefix_(std::move(prefix)),
      imageData_(std::move(imageData)),
      suffix_(std::move(suffix)) {}

// Computed from the lengths alone, so the total is known before any Base64 is produced; it must
// agree with what readAt delivers.
std::uint64_t OpenAIRequestBody::size() const {
  return prefix_.size() + base64Size(imageData_.size()) + suffix_.size();
}

// `offset` counts Base64 characters and must not exceed their total, or the unsigned subtraction
// below wraps; readAt checks this before calling. Returns the number of characters written.
std::size_t OpenAIRequestBody::readBase64(std::uint64_t offset,
                                          std::span<char> out) const {
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(
      out.size(), base64Size(imageData_.size()) - offset));
  const auto* bytes = reinterpret_cast<const unsigned char*>(imageData_.data());
  const std::size_t byteCount = imageData_.size();
  // Writes the four characters of the group that encodes bytes from 3*group.
  auto encodeGroup = [&](std::size_t group, char* to) {
    const std::size_t first = group * 3;
    // At least 1 for every group inside the encoded length; 1 or 2 occurs only in the last group,
    // which is then padded. A lone byte 0x4D gives "TQ==".
    const std::size_t left = byteCount - first;
    const unsigned b0 = bytes[first];
    const unsigned b1 = left > 1 ? bytes[first + 1] : 0;
    const unsigned b2 = left > 2 ? bytes[first + 2] : 0;
    to[0] = kBase64Alphabet[b0 >> 2];
    to[1] = kBase64Alphabet[((b0 & 0x3) << 4) | (b1 >> 4)];
    to[2] = left > 1 ? kBase64Alphabet[((b1 & 0xF) << 2) | (b2 >> 6)] : '=';
    to[3] = left > 2 ? kBase64Alphabet[b2 & 0x3F] : '=';
  };

  std::size_t group = static_cast<std::size_t>(offset / 4);
  std::size_t done = 0;
  char quad[4];
  // A read may begin inside a group: offset 6 means group 1 with two characters skipped, so at
  // most two are copied from it.
  if (const auto skip = static_cast<std::size_t>(offset % 4); skip != 0) {
    encodeGroup(group++, quad);
    done = std::min(count, 4 - skip);
    std::memcpy(out.data(), quad + skip, done);
  }
  for (; count - done >= 4; done += 4) encodeGroup(group++, out.data() + done);
  // Fewer than four characters of room remain, so only the front of the group is copied. A later
  // call resumes within that group through its own offset.
  if (done < count) {
    encodeGroup(group, quad);
    std::memcpy(out.data() + done, quad, count - done);
    done = count;
  }
  return done;
}

// Fills `out` across part boundaries and returns less than its size only when the body ends; an
// offset at or past the end gives 0. No position is kept between calls.
std::size_t OpenAIRequestBody::readAt(std::uint64_t offset,
                                      std::span<char> out) const {
  std::size_t written = 0;
  // Copies from the fixed part `part` that starts at `start` in the body.
  auto copyFixed = [&](std::string_view part, std::uint64_t start) {
    // `written` and `offset` are shared with the enclosing function and advance together, so the
    // parts must be visited in body order. A part that does not contain the current offset is
    // skipped.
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
  const std::uint64_t base64End = base64Start + base64Size(imageData_.size());
  // An empty image makes start and end equal, so this step is skipped and the suffix follows the
  // prefix directly.
  if (written < out.size() && offset >= base64Start && offset < base64End) {
    const std::size_t count =
        readBase64(offset - base64Start, out.subspan(written));
    written += count;
    offset += count;
  }
  copyFixed(suffix_, base64End);
  return written;
}

// Builds only the text around the image; the raw bytes are moved into the body and encoded when
// read.
std::expected<OpenAIRequestBody, Error> encodeOpenAIRequest(
    std::string imageData, std::string_view imageType, std::string_view model,
    double temperature) {
  std::string prefix = "{\"model\":";
  prefix += encodeJSONString(model);
  prefix += R"(,"messages":[{"role":"user","content":[{"type":"text","text":)";
  prefix += encodeJSONString(kInstruction);
  prefix += R"(},{"type":"image_url","image_url":{"url":")";
  // The data URL's opening quote is already in the prefix and its closing quote begins the suffix,
  // so the pieces are appended without quotes of their own.
  appendJSONStringContent(prefix, "data:image/");
  appendJSONStringContent(prefix, imageType);
  appendJSONStringContent(prefix, ";base64,");

  std::string suffix = "\"}}]}]";
  // A zero temperature leaves the member out entirely. NaN compares unequal to zero, so it still
  // reaches encodeJSONNumber and is reported as an error.
  if (temperature != 0) {
    const auto number = encodeJSONNumber(temperature);
    if (!number) return std::unexpected(number.error());
    suffix += ",\"temperature\":";
    suffix += *number;
  }
  suffix += '}';
  return OpenAIRequestBody(std::move(prefix), std::move(imageData),
                           std::move(suffix));
}

}  // namespace pictitle
