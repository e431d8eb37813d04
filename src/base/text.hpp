// Small text helpers shared by the modules: reading and writing UTF-8,
// UTF-16 surrogates, JSON's short escapes, ASCII case, trimming, sizes and
// texts quoted for messages.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pictitle {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t codePoint = 0;  // U+FFFD when the bytes are not valid UTF-8
  std::size_t length = 0;  // bytes taken; 1 for a byte that is not valid
  bool valid = false;
};

// Reads the character that starts at `text[pos]` (pos < text.size()).
// Overlong forms, surrogates (U+D800 to U+DFFF), values above U+10FFFF,
// stray continuation bytes and cut-off sequences are not valid; each such
// byte is read on its own as one invalid character.
[[nodiscard]] Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `codePoint` (a Unicode scalar value) to `out`.
void appendUtf8(std::string& out, char32_t codePoint);

// UTF-16 surrogates: which half `unit` is, the code point of a pair, and the
// pair of a code point from U+10000 on.
[[nodiscard]] constexpr bool isHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
[[nodiscard]] constexpr bool isLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
[[nodiscard]] constexpr char32_t joinSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
struct SurrogatePair {
  char32_t high = 0;
  char32_t low = 0;
};
[[nodiscard]] constexpr SurrogatePair splitSurrogates(char32_t codePoint) {
  return {0xD800 + ((codePoint - 0x10000) >> 10),
          0xDC00 + ((codePoint - 0x10000) & 0x3FF)};
}

// JSON's two-character escapes: the byte that "\`letter`" stands for (one of
// " \ / b f n r t), or nullopt.
[[nodiscard]] std::optional<char> jsonEscapedByte(char letter);
// The letter that escapes `byte` ('"', '\\', backspace, form feed, line
// feed, carriage return, tab), or '\0'; '/' is written as itself.
[[nodiscard]] char jsonEscapeLetter(char byte);

// `c` with A-Z lower-cased; every other byte unchanged.
[[nodiscard]] char lowerAscii(char c);
[[nodiscard]] std::string lowerAscii(std::string_view text);

// Whether `a` and `b` are equal when A-Z are taken as a-z.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

// Whether `c` is one of the digits 0-9.
[[nodiscard]] bool isAsciiDigit(char c);

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when `c` is
// none.
[[nodiscard]] int hexDigitValue(char c);

// The hexadecimal digits, in lower case, by value.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Whether `c` is an ASCII letter or digit.
[[nodiscard]] bool isAsciiAlnum(unsigned char c);

// Whether `c` is an ASCII control byte: below 0x20, or 0x7F.
[[nodiscard]] bool isAsciiControl(unsigned char c);

// `text` lower-cased for comparisons: a text of ASCII bytes only by A-Z
// alone, any other character by character with Unicode's simple lower-case
// mapping (U+0130 becomes a plain i); bytes that are not valid UTF-8 stay as
// they are.
[[nodiscard]] std::string lowerCase(std::string_view text);

// `text` without Unicode white space at either end: tab, LF, VT, FF, CR,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 (not U+200B or U+FEFF). Bytes that are not valid UTF-8
// are no white space.
[[nodiscard]] std::string_view trimUnicodeSpace(std::string_view text);

// `value` in decimal, without leading zeros: "-12".
template <std::integral Number>
[[nodiscard]] std::string decimal(Number value) {
  return std::to_string(value);
}

// `bytes` as a message gives a limit: "16 MiB" when it is a whole number of
// MiB, else "1000 bytes".
[[nodiscard]] std::string sizeText(std::uint64_t bytes);

// `text` without the bytes of `blanks` at either end.
[[nodiscard]] std::string_view trim(std::string_view text,
                                    std::string_view blanks);

// `text` between two `delimiter` characters with backslash escapes, for
// messages: the delimiter and '\' escaped, letters, marks, numbers,
// punctuation, symbols and the ASCII space as they are, \a \b \f \n \r \t \v,
// \xNN for other ASCII controls and for each byte that is not valid UTF-8,
// \uNNNN (or \UNNNNNNNN above U+FFFF) for every other character (C1
// controls, other spaces, format characters, unassigned code points).
[[nodiscard]] std::string quote(std::string_view text, char delimiter = '"');

// `text` when it has at most `limit` bytes; else the whole characters of its
// first `limit` bytes followed by "...".
[[nodiscard]] std::string cutForMessage(std::string text, std::size_t limit);

// The most bytes of a name that a message shows: more than any file system
// takes in one name, so that only a name that cannot be one is cut.
inline constexpr std::size_t kMaxShownNameBytes = 4096;

// `name` as a message shows it: as it is up to kMaxShownNameBytes, else cut
// as cutForMessage does and followed by its size, "NNN... (1048580 bytes)".
[[nodiscard]] std::string nameForMessage(std::string_view name);

}  // namespace pictitle
