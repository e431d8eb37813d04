// Local test servers on 127.0.0.1: a scripted HTTP/1.1 server and a TLS
// server that speaks HTTP/2, with a certificate authority made at test time,
// and an HTTP forward proxy.
//
// Every server listens on an ephemeral loopback port from its constructor on,
// serves each connection on its own thread, records every request it read
// whole and answers it with the test's handler. The destructor (or stop())
// wakes every connection, including hanging ones, closes them and joins all
// threads; it never waits for a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pictitle::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  std::string method;    // "POST", "GET", "CONNECT", ...
  std::string target;    // as sent: "/v1/x", "http://h/x" or "host:443"
  std::string protocol;  // "HTTP/1.1" (as in the request line) or "HTTP/2"
  // HTTP/2 only: the :authority and :scheme pseudo-headers (empty over
  // HTTP/1.1, where the Host header carries the authority).
  std::string authority;
  std::string scheme;
  // Regular headers in arrival order, names as received (HTTP/2 sends them
  // in lower case); pseudo-headers are not in this list.
  HeaderList headers;
  std::string body;  // de-chunked when the request was sent chunked
  // HTTP/1.1 only: the exact bytes of the request line and header lines, up
  // to and including the empty line that ends them.
  std::string rawHead;
  std::string serverName;  // TLS only: the SNI name the client sent, if any
  int connection = 0;      // 1 for the server's first connection, 2, ...

  // The value of the first header called `name`, compared without regard
  // to case; nullopt when there is none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many headers are called `name` (without regard to case).
  [[nodiscard]] std::size_t headerCount(std::string_view name) const;
  // The :authority over HTTP/2, else the Host header, else "".
  [[nodiscard]] std::string host() const;
};

// The server's answer to one request.
struct Reply {
  int status = 200;
  // Sent in this order. Content-Length is added unless present (or
  // Transfer-Encoding is, over HTTP/1.1) or the status is 1xx, 204 or 304.
  // Over HTTP/2 the names are sent in lower case.
  HeaderList headers;
  std::string body;
  // HTTP/1.1 only: these bytes are written verbatim in place of the reply
  // (1xx interim replies, cut-off bodies, broken heads), after which the
  // server ends the connection (include "Connection: close" where a client
  // must not even try to reuse it). Over HTTP/2 the stream is reset instead.
  std::optional<std::string> raw;
  // With `raw`: its bytes from `dripFrom` on are written one at a time,
  // this long apart, after the earlier ones were written at once.
  std::chrono::milliseconds dripInterval{0};
  std::size_t dripFrom = 0;
  // The request is recorded but never answered; the connection stays open
  // until the client closes it or the server stops.
  bool hang = false;
  // The request is recorded, then the connection is closed without a reply.
  bool closeWithoutReply = false;
  // HTTP/2 only: the stream is reset with this error code (an NGHTTP2_*
  // value) in place of a reply, as NGHTTP2_REFUSED_STREAM says that the
  // request was not processed.
  std::optional<std::uint32_t> resetInstead;
  // HTTP/2 only: the stream is reset with this error code right after the
  // reply's last frame went out, as a server does (with NGHTTP2_NO_ERROR)
  // that answered before reading the whole request body.
  std::optional<std::uint32_t> resetAfterReply;
  // HTTP/2 only: the reply's head goes out, then the stream is reset with
  // this error code before any of its body, as a client sees an answer
  // whose body was lost with the stream's end.
  std::optional<std::uint32_t> resetAfterHead;
  // HTTP/2 only: in place of a reply, a GOAWAY with this error code whose
  // last stream is 0, saying that no request on the connection was
  // processed; the connection ends once it went out.
  std::optional<std::uint32_t> goAwayInstead;
};

// Called on a server thread for each request read whole, after it was
// recorded. Different connections call it concurrently, so it must be
// thread-safe; it must not throw. An empty Handler answers 200 with no body.
using Handler = std::function<Reply(const RecordedRequest&)>;

// Shorthands for the common replies, so that tests need no designated
// initialisers (which GCC 12 flags under -Wextra).
[[nodiscard]] Reply textReply(int status, std::string body = {},
                              HeaderList headers = {});
[[nodiscard]] Reply rawReply(std::string bytes);  // Reply::raw
// `atOnce` written at once, then `dripped` one byte every `interval`.
[[nodiscard]] Reply dripReply(std::string atOnce, std::string dripped,
                              std::chrono::milliseconds interval);
[[nodiscard]] Reply hangReply();                     // Reply::hang
[[nodiscard]] Reply closeReply();                    // Reply::closeWithoutReply
[[nodiscard]] Reply resetReply(std::uint32_t code);  // Reply::resetInstead
// A reply with "Content-Type: application/json" and `body`.
[[nodiscard]] Reply jsonReply(std::string body, int status = 200);
// A chat-completions reply whose first choice's message content is
// `content` (JSON-escaped here): {"choices":[{"message":{"content":"..."}}]}.
[[nodiscard]] Reply chatReply(std::string_view content);
// `data` compressed in the gzip format, for "Content-Encoding: gzip" replies.
[[nodiscard]] std::string gzipCompress(std::string_view data);

// What every server offers. Not copyable or movable.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  virtual ~LoopbackServer();

  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT" + path, or https for a TlsServer.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // The same with another host name, such as "localhost" or a name that only
  // a proxy resolves: "https://localhost:PORT" + path.
  [[nodiscard]] std::string hostUrl(std::string_view host,
                                    std::string_view path = "/") const;

  // A copy of every request recorded so far, in the order they were read.
  // A request is recorded before its reply is written, so once a client has
  // its reply the request is here. Thread-safe.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded, or `limit` passed;
  // returns whether they were. For tests whose client is still waiting (a
  // hanging reply) and so cannot tell when the request arrived.
  [[nodiscard]] bool waitForRequests(
      std::size_t count,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Connections accepted so far (TCP, before any TLS handshake). After
  // stop() it also counts connections the kernel had queued but the server
  // had not yet accepted, so "no connection was ever made" can be asserted.
  [[nodiscard]] int connectionCount() const;

  // Stops accepting, closes every connection and joins every thread. The
  // recorded requests stay readable. Idempotent; the destructor calls it.
  void stop();

  struct Impl;  // the servers' shared machinery, not for tests

 protected:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// When a server answers an HTTP/1.1 request.
enum class Http1Answer {
  // Once the whole request arrived; "Expect: 100-continue" is answered
  // with an interim 100 reply first.
  kAfterBody,
  // A request that asks to continue is handled at its head, with an empty
  // body, and the reply sent in place of the 100; its body is never read,
  // and the connection ends after the reply.
  kInPlaceOfContinue,
  // Every request is handled at its head, with an empty body; the body is
  // never read, so a large one cannot be sent whole. The connection stays
  // open until the server stops.
  kOnHeadUnread,
  // Every request is handled at its head, with an empty body; the reply
  // (its raw bytes where given, no 100 first) goes out and the connection
  // is closed with the body unread, which the client sees as a reset, as
  // haproxy and tinyproxy close after refusing a request. A body that the
  // request does not ask to continue is first let arrive (plain http, up to
  // 5 seconds), so that the reset meets the client reading the reply.
  kOnHeadThenClose,
};

// Plain HTTP/1.1 with keep-alive; request bodies framed by Content-Length or
// chunked. Answers as `answer` says.
class HttpServer final : public LoopbackServer {
 public:
  explicit HttpServer(Handler handler = {},
                      Http1Answer answer = Http1Answer::kAfterBody);
};

// Names the certificate's subject alternative names.
struct CertificateNames {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ip = {"127.0.0.1"};
};

// Whether the server certificate is current or ended a day ago.
enum class Validity { kCurrent, kExpired };

// A certificate authority and one server certificate it signed (EC P-256,
// valid from an hour ago for 30 days, or for kExpired from 30 days ago to a
// day ago), made in a temporary directory that lives as long as this object.
class TestCertificateAuthority {
 public:
  // `caName`: the CA's common name (authorities of one name are told apart
  // only by their keys).
  explicit TestCertificateAuthority(
      CertificateNames names = {},
      const std::string& caName = "pictitle test CA",
      Validity validity = Validity::kCurrent);
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;
  ~TestCertificateAuthority();

  // The CA certificate as a PEM file, e.g. for SSL_CERT_FILE or CURLOPT_CAINFO.
  [[nodiscard]] std::filesystem::path caFile() const;
  // A directory holding the CA certificate under its subject-hash name
  // (HASH.0), e.g. for SSL_CERT_DIR or CURLOPT_CAPATH.
  [[nodiscard]] std::filesystem::path caDir() const;
  [[nodiscard]] std::filesystem::path serverCertFile() const;  // PEM
  [[nodiscard]] std::filesystem::path serverKeyFile() const;   // PEM
  [[nodiscard]] const std::string& serverCertPem() const;
  [[nodiscard]] const std::string& serverKeyPem() const;

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

// What a TlsServer offers by ALPN.
enum class Alpn {
  kH2AndHttp11,  // h2 when the client offers it, else http/1.1
  kHttp11Only,   // http/1.1 only
  kNone,         // no ALPN answer: the client falls back to HTTP/1.1
};

// When a TlsServer answers an HTTP/2 request.
enum class Http2Answer {
  kAfterBody,  // once the whole request arrived
  // Once the first 256 KiB of the body arrived: the request is recorded
  // and handled with that much of its body. The stream's window is not
  // opened after that, so the client can send at most 64 KiB more; what
  // arrives is read and dropped.
  kMidBody,
  // As soon as the request's head arrived, with an empty body; the server
  // never reads the body, so its flow-control
  // windows stay at the protocol's initial 65,535 bytes and a larger body
  // cannot be sent whole.
  kOnHeadUnread,
};

// TLS 1.2 and 1.3 with the CA's server certificate. Speaks HTTP/2
// (libnghttp2) when h2 was negotiated, else HTTP/1.1 as HttpServer does,
// answering as `http1Answer` says.
// A client that rejects the certificate leaves only a connection count.
class TlsServer final : public LoopbackServer {
 public:
  // Copies the certificate and key; `ca` need not outlive the server.
  TlsServer(const TestCertificateAuthority& ca, Handler handler = {},
            Alpn alpn = Alpn::kH2AndHttp11,
            Http2Answer answer = Http2Answer::kAfterBody,
            Http1Answer http1Answer = Http1Answer::kAfterBody);
};

// An HTTP/1.1 forward proxy. Every request is recorded and given to the
// handler, CONNECT included. Requests in absolute form ("GET http://h/x")
// are answered with the handler's reply. For "CONNECT HOST:PORT" a 2xx
// reply (an empty Handler gives 200) is sent as the status line and its
// headers only, and then bytes are tunnelled to 127.0.0.1:PORT whatever
// HOST is, so a test can name a host that does not resolve; any other reply
// is sent as usual and the connection closed.
// With `ca`, an https proxy: the client speaks TLS to the proxy itself (the
// CA's server certificate, HTTP/1.1 only), and url() begins "https://".
class ProxyServer final : public LoopbackServer {
 public:
  explicit ProxyServer(Handler handler = {});
  explicit ProxyServer(const TestCertificateAuthority& ca,
                       Handler handler = {});
};

}  // namespace pictitle::testing
