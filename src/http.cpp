#include "http.hpp"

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
#include <zlib.h>

#include "proxy.hpp"
#include "text.hpp"
#include "trust.hpp"
#include "url.hpp"

namespace pictitle::http {

namespace {

using Clock = std::chrono::steady_clock;

// Requests in one exchange, the first one included.
constexpr int kMaxRequests = 10;
// Informational 1xx replies skipped before the final one.
constexpr int kMaxInterimReplies = 5;
// Name resolution and connecting share one budget; the TLS handshake has its
// own. libcurl's connect timeout covers all three together, so it is set to
// their sum as a backstop and the split is enforced from the progress
// callback: the TCP connection (and a proxy's CONNECT tunnel) counts as
// standing once the TLS library is handed the connection (the SSL context
// callback), the handshake as done once libcurl reports the connect time.
// Where the TLS library offers no such callback, https has only the
// backstop.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A server that accepted the request may take long to answer (a vision
// model on a large image), but one that moves no byte in either direction
// for this long is taken to be gone.
constexpr auto kIdleLimit = std::chrono::seconds(600);

// libcurl's upload buffer: the body is read in pieces of this size, so a
// body of tens of MiB goes out in tens of sends. Half of libcurl's largest
// (2 MiB), which is no faster here and costs the memory.
constexpr long kUploadBufferSize = 1L * 1024 * 1024;

std::string decimal(long long value) { return std::to_string(value); }

// A library message as a cause: its first letter lower-cased unless it
// starts an acronym ("Could not resolve" but "CONNECT tunnel failed").
std::string asCause(std::string_view message) {
  std::string out(trim(message, " \t\r\n"));
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' &&
      (out[1] < 'A' || out[1] > 'Z')) {
    out[0] = lowerAscii(out[0]);
  }
  return out;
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

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The URL as libcurl should request it: spaces escaped, credentials left
// out (the request carries its own Authorization header).
std::expected<std::string, std::string> requestUrl(CURLU* url) {
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, CurlFree> owned(text);
  if (rc != CURLUE_OK) return std::unexpected(asCause(curl_url_strerror(rc)));
  return std::string(text);
}

constexpr unsigned kUrlFlags =
    CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// ---------------------------------------------------------------------------
// Trust store

// The trust store (trust.hpp) from the variables' values and libcurl's
// built-in CA bundle and directory, as `curl` (fresh or reset) reports them.
TrustStore chooseTrust(CURL* curl, const std::string& caFile,
                       const std::string& caDir) {
  TrustFacts facts;
  if (!caFile.empty()) facts.CertFile = caFile;
  if (!caDir.empty()) facts.CertDir = caDir;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version->ssl_version != nullptr) facts.TlsBackends = version->ssl_version;
  char* path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    facts.DefaultBundle = path;
  }
  path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) == CURLE_OK &&
      path != nullptr) {
    facts.DefaultDirectory = path;
  }
  if (facts.DefaultDirectory && !facts.CertFile && !facts.CertDir) {
    facts.DirectoryHashed =
        isHashedCertificateDirectory(*facts.DefaultDirectory);
  }
  return chooseTrustStore(facts);
}

// Hands `trust` to libcurl, for the endpoint and for an https proxy.
void applyTrust(CURL* curl, const TrustStore& trust) {
  // An empty text turns the setting off, which libcurl takes as NULL.
  auto path = [](const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
  };
  if (trust.CAInfo) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, path(*trust.CAInfo));
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, path(*trust.CAInfo));
  }
  if (trust.CAPath) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, path(*trust.CAPath));
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, path(*trust.CAPath));
  }
}

// ---------------------------------------------------------------------------
// gzip

class GzipDecoder {
 public:
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  GzipDecoder(GzipDecoder&&) = delete;
  GzipDecoder& operator=(GzipDecoder&&) = delete;
  ~GzipDecoder() {
    if (initialized_) inflateEnd(&stream_);
  }

  // Decodes the next piece of the stream into `out`; concatenated gzip
  // members are read one after the other.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view data,
                                                      std::string& out) {
    if (data.empty()) return {};
    if (!initialized_) {
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected("gzip: cannot initialise decoder");
      }
      initialized_ = true;
      inMember_ = true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> buffer;
    for (;;) {
      if (!inMember_) {
        if (stream_.avail_in == 0) break;
        inflateReset(&stream_);
        inMember_ = true;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = buffer.size() - stream_.avail_out;
      out.append(buffer.data(), produced);
      if (rc == Z_STREAM_END) {
        inMember_ = false;
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && produced == 0) {
          return std::unexpected("flate: corrupt input");
        }
        continue;
      }
      return std::unexpected(describe(rc));
    }
    return {};
  }

  // Checks that the stream ended where a member ended.
  [[nodiscard]] std::expected<void, std::string> finish() const {
    if (initialized_ && inMember_) return std::unexpected("unexpected EOF");
    return {};
  }

 private:
  std::string describe(int rc) const {
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    const std::string_view message = stream_.msg != nullptr ? stream_.msg : "";
    if (message == "incorrect data check" ||
        message == "incorrect length check") {
      return "gzip: invalid checksum";
    }
    if (message.starts_with("incorrect header check") ||
        message.starts_with("unknown compression method") ||
        message.starts_with("unknown header flags") ||
        message.starts_with("invalid window size")) {
      return "gzip: invalid header";
    }
    return "flate: corrupt input";
  }

  z_stream stream_{};
  bool initialized_ = false;
  bool inMember_ = false;
};

// ---------------------------------------------------------------------------
// One request of the exchange

enum class Method { Post, Get };

// What the callbacks of one transfer see and record.
struct Transfer {
  CURL* curl = nullptr;
  const Body* body = nullptr;
  std::uint64_t offset = 0;
  bool decodeGzip = false;        // Accept-Encoding: gzip was sent
  bool handshakeVisible = false;  // the SSL context callback is available
  bool secure = false;

  Clock::time_point start;
  std::optional<Clock::time_point> tlsStart;
  bool connected = false;
  Clock::time_point lastActivity;
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;

  int interimReplies = 0;
  bool inInterim = false;
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  bool headComplete = false;
  bool stoppedForRedirect = false;
  bool gzip = false;
  GzipDecoder decoder;
  std::string received;

  std::optional<std::string> failure;  // why a callback stopped the transfer
  std::optional<Error> bodyFailure;    // the body's own error, returned as is
  bool connectTimedOut = false;

  void touch() { lastActivity = Clock::now(); }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.touch();
  if (t.headComplete) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  try {
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1;
             i < line.size() && isAsciiDigit(line[i]); ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      t.status = status;
      t.location.reset();
      t.contentEncoding.reset();
      t.inInterim = status >= 100 && status < 200;
      if (t.inInterim && ++t.interimReplies > kMaxInterimReplies) {
        t.failure = "too many 1xx informational responses";
        return 0;
      }
    } else if (line.empty()) {
      if (t.inInterim || t.status == 0) return length;
      t.headComplete = true;
      if (isRedirect(t.status) && t.location && !t.location->empty()) {
        // The body of a redirect that is followed is of no use.
        t.stoppedForRedirect = true;
        return 0;
      }
      t.gzip = t.decodeGzip && t.contentEncoding &&
               equalFold(*t.contentEncoding, "gzip");
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      const auto value = trim(line.substr(colon + 1), " \t");
      if (equalFold(name, "location") && !t.location) {
        t.location = std::string(value);
      } else if (equalFold(name, "content-encoding") && !t.contentEncoding) {
        t.contentEncoding = std::string(value);
      }
    }
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
    return 0;
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.touch();
  try {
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
  t.touch();
  try {
    auto copied =
        t.body->readAt(t.offset, std::span<char>(buffer, size * count));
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
      static_cast<std::uint64_t>(offset) > t.body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

CURLcode onTlsStart(CURL* /*curl*/, void* /*context*/, void* user) {
  static_cast<Transfer*>(user)->tlsStart = Clock::now();
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
               curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t.connected) {
    curl_off_t connectTime = 0;
    curl_off_t appConnectTime = 0;
    curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &appConnectTime);
    if (connectTime == 0 && appConnectTime == 0) {
      if (t.tlsStart) {
        if (now - *t.tlsStart > kHandshakeLimit) {
          t.failure = "TLS handshake timeout";
          return 1;
        }
      } else if ((!t.secure || t.handshakeVisible) &&
                 now - t.start > kConnectLimit) {
        t.connectTimedOut = true;
        return 1;
      }
      return 0;
    }
    t.connected = true;
    t.lastActivity = now;
  }
  if (downloaded != t.lastDownloaded || uploaded != t.lastUploaded) {
    t.lastDownloaded = downloaded;
    t.lastUploaded = uploaded;
    t.lastActivity = now;
  }
  if (now - t.lastActivity > kIdleLimit) {
    t.failure = (t.headComplete ? "no data from the server for "
                                : "no reply from the server for ") +
                decimal(std::chrono::seconds(kIdleLimit).count()) + " seconds";
    return 1;
  }
  return 0;
}

const std::string& userAgent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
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

// The Authorization header may go to `host` only if it is the endpoint's
// host or lies under it; an IPv6 address lies under nothing.
bool mayCarryAuthorization(std::string_view host,
                           std::string_view endpointHost) {
  if (host.find(':') != std::string_view::npos) return host == endpointHost;
  return isDomainOrSubdomain(host, endpointHost);
}

std::string bareHost(const ParsedUrl& url) {
  return lowerAscii(splitPort(url.host).first);
}

std::string hostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

// Why a request cannot go to `url`, or nothing when it can: only http and
// https with a host are spoken.
std::optional<std::string> unusableTarget(const ParsedUrl& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme " + quote(url.scheme);
  }
  if (url.host.empty()) return "http: no Host in request URL";
  return std::nullopt;
}

struct Request {
  std::string url;   // as configured or resolved, for messages
  std::string wire;  // as libcurl requests it
  ParsedUrl parsed;
  Method method = Method::Post;
  bool withAuthorization = true;
};

class Exchange {
 public:
  // Reads the proxy and trust-store variables once for the whole exchange.
  Exchange(const std::vector<Header>& headers, const Body& body)
      : headers_(headers),
        body_(body),
        proxies_(ProxyEnvironment::read()),
        caFile_(environment("SSL_CERT_FILE")),
        caDir_(environment("SSL_CERT_DIR")) {}

  [[nodiscard]] std::expected<Response, Error> run(Request request);

 private:
  // Performs one request; returns the transfer's record, or the error of
  // the whole exchange.
  [[nodiscard]] std::expected<void, Error> perform(const Request& request,
                                                   Transfer& transfer);
  [[nodiscard]] std::string failureCause(const Request& request,
                                         const std::optional<Proxy>& proxy,
                                         const Transfer& transfer,
                                         CURLcode rc) const;

  const std::vector<Header>& headers_;
  const Body& body_;
  ProxyEnvironment proxies_;
  // The usual OpenSSL variables, so that a test CA can be trusted without
  // touching the system's store.
  std::string caFile_;
  std::string caDir_;
  std::optional<TrustStore> trust_;  // chosen once per exchange
  CurlHandle curl_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

std::string Exchange::failureCause(const Request& request,
                                   const std::optional<Proxy>& proxy,
                                   const Transfer& transfer,
                                   CURLcode rc) const {
  const std::string_view host = splitPort(request.parsed.host).first;
  const std::string port = portOf(request.parsed);
  const std::string prefix = proxy ? "proxyconnect tcp: " : "";
  const std::string dialHost = proxy ? proxy->host : std::string(host);
  const std::string dialAddress =
      proxy ? hostPort(proxy->host, proxy->port) : hostPort(host, port);
  if (transfer.failure) return *transfer.failure;
  if (transfer.connectTimedOut) {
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
    case CURLE_OPERATION_TIMEDOUT:
      if (!transfer.connected) {
        if (transfer.tlsStart) return "TLS handshake timeout";
        return prefix + "dial tcp " + dialAddress + ": i/o timeout";
      }
      break;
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
  return asCause(detail.empty() ? curl_easy_strerror(rc) : detail);
}

std::expected<void, Error> Exchange::perform(const Request& request,
                                             Transfer& transfer) {
  auto proxy = proxies_.forUrl(request.parsed);
  if (!proxy) return std::unexpected(sendError(request.url, proxy.error()));

  CURL* curl = curl_.get();
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';

  HeaderList headers;
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  bool ok = true;
  for (const Header& header : headers_) {
    if (equalFold(header.name, "authorization") && !request.withAuthorization) {
      continue;
    }
    if (equalFold(header.name, "content-type")) {
      if (request.method == Method::Get) continue;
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
  if (request.method == Method::Post && !hasContentType) {
    ok = ok && headers.append("Content-Type:");
  }
  if (!hasAcceptEncoding) ok = ok && headers.append("Accept-Encoding: gzip");
  HeaderList proxyHeaders;
  ok = ok && proxyHeaders.append("Proxy-Connection:");
  if (!ok) return std::unexpected(sendError(request.url, "out of memory"));

  transfer.curl = curl;
  transfer.body = &body_;
  transfer.decodeGzip = !hasAcceptEncoding;
  transfer.secure = request.parsed.scheme == "https";

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.wire.c_str());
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
  // The trust store matters only where TLS is spoken; it is chosen once.
  if (transfer.secure || (*proxy && !(*proxy)->http)) {
    if (!trust_) trust_ = chooseTrust(curl, caFile_, caDir_);
    applyTrust(curl, *trust_);
  }
#if defined(__APPLE__) && defined(CURLSSLOPT_NATIVE_CA)
  if (caFile_.empty() && caDir_.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
  }
#endif
  // The proxy is always set, empty for none, so that libcurl never falls
  // back on its own reading of the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, *proxy ? (*proxy)->url.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (*proxy && (*proxy)->http) {
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, 80L);  // libcurl assumes 1080
  }
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyHeaders.get());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Decoded here, gzip only: libcurl would also undo deflate, br and zstd.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (request.method == Method::Post) {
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
  transfer.handshakeVisible =
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTlsStart) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer) == CURLE_OK;
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kConnectLimit + kHandshakeLimit).count()));

  transfer.start = Clock::now();
  transfer.lastActivity = transfer.start;
  const CURLcode rc = curl_easy_perform(curl);
  if (transfer.bodyFailure) return std::unexpected(*transfer.bodyFailure);
  if (transfer.stoppedForRedirect) return {};
  if (rc == CURLE_OK) {
    // libcurl takes a connection closed inside the head for a reply.
    if (transfer.headComplete) return {};
    return std::unexpected(sendError(
        request.url, "connection closed before the reply head was complete"));
  }
  const std::string cause = failureCause(request, *proxy, transfer, rc);
  if (!transfer.headComplete) {
    return std::unexpected(sendError(request.url, cause));
  }
  return std::unexpected(
      readError(rc == CURLE_PARTIAL_FILE ? "unexpected EOF" : cause));
}

std::expected<Response, Error> Exchange::run(Request request) {
  curl_.reset(curl_easy_init());
  if (!curl_) {
    return std::unexpected(
        sendError(request.url, "cannot create an HTTP client handle"));
  }
  const std::string endpointHost = bareHost(request.parsed);
  const bool startedOnHttps = request.parsed.scheme == "https";
  for (int sent = 1;; ++sent) {
    Transfer transfer;
    if (auto done = perform(request, transfer); !done) {
      return std::unexpected(done.error());
    }
    if (!transfer.stoppedForRedirect) {
      if (transfer.gzip) {
        if (auto finished = transfer.decoder.finish(); !finished) {
          return std::unexpected(readError(finished.error()));
        }
      }
      return Response{transfer.status, std::move(transfer.received)};
    }

    // Resolve the Location against the URL just requested.
    const UrlHandle next(curl_url());
    if (!next) {
      return std::unexpected(sendError(request.url, "out of memory"));
    }
    CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, request.wire.c_str(),
                                kUrlFlags);
    if (rc == CURLUE_OK) {
      rc = curl_url_set(next.get(), CURLUPART_URL, transfer.location->c_str(),
                        kUrlFlags);
    }
    char* resolvedText = nullptr;
    if (rc == CURLUE_OK) {
      rc = curl_url_get(next.get(), CURLUPART_URL, &resolvedText, 0);
    }
    const std::unique_ptr<char, CurlFree> resolved(resolvedText);
    std::expected<ParsedUrl, std::string> parsed =
        std::unexpected(asCause(curl_url_strerror(rc)));
    if (rc == CURLUE_OK) parsed = parseUrl(resolved.get());
    if (!parsed) {
      return std::unexpected(sendError(
          request.url, "failed to parse Location header " +
                           quote(*transfer.location) + ": " + parsed.error()));
    }
    Request following;
    following.url = resolved.get();
    following.parsed = std::move(*parsed);
    if (sent >= kMaxRequests) {
      return std::unexpected(
          sendError(following.url,
                    "stopped after " + decimal(kMaxRequests) + " redirects"));
    }
    if (auto problem = unusableTarget(following.parsed)) {
      return std::unexpected(sendError(following.url, *problem));
    }
    auto wire = requestUrl(next.get());
    if (!wire) return std::unexpected(sendError(following.url, wire.error()));
    following.wire = std::move(*wire);
    following.method = transfer.status == 307 || transfer.status == 308
                           ? request.method
                           : Method::Get;
    // Once dropped the key stays dropped; it never goes in the clear after
    // the exchange began over TLS.
    following.withAuthorization =
        request.withAuthorization &&
        mayCarryAuthorization(bareHost(following.parsed), endpointHost) &&
        !(startedOnHttps && following.parsed.scheme == "http");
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
                                    const Body& body) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    return std::unexpected(
        wrap("error creating HTTP request",
             wrap("parse " + quote(redact(url)), Error(parsed.error()))));
  }
  // The headers are checked for any http or https URL, ahead of its host.
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    for (const Header& header : headers) {
      if (!isToken(header.name)) {
        return std::unexpected(
            sendError(url, "invalid header field name " + quote(header.name)));
      }
      // The value itself is never shown: it may be the API key.
      if (std::any_of(header.value.begin(), header.value.end(), [](char c) {
            return c != '\t' && isAsciiControl(static_cast<unsigned char>(c));
          })) {
        return std::unexpected(sendError(
            url, "invalid header field value for " + quote(header.name)));
      }
    }
  }
  if (auto problem = unusableTarget(*parsed)) {
    return std::unexpected(sendError(url, *problem));
  }

  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return std::unexpected(
        sendError(url, asCause(curl_easy_strerror(initialized))));
  }

  const UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(sendError(url, "out of memory"));
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    kUrlFlags | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return std::unexpected(sendError(url, asCause(curl_url_strerror(rc))));
  }
  auto wire = requestUrl(handle.get());
  if (!wire) return std::unexpected(sendError(url, wire.error()));

  Request request;
  request.url = text;
  request.wire = std::move(*wire);
  request.parsed = std::move(*parsed);
  Exchange exchange(headers, body);
  return exchange.run(std::move(request));
}

}  // namespace pictitle::http