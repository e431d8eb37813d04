#include "suggest/suggest.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "suggest/reply.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle {
namespace {

TEST(GetSuggestedFilename, ReportsAnImageThatCannotBeRead) {
  const testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.jpg").string();
  Config config;
  config.Endpoint = "http://127.0.0.1:1/";

  auto result = getSuggestedFilename(missing, config, http::Settings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "error reading image file: open " +
                                          missing +
                                          ": no such file or directory");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(),
            "open " + missing + ": no such file or directory");

  const std::string directory = (dir.path() / "dir.png").string();
  std::filesystem::create_directory(directory);
  result = getSuggestedFilename(directory, config, http::Settings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "error reading image file: read " + directory + ": is a directory");
}

TEST(GetSuggestedFilename, StreamsTheImageFromItsFile) {
  // The image is read while it is sent: a 307 resends it from the file, and
  // a file that changed size in between ends the exchange with a read error,
  // not a sending error, the second request never complete.
  const testing::TempDir dir;
  const std::string image = dir.write("photo.jpg", "foobar").string();
  struct Row {
    const char* name;
    std::uintmax_t sizeAfterFirstRequest;
    std::optional<std::string> error;
  } const rows[] = {
      {"unchanged", 6, std::nullopt},
      {"shortened", 3,
       "error reading image file: read " + image +
           ": file changed size while being sent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::resize_file(image, 0);
    { std::ofstream(image, std::ios::binary) << "foobar"; }
    testing::HttpServer server([&](const testing::RecordedRequest& request) {
      if (request.target == "/first") {
        std::filesystem::resize_file(image, row.sizeAfterFirstRequest);
        return testing::textReply(307, "", {{"Location", "/second"}});
      }
      return testing::chatReply("beach");
    });
    Config config;
    config.Endpoint = server.url("/first");

    const auto result = getSuggestedFilename(image, config, http::Settings{});
    const auto requests = server.requests();
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *row.error);
      ASSERT_EQ(requests.size(), 1u);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, "beach.jpg");
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].body, requests[0].body);
      EXPECT_NE(requests[1].body.find(";base64,Zm9vYmFy\""), std::string::npos);
    }
  }
}

// The endpoint would refuse a connection, so reaching it would give a
// sending error instead of the marshalling error.
TEST(GetSuggestedFilename, SendsNothingWhenTheTemperatureIsNotFinite) {
  const testing::TempDir dir;
  const std::string image = dir.write("photo.JPG", "\xff\xd8\xff").string();
  Config config;
  config.Endpoint = "http://127.0.0.1:1/";
  config.Temperature = std::nan("");

  auto result = getSuggestedFilename(image, config, http::Settings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "error marshalling request data: json: unsupported value: NaN");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "json: unsupported value: NaN");

  config.Temperature = -std::numeric_limits<double>::infinity();
  result = getSuggestedFilename(image, config, http::Settings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "error marshalling request data: json: unsupported value: -Inf");
}

TEST(DecodeOpenAIResponse, ReadsTheFirstChoicesContent) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    const char* name;
    std::string body;
    std::size_t choices;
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
    ASSERT_EQ(response->Choices.size(), row.choices);
    if (row.choices > 0) {
      EXPECT_EQ(response->Choices[0].Message.Content, row.content);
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

TEST(FilenameFromContent, TrimsDropsTheExtensionAndAddsTheImages) {
  struct Row {
    std::string content, extension, name;
  } const rows[] = {
      {"  sunset_beach.jpeg\n", ".jpg", "sunset_beach.jpg"},
      {"Sunset.JPG", ".jpg", "Sunset.jpg"},
      {"holiday.jpg.jpg", ".jpg", "holiday.jpg"},
      {"x.JPG.png", ".jpg", "x.JPG"},
      {"version 1.2 final", ".jpg", "version 1.jpg"},
      {"  ", ".jpg", ".jpg"},
      {"\n", ".jpg", ".jpg"},
      {"sunset", ".jpg", "sunset.jpg"},
      {"sunset", ".JPG", "sunset.JPG"},
      {"photo.jpg.txt", ".JPG", "photo.jpg"},
      {"inner  space ", ".png", "inner  space.png"},
      {"a.b/c", ".jpg", "a.b/c.jpg"},
      {"x.", ".jpg", "x.jpg"},
      {"\t\v\f\r\n x \u0085\u00a0", ".jpg", "x.jpg"},
      {"\u1680\u2000\u200a x \u2028\u2029\u202f\u205f\u3000", ".jpg", "x.jpg"},
      {"\u200bx\ufeff", ".jpg", "\u200bx\ufeff.jpg"},
      {"\u2001", ".jpg", ".jpg"},
      {"ÉTÉ.JPG", ".jpg", "ÉTÉ.jpg"},
      {"ÉTÉ.JPG.png", ".jpg", "ÉTÉ.JPG"},
      {"photo.ÉTÉ.x", ".été", "photo.ÉTÉ"},
      {"Straße.SS.x", ".ss", "Straße.SS"},
      // Simple mapping: U+0130 lowers to a plain i, not to i and a dot.
      {"a.\u0130.x", ".i", "a.\u0130"},
      {"a.\u212a.x", ".k", "a.\u212a"},
      {"sunset", "", "sunset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content + " / " + row.extension);
    EXPECT_EQ(filenameFromContent(row.content, row.extension), row.name);
  }
}

TEST(SuggestionFromResponse, AcceptsOnlyStatus200WithAChoice) {
  const std::string good =
      R"({"choices":[{"message":{"content":"Sunset.JPG"}}]})";
  struct Row {
    const char* name;
    long status;
    std::string body;
    std::string result;  // the name, or the error's message
    bool ok;
  } const rows[] = {
      {"answer", 200, good, "Sunset.jpg", true},
      {"names in other case", 200,
       R"({"Choices":[{"message":{"CONTENT":"beach"}}]})", "beach.jpg", true},
      {"blanks only", 200, R"({"choices":[{"message":{"content":"  "}}]})",
       ".jpg", true},
      {"unauthorized", 401,
       "{\"error\": {\"message\": \"Incorrect API key\"}}\n",
       "API error (status 401): {\"error\": {\"message\": \"Incorrect API "
       "key\"}}\n",
       false},
      {"created", 201, good, "API error (status 201): " + good, false},
      {"no content", 204, "", "API error (status 204): ", false},
      {"bytes as received", 502, std::string("a\0b\xff", 4),
       std::string("API error (status 502): a\0b\xff", 28), false},
      {"html", 200, "<!DOCTYPE html><html></html>",
       "error unmarshalling response: invalid character '<' looking for "
       "beginning of value",
       false},
      {"bad second choice", 200,
       R"({"choices":[{"message":{"content":"a"}},{"message":{"content":1}}]})",
       "error unmarshalling response: json: cannot unmarshal number into "
       "field choices.message.content of type string",
       false},
      {"empty content", 200, R"({"choices":[{"message":{"content":""}}]})",
       "empty response from API", false},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})",
       "empty response from API", false},
      {"empty choices", 200, R"({"choices":[]})", "empty response from API",
       false},
      {"no choices", 200, R"({"id":"x"})", "empty response from API", false},
      {"null", 200, "null", "empty response from API", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        suggestionFromResponse(http::Response{row.status, row.body}, ".jpg");
    if (row.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(), row.result);
    }
  }
}

TEST(SuggestionFromResponse, KeepsTheDecodingErrorAsTheCause) {
  const auto result = suggestionFromResponse(http::Response{200, "{"}, ".jpg");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "error unmarshalling response: unexpected end of JSON input");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace pictitle
