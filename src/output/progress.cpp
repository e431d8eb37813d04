#include "output/progress.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.hpp"

namespace pictitle {
namespace {

// `value` / `divisor` with one decimal, rounded down; `divisor` is at most
// 2^40, so the remainder times ten cannot overflow.
std::string tenths(std::uint64_t value, std::uint64_t divisor) {
  const std::uint64_t whole = value / divisor;
  const std::uint64_t tenth = (value % divisor) * 10 / divisor;
  return decimal(whole) + "." + decimal(tenth);
}

std::string size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return decimal(bytes) + " B";
  std::uint64_t unit = 1024;
  std::size_t index = 0;
  while (index + 1 < std::size(kUnits) && bytes / unit >= 1024) {
    unit *= 1024;
    ++index;
  }
  return tenths(bytes, unit) + " " + kUnits[index];
}

}  // namespace

std::string formatUploadProgress(std::uint64_t sent, std::uint64_t total,
                                 std::chrono::milliseconds elapsed) {
  std::uint64_t percent = 100;
  if (sent < total) {
    // Below 100 until all was sent; for huge totals the division comes first.
    percent = total < UINT64_MAX / 100
                  ? sent * 100 / total
                  : std::min<std::uint64_t>(99, sent / (total / 100));
  }
  std::string line = "Uploading " + size(sent) + " of " + size(total) + " (" +
                     decimal(percent) + "%)";
  if (elapsed.count() > 0) {
    const auto ms = static_cast<std::uint64_t>(elapsed.count());
    // Bytes per second; for huge counts the division comes first, and a
    // rate past what the type holds stays at its largest value.
    std::uint64_t rate = UINT64_MAX;
    if (sent < UINT64_MAX / 1000) {
      rate = sent * 1000 / ms;
    } else if (sent / ms < UINT64_MAX / 1000) {
      rate = sent / ms * 1000;
    }
    line += ", " + size(rate) + "/s";
  }
  return line;
}

std::optional<std::string> UploadProgressLine::update(std::uint64_t sent,
                                                      std::uint64_t total,
                                                      Clock::time_point now) {
  if (!unseenSince_) {
    unseenSince_ = now;
    uploadStart_ = now;
  }
  if (sent < lastSent_) {
    // The body sent anew: its rate counts from now, and a line not yet
    // shown waits the delay again, so that a short resend does not flash.
    uploadStart_ = now;
    finalShown_ = false;
    if (!shown_) unseenSince_ = now;
  }
  lastSent_ = sent;
  const bool complete = sent >= total;
  if (now - *unseenSince_ < delay_ || finalShown_) return std::nullopt;
  // An upload that ended unseen stays unseen: its first line would show
  // only that it is over, and go with the reply.
  if (complete && !shown_) return std::nullopt;
  if (shown_ && !complete && now - lastDraw_ < interval_) return std::nullopt;
  shown_ = true;
  finalShown_ = complete;
  lastDraw_ = now;
  return formatUploadProgress(
      sent, total,
      std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                            uploadStart_));
}

std::string fitToColumns(std::string line, unsigned columns) {
  // A line as wide as the terminal fills its last column, after which a
  // terminal may wrap to a new row that the next drawing's carriage return
  // no longer reaches.
  if (columns > 0 && line.size() >= columns) line.resize(columns - 1);
  return line;
}

}  // namespace pictitle
