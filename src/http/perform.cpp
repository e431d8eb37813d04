#include "http/perform.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace pictitle::http {

namespace {

using Clock = RequestDeadlines::Clock;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The easy handle belongs to the multi handle for as long as this lives.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy)
      : multi_(multi),
        easy_(easy),
        ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// Between checks of the limits, so that none is seen more than this late.
constexpr std::chrono::milliseconds kCheckInterval(50);

// Whether one of the request's sockets is connected to its peer: the
// kernel's answer, the same whatever libcurl reports while it connects.
bool anySocketConnected(const std::vector<curl_socket_t>& sockets) {
  return std::any_of(sockets.begin(), sockets.end(), [](curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  });
}

RequestProgress progressOf(Transfer& t, const Route& route) {
  RequestProgress progress;
  progress.tls = route.tls;
  progress.tunnel = route.tunnel;
  progress.proxyTls = route.proxyTls;
  progress.tunnelAsked = t.tunnelAsked;
  if (!t.connected) t.connected = anySocketConnected(t.sockets);
  progress.connected = t.connected;
  long connectCode = 0;
  curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  progress.tunnelAnswered = connectCode != 0;
  // libcurl calls the pre-request callback once every connection step is
  // done.
  progress.ready = t.sends > 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  progress.uploaded =
      static_cast<std::uint64_t>(std::max<curl_off_t>(0, uploaded));
  progress.uploadDone = uploadDone(t);
  progress.headComplete = t.headComplete;
  return progress;
}

// The errno of a socket() that fails for want of a descriptor now, else 0.
int descriptorShortage() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

CURLcode run(Transfer& t, const Route& route) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  const Attached attached(multi.get(), t.curl);
  if (!attached.ok()) return CURLE_OUT_OF_MEMORY;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      return CURLE_OUT_OF_MEMORY;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != t.curl) {
        continue;
      }
      const CURLcode rc = message->data.result;
      if (rc == CURLE_OPERATION_TIMEDOUT && !t.timeout) {
        t.timeout = RequestDeadlines::stepOf(progressOf(t, route));
      }
      return rc;
    }
    t.timeout = t.deadlines.check(progressOf(t, route), Clock::now());
    if (t.timeout) return CURLE_OPERATION_TIMEDOUT;
    if (curl_multi_poll(multi.get(), nullptr, 0,
                        static_cast<int>(kCheckInterval.count()),
                        nullptr) != CURLM_OK) {
      return CURLE_OUT_OF_MEMORY;
    }
  }
}

}  // namespace

CURLcode performWithinLimits(Transfer& t, const Route& route) {
  const CURLcode rc = run(t, route);
  // libcurls that need a descriptor before the socket (a wakeup pair, a
  // resolver's) fail for want of one in words of their own; the reason is
  // the system's, the same on all.
  if (t.socketErrno == 0 && !t.connected &&
      (rc == CURLE_OUT_OF_MEMORY || rc == CURLE_COULDNT_CONNECT ||
       rc == CURLE_FAILED_INIT)) {
    if (const int shortage = descriptorShortage(); shortage != 0) {
      t.socketErrno = shortage;
      return CURLE_COULDNT_CONNECT;
    }
  }
  return rc;
}

}  // namespace pictitle::http
