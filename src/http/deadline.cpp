#include "http/deadline.hpp"

namespace pictitle::http {

RequestDeadlines::RequestDeadlines(const Settings& settings,
                                   Clock::time_point start)
    : connectLimit_(settings.connectLimit),
      handshakeLimit_(settings.handshakeLimit),
      replyLimit_(settings.replyLimit),
      uploadWindow_(settings.uploadWindow),
      uploadMinBytes_(settings.uploadMinBytes),
      stepStart_(start) {}

Timeout RequestDeadlines::stepOf(const RequestProgress& progress) {
  if (!progress.connected) return Timeout::kConnect;
  if (progress.tunnel && !progress.tunnelAnswered) {
    return progress.proxyTls && !progress.tunnelAsked ? Timeout::kHandshake
                                                      : Timeout::kProxyAnswer;
  }
  if (progress.tls && !progress.ready) return Timeout::kHandshake;
  if (!progress.uploadDone) return Timeout::kUploadStall;
  return progress.headComplete ? Timeout::kReplyBody : Timeout::kReplyHead;
}

void RequestDeadlines::recordUpload(std::uint64_t bytes,
                                    Clock::time_point now) {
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
  const Timeout step = stepOf(progress);
  // The reply's clock runs from the request's end through head and body.
  const bool sameClock =
      step == Timeout::kReplyBody && step_ == Timeout::kReplyHead;
  if (step != step_ && !sameClock) stepStart_ = now;
  step_ = step;
  const auto elapsed = now - stepStart_;
  switch (step) {
    case Timeout::kConnect:
      if (elapsed > connectLimit_) return step;
      break;
    case Timeout::kHandshake:
      if (elapsed > handshakeLimit_) return step;
      break;
    case Timeout::kProxyAnswer:
    case Timeout::kReplyHead:
    case Timeout::kReplyBody:
      if (elapsed > replyLimit_) return step;
      break;
    case Timeout::kUploadStall: {
      recordUpload(progress.uploaded, now);
      if (elapsed < uploadWindow_) break;
      // The bytes sent by the window's start are those of the last sample
      // at or before it: a count that is never larger, so that a stall is
      // never reported early.
      const Clock::time_point windowStart = now - uploadWindow_;
      while (uploads_.size() > 1 && uploads_[1].at <= windowStart) {
        uploads_.pop_front();
      }
      if (progress.uploaded - uploads_.front().bytes < uploadMinBytes_) {
        return step;
      }
      break;
    }
  }
  return std::nullopt;
}

}  // namespace pictitle::http
