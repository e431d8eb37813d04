// The machinery shared by the test servers: owned descriptors, a byte stream
// that a stopping server interrupts, the server state and the HTTP/1.1
// connection loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_server.hpp"

namespace pictitle::testing {

// A move-only file descriptor, closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or until
// `wakeFd` becomes readable, which is how a stopping server interrupts
// every wait. Returns false when woken, or on a poll error.
[[nodiscard]] bool waitReady(int fd, short events, int wakeFd);

// Waits for `pause`; returns false at once when `wakeFd` becomes readable
// (the server stops) or on a poll error.
[[nodiscard]] bool pauseUnlessStopped(int wakeFd,
                                      std::chrono::milliseconds pause);

// A connection's bytes, plain or through TLS. Every call returns early once
// the server stops.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `size` bytes: the count, 0 at the end of the stream, or -1
  // on an error or when the server stops.
  virtual long readSome(char* data, std::size_t size) = 0;
  // Writes all of `data`; false on an error or when the server stops.
  virtual bool writeAll(std::string_view data) = 0;
  // Ends the sending side (after TLS's close_notify, where there is one)
  // and then discards what arrives until the peer closes or the server
  // stops, so that the peer reads everything sent before the end instead
  // of a reset.
  virtual void closeGracefully() = 0;
  // How many bytes have arrived that no read has taken yet, where the
  // stream can tell (0 where it cannot).
  virtual std::size_t unread() { return 0; }
  // Discards what arrives until the peer closes or the server stops.
  void drainUntilClosed();
};

// A non-blocking socket used directly.
class PlainStream final : public Stream {
 public:
  PlainStream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  long readSome(char* data, std::size_t size) override;
  bool writeAll(std::string_view data) override;
  void closeGracefully() override;
  std::size_t unread() override;

 private:
  int fd_;
  int wakeFd_;
};

// Facts about a connection that go into each of its requests.
struct ConnectionInfo {
  int id = 0;
  std::string serverName;
};

// The state of one server: listener, threads, recorded requests.
struct LoopbackServer::Impl {
  // Serves one accepted, non-blocking connection until it ends.
  using ServeFn = std::function<void(Impl&, Fd, const ConnectionInfo&)>;

  Impl(Handler handler, std::string scheme, ServeFn serve);
  ~Impl();

  // Records `request` and returns the handler's reply to it.
  Reply handle(const RecordedRequest& request);
  void stop();
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  [[nodiscard]] int wakeFd() const { return wakeRead_.get(); }

  std::string scheme;  // "http" or "https"
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;  // guarded by mutex
  int connections = 0;                    // guarded by mutex

 private:
  void acceptLoop();

  Handler handler_;
  ServeFn serve_;
  Fd listener_;
  Fd wakeRead_;
  Fd wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::thread acceptThread_;
  std::vector<std::thread> connectionThreads_;  // guarded by mutex
};

// What an HTTP/1.1 connection asked for beyond its requests and replies.
struct Http1Outcome {
  std::optional<int> tunnelPort;  // an accepted CONNECT to this port
  std::string leftover;           // bytes read after the CONNECT head
};

// Serves HTTP/1.1 requests on `stream` until the connection ends. With
// `allowConnect`, a CONNECT answered with a 2xx reply ends the loop with
// the tunnel's port, after the reply's head was written.
Http1Outcome serveHttp1(Stream& stream, LoopbackServer::Impl& server,
                        const ConnectionInfo& info, bool allowConnect,
                        Http1Answer http1Answer = Http1Answer::kAfterBody);

// A blocking connect to 127.0.0.1:`port`, made non-blocking after; an
// invalid Fd when it fails.
Fd connectLoopback(int port);

// How much a tunnel buffers in one direction before it stops reading.
inline constexpr std::size_t kMaxTunnelBuffer = 1 << 20;

// Blocks SIGPIPE in the calling thread, so that writing to a connection the
// client closed fails with EPIPE instead of ending the test process. (Only
// server threads, so the test's own child processes inherit nothing.)
void blockSigpipe();

}  // namespace pictitle::testing
