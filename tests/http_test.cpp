#include "http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "test_server.hpp"

namespace pictitle::http {
namespace {

using pictitle::testing::Alpn;
using pictitle::testing::CertificateNames;
using pictitle::testing::closeReply;
using pictitle::testing::gzipCompress;
using pictitle::testing::HttpServer;
using pictitle::testing::ProxyServer;
using pictitle::testing::rawReply;
using pictitle::testing::RecordedRequest;
using pictitle::testing::Reply;
using pictitle::testing::TestCertificateAuthority;
using pictitle::testing::textReply;
using pictitle::testing::TlsServer;

// A body produced piece by piece from its offset, as the request encoder's
// is, so that every byte on the wire shows it came through readAt.
class PatternBody final : public Body {
 public:
  explicit PatternBody(std::uint64_t size) : size_(size) {}
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, pictitle::Error> readAt(
      std::uint64_t offset, std::span<char> out) const override {
    std::size_t copied = 0;
    for (; copied < out.size() && offset + copied < size_; ++copied) {
      out[copied] = byteAt(offset + copied);
    }
    return copied;
  }
  [[nodiscard]] std::string text() const {
    std::string all(size_, '\0');
    for (std::uint64_t i = 0; i < size_; ++i) all[i] = byteAt(i);
    return all;
  }

 private:
  static char byteAt(std::uint64_t i) {
    return static_cast<char>((i * 31 + i / 4093) & 0xff);
  }
  std::uint64_t size_;
};

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ScopedEnvironment(ScopedEnvironment&&) = delete;
  ScopedEnvironment& operator=(ScopedEnvironment&&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value.has_value()) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value != nullptr
                                  ? std::optional<std::string>(value)
                                  : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test starts without proxies and without a test trust store, whatever
// the environment of the test run holds.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                             "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.unset(name);
    }
  }

  ScopedEnvironment env_;
};

const char kKey[] = "sk-test-key";

std::vector<Header> apiHeaders(std::string key = kKey) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + std::move(key)}};
}

std::string userAgent() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// A loopback port on which nothing listens.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  if (fd >= 0) close(fd);
  return ntohs(address.sin_port);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The request line of an HTTP/1.1 request as it arrived.
std::string requestLine(const RecordedRequest& request) {
  return request.rawHead.substr(0, request.rawHead.find("\r\n"));
}

// The header lines of an HTTP/1.1 request as they arrived, names lower-cased
// and the lines sorted, so that a test can state the whole set.
std::vector<std::string> headerLines(const RecordedRequest& request) {
  std::vector<std::string> lines;
  std::string_view head = request.rawHead;
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(head.size(), end + 2));
    if (line.empty()) break;
    const auto colon = line.find(':');
    lines.push_back(lower(std::string(line.substr(0, colon))) +
                    std::string(line.substr(colon)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The header names of a request, lower-cased and sorted.
std::vector<std::string> headerNames(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(lower(name));
  std::sort(names.begin(), names.end());
  return names;
}

std::string deflateCompress(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------
// The request on the wire

TEST_F(HttpTest, SendsExactlyTheRequestHeadAndBodyOverHttp11) {
  HttpServer server(
      [](const RecordedRequest&) { return textReply(200, "ok"); });
  // Over 1 MiB, where libcurl would otherwise ask for 100-continue.
  const PatternBody body(1536 * 1024 + 7);
  const auto response =
      post(server.url("/v1/chat/completions"), apiHeaders(), body);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(requestLine(request), "POST /v1/chat/completions HTTP/1.1");
  const std::vector<std::string> expected = {
      "accept-encoding: gzip",
      "authorization: Bearer sk-test-key",
      "content-length: " + std::to_string(body.size()),
      "content-type: application/json",
      "host: 127.0.0.1:" + std::to_string(server.port()),
      "user-agent: " + userAgent(),
  };
  EXPECT_EQ(headerLines(request), expected);
  EXPECT_TRUE(request.body == body.text()) << "the body differs";
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpTest, RequestsTheEndpointExactlyAsConfigured) {
  struct Row {
    const char* path;
    const char* target;
  } const rows[] = {
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"/v1/x?api-version=2024-02-01&b=%2F",
       "/v1/x?api-version=2024-02-01&b=%2F"},
      {"/a/./b/../c", "/a/./b/../c"},
      {"", "/"},
      {"/v1#fragment", "/v1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    HttpServer server;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + row.path;
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requestLine(requests[0]),
              std::string("POST ") + row.target + " HTTP/1.1");
  }
}

TEST_F(HttpTest, TrimsHeaderValuesAndSendsAnEmptyKeyAsBareBearer) {
  struct Row {
    const char* key;
    const char* line;
  } const rows[] = {
      {"", "authorization: Bearer"},
      {"  sk-1 \t", "authorization: Bearer   sk-1"},
      {"sk\t2", "authorization: Bearer sk\t2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    HttpServer server;
    const auto response =
        post(server.url(), apiHeaders(row.key), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto lines = headerLines(requests[0]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end());
  }
}

TEST_F(HttpTest, AHeaderValueWithAControlByteNeverReachesTheServer) {
  const char* const keys[] = {"sk-secret\n",   "sk-secret\r\n", "sk-\rsecret",
                              "sk-\x01secret", "sk-secret\x7f", "\nsk-secret"};
  for (const char* key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    HttpServer server;
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(key), StringBody("{}"));
    server.stop();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": invalid header field value for \"Authorization\"");
    EXPECT_EQ(server.connectionCount(), 0);
  }
}

TEST_F(HttpTest, ReturnsEveryStatusWithItsBodyAsReceived) {
  struct Row {
    int status;
    const char* body;
  } const rows[] = {
      {200, "{\"choices\":[]}"},
      {201, "created"},
      {401, "{\"error\":{\"message\":\"Incorrect API key\"}}"},
      {500, "<html>oops</html>"},
      {204, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    HttpServer server([&](const RecordedRequest&) {
      return textReply(row.status, row.body);
    });
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->body, row.body);
  }
}

// ---------------------------------------------------------------------------
// Endpoints that are not URLs or not spoken

TEST_F(HttpTest, RejectsEndpointsThatDoNotParse) {
  struct Row {
    const char* endpoint;
    const char* message;
  } const rows[] = {
      {":8080/v1", "parse \":8080/v1\": missing protocol scheme"},
      {"127.0.0.1:8080/v1",
       "parse \"127.0.0.1:8080/v1\": first path segment in URL cannot contain "
       "colon"},
      {"http://host:80a/v1",
       "parse \"http://host:80a/v1\": invalid port "
       "\":80a\" after host"},
      {"http://host/v1/%zz",
       "parse \"http://host/v1/%zz\": invalid URL escape "
       "\"%zz\""},
      {"http://host/v1%2",
       "parse \"http://host/v1%2\": invalid URL escape "
       "\"%2\""},
      {"http://host/v1\n",
       "parse \"http://host/v1\\n\": invalid control "
       "character in URL"},
      {"http://a b/",
       "parse \"http://a b/\": invalid character \" \" in host "
       "name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      // Shown quoted: bytes that are not UTF-8 and unprintable characters
      // escaped, printable ones as they are.
      {"http://h\xc3\xa9/\xff\xc2\xa0%g",
       "parse \"http://h\xc3\xa9/\\xff\\u00a0%g\": "
       "invalid URL escape \"%g\""},
      {"http://user:secret@host:x/",
       "parse \"http://user:***@host:x/\": invalid port \":x\" after host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    const auto response = post(row.endpoint, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              std::string("error creating HTTP request: ") + row.message);
  }
}

TEST_F(HttpTest, SpeaksOnlyHttpAndHttps) {
  struct Row {
    const char* endpoint;
    const char* cause;
  } const rows[] = {
      {"", "unsupported protocol scheme \"\""},
      {"/v1/chat/completions", "unsupported protocol scheme \"\""},
      {"ftp://example.com/v1", "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"localhost:8080/v1", "unsupported protocol scheme \"localhost\""},
      {"http:///v1", "http: no Host in request URL"},
      {"HTTPS:example.com", "http: no Host in request URL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    const auto response = post(row.endpoint, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              std::string("error sending HTTP request: Post \"") +
                  row.endpoint + "\": " + row.cause);
  }
}

// ---------------------------------------------------------------------------
// Failures of the exchange

TEST_F(HttpTest, ARefusedConnectionNamesTheAddressAndMasksThePassword) {
  const std::string port = std::to_string(closedPort());
  const auto response = post("http://user:secret@127.0.0.1:" + port + "/v1",
                             apiHeaders(), StringBody("{}"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"http://user:***@127.0.0.1:" +
                port + "/v1\": dial tcp 127.0.0.1:" + port +
                ": connect: connection refused");
}

TEST_F(HttpTest, CredentialsInTheUrlAreNeitherShownNorSent) {
  HttpServer server;
  const std::string url =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/v1";
  const auto response = post(url, apiHeaders(), StringBody("{}"));
  ASSERT_TRUE(response) << response.error().message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headerCount("Authorization"), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(requests[0].rawHead.find("secret"), std::string::npos);
}

TEST_F(HttpTest, TellsFailuresBeforeTheReplyHeadFromBodyReadFailures) {
  struct Row {
    const char* name;
    Reply reply;
    // The cause after "error sending HTTP request: Post \"URL\": " when
    // sending, else the whole message.
    const char* message;
    bool sending;
  } const rows[] = {
      {"body shorter than its length",
       rawReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       "error reading response body: unexpected EOF", false},
      {"chunked body cut off",
       rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n"),
       "error reading response body: unexpected EOF", false},
      {"closed without a reply", closeReply(),
       "server closed the connection without a reply", true},
      {"head cut off", rawReply("HTTP/1.1 200 OK\r\nContent-Le"),
       "connection closed before the reply head was complete", true},
      {"status line cut off", rawReply("HTTP/1.1 2"),
       "server closed the connection without a reply", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server([&](const RecordedRequest&) { return row.reply; });
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    const std::string& message = response.error().message();
    if (row.sending) {
      const std::string prefix =
          "error sending HTTP request: Post \"" + url + "\": ";
      EXPECT_EQ(message, prefix + row.message);
    } else {
      EXPECT_EQ(message, row.message);
    }
    // Never sent again, not even when the server closed without a reply.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.connectionCount(), 1);
  }
}

TEST_F(HttpTest, SkipsUpToFiveInterimRepliesAndFailsOnTheSixth) {
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (int count : {1, 5, 6}) {
    SCOPED_TRACE(count);
    std::string raw;
    for (int i = 0; i < count; ++i)
      raw += i % 2 ? interim : "HTTP/1.1 100 Continue\r\n\r\n";
    raw += final;
    HttpServer server([&](const RecordedRequest&) { return rawReply(raw); });
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    if (count <= 5) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "ok");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                "error sending HTTP request: Post \"" + url +
                    "\": too many 1xx informational responses");
    }
  }
}

// ---------------------------------------------------------------------------
// Content encodings

TEST_F(HttpTest, DecodesGzipAndPassesOtherEncodingsOn) {
  const std::string deflated = deflateCompress("{\"a\":1}");
  const std::string brotliLike = std::string("\x0b\x03\x80{}\x03", 6);
  struct Row {
    const char* name;
    const char* encoding;
    std::string sent;
    std::string expected;
  } const rows[] = {
      {"gzip", "gzip", gzipCompress("{\"choices\":[]}"), "{\"choices\":[]}"},
      {"gzip in capitals", "GZIP", gzipCompress("abc"), "abc"},
      {"two gzip members", "gzip",
       gzipCompress("hello ") + gzipCompress("world"), "hello world"},
      {"empty gzip body", "gzip", "", ""},
      {"large gzip", "gzip", gzipCompress(std::string(3 << 20, 'z')),
       std::string(3 << 20, 'z')},
      {"deflate", "deflate", deflated, deflated},
      {"br", "br", brotliLike, brotliLike},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server([&](const RecordedRequest&) {
      return textReply(200, row.sent, {{"Content-Encoding", row.encoding}});
    });
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_TRUE(response->body == row.expected) << "body differs";
  }
}

TEST_F(HttpTest, ABrokenGzipStreamIsABodyReadError) {
  std::string badChecksum = gzipCompress("some reply text");
  badChecksum[badChecksum.size() - 6] ^= 0x55;  // inside the CRC-32
  const std::string whole = gzipCompress("some reply text");
  struct Row {
    const char* name;
    std::string sent;
    const char* cause;
  } const rows[] = {
      {"not gzip", "{\"choices\":[]}", "gzip: invalid header"},
      {"cut off", whole.substr(0, whole.size() - 5), "unexpected EOF"},
      {"only part of the header", whole.substr(0, 4), "unexpected EOF"},
      {"bad checksum", badChecksum, "gzip: invalid checksum"},
      {"garbage after a member", whole + "trailing", "gzip: invalid header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server([&](const RecordedRequest&) {
      return textReply(200, row.sent, {{"Content-Encoding", "gzip"}});
    });
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              std::string("error reading response body: ") + row.cause);
  }
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(HttpTest, PostsOverHttp2WhenTheCertificateIsTrusted) {
  TestCertificateAuthority ca;
  struct Row {
    const char* variable;
    std::string value;
  } const rows[] = {
      {"SSL_CERT_FILE", ca.caFile().string()},
      {"SSL_CERT_DIR", ca.caDir().string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    ScopedEnvironment env;
    env.set(row.variable, row.value);
    TlsServer server(ca, [](const RecordedRequest&) {
      return textReply(200, "{\"choices\":[]}");
    });
    const PatternBody body(300 * 1024);
    const auto response =
        post(server.hostUrl("localhost", "/v1/chat/completions"), apiHeaders(),
             body);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"choices\":[]}");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.protocol, "HTTP/2");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.authority, "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(request.serverName, "localhost");
    const std::vector<std::string> names = {"accept-encoding", "authorization",
                                            "content-length", "content-type",
                                            "user-agent"};
    EXPECT_EQ(headerNames(request), names);
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
    EXPECT_EQ(request.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(request.header("accept-encoding"), "gzip");
    EXPECT_EQ(request.header("user-agent"), userAgent());
    EXPECT_TRUE(request.body == body.text()) << "the body differs";
  }
}

TEST_F(HttpTest, FallsBackToHttp11WhenTheServerDoesNotOfferHttp2) {
  TestCertificateAuthority ca;
  env_.set("SSL_CERT_FILE", ca.caFile().string());
  for (Alpn alpn : {Alpn::Http11Only, Alpn::None}) {
    SCOPED_TRACE(static_cast<int>(alpn));
    TlsServer server(ca, {}, alpn);
    const auto response =
        post(server.url("/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, "HTTP/1.1");
    EXPECT_EQ(requestLine(requests[0]), "POST /v1 HTTP/1.1");
  }
}

TEST_F(HttpTest, RejectsACertificateThatIsNotTrustedOrNotForTheHost) {
  TestCertificateAuthority ca;
  TestCertificateAuthority otherNames(CertificateNames{{"other.test"}, {}});
  struct Row {
    const char* name;
    const TestCertificateAuthority& serverCa;
    bool trusted;
  } const rows[] = {
      {"unknown authority", ca, false},
      {"wrong host name", otherNames, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment env;
    if (row.trusted) env.set("SSL_CERT_FILE", row.serverCa.caFile().string());
    TlsServer server(row.serverCa);
    const std::string url = server.hostUrl("localhost", "/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    const std::string prefix = "error sending HTTP request: Post \"" + url +
                               "\": tls: failed to verify certificate: ";
    EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix)
        << response.error().message();
    EXPECT_GT(response.error().message().size(), prefix.size());
    EXPECT_TRUE(server.requests().empty());
  }
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpTest, FollowsEachRedirectCodeWithTheRightMethod) {
  struct Row {
    int status;
    bool keepsPost;
  } const rows[] = {
      {301, false}, {302, false}, {303, false}, {307, true}, {308, true},
  };
  const PatternBody body(200 * 1024);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    HttpServer server([&](const RecordedRequest& request) {
      if (request.target == "/v1/start") {
        return textReply(row.status, "moved", {{"Location", "next?x=1"}});
      }
      return textReply(200, "done");
    });
    const auto response = post(server.url("/v1/start"), apiHeaders(), body);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& next = requests[1];
    EXPECT_EQ(next.target, "/v1/next?x=1");
    EXPECT_EQ(next.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(next.header("Accept-Encoding"), "gzip");
    if (row.keepsPost) {
      EXPECT_EQ(next.method, "POST");
      EXPECT_EQ(next.header("Content-Type"), "application/json");
      EXPECT_EQ(next.header("Content-Length"), std::to_string(body.size()));
      EXPECT_TRUE(next.body == body.text()) << "the body differs";
    } else {
      EXPECT_EQ(next.method, "GET");
      EXPECT_EQ(next.headerCount("Content-Type"), 0u);
      EXPECT_EQ(next.headerCount("Content-Length"), 0u);
      EXPECT_EQ(next.headerCount("Transfer-Encoding"), 0u);
      EXPECT_TRUE(next.body.empty());
    }
    EXPECT_EQ(next.headerCount("Expect"), 0u);
    EXPECT_EQ(next.headerCount("Accept"), 0u);
  }
}

TEST_F(HttpTest, ARedirectWithoutLocationIsTheReply) {
  for (const char* location : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(location == nullptr ? "none" : "empty");
    HttpServer server([&](const RecordedRequest&) {
      return location == nullptr
                 ? textReply(302, "no location")
                 : textReply(302, "no location", {{"Location", location}});
    });
    const auto response =
        post(server.url("/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->body, "no location");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpTest, StopsAfterTenRequests) {
  HttpServer server([](const RecordedRequest& request) {
    const int step = std::atoi(request.target.c_str() + 2);
    return textReply(307, "", {{"Location", "/r" + std::to_string(step + 1)}});
  });
  const auto response = post(server.url("/r1"), apiHeaders(), StringBody("{}"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "error sending HTTP request: Post \"" +
                                            server.url("/r11") +
                                            "\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(HttpTest, RefusesARedirectToAnotherScheme) {
  HttpServer server([](const RecordedRequest&) {
    return textReply(302, "", {{"Location", "ftp://example.com/file"}});
  });
  const auto response = post(server.url("/v1"), apiHeaders(), StringBody("{}"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"ftp://example.com/file\": "
            "unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpTest, SendsTheKeyOnlyWithinTheEndpointsHostAndItsSubdomains) {
  struct Row {
    const char* from;
    const char* to;
    bool keeps;
  } const rows[] = {
      {"localhost", "localhost", true},
      {"localhost", "api.localhost", true},
      {"localhost", "LOCALHOST", true},
      {"api.localhost", "localhost", false},
      {"localhost", "127.0.0.1", false},
      {"api.localhost", "other.localhost", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    HttpServer target;
    HttpServer origin([&](const RecordedRequest&) {
      return textReply(307, "",
                       {{"Location", target.hostUrl(row.to, "/next")}});
    });
    const auto response =
        post(origin.hostUrl(row.from, "/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = target.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headerCount("Authorization"), row.keeps ? 1u : 0u);
  }
}

TEST_F(HttpTest, OnceDroppedTheKeyStaysDropped) {
  // localhost -> 127.0.0.1 -> back to localhost.
  std::atomic<int> homePort = 0;
  HttpServer away([&](const RecordedRequest&) {
    return textReply(
        307, "",
        {{"Location",
          "http://localhost:" + std::to_string(homePort.load()) + "/final"}});
  });
  HttpServer home([&](const RecordedRequest& request) {
    if (request.target == "/start") {
      return textReply(307, "", {{"Location", away.url("/hop")}});
    }
    return textReply(200, "back home");
  });
  homePort = home.port();
  const auto response =
      post(home.hostUrl("localhost", "/start"), apiHeaders(), StringBody("{}"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "back home");
  const auto homeRequests = home.requests();
  ASSERT_EQ(homeRequests.size(), 2u);
  EXPECT_EQ(homeRequests[0].header("Authorization"), "Bearer sk-test-key");
  ASSERT_EQ(away.requests().size(), 1u);
  EXPECT_EQ(away.requests()[0].headerCount("Authorization"), 0u);
  EXPECT_EQ(homeRequests[1].target, "/final");
  EXPECT_EQ(homeRequests[1].headerCount("Authorization"), 0u);
}

TEST_F(HttpTest, NeverSendsTheKeyInTheClearAfterStartingOnHttps) {
  TestCertificateAuthority ca;
  env_.set("SSL_CERT_FILE", ca.caFile().string());
  HttpServer plain;
  TlsServer secure(ca, [&](const RecordedRequest&) {
    return textReply(307, "",
                     {{"Location", plain.hostUrl("localhost", "/next")}});
  });
  const auto response =
      post(secure.hostUrl("localhost", "/v1"), apiHeaders(), StringBody("{}"));
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].header("authorization"), "Bearer sk-test-key");
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headerCount("Authorization"), 0u);
}

// ---------------------------------------------------------------------------
// Proxies

const char kRemoteEndpoint[] = "http://api.example.test/v1/chat/completions";

TEST_F(HttpTest, SendsPlainRequestsToTheHttpProxyInAbsoluteForm) {
  struct Row {
    const char* variable;
    bool withScheme;
  } const rows[] = {
      {"HTTP_PROXY", true}, {"http_proxy", true}, {"HTTP_PROXY", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + (row.withScheme ? "" : " bare"));
    ScopedEnvironment env;
    ProxyServer proxy(
        [](const RecordedRequest&) { return textReply(200, "via proxy"); });
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    env.set(row.variable, row.withScheme ? "http://" + address : address);
    const PatternBody body(4096);
    const auto response = post(kRemoteEndpoint, apiHeaders(), body);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "via proxy");

    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(requestLine(request),
              std::string("POST ") + kRemoteEndpoint + " HTTP/1.1");
    const std::vector<std::string> expected = {
        "accept-encoding: gzip",  "authorization: Bearer sk-test-key",
        "content-length: 4096",   "content-type: application/json",
        "host: api.example.test", "user-agent: " + userAgent(),
    };
    EXPECT_EQ(headerLines(request), expected);
    EXPECT_TRUE(request.body == body.text()) << "the body differs";
  }
}

TEST_F(HttpTest, TheUpperCaseProxyVariableWins) {
  ProxyServer proxy(
      [](const RecordedRequest&) { return textReply(200, "upper"); });
  env_.set("HTTP_PROXY", proxy.url());
  env_.set("http_proxy", "http://127.0.0.1:" + std::to_string(closedPort()));
  const auto response = post(kRemoteEndpoint, apiHeaders(), StringBody("{}"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "upper");
}

TEST_F(HttpTest, TunnelsHttpsThroughTheProxyWithConnect) {
  TestCertificateAuthority ca(CertificateNames{{"api.example.test"}, {}});
  env_.set("SSL_CERT_FILE", ca.caFile().string());
  TlsServer server(ca, [](const RecordedRequest&) {
    return textReply(200, "{\"choices\":[]}");
  });
  ProxyServer proxy;
  env_.set("https_proxy", proxy.url());
  // Plain-http proxy settings are not for https endpoints.
  env_.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedPort()));
  const std::string url = server.hostUrl("api.example.test", "/v1");
  const auto response = post(url, apiHeaders(), StringBody("{\"a\":1}"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "{\"choices\":[]}");

  const auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  const std::string authority =
      "api.example.test:" + std::to_string(server.port());
  EXPECT_EQ(requestLine(tunnels[0]), "CONNECT " + authority + " HTTP/1.1");
  // The key is for the endpoint, not for the proxy.
  const std::vector<std::string> tunnelHeaders = {"host: " + authority,
                                                  "user-agent: " + userAgent()};
  EXPECT_EQ(headerLines(tunnels[0]), tunnelHeaders);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].protocol, "HTTP/2");
  EXPECT_EQ(requests[0].authority, authority);
  EXPECT_EQ(requests[0].serverName, "api.example.test");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

TEST_F(HttpTest, NoProxyListsHostsReachedDirectly) {
  struct Row {
    const char* variable;
    const char* list;
    bool direct;
  } const rows[] = {
      {"NO_PROXY", "api.example.test", true},
      {"NO_PROXY", "example.test", true},
      {"NO_PROXY", ".example.test", true},
      {"NO_PROXY", "*.example.test", true},
      {"NO_PROXY", "*", true},
      {"NO_PROXY", "other.test, API.Example.TEST ", true},
      {"NO_PROXY", "api.example.test:80", true},
      {"no_proxy", "example.test", true},
      {"NO_PROXY", "xample.test", false},
      {"NO_PROXY", "v1.api.example.test", false},
      {"NO_PROXY", "api.example.test:8080", false},
      {"NO_PROXY", "10.0.0.0/8,192.168.1.1", false},
      {"NO_PROXY", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.list);
    ScopedEnvironment env;
    ProxyServer proxy(
        [](const RecordedRequest&) { return textReply(200, "proxied"); });
    env.set("HTTP_PROXY", proxy.url());
    env.set(row.variable, row.list);
    const auto response = post(kRemoteEndpoint, apiHeaders(), StringBody("{}"));
    proxy.stop();
    if (row.direct) {
      // The name resolves nowhere, so the direct attempt fails.
      ASSERT_FALSE(response);
      const std::string prefix =
          std::string("error sending HTTP request: Post \"") + kRemoteEndpoint +
          "\": ";
      EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix);
      EXPECT_EQ(proxy.connectionCount(), 0);
    } else {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "proxied");
    }
  }
}

TEST_F(HttpTest, ReachesLoopbackHostsDirectlyWhateverTheProxySettings) {
  ProxyServer proxy;
  env_.set("HTTP_PROXY", proxy.url());
  env_.set("ALL_PROXY", proxy.url());
  env_.set("all_proxy", proxy.url());
  for (const char* host : {"127.0.0.1", "localhost", "api.localhost"}) {
    SCOPED_TRACE(host);
    HttpServer server(
        [](const RecordedRequest&) { return textReply(200, "direct"); });
    const auto response =
        post(server.hostUrl(host, "/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "direct");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  proxy.stop();
  EXPECT_EQ(proxy.connectionCount(), 0);
}

TEST_F(HttpTest, ChoosesTheProxyAgainForEachRedirectTarget) {
  HttpServer server(
      [](const RecordedRequest&) { return textReply(200, "direct"); });
  ProxyServer proxy([&](const RecordedRequest&) {
    return textReply(307, "", {{"Location", server.url("/next")}});
  });
  env_.set("HTTP_PROXY", proxy.url());
  const auto response = post(kRemoteEndpoint, apiHeaders(), StringBody("{}"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "direct");
  ASSERT_EQ(proxy.requests().size(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requestLine(requests[0]), "POST /next HTTP/1.1");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].headerCount("Authorization"), 0u);
}

}  // namespace
}  // namespace pictitle::http
