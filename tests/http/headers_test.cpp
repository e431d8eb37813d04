#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

TEST(HeadersTest, RefusesNamesThatAreNoTokensAndValuesWithControlBytes) {
  struct Row {
    std::vector<Header> headers;
    std::optional<std::string> problem;
  } const rows[] = {
      {{{"Authorization", "Bearer sk\t1"}}, std::nullopt},
      {{{"X-Ok", ""}, {"Bad Name", "v"}},
       "invalid header field name \"Bad Name\""},
      {{{"", "v"}}, "invalid header field name \"\""},
      {{{"Authorization", "Bearer sk\n"}},
       "invalid header field value for \"Authorization\""},
      {{{"Authorization", "sk\x7f"}},
       "invalid header field value for \"Authorization\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers.back().name);
    EXPECT_EQ(invalidHeader(row.headers), row.problem);
  }
}

TEST(HeadersTest, SendsTheCallersHeadersAsEachRequestCarriesThem) {
  const std::vector<Header> api = {{"Content-Type", "application/json"},
                                   {"Authorization", "  Bearer sk \t"}};
  Request post;
  Request getWithoutKey;
  getWithoutKey.verb = Method::kGet;
  getWithoutKey.withAuthorization = false;
  struct Row {
    const char* name;
    std::vector<Header> headers;
    const Request& request;
    Expect expect;
    std::vector<std::string> lines;
    bool decodeGzip;
  } const rows[] = {
      {"a POST",
       api,
       post,
       Expect::kOverAMiB,
       {"Content-Type: application/json", "Authorization: Bearer sk",
        "Accept:", "Accept-Encoding: gzip"},
       true},
      {"the resend asks to continue",
       api,
       post,
       Expect::kContinue,
       {"Content-Type: application/json", "Authorization: Bearer sk",
        "Accept:", "Expect: 100-continue", "Accept-Encoding: gzip"},
       true},
      {"a GET after a redirect that dropped the key",
       api,
       getWithoutKey,
       Expect::kContinue,
       {"Accept:", "Accept-Encoding: gzip"},
       true},
      {"an empty value and the caller's own encoding",
       {{"Authorization", " "}, {"Accept-Encoding", "br"}},
       post,
       Expect::kOverAMiB,
       {"Authorization;", "Accept-Encoding: br", "Accept:", "Content-Type:"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HeaderLines lines =
        requestHeaderLines(row.headers, row.request, row.expect);
    EXPECT_EQ(lines.lines, row.lines);
    EXPECT_EQ(lines.decodeGzip, row.decodeGzip);
  }
}

}  // namespace
}  // namespace pictitle::http
