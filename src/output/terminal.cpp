#include "output/terminal.hpp"

#include <cstddef>

#include "base/text.hpp"

namespace pictitle {
namespace {

bool isShownEscaped(char32_t codePoint) {
  switch (codePoint) {
    case 0x061c:  // the bidirectional marks: they reorder what is read
    case 0x200e:
    case 0x200f:
    case 0x2028:  // the line and paragraph separators: they break the line
    case 0x2029:
    case 0x200b:  // the zero-width spaces: unseen inside a name
    case 0xfeff:
      return true;
    default:
      return (codePoint >= 0x80 && codePoint <= 0x9f) ||
             (codePoint >= 0x202a && codePoint <= 0x202e) ||
             (codePoint >= 0x2066 && codePoint <= 0x2069);
  }
}

// "\x00" to "\xff", four bytes each, so that a piece needs no buffer.
constexpr auto kEscapes = [] {
  constexpr std::string_view kDigits = kHexDigits;
  struct Table {
    char text[256 * 4];
  } table{};
  for (int byte = 0; byte < 256; ++byte) {
    table.text[byte * 4] = '\\';
    table.text[byte * 4 + 1] = 'x';
    table.text[byte * 4 + 2] = kDigits[byte >> 4];
    table.text[byte * 4 + 3] = kDigits[byte & 0xf];
  }
  return table;
}();

std::string_view escaped(char byte) {
  const auto index = static_cast<unsigned char>(byte);
  return std::string_view(kEscapes.text + index * 4, 4);
}

}  // namespace

void writeForTerminal(std::string_view text, LineBreaks lineBreaks,
                      const std::function<void(std::string_view)>& write) {
  std::size_t shown = 0;  // text before this has been written
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    bool escape = false;
    if (byte < 0x80) {
      const bool lineBreak =
          byte == '\n' ||
          (byte == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n');
      escape = isAsciiControl(byte) && byte != '\t' &&
               !(lineBreak && lineBreaks == LineBreaks::kKeep);
    } else {
      const Utf8Char c = decodeUtf8(text, pos);
      length = c.length;
      escape = !c.valid || isShownEscaped(c.codePoint);
    }
    if (escape) {
      if (pos > shown) write(text.substr(shown, pos - shown));
      for (std::size_t i = 0; i < length; ++i) write(escaped(text[pos + i]));
      shown = pos + length;
    }
    pos += length;
  }
  if (shown < text.size()) write(text.substr(shown));
}

}  // namespace pictitle
