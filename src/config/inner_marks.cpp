#include "config/inner_marks.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace pictitle {
namespace {

// Only a byte-order mark at the very start selects the encoding and is
// skipped; anywhere else U+FEFF is an ordinary character. libyaml, though,
// also drops it wherever a line starts between two tokens, and counts it as
// a column, which then breaks the indentation. So libyaml is given the text
// with every later U+FEFF replaced by a placeholder: a private-use code
// point of planes 15 and 16 that the text neither contains nor can produce
// with a \U escape. libyaml treats the placeholder exactly like U+FEFF
// elsewhere (an ordinary non-blank character of one column), and the
// scalars it gives back get U+FEFF in its place.
constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr std::string_view kByteOrderMarkUtf8 = "\xef\xbb\xbf";
constexpr char32_t kFirstPlaceholder = 0xF0000;  // planes 15 and 16
constexpr char32_t kLastPlaceholder = 0x10FFFD;

enum class Encoding { kUtf8, kUtf16LE, kUtf16BE };

// One character of the input: its code point (U+FFFD for bytes that do not
// form one) and its length in bytes.
struct InputChar {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// The character at `text[pos]` (pos < text.size()) in `encoding`.
InputChar charAt(std::string_view text, Encoding encoding, std::size_t pos) {
  if (encoding == Encoding::kUtf8) {
    const Utf8Char c = decodeUtf8(text, pos);
    return {c.codePoint, c.length};
  }
  const Utf16Char c =
      decodeUtf16(text, pos,
                  encoding == Encoding::kUtf16LE ? Utf16Order::kLittleEndian
                                                 : Utf16Order::kBigEndian);
  return {c.codePoint, c.length};
}

// The code point a \U escape at `text[pos]` (the backslash) names, if one
// stands there.
std::optional<char32_t> escapeAt(std::string_view text, Encoding encoding,
                                 std::size_t pos) {
  pos += charAt(text, encoding, pos).length;
  if (pos >= text.size() || charAt(text, encoding, pos).codePoint != 'U') {
    return std::nullopt;
  }
  pos += charAt(text, encoding, pos).length;
  char32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= text.size()) return std::nullopt;
    const InputChar c = charAt(text, encoding, pos);
    // The range check comes before the narrowing cast: U+0130 cut to one byte would be 0x30 and
    // pass for the digit '0'.
    const int digit =
        c.codePoint < 0x80 ? hexDigitValue(static_cast<char>(c.codePoint)) : -1;
    if (digit < 0) return std::nullopt;
    // Eight digits of four bits exactly fill the 32 bits, so nothing is shifted out.
    value = (value << 4) | static_cast<char32_t>(digit);
    pos += c.length;
  }
  return value;
}

// Appends `codePoint` (U+10000 or above) as a UTF-16 surrogate pair.
void appendUtf16(std::string& out, char32_t codePoint, Encoding encoding) {
  const auto unit = [&](char32_t value) {
    const auto high = static_cast<char>((value >> 8) & 0xFF);
    const auto low = static_cast<char>(value & 0xFF);
    if (encoding == Encoding::kUtf16LE) {
      out += low;
      out += high;
    } else {
      out += high;
      out += low;
    }
  };
  const SurrogatePair pair = splitSurrogates(codePoint);
  unit(pair.high);
  unit(pair.low);
}

}  // namespace

Utf16Char decodeUtf16(std::string_view text, std::size_t pos,
                      Utf16Order order) {
  if (text.size() - pos < 2) return {0xFFFD, 1};
  const auto unitAt = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return order == Utf16Order::kLittleEndian
               ? char32_t{first} | (char32_t{second} << 8)
               : (char32_t{first} << 8) | char32_t{second};
  };
  const char32_t unit = unitAt(pos);
  if (isHighSurrogate(unit) && text.size() - pos >= 4) {
    const char32_t low = unitAt(pos + 2);
    if (isLowSurrogate(low)) return {joinSurrogates(unit, low), 4};
  }
  return {unit, 2};
}

InnerMarks::InnerMarks(std::string_view yaml) : yaml_(yaml) {
  Encoding encoding = Encoding::kUtf8;
  std::size_t start = 0;
  if (yaml.starts_with("\xff\xfe")) {
    encoding = Encoding::kUtf16LE;
    start = 2;
  } else if (yaml.starts_with("\xfe\xff")) {
    encoding = Encoding::kUtf16BE;
    start = 2;
  } else if (yaml.starts_with(kByteOrderMarkUtf8)) {
    start = 3;
  }
  // The plain byte search spares mark-free UTF-8 both passes. UTF-16 gets no such shortcut because
  // a match could straddle two units: U+FF00 U+00FE in little-endian is 00 FF FE 00.
  if (encoding == Encoding::kUtf8 &&
      yaml.find(kByteOrderMarkUtf8, start) == std::string_view::npos) {
    return;
  }

  // One pass finds the marks and rules out each candidate the text holds,
  // written or escaped; a second one copies the text with the placeholder.
  bool marked = false;
  std::vector<bool> taken(kLastPlaceholder - kFirstPlaceholder + 1);
  const auto take = [&](char32_t codePoint) {
    if (codePoint >= kFirstPlaceholder && codePoint <= kLastPlaceholder) {
      taken[codePoint - kFirstPlaceholder] = true;
    }
  };
  for (std::size_t pos = start; pos < yaml.size();) {
    const InputChar c = charAt(yaml, encoding, pos);
    marked = marked || c.codePoint == kByteOrderMark;
    take(c.codePoint);
    // Every backslash is tried, even one that is itself escaped or stands outside a quoted scalar.
    // A false hit only rules out one candidate more.
    if (c.codePoint == '\\') {
      if (const auto escaped = escapeAt(yaml, encoding, pos)) take(*escaped);
    }
    pos += c.length;
  }
  if (!marked) return;
  char32_t placeholder = kFirstPlaceholder;
  while (placeholder <= kLastPlaceholder &&
         taken[placeholder - kFirstPlaceholder]) {
    ++placeholder;
  }
  if (placeholder > kLastPlaceholder) return;

  // Set only once a free candidate is known, since a non-empty placeholder_ switches text() to the
  // rewritten copy.
  appendUtf8(placeholder_, placeholder);
  rewritten_.reserve(yaml.size());
  // The leading mark is copied unchanged, so libyaml still detects the same encoding.
  rewritten_.append(yaml.substr(0, start));
  for (std::size_t pos = start; pos < yaml.size();) {
    const InputChar c = charAt(yaml, encoding, pos);
    if (c.codePoint != kByteOrderMark) {
      rewritten_.append(yaml.substr(pos, c.length));
    } else if (encoding == Encoding::kUtf8) {
      rewritten_ += placeholder_;
    } else {
      appendUtf16(rewritten_, placeholder, encoding);
    }
    pos += c.length;
  }
}

std::string_view InnerMarks::text() const {
  return placeholder_.empty() ? yaml_ : std::string_view(rewritten_);
}

void InnerMarks::restore(std::string& scalar) const {
  if (placeholder_.empty()) return;
  // The search resumes just past the three bytes put back, not the four taken out: after a
  // replacement at 5 it goes on at 8, so adjacent placeholders are all found.
  for (std::size_t at = scalar.find(placeholder_); at != std::string::npos;
       at = scalar.find(placeholder_, at + kByteOrderMarkUtf8.size())) {
    scalar.replace(at, placeholder_.size(), kByteOrderMarkUtf8);
  }
}

}  // namespace pictitle
