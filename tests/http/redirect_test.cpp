/*
 * Checks how followRedirect turns a reply into the next request. Each case starts from a Request
 * made by requestFor and passes it on with a status, a Location value and the endpoint's host. The
 * result has three outcomes: an error when the redirect cannot be followed, an empty optional when
 * the reply is final, or the next Request. The tests cover these in turn, along with the method,
 * the resolved URL, the request count and whether the authorization key goes along.
 */
#include "http/redirect.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

// Builds the request being answered, by default a first POST that carries the key. The fields set
// after firstRequest let a test start in the middle of a chain. It returns a value, so it cannot
// use ASSERT: a bad URL is recorded as a failure and an empty Url stands in.
Request requestFor(const std::string& url, Method verb = Method::kPost,
                   bool withAuthorization = true, int number = 1) {
  auto parsed = parseUrl(url);
  EXPECT_TRUE(parsed) << url;
  Request request = firstRequest(url, parsed ? *parsed : Url{});
  request.verb = verb;
  request.withAuthorization = withAuthorization;
  request.number = number;
  return request;
}

// A Location is not enough: 200, 300 and 304 end the exchange even with one. A redirect status
// ends it too when Location is absent or empty.
TEST(FollowRedirectTest, TheReplyEndsTheExchangeUnlessItRedirectsSomewhere) {
  const Request current = requestFor("https://api.example.com/v1");
  struct Row {
    long status;
    // nullopt stands for a missing header, as distinct from an empty one.
    std::optional<std::string> location;
  } const rows[] = {
      {200, "/elsewhere"}, {304, "/elsewhere"}, {300, "/elsewhere"},
      {302, std::nullopt}, {307, ""},           {404, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const auto next =
        followRedirect(current, row.status, row.location, "api.example.com");
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
}

// The key goes to the endpoint's host and its subdomains, but not to a parent, a sibling or a name
// that merely ends alike. A step from https down to http drops it even on the same host, while a
// changed port keeps it. 301, 302 and 303 turn the POST into GET; 307 and 308 keep it.
TEST(FollowRedirectTest, ChoosesMethodTargetAndKey) {
  struct Row {
    const char* name;
    const char* from;
    long status;
    const char* location;
    // The host the key is compared against, the same as the host of from in these rows. An IPv6
    // address is given without brackets.
    const char* endpointHost;
    // Keeps the capitals of a name, as in EU.A.TEST, but shows an address in its usual form:
    // 2130706433 and 127.1 both become 127.0.0.1.
    const char* displayUrl;
    Method verb;
    bool key;
  } const rows[] = {
      {"301 becomes GET", "https://a.test/v1/x", 301, "y?q=1", "a.test",
       "https://a.test/v1/y?q=1", Method::kGet, true},
      {"302 becomes GET", "https://a.test/v1", 302, "/z", "a.test",
       "https://a.test/z", Method::kGet, true},
      {"303 becomes GET", "https://a.test/v1", 303, "/z", "a.test",
       "https://a.test/z", Method::kGet, true},
      {"307 keeps POST", "https://a.test/v1", 307, "/z", "a.test",
       "https://a.test/z", Method::kPost, true},
      {"308 keeps POST", "https://a.test/v1", 308, "/z", "a.test",
       "https://a.test/z", Method::kPost, true},
      {"subdomain", "https://a.test/v1", 307, "https://eu.a.test/v1", "a.test",
       "https://eu.a.test/v1", Method::kPost, true},
      {"name in capitals", "https://a.test/v1", 307, "https://EU.A.TEST/v1",
       "a.test", "https://EU.A.TEST/v1", Method::kPost, true},
      {"parent domain", "https://eu.a.test/v1", 307, "https://a.test/v1",
       "eu.a.test", "https://a.test/v1", Method::kPost, false},
      {"look-alike", "https://a.test/v1", 307, "https://xa.test/v1", "a.test",
       "https://xa.test/v1", Method::kPost, false},
      {"sibling subdomain", "https://eu.a.test/v1", 307, "https://us.a.test/v1",
       "eu.a.test", "https://us.a.test/v1", Method::kPost, false},
      {"a name to its address", "http://localhost:8/v1", 307,
       "http://127.0.0.1:8/v1", "localhost", "http://127.0.0.1:8/v1",
       Method::kPost, false},
      {"https to http on the same host", "https://a.test/v1", 307,
       "http://a.test/v1", "a.test", "http://a.test/v1", Method::kPost, false},
      {"http to https", "http://a.test/v1", 307, "https://a.test/v1", "a.test",
       "https://a.test/v1", Method::kPost, true},
      {"an address has no subdomains", "http://127.0.0.1:8/v1", 307,
       "http://x.127.0.0.1:8/v1", "127.0.0.1", "http://x.127.0.0.1:8/v1",
       Method::kPost, false},
      {"the same address written as a number", "http://127.0.0.1:8/v1", 307,
       "http://2130706433:8/v1", "127.0.0.1", "http://127.0.0.1:8/v1",
       Method::kPost, true},
      {"the same address, short form", "http://127.0.0.1:8/v1", 307,
       "http://127.1:8/v1", "127.0.0.1", "http://127.0.0.1:8/v1", Method::kPost,
       true},
      {"IPv6 address", "http://[::1]:8/v1", 307, "http://[::1]:9/v1", "::1",
       "http://[::1]:9/v1", Method::kPost, true},
      {"another IPv6 address", "http://[::1]:8/v1", 307, "http://[::2]:8/v1",
       "::1", "http://[::2]:8/v1", Method::kPost, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto next =
        followRedirect(requestFor(row.from), row.status,
                       std::string(row.location), row.endpointHost);
    ASSERT_TRUE(next) << next.error().cause;
    // Tests the inner optional: a reply taken as final would leave no request to read below.
    ASSERT_TRUE(*next);
    const Request& request = **next;
    EXPECT_EQ(request.displayUrl, row.displayUrl);
    EXPECT_EQ(request.verb, row.verb);
    EXPECT_EQ(request.withAuthorization, row.key);
    EXPECT_EQ(request.number, 2);
  }
}

// The target is the endpoint's own host, which would earn the key on a first hop, but the current
// request has already lost it. Likewise 307 keeps the current GET and does not bring back a POST.
TEST(FollowRedirectTest, OnceDroppedTheKeyStaysDroppedAndGetStaysGet) {
  const Request current =
      requestFor("http://other.test/hop", Method::kGet, false, 3);
  const auto next =
      followRedirect(current, 307, std::string("http://a.test/"), "a.test");
  ASSERT_TRUE(next && *next);
  EXPECT_FALSE((*next)->withAuthorization);
  EXPECT_EQ((*next)->verb, Method::kGet);
  EXPECT_EQ((*next)->number, 4);
}

TEST(FollowRedirectTest, FailsForTargetsNotSpokenAndAfterTenRequests) {
  struct Row {
    const char* name;
    // The number of the request just answered. With 10 the next would be the eleventh and is
    // refused; with 9 the tenth is still allowed, so that row fails on its scheme.
    int number;
    const char* location;
    const char* displayUrl;
    const char* cause;
  } const rows[] = {
      {"eleventh request", 10, "/r11", "http://a.test/r11",
       "stopped after 10 redirects"},
      {"tenth request", 9, "ftp://a.test/", "ftp://a.test/",
       "unsupported protocol scheme \"ftp\""},
      {"bad Location", 1, "http://[::1/", "http://a.test/v1",
       "failed to parse Location header \"http://[::1/\": Bad IPv6 address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Request current =
        requestFor("http://a.test/v1", Method::kPost, true, row.number);
    const auto next =
        followRedirect(current, 302, std::string(row.location), "a.test");
    ASSERT_FALSE(next);
    // The error names the target once that has been resolved. A Location that does not parse gives
    // no target, so the URL of the current request is reported.
    EXPECT_EQ(next.error().displayUrl, row.displayUrl);
    EXPECT_EQ(next.error().cause, row.cause);
  }
}

}  // namespace
}  // namespace pictitle::http
