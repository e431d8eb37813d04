#include "output/terminal.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_form.hpp"

namespace pictitle {
namespace {

using testing::escapeForTerminal;

TEST(EscapeForTerminal, ShowsControlsAndKeepsTheRest) {
  struct Row {
    const char* name;
    std::string text;
    std::string nameShown;  // LineBreaks::kEscape
    std::string bodyShown;  // LineBreaks::kKeep
  } const rows[] = {
      {"plain text", "Golden Retriever.jpg", "Golden Retriever.jpg",
       "Golden Retriever.jpg"},
      {"letters of other scripts",
       "Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac "
       "\xf0\x9f\x90\x95",
       "Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x90\x95",
       "Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x90\x95"},
      {"screen clear and window title", "Evil\x1b[2J\x1b]0;pwned\x07 Name.jpg",
       "Evil\\x1b[2J\\x1b]0;pwned\\x07 Name.jpg",
       "Evil\\x1b[2J\\x1b]0;pwned\\x07 Name.jpg"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"line break", "a\nSuccessfully renamed", "a\\x0aSuccessfully renamed",
       "a\nSuccessfully renamed"},
      {"CR LF", "a\r\nb", "a\\x0d\\x0ab", "a\r\nb"},
      {"CR alone", "real\rfake", "real\\x0dfake", "real\\x0dfake"},
      {"CR at the end", "a\r", "a\\x0d", "a\\x0d"},
      {"backspace", "ab\b\bxy", "ab\\x08\\x08xy", "ab\\x08\\x08xy"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f",
       "a\\x00b\\x7f"},
      {"C1 control CSI",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J", "a\\xc2\\x9b2J"},
      {"NEL is C1 too", "a\xc2\x85", "a\\xc2\\x85", "a\\xc2\\x85"},
      {"U+009F, the last C1 control, and U+00A1 after the gap",
       "a\xc2\x9f\xc2\xa1", "a\\xc2\\x9f\xc2\xa1", "a\\xc2\\x9f\xc2\xa1"},
      {"no-break space is not", "a\xc2\xa0", "a\xc2\xa0", "a\xc2\xa0"},
      {"right-to-left override", "photo\xe2\x80\xaegpj.exe",
       "photo\\xe2\\x80\\xaegpj.exe", "photo\\xe2\\x80\\xaegpj.exe"},
      {"embedding U+202A", "\xe2\x80\xaa", "\\xe2\\x80\\xaa",
       "\\xe2\\x80\\xaa"},
      {"isolates U+2066 and U+2069", "\xe2\x81\xa6x\xe2\x81\xa9",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"direction marks U+200E, U+200F and U+061C",
       "a\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "a\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c",
       "a\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"line and paragraph separators, kept lines or not",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"zero-width U+200B and U+FEFF", "a\xe2\x80\x8b\xef\xbb\xbf",
       "a\\xe2\\x80\\x8b\\xef\\xbb\\xbf", "a\\xe2\\x80\\x8b\\xef\\xbb\\xbf"},
      {"neighbours stay: U+061B, U+200A, U+200D, U+202F, U+2065, U+FEFC",
       "\xd8\x9b\xe2\x80\x8a\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"
       "\xef\xbb\xbc",
       "\xd8\x9b\xe2\x80\x8a\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"
       "\xef\xbb\xbc",
       "\xd8\x9b\xe2\x80\x8a\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"
       "\xef\xbb\xbc"},
      {"raw C1 byte, not UTF-8",
       "a\x9b"
       "2J",
       "a\\x9b2J", "a\\x9b2J"},
      {"invalid bytes each", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
      {"cut-off sequence", "a\xe2\x80", "a\\xe2\\x80", "a\\xe2\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"backslash as it is", "a\\x1b", "a\\x1b", "a\\x1b"},
      {"empty", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escapeForTerminal(row.text, LineBreaks::kEscape), row.nameShown);
    EXPECT_EQ(escapeForTerminal(row.text, LineBreaks::kKeep), row.bodyShown);
  }
}

TEST(WriteForTerminal, WritesRunsOfTheTextItself) {
  const std::string text =
      "abc\x1b"
      "def";
  std::vector<std::string_view> pieces;
  writeForTerminal(text, LineBreaks::kEscape,
                   [&](std::string_view piece) { pieces.push_back(piece); });
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "abc");
  EXPECT_EQ(pieces[0].data(), text.data());  // not a copy
  EXPECT_EQ(pieces[1], "\\x1b");
  EXPECT_EQ(pieces[2], "def");
  EXPECT_EQ(pieces[2].data(), text.data() + 4);
}

}  // namespace
}  // namespace pictitle
