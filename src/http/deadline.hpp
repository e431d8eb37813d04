// Which time limit of one request applies when, and whether it has run out:
// a pure function of the moments the transport reports and the bytes sent,
// so that every rule is a table row rather than a slow socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "http/settings.hpp"

namespace pictitle::http {

// The limit that ran out, in the order a request meets them.
enum class Timeout {
  kConnect,      // resolving and connecting to the first hop: connectLimit
  kHandshake,    // the TLS handshake with the endpoint: handshakeLimit
  kProxyAnswer,  // a proxy's answer to CONNECT: replyLimit
  kUploadStall,  // fewer than uploadMinBytes sent in one uploadWindow
  kReplyHead,    // no final head within replyLimit of the request's end
  kReplyBody,    // the head came, the body not within replyLimit
};

// What the transport shows of a request at one moment.
struct RequestProgress {
  bool handshakeDone = false;  // the TLS connection to the endpoint stands
  std::uint64_t uploaded = 0;  // body bytes sent so far
  bool uploadDone = false;     // the whole request has been sent
  bool headComplete = false;   // the final reply's head has arrived
};

// The time limits of one request. The steps follow each other: connecting
// (with the handshake when its start cannot be seen), the TLS handshake or
// a proxy's answer to CONNECT, sending the body, and the reply.
class RequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `secure`: the endpoint is https. `handshakeVisible`: the TLS library
  // reports the handshake's start (tlsStarted); without that, the connect
  // budget also covers the handshake.
  RequestDeadlines(const Settings& settings, bool secure, bool handshakeVisible,
                   Clock::time_point start);

  // The TLS library was handed the connection: the first hop stands.
  void tlsStarted(Clock::time_point now);
  // A request head (the endpoint's, or a proxy's CONNECT) went out: the
  // first hop stands.
  void headSent(Clock::time_point now);

  // The limit that has run out at `now`, given `progress`, or nullopt.
  // Called again and again while the request runs. Once the body has been
  // sending for `uploadWindow`, the last `uploadWindow` up to `now` must
  // have carried at least `uploadMinBytes`: a stall is reported one window
  // after the last bytes that moved (later by at most a 64th of the window
  // and the time between calls), never sooner.
  [[nodiscard]] std::optional<Timeout> check(const RequestProgress& progress,
                                             Clock::time_point now);

 private:
  std::chrono::milliseconds connectLimit_;
  std::chrono::milliseconds handshakeLimit_;
  std::chrono::milliseconds replyLimit_;
  std::chrono::milliseconds uploadWindow_;
  std::uint64_t uploadMinBytes_;
  bool secure_;
  bool handshakeVisible_;
  Clock::time_point start_;
  std::optional<Clock::time_point> tlsStart_;
  std::optional<Clock::time_point> headSent_;
  struct UploadSample {
    Clock::time_point at;
    std::uint64_t bytes;  // body bytes sent by then
  };
  void recordUpload(std::uint64_t bytes, Clock::time_point now);

  std::optional<Clock::time_point> replyStart_;
  // The body's sending: since when, and the counts seen over about the
  // last window, oldest first.
  Clock::time_point uploadStart_;
  std::deque<UploadSample> uploads_;
};

}  // namespace pictitle::http
