#include "http/http.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/exchange_rules.hpp"
#include "http/failure.hpp"
#include "http/perform.hpp"
#include "http/proxy.hpp"
#include "http/redirect.hpp"
#include "http/transfer.hpp"
#include "http/trust.hpp"
#include "http/url.hpp"

namespace pictitle::http {

namespace {

using std::chrono::milliseconds;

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
  bool resendOverHttp11 = false;  // resendsOverHttp11's verdict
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
  [[nodiscard]] FailureFacts factsOf(const Transfer& transfer,
                                     const std::optional<Proxy>& proxy,
                                     CURLcode rc) const;

  const std::vector<Header>& headers_;
  const Body& body_;
  const Settings& settings_;
  ProxyChoice proxies_;
  int resendsLeft_;
  bool http11Only_ = false;  // after the resend over HTTP/1.1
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
  facts.headStarted = transfer.headStarted;
  facts.uploadDone = uploadDone(transfer);
  facts.headComplete = transfer.headComplete;
  facts.streamRefused = transfer.streamRefused;
  const char* backend = curl_version_info(CURLVERSION_NOW)->ssl_version;
  facts.gnutls =
      backend != nullptr && std::string_view(backend).starts_with("GnuTLS");
  curl_easy_getinfo(curl_.get(), CURLINFO_SSL_VERIFYRESULT,
                    &facts.verifyResult);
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
  // https offers HTTP/2 and HTTP/1.1 by ALPN over TLS 1.2 or 1.3, the peer
  // and its name verified, an https proxy's as well.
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
  // The limits are kept by performWithinLimits; libcurl's own timeout for
  // the connection phase (which covers a proxy's CONNECT answer and the
  // handshake too) is a backstop behind them.
  const milliseconds backstop = settings_.connectLimit +
                                settings_.handshakeLimit +
                                settings_.replyLimit + std::chrono::seconds(5);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(backstop.count()));
}

std::expected<void, Failed> Exchange::perform(Transfer& transfer) {
  const Request& request = transfer.request;
  auto proxy = proxies_.forUrl(request.target);
  if (!proxy) {
    return std::unexpected(
        Failed{sendError(request.displayUrl, proxy.error())});
  }

  CURL* curl = curl_.get();
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';
  HeaderList headers;
  HeaderList proxyHeaders;
  HeaderList resolve;
  const HeaderLines lines = requestHeaderLines(
      headers_, request,
      transfer.resend ? Expect::kContinue : Expect::kOverAMiB);
  transfer.decodeGzip = lines.decodeGzip;
  bool ok = proxyHeaders.append("Proxy-Connection:");
  for (const std::string& line : lines.lines) ok = ok && headers.append(line);
  for (const std::string& entry : settings_.resolve) {
    ok = ok && resolve.append(entry);
  }
  if (!ok) {
    return std::unexpected(
        Failed{sendError(request.displayUrl, "out of memory")});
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
  installCallbacks(curl, transfer);

  const bool tunnel = *proxy && request.target.scheme == "https";
  const bool proxyTls = *proxy && (*proxy)->url.starts_with("https://");
  const CURLcode rc =
      performWithinLimits(transfer, Route{tls, tunnel, proxyTls});
  if (transfer.bodyFailure) {
    return std::unexpected(Failed{*transfer.bodyFailure});
  }
  if (!std::holds_alternative<KeepReply>(transfer.next) ||
      transfer.replyTaken || (rc == CURLE_OK && transfer.headComplete) ||
      endedByServerClose(
          {rc, transfer.headComplete, transfer.bodyFramed || transfer.http2})) {
    return {};
  }
  const FailureFacts facts = factsOf(transfer, *proxy, rc);
  TransportFailure failure = describeFailure(facts, settings_);
  // libcurl 8 sends such a request again on its own, which is stopped as
  // for a refused stream; the GOAWAY is what happened.
  if (transfer.goneAway && !transfer.timeout &&
      (!transfer.stopped || *transfer.stopped == kRefusedStreamCause)) {
    failure = {FailureStage::kSending, std::string(kGoneAwayCause)};
  }
  return std::unexpected(
      Failed{failure.stage == FailureStage::kSending
                 ? sendError(request.displayUrl, std::move(failure.cause))
                 : readError(std::move(failure.cause)),
             resendsOverHttp11(facts, resendsLeft_)});
}

std::expected<Response, Error> Exchange::run(Request request) {
  curl_.reset(curl_easy_init());
  if (!curl_) {
    return std::unexpected(
        sendError(request.displayUrl, "cannot create an HTTP client handle"));
  }
  endpointHost_ = request.target.host;
  std::optional<Transfer> transfer;
  for (;;) {
    transfer.emplace(request, body_, settings_, endpointHost_);
    auto done = perform(*transfer);
    // The resend asks to continue, so that a server that answers early can
    // do so before the body goes out again; the rest of the exchange stays
    // on HTTP/1.1, with the request's redirect count and Authorization rule.
    if (!done && done.error().resendOverHttp11) {
      --resendsLeft_;
      http11Only_ = true;
      transfer.emplace(request, body_, settings_, endpointHost_);
      transfer->resend = true;
      // The server's answer to it where one came, else the first failure:
      // the resend's own (never sent, closed without a reply, reset as its
      // body went out) tells less of what happened.
      auto again = perform(*transfer);
      if (!again) return std::unexpected(std::move(done.error().error));
      done = std::move(again);
    }
    if (!done) return std::unexpected(std::move(done.error().error));
    if (auto* following = std::get_if<Request>(&transfer->next)) {
      Request next = std::move(*following);
      request = std::move(next);
      continue;
    }
    if (auto* failure = std::get_if<RedirectFailure>(&transfer->next)) {
      return std::unexpected(sendError(failure->displayUrl, failure->cause));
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
