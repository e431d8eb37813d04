#include "http/url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

TEST(ParseUrlTest, TakesHostAndPortAsLibcurlNormalisesThem) {
  struct Row {
    const char* url;
    const char* host;
    const char* port;
    const char* wire;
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
    EXPECT_EQ(url->wire, row.wire);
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
    EXPECT_EQ(url->wire, "");
  }
}

TEST(RedactTest, HidesEveryByteOfThePasswordOnTheRawText) {
  struct Row {
    const char* url;
    const char* shown;
  } const rows[] = {
      {"http://user:secret@host/v1", "http://user:***@host/v1"},
      {"http://user:se#cr/et?x@host/v1", "http://user:***@host/v1"},
      {"http://user:%zz@host/", "http://user:***@host/"},
      {"http://user@host/v1", "http://user@host/v1"},
      {"http://host:8080/v1", "http://host:8080/v1"},
      {"http://user@host:8080/v1", "http://user@host:8080/v1"},
      // Without knowing where the password ends, all up to the last '@' goes.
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
