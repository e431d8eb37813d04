#include "http/http.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/deadline.hpp"
#include "http/failure.hpp"
#include "http/gzip.hpp"
#include "http/proxy.hpp"
#include "http/redirect.hpp"
#include "http/reply_limit.hpp"
#include "http/trust.hpp"
#include "http/url.hpp"

namespace pictitle::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl's upload buffer: the body is read in pieces of this size, so a
// body of tens of MiB goes out in tens of sends. Half of libcurl's largest
// (2 MiB), which is no faster here and costs the memory.
constexpr long kUploadBufferSize = 1L * 1024 * 1024;

// ---------------------------------------------------------------------------
// libcurl handles

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class HeaderList {
 public:
  [[nodiscard]] bool append(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list_) list_.reset(head);  // later appends keep the same head
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// ---------------------------------------------------------------------------
// One request of the exchange: what the callbacks see and record.

// What follows a request once its final head arrived: that reply (the
// default), the redirect's next request, or a redirect that cannot be
// followed, which ends the exchange.
struct KeepReply {};
using NextStep = std::variant<KeepReply, Request, RedirectFailure>;

struct Transfer {
  Transfer(const Request& request, const Body& body, const Settings& settings,
           std::string_view endpointHost, bool handshakeVisible,
           int& resendsLeft)
      : request(request),
        body(body),
        settings(settings),
        endpointHost(endpointHost),
        resendsLeft(resendsLeft),
        deadlines(settings, request.target.scheme == "https", handshakeVisible,
                  Clock::now()),
        cap(settings.maxReplyBytes),
        decoder(settings.maxReplyBytes) {}

  const Request& request;
  const Body& body;
  const Settings& settings;
  std::string_view endpointHost;
  int& resendsLeft;  // the exchange's, shared by its requests
  CURL* curl = nullptr;
  bool decodeGzip = false;  // Accept-Encoding: gzip was sent
  std::uint64_t offset = 0;
  RequestDeadlines deadlines;

  bool resend = false;  // the resend over HTTP/1.1, asking to continue
  int sends = 0;        // times libcurl was about to send the request
  bool http2 = false;   // the request head went out as HTTP/2
  int socketErrno = 0;  // a failed socket()'s errno
  bool headStarted = false;
  int interimReplies = 0;
  bool headComplete = false;
  long status = 0;
  bool gzip = false;
  NextStep next;  // decided by the final head

  ReplyCap cap;
  GzipDecoder decoder;
  std::string received;
  // The transfer was stopped with the final reply as it stands: it arrived
  // whole while the body was still being sent, or it refused the resend's
  // expectation.
  bool replyTaken = false;

  std::optional<std::string> stopped;  // why a callback stopped the transfer
  std::optional<Timeout> timeout;      // the limit that stopped it
  std::optional<Error> bodyFailure;    // the body's own error, returned as is
};

// Runs a callback's work and keeps every exception from crossing into C:
// an exception stops the transfer with `cause`.
template <typename Result, typename Work>
Result guarded(Transfer& t, Result stop, const char* cause, Work&& work) {
  try {
    return work();
  } catch (...) {
    t.stopped = cause;
    return stop;
  }
}

// The value of the final head's header `name`, if it has one.
std::optional<std::string> finalHeader(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr) {
    return std::nullopt;
  }
  // libcurl 7.88 leaves the line's CR in an empty value.
  return std::string(trim(header->value, " \t\r\n"));
}

// Whether the request's body has been sent whole.
bool uploadDone(const Transfer& t) {
  if (t.request.verb == Method::kGet) return true;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return static_cast<std::uint64_t>(uploaded) >= t.body.size();
}

// Whether the final reply has arrived whole while the body is still being
// sent. A server may answer early and then stop reading the body, or reset
// the stream (HTTP/2's NO_ERROR); its answer is the reply, so sending stops.
bool answeredEarly(const Transfer& t) {
  curl_off_t announced = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const bool bodiless = t.status == 204 || t.status == 304;
  if (!bodiless && (announced < 0 ||
                    t.cap.received() < static_cast<std::uint64_t>(announced))) {
    return false;
  }
  return !uploadDone(t);
}

// A head is complete; libcurl has framed it and read its status.
size_t onHeadEnd(Transfer& t, size_t length) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 101) {
    t.stopped = "unexpected 101 Switching Protocols reply";
    return 0;
  }
  if (status >= 100 && status < 200) {
    if (++t.interimReplies > t.settings.maxInterimReplies) {
      t.stopped = "too many 1xx informational responses";
      return 0;
    }
    return length;
  }
  t.headComplete = true;
  t.status = status;
  // A refusal of the expectation is the server's answer; libcurl would
  // send the request a third time without it.
  if (status == 417 && t.resend) {
    t.replyTaken = true;
    return 0;
  }
  auto next = followRedirect(t.request, status, finalHeader(t.curl, "Location"),
                             t.endpointHost, t.settings.maxRequests);
  if (!next) {
    t.next = std::move(next.error());
    return 0;
  }
  if (*next) {
    t.next = std::move(**next);
    return 0;  // the body of a redirect that is followed is of no use
  }
  const auto encoding = finalHeader(t.curl, "Content-Encoding");
  t.gzip = t.decodeGzip && encoding && equalFold(*encoding, "gzip");
  if (answeredEarly(t)) {
    t.replyTaken = true;
    return 0;
  }
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.headComplete) return length;  // trailers
  t.headStarted = true;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  return guarded(t, size_t{0}, "out of memory",
                 [&] { return onHeadEnd(t, length); });
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  return guarded(t, size_t{0}, "out of memory", [&]() -> size_t {
    if (!t.cap.take(length)) {
      t.stopped = tooLargeCause(t.cap.limit());
      return 0;
    }
    if (!t.gzip) {
      t.received.append(data, length);
    } else if (auto fed = t.decoder.feed({data, length}, t.received); !fed) {
      t.stopped = fed.error();
      return 0;
    }
    if (answeredEarly(t)) {
      t.replyTaken = true;
      return 0;
    }
    return length;
  });
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, size_t{CURL_READFUNC_ABORT},
                 "cannot produce the request body", [&]() -> size_t {
                   auto copied = t.body.readAt(
                       t.offset, std::span<char>(buffer, size * count));
                   if (!copied) {
                     t.bodyFailure = std::move(copied.error());
                     return CURL_READFUNC_ABORT;
                   }
                   t.offset += *copied;
                   return *copied;
                 });
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t.body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

CURLcode onTlsStart(CURL* /*curl*/, void* /*context*/, void* user) {
  static_cast<Transfer*>(user)->deadlines.tlsStarted(Clock::now());
  return CURLE_OK;
}

// The connection stands and libcurl is about to send the request. With a
// fresh connection for every request, libcurl sends one again only when an
// HTTP/2 server refused its stream unprocessed; that counts against the
// exchange's resends.
int onRequestReady(void* user, char* /*remoteIp*/, char* /*localIp*/,
                   int /*remotePort*/, int /*localPort*/) {
  auto& t = *static_cast<Transfer*>(user);
  if (++t.sends == 1) return CURL_PREREQFUNC_OK;
  if (t.resendsLeft > 0) {
    --t.resendsLeft;
    return CURL_PREREQFUNC_OK;
  }
  t.stopped = "server refused the request stream (REFUSED_STREAM)";
  return CURL_PREREQFUNC_ABORT;
}

// Opens the socket as libcurl would, to keep the reason when that fails.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/,
                           curl_sockaddr* address) {
  const curl_socket_t fd =
      socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) static_cast<Transfer*>(user)->socketErrno = errno;
  return fd;
}

// Only the heads that go out are of interest: when, and in which protocol
// (libcurl writes an HTTP/2 request's head as "METHOD PATH HTTP/2").
// Nothing is logged.
int onDebug(CURL* /*curl*/, curl_infotype type, char* data, size_t size,
            void* user) {
  if (type == CURLINFO_HEADER_OUT) {
    auto& t = *static_cast<Transfer*>(user);
    t.deadlines.headSent(Clock::now());
    const std::string_view head(data, size);
    const std::string_view line = head.substr(0, head.find('\r'));
    if (!line.starts_with("CONNECT ")) t.http2 = line.ends_with(" HTTP/2");
  }
  return 0;
}

int onProgress(void* user, curl_off_t /*downloadTotal*/,
               curl_off_t /*downloaded*/, curl_off_t /*uploadTotal*/,
               curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.settings.uploadProgress && t.request.verb == Method::kPost) {
    t.settings.uploadProgress(static_cast<std::uint64_t>(uploaded),
                              t.body.size());
  }
  curl_off_t appConnect = 0;
  curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  RequestProgress progress;
  progress.handshakeDone = appConnect > 0;
  progress.uploaded = static_cast<std::uint64_t>(uploaded);
  progress.uploadDone =
      t.request.verb == Method::kGet || progress.uploaded >= t.body.size();
  progress.headComplete = t.headComplete;
  t.timeout = t.deadlines.check(progress, Clock::now());
  return t.timeout ? 1 : 0;
}

const std::string& userAgent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

// ---------------------------------------------------------------------------
// Trust store

// The trust store (trust.hpp) from the variables' values and libcurl's
// built-in CA bundle and directory, as `curl` (fresh or reset) reports them.
TrustStore chooseTrust(CURL* curl, const std::string& caFile,
                       const std::string& caDir) {
  TrustFacts facts;
  if (!caFile.empty()) facts.certFile = caFile;
  if (!caDir.empty()) facts.certDir = caDir;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version->ssl_version != nullptr) facts.tlsBackends = version->ssl_version;
  char* path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    facts.defaultBundle = path;
  }
  path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) == CURLE_OK &&
      path != nullptr) {
    facts.defaultDirectory = path;
  }
  if (facts.defaultDirectory && !facts.certFile && !facts.certDir) {
    facts.directoryHashed =
        isHashedCertificateDirectory(*facts.defaultDirectory);
  }
  return chooseTrustStore(facts);
}

// Hands `trust` to libcurl, for the endpoint and for an https proxy.
void applyTrust(CURL* curl, const TrustStore& trust) {
  // An empty text turns the setting off, which libcurl takes as NULL.
  auto path = [](const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
  };
  if (trust.caInfo) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, path(*trust.caInfo));
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, path(*trust.caInfo));
  }
  if (trust.caPath) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, path(*trust.caPath));
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, path(*trust.caPath));
  }
}

// ---------------------------------------------------------------------------
// The exchange

Error sendError(std::string_view url, std::string cause) {
  return wrap("error sending HTTP request",
              wrap("Post " + quote(redact(url)), Error(std::move(cause))));
}

Error readError(std::string cause) {
  return wrap("error reading response body", Error(std::move(cause)));
}

// A request that ended without a whole reply.
struct Failed {
  Error error;
  bool resendOverHttp11 = false;  // warrantsHttp11Resend
};

class Exchange {
 public:
  Exchange(const std::vector<Header>& headers, const Body& body,
           const Settings& settings)
      : headers_(headers),
        body_(body),
        settings_(settings),
        proxies_(settings),
        resendsLeft_(settings.maxResends) {}

  [[nodiscard]] std::expected<Response, Error> run(Request request);

 private:
  // Performs one request; on success `transfer` holds its outcome.
  [[nodiscard]] std::expected<void, Failed> perform(Transfer& transfer);
  void setTransport(const std::optional<Proxy>& proxy, curl_slist* resolve,
                    const TrustStore* trust) const;
  void setCallbacks(Transfer& transfer) const;
  [[nodiscard]] FailureFacts factsOf(const Transfer& transfer,
                                     const std::optional<Proxy>& proxy,
                                     CURLcode rc) const;

  const std::vector<Header>& headers_;
  const Body& body_;
  const Settings& settings_;
  ProxyChoice proxies_;
  int resendsLeft_;
  bool http11Only_ = false;  // after the resend over HTTP/1.1
  bool handshakeVisible_ = false;
  std::string endpointHost_;
  std::optional<TrustStore> trust_;  // chosen once, where TLS is first spoken
  CurlHandle curl_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

FailureFacts Exchange::factsOf(const Transfer& transfer,
                               const std::optional<Proxy>& proxy,
                               CURLcode rc) const {
  const Url& target = transfer.request.target;
  FailureFacts facts;
  facts.code = rc;
  facts.detail = errorBuffer_.data();
  curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &facts.connectErrno);
  facts.socketErrno = transfer.socketErrno;
  facts.stopped = transfer.stopped;
  facts.timeout = transfer.timeout;
  facts.viaProxy = proxy.has_value();
  facts.dialHost = proxy ? proxy->host : target.host;
  facts.dialAddress = proxy ? hostPort(proxy->host, proxy->port)
                            : hostPort(target.host, target.port);
  facts.http2 = transfer.http2;
  facts.connected = transfer.sends > 0;
  facts.headStarted = transfer.headStarted;
  facts.uploadDone = uploadDone(transfer);
  facts.headComplete = transfer.headComplete;
  return facts;
}

void Exchange::setTransport(const std::optional<Proxy>& proxy,
                            curl_slist* resolve,
                            const TrustStore* trust) const {
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A fresh connection per request, so that libcurl never resends a request
  // on a reused connection that the server had closed.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(
      curl, CURLOPT_HTTP_VERSION,
      http11Only_ ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  constexpr long kTlsVersions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, kTlsVersions);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (trust != nullptr) applyTrust(curl, *trust);
#if defined(__APPLE__) && defined(CURLSSLOPT_NATIVE_CA)
  if (settings_.caFile.empty() && settings_.caDir.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
  }
#endif
  // The proxy is always set, empty for none, so that libcurl never falls
  // back on its own reading of the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  // The limits are kept from the progress callback; libcurl's own connect
  // timeout (which would also cover a proxy's CONNECT answer and the
  // handshake) is only a backstop behind them.
  const milliseconds backstop = settings_.connectLimit +
                                settings_.handshakeLimit +
                                settings_.replyLimit + std::chrono::seconds(5);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(backstop.count()));
}

void Exchange::setCallbacks(Transfer& transfer) const {
  CURL* curl = curl_.get();
  if (transfer.request.verb == Method::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  // The debug callback only marks the heads that go out; it prints nothing.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
}

std::expected<void, Failed> Exchange::perform(Transfer& transfer) {
  const Request& request = transfer.request;
  auto proxy = proxies_.forUrl(request.target);
  if (!proxy) {
    return std::unexpected(Failed{sendError(request.shown, proxy.error())});
  }

  CURL* curl = curl_.get();
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';
  HeaderList headers;
  HeaderList proxyHeaders;
  HeaderList resolve;
  const HeaderLines lines = requestHeaderLines(
      headers_, request,
      transfer.resend ? Expect::kContinue : Expect::kNothing);
  transfer.decodeGzip = lines.decodeGzip;
  bool ok = proxyHeaders.append("Proxy-Connection:");
  for (const std::string& line : lines.lines) ok = ok && headers.append(line);
  for (const std::string& entry : settings_.resolve) {
    ok = ok && resolve.append(entry);
  }
  if (!ok) {
    return std::unexpected(Failed{sendError(request.shown, "out of memory")});
  }

  transfer.curl = curl;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.target.requestUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyHeaders.get());
  // Decoded here, gzip only: libcurl would also undo deflate, br and zstd.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The trust store matters only where TLS is spoken; it is chosen once.
  const bool tls = request.target.scheme == "https" ||
                   (*proxy && (*proxy)->url.starts_with("https://"));
  if (tls && !trust_) {
    trust_ = chooseTrust(curl, settings_.caFile, settings_.caDir);
  }
  setTransport(*proxy, resolve.get(), tls ? &*trust_ : nullptr);
  setCallbacks(transfer);

  const CURLcode rc = curl_easy_perform(curl);
  if (transfer.bodyFailure) {
    return std::unexpected(Failed{*transfer.bodyFailure});
  }
  if (!std::holds_alternative<KeepReply>(transfer.next) ||
      transfer.replyTaken || (rc == CURLE_OK && transfer.headComplete)) {
    return {};
  }
  const FailureFacts facts = factsOf(transfer, *proxy, rc);
  TransportFailure failure = describeFailure(facts, settings_);
  return std::unexpected(
      Failed{failure.stage == FailureStage::kSending
                 ? sendError(request.shown, std::move(failure.cause))
                 : readError(std::move(failure.cause)),
             warrantsHttp11Resend(facts)});
}

std::expected<Response, Error> Exchange::run(Request request) {
  curl_.reset(curl_easy_init());
  if (!curl_) {
    return std::unexpected(
        sendError(request.shown, "cannot create an HTTP client handle"));
  }
  endpointHost_ = request.target.host;
  // Whether the TLS library lets the handshake's start be seen.
  handshakeVisible_ = curl_easy_setopt(curl_.get(), CURLOPT_SSL_CTX_FUNCTION,
                                       onTlsStart) == CURLE_OK;
  std::optional<Transfer> transfer;
  for (;;) {
    transfer.emplace(request, body_, settings_, endpointHost_,
                     handshakeVisible_, resendsLeft_);
    auto done = perform(*transfer);
    if (!done && done.error().resendOverHttp11 && resendsLeft_ > 0) {
      --resendsLeft_;
      http11Only_ = true;
      transfer.emplace(request, body_, settings_, endpointHost_,
                       handshakeVisible_, resendsLeft_);
      transfer->resend = true;
      auto again = perform(*transfer);
      // Where the resend never reached the server, the first failure is
      // the one that tells what happened.
      if (!again && transfer->sends == 0) {
        return std::unexpected(std::move(done.error().error));
      }
      done = std::move(again);
    }
    if (!done) return std::unexpected(std::move(done.error().error));
    if (auto* following = std::get_if<Request>(&transfer->next)) {
      Request next = std::move(*following);
      request = std::move(next);
      continue;
    }
    if (auto* failure = std::get_if<RedirectFailure>(&transfer->next)) {
      return std::unexpected(sendError(failure->shown, failure->cause));
    }
    if (transfer->gzip) {
      if (auto finished = transfer->decoder.finish(); !finished) {
        return std::unexpected(readError(finished.error()));
      }
    }
    return Response{transfer->status, std::move(transfer->received)};
  }
}

}  // namespace

std::expected<Response, Error> post(std::string_view url,
                                    const std::vector<Header>& headers,
                                    const Body& body,
                                    const Settings& settings) {
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  auto parsed = parseUrl(url);
  if (!parsed) {
    return std::unexpected(
        wrap("error creating HTTP request",
             wrap("parse " + quote(redact(url)), Error(parsed.error()))));
  }
  // The headers are checked for any http or https URL, ahead of its host.
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    if (auto problem = invalidHeader(headers)) {
      return std::unexpected(sendError(url, *problem));
    }
  }
  if (auto problem = unusableTarget(*parsed)) {
    return std::unexpected(sendError(url, *problem));
  }
  if (initialized != CURLE_OK) {
    return std::unexpected(sendError(url, curl_easy_strerror(initialized)));
  }
  Exchange exchange(headers, body, settings);
  return exchange.run(firstRequest(std::string(url), std::move(*parsed)));
}

}  // namespace pictitle::http
