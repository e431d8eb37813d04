/*
 * Checks how a proxy setting is read and when it is used. The parsing tests pass parseProxy a raw
 * value with the name of its variable and compare the parts or the error text. The choice tests
 * fill a Settings, build a ProxyChoice from it and ask forUrl about a URL that parseUrl has read.
 * The answer has two layers: the outer one says whether the call failed, and an empty inner one
 * means a direct connection, so the outer one has to be tested first.
 */
#include "http/proxy.hpp"

#include <string>

#include <gtest/gtest.h>

#include "http/settings.hpp"

namespace pictitle::http {
namespace {

TEST(ParseProxyTest, ReadsAValueAsLibcurlWill) {
  struct Row {
    const char* value;
    const char* url;
    // The bare host: the brackets of [::1] stay in url but are gone here.
    const char* host;
    const char* port;
  } const rows[] = {
      {"proxy.test:3128", "http://proxy.test:3128/", "proxy.test", "3128"},
      {"proxy.test", "http://proxy.test:80/", "proxy.test", "80"},
      {"http://u:p@proxy.test", "http://u:p@proxy.test:80/", "proxy.test",
       "80"},
      {"HTTPS://proxy.test", "https://proxy.test:443/", "proxy.test", "443"},
      {"socks5://127.1", "socks5h://127.0.0.1:1080/", "127.0.0.1", "1080"},
      {"socks5h://proxy.test:9050", "socks5h://proxy.test:9050/", "proxy.test",
       "9050"},
      {"socks4://proxy.test", "socks4://proxy.test:1080/", "proxy.test",
       "1080"},
      {"socks4a://[::1]:1", "socks4a://[::1]:1/", "::1", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto proxy = parseProxy(row.value, "HTTP_PROXY");
    // An ASSERT leaves the whole test, so a failed parse is not dereferenced below, and later rows
    // do not run.
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->url, row.url);
    EXPECT_EQ(proxy->host, row.host);
    EXPECT_EQ(proxy->port, row.port);
  }
}

// The name given as second argument appears in the message, here VAR. The value proxy.test:x has
// no scheme to refuse, so it fails on its port instead.
TEST(ParseProxyTest, RefusesOtherSchemesAndBadValues) {
  struct Row {
    const char* value;
    const char* error;
  } const rows[] = {
      {"socks://proxy.test", "unsupported proxy scheme \"socks\" in VAR"},
      {"ftp://proxy.test", "unsupported proxy scheme \"ftp\" in VAR"},
      {"proxy.test:x",
       "invalid proxy address in VAR: Port number was not a "
       "decimal number between 0 and 65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto proxy = parseProxy(row.value, "VAR");
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error(), row.error);
  }
}

// Hosts as libcurl normalises them, matched against NO_PROXY.
TEST(ProxyChoiceTest, GoesDirectForLoopbackAndNoProxyEntries) {
  struct Row {
    const char* url;
    const char* noProxy;
    bool proxied;
  } const rows[] = {
      {"http://127.1/", "", false},
      {"http://127.0.0.2/", "", false},  // all of 127.0.0.0/8
      {"http://2130706433/", "", false},
      {"http://127.0.0.1/", "", false},
      {"http://0x7f.1/", "", false},
      {"http://0177.0.0.1/", "", false},
      {"http://[::1]/", "", false},
      {"http://localhost/", "", false},
      {"http://api.localhost/", "", false},
      {"http://10.1.2.3/", "", true},
      {"http://167837954/", "10.0.0.0/8", false},  // 10.1.2.3
      // A prefix that ends inside a byte.
      {"http://10.31.255.255/", "10.16.0.0/12", false},
      {"http://10.32.0.0/", "10.16.0.0/12", true},
      {"http://10.15.255.255/", "10.16.0.0/12", true},
      {"http://[2001:db8:8000::1]/", "2001:db8:8000::/33", false},
      {"http://[2001:db8:7fff::1]/", "2001:db8:8000::/33", true},
      // A prefix longer than the address makes no network, nor a host.
      {"http://10.1.2.3/", "10.1.2.3/33", true},
      {"http://[2001:db8::1]/", "2001:db8::1/129", true},
      {"http://10.1.2.3/", "10.1.2.3", false},
      {"http://10.1.2.3:8080/", "10.1.2.3:80", true},
      {"http://API.example.test./", "example.test", false},
      {"http://example.test/", "*.example.test", false},
      {"http://example.test/", "*", false},
      {"http://example.tests/", "example.test", true},
      {"http://api.example.test/", "", true},
      {"http://api.example.test/", "api.example.test", false},
      {"http://api.example.test/", ".example.test", false},
      {"http://api.example.test/", "*.example.test", false},
      {"http://api.example.test/", "example.test.", false},
      {"http://api.example.test/", "other.test, API.Example.TEST ", false},
      {"http://api.example.test:8080/", "api.example.test:8080", false},
      {"http://api.example.test:8080/", "api.example.test:1", true},
      {"http://api.example.test/", "xample.test", true},
      {"http://api.example.test/", "v1.api.example.test", true},
      {"http://api.example.test/", "10.0.0.0/8,192.168.1.1", true},
  };
  for (const Row& row : rows) {
    // The same URL recurs with different lists, so the trace needs both to identify a row.
    SCOPED_TRACE(std::string(row.url) + " NO_PROXY=" + row.noProxy);
    Settings settings;
    // Every URL in the table is http, so this one proxy applies to all rows, and a direct answer
    // must come from the loopback rule or from noProxy.
    settings.httpProxy = {"HTTP_PROXY", "proxy.test:3128"};
    settings.noProxy = row.noProxy;
    const auto url = parseUrl(row.url);
    ASSERT_TRUE(url) << url.error();
    const auto proxy = ProxyChoice(settings).forUrl(*url);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->has_value(), row.proxied);
  }
}

// With just the https proxy set, the http URL must get a successful but empty answer: one scheme's
// proxy is not borrowed for the other.
TEST(ProxyChoiceTest, UsesTheVariableOfTheEndpointsScheme) {
  Settings settings;
  settings.httpsProxy = {"https_proxy", "tls-proxy.test:1"};
  const auto secure = parseUrl("https://api.test/");
  const auto plain = parseUrl("http://api.test/");
  ASSERT_TRUE(secure && plain);
  const ProxyChoice choice(settings);
  const auto forSecure = choice.forUrl(*secure);
  ASSERT_TRUE(forSecure && *forSecure);
  EXPECT_EQ((*forSecure)->host, "tls-proxy.test");
  const auto forPlain = choice.forUrl(*plain);
  ASSERT_TRUE(forPlain);
  EXPECT_FALSE(*forPlain);
}

}  // namespace
}  // namespace pictitle::http
