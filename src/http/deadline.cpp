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

void RequestDeadlines::recordUpload(std::uint64_t bytes,
                                    Clock::time_point now) {
  if (uploads_.empty()) {
    uploadStart_ = now;
  }
  // Samples at least a 64th of the window apart, the newest kept current:
  // a history of bounded length, read at most that much late.
  const std::size_t n = uploads_.size();
  if (n >= 2 && uploads_[n - 1].at - uploads_[n - 2].at < uploadWindow_ / 64) {
    uploads_.back() = UploadSample{now, bytes};
  } else {
    uploads_.push_back(UploadSample{now, bytes});
  }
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
  if (!progress.uploadDone) {
    recordUpload(progress.uploaded, now);
    if (now - uploadStart_ < uploadWindow_) return std::nullopt;
    // The bytes sent by the window's start are those of the last sample at
    // or before it: a count that is never larger, so that a stall is never
    // reported early.
    const Clock::time_point windowStart = now - uploadWindow_;
    while (uploads_.size() > 1 && uploads_[1].at <= windowStart) {
      uploads_.pop_front();
    }
    if (progress.uploaded - uploads_.front().bytes < uploadMinBytes_) {
      return Timeout::kUploadStall;
    }
    return std::nullopt;
  }
  if (!replyStart_) replyStart_ = now;
  if (now - *replyStart_ > replyLimit_) {
    return progress.headComplete ? Timeout::kReplyBody : Timeout::kReplyHead;
  }
  return std::nullopt;
}

}  // namespace pictitle::http
