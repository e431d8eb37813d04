#include "http/http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/gzip.hpp"
#include "http/proxy.hpp"
#include "http/redirect.hpp"
#include "http/trust.hpp"
#include "http/url.hpp"

namespace pictitle::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Informational 1xx replies skipped before the final one.
constexpr int kMaxInterimReplies = 5;

// libcurl's upload buffer: the body is read in pieces of this size, so a
// body of tens of MiB goes out in tens of sends. Half of libcurl's largest
// (2 MiB), which is no faster here and costs the memory.
constexpr long kUploadBufferSize = 1L * 1024 * 1024;

// "N seconds" for whole seconds, else "N ms": limits as causes name them.
std::string describe(milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + " seconds";
  }
  return std::to_string(limit.count()) + " ms";
}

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
// The clock of one request: which step it is in and whether that step has
// run out of time.

class Phases {
 public:
  Phases(const Settings& settings, bool secure, bool handshakeVisible)
      : settings_(settings),
        secure_(secure),
        handshakeVisible_(handshakeVisible),
        start_(Clock::now()) {}

  // The TLS library was handed the connection: the first hop stands.
  void tlsStarted() {
    if (!tlsStart_) tlsStart_ = Clock::now();
  }
  // A request head (the endpoint's, or a proxy's CONNECT) went out: the
  // first hop stands.
  void headSent() {
    if (!headSent_) headSent_ = Clock::now();
  }

  // Checks the limits at `now`; returns the cause of the first one passed.
  // `handshakeDone`: libcurl reports the TLS connection standing.
  [[nodiscard]] std::optional<std::string> check(bool handshakeDone,
                                                 curl_off_t uploaded,
                                                 bool uploadDone,
                                                 bool headComplete);

  [[nodiscard]] bool connectTimedOut() const { return connectTimedOut_; }

 private:
  [[nodiscard]] std::optional<std::string> checkUpload(Clock::time_point now,
                                                       curl_off_t uploaded);

  const Settings& settings_;
  bool secure_;
  bool handshakeVisible_;
  Clock::time_point start_;
  std::optional<Clock::time_point> tlsStart_;
  std::optional<Clock::time_point> headSent_;
  std::optional<Clock::time_point> requestStart_;
  std::optional<Clock::time_point> replyStart_;
  Clock::time_point windowStart_;
  curl_off_t windowBytes_ = 0;
  bool connectTimedOut_ = false;
};

std::optional<std::string> Phases::check(bool handshakeDone,
                                         curl_off_t uploaded, bool uploadDone,
                                         bool headComplete) {
  const auto now = Clock::now();
  if (!tlsStart_ && !headSent_ && !(secure_ && handshakeDone)) {
    // Without a view of the TLS start the handshake shares this budget.
    const auto limit = settings_.connectLimit + (secure_ && !handshakeVisible_
                                                     ? settings_.handshakeLimit
                                                     : milliseconds(0));
    if (now - start_ > limit) {
      connectTimedOut_ = true;
      return "";  // worded by the caller, which knows the address
    }
    return std::nullopt;
  }
  if (secure_ && !handshakeDone) {
    if (tlsStart_) {
      if (now - *tlsStart_ > settings_.handshakeLimit) {
        return "TLS handshake timeout";
      }
    } else if (now - *headSent_ > settings_.replyLimit) {
      return "proxy gave no answer to CONNECT within " +
             describe(settings_.replyLimit);
    }
    return std::nullopt;
  }
  if (!requestStart_) {
    requestStart_ = now;
    windowStart_ = now;
  }
  if (!uploadDone) return checkUpload(now, uploaded);
  if (!replyStart_) replyStart_ = now;
  if (now - *replyStart_ > settings_.replyLimit) {
    return (headComplete ? "reply body not complete within "
                         : "no reply within ") +
           describe(settings_.replyLimit) + " of sending the request";
  }
  return std::nullopt;
}

std::optional<std::string> Phases::checkUpload(Clock::time_point now,
                                               curl_off_t uploaded) {
  if (now - windowStart_ < settings_.uploadWindow) return std::nullopt;
  if (static_cast<std::uint64_t>(uploaded - windowBytes_) <
      settings_.uploadMinBytes) {
    return "upload stalled: fewer than " +
           std::to_string(settings_.uploadMinBytes) + " bytes sent in " +
           describe(settings_.uploadWindow);
  }
  windowStart_ = now;
  windowBytes_ = uploaded;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// One request of the exchange: what the callbacks see and record.

struct Transfer {
  Transfer(const Request& request, const Body& body, const Settings& settings,
           std::string_view endpointHost, bool handshakeVisible)
      : request(request),
        body(body),
        settings(settings),
        endpointHost(endpointHost),
        phases(settings, request.target.scheme == "https", handshakeVisible),
        decoder(settings.maxReplyBytes) {}

  const Request& request;
  const Body& body;
  const Settings& settings;
  std::string_view endpointHost;
  CURL* curl = nullptr;
  bool decodeGzip = false;  // Accept-Encoding: gzip was sent
  std::uint64_t offset = 0;
  Phases phases;

  int interimReplies = 0;
  bool headComplete = false;
  long status = 0;
  bool gzip = false;
  // Set when the final head asks for another request, or fails the
  // exchange; the transfer is then stopped.
  std::optional<std::expected<std::optional<Request>, RedirectFailure>> next;

  GzipDecoder decoder;
  std::uint64_t receivedBytes = 0;
  std::string received;

  std::optional<std::string> failure;  // why a callback stopped the transfer
  std::optional<Error> bodyFailure;    // the body's own error, returned as is
};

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

// A head is complete; libcurl has framed it and read its status.
size_t onHeadEnd(Transfer& t, size_t length) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 101) {
    t.failure = "unexpected 101 Switching Protocols reply";
    return 0;
  }
  if (status >= 100 && status < 200) {
    if (++t.interimReplies > kMaxInterimReplies) {
      t.failure = "too many 1xx informational responses";
      return 0;
    }
    return length;
  }
  t.headComplete = true;
  t.status = status;
  auto next = followRedirect(t.request, status, finalHeader(t.curl, "Location"),
                             t.endpointHost);
  if (!next || *next) {
    t.next = std::move(next);
    return 0;  // the body of a redirect that is followed is of no use
  }
  const auto encoding = finalHeader(t.curl, "Content-Encoding");
  t.gzip = t.decodeGzip && encoding && equalFold(*encoding, "gzip");
  // Room for the most the body may hold, reserved but untouched until
  // written, so that a long body is never copied while it grows.
  t.received.reserve(static_cast<std::size_t>(
      std::min(t.settings.maxReplyBytes, kMaxReplyBytes)));
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.headComplete) return length;  // trailers
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  try {
    return onHeadEnd(t, length);
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    t.receivedBytes += length;
    if (t.receivedBytes > t.settings.maxReplyBytes) {
      t.failure = tooLargeCause(t.settings.maxReplyBytes);
      return 0;
    }
    if (!t.gzip) {
      t.received.append(data, length);
      return length;
    }
    if (auto fed = t.decoder.feed({data, length}, t.received); !fed) {
      t.failure = fed.error();
      return 0;
    }
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
  return length;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    auto copied =
        t.body.readAt(t.offset, std::span<char>(buffer, size * count));
    if (!copied) {
      t.bodyFailure = std::move(copied.error());
      return CURL_READFUNC_ABORT;
    }
    t.offset += *copied;
    return *copied;
  } catch (...) {
    t.failure = "cannot produce the request body";
    return CURL_READFUNC_ABORT;
  }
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
  static_cast<Transfer*>(user)->phases.tlsStarted();
  return CURLE_OK;
}

// Only the moment a head goes out is of interest; nothing is logged.
int onDebug(CURL* /*curl*/, curl_infotype type, char* /*data*/, size_t /*size*/,
            void* user) {
  if (type == CURLINFO_HEADER_OUT) {
    static_cast<Transfer*>(user)->phases.headSent();
  }
  return 0;
}

int onProgress(void* user, curl_off_t /*downloadTotal*/,
               curl_off_t /*downloaded*/, curl_off_t /*uploadTotal*/,
               curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.settings.uploadProgress && t.request.verb == Method::Post) {
    t.settings.uploadProgress(static_cast<std::uint64_t>(uploaded),
                              t.body.size());
  }
  curl_off_t appConnect = 0;
  curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  const bool uploadDone = t.request.verb == Method::Get ||
                          static_cast<std::uint64_t>(uploaded) >= t.body.size();
  auto cause =
      t.phases.check(appConnect > 0, uploaded, uploadDone, t.headComplete);
  if (!cause) return 0;
  if (!cause->empty()) t.failure = std::move(*cause);
  return 1;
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

class Exchange {
 public:
  Exchange(const std::vector<Header>& headers, const Body& body,
           const Settings& settings)
      : headers_(headers),
        body_(body),
        settings_(settings),
        proxies_(settings) {}

  [[nodiscard]] std::expected<Response, Error> run(Request request);

 private:
  // Performs one request; on success `transfer` holds its outcome.
  [[nodiscard]] std::expected<void, Error> perform(Transfer& transfer);
  [[nodiscard]] bool setHeaders(const Request& request, HeaderList& headers,
                                HeaderList& proxyHeaders,
                                bool& decodeGzip) const;
  void setTransport(const std::optional<Proxy>& proxy, curl_slist* resolve,
                    const TrustStore* trust) const;
  void setCallbacks(Transfer& transfer) const;
  [[nodiscard]] std::string failureCause(const Transfer& transfer,
                                         const std::optional<Proxy>& proxy,
                                         CURLcode rc) const;

  const std::vector<Header>& headers_;
  const Body& body_;
  const Settings& settings_;
  ProxyChoice proxies_;
  std::string endpointHost_;
  std::optional<TrustStore> trust_;  // chosen once, where TLS is first spoken
  CurlHandle curl_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

std::string Exchange::failureCause(const Transfer& transfer,
                                   const std::optional<Proxy>& proxy,
                                   CURLcode rc) const {
  if (transfer.failure) return *transfer.failure;
  const Url& target = transfer.request.target;
  const std::string prefix = proxy ? "proxyconnect tcp: " : "";
  const std::string dialHost = proxy ? proxy->host : target.host;
  const std::string dialAddress = proxy ? hostPort(proxy->host, proxy->port)
                                        : hostPort(target.host, target.port);
  if (transfer.phases.connectTimedOut()) {
    return prefix + "dial tcp " + dialAddress + ": i/o timeout";
  }
  const std::string_view detail = errorBuffer_.data();
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return prefix + "dial tcp: lookup " + dialHost + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &err);
      if (err != 0) {
        return prefix + "dial tcp " + dialAddress +
               ": connect: " + systemReason(static_cast<int>(err));
      }
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string_view reason = detail;
      for (std::string_view libraryPrefix :
           {"SSL certificate problem: ", "SSL: "}) {
        if (reason.starts_with(libraryPrefix)) {
          reason.remove_prefix(libraryPrefix.size());
        }
      }
      if (reason.empty()) reason = curl_easy_strerror(rc);
      return "tls: failed to verify certificate: " + std::string(reason);
    }
    case CURLE_GOT_NOTHING:
      return "server closed the connection without a reply";
    default:
      break;
  }
  // Library text is passed on as written ("OpenSSL/3.0.19: ...").
  return std::string(
      trim(detail.empty() ? curl_easy_strerror(rc) : detail, " \t\r\n"));
}

bool Exchange::setHeaders(const Request& request, HeaderList& headers,
                          HeaderList& proxyHeaders, bool& decodeGzip) const {
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  bool ok = true;
  for (const Header& header : headers_) {
    if (equalFold(header.name, "authorization") && !request.withAuthorization) {
      continue;
    }
    if (equalFold(header.name, "content-type")) {
      if (request.verb == Method::Get) continue;
      hasContentType = true;
    }
    if (equalFold(header.name, "accept-encoding")) hasAcceptEncoding = true;
    const auto value = trim(header.value, " \t");
    // "Name;" is libcurl's form for a header with an empty value.
    ok =
        ok && headers.append(header.name +
                             (value.empty() ? ";" : ": " + std::string(value)));
  }
  ok = ok && headers.append("Accept:") && headers.append("Expect:");
  if (request.verb == Method::Post && !hasContentType) {
    ok = ok && headers.append("Content-Type:");
  }
  if (!hasAcceptEncoding) ok = ok && headers.append("Accept-Encoding: gzip");
  decodeGzip = !hasAcceptEncoding;
  return ok && proxyHeaders.append("Proxy-Connection:");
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
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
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
  if (transfer.request.verb == Method::Post) {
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
  // The debug callback only marks when a head went out; it prints nothing.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
}

std::expected<void, Error> Exchange::perform(Transfer& transfer) {
  const Request& request = transfer.request;
  auto proxy = proxies_.forUrl(request.target);
  if (!proxy) return std::unexpected(sendError(request.shown, proxy.error()));

  CURL* curl = curl_.get();
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';
  HeaderList headers;
  HeaderList proxyHeaders;
  HeaderList resolve;
  bool ok = setHeaders(request, headers, proxyHeaders, transfer.decodeGzip);
  for (const std::string& entry : settings_.resolve) {
    ok = ok && resolve.append(entry);
  }
  if (!ok) return std::unexpected(sendError(request.shown, "out of memory"));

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
  if (transfer.bodyFailure) return std::unexpected(*transfer.bodyFailure);
  if (transfer.next) return {};
  if (rc == CURLE_OK) {
    // libcurl takes a connection closed inside the head for a reply.
    if (transfer.headComplete) return {};
    return std::unexpected(sendError(
        request.shown, "connection closed before the reply head was complete"));
  }
  const std::string cause = failureCause(transfer, *proxy, rc);
  if (!transfer.headComplete) {
    return std::unexpected(sendError(request.shown, cause));
  }
  return std::unexpected(
      readError(rc == CURLE_PARTIAL_FILE ? "unexpected EOF" : cause));
}

std::expected<Response, Error> Exchange::run(Request request) {
  curl_.reset(curl_easy_init());
  if (!curl_) {
    return std::unexpected(
        sendError(request.shown, "cannot create an HTTP client handle"));
  }
  endpointHost_ = request.target.host;
  // Whether the TLS library lets the handshake's start be seen.
  const bool handshakeVisible =
      curl_easy_setopt(curl_.get(), CURLOPT_SSL_CTX_FUNCTION, onTlsStart) ==
      CURLE_OK;
  for (;;) {
    Transfer transfer(request, body_, settings_, endpointHost_,
                      handshakeVisible);
    if (auto done = perform(transfer); !done) {
      return std::unexpected(done.error());
    }
    if (!transfer.next) {
      if (transfer.gzip) {
        if (auto finished = transfer.decoder.finish(); !finished) {
          return std::unexpected(readError(finished.error()));
        }
      }
      return Response{transfer.status, std::move(transfer.received)};
    }
    if (!*transfer.next) {
      const RedirectFailure& failure = transfer.next->error();
      return std::unexpected(sendError(failure.shown, failure.cause));
    }
    Request following = std::move(*transfer.next->value());
    request = std::move(following);
  }
}

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) !=
               std::string_view::npos;
  });
}

// Why `headers` cannot be sent, checked before anything goes out; the value
// itself is never shown, since it may be the API key.
std::optional<std::string> invalidHeader(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (!isToken(header.name)) {
      return "invalid header field name " + quote(header.name);
    }
    if (std::any_of(header.value.begin(), header.value.end(), [](char c) {
          return c != '\t' && isAsciiControl(static_cast<unsigned char>(c));
        })) {
      return "invalid header field value for " + quote(header.name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::size_t, Error> StringBody::readAt(
    std::uint64_t offset, std::span<char> out) const {
  if (offset >= text_.size()) return 0;
  const std::size_t count =
      std::min<std::uint64_t>(out.size(), text_.size() - offset);
  std::memcpy(out.data(), text_.data() + offset, count);
  return count;
}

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
