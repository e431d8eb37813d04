#include "config/inner_marks.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "utf16.hpp"

namespace pictitle {
namespace {

const std::string kMark = "\xef\xbb\xbf";

std::string utf8(char32_t codePoint) {
  std::string out;
  appendUtf8(out, codePoint);
  return out;
}

using testing::utf16;

TEST(DecodeUtf16, ReadsUnitsAndSurrogatePairs) {
  struct Row {
    const char* name;
    std::u16string units;
    std::size_t pos;
    char32_t codePoint;
    std::size_t length;
  } const rows[] = {
      {"ASCII", u"a", 0, 'a', 2},
      {"a unit", u"\ufeff", 0, 0xFEFF, 2},
      {"the surrogate pair \\ud800\\udc00", u"\U00010000", 0, 0x10000, 4},
      {"the first pair of plane 15", u"\U000F0000", 0, 0xF0000, 4},
      {"the last pair", u"\U0010FFFF", 0, 0x10FFFF, 4},
      {"a pair after a unit", u"a\U0010FFFD", 2, 0x10FFFD, 4},
      {"a high surrogate at the end", u"\xdbff", 0, 0xDBFF, 2},
      {"a high surrogate before a unit", u"\xd800\ue000", 0, 0xD800, 2},
      {"two high surrogates", u"\xd800\xdbff", 0, 0xD800, 2},
      {"a low surrogate", u"\xdc00\xdc00", 0, 0xDC00, 2},
      {"the last low surrogate alone", u"\xdfff", 0, 0xDFFF, 2},
      {"the low half of a pair", u"\U00010000", 2, 0xDC00, 2},
  };
  for (const bool littleEndian : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (littleEndian ? " LE" : " BE"));
      const std::string text = utf16(row.units, littleEndian).substr(2);
      const Utf16Char c = decodeUtf16(
          text, row.pos,
          littleEndian ? Utf16Order::kLittleEndian : Utf16Order::kBigEndian);
      EXPECT_EQ(c.codePoint, row.codePoint);
      EXPECT_EQ(c.length, row.length);
    }
  }
  const Utf16Char odd =
      decodeUtf16(std::string_view("a\0b", 3), 2, Utf16Order::kLittleEndian);
  EXPECT_EQ(odd.codePoint, 0xFFFDu);
  EXPECT_EQ(odd.length, 1u);
}

TEST(InnerMarks, LeavesATextWithoutInnerMarksAlone) {
  const std::string texts[] = {
      "",
      "apikey: k\n",
      kMark + "apikey: k\n",
      "a: \xef\xbb\n\xff",
      utf16(u"apikey: k\n", true),
      utf16(u"apikey: k\n", false),
      // U+FEFF's bytes in UTF-16 that are no unit of the text.
      utf16(u"a\u00fe\u00ff", false).substr(0, 5) + "\xfe\xff",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const InnerMarks marks(text);
    EXPECT_EQ(marks.text().data(), text.data());
    EXPECT_EQ(marks.text().size(), text.size());
    EXPECT_EQ(marks.placeholder(), "");
  }
}

// The placeholder is the first code point from U+F0000 on that the text
// neither holds nor names in a \U escape.
TEST(InnerMarks, ReplacesEachLaterMarkByAFreePlaceholder) {
  const std::string first = utf8(0xF0000);
  const std::string second = utf8(0xF0001);
  const std::string third = utf8(0xF0002);
  struct Row {
    const char* name;
    std::string yaml, text, placeholder;
  } const rows[] = {
      {"UTF-8", "a: " + kMark + "\n" + kMark + "b: c" + kMark,
       "a: " + first + "\n" + first + "b: c" + first, first},
      {"the leading mark stays", kMark + kMark + "a", kMark + first + "a",
       first},
      {"a placeholder written", "a: " + first + kMark, "a: " + first + second,
       second},
      {"a placeholder escaped", "a: \"\\U000F0000\"" + kMark,
       "a: \"\\U000F0000\"" + second, second},
      {"escaped with digits in either case",
       "a: \"\\U000f0000\\U000F0001\"" + kMark,
       "a: \"\\U000f0000\\U000F0001\"" + third, third},
      {"only \\U escapes name a placeholder",
       "a: \\u000F0000 \\U000F000g \\U000F000" + kMark,
       "a: \\u000F0000 \\U000F000g \\U000F000" + first, first},
      {"gaps among the taken ones are used", first + third + kMark,
       first + third + second, second},
      {"bytes that form no character are kept", "\xff" + kMark + "\xc3",
       "\xff" + first + "\xc3", first},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InnerMarks marks(row.yaml);
    EXPECT_EQ(marks.text(), row.text);
    EXPECT_EQ(marks.placeholder(), row.placeholder);
  }
}

// UTF-16 is read in units and surrogate pairs: a pair of planes 15 and 16
// takes a placeholder, a surrogate that is no half of a pair is a unit of
// its own, and the placeholder goes in as a pair in the text's byte order.
TEST(InnerMarks, ReadsUtf16InUnitsAndSurrogatePairs) {
  struct Row {
    const char* name;
    std::u16string yaml, text;
    char32_t placeholder;
  } const rows[] = {
      {"a mark", u"a: \ufeffb", u"a: \U000F0000b", 0xF0000},
      {"the surrogate pair \\ud800\\udc00", u"a: \U00010000\ufeff",
       u"a: \U00010000\U000F0000", 0xF0000},
      {"a placeholder as a pair", u"a: \U000F0000\ufeff",
       u"a: \U000F0000\U000F0001", 0xF0001},
      {"a placeholder escaped", u"\"\\U000F0000\" \ufeff",
       u"\"\\U000F0000\" \U000F0001", 0xF0001},
      {"a high surrogate before a mark", u"a: \xdb80\ufeff",
       u"a: \xdb80\U000F0000", 0xF0000},
      {"a low surrogate after a mark", u"a: \ufeff\xdc00",
       u"a: \U000F0000\xdc00", 0xF0000},
  };
  for (const bool littleEndian : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (littleEndian ? " LE" : " BE"));
      const std::string yaml = utf16(row.yaml, littleEndian);
      const InnerMarks marks(yaml);
      EXPECT_EQ(marks.text(), utf16(row.text, littleEndian));
      EXPECT_EQ(marks.placeholder(), utf8(row.placeholder));
    }
  }
  // A byte left over at the end is kept.
  const std::string odd = utf16(u"\ufeffa", true) + "x";
  EXPECT_EQ(InnerMarks(odd).text(), utf16(u"\U000F0000a", true) + "x");
}

// Every candidate written, in UTF-8 and in UTF-16 (as surrogate pairs from
// \udb80\udc00 to \udbff\udffd): the text goes to libyaml as it is.
TEST(InnerMarks, LeavesTheMarksToLibyamlWhenNoPlaceholderIsFree) {
  std::string everyUtf8;
  std::u16string everyUtf16;
  for (char32_t c = 0xF0000; c <= 0x10FFFD; ++c) {
    appendUtf8(everyUtf8, c);
    everyUtf16 += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    everyUtf16 += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  const std::u16string allButLast16 =
      everyUtf16.substr(0, everyUtf16.size() - 2) + u"\ufeff";
  struct Row {
    const char* name;
    std::string every, allButLast, lastPlaceholder;
  } const rows[] = {
      {"UTF-8", everyUtf8 + kMark,
       everyUtf8.substr(0, everyUtf8.size() - 4) + kMark, utf8(0x10FFFD)},
      {"UTF-16LE", utf16(everyUtf16 + u"\ufeff", true),
       utf16(allButLast16, true), utf16(u"\U0010FFFD", true).substr(2)},
      {"UTF-16BE", utf16(everyUtf16 + u"\ufeff", false),
       utf16(allButLast16, false), utf16(u"\U0010FFFD", false).substr(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InnerMarks marks(row.every);
    EXPECT_EQ(marks.text().data(), row.every.data());
    EXPECT_EQ(marks.placeholder(), "");
    const InnerMarks last(row.allButLast);
    EXPECT_EQ(last.placeholder(), utf8(0x10FFFD));
    EXPECT_TRUE(last.text().ends_with(row.lastPlaceholder));
  }
}

TEST(InnerMarks, RestoresTheMarkInScalars) {
  const std::string yaml = "a: " + utf8(0xF0000) + kMark;
  const InnerMarks marks(yaml);
  const std::string p(marks.placeholder());
  ASSERT_EQ(p, utf8(0xF0001));
  std::string scalar = p + "x" + p + p + utf8(0xF0000) + p;
  marks.restore(scalar);
  EXPECT_EQ(scalar, kMark + "x" + kMark + kMark + utf8(0xF0000) + kMark);

  const InnerMarks none("a: b");
  std::string untouched = p + kMark;
  none.restore(untouched);
  EXPECT_EQ(untouched, p + kMark);
}

}  // namespace
}  // namespace pictitle
