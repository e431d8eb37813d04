// The line that shows how far an upload has come, for a terminal, and when
// it is drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pictitle {

// "Uploading SENT of TOTAL (P%), RATE/s" for `sent` of `total` bytes after
// `elapsed`: sizes in B below 1 KiB, else in KiB, MiB, GiB or TiB with one
// decimal, rounded down; P the whole percent rounded down (so 100 only when
// all was sent), at most 100, and 100 for an empty total; RATE the mean
// rate since the start, left out (with its comma) while `elapsed` is zero.
[[nodiscard]] std::string formatUploadProgress(
    std::uint64_t sent, std::uint64_t total, std::chrono::milliseconds elapsed);

// `line` cut to fewer than `columns` bytes (as it is for 0, an unknown
// width), so that drawing it never moves the cursor to the next row.
[[nodiscard]] std::string fitToColumns(std::string line, unsigned columns);

// How long an upload runs unseen, and how often its line is redrawn.
inline constexpr std::chrono::milliseconds kProgressDelay{1000};
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// When the upload's line is drawn, fed with every report of the transport.
// The line appears once the upload has run unseen for `delay`, is redrawn
// at most every `interval` and once more when all is sent, and is never
// first drawn for an upload that has ended. A report below the one before
// is the body sent anew (a redirect, a resend), a new upload.
class UploadProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UploadProgressLine(Clock::duration delay = kProgressDelay,
                              Clock::duration interval = kProgressInterval)
      : delay_(delay), interval_(interval) {}

  // The line to draw for `sent` of `total` bytes at `now`, or nothing when
  // what stands is to stay.
  [[nodiscard]] std::optional<std::string> update(std::uint64_t sent,
                                                  std::uint64_t total,
                                                  Clock::time_point now);

  // The line is no longer on the screen.
  void erased() { shown_ = false; }

  [[nodiscard]] bool shown() const { return shown_; }

 private:
  Clock::duration delay_;
  Clock::duration interval_;
  std::optional<Clock::time_point> unseenSince_;  // for the delay
  Clock::time_point uploadStart_;                 // for the rate
  Clock::time_point lastDraw_;
  std::uint64_t lastSent_ = 0;
  bool shown_ = false;
  bool finalShown_ = false;
};

}  // namespace pictitle
