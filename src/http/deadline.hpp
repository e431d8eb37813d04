// Which time limit of one request applies when, and whether it has run out:
// a pure function of the facts the transport reports and the bytes sent, so
// that every rule is a table row rather than a slow socket.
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
  kProxyAnswer,  // a proxy's answer to CONNECT: replyLimit
  kHandshake,    // a TLS handshake (an https proxy's, the endpoint's):
                 // handshakeLimit
  kUploadStall,  // fewer than uploadMinBytes sent in one uploadWindow
  kReplyHead,    // no final head within replyLimit of the request's end
  kReplyBody,    // the head came, the body not within replyLimit
};

// What the transport shows of a request at one moment: the route, fixed for
// the request, and libcurl's facts so far.
struct RequestProgress {
  bool tls = false;          // TLS is spoken: an https endpoint or https proxy
  bool tunnel = false;       // the request goes through a proxy's CONNECT
  bool proxyTls = false;     // the proxy is an https proxy
  bool connected = false;    // the first hop's connection stands
  bool tunnelAsked = false;  // the CONNECT went out
  bool tunnelAnswered = false;  // the proxy answered CONNECT
  bool ready = false;           // every connection step is done
  std::uint64_t uploaded = 0;   // body bytes sent so far
  bool uploadDone = false;      // the whole request has been sent
  bool headComplete = false;    // the final reply's head has arrived
};

// The time limits of one request. The steps follow each other: connecting
// to the first hop, an https proxy's handshake, a proxy's answer to
// CONNECT, the TLS handshake, sending the body, and the reply; each step's
// limit counts from the first check that sees the step before it done.
class RequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  RequestDeadlines(const Settings& settings, Clock::time_point start);

  // The step that `progress` shows under way: the limit that names it when
  // it runs out.
  [[nodiscard]] static Timeout stepOf(const RequestProgress& progress);

  // The limit that has run out at `now`, given `progress`, or nullopt.
  // Called again and again while the request runs. Once the body has been
  // sending for `uploadWindow`, the last `uploadWindow` up to `now` must
  // have carried at least `uploadMinBytes`: a stall is reported one window
  // after the last bytes that moved (later by at most a 64th of the window
  // and the time between calls), never sooner.
  [[nodiscard]] std::optional<Timeout> check(const RequestProgress& progress,
                                             Clock::time_point now);

 private:
  struct UploadSample {
    Clock::time_point at;
    std::uint64_t bytes;  // body bytes sent by then
  };
  void recordUpload(std::uint64_t bytes, Clock::time_point now);

  std::chrono::milliseconds connectLimit_;
  std::chrono::milliseconds handshakeLimit_;
  std::chrono::milliseconds replyLimit_;
  std::chrono::milliseconds uploadWindow_;
  std::uint64_t uploadMinBytes_;
  // The step under way and since when.
  Timeout step_ = Timeout::kConnect;
  Clock::time_point stepStart_;
  // The body's sending: the counts seen over about the last window, oldest
  // first.
  std::deque<UploadSample> uploads_;
};

}  // namespace pictitle::http
