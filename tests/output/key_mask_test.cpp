#include "output/key_mask.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(MaskSecret, HidesEveryByteOfEveryOccurrence) {
  const std::string key = "sk-12345678";
  struct Row {
    const char* name;
    std::string text, secret, shown;
  } const rows[] = {
      {"echoed head", "401: Authorization: Bearer sk-12345678\r\n", key,
       "401: Authorization: Bearer ***\r\n"},
      {"twice", "sk-12345678 and sk-12345678", key, "*** and ***"},
      {"back to back", "sk-12345678sk-12345678", key, "******"},
      {"the whole line", key, key, "***"},
      {"not there", "Bearer sk-1234567", key, "Bearer sk-1234567"},
      {"overlapping occurrences make one run", "x abcabcabcab y", "abcabcab",
       "x *** y"},
      {"eight bytes are hidden", "k=12345678.", "12345678", "k=***."},
      {"seven bytes are not", "k=1234567.", "1234567", "k=1234567."},
      {"empty secret", "Bearer ", "", "Bearer "},
      {"bytes as they are", std::string("\0sk-12345678\xff", 13), key,
       std::string("\0***\xff", 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(maskSecret(row.text, row.secret), row.shown);
  }
}

TEST(MaskSecret, HidesTheKeyInEveryFormAnEchoWritesItIn) {
  const std::string key = "sk-a/b+c=d\"e\\f";
  struct Row {
    const char* name;
    std::string text, secret, shown;
  } const rows[] = {
      {"slash escaped", R"({"auth":"Bearer sk-a\/b+c=d\"e\\f"})", key,
       R"({"auth":"Bearer ***"})"},
      {"every character as \\u, lower-case hex",
       R"(x \u0073\u006b\u002d\u0061\u002f\u0062\u002b\u0063\u003d\u0064)"
       R"(\u0022\u0065\u005c\u0066 y)",
       key, "x *** y"},
      {"upper-case hex, mixed with plain and short escapes",
       R"(x sk\u002Da\/b\u002Bc\u003dd\"e\u005Cf y)", key, "x *** y"},
      {"percent-encoded, either case", "x sk-a%2Fb%2bc%3Dd%22e%5cf y", key,
       "x *** y"},
      {"every byte percent-encoded",
       "x=%73%6B%2D%61%2F%62%2B%63%3D%64%22%65%5C%66&", key, "x=***&"},
      {"a backslash as itself and as an escape", R"(a\\b\c\d\e\f\\g\\h)",
       R"(\c\d\e\f\g\h)", R"(a\\b***)"},
      {"non-ASCII as \\u escapes", "k=\\u00e9t\\u00E9-\\u20ac-key.",
       "\xc3\xa9t\xc3\xa9-\xe2\x82\xac-key", "k=***."},
      {"non-ASCII bytes percent-encoded", "k=%C3%A9t%c3%a9-%E2%82%AC-key.",
       "\xc3\xa9t\xc3\xa9-\xe2\x82\xac-key", "k=***."},
      {"above U+FFFF as a surrogate pair", R"(k=\ud83d\uDE00-emoji-key.)",
       "\xf0\x9f\x98\x80-emoji-key", "k=***."},
      {"a blank percent-encoded or as '+'", "q=my%20long+key.", "my long key",
       "q=***."},
      // Trimmed, the key is too short to hide: only its configured form,
      // whose first byte is the '+', can be.
      {"a leading blank as '+'", "q=+1234567&", " 1234567", "q=***&"},
      {"controls as short escapes", R"(k=tab\there\n.)", "tab\there\n",
       "k=***."},
      {"trailing blanks are not sent, so not needed",
       "Authorization: Bearer sk-12345678\r\n", "sk-12345678 \t",
       "Authorization: Bearer ***\r\n"},
      {"the key as configured, blanks and all", "[ sk-12345678\t]",
       " sk-12345678\t", "[***]"},
      {"blanks around the key as sent stay shown", "[ sk-12345678 ]",
       " sk-12345678\t", "[ *** ]"},
      {"the untrimmed key, where it is echoed", "[sk-1234567 ]", "sk-1234567 ",
       "[***]"},
      {"under eight bytes as sent hides nothing", "[1234567] [1234567 ]",
       "1234567 ", "[1234567] [***]"},
      {"escapes of other characters are left", R"(sk-a\/b+c=d\"e\\g)", key,
       R"(sk-a\/b+c=d\"e\\g)"},
      {"a broken escape is left", R"(sk\u002-a/b+c=d"e\f)", key,
       R"(sk\u002-a/b+c=d"e\f)"},
      {"an escape cut off at the end", R"(sk-a/b+c=d"e\u005)", key,
       R"(sk-a/b+c=d"e\u005)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(maskSecret(row.text, row.secret), row.shown);
  }
}

TEST(MaskSecret, MasksLongTextsWhole) {
  // A text that holds the key at every byte is one run; one that echoes it
  // a hundred thousand times is as many.
  const std::string key(40, 'a');
  EXPECT_EQ(maskSecret(std::string(1 << 20, 'a'), key), "***");
  std::string echoes;
  for (int i = 0; i < 100000; ++i) echoes += "sk-12345678\\/x ";
  std::string shown;
  for (int i = 0; i < 100000; ++i) shown += "***\\/x ";
  EXPECT_EQ(maskSecret(echoes, "sk-12345678"), shown);
}

TEST(MaskSecrets, HidesEverySecretAndTheirOverlapsWhole) {
  const std::vector<std::string> secrets = {"sk-proj-0123456789", "proxy-pw-1",
                                            "cHJveHk6cHJveHktcHctMQ=="};
  struct Row {
    std::string text, shown;
  } const rows[] = {
      {"key sk-proj-0123456789 pw proxy%2dpw-1 basic cHJveHk6cHJveHktcHctMQ==",
       "key *** pw *** basic ***"},
      {"Basic cHJveHk6cHJveHktcHctMQ\u003d\u003d", "Basic ***"},
      {"sk-proj-0123456789proxy-pw-1", "******"},
      {"sk-proj-01234proxy-pw-1", "sk-proj-01234***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(maskSecrets(row.text, secrets), row.shown);
  }
  // Overlapping secrets, each hidden whole whichever comes first.
  EXPECT_EQ(maskSecrets("abcdefghijklmnop", {"abcdefghij", "ghijklmnop"}),
            "***");
  EXPECT_EQ(maskSecrets("a short pw", {"", "pw"}), "a short pw");
}

}  // namespace
}  // namespace pictitle
