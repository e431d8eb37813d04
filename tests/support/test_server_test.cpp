/*
 * Exercises the loopback test servers from the client side, comparing what a client receives with
 * what the server recorded. A case fills in a Fetch, usually through get() or post(), and fetch()
 * turns it into one libcurl transfer whose outcome comes back as a Fetched. The cases move from
 * plain HTTP through TLS, ALPN and HTTP/2 to proxying and shutdown; the last one uses bare sockets
 * instead of curl. Server state is read after the transfer has returned, and after stop() where a
 * connection may still be in progress.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

namespace pictitle::testing {
namespace {

// CURL can be plain void in curl's header, so a curl_slist* could convert to the first overload
// too. The exact match on the second one keeps lists away from curl_easy_cleanup().
struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Fetch {
  std::string url;
  std::optional<std::string> post;  // POST this body, else GET
  bool chunked = false;  // send the body chunked instead of with its length
  std::string caFile;
  // Takes precedence over caFile, because fetch() clears the CA file when this is set.
  std::string caDir;
  std::string proxy;  // empty: direct, whatever the environment says
  bool gzip = false;  // ask for and decode gzip
};

Fetch get(std::string url) {
  Fetch request;
  request.url = std::move(url);
  return request;
}

Fetch post(std::string url, std::string body) {
  Fetch request = get(std::move(url));
  request.post = std::move(body);
  return request;
}

// What one transfer left behind. The body keeps whatever arrived before a failure, and status
// stays 0 when no response head came in.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  std::string body;
};

// Runs once per received piece, so it appends. Returning any other count than the one offered
// would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The unsent part of a request body. It is a view, so the string behind it has to outlive the
// transfer.
struct Upload {
  std::string_view rest;
};

// Hands curl the next slice and shortens the view. With 100000 bytes left and room for 65536,
// successive calls give 65536, then 34464, then 0, which curl takes as the end of the body.
std::size_t supply(char* out, std::size_t size, std::size_t count,
                   void* source) {
  auto& upload = *static_cast<Upload*>(source);
  const std::size_t n = std::min(size * count, upload.rest.size());
  upload.rest.copy(out, n);
  upload.rest.remove_prefix(n);
  return n;
}

// Uses a fresh handle on each call, so no setting and no open connection carries over from one
// request to the next.
Fetched fetch(const Fetch& request) {
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  Fetched result;
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  // Passed even when empty: with the option unset, curl would pick up variables such as
  // https_proxy.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
  if (!request.caFile.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.caFile.c_str());
  if (!request.caDir.empty()) {
    // Without this, curl's default CA bundle would be consulted as well as the directory.
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, request.caDir.c_str());
  }
  if (request.gzip)
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  // The cases look for this header in the recorded requests; the space in the value shows that it
  // is kept whole.
  curl_slist* rawHeaders = curl_slist_append(nullptr, "X-Test: one two");
  rawHeaders = curl_slist_append(rawHeaders, "Content-Type: application/json");
  if (request.chunked)
    rawHeaders = curl_slist_append(rawHeaders, "Transfer-Encoding: chunked");
  // curl keeps a pointer to the list and does not copy it, so it has to live until the transfer is
  // over.
  const std::unique_ptr<curl_slist, CurlFree> headers(rawHeaders);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  Upload upload{request.post ? std::string_view(*request.post)
                             : std::string_view()};
  if (request.post) {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
    // A known size is sent as Content-Length. In the chunked case supply() returning 0 marks the
    // end.
    if (!request.chunked) {
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.post->size()));
    }
  }
  // The code is returned and not asserted here, since several cases expect the transfer to fail.
  result.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &result.httpVersion);
  return result;
}

// Sends the same body once with a length and once chunked; the recorded body must be equal either
// way. The quotes and the newline in the reply check that chatReply() escapes them for JSON.
TEST(HttpServerTest, RecordsPostAndAnswersWithHandlerReply) {
  const struct {
    const char* name;
    bool chunked;
  } rows[] = {{"content-length", false}, {"chunked", true}};
  // Larger than any single read, so the body arrives in pieces.
  const std::string body(300000, 'b');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server(
        [](const RecordedRequest&) { return chatReply("a \"quoted\"\nname"); });
    Fetch sent = post(server.url("/v1/chat?x=1"), body);
    sent.chunked = row.chunked;
    const Fetched fetched = fetch(sent);
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body,
              R"({"choices":[{"message":{"content":"a \"quoted\"\nname"}}]})");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat?x=1");
    EXPECT_EQ(request.protocol, "HTTP/1.1");
    EXPECT_EQ(request.body, body);
    // The lookup must ignore case: curl sent the name as X-Test.
    EXPECT_EQ(request.header("x-TEST"), "one two");
    EXPECT_EQ(request.host(), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.headerCount("content-length"), row.chunked ? 0u : 1u);
    // The raw head has to be kept as it came in, from the request line to the blank line that ends
    // it.
    EXPECT_TRUE(request.rawHead.starts_with("POST /v1/chat?x=1 HTTP/1.1\r\n"));
    EXPECT_TRUE(request.rawHead.ends_with("\r\n\r\n"));
    EXPECT_NE(request.rawHead.find("\r\nX-Test: one two\r\n"),
              std::string::npos);
  }
}

TEST(HttpServerTest, KeepsConnectionForSeveralRequests) {
  HttpServer server;
  // Works without fetch(), because curl keeps the connection open with the handle and fetch()
  // makes a new handle each time.
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::string sink;
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  for (const char* path : {"/one", "/two"}) {
    // curl copies the URL, so the temporary string may go away after this call.
    curl_easy_setopt(curl.get(), CURLOPT_URL, server.url(path).c_str());
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/two");
  // Connection ids start at 1, and the second request must still carry the first id.
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpServerTest, RawAndBrokenReplies) {
  const struct {
    const char* name;
    Reply reply;
    CURLcode code;
    // The part curl delivers even if the transfer fails: "body cut off" announces 10 bytes and
    // sends 3, and those 3 still arrive.
    std::string body;
  } rows[] = {
      {"interim replies before the final one",
       rawReply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       CURLE_OK, "ok"},
      {"body cut off",
       rawReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       CURLE_PARTIAL_FILE, "abc"},
      {"closed without a reply", closeReply(), CURLE_GOT_NOTHING, ""},
      {"gzip",
       textReply(200, gzipCompress("unpacked"), {{"Content-Encoding", "gzip"}}),
       CURLE_OK, "unpacked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Holds a reference to `row`, which outlives the server made in the same pass.
    HttpServer server([&](const RecordedRequest&) { return row.reply; });
    Fetch request = post(server.url(), "x");
    request.gzip = true;
    const Fetched fetched = fetch(request);
    EXPECT_EQ(fetched.code, row.code) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.body, row.body);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(TlsServerTest, NegotiatesProtocolByAlpn) {
  const struct {
    const char* name;
    Alpn alpn;
    const char* protocol;
    // The client's view of the negotiation, next to the server's view in `protocol`; both must
    // agree.
    long curlVersion;
  } rows[] = {
      {"h2 offered", Alpn::kH2AndHttp11, "HTTP/2", CURL_HTTP_VERSION_2_0},
      {"http/1.1 only", Alpn::kHttp11Only, "HTTP/1.1", CURL_HTTP_VERSION_1_1},
      {"no ALPN", Alpn::kNone, "HTTP/1.1", CURL_HTTP_VERSION_1_1},
  };
  const TestCertificateAuthority ca;
  // Exceeds HTTP/2's default window of 65,535 bytes, so the h2 upload finishes only if the server
  // enlarges or refills the window.
  const std::string body(200000, 'p');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServer server(
        ca,
        [](const RecordedRequest&) {
          return textReply(201, "made", {{"X-Reply", "yes"}});
        },
        row.alpn);
    // Needs a host name and not an IP address: TLS sends SNI for names only, and serverName is
    // checked below.
    Fetch request = post(server.hostUrl("localhost", "/v1/x"), body);
    request.caFile = ca.caFile();
    const Fetched fetched = fetch(request);
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 201);
    EXPECT_EQ(fetched.body, "made");
    EXPECT_EQ(fetched.httpVersion, row.curlVersion);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, row.protocol);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/x");
    EXPECT_EQ(requests[0].host(), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].serverName, "localhost");
    EXPECT_EQ(requests[0].header("x-test"), "one two");
    EXPECT_EQ(requests[0].body, body);
  }
}

TEST(TlsServerTest, Http2FailuresEndTheExchange) {
  const struct {
    const char* name;
    Reply reply;
  } rows[] = {{"closed without a reply", closeReply()},
              {"raw bytes reset the stream", rawReply("x")},
              {"a reset in place of a reply", resetReply(NGHTTP2_CANCEL)}};
  const TestCertificateAuthority ca;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServer server(ca, [&](const RecordedRequest&) { return row.reply; });
    Fetch request = post(server.url(), "x");
    request.caFile = ca.caFile();
    const Fetched fetched = fetch(request);
    // Checks for failure without naming a code, as a closed connection and a reset stream may
    // surface differently in curl.
    EXPECT_NE(fetched.code, CURLE_OK);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, "HTTP/2");
  }
}

TEST(TlsServerTest, CertificateIsTrustedOnlyThroughTheTestCa) {
  const TestCertificateAuthority ca;
  // Has the same subject name as `ca` but another key, so a match by name alone would not be
  // enough.
  const TestCertificateAuthority otherCa;
  TlsServer server(
      ca, [](const RecordedRequest&) { return textReply(200, "secret"); });

  Fetch trusted = get(server.url());
  trusted.caDir = ca.caDir();
  const Fetched viaDir = fetch(trusted);
  EXPECT_EQ(viaDir.code, CURLE_OK) << curl_easy_strerror(viaDir.code);
  EXPECT_EQ(viaDir.body, "secret");

  Fetch distrusted = get(server.url());
  distrusted.caFile = otherCa.caFile();
  const Fetched untrusted = fetch(distrusted);
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
  server.stop();
  // The rejected handshake counts as a connection but never gets as far as a request, hence 1
  // request on 2 connections.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST(ProxyServerTest, RecordsAbsoluteFormAndTunnelsConnect) {
  CertificateNames names;
  // The certificate is valid for this name alone, so the tunnelled request passes verification
  // only under api.example.
  names.dns = {"api.example"};
  names.ip = {};
  const TestCertificateAuthority ca(names);
  TlsServer target(ca,
                   [](const RecordedRequest&) { return chatReply("through"); });
  ProxyServer proxy([](const RecordedRequest& request) {
    return request.method == "CONNECT" ? Reply() : textReply(200, "from proxy");
  });

  // curl leaves resolving the name to the proxy, which answers this request itself.
  const std::string plainUrl = "http://api.example:8080/v1/chat";
  Fetch plainRequest = post(plainUrl, "{}");
  plainRequest.proxy = proxy.url();
  const Fetched plain = fetch(plainRequest);
  ASSERT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
  EXPECT_EQ(plain.body, "from proxy");

  Fetch tunnelRequest = post(target.hostUrl("api.example", "/v1/chat"), "{}");
  tunnelRequest.caFile = ca.caFile();
  tunnelRequest.proxy = proxy.url();
  const Fetched tunnelled = fetch(tunnelRequest);
  ASSERT_EQ(tunnelled.code, CURLE_OK) << curl_easy_strerror(tunnelled.code);
  // HTTP/2 was negotiated inside the tunnel, so the TLS session ran between curl and the target.
  EXPECT_EQ(tunnelled.httpVersion, CURL_HTTP_VERSION_2_0);

  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // A plain request through a proxy carries the whole URL as its target, while CONNECT below
  // carries just host and port.
  EXPECT_EQ(seen[0].target, plainUrl);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, "api.example:" + std::to_string(target.port()));
  const auto arrived = target.requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].protocol, "HTTP/2");
  EXPECT_EQ(arrived[0].serverName, "api.example");
  EXPECT_EQ(arrived[0].body, "{}");
}

TEST(LoopbackServerTest, StopReleasesHangingClients) {
  const TestCertificateAuthority ca;
  const Handler hang = [](const RecordedRequest&) { return hangReply(); };
  HttpServer http(hang);
  TlsServer tls(ca, hang);
  // The casts give the braced list a single element type, which it needs to be deduced.
  for (LoopbackServer* server : {static_cast<LoopbackServer*>(&http),
                                 static_cast<LoopbackServer*>(&tls)}) {
    SCOPED_TRACE(server->url());
    Fetched fetched;
    std::thread client([&] {
      Fetch request = post(server->hostUrl("localhost"), "x");
      request.caFile = ca.caFile();
      fetched = fetch(request);
    });
    // Makes sure stop() meets a client that is waiting for its reply. This must stay an EXPECT: an
    // ASSERT would return with the thread still joinable, and that terminates the process.
    EXPECT_TRUE(server->waitForRequests(1));
    server->stop();
    // The thread writes `fetched`, so it may be read only after the join.
    client.join();
    EXPECT_NE(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, 0);
  }
}

TEST(LoopbackServerTest, StopCountsEveryConnectionMade) {
  HttpServer server;
  EXPECT_EQ(server.connectionCount(), 0);
  for (int i = 0; i < 3; ++i) {
    // Connect and leave at once, accepted by the server or not yet.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address),
                      sizeof address),
              0);
    close(fd);
  }
  // Has to come before the count, since some connections may not have been accepted yet when the
  // loop ends.
  server.stop();
  EXPECT_EQ(server.connectionCount(), 3);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pictitle::testing
