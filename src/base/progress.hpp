// The line that shows how far an upload has come, for a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pictitle {

// "Uploading SENT of TOTAL (P%), RATE/s" for `sent` of `total` bytes after
// `elapsed`: sizes in B below 1 KiB, else in KiB, MiB, GiB or TiB with one
// decimal, rounded down; P the whole percent rounded down (so 100 only when
// all was sent), at most 100, and 100 for an empty total; RATE the mean
// rate since the start, left out (with its comma) while `elapsed` is zero.
[[nodiscard]] std::string formatUploadProgress(
    std::uint64_t sent, std::uint64_t total, std::chrono::milliseconds elapsed);

}  // namespace pictitle
