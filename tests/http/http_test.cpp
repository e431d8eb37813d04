#include "http/http.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include "libcurl_says.hpp"
#include "string_body.hpp"
#include "test_server.hpp"

namespace pictitle::http {
namespace {

using pictitle::testing::Alpn;
using pictitle::testing::CertificateNames;
using pictitle::testing::closeReply;
using pictitle::testing::dripReply;
using pictitle::testing::gzipCompress;
using pictitle::testing::hangReply;
using pictitle::testing::HeaderList;
using pictitle::testing::HttpServer;
using pictitle::testing::LibcurlOutcome;
using pictitle::testing::libcurlPost;
using pictitle::testing::libcurlUrlReason;
using pictitle::testing::ProxyServer;
using pictitle::testing::rawReply;
using pictitle::testing::RecordedRequest;
using pictitle::testing::Reply;
using pictitle::testing::StringBody;
using pictitle::testing::TestCertificateAuthority;
using pictitle::testing::textReply;
using pictitle::testing::TlsServer;
using std::chrono::milliseconds;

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

// Every test starts from the program's defaults: no proxies, the system's
// trust store; whatever the environment of the test run holds, it is never
// read or changed.
// libcurl 7 with GnuTLS never delivers a reply that comes back over TLS
// inside an https proxy's tunnel (the exchange ends at the reply limit):
// rows that need one are left out there.
bool noTlsInHttpsProxy() {
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  return version->version_num < 0x080000 && version->ssl_version != nullptr &&
         std::string_view(version->ssl_version).starts_with("GnuTLS");
}

class HttpTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<Response, Error> post(
      std::string_view url, const std::vector<Header>& headers,
      const Body& body) const {
    return http::post(url, headers, body, settings_);
  }

  Settings settings_;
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

ProxyVariable proxyVariable(std::string value,
                            std::string name = "HTTP_PROXY") {
  return ProxyVariable{std::move(name), std::move(value)};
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
  // Over 1 MiB, where the request asks to continue before its body.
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
      "expect: 100-continue",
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

// Trailers after a chunked body belong to the reply that came; they are no
// second head.
TEST_F(HttpTest, ReadsAChunkedReplyWithItsTrailers) {
  const std::string gzipped = gzipCompress("{\"choices\":[]}");
  char size[16];
  const std::string gzipChunk =
      std::string(
          size,
          std::to_chars(size, size + sizeof size, gzipped.size(), 16).ptr) +
      "\r\n" + gzipped + "\r\n";
  struct Row {
    const char* name;
    std::string head;
    std::string chunks;
    int status;
    std::string body;
  } const rows[] = {
      {"plain", "HTTP/1.1 200 OK\r\n", "5\r\nhello\r\n6\r\n world\r\n", 200,
       "hello world"},
      {"gzip-encoded", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n",
       gzipChunk, 200, "{\"choices\":[]}"},
      {"a redirect not followed", "HTTP/1.1 302 Found\r\n", "2\r\nno\r\n", 302,
       "no"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw = row.head +
                            "Transfer-Encoding: chunked\r\n"
                            "Trailer: Location, X-Status\r\n\r\n" +
                            row.chunks +
                            "0\r\nLocation: /elsewhere\r\n"
                            "X-Status: HTTP/1.1 500 Internal Server Error"
                            "\r\n\r\n";
    HttpServer server([&](const RecordedRequest&) { return rawReply(raw); });
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->body, row.body);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Endpoints that are not URLs or not spoken

// Our own reasons by their bytes; libcurl's (reason nullptr) as the running
// libcurl words them.
TEST_F(HttpTest, RejectsEndpointsThatDoNotParse) {
  struct Row {
    const char* endpoint;
    const char* shown;
    const char* reason;
  } const rows[] = {
      {":8080/v1", ":8080/v1", "missing protocol scheme"},
      {"127.0.0.1:8080/v1", "127.0.0.1:8080/v1",
       "first path segment in URL cannot contain colon"},
      {"http://host:80a/v1", "http://host:80a/v1", nullptr},
      {"http://host/v1/%zz", "http://host/v1/%zz",
       "invalid URL escape \"%zz\""},
      {"http://host/v1%2", "http://host/v1%2", "invalid URL escape \"%2\""},
      {"http://host/v1\n", "http://host/v1\\n",
       "invalid control character in URL"},
      {"http://a b/", "http://a b/", "invalid character \" \" in host name"},
      {"http://[::1/", "http://[::1/", nullptr},
      // Shown quoted: bytes that are not UTF-8 and unprintable characters
      // escaped, printable ones as they are.
      {"http://h\xc3\xa9/\xff\xc2\xa0%g", "http://h\xc3\xa9/\\xff\\u00a0%g",
       "invalid URL escape \"%g\""},
      {"http://user:secret@host:x/", "http://user:***@host:x/", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    const std::string reason =
        row.reason != nullptr ? row.reason : libcurlUrlReason(row.endpoint);
    ASSERT_FALSE(reason.empty());
    const auto response = post(row.endpoint, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              std::string("error creating HTTP request: parse \"") + row.shown +
                  "\": " + reason);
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
    const char* name;
    std::string file;
    std::string dir;
  } const rows[] = {
      {"CA file", ca.caFile().string(), ""},
      {"CA directory", "", ca.caDir().string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.caFile = row.file;
    settings_.caDir = row.dir;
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
  settings_.caFile = ca.caFile().string();
  for (Alpn alpn : {Alpn::kHttp11Only, Alpn::kNone}) {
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
  using pictitle::testing::Validity;
  TestCertificateAuthority ca;
  TestCertificateAuthority otherNames(CertificateNames{{"other.test"}, {}});
  TestCertificateAuthority expired({}, "pictitle test CA", Validity::kExpired);
  const bool gnutls =
      std::string_view(curl_version_info(CURLVERSION_NOW)->ssl_version)
          .starts_with("GnuTLS");
  // The reason as OpenSSL words it, and as it is worded from GnuTLS's
  // verdict (its own text names none); nullptr: any reason.
  struct Row {
    const char* name;
    const TestCertificateAuthority& serverCa;
    bool trusted;
    const char* openssl;
    const char* gnutls;
  } const rows[] = {
      {"unknown authority", ca, false, "unable to get local issuer certificate",
       "certificate signed by unknown authority"},
      {"expired", expired, true, "certificate has expired",
       "certificate has expired"},
      {"wrong host name", otherNames, true, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.caFile = row.trusted ? row.serverCa.caFile().string() : "";
    TlsServer server(row.serverCa);
    const std::string url = server.hostUrl("localhost", "/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    const std::string prefix = "error sending HTTP request: Post \"" + url +
                               "\": tls: failed to verify certificate: ";
    EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix)
        << response.error().message();
    EXPECT_GT(response.error().message().size(), prefix.size());
    // OpenSSL's reason within libcurl's own wording, which differs between
    // versions ("SSL certificate OpenSSL verify result: REASON (20)" in
    // libcurl 8.23); GnuTLS's as worded here, exactly.
    if (gnutls && row.gnutls != nullptr) {
      EXPECT_EQ(response.error().message(), prefix + row.gnutls);
    } else if (!gnutls && row.openssl != nullptr) {
      EXPECT_NE(response.error().message().find(row.openssl, prefix.size()),
                std::string::npos)
          << response.error().message();
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

// A server may answer before it has read the whole body and then reset the
// stream, as reverse proxies refuse a body over their limit; or answer and
// never read the rest. Its answer is the reply, taken as it arrives.
TEST_F(HttpTest, TakesAnAnswerThatCameBeforeTheBodyWasSent) {
  using pictitle::testing::Http1Answer;
  using pictitle::testing::Http2Answer;
  TestCertificateAuthority ca;
  settings_.caFile = ca.caFile().string();
  // Before the answer is taken, a stalled upload ends the run after this.
  settings_.uploadWindow = milliseconds(1500);
  const std::string chat = "{\"choices\":[{\"message\":{\"content\":\"x\"}}]}";
  auto reset = [](Reply reply, std::uint32_t code = NGHTTP2_NO_ERROR) {
    reply.resetAfterReply = code;
    return reply;
  };
  const Reply tooLarge = textReply(413, "<html>Too Large</html>");
  enum class When {
    kHttp2MidBody,       // after 256 KiB of the body
    kHttp2OnHeadUnread,  // at the head, the body never read
    kHttp11OnHeadUnread,
  };
  struct Row {
    const char* name;
    When when;
    Reply reply;
  } const rows[] = {
      {"413, then reset", When::kHttp2MidBody, reset(tooLarge)},
      {"413, then reset with CANCEL", When::kHttp2MidBody,
       reset(tooLarge, NGHTTP2_CANCEL)},
      {"200, then reset", When::kHttp2MidBody, reset(textReply(200, chat))},
      {"413 unread, then reset", When::kHttp2OnHeadUnread, reset(tooLarge)},
      {"empty 413 unread, then reset", When::kHttp2OnHeadUnread,
       reset(textReply(413))},
      {"200 unread, then reset", When::kHttp2OnHeadUnread,
       reset(textReply(200, chat))},
      {"200 gzip-encoded unread, then reset", When::kHttp2OnHeadUnread,
       reset(
           textReply(200, gzipCompress(chat), {{"Content-Encoding", "gzip"}}))},
      {"200, the body never read", When::kHttp2OnHeadUnread,
       textReply(200, chat)},
      {"200 over HTTP/1.1, the body never read", When::kHttp11OnHeadUnread,
       textReply(200, chat)},
      // Whole at their head, by their status; libcurl would go on sending.
      {"204, the body never read", When::kHttp2OnHeadUnread, textReply(204)},
      {"304, the body never read", When::kHttp2OnHeadUnread, textReply(304)},
      {"204 over HTTP/1.1, the body never read", When::kHttp11OnHeadUnread,
       textReply(204)},
      {"304 over HTTP/1.1, the body never read", When::kHttp11OnHeadUnread,
       textReply(304)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool http11 = row.when == When::kHttp11OnHeadUnread;
    TlsServer server(
        ca, [&](const RecordedRequest&) { return row.reply; },
        http11 ? Alpn::kHttp11Only : Alpn::kH2AndHttp11,
        row.when == When::kHttp2MidBody ? Http2Answer::kMidBody
                                        : Http2Answer::kOnHeadUnread,
        Http1Answer::kOnHeadUnread);
    // Over HTTP/1.1, more than the socket buffers hold.
    const PatternBody body(http11 ? 64 << 20 : 4 << 20);
    const auto response = post(server.url("/v1"), apiHeaders(), body);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, row.reply.status);
    EXPECT_EQ(response->body, row.reply.status == 200 ? chat : row.reply.body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, http11 ? "HTTP/1.1" : "HTTP/2");
  }
}

// A GOAWAY whose last stream is 0 says that the server processed nothing:
// the request is sent once more, over HTTP/1.1 on a new connection, however
// much of its body went out; with no resend left, that is the failure.
TEST_F(HttpTest, SendsARequestThatTheServerWentAwayFromOnceMore) {
  using pictitle::testing::Http2Answer;
  TestCertificateAuthority ca;
  settings_.caFile = ca.caFile().string();
  Reply goAway;
  goAway.goAwayInstead = NGHTTP2_NO_ERROR;
  struct Row {
    const char* name;
    Http2Answer when;
    std::size_t bodySize;
  } const rows[] = {
      {"after the whole body", Http2Answer::kAfterBody, 1000},
      {"while the body goes out", Http2Answer::kMidBody, 4 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServer server(
        ca,
        [&](const RecordedRequest& request) {
          return request.protocol == "HTTP/2" ? goAway : textReply(200, "ok");
        },
        Alpn::kH2AndHttp11, row.when);
    const auto response =
        post(server.url("/v1"), apiHeaders(), PatternBody(row.bodySize));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "ok");
    std::vector<std::string> protocols;
    for (const RecordedRequest& request : server.requests()) {
      protocols.push_back(request.protocol);
    }
    EXPECT_EQ(protocols, (std::vector<std::string>{"HTTP/2", "HTTP/1.1"}));
  }

  settings_.maxResends = 0;
  TlsServer server(ca, [&](const RecordedRequest&) { return goAway; });
  const std::string url = server.url("/v1");
  const auto response = post(url, apiHeaders(), PatternBody(1000));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"" + url +
                "\": server went away without processing the request (GOAWAY)");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Over HTTP/1.1 a server (or a proxy) that refuses or answers a request at
// its head and closes at once leaves the body's rest unread, so the client
// sees a reset: the answer that came before it is the reply. A body over
// 1 MiB asks to continue, and one answered in place of the 100 is never
// sent; a reply whose body runs to the connection's end ends at the reset.
TEST_F(HttpTest, TakesTheAnswerOfAServerThatClosesAfterIt) {
  using pictitle::testing::Http1Answer;
  TestCertificateAuthority ca;
  settings_.caFile = ca.caFile().string();
  const Reply tooLarge =
      textReply(413, "<html>Too Large</html>", {{"Connection", "close"}});
  const Reply chat = textReply(200, "{\"choices\":[]}");
  const std::string page = "<html>Proxy Authentication Required</html>\n";
  const Reply closeDelimited = rawReply(
      "HTTP/1.0 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nConnection: close\r\n\r\n" +
      page);
  enum class Hop { kHttp, kTls, kProxy };
  struct Row {
    const char* name;
    Hop hop;
    Reply reply;
    std::size_t bodySize;
    int status;
    std::string body;
  } const rows[] = {
      {"413 over TLS", Hop::kTls, tooLarge, 8 << 20, 413, tooLarge.body},
      {"200 over TLS", Hop::kTls, chat, 8 << 20, 200, chat.body},
      {"413 over http", Hop::kHttp, tooLarge, 8 << 20, 413, tooLarge.body},
      {"407 to its end, a large body", Hop::kHttp, closeDelimited, 8 << 20, 407,
       page},
      // Sent whole into the socket buffers before the server closes.
      {"407 to its end, a small body", Hop::kHttp, closeDelimited, 64 << 10,
       407, page},
      {"407 from the proxy", Hop::kProxy, closeDelimited, 8 << 20, 407, page},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto handler = [&](const RecordedRequest&) { return row.reply; };
    std::optional<HttpServer> plain;
    std::optional<TlsServer> tls;
    std::string url;
    if (row.hop == Hop::kTls) {
      tls.emplace(ca, handler, Alpn::kHttp11Only,
                  pictitle::testing::Http2Answer::kAfterBody,
                  Http1Answer::kOnHeadThenClose);
      url = tls->url("/v1");
    } else {
      plain.emplace(handler, Http1Answer::kOnHeadThenClose);
      url = plain->url("/v1");
    }
    settings_.httpProxy = {};
    if (row.hop == Hop::kProxy) {
      settings_.httpProxy = proxyVariable(plain->url());
      url = "http://api.example.test/v1";
    }
    const auto response = post(url, apiHeaders(), PatternBody(row.bodySize));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->body, row.body);
  }
}

// Which of the exchange's few sends a server sees, and whose outcome the
// user gets. A stream cut while the body goes out (its answer lost on the
// way, as libcurl loses one that came with the reset), or refused
// unprocessed, is sent once more over HTTP/1.1, asking to continue; libcurl
// never sends it again over HTTP/2. One resend in all; where it tells
// nothing, the first failure stands.
TEST_F(HttpTest, SendsARequestOnceMoreAtMost) {
  using pictitle::testing::Http1Answer;
  using pictitle::testing::Http2Answer;
  using pictitle::testing::resetReply;
  TestCertificateAuthority ca(
      CertificateNames{{"localhost", "api.example.test"}, {"127.0.0.1"}});
  settings_.caFile = ca.caFile().string();
  const Reply cut = resetReply(NGHTTP2_CANCEL);
  const Reply refused = resetReply(NGHTTP2_REFUSED_STREAM);
  const Reply tooLarge = textReply(413, "<html>Too Large</html>");
  const Reply chat = textReply(200, "{\"choices\":[]}");
  auto headThenReset = [](Reply reply) {
    reply.resetAfterHead = NGHTTP2_NO_ERROR;
    return reply;
  };
  // What differs from a direct exchange with one resend allowed.
  enum class Setup {
    kDirect,
    kNoResend,       // settings.maxResends = 0
    kAnswerAtHead,   // over HTTP/1.1, answered in place of the 100
    kHttpsProxy,     // through an https proxy
    kProxyRefusing,  // through a proxy that refuses the second tunnel
    kCloseAtHead,    // over HTTP/1.1, answered at the head and closed
  };
  enum class Outcome {
    kReply,         // `reply`
    kFirstFailure,  // the first request's failure, as with no resend
    kRefused,       // the refused stream's own cause
  };
  struct Row {
    const char* name;
    Reply overHttp2;
    Reply overHttp11;
    Setup setup;
    Outcome outcome;
    Reply reply;
    std::vector<std::string> protocols;  // of the requests the server read
  };
  const std::vector<std::string> h2 = {"HTTP/2"};
  const std::vector<std::string> h2h1 = {"HTTP/2", "HTTP/1.1"};
  const Reply none;
  const Row rows[] = {
      {"cut off, 413 to the resend", cut, tooLarge, Setup::kDirect,
       Outcome::kReply, tooLarge, h2h1},
      {"cut off, 200 to the resend", cut, chat, Setup::kDirect, Outcome::kReply,
       chat, h2h1},
      // Its body is not read: libcurl would ignore it and send the request
      // a third time, without Expect.
      {"cut off, 417 to the resend", cut, textReply(417, "no"),
       Setup::kAnswerAtHead, Outcome::kReply, textReply(417), h2h1},
      {"cut off through an https proxy, 200 to the resend", cut, chat,
       Setup::kHttpsProxy, Outcome::kReply, chat, h2h1},
      {"cut off, no resend allowed", cut, chat, Setup::kNoResend,
       Outcome::kFirstFailure, none, h2},
      {"cut off, the resend cannot connect", cut, chat, Setup::kProxyRefusing,
       Outcome::kFirstFailure, none, h2},
      // As a server that speaks only HTTP/2 does.
      {"cut off, the resend closed without a reply", cut, rawReply(""),
       Setup::kDirect, Outcome::kFirstFailure, none, h2h1},
      // As caddy lets its backend ask for the body and then resets.
      {"cut off, the resend reset as its body goes out", cut,
       rawReply("HTTP/1.1 100 Continue\r\n\r\n"), Setup::kCloseAtHead,
       Outcome::kFirstFailure, none, h2h1},
      // As libcurl 7.88 may lose the body of an answer that came with the
      // stream's end.
      {"its body lost with the stream's end, 413 to the resend",
       headThenReset(tooLarge), tooLarge, Setup::kDirect, Outcome::kReply,
       tooLarge, h2h1},
      {"refused, 200 to the resend", refused, chat, Setup::kDirect,
       Outcome::kReply, chat, h2h1},
      // As a server that refuses a body over its limit so.
      {"refused, 413 to the resend at its head", refused, tooLarge,
       Setup::kAnswerAtHead, Outcome::kReply, tooLarge, h2h1},
      {"refused, no resend allowed", refused, chat, Setup::kNoResend,
       Outcome::kRefused, none, h2},
      {"refused, the resend closed without a reply", refused, rawReply(""),
       Setup::kDirect, Outcome::kRefused, none, h2h1},
  };
  // Twice the server's HTTP/2 window (16 MiB), so that the cut always comes
  // while the body goes out: a smaller one can be taken whole by the socket
  // buffers (two hops of them through the proxy) before the server reads
  // far enough to cut it, and a finished upload is not sent again.
  const PatternBody body(32 << 20);
  std::optional<std::string> firstFailure;  // "no resend allowed"'s
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setup == Setup::kHttpsProxy && noTlsInHttpsProxy()) continue;
    settings_.maxResends = row.setup == Setup::kNoResend ? 0 : 1;
    TlsServer server(
        ca,
        [&](const RecordedRequest& request) {
          return request.protocol == "HTTP/2" ? row.overHttp2 : row.overHttp11;
        },
        Alpn::kH2AndHttp11, Http2Answer::kMidBody,
        row.setup == Setup::kAnswerAtHead  ? Http1Answer::kInPlaceOfContinue
        : row.setup == Setup::kCloseAtHead ? Http1Answer::kOnHeadThenClose
                                           : Http1Answer::kAfterBody);
    std::atomic<int> tunnels = 0;
    std::optional<ProxyServer> proxy;
    if (row.setup == Setup::kHttpsProxy) {
      proxy.emplace(ca, [&](const RecordedRequest&) {
        ++tunnels;
        return textReply(200);
      });
    } else if (row.setup == Setup::kProxyRefusing) {
      proxy.emplace([&](const RecordedRequest&) {
        return ++tunnels == 1 ? textReply(200) : textReply(403, "no");
      });
    }
    settings_.httpsProxy = {};
    if (proxy)
      settings_.httpsProxy = proxyVariable(proxy->url(), "https_proxy");
    const std::string url =
        proxy ? server.hostUrl("api.example.test", "/v1") : server.url("/v1");
    const auto response = post(url, apiHeaders(), body);

    const auto requests = server.requests();
    std::vector<std::string> protocols;
    for (const RecordedRequest& request : requests) {
      protocols.push_back(request.protocol);
    }
    EXPECT_EQ(protocols, row.protocols);
    // One connection for each request, and one more where libcurl was
    // stopped from sending a refused stream again, after connecting.
    server.stop();
    EXPECT_EQ(
        server.connectionCount(),
        static_cast<int>(requests.size()) +
            (row.overHttp2.resetInstead == NGHTTP2_REFUSED_STREAM ? 1 : 0));
    if (proxy) {
      EXPECT_EQ(tunnels.load(), 2);
    }
    if (row.outcome == Outcome::kReply) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, row.reply.status);
      EXPECT_EQ(response->body, row.reply.body);
    } else {
      ASSERT_FALSE(response);
      const std::string prefix =
          "error sending HTTP request: Post \"" + url + "\": ";
      const std::string& message = response.error().message();
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      const std::string cause = message.substr(prefix.size());
      if (row.outcome == Outcome::kRefused) {
        EXPECT_EQ(cause, "server refused the request stream (REFUSED_STREAM)");
      } else if (row.outcome == Outcome::kFirstFailure) {
        if (!firstFailure) firstFailure = cause;
        EXPECT_EQ(cause, *firstFailure);
      }
    }
    for (std::size_t i = 1; i < requests.size(); ++i) {
      if (requests[i].protocol != "HTTP/1.1") continue;
      const RecordedRequest& again = requests[i];
      EXPECT_EQ(again.header("Authorization"), "Bearer sk-test-key");
      EXPECT_EQ(again.header("Expect"), "100-continue");
      if (row.setup != Setup::kAnswerAtHead &&
          row.setup != Setup::kCloseAtHead) {
        EXPECT_TRUE(again.body == body.text()) << "the body differs";
      }
    }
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

// A redirect code without a Location, and a 3xx that is no redirect here
// (libcurl, left to follow, would take a 300's Location).
TEST_F(HttpTest, ARedirectThatIsNotFollowedIsTheReply) {
  struct Row {
    int status;
    const char* location;  // none when null
  } const rows[] = {{302, nullptr}, {302, ""}, {300, "/v1/next"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " +
                 (row.location == nullptr ? "none" : row.location));
    HttpServer server([&](const RecordedRequest& request) {
      if (request.target != "/v1") return textReply(200, "followed");
      return row.location == nullptr ? textReply(row.status, "not followed")
                                     : textReply(row.status, "not followed",
                                                 {{"Location", row.location}});
    });
    const auto response =
        post(server.url("/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->body, "not followed");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The counted limits are the settings', so a small one fires the same way.
TEST_F(HttpTest, KeepsTheCountedLimitsOfTheSettings) {
  settings_.maxInterimReplies = 1;
  settings_.maxRequests = 2;
  {
    SCOPED_TRACE("interim replies");
    HttpServer server([](const RecordedRequest&) {
      return rawReply(
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": too many 1xx informational responses");
  }
  {
    SCOPED_TRACE("requests");
    HttpServer server([](const RecordedRequest&) {
      return textReply(307, "", {{"Location", "/again"}});
    });
    const auto response =
        post(server.url("/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + server.url("/again") +
                  "\": stopped after 2 redirects");
    EXPECT_EQ(server.requests().size(), 2u);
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

// Which hosts keep the key is redirect_test's table; here, that the
// choice decides the header that goes out.
TEST_F(HttpTest, SendsTheKeyOnlyWithinTheEndpointsHostAndItsSubdomains) {
  struct Row {
    const char* from;
    const char* to;
    bool keeps;
  } const rows[] = {
      {"localhost", "api.localhost", true},
      {"api.localhost", "localhost", false},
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
  settings_.caFile = ca.caFile().string();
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
  for (bool withScheme : {true, false}) {
    SCOPED_TRACE(withScheme ? "http://ADDRESS" : "ADDRESS");
    ProxyServer proxy(
        [](const RecordedRequest&) { return textReply(200, "via proxy"); });
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    settings_.httpProxy =
        proxyVariable(withScheme ? "http://" + address : address);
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

// Through an http proxy and through an https one, which is spoken to over
// TLS itself.
TEST_F(HttpTest, TunnelsHttpsThroughTheProxyWithConnect) {
  TestCertificateAuthority ca(
      CertificateNames{{"api.example.test"}, {"127.0.0.1"}});
  settings_.caFile = ca.caFile().string();
  for (bool httpsProxy : {false, true}) {
    SCOPED_TRACE(httpsProxy ? "https proxy" : "http proxy");
    if (httpsProxy && noTlsInHttpsProxy()) continue;
    TlsServer server(ca, [](const RecordedRequest&) {
      return textReply(200, "{\"choices\":[]}");
    });
    std::optional<ProxyServer> proxy;
    if (httpsProxy) {
      proxy.emplace(ca);
    } else {
      proxy.emplace();
    }
    settings_.httpsProxy = proxyVariable(proxy->url(), "https_proxy");
    // Plain-http proxy settings are not for https endpoints.
    settings_.httpProxy =
        proxyVariable("http://127.0.0.1:" + std::to_string(closedPort()));
    const std::string url = server.hostUrl("api.example.test", "/v1");
    const auto response = post(url, apiHeaders(), StringBody("{\"a\":1}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "{\"choices\":[]}");

    const auto tunnels = proxy->requests();
    ASSERT_EQ(tunnels.size(), 1u);
    const std::string authority =
        "api.example.test:" + std::to_string(server.port());
    EXPECT_EQ(requestLine(tunnels[0]), "CONNECT " + authority + " HTTP/1.1");
    // The key is for the endpoint, not for the proxy.
    const std::vector<std::string> tunnelHeaders = {
        "host: " + authority, "user-agent: " + userAgent()};
    EXPECT_EQ(headerLines(tunnels[0]), tunnelHeaders);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, "HTTP/2");
    EXPECT_EQ(requests[0].authority, authority);
    EXPECT_EQ(requests[0].serverName, "api.example.test");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
  }
}

// An https proxy's certificate is judged as the endpoint's is, by the same
// trust store, before the request goes to it.
TEST_F(HttpTest, RejectsAnHttpsProxyWhoseCertificateIsNotTrustedOrNotForIt) {
  TestCertificateAuthority ca;
  TestCertificateAuthority otherNames(CertificateNames{{"other.test"}, {}});
  struct Row {
    const char* name;
    const TestCertificateAuthority& proxyCa;
    const TestCertificateAuthority& trusted;
    bool accepted;
  } const rows[] = {
      {"trusted, for its address", ca, ca, true},
      {"unknown authority", ca, otherNames, false},
      {"for another name", otherNames, otherNames, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.caFile = row.trusted.caFile().string();
    ProxyServer proxy(row.proxyCa, [](const RecordedRequest&) {
      return textReply(200, "via proxy");
    });
    settings_.httpProxy = proxyVariable(proxy.url());
    const auto response = post(kRemoteEndpoint, apiHeaders(), StringBody("{}"));
    if (row.accepted) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "via proxy");
      EXPECT_EQ(proxy.requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(response);
    const std::string prefix =
        std::string("error sending HTTP request: Post \"") + kRemoteEndpoint +
        "\": tls: failed to verify certificate: ";
    EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix)
        << response.error().message();
    EXPECT_GT(response.error().message().size(), prefix.size());
    EXPECT_TRUE(proxy.requests().empty());
  }
}

// NO_PROXY's matches are proxy_test's table; here, that a match goes
// direct and no match through the proxy, with the endpoint's own port.
TEST_F(HttpTest, NoProxyListsHostsReachedDirectly) {
  HttpServer direct(
      [](const RecordedRequest&) { return textReply(200, "direct"); });
  const std::string port = std::to_string(direct.port());
  settings_.resolve = {"api.example.test:" + port + ":127.0.0.1"};
  struct Row {
    std::string list;
    bool direct;
  } const rows[] = {
      {"api.example.test", true},
      {"api.example.test:" + port, true},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("NO_PROXY=" + row.list);
    ProxyServer proxy(
        [](const RecordedRequest&) { return textReply(200, "proxied"); });
    settings_.httpProxy = proxyVariable(proxy.url());
    settings_.noProxy = row.list;
    const auto response = post(direct.hostUrl("api.example.test", "/v1"),
                               apiHeaders(), StringBody("{}"));
    proxy.stop();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, row.direct ? "direct" : "proxied");
    EXPECT_EQ(proxy.connectionCount(), row.direct ? 0 : 1);
  }
}

// Loopback as libcurl reads the host (proxy_test's table holds every
// form): a name under localhost and a short numeric form reach 127.0.0.1
// on the wire, never the proxy with the key.
TEST_F(HttpTest, ReachesLoopbackHostsDirectlyWhateverTheProxySettings) {
  ProxyServer proxy;
  settings_.httpProxy = proxyVariable(proxy.url());
  for (const char* host : {"localhost", "api.localhost", "127.1"}) {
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
  settings_.httpProxy = proxyVariable(proxy.url());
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

// A SOCKS proxy is dialled at its own address: a refused connection names
// it, where a value misread as an http proxy's would dial a host called
// "socks5h" on port 80.
TEST_F(HttpTest, DialsSocksProxiesAtTheirOwnAddress) {
  const std::string port = std::to_string(closedPort());
  for (const char* scheme : {"socks5h", "socks5", "socks4", "socks4a"}) {
    SCOPED_TRACE(scheme);
    settings_.httpProxy =
        proxyVariable(std::string(scheme) + "://127.0.0.1:" + port);
    const auto response = post(kRemoteEndpoint, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              std::string("error sending HTTP request: Post \"") +
                  kRemoteEndpoint +
                  "\": proxyconnect tcp: dial tcp 127.0.0.1:" + port +
                  ": connect: connection refused");
  }
}

TEST_F(HttpTest, AProxyOfAnotherSchemeFailsBeforeConnecting) {
  HttpServer server;
  const std::string url = server.hostUrl("api.example.test", "/v1");
  settings_.resolve = {"api.example.test:" + std::to_string(server.port()) +
                       ":127.0.0.1"};
  for (const char* value :
       {"socks://127.0.0.1:1080", "ftp://127.0.0.1:21", "SOCKS6://127.0.0.1"}) {
    SCOPED_TRACE(value);
    settings_.httpProxy = proxyVariable(value, "http_proxy");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    const std::string scheme =
        lower(std::string(value).substr(0, std::string_view(value).find(':')));
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": unsupported proxy scheme \"" + scheme +
                  "\" in http_proxy");
  }
  server.stop();
  EXPECT_EQ(server.connectionCount(), 0);
}

// ---------------------------------------------------------------------------
// Hostile and broken peers

// A loopback listener that never accepts: the kernel completes the TCP
// handshake and buffers what arrives, but nothing is ever read or answered.
// With `full`, its queue is filled first, so that a further connection
// attempt is never answered at all.
class SilentListener {
 public:
  explicit SilentListener(bool full = false)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; full && i < 2; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    for (int filler : fillers_) close(filler);
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) +
           "/v1";
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpTest, CapsTheReplyBodyAsReceivedAndAsDecoded) {
  constexpr std::size_t kCap = 64 * 1024;
  settings_.maxReplyBytes = kCap;
  const std::string big(1 << 20, 'x');
  const std::string bomb = gzipCompress(std::string(64 << 20, '\0'));
  const HeaderList gzip = {{"Content-Encoding", "gzip"}};
  struct Row {
    const char* name;
    Reply reply;
    bool fits;
  } const rows[] = {
      {"exactly the cap", textReply(200, std::string(kCap, 'x')), true},
      {"gzip decoding to exactly the cap",
       textReply(200, gzipCompress(std::string(kCap, 'y')), gzip), true},
      {"one byte over", textReply(200, std::string(kCap + 1, 'x')), false},
      {"1 MiB", textReply(200, big), false},
      {"1 MiB of error page", textReply(500, big), false},
      {"chunked without an end",
       rawReply("HTTP/1.1 200 OK\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"
                "100000\r\n" +
                big + "\r\n"),
       false},
      {"gzip bomb of 64 MiB", textReply(200, bomb, gzip), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server([&](const RecordedRequest&) { return row.reply; });
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    if (row.fits) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body.size(), kCap);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                "error reading response body: reply body too large (over "
                "65536 bytes)");
    }
  }
}

// A head's line past libcurl's bound is named as what it is.
TEST_F(HttpTest, NamesAReplyHeaderThatIsTooLarge) {
  struct Row {
    const char* name;
    std::string raw;
  } const rows[] = {
      {"a header line of 1 MiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') +
           "\r\nContent-Length: 2\r\n\r\nok"},
      {"a Location of 100 KiB",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /" +
           std::string(100 << 10, 'a') + "\r\nContent-Length: 0\r\n\r\n"},
      {"a status line of 200 KiB", "HTTP/1.1 200 " +
                                       std::string(200 << 10, 'c') +
                                       "\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server(
        [&](const RecordedRequest&) { return rawReply(row.raw); });
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": reply header too large (a line over 100 KiB)");
  }
}

// With no descriptor left for a socket, the cause says so.
TEST_F(HttpTest, NamesTheLackOfAFileDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (a pipe to probe
  // memory), so it cannot run with none left.
  GTEST_SKIP() << "the sanitizers need file descriptors";
#endif
  const std::string port = std::to_string(closedPort());
  // A low limit, so that filling the table is quick; restored at the end.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low{std::min<rlim_t>(limit.rlim_cur, 256), limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
  const auto response =
      post("http://127.0.0.1:" + port + "/v1", apiHeaders(), StringBody("{}"));
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"http://127.0.0.1:" + port +
                "/v1\": dial tcp 127.0.0.1:" + port +
                ": socket: too many open files");
}

// A status line is read as the running libcurl reads it: the same status,
// or, where it refuses the line, its own reason (libcurl 7.88 takes a
// double blank, libcurl 8 refuses it).
TEST_F(HttpTest, TakesTheStatusAsLibcurlReadsIt) {
  for (const char* head : {"HTTP/1.1  200 OK", "http/1.1 200 OK",
                           "HTTP/1.1 200", "HTTP/1.0 404 Not Found"}) {
    SCOPED_TRACE(head);
    HttpServer server([&](const RecordedRequest&) {
      return rawReply(std::string(head) +
                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const LibcurlOutcome libcurl = libcurlPost(server.url());
    const auto response = post(server.url(), apiHeaders(), StringBody("{}"));
    if (libcurl.status == 0) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                "error sending HTTP request: Post \"" + server.url() +
                    "\": " + libcurl.error);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, libcurl.status);
    EXPECT_EQ(response->body, "ok");
  }
}

TEST_F(HttpTest, AnUnaskedProtocolSwitchEndsTheExchange) {
  HttpServer server([](const RecordedRequest&) {
    return dripReply(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n\r\n",
        std::string(1000, 'w'), milliseconds(100));
  });
  const std::string url = server.url("/v1");
  const auto response = post(url, apiHeaders(), StringBody("{}"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"" + url +
                "\": unexpected 101 Switching Protocols reply");
}

// The reply is bounded as a whole from the request's last byte, so a byte
// now and then does not keep the run waiting.
TEST_F(HttpTest, BoundsTheReplyAsAWhole) {
  settings_.replyLimit = milliseconds(500);
  const milliseconds drip(50);
  struct Row {
    const char* name;
    Reply reply;
    bool headArrived;
    const char* cause;
  } const rows[] = {
      {"no answer", hangReply(), false,
       "no reply within 500 ms of sending the request"},
      {"head dripping",
       dripReply("", "HTTP/1.1 200 OK\r\nX-Slow: yes\r\n", drip), false,
       "no reply within 500 ms of sending the request"},
      {"body dripping",
       dripReply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
                 std::string(100, 'x'), drip),
       true, "reply body not complete within 500 ms of sending the request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server([&](const RecordedRequest&) { return row.reply; });
    const std::string url = server.url("/v1");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(
        response.error().message(),
        row.headArrived
            ? std::string("error reading response body: ") + row.cause
            : "error sending HTTP request: Post \"" + url + "\": " + row.cause);
  }
}

TEST_F(HttpTest, FailsAnUploadThatCrawls) {
  SilentListener listener;
  settings_.uploadWindow = milliseconds(300);
  const PatternBody body(std::uint64_t{256} << 20);  // more than any buffer
  const std::string url = listener.url("http");
  const auto response = post(url, apiHeaders(), body);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "error sending HTTP request: Post \"" + url +
                "\": upload stalled: fewer than 1024 bytes sent in 300 ms");
}

// Each step has its own limit, and the cause names the step that ran out.
TEST_F(HttpTest, NamesTheStepThatRanOutOfTime) {
  settings_.connectLimit = milliseconds(300);
  settings_.handshakeLimit = milliseconds(300);
  settings_.replyLimit = milliseconds(900);
  {
    SCOPED_TRACE("connect");
    SilentListener full(true);
    const std::string url = full.url("http");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": dial tcp 127.0.0.1:" + std::to_string(full.port()) +
                  ": i/o timeout");
  }
  {
    SCOPED_TRACE("TLS handshake");
    SilentListener silent;
    const std::string url = silent.url("https");
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": TLS handshake timeout");
  }
  {
    // The proxy took the connection at once; its answer to CONNECT is part
    // of the exchange, not of the connect.
    SCOPED_TRACE("proxy's CONNECT answer");
    ProxyServer proxy([](const RecordedRequest&) { return hangReply(); });
    settings_.httpsProxy = proxyVariable(proxy.url(), "HTTPS_PROXY");
    const std::string url = "https://api.example.test/v1";
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": proxy gave no answer to CONNECT within 900 ms");
  }
  {
    SCOPED_TRACE("an https proxy's handshake");
    SilentListener silent;
    settings_.httpsProxy = proxyVariable(
        "https://127.0.0.1:" + std::to_string(silent.port()), "HTTPS_PROXY");
    const std::string url = "https://api.example.test/v1";
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": TLS handshake timeout");
  }
  {
    // The proxy answered at once; the endpoint behind it says nothing.
    SCOPED_TRACE("TLS handshake through the proxy's tunnel");
    SilentListener silent;
    ProxyServer proxy;
    settings_.httpsProxy = proxyVariable(proxy.url(), "HTTPS_PROXY");
    const std::string url =
        "https://api.example.test:" + std::to_string(silent.port()) + "/v1";
    const auto response = post(url, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "error sending HTTP request: Post \"" + url +
                  "\": TLS handshake timeout");
  }
}

TEST_F(HttpTest, AnAddressEndpointKeepsTheKeyOnlyForThatAddress) {
  struct Row {
    const char* to;
    bool keeps;
  } const rows[] = {
      {"127.0.0.1", true},
      {"2130706433", true},  // the same address, written as one number
      {"x.127.0.0.1", false},
      {"localhost", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to);
    HttpServer target;
    settings_.resolve = {"x.127.0.0.1:" + std::to_string(target.port()) +
                         ":127.0.0.1"};
    HttpServer origin([&](const RecordedRequest&) {
      return textReply(307, "",
                       {{"Location", target.hostUrl(row.to, "/next")}});
    });
    const auto response =
        post(origin.url("/v1"), apiHeaders(), StringBody("{}"));
    ASSERT_TRUE(response) << response.error().message();
    const auto requests = target.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headerCount("Authorization"), row.keeps ? 1u : 0u);
  }
}

// However the endpoint is written, and whether or not it parses, no byte of
// its password is shown.
TEST_F(HttpTest, NeverShowsAnyByteOfThePassword) {
  const std::string port = std::to_string(closedPort());
  settings_.resolve = {"user:" + port + ":127.0.0.1"};
  struct Row {
    std::string endpoint;
    std::string message;
  } const rows[] = {
      {"http://user:PW#SECRET@host/v1",
       "error creating HTTP request: parse \"http://user:***@host/v1\": " +
           libcurlUrlReason("http://user:PW#SECRET@host/v1")},
      {"http://user:PW?SECRET@host/v1",
       "error creating HTTP request: parse \"http://user:***@host/v1\": " +
           libcurlUrlReason("http://user:PW?SECRET@host/v1")},
      {"http://user:p%zzSECRET@host/v1",
       "error creating HTTP request: parse \"http://user:***@host/v1\": "
       "invalid URL escape \"***\""},
      // Cut short at '/', the rest parses as host "user" and a port.
      {"http://user:" + port + "/SECRET@127.0.0.1/v1",
       "error sending HTTP request: Post \"http://user:***@127.0.0.1/v1\": "
       "dial tcp user:" +
           port + ": connect: connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    const auto response = post(row.endpoint, apiHeaders(), StringBody("{}"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), row.message);
  }
}

// A TLS failure that is libcurl's to word reaches the user as the running
// libcurl words it ("OpenSSL/3.0.19: ..." with libcurl 7.88, "TLS connect
// error: ..." with libcurl 8).
TEST_F(HttpTest, PassesLibraryMessagesOnAsWritten) {
  // A peer that answers the TLS hello with plain HTTP, to libcurl alone and
  // then to the transport.
  SilentListener listener;
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      [[maybe_unused]] const auto written = write(fd, reply, sizeof reply - 1);
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    }
  });
  const std::string url = listener.url("https");
  const LibcurlOutcome libcurl = libcurlPost(url);
  const auto response = post(url, apiHeaders(), StringBody("{}"));
  peer.join();
  ASSERT_FALSE(libcurl.error.empty());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "error sending HTTP request: Post \"" +
                                            url + "\": " + libcurl.error);
}

}  // namespace
}  // namespace pictitle::http
