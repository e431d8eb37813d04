#include "http/transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "http/exchange_rules.hpp"

namespace pictitle::http {

namespace {

// libcurl's upload buffer: the body is read, and over plain HTTP sent, in
// pieces of this size, four times libcurl's default, for fewer reads and
// sends (bench/README.md has the figures).
constexpr long kUploadBufferSize = 256L * 1024;
// A body up to 1 MiB is not asked to continue (libcurl's rule) and goes out
// in libcurl's smallest pieces, one TLS record each: libcurl looks for a
// reply only between sends, so a server that answers and closes is heard
// unless a send spans its answer and its close.
constexpr std::uint64_t kSmallBody = 1024 * 1024;
constexpr long kSmallBodyBufferSize = 16L * 1024;

// Runs a callback's work and keeps every exception from crossing into C:
// an exception stops the transfer with `cause`.
template <typename Result, typename Work>
Result guarded(Transfer& t, Result stop, const char* cause, Work&& work) {
  try {
    return work();
  } catch (...) {
    try {
      t.stopped = cause;
    } catch (...) {  // then libcurl's own wording stands
    }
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

}  // namespace

bool uploadDone(const Transfer& t) {
  if (t.request.verb == Method::kGet) return true;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return static_cast<std::uint64_t>(uploaded) >= t.body.size();
}

namespace {

// The facts by which answeredEarly judges the final reply as it stands.
EarlyFacts earlyFacts(const Transfer& t) {
  EarlyFacts facts;
  facts.status = t.status;
  curl_off_t announced = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0) facts.announced = static_cast<std::uint64_t>(announced);
  facts.received = t.cap.received();
  facts.uploadDone = uploadDone(t);
  return facts;
}

// A head is complete; libcurl has framed it and read its status.
size_t onHeadEnd(Transfer& t, size_t length) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  const HeadVerdict verdict = judgeHead({status, t.interimReplies, t.resend},
                                        t.settings.maxInterimReplies);
  switch (verdict.action) {
    case HeadAction::kSkip:
      ++t.interimReplies;
      return length;
    case HeadAction::kStop:
      t.stopped = std::string(verdict.cause);
      return 0;
    case HeadAction::kTakeReply:
      t.headComplete = true;
      t.status = status;
      t.replyTaken = true;
      return 0;
    case HeadAction::kFinal:
      break;
  }
  t.headComplete = true;
  t.status = status;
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
  t.bodyFramed = finalHeader(t.curl, "Content-Length").has_value() ||
                 finalHeader(t.curl, "Transfer-Encoding").has_value();
  const auto encoding = finalHeader(t.curl, "Content-Encoding");
  t.gzip = t.decodeGzip && encoding && equalFold(*encoding, "gzip");
  // Room for the most the body may hold, reserved but untouched until
  // written, so that a long body is never copied while it grows.
  t.received.reserve(static_cast<std::size_t>(
      std::min(t.settings.maxReplyBytes, kMaxReplyBytes)));
  if (answeredEarly(earlyFacts(t))) {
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
    if (answeredEarly(earlyFacts(t))) {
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

// The connection stands and libcurl is about to send the request.
int onRequestReady(void* user, char* /*remoteIp*/, char* /*localIp*/,
                   int /*remotePort*/, int /*localPort*/) {
  auto& t = *static_cast<Transfer*>(user);
  switch (judgeSend({t.sends++, t.headComplete})) {
    case SendAction::kSend:
      return CURL_PREREQFUNC_OK;
    case SendAction::kKeepReply:
      t.replyTaken = true;
      return CURL_PREREQFUNC_ABORT;
    case SendAction::kRefused:
      break;
  }
  t.streamRefused = true;
  return guarded(t, int{CURL_PREREQFUNC_ABORT}, "out of memory", [&] {
    t.stopped = std::string(kRefusedStreamCause);
    return int{CURL_PREREQFUNC_ABORT};
  });
}

// Opens the socket as libcurl would, to keep the reason when that fails.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/,
                           curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  const curl_socket_t fd =
      socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    t.socketErrno = errno;
    return fd;
  }
  // The list only grows by one socket per address tried.
  try {
    t.sockets.push_back(fd);
  } catch (...) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Closes a socket that onOpenSocket opened, and forgets it, so that a later
// descriptor of the same number is never taken for it.
int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return close(fd);
}

// Of interest are the heads that go out: a proxy's CONNECT, and the
// request's protocol (libcurl writes an HTTP/2 request's head as "METHOD
// PATH HTTP/2"); and libcurl's note of a GOAWAY, which it reports in no
// other way (libcurl 8 also takes a GOAWAY that processed nothing as a
// refused stream).
// Nothing is logged.
int onDebug(CURL* /*curl*/, curl_infotype type, char* data, size_t size,
            void* user) {
  if (type == CURLINFO_TEXT &&
      goneAwayUnprocessed(std::string_view(data, size))) {
    static_cast<Transfer*>(user)->streamRefused = true;
    static_cast<Transfer*>(user)->goneAway = true;
  }
  if (type == CURLINFO_HEADER_OUT) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view head(data, size);
    const std::string_view line = head.substr(0, head.find('\r'));
    if (line.starts_with("CONNECT ")) {
      t.tunnelAsked = true;
    } else {
      t.http2 = line.ends_with(" HTTP/2");
    }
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
  return 0;
}

}  // namespace

void installCallbacks(CURL* curl, Transfer& transfer) {
  if (transfer.request.verb == Method::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE,
                     transfer.body.size() <= kSmallBody ? kSmallBodyBufferSize
                                                        : kUploadBufferSize);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer.body.size()));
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
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &transfer);
  // The debug callback only marks the heads that go out; it prints nothing.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

}  // namespace pictitle::http
