#include "base/progress.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

using std::chrono::milliseconds;

TEST(FormatUploadProgress, SizesPercentAndRate) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = 1024 * kKiB;
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  struct Row {
    const char* name;
    std::uint64_t sent, total;
    milliseconds elapsed;
    std::string line;
  } const rows[] = {
      {"a typical upload", 12 * kMiB + 300 * kKiB, 200 * kMiB,
       milliseconds(3000), "Uploading 12.2 MiB of 200.0 MiB (6%), 4.0 MiB/s"},
      {"nothing sent yet", 0, 5 * kMiB, milliseconds(1200),
       "Uploading 0 B of 5.0 MiB (0%), 0 B/s"},
      {"bytes below a KiB", 1023, 1023, milliseconds(1000),
       "Uploading 1023 B of 1023 B (100%), 1023 B/s"},
      {"one KiB", kKiB, 2 * kKiB, milliseconds(1000),
       "Uploading 1.0 KiB of 2.0 KiB (50%), 1.0 KiB/s"},
      {"rounded down, never 100% early", 200 * kMiB - 1, 200 * kMiB,
       milliseconds(10000),
       "Uploading 199.9 MiB of 200.0 MiB (99%), 19.9 MiB/s"},
      {"complete", 200 * kMiB, 200 * kMiB, milliseconds(10000),
       "Uploading 200.0 MiB of 200.0 MiB (100%), 20.0 MiB/s"},
      {"gibibytes", 3 * kGiB + kGiB / 2, 4 * kGiB, milliseconds(60000),
       "Uploading 3.5 GiB of 4.0 GiB (87%), 59.7 MiB/s"},
      {"tebibytes", 5 * 1024 * kGiB, 6 * 1024 * kGiB, milliseconds(1000),
       "Uploading 5.0 TiB of 6.0 TiB (83%), 5.0 TiB/s"},
      {"beyond TiB stays in TiB", 2048 * 1024 * kGiB, 2048 * 1024 * kGiB,
       milliseconds(1000),
       "Uploading 2048.0 TiB of 2048.0 TiB (100%), "
       "2048.0 TiB/s"},
      {"no time yet: no rate", 10, 100, milliseconds(0),
       "Uploading 10 B of 100 B (10%)"},
      {"empty total", 0, 0, milliseconds(1000),
       "Uploading 0 B of 0 B (100%), 0 B/s"},
      {"more than the total", 150, 100, milliseconds(1000),
       "Uploading 150 B of 100 B (100%), 150 B/s"},
      {"huge counts do not overflow", UINT64_MAX - 1, UINT64_MAX,
       milliseconds(1),
       "Uploading 16777215.9 TiB of 16777215.9 TiB (99%), "
       "16777215.9 TiB/s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatUploadProgress(row.sent, row.total, row.elapsed), row.line);
  }
}

}  // namespace
}  // namespace pictitle
