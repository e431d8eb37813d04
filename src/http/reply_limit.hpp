// The bounds of a reply and their causes: the body's cap, as received and
// as decoded, and the length of a head's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pictitle::http {

// A chat-completions reply naming one image is a few KiB; none that is
// honest comes near this, as received or as decoded.
inline constexpr std::uint64_t kMaxReplyBytes = 16 * 1024 * 1024;

// The longest line of a reply's head that the transport reads (libcurl's
// CURL_MAX_HTTP_HEADER); a longer one fails the exchange.
inline constexpr std::size_t kMaxHeaderLineBytes = 100 * 1024;

// "reply body too large (over LIMIT)", LIMIT in MiB when it is a whole
// number of them, else in bytes: the cause for any reply past its cap.
[[nodiscard]] std::string tooLargeCause(std::uint64_t limit);

// "reply header too large (a line over 100 KiB)": the cause for a head
// with a line over kMaxHeaderLineBytes.
[[nodiscard]] std::string headerTooLargeCause();

// Counts the bytes of a reply's body as they arrive, against `limit`.
class ReplyCap {
 public:
  explicit ReplyCap(std::uint64_t limit) : limit_(limit) {}

  // Counts `count` more bytes: false once the total passes the limit.
  [[nodiscard]] bool take(std::size_t count) {
    received_ += count;
    return received_ <= limit_;
  }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

}  // namespace pictitle::http
