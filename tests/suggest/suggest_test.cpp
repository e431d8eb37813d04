#include "suggest/suggest.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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
      EXPECT_EQ(result->name, "beach.jpg");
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
      // Trimmed before the extension goes: the blank inside stays.
      {"Sunset .png", ".jpg", "Sunset .jpg"},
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
      // Only the tail of a long answer is lowered for the comparison; it
      // starts inside a character here, and the lowered extension is shorter
      // than the text it matches.
      {"€€€€é.JPG.png", ".jpg", "€€€€é.JPG"},
      {"€€€€é.JPx.png", ".jpg", "€€€€é.JPx.jpg"},
      {"a long answer.KK.x", ".kk", "a long answer.KK"},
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

TEST(SuggestionFromResponse, APartialAnswerIsNoName) {
  const auto reply = [](std::string_view content, std::string_view finish) {
    return R"({"choices":[{"message":{"content":")" + std::string(content) +
           R"("},"finish_reason":)" + std::string(finish) + "}]}";
  };
  struct Row {
    std::string body;
    std::string result;  // the name, or the error's message
    bool ok;
    std::string detail = {};
  } const rows[] = {
      {reply("Golden Retriever on the", R"("length")"),
       "incomplete response from API: the answer was cut short "
       "(finish_reason \"length\")",
       false},
      {reply("Golden", R"("content_filter")"),
       "incomplete response from API: a content filter withheld the rest of "
       "the answer (finish_reason \"content_filter\")",
       false},
      {R"({"choices":[{"message":{"content":"Golden"},"finish_reason":)"
       R"("content_filter","content_filter_results":{"sexual":{"filtered":)"
       R"(true,"severity":"high"}}}]})",
       "incomplete response from API: a content filter withheld the rest of "
       "the answer (finish_reason \"content_filter\")",
       false, "the content filter's verdict: sexual (high)"},
      // Only these two reasons, as strings, say that the content is partial.
      {reply("Beach", R"("stop")"), "Beach.jpg", true},
      {reply("Beach", R"("tool_calls")"), "Beach.jpg", true},
      {reply("Beach", R"("Length")"), "Beach.jpg", true},
      {reply("Beach", "null"), "Beach.jpg", true},
      {reply("Beach", "1"), "Beach.jpg", true},
      {reply("Beach", R"(["length"])"), "Beach.jpg", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto result =
        suggestionFromResponse(http::Response{200, row.body}, ".jpg");
    if (row.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(), row.result);
      EXPECT_EQ(result.error().detail(), row.detail);
    }
  }
}

TEST(SuggestionFromResponse, AnEmptyAnswerSaysWhatTheReplyHeldInstead) {
  struct Row {
    const char* name;
    std::string body;
    std::string detail;
  } const rows[] = {
      {"nothing", R"({"choices":[{"message":{"content":""}}]})", ""},
      {"no choices", R"({"id":"x"})", ""},
      {"a refusal",
       R"({"choices":[{"message":{"content":null,"refusal":"I cannot."}}]})",
       "the model refused: I cannot."},
      {"an error at the top with status 200",
       R"({"error":{"message":"Provider returned error","code":502}})",
       "the server's error: Provider returned error"},
      {"an error in the choice",
       R"({"choices":[{"message":{"content":""},"error":{"message":"timeout"}}]})",
       "the server's error: timeout"},
      {"a string error", R"({"error":"Unexpected endpoint or method."})",
       "the server's error: Unexpected endpoint or method."},
      {"a filter's verdict",
       R"({"choices":[{"finish_reason":"content_filter","content_filter_results":)"
       R"({"hate":{"filtered":true,"severity":"high"}}}]})",
       "a content filter withheld the answer: hate (high)"},
      {"a filter without a verdict",
       R"({"choices":[{"finish_reason":"content_filter","message":{}}]})",
       "a content filter withheld the answer (finish_reason "
       "\"content_filter\")"},
      {"tool calls only",
       R"({"choices":[{"message":{"tool_calls":[{"id":"1"}]}}]})",
       "the model called tools instead of answering"},
      {"reasoning only, cut short",
       R"({"choices":[{"message":{"reasoning_content":"Let me think"},)"
       R"("finish_reason":"length"}]})",
       "the model returned only its reasoning, cut short (finish_reason "
       "\"length\")"},
      {"reasoning only", R"({"choices":[{"message":{"reasoning":"Hm"}}]})",
       "the model returned only its reasoning"},
      {"cut short before any text",
       R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
       "the answer was cut short before any text (finish_reason \"length\")"},
      {"the error wins over the rest",
       R"({"error":"e","choices":[{"message":{"refusal":"r","reasoning":"x"}}]})",
       "the server's error: e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        suggestionFromResponse(http::Response{200, row.body}, ".jpg");
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().message(), "empty response from API");
    EXPECT_EQ(result.error().detail(), row.detail);
  }
}

TEST(SuggestionFromResponse, RefusesAContentThatDecodesPastTheCap) {
  // Each byte that is not UTF-8 becomes the three bytes of U+FFFD.
  const std::string body = R"({"choices":[{"message":{"content":")" +
                           std::string(6 << 20, '\xff') + R"("}}]})";
  const auto result = suggestionFromResponse(http::Response{200, body}, ".jpg");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "error unmarshalling response: content too large (over 16 MiB)");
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
