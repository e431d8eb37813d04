#include "base/text.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableAndKeepsTheRest) {
  struct Row {
    const char* name;
    std::string text, quoted;
  } const rows[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"C escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other ASCII controls", std::string("\0\x01\x1b\x7f", 4),
       R"("\x00\x01\x1b\x7f")"},
      {"printable ASCII and space", "a ~", R"("a ~")"},
      {"letters, symbols and emoji", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"unassigned above the BMP", "\xf3\xa0\x80\x80", R"("\U000e0000")"},
      {"bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80\xe2\x82",
       R"("\xff\xc3(\xed\xa0\x80\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote(row.text), row.quoted);
  }
}

TEST(DecodeUtf8, ReadsEachInvalidByteOnItsOwn) {
  struct Row {
    const char* name;
    std::string text;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  } const rows[] = {
      {"ASCII", "a", U'a', 1, true},
      {"two bytes, smallest", "\xc2\x80", 0x80, 2, true},
      {"three bytes, smallest", "\xe0\xa0\x80", 0x800, 3, true},
      {"four bytes, largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"overlong", "\xe0\x80\xaf", 0xFFFD, 1, false},
      {"surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"stray continuation", "\x80", 0xFFFD, 1, false},
      {"cut off", "\xe2\x82", 0xFFFD, 1, false},
      {"bad continuation", "\xe2(\x82", 0xFFFD, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Utf8Char ch = decodeUtf8(row.text, 0);
    EXPECT_EQ(ch.codePoint, row.codePoint);
    EXPECT_EQ(ch.length, row.length);
    EXPECT_EQ(ch.valid, row.valid);
    if (row.valid) {
      std::string encoded;
      appendUtf8(encoded, ch.codePoint);
      EXPECT_EQ(encoded, row.text);
    }
  }
  // A text ends where its view does, whatever lies behind it.
  const std::string_view euro = "\xe2\x82\xac";
  EXPECT_EQ(decodeUtf8(euro.substr(0, 2), 0).length, 1u);
}

TEST(AsciiCase, FoldsOnlyAToZ) {
  EXPECT_EQ(lowerAscii("Content-Type \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(equalFold("Content-Encoding", "content-ENCODING"));
  EXPECT_FALSE(equalFold("gzip", "gzip "));
  EXPECT_FALSE(equalFold("\xc3\x89", "\xc3\xa9"));  // É and é
}

TEST(CutForMessage, KeepsWholeCharactersWithinTheLimit) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string shown;
  } const rows[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      {"ab\xc3\xa9", 3, "ab..."},  // é would end past the limit
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xff"
       "b",
       2, "a\xff..."},  // a byte that is not UTF-8 is one
      {"", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(cutForMessage(row.text, row.limit), row.shown);
  }
}

TEST(NameForMessage, CutsOnlyANameThatNoFileSystemTakes) {
  const std::string longest(kMaxShownNameBytes, 'N');
  EXPECT_EQ(nameForMessage(longest), longest);
  EXPECT_EQ(nameForMessage(longest + ".jpg"), longest + "... (4100 bytes)");
  const std::string huge = std::string(1 << 20, 'N') + ".jpg";
  EXPECT_EQ(nameForMessage(huge), longest + "... (1048580 bytes)");
}

}  // namespace
}  // namespace pictitle
