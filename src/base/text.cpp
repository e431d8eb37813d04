#include "base/text.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace pictitle {

Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  const Utf8Char invalid{0xFFFD, 1, false};

  std::size_t follow = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    follow = 1, codePoint = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    follow = 2, codePoint = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    follow = 3, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - pos <= follow) return invalid;
  for (std::size_t i = 1; i <= follow; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return invalid;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < smallest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return invalid;
  }
  return {codePoint, follow + 1, true};
}

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

namespace {

// Each escape letter followed by the byte it stands for.
constexpr std::string_view kJsonEscapes = "\"\"\\\\//b\bf\fn\nr\rt\t";

}  // namespace

std::optional<char> jsonEscapedByte(char letter) {
  for (std::size_t i = 0; i < kJsonEscapes.size(); i += 2) {
    if (kJsonEscapes[i] == letter) return kJsonEscapes[i + 1];
  }
  return std::nullopt;
}

char jsonEscapeLetter(char byte) {
  for (std::size_t i = 0; i < kJsonEscapes.size(); i += 2) {
    if (kJsonEscapes[i + 1] == byte && byte != '/') return kJsonEscapes[i];
  }
  return '\0';
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigitValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         isAsciiDigit(static_cast<char>(c));
}

bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 && bytes > 0 ? decimal(bytes / kMiB) + " MiB"
                                        : decimal(bytes) + " bytes";
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

namespace {

bool isTrimmedSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (ch.valid && isTrimmedSpace(ch.codePoint)) {
      pos += ch.length;
      continue;
    }
    begin = std::min(begin, pos);
    pos += ch.length;
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string lowerCase(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (ascii) return lowerAscii(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (ch.valid) {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(
                          static_cast<utf8proc_int32_t>(ch.codePoint))));
    } else {
      out += text[pos];
    }
    pos += ch.length;
  }
  return out;
}

namespace {

void appendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xf];
  }
}

}  // namespace

std::string quote(std::string_view text, char delimiter) {
  std::string out(1, delimiter);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(delimiter) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (!isAsciiControl(c)) {
        out += static_cast<char>(c);
      } else {
        static constexpr std::string_view kEscapes = "\aa\bb\ff\nn\rr\tt\vv";
        const auto at = kEscapes.find(static_cast<char>(c));
        if (at != std::string_view::npos && at % 2 == 0) {
          out += '\\';
          out += kEscapes[at + 1];
        } else {
          out += "\\x";
          appendHex(out, c, 2);
        }
      }
      continue;
    }
    const Utf8Char ch = decodeUtf8(text, i);
    if (!ch.valid) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    const auto category =
        utf8proc_category(static_cast<utf8proc_int32_t>(ch.codePoint));
    if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO) {
      out.append(text.substr(i, ch.length));
    } else if (ch.codePoint < 0x10000) {
      out += "\\u";
      appendHex(out, ch.codePoint, 4);
    } else {
      out += "\\U";
      appendHex(out, ch.codePoint, 8);
    }
    i += ch.length;
  }
  out += delimiter;
  return out;
}

std::string cutForMessage(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decodeUtf8(text, end).length;
    if (next > limit) break;
    end = next;
  }
  text.resize(end);
  text += "...";
  return text;
}

std::string nameForMessage(std::string_view name) {
  if (name.size() <= kMaxShownNameBytes) return std::string(name);
  return cutForMessage(std::string(name.substr(0, kMaxShownNameBytes + 4)),
                       kMaxShownNameBytes) +
         " (" + decimal(name.size()) + " bytes)";
}

}  // namespace pictitle
