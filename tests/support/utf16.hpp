// Text as UTF-16 files hold it, for the tests of the configuration reader.
#pragma once

#include <string>
#include <string_view>

namespace pictitle::testing {

// `units` as UTF-16 with a byte-order mark, little- or big-endian.
inline std::string utf16(std::u16string_view units, bool littleEndian) {
  std::string out = littleEndian ? "\xff\xfe" : "\xfe\xff";
  for (char16_t unit : units) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += littleEndian ? low : high;
    out += littleEndian ? high : low;
  }
  return out;
}

// `ascii` as UTF-16 with a byte-order mark.
inline std::string utf16(std::string_view ascii, bool littleEndian) {
  return utf16(std::u16string(ascii.begin(), ascii.end()), littleEndian);
}

}  // namespace pictitle::testing
