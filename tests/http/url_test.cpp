#include "http/url.hpp"

#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "libcurl_says.hpp"

namespace pictitle::http {
namespace {

using pictitle::testing::libcurlUrlReason;

TEST(ParseUrlTest, TakesHostAndPortAsLibcurlNormalisesThem) {
  struct Row {
    const char* url;
    const char* host;
    const char* port;
    const char* requestUrl;
  } const rows[] = {
      {"http://127.1:8080/v1", "127.0.0.1", "8080", "http://127.0.0.1:8080/v1"},
      {"http://2130706433/v1", "127.0.0.1", "80", "http://127.0.0.1/v1"},
      {"http://0x7f.1/v1", "127.0.0.1", "80", "http://127.0.0.1/v1"},
      {"https://API.Example.COM./v1", "api.example.com", "443",
       "https://API.Example.COM./v1"},
      {"http://[::1]:9/x", "::1", "9", "http://[::1]:9/x"},
      {"https://user:pw@host/v1?q=a%2Fb", "host", "443",
       "https://host/v1?q=a%2Fb"},
      {"http://host/a/./b/../c", "host", "80", "http://host/a/./b/../c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto url = parseUrl(row.url);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->requestUrl, row.requestUrl);
  }
}

TEST(ParseUrlTest, LeavesUnspokenUrlsWithTheirSchemeAlone) {
  struct Row {
    const char* url;
    const char* scheme;
  } const rows[] = {
      {"", ""},
      {"/v1", ""},
      {"ftp://x/", "ftp"},
      {"localhost:8080/v1", "localhost"},
      {"http:///v1", "http"},
      {"HTTPS:example.com", "https"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto url = parseUrl(row.url);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->host, "");
    EXPECT_EQ(url->requestUrl, "");
  }
}

// The reasons worded from the text itself and what libcurl lets through
// but no URL may hold, by their bytes; libcurl's own (reason nullptr) as the
// running libcurl words them.
TEST(ParseUrlTest, RefusesWhatIsNoUrl) {
  struct Row {
    const char* url;
    const char* reason;
  } const rows[] = {
      {":8080/v1", "missing protocol scheme"},
      {"127.0.0.1:8080/v1", "first path segment in URL cannot contain colon"},
      {"http://host:80a/v1", nullptr},
      {"http://[::1/", nullptr},
      {"http://a b/", "invalid character \" \" in host name"},
      // A control byte, by our own rule: libcurls differ on a path's.
      {"http://host/v1\x7f", "invalid control character in URL"},
      {"http://host/v1\n", "invalid control character in URL"},
      {"http://h\tst/v1", "invalid control character in URL"},
      {"/v1\n", "invalid control character in URL"},
      {"http://host/a%zz", "invalid URL escape \"%zz\""},
      {"http://host/#%2", "invalid URL escape \"%2\""},
      {"http://a|b/", "invalid character \"|\" in host name"},
      {"http://u\"s@host/", "invalid userinfo"},
      // A zone escapes only what it could hold as it is.
      {"http://[fe80::1%25eth%2F0]/", "invalid URL escape \"%2F\""},
      {"http://[fe80::1%25eth%zz]/", "invalid URL escape \"%zz\""},
      // An interface's name holds no blank; libcurls differ on one.
      {"http://[fe80::1%25eth%20]/", "invalid URL escape \"%20\""},
      {"http://[fe80::1%25e^h]/", "invalid character \"^\" in host name"},
      // The quoted escape is where the password lies.
      {"http://user:p%zz@host/", "invalid URL escape \"***\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const std::string reason =
        row.reason != nullptr ? row.reason : libcurlUrlReason(row.url);
    ASSERT_FALSE(reason.empty());
    const auto url = parseUrl(row.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), reason);
  }
}

TEST(ParseUrlTest, TakesWhatLibcurlAndTheEscapeRulesAccept) {
  for (const char* text :
       {"http://host/?q=%zz",  // the query is sent as it is
        "http://[fe80::1%25eth0]/", "http://[fe80::1%25eth%41]/",
        "http://[fe80::1%25eth%C3%A9]/", "http://us%20er:p%40ss@host/",
        "mailto:%zz"}) {
    SCOPED_TRACE(text);
    const auto url = parseUrl(text);
    EXPECT_TRUE(url) << url.error();
  }
}

TEST(RedactTest, HidesEveryByteOfThePassword) {
  struct Row {
    const char* url;
    const char* shown;
  } const rows[] = {
      {"http://user:secret@host/v1", "http://user:***@host/v1"},
      {"http://user:@host/v1", "http://user:***@host/v1"},
      {"http://:secret@host/v1", "http://:***@host/v1"},
      {"http://user@host/v1", "http://user@host/v1"},
      {"http://host:8080/v1", "http://host:8080/v1"},
      {"http://user@host:8080/v1", "http://user@host:8080/v1"},
      // Where libcurl reads a user, its password alone is hidden.
      {"http://user:pw@host/a@b", "http://user:***@host/a@b"},
      {"http://user@host:8080/a@b", "http://user@host:8080/a@b"},
      // Refused by libcurl, with a ':' only after the last '@': no password.
      {"http://user@host:x/v1", "http://user@host:x/v1"},
      // A password written with '@', '#', '/' or '?' as they are: libcurl
      // refuses the text, or reads a host and a port instead of a user; all
      // up to the last '@' goes.
      {"http://user:p@ss@host/v1", "http://user:***@host/v1"},
      {"http://user:se#cr/et?x@host/v1", "http://user:***@host/v1"},
      {"http://user:12#SECRET@host/v1", "http://user:***@host/v1"},
      {"http://user:12/SECRET@host/v1", "http://user:***@host/v1"},
      {"http://user:12?SECRET@host/v1", "http://user:***@host/v1"},
      {"http://user:%zz@host/", "http://user:***@host/"},
      // Without knowing where a password would end, all up to the last '@'
      // goes.
      {"http://host:8080/a@b", "http://host:***@b"},
      {"not a url", "not a url"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(redact(row.url), row.shown);
  }
}

TEST(HostRulesTest, DomainsAddressesAndAddressText) {
  EXPECT_TRUE(isDomainOrSubdomain("api.example.com", "example.com"));
  EXPECT_TRUE(isDomainOrSubdomain("example.com", "example.com"));
  EXPECT_FALSE(isDomainOrSubdomain("xexample.com", "example.com"));
  EXPECT_FALSE(isDomainOrSubdomain("example.com", "api.example.com"));
  EXPECT_TRUE(isIpAddress("127.0.0.1"));
  EXPECT_TRUE(isIpAddress("::1"));
  EXPECT_FALSE(isIpAddress("x.127.0.0.1"));
  EXPECT_EQ(hostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(hostPort("host", "443"), "host:443");
}

}  // namespace
}  // namespace pictitle::http
