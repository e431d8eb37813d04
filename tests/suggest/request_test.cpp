#include "suggest/request.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "image_in_memory.hpp"
#include "temp_dir.hpp"

namespace pictitle {
namespace {

using pictitle::encodeOpenAIRequest;
using testing::encodeOpenAIRequest;
using testing::TempDir;

constexpr std::string_view kInstruction =
    "Suggest a useful, descriptive, and unique filename for this image, "
    "considering its content and context. Only provide the filename, no "
    "other text or explanation. Do not include the file extension.";

// The whole body, read front to back in pieces of `chunk` bytes.
std::string readAll(const http::Body& body, std::size_t chunk) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    const auto read = body.readAt(out.size(), buffer);
    if (!read) {
      ADD_FAILURE() << read.error().message();
      break;
    }
    const std::size_t got = *read;
    EXPECT_LE(got, chunk);
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  EXPECT_EQ(out.size(), body.size());
  return out;
}

// The body for `imageData` as a string, checked to be the same in any
// chunk size.
std::string encode(std::string imageData, std::string_view imageType = "jpg",
                   std::string_view model = "gpt-4o", double temperature = 0) {
  auto body =
      encodeOpenAIRequest(std::move(imageData), imageType, model, temperature);
  if (!body) {
    ADD_FAILURE() << body.error().message();
    return {};
  }
  const std::string whole = readAll(*body, 1 << 16);
  EXPECT_EQ(readAll(*body, 1), whole);
  EXPECT_EQ(readAll(*body, 5), whole);
  return whole;
}

// The Base64 text inside the body's data URL.
std::string base64Of(const std::string& body) {
  const std::size_t start = body.find(";base64,");
  const std::size_t end = body.find("\"}}]}]");
  if (start == std::string::npos || end == std::string::npos) return "?";
  return body.substr(start + 8, end - start - 8);
}

TEST(EncodeOpenAIRequest, WritesTheWholeBodyCompactInMemberOrder) {
  EXPECT_EQ(encode("foob", "JPG", "gpt-4o", 0.7),
            R"({"model":"gpt-4o","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":")" +
                std::string(kInstruction) +
                R"("},{"type":"image_url","image_url":)"
                R"({"url":"data:image/JPG;base64,Zm9vYg=="}}]}],)"
                R"("temperature":0.7})");
  EXPECT_EQ(kInstruction.size(), 195u);
}

TEST(EncodeOpenAIRequest, LeavesOutAZeroTemperatureAndKeepsAnEmptyModel) {
  struct Row {
    const char* name;
    std::string model;
    double temperature;
    std::string start, end;
  } const rows[] = {
      {"zero", "m", 0.0, R"({"model":"m",)", R"(base64,"}}]}]})"},
      {"negative zero", "m", -0.0, R"({"model":"m",)", R"(base64,"}}]}]})"},
      {"one", "m", 1.0, R"({"model":"m",)", R"("}}]}],"temperature":1})"},
      {"empty model", "", 0.25, R"({"model":"",)",
       R"("}}]}],"temperature":0.25})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = encode("", "png", row.model, row.temperature);
    EXPECT_TRUE(body.starts_with(row.start)) << body;
    EXPECT_TRUE(body.ends_with(row.end)) << body;
  }
}

TEST(EncodeOpenAIRequest, KeepsTheTypedImageTypeAndEscapesIt) {
  struct Row {
    std::string imageType, url;
  } const rows[] = {
      {"JPG", "data:image/JPG;base64,"},
      {"jpeg", "data:image/jpeg;base64,"},
      {"jpg", "data:image/jpg;base64,"},
      {"", "data:image/;base64,"},
      {"a\"<\xff", "data:image/a\\\"\\u003c\\ufffd;base64,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.imageType);
    const std::string body = encode("", row.imageType);
    EXPECT_NE(body.find("{\"url\":\"" + row.url + "\"}"), std::string::npos)
        << body;
  }
}

TEST(EncodeOpenAIRequest, EncodesTheImageAsPaddedStandardBase64) {
  struct Row {
    std::string bytes, base64;
  } const rows[] = {
      // The encoder's own vectors are its test's; here each padding and the
      // alphabet's last two characters.
      {"", ""},
      {"\xfb", "+w=="},
      {"\xfb\xff", "+/8="},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base64);
    EXPECT_EQ(base64Of(encode(row.bytes)), row.base64);
  }
}

TEST(EncodeOpenAIRequest, ReadsTheSameBytesFromAnyOffsetInAnyChunkSize) {
  std::string image;
  for (int i = 0; i < 300; ++i)
    image += static_cast<char>((i * 37 + 11) & 0xFF);
  for (const std::size_t imageSize : {0, 1, 2, 3, 4, 5, 299, 300}) {
    SCOPED_TRACE(imageSize);
    auto body = encodeOpenAIRequest(image.substr(0, imageSize), "gif", "m", 2);
    ASSERT_TRUE(body.has_value());
    const std::string whole = readAll(*body, body->size() + 7);
    ASSERT_EQ(whole.size(), body->size());
    for (const std::size_t chunk : {1, 2, 3, 4, 5, 7, 64, 1000}) {
      std::vector<char> buffer(chunk);
      for (std::size_t offset = 0; offset <= whole.size() + 1; ++offset) {
        const std::size_t got = body->readAt(offset, buffer).value();
        const std::string expected =
            offset < whole.size() ? whole.substr(offset, chunk) : "";
        ASSERT_EQ(std::string(buffer.data(), got), expected)
            << "offset " << offset << ", chunk " << chunk;
      }
    }
  }
}

TEST(EncodeOpenAIRequest, FailsOnATemperatureThatIsNotFinite) {
  struct Row {
    double temperature;
    std::string message;
  } const rows[] = {
      {std::numeric_limits<double>::quiet_NaN(),
       "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(),
       "json: unsupported value: -Inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto body = encodeOpenAIRequest("x", "jpg", "m", row.temperature);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), row.message);
  }
}

TEST(EncodeJSONString, EscapesExactlyWhatMustBeEscaped) {
  struct Row {
    const char* name;
    std::string text, json;
  } const rows[] = {
      {"empty", "", R"("")"},
      {"plain", "gpt-4o-mini", R"("gpt-4o-mini")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\0\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"html characters", "a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"slash unchanged", "org/model", R"("org/model")"},
      {"non-ASCII unchanged", "été €😀", "\"été €😀\""},
      {"line and paragraph separators", "a\u2028b\u2029c",
       R"("a\u2028b\u2029c")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"stray continuation byte", "\x80", R"("\ufffd")"},
      {"cut-off sequence",
       "\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"cut off at the end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest scalar", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"mixed model name", "m&<>\"\\\x01\u2028\xfe",
       R"("m\u0026\u003c\u003e\"\\\u0001\u2028\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encodeJSONString(row.text), row.json);
  }
}

TEST(EncodeOpenAIRequest, EscapesTheModelName) {
  const std::string body = encode("", "jpg", "a&b<c>\"\\\x01\u2028\xff", 0);
  EXPECT_TRUE(body.starts_with(
      R"({"model":"a\u0026b\u003cc\u003e\"\\\u0001\u2028\ufffd","messages":)"))
      << body;
}

TEST(EncodeJSONNumber, WritesTheShortestTextInPlainOrExponentNotation) {
  struct Row {
    double value;
    std::string text;
  } const rows[] = {
      {0.7, "0.7"},
      {1, "1"},
      {-2, "-2"},
      {100, "100"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000025, "0.0000025"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789e-15, "1.23456789e-7"},
      {5e-324, "5e-324"},
      {0.0, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto text = encodeJSONNumber(row.value);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, row.text);
    EXPECT_EQ(std::strtod(text->c_str(), nullptr), row.value);
  }
}

// The body for the image file at `path`, opened as getSuggestedFilename
// opens it.
std::optional<OpenAIRequestBody> fileBody(const std::filesystem::path& path) {
  auto file = openRegularFile(path.string());
  if (!file) {
    ADD_FAILURE() << file.error().message();
    return std::nullopt;
  }
  auto body = encodeOpenAIRequest(
      imageFromFile(std::move(*file), path.string()), "jpg", "m", 0);
  if (!body) {
    ADD_FAILURE() << body.error().message();
    return std::nullopt;
  }
  return std::move(*body);
}

std::string randomText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

TEST(ImageFromFile, GivesTheSameBodyAsTheImageInMemory) {
  // Sizes around the file's read window (192 KiB) and its Base64 groups,
  // read in libcurl's piece size, in odd pieces and from odd offsets.
  const TempDir dir;
  for (const std::size_t size :
       {0, 1, 2, 3, 4, 196607, 196608, 196609, 196610, 500001}) {
    SCOPED_TRACE(size);
    const std::string image = randomText(size, static_cast<unsigned>(size));
    const auto path = dir.write("image.jpg", image);
    const auto body = fileBody(path);
    ASSERT_TRUE(body.has_value());
    const std::string expected =
        encode(image, "jpg", "m", 0);  // read there in several piece sizes
    EXPECT_EQ(body->size(), expected.size());
    EXPECT_EQ(readAll(*body, 1 << 20), expected);
    EXPECT_EQ(readAll(*body, 4099), expected);
    std::vector<char> buffer(300'001);
    for (const std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{262}, std::uint64_t{263},
          std::uint64_t{262} + 262'144, std::uint64_t{expected.size() / 2},
          std::uint64_t{expected.size()}}) {
      if (offset > expected.size()) continue;
      const auto got = body->readAt(offset, buffer);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(std::string(buffer.data(), *got),
                expected.substr(offset, buffer.size()))
          << "offset " << offset;
    }
  }
}

TEST(ImageFromFile, FailsWhenTheFileChangesSizeWhileBeingSent) {
  struct Row {
    const char* name;
    std::uintmax_t newSize;
  } const rows[] = {
      {"shortened", 250'000},
      {"emptied", 0},
      {"grown by one byte", 300'001},
      {"grown a lot", 700'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const auto path = dir.write("image.jpg", randomText(300'000, 5));
    const auto body = fileBody(path);
    ASSERT_TRUE(body.has_value());
    std::vector<char> buffer(64 * 1024);
    ASSERT_TRUE(body->readAt(0, buffer).has_value());

    std::filesystem::resize_file(path, row.newSize);
    std::optional<Error> failure;
    for (std::uint64_t offset = buffer.size(); offset < body->size();) {
      const auto got = body->readAt(offset, buffer);
      if (!got) {
        failure = got.error();
        break;
      }
      offset += *got;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "error reading image file: read " +
                                      path.string() +
                                      ": file changed size while being sent");
    ASSERT_NE(failure->cause(), nullptr);
    EXPECT_EQ(failure->cause()->message(),
              "read " + path.string() + ": file changed size while being sent");
  }
}

TEST(ImageFromFile, ReadsTheFileAgainWhenTheBodyIsReadAgain) {
  // As a 307 or 308 redirect sends the body a second time.
  const TempDir dir;
  const auto path = dir.write("image.jpg", "foobar");
  const auto body = fileBody(path);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(base64Of(readAll(*body, 1 << 20)), "Zm9vYmFy");
  {
    std::ofstream rewrite(path, std::ios::binary | std::ios::in);
    rewrite << "barfoo";
  }
  EXPECT_EQ(base64Of(readAll(*body, 1 << 20)), "YmFyZm9v");
}

}  // namespace
}  // namespace pictitle
