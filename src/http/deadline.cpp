#include "http/deadline.hpp"

namespace pictitle::http {

using std::chrono::milliseconds;

RequestDeadlines::RequestDeadlines(const Settings& settings, bool secure,
                                   bool handshakeVisible,
                                   Clock::time_point start)
    : connectLimit_(settings.connectLimit),
      handshakeLimit_(settings.handshakeLimit),
      replyLimit_(settings.replyLimit),
      uploadWindow_(settings.uploadWindow),
      uploadMinBytes_(settings.uploadMinBytes),
      secure_(secure),
      handshakeVisible_(handshakeVisible),
      start_(start) {}

void RequestDeadlines::tlsStarted(Clock::time_point now) {
  if (!tlsStart_) tlsStart_ = now;
}

void RequestDeadlines::headSent(Clock::time_point now) {
  if (!headSent_) headSent_ = now;
}

std::optional<Timeout> RequestDeadlines::check(const RequestProgress& progress,
                                               Clock::time_point now) {
  if (!tlsStart_ && !headSent_ && !(secure_ && progress.handshakeDone)) {
    // Without a view of the TLS start the handshake shares this budget.
    const auto limit =
        connectLimit_ +
        (secure_ && !handshakeVisible_ ? handshakeLimit_ : milliseconds(0));
    if (now - start_ > limit) return Timeout::kConnect;
    return std::nullopt;
  }
  if (secure_ && !progress.handshakeDone) {
    if (tlsStart_) {
      if (now - *tlsStart_ > handshakeLimit_) return Timeout::kHandshake;
    } else if (now - *headSent_ > replyLimit_) {
      return Timeout::kProxyAnswer;
    }
    return std::nullopt;
  }
  if (!requestStart_) {
    requestStart_ = now;
    windowStart_ = now;
  }
  if (!progress.uploadDone) {
    if (now - windowStart_ < uploadWindow_) return std::nullopt;
    if (progress.uploaded - windowBytes_ < uploadMinBytes_) {
      return Timeout::kUploadStall;
    }
    windowStart_ = now;
    windowBytes_ = progress.uploaded;
    return std::nullopt;
  }
  if (!replyStart_) replyStart_ = now;
  if (now - *replyStart_ > replyLimit_) {
    return progress.headComplete ? Timeout::kReplyBody : Timeout::kReplyHead;
  }
  return std::nullopt;
}

}  // namespace pictitle::http
