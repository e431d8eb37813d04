#include "suggest/reply.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(DecodeOpenAIResponse, ReadsTheFirstChoicesContent) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    const char* name;
    std::string body;
    std::size_t choices;  // how many "choices" held
    std::string content;  // of the first choice, if any
  } const rows[] = {
      {"plain", R"({"choices":[{"message":{"content":"a"}}]})", 1, "a"},
      {"white space around and inside",
       " \t\r\n{ \"choices\" : [ { \"message\" : { \"content\" : \"a\" } } ] "
       "}\n",
       1, "a"},
      {"other members skipped at every level",
       R"({"id":"x","object":{"a":[1,{"b":null}],"c":"\"}"},"choices":[)"
       R"({"index":0,"message":{"role":"assistant","content":"a",)"
       R"("refusal":null,"tool_calls":[{}]},"finish_reason":"stop"}],)"
       R"("usage":{"n":-1.5e+3,"t":true,"f":false}})",
       1, "a"},
      {"deep nesting skipped",
       "{\"x\":" + deep + R"(,"choices":[{"message":{"content":"a"}}]})", 1,
       "a"},
      {"names in other case", R"({"Choices":[{"MESSAGE":{"CONTENT":"a"}}]})", 1,
       "a"},
      {"names in mixed case", R"({"cHoIcEs":[{"Message":{"Content":"a"}}]})", 1,
       "a"},
      {"long s folds to s", R"({"choices":[{"meſſage":{"content":"a"}}]})", 1,
       "a"},
      {"escaped name", R"({"\u0063hoices":[{"message":{"content":"a"}}]})", 1,
       "a"},
      {"dotless i is not i", R"({"choıces":[{"message":{"content":"a"}}]})", 0,
       ""},
      {"second choice ignored",
       R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})",
       2, "a"},
      {"escapes undone",
       R"({"choices":[{"message":{"content":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"}}]})",
       1, "\"\\/\b\f\n\r\té€😀"},
      {"lone high surrogate",
       R"({"choices":[{"message":{"content":"a\ud800b"}}]})", 1, "a\uFFFDb"},
      {"lone low surrogate",
       R"({"choices":[{"message":{"content":"\udc00"}}]})", 1, "\uFFFD"},
      {"reversed surrogates",
       R"({"choices":[{"message":{"content":"\udc00\ud800"}}]})", 1,
       "\uFFFD\uFFFD"},
      {"two low surrogates",
       R"({"choices":[{"message":{"content":"\udc00\udc00"}}]})", 1,
       "\uFFFD\uFFFD"},
      {"high surrogate before a character past the low ones",
       R"({"choices":[{"message":{"content":"\ud800\ue000"}}]})", 1,
       "\uFFFD\uE000"},
      {"surrogate pair at the bottom of its range",
       R"({"choices":[{"message":{"content":"\ud800\udc00"}}]})", 1,
       "\U00010000"},
      {"surrogate pair at the top of its range",
       R"({"choices":[{"message":{"content":"\uDBFF\uDFFF"}}]})", 1,
       "\U0010FFFF"},
      {"high surrogate before another escape",
       R"({"choices":[{"message":{"content":"\ud800\u0041\ud800\ud83d\ude00"}}]})",
       1, "\uFFFDA\uFFFD😀"},
      {"invalid UTF-8 bytes",
       "{\"choices\":[{\"message\":{\"content\":\"a\xff\xe2\x82"
       "b\xc0\xaf\"}}]}",
       1, "a\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD"},
      {"raw non-ASCII kept", R"({"choices":[{"message":{"content":"été"}}]})",
       1, "été"},
      {"last content wins",
       R"({"choices":[{"message":{"content":"a","content":"b"}}]})", 1, "b"},
      {"last null content wins",
       R"({"choices":[{"message":{"content":"a","content":null}}]})", 1, ""},
      {"last message wins",
       R"({"choices":[{"message":{"content":"a"},"message":{}}]})", 1, ""},
      {"last choices win",
       R"({"choices":[{"message":{"content":"a"}}],"Choices":[]})", 0, ""},
      {"last null choices win",
       R"({"choices":[{"message":{"content":"a"}}],"choices":null})", 0, ""},
      {"top-level null", "null", 0, ""},
      {"empty object", "{}", 0, ""},
      {"null choices", R"({"choices":null})", 0, ""},
      {"empty choices", R"({"choices":[]})", 0, ""},
      {"null choice", R"({"choices":[null]})", 1, ""},
      {"null message", R"({"choices":[{"message":null}]})", 1, ""},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", 1, ""},
      {"no message", R"({"choices":[{"text":"a"}]})", 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = decodeOpenAIResponse(row.body);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    ASSERT_EQ(response->ChoiceCount, row.choices);
    if (row.choices > 0) {
      EXPECT_EQ(response->FirstChoice.Message.Content, row.content);
    }
  }
}

TEST(DecodeOpenAIResponse, NamesTheSyntaxFault) {
  struct Row {
    std::string body, message;
  } const rows[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"choices":[{"message":{"content":"a")",
       "unexpected end of JSON input"},
      {R"({"choices":[{"message":{"content":"a)",
       "unexpected end of JSON input"},
      {R"({"choices")", "unexpected end of JSON input"},
      {R"({"choices":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {std::string(100000, '['), "unexpected end of JSON input"},
      {std::string(100000, '{'),
       "invalid character '{' looking for beginning of object key string"},
      {"<html><body>Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"é", "invalid character 'é' looking for beginning of value"},
      {"\u200b{}",
       "invalid character '\\u200b' looking for beginning of value"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"choices":[]} x)", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}\f", "invalid character '\\f' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"{a:1}",
       "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"t ue", "invalid character ' ' in literal true (expecting 'r')"},
      // The syntax is checked first, so a type error before the fault
      // does not hide it.
      {R"({"choices":1,})",
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 40));
    const auto response = decodeOpenAIResponse(row.body);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), row.message);
  }
}

TEST(DecodeOpenAIResponse, FailsOnAWrongTypeAnywhereInTheChoices) {
  struct Row {
    std::string body, message;
  } const rows[] = {
      {R"({"choices":{}})",
       "json: cannot unmarshal object into field choices of type array"},
      {R"({"choices":"a"})",
       "json: cannot unmarshal string into field choices of type array"},
      {R"({"choices":[1]})",
       "json: cannot unmarshal number into field choices of type object"},
      {R"({"choices":[[]]})",
       "json: cannot unmarshal array into field choices of type object"},
      {R"({"choices":[{"message":"a"}]})",
       "json: cannot unmarshal string into field choices.message of type "
       "object"},
      {R"({"choices":[{"message":{"content":5}}]})",
       "json: cannot unmarshal number into field choices.message.content of "
       "type string"},
      {R"({"choices":[{"message":{"content":false}}]})",
       "json: cannot unmarshal bool into field choices.message.content of "
       "type string"},
      {R"({"choices":[{"message":{"content":{"text":"a"}}}]})",
       "json: cannot unmarshal object into field choices.message.content of "
       "type string"},
      {R"({"choices":[{"message":{"content":"ok"}},{"message":{"content":1}}]})",
       "json: cannot unmarshal number into field choices.message.content of "
       "type string"},
      {R"({"choices":[{"message":{"content":1}},{"message":"x"}]})",
       "json: cannot unmarshal number into field choices.message.content of "
       "type string"},
      {R"({"CHOICES":[{"Message":{"Content":[]}}]})",
       "json: cannot unmarshal array into field choices.message.content of "
       "type string"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"("a")", "json: cannot unmarshal string into value of type object"},
      {"1", "json: cannot unmarshal number into value of type object"},
      {"true", "json: cannot unmarshal bool into value of type object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto response = decodeOpenAIResponse(row.body);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), row.message);
  }
}

TEST(DecodeOpenAIResponse, KeepsOnlyTheFirstChoice) {
  // Later choices are counted and checked for their types, never kept:
  // their contents are not even decoded, so the limit does not apply.
  std::string body = R"({"choices":[{"message":{"content":"a"}})";
  for (int i = 0; i < 1000; ++i) body += R"(,{"message":{"content":"bb"}})";
  body += "]}";
  const auto response = decodeOpenAIResponse(body, 1);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->ChoiceCount, 1001u);
  EXPECT_EQ(response->FirstChoice.Message.Content, "a");
}

TEST(DecodeOpenAIResponse, RefusesAContentLongerThanItsLimitOnceDecoded) {
  struct Row {
    const char* name;
    std::string content;  // as written in the reply
    std::size_t limit;
    std::string decoded;  // or the error's message
    bool ok;
  } const rows[] = {
      {"exactly the limit", "abcd", 4, "abcd", true},
      {"one byte over", "abcde", 4, "content too large (over 4 bytes)", false},
      {"escapes count as what they stand for", R"(\u00e9\n)", 3, "\xc3\xa9\n",
       true},
      {"a byte that is not UTF-8 counts as U+FFFD", "a\xff", 3,
       "content too large (over 3 bytes)", false},
      {"in MiB when whole", std::string(1 << 20, 'x') + "x", 1 << 20,
       "content too large (over 1 MiB)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = decodeOpenAIResponse(
        R"({"choices":[{"message":{"content":")" + row.content + R"("}}]})",
        row.limit);
    if (row.ok) {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->FirstChoice.Message.Content, row.decoded);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(), row.decoded);
    }
  }
}

TEST(DecodeOpenAIResponse, SkipsAMemberNameTooLongToNameAMember) {
  const std::string body = "{\"" + std::string(1000, 'c') +
                           R"(":1,"choices":[{"message":{"content":"a"}}]})";
  const auto response = decodeOpenAIResponse(body);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->FirstChoice.Message.Content, "a");
}

// What a reply says about its answer, besides the content, as one text.
std::string explanationOf(const OpenAIResponse& response) {
  const ResponseChoice& choice = response.FirstChoice;
  std::string text;
  auto add = [&](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    if (!text.empty()) text += " | ";
    text += label;
    text += value;
  };
  add("finish=", choice.FinishReason);
  add("refusal=", choice.Message.Refusal);
  add("", choice.Message.HasReasoning ? "reasoning" : "");
  add("", choice.Message.HasToolCalls ? "tools" : "");
  add("choice error=", choice.ErrorMessage);
  add("filtered=", choice.FilteredCategories);
  add("error=", response.ErrorMessage);
  return text;
}

TEST(DecodeOpenAIResponse, ReadsWhatExplainsAMissingAnswer) {
  struct Row {
    const char* name;
    std::string body;
    std::string explanation;
  } const rows[] = {
      {"a cut answer",
       R"({"choices":[{"message":{"content":"Golden"},"finish_reason":"length"}]})",
       "finish=length"},
      {"a refusal",
       R"({"choices":[{"message":{"content":null,"refusal":"I can\u2019t help"}}]})",
       "refusal=I can\u2019t help"},
      {"reasoning of either name, tool calls of either kind",
       R"({"choices":[{"message":{"reasoning_content":"hm","tool_calls":[{}]}},)"
       R"({"message":{"reasoning":"x"}}]})",
       "reasoning | tools"},
      {"a function call",
       R"({"choices":[{"message":{"function_call":{"name":"f"}}}]})", "tools"},
      {"empty ones say nothing",
       R"({"choices":[{"message":{"reasoning":"","tool_calls":[ ],"refusal":""}}]})",
       ""},
      {"an error at the top, as an object or a string",
       R"({"error":{"code":502,"message":"upstream \"down\""},"choices":[]})",
       "error=upstream \"down\""},
      {"LM Studio's string", R"({"error":"Unexpected endpoint or method."})",
       "error=Unexpected endpoint or method."},
      {"an error in the choice, and the top's kept across choices",
       R"({"error":"top","choices":[{"error":{"message":"in choice"}}],)"
       R"("choices":[{"error":{"message":"last"}}]})",
       "choice error=last | error=top"},
      {"a filter's verdict",
       R"({"choices":[{"finish_reason":"content_filter","content_filter_results":)"
       R"({"hate":{"filtered":false,"severity":"safe"},"violence":{"filtered":)"
       R"(true,"severity":"medium"},"jailbreak":{"filtered":true,"detected":true}}}]})",
       "finish=content_filter | filtered=violence (medium), jailbreak"},
      {"other types are no explanation and no error",
       R"({"error":5,"choices":[{"finish_reason":7,"error":[1],)"
       R"("content_filter_results":[],"message":{"refusal":{"a":1},)"
       R"("reasoning":true,"tool_calls":"x"}}]})",
       ""},
      {"names in other case",
       R"({"ERROR":"e","choices":[{"Finish_Reason":"stop","message":{"Refusal":"no"}}]})",
       "finish=stop | refusal=no | error=e"},
      {"later choices are not read",
       R"({"choices":[{},{"finish_reason":"length","message":{"refusal":"no"}}]})",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = decodeOpenAIResponse(row.body);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(explanationOf(*response), row.explanation);
  }
}

TEST(DecodeOpenAIResponse, KeepsTheBeginningOfALongExplanation) {
  // "é" is two bytes: the cut falls inside the last one and drops it whole.
  const std::string refusal = std::string(kMaxExplanationBytes - 1, 'a') + "é";
  const auto response =
      decodeOpenAIResponse(R"({"choices":[{"message":{"refusal":")" + refusal +
                           std::string(1 << 20, 'b') + R"("}}]})");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->FirstChoice.Message.Refusal,
            std::string(kMaxExplanationBytes - 1, 'a'));
  const auto exact = decodeOpenAIResponse(
      R"({"error":")" + std::string(kMaxExplanationBytes - 2, 'a') + R"(é"})");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->ErrorMessage,
            std::string(kMaxExplanationBytes - 2, 'a') + "é");
}

}  // namespace
}  // namespace pictitle
