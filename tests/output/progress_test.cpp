#include "output/progress.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Reports of one upload of 1000 bytes, each with the line it draws ("" for
// none), from a clock that starts at 0 ms.
TEST(UploadProgressLine, WhenTheLineIsDrawn) {
  struct Report {
    int ms;
    std::uint64_t sent;
    std::string drawn;
  };
  struct Row {
    const char* name;
    std::vector<Report> reports;
  } const rows[] = {
      {"unseen for the first second, then drawn",
       {{0, 0, ""},
        {500, 100, ""},
        {999, 200, ""},
        {1000, 250, "Uploading 250 B of 1000 B (25%), 250 B/s"}}},
      {"redrawn at most four times a second",
       {{0, 0, ""},
        {1000, 100, "Uploading 100 B of 1000 B (10%), 100 B/s"},
        {1249, 200, ""},
        {1250, 250, "Uploading 250 B of 1000 B (25%), 200 B/s"}}},
      {"the end drawn at once, and then left standing",
       {{0, 0, ""},
        {1000, 100, "Uploading 100 B of 1000 B (10%), 100 B/s"},
        {1010, 1000, "Uploading 1000 B of 1000 B (100%), 990 B/s"},
        {1500, 1000, ""},
        {9000, 1000, ""}}},
      {"an upload that ended unseen is never drawn",
       {{0, 0, ""}, {900, 1000, ""}, {1000, 1000, ""}, {5000, 1000, ""}}},
      {"nor one whose end came with the first report after the delay",
       {{0, 0, ""}, {999, 10, ""}, {1001, 1000, ""}}},
      {"a redirect sends the body anew: drawn again from 0",
       {{0, 0, ""},
        {1000, 500, "Uploading 500 B of 1000 B (50%), 500 B/s"},
        {1250, 1000, "Uploading 1000 B of 1000 B (100%), 800 B/s"},
        {2000, 0, "Uploading 0 B of 1000 B (0%)"},
        {2100, 100, ""},
        {2250, 150, "Uploading 150 B of 1000 B (15%), 600 B/s"},
        {2300, 1000, "Uploading 1000 B of 1000 B (100%), 3.2 KiB/s"}}},
      {"a body sent anew before any line waits the delay again",
       {{0, 0, ""},
        {800, 1000, ""},
        {900, 0, ""},
        {1800, 500, ""},
        {1900, 600, "Uploading 600 B of 1000 B (60%), 600 B/s"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UploadProgressLine line;
    for (const Report& report : row.reports) {
      SCOPED_TRACE(report.ms);
      const std::optional<std::string> drawn = line.update(
          report.sent, 1000,
          UploadProgressLine::Clock::time_point(milliseconds(report.ms)));
      EXPECT_EQ(drawn.value_or(""), report.drawn);
    }
  }
}

// A line as wide as the terminal would fill its last column and wrap.
TEST(FitToColumns, KeepsTheLineNarrowerThanTheTerminal) {
  const std::string line = "Uploading 1 B of 2 B (50%)";  // 26 bytes
  struct Row {
    unsigned columns;  // 0: not known
    std::string fitted;
  } const rows[] = {
      {0, line},         {80, line},
      {27, line},        {26, "Uploading 1 B of 2 B (50%"},
      {10, "Uploading"}, {1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.columns);
    EXPECT_EQ(fitToColumns(line, row.columns), row.fitted);
  }
}

}  // namespace
}  // namespace pictitle
