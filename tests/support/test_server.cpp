#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server_internal.hpp"

namespace pictitle::testing {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

constexpr std::size_t kMaxHeadSize = 1 << 20;
constexpr std::size_t kReadChunk = 1 << 16;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string decimal(long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.first, name)) return true;
  }
  return false;
}

std::string formatReply(const Reply& reply, bool headRequest) {
  std::string out = "HTTP/1.1 " + decimal(reply.status) + " " +
                    reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers)
    out += name + ": " + value + "\r\n";
  const bool bodiless = (reply.status >= 100 && reply.status < 200) ||
                        reply.status == 204 || reply.status == 304;
  if (!bodiless && !hasHeader(reply.headers, "content-length") &&
      !hasHeader(reply.headers, "transfer-encoding")) {
    out += "Content-Length: " +
           decimal(static_cast<long long>(reply.body.size())) + "\r\n";
  }
  out += "\r\n";
  if (!headRequest) out += reply.body;
  return out;
}

// Splits the head (without its final empty line) into the request line and
// headers. False for anything that is not a well-formed HTTP/1.x head.
bool parseHead(std::string_view head, RecordedRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos ||
      secondSpace == std::string_view::npos ||
      requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
    return false;
  }
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(
      requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  request.protocol = std::string(requestLine.substr(secondSpace + 1));
  if (request.method.empty() || request.target.empty() ||
      !request.protocol.starts_with("HTTP/1.")) {
    return false;
  }
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                 : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
        line.front() == '\t') {
      return false;
    }
    request.headers.emplace_back(
        std::string(line.substr(0, colon)),
        std::string(trimBlanks(line.substr(colon + 1))));
  }
  return true;
}

// Moves exactly `count` bytes into `out`, first from `buffer`, then from
// the stream.
bool readExact(Stream& stream, std::string& buffer, std::size_t count,
               std::string& out) {
  const std::size_t fromBuffer = std::min(count, buffer.size());
  out.append(buffer, 0, fromBuffer);
  buffer.erase(0, fromBuffer);
  count -= fromBuffer;
  char chunk[kReadChunk];
  while (count > 0) {
    const long got = stream.readSome(chunk, std::min(count, sizeof chunk));
    if (got <= 0) return false;
    out.append(chunk, static_cast<std::size_t>(got));
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> readLine(Stream& stream, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadSize) return std::nullopt;
    char chunk[kReadChunk];
    const long got = stream.readSome(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return line;
}

bool readChunkedBody(Stream& stream, std::string& buffer, std::string& body) {
  for (;;) {
    const auto sizeLine = readLine(stream, buffer);
    if (!sizeLine) return false;
    std::size_t size = 0;
    const std::string_view digits(*sizeLine);
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (error != std::errc() || end == digits.data()) return false;
    if (size == 0) break;
    std::string crlf;
    if (!readExact(stream, buffer, size, body) ||
        !readExact(stream, buffer, 2, crlf) || crlf != "\r\n") {
      return false;
    }
  }
  for (;;) {  // trailer fields, up to the empty line
    const auto line = readLine(stream, buffer);
    if (!line) return false;
    if (line->empty()) return true;
  }
}

std::optional<int> connectPort(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int port = 0;
  const std::string_view digits = target.substr(colon + 1);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Relays bytes both ways between two non-blocking sockets until one side
// ends or the server stops; `toUpstream` holds bytes already read from the
// client.
void relay(int client, int upstream, std::string toUpstream, int wakeFd) {
  std::string toClient;
  for (;;) {
    pollfd fds[3] = {{client, 0, 0}, {upstream, 0, 0}, {wakeFd, POLLIN, 0}};
    if (toUpstream.size() < kMaxTunnelBuffer) fds[0].events |= POLLIN;
    if (!toClient.empty()) fds[0].events |= POLLOUT;
    if (toClient.size() < kMaxTunnelBuffer) fds[1].events |= POLLIN;
    if (!toUpstream.empty()) fds[1].events |= POLLOUT;
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    struct Direction {
      const pollfd& from;
      int to;
      std::string& buffer;
    };
    for (const Direction& d : {Direction{fds[0], upstream, toUpstream},
                               Direction{fds[1], client, toClient}}) {
      if ((d.from.revents & POLLIN) != 0) {
        char chunk[kReadChunk];
        const ssize_t got = recv(d.from.fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          // One side ended: hand the other what is left, then stop.
          PlainStream(d.to, wakeFd).writeAll(d.buffer);
          return;
        }
        if (got > 0) d.buffer.append(chunk, static_cast<std::size_t>(got));
      } else if ((d.from.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return;
      }
    }
    for (const auto& [fd, buffer] :
         {std::pair<int, std::string*>{upstream, &toUpstream},
          std::pair<int, std::string*>{client, &toClient}}) {
      if (buffer->empty()) continue;
      const ssize_t sent = send(fd, buffer->data(), buffer->size(), kSendFlags);
      if (sent > 0) {
        buffer->erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }
}

void serveProxyConnection(LoopbackServer::Impl& server, Fd fd,
                          const ConnectionInfo& info) {
  PlainStream stream(fd.get(), server.wakeFd());
  Http1Outcome outcome = serveHttp1(stream, server, info, true);
  if (!outcome.tunnelPort) return;
  const Fd upstream = connectLoopback(*outcome.tunnelPort);
  if (upstream.get() < 0) return;
  relay(fd.get(), upstream.get(), std::move(outcome.leftover), server.wakeFd());
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Descriptors and streams

Fd connectLoopback(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return Fd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0 ||
      !setNonBlocking(fd.get())) {
    return Fd();
  }
  return fd;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool pauseUnlessStopped(int wakeFd, std::chrono::milliseconds pause) {
  pollfd wake{wakeFd, POLLIN, 0};
  return poll(&wake, 1, static_cast<int>(pause.count())) == 0;
}

bool waitReady(int fd, short events, int wakeFd) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // Hang-ups and errors count as ready: the next read or write reports them.
    if (fds[0].revents != 0) return true;
  }
}

void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Stream::drainUntilClosed() {
  char chunk[kReadChunk];
  while (readSome(chunk, sizeof chunk) > 0) {
  }
}

long PlainStream::readSome(char* data, std::size_t size) {
  for (;;) {
    // Polling first also makes a stopping server win over a busy client.
    if (!waitReady(fd_, POLLIN, wakeFd_)) return -1;
    const ssize_t got = recv(fd_, data, size, 0);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

bool PlainStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (!waitReady(fd_, POLLOUT, wakeFd_)) return false;
    const ssize_t sent = send(fd_, data.data(), data.size(), kSendFlags);
    if (sent < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t PlainStream::unread() {
  int pending = 0;
  return ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0
             ? static_cast<std::size_t>(pending)
             : 0;
}

void PlainStream::closeGracefully() {
  shutdown(fd_, SHUT_WR);
  drainUntilClosed();
}

// ---- HTTP/1.1

Http1Outcome serveHttp1(Stream& stream, LoopbackServer::Impl& server,
                        const ConnectionInfo& info, bool allowConnect,
                        Http1Answer http1Answer) {
  std::string buffer;
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadSize) return {};
      char chunk[kReadChunk];
      const long got = stream.readSome(chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    RecordedRequest request;
    request.rawHead = buffer.substr(0, headEnd + 4);
    buffer.erase(0, headEnd + 4);
    request.serverName = info.serverName;
    request.connection = info.id;
    if (!parseHead(std::string_view(request.rawHead).substr(0, headEnd),
                   request)) {
      stream.writeAll(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
      stream.closeGracefully();
      return {};
    }

    const auto expect = request.header("expect");
    const bool awaitsContinue =
        expect && equalsIgnoringCase(*expect, "100-continue");
    if (http1Answer == Http1Answer::kOnHeadThenClose) {
      const Reply reply = server.handle(request);
      stream.writeAll(reply.raw ? *reply.raw : formatReply(reply, false));
      // A body sent without asking to continue is let arrive, unread, so
      // that the client has sent it whole when the reset comes.
      std::size_t length = 0;
      if (const auto contentLength = request.header("content-length");
          !awaitsContinue && contentLength &&
          std::from_chars(contentLength->data(),
                          contentLength->data() + contentLength->size(), length)
                  .ec == std::errc()) {
        for (int i = 0; i < 5000 && buffer.size() + stream.unread() < length;
             ++i) {
          if (!pauseUnlessStopped(server.wakeFd(),
                                  std::chrono::milliseconds(1))) {
            break;
          }
        }
      }
      return {};  // the caller closes the socket, the body still unread
    }
    if (http1Answer == Http1Answer::kOnHeadUnread ||
        (awaitsContinue && http1Answer == Http1Answer::kInPlaceOfContinue)) {
      const Reply reply = server.handle(request);
      if (!stream.writeAll(formatReply(reply, false))) return {};
      if (http1Answer == Http1Answer::kInPlaceOfContinue) {
        stream.closeGracefully();
      } else {
        while (pauseUnlessStopped(server.wakeFd(), std::chrono::seconds(60))) {
        }
      }
      return {};
    }
    if (awaitsContinue && !stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return {};
    }
    const auto transferEncoding = request.header("transfer-encoding");
    const auto contentLength = request.header("content-length");
    if (transferEncoding &&
        containsIgnoringCase(*transferEncoding, "chunked")) {
      if (!readChunkedBody(stream, buffer, request.body)) return {};
    } else if (contentLength) {
      std::size_t length = 0;
      const auto [end, error] = std::from_chars(
          contentLength->data(), contentLength->data() + contentLength->size(),
          length);
      if (error != std::errc() ||
          end != contentLength->data() + contentLength->size()) {
        stream.writeAll(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
        stream.closeGracefully();
        return {};
      }
      if (!readExact(stream, buffer, length, request.body)) return {};
    }

    const Reply reply = server.handle(request);
    if (reply.hang) {
      stream.drainUntilClosed();
      return {};
    }
    if (reply.closeWithoutReply) {
      stream.closeGracefully();
      return {};
    }
    if (reply.raw && reply.dripInterval.count() > 0) {
      const std::string_view bytes = *reply.raw;
      const std::size_t atOnce = std::min(reply.dripFrom, bytes.size());
      if (!stream.writeAll(bytes.substr(0, atOnce))) return {};
      for (const char c : bytes.substr(atOnce)) {
        if (!stream.writeAll(std::string_view(&c, 1)) ||
            !pauseUnlessStopped(server.wakeFd(), reply.dripInterval)) {
          return {};
        }
      }
      stream.closeGracefully();
      return {};
    }
    if (reply.raw) {
      if (stream.writeAll(*reply.raw)) stream.closeGracefully();
      return {};
    }
    if (allowConnect && request.method == "CONNECT" && reply.status >= 200 &&
        reply.status < 300) {
      const auto port = connectPort(request.target);
      if (!port) {
        stream.writeAll(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
        stream.closeGracefully();
        return {};
      }
      std::string head =
          "HTTP/1.1 " + decimal(reply.status) + " Connection established\r\n";
      for (const auto& [name, value] : reply.headers) {
        if (!equalsIgnoringCase(name, "content-length"))
          head += name + ": " + value + "\r\n";
      }
      head += "\r\n";
      if (!stream.writeAll(head)) return {};
      return Http1Outcome{port, std::move(buffer)};
    }
    if (!stream.writeAll(formatReply(reply, request.method == "HEAD")))
      return {};

    const auto requestConnection = request.header("connection");
    bool closing = request.protocol == "HTTP/1.0" ||
                   (requestConnection &&
                    containsIgnoringCase(*requestConnection, "close")) ||
                   request.method == "CONNECT";
    for (const auto& [name, value] : reply.headers) {
      if (equalsIgnoringCase(name, "connection") &&
          containsIgnoringCase(value, "close")) {
        closing = true;
      }
    }
    if (closing) {
      stream.closeGracefully();
      return {};
    }
  }
}

// ---- Server state

LoopbackServer::Impl::Impl(Handler handler, std::string scheme, ServeFn serve)
    : scheme(std::move(scheme)),
      handler_(std::move(handler)),
      serve_(std::move(serve)) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "test server: pipe failed: " << std::strerror(errno);
    return;
  }
  wakeRead_ = Fd(pipeFds[0]);
  wakeWrite_ = Fd(pipeFds[1]);
  setNonBlocking(wakeRead_.get());
  setNonBlocking(wakeWrite_.get());

  listener_ = Fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_.get() < 0 ||
      bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(listener_.get(), 128) != 0 || !setNonBlocking(listener_.get()) ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    ADD_FAILURE() << "test server: cannot listen on 127.0.0.1: "
                  << std::strerror(errno);
    return;
  }
  port = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::Impl::~Impl() { stop(); }

void LoopbackServer::Impl::acceptLoop() {
  blockSigpipe();
  while (waitReady(listener_.get(), POLLIN, wakeRead_.get())) {
    const int fd = accept(listener_.get(), nullptr, nullptr);
    if (fd < 0) continue;  // EAGAIN, EINTR, ECONNABORTED: wait again
    Fd connection(fd);
    if (!setNonBlocking(fd)) continue;
    std::lock_guard lock(mutex);
    ConnectionInfo info;
    info.id = ++connections;
    connectionThreads_.emplace_back(
        [this, info](Fd socket) {
          blockSigpipe();
          serve_(*this, std::move(socket), info);
        },
        std::move(connection));
  }
  // Connections the kernel completed but nobody accepted still count as made.
  for (;;) {
    const int fd = accept(listener_.get(), nullptr, nullptr);
    if (fd < 0) break;
    close(fd);
    std::lock_guard lock(mutex);
    ++connections;
  }
}

void LoopbackServer::Impl::stop() {
  std::lock_guard stopLock(stopMutex_);
  if (stopping_.exchange(true)) return;
  if (wakeWrite_.get() >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(wakeWrite_.get(), &byte, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    threads.swap(connectionThreads_);
  }
  for (auto& thread : threads) thread.join();
  listener_.reset();
}

Reply LoopbackServer::Impl::handle(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  recorded.notify_all();
  return handler_ ? handler_(request) : Reply{};
}

// ---- Public classes

std::optional<std::string> RecordedRequest::header(
    std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringCase(headerName, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.first, name)) ++count;
  }
  return count;
}

std::string RecordedRequest::host() const {
  if (!authority.empty()) return authority;
  return header("host").value_or("");
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() = default;

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return hostUrl("127.0.0.1", path);
}

std::string LoopbackServer::hostUrl(std::string_view host,
                                    std::string_view path) const {
  std::string url = impl_->scheme + "://";
  url += host;
  url += ':';
  url += decimal(impl_->port);
  url += path;
  return url;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool LoopbackServer::waitForRequests(std::size_t count,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(
      lock, limit, [&] { return impl_->requests.size() >= count; });
}

int LoopbackServer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void LoopbackServer::stop() { impl_->stop(); }

HttpServer::HttpServer(Handler handler, Http1Answer answer)
    : LoopbackServer(std::make_unique<Impl>(
          std::move(handler), "http",
          [answer](Impl& server, Fd fd, const ConnectionInfo& info) {
            PlainStream stream(fd.get(), server.wakeFd());
            serveHttp1(stream, server, info, false, answer);
          })) {}

ProxyServer::ProxyServer(Handler handler)
    : LoopbackServer(std::make_unique<Impl>(std::move(handler), "http",
                                            serveProxyConnection)) {}

Reply textReply(int status, std::string body, HeaderList headers) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

Reply rawReply(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  return reply;
}

Reply dripReply(std::string atOnce, std::string dripped,
                std::chrono::milliseconds interval) {
  Reply reply;
  reply.dripFrom = atOnce.size();
  reply.raw = std::move(atOnce) + std::move(dripped);
  reply.dripInterval = interval;
  return reply;
}

Reply hangReply() {
  Reply reply;
  reply.hang = true;
  return reply;
}

Reply closeReply() {
  Reply reply;
  reply.closeWithoutReply = true;
  return reply;
}

Reply resetReply(std::uint32_t code) {
  Reply reply;
  reply.resetInstead = code;
  return reply;
}

Reply jsonReply(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

Reply chatReply(std::string_view content) {
  return jsonReply(R"({"choices":[{"message":{"content":")" +
                   jsonEscape(content) + R"("}}]})");
}

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  // 16 + 15 window bits: the gzip wrapper around a full-size window.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) ADD_FAILURE() << "deflate failed";
  return out;
}

}  // namespace pictitle::testing
